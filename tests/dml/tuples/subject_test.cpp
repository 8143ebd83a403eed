/*
 * Checks the conversion between object ids and subject texts, and the decorator that stamps an
 * object's root subject on the rows a walker produces. A root subject is the GUID in upper case
 * followed by -0; reading it back needs only a well-formed GUID at the start.
 */
#include "dml/tuples/subject.h"

#include "dml/tuples/query_recipient.h"
#include "v1_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace SubjectTest {

TEST(Subject, ObjectIdOfSubjectTexts) {
    Common::Guid id{};
    id.Data1 = 0x0A1B2C3Du;
    id.Data2 = 0x00EF;
    id.Data3 = 0xBEEF;
    // Fills the bytes 9A to A1, which the text splits into 9A9B and 9C9D9E9FA0A1.
    for (int i = 0; i < 8; ++i)
        id.Data4[i] = static_cast<uint8_t>(0x9A + i);
    const std::string root = Dml::MakeRootSubject(id);
    EXPECT_EQ(root, "0A1B2C3D-00EF-BEEF-9A9B-9C9D9E9FA0A1-0");

    struct Case {
        std::string Text;
        bool IsGuid;
    };
    const std::vector<Case> cases = {
        {root, true},
        {"0a1b2c3d-00ef-beef-9a9b-9c9d9e9fa0a1-7", true},  // either case, any suffix
        {"0A1B2C3D-00EF-BEEF-9A9B-9C9D9E9FA0A1", true},    // no separator at all
        {"", false},
        {"0", false},
        {"not a guid at all, though long enough", false},
        {"0A1B2C3D-EF-BEEF-9A9B-9C9D9E9FA0A1-0", false},   // short field
        {"0A1B2C3D-00EF-BEEF-9A9B-9C9D9E9FA0AZ-0", false}, // not hexadecimal
        {"{0A1B2C3D-00EF-BEEF-9A9B-9C9D9E9FA0A1}", false}, // braces
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(Dml::Subject(c.Text).GetObjectId() == id, c.IsGuid);
        if (!c.IsGuid) {
            // A text without a readable GUID yields the all-zero id instead of an error.
            EXPECT_EQ(Dml::Subject(c.Text).GetObjectId(), Common::Guid{});
        }
    }
}

TEST(Subject, DecoratorGivesEveryRowTheRootSubject) {
    Common::Guid id{};
    id.Data1 = 7;
    V1Rows::RowRecorder recorder;
    Dml::SubjectGuidDecorator decorator(id, recorder);
    auto walker = Dml::Tuples::CreateTupleProducingWalker(decorator);
    PorTest::UnitPtr unit = PorTest::Comp("A", PorTest::Arr(PorTest::U32(1)));
    V1Rows::Walk(*unit, *walker);
    const std::string subject = "00000007-0000-0000-0000-000000000000-0";
    // The array's own row comes first, then its element. The element row also carries the root
    // subject and is marked only by its index 0000000000.
    EXPECT_EQ(recorder.Rows, (std::vector<std::string>{subject + "|3|.A|1|15",
                                                       subject + "|1|0000000000|1|6"}));
}

}  // namespace SubjectTest

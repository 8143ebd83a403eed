// The text an element of a nested array is stored as, and the value read back from it.
#include "dml/relational/nested_tables.h"

#include "relational_fixture.h"
#include "relational_schemas.h"

#include <gtest/gtest.h>

namespace NestedTablesTest {

using namespace PorTest;

// The text does not say what kind of value it holds: "1" could be true or a number, so TextToValue
// is handed the value type beside it. A blob, an error and an array have no text here. They are
// stored as empty text, and the type alone then gives nil, success or an empty array.
TEST(NestedElementText, EveryKindWritesAndReadsBack) {
    struct Case {
        const char* name;
        PorTest::UnitPtr element;
        std::string text;
        // The dump of the value read back; empty when it is the element itself.
        std::string readBack;
    };
    std::vector<Case> cases;
    cases.push_back({"true", Bool(true), "1", ""});
    cases.push_back({"byte", U8(200), "200", ""});
    cases.push_back({"signed byte", I8(-1), "-1", ""});
    cases.push_back({"dword", U32(4000000000u), "4000000000", ""});
    cases.push_back({"sdword", I32(-7), "-7", ""});
    cases.push_back({"qword", Factory().CreateUInt64(18446744073709551615ull),
                     "18446744073709551615", ""});
    cases.push_back({"sqword", Factory().CreateInt64(-9000000000ll), "-9000000000", ""});
    cases.push_back({"a double of 16 digits", Dbl(2.5), "2.5", ""});
    // With 16 digits this sum would be written as 0.3, which reads back as a different double, so
    // a 17th digit is kept. One third, below, reads back exactly from 16 and gets no more.
    cases.push_back({"a double needing 17 digits", Dbl(0.1 + 0.2), "0.30000000000000004", ""});
    cases.push_back({"one third", Dbl(1.0 / 3.0), "0.3333333333333333", ""});
    cases.push_back({"guid", Guid(0xABCDEF01u, 2, 3, 4), "ABCDEF01-0002-0003-0400-000000000000", ""});
    cases.push_back({"string", Str(u"\u00e4 b"), "\xC3\xA4 b", ""});
    cases.push_back({"blob comes back as nil", Bytes({1, 2}), "", Dump(*Nil())});
    cases.push_back({"error comes back as success",
                     Err(Common::Error(0x00FC001B, u"x", COMMON_LINE_TAG)), "",
                     Dump(*Err(Common::Error()))});
    cases.push_back({"array comes back empty", Arr(U32(1)), "", Dump(*Arr())});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected dump has to be taken before the next line moves the element out of the
        // case.
        const std::string expected = c.readBack.empty() ? Dump(*c.element) : c.readBack;
        const Por::ConstUnit element = RelationalTest::AsConst(std::move(c.element));
        const std::string text = Dml::Relational::Detail::ValueToText(element);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(Dump(Dml::Relational::Detail::TextToValue(text, element.GetValueType()).GetUnit()),
                  expected);
    }
}

}  // namespace NestedTablesTest

/*
 * Checks the functions that build the errors of the store layer: code, message text, source
 * position and parameters. A table pairs each builder call with its expected result, and the
 * expected messages are put together from unit dumps made by the same printer. Two further tests
 * cover the cause attached to an invalid request, and what the builders return when no error
 * record can be allocated. In that case they must hand back the shared fallback record without
 * throwing or altering it.
 */
#include "dml/api/errors.h"

#include "dml/api/report_specification.h"
#include "dml_test_util.h"
#include "por/utilities/unit_printer.h"

#include <functional>
#include <string>
#include <vector>

using namespace DmlTest;

namespace {

// A made-up position that cannot be mistaken for a line of this test, so the checks show that the
// builders report the position passed to them and not their own.
const Common::LineTag Site{0x5150000000000123ull, "store.cpp", "CreateObject", 291};

std::string Text(const Por::View::Unit& unit) {
    return Common::ToUtf8(Por::Util::UnitToString(unit));
}

}  // namespace

TEST(DmlErrorBuilders, EveryMessageCodeAndParameter) {
    const auto keyUnit = Share(Key(GuidUnit(MakeGuid(1))));
    const auto diffUnit = Share(Comp("Name", Str(u"new")));
    // The default-made handle refers to no unit. The builders have to accept it and print nothing
    // between the quotes.
    const Por::ConstUnit key(keyUnit), diff(diffUnit), missing;
    const std::string k = Text(*keyUnit), d = Text(*diffUnit);
    // Chosen so that the expected text shows upper-case digits, the leading zeros of 00AB, and the
    // last eight bytes split into two and six: A0A1-A2A3A4A5A6A7.
    Common::Guid subject{};
    subject.Data1 = 0xABCDEF01;
    subject.Data2 = 0x00AB;
    subject.Data3 = 0xCDEF;
    for (int i = 0; i < 8; ++i)
        subject.Data4[i] = static_cast<uint8_t>(0xA0 + i);
    // The two specifications differ in having options or a null pointer. For null, the message
    // about several matches ends after "Options: ", while the one about an invalid request prints
    // '---'.
    const Dml::ViewSpec withOptions{Share(Comp("a", U32(1))), Share(Comp("LimitOptions", U32(5)))};
    const Dml::ViewSpec withoutOptions{Share(Comp("a", U32(1))), nullptr};
    const std::string p = Text(*withOptions.Pattern), o = Text(*withOptions.Options);

    struct Case {
        const char* name;
        std::function<Common::Error()> build;
        uint32_t code;
        std::string message;
    };
    // The lambdas capture by reference, so the units and specifications above have to outlive this
    // table. Building inside the loop puts each call under the trace that names its case.
    const std::vector<Case> cases{
        {"not found by handle", [&] { return Dml::MakeObjectNotFoundError(Site, key); }, 0x00FC001B,
         "DML: An object with ID '" + k + "' cannot be found."},
        {"not found, unresolved key", [&] { return Dml::MakeObjectNotFoundError(Site, missing); },
         0x00FC001B, "DML: An object with ID '' cannot be found."},
        {"not found by view", [&] { return Dml::MakeObjectNotFoundError(Site, *keyUnit); },
         0x00FC001B, "DML: An object with ID '" + k + "' cannot be found."},
        {"already exists", [&] { return Dml::MakeObjectAlreadyExistsError(Site, key); }, 0x00FC0020,
         "DML: Object '" + k + "' already exists."},
        {"delete missing", [&] { return Dml::MakeDeleteMissingObjectError(Site, missing); },
         0x00FC001B, "DML: Trying to delete missing object.\nKey is ''."},
        {"update missing",
         [&] { return Dml::MakeUpdateMissingObjectError(Site, subject, key, diff); }, 0x00FC001B,
         "DML: Trying to update missing object.\nSubject is 'ABCDEF01-00AB-CDEF-A0A1-A2A3A4A5A6A7'"
         "\nKey is '" +
             k + "'.\nDiff is '" + d + "'."},
        {"invalid patch", [&] { return Dml::MakeInvalidPatchError(Site, key, diff); }, 0x00FC001B,
         "DML: Trying to update object with invalid patch.\nKey is '" + k + "'.\nDiff is '" + d +
             "'."},
        {"more than one match", [&] { return Dml::MakeMoreThanOneMatchError(Site, withOptions); },
         0x00FC0026,
         "DML: Logic Error: More than one match found.\nPattern: " + p + "\nOptions: " + o},
        {"more than one match, no options",
         [&] { return Dml::MakeMoreThanOneMatchError(Site, withoutOptions); }, 0x00FC0026,
         "DML: Logic Error: More than one match found.\nPattern: " + p + "\nOptions: "},
        {"identification",
         [&] { return Dml::MakeIdentificationError(Dml::IdentificationNotFoundMessage, Site); },
         0x00FC000A, "DML: Object identification cannot be found."},
        {"invalid request",
         [&] {
             return Dml::MakeInvalidRequestError(Dml::ReportSpecification(withOptions), Site, {});
         },
         0x00FC0023,
         "DML: The request specification '" + p + "' with options '" + o + "' is invalid."},
        {"invalid request, no options",
         [&] {
             return Dml::MakeInvalidRequestError(Dml::ReportSpecification(withoutOptions), Site,
                                                 {});
         },
         0x00FC0023, "DML: The request specification '" + p + "' with options '---' is invalid."},
    };
    // Makes sure the expected messages contain line breaks from the dumps, so the comparisons also
    // prove that such text is carried over unchanged.
    ASSERT_NE(k.find('\n'), std::string::npos) << "dumps are multi-line";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Common::Error error = c.build();
        EXPECT_EQ(error.GetCode(), c.code);
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()), c.message);
        EXPECT_EQ(error.GetInfo()->Tag, Site.Tag);
        EXPECT_EQ(error.GetInfo()->Line, Site.Line);
        EXPECT_STREQ(error.GetInfo()->Function, Site.Function);
        EXPECT_EQ(NumberParameter(error, "TraceLevel"), 1u);
        // Level is not in the parameter list checked next, so 0 here stands for a parameter that
        // was not set.
        EXPECT_EQ(NumberParameter(error, "Level"), 0u);
        EXPECT_STREQ(error.GetInfo()->Ops->GetParameterList(error.GetInfo()), "TraceLevel,$module");
    }
}

TEST(DmlErrorBuilders, InvalidRequestCarriesItsCause) {
    const Common::Error cause(0x01290007, u"SQL generation failed.", COMMON_LINE_TAG);
    const Common::Error error =
        Dml::MakeInvalidRequestError(Dml::ReportSpecification(Share(Comp())), Site, cause);
    // Compares the record pointers: the cause has to be attached as the same record, not rebuilt
    // from its code and text.
    EXPECT_EQ(error.GetSubError().GetInfo(), cause.GetInfo());
}

TEST(DmlErrorBuilders, OutOfMemoryGivesTheFallbackRecordWithoutThrowing) {
    const Common::Error cause(0x01290007, u"SQL generation failed.", COMMON_LINE_TAG);
    const uint32_t fallback = Common::ErrorInfo::GetFallback()->Code;

    // Set after the cause is built, which needs a record of its own, and set again before the
    // second builder so that each call meets a failure.
    Common::Detail::FailErrorRecordAllocations(1);
    const Common::Error notFound = Dml::MakeObjectNotFoundError(Site, Por::ConstUnit());
    EXPECT_EQ(notFound.GetCode(), fallback);

    Common::Detail::FailErrorRecordAllocations(1);
    const Common::Error invalid =
        Dml::MakeInvalidRequestError(Dml::ReportSpecification(Share(Comp())), Site, cause);
    EXPECT_EQ(invalid.GetCode(), fallback);
    EXPECT_EQ(invalid.GetSubError().GetInfo(), cause.GetInfo()) << "the cause is still attached";
    // The fallback record is shared by whatever runs out of memory. If the cause were attached to
    // it directly, later unrelated errors would carry this cause too, so it has to be kept apart
    // from the shared record.
    EXPECT_EQ(Common::ErrorInfo::GetFallback()->SubError, nullptr)
        << "the shared fallback itself is not changed";
}

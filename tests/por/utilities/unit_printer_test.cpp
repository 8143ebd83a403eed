/*
 * The tests build units and compare the printed text as whole strings, so order, indentation and
 * every blank count. The multi-line form ends each unit's line with a newline, while the
 * single-line form joins the same lines with their indentation but without breaks. Traits print in
 * square brackets and, apart from a break in front of the opening bracket, add no breaks of their
 * own. Where the output holds line tags, the expected text is put together at run time from the
 * error itself.
 */
#include "por/utilities/unit_printer.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <sstream>

using namespace PorTest;
using Por::Util::DescribeUnit;
using Por::Util::UnitToString;

namespace {

std::string Hex(uint64_t tag) {
    char text[32];
    // The cast makes the argument fit "%llx" on platforms where uint64_t is another type. A 64-bit
    // value needs at most 16 digits, so 32 characters are enough.
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(tag));
    return text;
}

}  // namespace

TEST(UnitPrinter, WorkedExampleLineByLine) {
    // The properties are given as Value, Name, Data, Count but print sorted by name. The root's
    // trait comes before all of them.
    UnitPtr root = Comp("Value", Arr(Guid(0), Dbl(2.5)), "Name", Str(u"abc"), "Data",
                        Bytes({1, 2, 3}), "Count", I32(-5));
    root = WithTrait(std::move(root), "Searchable", Nil());
    const char* lines[] = {
        " Root (Composite)",
        "   [Searchable (NIL)]",
        "   Count (i) = -5",
        "   Data (Blob) Size = 3",
        "   Name (Common::String) = abc",
        "   Value (Array)",
        "     0 (Common::Guid) = 00000000-0000-0000-0000-000000000000",
        "     1 (d) = 2.5",
    };
    // Both expected texts come from the same lines, so the two forms can differ only in their
    // newlines.
    std::string multi, single;
    for (const char* line : lines) {
        multi += std::string(line) + "\n";
        single += line;
    }
    EXPECT_EQ(Dump(*root), multi);
    EXPECT_EQ(Common::ToUtf8(DescribeUnit(*root)), single);

    std::ostringstream stream;
    // The given prefix takes the place of the usual leading blank, and false selects the form
    // without a newline.
    Por::Util::PrintUnit(*Nil(), "--", stream, false);
    EXPECT_EQ(stream.str(), "--Root (NIL)");
}

TEST(UnitPrinter, ScalarKindsAndValues) {
    // Small integers must print as numbers and not as characters, a blob shows its size but not
    // its bytes, and an empty string still leaves the blank after the '='. One third has to come
    // out with 16 digits, while 1.0 prints as a bare 1.
    struct Case {
        UnitPtr Unit;
        const char* Line;
    } cases[] = {
        {Nil(), " Root (NIL)"},
        {Bool(false), " Root (b) = 0"},
        {Bool(true), " Root (b) = 1"},
        {U8(255), " Root (h) = 255"},
        {I8(-1), " Root (a) = -1"},
        {Factory().CreateUInt16(65535), " Root (t) = 65535"},
        {Factory().CreateInt16(-2), " Root (s) = -2"},
        {U32(4294967295u), " Root (j) = 4294967295"},
        {I32(-5), " Root (i) = -5"},
        {Factory().CreateUInt64(std::numeric_limits<uint64_t>::max()),
         " Root (y) = 18446744073709551615"},
        {Factory().CreateInt64(std::numeric_limits<int64_t>::min()),
         " Root (x) = -9223372036854775808"},
        {Dbl(0.1), " Root (d) = 0.1"},
        {Dbl(1e300), " Root (d) = 1e+300"},
        {Dbl(1.0), " Root (d) = 1"},
        {Dbl(1.0 / 3), " Root (d) = 0.3333333333333333"},
        {Bytes({}), " Root (Blob) Size = 0"},
        {Str(u""), " Root (Common::String) = "},
        {Str(u"\u00e9\u4e2d"), " Root (Common::String) = \xc3\xa9\xe4\xb8\xad"},
        {Guid(0xDEADBEEF, 0xAB, 0xCD, 0xEF), " Root (Common::Guid) = DEADBEEF-00AB-00CD-EF00-000000000000"},
        {Arr(), " Root (Array)"},
        {Comp(), " Root (Composite)"},
        {Err(Common::Error()), " Root (Common::Error) Code = 0 LineTag = 0"},
    };
    // Taken by reference so that the UnitPtr in each case is not copied.
    for (auto& c : cases) {
        EXPECT_EQ(Dump(*c.Unit), std::string(c.Line) + "\n");
        EXPECT_EQ(Common::ToUtf8(DescribeUnit(*c.Unit)), c.Line);
    }
}

TEST(UnitPrinter, TraitsStayOnTheirOwnersLine) {
    UnitPtr scalar = WithTrait(Nil(), "A", WithTrait(I32(1), "B", Nil()));
    // Inside a trait the breaks are left out but the indentation stays: B belongs two columns
    // deeper than A, hence the five blanks before its bracket.
    EXPECT_EQ(Dump(*scalar), " Root (NIL)\n   [A (i) = 1     [B (NIL)]]\n");

    UnitPtr container = WithTrait(Str(u"v"), "R", Comp("X", I32(1)));
    // A trait that holds a container indents its closing bracket as well, which puts three blanks
    // before the ']'.
    EXPECT_EQ(Dump(*container), " Root (Common::String) = v\n   [R (Composite)     X (i) = 1   ]\n");

    // Array traits come before the elements; element traits after their value.
    UnitPtr array = WithTrait(Arr(WithTrait(I32(7), "k", Arr(Nil()))), "S", Nil());
    EXPECT_EQ(Dump(*array),
              " Root (Array)\n   [S (NIL)]\n   0 (i) = 7\n     [k (Array)       0 (NIL)     ]\n");
}

TEST(UnitPrinter, ErrorsPrintTheirCauseChain) {
    Common::Error inner(7, u"inner", COMMON_LINE_TAG);
    Common::Error middle(0x00FA000D, u"POR: Property 'x' cannot be found.", COMMON_LINE_TAG);
    middle.SetSubError(inner);
    Common::Error outer(0x00FA000C, u"POR: Failed to merge object update.", COMMON_LINE_TAG);
    outer.SetSubError(middle);

    UnitPtr unit = WithTrait(Err(outer), "t", Nil());
    // The tags depend on the source lines above, so they are read from the error chain and not
    // written out.
    const Common::ErrorInfo* r0 = outer.GetInfo();
    const Common::ErrorInfo* r1 = r0->SubError;
    const Common::ErrorInfo* r2 = r1->SubError;
    // Codes print in decimal: 0x00FA000C is 16384012. Each cause is indented two columns further
    // than the error it explains, and the unit's own trait follows after the whole chain.
    EXPECT_EQ(Dump(*unit),
              " Root (Common::Error) Code = 16384012 LineTag = " + Hex(r0->Tag) +
                  " Message = POR: Failed to merge object update.\n"
                  "   (SubError) Code = 16384013 LineTag = " + Hex(r1->Tag) +
                  " Message = POR: Property 'x' cannot be found.\n"
                  "     (SubError) Code = 7 LineTag = " + Hex(r2->Tag) + " Message = inner\n"
                  "   [t (NIL)]\n");
    // Were the tags equal, a printer that repeated the outer tag for its causes would go
    // unnoticed.
    EXPECT_NE(Hex(r0->Tag), Hex(r1->Tag));

    // Without a message there is no " Message = " part.
    Common::Error bareError(9, COMMON_LINE_TAG);
    UnitPtr bare = Err(bareError);
    EXPECT_EQ(Common::ToUtf8(DescribeUnit(*bare)),
              " Root (Common::Error) Code = 9 LineTag = " + Hex(bareError.GetInfo()->Tag));
}

TEST(UnitPrinter, NamesOutsideAsciiRoundTrip) {
    UnitPtr unit = Comp("Gr\xc3\xb6\xc3\x9f" "e", I32(1));
    // The name goes in as UTF-8 and comes out as UTF-16, so it is compared directly, without
    // converting back.
    EXPECT_EQ(UnitToString(*unit), u" Root (Composite)\n   Gr\u00f6\u00dfe (i) = 1\n");
}

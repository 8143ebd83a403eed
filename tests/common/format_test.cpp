// "{N}" formatting and splitting.
#include "common/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs one table through both formatters, so the narrow and the wide form must agree on each rule.
TEST(FormatTest, PlaceholdersFillLeftToRight) {
    struct Case {
        std::string Pattern;
        std::vector<std::string> Args;
        std::string Expected;
    };
    // A brace group that is not a plain number is copied and the scan goes on: "{0x}{0}" with "a"
    // gives "{0x}a". A number with no matching argument ends the replacing instead, so the {0}
    // behind 18446744073709551616 stays as text. That number is 2 to the power 64; wrapped to 64
    // bits it would become 0 and pick "a".
    const Case cases[] = {
        {"{0}-{1}", {"x", "y"}, "x-y"},
        {"{1}{0}", {"x", "y"}, "yx"},
        {"{0}{0}", {"x"}, "xx"},
        {"{0} {2} {1}", {"x", "y"}, "x {2} {1}"},  // the first missing index stops everything
        {"{0}", {"{0}"}, "{0}"},                    // inserted text is not scanned again
        {"{0}{1}", {"{1}", "z"}, "{1}z"},
        {"{00}", {"x"}, "x"},
        {"no placeholders", {"x"}, "no placeholders"},
        {"{0} and {1}", {}, "{0} and {1}"},
        {"a{0}b", {""}, "ab"},
        {"{{0}}", {"x"}, "{x}"},
        {"{ {} {x} {-1} {0", {"x"}, "{ {} {x} {-1} {0"},
        {"{", {"x"}, "{"},
        {"{0x}{0}", {"a"}, "{0x}a"},
        {"{{{0}", {"a"}, "{{a"},
        {"{18446744073709551616}{0}", {"a"}, "{18446744073709551616}{0}"},
        {"{0000000000000000000000000000000000000000000000000000000000000000001}", {"a", "b"},
         "a"},  // only the first 63 digits count
        {"x{1}y{0}z{1}", {"0", "1"}, "x1y0z1"},
    };
    for (const Case& c : cases) {
        // All cases share the same two checks, so the pattern is what tells a failing case apart.
        SCOPED_TRACE(c.Pattern);
        EXPECT_EQ(Common::FormatPlaceholdersNarrow(c.Pattern, c.Args), c.Expected);
        std::vector<Common::String> wide;
        for (const std::string& arg : c.Args)
            wide.push_back(Common::FromUtf8(arg));
        EXPECT_EQ(Common::FormatPlaceholders(Common::FromUtf8(c.Pattern), wide),
                  Common::FromUtf8(c.Expected));
    }
}

TEST(FormatTest, FixedArityFormsConvertTheirArguments) {
    // Narrow arguments are read as UTF-8: the bytes C3 A9 become the single unit U+00E9. A null
    // pointer counts as empty text, which leaves nothing between the two bars.
    EXPECT_EQ(Common::FormatPlaceholders(u"[{0}|{1}|{2}]", std::string("caf\xC3\xA9"),
                                         static_cast<const char*>(nullptr), u"w"),
              u"[caf\u00E9||w]");
    EXPECT_EQ(Common::FormatPlaceholders(u"{0}", "\xE2\x82\xAC"), u"\u20AC");
    EXPECT_EQ(Common::FormatWith1Arg(u"'{0}'", u"a"), u"'a'");
    EXPECT_EQ(Common::FormatWith2Args(u"{1}{0}", u"a", u"b"), u"ba");
    // The byte FF never occurs in valid UTF-8, so a detour through the wide form would not be
    // expected to preserve it.
    EXPECT_EQ(Common::FormatPlaceholdersNarrow("{0}", "\xFF"), "\xFF");  // narrow: as it is
    EXPECT_EQ(Common::FormatPlaceholdersNarrow("{1}/{0}", "a", "b"), "b/a");
}

TEST(FormatTest, SplitByCharKeepsEmptyPiecesAndAppends) {
    std::vector<std::string> out{"kept"};
    // Three separators give four pieces, the last one empty because the text ends in a separator.
    Common::SplitByChar("a,,b,", ',', out);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "", "b", ""}));
    out.clear();
    // No separator still means one piece, so empty input yields one empty string and not an empty
    // list.
    Common::SplitByChar("", ',', out);
    EXPECT_EQ(out, std::vector<std::string>{""});
    out.clear();
    Common::SplitByChar("abc", ',', out);
    EXPECT_EQ(out, std::vector<std::string>{"abc"});
}

}  // namespace

/*
 * Checks the decimal text of 64-bit numbers and its insertion into UTF-16 formats, through both
 * the 64-bit and the 32-bit overload.
 */
#include "common/format.h"
#include "common/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string Narrow(const Common::String& text) { return std::string(text.begin(), text.end()); }

TEST(NumberFormat, DecimalTextAndPlaceholderForms) {
    EXPECT_EQ(Narrow(Common::UInt64ToText16(0)), "0");
    EXPECT_EQ(Narrow(Common::UInt64ToText16(UINT64_MAX)), "18446744073709551615");

    struct Case {
        const char16_t* format;
        uint64_t number;
        const char* expected;
    };
    // Doubled braces are not an escape: in "{{0}}" the inner "{0}" is replaced and the outer pair
    // stays, giving "{7}".
    const std::vector<Case> cases{
        {u"@n{0}", 0, "@n0"},
        {u"${0}", 12, "$12"},
        {u"{{0}}", 7, "{7}"},
        {u"'{{0}}'", 3, "'{3}'"},
        {u"t{0}", 4294967295u, "t4294967295"},
        {u"{0}-{0}-{1}-{0}", 5, "5-5-{1}-{0}"},  // the first index without argument stops it
        {u"no placeholder", 9, "no placeholder"},
        {u"{0}", UINT64_MAX, "18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Narrow(Common::FormatWithNumber(c.format, c.number)), c.expected);
        // Larger numbers skip the 32-bit overload, because the cast would change them: UINT64_MAX
        // would become 4294967295.
        if (c.number <= UINT32_MAX) {
            EXPECT_EQ(Narrow(Common::FormatWithNumber(c.format, static_cast<uint32_t>(c.number))),
                      c.expected);
        }
    }
}

}  // namespace

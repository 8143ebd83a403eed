/*
 * Compares the text helpers with expected results: wildcard matching, trimming, writing and
 * reading numbers, conversion to UTF-8 and the module path. The number writers fill a caller's
 * buffer, so the tests pre-fill it with a marker character that shows where writing stopped. The
 * number reader returns success and stores the value through its first argument, which holds a
 * partial value after some failures.
 */
#include "common/text_utils.h"

#include "common/assertion.h"
#include "common/error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(TextUtils, MatchWildcards) {
    // The pattern has to cover the whole text, with % standing for any run, even an empty one, and
    // _ for exactly one unit. The exception is an empty pattern, which matches even abc. In aba
    // against %a the first a is not the last, so the matcher must go on to a longer run for %.
    const struct {
        Common::String text, pattern;
        bool expected;
    } cases[] = {
        {u"abc", u"a%", true},   {u"abc", u"%c", true},    {u"abc", u"_b_", true},
        {u"abc", u"%", true},    {u"abc", u"%%", true},    {u"aba", u"%a", true},
        {u"ab", u"a", false},    {u"abc", u"", true},      {u"", u"", true},
        {u"", u"%", true},       {u"", u"_", false},       {u"abc", u"a_", false},
        {u"abc", u"%b", false},  {u"abc", u"a%b%c", true}, {u"abcbc", u"a%bc", true},
        {u"ABC", u"abc", false}, {u"a%c", u"a%c", true},   {u"mississippi", u"m%iss%pi", true},
        {u"mississippi", u"m%iss%ppp", false},             {u"abc", u"%_%_%_%", true},
        {u"ab", u"%_%_%_%", false},                        {u"abc", u"abcd", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::MatchWildcards(c.text, c.pattern, u'%', u'_'), c.expected)
            << std::string(c.text.begin(), c.text.end()) << " LIKE "
            << std::string(c.pattern.begin(), c.pattern.end());
    EXPECT_TRUE(Common::MatchWildcards(u"a.txt", u"*.t?t", u'*', u'?'));
}

TEST(TextUtils, Trim) {
    EXPECT_EQ(Common::Trim(u" \t\r\n\v\fa b\t "), u"a b");
    EXPECT_EQ(Common::Trim(u"\t  \t"), u"");
    EXPECT_EQ(Common::Trim(u""), u"");
    // Trimming covers ASCII white space only: the no-break space and the em space stay.
    EXPECT_EQ(Common::Trim(u"\u00a0x\u00a0"), u"\u00a0x\u00a0");
    EXPECT_EQ(Common::Trim(u"\u2003x"), u"\u2003x");
}

TEST(TextUtils, NumberWriters) {
    char16_t buffer[16];
    auto text = [&buffer](size_t n) { return std::u16string(buffer, n); };
    // Flag 4 adds a terminating NUL and flag 1 right-aligns the number in ten columns, the width
    // of the largest uint32_t. With neither flag, the unit after the last digit must keep its #.
    std::fill(std::begin(buffer), std::end(buffer), u'#');

    Common::NumberToText16(buffer, 0, 4);
    EXPECT_EQ(text(2), std::u16string(u"0\0", 2));
    Common::NumberToText16(buffer, 4294967295u, 4);
    EXPECT_EQ(text(11), std::u16string(u"4294967295\0", 11));
    Common::NumberToText16(buffer, 42, 1 | 4);
    EXPECT_EQ(text(11), std::u16string(u"        42\0", 11));
    Common::NumberToText16(buffer, 0, 1);
    EXPECT_EQ(text(10), u"         0");
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    Common::NumberToText16(buffer, 1000000007, 0);
    EXPECT_EQ(text(11), u"1000000007#");

    // Flag 0x20 writes 0x in front and 0x40 an h behind. With 0x40 but not 0x20 a 0 is put first,
    // even before another 0: the 8-bit 0x0A becomes 00Ah. Flag 0x10 raises the marker letter; the
    // digits are upper case either way. The digit count follows the type: 8, 4 or 2.
    const struct {
        uint32_t value;
        int bits;
        uint32_t flags;
        std::u16string expected;
    } hex[] = {
        {255, 32, 4, std::u16string(u"000000FF\0", 9)},
        {255, 32, 0x20 | 4, std::u16string(u"0x000000FF\0", 11)},
        {0xABCDEF12, 32, 0x20 | 0x10, u"0XABCDEF12"},
        {0xABCDEF12, 32, 0x40, u"0ABCDEF12h"},
        {0xABCDEF12, 32, 0x40 | 0x10 | 4, std::u16string(u"0ABCDEF12H\0", 11)},
        {0xABCDEF12, 32, 0x20 | 0x40 | 4, std::u16string(u"0xABCDEF12h\0", 12)},
        {0xBEEF, 16, 0, u"BEEF"},
        {0x0A, 16, 0x20, u"0x000A"},
        {0x0A, 8, 0x40, u"00Ah"},
    };
    for (const auto& c : hex) {
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        if (c.bits == 32)
            Common::DwordToHexText16(buffer, c.value, c.flags);
        else if (c.bits == 16)
            Common::WordToHexText16(buffer, static_cast<uint16_t>(c.value), c.flags);
        else
            Common::ByteToHexText16(buffer, static_cast<uint8_t>(c.value), c.flags);
        EXPECT_EQ(text(c.expected.size() + 1), c.expected + u"#") << c.value << " " << c.flags;
    }
}

TEST(TextUtils, Text16ToNumber) {
    const std::nullopt_t fails = std::nullopt;
    // Radix 10 also reads hexadecimal when the text has either a 0x prefix or an h suffix, but not
    // both: 1Fh is 31 and 0x1Fh fails. With radix 16 both markers are refused. Surrounding spaces
    // are skipped, a tab is not, and a value one above UINT64_MAX fails instead of wrapping.
    const struct {
        std::u16string text;
        uint32_t radix;
        std::optional<uint64_t> expected;
    } cases[] = {
        {u"42", 10, 42},
        {u"  42  ", 10, 42},
        {u"0x1F", 10, 31},
        {u"0X1f", 10, 31},
        {u"00x10", 10, 16},
        {u"1Fh", 10, 31},
        {u"1fH  ", 10, 31},
        {u"  10h ", 10, 16},
        {u"18446744073709551615", 10, UINT64_MAX},
        {u"0xFFFFFFFFFFFFFFFF", 10, UINT64_MAX},
        {u"18446744073709551616", 10, fails},
        {u"1x1F", 10, fails},
        {u"x1F", 10, fails},
        {u"0x1Fh", 10, fails},
        {u"1h2", 10, fails},
        {u"4 2", 10, fails},
        {u"-1", 10, fails},
        {u"+1", 10, fails},
        {u"", 10, fails},
        {u"   ", 10, fails},
        {u"h", 10, fails},
        {u"12a", 10, fails},
        {u"1.5", 10, fails},
        {u"1\t", 10, fails},
        {u"1_", 10, fails},
        {u"1\u00e9", 10, fails},
        {u"ff", 16, 255},
        {u"  DEADBEEF ", 16, 0xDEADBEEF},
        {u"0x10", 16, fails},
        {u"10h", 16, fails},
        {u"", 16, fails},
        {u"777", 8, 511},
        {u"8", 8, fails},
        {u"zz", 36, 35 * 36 + 35},
    };
    for (const auto& c : cases) {
        uint64_t value = 12345;
        const bool ok = Common::Text16ToNumber(value, c.text.c_str(), c.radix);
        const std::string label = std::string(c.text.begin(), c.text.end()) + " radix " +
                                  std::to_string(c.radix);
        EXPECT_EQ(ok, c.expected.has_value()) << label;
        // A wrong success is already reported above; testing expected as well avoids reading an
        // empty optional.
        if (ok && c.expected) {
            EXPECT_EQ(value, *c.expected) << label;
        }
    }
    // Callers that ignore the answer see the digits read before the failure.
    uint64_t value = 0;
    EXPECT_FALSE(Common::Text16ToNumber(value, u"123abc", 10));
    EXPECT_EQ(value, 123u);
}

TEST(TextUtils, ConvertToUtf8) {
    EXPECT_EQ(ConvertToUtf8(u"gr\u00fc\u00df \U0001F600"), "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80");
    EXPECT_EQ(ConvertToUtf8(std::u16string(u"ab\0cd", 5)), "ab");
    EXPECT_EQ(ConvertToUtf8(u""), "");
}

TEST(TextUtils, ModulePathAsUtf16) {
    const std::string path = Common::GetProcessPath();
    const Common::String wide = Common::GetModulePath16();
    // One unit stands for one byte of the path, so the sizes must agree before the loop may index
    // both.
    ASSERT_EQ(wide.size(), path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        const auto byte = static_cast<unsigned char>(path[i]);
        // The path is not decoded as UTF-8. A byte from 0x80 up becomes 0xF800 plus its value, so
        // C3 turns into F8C3 and the byte can be recovered.
        EXPECT_EQ(wide[i], byte < 0x80 ? byte : 0xF800 + byte);
    }
    // Holds only while the path of the test program contains common_tests.
    EXPECT_NE(wide.find(u"common_tests"), Common::String::npos);
}

}  // namespace

/*
 * Checks the code page 850 to UTF-16 conversion against ICU's uconv program and against fixed
 * strings. The reference helper writes the bytes to a file, converts them to UTF-8 with the
 * command and then to UTF-16 with ICU.
 */
#include "common/cp850.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

// The ICU command-line converter's UTF-8 output for the bytes, as UTF-16.
Common::String Uconv(const TestSupport::TempDir& dir, const std::string& bytes) {
    const std::string path = dir.Write("in.bin", bytes);
    FILE* pipe = popen(("uconv -f windows-850 -t utf-8 '" + path + "'").c_str(), "r");
    if (!pipe)
        return u"<uconv failed>";
    std::string utf8;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        utf8.append(buffer, n);
    // The marker text differs from any expected conversion here, so a failing or absent uconv
    // fails the comparison.
    if (pclose(pipe) != 0)
        return u"<uconv failed>";
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    // The length is passed explicitly, so the buffer needs no terminator.
    return Common::String(reinterpret_cast<const char16_t*>(text.getBuffer()),
                          static_cast<size_t>(text.length()));
}

TEST(Cp850, EveryByteAndRandomTextsAgreeWithUconv) {
    TestSupport::TempDir dir;
    std::string all;
    // Starts at 1 because a zero byte ends the input.
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    std::mt19937 random(850);
    std::string mixed(5000, '\0');
    // The remainder is 0 to 254, so adding 1 gives every value but zero.
    for (char& c : mixed)
        c = static_cast<char>(1 + random() % 255);
    for (const std::string& bytes : {all, mixed, std::string("Gr\x81\xe1 Dich")}) {
        // Old content shows that the call replaces the string and does not append.
        Common::String out = u"stale";
        ASSERT_TRUE(Common::Cp850ToText16(out, bytes.data(), bytes.size()));
        EXPECT_EQ(out, Uconv(dir, bytes));
    }
    Common::String out;
    ASSERT_TRUE(Common::Cp850ToText16(out, "\x80\x81\xe1", 3));
    EXPECT_EQ(out, u"\u00c7\u00fc\u00df");
}

TEST(Cp850, InputEndsAtTheFirstZeroByteOrTheLength) {
    const struct {
        std::string bytes;
        size_t length;
        Common::String expected;
    } cases[] = {
        {std::string("\0abc", 4), 4, u""},
        {std::string("ab\0cd", 5), 5, u"ab"},
        {"abcdef", 3, u"abc"},
        {"abc", 0, u""},
    };
    for (const auto& c : cases) {
        Common::String out = u"stale";
        EXPECT_TRUE(Common::Cp850ToText16(out, c.bytes.data(), c.length));
        EXPECT_EQ(out, c.expected);
    }
}

}  // namespace

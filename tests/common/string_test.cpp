// UTF-8 / UTF-16 conversions (malformed input substitutes and reports), byte-wise widening and
// narrowing, ICU case mapping and the environment lookup.
#include "common/string.h"

#include "support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

using Common::String;

// One decoding row. Units is the complete expected output and WellFormed the expected return
// value. Bytes is a std::string because its size is passed as the count, which lets a row hold a
// NUL byte.
struct DecodeCase {
    const char* Name;
    std::string Bytes;
    String Units;
    bool WellFormed;
};

TEST(Utf8ToUtf16, DecodesWellFormedAndSubstitutesMalformedSequences) {
    // Over-long forms are reported but keep their decoded value: E0 81 81 gives (1 << 6) | 1 =
    // 0x41, not U+FFFD. A broken sequence gives up its lead byte alone, so E2 28 A1 keeps the '('
    // and A1 is judged afresh. F4 90 80 80 is complete in form, so its four bytes become a single
    // U+FFFD for the value 0x110000. An encoded surrogate counts as well formed.
    const DecodeCase cases[] = {
        {"ascii", "abc", u"abc", true},
        {"two bytes", "\xC3\xA9", u"\u00E9", true},
        {"cut two-byte sequence", "\xC3", u"\uFFFD", false},
        {"cut sequence before ascii", "\xC3" "A", u"\uFFFD" "A", false},
        {"over-long NUL goes on", std::string("\xC0\x80" "x", 3), String(u"\0x", 2), false},
        {"over-long three bytes", "\xE0\x81\x81", u"\u0041", false},
        {"only the lead byte consumed", "\xE2\x28\xA1", u"\uFFFD(\uFFFD", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD", false},
        {"surrogate kept", "\xED\xA0\x80", String(1, char16_t(0xD800)), true},
        {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
        {"over-long four bytes", "\xF0\x80\x81\x81", u"\u0041", false},
        {"stray continuation", "\x80" "a", u"\uFFFD" "a", false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", false},
        {"lead 0xFF", "\xFF", u"\uFFFD", false},
        {"missing third byte", "\xE2\x82" "a", u"\uFFFD\uFFFD" "a", false},
    };
    for (const auto& c : cases) {
        String out = u"stale";
        EXPECT_EQ(Common::Utf8ToUtf16(out, c.Bytes.data(), c.Bytes.size()), c.WellFormed)
            << c.Name;
        EXPECT_EQ(out, c.Units) << c.Name;
    }
}

TEST(Utf8ToUtf16, StopsAtTheCountAndAtNul) {
    String out = u"stale";
    EXPECT_TRUE(Common::Utf8ToUtf16(out, "abc", 0));
    EXPECT_EQ(out, u"");

    // A sequence cut by the count is malformed; the bytes after the count are never read.
    EXPECT_FALSE(Common::Utf8ToUtf16(out, "\xC3\xA9", 1));
    EXPECT_EQ(out, u"\uFFFD");

    // A literal NUL byte ends the input without being an error, although the count goes on. The
    // over-long C0 80 in the table above decodes to zero and does not end it.
    EXPECT_TRUE(Common::Utf8ToUtf16(out, "ab\0cd", 5));
    EXPECT_EQ(out, u"ab");
    // The NUL cuts the three-byte sequence after two bytes. Each of them yields its own U+FFFD,
    // and the NUL adds no unit.
    EXPECT_FALSE(Common::Utf8ToUtf16(out, "\xE2\x82\0", 4));
    EXPECT_EQ(out, u"\uFFFD\uFFFD");

    EXPECT_TRUE(Common::Utf8ToUtf16(out, "h\xC3\xA9llo"));
    EXPECT_EQ(out, u"h\u00E9llo");

    // The bytes of a three-byte sequence at the very end of an exactly sized buffer.
    auto bytes = std::make_unique<char[]>(2);
    // The buffer has no terminator, so the count alone must keep the decoder from looking for the
    // third byte that E2 announces.
    bytes[0] = '\xE2';
    bytes[1] = '\x82';
    EXPECT_FALSE(Common::Utf8ToUtf16(out, bytes.get(), 2));
    EXPECT_EQ(out, u"\uFFFD\uFFFD");
}

TEST(Utf16ToUtf8, EncodesPairsAndLoneSurrogates) {
    // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, four bytes. A surrogate without a partner in that order is written as three
    // bytes of its own, and the call still returns true.
    const struct {
        const char* Name;
        String Units;
        std::string Bytes;
    } cases[] = {
        {"ascii", u"abc", "abc"},
        {"two bytes", u"\u00E9\u07FF", "\xC3\xA9\xDF\xBF"},
        {"three bytes", u"\u20AC\uFFFF", "\xE2\x82\xAC\xEF\xBF\xBF"},
        {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone high", String(1, char16_t(0xD800)), "\xED\xA0\x80"},
        {"lone low", String(1, char16_t(0xDC00)), "\xED\xB0\x80"},
        {"low before high", String{char16_t(0xDC00), char16_t(0xD800)},
         "\xED\xB0\x80\xED\xA0\x80"},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_TRUE(Common::Utf16ToUtf8(out, c.Units.data(), c.Units.size())) << c.Name;
        EXPECT_EQ(out, c.Bytes) << c.Name;
        // Every unit survives the round trip, lone surrogates included.
        String back;
        Common::Utf8ToUtf16(back, out.data(), out.size());
        EXPECT_EQ(back, c.Units) << c.Name;
    }
}

TEST(Utf16ToUtf8, StopsAtTheCountAndAtNul) {
    std::string out = "stale";
    const String pair = u"\U0001F600";
    EXPECT_TRUE(Common::Utf16ToUtf8(out, pair.data(), 0));
    EXPECT_EQ(out, "");
    // A high surrogate that is the last unit within the count is encoded alone.
    Common::Utf16ToUtf8(out, pair.data(), 1);
    EXPECT_EQ(out, "\xED\xA0\xBD");
    Common::Utf16ToUtf8(out, u"ab\0cd", 5);
    EXPECT_EQ(out, "ab");
    Common::Utf16ToUtf8(out, u"x\u00E9");
    EXPECT_EQ(out, "x\xC3\xA9");
}

TEST(TextConversions, NullAndWholeStringForms) {
    EXPECT_EQ(Common::ToUtf8(static_cast<const char16_t*>(nullptr)), "");
    EXPECT_EQ(Common::FromUtf8(static_cast<const char*>(nullptr)), u"");
    EXPECT_EQ(Common::ToUtf8(u"\u00E9t\u00E9"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(Common::FromUtf8("\xC3\xA9t\xC3\xA9"), u"\u00E9t\u00E9");
    EXPECT_EQ(Common::FromUtf8("a\xFF" "b"), u"a\uFFFD" "b");
    // The string forms carry embedded NULs.
    EXPECT_EQ(Common::ToUtf8(String(u"a\0b", 3)), std::string("a\0b", 3));
    EXPECT_EQ(Common::FromUtf8(std::string("a\0b", 3)), String(u"a\0b", 3));
}

TEST(TextConversions, WidenAndNarrowBytewise) {
    EXPECT_EQ(Common::WidenAscii(nullptr), nullptr);
    EXPECT_EQ(Common::NarrowText16(nullptr), nullptr);
    // Each byte is zero-extended, so E9 becomes U+00E9; a sign-extended char would give U+FFE9.
    // The caller owns the returned array.
    std::unique_ptr<char16_t[]> wide(Common::WidenAscii("a\xE9z"));
    EXPECT_EQ(String(wide.get()), u"a\u00E9z");
    // Narrowing keeps the low eight bits of each unit: U+0142 becomes 0x42, the letter B.
    std::unique_ptr<char[]> narrow(Common::NarrowText16(u"a\u0142\u00E9"));
    EXPECT_EQ(std::string(narrow.get()), "aB\xE9");
    std::unique_ptr<char16_t[]> empty(Common::WidenAscii(""));
    EXPECT_EQ(empty[0], 0);
}

TEST(TextConversions, CaseMappingMayChangeTheLength) {
    // The sharp s becomes two letters, so ten units grow to eleven within the same string object.
    // Lowering the result gives ss, so the second mapping does not undo the first.
    String text = u"stra\u00DFe \u00E9t\u00E9";
    EXPECT_TRUE(Common::ToUpper(text));
    EXPECT_EQ(text, u"STRASSE \u00C9T\u00C9");
    EXPECT_TRUE(Common::ToLower(text));
    EXPECT_EQ(text, u"strasse \u00E9t\u00E9");
    String unchanged = u"ABC";
    EXPECT_TRUE(Common::ToUpper(unchanged));
    EXPECT_EQ(unchanged, u"ABC");
    String empty;
    EXPECT_TRUE(Common::ToLower(empty));
    EXPECT_EQ(empty, u"");
}

TEST(TextConversions, ClearString) {
    String text = u"abc";
    Common::ClearString(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.c_str()[0], 0);
}

TEST(GetEnv, AnswersWellFormedValuesOnly) {
    auto result = TestSupport::RunInChild(
        [] {
            // Each wrong answer adds one and the sum is the child's exit code, so the parent's
            // check for 0 covers the five lookups.
            int failures = 0;
            failures += Common::GetEnv(u"MW_GOOD") != u"\u00E9t\u00E9";
            failures += Common::GetEnv(u"MW_BAD") != u"";
            // C0 AF would decode to a slash, but the sequence is over-long and so malformed. The
            // answer is an empty string, the same as for an unset variable.
            failures += Common::GetEnv(u"MW_OVERLONG") != u"";
            failures += Common::GetEnv(u"MW_UNSET") != u"";
            // The name is converted too: U+00C9 has to be looked up as the bytes C3 89.
            failures += Common::GetEnv(u"MW_\u00C9") != u"x";
            return failures;
        },
        {{"MW_GOOD", "\xC3\xA9t\xC3\xA9"},
         {"MW_BAD", "ab\xFF"},
         {"MW_OVERLONG", "\xC0\xAF"},
         {"MW_UNSET", std::nullopt},
         {"MW_\xC3\x89", "x"}});
    EXPECT_TRUE(result.Exited);
    EXPECT_EQ(result.ExitCode, 0);
}

}  // namespace

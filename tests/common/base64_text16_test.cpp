/*
 * Checks the UTF-16 base64 encoder and decoder against fixed cases and against the system's base64
 * command. Two wrappers hide the pointer interface: they allocate the output, pass the standard
 * tables and trim the result to the returned end. The table test runs each text through both
 * strict and lenient decoding, and the random test compares encoded text with the command's
 * output, then decodes both its unwrapped and its wrapped form.
 */
#include "support/run_command.h"
#include "common/base64_text16.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>

namespace {

namespace B64 = Common::Base64;

std::u16string EncodeText16(const std::string& bytes, bool pad) {
    std::u16string out((bytes.size() + 2) / 3 * 4, u'#');
    const auto* first = reinterpret_cast<const uint8_t*>(bytes.data());
    char16_t* end = B64::EncodeText16(out.data(), first, first + bytes.size(),
                                      B64::StandardAlphabet, pad);
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

// A null end pointer becomes nullopt, which keeps a refused text apart from one that decodes to no
// bytes. The buffer bound also covers missing padding: three characters give (9 + 6) / 4 = 3
// bytes, and two are needed.
std::optional<std::string> DecodeText16(const std::u16string& text, bool strict) {
    std::string out((3 * text.size() + 6) / 4, '\0');
    uint8_t* begin = reinterpret_cast<uint8_t*>(out.data());
    uint8_t* end = B64::DecodeText16(begin, text.data(), text.data() + text.size(),
                                     B64::StandardDecodeTable.data(), strict);
    if (!end)
        return std::nullopt;
    out.resize(static_cast<size_t>(end - begin));
    return out;
}

// Widens each char on its own, so it is right only for ASCII such as base64 text and line feeds.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

using TestSupport::RunCommand;

TEST(Base64Text16, Encode) {
    const struct {
        std::string bytes;
        bool pad;
        std::u16string expected;
    } cases[] = {
        {"abc", true, u"YWJj"}, {"ab", true, u"YWI="},  {"ab", false, u"YWI"},
        {"a", true, u"YQ=="},   {"a", false, u"YQ"},    {"", true, u""},
        {std::string("\xff\xfe\x00\x01", 4), true, u"//4AAQ=="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeText16(c.bytes, c.pad), c.expected);

    // The alphabet is the caller's.
    const char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const uint8_t bytes[] = {0xfb, 0xff};
    char16_t out[4];
    // The unpadded result has three characters, so the fourth element of the array stays unset and
    // must not be read. The string is therefore built from the pointer pair.
    char16_t* end = B64::EncodeText16(out, bytes, bytes + 2, urlAlphabet, false);
    EXPECT_EQ(std::u16string(out, end), u"-_8");
}

TEST(Base64Text16, DecodeStrictAndLenient) {
    const std::nullopt_t fails = std::nullopt;
    // The two modes differ only where padding is missing or short: strict refuses "YWI" and "YQ=",
    // lenient takes them. Both refuse a single leftover character, since its 6 bits cannot fill a
    // byte.
    const struct {
        std::u16string text;
        std::optional<std::string> strict, lenient;
    } cases[] = {
        {u"", "", ""},
        {u"YWJj", "abc", "abc"},
        {u"YWI=", "ab", "ab"},
        {u"YWI", fails, "ab"},
        {u"YQ==", "a", "a"},
        {u"YQ=", fails, "a"},
        {u"YQ", fails, "a"},
        {u"Y", fails, fails},
        {u"YWJjY", fails, fails},
        {u" YW\r\nJj\tYQ = =\n", "abca", "abca"},  // skipped characters anywhere
        {u"YWI= ", "ab", "ab"},
        {u"=", fails, fails},                  // padding after 0 values
        {u"Y===", fails, fails},               // padding after 1 value
        {u"YWJj=", fails, fails},
        {u"YQ===", fails, fails},
        {u"YWI=YQ==", fails, fails},           // only skipped characters after the padding
        {u"YQ==x", fails, fails},
        {u"YW*j", fails, fails},               // not in the table
        {u"YW\u00e9j", fails, fails},          // above 127
        {u"YW\u0100j", fails, fails},          // above 127, low byte would be a control char
        {std::u16string(u"YW\0j", 4), fails, fails},
    };
    for (const auto& c : cases) {
        // The narrowed text is only a label for a failure; characters above 255 lose their high
        // byte in it.
        EXPECT_EQ(DecodeText16(c.text, true), c.strict) << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(DecodeText16(c.text, false), c.lenient) << std::string(c.text.begin(), c.text.end());
    }
}

TEST(Base64Text16, RandomBytesAgreeWithTheBase64Command) {
    TestSupport::TempDir dir;
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(4648);
    for (size_t size : {1, 2, 3, 4, 5, 57, 58, 59, 1000, 65537}) {
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        const std::string path = dir.Write("b" + std::to_string(size), bytes);
        const std::string expected = RunCommand("base64 -w0 '" + path + "'");
        // Each size is at least 1, so an empty result can only mean that the command did not work.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(EncodeText16(bytes, true), Widen(expected)) << size;
        EXPECT_EQ(DecodeText16(Widen(expected), true), bytes) << size;
        // Wrapped output (line feeds every 76 characters) decodes the same.
        const std::string wrapped = RunCommand("base64 '" + path + "'");
        // Strict decoding has to skip the line feeds too: 58 bytes give 80 characters, with a
        // break after the 76th and another at the end.
        EXPECT_EQ(DecodeText16(Widen(wrapped), true), bytes) << size;
    }
}

}  // namespace

// Narrow base64 encoding: the usual examples and the system's base64 program as referee; the
// narrow and UTF-16 encoders agree and the decoder reads the text back.
#include "common/base64.h"

#include "common/random.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace Common::Base64;

// The buffer is sized for padded output, four characters for each started group of three bytes,
// then cut back to the end pointer the encoder returns. For two bytes that is 4 * ((2 + 2) / 3) =
// 4 characters, of which the unpadded form keeps 3.
std::string Encode(const std::string& bytes, bool pad) {
    std::string out(4 * ((bytes.size() + 2) / 3), '?');
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    char* end = EncodeText(out.data(), begin, begin + bytes.size(), StandardAlphabet, pad);
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

std::u16string Encode16(const std::string& bytes, bool pad) {
    std::u16string out(4 * ((bytes.size() + 2) / 3), u'?');
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    char16_t* end = EncodeText16(out.data(), begin, begin + bytes.size(), StandardAlphabet, pad);
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

// Decoded bytes, or "<fail>".
std::string Decode(const std::u16string& text, bool strict) {
    // Sized from the text length, with one byte to spare so the bound itself can be checked below.
    // Four characters give (12 + 6) / 4 + 1 = 5 bytes. The 0xEE filler makes a byte the decoder
    // counted but did not write stand out.
    std::vector<uint8_t> out((3 * text.size() + 6) / 4 + 1, 0xEE);
    uint8_t* end = DecodeText16(out.data(), text.data(), text.data() + text.size(),
                                StandardDecodeTable.data(), strict);
    if (!end)
        return "<fail>";
    // The spare byte must stay unused: callers may allocate just (3 * n + 6) / 4 bytes.
    EXPECT_LE(static_cast<size_t>(end - out.data()), (3 * text.size() + 6) / 4);
    return std::string(out.begin(), out.begin() + (end - out.data()));
}

TEST(Base64Narrow, EncodesTheUsualExamples) {
    const struct {
        std::string Bytes;
        std::string Padded;
        std::string Unpadded;
    } cases[] = {
        {"", "", ""},
        {"M", "TQ==", "TQ"},
        {"Ma", "TWE=", "TWE"},
        {"Man", "TWFu", "TWFu"},
        {"ab", "YWI=", "YWI"},
        {"abc", "YWJj", "YWJj"},
        {std::string("\xFF\xFE\x00", 3), "//4A", "//4A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.Bytes, true), c.Padded);
        EXPECT_EQ(Encode(c.Bytes, false), c.Unpadded);
        // Copying char by char into UTF-16 is enough here because base64 text is plain ASCII.
        EXPECT_EQ(Encode16(c.Bytes, true), std::u16string(c.Padded.begin(), c.Padded.end()));
        EXPECT_EQ(Decode(std::u16string(c.Padded.begin(), c.Padded.end()), true), c.Bytes);
    }
    // Another alphabet is used as given (here the URL-safe one).
    const char* urlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The bits 11111011 11111111 split into 62, 63 and, filled up with two zero bits, 60, which
    // this alphabet maps to '-', '_' and '8'. The first two are where it differs from the standard
    // one.
    const uint8_t bytes[] = {0xFB, 0xFF};
    char out[4];
    EXPECT_EQ(EncodeText(out, bytes, bytes + 2, urlSafe, false), out + 3);
    EXPECT_EQ(std::string(out, 3), "-_8");
}

TEST(Base64Narrow, MatchesTheBase64Program) {
    TestSupport::TempDir dir;
    // The lengths cover each remainder modulo 3. 57 bytes make exactly 76 characters, and 58 and
    // 59 make 80.
    for (size_t length : {1u, 2u, 3u, 4u, 5u, 57u, 58u, 59u, 1000u}) {
        std::string bytes(length, '\0');
        ASSERT_TRUE(Common::GetRandomBytes(bytes.data(), static_cast<uint32_t>(length), false));
        dir.Write("in", bytes);
        // Without -w0 the program would break its output into lines, and the comparison with the
        // encoder's single line would fail.
        const std::string command = "base64 -w0 '" + dir.File("in") + "'";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string expected;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            expected.append(buffer, n);
        // A failed command ends the test here, before its partial output is taken for the expected
        // text.
        ASSERT_EQ(pclose(pipe), 0);
        EXPECT_EQ(Encode(bytes, true), expected) << length;
        const std::u16string text(expected.begin(), expected.end());
        EXPECT_EQ(Decode(text, true), bytes) << length;
        EXPECT_EQ(Decode(text, false), bytes) << length;
    }
}

}  // namespace

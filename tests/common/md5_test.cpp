/*
 * Compares digests with two independent references: a table of known answers and the md5sum
 * program, run on a temporary file with the same bytes. Digest drives each computation through
 * Init, a series of Update calls and Final, cutting the message into chosen pieces, since the
 * result must not depend on how the input was split. The file comparison needs popen and an md5sum
 * command on the machine.
 */
#include "common/md5.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

// The high half of each byte comes first, so 0xd4 becomes "d4", the order md5sum prints.
std::string Hex(const uint8_t digest[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

// Feeds the message in the given piece sizes (the last size repeats until the end).
std::string Digest(const std::string& message, std::initializer_list<size_t> pieces = {}) {
    Common::Md5 md5;
    md5.Init();
    size_t pos = 0;
    auto it = pieces.begin();
    while (pos < message.size()) {
        size_t n = message.size() - pos;
        if (it != pieces.end()) {
            // The last piece is clipped to what remains, and the iterator stays on the final size.
            // With {1, 63}, an 80-byte message goes in as 1, 63 and 16 bytes.
            n = std::min(n, *it);
            if (std::next(it) != pieces.end())
                ++it;
        }
        md5.Update(message.data() + pos, n);
        pos += n;
    }
    // An update of zero bytes must not change the digest; for an empty message it is the only
    // update made.
    md5.Update(message.data(), 0);
    uint8_t digest[16];
    md5.Final(digest);
    return Hex(digest);
}

std::string Md5sumOfFile(const std::string& path) {
    std::string command = "md5sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    char line[256] = {};
    std::string out = fgets(line, sizeof(line), pipe) ? std::string(line, 32) : std::string();
    pclose(pipe);
    return out;
}

TEST(Md5, Rfc1321TestSuite) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [message, expected] : cases) {
        EXPECT_EQ(Digest(message), expected) << message;
        EXPECT_EQ(Digest(message, {1}), expected) << message;
        EXPECT_EQ(Digest(message, {1, 63}), expected) << message;
    }
}

TEST(Md5, FinalWipesTheRecord) {
    Common::Md5 md5;
    md5.Init();
    md5.Update("secret", 6);
    uint8_t digest[16];
    md5.Final(digest);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&md5);
    // The loop covers the whole object, so message bytes, chaining state and length must all be
    // zero after Final.
    for (size_t i = 0; i < sizeof(md5); ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

// Sizes around the padding boundary (one or two final blocks) and whole-block multiples, fed
// in uneven pieces, agree with md5sum.
TEST(Md5, AwkwardSizesInUnevenPiecesAgreeWithMd5sum) {
    TestSupport::TempDir dir;
    std::mt19937 random(1321);
    // Padding needs one marker byte and eight length bytes: 55 + 9 = 64 fits one block, while 56
    // spills into a second. 119 and 120 repeat this one block later.
    for (size_t size : {55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 100003}) {
        std::string message(size, '\0');
        for (char& c : message)
            c = static_cast<char>(random());
        const std::string expected = Md5sumOfFile(dir.Write("m" + std::to_string(size), message));
        ASSERT_EQ(expected.size(), 32u);
        EXPECT_EQ(Digest(message), expected) << size;
        EXPECT_EQ(Digest(message, {1, 63}), expected) << size;
        // From 137 bytes up, 7 bytes leave a partial block, then 130 complete it with 57, pass one
        // whole block of 64 and leave 9 over.
        EXPECT_EQ(Digest(message, {7, 130, 3}), expected) << size;
        EXPECT_EQ(Digest(message, {64}), expected) << size;
    }
}

}  // namespace

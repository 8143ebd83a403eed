// SHA-256: the known answers of FIPS 180-2 for the empty string and "abc".
#include "security/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Digests are compared as lowercase hex text, so the expected values can stand as plain strings
// and a mismatch prints readably.
std::string Hex(const Security::Sha256Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : digest) {
        // High nibble first: 0xe3 gives 'e', then '3'.
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

TEST(Sha256Test, KnownAnswers) {
    const struct {
        const char* Bytes;
        const char* Digest;
    } answers[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& answer : answers) {
        Security::Sha256Digest digest{};
        // A failed hash ends the whole test here, so the zero-filled digest is not compared and
        // later answers are skipped.
        ASSERT_TRUE(Security::Sha256(answer.Bytes, digest));
        EXPECT_EQ(Hex(digest), answer.Digest) << '"' << answer.Bytes << '"';
    }
}

}  // namespace

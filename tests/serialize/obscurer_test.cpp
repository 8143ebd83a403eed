/*
 * Holds the obscurer against a second implementation of its cipher, OpenSSL's Blowfish in CFB
 * mode, and pins down the text form: prefix and text as UTF-16 bytes, enciphered, then base64. The
 * referee is first checked against a fixed vector and only then used to judge the obscurer's
 * bytes. Further tests cover the input Unobscure answers with an empty text, the per-thread
 * replacement of the obscurer, and random damage. The helpers rebuild each layer separately, so a
 * mismatch can be placed in the cipher, the byte order or the base64 step.
 */
#include "serialize/obscurer.h"

#include "common/base64_text16.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using ::Serialization::Detail::ObscurerKeyText;
using ::Serialization::Detail::ObscurerPrefix;
using Bytes = std::vector<uint8_t>;

// OpenSSL's Blowfish CFB-64 through the EVP interface of the legacy provider, in a library
// context of its own: the referee for the obscurer's cipher bytes.
class OpenSslBlowfish {
public:
    // The library context has to exist first, because both providers are loaded into it and the
    // fetch searches only there. If Blowfish cannot be fetched, Cipher stays null and Usable
    // reports it.
    OpenSslBlowfish() {
        Context = OSSL_LIB_CTX_new();
        Legacy = OSSL_PROVIDER_load(Context, "legacy");
        Default = OSSL_PROVIDER_load(Context, "default");
        Cipher = EVP_CIPHER_fetch(Context, "BF-CFB", nullptr);
    }
    // Released in reverse order: the cipher before the providers it came from, and the providers
    // before their context.
    ~OpenSslBlowfish() {
        EVP_CIPHER_free(Cipher);
        OSSL_PROVIDER_unload(Default);
        OSSL_PROVIDER_unload(Legacy);
        OSSL_LIB_CTX_free(Context);
    }
    bool Usable() const { return Cipher != nullptr; }

    Bytes Run(const Bytes& key, const uint8_t iv[8], const Bytes& input, bool encrypt) const {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // CFB works as a stream, so the output is as long as the input; the 16 spare bytes are
        // only room, cut off by the resize below.
        Bytes out(input.size() + 16);
        int n = 0, tail = 0;
        // The cipher is chosen without a key, then the key length is set, and only then are key
        // and vector given. Blowfish takes 16 bytes unless told otherwise, so the 17-byte built-in
        // key needs the length call before the key.
        const bool ok =
            EVP_CipherInit_ex2(ctx, Cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
            EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, input.data(), static_cast<int>(input.size())) ==
                1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
        EVP_CIPHER_CTX_free(ctx);
        // An ASSERT macro returns without a value and cannot be used in a function that returns
        // Bytes, hence EXPECT.
        EXPECT_TRUE(ok);
        out.resize(static_cast<size_t>(n + tail));
        return out;
    }

    // Under the obscurer's built-in key (the 16 characters and a 0 byte) and vector.
    Bytes Builtin(const Bytes& input, bool encrypt) const {
        const Bytes key(ObscurerKeyText, ObscurerKeyText + 17);
        // Blowfish has blocks of 8 bytes, so the vector is the first eight characters of the key
        // text itself.
        return Run(key, reinterpret_cast<const uint8_t*>(ObscurerKeyText), input, encrypt);
    }

private:
    OSSL_LIB_CTX* Context = nullptr;
    OSSL_PROVIDER* Legacy = nullptr;
    OSSL_PROVIDER* Default = nullptr;
    EVP_CIPHER* Cipher = nullptr;
};

// Splits each unit by shifting, low byte first, so the result does not depend on the byte order of
// the machine: 0x20AC becomes AC 20.
Bytes Utf16Le(const Common::String& text) {
    Bytes out;
    for (const char16_t u : text) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

Bytes FromBase64(const Common::String& text) {
    // Room for three bytes per four characters, rounded up: 32 characters give 102 / 4 = 25 bytes
    // for at most 24 decoded ones. The real length comes from the returned end, and a null end
    // yields no bytes.
    Bytes out((3 * text.size() + 6) / 4);
    const uint8_t* end = Common::Base64::DecodeText16(out.data(), text.data(),
                                                      text.data() + text.size(),
                                                      Common::Base64::StandardDecodeTable.data(),
                                                      true);
    EXPECT_NE(end, nullptr);
    out.resize(end ? static_cast<size_t>(end - out.data()) : 0);
    return out;
}

Common::String ToBase64(const Bytes& bytes) {
    // Each started group of three bytes takes four characters, so 22 bytes need 8 groups, or 32
    // characters.
    Common::String out(4 * ((bytes.size() + 2) / 3), u'\0');
    char16_t* end = Common::Base64::EncodeText16(out.data(), bytes.data(),
                                                 bytes.data() + bytes.size(),
                                                 Common::Base64::StandardAlphabet, true);
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

TEST(Obscurer, RoundTripAndLength) {
    // The samples include surrogate pairs, which count as two units each, and a leading 0 unit,
    // which must not end the text.
    const std::vector<Common::String> texts = {
        u"", u"x", u"hello", u"p\xE4ssw\xF6rd \x20AC\x4E2D", u"\U0001F600 and \U00010348",
        Common::String(1000, u'z'), Common::String(1, u'\0') + u"nul"};
    for (const Common::String& text : texts) {
        SCOPED_TRACE(Common::ToUtf8(text));
        const Common::String obscured = ::Serialization::Obscure(text);
        // The prefix takes 22 bytes and each unit two more, rounded up to whole groups. For
        // "hello" that is 22 + 10 = 32 bytes, 11 groups and 44 characters.
        EXPECT_EQ(obscured.size(), 4 * ((22 + 2 * text.size() + 2) / 3));
        EXPECT_EQ(obscured, ::Serialization::Obscure(text));  // deterministic
        EXPECT_EQ(::Serialization::Unobscure(obscured), text);
    }
    EXPECT_EQ(::Serialization::Obscure(u"").size(), 32u);
}

TEST(Obscurer, UnobscureRefusesWhatWasNotObscured) {
    const Common::String obscured = ::Serialization::Obscure(u"secret value");
    // Blanks and line breaks anywhere are skipped.
    Common::String spaced;
    for (size_t i = 0; i < obscured.size(); ++i)
        spaced += obscured.substr(i, 1) + (i % 3 == 0 ? u" " : i % 5 == 0 ? u"\r\n" : u"\t");
    EXPECT_EQ(::Serialization::Unobscure(spaced), u"secret value");

    // The third character carries bits of the second and third cipher bytes, which lie inside the
    // prefix. Choosing between A and B makes sure that it really changes.
    Common::String damagedPrefix = obscured;
    damagedPrefix[2] = damagedPrefix[2] == u'A' ? u'B' : u'A';

    OpenSslBlowfish referee;
    ASSERT_TRUE(referee.Usable());
    const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Valid base64 with the right prefix inside, but enciphered under another key and vector, so
    // only the prefix check after deciphering can refuse it.
    const Common::String otherKey = ToBase64(referee.Run(
        Bytes(17, 0x41), iv, Utf16Le(Common::String(ObscurerPrefix) + u"text"), true));

    // QUJD decodes to three bytes, which cannot form whole UTF-16 units. "prefix only" is also
    // what Obscure makes of an empty text, so there the empty answer is at the same time the
    // correct one.
    const std::vector<std::pair<const char*, Common::String>> refused = {
        {"empty", u""},
        {"never obscured", u"hello"},
        {"odd byte count", u"QUJD"},
        {"prefix only", ToBase64(referee.Builtin(Utf16Le(ObscurerPrefix), true))},
        {"outside the alphabet", obscured.substr(0, 8) + u"*" + obscured.substr(9)},
        {"cut", obscured.substr(0, obscured.size() - 1)},
        {"garbage after padding", ::Serialization::Obscure(u"ab") + u"AAAA"},
        {"damaged prefix", damagedPrefix},
        {"another key", otherKey},
    };
    for (const auto& [name, text] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(::Serialization::Unobscure(text), u"");
    }
    // Only the low byte of each unit counts.
    Common::String widened = obscured;
    // An A, 0x0041, becomes 0x4141 and must still be read as an A.
    for (char16_t& u : widened)
        u = static_cast<char16_t>(u | 0x4100);
    EXPECT_EQ(::Serialization::Unobscure(widened), u"secret value");
}

// The referee is Blowfish CFB-64: it reproduces the published test vector. The obscurer's bytes
// then agree with it on random inputs, with and without the prefix and base64.
TEST(Obscurer, CipherAgreesWithOpenSsl) {
    OpenSslBlowfish referee;
    ASSERT_TRUE(referee.Usable());
    const Bytes key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                       0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
    const uint8_t iv[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    const char plain[] = "7654321 Now is the time for ";
    const Bytes expected = {0xE7, 0x32, 0x14, 0xA2, 0x82, 0x21, 0x39, 0xCA, 0xF2, 0x6E,
                            0xCF, 0x6D, 0x2E, 0xB9, 0xE7, 0x6E, 0x3D, 0xA3, 0xDE, 0x04,
                            0xD1, 0x51, 0x72, 0x00, 0x51, 0x9D, 0x57, 0xA6, 0xC3};
    // sizeof counts the closing 0, so 28 characters give the 29 bytes of the expected result.
    EXPECT_EQ(referee.Run(key, iv, Bytes(plain, plain + sizeof plain), true), expected);

    const ::Serialization::Obscurer& obscurer = ::Serialization::GetCurrentObscurer();
    EXPECT_EQ(obscurer.ObscureNarrow({}), Bytes{});
    EXPECT_EQ(obscurer.UnobscureNarrow({}), Bytes{});
    std::mt19937 random(4242);
    for (int i = 0; i < 200; ++i) {
        // Lengths from 1 to 100 include many that are not multiples of the 8-byte block.
        Bytes input(std::uniform_int_distribution<size_t>(1, 100)(random));
        for (uint8_t& b : input)
            b = static_cast<uint8_t>(random());
        const Bytes cipher = obscurer.ObscureNarrow(input);
        EXPECT_EQ(cipher, referee.Builtin(input, true));
        EXPECT_EQ(obscurer.UnobscureNarrow(cipher), input);

        // Pairs of random bytes become units, and an odd last byte is dropped, so one byte gives
        // an empty text. The units may be lone surrogates, which the obscurer has to carry
        // unchanged.
        Common::String text(input.size() / 2, u'\0');
        for (size_t k = 0; k < text.size(); ++k)
            text[k] = static_cast<char16_t>(input[2 * k] | input[2 * k + 1] << 8);
        const Bytes obscured = FromBase64(::Serialization::Obscure(text));
        EXPECT_EQ(obscured, referee.Builtin(Utf16Le(Common::String(ObscurerPrefix) + text), true));
    }
}

// The calling thread's obscurer, when one is set, serves the free functions of that thread.
TEST(Obscurer, ThreadSlotOverridesTheDefault) {
    class Marker final : public ::Serialization::Obscurer {
    public:
        // The added bracket makes it visible that this object answered and not the built-in
        // cipher.
        Common::String Obscure(const Common::String& t) const override { return u"<" + t; }
        Common::String Unobscure(const Common::String& t) const override { return t.substr(1); }
        Bytes ObscureNarrow(const Bytes& b) const override { return b; }
        Bytes UnobscureNarrow(const Bytes& b) const override { return b; }
    } marker;
    ::Serialization::SetThreadObscurer(&marker);
    EXPECT_EQ(::Serialization::Obscure(u"a"), u"<a");
    EXPECT_EQ(::Serialization::Unobscure(u"<a"), u"a");
    ::Serialization::SetThreadObscurer(nullptr);
    // Clearing the slot brings the default back, and it has to happen before marker, whose address
    // the slot was given, goes out of scope.
    EXPECT_EQ(::Serialization::Unobscure(::Serialization::Obscure(u"a")), u"a");
    EXPECT_EQ(::Serialization::Obscure(u"a").size(), 32u);
}

// Random and mutated input never crashes Unobscure; what it answers for damaged text either is
// empty or passed the prefix check.
TEST(ObscurerFuzz, MutatedTextNeverCrashes) {
    std::mt19937 random(77);
    // Picks an index below n; n must be at least 1, because n - 1 would wrap around for 0.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    const Common::String alphabet = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \n\x80\xFF";
    for (int i = 0; i < 3000; ++i) {
        Common::String text;
        if (i % 2 == 0) {
            text = ::Serialization::Obscure(Common::String(pick(40), static_cast<char16_t>(0x61 + pick(26))));
            // One to three changes to a valid text. The loop stops once the text is empty, since
            // pick could not choose a position in it.
            for (size_t m = 1 + pick(3); m > 0 && !text.empty(); --m) {
                const size_t at = pick(text.size());
                switch (pick(3)) {
                    case 0: text[at] = alphabet[pick(alphabet.size())]; break;
                    case 1: text.erase(at, 1 + pick(4)); break;
                    default: text.insert(at, 1, static_cast<char16_t>(random()));
                }
            }
        } else {
            // The other half is noise of 0 to 63 units, about a quarter of them arbitrary and the
            // rest drawn from the alphabet above.
            text.resize(pick(64));
            for (char16_t& u : text)
                u = pick(4) == 0 ? static_cast<char16_t>(random()) : alphabet[pick(alphabet.size())];
        }
        const Common::String back = ::Serialization::Unobscure(text);
        if (!back.empty()) {
            // Damage may leave the prefix intact and alter only the text, so the answer cannot be
            // predicted; it must still survive a round trip of its own.
            EXPECT_EQ(::Serialization::Unobscure(::Serialization::Obscure(back)), back);
        }
    }
}

}  // namespace

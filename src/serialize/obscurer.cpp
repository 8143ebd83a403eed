#include "serialize/obscurer.h"

#include "common/assertion.h"
#include "common/base64_text16.h"
#include "common/tls.h"

#include <openssl/crypto.h>

// Blowfish is only offered through the legacy interface in OpenSSL 3; the obscured text must
// stay readable by every peer, so the cipher cannot change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>

#include <cstring>

namespace Serialization {
namespace {

static_assert(sizeof(Detail::ObscurerKeyText) == 17, "16 key characters and the 0 byte");

// Blowfish CFB-64 with a running offset, the feedback block starting at the initialisation
// vector; the output has the input's length. The key schedule lives on this call's stack only.
std::vector<uint8_t> Cfb64(const uint8_t* data, size_t size, bool encrypt) {
    std::vector<uint8_t> out(size);
    if (size == 0)
        return out;
    BF_KEY key;
    BF_set_key(&key, static_cast<int>(sizeof(Detail::ObscurerKeyText)),
               reinterpret_cast<const unsigned char*>(Detail::ObscurerKeyText));
    unsigned char feedback[8];
    std::memcpy(feedback, Detail::ObscurerKeyText, sizeof feedback);
    int offset = 0;
    BF_cfb64_encrypt(data, out.data(), static_cast<long>(size), &key, feedback, &offset,
                     encrypt ? BF_ENCRYPT : BF_DECRYPT);
    OPENSSL_cleanse(&key, sizeof key);
    return out;
}

class BlowfishObscurer final : public Obscurer {
public:
    Common::String Obscure(const Common::String& text) const override {
        std::vector<uint8_t> plain;
        plain.reserve(2 * (Detail::ObscurerPrefixUnits + text.size()));
        auto appendUnit = [&](char16_t u) {
            plain.push_back(static_cast<uint8_t>(u & 0xFF));
            plain.push_back(static_cast<uint8_t>(u >> 8));
        };
        for (size_t i = 0; i < Detail::ObscurerPrefixUnits; ++i)
            appendUnit(Detail::ObscurerPrefix[i]);
        for (const char16_t u : text)
            appendUnit(u);
        const std::vector<uint8_t> encryptedData = Cfb64(plain.data(), plain.size(), true);
        if (!COMMON_ASSERT(!encryptedData.empty()))
            return Common::String();
        Common::String result(4 * ((encryptedData.size() + 2) / 3), u'\0');
        char16_t* end = Common::Base64::EncodeText16(
            result.data(), encryptedData.data(), encryptedData.data() + encryptedData.size(),
            Common::Base64::StandardAlphabet, true);
        result.resize(static_cast<size_t>(end - result.data()));
        return result;
    }

    Common::String Unobscure(const Common::String& text) const override {
        if (text.empty())
            return Common::String();
        // Only the low byte of each unit counts; the decoder refuses anything above 127.
        Common::String narrowed(text.size(), u'\0');
        for (size_t i = 0; i < text.size(); ++i)
            narrowed[i] = static_cast<char16_t>(text[i] & 0xFF);
        std::vector<uint8_t> encrypted((3 * narrowed.size() + 6) / 4);
        const uint8_t* end = Common::Base64::DecodeText16(
            encrypted.data(), narrowed.data(), narrowed.data() + narrowed.size(),
            Common::Base64::StandardDecodeTable.data(), true);
        if (end == nullptr || end == encrypted.data())
            return Common::String();
        encrypted.resize(static_cast<size_t>(end - encrypted.data()));
        const std::vector<uint8_t> plain = Cfb64(encrypted.data(), encrypted.size(), false);
        if (plain.empty() || plain.size() % 2 != 0)
            return Common::String();
        const size_t units = plain.size() / 2;
        if (units <= Detail::ObscurerPrefixUnits)
            return Common::String();
        auto unitAt = [&](size_t i) {
            return static_cast<char16_t>(plain[2 * i] | (plain[2 * i + 1] << 8));
        };
        // Damaged text, or text obscured under another key, decrypts to garbage: the prefix
        // tells it apart from the real text.
        for (size_t i = 0; i < Detail::ObscurerPrefixUnits; ++i) {
            if (unitAt(i) != Detail::ObscurerPrefix[i])
                return Common::String();
        }
        Common::String result(units - Detail::ObscurerPrefixUnits, u'\0');
        for (size_t i = Detail::ObscurerPrefixUnits; i < units; ++i)
            result[i - Detail::ObscurerPrefixUnits] = unitAt(i);
        return result;
    }

    std::vector<uint8_t> ObscureNarrow(const std::vector<uint8_t>& bytes) const override {
        return Cfb64(bytes.data(), bytes.size(), true);
    }
    std::vector<uint8_t> UnobscureNarrow(const std::vector<uint8_t>& bytes) const override {
        return Cfb64(bytes.data(), bytes.size(), false);
    }
};

// The process default, then the per-thread slot (no clean-up: the slot never owns what it
// holds).
const BlowfishObscurer DefaultObscurer;
Common::TlsObject ThreadObscurer;

}  // namespace

const Obscurer& GetCurrentObscurer() {
    if (const auto* own = static_cast<const Obscurer*>(ThreadObscurer.Get()))
        return *own;
    return DefaultObscurer;
}

void SetThreadObscurer(const Obscurer* obscurer) {
    ThreadObscurer.Set(const_cast<Obscurer*>(obscurer));
}

Common::String Obscure(const Common::String& text) { return GetCurrentObscurer().Obscure(text); }

Common::String Unobscure(const Common::String& text) {
    return GetCurrentObscurer().Unobscure(text);
}

}  // namespace Serialization

#pragma GCC diagnostic pop

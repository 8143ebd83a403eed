// AES-256-GCM over OpenSSL's EVP interfaces, the cipher-text form and the key set of an
// encryptor.
#include "security/aes_gcm.h"

#include "common/assertion.h"
#include "common/base64.h"
#include "common/error.h"
#include "common/format.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace AesGcm {
namespace {

constexpr uint64_t KeySize = 32;
// Twelve bytes is the IV length OpenSSL assumes for GCM, which is why no call here sets one.
constexpr size_t IvSize = 12;
constexpr size_t TagSize = 16;
constexpr const char* Marker = "AES-256-GCM";

using KeyLookup = std::function<const KeyRecord&(const std::string& keyId)>;

// Failures raised here share one error code, so the message and the line tag are what tell them
// apart.
[[noreturn]] void Raise(const char* message, Common::LineTag tag) {
    Common::ThrowError(Common::Error(0x2740001, message, tag));
}

// The tag of the caller's line, named after the operation the message belongs to.
Common::LineTag Site(Common::LineTag tag, const char* function) {
    tag.Function = function;
    return tag;
}

// Frees the context on each way out, including the exceptions thrown by Raise.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

SizedBuffer MakeZeroedBuffer(size_t size) {
    SizedBuffer buffer;
    // At least one byte is allocated, so the pointer is not null even for size 0, and the trailing
    // parentheses zero the bytes. Size still reports what was asked for.
    buffer.Data = boost::shared_array<uint8_t>(new uint8_t[size == 0 ? 1 : size]());
    buffer.Size = size;
    return buffer;
}

std::string EncodeBase64(const uint8_t* data, size_t size) {
    // Four characters for each started group of three bytes: the 12-byte IV takes 16 characters,
    // 48 bytes take 64.
    std::string text((size + 2) / 3 * 4, '\0');
    char* end = Common::Base64::EncodeText(text.data(), data, data + size,
                                           Common::Base64::StandardAlphabet, true);
    text.resize(static_cast<size_t>(end - text.data()));
    return text;
}

// Strict decoding: white space is skipped, anything else outside the alphabet, missing or
// misplaced padding, or text after the padding gives an empty buffer.
std::vector<uint8_t> DecodeBase64(const std::string& text) {
    std::u16string wide(text.size(), u'\0');
    // The decoder reads 16-bit characters. Going through unsigned char keeps a byte such as 0xC3
    // at 0x00C3, where a signed char would widen to 0xFFC3.
    for (size_t i = 0; i < text.size(); ++i)
        wide[i] = static_cast<unsigned char>(text[i]);
    // Leaves spare room beyond three bytes per four characters: 44 characters get 35 bytes for at
    // most 33 decoded ones. Even empty text gets 2 bytes.
    std::vector<uint8_t> bytes((3 * wide.size() + 6) / 4 + 1);
    uint8_t* end =
        Common::Base64::DecodeText16(bytes.data(), wide.data(), wide.data() + wide.size(),
                                     Common::Base64::StandardDecodeTable.data(), true);
    // Rejected text looks like empty text to the caller, so each caller has to check the size it
    // expects.
    if (end == nullptr)
        return {};
    bytes.resize(static_cast<size_t>(end - bytes.data()));
    return bytes;
}

// The master key text decoded into a key record.
KeyRecord AES256Key(const std::string& text) {
    std::vector<uint8_t> bytes = DecodeBase64(text);
    // A key of 32 bytes is 44 Base64 characters including one padding sign. The size check also
    // catches text that could not be decoded.
    if (bytes.size() != KeySize)
        Raise("Got malformed encryption key", COMMON_LINE_TAG);
    KeyRecord key;
    key.Bytes = MakeZeroedBuffer(KeySize);
    std::memcpy(key.Bytes.Data.get(), bytes.data(), KeySize);
    key.Size = KeySize;
    key.Id = MakeKeyId(key.Bytes);
    return key;
}

struct EncryptionResult {
    std::string KeyId;
    std::vector<uint8_t> Iv;
    std::vector<uint8_t> Data;  // encrypted bytes and the tag
};

EncryptionResult UnmarshalAES256GCMEncryptionResult(const std::string& text) {
    std::vector<std::string> pieces;
    // The text is marker, key ID, IV and data, joined by '$'. That character occurs neither in the
    // standard Base64 alphabet nor in a hexadecimal ID, so the split is unambiguous.
    Common::SplitByChar(text, '$', pieces);
    if (pieces.size() != 4 || pieces[0] != Marker || pieces[1].empty() || pieces[2].empty() ||
        pieces[3].empty())
        Raise("Got malformed cipher text", COMMON_LINE_TAG);
    EncryptionResult result;
    result.KeyId = pieces[1];
    result.Iv = DecodeBase64(pieces[2]);
    result.Data = DecodeBase64(pieces[3]);
    // OpenSSL is given only a pointer and reads 12 bytes from it, so the length must be right
    // here. The length of the data is checked by AES256GCMDecrypt.
    if (result.Iv.size() != IvSize)
        Raise("Got malformed cipher text", COMMON_LINE_TAG);
    return result;
}

std::string AES256GCMEncrypt(const KeyRecord& key, const SizedBuffer& plain) {
    // GCM requires that an IV is not used twice with the same key, so each call draws a new one.
    // Encrypting the same bytes again therefore gives a different text.
    SizedBuffer iv = RandRead(IvSize);
    const size_t plainSize = static_cast<size_t>(plain.Size);
    // GCM output is as long as its input, and the tag needs 16 bytes more. For 20 bytes this
    // allocates 48 and uses 36; empty input needs the tag alone.
    SizedBuffer out = MakeZeroedBuffer(plainSize == 0 ? TagSize : plainSize / 16 * 16 + 32);

    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                                       key.Bytes.Data.get(), iv.Data.get()) != 1)
        Raise("EVP_EncryptInit_ex", COMMON_LINE_TAG);
    int written = 0;
    if (plainSize > static_cast<size_t>(INT32_MAX))
        Raise("EVP_EncryptUpdate", COMMON_LINE_TAG);  // beyond what one EVP call takes
    // Empty input skips this call and leaves written at 0; the result then carries only a tag.
    if (plainSize != 0 && EVP_EncryptUpdate(context.get(), out.Data.get(), &written,
                                            plain.Data.get(), static_cast<int>(plainSize)) != 1)
        Raise("EVP_EncryptUpdate", COMMON_LINE_TAG);
    size_t length = static_cast<size_t>(written);
    int finalWritten = 0;
    // Adds no bytes in GCM mode but completes the tag, which can be fetched only afterwards.
    if (EVP_EncryptFinal_ex(context.get(), out.Data.get() + length, &finalWritten) != 1)
        Raise("EVP_EncryptFinal_ex", COMMON_LINE_TAG);
    length += static_cast<size_t>(finalWritten);
    // The tag goes directly behind the encrypted bytes, where decryption cuts it off again.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TagSize),
                            out.Data.get() + length) != 1)
        Raise("EVP_CIPHER_CTX_ctrl", COMMON_LINE_TAG);
    length += TagSize;
    context.reset();

    // For a 32-byte key as input the text has 100 characters: 11 for the marker, 6 for the ID, 16
    // for the IV, 64 for the data with its tag, and 3 separators.
    return std::string(Marker) + "$" + key.Id + "$" + EncodeBase64(iv.Data.get(), IvSize) +
           "$" + EncodeBase64(out.Data.get(), length);
}

SizedBuffer AES256GCMDecrypt(const std::string& text, const KeyLookup& lookup) {
    EncryptionResult parsed = UnmarshalAES256GCMEncryptionResult(text);
    if (parsed.Data.size() < TagSize)
        Raise("Got malformed size of encrypted data", COMMON_LINE_TAG);
    // The lookup raises when it does not know the ID. The record it returns is used by reference
    // and must stay in place until the context is set up.
    const KeyRecord& key = lookup(parsed.KeyId);
    if (parsed.Data.size() > static_cast<size_t>(INT32_MAX))
        Raise("EVP_DecryptUpdate", COMMON_LINE_TAG);  // beyond what one EVP call takes

    // The last 16 bytes are the tag: 48 bytes of data hold 32 encrypted ones. The size check above
    // keeps this from wrapping around.
    const size_t encryptedSize = parsed.Data.size() - TagSize;
    SizedBuffer out = MakeZeroedBuffer(parsed.Data.size());
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                                       key.Bytes.Data.get(), parsed.Iv.data()) != 1)
        Raise("EVP_DecryptInit_ex", COMMON_LINE_TAG);
    int written = 0;
    // The bytes written here are not yet verified. They stay in the local buffer, which leaves
    // this function only after the final call has accepted the tag.
    if (EVP_DecryptUpdate(context.get(), out.Data.get(), &written, parsed.Data.data(),
                          static_cast<int>(encryptedSize)) != 1)
        Raise("EVP_DecryptUpdate", COMMON_LINE_TAG);
    size_t length = static_cast<size_t>(written);
    // GCM writes as many bytes as it reads, so length is also the offset of the tag. It must be
    // set before the final call, which compares against it.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TagSize),
                            parsed.Data.data() + length) != 1)
        Raise("EVP_CIPHER_CTX_ctrl", COMMON_LINE_TAG);
    int finalWritten = 0;
    // The tag check: a wrong key, a wrong IV or changed bytes fail here.
    if (EVP_DecryptFinal_ex(context.get(), out.Data.get() + length, &finalWritten) != 1)
        Raise("EVP_DecryptFinal_ex", COMMON_LINE_TAG);
    length += static_cast<size_t>(finalWritten);
    // The buffer was allocated with room for the tag; Size is cut back to the plain bytes.
    out.Size = length;
    return out;
}

// Holds one master key and a set of encryption keys. Encrypt and Decrypt work with keys from the
// set, while the master key serves to encrypt them for export and to decrypt them on activation.
class EncryptorAES256 final : public EncryptionSession {
public:
    explicit EncryptorAES256(KeyRecord master) : MasterKey(std::move(master)) {}

    void ActivateEncryptionKey(const std::string& keyId, const std::string& cipherText) override {
        // Six is the length of the IDs MakeKeyId produces.
        if (keyId.size() != 6)
            Raise("Got unsuppored value of encryption key ID.", COMMON_LINE_TAG);
        SizedBuffer bytes = AES256GCMDecrypt(
            cipherText, [this](const std::string& id) -> const KeyRecord& {
                return MatchMasterKey(id);
            });
        // The tag names AES256Key, which raises the same message for a master key of the wrong
        // size.
        if (bytes.Size != KeySize)
            Raise("Got malformed encryption key", Site(COMMON_LINE_TAG, "AES256Key"));
        FileKey(bytes);
    }

    // The caller receives the ID and not the key bytes; those go out through ExportEncryptionKeys,
    // encrypted under the master key.
    std::string GenerateEncryptionKey() override { return FileKey(RandRead(KeySize)); }

    std::map<std::string, std::string> ExportEncryptionKeys() override {
        std::map<std::string, std::string> exported;
        // Each exported text can be given to ActivateEncryptionKey in a session with the same
        // master key. Two exports of one key differ, because each draws its own IV.
        for (const auto& [id, key] : Keys)
            exported.emplace(id, AES256GCMEncrypt(MasterKey, key.Bytes));
        return exported;
    }

    std::string Encrypt(const std::string& keyId, const SizedBuffer& plain) override {
        return AES256GCMEncrypt(GetKeyByID(keyId), plain);
    }

    SizedBuffer Decrypt(const std::string& cipherText) override {
        // The reference return type has to be spelled out: without it the lambda would return a
        // copy, and the reference passed on by the lookup would refer to a destroyed temporary.
        return AES256GCMDecrypt(cipherText, [this](const std::string& id) -> const KeyRecord& {
            return GetKeyByID(id);
        });
    }

private:
    const KeyRecord& GetKeyByID(const std::string& keyId) const {
        auto found = Keys.find(keyId);
        if (found == Keys.end()) {
            std::string message = "Can't find encryption key by ID: '" + keyId + "'.";
            Raise(message.c_str(), COMMON_LINE_TAG);
        }
        // A reference into the map, which stays valid when other keys are added.
        return found->second;
    }

    const KeyRecord& MatchMasterKey(const std::string& keyId) const {
        // Comparing the IDs first gives a clear message; with a different key the decryption would
        // fail only at the tag check.
        if (keyId != MasterKey.Id)
            Raise("Master key mismatch.", COMMON_LINE_TAG);
        return MasterKey;
    }

    // Files the key under its computed ID, replacing a key already there; the last step of
    // activation and generation, so a failure before it leaves the keys unchanged.
    std::string FileKey(const SizedBuffer& bytes) {
        KeyRecord key;
        key.Bytes = bytes;
        key.Size = KeySize;
        key.Id = MakeKeyId(bytes);
        // Copied before the move below, which may leave the ID in the record empty.
        std::string id = key.Id;
        Keys[id] = std::move(key);
        return id;
    }

    KeyRecord MasterKey;
    std::map<std::string, KeyRecord> Keys;  // by ID, compared byte-wise
};

}  // namespace

SizedBuffer RandRead(size_t count) {
    SizedBuffer buffer = MakeZeroedBuffer(count);
    // The result must be checked: the buffer starts out zeroed, and using it after a failure would
    // give a predictable key or IV.
    if (RAND_bytes(buffer.Data.get(), static_cast<int>(count)) != 1)
        Raise("RAND_bytes", COMMON_LINE_TAG);
    return buffer;
}

// The ID is the first three bytes of the key's SHA-256 digest in lower-case hexadecimal. It
// depends only on the key bytes, so the same key gets the same ID in each session.
std::string MakeKeyId(const SizedBuffer& key) {
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> mdctx(EVP_MD_CTX_new());
    // A digest that cannot be computed must not file keys under an arbitrary ID: report the
    // broken invariant, then fail like the cipher paths do.
    if (!COMMON_ASSERT(mdctx.get()))
        Raise("EVP_MD_CTX_new", COMMON_LINE_TAG);
    int res = EVP_DigestInit_ex(mdctx.get(), EVP_sha256(), nullptr);
    if (!COMMON_ASSERT(res == 1))
        Raise("EVP_DigestInit_ex", COMMON_LINE_TAG);
    res = EVP_DigestUpdate(mdctx.get(), key.Data.get(), static_cast<size_t>(key.Size));
    if (!COMMON_ASSERT(res == 1))
        Raise("EVP_DigestUpdate", COMMON_LINE_TAG);
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int digestSize = 0;
    res = EVP_DigestFinal_ex(mdctx.get(), digest, &digestSize);
    if (!COMMON_ASSERT(res == 1))
        Raise("EVP_DigestFinal_ex", COMMON_LINE_TAG);
    char hex[7];
    // The fixed width keeps leading zeros: digest bytes 0x0a, 0xff, 0x03 give "0aff03". The
    // seventh character of the buffer takes the closing NUL.
    std::snprintf(hex, sizeof hex, "%02x%02x%02x", digest[0], digest[1], digest[2]);
    return std::string(hex, 6);
}

std::unique_ptr<EncryptionSession> CreateEncryptorAES256(const std::string& masterKey) {
    // The key text is decoded before the session is built, so a malformed master key raises and no
    // session is created.
    return std::make_unique<EncryptorAES256>(AES256Key(masterKey));
}

}  // namespace AesGcm

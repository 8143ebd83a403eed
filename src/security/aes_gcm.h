#pragma once
// AES-256-GCM under a master key with data keys known by a 6-character key ID (the first three
// bytes of the key's SHA-256 digest in lower-case hexadecimal). Cipher texts are self-describing:
//   "AES-256-GCM" "$" key ID "$" base64(12-byte IV) "$" base64(encrypted bytes + 16-byte tag)
// with standard, padded base64 and no additional authenticated data. Data keys are kept
// encrypted under the master key and activated by decrypting them. An encryptor has no lock:
// one encryptor serves one thread at a time; separate encryptors are independent. Every failure
// raises Common::Error 0x2740001 with a narrow message.
#include "common/non_copyable.h"
#include "file/file_utils.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace AesGcm {

// Plain texts, keys and decrypted results travel in the file layer's shared byte buffers.
using SizedBuffer = FileUtils::SizedBuffer;

// One key: its 32 bytes and its ID.
struct KeyRecord {
    SizedBuffer Bytes;
    uint64_t Size = 0;
    std::string Id;
};

class EncryptionSession : public Common::NonCopyable {
public:
    // Decrypts the key text under the master key and files the key under its own computed ID
    // (replacing a key filed there); the given ID must be 6 characters long but is not
    // otherwise compared.
    virtual void ActivateEncryptionKey(const std::string& keyId, const std::string& cipherText) = 0;
    // Files a new random key and returns its ID.
    virtual std::string GenerateEncryptionKey() = 0;
    // Every data key, by ID, encrypted under the master key (fresh IVs on every call).
    virtual std::map<std::string, std::string> ExportEncryptionKeys() = 0;
    // Encrypts under the data key of that ID.
    virtual std::string Encrypt(const std::string& keyId, const SizedBuffer& plain) = 0;
    // Decrypts a text made under an activated or generated data key (not the master key).
    virtual SizedBuffer Decrypt(const std::string& cipherText) = 0;
};

// An encryptor over the master key given as base64 of exactly 32 bytes ("Got malformed
// encryption key" otherwise), with no data keys yet.
std::unique_ptr<EncryptionSession> CreateEncryptorAES256(const std::string& masterKey);

// n random bytes from the crypto library's generator.
SizedBuffer RandRead(size_t count);
// The key ID of the bytes.
std::string MakeKeyId(const SizedBuffer& key);

}  // namespace AesGcm

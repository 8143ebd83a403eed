/*
 * Hashes into a local array and copies it out only after OpenSSL reports success and a 32-byte
 * length.
 */
#include "security/sha256.h"

#include <openssl/evp.h>

namespace Security {

bool Sha256(std::string_view bytes, Sha256Digest& digest) {
    Sha256Digest taken{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), taken.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != taken.size())
        return false;
    digest = taken;
    return true;
}

}  // namespace Security

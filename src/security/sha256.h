#pragma once
// SHA-256 digests of byte strings, through OpenSSL. Any thread; no state.
#include <array>
#include <cstdint>
#include <string_view>

namespace Security {

inline constexpr size_t Sha256Length = 32;
using Sha256Digest = std::array<uint8_t, Sha256Length>;

// The digest of the bytes; false, digest untouched, when OpenSSL cannot take it.
bool Sha256(std::string_view bytes, Sha256Digest& digest);

}  // namespace Security

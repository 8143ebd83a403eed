#pragma once
// Common::Md5 computes RFC 1321 MD5 digests incrementally: Init, any number of Update calls over
// pieces of any size, then one Final. The digest depends only on the bytes, never on how they were
// split. A plain record with no allocation, owned by its user (usually on the stack) and used by
// one thread at a time.
#include <cstdint>

namespace Common {

struct Md5 {
    uint32_t state[4];   // chaining values A, B, C, D
    uint64_t count;      // bytes fed so far
    uint8_t block[64];   // the current incomplete block; count % 64 bytes are valid

    void Init();
    // Feeds length bytes; a length of 0 changes nothing.
    void Update(const void* data, uint64_t length);
    // Writes the 16-byte digest (A first, each word little-endian) and wipes the record to zero
    // bytes; Init must run again before the record is reused.
    void Final(uint8_t digest[16]);
};

}  // namespace Common

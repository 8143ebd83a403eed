/*
 * Hashes a byte range in three stages: the four-byte blocks, the zero to three bytes left over,
 * and a final mixing that takes in the length. The SQL function passes its argument's bytes
 * through the same seed-1 wrapper that C++ callers use, so both get their hashes from one loop.
 */
#include "dml/tuple_store/murmur_hash.h"

#include <cstring>

#include <sqlite3.h>

namespace Dml {
namespace {

constexpr uint32_t C1 = 0xcc9e2d51u;
constexpr uint32_t C2 = 0x1b873593u;

constexpr uint32_t RotateLeft(uint32_t value, int bits) {
    // Bits must be 1 to 31, as a shift by 32 is undefined for this type.
    return (value << bits) | (value >> (32 - bits));
}

}  // namespace

void MurmurHash3_x86_32(const void* bytes, uint32_t length, uint32_t seed, uint32_t* result) {
    const auto* data = static_cast<const uint8_t*>(bytes);
    const uint32_t blocks = length / 4;
    uint32_t h = seed;
    for (uint32_t i = 0; i < blocks; ++i) {
        // Blocks are read little-endian whatever the host, so every side hashes alike.
        const uint8_t* b = data + i * 4;
        uint32_t k = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                     uint32_t(b[3]) << 24;
        k *= C1;
        k = RotateLeft(k, 15);
        k *= C2;
        h ^= k;
        h = RotateLeft(h, 13);
        h = h * 5 + 0xe6546b64u;
    }
    const uint8_t* tail = data + blocks * 4;
    uint32_t k = 0;
    // A length of 7 has one block and three tail bytes, taken from tail[2] down to tail[0] by
    // falling through; the mixing stands in case 1 so that it runs once for each tail.
    switch (length & 3) {
        case 3:
            k ^= uint32_t(tail[2]) << 16;
            [[fallthrough]];
        case 2:
            k ^= uint32_t(tail[1]) << 8;
            [[fallthrough]];
        case 1:
            k ^= tail[0];
            k *= C1;
            k = RotateLeft(k, 15);
            k *= C2;
            h ^= k;
            break;
        default:
            break;
    }
    // A single zero byte leaves h at the seed, as an empty input does; the length tells them
    // apart.
    h ^= length;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    *result = h;
}

uint32_t MurmurHash3_x86_32_Seed1(const void* bytes, uint32_t length) {
    uint32_t result = 0;
    MurmurHash3_x86_32(bytes, length, 1, &result);
    return result;
}

void MurmurSqlFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (argc != 1) {
        sqlite3_result_null(context);
        return;
    }
    // The blob pointer first: asking for the size first could leave the value converted to
    // another form whose bytes the pointer would then not match.
    const void* bytes = sqlite3_value_blob(argv[0]);
    const int size = sqlite3_value_bytes(argv[0]);
    // SQLite returns a null pointer for a zero-length blob too, so it hashes like NULL.
    const uint32_t hash =
        MurmurHash3_x86_32_Seed1(bytes ? bytes : "", bytes ? static_cast<uint32_t>(size) : 0);
    sqlite3_result_int64(context, static_cast<sqlite3_int64>(hash));
}

}  // namespace Dml

#pragma once
// Base64 (RFC 4648 bit order) between bytes and UTF-16 text, with the alphabet and the decode
// table chosen by the caller. The registry keeps binary values in this form. Plain functions over
// caller-provided buffers: no state, no allocation, callable from any thread.
#include <array>
#include <cstdint>

namespace Common::Base64 {

// Values of a decode table entry other than a 6-bit digit.
inline constexpr uint8_t Invalid = 64;  // the character fails the decoding
inline constexpr uint8_t Skipped = 65;  // the character is ignored (white space)
inline constexpr uint8_t Padding = 66;  // the padding character

// The RFC 4648 alphabet.
extern const char StandardAlphabet[65];

namespace Detail {
constexpr std::array<uint8_t, 128> MakeStandardDecodeTable() {
    std::array<uint8_t, 128> table{};
    table.fill(Invalid);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    table['\t'] = table['\n'] = table['\r'] = table[' '] = Skipped;
    table['='] = Padding;
    return table;
}
}  // namespace Detail

// Accepts the RFC 4648 alphabet, skips tab, line feed, carriage return and space, and takes "="
// as padding; every other character is invalid. Pass StandardDecodeTable.data().
inline constexpr std::array<uint8_t, 128> StandardDecodeTable = Detail::MakeStandardDecodeTable();

// Writes the base64 form of [first, last) to out: 4 characters per 3 bytes, a final single byte
// as 2 characters and a final pair as 3, each padded with "=" to 4 when pad is set. The caller
// sizes out as 4 units per started group of 3 bytes. Returns the position after the last unit
// written; never fails.
char16_t* EncodeText16(char16_t* out, const uint8_t* first, const uint8_t* last,
                       const char* alphabet, bool pad);

// Decodes [first, last) into out with the 128-entry table (6-bit values, or Invalid, Skipped,
// Padding). A unit above 127 or an invalid character fails; padding is accepted after 2 values
// of a group (1 byte; strict asks for a second padding character) or after 3 (2 bytes), and only
// skipped characters may follow it. A text that ends inside a group fails when strict, and
// otherwise gives 1 byte for 2 values, 2 bytes for 3 values and fails for 1 value. The caller
// provides at least (3n + 6) / 4 bytes for n units. Returns the position after the last byte
// written, or null on failure (bytes before the failure may have been written).
uint8_t* DecodeText16(uint8_t* out, const char16_t* first, const char16_t* last,
                      const uint8_t table[128], bool strict);

}  // namespace Common::Base64

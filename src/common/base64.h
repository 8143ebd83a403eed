#pragma once
// Base64 (RFC 4648 bit order) between bytes and narrow text, for binary values embedded in text. The
// standard alphabet and decode table, and the UTF-16 forms, are in common/base64_text16.h.
// Writes into the caller's buffer; no state, any thread.
#include "common/base64_text16.h"

#include <cstdint>

namespace Common::Base64 {

// Writes the base64 form of [begin, end): four characters per three bytes; a last single byte
// gives two characters and a last pair three, completed with "=" to four when pad is set. No
// line breaks, no terminating 0. The output needs 4 characters per started group of 3 bytes.
// Returns the position after the last character written.
char* EncodeText(char* out, const uint8_t* begin, const uint8_t* end, const char* alphabet,
                 bool pad);

// Decodes narrow base64 text [first, last) exactly as DecodeText16 decodes UTF-16 text (same
// table, padding and strict rules; a byte of 0x80 or more is invalid). The caller provides at
// least (3n + 6) / 4 bytes for n characters. Returns the position after the last byte written,
// or null on invalid input (bytes before it may have been written).
uint8_t* DecodeText(uint8_t* out, const char* first, const char* last, const uint8_t table[128],
                    bool strict);

}  // namespace Common::Base64

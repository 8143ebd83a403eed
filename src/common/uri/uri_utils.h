#pragma once
// Character-level helpers of the URI code: percent encoding of one component under a mask of
// reserved characters that may stay literal, percent decoding, hexadecimal digits, and the
// conversions between Common::String and the UTF-8 byte strings the URI scanner reads.
// Free functions without state; safe on any thread. Failures are Common::Error values of
// module 0x0026.
#include "common/string.h"

#include <cstdint>
#include <string>

namespace Common::UriUtils {

// Mask bits of the reserved characters that may stay literal when encoding.
enum : uint32_t {
    AllowSeparators = 0x01,  // "/" and "\"
    AllowQuestion = 0x02,    // "?"
    AllowColon = 0x04,       // ":"
    AllowAmpersand = 0x08,   // "&"
    AllowEquals = 0x10,      // "="
    AllowPlus = 0x20,        // "+"
    AllowAt = 0x40,          // "@"
    AllowPercent = 0x80,     // "%"
    AllowSemicolon = 0x100,  // ";"
};

// UTF-8 to UTF-16 up to the first NUL byte; raises 0x260003 (parameter "string": the input)
// when the bytes are not well-formed UTF-8.
String ToString(const std::string& bytes);
// UTF-16 to UTF-8 up to the first NUL unit.
std::string ToStdString(const String& text);

// Whether a printable ASCII character may stay literal under the mask. Letters, digits and
// !$'()*,-._|~ always may; space, the double quote and #<>[]^`{} never may; the rest only
// with their mask bit.
bool IsSymbolAllowed(char c, uint32_t mask);
// One lower-case hexadecimal digit for a value 0 to 15.
std::string HexDigitToString(unsigned value);
// Percent-encodes every byte that is not printable ASCII allowed under the mask ("%" and two
// lower-case digits per byte, so each byte of a UTF-8 sequence separately).
std::string EncodeSymbols(const std::string& bytes, uint32_t mask);
// EncodeSymbols over the UTF-8 form of the text.
String EncodeComponent(const String& text, uint32_t mask);

// The value of a hexadecimal digit of either case; raises 0x260005 (parameter "symbol": the
// character) for anything else.
int StringToHexDigit(char c);
// Replaces each "%" followed by two more bytes by the byte they spell; a "%" among the last
// two bytes stays as it is. A bad digit raises 0x260006 (parameter "string": the input) with
// the 0x260005 error as its cause.
std::string DecodeSymbols(const std::string& bytes);

inline bool IsPathSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

}  // namespace Common::UriUtils

#pragma once
// Decimal text to numbers, in three input forms: NUL-terminated narrow text, a counted piece of a
// narrow text (pointer and length), and Common::String (narrowed to the low byte of each unit).
// Like the C library functions below them they never fail: text that holds no number gives 0
// (a double is left as it was), out-of-range values saturate in the 64-bit read and are then cut
// to the target width without checks. A null text counts as no number. Stateless; any thread.
// The GUID forms sit beside the GUID type (common/guid.h).
#include "common/string.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Common {

// NUL-terminated narrow text: strtoull / strtoll in base 10; bool is "the unsigned value is not
// 0"; double is sscanf "%lf".
void TextToBool(const char* text, bool& out);
void TextToUInt32(const char* text, uint32_t& out);
void TextToUInt64(const char* text, uint64_t& out);
void TextToInt32(const char* text, int32_t& out);
void TextToInt64(const char* text, int64_t& out);
void TextToDouble(const char* text, double& out);

// Counted narrow text: at most the first 63 characters of the piece are read (the piece also
// ends at a NUL within it).
void CharsToBool(const char* text, size_t length, bool& out);
void CharsToUInt8(const char* text, size_t length, uint8_t& out);
void CharsToUInt16(const char* text, size_t length, uint16_t& out);
void CharsToUInt32(const char* text, size_t length, uint32_t& out);
void CharsToUInt64(const char* text, size_t length, uint64_t& out);
void CharsToInt8(const char* text, size_t length, int8_t& out);
void CharsToInt16(const char* text, size_t length, int16_t& out);
void CharsToInt32(const char* text, size_t length, int32_t& out);
void CharsToInt64(const char* text, size_t length, int64_t& out);
void CharsToDouble(const char* text, size_t length, double& out);

// Common::String: the text up to its first 0 unit, each unit narrowed to its low byte (so only
// ASCII digits count), then read as a NUL-terminated narrow text.
void Text16ToBool(const String& text, bool& out);
void Text16ToUInt8(const String& text, uint8_t& out);
void Text16ToUInt16(const String& text, uint16_t& out);
void Text16ToUInt32(const String& text, uint32_t& out);
void Text16ToUInt64(const String& text, uint64_t& out);
void Text16ToInt8(const String& text, int8_t& out);
void Text16ToInt16(const String& text, int16_t& out);
void Text16ToInt32(const String& text, int32_t& out);
void Text16ToInt64(const String& text, int64_t& out);
void Text16ToDouble(const String& text, double& out);
// CharsToUInt32 of the piece [start, start + length) of the narrowed text; a piece reaching past
// the text's end is cut there.
void Text16ToUInt32At(const String& text, size_t start, size_t length, uint32_t& out);

std::string UInt64ToText(uint64_t value);     // decimal
String UInt64ToText16(uint64_t value);        // decimal ("%llu")
// A double as decimal text that reads back (strtod) as the same double: "%.16g" when that does,
// else "%.17g", which always does. Non-finite values come out as the C library writes them
// ("nan", "inf", "-inf"); formats that spell them otherwise check std::isfinite first.
std::string DoubleToText(double value);
std::string UInt64ToHexText(uint64_t value);  // "0x" and lower-case hexadecimal digits

}  // namespace Common

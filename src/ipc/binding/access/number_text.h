#pragma once
// Narrow-text number conversions for the port part of a service address ("host:port"): plain
// bytes, no locale, no state; callable from any thread.
#include <cstdint>

namespace Binding {

// UIntToDecimalText flags.
inline constexpr unsigned DecimalPadZeros = 1;  // a blank for every suppressed leading zero
inline constexpr unsigned DecimalBlankField = 2;  // first fill 10 bytes with blanks
inline constexpr unsigned DecimalTerminate = 4;  // a NUL after the last digit

// Writes the decimal digits of value at the start of out (at most 11 bytes in all). With
// DecimalPadZeros the digits are right-aligned in 10 characters; DecimalBlankField leaves
// blanks behind shorter digits instead.
void UIntToDecimalText(char* out, uint32_t value, unsigned flags);

// Reads an unsigned number from NUL-terminated text in base 2 to 36; blanks may surround it.
// Base 10 also takes hexadecimal written "0x1F90" or "1F90h". False (out holding the value read
// so far) for any other character, blanks inside the number, no digit, or a value above 64 bits.
bool ParseUInt64(uint64_t& out, const char* text, unsigned base);

}  // namespace Binding

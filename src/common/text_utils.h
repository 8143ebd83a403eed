#pragma once
// Small functions on UTF-16 text shared by several layers: SQL-style wildcard matching, trimming
// blanks, numbers written as decimal or hexadecimal UTF-16 text and read back, the UTF-8
// conversion that raises on failure, and the program's path as UTF-16. No state; callable from
// any thread.
#include "common/string.h"

#include <cstdint>
#include <string>

namespace Common {

// True when the pattern consumes the whole text: anyRun matches any run of code units (also an
// empty one), anyOne exactly one unit, every other unit itself (no case folding, no escape).
// The empty pattern matches every text.
bool MatchWildcards(const String& text, const String& pattern, char16_t anyRun, char16_t anyOne);

// The narrow text with each character put through std::tolower (SQL keywords and declared
// types, which SQLite and PostgreSQL compare without case).
std::string LowerNarrow(std::string text);

// The text without leading and trailing blanks (space, tab, line feed, vertical tab, form feed,
// carriage return); units from 0x80 up are never blank.
String Trim(const String& text);

// Flags of the number writers.
inline constexpr uint32_t NumberPadTo10 = 0x01;     // decimal: pad with spaces to 10 characters
inline constexpr uint32_t NumberTerminate = 0x04;   // append a NUL unit
inline constexpr uint32_t NumberUpperCase = 0x10;   // hexadecimal: "0X" and "H"
inline constexpr uint32_t NumberHexPrefix = 0x20;   // hexadecimal: "0x" before the digits
inline constexpr uint32_t NumberHexSuffix = 0x40;   // hexadecimal: "h" after the digits, and a
                                                     // leading "0" unless "0x" is written

// Writes the value in decimal: no leading zeros (0 gives "0"). The buffer holds at least 11 units.
void NumberToText16(char16_t* out, uint32_t value, uint32_t flags);
// Write every byte as two upper-case digits, always full width (8, 4 or 2 digits). The buffer
// holds at least 13 units for 32 bits.
void DwordToHexText16(char16_t* out, uint32_t value, uint32_t flags);
void WordToHexText16(char16_t* out, uint16_t value, uint32_t flags);
void ByteToHexText16(char16_t* out, uint8_t value, uint32_t flags);

// Reads an unsigned 64-bit number from the NUL-terminated text. Radix 10 is the automatic mode,
// which also takes hexadecimal written as "0x1F" or "1Fh"; spaces may surround the number.
// False on anything else or on overflow; out then holds the digits read before the failure.
bool Text16ToNumber(uint64_t& out, const char16_t* text, uint32_t radix);

// The program's path, each byte as one unit: bytes from 0x80 up become U+F880 to U+F8FF, the
// mapping of the file-name converter.
String GetModulePath16();

}  // namespace Common

// The UTF-8 form of the text up to its first NUL unit; raises 0xE60003 "Failed to convert text
// from UTF-16 to UTF-8." when the conversion fails.
std::string ConvertToUtf8(const Common::String& text);

#pragma once
// Common::String is the system's text type: UTF-16 code units, not validated (lone surrogates
// are kept). Narrow texts at the edges (console, files, SQL, protocol tokens, environment) are
// UTF-8 unless stated otherwise. The UTF conversions here use no locale and no ICU, never fail on
// bad input (they substitute and report), keep no state and may run on any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Common {

using String = std::u16string;

// Count meaning "up to the terminating NUL".
inline constexpr size_t UntilNul = static_cast<size_t>(-1);

// Encodes units until the count or a 0 unit; lone surrogates become three-byte forms.
// Clears the output first; always answers true.
bool Utf16ToUtf8(std::string& out, const char16_t* text, size_t count = UntilNul);
// Decodes bytes until the count or a 0 byte; malformed input becomes U+FFFD. Clears the output
// first; answers false when anything was replaced or was an over-long form.
bool Utf8ToUtf16(String& out, const char* text, size_t count = UntilNul);

// Appends one code point as UTF-8; a surrogate (a lone one kept in a text) takes the three-byte
// form that generalized UTF-8 gives it.
void AppendUtf8(std::string& out, uint32_t codePoint);

std::string ToUtf8(const char16_t* text);      // empty for null
std::string ToUtf8(const String& text);        // the whole string, NULs included
String FromUtf8(const char* text);             // empty for null
String FromUtf8(const std::string& text);      // the whole string, NULs included

// Byte-wise widening and narrowing; arrays allocated with new[], freed by the caller with
// delete[]; null in, null out.
char16_t* WidenAscii(const char* text);
char* NarrowText16(const char16_t* text);

// ICU full case mapping in the default locale; false (string unchanged) when ICU fails.
bool ToUpper(String& text);
bool ToLower(String& text);

// The environment variable's value; empty when unset or not well-formed UTF-8.
String GetEnv(const String& name);

void ClearString(String& text);

}  // namespace Common

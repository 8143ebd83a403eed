#pragma once
// The stored form of registry values: each value is kept as a type name ("TString",
// "TMultiString", "Tdword", "Tqword", "TBinaryValue", "TTypedBinaryValue") and a text form, which
// a registry file holds between two double quotes. Pure functions; callable from any thread.
#include "common/error.h"
#include "common/string.h"
#include "xml/registry/registry.h"

namespace Common::Registry {

// The type name of the value's alternative.
String RegistryTypeName(const RegistryValue& value);

// The text form of the value (without quotes):
//   TString           the text itself
//   TMultiString      the texts joined with a line feed between each two
//   Tdword, Tqword    decimal digits
//   TBinaryValue      base64 (RFC 4648 alphabet, "=" padding); no bytes give the empty text
//   TTypedBinaryValue the type as 8 upper-case hexadecimal digits, ";", base64 of the data
String RegistryValueText(const RegistryValue& value);

// The stored text with its quoting removed: with at least two double quotes, the part between
// the first and the last; otherwise the whole text.
String UnquoteRegistryText(const String& stored);

// Converts a type name (exact comparison) and an unquoted text into value. 0xBE0063 for an
// unknown type name, 0xBE0062 for a text that does not convert; value is changed only on
// success.
Error ParseRegistryValue(const String& typeName, const String& text, RegistryValue& value);

// The record of a registry error code with its fixed message, raised at tag under function.
Error MakeRegError(uint32_t code, LineTag tag, const char* function);
// The same with the UTF-16 text parameter parameterName ("Key" or "Value").
Error MakeRegError(uint32_t code, LineTag tag, const char* function, const char* parameterName,
                   const String& parameter);

}  // namespace Common::Registry

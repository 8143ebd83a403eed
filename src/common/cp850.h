#pragma once
// Decoding of texts that arrive as bytes in the DOS code page 850. One process-wide ICU
// converter does the work; callers on any thread are serialised on its lock, because an ICU
// converter keeps state between calls.
#include "common/string.h"

#include <cstddef>

namespace Common {

// Decodes the bytes up to the first 0 byte or length, whichever comes first, into out. Empty
// input gives an empty text and true; a conversion failure empties out and answers false.
bool Cp850ToText16(String& out, const char* bytes, size_t length);

}  // namespace Common

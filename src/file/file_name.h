#pragma once
// The file-name converter: the one place where file-system names, which on Linux are arbitrary
// byte strings, become Common::String text and back, through the process's default code page
// (ICU's default converter). Conversion is lossless: a byte the code page cannot decode is
// carried as the private-use character U+F800 + byte (U+F880..U+F8FF) and turned back into
// the same byte. Safe on any thread: the shared converter is used under one process-wide lock.
#include "common/string.h"

#include <string>

// Name bytes (NUL-terminated) to text; empty on failure.
Common::String FileNameToText16(const char* name);
// Text (zero-terminated) to name bytes; empty when the text holds a character that the code
// page cannot represent (or an unpaired surrogate).
std::string Text16ToFileName(const char16_t* text);

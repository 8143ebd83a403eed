#pragma once
// Unsigned numbers written into UTF-16 text: as a bare decimal text, or put in the place of "{0}"
// of a format (SQL placeholders such as "@n{0}", aliases such as "t{0}"). The format goes
// through FormatPlaceholders, so only "{0}" is replaced and doubled braces around it stay one
// pair ("{{0}}" gives "{7}"). No state; any thread.
#include "common/string.h"

#include <cstdint>

namespace Common {

// The value in unsigned decimal ("%llu").
String UInt64ToText16(uint64_t value);

// The format with the number's decimal text as argument 0.
String FormatWithNumber(const String& format, uint32_t number);
String FormatWithNumber(const String& format, uint64_t number);

}  // namespace Common

/*
 * Turns unsigned numbers into decimal text and hands that text to FormatPlaceholders as its single
 * argument.
 */
#include "common/number_format.h"

#include "common/format.h"

#include <cstdio>

namespace Common {

String UInt64ToText16(uint64_t value) {
    // The largest value, 18446744073709551615, has 20 digits, so digits and NUL fit.
    char digits[24];
    const int length =
        std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    return String(digits, digits + length);
}

String FormatWithNumber(const String& format, uint32_t number) {
    return FormatWithNumber(format, static_cast<uint64_t>(number));
}

String FormatWithNumber(const String& format, uint64_t number) {
    return FormatPlaceholders(format, std::vector<String>{UInt64ToText16(number)});
}

}  // namespace Common

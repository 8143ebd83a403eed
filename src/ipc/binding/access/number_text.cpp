/*
 * Converts between numbers and narrow text one digit at a time, without allocating. Writing peels
 * digits off from the highest power of ten down; reading scales the value by the base and adds the
 * next digit, checking both steps for overflow. The two functions share no state.
 */
#include "ipc/binding/access/number_text.h"

#include <cstring>

namespace Binding {

void UIntToDecimalText(char* out, uint32_t value, unsigned flags) {
    if (flags & DecimalBlankField)
        std::memset(out, ' ', 10);
    // 8080 gives "8080" without flags. DecimalPadZeros puts six blanks before it, so a terminating
    // NUL lands at index 10 and out needs 11 bytes. The last digit is written after the loop, so 0
    // still gives "0".
    char* position = out;
    bool started = false;
    for (uint32_t divisor = 1000000000; divisor >= 10; divisor /= 10) {
        const uint32_t digit = value / divisor;
        value %= divisor;
        if (digit != 0 || started) {
            *position++ = static_cast<char>('0' + digit);
            started = true;
        } else if (flags & DecimalPadZeros) {
            *position++ = ' ';
        }
    }
    *position++ = static_cast<char>('0' + value);
    if (flags & DecimalTerminate)
        *position = '\0';
}

bool ParseUInt64(uint64_t& out, const char* text, unsigned base) {
    const unsigned given = base;
    if (given == 10) {
        const size_t length = std::strlen(text);
        if (length == 0)
            return false;
        if (length > 1) {
            // The suffix must be found before the first digit is read, since digits are scaled
            // from left to right: "1F90h" switches to base 16 here and yields 8080.
            size_t last = length;
            while (last > 0 && text[last - 1] == ' ')
                --last;
            if (last > 0 && (text[last - 1] == 'h' || text[last - 1] == 'H'))
                base = 16;
        }
    }
    while (*text == ' ')
        ++text;
    out = 0;
    bool closed = false;  // a blank or the "h" suffix ended the number: only blanks may follow
    bool seenX = false;
    unsigned digits = 0;
    for (; *text != '\0'; ++text) {
        const unsigned char c = static_cast<unsigned char>(*text);
        if (c == ' ') {
            closed = true;
            continue;
        }
        if (closed || c <= '/')
            return false;
        // Tests the caller's base, not the current one, which may be 16 by now. A prefix and a
        // suffix together, as in "0x1Fh", are refused.
        if (given == 10 && (c == 'h' || c == 'H')) {
            if (seenX)
                return false;
            closed = true;
            continue;
        }
        if (given == 10 && (c == 'x' || c == 'X')) {
            // Only zeros may stand before the x, so "1x5" fails.
            if (digits == 0 || out != 0 || seenX)
                return false;
            // "0x" alone holds no digit of the number itself.
            base = 16;
            seenX = true;
            digits = 0;
            continue;
        }
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'Z')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 10;
        else
            return false;
        if (digit >= base)
            return false;
        uint64_t scaled;
        if (__builtin_mul_overflow(out, static_cast<uint64_t>(base), &scaled))
            return false;
        uint64_t next;
        // 18446744073709551616 fails here on its last digit and leaves out at
        // 18446744073709551610; a failed multiplication leaves out unscaled.
        if (__builtin_add_overflow(scaled, static_cast<uint64_t>(digit), &next)) {
            out = scaled;
            return false;
        }
        out = next;
        ++digits;
    }
    return digits != 0;
}

}  // namespace Binding

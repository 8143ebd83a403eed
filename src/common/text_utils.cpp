/*
 * Matches, trims and converts UTF-16 text by plain loops over code units, without locale or ICU
 * except for the narrow lower-casing. The number writers fill a buffer the caller has sized and
 * add a NUL only when the flags ask for it, while the reader depends on that NUL to find the end.
 * The hexadecimal writers of all three widths share one routine.
 */
#include "common/text_utils.h"

#include "common/assertion.h"
#include "common/error.h"

#include <algorithm>
#include <cctype>

namespace Common {

std::string LowerNarrow(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes from 0x80 up would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool MatchWildcards(const String& text, const String& pattern, char16_t anyRun, char16_t anyOne) {
    if (pattern.empty())
        return true;
    const size_t textSize = text.size();
    const size_t patternSize = pattern.size();
    size_t p = 0, t = 0;
    // The last any-run character seen, and where in the text its run currently ends.
    size_t star = String::npos, mark = 0;
    // Matches greedily and backtracks only to the latest any-run character. With "*ab" on "aab",
    // the "b" fails against the second "a", so the run grows to one unit, matching resumes at t =
    // 1 and succeeds.
    for (;;) {
        // Tested before the literal comparison, so this unit in the pattern acts as a wildcard
        // even where the text holds the same unit.
        if (p < patternSize && pattern[p] == anyRun) {
            star = p++;
            mark = t;
            continue;
        }
        if (p < patternSize && t < textSize && (pattern[p] == anyOne || pattern[p] == text[t])) {
            ++p;
            ++t;
            continue;
        }
        if (p == patternSize && (t == textSize || pattern.back() == anyRun))
            return true;
        // Let the last any-run character take one more unit and try again from there.
        if (star == String::npos || mark >= textSize)
            return false;
        t = ++mark;
        p = star + 1;
    }
}

String Trim(const String& text) {
    auto blank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    size_t first = 0, last = text.size();
    // In a text of blanks alone first reaches last here, so the second loop does nothing and the
    // result is empty.
    while (first < last && blank(text[first]))
        ++first;
    while (last > first && blank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

void NumberToText16(char16_t* out, uint32_t value, uint32_t flags) {
    bool significant = false;
    for (uint32_t divisor = 1000000000; divisor != 0; divisor /= 10) {
        const uint32_t digit = value / divisor % 10;
        // The last digit counts as significant even when it is zero, so 0 still prints "0". With
        // padding, 42 becomes eight spaces and "42".
        if (digit != 0 || divisor == 1)
            significant = true;
        if (significant)
            *out++ = static_cast<char16_t>(u'0' + digit);
        else if (flags & NumberPadTo10)
            *out++ = u' ';
    }
    if (flags & NumberTerminate)
        *out = u'\0';
}

namespace {

void WriteHex(char16_t* out, uint32_t value, int bytes, uint32_t flags) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    const bool upper = flags & NumberUpperCase;
    if (flags & NumberHexPrefix) {
        *out++ = u'0';
        *out++ = upper ? u'X' : u'x';
    } else if (flags & NumberHexSuffix) {
        *out++ = u'0';
    }
    // Takes four bits at a time from the top: for two bytes the shifts are 12, 8, 4 and 0, so 0x1F
    // gives "001F".
    for (int shift = bytes * 8 - 4; shift >= 0; shift -= 4)
        *out++ = digits[(value >> shift) & 0xF];
    if (flags & NumberHexSuffix)
        *out++ = upper ? u'H' : u'h';
    if (flags & NumberTerminate)
        *out = u'\0';
}

}  // namespace

void DwordToHexText16(char16_t* out, uint32_t value, uint32_t flags) { WriteHex(out, value, 4, flags); }
void WordToHexText16(char16_t* out, uint16_t value, uint32_t flags) { WriteHex(out, value, 2, flags); }
void ByteToHexText16(char16_t* out, uint8_t value, uint32_t flags) { WriteHex(out, value, 1, flags); }

bool Text16ToNumber(uint64_t& out, const char16_t* text, uint32_t radix) {
    if (!text)
        return false;
    const bool automatic = radix == 10;
    if (automatic) {
        if (!*text)
            return false;
        // A closing "h" must be found before any digit is read: in "1Fh" the "F" would otherwise
        // be refused as a decimal digit.
        size_t end = 0;
        while (text[end])
            ++end;
        while (end > 1 && text[end - 1] == u' ')
            --end;
        if (end > 1 && (text[end - 1] == u'h' || text[end - 1] == u'H'))
            radix = 16;
    }
    while (*text == u' ')
        ++text;
    // Null, and empty text in radix 10, return earlier and leave out untouched.
    out = 0;
    bool ended = false;      // a space after the number: only spaces may follow
    bool suffix = false;     // "h" was read: only spaces may follow
    bool prefix = false;     // "0x" was read
    bool anyDigit = false;
    for (; *text; ++text) {
        const char16_t c = *text;
        if (c == u' ') {
            ended = true;
            continue;
        }
        if (c <= 0x2F || ended || suffix)
            return false;
        // Only in automatic mode is "h" a mark; with an explicit radix such as 36 it is the digit
        // 17. Both marks together, as in "0x1Fh", are refused.
        if (automatic && (c == u'h' || c == u'H')) {
            if (prefix)
                return false;
            suffix = true;
            continue;
        }
        // Only zeros may stand before the "x": "0x1F" passes, "10x1" does not.
        if (automatic && (c == u'x' || c == u'X')) {
            if (prefix || !anyDigit || out != 0)
                return false;
            prefix = true;
            radix = 16;
            continue;
        }
        uint32_t digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'A' && c <= u'Z')
            digit = c - u'A' + 10;
        else if (c >= u'a' && c <= u'z')
            digit = c - u'a' + 10;
        else
            return false;
        if (digit >= radix)
            return false;
        // The sum is built in next, so an overflow leaves out at its last good value.
        uint64_t next;
        if (__builtin_mul_overflow(out, uint64_t{radix}, &next) ||
            __builtin_add_overflow(next, uint64_t{digit}, &next))
            return false;
        out = next;
        anyDigit = true;
    }
    return anyDigit;
}

String GetModulePath16() {
    const std::string path = GetProcessPath();
    String wide;
    wide.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes are mapped singly, not decoded: the UTF-8 pair C3 A9 becomes U+F8C3 U+F8A9.
        wide.push_back(byte < 0x80 ? static_cast<char16_t>(byte) : static_cast<char16_t>(0xF800 + byte));
    }
    return wide;
}

}  // namespace Common

std::string ConvertToUtf8(const Common::String& text) {
    std::string utf8;
    // Lone surrogates do not raise here, since Utf16ToUtf8 encodes them like other units.
    if (!Common::Utf16ToUtf8(utf8, text.c_str()))
        Common::ThrowError(Common::Error(
            0x00E60003, Common::LocalizeMessage(u"Failed to convert text from UTF-16 to UTF-8."),
            COMMON_LINE_TAG));
    return utf8;
}

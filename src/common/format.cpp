// "{N}" formatting for UTF-16 and narrow patterns, and splitting at one character.
#include "common/format.h"

#include "common/number.h"

#include <cstdint>

namespace Common {
namespace {

// The output is built left to right from the pattern, so inserted text is never scanned again
// and long argument lists cost one pass.
template <typename Char>
std::basic_string<Char> Format(const std::basic_string<Char>& pattern,
                               const std::vector<std::basic_string<Char>>& args) {
    using Text = std::basic_string<Char>;
    const size_t length = pattern.size();
    Text out;
    out.reserve(length);
    size_t copied = 0;  // the pattern before this offset is already in the output
    size_t scan = 0;
    while (true) {
        size_t open = pattern.find(static_cast<Char>('{'), scan);
        if (open == Text::npos)
            break;
        size_t close = open + 1;
        while (close < length && pattern[close] >= '0' && pattern[close] <= '9')
            ++close;
        if (close == open + 1) {
            scan = open + 1;
            continue;
        }
        if (close == length || pattern[close] != '}') {
            scan = close;
            continue;
        }
        // At most 63 digits count; the value saturates at 2^64 - 1 and its low 32 bits are the
        // index.
        uint64_t value = 0;
        size_t digits = close - (open + 1) < 63 ? close - (open + 1) : 63;
        for (size_t i = 0; i < digits; ++i) {
            uint64_t digit = static_cast<uint64_t>(pattern[open + 1 + i] - '0');
            if (value > (UINT64_MAX - digit) / 10)
                value = UINT64_MAX;
            else
                value = value * 10 + digit;
        }
        uint32_t index = static_cast<uint32_t>(value);
        if (index >= args.size())
            break;  // the first placeholder without an argument ends all replacement
        out.append(pattern, copied, open - copied);
        out += args[index];
        copied = close + 1;
        scan = close + 1;
    }
    out.append(pattern, copied, Text::npos);
    return out;
}

}  // namespace

String FormatPlaceholders(const String& pattern, const std::vector<String>& args) {
    return Format(pattern, args);
}

std::string FormatPlaceholdersNarrow(const std::string& pattern,
                                     const std::vector<std::string>& args) {
    return Format(pattern, args);
}

namespace Detail {
String ToFormatArg(const std::string& text) { return FromUtf8(text); }
String ToFormatArg(const char* text) { return FromUtf8(text); }
}  // namespace Detail

String FormatWith2Args(const String& pattern, const String& arg0, const String& arg1) {
    return FormatPlaceholders(pattern, std::vector<String>{arg0, arg1});
}

String FormatWithNumber(const String& pattern, uint32_t number) {
    return FormatWithNumber(pattern, static_cast<uint64_t>(number));
}

String FormatWithNumber(const String& pattern, uint64_t number) {
    return FormatPlaceholders(pattern, std::vector<String>{UInt64ToText16(number)});
}

void SplitByChar(const std::string& text, char c, std::vector<std::string>& out) {
    size_t start = 0;
    while (true) {
        size_t found = text.find(c, start);
        if (found == std::string::npos) {
            out.push_back(text.substr(start));
            return;
        }
        out.push_back(text.substr(start, found - start));
        start = found + 1;
    }
}

}  // namespace Common

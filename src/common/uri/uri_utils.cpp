/*
 * Converts URI components between text and percent-encoded form, working on UTF-8 bytes in
 * between. Encoding takes UTF-16 text to UTF-8, chooses for each byte between the literal
 * character and an escape, and converts the result back. Decoding stays in bytes, because one
 * escape may be only part of a UTF-8 sequence and means nothing as text until its neighbours are
 * decoded too. A wrong digit is reported in two layers, the digit error nested in one that carries
 * the whole input.
 */
#include "common/uri/uri_utils.h"

#include "common/error.h"
#include "common/error_params.h"

namespace Common::UriUtils {

String ToString(const std::string& bytes) {
    String out;
    if (!Utf8ToUtf16(out, bytes.c_str()))
        ThrowError(MakeParameterError(
            0x260003, LocalizeMessage(u"Cannot convert the string while parsing URI."),
            COMMON_LINE_TAG, {TextParameter("string", bytes.c_str())}));
    return out;
}

std::string ToStdString(const String& text) {
    std::string out;
    Utf16ToUtf8(out, text.c_str());
    return out;
}

bool IsSymbolAllowed(char c, uint32_t mask) {
    // Compared by range, so the locale has no say, and a negative char falls through to the
    // default, which refuses it.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case '-': case '.':
    case '_': case '|': case '~':
        return true;
    case '/': case '\\': return (mask & AllowSeparators) != 0;
    case '?': return (mask & AllowQuestion) != 0;
    case ':': return (mask & AllowColon) != 0;
    case '&': return (mask & AllowAmpersand) != 0;
    case '=': return (mask & AllowEquals) != 0;
    case '+': return (mask & AllowPlus) != 0;
    case '@': return (mask & AllowAt) != 0;
    // Without this bit "%41" is encoded as "%2541" and decodes back to the same text; with it,
    // escapes already present pass unchanged.
    case '%': return (mask & AllowPercent) != 0;
    case ';': return (mask & AllowSemicolon) != 0;
    default: return false;  // space, '"', '#', '<', '>', '[', ']', '^', '`', '{', '}'
    }
}

std::string HexDigitToString(unsigned value) {
    return std::string(1, "0123456789abcdef"[value & 0xF]);
}

std::string EncodeSymbols(const std::string& bytes, uint32_t mask) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E && IsSymbolAllowed(c, mask)) {
            out += c;
        } else {
            out += '%';
            // The high half goes first: U+00E9, the bytes C3 A9 in UTF-8, becomes "%c3%a9".
            out += HexDigitToString(byte >> 4);
            out += HexDigitToString(byte & 0xF);
        }
    }
    return out;
}

String EncodeComponent(const String& text, uint32_t mask) {
    // The encoder emits only printable ASCII, so converting back cannot meet malformed UTF-8.
    return ToString(EncodeSymbols(ToStdString(text), mask));
}

int StringToHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Goes through unsigned char first: where char is signed, the byte 0xE9 would otherwise be
    // shown as 0xFFE9.
    const char16_t symbol[2] = {static_cast<char16_t>(static_cast<unsigned char>(c)), 0};
    ThrowError(MakeParameterError(
        0x260005, LocalizeMessage(u"Incorrect symbol after the percent sign (%) in URI."),
        COMMON_LINE_TAG, {Text16Parameter("symbol", symbol)}));
}

std::string DecodeSymbols(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    try {
        for (size_t i = 0; i < bytes.size();) {
            // In "%41" the test is 2 < 3 and the escape is read; in "a%4" it is 3 < 3, so the "%"
            // is copied as it stands.
            if (bytes[i] == '%' && i + 2 < bytes.size()) {
                const int high = StringToHexDigit(bytes[i + 1]);
                const int low = StringToHexDigit(bytes[i + 2]);
                out += static_cast<char>(high * 16 + low);
                // Steps past the whole escape, so a decoded "%" is not read again: "%2541" gives
                // "%41", not "A".
                i += 3;
            } else {
                out += bytes[i++];
            }
        }
    } catch (const Error& cause) {
        Error error = MakeParameterError(
            0x260006, LocalizeMessage(u"Failed to parse URL-encoded string."), COMMON_LINE_TAG,
            {TextParameter("string", bytes.c_str())});
        error.SetSubError(cause);
        ThrowError(error);
    }
    return out;
}

}  // namespace Common::UriUtils

#include "common/string.h"

#include <unicode/unistr.h>

#include <cstdlib>

namespace Common {

void AppendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

namespace {

// Encodes count units (or up to a 0 unit when stopAtNul). A high surrogate followed, within the
// count, by a low one becomes one four-byte form; every other unit, lone surrogates included,
// is encoded on its own so that no unit is ever lost.
void EncodeUtf8(std::string& out, const char16_t* text, size_t count, bool stopAtNul) {
    out.clear();
    if (!text)
        return;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t u = text[i];
        if (u == 0 && stopAtNul)
            break;
        if ((u & 0xFC00) == 0xD800 && i + 1 < count &&
            (static_cast<uint32_t>(text[i + 1]) & 0xFC00) == 0xDC00) {
            AppendUtf8(out, 0x10000 + (((u & 0x3FF) << 10) | (text[i + 1] & 0x3FF)));
            ++i;
        } else {
            AppendUtf8(out, u);
        }
    }
}

// Whether position i lies within the count and holds a continuation byte. With stopAtNul a 0 byte
// ends the text, and since 0 is no continuation byte a sequence is never read past it.
inline bool IsContinuation(const unsigned char* bytes, size_t i, size_t count) {
    return i < count && (bytes[i] & 0xC0) == 0x80;
}

// Decodes count bytes (or up to a 0 byte when stopAtNul). A malformed sequence yields U+FFFD and
// consumes only its lead byte, so the bytes after it are read again as new lead bytes.
bool DecodeUtf8(String& out, const char* text, size_t count, bool stopAtNul) {
    out.clear();
    if (!text)
        return true;
    const auto* b = reinterpret_cast<const unsigned char*>(text);
    bool wellFormed = true;
    size_t i = 0;
    while (i < count) {
        const uint32_t lead = b[i];
        if (lead == 0 && stopAtNul)
            break;
        if (lead < 0x80) {
            out.push_back(static_cast<char16_t>(lead));
            i += 1;
        } else if ((lead & 0xE0) == 0xC0 && IsContinuation(b, i + 1, count)) {
            const uint32_t v = ((lead & 0x1F) << 6) | (b[i + 1] & 0x3F);
            if (v < 0x80)
                wellFormed = false;
            out.push_back(static_cast<char16_t>(v));
            i += 2;
        } else if ((lead & 0xF0) == 0xE0 && IsContinuation(b, i + 1, count) &&
                   IsContinuation(b, i + 2, count)) {
            const uint32_t v = ((lead & 0x0F) << 12) | ((b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F);
            if (v < 0x800)
                wellFormed = false;
            out.push_back(static_cast<char16_t>(v));
            i += 3;
        } else if ((lead & 0xF8) == 0xF0 && IsContinuation(b, i + 1, count) &&
                   IsContinuation(b, i + 2, count) && IsContinuation(b, i + 3, count)) {
            const uint32_t v = ((lead & 0x07) << 18) | ((b[i + 1] & 0x3F) << 12) |
                               ((b[i + 2] & 0x3F) << 6) | (b[i + 3] & 0x3F);
            if (v < 0x10000) {
                wellFormed = false;
                out.push_back(static_cast<char16_t>(v));
            } else if (v <= 0x10FFFF) {
                out.push_back(static_cast<char16_t>(0xD800 | ((v - 0x10000) >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
            } else {
                wellFormed = false;
                out.push_back(u'\uFFFD');
            }
            i += 4;
        } else {
            wellFormed = false;
            out.push_back(u'\uFFFD');
            i += 1;
        }
    }
    return wellFormed;
}

template <typename Char>
size_t Length(const Char* text) {
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

}  // namespace

bool Utf16ToUtf8(std::string& out, const char16_t* text, size_t count) {
    EncodeUtf8(out, text, count, true);
    return true;
}

bool Utf8ToUtf16(String& out, const char* text, size_t count) {
    return DecodeUtf8(out, text, count, true);
}

std::string ToUtf8(const char16_t* text) {
    std::string out;
    if (text)
        EncodeUtf8(out, text, UntilNul, true);
    return out;
}

std::string ToUtf8(const String& text) {
    std::string out;
    EncodeUtf8(out, text.data(), text.size(), false);
    return out;
}

String FromUtf8(const char* text) {
    String out;
    if (text)
        DecodeUtf8(out, text, UntilNul, true);
    return out;
}

String FromUtf8(const std::string& text) {
    String out;
    DecodeUtf8(out, text.data(), text.size(), false);
    return out;
}

char16_t* WidenAscii(const char* text) {
    if (!text)
        return nullptr;
    const size_t n = Length(text);
    auto* out = new char16_t[n + 1];
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    out[n] = 0;
    return out;
}

char* NarrowText16(const char16_t* text) {
    if (!text)
        return nullptr;
    const size_t n = Length(text);
    auto* out = new char[n + 1];
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>(text[i] & 0xFF);
    out[n] = 0;
    return out;
}

namespace {

// Maps through an ICU string that aliases the units (read-only, so ICU copies before writing).
// A bogus result means ICU could not allocate; the text is then left as it was.
template <typename Map>
bool MapCase(String& text, Map map) {
    icu::UnicodeString alias(false, text.data(), static_cast<int32_t>(text.size()));
    map(alias);
    if (alias.isBogus())
        return false;
    text.assign(alias.getBuffer(), static_cast<size_t>(alias.length()));
    return true;
}

}  // namespace

bool ToUpper(String& text) {
    return MapCase(text, [](icu::UnicodeString& s) { s.toUpper(); });
}

bool ToLower(String& text) {
    return MapCase(text, [](icu::UnicodeString& s) { s.toLower(); });
}

String GetEnv(const String& name) {
    std::string narrowName;
    Utf16ToUtf8(narrowName, name.c_str());
    const char* value = std::getenv(narrowName.c_str());
    String out;
    if (!value || !Utf8ToUtf16(out, value))
        out.clear();
    return out;
}

void ClearString(String& text) { text.clear(); }

}  // namespace Common

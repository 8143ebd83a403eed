#include "common/peer_text.h"

#include "common/error_params.h"
#include "common/error_text.h"

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace Common {
namespace {

constexpr char16_t PeerHexDigits[] = u"0123456789abcdef";

void AppendPeerHex(String& out, char16_t lead, uint32_t value, int digits) {
    out += u'\\';
    out += lead;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += PeerHexDigits[(value >> shift) & 0xF];
}

// Whether a code point (surrogates excluded) must not reach a terminal as itself.
bool IsHiddenInLine(uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Appends one code point as shown: itself, or its escape.
void AppendPeerShown(String& out, uint32_t c, bool escapeBackslash, bool keepLineFeed) {
    if (c == u'\\' && escapeBackslash) {
        out += u"\\\\";
    } else if (c == u'\n' && keepLineFeed) {
        out += u'\n';
    } else if (c == u'\n') {
        out += u"\\n";
    } else if (c == u'\r') {
        out += u"\\r";
    } else if (c == u'\t') {
        out += u"\\t";
    } else if (c < 0x100 && IsHiddenInLine(c)) {
        AppendPeerHex(out, u'x', c, 2);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
        AppendPeerHex(out, u'u', c, 4);  // an unpaired surrogate
    } else if (IsHiddenInLine(c)) {
        AppendPeerHex(out, u'u', c, 4);
    } else if (c >= 0x10000) {
        out += char16_t(0xD800 + ((c - 0x10000) >> 10));
        out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        out += char16_t(c);
    }
}

// The code point at text[at] and its length in units; an unpaired surrogate stands alone.
uint32_t NextPeerCodePoint(std::u16string_view text, size_t at, size_t& units) {
    const char16_t unit = text[at];
    units = 1;
    if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 &&
        text[at + 1] <= 0xDFFF) {
        units = 2;
        return 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(text[at + 1]) - 0xDC00);
    }
    return unit;
}

// The code point of a well-formed UTF-8 sequence at bytes[at] and its length; 0 bytes when the
// byte there starts none (overlong forms, surrogates and values past U+10FFFF included).
uint32_t NextPeerUtf8(std::string_view bytes, size_t at, size_t& length) {
    const auto byte = [&](size_t i) { return uint8_t(bytes[at + i]); };
    const uint8_t lead = byte(0);
    length = 0;
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    size_t need = 0;
    uint32_t value = 0, least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() - at <= need)
        return 0;
    for (size_t i = 1; i <= need; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (byte(i) & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    length = need + 1;
    return value;
}

void AppendPeerRest(String& out, size_t rest) {
    out += u"\u2026 (" + FromUtf8(std::to_string(rest)) +
           (rest == 1 ? u" more character)" : u" more characters)");
}

// A narrow text of a peer's record that lines show byte by byte (a raise site's file or
// function, a parameter's name): printable ASCII and the well-formed UTF-8 of characters a
// line shows as themselves, every other byte and the backslash escaped as ShowPeerText escapes
// them (a comma too where asked, as it would split a list of names), cut to at most room bytes
// and a count of what was cut.
std::string ShowPeerBytes(std::string_view bytes, size_t room, bool escapeComma) {
    std::string shown;
    size_t at = 0;
    for (size_t step = 1; at < bytes.size(); at += step) {
        const auto byte = static_cast<uint8_t>(bytes[at]);
        step = 1;
        if (byte >= 0x80) {
            size_t sequence = 0;
            const uint32_t c = NextPeerUtf8(bytes, at, sequence);
            if (sequence > 1 && !IsHiddenInLine(c)) {
                if (shown.size() + sequence > room)
                    break;
                shown.append(bytes.substr(at, sequence));
                step = sequence;
                continue;
            }
        }
        const char digits[] = "0123456789abcdef";
        char piece[4] = {'\\', 0, 0, 0};
        size_t length = 2;
        if (byte == '\\') {
            piece[1] = '\\';
        } else if (byte == '\n' || byte == '\r' || byte == '\t') {
            piece[1] = byte == '\n' ? 'n' : byte == '\r' ? 'r' : 't';
        } else if (byte >= 0x20 && byte < 0x7F && !(byte == ',' && escapeComma)) {
            piece[0] = static_cast<char>(byte);
            length = 1;
        } else {
            piece[1] = 'x';
            piece[2] = digits[byte >> 4];
            piece[3] = digits[byte & 0xF];
            length = 4;
        }
        if (shown.size() + length > room)
            break;
        shown.append(piece, length);
    }
    if (at < bytes.size())
        shown += "... (" + std::to_string(bytes.size() - at) + " more bytes)";
    return shown;
}

// A raise-site text of a peer's record as a record may point at it: within the 256 bytes a read
// raise site may hold, kept by their bounded pool (null when it would not keep it).
const char* ShowPeerSite(const char* text) {
    if (text == nullptr)
        return nullptr;
    return InternReadSiteText(ShowPeerBytes(text, 220, false).c_str());
}

// A message or UTF-16 text of a chain a peer sent as bytes, as ShowPeerError shows it: decoded
// as the byte form is where it can be (a lone surrogate as itself), byte by byte where not.
bool ReadShownPeerText(String& out, std::string_view bytes) {
    String decoded;
    out = Utf8ToUtf16(decoded, bytes.data(), bytes.size()) ? ShowPeerText(decoded)
                                                           : ShowPeerText(bytes);
    return true;
}

// ShowPeerError, its messages and UTF-16 texts taken as they are when they were shown already.
Error ShowPeerRecords(const Error& chain, bool textsShown);

// ShowPeerText of UTF-16, a double quote written as "\"" where the text is shown in quotes.
String ShowPeerUnits(std::u16string_view text, size_t limit, bool quoted) {
    String out;
    size_t shown = 0, units = 0;
    for (size_t at = 0; at < text.size(); at += units) {
        const uint32_t c = NextPeerCodePoint(text, at, units);
        if (shown == limit) {
            size_t rest = 0;
            for (size_t more = at; more < text.size(); more += units, ++rest)
                NextPeerCodePoint(text, more, units);
            AppendPeerRest(out, rest);
            break;
        }
        if (c == u'"' && quoted)
            out += u"\\\"";
        else
            AppendPeerShown(out, c, true, false);
        ++shown;
    }
    return out;
}

}  // namespace

String ShowPeerText(std::u16string_view text, size_t limit) {
    return ShowPeerUnits(text, limit, false);
}

String QuotePeerText(std::u16string_view text, size_t limit) {
    return u"\"" + ShowPeerUnits(text, limit, true) + u"\"";
}

String ShowPeerText(std::string_view utf8, size_t limit) {
    String out;
    size_t shown = 0, length = 0;
    for (size_t at = 0; at < utf8.size(); at += length) {
        const uint32_t c = NextPeerUtf8(utf8, at, length);
        if (shown == limit) {
            size_t rest = 0;
            for (size_t more = at; more < utf8.size(); more += length, ++rest) {
                NextPeerUtf8(utf8, more, length);
                length = length == 0 ? 1 : length;
            }
            AppendPeerRest(out, rest);
            break;
        }
        if (length == 0) {
            AppendPeerHex(out, u'x', uint8_t(utf8[at]), 2);
            length = 1;
        } else {
            AppendPeerShown(out, c, true, false);
        }
        ++shown;
    }
    return out;
}

Error ShowPeerError(const Error& chain) { return ShowPeerRecords(chain, false); }

Error ReadPeerError(const void* data, uint32_t size) {
    return ShowPeerRecords(DeserializeError(data, size, &ReadShownPeerText), true);
}

bool IsPeerErrorBytes(const void* data, uint32_t size) {
    return IsWellFormedErrorBytes(data, size, &ReadShownPeerText);
}

namespace {

Error ShowPeerRecords(const Error& chain, bool textsShown) {
    Error head;
    ErrorInfo* tail = nullptr;
    size_t kept = 0;
    for (ErrorInfo* record = chain.GetInfo(); record != nullptr; record = record->SubError) {
        if (record->Code == 0)
            continue;
        size_t further = 0;
        if (kept + 1 == MaxPeerErrorRecords)
            for (const ErrorInfo* more = record->SubError; more != nullptr; more = more->SubError)
                further += more->Code != 0 ? 1 : 0;
        const Error link(record);
        const String message = textsShown ? link.GetMessage() : ShowPeerText(link.GetMessage());
        // Names and values are held here while the record is built from views of them; the
        // parameters are answered as the text form reads them, in the order of its list.
        std::vector<std::string> names;
        std::vector<std::string> texts;
        std::vector<String> texts16;
        std::vector<Detail::StoredParameter> parameters;
        const char* list = record->Ops->GetParameterList(record);
        std::string_view rest = list != nullptr ? list : "";
        std::vector<std::string> listed;
        for (;;) {
            const size_t comma = rest.find(',');
            if (!rest.substr(0, comma).empty())
                listed.emplace_back(rest.substr(0, comma));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
        names.reserve(listed.size() + 1);
        texts.reserve(listed.size() + 1);
        texts16.reserve(listed.size());
        for (const std::string& name : listed) {
            Detail::StoredParameter parameter;
            names.push_back(ShowPeerBytes(name, 64, true));
            parameter.Name = names.back();
            if (const char16_t* text16 = record->Ops->GetText16Parameter(record, name.c_str())) {
                texts16.push_back(textsShown ? String(text16)
                                             : ShowPeerText(std::u16string_view(text16)));
                parameter.Kind = 'W';
                parameter.Text16 = texts16.back();
            } else if (const char* text = record->Ops->GetTextParameter(record, name.c_str())) {
                texts.push_back(ToUtf8(ShowPeerText(std::string_view(text))));
                parameter.Kind = 'A';
                parameter.Text = texts.back();
            } else {
                parameter.Kind = 'N';
                parameter.Number = record->Ops->GetNumberParameter(record, name.c_str());
            }
            parameters.push_back(parameter);
        }
        if (further != 0) {
            texts.push_back(std::to_string(further) +
                            (further == 1 ? " further record was" : " further records were") +
                            " not shown (at most " + std::to_string(MaxPeerErrorRecords) +
                            " records of a peer's error are kept)");
            Detail::StoredParameter cut;
            cut.Name = "cut";
            cut.Kind = 'A';
            cut.Text = texts.back();
            parameters.push_back(cut);
        }
        const LineTag site{record->Tag, ShowPeerSite(record->File),
                           ShowPeerSite(record->Function), record->Line};
        ErrorInfo* shown = Detail::BuildParameterRecord(record->Code, site, message,
                                                        parameters.data(), parameters.size(), true);
        if (shown != nullptr)
            shown->Origin = uint32_t(ErrorOrigin::Peer);
        Detail::AppendRecord(head, tail, shown);
        if (++kept == MaxPeerErrorRecords)
            break;
    }
    return head;
}

}  // namespace

Error MakePeerAnswer(uint32_t code, const String& message, const std::string& call,
                     const Error& peerChain, LineTag tag) {
    const Detail::StoredParameter answered{AnsweredCallParameter, 'A', 0, call, {}};
    ErrorInfo* record = Detail::BuildParameterRecord(code, tag, message, &answered, 1, false);
    // Without memory for it the answer is the process's out-of-memory record, as for every other
    // record: never one of the tool's own that carries the peer's code.
    if (record == nullptr)
        return Error(ErrorInfo::GetFallback());
    record->Origin = uint32_t(ErrorOrigin::PeerAnswer);
    Error named(record);
    named.SetSubError(peerChain);
    return named;
}

std::string PeerAnsweredCall(const Error& record) {
    if (record.GetOrigin() != ErrorOrigin::PeerAnswer)
        return std::string();
    const ErrorInfo* info = record.GetInfo();
    const char* call = info->Ops->GetTextParameter(info, AnsweredCallParameter);
    return call ? call : std::string();
}

String EscapeControls(std::u16string_view text) {
    String out;
    out.reserve(text.size());
    size_t units = 0;
    for (size_t at = 0; at < text.size(); at += units)
        AppendPeerShown(out, NextPeerCodePoint(text, at, units), false, true);
    return out;
}

}  // namespace Common

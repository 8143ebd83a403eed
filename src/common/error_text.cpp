// Text form and byte form of error chains, the intern pool behind read-back raise sites, and
// the growable byte buffer the writer uses.
#include "common/error_text.h"

#include "common/error_params.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Common {
namespace {

void AppendBytes(String& out, const char* text) {
    for (; *text; ++text)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
}

void AppendAscii(String& out, const char* text) { AppendBytes(out, text); }

// A raise site's file or function, or a parameter's name: as UTF-8 where the whole text is
// well formed (a peer's was made so, its other bytes escaped), byte by byte where not.
void AppendSiteText(String& out, const char* text) {
    String decoded;
    if (Utf8ToUtf16(decoded, text))
        out += decoded;
    else
        AppendBytes(out, text);
}

void AppendHex(String& out, uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, value);
    AppendAscii(out, buffer);
}

void AppendDecimal(String& out, uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%" PRIu64, value);
    AppendAscii(out, buffer);
}

// Continues every line of a multi-line text inside the record's block.
void AppendIndented(String& out, const String& text) {
    for (char16_t unit : text) {
        if (unit == u'\n')
            out += u"\n| ";
        else
            out.push_back(unit);
    }
}

const char* TraceLevelWord(uint8_t level) {
    switch (level) {
    case 1: return "debug";
    case 2: return "information";
    case 3: return "warning";
    case 4: return "error";
    case 5: return "critical error";
    default: return nullptr;
    }
}

// ---- byte form: writing ----

bool AppendByte(Buffer& buffer, uint8_t value) { return buffer.Append(&value, 1); }

bool AppendLe(Buffer& buffer, uint64_t value, size_t width) {
    uint8_t bytes[8];
    for (size_t i = 0; i < width; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return buffer.Append(bytes, width);
}

bool AppendText(Buffer& buffer, const char* text, size_t length) {
    return buffer.Append(text, length) && AppendByte(buffer, 0);
}

bool AppendTextEntry(Buffer& buffer, std::string_view name, char kind, const char* text,
                     size_t length) {
    return AppendText(buffer, name.data(), name.size()) &&
           AppendByte(buffer, static_cast<uint8_t>(kind)) && AppendText(buffer, text, length);
}

bool AppendNumberEntry(Buffer& buffer, std::string_view name, uint64_t value) {
    return AppendText(buffer, name.data(), name.size()) && AppendByte(buffer, 'N') &&
           AppendLe(buffer, value, 8);
}

bool AppendRecord(Buffer& buffer, const ErrorInfo* record) {
    if (!AppendLe(buffer, record->Code, 4) || !AppendLe(buffer, record->Tag, 8))
        return false;
    String message;
    record->Ops->GetMessage(record, message);
    std::string utf8;
    Utf16ToUtf8(utf8, message.data(), message.size());
    if (!AppendText(buffer, utf8.data(), utf8.size()))
        return false;

    const char* list = record->Ops->GetParameterList(record);
    std::string_view rest = list != nullptr ? list : "";
    while (true) {
        size_t comma = rest.find(',');
        std::string name(rest.substr(0, comma));
        if (!name.empty()) {
            bool written;
            if (const char* text = record->Ops->GetTextParameter(record, name.c_str())) {
                written = AppendTextEntry(buffer, name, 'A', text, std::strlen(text));
            } else if (const char16_t* text16 =
                           record->Ops->GetText16Parameter(record, name.c_str())) {
                Utf16ToUtf8(utf8, text16);
                written = AppendTextEntry(buffer, name, 'W', utf8.data(), utf8.size());
            } else {
                written = AppendNumberEntry(buffer, name,
                                            record->Ops->GetNumberParameter(record, name.c_str()));
            }
            if (!written)
                return false;
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (record->File != nullptr &&
        !AppendTextEntry(buffer, "$file", 'A', record->File, std::strlen(record->File)))
        return false;
    if (record->Function != nullptr &&
        !AppendTextEntry(buffer, "$func", 'A', record->Function, std::strlen(record->Function)))
        return false;
    if (record->Line != 0 && !AppendNumberEntry(buffer, "$line", record->Line))
        return false;
    return AppendByte(buffer, 0);
}

// ---- byte form: reading ----

uint64_t ReadLe(const uint8_t* at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    return value;
}

// One record block of the byte form, checked and decoded; views point into the input.
struct ParsedRecord {
    String Message;
    std::vector<Detail::StoredParameter> Parameters;
    std::vector<String> Texts16;  // decoded 'W' values, in order
    const char* File = nullptr;   // into the input, NUL-terminated there
    const char* Function = nullptr;
    uint32_t Line = 0;
    size_t Next = 0;  // offset after the end byte
};

// The most parameter entries a record read back may have: far above what records carry, so
// that a record of tiny entries cannot make its parse hold a table per few bytes of input.
constexpr size_t MaxReadParameters = 64;

// Parses the block whose message starts at pos; false when it is malformed or has more than
// maxParameters entries.
bool ParseRecord(const uint8_t* data, size_t size, size_t pos, ParsedRecord& record,
                 size_t maxParameters = MaxReadParameters, ErrorTextReader readText = nullptr) {
    const auto text16 = [readText](String& out, const uint8_t* bytes, size_t length) {
        const auto* chars = reinterpret_cast<const char*>(bytes);
        return readText != nullptr ? readText(out, std::string_view(chars, length))
                                   : Utf8ToUtf16(out, chars, length);
    };
    auto findNul = [&](size_t from) -> size_t {
        const void* nul = from < size ? std::memchr(data + from, 0, size - from) : nullptr;
        return nul != nullptr ? static_cast<const uint8_t*>(nul) - data : SIZE_MAX;
    };
    size_t messageEnd = findNul(pos);
    if (messageEnd == SIZE_MAX || !text16(record.Message, data + pos, messageEnd - pos))
        return false;
    pos = messageEnd + 1;

    struct Entry {
        std::string_view Name;
        char Kind;
        size_t Value;
        size_t ValueEnd;  // 'A' and 'W': the terminating 0 byte
    };
    std::vector<Entry> entries;
    while (true) {
        if (pos >= size)
            return false;  // the data ends before the end byte
        if (data[pos] == 0) {
            record.Next = pos + 1;
            break;
        }
        size_t nameEnd = findNul(pos);
        if (nameEnd == SIZE_MAX || nameEnd + 1 >= size)
            return false;  // no terminator, or no kind byte after it
        Entry entry{std::string_view(reinterpret_cast<const char*>(data + pos), nameEnd - pos),
                    static_cast<char>(data[nameEnd + 1]), nameEnd + 2, 0};
        if (entry.Kind == 'N') {
            if (size - entry.Value < 8)
                return false;
            pos = entry.Value + 8;
        } else if (entry.Kind == 'A' || entry.Kind == 'W') {
            entry.ValueEnd = findNul(entry.Value);
            if (entry.ValueEnd == SIZE_MAX)
                return false;
            pos = entry.ValueEnd + 1;
        } else {
            return false;
        }
        if (entries.size() == maxParameters)
            return false;
        entries.push_back(entry);
    }

    // The raise site goes to the header; everything else is an ordinary parameter.
    std::vector<size_t> ordinary;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        const char* text = reinterpret_cast<const char*>(data + entry.Value);
        if (entry.Name == "$file" && entry.Kind == 'A') {
            record.File = text;
        } else if (entry.Name == "$func" && entry.Kind == 'A') {
            record.Function = text;
        } else if (entry.Name == "$line" && entry.Kind == 'N') {
            record.Line = static_cast<uint32_t>(ReadLe(data + entry.Value, 8));
        } else {
            ordinary.push_back(i);
            if (entry.Kind == 'W') {
                record.Texts16.emplace_back();
                if (!text16(record.Texts16.back(), data + entry.Value,
                            entry.ValueEnd - entry.Value))
                    return false;
            }
        }
    }
    size_t nextText16 = 0;
    for (size_t i : ordinary) {
        const Entry& entry = entries[i];
        Detail::StoredParameter parameter;
        parameter.Name = entry.Name;
        parameter.Kind = entry.Kind;
        if (entry.Kind == 'N')
            parameter.Number = ReadLe(data + entry.Value, 8);
        else if (entry.Kind == 'A')
            parameter.Text = std::string_view(reinterpret_cast<const char*>(data + entry.Value),
                                              entry.ValueEnd - entry.Value);
        else
            parameter.Text16 = record.Texts16[nextText16++];
        record.Parameters.push_back(parameter);
    }
    return true;
}

// The intern pool never gives its texts up: records that point into it may be released by
// static destructors that run after this file's.
struct InternPool {
    std::mutex Lock;
    std::set<std::string, std::less<>> Texts;
};

InternPool& GetInternPool() {
    static InternPool* pool = new InternPool;
    return *pool;
}

}  // namespace

// ---- text form ----

String ErrorRecordToText16(const Error& error, bool first, uint8_t traceLevel,
                           const char* channel) {
    const ErrorInfo* record = error.GetInfo();
    String out = first ? u"Error" : u"\n| error";
    out += u' ';
    AppendHex(out, error.GetCode());
    String message = error.GetMessage();
    if (!message.empty()) {
        out += u": ";
        AppendIndented(out, message);
    }
    if (traceLevel != 0xFF) {
        out += u"\n| trace level: ";
        if (const char* word = TraceLevelWord(traceLevel))
            AppendAscii(out, word);
        else
            AppendDecimal(out, traceLevel);
    }
    if (channel != nullptr && *channel != '\0') {
        out += u"\n| channel: ";
        AppendBytes(out, channel);
    }
    out += u"\n| line: ";
    AppendHex(out, record != nullptr ? record->Tag : 0);
    if (record == nullptr)
        return out;
    if (record->File != nullptr) {
        out += u"\n| file: ";
        AppendSiteText(out, record->File);
        out += u':';
        AppendDecimal(out, record->Line);
    }
    if (record->Function != nullptr) {
        out += u"\n| function: ";
        AppendSiteText(out, record->Function);
    }
    const char* list = record->Ops->GetParameterList(record);
    std::string_view rest = list != nullptr ? list : "";
    while (true) {
        size_t comma = rest.find(',');
        std::string name(rest.substr(0, comma));
        if (!name.empty()) {
            out += u"\n| ";
            AppendSiteText(out, name.c_str());
            out += u": ";
            if (const char16_t* text16 = record->Ops->GetText16Parameter(record, name.c_str()))
                AppendIndented(out, String(text16));
            else if (const char* text = record->Ops->GetTextParameter(record, name.c_str()))
                AppendIndented(out, FromUtf8(text));
            else
                AppendHex(out, record->Ops->GetNumberParameter(record, name.c_str()));
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

String ErrorToText16(const Error& error) {
    if (error.GetCode() == 0)
        return u"Success";
    String out = ErrorRecordToText16(error, true);
    for (ErrorInfo* cause = error.GetInfo()->SubError; cause != nullptr; cause = cause->SubError) {
        if (cause->Code == 0)
            continue;
        out += u"\n|";
        out += ErrorRecordToText16(Error(cause), false);
    }
    return out;
}

// ---- byte form ----

uint8_t* SerializeError(const Error& error, uint32_t& size) {
    DynamicBuffer buffer;
    if (AppendByte(buffer, 1)) {
        for (const ErrorInfo* record = error.GetInfo(); record != nullptr;
             record = record->SubError) {
            if (!AppendRecord(buffer, record))
                break;
        }
    }
    return buffer.Detach(size);
}

namespace {

// The raise-site texts of records read back: interned, as records point at them, but only
// while the pool stays small: a peer's many or long texts would otherwise be kept for good.
constexpr size_t MaxReadSiteText = 256;
constexpr size_t MaxInternedTexts = 4096;

}  // namespace

const char* InternReadSiteText(const char* text) {
    if (text == nullptr || std::strlen(text) > MaxReadSiteText)
        return nullptr;
    InternPool& pool = GetInternPool();
    std::lock_guard<std::mutex> guard(pool.Lock);
    auto found = pool.Texts.find(std::string_view(text));
    if (found == pool.Texts.end()) {
        if (pool.Texts.size() >= MaxInternedTexts)
            return nullptr;
        found = pool.Texts.emplace(text).first;
    }
    return found->c_str();
}

namespace {

// The "cut" line of a chain read in part.
std::string CutLine(size_t unread, size_t size) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "%zu of the error's %zu bytes were not read (at most %zu records and %zu bytes "
                  "are kept)",
                  unread, size, MaxReadErrorRecords, MaxReadErrorBytes);
    return text;
}

}  // namespace

namespace {

// How much of a chain a read keeps, and where its raise-site texts are kept.
struct ChainBounds {
    size_t Records;
    size_t Bytes;  // after the version byte
    size_t Parameters;
    const char* (*Intern)(const char*);
    ErrorTextReader ReadText = nullptr;
};

Error ReadErrorChain(const void* bytes, uint32_t size, const ChainBounds& bounds) {
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    if (data == nullptr || size < 13 || data[0] != 1 || ReadLe(data + 1, 4) == 0)
        return Error();
    // Records are parsed only within the window; a deque, so that the parsed records (whose
    // views point into themselves) never move.
    const size_t window = 1 + std::min<size_t>(size - 1, bounds.Bytes);
    std::deque<ParsedRecord> records;
    std::vector<std::pair<uint32_t, uint64_t>> heads;  // code and tag of each
    size_t pos = 1;
    size_t unread = 0;  // bytes cut off, 0 when the chain was read whole
    while (true) {
        if (records.size() == bounds.Records) {
            unread = size - pos;
            break;
        }
        const uint32_t code = static_cast<uint32_t>(ReadLe(data + pos, 4));
        const uint64_t tag = ReadLe(data + pos + 4, 8);
        ParsedRecord& parsed = records.emplace_back();
        if (!ParseRecord(data, window, pos + 12, parsed, bounds.Parameters, bounds.ReadText)) {
            records.pop_back();
            // Beyond the window the rest is cut, not judged; within it a malformed record
            // ends the chain, and a first one that is cut or garbled still says that something
            // failed: its code and tag are kept rather than read back as success (and were
            // read).
            if (window < size)
                unread = size - pos - (records.empty() ? 12 : 0);
            if (records.empty())
                heads.emplace_back(code, tag);
            break;
        }
        heads.emplace_back(code, tag);
        pos = parsed.Next;
        if (size - pos < 12 || ReadLe(data + pos, 4) == 0)
            break;
    }

    const std::string cut = unread != 0 ? CutLine(unread, size) : std::string();
    Error head;
    ErrorInfo* tail = nullptr;
    for (size_t i = 0; i < heads.size(); ++i) {
        const bool last = i + 1 == heads.size();
        std::vector<Detail::StoredParameter> parameters;
        ParsedRecord* parsed = i < records.size() ? &records[i] : nullptr;
        if (parsed != nullptr)
            parameters = parsed->Parameters;
        if (last && !cut.empty()) {
            Detail::StoredParameter line;
            line.Name = "cut";
            line.Kind = 'A';
            line.Text = cut;
            parameters.push_back(line);
        }
        ErrorInfo* record;
        if (parsed == nullptr && cut.empty()) {
            head = Error(heads[i].first, LineTag{heads[i].second, nullptr, nullptr, 0});
            break;
        }
        if (parsed != nullptr) {
            LineTag site{heads[i].second, bounds.Intern(parsed->File),
                         bounds.Intern(parsed->Function), parsed->Line};
            record = Detail::BuildParameterRecord(heads[i].first, site, parsed->Message,
                                                  parameters.data(), parameters.size(), true);
        } else {
            record = Detail::BuildParameterRecord(heads[i].first,
                                                  LineTag{heads[i].second, nullptr, nullptr, 0},
                                                  std::u16string_view(), parameters.data(),
                                                  parameters.size(), true);
        }
        Detail::AppendRecord(head, tail, record);
    }
    return head;
}

}  // namespace

Error DeserializeError(const void* bytes, uint32_t size, ErrorTextReader readText) {
    return ReadErrorChain(bytes, size, {MaxReadErrorRecords, MaxReadErrorBytes, MaxReadParameters,
                                        &InternReadSiteText, readText});
}

Error DeserializeStoredError(const void* bytes, uint32_t size) {
    // No entry bound either: the writer puts a record's raise site and every parameter in it,
    // however many; each entry takes bytes, so what is held grows with the bytes alone.
    return ReadErrorChain(bytes, size, {SIZE_MAX, SIZE_MAX, SIZE_MAX, &InternText});
}

bool IsWellFormedErrorBytes(const void* bytes, uint32_t size, ErrorTextReader readText) {
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    if (data == nullptr || size == 0 || data[0] != 1)
        return false;
    if (size == 1)
        return true;
    if (size < 13)
        return false;
    const size_t window = std::min<size_t>(size, 1 + MaxReadErrorBytes);
    ParsedRecord parsed;
    // However many entries the first record has: the writer bounds none.
    return ParseRecord(data, window, 13, parsed, SIZE_MAX, readText) ||
           (window < size && ReadLe(data + 1, 4) != 0);
}

bool IsWholeErrorBytes(const void* bytes, uint32_t size) {
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    if (data == nullptr || size == 0 || data[0] != 1)
        return false;
    for (size_t pos = 1; pos != size;) {
        ParsedRecord parsed;
        if (size - pos < 12 || ReadLe(data + pos, 4) == 0 ||
            !ParseRecord(data, size, pos + 12, parsed, SIZE_MAX))
            return false;
        pos = parsed.Next;
    }
    return true;
}

const char* InternText(const char* text) {
    if (text == nullptr)
        return nullptr;
    InternPool& pool = GetInternPool();
    std::lock_guard<std::mutex> guard(pool.Lock);
    auto found = pool.Texts.find(std::string_view(text));
    if (found == pool.Texts.end())
        found = pool.Texts.emplace(text).first;
    return found->c_str();
}

// ---- DynamicBuffer ----

DynamicBuffer::~DynamicBuffer() { delete[] Data; }

bool DynamicBuffer::Append(const void* data, size_t length) {
    if (length == 0)
        return true;
    if (length > UINT32_MAX - Length)
        return false;
    size_t needed = Length + length;
    if (needed > Capacity) {
        size_t capacity = std::max(needed, Capacity + Capacity / 2);
        uint8_t* grown = new uint8_t[capacity];
        if (Length != 0)
            std::memcpy(grown, Data, Length);
        delete[] Data;
        Data = grown;
        Capacity = capacity;
    }
    if (data != nullptr)
        std::memcpy(Data + Length, data, length);
    else
        std::memset(Data + Length, 0, length);
    Length = needed;
    return true;
}

void DynamicBuffer::WriteAt(size_t offset, const void* data, size_t length) {
    if (offset > Length || length > Length - offset || length == 0)
        return;
    std::memcpy(Data + offset, data, length);
}

uint8_t* DynamicBuffer::Detach(uint32_t& size) {
    uint8_t* data = Data;
    size = static_cast<uint32_t>(Length);
    Data = nullptr;
    Length = Capacity = 0;
    return data;
}

}  // namespace Common

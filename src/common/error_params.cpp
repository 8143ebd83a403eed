// Records with named parameters stored inside the block: the kind other source files use for
// their own parameters, and the kind the byte-form reader rebuilds records as.
#include "common/error_params.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace Common {
namespace {

// Builds each parameter record as one block and answers lookups by name from that block.
// BuildParameterRecord first works out every offset, then allocates and fills the block;
// MakeParameterError feeds it from caller arguments, and AppendRecord links finished records into
// a chain. The operation tables tie the getters to a record, and these go through FindValue, which
// pairs the nth listed name with the nth stored offset. Positions are kept as offsets from the
// block's start, not pointers, so a byte copy of a block stays valid.
constexpr uint32_t NameListOffset = 80;
constexpr uint32_t OffsetTable = 84;

// Copies the bytes instead of casting the pointer, so the address needs no particular alignment.
uint32_t ReadU32(const char* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

const char* BlockBytes(const ErrorInfo* record) { return reinterpret_cast<const char*>(record); }

// The stored value of a name when its kind matches: the first list piece equal to the name
// selects the offset; pieces beyond the offset table (a stored name holding a comma, or the
// trailing "$module" of MakeParameterError) select nothing.
const char* FindValue(const ErrorInfo* record, const char* name, char kind) {
    if (name == nullptr)
        return nullptr;
    const char* block = BlockBytes(record);
    // The count isn't stored: the message begins right after the offset table, so its position
    // gives it. With two parameters MessageRef is 92, and (92 - 84) / 4 = 2.
    size_t stored = (record->GetMessageRef() - OffsetTable) / 4;
    size_t nameLength = std::strlen(name);
    const char* piece = block + ReadU32(block + NameListOffset);
    for (size_t index = 0; index < stored; ++index) {
        const char* end = piece;
        while (*end != '\0' && *end != ',')
            ++end;
        if (static_cast<size_t>(end - piece) == nameLength &&
            std::memcmp(piece, name, nameLength) == 0) {
            const char* value = block + ReadU32(block + OffsetTable + 4 * index);
            // The first equal name decides, even on a kind mismatch; a later duplicate with the
            // right kind is not reached.
            return *value == kind ? value + 1 : nullptr;
        }
        if (*end == '\0')
            break;
        piece = end + 1;
    }
    return nullptr;
}

// Serialized picks the answer when FindValue has none: a fixed 0 or null if true, the ErrorInfo
// default if false. The text getters below follow the same rule.
template <bool Serialized>
uint64_t NumberParameter(const ErrorInfo* record, const char* name) {
    if (const char* value = FindValue(record, name, 'N')) {
        uint64_t number;
        // The number directly follows its one kind byte with no padding, so it may be unaligned
        // and must be copied out.
        std::memcpy(&number, value, sizeof number);
        return number;
    }
    return Serialized ? 0 : ErrorInfo::DefaultGetNumberParameter(record, name);
}

template <bool Serialized>
const char* TextParameter(const ErrorInfo* record, const char* name) {
    if (const char* value = FindValue(record, name, 'A'))
        return value;
    return Serialized ? nullptr : ErrorInfo::DefaultGetTextParameter(record, name);
}

template <bool Serialized>
const char16_t* Text16Parameter(const ErrorInfo* record, const char* name) {
    if (const char* value = FindValue(record, name, 'W'))
        return reinterpret_cast<const char16_t*>(value);  // 2-aligned by construction
    return Serialized ? nullptr : ErrorInfo::DefaultGetText16Parameter(record, name);
}

// The result points into the block and lasts only as long as the record.
const char* ParameterList(const ErrorInfo* record) {
    return BlockBytes(record) + ReadU32(BlockBytes(record) + NameListOffset);
}

constexpr ErrorInfoOps SerializedOps = {
    ErrorInfo::DefaultDestroy,   ErrorInfo::DefaultClone, ErrorInfo::GetText16Message,
    NumberParameter<true>,       TextParameter<true>,     Text16Parameter<true>,
    ParameterList,
};
constexpr ErrorInfoOps ParameterOps = {
    ErrorInfo::DefaultDestroy,   ErrorInfo::DefaultClone, ErrorInfo::GetText16Message,
    NumberParameter<false>,      TextParameter<false>,    Text16Parameter<false>,
    ParameterList,
};

}  // namespace

namespace Detail {

ErrorInfo* BuildParameterRecord(uint32_t code, const LineTag& tag, std::u16string_view message,
                                const StoredParameter* parameters, size_t count,
                                bool serialized) {
    std::string names;
    for (size_t i = 0; i < count; ++i) {
        if (i != 0)
            names += ',';
        names += parameters[i].Name;
    }
    // "$module" goes last and gets no offset, so the positions of the stored names still match the
    // table. One parameter "path" gives "path,$module"; none gives "$module" without a leading
    // comma.
    if (!serialized)
        names += count != 0 ? ",$module" : "$module";

    // Lay the block out first, then fill it.
    size_t messageRef = OffsetTable + 4 * count;
    // For message "ab" and one 'W' parameter "path", not serialized: messageRef is 88, nameList 88
    // + 6 = 94, and end 94 + 13 = 107. The kind byte lands at 107 and its text at 108, so no pad
    // is needed.
    size_t nameList = messageRef + 2 * (message.size() + 1);
    size_t end = nameList + names.size() + 1;
    std::vector<size_t> valueOffsets(count);
    for (size_t i = 0; i < count; ++i) {
        const StoredParameter& parameter = parameters[i];
        if (parameter.Kind == 'W' && end % 2 == 0)
            ++end;  // pad so that the text after the kind byte is 2-aligned
        valueOffsets[i] = end++;
        switch (parameter.Kind) {
        case 'N': end += 8; break;
        case 'A': end += parameter.Text.size() + 1; break;
        case 'W': end += 2 * (parameter.Text16.size() + 1); break;
        default: break;
        }
    }
    // Every offset is below end, so this one check covers all the 32-bit casts that follow; it has
    // to come before them.
    if (end > UINT32_MAX)
        return nullptr;

    ErrorInfo* record = ErrorInfo::Allocate(static_cast<uint32_t>(end), code,
                                            serialized ? &SerializedOps : &ParameterOps, tag);
    if (record == nullptr)
        return nullptr;
    char* block = reinterpret_cast<char*>(record);
    // Supplies every terminator, since the copies below write none, and the pad bytes. It starts
    // after the header so that what Allocate set there survives.
    std::memset(block + NameListOffset, 0, end - NameListOffset);
    // FindValue derives the parameter count from this value, so it must remain the end of the
    // offset table.
    record->SetMessageRef(messageRef);
    uint32_t nameListValue = static_cast<uint32_t>(nameList);
    std::memcpy(block + NameListOffset, &nameListValue, 4);
    // An empty view may have a null data pointer, which memcpy must not be given.
    if (!message.empty())
        std::memcpy(block + messageRef, message.data(), 2 * message.size());
    std::memcpy(block + nameList, names.data(), names.size());
    for (size_t i = 0; i < count; ++i) {
        const StoredParameter& parameter = parameters[i];
        uint32_t offset = static_cast<uint32_t>(valueOffsets[i]);
        std::memcpy(block + OffsetTable + 4 * i, &offset, 4);
        char* value = block + offset;
        *value++ = parameter.Kind;
        switch (parameter.Kind) {
        case 'N': std::memcpy(value, &parameter.Number, 8); break;
        case 'A': std::memcpy(value, parameter.Text.data(), parameter.Text.size()); break;
        case 'W':
            std::memcpy(value, parameter.Text16.data(), 2 * parameter.Text16.size());
            break;
        default: break;
        }
    }
    return record;
}

// The head owns the first record and each SubError link owns the next; tail is only a borrowed
// pointer to the last one. A null record throws before anything changes, so the chain built so far
// stays intact.
void AppendRecord(Error& head, ErrorInfo*& tail, ErrorInfo* record) {
    if (record == nullptr)
        throw std::bad_alloc();
    if (tail == nullptr) {
        head = Error(record);
    } else {
        record->RefCount = 1;  // the link's reference
        tail->SubError = record;
    }
    tail = record;
}

}  // namespace Detail

Error MakeParameterError(uint32_t code, const char16_t* message, LineTag tag,
                         std::initializer_list<ErrorParameter> parameters) {
    if (code == 0)
        return Error();
    ErrorInfo* record = nullptr;
    try {
        // The entries only view the caller's strings, which must stay alive until
        // BuildParameterRecord has copied them.
        std::vector<Detail::StoredParameter> stored;
        stored.reserve(parameters.size());
        for (const ErrorParameter& parameter : parameters) {
            Detail::StoredParameter entry;
            entry.Name = parameter.Name != nullptr ? parameter.Name : "";
            switch (parameter.Type) {
            case ErrorParameter::Number:
                entry.Kind = 'N';
                entry.Number = parameter.NumberValue;
                break;
            case ErrorParameter::Text:
                // A null text leaves Kind at 0: the name is still listed and keeps its offset
                // slot, but no getter's kind matches it.
                if (parameter.TextValue != nullptr) {
                    entry.Kind = 'A';
                    entry.Text = parameter.TextValue;
                }
                break;
            case ErrorParameter::Text16:
                if (parameter.Text16Value != nullptr) {
                    entry.Kind = 'W';
                    entry.Text16 = parameter.Text16Value;
                }
                break;
            }
            stored.push_back(entry);
        }
        record = Detail::BuildParameterRecord(code, tag, message ? message : u"",
                                              stored.data(), stored.size(), false);
    } catch (const std::bad_alloc&) {
        // Raise with the fallback record like every kind does when memory runs out.
    }
    // The record is null here both after a caught bad_alloc and when BuildParameterRecord returned
    // null, so either way the caller gets an error and not success.
    return Error(record != nullptr ? record : ErrorInfo::GetFallback());
}

}  // namespace Common

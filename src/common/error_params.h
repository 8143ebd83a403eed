#pragma once
// Error records with named parameters, for source files whose errors carry values ("path",
// "Unit", "ServerName", ...). MakeParameterError copies the message and every value into one
// self-contained block, so the record is cloned by byte copy like any other; it answers its own
// names through GetNumberParameter / GetTextParameter / GetText16Parameter (each only for values
// of its kind), lists them followed by "$module", and answers every other name as the defaults
// do. The byte-form reader (common/error_text.h) builds its records in the same layout.
#include "common/error.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace Common {

// One named parameter; the name and the value are copied into the record.
struct ErrorParameter {
    enum Kind : char { Number = 'N', Text = 'A', Text16 = 'W' };
    const char* Name;  // not empty, no comma
    Kind Type;
    uint64_t NumberValue = 0;
    const char* TextValue = nullptr;  // narrow (null: the record answers null for this name)
    const char16_t* Text16Value = nullptr;
};

inline ErrorParameter NumberParameter(const char* name, uint64_t value) {
    return ErrorParameter{name, ErrorParameter::Number, value, nullptr, nullptr};
}
inline ErrorParameter TextParameter(const char* name, const char* value) {
    return ErrorParameter{name, ErrorParameter::Text, 0, value, nullptr};
}
inline ErrorParameter Text16Parameter(const char* name, const char16_t* value) {
    return ErrorParameter{name, ErrorParameter::Text16, 0, nullptr, value};
}
inline ErrorParameter Text16Parameter(const char* name, const String& value) {
    return Text16Parameter(name, value.c_str());
}

// A record with the code, the UTF-16 message (null: none), the tag and the parameters, e.g.
//   MakeParameterError(0x025E0003, LocalizeMessage(u"..."), COMMON_LINE_TAG,
//                      {Text16Parameter("path", path)});
// Code 0 gives success; an allocation failure gives the fallback record.
Error MakeParameterError(uint32_t code, const char16_t* message, LineTag tag,
                         std::initializer_list<ErrorParameter> parameters);
inline Error MakeParameterError(uint32_t code, const String& message, LineTag tag,
                                std::initializer_list<ErrorParameter> parameters) {
    return MakeParameterError(code, message.c_str(), tag, parameters);
}

namespace Detail {

// The parameter block, offsets from the start of the block:
//   0..79        the record header, MessageRef = 80 + 4 * (n + 1) for n stored parameters
//   80           unsigned 32-bit: offset of the name list
//   84           n unsigned 32-bit offsets, one per stored parameter: where its value begins
//   MessageRef   the message, UTF-16, with a 0 unit
//   name list    the stored names joined by ",", then a 0 byte (records made by
//                MakeParameterError list ",$module" after them, which is not stored)
//   values       per stored parameter: the kind byte ('N', 'A', 'W'; 0 = no value), then
//                'N': 8 bytes little-endian; 'A': the text and a 0 byte; 'W': UTF-16 and a 0
//                unit. A 'W' kind byte may be preceded by one pad byte so that its text starts
//                at an even offset (callers receive it as a char16_t pointer).
struct StoredParameter {
    std::string_view Name;
    char Kind = 0;
    uint64_t Number = 0;
    std::string_view Text;
    std::u16string_view Text16;
};

// Builds a parameter block with RefCount 0; null when it cannot be allocated or its size does
// not fit 32 bits. Serialized records answer only their stored names (the byte form stores
// "$module" like any parameter); the others add the defaults.
ErrorInfo* BuildParameterRecord(uint32_t code, const LineTag& tag, std::u16string_view message,
                                const StoredParameter* parameters, size_t count, bool serialized);

// Appends a record BuildParameterRecord made to the chain whose first record is head and last
// is tail (both empty for a new chain); throws std::bad_alloc for a null record.
void AppendRecord(Error& head, ErrorInfo*& tail, ErrorInfo* record);

}  // namespace Detail
}  // namespace Common

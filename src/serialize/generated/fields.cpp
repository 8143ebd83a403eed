#include "serialize/generated/fields.h"

#include "serialize/por_deserializer.h"

#include <cstring>

namespace Serialization::Generated {
namespace {

// The index of name among the fields, or count when it is none of them.
size_t FieldIndex(const char* const* fields, size_t count, const char* name) {
    size_t i = 0;
    while (i < count && std::strcmp(fields[i], name) != 0)
        ++i;
    return i;
}

}  // namespace

// The POR deserializer finds every field by name wherever it is, and names its current block
// rather than a next node, so it is never guided.
bool FieldReader::UsesReadingPosition() {
    return Source.DynamicCast(Por::Serialization::PorAwareDeserializerName) == nullptr;
}

bool FieldReader::IsAbsent(const char* name) {
    const std::string next = Source.GetNextMeta().Name;
    if (next.empty() || next == name)
        return false;
    const size_t asked = FieldIndex(Fields, Count, name);
    const size_t found = FieldIndex(Fields, Count, next.c_str());
    return found < Count && found > asked;
}

}  // namespace Serialization::Generated

#include "serialize/generated/fields.h"

#include "serialize/por_deserializer.h"
#include "serialize/xml_packet_deserializer.h"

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

namespace Detail {

ItemProgress*& CurrentItem() {
    thread_local ItemProgress* current = nullptr;
    return current;
}

void ThrowUnreadableItem(const std::string& container) {
    const std::string text =
        "The packet holds an item of '" + container + "' from which no field can be read.";
    Common::ThrowError(Common::Error(XmlErrorInconsistentMeta, text.c_str(),
                                     COMMON_LINE_TAG));
}

}  // namespace Detail

bool FieldReader::IsAbsent(const char* name) {
    const std::string next = Source.GetNextMeta().Name;
    // Past the last node no lookup can succeed.
    if (next.empty())
        return true;
    if (next == name)
        return false;
    const size_t asked = FieldIndex(Fields, Count, name);
    const size_t found = FieldIndex(Fields, Count, next.c_str());
    return found < Count && found > asked;
}

}  // namespace Serialization::Generated

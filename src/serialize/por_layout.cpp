/*
 * Matches value-kind words against a fixed table and turns a meta's version and trait entries into
 * traits on a unit built elsewhere. AddMetaTraits puts the version on first, then runs AddEntries
 * over each of the two trait lists, so traits are added in that order.
 */
#include "serialize/por_layout.h"

#include "common/assertion.h"
#include "por/utilities/property_trait_utils.h"

#include <cstring>

namespace Por::Serialization {

const char* const ValueKindNames[17] = {
    "Nil",    "Bool",  "Byte",   "SByte", "Word", "SWord",  "DWord", "SDWord",   "QWord",
    "SQWord", "Double", "Blob", "Guid",  "String", "Error", "Array", "Composite"};

// Linear search in which the table position is the result: "Byte" gives 2. For a null or unknown
// word kind keeps its old value, so test the return value first.
bool FindValueKind(const char* word, uint32_t& kind) {
    if (word == nullptr)
        return false;
    for (uint32_t i = 0; i < 17; ++i) {
        if (std::strcmp(ValueKindNames[i], word) == 0) {
            kind = i;
            return true;
        }
    }
    return false;
}

namespace {

void AddEntries(Construction::Unit& unit, const ::Serialization::MetaInfoTraits& traits,
                Construction::UnitFactory& factory) {
    if (!traits)
        return;
    for (const ::Serialization::MetaInfoTrait& entry : *traits) {
        // A null name becomes the empty title, since a std::string must not be built from a null
        // pointer.
        Title name{std::string(entry.Name ? entry.Name : "")};
        const char* type = entry.Type ? entry.Type : "";
        Construction::UnitPtr value;
        if (std::strcmp(type, "StringValue") == 0)
            value = factory.CreateString(Common::FromUtf8(entry.Value));
        else if (std::strcmp(type, "NilValue") == 0)
            value = factory.CreateNil();
        else
            COMMON_ASSERT(!"Unknown trait value type!");
        Util::AddTrait(unit, name, std::move(value), factory);
    }
}

}  // namespace

void AddMetaTraits(Construction::Unit& unit, const ::Serialization::MetaInfo& meta,
                   Construction::UnitFactory& factory) {
    if (meta.Version != 0)
        Util::AddTrait(unit, Title("Version"), factory.CreateUInt64(meta.Version), factory);
    AddEntries(unit, meta.Traits, factory);
    AddEntries(unit, meta.ExtraTraits, factory);
}

}  // namespace Por::Serialization

#pragma once
// The location-management structures: the removable-location settings that a location object
// keeps as an XML packet, which the migration tool turns into a POR unit, and the trait lists of
// the fifteen location-management types. Plain values; the trait lists are built before main
// and only read afterwards.
#include "common/string.h"
#include "serialize/generated/type_table.h"
#include "serialize/serializer.h"

#include <cstdint>
#include <vector>

namespace LocationManagement {

struct RemovableLocationSettings {
    // The version of the root node the settings are written under as a unit.
    static constexpr uint64_t Version = 12;

    uint32_t Behavior = 0;  // carried through unchanged
    std::vector<Common::String> AssignedDrives;
    Common::String MediaPoolID;
    Common::String LibraryID;

    // {"Is", "StringValue", "LocationManagement::RemovableLocationSettings"}
    static const ::Serialization::MetaInfoTraits& GetTraits();
};

void WriteValue(::Serialization::Serializer& serializer, const RemovableLocationSettings& value);
void ReadValue(::Serialization::Deserializer& deserializer, RemovableLocationSettings& value);

// The fifteen location-management types in registration order.
const ::Serialization::Generated::TypeTable& LocationManagementTypes();

}  // namespace LocationManagement

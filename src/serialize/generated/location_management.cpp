/*
 * Moves the removable-location settings to and from named fields and supplies their trait list.
 * WriteValue and ReadValue pair each struct member with a field name, and both sides have to use
 * the same spelling for a round trip to work. The trait list comes out of a table that is built
 * once, on the first call to Table(), and the namespace-scope reference makes that call during
 * static initialisation at the latest.
 */
#include "serialize/generated/location_management.h"

#include "serialize/generated/fields.h"

namespace LocationManagement {
namespace {

// Index 4 is RemovableLocationSettings.
constexpr size_t RemovableSettingsIndex = 4;

// The position of a name is its index in the table: AvailableSubscription is 0, so
// RemovableLocationSettings lands on 4. Inserting or removing a name ahead of it means changing
// RemovableSettingsIndex too, or GetTraits would return another type's list.
const ::Serialization::Generated::TypeTable& Table() {
    static const ::Serialization::Generated::TypeTable table(
        ::Serialization::Generated::TypeGroup::LocationManagement,
        {"LocationManagement::AvailableSubscription", "LocationManagement::ActivatedSubscription",
         "LocationManagement::OnlineAccountStatistics", "LocationManagement::LocationStats",
         "LocationManagement::RemovableLocationSettings", "LocationManagement::LocationSettings",
         "LocationManagement::LocationInfo", "LocationManagement::Location",
         "LocationManagement::SortingOptions", "LocationManagement::PagingOptions",
         "LocationManagement::LocationFilter", "LocationManagement::GetLocationsOptions",
         "LocationManagement::AttachLocationOptions",
         "LocationManagement::CreateLocationInputParameters",
         "LocationManagement::CreateLocationOutputParameters"});
    return table;
}

// Registered before main, whoever asks first.
const ::Serialization::Generated::TypeTable& LocationTypesAtStartUp = Table();

// Handed to the FieldReader before any field is read; a field added to the struct needs its name
// here as well as in WriteValue and ReadValue.
constexpr const char* const SettingsFields[] = {"Behavior", "AssignedDrives", "MediaPoolID",
                                                "LibraryID"};

}  // namespace

const ::Serialization::MetaInfoTraits& RemovableLocationSettings::GetTraits() {
    return Table().Traits(RemovableSettingsIndex);
}

const ::Serialization::Generated::TypeTable& LocationManagementTypes() { return Table(); }

void WriteValue(::Serialization::Serializer& serializer, const RemovableLocationSettings& value) {
    using ::Serialization::Generated::WriteField;
    WriteField(serializer, "Behavior", value.Behavior);
    WriteField(serializer, "AssignedDrives", value.AssignedDrives);
    WriteField(serializer, "MediaPoolID", value.MediaPoolID);
    WriteField(serializer, "LibraryID", value.LibraryID);
}

void ReadValue(::Serialization::Deserializer& deserializer, RemovableLocationSettings& value) {
    ::Serialization::Generated::FieldReader fields(deserializer, SettingsFields);
    fields.Read("Behavior", value.Behavior);
    fields.Read("AssignedDrives", value.AssignedDrives);
    fields.Read("MediaPoolID", value.MediaPoolID);
    fields.Read("LibraryID", value.LibraryID);
}

}  // namespace LocationManagement

/*
 * Writes and reads the two structures field by field under fixed names, and owns the type table
 * that lists them. The table is a function-local static reached through ServiceTable, so both
 * public accessors see the same one, and it is built on first use.
 */
#include "ipc/binding/calls/service_management_types.h"

#include "serialize/generated/fields.h"

namespace ServiceManagement {
namespace {

// The order of the names matters: GetTraits picks its entry by position.
const ::Serialization::Generated::TypeTable& ServiceTable() {
    static const ::Serialization::Generated::TypeTable table(
        ::Serialization::Generated::TypeGroup::ServiceManagement,
        {"ServiceManagement::InterfaceInfo", "ServiceManagement::VersionInfo"});
    return table;
}

// Registered before main, whoever asks first.
const ::Serialization::Generated::TypeTable& ServiceTypesAtStartUp = ServiceTable();

// These lists go to FieldReader, and the same names appear again in the write and read functions
// below; a new field has to be added in all three places.
constexpr const char* const InterfaceInfoFields[] = {"ID", "Version", "MinVersion", "Features"};
constexpr const char* const VersionInfoFields[] = {"Major", "Minor", "Build", "Revision"};

}  // namespace

// Position 0 is InterfaceInfo in ServiceTable's list; a name inserted before it would give this
// type the wrong traits.
const ::Serialization::MetaInfoTraits& InterfaceInfo::GetTraits() { return ServiceTable().Traits(0); }

const ::Serialization::Generated::TypeTable& ServiceManagementTypes() { return ServiceTable(); }

void WriteValue(::Serialization::Serializer& serializer, const InterfaceInfo& value) {
    using ::Serialization::Generated::WriteField;
    WriteField(serializer, "ID", value.ID);
    WriteField(serializer, "Version", value.Version);
    WriteField(serializer, "MinVersion", value.MinVersion);
    WriteField(serializer, "Features", value.Features);
}

// Values go straight into the caller's record, with no temporary copy, so a read that raises
// midway can leave the record partly filled.
void ReadValue(::Serialization::Deserializer& deserializer, InterfaceInfo& value) {
    ::Serialization::Generated::FieldReader fields(deserializer, InterfaceInfoFields);
    fields.Read("ID", value.ID);
    fields.Read("Version", value.Version);
    fields.Read("MinVersion", value.MinVersion);
    fields.Read("Features", value.Features);
}

void WriteValue(::Serialization::Serializer& serializer, const VersionInfo& value) {
    using ::Serialization::Generated::WriteField;
    WriteField(serializer, "Major", value.Major);
    WriteField(serializer, "Minor", value.Minor);
    WriteField(serializer, "Build", value.Build);
    WriteField(serializer, "Revision", value.Revision);
}

void ReadValue(::Serialization::Deserializer& deserializer, VersionInfo& value) {
    ::Serialization::Generated::FieldReader fields(deserializer, VersionInfoFields);
    fields.Read("Major", value.Major);
    fields.Read("Minor", value.Minor);
    fields.Read("Build", value.Build);
    fields.Read("Revision", value.Revision);
}

}  // namespace ServiceManagement

#pragma once
// The service manager's structures: InterfaceInfo, one entry of a service's interface schema
// (a remote interface and the range of its versions), and VersionInfo, a four-part version.
// Plain values; a list of entries is a std::vector the access point shares. The trait lists are
// built before main and only read afterwards.
#include "serialize/generated/type_table.h"
#include "serialize/serializer.h"

#include <cstdint>

namespace ServiceManagement {

struct InterfaceInfo {
    // The version an entry carries as an item of a list.
    static constexpr uint64_t NestedVersion = 5;

    uint32_t ID = 0;          // component id of the interface
    uint32_t Version = 0;     // highest version the service speaks
    uint32_t MinVersion = 0;  // lowest version the service still accepts
    uint32_t Features = 0;    // carried unchanged

    // {"Is", "StringValue", "ServiceManagement::InterfaceInfo"}
    static const ::Serialization::MetaInfoTraits& GetTraits();
};

struct VersionInfo {
    uint32_t Major = 0;
    uint32_t Minor = 0;
    uint32_t Build = 0;
    uint32_t Revision = 0;
};

void WriteValue(::Serialization::Serializer& serializer, const InterfaceInfo& value);
void ReadValue(::Serialization::Deserializer& deserializer, InterfaceInfo& value);
void WriteValue(::Serialization::Serializer& serializer, const VersionInfo& value);
void ReadValue(::Serialization::Deserializer& deserializer, VersionInfo& value);

// "ServiceManagement::InterfaceInfo" and "ServiceManagement::VersionInfo" in registration order.
const ::Serialization::Generated::TypeTable& ServiceManagementTypes();

}  // namespace ServiceManagement

#pragma once
// The identity under which a service sees the connected client (Core::User) and what that
// client may call on it (Core::AccessControlList), as the service-calls manager hands them over.
// Plain copyable values; an access point keeps one of each for its connection. The trait lists
// are built before main and only read afterwards.
#include "common/guid.h"
#include "common/optional.h"
#include "common/string.h"
#include "serialize/generated/type_table.h"
#include "serialize/serializer.h"

#include <set>
#include <string>
#include <utility>

namespace Core {

struct User {
    Common::String UID;
    Common::String Name;
    Common::Optional<bool> HasAdminPrivileges;  // null: the service did not say
    Common::Guid ProfileID{};
};

// Exclusions are exact: interface and method names compare byte by byte, case-sensitively,
// command GUIDs in all 16 bytes.
struct AccessControlList {
    // (interface name, method name), ordered by interface name, then method name, byte-wise.
    using MethodSet = std::set<std::pair<std::string, std::string>>;
    using CommandSet = std::set<Common::Guid>;

    bool AllowMethodCalls = false;
    MethodSet MethodExclusions;
    bool AllowCommands = false;
    CommandSet CommandExclusions;

    // Allowed: every method but the excluded ones when method calls are allowed, else only the
    // excluded ones. The same rule holds for commands.
    bool IsMethodAllowed(const std::string& interfaceName, const std::string& methodName) const;
    bool IsCommandAllowed(const Common::Guid& command) const;
};

// Wire order "Name", "UID", "HasAdminPrivileges", "ProfileID".
void WriteValue(::Serialization::Serializer& serializer, const User& value);
void ReadValue(::Serialization::Deserializer& deserializer, User& value);
// Wire order "AllowMethodCalls", "MethodExclusions", "AllowCommands", "CommandExclusions".
void WriteValue(::Serialization::Serializer& serializer, const AccessControlList& value);
void ReadValue(::Serialization::Deserializer& deserializer, AccessControlList& value);

// "Core::User" and "Core::AccessControlList" in registration order.
const ::Serialization::Generated::TypeTable& UserTypes();

}  // namespace Core

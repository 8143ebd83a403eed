/*
 * Decides what a client may call and moves the user and access-list values to and from a
 * serializer. The two checks share one rule: a boolean gives the default, and membership of an
 * exclusion set reverses it. Each type is written and read through field names, so a WriteValue,
 * its ReadValue and the name list must change together. One table of the two type names is built
 * once and shared by all callers.
 */
#include "ipc/binding/calls/user_types.h"

#include "serialize/generated/fields.h"

namespace Core {
namespace {

const ::Serialization::Generated::TypeTable& UserTable() {
    // A function-local static is built on the first call, so a static initializer elsewhere that
    // calls UserTypes() early still gets a finished table.
    static const ::Serialization::Generated::TypeTable table(
        ::Serialization::Generated::TypeGroup::User, {"Core::User", "Core::AccessControlList"});
    return table;
}

// Registered before main, whoever asks first.
const ::Serialization::Generated::TypeTable& UserTypesAtStartUp = UserTable();

// Must hold the same names that ReadValue passes to fields.Read below.
constexpr const char* const UserFields[] = {"Name", "UID", "HasAdminPrivileges", "ProfileID"};
constexpr const char* const AclFields[] = {"AllowMethodCalls", "MethodExclusions",
                                           "AllowCommands", "CommandExclusions"};

}  // namespace

bool AccessControlList::IsMethodAllowed(const std::string& interfaceName,
                                        const std::string& methodName) const {
    const bool excluded = MethodExclusions.count({interfaceName, methodName}) != 0;
    // Inequality reverses the default for listed pairs: with AllowMethodCalls true, a listed
    // method gives true != true, so it is refused; with false, it gives false != true, so it is
    // allowed. A default-constructed list therefore refuses everything.
    return AllowMethodCalls != excluded;
}

bool AccessControlList::IsCommandAllowed(const Common::Guid& command) const {
    const bool excluded = CommandExclusions.count(command) != 0;
    return AllowCommands != excluded;
}

const ::Serialization::Generated::TypeTable& UserTypes() { return UserTable(); }

void WriteValue(::Serialization::Serializer& serializer, const User& value) {
    using ::Serialization::Generated::WriteField;
    // The order of these calls sets the wire order; the struct declares UID before Name, so do not
    // align one with the other.
    WriteField(serializer, "Name", value.Name);
    WriteField(serializer, "UID", value.UID);
    WriteField(serializer, "HasAdminPrivileges", value.HasAdminPrivileges);
    WriteField(serializer, "ProfileID", value.ProfileID);
}

void ReadValue(::Serialization::Deserializer& deserializer, User& value) {
    ::Serialization::Generated::FieldReader fields(deserializer, UserFields);
    fields.Read("Name", value.Name);
    fields.Read("UID", value.UID);
    fields.Read("HasAdminPrivileges", value.HasAdminPrivileges);
    fields.Read("ProfileID", value.ProfileID);
}

void WriteValue(::Serialization::Serializer& serializer, const AccessControlList& value) {
    using ::Serialization::Generated::WriteField;
    WriteField(serializer, "AllowMethodCalls", value.AllowMethodCalls);
    WriteField(serializer, "MethodExclusions", value.MethodExclusions);
    WriteField(serializer, "AllowCommands", value.AllowCommands);
    WriteField(serializer, "CommandExclusions", value.CommandExclusions);
}

void ReadValue(::Serialization::Deserializer& deserializer, AccessControlList& value) {
    ::Serialization::Generated::FieldReader fields(deserializer, AclFields);
    fields.Read("AllowMethodCalls", value.AllowMethodCalls);
    fields.Read("MethodExclusions", value.MethodExclusions);
    fields.Read("AllowCommands", value.AllowCommands);
    fields.Read("CommandExclusions", value.CommandExclusions);
}

}  // namespace Core

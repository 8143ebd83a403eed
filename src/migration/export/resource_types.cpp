/*
 * Turns an instance type number, its parameters and a bootable flag into a single resource type
 * number. GetResourceType picks the rule by instance type: a fixed number, a choice between two
 * numbers on one parameter, or a lookup by name. The lookup in FormatResourceTypeFromSubtype goes
 * through two tables, first from number to type name, then from "name.subtype" to the resource
 * type. A lookup that fails throws, and GetResourceType logs that error and gives 0 instead. The
 * tables and sets are constants built during static initialization, so code that runs during
 * another source file's static initialization must not call in here.
 */
#include "migration/export/resource_types.h"

#include "common/format.h"
#include "common/logging.h"

#include <initializer_list>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace GroupManagement {
namespace {

// A named table from text to number; a text already present is not inserted again.
class ResourceNamedTable {
public:
    // Keeps the name pointer without copying the characters, so it has to outlive the table; both
    // tables below pass a string literal.
    ResourceNamedTable(const char* name,
                       std::initializer_list<std::pair<const char*, uint32_t>> rows)
        : Name(name) {
        // Only texts are kept unique. Two rows with different texts and the same number would both
        // go in, and FindText could then return either of them.
        for (const auto& row : rows)
            Values.emplace(row.first, row.second);
    }

    const char* GetName() const { return Name; }
    // The number of the text, or null.
    const uint32_t* FindValue(const std::string& text) const {
        // The match is exact, case included: "virtual_machine.KVM" does not find the row
        // "virtual_machine.kvm".
        const auto found = Values.find(text);
        // The pointer leads into the map itself. It stays valid because nothing changes a table
        // after its constructor.
        return found == Values.end() ? nullptr : &found->second;
    }
    // The text of the number, or null.
    const std::string* FindText(uint32_t value) const {
        // A linear search, as the map is keyed by text. The map has no defined order, so the
        // answer is only definite while each number stands in one row, as it does in the instance
        // type table, the one searched this way.
        for (const auto& entry : Values)
            if (entry.second == value)
                return &entry.first;
        return nullptr;
    }

private:
    // Used in the error texts, which put "Invalid " before it.
    const char* Name;
    std::unordered_map<std::string, uint32_t> Values;
};

// These names form the first half of the resource type names below, so a spelling changed here
// must change there too. Type 1 has no row: GetResourceType settles it before any name is needed.
const ResourceNamedTable InstanceTypeNames("Instance type", {
    {"virtual_machine", 4},
    {"virtual_host", 5},
    {"exchange", 6},
    {"virtual_cluster", 7},
    {"virtual_appliance", 8},
    {"virtual_application", 9},
    {"virtual_resource_pool", 10},
    {"virtual_center", 11},
    {"datastore", 12},
    {"datastore_cluster", 13},
    {"mssql_server", 14},
    {"virtual_network", 15},
    {"virtual_folder", 16},
    {"virtual_data_center", 17},
    {"mssql_instance", 19},
    {"mssql_database", 20},
    {"mssql_database_folder", 21},
    {"msexchange_database", 22},
    {"msexchange_storage_group", 23},
    {"msexchange_mailbox", 24},
    {"mssql_aag_group", 25},
    {"mssql_aag_database", 26},
    {"vm_configuration_template", 27},
    {"virtual_project", 28},
    {"virtual_storage_policy", 29},
    {"virtual_engine", 30},
    {"nas_device", 31},
});

// For a virtualization type or a NAS device, the part before the dot must equal an instance type
// name and the part after it a possible "Type" value. Names without a dot cannot be reached by
// that lookup; their numbers are given out directly, as with 33 for "mssql_server".
const ResourceNamedTable ResourceTypeNames("Resource type", {
    {"machine", 1},
    {"datastore.vmwesx", 2},
    {"datastore_cluster.vmwesx", 3},
    {"virtual_appliance.vmwesx", 4},
    {"virtual_application.vmwesx", 5},
    {"virtual_center.vmwesx", 6},
    {"virtual_cluster.vmwesx", 7},
    {"virtual_data_center.vmwesx", 8},
    {"virtual_folder.vmwesx", 9},
    {"virtual_machine.vmwesx", 10},
    {"virtual_network.vmwesx", 11},
    {"virtual_resource_pool.vmwesx", 12},
    {"virtual_host.vmwesx", 13},
    {"virtual_machine.vmww", 15},
    {"virtual_cluster.mshyperv", 16},
    {"virtual_machine.mshyperv", 17},
    {"virtual_host.mshyperv", 18},
    {"virtual_appliance.mshyperv", 19},
    {"virtual_network.mshyperv", 20},
    {"datastore.mshyperv", 21},
    {"virtual_folder.mshyperv", 22},
    {"virtual_data_center.mshyperv", 23},
    {"virtual_host.parallelsw", 24},
    {"virtual_cluster.parallelsw", 25},
    {"virtual_machine.parallelsw", 26},
    {"virtual_machine.msvpc", 27},
    {"virtual_machine.msvs", 28},
    {"virtual_machine.pcs", 29},
    {"virtual_machine.xen", 30},
    {"virtual_machine.kvm", 31},
    {"virtual_machine.rhev", 32},
    {"mssql_server", 33},
    {"mssql_aag_database", 34},
    {"mssql_aag_group", 35},
    {"mssql_database", 36},
    {"mssql_database_folder", 37},
    {"mssql_instance", 38},
    {"exchange", 39},
    {"msexchange_database", 40},
    {"msexchange_storage_group", 41},
    {"msexchange_mailbox.msexchange", 42},
    {"msexchange_mailbox.office365", 43},
    {"bootable_media", 44},
    {"mssql_system_database", 45},
    {"virtual_host.vmww", 46},
    {"virtual_host.msvpc", 47},
    {"virtual_host.msvs", 48},
    {"virtual_host.pcs", 49},
    {"virtual_host.xen", 50},
    {"virtual_host.kvm", 51},
    {"virtual_host.rhev", 52},
    {"virtual_machine.hci", 53},
    {"virtual_host.hci", 54},
    {"virtual_cluster.hci", 55},
    {"smb_shared_folder", 56},
    {"virtual_machine.hv_replica", 57},
    {"virtual_appliance.hci", 59},
    {"virtual_network.hci", 60},
    {"vm_configuration_template.hci", 61},
    {"virtual_project.hci", 62},
    {"virtual_storage_policy.hci", 63},
    {"virtual_machine.kvmsrv", 70},
    {"virtual_host.kvmsrv", 71},
    {"virtual_machine.scale", 80},
    {"virtual_host.scale", 81},
    {"virtual_cluster.scale", 82},
    {"virtual_appliance.scale", 83},
    {"virtual_network.scale", 84},
    {"virtual_machine.ovirt", 90},
    {"virtual_host.ovirt", 91},
    {"virtual_cluster.ovirt", 92},
    {"virtual_appliance.ovirt", 93},
    {"virtual_network.ovirt", 94},
    {"vm_configuration_template.ovirt", 95},
    {"virtual_data_center.ovirt", 96},
    {"virtual_storage_policy.ovirt", 97},
    {"datastore.ovirt", 98},
    {"virtual_engine.ovirt", 99},
    {"virtual_machine.veil", 110},
    {"virtual_host.veil", 111},
    {"virtual_cluster.veil", 112},
    {"virtual_data_center.veil", 113},
    {"virtual_engine.veil", 114},
    {"virtual_appliance.veil", 115},
    {"virtual_network.veil", 116},
    {"nas_device.synology", 130},
    {"virtual_machine.azure", 147},
    {"virtual_appliance.azure", 148},
    {"virtual_appliance.morpheus", 170},
    {"virtual_machine.morpheus", 173},
    {"virtual_host.morpheus", 174},
    {"virtual_cluster.morpheus", 175},
    {"virtual_data_center.morpheus", 176},
    {"virtual_engine.morpheus", 177},
    {"virtual_network.morpheus", 178},
    {"datastore.morpheus", 179},
    {"virtual_appliance.nutanix", 180},
    {"virtual_machine.nutanix", 181},
    {"virtual_host.nutanix", 182},
    {"virtual_cluster.nutanix", 183},
    {"virtual_network.nutanix", 185},
    {"datastore.nutanix", 186},
    {"virtual_machine.proxmox", 190},
    {"virtual_host.proxmox", 191},
    {"virtual_cluster.proxmox", 192},
    {"virtual_network.proxmox", 193},
    {"datastore.proxmox", 194},
});

// The instance types of virtualization objects, whose resource type comes from their subtype.
const std::set<uint32_t> ResourceVirtualizationTypes = {4,  5,  7,  8,  9,  10, 11, 12,
                                                        13, 15, 16, 17, 27, 28, 29, 30};
// Instance types with one resource type whatever their parameters.
const std::unordered_map<uint32_t, uint32_t> ResourceDirectTypes = {
    {6, 39}, {14, 33}, {19, 38}, {21, 37}, {22, 40}, {23, 41}, {25, 35}, {26, 34}};

// The instance types that GetResourceType tests one by one. Types 20, 24 and 31 are in neither
// collection above, so without their own tests they would end as 0.
constexpr uint32_t ResourceMachineType = 1;
constexpr uint32_t ResourceVirtualMachineType = 4;
constexpr uint32_t ResourceMssqlDatabaseType = 20;
constexpr uint32_t ResourceExchangeMailboxType = 24;
constexpr uint32_t ResourceNasDeviceType = 31;

// Parameter keys and values are compared exactly as written here, so a flag holding "true" instead
// of "1" counts as not set.
const Common::String ResourceSubtypeParameter = u"Type";
const Common::String ResourceHypervisorReplicaParameter = u"IsHypervisorReplica";
const Common::String ResourceExchangeVersionParameter = u"ExchangeServerVersion";
const Common::String ResourceSystemDatabaseParameter = u"SqlServerDatabaseIsSystem";
const Common::String ResourceOnlineExchangeVersion = u"Online";
const Common::String ResourceFlagSet = u"1";
// Applies only when "Type" is absent. Types 27 to 30 have no "vmwesx" row, so without a subtype
// they end as 0.
const Common::String ResourceDefaultVirtualizationSubtype = u"vmwesx";
const Common::String ResourceDefaultNasSubtype = u"synology";

// Whether the first parameter of the key holds exactly the value.
bool ResourceParameterIs(const InstanceParametersMap& parameters, const Common::String& key,
                         const Common::String& value) {
    // With several equal keys, find returns the first one in insertion order, so later values are
    // ignored. A missing key counts as a mismatch, not as an error.
    const auto found = parameters.find(key);
    return found != parameters.end() && found->second == value;
}

// The caller passes its own line tag, so the error points at the check that failed rather than at
// this helper.
[[noreturn]] void ThrowInvalidResourceName(const std::string& message, Common::LineTag tag) {
    Common::ThrowError(Common::Error(ErrorInvalidResourceTypeName, message.c_str(), tag));
}

}  // namespace

// Example: type 4 with "Type" = "mshyperv" becomes "virtual_machine.mshyperv", which is 17;
// without "Type" and with the default "vmwesx" it becomes "virtual_machine.vmwesx", which is 10.
ResourceTypes FormatResourceTypeFromSubtype(uint32_t type, const InstanceParametersMap& parameters,
                                            const Common::String& defaultSubtype) {
    // equal_range keeps insertion order among equal keys, so find gives the first "Type" added.
    const auto subtypeEntry = parameters.find(ResourceSubtypeParameter);
    // Both branches are existing strings, so the reference copies nothing. A "Type" that is
    // present but empty does not fall back to the default: it yields "virtual_machine." for type
    // 4, which has no row.
    const Common::String& subtype =
        subtypeEntry != parameters.end() ? subtypeEntry->second : defaultSubtype;
    // The number is printed as signed in the error below, so 4294967295 appears as -1.
    const std::string* typeName = InstanceTypeNames.FindText(type);
    if (!typeName)
        ThrowInvalidResourceName(std::string("Invalid ") + InstanceTypeNames.GetName() + " " +
                                     std::to_string(static_cast<int32_t>(type)),
                                 COMMON_LINE_TAG);
    // The table holds narrow strings, hence the conversion of the subtype to UTF-8 before the
    // lookup.
    const std::string name =
        Common::FormatPlaceholdersNarrow("{0}.{1}", *typeName, Common::ToUtf8(subtype));
    // Both halves can be valid and the pair still missing: "virtual_folder" and "kvm" each occur
    // in the table, "virtual_folder.kvm" does not.
    const uint32_t* value = ResourceTypeNames.FindValue(name);
    if (!value)
        ThrowInvalidResourceName(
            std::string("Invalid ") + ResourceTypeNames.GetName() + " name " + name,
            COMMON_LINE_TAG);
    return static_cast<ResourceTypes>(*value);
}

// The tests work on disjoint sets of types, so a new type must be added to exactly one of them;
// otherwise the earlier test wins.
ResourceTypes GetResourceType(uint32_t type, const InstanceParametersMap& parameters,
                              bool bootable) {
    // Only the name lookup is expected to throw here, and only Common::Error is turned into 0;
    // exceptions of other kinds, such as a failed allocation, pass through to the caller.
    try {
        // 44 is the row "bootable_media" and 1 the row "machine". For other types the flag is not
        // looked at.
        if (type == ResourceMachineType)
            return static_cast<ResourceTypes>(bootable ? 44 : 1);
        // Has its own default subtype, so a device without "Type" becomes "nas_device.synology",
        // which is 130.
        if (type == ResourceNasDeviceType)
            return FormatResourceTypeFromSubtype(type, parameters, ResourceDefaultNasSubtype);
        if (ResourceVirtualizationTypes.count(type)) {
            // The replica flag goes before the subtype: a virtual machine with
            // "IsHypervisorReplica" = "1" and "Type" = "mshyperv" gives 57, not 17.
            if (type == ResourceVirtualMachineType &&
                ResourceParameterIs(parameters, ResourceHypervisorReplicaParameter, ResourceFlagSet))
                return static_cast<ResourceTypes>(57);
            return FormatResourceTypeFromSubtype(type, parameters, ResourceDefaultVirtualizationSubtype);
        }
        // 43 is the Office 365 mailbox and 42 the Exchange one, which also covers a missing
        // version parameter.
        if (type == ResourceExchangeMailboxType)
            return static_cast<ResourceTypes>(
                ResourceParameterIs(parameters, ResourceExchangeVersionParameter, ResourceOnlineExchangeVersion)
                    ? 43
                    : 42);
        // 45 is a system database and 36 an ordinary one; a missing flag gives 36.
        if (type == ResourceMssqlDatabaseType)
            return static_cast<ResourceTypes>(
                ResourceParameterIs(parameters, ResourceSystemDatabaseParameter, ResourceFlagSet) ? 45 : 36);
        // The last stop for a type no test above took. Type 19 gives 38, while an unlisted type
        // such as 18 gives 0 without an error or a log entry.
        const auto direct = ResourceDirectTypes.find(type);
        return static_cast<ResourceTypes>(direct == ResourceDirectTypes.end() ? 0
                                                                               : direct->second);
    } catch (const Common::Error& error) {
        // The caller sees only the 0, so this log entry is the one place that tells which type or
        // name failed.
        Logging::DefaultTracerRecord* log = Logging::GetDefaultTracer();
        log->WriteError(log,
                        Logging::SourceLocation(__FILE__,
                                                "GroupManagement::ResourceTypes "
                                                "GroupManagement::GetResourceType(dword, const "
                                                "InstanceParametersMap&, bool)",
                                                __LINE__),
                        nullptr, 4, error);
        return ResourceTypeNone;
    }
}

}  // namespace GroupManagement

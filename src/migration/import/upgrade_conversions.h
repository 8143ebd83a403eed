#pragma once
// How the import converts the objects of a previous-generation data package for the current
// server, one object at a time: machines (agents), instances, groups, protection plans and
// centralized vaults. Each conversion changes the object in place through its handle and answers
// whether the object is to be written; it traces what it decides to the tracer (skips and imports
// as verbose lines, the previous management server's own machine as an error line). A property
// of the wrong value kind throws Common::Error 0x00FA0018 "Failed to convert unit at '{0}'",
// which ends the handling of that object only. Everything runs on the caller's thread.
#include "common/guid.h"
#include "dml/api/synchronous_data_store.h"
#include "migration/tool/tracer.h"
#include "por/unit/mutable_unit.h"

#include <set>

namespace Dml::Migration {

// Removes the run-time properties of the machine's "Info" ("AvailableFeatures",
// "CentralizedInfo", "DisksHealth", "ExpiredLicenses", "FactorySettingsAvailable",
// "LicenseCheckFailed", "ManagerInfos", "Settings", "Transition"); the rest of "Info" stays. A
// missing property, or a machine without "Info", is no error.
void RemoveRuntimeInfo(Por::Unit& machine);

namespace Upgrade {

// The class names the converted groups and plans get.
inline constexpr const char16_t* UpgradedGroupClass = u"GroupFromKrvForUpgradeFromVornic11";
inline constexpr const char16_t* UpgradedPlanClass = u"PlanFromKrvForUpgradeFromVornic11";

// The instances that are never imported, and the groups that are never imported.
const std::set<Common::Guid>& GetDeprecatedInstanceIds();
const std::set<Common::Guid>& GetSkippedGroupIds();

// A machine of "Info"."Role" 1 (the previous management server) is left out with the error line
// "Skipping KRV machine: '<ID>'"; any other loses its run-time information and gets "Status" 1.
bool ConvertAgent(Por::Unit& machine, Tracer& tracer);

// A deprecated instance is left out. Any other gets "Availability" 1, "State" 0 and
// "BackupState" 0 and, as "HostInfo", the "Info" of its machine (the machine whose "ID" is the
// instance's "HostID", read from the source without its run-time information) with the
// machine's distinct agent identities as the "Searchable" array "InstalledAgents". An instance
// whose machine cannot be resolved is left out with a verbose line giving the reason.
bool ConvertInstance(Por::Unit& instance, const std::set<Common::Guid>& deprecatedIds,
                     const Dml::SynchronousDataStore& source, Tracer& tracer);

// A group in the skipped set is left out; any other loses every "Is" trait and becomes of class
// UpgradedGroupClass, its "ID" a primary key of that type.
bool ConvertGroup(Por::Unit& group, const std::set<Common::Guid>& skippedIds, Tracer& tracer);

// Only a centralized plan ("Origin" 2) is imported: it loses every "Is" trait and becomes of
// class UpgradedPlanClass, its key unchanged.
bool ConvertProtectionPlan(Por::Unit& plan, Tracer& tracer);

// Centralized vaults are imported unchanged; only traced.
bool ConvertCentralizedLocation(Por::Unit& location, Tracer& tracer);

}  // namespace Upgrade
}  // namespace Dml::Migration

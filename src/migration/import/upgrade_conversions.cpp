/*
 * Rewrites one object at a time in place and answers whether it should be written. An agent, group
 * or plan to be left out is recognised before anything in it is changed, while an instance has
 * already been changed when its machine lookup fails. The conversions keep no state between calls:
 * the two ID sets are built once and come in through the caller, and only the instance conversion
 * reads from a data store. It does so to embed a cleaned copy of the hosting machine's "Info",
 * using the same clean-up that imported machines get.
 */
#include "migration/import/upgrade_conversions.h"

#include "common/error_text.h"
#include "common/format.h"
#include "migration/copy/value_constraints.h"
#include "por/unit/key_marks.h"
#include "por/utilities/property_trait_utils.h"

namespace Dml::Migration {
namespace {

// Direct children of "Info". A name added here disappears from imported machines and also from the
// "HostInfo" of instances, because ConvertAgent and ResolveUpgradeAgent both go through
// RemoveRuntimeInfo.
const char* const UpgradeRuntimeInfoNames[] = {
    "AvailableFeatures",
    "CentralizedInfo",
    "DisksHealth",
    "ExpiredLicenses",
    "FactorySettingsAvailable",
    "LicenseCheckFailed",
    "ManagerInfos",
    "Settings",
    "Transition",
};

// Typed reads with the default for a missing property; another kind throws 0x00FA0018.
Common::Guid ReadUpgradeGuid(const Por::ConstUnit& unit) {
    return unit.IsValid() ? Por::Util::GetValue<Common::Guid>(unit) : Common::Guid{};
}
Common::String ReadUpgradeText(const Por::ConstUnit& unit) {
    return unit.IsValid() ? Por::Util::GetValue<Common::String>(unit) : Common::String();
}
uint32_t ReadUpgradeNumber(const Por::ConstUnit& unit) {
    return unit.IsValid() ? Por::Util::GetValue<uint32_t>(unit) : 0;
}

Common::String UpgradeGuidText(const Common::Guid& id) {
    return Common::FromUtf8(Common::GuidToText(id));
}
// Besides trace texts this builds the index part of array paths in ResolveUpgradeAgent, so it has
// to stay plain decimal digits: index 3 gives ".3".
Common::String UpgradeNumberText(uint32_t number) {
    return Common::FromUtf8(std::to_string(number));
}

// Replaces the property (and its traits) by an unsigned 32-bit value.
void PutUpgradeNumber(Por::Unit& object, const char* name, uint32_t value) {
    // The value is made by the factory of the object it goes into, not by the default factory.
    Por::Construction::UnitPtr unit = object.GetFactory()->CreateUInt32(value);
    object.Child(name).PutUnit(unit);
}

// Drops every "Is" trait of the object, then gives it the one class.
void RetypeUpgradeObject(Por::Unit& object, const char16_t* className) {
    // The removal has to come first; done after ApplyConstraint it would drop the new class
    // together with the old ones.
    Por::Util::RemoveTrait(*object.ShareUnit(), Por::Title("Is"));
    Por::Detail::IsConstraint isClass{Common::String(className)};
    object.ApplyConstraint(&isClass);
}

// Serves to fill function-local statics, so the texts are parsed once and equal IDs collapse into
// one entry.
std::set<Common::Guid> MakeUpgradeIdSet(std::initializer_list<const char*> texts) {
    std::set<Common::Guid> ids;
    for (const char* text : texts) {
        Common::Guid id{};
        Common::TextToGuid(id, text);
        ids.insert(id);
    }
    return ids;
}

}  // namespace

void RemoveRuntimeInfo(Por::Unit& machine) {
    Por::Unit info = machine.Child("Info");
    // Covers a missing "Info" as well as one that is a plain value; neither has children to
    // remove.
    if (!info.IsComposite())
        return;
    for (const char* name : UpgradeRuntimeInfoNames)
        info.Child(name).Remove();
}

namespace Upgrade {

const std::set<Common::Guid>& GetDeprecatedInstanceIds() {
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold on to it.
    static const std::set<Common::Guid> ids = MakeUpgradeIdSet({
        "B7A68552-D940-4781-B4CD-95F178DA7B2C",
        "1052D468-8EA9-6C59-A0DB-9E56FC6A23C6",
        "E7F120F4-5479-4C91-AEA0-ACE049E8F4CC",
        "98259016-909E-48DD-A240-EE97209F545C",
        "ADFC498F-C6A4-AF0B-0476-277362346360",
        "03770D6F-759B-4F9E-B468-78900229861D",
    });
    return ids;
}

const std::set<Common::Guid>& GetSkippedGroupIds() {
    static const std::set<Common::Guid> ids = MakeUpgradeIdSet({
        "00000000-0000-0000-0000-111111111111",
        "7C2057CC-8D32-40CA-9B83-4A8E73078F7F",
        "2AD66DA1-1554-45EC-BE7F-5E8E7BEBE2CA",
        "9D8CD6CC-812C-4719-920B-65182440B9F2",
        "B5AEC5AE-B6D9-4987-9DB5-82152B36A9F2",
    });
    return ids;
}

bool ConvertAgent(Por::Unit& machine, Tracer& tracer) {
    const Por::ConstUnit role = machine.Child("Info").Child("Role");
    // A machine without "Role" counts as an ordinary agent. For role 1 the method returns before
    // the clean-up, so the object stays as it was read.
    if (role.IsValid() && Por::Util::GetValue<uint32_t>(role) == 1) {
        tracer.TraceError(Common::FormatPlaceholders(
            u"Skipping KRV machine: '{0}'", UpgradeGuidText(ReadUpgradeGuid(machine.Child("ID")))));
        return false;
    }
    const Common::Guid id = ReadUpgradeGuid(machine.Child("ID"));
    RemoveRuntimeInfo(machine);
    PutUpgradeNumber(machine, "Status", 1);
    // "Name" can still be read after the clean-up because it is not among the removed run-time
    // names.
    tracer.TraceVerbose(Common::FormatPlaceholders(
        u"Importing agent: '{0}', '{1}'", ReadUpgradeText(machine.Child("Info").Child("Name")),
        UpgradeGuidText(id)));
    return true;
}

namespace {

// Reads the instance's machine from the source and copies its host information into the
// instance; false when the instance has no host. Throws what the read or the copy raises.
bool ResolveUpgradeAgent(Por::Unit& instance, const Dml::SynchronousDataStore& source,
                         Tracer& tracer) {
    const Common::Guid hostId = ReadUpgradeGuid(instance.Child("HostID"));
    const Common::Guid id = ReadUpgradeGuid(instance.Child("ID"));
    const Common::String fullPath = ReadUpgradeText(instance.Child("FullPath"));
    tracer.TraceVerbose(
        Common::FormatPlaceholders(u"Resolving agent for instance '{0}' ('{1}'): '{2}'", fullPath,
                                   UpgradeGuidText(id), UpgradeGuidText(hostId)));
    // ReadUpgradeGuid turns a missing "HostID" into the zero GUID, so this one test catches both
    // an absent and an explicitly zero host, and no store read is spent on either.
    if (hostId == Common::Guid{}) {
        tracer.TraceVerbose(Common::FormatPlaceholders(
            u"Can't resolve corresponding agent for instance '{0}' ('{1}'). Skipping.", fullPath,
            UpgradeGuidText(id)));
        return false;
    }

    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    // The pattern asks for class and ID together, so an object of another class with the same ID
    // does not match.
    Por::Unit pattern;
    Por::Detail::IsConstraint machineClass("MachineManagement::Machine");
    pattern.ApplyConstraint(&machineClass);
    Por::Construction::UnitPtr hostUnit = factory.CreateGuid(hostId);
    pattern.Child("ID").PutUnit(hostUnit);
    Por::Unit options(Por::CompositeUnit);
    Por::Construction::UnitPtr nil = factory.CreateNil();
    // The mask names "Info" alone, since nothing else of the machine is used below.
    options.Child("Mask").Child("Info").PutUnit(nil);

    Dml::ViewSpec spec;
    spec.Pattern = pattern.ShareUnit();
    spec.Options = options.ShareUnit();
    Por::Unit machine(source.ReadSingleOrNone(Core::EntryPoint(COMMON_LINE_TAG), spec));
    // Has to run before the copy into "HostInfo", or the run-time properties would travel into the
    // instance.
    RemoveRuntimeInfo(machine);
    const Por::ConstUnit info = machine.Child("Info");
    // Assigned as a whole before "InstalledAgents" is added below; in the opposite order this
    // assignment would replace the list.
    instance.Child("HostInfo").Assign(info);

    // Distinct identities in UTF-16 code-unit order; empty ones are left out.
    std::set<Common::String> agentIds;
    const Por::ConstUnit agents = info.Child("Agents");
    const uint64_t count = agents.GetArraySize();
    for (uint64_t index = 0; index < count; ++index) {
        const Common::String agentId = Por::Util::GetValue<Common::String>(
            agents.ChildByPath(u"." + UpgradeNumberText(static_cast<uint32_t>(index))).Child("Id"));
        // The set removes repeats and sorts: agents with the identities "b", "a", "" and "a" end
        // up as the two entries "a" and "b".
        if (!agentId.empty())
            agentIds.insert(agentId);
    }
    // The array and its strings become part of the instance, so they are made by its factory,
    // whereas the search pattern above used the default one.
    Por::Construction::UnitFactory& instanceFactory = *instance.GetFactory();
    Por::Unit installed(instanceFactory.CreateArray());
    for (const Common::String& agentId : agentIds)
        installed.GetArrayValue().PushBack(instanceFactory.CreateString(agentId));
    // Marked before the assignment, so the array already carries the mark when it enters
    // "HostInfo".
    Por::MarkSearchable(installed);
    instance.Child("HostInfo").Child("InstalledAgents").Assign(installed);
    return true;
}

}  // namespace

bool ConvertInstance(Por::Unit& instance, const std::set<Common::Guid>& deprecatedIds,
                     const Dml::SynchronousDataStore& source, Tracer& tracer) {
    // Tested first, so a deprecated instance costs no machine lookup and is not altered.
    if (deprecatedIds.count(ReadUpgradeGuid(instance.Child("ID"))) != 0) {
        tracer.TraceVerbose(Common::FormatPlaceholders(
            u"Skipping deprecated instance: '{0}'", ReadUpgradeText(instance.Child("FullPath"))));
        return false;
    }
    // These values are set before the machine is looked up. An instance rejected further down
    // therefore carries them too, which does not matter as long as the caller drops every object
    // answered with false.
    PutUpgradeNumber(instance, "Availability", 1);
    PutUpgradeNumber(instance, "State", 0);
    PutUpgradeNumber(instance, "BackupState", 0);
    // A Common::Error from the lookup, whether from the store or from a property of the wrong
    // kind, costs just this instance: it becomes a verbose line and a false answer instead of
    // reaching the caller. Exceptions of other types pass through.
    try {
        if (!ResolveUpgradeAgent(instance, source, tracer))
            return false;
    } catch (const Common::Error& error) {
        tracer.TraceVerbose(Common::FormatPlaceholders(
            u"Failed resolve agent info for instance '{0}' ('{1}'). Reason: {2}",
            ReadUpgradeText(instance.Child("FullPath")),
            UpgradeGuidText(ReadUpgradeGuid(instance.Child("ID"))), Common::ErrorToText16(error)));
        return false;
    }
    tracer.TraceVerbose(Common::FormatPlaceholders(
        u"Importing instance: '{0}' (Type: {1})", ReadUpgradeText(instance.Child("FullPath")),
        UpgradeNumberText(ReadUpgradeNumber(instance.Child("Type")))));
    return true;
}

bool ConvertGroup(Por::Unit& group, const std::set<Common::Guid>& skippedIds, Tracer& tracer) {
    // Read before the retyping and kept, because the new primary key below is built from this
    // value.
    const Common::Guid id = ReadUpgradeGuid(group.Child("ID"));
    if (skippedIds.count(id) != 0) {
        tracer.TraceVerbose(Common::FormatPlaceholders(u"Skipping group: '{0}', '{1}'",
                                                       ReadUpgradeText(group.Child("Name")),
                                                       UpgradeGuidText(id)));
        return false;
    }
    const uint32_t type = ReadUpgradeNumber(group.Child("Type"));
    tracer.TraceVerbose(Common::FormatPlaceholders(u"Importing group: '{0}' (Type: {1})",
                                                   ReadUpgradeText(group.Child("Name")),
                                                   UpgradeNumberText(type)));
    RetypeUpgradeObject(group, UpgradedGroupClass);
    // The key becomes a fresh GUID unit carrying only "Type" and "PrimaryKey".
    const std::string keyType = Common::ToUtf8(UpgradedGroupClass);
    // The key takes a raw character pointer, so keyType is a named variable that outlives the
    // ApplyConstraint call; a temporary string would be gone by then.
    Por::Detail::PKMaker<Common::Guid> key(id, keyType.c_str());
    Por::Unit keyHandle = group.Child("ID");
    keyHandle.ApplyConstraint(&key);
    return true;
}

bool ConvertProtectionPlan(Por::Unit& plan, Tracer& tracer) {
    const Common::Guid id = ReadUpgradeGuid(plan.Child("ID"));
    const Por::ConstUnit origin = plan.Child("Origin");
    // A plan without "Origin" is treated like one of another origin: 2 is imported, while 1 or a
    // missing value is skipped and leaves the plan unchanged.
    if (origin.IsValid() && Por::Util::GetValue<uint32_t>(origin) == 2) {
        // Unlike ConvertGroup, this leaves "ID" alone, so the plan keeps the key it was read with.
        RetypeUpgradeObject(plan, UpgradedPlanClass);
        tracer.TraceVerbose(Common::FormatPlaceholders(u"Importing protection plan: '{0}', '{1}'",
                                                       ReadUpgradeText(plan.Child("Name")),
                                                       UpgradeGuidText(id)));
        return true;
    }
    tracer.TraceVerbose(Common::FormatPlaceholders(
        u"Skipping non-centralized protection plan: '{0}'", UpgradeGuidText(id)));
    return false;
}

bool ConvertCentralizedLocation(Por::Unit& location, Tracer& tracer) {
    // The value is needed for the trace alone, yet a "Type" or "Name" of another kind throws here
    // and so keeps the vault from being answered with true.
    const uint32_t type = ReadUpgradeNumber(location.Child("Type"));
    tracer.TraceVerbose(Common::FormatPlaceholders(
        u"Importing centralized vault: '{0}' (Type: {1})", ReadUpgradeText(location.Child("Name")),
        UpgradeNumberText(type)));
    return true;
}

}  // namespace Upgrade
}  // namespace Dml::Migration

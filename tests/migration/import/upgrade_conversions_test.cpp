/*
 * Checks the conversions that decide, object by object, what the import takes over from the
 * package. Each converter edits the object in place, returns whether to import it and traces its
 * decision; the instance converter also looks up the host machine in the source store. Most
 * converters are driven by tables of cases that compare the answer, the whole object afterwards
 * and the exact lines traced. A property of the wrong kind normally makes the conversion throw,
 * but trouble in resolving an instance's host is traced and the instance left out.
 */
#include "migration/import/upgrade_conversions.h"

#include "por/unit/unit_builders.h"
#include "migration/import/recording_tracer.h"
#include "support/dml_stand_ins.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace UpgradeTest {

using namespace PorTest;
namespace Upgrade = Dml::Migration::Upgrade;

UnitPtr Key(UnitPtr unit) {
    return WithTrait(std::move(unit), "PrimaryKey", Nil());
}
// The group and plan tests apply this twice, to give an object a second class name on top of its
// own. The converted object has to carry the new class alone.
UnitPtr Typed(UnitPtr object, const char16_t* className) {
    return WithTrait(std::move(object), "Is", Str(className));
}
UnitPtr GuidOf(const char* text) {
    Common::Guid id{};
    Common::TextToGuid(id, text);
    return Factory().CreateGuid(id);
}

// Written in upper case because the expected lines contain this text as it stands, and the
// converters trace GUIDs in upper case.
const char* const MachineId = "6A1B2C3D-0000-4000-8000-00000000000A";
// Names a second machine and also serves as the ID of the instance under test, which lets a test
// notice a lookup made with the wrong ID.
const char* const OtherId = "6A1B2C3D-0000-4000-8000-00000000000B";

// A machine's "Info" with every run-time property, and the same "Info" as the import keeps it.
UnitPtr FullInfo(UnitPtr role, UnitPtr agents) {
    // The first nine properties are the run-time ones, from "AvailableFeatures" to "Transition".
    // What follows them has to stay in step with KeptInfo, since the tests compare complete dumps.
    // A null role leaves "Role" out.
    UnitPtr info = Comp("AvailableFeatures", U32(1), "CentralizedInfo", Comp("x", U32(1)),
                        "DisksHealth", Arr(), "ExpiredLicenses", Arr(Str(u"l")),
                        "FactorySettingsAvailable", Bool(true), "LicenseCheckFailed", Bool(false),
                        "ManagerInfos", Arr(), "Settings", Comp(), "Transition", U32(3), "Name",
                        Str(u"host-a"), "OS", Comp("OSCaps", U32(1)), "Agents", std::move(agents));
    if (role)
        CompositeOf(*info).Set(Factory().CreateProperty(Por::Title("Role"), std::move(role)));
    return info;
}
UnitPtr KeptInfo(UnitPtr role, UnitPtr agents) {
    // FullInfo without its nine run-time properties. "Role" is again added last, and only when
    // given.
    UnitPtr info =
        Comp("Name", Str(u"host-a"), "OS", Comp("OSCaps", U32(1)), "Agents", std::move(agents));
    if (role)
        CompositeOf(*info).Set(Factory().CreateProperty(Por::Title("Role"), std::move(role)));
    return info;
}
UnitPtr Agents(std::initializer_list<const char16_t*> ids) {
    UnitPtr agents = Arr();
    // A null id makes an entry that has no "Id" at all; an empty text makes an entry whose "Id" is
    // empty.
    for (const char16_t* id : ids)
        ArrayOf(*agents).PushBack(id ? Comp("Id", Str(id)) : Comp("Version", U32(1)));
    return agents;
}
// The "ID" carries the primary key trait, so machines put into the source store need different
// IDs. A null info leaves "Info" out.
UnitPtr MachineObject(const char* id, UnitPtr info) {
    UnitPtr machine = Comp("ID", Key(GuidOf(id)), "DmlTimeStamp", Factory().CreateInt64(5));
    if (info)
        CompositeOf(*machine).Set(Factory().CreateProperty(Por::Title("Info"), std::move(info)));
    return Typed(std::move(machine), u"MachineManagement::Machine");
}

std::string DumpOf(const Por::ConstUnit& unit) {
    return Common::ToUtf8(unit.ToText());
}

// Removal works inside "Info" only: the machine's own "Name" stays, and so do "Name", "OS",
// "Agents" and "Role" within "Info". The three calls cover all nine properties, a partial set and
// a machine without "Info".
TEST(UpgradeRuntimeInfo, RemovesTheNineRunTimePropertiesOnly) {
    Por::Unit machine(Comp("Info", FullInfo(U32(2), Agents({u"a"})), "Name", Str(u"top")));
    Dml::Migration::RemoveRuntimeInfo(machine);
    EXPECT_EQ(DumpOf(machine),
              Dump(*Comp("Info", KeptInfo(U32(2), Agents({u"a"})), "Name", Str(u"top"))));
    // Some missing, or no "Info" at all: no error.
    Por::Unit partial(Comp("Info", Comp("Settings", U32(1), "Name", Str(u"n"))));
    Dml::Migration::RemoveRuntimeInfo(partial);
    EXPECT_EQ(DumpOf(partial), Dump(*Comp("Info", Comp("Name", Str(u"n")))));
    Por::Unit bare(Comp("ID", U32(1)));
    Dml::Migration::RemoveRuntimeInfo(bare);
    EXPECT_EQ(DumpOf(bare), Dump(*Comp("ID", U32(1))));
}

// One case of a conversion: the object, the answer, the object afterwards (null: unchanged)
// and the lines traced.
struct ConversionCase {
    const char* Name;
    // A function and not a unit, because the converter edits its object in place and the runner
    // may need an untouched second one to compare with.
    std::function<UnitPtr()> Object;
    bool Accepted;
    std::function<UnitPtr()> Expected;
    // The complete list of expected lines, level prefix included; an extra line fails the case
    // just as a missing one does.
    std::vector<std::string> Lines;
};

void RunConversionCases(const std::vector<ConversionCase>& cases,
                        const std::function<bool(Por::Unit&, RecordingTracer&)>& convert) {
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Por::Unit object(c.Object());
        RecordingTracer tracer;
        EXPECT_EQ(convert(object, tracer), c.Accepted);
        // Without Expected the object is built anew and compared with the converted one, so a
        // refused object is also shown to be unmodified.
        EXPECT_EQ(DumpOf(object), Dump(*(c.Expected ? c.Expected() : c.Object())));
        EXPECT_EQ(tracer.Lines, c.Lines);
    }
}

// Role 1 alone is refused, with an error line and the object left as it was. Roles 0 and 2 and a
// missing role are all imported: the run-time properties go and "Status" becomes 1.
TEST(UpgradeAgents, ConvertsEveryMachineButThePreviousServer) {
    const std::string imported =
        std::string("VERBOSE: Importing agent: 'host-a', '") + MachineId + "'";
    const auto converted = [](UnitPtr role) {
        UnitPtr machine = MachineObject(MachineId, KeptInfo(std::move(role), Agents({u"a"})));
        // Every accepted machine ends with a plain "Status" of 1, whatever it had before.
        CompositeOf(*machine).Set(Factory().CreateProperty(Por::Title("Status"), U32(1)));
        return machine;
    };
    const std::vector<ConversionCase> cases = {
        {"role 1",
         [] { return MachineObject(MachineId, FullInfo(U32(1), Agents({u"a"}))); },
         false,
         nullptr,
         {std::string("ERROR: Skipping KRV machine: '") + MachineId + "'"}},
        {"role 0",
         [] { return MachineObject(MachineId, FullInfo(U32(0), Agents({u"a"}))); },
         true,
         [&] { return converted(U32(0)); },
         {imported}},
        {"role 2",
         [] { return MachineObject(MachineId, FullInfo(U32(2), Agents({u"a"}))); },
         true,
         [&] { return converted(U32(2)); },
         {imported}},
        {"no role, an old status with traits",
         [] {
             // The old status is 7 and carries a trait. The expected object has a bare 1, so the
             // property has to be replaced whole and not just given a new value.
             UnitPtr machine = MachineObject(MachineId, FullInfo(nullptr, Agents({u"a"})));
             CompositeOf(*machine).Set(Factory().CreateProperty(
                 Por::Title("Status"), WithTrait(U32(7), "Searchable", Nil())));
             return machine;
         },
         true,
         [&] { return converted(nullptr); },
         {imported}},
        {"no name, no ID",
         [] {
             // Missing texts and IDs do not stop the conversion: the line shows an empty name and
             // the zero GUID, and "Status" is still added.
             return Typed(Comp("DmlTimeStamp", Factory().CreateInt64(1), "Info", Comp()),
                          u"MachineManagement::Machine");
         },
         true,
         [] {
             return Typed(
                 Comp("DmlTimeStamp", Factory().CreateInt64(1), "Info", Comp(), "Status", U32(1)),
                 u"MachineManagement::Machine");
         },
         {"VERBOSE: Importing agent: '', '00000000-0000-0000-0000-000000000000'"}},
    };
    RunConversionCases(cases, [](Por::Unit& object, RecordingTracer& tracer) {
        return Upgrade::ConvertAgent(object, tracer);
    });
}

// Absent properties are tolerated, but one of the wrong kind throws, and the message names its
// path within the object. The objects here hold little more than the wrong property and have no
// class, so the failure comes from that property alone.
TEST(UpgradeConversions, APropertyOfTheWrongKindFailsThatObject) {
    struct Case {
        const char* Name;
        std::function<UnitPtr()> Object;
        std::function<bool(Por::Unit&, RecordingTracer&)> Convert;
        const char* Path;
    };
    TestSupport::ObjectStoreStandIn source(TestSupport::Completion::InCall);
    const Dml::SynchronousDataStore sourceData(static_cast<Dml::PostOffice*>(&source),
                                               Por::GetDefaultUnitFactory());
    const std::vector<Case> cases = {
        {"agent role as text", [] { return Comp("Info", Comp("Role", Str(u"1"))); },
         [](Por::Unit& o, RecordingTracer& t) { return Upgrade::ConvertAgent(o, t); },
         ".Info.Role"},
        {"agent name as number", [] { return Comp("Info", Comp("Name", U32(1))); },
         [](Por::Unit& o, RecordingTracer& t) { return Upgrade::ConvertAgent(o, t); },
         ".Info.Name"},
        {"instance ID as text", [] { return Comp("ID", Str(u"x")); },
         [&](Por::Unit& o, RecordingTracer& t) {
             return Upgrade::ConvertInstance(o, Upgrade::GetDeprecatedInstanceIds(), sourceData, t);
         },
         ".ID"},
        {"group type as text", [] { return Comp("Type", Str(u"x")); },
         [](Por::Unit& o, RecordingTracer& t) {
             return Upgrade::ConvertGroup(o, Upgrade::GetSkippedGroupIds(), t);
         },
         ".Type"},
        {"plan origin as text", [] { return Comp("Origin", Str(u"2")); },
         [](Por::Unit& o, RecordingTracer& t) { return Upgrade::ConvertProtectionPlan(o, t); },
         ".Origin"},
        {"vault name as GUID", [] { return Comp("Name", Guid(1)); },
         [](Por::Unit& o, RecordingTracer& t) { return Upgrade::ConvertCentralizedLocation(o, t); },
         ".Name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Por::Unit object(c.Object());
        RecordingTracer tracer;
        const Common::Error error = CatchError([&] { c.Convert(object, tracer); });
        EXPECT_EQ(error.GetCode(), 0x00FA0018u);
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()),
                  std::string("Failed to convert unit at '") + c.Path + "'");
    }
}

// Source plays the package's data and must hold the host machines before Convert is called. Tracer
// collects over all calls in a test, so tests that convert in a loop clear its lines first.
class UpgradeInstances : public ::testing::Test {
protected:
    bool Convert(Por::Unit& instance) {
        // Built anew for each call on top of Source, which keeps the objects.
        const Dml::SynchronousDataStore sourceData(static_cast<Dml::PostOffice*>(&Source),
                                                   Por::GetDefaultUnitFactory());
        return Upgrade::ConvertInstance(instance, Upgrade::GetDeprecatedInstanceIds(), sourceData,
                                        Tracer);
    }

    static UnitPtr Instance(UnitPtr id, UnitPtr host) {
        // "State" 9 and the "Old" entry in "HostInfo" are there to be overwritten; leftovers would
        // show in the dump. "FullPath" is the name by which the traced lines call the instance. A
        // null host leaves "HostID" out.
        UnitPtr instance =
            Comp("ID", Key(std::move(id)), "FullPath", Str(u"/srv/db"), "Type", U32(4), "State",
                 U32(9), "HostInfo", Comp("Old", U32(1)), "DmlTimeStamp", Factory().CreateInt64(3));
        if (host)
            CompositeOf(*instance).Set(
                Factory().CreateProperty(Por::Title("HostID"), std::move(host)));
        return Typed(std::move(instance), u"InstanceManagement::Instance");
    }

    TestSupport::ObjectStoreStandIn Source{TestSupport::Completion::InCall};
    RecordingTracer Tracer;
};

// The machine's agents B, A, B and an empty one become "InstalledAgents" A, B: sorted, without the
// duplicate and without the empty entry. The copied "Agents" list itself keeps all four.
TEST_F(UpgradeInstances, TakesHostInformationAndDistinctAgentsFromTheMachine) {
    Source.Put(*MachineObject(MachineId, FullInfo(U32(0), Agents({u"B", u"A", u"B", u""}))));
    // This machine has the same ID as the instance. If the lookup used the instance's "ID" in
    // place of its "HostID", agent C would turn up in the result.
    Source.Put(*MachineObject(OtherId, FullInfo(U32(0), Agents({u"C"}))));
    Por::Unit instance(Instance(GuidOf(OtherId), GuidOf(MachineId)));
    ASSERT_TRUE(Convert(instance)) << Tracer.Lines.size();

    // The host information replaces the old "HostInfo" as a whole, and the machine's run-time
    // properties are not carried over.
    UnitPtr hostInfo = KeptInfo(U32(0), Agents({u"B", u"A", u"B", u""}));
    CompositeOf(*hostInfo).Set(Factory().CreateProperty(
        Por::Title("InstalledAgents"), WithTrait(Arr(Str(u"A"), Str(u"B")), "Searchable", Nil())));
    UnitPtr expected = Instance(GuidOf(OtherId), GuidOf(MachineId));
    // "State" goes from 9 to 0, and the other two properties are added.
    for (auto [name, value] : {std::pair{"Availability", 1u}, {"State", 0u}, {"BackupState", 0u}})
        CompositeOf(*expected).Set(Factory().CreateProperty(Por::Title(name), U32(value)));
    CompositeOf(*expected).Set(
        Factory().CreateProperty(Por::Title("HostInfo"), std::move(hostInfo)));
    EXPECT_EQ(DumpOf(instance), Dump(*expected));
    EXPECT_EQ(Tracer.Lines, (std::vector<std::string>{
                                std::string("VERBOSE: Resolving agent for instance '/srv/db' ('") +
                                    OtherId + "'): '" + MachineId + "'",
                                "VERBOSE: Importing instance: '/srv/db' (Type: 4)"}));
}

// An empty "Agents" list counts as resolved: the instance is imported with an empty searchable
// array. This differs from a list that cannot be reached, for which the instance is left out.
TEST_F(UpgradeInstances, EmptyAgentListGivesEmptyInstalledAgents) {
    Source.Put(*MachineObject(MachineId, Comp("Agents", Arr())));
    Por::Unit instance(Instance(GuidOf(OtherId), GuidOf(MachineId)));
    ASSERT_TRUE(Convert(instance));
    EXPECT_EQ(
        DumpOf(instance.Child("HostInfo")),
        Dump(*Comp("Agents", Arr(), "InstalledAgents", WithTrait(Arr(), "Searchable", Nil()))));
}

// In each case Convert returns false and does not throw, even when the cause is a property of the
// wrong kind. The reason is to be found in the last traced line.
TEST_F(UpgradeInstances, LeavesOutWhatCannotBeResolved) {
    // Two machines answering the same "ID" (kept under other keys).
    const auto twin = [](uint32_t n) {
        // The primary key is put on "Key" here, so two machines with the same "ID" can be in the
        // store together and the lookup by "ID" finds both.
        return Typed(
            Comp("Key", Key(Guid(n)), "ID", GuidOf(OtherId), "Info", Comp("Agents", Arr())),
            u"MachineManagement::Machine");
    };
    Source.Put(*twin(1));
    Source.Put(*twin(2));
    Source.Put(*MachineObject(MachineId, Comp("Agents", Arr(Comp("Id", U32(5))))));
    const std::string instanceId = "6A1B2C3D-0000-4000-8000-0000000000C1";
    // Stops before the closing quote and bracket; each case adds those together with the host it
    // expects to see.
    const std::string resolving = "VERBOSE: Resolving agent for instance '/srv/db' ('" + instanceId;
    const std::string failed = "VERBOSE: Failed resolve agent info for instance '/srv/db' ('" +
                               instanceId + "'). Reason: ";
    struct Case {
        const char* Name;
        std::function<UnitPtr()> Host;  // null: no "HostID"
        // Empty when the conversion fails before it gets to this line, as with a host that is
        // text; the number of lines is then not checked.
        std::string Resolving;
        std::string Last;        // the last line starts so
        const char* ReasonPart;  // found in the last line, when given
    };
    // A missing "HostID" is traced as the zero GUID and has a closing line of its own. A machine
    // that is not found has no read error to report; it shows as a failed access to
    // '.Info.Agents'.
    const std::vector<Case> cases = {
        {"no host", nullptr, resolving + "'): '00000000-0000-0000-0000-000000000000'",
         "VERBOSE: Can't resolve corresponding agent for instance '/srv/db' ('" + instanceId +
             "'). Skipping.",
         nullptr},
        {"machine not in the package",
         [] { return GuidOf("6A1B2C3D-0000-4000-8000-00000000FFFF"); },
         resolving + "'): '6A1B2C3D-0000-4000-8000-00000000FFFF'", failed,
         "POR: Cannot access property by path '.Info.Agents'."},
        {"two machines", [] { return GuidOf(OtherId); }, resolving + "'): '" + OtherId + "'",
         failed, "More than one match found."},
        {"agent identity no text", [] { return GuidOf(MachineId); },
         resolving + "'): '" + MachineId + "'", failed,
         "Failed to convert unit at '.Info.Agents.0.Id'"},
        {"host as text", [] { return Str(u"h"); }, "", failed,
         "Failed to convert unit at '.HostID'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Tracer.Lines.clear();
        Por::Unit instance(Instance(GuidOf(instanceId.c_str()), c.Host ? c.Host() : nullptr));
        EXPECT_FALSE(Convert(instance));
        ASSERT_FALSE(Tracer.Lines.empty());
        if (!c.Resolving.empty()) {
            ASSERT_EQ(Tracer.Lines.size(), 2u);
            EXPECT_EQ(Tracer.Lines[0], c.Resolving);
        }
        // rfind with position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(Tracer.Lines.back().rfind(c.Last, 0), 0u) << Tracer.Lines.back();
        if (c.ReasonPart) {
            EXPECT_NE(Tracer.Lines.back().find(c.ReasonPart), std::string::npos)
                << Tracer.Lines.back();
        }
    }
}

// The list is checked before the host is resolved: no machine is in the source, yet the skip line
// is the only one traced. The instance has to stay untouched.
TEST_F(UpgradeInstances, DeprecatedInstancesAreNeverImported) {
    for (const Common::Guid& id : Upgrade::GetDeprecatedInstanceIds()) {
        Tracer.Lines.clear();
        Por::Unit instance(Instance(Factory().CreateGuid(id), GuidOf(MachineId)));
        const std::string before = DumpOf(instance);
        EXPECT_FALSE(Convert(instance));
        EXPECT_EQ(DumpOf(instance), before);
        EXPECT_EQ(Tracer.Lines,
                  std::vector<std::string>{"VERBOSE: Skipping deprecated instance: '/srv/db'"});
    }
    // Pins the size of the list, so adding or removing an entry has to be done here too.
    EXPECT_EQ(Upgrade::GetDeprecatedInstanceIds().size(), 6u);
    // The zero GUID, which stands for a missing ID in the traced lines, must not count as
    // deprecated.
    EXPECT_EQ(Upgrade::GetDeprecatedInstanceIds().count(Common::Guid{}), 0u);
}

// Imported groups and plans give up all their old class names for one that marks where they came
// from. Vaults are accepted as they are.
TEST(UpgradeGroupsAndPlans, RetypeWhatTheyImport) {
    const char* const id = "6A1B2C3D-0000-4000-8000-0000000000D1";
    const auto group = [&](UnitPtr key) {
        UnitPtr unit =
            Comp("Name", Str(u"g"), "Type", U32(2), "DmlTimeStamp", Factory().CreateInt64(1));
        if (key)
            CompositeOf(*unit).Set(Factory().CreateProperty(Por::Title("ID"), std::move(key)));
        return Typed(Typed(std::move(unit), u"GroupManagement::Group"), u"Extra::Group");
    };
    // A group's "ID" is retyped along with the group: it stays the primary key, and its "Type"
    // trait names the new class too.
    const auto retypedGroup = [&](UnitPtr key) {
        UnitPtr unit = Comp(
            "Name", Str(u"g"), "Type", U32(2), "DmlTimeStamp", Factory().CreateInt64(1), "ID",
            WithTrait(Key(std::move(key)), "Type", Str(u"GroupFromKrvForUpgradeFromVornic11")));
        return Typed(std::move(unit), u"GroupFromKrvForUpgradeFromVornic11");
    };
    // A group without an "ID" is still imported and receives the zero GUID as its key. The skipped
    // one is recognised by its "ID" and comes out unchanged.
    const std::vector<ConversionCase> groups = {
        {"ordinary, its key with other traits",
         [&] { return group(WithTrait(Key(GuidOf(id)), "Type", Str(u"GroupManagement::Group"))); },
         true,
         [&] { return retypedGroup(GuidOf(id)); },
         {"VERBOSE: Importing group: 'g' (Type: 2)"}},
        {"no ID",
         [&] { return group(nullptr); },
         true,
         [&] { return retypedGroup(Factory().CreateGuid(Common::Guid{})); },
         {"VERBOSE: Importing group: 'g' (Type: 2)"}},
        {"skipped",
         [&] { return group(Key(GuidOf("00000000-0000-0000-0000-111111111111"))); },
         false,
         nullptr,
         {"VERBOSE: Skipping group: 'g', '00000000-0000-0000-0000-111111111111'"}},
    };
    RunConversionCases(groups, [](Por::Unit& object, RecordingTracer& tracer) {
        return Upgrade::ConvertGroup(object, Upgrade::GetSkippedGroupIds(), tracer);
    });
    // Pins the number of skipped groups, as is done for the deprecated instances.
    EXPECT_EQ(Upgrade::GetSkippedGroupIds().size(), 5u);

    // A null origin leaves the property out, which the converter treats like any origin other than
    // 2.
    const auto plan = [&](UnitPtr origin) {
        UnitPtr unit = Comp("ID", Key(GuidOf(id)), "Name", Str(u"p"));
        if (origin)
            CompositeOf(*unit).Set(
                Factory().CreateProperty(Por::Title("Origin"), std::move(origin)));
        return Typed(Typed(std::move(unit), u"Dovo::Dto::ProtectionPlan"), u"Other");
    };
    const std::string skipped =
        std::string("VERBOSE: Skipping non-centralized protection plan: '") + id + "'";
    // Only origin 2 is imported. Origins 0 and 1 and a missing origin give the same skip line,
    // which shows the plan's ID and not its name.
    const std::vector<ConversionCase> plans = {
        {"origin 2",
         [&] { return plan(U32(2)); },
         true,
         [&] {
             // Unlike a group's, the plan's "ID" gets no "Type" trait; only the plan's own class
             // changes.
             return Typed(Comp("ID", Key(GuidOf(id)), "Name", Str(u"p"), "Origin", U32(2)),
                          u"PlanFromKrvForUpgradeFromVornic11");
         },
         {std::string("VERBOSE: Importing protection plan: 'p', '") + id + "'"}},
        {"origin 0", [&] { return plan(U32(0)); }, false, nullptr, {skipped}},
        {"origin 1", [&] { return plan(U32(1)); }, false, nullptr, {skipped}},
        {"no origin", [&] { return plan(nullptr); }, false, nullptr, {skipped}},
    };
    RunConversionCases(plans, [](Por::Unit& object, RecordingTracer& tracer) {
        return Upgrade::ConvertProtectionPlan(object, tracer);
    });

    // Null as the expected object means unchanged here, although these vaults are accepted. A
    // missing "Type" is traced as 0, and the second vault shows that "LocationID" is not needed
    // either.
    const std::vector<ConversionCase> vaults = {
        {"no type",
         [] { return Comp("LocationID", Key(Guid(4)), "Name", Str(u"v")); },
         true,
         nullptr,
         {"VERBOSE: Importing centralized vault: 'v' (Type: 0)"}},
        {"typed",
         [] { return Comp("Name", Str(u"w"), "Type", U32(3)); },
         true,
         nullptr,
         {"VERBOSE: Importing centralized vault: 'w' (Type: 3)"}},
    };
    RunConversionCases(vaults, [](Por::Unit& object, RecordingTracer& tracer) {
        return Upgrade::ConvertCentralizedLocation(object, tracer);
    });
}

}  // namespace UpgradeTest

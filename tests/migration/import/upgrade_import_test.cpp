// The upgrade import from a data package on SQLite into a target on SQLite, each served by a
// real core: the five handlers in order, conversions that fail one object only, the residential
// addresses reaching the imported instances, a second run that creates nothing, and a run killed
// in the middle that a rerun completes.
#include "migration/import/upgrade_import.h"

#include "dml/api/object_key.h"
#include "migration/file_core.h"
#include "migration/isolated_checks.h"
#include "migration/copy/value_constraints.h"
#include "por/unit/unit_builders.h"
#include "por/unit/vocabulary_unit_factory.h"
#include "migration/import/recording_tracer.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace UpgradeImportTest {

using namespace PorTest;

UnitPtr ImportKey(UnitPtr unit, const char16_t* className) {
    return WithTrait(WithTrait(std::move(unit), "PrimaryKey", Nil()), "Type", Str(className));
}
UnitPtr ImportGuid(uint32_t n) {
    Common::Guid id{};
    id.Data1 = 0x6A000000u + n;
    id.Data4[7] = 0x11;
    return Factory().CreateGuid(id);
}
std::string ImportGuidText(uint32_t n) {
    Common::Guid id{};
    id.Data1 = 0x6A000000u + n;
    id.Data4[7] = 0x11;
    return Common::GuidToText(id);
}
// An object of the class keyed by "ID", with the stamp and the other properties.
UnitPtr ImportObject(const char16_t* className, UnitPtr id, int64_t stamp, UnitPtr properties) {
    CompositeOf(*properties)
        .Set(Factory().CreateProperty(Por::Title("ID"), ImportKey(std::move(id), className)));
    CompositeOf(*properties)
        .Set(Factory().CreateProperty(Por::Title("DmlTimeStamp"), Factory().CreateInt64(stamp)));
    return WithTrait(std::move(properties), "Is", Str(className));
}
UnitPtr AgentList(std::initializer_list<const char16_t*> ids) {
    UnitPtr agents = Arr();
    for (const char16_t* id : ids)
        ArrayOf(*agents).PushBack(Comp("Id", Str(id)));
    return agents;
}

const char16_t* const MachineClass = u"MachineManagement::Machine";
const char16_t* const InstanceClass = u"InstanceManagement::Instance";
const char16_t* const GroupClass = u"GroupManagement::Group";
const char16_t* const PlanClass = u"Dovo::Dto::ProtectionPlan";
const char16_t* const VaultClass = u"LocationManagement::CentralizedLocation";

// The package: per class, objects the import accepts and objects it leaves out.
std::vector<UnitPtr> MakePackageObjects() {
    std::vector<UnitPtr> objects;
    // Machines: the previous server, a machine whose role is a text (fails alone), two agents.
    objects.push_back(ImportObject(MachineClass, ImportGuid(1), 10,
                                   Comp("Info", Comp("Role", U32(1), "Name", Str(u"server")))));
    objects.push_back(ImportObject(MachineClass, ImportGuid(2), 11,
                                   Comp("Info", Comp("Role", Str(u"2"), "Name", Str(u"bad")))));
    objects.push_back(ImportObject(
        MachineClass, ImportGuid(3), 12,
        Comp("Status", U32(5), "Info",
             Comp("Role", U32(0), "Name", Str(u"agent-a"), "Settings", Comp("x", U32(1)), "Agents",
                  AgentList({u"B", u"A", u"B", u""}), "ResidentialAddresses",
                  Arr(Str(u"10.1.2.3"), Str(u"fe80::1"), Str(u"192.168.0.7"))))));
    objects.push_back(
        ImportObject(MachineClass, ImportGuid(4), 13,
                     Comp("Info", Comp("Name", Str(u"agent-b"), "Agents", AgentList({u"C"})))));
    // Instances: two on the agents, a deprecated one, one on a machine the package lacks.
    const auto instance = [](UnitPtr id, uint32_t host, int64_t stamp, const char16_t* path) {
        return ImportObject(InstanceClass, std::move(id), stamp,
                            Comp("HostID", ImportGuid(host), "FullPath", Str(path), "Type", U32(4),
                                 "State", U32(7)));
    };
    objects.push_back(instance(ImportGuid(21), 3, 20, u"/a/db"));
    objects.push_back(instance(ImportGuid(22), 4, 21, u"/b/db"));
    Common::Guid deprecated{};
    Common::TextToGuid(deprecated, "B7A68552-D940-4781-B4CD-95F178DA7B2C");
    objects.push_back(instance(Factory().CreateGuid(deprecated), 3, 22, u"/old"));
    objects.push_back(instance(ImportGuid(24), 99, 23, u"/lost"));
    // Groups: an ordinary one and a fixed one.
    objects.push_back(
        ImportObject(GroupClass, ImportGuid(31), 30, Comp("Name", Str(u"g"), "Type", U32(2))));
    Common::Guid fixedGroup{};
    Common::TextToGuid(fixedGroup, "00000000-0000-0000-0000-111111111111");
    objects.push_back(ImportObject(GroupClass, Factory().CreateGuid(fixedGroup), 31,
                                   Comp("Name", Str(u"all"), "Type", U32(1))));
    // Plans: a centralized one and a local one; one vault.
    objects.push_back(ImportObject(PlanClass, ImportGuid(41), 40,
                                   Comp("Name", Str(u"central"), "Origin", U32(2))));
    objects.push_back(
        ImportObject(PlanClass, ImportGuid(42), 41, Comp("Name", Str(u"local"), "Origin", U32(0))));
    objects.push_back(
        ImportObject(VaultClass, ImportGuid(51), 50, Comp("Name", Str(u"vault"), "Type", U32(3))));
    return objects;
}

std::shared_ptr<Dml::Migration::Store> StoreOver(const MigrationTest::FileCore& core) {
    return Dml::Migration::CreateLiveStore(core.GetRegistry(), core.GetOffice(),
                                           std::shared_ptr<Por::Construction::UnitFactory>(
                                               Por::Construction::CreateVocabularyUnitFactory()));
}

// The objects of the class (its "Is" text), as dumps without "DmlTimeStamp", sorted.
std::vector<std::string> ReadClass(const MigrationTest::FileCore& core, const char* className) {
    Por::Unit pattern;
    Por::Detail::IsConstraint isClass(className);
    pattern.ApplyConstraint(&isClass);
    std::vector<std::string> dumps;
    struct Collect final : Dml::ReportReader {
        using Dml::ReportReader::OnSubject;
        std::vector<std::string>* Dumps;
        void OnSubject(const Por::View::Unit& object) override {
            Por::Unit copy(object);
            copy.Child("DmlTimeStamp").Remove();
            Dumps->push_back(Common::ToUtf8(copy.ToText()));
        }
    } collect;
    collect.Dumps = &dumps;
    core.Data().Report(Core::EntryPoint(COMMON_LINE_TAG), Dml::ViewSpec{pattern.ShareUnit(), {}},
                       collect);
    std::sort(dumps.begin(), dumps.end());
    return dumps;
}

const char* const ImportedClasses[] = {"MachineManagement::Machine",
                                       "InstanceManagement::Instance",
                                       "GroupFromKrvForUpgradeFromVornic11",
                                       "PlanFromKrvForUpgradeFromVornic11",
                                       "LocationManagement::CentralizedLocation",
                                       "GroupManagement::Group",
                                       "Dovo::Dto::ProtectionPlan"};

std::vector<std::vector<std::string>> ReadImported(const std::string& path) {
    MigrationTest::FileCore core(Common::FromUtf8("sqlite-v2://" + path));
    std::vector<std::vector<std::string>> all;
    for (const char* className : ImportedClasses)
        all.push_back(ReadClass(core, className));
    return all;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& start) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

class UpgradeImport : public TestSupport::TempDirTest {
protected:
    void WritePackage() {
        MigrationTest::FileCore package(Common::FromUtf8("sqlite-v2://" + PackagePath()));
        for (const UnitPtr& object : MakePackageObjects())
            package.Data().Create(*object);
    }

    std::string PackagePath() const { return Dir.File("data.package"); }

    // One import into the target file; answers the lines traced.
    std::vector<std::string> Import(const std::string& targetPath,
                                    Dml::Migration::RunOutcome& outcome,
                                    std::function<void(const std::string&)> onLine = nullptr) {
        MigrationTest::FileCore package(Common::FromUtf8("sqlite-v2://" + PackagePath()));
        MigrationTest::FileCore target(Common::FromUtf8("sqlite-v2://" + targetPath));
        auto tracer = std::make_shared<UpgradeTest::RecordingTracer>();
        tracer->OnLine = std::move(onLine);
        Dml::Migration::ImportUpgradeObjects(StoreOver(package), StoreOver(target), tracer,
                                             &outcome);
        return tracer->Take();
    }
};

TEST_F(UpgradeImport, ImportsConvertedObjectsOnceAndCompletesAfterAKill) {
    // Files are opened in a child: the file layer fixes its state once per process.
    MigrationTest::RunChecksInChild([&] {
        WritePackage();
        const std::string targetPath = Dir.File("target.db");
        Dml::Migration::RunOutcome first;
        std::vector<std::string> lines;
        try {
            lines = Import(targetPath, first);
        } catch (const Common::Error& error) {
            FAIL() << Common::ToUtf8(Common::ErrorToText16(error));
        }

        // Handler order, each run named as it starts.
        std::vector<std::string> starts;
        for (const std::string& line : lines)
            if (line.rfind("START: ", 0) == 0)
                starts.push_back(line);
        EXPECT_EQ(starts,
                  (std::vector<std::string>{
                      "START: MachineManagement::Machine", "START: InstanceManagement::Instance",
                      "START: GroupManagement::Group", "START: Dovo::Dto::ProtectionPlan",
                      "START: LocationManagement::CentralizedLocation"}));
        // The machine whose role is a text fails alone; the agents after it are imported.
        EXPECT_EQ(first.GetFailedObjects(), 1u);
        EXPECT_EQ(first.GetFailedGroups(), 0u);
        EXPECT_EQ(CountLines(lines,
                             "ERROR: Failed to migrate the object of 'MachineManagement::Machine'"),
                  1u);
        EXPECT_EQ(CountLines(lines, "ERROR: Skipping KRV machine: '" + ImportGuidText(1) + "'"),
                  1u);
        EXPECT_EQ(CountLines(lines, "VERBOSE: Object successfully created."), 7u);
        EXPECT_EQ(CountLines(lines, "VERBOSE: Skipping deprecated instance: '/old'"), 1u);
        EXPECT_EQ(CountLines(lines, "VERBOSE: Failed resolve agent info for instance '/lost'"), 1u);

        const std::vector<std::vector<std::string>> imported = ReadImported(targetPath);
        ASSERT_EQ(imported.size(), 7u);
        EXPECT_EQ(imported[0].size(), 2u);  // machines 3 and 4
        ASSERT_EQ(imported[1].size(), 2u);  // instances 21 and 22
        EXPECT_EQ(imported[2].size(), 1u);  // the ordinary group, retyped
        EXPECT_EQ(imported[3].size(), 1u);  // the centralized plan, retyped
        EXPECT_EQ(imported[4].size(), 1u);  // the vault
        EXPECT_TRUE(imported[5].empty());
        EXPECT_TRUE(imported[6].empty());
        // The instance on agent-a: its host information, agents and residential addresses.
        const std::string& instanceA =
            imported[1][0].find("/a/db") != std::string::npos ? imported[1][0] : imported[1][1];
        for (const char* part : {"agent-a", "InstalledAgents", "0a010203", "c0a80007",
                                 "fe800000000000000000000000000001"})
            EXPECT_NE(instanceA.find(part), std::string::npos) << part << "\n" << instanceA;
        EXPECT_EQ(instanceA.find("Settings"), std::string::npos) << instanceA;

        // A second run creates nothing.
        Dml::Migration::RunOutcome second;
        const std::vector<std::string> again = Import(targetPath, second);
        EXPECT_EQ(CountLines(again, "VERBOSE: Object successfully created."), 0u);
        EXPECT_EQ(CountLines(again, "VERBOSE: Object already exists. Skipping."), 7u);
        EXPECT_EQ(ReadImported(targetPath), imported);

        // Killed after its fourth creation, then run again: the same objects as one whole run.
        const std::string killedPath = Dir.File("killed.db");
        const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
            Dml::Migration::RunOutcome outcome;
            int created = 0;
            Import(killedPath, outcome, [&](const std::string& line) {
                if (line == "VERBOSE: Object successfully created." && ++created == 4)
                    raise(SIGKILL);
            });
            return 0;
        });
        ASSERT_FALSE(child.Exited);
        EXPECT_EQ(child.Signal, SIGKILL);
        const std::vector<std::vector<std::string>> partial = ReadImported(killedPath);
        EXPECT_NE(partial, imported);
        Dml::Migration::RunOutcome rerun;
        const std::vector<std::string> completing = Import(killedPath, rerun);
        EXPECT_EQ(CountLines(completing, "VERBOSE: Object successfully created."), 3u);
        EXPECT_EQ(ReadImported(killedPath), imported);
    });
}

}  // namespace UpgradeImportTest

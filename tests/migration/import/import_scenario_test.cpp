// The import's acceptance scenario through the built executable: a stopped previous-generation
// server (the export scenario's, its machines listing their agents) is exported into a data
// package, and the package is imported in a test run.
#include "migration/export/export_fixture.h"
#include "migration/isolated_checks.h"
#include "migration/live_service_util.h"
#include "migration/migration_test_util.h"
#include "por/utilities/property_trait_utils.h"
#include "support/child_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>


namespace ImportScenarioTest {

using namespace MigrationTest;

// Keeps the registry, both databases, the package and the log directories under one temporary
// directory. WriteServer has to run before Run exports, because it fills the databases and puts
// the address of one of them in the registry directory that Run passes to the tool.
class ImportScenario : public TestSupport::TempDirTest {
protected:
    // The import gets a log directory of its own, apart from the export's, so the test can expect
    // exactly one file in it.
    void SetUp() override {
        for (const char* sub : {"/krv", "/work", "/out", "/reg", "/logs", "/import-logs"})
            ::mkdir((Dir.Path() + sub).c_str(), 0700);
        // The export's running-server check finds nothing listening: the server is stopped.
        WriteServerTcpPort(Path("reg"), NothingListening.Port());
    }
    // A member rather than a local of SetUp, so it lives through both runs of the tool.
    UnlistenedPort NothingListening;
    std::string Path(const std::string& relative) const { return Dir.Path() + "/" + relative; }
    // WriteServer writes the plans to this address and also stores it in the registry; both uses
    // have to name the same database.
    std::string KrvDatabase() const { return "sqlite-v2://" + Path("krv/dml_objects.db3"); }

    // The export scenario's server; each machine lists one agent in "Info"."Agents".
    void WriteServer() {
        RunChecksInChild([&] {
            std::vector<ExportObject> objects = ScenarioCmsObjects();
            int agent = 0;
            // Only machines are changed. They are numbered across the whole list, and ++agent
            // counts before the text is made, so the first machine lists 'agent-1'. The edit goes
            // through the unit got from object and has to reach objects, which is what gets
            // written below.
            for (ExportObject& object : objects) {
                Por::Unit unit = object.Get();
                if (Por::Util::GetIsTraitsText(unit.GetUnit()) != u"MachineManagement::Machine")
                    continue;
                Por::Construction::UnitFactory& factory = *unit.GetFactory();
                Por::Unit entry(Por::CompositeUnit);
                Por::Construction::UnitPtr id =
                    factory.CreateString(u"agent-" + Common::FromUtf8(std::to_string(++agent)));
                entry.Child("Id").PutUnit(id);
                Por::Unit agents(factory.CreateArray());
                agents.GetArrayValue().PushBack(entry.CopyUnit());
                unit.ChildByPath(u".Info.Agents").Assign(agents);
            }
            std::string failure;
            // The plans go to the database named in the registry; the other objects go to a second
            // one under work, the directory the tool is started in.
            EXPECT_TRUE(
                WriteExportObjects(Common::FromUtf8(KrvDatabase()), ScenarioPlans(), &failure))
                << failure;
            EXPECT_TRUE(WriteExportObjects(
                Common::FromUtf8("sqlite-v1://" + Path("work/corvane_cms")), objects, &failure))
                << failure;
        });
        WriteKrvRegistryValue(Path("reg"), KrvDatabase());
    }

    // Runs the tool in $T/work with the relocated registry and the log directory.
    TestSupport::ChildResult Run(std::vector<std::string> arguments, const std::string& logs) {
        // The program name has to lead the argument list; the file to run is given separately by
        // MERROWICK_TOOL_PATH.
        arguments.insert(arguments.begin(), "./merrowick");
        return TestSupport::ExecInChild(
            MERROWICK_TOOL_PATH, std::move(arguments), Path("work"),
            {{"CORVANE_UPGRADE_LOG", Path(logs)}, {"CORVANE_REGISTRY_ROOT", Path("reg")}});
    }

    // Every tuple of the package, in order.
    std::string Tuples(const std::string& file) {
        // quote() turns blobs and NULL into literal text, and the sort makes two dumps comparable
        // as strings. With 2>&1 a failing sqlite3 gives its error message as the result, so the
        // caller has to check that the text holds real data.
        return TestSupport::RunCommand("sqlite3 '" + file +
                                       "' 'SELECT Subject, Predicate, quote(Value), ValueType "
                                       "FROM HumanTuple ORDER BY 1, 2, 3' 2>&1");
    }
};

// The lines appear in the text in this order (other lines may come between them).
void ExpectImportLinesInOrder(const std::string& text, const std::vector<std::string>& lines) {
    // The search resumes after each match, so a line listed twice needs two occurrences, as with
    // the repeated '3 objects.' bars. A failed ASSERT leaves this helper only; the calling test
    // runs on.
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        at = found + line.size();
    }
}

size_t CountImportLines(const std::string& text, const std::string& line) {
    // Counts occurrences, not whole lines: a text found twice in one line counts as two.
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

TEST_F(ImportScenario, ExportedPackageImportsInATestRun) {
    WriteServer();
    const std::string package = Path("out/data.package");
    const TestSupport::ChildResult exported = Run({"export", package}, "logs");
    ASSERT_TRUE(exported.Exited && exported.ExitCode == 0) << exported.Out << exported.Err;
    const std::string tuples = Tuples(package);
    // Guards the comparison at the end of the test, where two identical sqlite3 error messages
    // would also compare equal.
    ASSERT_NE(tuples.find("Vornic11::KRV::Data"), std::string::npos) << tuples;

    const TestSupport::ChildResult run = Run({"import", package, "test"}, "import-logs");
    EXPECT_TRUE(run.Exited);
    EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    // The refused machine's error is expected on standard output, so standard error stays empty
    // even though an ERROR line is traced.
    EXPECT_EQ(run.Err, "");
    const std::string out = Normalise(run.Out);
    const std::string bar = "[--------------------------------------------------] ";
    // The counts are of objects offered, not of objects imported: three machines are announced
    // although one of them is then refused.
    ExpectImportLinesInOrder(
        out, {"[T] INFO: Checking input for action 'import'.\n",
              "[T] INFO: Checking source data package: '" + package + "'.\n",
              "[T] INFO: Validating source data package: '" + package + "'.\n",
              "[T] INFO: Test data importing.\n",
              "[T] INFO: Starting to copy 'MachineManagement::Machine'.\n", bar + "3 objects.\n",
              "ERROR: Skipping KRV machine: '6C1F6E1A-0000-4000-8000-000000000001'\n",
              "[T] INFO: Starting to copy 'InstanceManagement::Instance'.\n", bar + "3 objects.\n",
              "[T] INFO: Starting to copy 'GroupManagement::Group'.\n", bar + "3 objects.\n",
              "[T] INFO: Starting to copy 'Dovo::Dto::ProtectionPlan'.\n", bar + "3 objects.\n",
              "[T] INFO: Starting to copy 'LocationManagement::CentralizedLocation'.\n",
              bar + "2 objects.\n", "[T] INFO: Updating groups data format...\n",
              "[T] INFO: Updating protection plans data format...\n",
              "[T] INFO: Importing Vornic11 KRV data successfully finished.\n"});
    // The ordered search accepts further text after its last match; this check does not.
    EXPECT_TRUE(out.ends_with("[T] INFO: Importing Vornic11 KRV data successfully finished.\n"))
        << out;
    EXPECT_EQ(CountImportLines(out, "ERROR:"), 1u) << out;

    const std::vector<std::string> logs = ListDirectory(Path("import-logs"));
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = Normalise(TestSupport::TempDir::Read(Path("import-logs/" + logs[0])));
    // Handler by handler: two agents, the two ordinary instances with their host information
    // (the deprecated one skipped), two groups (the fixed one skipped), the two centralized
    // plans (the local one skipped), two vaults.
    ExpectImportLinesInOrder(
        log,
        {"Importing agent: '', '6C1F6E1A-0000-4000-8000-000000000002'",
         "Importing agent: '', '6C1F6E1A-0000-4000-8000-000000000003'",
         "Starting to copy 'InstanceManagement::Instance'",
         "Starting to copy 'GroupManagement::Group'",
         "Starting to copy 'Dovo::Dto::ProtectionPlan'",
         "Importing protection plan: '', '2A1B0000-0000-4000-8000-000000000001'",
         "Importing protection plan: '', '2A1B0000-0000-4000-8000-000000000002'",
         "Skipping non-centralized protection plan: '2A1B0000-0000-4000-8000-000000000003'",
         "Starting to copy 'LocationManagement::CentralizedLocation'",
         "Importing centralized vault: '' (Type: 0)", "Importing centralized vault: '' (Type: 0)"});
    // The log is cut at the start lines of the handlers, so that each count below covers one
    // handler's section.
    const size_t instances = log.find("Starting to copy 'InstanceManagement::Instance'");
    const size_t groups = log.find("Starting to copy 'GroupManagement::Group'");
    const std::string instanceLines = log.substr(instances, groups - instances);
    EXPECT_EQ(CountImportLines(instanceLines, "Skipping deprecated instance: ''"), 1u);
    EXPECT_EQ(CountImportLines(instanceLines, "Importing instance: '' (Type: 4)"), 2u);
    // Resolving an instance reads the agent list of its host machine, which is why WriteServer
    // adds those lists.
    EXPECT_EQ(CountImportLines(instanceLines, "Failed resolve agent info"), 0u) << instanceLines;
    const std::string groupLines = log.substr(groups, log.find("Starting to copy 'Dovo") - groups);
    EXPECT_EQ(CountImportLines(groupLines,
                               "Skipping group: 'group', '00000000-0000-0000-0000-111111111111'"),
              1u);
    EXPECT_EQ(CountImportLines(groupLines, "Importing group: 'group' (Type: 0)"), 2u);
    // Fourteen objects are offered (3 + 3 + 3 + 3 + 2). One machine, one instance, one group and
    // one plan are left out, which leaves 10.
    EXPECT_EQ(CountImportLines(log, "Object successfully created."), 10u);

    // The test run left the package as the export wrote it.
    EXPECT_EQ(Tuples(package), tuples);
}

}  // namespace ImportScenarioTest

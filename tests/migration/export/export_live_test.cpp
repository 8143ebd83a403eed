// The export from a running server, in process: a stand-in service answers the protection plans
// and the generation test, the databases in the working directory give every other class.
#include "migration/export/export_action.h"

#include "migration/export/export_fixture.h"
#include "migration/isolated_checks.h"
#include "migration/export/data_package.h"
#include "migration/migration_test_util.h"
#include "support/dml_stand_ins.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace MigrationTest;

// A service reached on every host but the local one, whose post office and registry are one
// in-memory stand-in.
class ExportServiceStandIn final : public Dml::Migration::LiveServiceAccess {
public:
    // One object plays both the post office and the registry, so what a test puts here is what the
    // export finds through either.
    std::shared_ptr<TestSupport::ObjectStoreStandIn> Objects =
        std::make_shared<TestSupport::ObjectStoreStandIn>(TestSupport::Completion::InCall);
    std::vector<std::string> Hosts;
    // While false, a connection to "localhost" throws, which plays a local server that is switched
    // off.
    bool LocalAnswers = false;

    // The user name and password are ignored. The result uses the aliasing constructor of
    // shared_ptr: it shares ownership of Objects while exposing a pointer of another type, which
    // must never be dereferenced.
    std::shared_ptr<Binding::AccessPoint> ConnectAccessPoint(const std::string& host,
                                                             const Common::String&,
                                                             const Common::String&,
                                                             int32_t serviceId) override {
        // Recorded before the refusal below, so an attempt that fails is listed as well.
        Hosts.push_back(host + ":" + std::to_string(serviceId));
        if (host == "localhost" && !LocalAnswers)
            Common::ThrowError(Common::Error(0x00AD0026, u"Nothing listens here.", COMMON_LINE_TAG));
        // The access point is never looked into: it only travels back to this stand-in.
        return std::shared_ptr<Binding::AccessPoint>(Objects, reinterpret_cast<Binding::AccessPoint*>(Objects.get()));
    }
    std::shared_ptr<Dml::PostOffice> CreateRemotePostOffice(
        const std::shared_ptr<Binding::AccessPoint>&) override {
        return Objects;
    }
    std::shared_ptr<Dml::ObjectRegistry> CreateRemoteObjectRegistry(
        const std::shared_ptr<Binding::AccessPoint>&,
        const std::shared_ptr<Por::Construction::UnitFactory>&) override {
        return Objects;
    }
};

// Runs the export action inside a child process of the test, so that the working directory and the
// action's output belong to that child alone. Results come back as text and an exit status.
class ExportLiveTest : public TestSupport::TempDirTest {
protected:
    struct Result {
        // Normalised output, in which the changing time prefix reads "[T]".
        std::string Out;
        // Stays -1 when the child did not exit by itself, which matches no status a test expects.
        int Status = -1;
        std::vector<std::string> Hosts;
    bool LocalAnswers = false;
    };

    // Runs the action with the arguments in $T/work, in a child; the tracer's lines come back
    // on standard output.
    Result RunExport(ExportServiceStandIn& service, std::vector<std::string> arguments) {
        ::mkdir(Dir.File("work").c_str(), 0700);
        // The child changes its own copy of the service, so entries it adds to Hosts never reach
        // the parent's object. They travel back as printed "host" lines instead.
        const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
            // 126 and 125 mark a failed setup and differ from the 0 and 2 that the tests expect
            // from the action itself.
            if (chdir(Dir.File("work").c_str()) != 0)
                return 126;
            std::string failure;
            // The location is relative, so this has to follow the chdir for the file to land in
            // the working directory, where the export looks for it.
            if (!WriteExportObjects(u"sqlite-v1://corvane_cms", ScenarioCmsObjects(), &failure))
                return 125;
            // Holds pointers into the strings of arguments. The two leading words are therefore
            // inserted first, and arguments must not change once the pointers are taken.
            std::vector<char*> argv;
            arguments.insert(arguments.begin(), {"merrowick", "export"});
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            Dml::Migration::RunOutcome outcome;
            // The deleter does nothing because the service lives on the test's stack; an ordinary
            // shared_ptr would try to delete it.
            const std::shared_ptr<Dml::Migration::LiveServiceAccess> access(&service, [](auto*) {});
            Dml::Migration::ActionContext context{outcome, access};
            Dml::Migration::RunExportAction(static_cast<int>(argv.size()), argv.data(),
                                            Dml::Migration::CreateConsoleTracer(), context);
            for (const std::string& host : service.Hosts)
                std::printf("host %s\n", host.c_str());
            // Pushes the buffered lines out before the child ends, in whatever way it ends.
            std::fflush(stdout);
            return outcome.GetExitStatus();
        });
        Result result;
        result.Out = Normalise(child.Out);
        // An exit status has a meaning only if the child exited; a child killed by a signal keeps
        // -1.
        result.Status = child.Exited ? child.ExitCode : -1;
        return result;
    }
};

TEST_F(ExportLiveTest, PlansComeFromTheServiceAndTheRestFromTheDatabases) {
    ExportServiceStandIn service;
    for (const ExportObject& plan : ScenarioPlans())
        service.Objects->Put(plan.Get().GetUnit());
    const std::string package = Dir.File("live.package");
    const Result run = RunExport(service, {"192.168.1.2", "admin", "secret", package});
    EXPECT_EQ(run.Status, 0) << run.Out;
    // Each line may stand anywhere in the output. The loop also guarantees that the plan line
    // occurs at least once, which the comparison of find and rfind below needs: two absent results
    // would be equal too.
    for (const std::string& line : std::vector<std::string>{"[T] INFO: Connecting to KRV 'admin@192.168.1.2'.\n",
          "[T] INFO: Starting to copy 'Dovo::Dto::ProtectionPlan'.\n",
          "[T] INFO: Disabling Vornic11 KRV DB in 'dml_ext_upgrade.config'.\n",
          "[T] INFO: Fixing Vornic11 KRV DB path in 'dml_ext_upgrade.config'.\n",
          "[T] INFO: Starting to copy 'LocationManagement::CentralizedLocation'.\n",
          "[T] INFO: Configuration exported successfully to '" + package + "'.\n",
          "host 192.168.1.2:33\n"})
        EXPECT_NE(run.Out.find(line), std::string::npos) << line << run.Out;
    // The plans are copied once, before the databases are opened.
    EXPECT_EQ(run.Out.find("Starting to copy 'Dovo::Dto::ProtectionPlan'"),
              run.Out.rfind("Starting to copy 'Dovo::Dto::ProtectionPlan'"));
    // The refused status is not the only sign of trouble, so the output as a whole must be free of
    // error lines.
    EXPECT_EQ(run.Out.find("ERROR"), std::string::npos) << run.Out;
    // The missing archives database is not created: its cores are left out.
    EXPECT_EQ(ListDirectory(Dir.File("work")), std::vector<std::string>{"corvane_cms"});
    // Counting distinct subjects counts an object once however many rows match it. Four instances
    // were written and three are expected here, while the single Vornic11::KRV::Data object is not
    // among the fixture's objects: the export adds it.
    for (const auto& [className, count] : {std::pair<std::string, std::string>{"Dovo::Dto::ProtectionPlan", "3"},
                                           {"InstanceManagement::Instance", "3"},
                                           {"Vornic11::KRV::Data", "1"}})
        EXPECT_EQ(TestSupport::RunCommand("sqlite3 '" + package +
                                          "' \"SELECT count(DISTINCT Subject) FROM HumanTuple WHERE "
                                          "Predicate = '^Is' AND Value = '" + className + "'\""),
                  count + "\n")
            << className;
}

TEST_F(ExportLiveTest, CurrentGenerationServiceIsRefused) {
    ExportServiceStandIn service;
    // One object of the current generation's class in the service is enough for the generation
    // test to recognise the server.
    service.Objects->Put(Dml::Migration::MakeFixedObject(Dml::Migration::CurrentGenerationClass).GetUnit());
    const std::string package = Dir.File("live.package");
    const Result run = RunExport(service, {"10.0.0.5", "admin", "secret", package});
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Out.find("[T] ERROR: Data export from Pellanor12 KRV isn't supported.\n"),
              std::string::npos) << run.Out;
    // With the error stream discarded, ls prints nothing for a missing file, so empty output means
    // that no package was made.
    EXPECT_FALSE(TestSupport::RunCommand("ls " + package + " 2>/dev/null").size());
}

TEST_F(ExportLiveTest, RunningLocalServerIsLeftAlone) {
    ExportServiceStandIn service;
    // Now the connection to "localhost" succeeds, as if the local server were running.
    service.LocalAnswers = true;
    const std::string package = Dir.File("local.package");
    // The package path alone selects the export straight from the databases, which needs the
    // server to be off.
    const Result run = RunExport(service, {package});
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Out.find("[T] INFO: To export data directly from KRV databases, please, turn off KRV "
                           "service. If you want to export data from running service you have to "
                           "specify address of KRV and access credentials.\n"),
              std::string::npos)
        << run.Out;
    // Shows that the refusal followed a real attempt to connect to the local server, and on which
    // service number.
    EXPECT_NE(run.Out.find("host localhost:33\n"), std::string::npos) << run.Out;
    EXPECT_FALSE(TestSupport::RunCommand("ls " + package + " 2>/dev/null").size());
}

TEST_F(ExportLiveTest, RegistryValueIsReadAsText) {
    // All cases share this root and run in order: the first needs the registry file to be absent,
    // and each later one overwrites the file the previous case left.
    const std::string root = Dir.File("reg");
    ::mkdir(root.c_str(), 0700);
    // Code 0 stands for a call that returns Value; another code is the error expected to be
    // thrown.
    struct Case {
        const char* Name;
        std::function<void()> Prepare;
        std::string Value;
        uint32_t Code;
    } cases[] = {
        {"no registry file", [] {}, "", 0},
        {"text", [&] { WriteKrvRegistryValue(root, "sqlite-v2://C:/ProgramData/dml_objects.db3"); },
         "sqlite-v2://C:/ProgramData/dml_objects.db3", 0},
        {"number", [&] { WriteKrvRegistryValue(root, "7", "Tdword"); }, "", 0xBE0083},
    };
    // The file is prepared in the parent, and the reading happens in a child whose environment
    // names the root, so the test process keeps its own environment.
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Prepare();
        RunChecksInChild(
            [&] {
                // Both outcomes check Code. A value returned where an error was due fails on the
                // comparison with 0, and the number case must throw 0xBE0083 because its type is
                // not text.
                try {
                    EXPECT_EQ(Common::ToUtf8(Dml::Migration::ReadKrvDbProtocol()), c.Value);
                    EXPECT_EQ(c.Code, 0u);
                } catch (const Common::Error& error) {
                    EXPECT_EQ(error.GetCode(), c.Code);
                }
            },
            {{"CORVANE_REGISTRY_ROOT", root}});
    }
}

}  // namespace

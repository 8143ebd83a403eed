// The tool's live roads end to end: the built executable against the loopback peer program on
// 127.0.0.1, each run with a registry root of its own whose "ServerTCPPort" names the peer.
#include "export_fixture.h"
#include "isolated_checks.h"
#include "live_service_util.h"
#include "migration/connection_store.h"
#include "migration/data_package.h"
#include "migration_test_util.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace LiveToolTest {
namespace {

using namespace MigrationTest;

class LiveToolTest : public TestSupport::TempDirTest {
protected:
    std::string Path(const std::string& name) const { return Dir.File(name); }

    // A data package of the scenario's protection plans, with its marker.
    void WritePackage(const std::string& path) {
        RunChecksInChild([&] {
            std::string failure;
            ASSERT_TRUE(WriteExportObjects(
                Dml::Migration::MakeDataPackageConnectionString(Common::FromUtf8(path)),
                ScenarioPlans(), &failure))
                << failure;
            Dml::Migration::WritePackageMarker(
                Dml::Migration::CreateStore(
                    Dml::Migration::MakeDataPackageConnectionString(Common::FromUtf8(path)))
                    ->GetDataStore());
        });
    }

    struct Run {
        TestSupport::ChildResult Child;
        std::string Out;  // standard output, normalised
        std::string Log;  // the verbose log
    };

    // Runs the tool in $T/work with the arguments after the program; the registry root's
    // "ServerTCPPort" is the port given.
    Run RunTool(const std::vector<std::string>& arguments, uint16_t serverPort) {
        const std::string work = Path("work"), logs = Path("logs"), registry = Path("reg");
        for (const std::string& directory : {work, logs, registry})
            ::mkdir(directory.c_str(), 0700);
        for (const std::string& name : ListDirectory(logs))
            ::unlink((logs + "/" + name).c_str());
        WriteServerTcpPort(registry, serverPort);
        std::vector<std::string> argv = arguments;
        argv.insert(argv.begin(), "./merrowick");
        Run run;
        run.Child = TestSupport::ExecInChild(MERROWICK_TOOL_PATH, argv, work,
                                             {{"CORVANE_UPGRADE_LOG", logs},
                                              {"CORVANE_REGISTRY_ROOT", registry},
                                              {"TZ", "UTC"},
                                              {"LANG", "C.UTF-8"}});
        run.Out = Normalise(run.Child.Out);
        const std::vector<std::string> logFiles = ListDirectory(logs);
        if (logFiles.size() == 1)
            run.Log = TestSupport::TempDir::Read(logs + "/" + logFiles[0]);
        return run;
    }
};

// "<host>" in the text becomes the peer's host.
std::string WithHost(const std::string& text, const std::string& host) {
    return std::regex_replace(text, std::regex("<host>"), host);
}

TEST_F(LiveToolTest, ToolRunsAgainstThePeer) {
    const std::string package = Path("data.package");
    WritePackage(package);
    const std::vector<std::string> checking = {"--user", "user", "--password", "pass"};
    const std::string runningLine =
        "[T] INFO: To export data directly from KRV databases, please, turn off KRV service. If "
        "you want to export data from running service you have to specify address of KRV and "
        "access credentials.";
    struct Row {
        const char* Name;
        std::vector<std::string> PeerOptions;
        std::vector<std::string> Arguments;  // "<host>" is the peer's host
        int Exit;
        std::vector<std::string> Lines;  // lines of standard output, in this order
        std::string Password;            // found in no output, error or log line
    };
    const std::vector<Row> rows = {
        {"copy, wrong password",
         checking,
         {"copy", "<host>", "user", "Wr0ng-pw", "KRV", "sqlite-v2://" + Path("t.db3")},
         2,
         {"[T] INFO: Trying to connect to KRV.", "[T] ERROR: Failed to connect to KRV. Reason: "},
         "Wr0ng-pw"},
        {"export, wrong password",
         checking,
         {"export", "<host>", "user", "Wr0ng-pw", Path("p.db3")},
         2,
         {"[T] INFO: Connecting to KRV 'user@<host>'.",
          "[T] ERROR: Failed to connect to KRV '<host>@user'."},
         "Wr0ng-pw"},
        {"import, wrong password",
         checking,
         {"import", package, "<host>", "user", "Wr0ng-pw"},
         2,
         {"[T] INFO: Connecting to KRV 'user@<host>'.",
          "[T] ERROR: Failed to connect to KRV '<host>@user'."},
         "Wr0ng-pw"},
        // The local server is the peer at "ServerTCPPort": running, whether it accepts the empty
        // login or refuses it.
        {"export from the databases, server accepting the empty login",
         {},
         {"export", Path("p.db3")},
         2,
         {"[T] INFO: Checking if KRV is shut down.", runningLine},
         ""},
        {"export from the databases, server refusing the empty login",
         checking,
         {"export", Path("p.db3")},
         2,
         {"[T] INFO: Checking if KRV is shut down.", runningLine},
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        PeerProgram peer(row.PeerOptions);
        ASSERT_NE(peer.Port(), 0);
        std::vector<std::string> arguments;
        for (const std::string& argument : row.Arguments)
            arguments.push_back(WithHost(argument, peer.Host()));
        const Run run = RunTool(arguments, peer.Port());
        EXPECT_TRUE(run.Child.Exited);
        EXPECT_EQ(run.Child.ExitCode, row.Exit) << run.Out << run.Child.Err;
        EXPECT_EQ(run.Child.Err, "");
        size_t at = 0;
        for (const std::string& pattern : row.Lines) {
            const std::string line = WithHost(pattern, peer.Host());
            const size_t found = run.Out.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n"
                                                << run.Out;
            at = found + line.size();
        }
        // Only the wrong password is refused, for the reason the peer gave.
        if (row.Arguments[0] == "copy") {
            EXPECT_NE(run.Out.find("Authentication has failed."), std::string::npos) << run.Out;
        }
        EXPECT_EQ(run.Out.find(": Starting"), std::string::npos);
        // Nothing is created: no target, no package, no temporary configuration.
        EXPECT_EQ(ListDirectory(Path("work")), std::vector<std::string>{});
        EXPECT_EQ(ListDirectory(Dir.Path()),
                  (std::vector<std::string>{"data.package", "logs", "reg", "work"}));
        if (!row.Password.empty()) {
            for (const std::string* text : {&run.Child.Out, &run.Child.Err, &run.Log})
                EXPECT_EQ(text->find(row.Password), std::string::npos) << *text;
        }
    }
}

}  // namespace
}  // namespace LiveToolTest

#pragma once
// A test fixture that runs the tool's whole start-up and actions in forked children of the test,
// against a live peer whose port a registry names, and reads back what each run printed and
// logged.
#include "migration/copy/connection_store.h"
#include "migration/export/data_package.h"
#include "migration/export/export_fixture.h"
#include "migration/isolated_checks.h"
#include "migration/live_service_util.h"
#include "migration/migration_test_util.h"
#include "migration/tool/live_service_access.h"
#include "migration/testkit/testkit_objects.h"
#include "migration/tool/startup.h"
#include "support/child_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace MigrationTest {

class LiveToolRunTest : public TestSupport::TempDirTest {
protected:
    std::string Path(const std::string& name) const { return Dir.File(name); }

    // The servers of the roads: a copy source, a previous-generation server with the export
    // scenario's plans (the working directory holds its "corvane_cms"), and a current-generation
    // one an import writes to.
    void WriteServers() {
        ::mkdir(Path("work").c_str(), 0700);
        RunChecksInChild([&] {
            {
                TestKit::TestKitStore store(Path("source.db3").insert(0, "sqlite-v2://"));
                TestKit::WriteTestKitObjects(store, 8, [](uint64_t i) {
                    return TestKit::MakeTestKitObject(TestKit::GeneratedClasses[i % 4], 9, i);
                });
            }
            std::string failure;
            EXPECT_TRUE(WriteExportObjects(
                Common::FromUtf8("sqlite-v2://" + Path("previous.db3")), ScenarioPlans(),
                &failure))
                << failure;
            EXPECT_TRUE(WriteExportObjects(
                Common::FromUtf8("sqlite-v1://" + Path("work/corvane_cms")),
                ScenarioCmsObjects(), &failure))
                << failure;
            Dml::Migration::CreateStore(
                Dml::ConnectionStringValue("sqlite-v2://" + Path("current.db3")))
                ->GetDataStore()
                .Create(Dml::Migration::MakeFixedObject(Dml::Migration::CurrentGenerationClass)
                            .GetUnit());
        });
    }

    struct Run {
        int Status = -1;
        std::string Out;  // standard output, normalised
        std::string Err;
        std::string Log;  // the verbose log
    };

    // The tool's whole run with the arguments (after the program's name) in a forked child, in
    // $T/work, the registry naming the peer's port; every call waits at most answerBound for its
    // answer (3 s: a heavy reply of a loaded machine must not pass for a stall). While it runs,
    // whileRunning (when given) is called with the child's process id.
    Run RunTool(const std::vector<std::string>& arguments, uint16_t port,
                std::chrono::milliseconds answerBound = std::chrono::milliseconds(3000),
                const std::function<void(pid_t)>& whileRunning = {}) {
        const std::string work = Path("work"), logs = Path("logs"), registry = Path("reg");
        for (const std::string& directory : {work, logs, registry})
            ::mkdir(directory.c_str(), 0700);
        for (const std::string& name : ListDirectory(logs))
            ::unlink((logs + "/" + name).c_str());
        WriteServerTcpPort(registry, port);
        const TestSupport::ChildResult child = TestSupport::RunInChild(
            [&] {
                if (::chdir(work.c_str()) != 0)
                    return 124;
                Dml::Migration::StartupServices services =
                    Dml::Migration::MakeStartupServices(COMMON_LINE_TAG);
                services.LiveServices =
                    Dml::Migration::CreateLiveServiceAccess(answerBound);
                std::vector<std::string> argv = arguments;
                argv.insert(argv.begin(), "merrowick");
                std::vector<char*> pointers;
                for (std::string& argument : argv)
                    pointers.push_back(argument.data());
                pointers.push_back(nullptr);
                const int status =
                    Dml::Migration::RunTool(int(argv.size()), pointers.data(), services);
                std::fflush(stdout);
                return status;
            },
            {{"CORVANE_UPGRADE_LOG", logs},
             {"CORVANE_REGISTRY_ROOT", registry},
             {"TZ", "UTC"},
             {"LANG", "C.UTF-8"}},
            whileRunning);
        Run run;
        run.Status = child.Exited ? child.ExitCode : 128 + child.Signal;
        run.Out = Normalise(child.Out);
        run.Err = child.Err;
        const std::vector<std::string> logFiles = ListDirectory(logs);
        if (logFiles.size() == 1)
            run.Log = TestSupport::TempDir::Read(logs + "/" + logFiles[0]);
        return run;
    }

    // The objects of each class in the SQLite v2 file, as sqlite3 counts them.
    static std::string CountClasses(const std::string& file) {
        return TestSupport::RunCommand(
            "sqlite3 '" + file +
            "' \"SELECT Value, count(DISTINCT Subject) FROM HumanTuple WHERE Predicate = '^Is' "
            "GROUP BY Value ORDER BY Value\" 2>&1");
    }
};

}  // namespace MigrationTest

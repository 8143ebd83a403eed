#pragma once
// Runs the built tool in child processes and dml-testkit's commands in forked children for the
// copy tests, and compares dumps.
#include "db/postgresql/connection.h"
#include "db/postgresql/stable_connection.h"
#include "migration/live_service_util.h"
#include "migration/migration_test_util.h"
#include "migration/testkit/testkit_commands.h"
#include "migration/tool/startup.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace MigrationTest {

// Waits for the child at most the given time (a guard against a run that hangs: the caller
// asserts a far shorter bound); a child still running then is killed. The exit status, or -1
// when it did not exit.
inline int WaitOrKill(pid_t pid, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the tool's start-up for "copy <source> <target>" in a forked child of the test with the
// given PostgreSQL connection attempts (the executable tries a lost server for 90 seconds before
// it gives up), its verbose log in the directory and its console written to the console file;
// the caller waits. prepare runs in the child first, finish after the run.
inline pid_t StartCopyInProcess(const std::string& directory, const std::string& source,
                                const std::string& target,
                                const CMSDB::PostgreSQL::Detail::OpenSettings& openSettings,
                                const std::function<void()>& prepare = {},
                                const std::function<void()>& finish = {},
                                const std::string& console = "/dev/null") {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (prepare)
        prepare();
    setenv("CORVANE_UPGRADE_LOG", directory.c_str(), 1);
    setenv("TZ", "UTC", 1);
    setenv("LANG", "C.UTF-8", 1);
    const int output = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(output, 1);
    CMSDB::PostgreSQL::Detail::SetOpenSettings(openSettings);
    std::vector<std::string> arguments = {"./merrowick", "copy", source, target};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    int code = 125;
    try {
        code = Dml::Migration::RunTool(int(argv.size()), argv.data(),
                                       Dml::Migration::MakeStartupServices(COMMON_LINE_TAG));
    } catch (...) {
    }
    if (finish)
        finish();
    std::fflush(nullptr);
    _exit(code);
}

// The writing commits of a copy into a new PostgreSQL database, counted by the write seam: three
// while the target opens, then one per group of (up to 1,000) objects.
inline constexpr uint64_t FirstGroupCommit = 4;

// Holds a copy running in a forked child at one moment of its PostgreSQL writes: the child's
// write seam waits there for the parent, which does what the test needs (stops the server) and
// lets the copy go on. Made before the fork; Child() is called in the child, Parent() in the
// parent right after it.
class WriteHold {
public:
    using WriteMoment = CMSDB::PostgreSQL::Detail::WriteMoment;

    WriteHold(WriteMoment moment, uint64_t count) : Moment(moment), Count(count) {
        if (pipe(Held) != 0 || pipe(Release) != 0)
            ADD_FAILURE() << "no pipes";
    }
    ~WriteHold() {
        for (int descriptor : {Held[0], Held[1], Release[0], Release[1]})
            if (descriptor >= 0)
                close(descriptor);
    }

    std::function<void()> Child() {
        return [this] {
            close(std::exchange(Held[0], -1));
            close(std::exchange(Release[1], -1));
            CMSDB::PostgreSQL::Detail::SetWriteSeam([this](WriteMoment moment, uint64_t count) {
                if (moment == Moment && count == Count) {
                    char byte = 'h';
                    if (write(Held[1], &byte, 1) == 1)
                        (void)!read(Release[0], &byte, 1);
                }
                return false;
            });
        };
    }

    void Parent() {
        close(std::exchange(Held[1], -1));
        close(std::exchange(Release[0], -1));
    }

    // true once the copy is held; false when it ended without reaching the moment.
    bool WaitHeld() {
        char byte = 0;
        return read(Held[0], &byte, 1) == 1;
    }

    void Go() {
        const char byte = 'g';
        (void)!write(Release[1], &byte, 1);
    }

    // Lets the copy go on and waits for its end (a run that hangs is killed after three
    // minutes): its exit status, and in took how long it ran after it was let go.
    int GoAndWait(pid_t copy, std::chrono::steady_clock::duration& took) {
        Go();
        const auto started = std::chrono::steady_clock::now();
        const int status = WaitOrKill(copy, std::chrono::seconds(180));
        took = std::chrono::steady_clock::now() - started;
        return status;
    }

private:
    WriteMoment Moment;
    uint64_t Count;
    int Held[2] = {-1, -1};
    int Release[2] = {-1, -1};
};

// Runs a dml-testkit command ("generate", "dump", ...; arguments as the program takes them) in a
// forked child of the test in the directory, with the environment changes, its output captured.
// The test kit's commands are linked into the tests, so a dump or a generated store starts no
// other program: under the sanitizers each start of a program and its leak check at exit cost a
// third of a second of CPU or more, and the copy tests make hundreds of dumps and stores. The
// child ends with _exit, so it runs no leak check of its own; the stores it drives are the tool's,
// whose own runs stay programs of their own, leak check included.
inline TestSupport::ChildResult RunKit(std::vector<std::string> arguments,
                                       const std::string& directory = "",
                                       const TestSupport::EnvChanges& env = {}) {
    arguments.insert(arguments.begin(), "dml-testkit");
    return TestSupport::RunInChild(
        [&] {
            if (!directory.empty() && ::chdir(directory.c_str()) != 0)
                return 127;
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            return TestKit::RunCommand(int(arguments.size()), argv.data());
        },
        env);
}

// Dumps are compared without handing gtest two large texts (its difference of them grows with
// the product of their lengths): the first differing line is reported instead.
inline ::testing::AssertionResult SameDump(const std::string& actual, const std::string& expected) {
    if (actual == expected)
        return ::testing::AssertionSuccess();
    size_t line = 1;
    size_t start = 0;
    while (start < actual.size() && start < expected.size()) {
        const size_t a = actual.find('\n', start);
        const size_t e = expected.find('\n', start);
        if (a != e || actual.compare(start, a - start, expected, start, e - start) != 0)
            break;
        start = a + 1;
        ++line;
    }
    auto lineAt = [&](const std::string& text) {
        return start < text.size() ? text.substr(start, text.find('\n', start) - start)
                                   : std::string("<end>");
    };
    return ::testing::AssertionFailure()
           << "dumps differ at line " << line << ": '" << lineAt(actual) << "' against '"
           << lineAt(expected) << "'";
}

struct ToolRun {
    TestSupport::ChildResult Child;
    std::string Log;  // the verbose log's text (the only file in the log directory)
};

// Runs the tool or the test kit's commands with TZ=UTC, LANG=C.UTF-8, a log directory of the test
// and a registry root of its own, whose "ServerTCPPort" is a loopback port where nothing listens.
class CopyToolRunner {
protected:
    CopyToolRunner() {
        mkdir(Dir.File("logs").c_str(), 0700);
        WriteServerTcpPort(Registry.Path(), NothingListening.Port());
    }

    TestSupport::TempDir Dir;
    TestSupport::TempDir Registry;
    UnlistenedPort NothingListening;

    // What every run of the tool sees: its log directory, registry root, time zone and locale.
    TestSupport::EnvChanges ToolEnvironment() {
        return {{"CORVANE_UPGRADE_LOG", Dir.File("logs")},
                {"CORVANE_REGISTRY_ROOT", Registry.Path()},
                {"TZ", "UTC"},
                {"LANG", "C.UTF-8"}};
    }

    TestSupport::ChildResult Execute(const char* program, std::vector<std::string> arguments) {
        return TestSupport::ExecInChild(program, std::move(arguments), Dir.Path(),
                                        ToolEnvironment());
    }

    // With a guard (seconds), the run is killed once it lasts that long (it then ends by
    // signal 9).
    ToolRun Copy(std::vector<std::string> arguments, unsigned guard = 0) {
        for (const std::string& name : MigrationTest::ListDirectory(Dir.File("logs")))
            unlink(Dir.File("logs/" + name).c_str());
        arguments.insert(arguments.begin(), {"./merrowick", "copy"});
        ToolRun run;
        if (guard != 0) {
            arguments.front() = MERROWICK_TOOL_PATH;
            arguments.insert(arguments.begin(), {"timeout", "-s", "KILL", std::to_string(guard)});
            run.Child = Execute("/usr/bin/timeout", arguments);
        } else {
            run.Child = Execute(MERROWICK_TOOL_PATH, arguments);
        }
        const auto logs = MigrationTest::ListDirectory(Dir.File("logs"));
        if (logs.size() == 1)
            run.Log = Dir.Read(Dir.File("logs/" + logs[0]));
        return run;
    }

    std::string Kit(std::vector<std::string> arguments) {
        const TestSupport::ChildResult child =
            RunKit(std::move(arguments), Dir.Path(), ToolEnvironment());
        EXPECT_EQ(child.ExitCode, 0) << child.Err;
        return child.Out;
    }

    std::string Sqlite(const std::string& name) { return "sqlite-v2://" + Dir.File(name); }

    // Scenario A's standard output for N objects, source and target strings as printed; with
    // readsBack (an SQLite target), the reading back of the N objects written, before "Finish".
    std::string ExpectedCopyOutput(const std::string& count, const std::string& source,
                                   const std::string& target, bool readsBack) {
        const std::string bar(50, '-');
        return "[T] INFO: Checking 'CORVANE_UPGRADE_LOG' environment variable: " +
               Dir.File("logs") +
               "\n"
               "[T] INFO: Checking input for action 'copy'.\n"
               "[T] INFO: Verbose log will be saved to '<log>'.\n"
               "[T] : Starting to copy data from " +
               source + " to " + target +
               "\n"
               "[T] INFO: Processing database: '" +
               source +
               "', role: '1'.\n"
               "[T] INFO: Starting to copy 'objects from default database'.\n"
               "[" +
               bar + "] " + count + " objects.\n[" + bar +
               "]\n"
               "[T] INFO: Time elapsed: <n> ms\n"
               "\n"
               "[T] INFO: Processing database: 'message-queue://', role: '0'.\n"
               "[T] INFO: Starting to copy 'EventManagement::Event'.\n"
               "[T] INFO: No objects were found.\n"
               "[T] INFO: Time elapsed: <n> ms\n"
               "\n" +
               (readsBack ? "[T] INFO: Reading back the " + count +
                                " objects the copy wrote, as a later run reads them.\n[" + bar +
                                "] " + count + " objects.\n[" + bar + "]\n"
                          : std::string()) +
               "[T] : Finish\n";
    }

    // The output normalised, with the log path replaced by "<log>" after checking its form.
    std::string NormaliseCopyOutput(const std::string& out) {
        std::string text = MigrationTest::Normalise(out);
        static const std::regex logName(
            "'([^']*/logs/merrowick_copy_[0-9]{4}_[0-9]{2}_[0-9]{2}_[0-9]{6}\\.log)'");
        return std::regex_replace(text, logName, "'<log>'");
    }
};

}  // namespace MigrationTest

// Copies that are killed or run out of room converge when they are run again: generated objects
// copied by the built executable into SQLite and PostgreSQL targets.
#include "db/postgresql/connection.h"
#include "migration/tool/startup.h"
#include "migration/migration_test_util.h"
#include "support/child_process.h"
#include "support/postgres.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Starts the tool in a child process with the log directory of the test; the caller waits.
pid_t StartCopyChild(const std::string& directory, const std::string& source,
                     const std::string& target, rlim_t fileSizeLimit = RLIM_INFINITY) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const std::string logs = "CORVANE_UPGRADE_LOG=" + directory;
    std::vector<std::string> env = {logs, "TZ=UTC", "LANG=C.UTF-8"};
    for (char** e = environ; *e; ++e)
        if (!std::string(*e).starts_with("CORVANE_UPGRADE_LOG="))
            env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (fileSizeLimit != RLIM_INFINITY) {
        // A full disk: writes beyond the limit fail. The signal they raise keeps its default
        // action here (ending the process): the tool itself must ignore it.
        const rlimit limit{fileSizeLimit, fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_DFL);
    }
    std::string program = MERROWICK_TOOL_PATH;
    std::string copy = "copy";
    std::string from = source;
    std::string to = target;
    char* argv[] = {program.data(), copy.data(), from.data(), to.data(), nullptr};
    execve(MERROWICK_TOOL_PATH, argv, envp.data());
    _exit(127);
}

// Runs the tool's start-up in a forked child of the test with the given PostgreSQL connection
// attempts (the executable tries a lost server for 90 seconds before it gives up); the caller
// waits.
pid_t StartCopyInProcess(const std::string& directory, const std::string& source,
                         const std::string& target,
                         const CMSDB::PostgreSQL::Detail::OpenSettings& openSettings) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    setenv("CORVANE_UPGRADE_LOG", directory.c_str(), 1);
    setenv("TZ", "UTC", 1);
    setenv("LANG", "C.UTF-8", 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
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
    std::fflush(nullptr);
    _exit(code);
}

int WaitForCopy(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string KitOutput(const std::vector<std::string>& arguments) {
    std::string command = MERROWICK_TESTKIT_PATH;
    for (const std::string& argument : arguments)
        command += " '" + argument + "'";
    int status = -1;
    std::string out = TestSupport::RunCommand(command, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

// Kills copies at random moments, each time running the copy again, then lets one run to its
// end: the target's dump must equal the source's.
void KillAndRerun(const std::string& directory, const std::string& source,
                  const std::string& target, int kills) {
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int kill = 0; kill < kills; ++kill) {
        const pid_t pid = StartCopyChild(directory, source, target);
        const int delayMs = 300 + int(random() % 4000);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(pid, SIGKILL);
        const int status = WaitForCopy(pid);
        EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << "status " << status;
    }
    EXPECT_EQ(WaitForCopy(StartCopyChild(directory, source, target)), 0);
    const std::string expected = KitOutput({"dump", source});
    EXPECT_TRUE(KitOutput({"dump", target}) == expected) << "the dumps differ";
}

class CopyReliabilityTest : public TestSupport::TempDirTest {};

TEST_F(CopyReliabilityTest, KilledSqliteCopiesConverge) {
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "5000", "11"});
    KillAndRerun(Dir.Path(), source, "sqlite-v2://" + Dir.File("dst.db3"), 5);
    EXPECT_EQ(
        TestSupport::RunCommand("sqlite3 '" + Dir.File("dst.db3") + "' 'PRAGMA integrity_check'"),
        "ok\n");
}

TEST_F(CopyReliabilityTest, FullDiskFailsClearlyAndARerunCompletes) {
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    const std::string target = "sqlite-v2://" + Dir.File("dst.db3");
    KitOutput({"generate", source, "400", "12"});
    const pid_t limited = StartCopyChild(Dir.Path(), source, target, 400 * 1024);
    const int status = WaitForCopy(limited);
    EXPECT_TRUE(status == 3 || status == 1) << "status " << status;
    std::string log;
    for (const std::string& name : MigrationTest::ListDirectory(Dir.Path()))
        if (name.ends_with(".log"))
            log += Dir.Read(Dir.File(name));
    EXPECT_TRUE(log.find("Failed to migrate object") != std::string::npos ||
                log.find("Dml Copy error") != std::string::npos)
        << log.substr(0, 2000);

    EXPECT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
    EXPECT_TRUE(KitOutput({"dump", target}) == KitOutput({"dump", source}));
}

class CopyPostgresReliabilityTest : public TestSupport::PostgresTest {
protected:
    TestSupport::TempDir Dir;
};

TEST_F(CopyPostgresReliabilityTest, KilledPostgresCopiesConverge) {
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "5000", "13"});
    const std::string& libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    const std::string target = "postgresql://" + Database() + "#host=127.0.0.1#port=" + Port() +
                               "#user=" + libpq.substr(user, libpq.find(' ', user) - user);
    KillAndRerun(Dir.Path(), source, target, 5);
}

// A PostgreSQL server of the test's own (scripts/postgres.sh's), which the test stops and starts.
class OwnPostgres {
public:
    OwnPostgres() {
        const std::string out = TestSupport::RunCommand(
            "bash -c 'source " MERROWICK_POSTGRES_SCRIPT
            " && start_test_postgres >/dev/null && "
            "trap - EXIT && echo \"$MERROWICK_PG_DIR\" && echo \"$MERROWICK_TEST_PG\" && "
            "echo \"$MERROWICK_PG_STOP\"' 2>/dev/null");
        std::istringstream lines(out);
        std::getline(lines, DataDir);
        std::getline(lines, Libpq);
        std::getline(lines, StopCommand);
        const size_t port = Libpq.find("port=") + 5;
        Port = Libpq.substr(port, Libpq.find(' ', port) - port);
        const size_t user = Libpq.find("user=") + 5;
        User = Libpq.substr(user, Libpq.find(' ', user) - user);
        StartCommand = StopCommand.substr(0, StopCommand.find(" -m immediate stop"));
        StartCommand += " -l " + DataDir + "/log -w -o \"-c port=" + Port + "\" start";
    }
    ~OwnPostgres() {
        Stop();
        TestSupport::RunCommand("rm -rf '" + DataDir + "'");
    }
    bool Running() const { return !DataDir.empty() && !Port.empty(); }
    void Stop() { TestSupport::RunCommand(StopCommand + " >/dev/null 2>&1"); }
    void Start() { TestSupport::RunCommand(StartCommand + " >/dev/null 2>&1"); }
    std::string Psql(const std::string& sql) {
        return TestSupport::RunCommand("psql -X -At '" + Libpq + "' -c \"" + sql + "\" 2>&1");
    }

    std::string DataDir, Libpq, StopCommand, StartCommand, Port, User;
};

TEST_F(CopyReliabilityTest, PostgresStoppedMidCopyFailsClearlyAndARerunCompletes) {
    OwnPostgres server;
    if (!server.Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    server.Psql("CREATE DATABASE stopped");
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    const std::string target =
        "postgresql://stopped#host=127.0.0.1#port=" + server.Port + "#user=" + server.User;
    KitOutput({"generate", source, "3000", "14"});

    // Three connection attempts a second apart stand for the executable's thirty, three
    // seconds apart: the copy gives up on the lost server all the same, only sooner. The server
    // stops once the first objects have arrived, whatever the speed of the build.
    const pid_t copy = StartCopyInProcess(Dir.Path(), source, target, {3, 1000, 0});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string tuples = TestSupport::RunCommand(
            "psql -X -At '" + server.Libpq + " dbname=stopped' -c 'SELECT count(*) FROM NormTuple' "
            "2>/dev/null");
        if (std::atol(tuples.c_str()) > 3000)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server.Stop();
    const auto started = std::chrono::steady_clock::now();
    const int status = WaitForCopy(copy);
    EXPECT_TRUE(status == 3 || status == 1) << "status " << status;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));
    std::string log;
    for (const std::string& name : MigrationTest::ListDirectory(Dir.Path()))
        if (name.ends_with(".log"))
            log += Dir.Read(Dir.File(name));
    EXPECT_NE(log.find("ERROR: "), std::string::npos);

    server.Start();
    EXPECT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
    EXPECT_TRUE(KitOutput({"dump", target}) == KitOutput({"dump", source}));
}

// A server that crashes during a copy loses commits it had acknowledged (they were asynchronous):
// the copy learns that its link was replaced and never ends with 0 while an object is missing; the
// one rerun it asks for completes the target. The server crashes at two moments early in the
// copy: the source is large enough that the copy is still writing when the crash comes.
TEST_F(CopyReliabilityTest, CrashedPostgresNeverEndsWithZeroWhileObjectsAreMissing) {
    OwnPostgres server;
    if (!server.Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "1000", "15"});
    for (const long tuples : {500L, 2500L}) {
        SCOPED_TRACE("crash after " + std::to_string(tuples) + " tuples");
        const std::string database = "crashed" + std::to_string(tuples);
        server.Psql("CREATE DATABASE " + database);
        const std::string target = "postgresql://" + database + "#host=127.0.0.1#port=" +
                                   server.Port + "#user=" + server.User;
        // Short pauses between connection attempts: the copy finds the restarted server soon.
        const pid_t copy = StartCopyInProcess(Dir.Path(), source, target, {100, 100, 0});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string count = TestSupport::RunCommand(
                "psql -X -At '" + server.Libpq + " dbname=" + database +
                "' -c 'SELECT count(*) FROM NormTuple' 2>/dev/null");
            if (std::atol(count.c_str()) > tuples)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        server.Stop();
        server.Start();
        const int status = WaitForCopy(copy);
        ASSERT_TRUE(status == 0 || status == 3) << "status " << status;
        if (status == 3) {
            EXPECT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
        }
        // Read after the copy: opening the source for it gave the source its counter object.
        EXPECT_TRUE(KitOutput({"dump", target}) == KitOutput({"dump", source}))
            << "the dumps differ after status " << status;
    }
}

// A copy that ended with 0 has every object on the server's disk: a crash right after it loses
// nothing, although the copy's commits were acknowledged before they were written. The server's
// WAL writer is slowed so that nothing but the copy itself can have written them.
TEST_F(CopyReliabilityTest, ServerCrashRightAfterAFinishedCopyLosesNothing) {
    OwnPostgres server;
    if (!server.Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    server.Psql("ALTER SYSTEM SET wal_writer_delay = '10s'");
    server.Psql("SELECT pg_reload_conf()");
    server.Psql("CREATE DATABASE finished");
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "40", "17"});
    const std::string target =
        "postgresql://finished#host=127.0.0.1#port=" + server.Port + "#user=" + server.User;
    ASSERT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
    server.Stop();
    server.Start();
    EXPECT_TRUE(KitOutput({"dump", target}) == KitOutput({"dump", source}));
}

// A rerun of a finished copy into PostgreSQL finds every object unchanged: it sends no INSERT,
// UPDATE or DELETE and leaves every stamp as it was, whatever order the server's plans deliver
// the items of a searchable array in.
TEST_F(CopyPostgresReliabilityTest, ARerunWritesNothing) {
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "300", "16"});
    const std::string& libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    const std::string target = "postgresql://" + Database() + "#host=127.0.0.1#port=" + Port() +
                               "#user=" + libpq.substr(user, libpq.find(' ', user) - user);
    ASSERT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
    // Rows moved by later updates come back from the server in another order.
    Psql("UPDATE NormTuple SET Value = Value WHERE ValueType >= 18 AND ValueType <= 32");
    const std::string stamped = KitOutput({"dump", target, "--with-stamps"});
    Psql("SELECT 'rerun starts'");
    ASSERT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
    std::vector<std::string> statements = Statements();
    const auto marker = std::find(statements.rbegin(), statements.rend(), "SELECT 'rerun starts'");
    ASSERT_NE(marker, statements.rend());
    // Opening a store writes its service rows (the Info and built-in predicate tables) when
    // they are missing; the objects' own tables are what must stay untouched.
    std::string writes;
    for (auto statement = marker.base(); statement != statements.end(); ++statement) {
        const bool service = statement->find(" Info ") != std::string::npos ||
                             statement->find(" Builtin") != std::string::npos;
        for (const char* word : {"INSERT ", "UPDATE ", "DELETE "})
            if (statement->starts_with(word) && !service && writes.size() < 2000)
                writes += *statement + "\n";
    }
    EXPECT_EQ(writes, "");
    EXPECT_TRUE(KitOutput({"dump", target, "--with-stamps"}) == stamped) << "stamps changed";
}

}  // namespace

// Copies that are killed or run out of room converge when they are run again: generated objects
// copied by the built executable into SQLite and PostgreSQL targets.
#include "migration_test_util.h"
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

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable. StartCopyChild reads it to hand the
// test's environment on to the tool.
extern char** environ;

namespace {

// Starts the tool in a child process with the log directory of the test; the caller waits.
pid_t StartCopyChild(const std::string& directory, const std::string& source,
                     const std::string& target, rlim_t fileSizeLimit = RLIM_INFINITY) {
    // Only the parent returns from this function, with the child's process id. The child carries
    // on below and ends in execve or _exit, so it never runs the rest of the test.
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const std::string logs = "CORVANE_UPGRADE_LOG=" + directory;
    std::vector<std::string> env = {logs, "TZ=UTC", "LANG=C.UTF-8"};
    // An inherited log directory is left out here, so the one set above is the only one the tool
    // can see and the logs land where the test looks for them.
    for (char** e = environ; *e; ++e)
        if (!std::string(*e).starts_with("CORVANE_UPGRADE_LOG="))
            env.emplace_back(*e);
    // The pointers are gathered once env is complete: a later emplace_back could move the strings
    // and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (fileSizeLimit != RLIM_INFINITY) {
        // A full disk: writes beyond the limit fail (the signal it raises is ignored).
        const rlimit limit{fileSizeLimit, fileSizeLimit};
        // The limit counts per file, and both it and the ignored signal survive execve. With the
        // default action SIGXFSZ would end the tool at once; ignored, it lets the write return an
        // error that the tool has to handle.
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
    }
    std::string program = MERROWICK_TOOL_PATH;
    std::string copy = "copy";
    std::string from = source;
    std::string to = target;
    char* argv[] = {program.data(), copy.data(), from.data(), to.data(), nullptr};
    execve(MERROWICK_TOOL_PATH, argv, envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output inherited
    // from the test process, and 127 is a status none of the tests accept.
    _exit(127);
}

// Folds both ways to end into one number, as shells do: an exit code stays as it is, and a death
// by SIGKILL (9) gives 137.
int WaitForCopy(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each argument is put in single quotes, so it must not contain one itself. A failing command is
// recorded as a test failure, but its output is still returned.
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
        // Between 300 and 4299 ms. The traced seed brings back the same delays, though not the
        // exact point at which the copy is hit.
        const int delayMs = 300 + int(random() % 4000);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(pid, SIGKILL);
        // Status 0 is accepted because a copy may finish before its kill. Any other code means
        // that a run failed by itself, for example on what a killed one left behind.
        const int status = WaitForCopy(pid);
        EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << "status " << status;
    }
    EXPECT_EQ(WaitForCopy(StartCopyChild(directory, source, target)), 0);
    const std::string expected = KitOutput({"dump", source});
    // Compared inside EXPECT_TRUE, so that a failure does not print two whole dumps.
    EXPECT_TRUE(KitOutput({"dump", target}) == expected) << "the dumps differ";
}

class CopyReliabilityTest : public TestSupport::TempDirTest {};

TEST_F(CopyReliabilityTest, KilledSqliteCopiesConverge) {
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "5000", "11"});
    KillAndRerun(Dir.Path(), source, "sqlite-v2://" + Dir.File("dst.db3"), 5);
    // Equal dumps show the content that was read; this also has SQLite check the structure of the
    // file that was written to while processes were killed.
    EXPECT_EQ(
        TestSupport::RunCommand("sqlite3 '" + Dir.File("dst.db3") + "' 'PRAGMA integrity_check'"),
        "ok\n");
}

TEST_F(CopyReliabilityTest, FullDiskFailsClearlyAndARerunCompletes) {
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    const std::string target = "sqlite-v2://" + Dir.File("dst.db3");
    KitOutput({"generate", source, "400", "12"});
    // The limit of 409600 bytes is set in the child after the fork, so neither this process nor
    // the later rerun is bound by it.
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

    // The same target is used again, with whatever the limited run left in it.
    EXPECT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
    EXPECT_TRUE(KitOutput({"dump", target}) == KitOutput({"dump", source}));
}

class CopyPostgresReliabilityTest : public TestSupport::PostgresTest {
protected:
    // The base here is the PostgreSQL fixture, so the directory for the source file and the logs
    // is a member.
    TestSupport::TempDir Dir;
};

TEST_F(CopyPostgresReliabilityTest, KilledPostgresCopiesConverge) {
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "5000", "13"});
    const std::string& libpq = ConnectionString();
    // Cuts the user name out of the connection string. In "host=h user=bob dbname=d" the name
    // starts at 12 and the next space is at 15, which gives "bob". With no space after it, the
    // count is huge and substr stops at the end of the string.
    const size_t user = libpq.find("user=") + 5;
    const std::string target = "postgresql://" + Database() + "#host=127.0.0.1#port=" + Port() +
                               "#user=" + libpq.substr(user, libpq.find(' ', user) - user);
    KillAndRerun(Dir.Path(), source, target, 5);
}

}  // namespace

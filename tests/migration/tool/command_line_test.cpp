// The built merrowick executable, run in child processes.
#include "db/postgresql/stable_connection.h"
#include "migration/copy/copy_tool_runner.h"
#include "migration/directory_snapshot.h"
#include "migration/migration_test_util.h"
#include "migration/tool/tracer.h"
#include "support/child_process.h"
#include "support/postgres.h"
#include "support/run_command.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <thread>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>


namespace {

class CommandLineTest : public TestSupport::TempDirTest {
protected:
    // Executes the tool with exactly these arguments (argument 0 included) in the test's
    // directory.
    TestSupport::ChildResult Execute(std::vector<std::string> arguments) {
        return TestSupport::ExecInChild(MERROWICK_TOOL_PATH, std::move(arguments), Dir.Path(),
                                        {{"CORVANE_UPGRADE_LOG", std::nullopt}});
    }
};

TEST_F(CommandLineTest, ProgramAlonePrintsTheUsageText) {
    const TestSupport::ChildResult child = Execute({"./merrowick"});
    EXPECT_TRUE(child.Exited);
    EXPECT_EQ(child.ExitCode, 0);
    EXPECT_EQ(child.Err, "");
    EXPECT_TRUE(MigrationTest::ListDirectory(Dir.Path()).empty()) << "no log file";
    const std::string printed = Dir.Write("printed", child.Out);
    int status = -1;
    EXPECT_EQ(TestSupport::RunCommand("diff '" + printed + "' '" MERROWICK_USAGE_GOLDEN "'",
                                      &status),
              "");
    EXPECT_EQ(status, 0);
}

TEST_F(CommandLineTest, RunWithTheActionsOfThisBuild) {
    const TestSupport::ChildResult child = Execute({"./merrowick", "copy", "a.db3", "b.db3"});
    EXPECT_EQ(child.ExitCode, 2);
    EXPECT_EQ(child.Err, "");
    const std::vector<std::string> files = MigrationTest::ListDirectory(Dir.Path());
    ASSERT_EQ(files.size(), 1u);
    const std::string log = Dir.File(files[0]);
    EXPECT_TRUE(files[0].starts_with("merrowick_copy_") && files[0].ends_with(".log"));
    EXPECT_EQ(TestSupport::RunCommand("stat -c %a '" + log + "'"), "600\n");
    EXPECT_EQ(MigrationTest::Normalise(Dir.Read(log)), MigrationTest::Normalise(child.Out));
    EXPECT_NE(child.Out.find("ERROR: Source database 'a.db3' does not exist.\n"),
              std::string::npos);
}

TEST_F(CommandLineTest, OddArgumentVectorsAreRefused) {
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
    } cases[] = {
        {"huge action word", {"./merrowick", std::string(100000, 'c'), "a", "b"}},
        {"invalid UTF-8", {"./m\xc3\x28rrowick", "co\xffpy", "a", "b"}},
        {"many arguments", std::vector<std::string>(5000, "copy")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TestSupport::ChildResult child = Execute(c.Arguments);
        EXPECT_TRUE(child.Exited) << "signal " << child.Signal;
        EXPECT_EQ(child.ExitCode, 2);
        EXPECT_EQ(child.Err, "");
        EXPECT_NE(child.Out.find("Usage: merrowick <action> [<parameters>]\n"),
                  std::string::npos);
    }
}

// The usage text is this tool's on this platform: no Windows program name or drive letter, no
// data package as a copy target, and every action it shows is one the tool accepts.
TEST_F(CommandLineTest, UsageTextNamesOnlyWhatTheToolAccepts) {
    const std::string usage = Execute({"./merrowick", "--help"}).Out;
    ASSERT_NE(usage, "");
    EXPECT_EQ(usage.find(".exe"), std::string::npos);
    EXPECT_FALSE(std::regex_search(usage, std::regex("(^|[^A-Za-z])[A-Za-z]:[/\\\\]")))
        << "a drive letter";
    EXPECT_EQ(usage.find("data-package://"), std::string::npos);
    EXPECT_EQ(usage.find("administartor"), std::string::npos);
    EXPECT_EQ(usage.find("Pellan12"), std::string::npos) << "the product is Pellanor12";
    const std::regex commandForm("merrowick ([^ \n<\\[]+)");
    const std::regex quotedMode("'([a-z-]+)' mode|'([a-z-]+)' and '([a-z-]+)' modes");
    std::set<std::string> words;
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), commandForm);
         it != std::sregex_iterator(); ++it)
        words.insert((*it)[1]);
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), quotedMode);
         it != std::sregex_iterator(); ++it)
        for (size_t group = 1; group <= 3; ++group)
            if ((*it)[group].matched)
                words.insert((*it)[group]);
    EXPECT_EQ(words, (std::set<std::string>{"copy", "export", "import"}));
    for (const std::string& word : words) {
        SCOPED_TRACE(word);
        // The tool takes the word: with too few parameters it says so, not that it is unknown.
        const TestSupport::ChildResult child = Execute({"./merrowick", word});
        EXPECT_EQ(child.ExitCode, 2);
        EXPECT_NE(child.Out.find("ERROR: The '" + word + "' action takes "), std::string::npos)
            << child.Out;
    }
}

}  // namespace

namespace {

// The number of lines of the text that hold the word.
size_t CountLinesWith(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// Checks a run refused with status 2: nothing on standard error and exactly one ERROR line, which
// matches the pattern (and ends the console when `last`). Returns the normalised console.
std::string ExpectRefusedWith(const TestSupport::ChildResult& child, const std::string& error,
                              bool last) {
    EXPECT_TRUE(child.Exited) << "signal " << child.Signal;
    EXPECT_EQ(child.ExitCode, 2) << child.Out << child.Err;
    EXPECT_EQ(child.Err, "");
    const std::string normalised = MigrationTest::Normalise(child.Out);
    EXPECT_TRUE(std::regex_search(
        normalised, std::regex("(^|\n)\\[T\\] ERROR: " + error + (last ? "\n$" : "\n"))))
        << normalised;
    EXPECT_EQ(CountLinesWith(normalised, "ERROR: "), 1u) << normalised;
    return normalised;
}

// Runs of the tool that must be refused before anything is written: each row's exit status,
// its one ERROR line, and the files of the test's data directory unchanged, byte for byte and
// mode for mode.
class RefusedRunTest : public TestSupport::TempDirTest {
protected:
    void SetUp() override {
        ::mkdir(Data().c_str(), 0700);
        ::mkdir(Logs().c_str(), 0700);
    }
    std::string Data() const { return Dir.File("data"); }
    std::string Logs() const { return Dir.File("logs"); }
    std::string InData(const std::string& name) const { return Data() + "/" + name; }

    TestSupport::ChildResult Execute(std::vector<std::string> arguments,
                                     std::optional<std::string> logs = std::nullopt) {
        return TestSupport::ExecInChild(MERROWICK_TOOL_PATH, std::move(arguments), Data(),
                                        {{"CORVANE_UPGRADE_LOG", logs ? logs : Logs()}});
    }

    // Every entry of the data directory with its kind, mode, size and content hash.
    std::string Snapshot() const { return MigrationTest::DirectorySnapshot(Data()); }

    void WriteConfig(const std::string& name, const std::string& cores) {
        Dir.Write("data/" + name, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<dml>\n" + cores +
                                      "</dml>\n");
    }
};

TEST_F(RefusedRunTest, MistakesAreRefusedBeforeAnythingIsWritten) {
    int status = -1;
    TestSupport::RunCommand(std::string(MERROWICK_TESTKIT_PATH) + " generate 'sqlite-v2://" +
                                InData("v2.db3") + "' 40 7",
                            &status);
    ASSERT_EQ(status, 0);
    const std::string v2 = InData("v2.db3");
    const std::string out = "sqlite-v2://" + InData("out.db3");
    WriteConfig("v1-over-v2.config", "<core db_name=\"v2.db3\" protocol=\"sqlite-v1\" role=\"default\"/>\n");
    WriteConfig("missing-core.config",
                "<core db_name=\"v2.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
                "<core db_name=\"gone.db3\" protocol=\"sqlite-v2\"><class_id object_id_path=\".ID\">Test::Job</class_id></core>\n");
    Dir.Write("data/malformed.config", "<dml><core db_name=");
    WriteConfig("no-core.config", "");
    WriteConfig("unknown-protocol.config", "<core db_name=\"t1.db3\" protocol=\"sqlite-v9\"/>\n");
    WriteConfig("unknown-role.config", "<core db_name=\"t1.db3\" protocol=\"sqlite-v2\" role=\"Default\"/>\n");
    WriteConfig("two-defaults.config",
                "<core db_name=\"t1.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
                "<core db_name=\"t2.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n");
    WriteConfig("class-twice.config",
                "<core db_name=\"t1.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
                "<core db_name=\"t2.db3\" protocol=\"sqlite-v2\"><class_id object_id_path=\".ID\">Test::Job</class_id></core>\n"
                "<core db_name=\"t3.db3\" protocol=\"sqlite-v2\"><class_id object_id_path=\".ID\"> Test::Job </class_id></core>\n");
    WriteConfig("file-twice.config",
                "<core db_name=\"t1.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
                "<core db_name=\"t1.db3\" protocol=\"sqlite-v2\"><class_id object_id_path=\".ID\">Test::Job</class_id></core>\n");
    Dir.Write("data/notes.txt", "not a database\n");
    Dir.Write("data/empty.package", "");
    ::mkdir(InData("folder").c_str(), 0700);
    const std::string config = "config://" + Data() + "/";
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        std::string Error;  // the ERROR line's text, as a regular expression
    } cases[] = {
        {"protocol word against the file's Info table", {"copy", "sqlite-v1://" + v2, out},
         "Database '" + v2 + "' is a 'sqlite-v2' store, not 'sqlite-v1'\\."},
        {"a core's protocol against the file's Info table", {"copy", config + "v1-over-v2.config", out},
         "Configuration '.*v1-over-v2.config', core 1 \\('" + v2 + "'\\): Database '" + v2 +
             "' is a 'sqlite-v2' store, not 'sqlite-v1'\\."},
        {"a source core's file is missing", {"copy", config + "missing-core.config", out},
         "Configuration '.*missing-core.config', core 2 \\('.*gone.db3'\\): Source database "
         "'.*gone.db3' does not exist\\."},
        {"missing configuration", {"copy", config + "none.config", out},
         "Configuration '.*none.config' cannot be used: .+"},
        {"malformed configuration", {"copy", config + "malformed.config", out},
         "Configuration '.*malformed.config' cannot be used: .+"},
        {"configuration without a core", {"copy", config + "no-core.config", out},
         "Configuration '.*no-core.config' cannot be used: Cannot find tag .*"},
        {"unknown protocol of a core", {"copy", "sqlite-v2://" + v2, config + "unknown-protocol.config"},
         "Configuration '.*', core 1 \\('.*t1.db3'\\): Protocol 'sqlite-v9' is not supported: .*"},
        {"unknown role", {"copy", "sqlite-v2://" + v2, config + "unknown-role.config"},
         "Configuration '.*', core 1 \\('.*'\\): Role 'Default' is not a core role\\."},
        {"two default cores", {"copy", "sqlite-v2://" + v2, config + "two-defaults.config"},
         "Configuration '.*', core 2 \\('.*t2.db3'\\): Core 1 has the role 'default' already\\."},
        {"a class declared twice", {"copy", "sqlite-v2://" + v2, config + "class-twice.config"},
         "Configuration '.*', core 3 \\('.*t3.db3'\\): Class 'Test::Job' is declared by core 2 "
         "too\\."},
        {"one file for two cores", {"copy", "sqlite-v2://" + v2, config + "file-twice.config"},
         "Configuration '.*', core 2 \\('.*t1.db3'\\): Its database file is used by core 1 "
         "too\\."},
        {"copy to a data package", {"copy", "sqlite-v2://" + v2, "data-package://" + InData("p.package")},
         "Protocol 'data-package' is not supported: .*"},
        {"import of a text file", {"import", InData("notes.txt"), "test"},
         "Database '.*notes.txt' is not an SQLite database\\."},
        {"import of a directory", {"import", InData("folder"), "test"},
         "Database '.*folder' is not a file\\."},
        {"import with a mistyped option", {"import", v2, "tset"},
         "Unknown option 'tset': an import is given 'test' or <krv-address> <username> "
         "<password> after the package\\."},
        {"import of an empty file", {"import", InData("empty.package"), "test"},
         "Package '.*empty.package' is an empty file, not a data package\\."},
        {"import of a missing package", {"import", InData("gone.package"), "test"},
         "Package '.*gone.package' does not exist\\."},
        {"an action word without parameters", {"export"},
         "The 'export' action takes 1 or 4 parameters, not 0\\."},
        {"copy with three parameters", {"copy", v2, out, "extra"},
         "The 'copy' action takes 2 or 5 parameters, not 3\\."},
        {"an unknown action", {"imprt", v2, "test"},
         "Unknown action 'imprt': the actions are 'copy', 'export' and 'import'\\."},
    };
    const std::string before = Snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> arguments = c.Arguments;
        arguments.insert(arguments.begin(), "./merrowick");
        ExpectRefusedWith(Execute(arguments), c.Error, false);
        EXPECT_EQ(Snapshot(), before);
    }
}

}  // namespace

namespace {

// A source that has issued the largest stamp cannot be given its counter object: the copy says so
// in one line and creates no target.
TEST_F(RefusedRunTest, ASourceWithoutAStampLeftIsRefused) {
    int status = -1;
    const std::string source = "sqlite-v2://" + InData("full.db3");
    TestSupport::RunCommand(std::string(MERROWICK_TESTKIT_PATH) + " odd '" + source +
                                "' 3 int64:9223372036854775807 1",
                            &status);
    ASSERT_EQ(status, 0);
    const std::string objects =
        TestSupport::RunCommand(std::string(MERROWICK_TESTKIT_PATH) + " dump '" + source + "'");
    const TestSupport::ChildResult child =
        Execute({"./merrowick", "copy", source, "sqlite-v2://" + InData("out.db3")});
    EXPECT_EQ(child.ExitCode, 2) << child.Out << child.Err;
    const std::string normalised = MigrationTest::Normalise(child.Out);
    EXPECT_TRUE(std::regex_search(
        normalised, std::regex("\n\\[T\\] ERROR: Database '.*full.db3' has issued its largest "
                               "time stamp: opening it would need a later one, and no object can "
                               "be written to it\\.\n")))
        << normalised;
    EXPECT_EQ(normalised.find(": Starting"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(InData("out.db3")));
    EXPECT_EQ(TestSupport::RunCommand(std::string(MERROWICK_TESTKIT_PATH) + " dump '" + source + "'"),
              objects);
}

// The verbose log is always a file the run creates: a link planted under its predictable name
// is not followed (its target keeps its content and mode), a log that cannot be created is
// reported once while the run goes on, and a word that is no action does not name the log.
TEST_F(RefusedRunTest, VerboseLogIsAFileOfItsOwn) {
    const std::string victim = Dir.Write("data/victim", "precious\n");
    ::chmod(victim.c_str(), 0644);
    // The names of the next minutes' logs of "./merrowick copy" (a loaded machine starts the
    // tool late), each a link to the victim.
    const time_t now = std::time(nullptr);
    for (time_t second = now; second < now + 300; ++second) {
        tm local{};
        localtime_r(&second, &local);
        char name[64];
        std::strftime(name, sizeof name, "merrowick_copy_%Y_%m_%d_%H%M%S.log", &local);
        ASSERT_EQ(::symlink(victim.c_str(), (Logs() + "/" + name).c_str()), 0);
    }
    const std::string before = Snapshot();
    const std::string missing = "sqlite-v2://" + InData("missing.db3");
    const TestSupport::ChildResult planted =
        Execute({"./merrowick", "copy", missing, "sqlite-v2://" + InData("out.db3")});
    EXPECT_EQ(planted.ExitCode, 2) << planted.Out;
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(TestSupport::TempDir::Read(victim), "precious\n");
    std::vector<std::string> created;
    for (const std::string& name : MigrationTest::ListDirectory(Logs())) {
        struct stat status {};
        ASSERT_EQ(::lstat((Logs() + "/" + name).c_str(), &status), 0);
        if (S_ISREG(status.st_mode))
            created.push_back(name);
    }
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(created[0].ends_with("_2.log")) << created[0];
    EXPECT_EQ(MigrationTest::Normalise(Dir.Read(Logs() + "/" + created[0])),
              MigrationTest::Normalise(planted.Out));
    EXPECT_NE(planted.Out.find("Verbose log will be saved to '" + Logs() + "/" + created[0]),
              std::string::npos);

    // No log can be made beside a program path in a missing directory: one line says so.
    const TestSupport::ChildResult unlogged = TestSupport::ExecInChild(
        MERROWICK_TOOL_PATH, {Dir.File("gone/merrowick"), "copy", missing, "x.db3"}, Data(),
        {{"CORVANE_UPGRADE_LOG", std::nullopt}});
    EXPECT_EQ(unlogged.ExitCode, 2);
    const std::string text = MigrationTest::Normalise(unlogged.Out);
    EXPECT_TRUE(std::regex_search(
        text, std::regex("\n\\[T\\] ERROR: Verbose log cannot be created at '.*gone/"
                         "merrowick_copy_[0-9_]+\\.log': No such file or directory\\. The run "
                         "goes on without it\\.\n")))
        << text;
    EXPECT_EQ(text.find("Verbose log will be saved"), std::string::npos);
    EXPECT_NE(text.find("ERROR: Source database"), std::string::npos);

    // A long word that is no action: the log is named by a fixed word.
    const std::string word(224, 'w');
    const TestSupport::ChildResult unknown =
        Execute({"./merrowick", word, "a", "b"});
    EXPECT_EQ(unknown.ExitCode, 2);
    EXPECT_NE(unknown.Out.find("ERROR: Unknown action '" + word + "'"), std::string::npos);
    size_t unsupportedLogs = 0;
    for (const std::string& name : MigrationTest::ListDirectory(Logs()))
        if (name.starts_with("merrowick_unsupported_")) {
            ++unsupportedLogs;
            EXPECT_NE(Dir.Read(Logs() + "/" + name).find("Unknown action"), std::string::npos);
        }
    EXPECT_EQ(unsupportedLogs, 1u);
    EXPECT_EQ(Snapshot(), before);
}

}  // namespace

namespace {

// The main thread of the process sleeps in a system call (SQLite's busy handler waits so).
bool IsSleeping(pid_t pid) {
    const std::string call = TestSupport::TempDir::Read("/proc/" + std::to_string(pid) + "/syscall");
    return call.starts_with("230 ") || call.starts_with("35 ");
}

// Another program's connection to the SQLite file, inside a write transaction: the file's write
// lock is held until the caller commits or rolls back. Null when the file cannot be opened or
// locked.
sqlite3* HoldWriteLock(const std::string& path) {
    sqlite3* writer = nullptr;
    if (sqlite3_open(path.c_str(), &writer) != SQLITE_OK ||
        sqlite3_exec(writer, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(writer);
        return nullptr;
    }
    return writer;
}

// Starts the tool's copy in a child whose standard output goes to the file and whose log goes to
// the directory, and returns once the child sleeps (it waits for its target's write lock) or has
// ended; the child's pid.
pid_t StartCopyWaitingForItsTarget(const std::string& out, const std::string& logs,
                                   const std::string& source, const std::string& target) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        TestSupport::CloseInheritedDescriptors();
        const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 1);
        setenv("CORVANE_UPGRADE_LOG", logs.c_str(), 1);
        std::string program = "./merrowick", action = "copy", from = source, to = target;
        char* argv[] = {program.data(), action.data(), from.data(), to.data(), nullptr};
        execv(MERROWICK_TOOL_PATH, argv);
        _exit(127);
    }
    if (pid < 0)
        return pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    // An ended child is left to the caller to reap.
    const auto ended = [pid] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
               info.si_pid != 0;
    };
    while (std::chrono::steady_clock::now() < deadline && !IsSleeping(pid) && !ended())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pid;
}

// Another program holds the target's write lock, without changing what the check judged, when
// the copy opens it: the copy waits for the lock and then goes on, rather than failing at once.
// (A program that changes the layout meanwhile is refused; the file-use tests show that.)
TEST_F(RefusedRunTest, OpeningWaitsForAnotherWriter) {
    const std::string source = "sqlite-v2://" + InData("src.db3");
    const std::string target = "sqlite-v2://" + InData("dst.db3");
    int status = -1;
    TestSupport::RunCommand(std::string(MERROWICK_TESTKIT_PATH) + " generate '" + source + "' 40 3", &status);
    ASSERT_EQ(status, 0);
    TestSupport::RunCommand(std::string(MERROWICK_TESTKIT_PATH) + " generate '" + target + "' 1 4", &status);
    ASSERT_EQ(status, 0);
    sqlite3* writer = HoldWriteLock(InData("dst.db3"));
    ASSERT_NE(writer, nullptr);

    const std::string out = Dir.File("copy.out");
    const pid_t pid = StartCopyWaitingForItsTarget(out, Logs(), source, target);
    ASSERT_GT(pid, 0);
    int waited = 0;
    EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    if (waitpid(pid, &waited, 0) != pid)
        ADD_FAILURE() << "the copy was not waited for";
    const std::string printed = TestSupport::TempDir::Read(out);
    EXPECT_TRUE(WIFEXITED(waited) && WEXITSTATUS(waited) == 0) << printed;
    EXPECT_EQ(printed.find("ERROR"), std::string::npos) << printed;
}

// SIGINT or SIGTERM while a copy waits to write its target (another program holds its write
// lock): one ERROR line ends the console and the log, the process ends by the signal,
// and the same command run again completes.
TEST_F(RefusedRunTest, AnInterruptedCopySaysSoAndEndsWithTheSignalsStatus) {
    const std::string source = "sqlite-v2://" + InData("src.db3");
    const std::string target = "sqlite-v2://" + InData("dst.db3");
    int status = -1;
    TestSupport::RunCommand(std::string(MERROWICK_TESTKIT_PATH) + " generate '" + source + "' 40 3", &status);
    ASSERT_EQ(status, 0);
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(InData("dst.db3"));
        TestSupport::RunCommand(std::string(MERROWICK_TESTKIT_PATH) + " generate '" + target + "' 1 4", &status);
        ASSERT_EQ(status, 0);
        sqlite3* writer = HoldWriteLock(InData("dst.db3"));
        ASSERT_NE(writer, nullptr);

        const std::string out = Dir.File("copy.out");
        const pid_t pid = StartCopyWaitingForItsTarget(out, Logs(), source, target);
        ASSERT_GT(pid, 0);
        int waited = 0;
        ::kill(pid, signal);
        if (waitpid(pid, &waited, 0) != pid)
            ADD_FAILURE() << "the copy was not waited for";
        EXPECT_EQ(sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(writer);
        const std::string printed = MigrationTest::Normalise(TestSupport::TempDir::Read(out));
        EXPECT_TRUE(WIFSIGNALED(waited) && WTERMSIG(waited) == signal) << printed;
        const std::string line =
            "[T] ERROR: Interrupted; nothing of the interrupted group was kept; run the same "
            "command again to complete.\n";
        EXPECT_TRUE(printed.ends_with("'.\n" + line)) << printed;
        size_t interruptedLogs = 0;
        for (const std::string& name : MigrationTest::ListDirectory(Logs())) {
            if (MigrationTest::Normalise(Dir.Read(Logs() + "/" + name)).ends_with(line))
                ++interruptedLogs;
            std::filesystem::remove(Logs() + "/" + name);
        }
        EXPECT_EQ(interruptedLogs, 1u);

        const TestSupport::ChildResult rerun = Execute({"./merrowick", "copy", source, target});
        EXPECT_EQ(rerun.ExitCode, 0) << rerun.Out;
    }
}

}  // namespace

namespace {

using TestSupport::SilentListener;

// Live hosts with a port that is none, unknown service words (in any letter case) and a copy
// whose target is written as a live service are refused before anything starts: exit 2, one
// ERROR line on the console, no log and no file, no connection (the listener, whose port the
// 16-bit cut of an oversized port would reach, sees none), and no word that may be the password
// is printed.
TEST_F(RefusedRunTest, LiveArgumentsAreRefusedBeforeAnythingIsOpened) {
    SilentListener listener;
    ASSERT_NE(listener.Port, 0);
    const std::string port = std::to_string(listener.Port);
    const std::string host = "127.0.0.1:" + port;
    const std::string wrapped = "127.0.0.1:" + std::to_string(listener.Port + 65536);
    const std::string password = "Pw-secret#7";
    const std::string target = "sqlite-v2://" + InData("out.db3");
    const std::string package = InData("p.package");
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        std::string Error;  // the ERROR line's text, as a regular expression; "{0}": the host
    } cases[] = {
        {"copy, port 70000", {"copy", "127.0.0.1:70000", "user", password, "KRV", target},
         "Host '127.0.0.1:70000' has no valid port: .*"},
        {"copy, a port that cut to 16 bits is the listener's",
         {"copy", wrapped, "user", password, "KRV", target}, "Host '" + wrapped + "' has no .*"},
        {"copy, port 0", {"copy", "127.0.0.1:0", "user", password, "KRV", target},
         "Host '127.0.0.1:0' has no valid port: .*"},
        {"copy, a port in letters", {"copy", "127.0.0.1:krv", "user", password, "KRV", target},
         "Host '127.0.0.1:krv' has no valid port: .*"},
        {"copy, service word XYZ", {"copy", host, "user", password, "XYZ", target},
         "Unknown service word: a live source is given as <hostname> <user> <password> <KRV \\| "
         "WQT \\| VOV>\\."},
        {"copy, service word in small letters", {"copy", host, "user", password, "xyz", target},
         "Unknown service word: .*"},
        {"copy, a service word with a known word's prefix",
         {"copy", host, "user", password, "KRVX", target},
         "Unknown service word: .*"},
        {"copy to a live target in the usage's form",
         {"copy", target, host, "user", password, "KRV"},
         "A live service cannot be the target of a copy: .*"},
        {"copy to a live target with an unknown word",
         {"copy", target, host, "user", password, "XYZ"}, "Unknown service word: .*"},
        {"export, port 70000", {"export", "127.0.0.1:70000", "user", password, package},
         "Host '127.0.0.1:70000' has no valid port: .*"},
        {"import, an IPv6 port without brackets closed",
         {"import", package, "[::1:" + port, "user", password},
         "Host '\\[::1:" + port + "' is not a host name or address: .*"},
        {"import, a port after an IPv6 address out of range",
         {"import", package, "[::1]:65536", "user", password},
         "Host '\\[::1\\]:65536' has no valid port: .*"},
    };
    const std::string before = Snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> arguments = c.Arguments;
        arguments.insert(arguments.begin(), "./merrowick");
        const TestSupport::ChildResult child = Execute(arguments);
        EXPECT_TRUE(child.Exited) << "signal " << child.Signal;
        EXPECT_EQ(child.ExitCode, 2) << child.Out << child.Err;
        EXPECT_EQ(child.Err, "");
        const std::string normalised = MigrationTest::Normalise(child.Out);
        EXPECT_TRUE(std::regex_match(normalised, std::regex("\\[T\\] ERROR: " + c.Error + "\n")))
            << normalised;
        EXPECT_EQ(child.Out.find(password), std::string::npos);
        EXPECT_EQ(listener.Accepted(), 0) << "a connection was made";
        EXPECT_EQ(MigrationTest::ListDirectory(Logs()), std::vector<std::string>{});
        EXPECT_EQ(Snapshot(), before);
    }
}

}  // namespace

namespace {


// A PostgreSQL end that cannot be reached, a port that refuses or a listener that never answers,
// is tried attempt by attempt, each failed attempt that another follows said in a WARNING line
// naming the server, database and user; after the last one the copy ends with exit 2 and that
// attempt's ERROR line, and nothing is written (the SQLite source unchanged, no target left).
// The copy runs in a forked child with fewer attempts than the executable's thirty, three
// seconds apart; the never-answering listener gets one attempt with the default connect timeout,
// or with the connection string's own.
TEST_F(RefusedRunTest, AnUnreachablePostgresServerIsTriedAndThenRefused) {
    int status = -1;
    const std::string source = "sqlite-v2://" + InData("src.db3");
    TestSupport::RunCommand(std::string(MERROWICK_TESTKIT_PATH) + " generate '" + source + "' 20 5",
                            &status);
    ASSERT_EQ(status, 0);
    MigrationTest::UnlistenedPort refusing;
    SilentListener silent;
    ASSERT_NE(silent.Port, 0);
    const std::string refusingPort = std::to_string(refusing.Port());
    const std::string silentPort = std::to_string(silent.Port);
    const struct {
        const char* Name;
        std::string Source;
        std::string Target;
        uint32_t Attempts;
        std::string Server;  // host:port, database and user as the lines name them
        std::string Reason;
    } cases[] = {
        {"a refusing port as the target", source,
         "postgresql://gone#host=127.0.0.1#port=" + refusingPort + "#user=u1_user", 3,
         "127.0.0.1:" + refusingPort + ", database 'gone', user 'u1_user'", "Connection refused"},
        {"a silent listener as the source",
         "postgresql://mute#host=127.0.0.1#port=" + silentPort + "#user=u1_user",
         "sqlite-v2://" + InData("out.db3"), 1,
         "127.0.0.1:" + silentPort + ", database 'mute', user 'u1_user'", "no answer within 10 s"},
        {"a silent listener with the string's own connect timeout",
         "postgresql://mute#host=127.0.0.1#port=" + silentPort + "#user=u1_user#connect_timeout=2",
         "sqlite-v2://" + InData("out.db3"), 1,
         "127.0.0.1:" + silentPort + ", database 'mute', user 'u1_user'", "no answer within 2 s"},
    };
    const std::string before = Snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string console = Dir.File("console.out");
        const auto started = std::chrono::steady_clock::now();
        const pid_t pid = MigrationTest::StartCopyInProcess(
            Logs(), c.Source, c.Target, {c.Attempts, 100, 0}, [] { unsetenv("PGCONNECT_TIMEOUT"); },
            {}, console);
        ASSERT_GT(pid, 0);
        const int exitStatus = MigrationTest::WaitOrKill(pid, std::chrono::seconds(120));
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const std::string printed = MigrationTest::Normalise(TestSupport::TempDir::Read(console));
        EXPECT_EQ(exitStatus, 2) << printed;
        EXPECT_LT(elapsed, std::chrono::seconds(15));
        const std::string line =
            "Cannot connect to PostgreSQL server " + c.Server + ": attempt {n} of " +
            std::to_string(c.Attempts) + " failed: " + c.Reason;
        const auto attemptLine = [&](uint32_t n) {
            std::string text = line;
            return text.replace(text.find("{n}"), 3, std::to_string(n));
        };
        for (uint32_t n = 1; n < c.Attempts; ++n)
            EXPECT_NE(printed.find("[T] WARNING: " + attemptLine(n) + "; trying again.\n"),
                      std::string::npos)
                << printed;
        EXPECT_EQ(CountLinesWith(printed, "WARNING: "), c.Attempts - 1) << printed;
        EXPECT_TRUE(printed.ends_with("[T] ERROR: " + attemptLine(c.Attempts) + ".\n")) << printed;
        EXPECT_EQ(CountLinesWith(printed, "ERROR: "), 1u) << printed;
        EXPECT_EQ(printed.find("Internal error"), std::string::npos) << printed;
        EXPECT_EQ(Snapshot(), before);
        silent.Accepted();
    }
}

// Copies whose PostgreSQL end the test server refuses: a wrong password, a database or a role
// that does not exist. Each ends after one attempt with exit 2 and one ERROR line naming the
// server, database and user with the server's reason; nothing is written, neither the SQLite
// source nor a target file.
class RefusedPostgresRunTest : public TestSupport::PostgresTest {
protected:
    void SetUp() override {
        TestSupport::PostgresTest::SetUp();
        ::mkdir(Data().c_str(), 0700);
        ::mkdir(Logs().c_str(), 0700);
    }
    std::string Data() const { return Dir.File("data"); }
    std::string Logs() const { return Dir.File("logs"); }
    std::string InData(const std::string& name) const { return Data() + "/" + name; }

    // The superuser of the test server, as its connection string names it.
    std::string Superuser() const {
        const std::string& libpq = ConnectionString();
        const size_t user = libpq.find("user=") + 5;
        return libpq.substr(user, libpq.find(' ', user) - user);
    }

    // The tool's connection string of a database on the test server.
    std::string Postgres(const std::string& database, const std::string& user,
                         const std::string& password = "") const {
        return "postgresql://" + database + "#host=127.0.0.1#port=" + Port() + "#user=" + user +
               (password.empty() ? "" : "#password=" + password);
    }

    TestSupport::TempDir Dir;
};

TEST_F(RefusedPostgresRunTest, RefusedLoginsEndTheRunWithTheServersReason) {
    int status = -1;
    const std::string source = "sqlite-v2://" + InData("src.db3");
    TestSupport::RunCommand(std::string(MERROWICK_TESTKIT_PATH) + " generate '" + source + "' 20 5",
                            &status);
    ASSERT_EQ(status, 0);
    const std::string password = "Pw-right-7";
    const std::string role = CreatePasswordRole("u1_login", password);
    const std::string target = "sqlite-v2://" + InData("out.db3");
    const std::string missing = Database() + "_missing";
    const std::string server = "PostgreSQL server 127\\.0\\.0\\.1:" + Port() + " refused ";
    const struct {
        const char* Name;
        std::string Source;
        std::string Target;
        std::string Error;  // the ERROR line's text, as a regular expression
    } cases[] = {
        {"a wrong password of the target", source, Postgres(Database(), role, "Pw-wrong"),
         server + "database '" + Database() + "' to user '" + role +
             "': password authentication failed for user \"" + role + "\"\\."},
        {"a wrong password of the source", Postgres(Database(), role, "Pw-wrong"), target,
         server + "database '" + Database() + "' to user '" + role +
             "': password authentication failed for user \"" + role + "\"\\."},
        {"a missing database as the source", Postgres(missing, Superuser()), target,
         server + "database '" + missing + "' to user '" + Superuser() + "': database \"" +
             missing + "\" does not exist\\."},
        {"a missing database as the target", source, Postgres(missing, Superuser()),
         server + "database '" + missing + "' to user '" + Superuser() + "': database \"" +
             missing + "\" does not exist\\."},
        {"a missing role of the target", source, Postgres(Database(), "u1_nobody"),
         server + "database '" + Database() +
             "' to user 'u1_nobody': role \"u1_nobody\" does not exist\\."},
    };
    const std::string before = MigrationTest::DirectorySnapshot(Data());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto started = std::chrono::steady_clock::now();
        const TestSupport::ChildResult child =
            TestSupport::ExecInChild(MERROWICK_TOOL_PATH, {"./merrowick", "copy", c.Source, c.Target},
                                     Data(), {{"CORVANE_UPGRADE_LOG", Logs()}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        const std::string normalised = ExpectRefusedWith(child, c.Error, true);
        EXPECT_EQ(CountLinesWith(normalised, "WARNING: "), 0u) << normalised;
        EXPECT_EQ(child.Out.find(password), std::string::npos);
        EXPECT_EQ(child.Out.find("Pw-wrong"), std::string::npos);
        EXPECT_EQ(MigrationTest::DirectorySnapshot(Data()), before);
    }
}

// SIGINT while a copy's progress bar is half drawn (the copy held at its first write while the
// bar is open): the interruption's line begins a line of its own after the dashes, and the
// process ends by the signal.
TEST_F(RefusedPostgresRunTest, AnInterruptionOfAHalfDrawnBarStartsItsOwnLine) {
    int status = -1;
    const std::string source = "sqlite-v2://" + InData("src.db3");
    TestSupport::RunCommand(std::string(MERROWICK_TESTKIT_PATH) + " generate '" + source +
                                "' 3000 5",
                            &status);
    ASSERT_EQ(status, 0);
    int held[2] = {-1, -1};
    ASSERT_EQ(::pipe(held), 0);
    const std::string console = Dir.File("console.out");
    const pid_t pid = MigrationTest::StartCopyInProcess(
        Logs(), source, Postgres(Database(), Superuser()), {3, 100, 0},
        [&held] {
            ::close(held[0]);
            CMSDB::PostgreSQL::Detail::SetWriteSeam(
                [fd = held[1]](CMSDB::PostgreSQL::Detail::WriteMoment, uint64_t) {
                    // The first write while a group's bar is drawn.
                    if (Dml::Migration::IsProgressBarOpen()) {
                        const char byte = 'h';
                        if (::write(fd, &byte, 1) == 1)
                            for (;;)
                                ::pause();
                    }
                    return false;
                });
        },
        {}, console);
    ::close(held[1]);
    ASSERT_GT(pid, 0);
    char byte = 0;
    const bool reached = ::read(held[0], &byte, 1) == 1;
    ::close(held[0]);
    ::kill(pid, SIGINT);
    int waited = 0;
    ASSERT_EQ(::waitpid(pid, &waited, 0), pid);
    const std::string printed = MigrationTest::Normalise(TestSupport::TempDir::Read(console));
    ASSERT_TRUE(reached) << "the copy wrote nothing while its bar was drawn: " << printed;
    EXPECT_TRUE(WIFSIGNALED(waited) && WTERMSIG(waited) == SIGINT) << printed;
    EXPECT_TRUE(std::regex_search(
        printed, std::regex("\n\\[-*\n\\[T\\] ERROR: Interrupted; nothing of the interrupted "
                            "group was kept; run the same command again to complete\\.\n$")))
        << printed;
}

}  // namespace

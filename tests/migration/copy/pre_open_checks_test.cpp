// Copies a user's mistake makes impossible, refused before either store opens: an end that cannot
// be written (the file, or the directory its journal files would go to; a source too, since
// opening it writes), a name or path too long to be made, a source that is the target's own
// file, and a store whose file is another store's journal file. Each row runs the built executable and checks exit status 2, the one line naming the
// file and the reason, and that every entry of the test's directory keeps its kind, mode, size and
// checksum, with nothing new beside them.
//
// Tests run as root, for whom file modes grant every write: a file or directory is made
// unwritable with its write bits cleared and, as root, the immutable attribute, which refuses
// root too (the row is skipped where the file system does not keep it).
#include "migration/copy/copy_tool_runner.h"
#include "migration/copy/judgement/store_checks.h"
#include "migration/copy/judgement/target_holds.h"
#include "migration/directory_snapshot.h"
#include "migration/isolated_checks.h"
#include "migration/migration_test_util.h"
#include "support/postgres.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using MigrationTest::CopyToolRunner;
using MigrationTest::ToolRun;

class PreOpenRunner : protected CopyToolRunner {
public:
    using CopyToolRunner::Sqlite;
    std::string File(const std::string& name) const { return Dir.File(name); }
    void Write(const std::string& name, const std::string& text) const { Dir.Write(name, text); }

    ~PreOpenRunner() {
        for (const std::string& path : immutable_)
            TestSupport::RunCommand("chattr -i " + TestSupport::ShellQuote(path) + " 2>&1");
    }

    // Every entry of the test's directory but the logs: kind, mode, size and path, then each
    // file's SHA-256.
    std::string Entries() { return MigrationTest::DirectorySnapshot(Dir.Path(), "logs"); }

    std::string Source() { return Sqlite("src.db3"); }

    void Generate(const std::string& connection) { Kit({"generate", connection, "10", "3"}); }

    // The path made unwritable for the tool; false when the file system cannot keep it so.
    bool MakeUnwritable(const std::string& path) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0 || ::chmod(path.c_str(), status.st_mode & 0555) != 0)
            return false;
        if (::geteuid() != 0)
            return true;
        if (::system(("chattr +i " + TestSupport::ShellQuote(path) + " 2>/dev/null").c_str()) != 0)
            return false;
        immutable_.push_back(path);
        return true;
    }

private:
    std::vector<std::string> immutable_;
};

struct PreOpenCase {
    const char* Name;
    // Makes the files and returns the copy's two arguments; `unwritable` lists what is made
    // unwritable after.
    std::function<std::vector<std::string>(PreOpenRunner&, std::vector<std::string>& unwritable)>
        Make;
    // A part of the refusal line; "<dir>" stands for the test's directory.
    std::string Line;
};

std::vector<PreOpenCase> PreOpenCases() {
    const std::string deep = [] {
        std::string path;
        for (int level = 0; level < 20; ++level)
            path += std::string(30, 'd') + "/";
        return path + "dst.db3";
    }();
    return {
        {"ReadOnlyTargetFile",
         [](PreOpenRunner& r, std::vector<std::string>& unwritable) {
             r.Generate(r.Source());
             r.Generate(r.Sqlite("dst.db3"));
             unwritable = {r.File("dst.db3")};
             return std::vector<std::string>{r.Source(), r.Sqlite("dst.db3")};
         },
         "ERROR: Target database '<dir>/dst.db3' cannot be written: "},
        {"ReadOnlyTargetDirectory",
         [](PreOpenRunner& r, std::vector<std::string>& unwritable) {
             r.Generate(r.Source());
             mkdir(r.File("ro").c_str(), 0755);
             r.Generate(r.Sqlite("ro/dst.db3"));
             unwritable = {r.File("ro")};
             return std::vector<std::string>{r.Source(), r.Sqlite("ro/dst.db3")};
         },
         "ERROR: Target database '<dir>/ro/dst.db3' cannot be written: its directory '<dir>/ro' "
         "does not take the files kept beside it"},
        {"MissingTargetUnderReadOnlyDirectory",
         [](PreOpenRunner& r, std::vector<std::string>& unwritable) {
             r.Generate(r.Source());
             mkdir(r.File("ro").c_str(), 0755);
             unwritable = {r.File("ro")};
             return std::vector<std::string>{r.Source(), r.Sqlite("ro/new/dst.db3")};
         },
         "its directory '<dir>/ro' does not take the files kept beside it"},
        {"ReadOnlySource",
         [](PreOpenRunner& r, std::vector<std::string>& unwritable) {
             r.Generate(r.Source());
             unwritable = {r.File("src.db3")};
             return std::vector<std::string>{r.Source(), r.Sqlite("dst.db3")};
         },
         "ERROR: Source database '<dir>/src.db3' cannot be written (opening a source writes to "
         "it): "},
        {"ReadOnlySourceDirectory",
         [](PreOpenRunner& r, std::vector<std::string>& unwritable) {
             mkdir(r.File("ro").c_str(), 0755);
             r.Generate(r.Sqlite("ro/src.db3"));
             unwritable = {r.File("ro")};
             return std::vector<std::string>{r.Sqlite("ro/src.db3"), r.Sqlite("dst.db3")};
         },
         "ERROR: Source database '<dir>/ro/src.db3' cannot be written (opening a source writes "
         "to it): its directory '<dir>/ro'"},
        {"ReadOnlyCoreOfTargetConfiguration",
         [](PreOpenRunner& r, std::vector<std::string>& unwritable) {
             r.Generate(r.Source());
             r.Generate(r.Sqlite("core.db3"));
             r.Write("dst.config", "<dml><core db_name=\"core.db3\" protocol=\"sqlite-v2\" "
                                       "role=\"default\"/></dml>\n");
             unwritable = {r.File("core.db3")};
             return std::vector<std::string>{r.Source(), "config://" + r.File("dst.config")};
         },
         "core 1 ('<dir>/core.db3'): Target database '<dir>/core.db3' cannot be written: "},
        {"TargetNameLongerThanNameMax",
         [](PreOpenRunner& r, std::vector<std::string>&) {
             r.Generate(r.Source());
             return std::vector<std::string>{r.Source(), r.Sqlite(std::string(256, 'n'))};
         },
         "its file name '" + std::string(256, 'n') + "' is too long (264 bytes with the ending "
         "of its journal file; a name may have 255)."},
        {"TargetNameWithoutRoomForItsJournal",
         [](PreOpenRunner& r, std::vector<std::string>&) {
             r.Generate(r.Source());
             return std::vector<std::string>{r.Source(), r.Sqlite(std::string(250, 'n'))};
         },
         "is too long (258 bytes with the ending of its journal file; a name may have 255)."},
        {"DeepTargetPath",
         [deep](PreOpenRunner& r, std::vector<std::string>&) {
             r.Generate(r.Source());
             return std::vector<std::string>{r.Source(), r.Sqlite(deep)};
         },
         "ERROR: Database '<dir>/" + deep + "' cannot be used: its full path is "},
        {"SameFile",
         [](PreOpenRunner& r, std::vector<std::string>&) {
             r.Generate(r.Source());
             return std::vector<std::string>{r.Source(), r.Source()};
         },
         "ERROR: Source '<dir>/src.db3' and target '<dir>/src.db3' are the same file"},
        {"SameFileThroughALinkAndAnotherSpelling",
         [](PreOpenRunner& r, std::vector<std::string>&) {
             r.Generate(r.Source());
             symlink("src.db3", r.File("link.db3").c_str());
             return std::vector<std::string>{"sqlite-v2://src.db3", r.Sqlite("./link.db3")};
         },
         "ERROR: Source 'src.db3' and target '<dir>/./link.db3' are the same file"},
        {"SameFileAsACoreOfTheTargetConfiguration",
         [](PreOpenRunner& r, std::vector<std::string>&) {
             r.Generate(r.Source());
             r.Write("dst.config", "<dml><core db_name=\"src.db3\" protocol=\"sqlite-v2\" "
                                       "role=\"default\"/></dml>\n");
             return std::vector<std::string>{r.Source(), "config://" + r.File("dst.config")};
         },
         "ERROR: Source '<dir>/src.db3' and target '<dir>/src.db3' are the same file"},
    };
}

class PreOpenCheckTest : public ::testing::TestWithParam<PreOpenCase>, protected PreOpenRunner {
};

TEST_P(PreOpenCheckTest, RefusedBeforeAnythingChanges) {
    const PreOpenCase& row = GetParam();
    std::vector<std::string> unwritable;
    const std::vector<std::string> arguments = row.Make(*this, unwritable);
    for (const std::string& path : unwritable)
        if (!MakeUnwritable(path))
            GTEST_SKIP() << "the file system cannot make '" << path << "' unwritable";
    const std::string before = Entries();

    const ToolRun run = Copy(arguments);
    ASSERT_TRUE(run.Child.Exited) << "signal " << run.Child.Signal;
    EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out << run.Child.Err;
    std::string line = row.Line;
    for (size_t at = line.find("<dir>"); at != std::string::npos; at = line.find("<dir>"))
        line.replace(at, 5, Dir.Path());
    EXPECT_NE(run.Child.Out.find(line), std::string::npos) << line << "\n" << run.Child.Out;
    EXPECT_EQ(run.Child.Out.find("Internal error"), std::string::npos) << run.Child.Out;
    EXPECT_EQ(Entries(), before);
}

INSTANTIATE_TEST_SUITE_P(Mistakes, PreOpenCheckTest, ::testing::ValuesIn(PreOpenCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

class FileUseTest : public ::testing::Test, protected PreOpenRunner {
protected:
    // A configuration of two SQLite cores on the files (beside it), the first the default one.
    std::string Configuration(const std::string& name, const std::string& first,
                              const std::string& second) {
        Write(name, "<dml><core db_name=\"" + first +
                        "\" protocol=\"sqlite-v2\" role=\"default\"/><core db_name=\"" + second +
                        "\" protocol=\"sqlite-v2\"><class_id object_id_path=\".ID\">Test::Other</class_id>"
                        "</core>"
                        "</dml>\n");
        return "config://" + File(name);
    }

    // The line the checks a copy makes before it opens anything give, in the copy's order (the
    // target, the source, both together); empty when none refuses. In-process: the caller runs
    // it in a child (RunChecksInChild).
    static std::string CheckedLine(const std::string& source, const std::string& target) {
        using namespace Dml::Migration;
        const Dml::ConnectionStringValue from(Common::FromUtf8(source));
        const Dml::ConnectionStringValue to(Common::FromUtf8(target));
        Common::String line = CheckStoreConnectionString(to, StoreUse::Target);
        if (line.empty())
            line = CheckStoreConnectionString(from, StoreUse::Source);
        if (line.empty())
            line = CheckSourceAndTarget(from, to);
        return Common::ToUtf8(line);
    }

    // The copy run in a forked child of the test (no program start): its exit status and output.
    // whileRunning is given the child's id while the copy runs.
    std::pair<int, std::string> CopyInChild(const std::string& source, const std::string& target,
                                            const std::string& tmpdir = "",
                                            const std::function<void(pid_t)>& whileRunning = {},
                                            const std::function<void()>& inChild = {}) {
        const std::string console = File("logs/console.out");
        const pid_t pid = MigrationTest::StartCopyInProcess(
            File("logs"), source, target, {1, 0, 0},
            [this, tmpdir, inChild] {
                for (const auto& [name, value] : ToolEnvironment())
                    if (value)
                        ::setenv(name.c_str(), value->c_str(), 1);
                if (!tmpdir.empty())
                    ::setenv("TMPDIR", tmpdir.c_str(), 1);
                if (inChild)
                    inChild();
            },
            {}, console);
        if (whileRunning)
            whileRunning(pid);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::string out = TestSupport::TempDir::Read(console);
        for (const std::string& name : MigrationTest::ListDirectory(File("logs")))
            ::unlink(File("logs/" + name).c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }
};

// SQLite writes and removes a database's "-wal", "-shm" and "-journal" beside it: a store whose
// file is one of them, beside another store of the same run, would be overwritten or removed by
// the other's opening or closing. Every pairing (source and target, two cores of a target's or
// a source's configuration, a source and a target's core), in both orders and for each ending,
// is refused by the checks before anything opens with a line naming the ending; the copies of
// two of them end with exit 2, and no file changes.
TEST_F(FileUseTest, AStoreOnAnotherStoresJournalFileIsRefused) {
    Generate(Source());
    Generate(Sqlite("c.db3"));
    for (const std::string ending : {"-wal", "-shm", "-journal"}) {
        Generate(Sqlite("j.db3" + ending));
        Generate(Sqlite("c.db3" + ending));
    }
    struct Row {
        std::string Name, Ending, Source, Target;
    };
    std::vector<Row> rows;
    for (const std::string ending : {"-wal", "-shm", "-journal"}) {
        const auto configuration = [&](const std::string& name, const std::string& first,
                                       const std::string& second) {
            return Configuration(name + ending + ".config", first, second);
        };
        const Row made[] = {
            {"a target on the source's journal file", ending, Source(), Sqlite("src.db3" + ending)},
            {"a source on the target's journal file", ending, Sqlite("j.db3" + ending),
             Sqlite("j.db3")},
            {"a target's second core on its first one's journal file", ending, Source(),
             configuration("t1", "t.db3", "t.db3" + ending)},
            {"a target's first core on its second one's journal file", ending, Source(),
             configuration("t2", "t.db3" + ending, "t.db3")},
            {"a source's second core on its first one's journal file", ending,
             configuration("s1", "c.db3", "c.db3" + ending), Sqlite("dst.db3")},
            {"a source's first core on its second one's journal file", ending,
             configuration("s2", "c.db3" + ending, "c.db3"), Sqlite("dst.db3")},
            {"a target's core on the source's journal file", ending, Source(),
             configuration("t3", "src.db3" + ending, "u.db3")},
            {"a source on the journal file of a target's core", ending, Sqlite("j.db3" + ending),
             configuration("t4", "u.db3", "j.db3")},
        };
        rows.insert(rows.end(), std::begin(made), std::end(made));
    }
    const std::string before = Entries();
    MigrationTest::RunChecksInChild([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.Name + " " + row.Ending);
            const std::string line = CheckedLine(row.Source, row.Target);
            EXPECT_NE(line.find("is the '" + row.Ending + "' file of"), std::string::npos)
                << line;
        }
    });
    for (const size_t index : {size_t(2), size_t(8)}) {
        SCOPED_TRACE(rows[index].Name + " " + rows[index].Ending);
        const auto [status, out] = CopyInChild(rows[index].Source, rows[index].Target);
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find("is the '" + rows[index].Ending + "' file of"), std::string::npos)
            << out;
    }
    EXPECT_EQ(Entries(), before);
}

// Another program holding the file open, stopped between its writes: the statements run, then
// (when there are any) the later ones when Continue is called; the file stays open until the
// object ends.
class LiveWriter {
public:
    LiveWriter(const std::string& path, const std::string& sql, const std::string& later = "") {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(Release) != 0)
            return;
        Child = ::fork();
        if (Child == 0) {
            ::close(ready[0]);
            ::close(Release[1]);
            sqlite3* db = nullptr;
            const auto run = [&](const std::string& statements) {
                const char byte =
                    sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK
                        ? 'y'
                        : 'n';
                return ::write(ready[1], &byte, 1) == 1;
            };
            char ignored = 0;
            if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                nullptr) == SQLITE_OK &&
                run(sql) && (later.empty() || (::read(Release[0], &ignored, 1) == 1 && run(later))))
                while (::read(Release[0], &ignored, 1) > 0) {
                }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(Release[0]);
        Acknowledged = ready[0];
        Ready = Acknowledge();
    }
    ~LiveWriter() {
        ::close(Release[1]);
        ::close(Acknowledged);
        if (Child > 0)
            ::waitpid(Child, nullptr, 0);
    }
    // Runs the later statements; whether they succeeded.
    bool Continue() { return ::write(Release[1], "c", 1) == 1 && Acknowledge(); }
    bool Ready = false;

private:
    bool Acknowledge() {
        char byte = 0;
        return ::read(Acknowledged, &byte, 1) == 1 && byte == 'y';
    }
    int Release[2] = {-1, -1};
    int Acknowledged = -1;
    pid_t Child = -1;
};

// A target another program has open in WAL mode is judged with what that program committed
// into its "-wal": a database whose table is in the "-wal" alone, and a store of the tool's
// (its layout in the file) to which the program added a table in the "-wal", are refused with
// exit 2, and neither the file nor its "-wal" changes.
TEST_F(FileUseTest, AFileInUseIsJudgedWithItsWal) {
    Generate(Source());
    Generate(Sqlite("store.db3"));
    const std::string keep = "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; ";
    const struct {
        const char* Name;
        const char* File;
        std::string Sql;
        std::string Table;
    } rows[] = {
        {"its table in the -wal alone", "walonly.db3",
         keep + "CREATE TABLE users(id, name); INSERT INTO users VALUES (1, 'ann');", "users"},
        {"a store of the tool's with a table added in the -wal", "store.db3",
         keep + "CREATE TABLE notes(id, text);", "notes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const LiveWriter writer(File(row.File), row.Sql);
        ASSERT_TRUE(writer.Ready);
        struct stat status {};
        ASSERT_EQ(::stat(File(std::string(row.File) + "-wal").c_str(), &status), 0);
        ASSERT_GT(status.st_size, 0);
        const std::string file = MigrationTest::FileSha256(File(row.File));
        const std::string wal = MigrationTest::FileSha256(File(std::string(row.File) + "-wal"));
        const auto [code, out] = CopyInChild(Source(), Sqlite(row.File));
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find("is not a store of this tool: it holds tables that no store keeps ('" +
                           row.Table + "')"),
                  std::string::npos)
            << out;
        EXPECT_EQ(MigrationTest::FileSha256(File(row.File)), file);
        EXPECT_EQ(MigrationTest::FileSha256(File(std::string(row.File) + "-wal")), wal);
    }
}

// Whether the process has the file open.
bool HasOpen(pid_t pid, const std::string& path) {
    const std::filesystem::path wanted = std::filesystem::canonical(path);
    std::error_code failure;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", failure))
        if (std::filesystem::read_symlink(entry.path(), failure) == wanted)
            return true;
    return false;
}

// The names of the file's schema objects, sorted.
std::vector<std::string> SchemaNames(const std::string& path) {
    std::vector<std::string> names;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        sqlite3_exec(
            db, "SELECT name FROM sqlite_master ORDER BY name",
            [](void* into, int, char** values, char**) {
                static_cast<std::vector<std::string>*>(into)->push_back(values[0]);
                return 0;
            },
            &names, nullptr);
    sqlite3_close(db);
    return names;
}

// Another program that holds the write lock of a target, its change made but not yet
// committed, and commits only after the copy has judged the target (the copy has the source
// open, which it opens after the target's checks): the copy waits for the lock, finds the file
// changed since it was judged and is refused with exit 2, writing nothing. A new file (in WAL or
// rollback mode) keeps the program's table alone, a store of the tool's its own objects and the
// program's table; so does the new file of a configuration's relational core, whose script would
// make its table beside the program's, also when two cores reach it by two names; a store of the tool's given an "Info" row, an application
// id or another version (each of which the check refuses) keeps its schema.
TEST_F(FileUseTest, AFileWrittenAfterItWasJudgedIsNotWritten) {
    Generate(Source());
    Generate(Sqlite("store.db3"));
    for (const char* copy : {"info.db3", "mark.db3", "version.db3"})
        std::filesystem::copy_file(File("store.db3"), File(copy));
    Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ TEXT, _raw_data_ BLOB, _stamp_ "
                       "INTEGER, _source_ TEXT, id TEXT, name TEXT);\n");
    Write("rel.config",
          "<dml><core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/><core "
          "db_name=\"rel.db\" protocol=\"rel-sqlite\"><parameter name=\"path_to_script\">"
          "hosts.sql</parameter><schema table_name=\"hosts\"><por is=\"Test::Host\" "
          "primary_key=\".ID\"/><column path=\".ID\" type=\"Guid\" name=\"id\"/><column "
          "path=\".Name\" type=\"String\" name=\"name\"/></schema><class_id "
          "object_id_path=\".ID\">Test::Host</class_id></core></dml>\n");
    // Two relational cores on one new file, the second by a hard link to it.
    Write("jobs.sql", "CREATE TABLE IF NOT EXISTS jobs(_oid_ TEXT, _raw_data_ BLOB, _stamp_ "
                      "INTEGER, _source_ TEXT, id TEXT, name TEXT);\n");
    Write("linked.db", "");
    ASSERT_EQ(::link(File("linked.db").c_str(), File("linked2.db").c_str()), 0);
    Write("linked.config",
          "<dml><core db_name=\"linked.db3\" protocol=\"sqlite-v2\" role=\"default\"/><core "
          "db_name=\"linked.db\" protocol=\"rel-sqlite\"><parameter name=\"path_to_script\">"
          "hosts.sql</parameter><schema table_name=\"hosts\"><por is=\"Test::Host\" "
          "primary_key=\".ID\"/><column path=\".ID\" type=\"Guid\" name=\"id\"/><column "
          "path=\".Name\" type=\"String\" name=\"name\"/></schema><class_id "
          "object_id_path=\".ID\">Test::Host</class_id></core><core "
          "db_name=\"linked2.db\" protocol=\"rel-sqlite\"><parameter name=\"path_to_script\">"
          "jobs.sql</parameter><schema table_name=\"jobs\"><por is=\"Test::Job\" "
          "primary_key=\".ID\"/><column path=\".ID\" type=\"Guid\" name=\"id\"/><column "
          "path=\".Name\" type=\"String\" name=\"name\"/></schema><class_id "
          "object_id_path=\".ID\">Test::Job</class_id></core></dml>\n");
    const std::string hold =
        "BEGIN IMMEDIATE; CREATE TABLE users(id, name); INSERT INTO users VALUES (1, 'ann');";
    const struct {
        const char* Name;
        const char* File;
        std::string Sql;
        std::string Target;
        bool AddsTable;
    } rows[] = {
        {"a new file", "new.db3", "PRAGMA journal_mode = WAL; " + hold, Sqlite("new.db3"), true},
        {"a store of the tool's", "store.db3", "PRAGMA journal_mode = WAL; " + hold,
         Sqlite("store.db3"), true},
        {"a new file in rollback mode", "rollback.db3", hold, Sqlite("rollback.db3"), true},
        {"a relational core's new file", "rel.db", "PRAGMA journal_mode = WAL; " + hold,
         "config://" + File("rel.config"), true},
        {"two relational cores' new file under two names", "linked.db", hold,
         "config://" + File("linked.config"), true},
        {"an Info row added", "info.db3",
         "PRAGMA journal_mode = WAL; BEGIN IMMEDIATE; INSERT INTO Info VALUES ('owner', 'them');",
         Sqlite("info.db3"), false},
        {"an application id set", "mark.db3",
         "PRAGMA journal_mode = WAL; BEGIN IMMEDIATE; PRAGMA application_id = 1234567;",
         Sqlite("mark.db3"), false},
        {"another version, in rollback mode", "version.db3",
         "PRAGMA journal_mode = DELETE; BEGIN IMMEDIATE; UPDATE Info SET Value = '99999' WHERE "
         "Key = 'version';",
         Sqlite("version.db3"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<std::string> expected = SchemaNames(File(row.File));
        if (row.AddsTable)
            expected.push_back("users");
        std::sort(expected.begin(), expected.end());
        LiveWriter writer(File(row.File), row.Sql, "COMMIT;");
        ASSERT_TRUE(writer.Ready);
        bool committed = false;
        const auto [code, out] = CopyInChild(Source(), row.Target, "", [&](pid_t copy) {
            siginfo_t ended {};
            while (!HasOpen(copy, File("src.db3")) &&
                   ::waitid(P_PID, id_t(copy), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   ended.si_pid == 0)
                std::this_thread::yield();
            committed = writer.Continue();
        });
        EXPECT_TRUE(committed);
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find("Target database '" + File(row.File) +
                           "' was changed by another program after it was checked, so nothing "
                           "was written to it."),
                  std::string::npos)
            << out;
        EXPECT_EQ(SchemaNames(File(row.File)), expected);
    }
}

// The statements that make a file's schema again (tables, then indexes, views and triggers, each
// in the order SQLite keeps them; SQLite's own objects are made by them), with their names.
std::vector<std::pair<std::string, std::string>> SchemaStatements(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> statements;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL AND "
                                 "name NOT LIKE 'sqlite%' ORDER BY type != 'table', rowid",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW)
        statements.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                                reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return statements;
}

// Each single change of one object's definition that a layout may be given: a column's type,
// collation, default, NOT NULL, uniqueness and conflict clause; an index's uniqueness. Each as
// (what changed, the changed statement); a change the statement has no place for is left out.
std::vector<std::pair<std::string, std::string>> SingleChanges(const std::string& sql) {
    std::vector<std::pair<std::string, std::string>> changes;
    std::smatch match;
    const auto icase = std::regex::icase;
    if (std::regex_search(sql, std::regex("^CREATE INDEX", icase)))
        changes.emplace_back("made unique", std::regex_replace(sql, std::regex("^CREATE INDEX", icase), "CREATE UNIQUE INDEX"));
    if (std::regex_search(sql, std::regex("^CREATE UNIQUE INDEX", icase)))
        changes.emplace_back("made not unique", std::regex_replace(sql, std::regex("^CREATE UNIQUE INDEX", icase), "CREATE INDEX"));
    if (!std::regex_search(sql, std::regex("^CREATE TABLE", icase)))
        return changes;
    const std::regex type("\\b(INTEGER|INT|TEXT|REAL|BLOB|NUMERIC|nvarchar\\([0-9]+\\))\\b", icase);
    if (std::regex_search(sql, match, type)) {
        const size_t at = size_t(match.position(0));
        const size_t end = at + size_t(match.length(0));
        const std::string other =
            std::regex_match(match.str(0), std::regex("NUMERIC", icase)) ? "TEXT" : "NUMERIC";
        changes.emplace_back("a type", sql.substr(0, at) + other + sql.substr(end));
        changes.emplace_back("a collation", sql.substr(0, end) + " COLLATE NOCASE" + sql.substr(end));
        changes.emplace_back("a default", sql.substr(0, end) + " DEFAULT 7" + sql.substr(end));
        changes.emplace_back("a CHECK constraint", sql.substr(0, end) + " CHECK (1)" + sql.substr(end));
        if (sql.find("NOT NULL") == std::string::npos)
            changes.emplace_back("NOT NULL added", sql.substr(0, end) + " NOT NULL" + sql.substr(end));
    }
    if (const size_t notNull = sql.find("NOT NULL"); notNull != std::string::npos)
        changes.emplace_back("NOT NULL taken away", sql.substr(0, notNull) + sql.substr(notNull + 8));
    if (std::regex_search(sql, match, std::regex("\\bUNIQUE( ON CONFLICT [A-Z]+)?", icase))) {
        const size_t at = size_t(match.position(0));
        const size_t end = at + size_t(match.length(0));
        changes.emplace_back("a uniqueness taken away", sql.substr(0, at) + sql.substr(end));
        changes.emplace_back("a conflict clause",
                             sql.substr(0, at) +
                                 (match.length(1) > 0 && match.str(1).find("IGNORE") != std::string::npos
                                      ? "UNIQUE ON CONFLICT REPLACE"
                                      : "UNIQUE ON CONFLICT IGNORE") +
                                 sql.substr(end));
    } else if (std::regex_search(sql, match, type)) {
        const size_t end = size_t(match.position(0) + match.length(0));
        changes.emplace_back("a uniqueness added", sql.substr(0, end) + " UNIQUE" + sql.substr(end));
    }
    if (std::regex_search(sql, match, std::regex("\\bPRIMARY KEY\\b", icase)) &&
        sql.find("ON CONFLICT", size_t(match.position(0))) == std::string::npos) {
        const size_t end = size_t(match.position(0) + match.length(0));
        changes.emplace_back("a key's conflict clause", sql.substr(0, end) + " ON CONFLICT REPLACE" + sql.substr(end));
    }
    return changes;
}

// Makes a new file with the statements, the extra SQL after them, and the rows of the store's
// "Info" table; false when SQLite refuses one.
bool MakeLayout(const std::string& path, const std::string& store,
                const std::vector<std::pair<std::string, std::string>>& statements,
                const std::string& extra) {
    sqlite3* db = nullptr;
    bool made = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                nullptr) == SQLITE_OK;
    std::string sql = "ATTACH '" + store + "' AS tool; BEGIN;";
    for (const auto& [name, text] : statements)
        sql += text + ";\n";
    if (!statements.empty())
        sql += "INSERT INTO main.Info SELECT * FROM tool.Info;";
    sql += "COMMIT; DETACH tool;" + extra;
    made = made && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!made)
        ::unlink(path.c_str());
    return made;
}

// The layout of each tuple store kind, made again from the store's own schema with one change:
// of a definition (SingleChanges of each object), a trigger, a view or a table added beside it,
// the "Info" table's rows taken away, an application id, an "Info" row or version no store
// writes. Each is refused with exit 2 and keeps every byte, with no
// journal file beside it. The layout made again unchanged, and a store after ANALYZE and VACUUM,
// stay targets and copy equal.
TEST_F(FileUseTest, EveryChangeOfTheToolsLayoutIsRefused) {
    Generate(Source());
    int made = 0;
    for (const std::string kind : {"sqlite-v1", "sqlite-v2", "large-sqlite-v2"}) {
        SCOPED_TRACE(kind);
        const std::string store = File(kind + ".db3");
        Generate(kind + "://" + store);
        const auto statements = SchemaStatements(store);
        ASSERT_GT(statements.size(), 3u);
        std::vector<std::pair<std::string, std::string>> foreign;  // what changed, the file
        const auto layout = [&](const std::string& what, const auto& changed,
                                const std::string& extra) {
            const std::string path = File(kind + "-" + std::to_string(++made) + ".db3");
            if (MakeLayout(path, store, changed, extra))
                foreign.emplace_back(what, path);
        };
        for (size_t index = 0; index < statements.size(); ++index)
            for (const auto& [what, sql] : SingleChanges(statements[index].second)) {
                auto changed = statements;
                changed[index].second = sql;
                layout(statements[index].first + ": " + what, changed, "");
            }
        const std::string table = statements.front().first;
        layout("a trigger", statements,
               "CREATE TRIGGER t AFTER INSERT ON " + table + " BEGIN SELECT 1; END;");
        layout("a view", statements, "CREATE VIEW v AS SELECT * FROM " + table + ";");
        layout("a table beside", statements, "CREATE TABLE Subject2(id INTEGER, value TEXT);");
        layout("no Info rows", statements, "DELETE FROM Info;");
        layout("an application id", statements, "PRAGMA application_id = 1234567;");
        layout("an Info row no store writes", statements,
               "INSERT INTO Info VALUES ('owner', 'another-program');");
        layout("a version no store has", statements,
               "UPDATE Info SET Value = '99999' WHERE Key = 'version';");
        EXPECT_GT(foreign.size(), statements.size() * 2);
        std::vector<std::string> bytes;
        for (const auto& [what, path] : foreign)
            bytes.push_back(MigrationTest::FileSha256(path));
        MigrationTest::RunChecksInChild([&] {
            for (size_t index = 0; index < foreign.size(); ++index) {
                SCOPED_TRACE(foreign[index].first);
                const std::string line = CheckedLine(Source(), kind + "://" + foreign[index].second);
                EXPECT_NE(line.find("is not a store of this tool"), std::string::npos) << line;
            }
        });
        const auto [code, out] = CopyInChild(Source(), kind + "://" + foreign.front().second);
        EXPECT_EQ(code, 2) << out;
        for (size_t index = 0; index < foreign.size(); ++index) {
            const std::string& path = foreign[index].second;
            EXPECT_EQ(MigrationTest::FileSha256(path), bytes[index]) << foreign[index].first;
            for (const char* ending : {"-wal", "-shm", "-journal"})
                EXPECT_FALSE(std::filesystem::exists(path + ending)) << foreign[index].first;
        }
        // The layout made again as it is, and the store after ANALYZE and VACUUM.
        const std::string again = File(kind + "-again.db3");
        ASSERT_TRUE(MakeLayout(again, store, statements, ""));
        const std::string analyzed = File(kind + "-analyzed.db3");
        Generate(kind + "://" + analyzed);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(analyzed.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "ANALYZE; VACUUM;", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        for (const std::string& path : {again, analyzed}) {
            const auto [code, out] = CopyInChild(Source(), kind + "://" + path);
            EXPECT_EQ(code, 0) << out;
        }
        // Opening the source wrote its counter object: the source is dumped after the copies.
        const std::string expected = Kit({"dump", Source()});
        for (const std::string& path : {again, analyzed})
            EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", kind + "://" + path}), expected))
                << path;
    }
}

// A "#" before a "name=value" that no SQLite store takes is the rest of a file name: refused
// with the "file:" spelling, as a source and as a target, before the file the text before the
// "#" names is opened. A store of the tool's left with unfinished writes in its "-wal" is judged
// on a private copy: where TMPDIR cannot take it, the line names TMPDIR and the room the copy
// needs. Nothing changes.
TEST_F(FileUseTest, AHashBeforeAnUntakenParameterAndACopyWithoutRoomAreNamed) {
    Generate(Source());
    Generate(Sqlite("data"));
    Generate(Sqlite("left.db3"));
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        sqlite3* db = nullptr;
        const bool done =
            sqlite3_open_v2(File("left.db3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
                SQLITE_OK &&
            sqlite3_exec(db,
                         "PRAGMA wal_autocheckpoint = 0; INSERT INTO Info VALUES ('left', 'x'); "
                         "DELETE FROM Info WHERE Key = 'left';",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
        ::_exit(done ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto size = [&](const std::string& name) {
        return std::to_string(std::filesystem::file_size(File(name)));
    };
    const std::string needed = std::to_string(std::stoull(size("left.db3")) + std::stoull(size("left.db3-wal")));
    const std::string before = Entries();
    const struct {
        std::string Source, Target, Tmpdir, Line;
    } rows[] = {
        {File("data#v=1.db3"), Sqlite("dst.db3"), "",
         "Database location '" + File("data") + "' ends at the '#' of '" + File("data#v=1.db3") +
             "': what follows ('v=1.db3') is no parameter an SQLite store takes. A location "
             "cannot hold '#': name such a file by its 'file:' name with '%23' for '#', as in "
             "'file:" + File("data%23v=1.db3") + "'."},
        {Source(), Sqlite("dst#v=1.db3"), "",
         "what follows ('v=1.db3') is no parameter an SQLite store takes."},
        {Source(), File("data#"), "",
         "Database location '" + File("data") + "' ends at a '#' of '" + File("data#") +
             "' that nothing follows. A location cannot hold '#': name such a file by its "
             "'file:' name with '%23' for '#', as in 'file:" + File("data%23") + "'."},
        {Sqlite("data#"), Sqlite("dst.db3"), "",
         "ends at a '#' of '" + Sqlite("data#") + "' that nothing follows."},
        {Source(), Sqlite("dst.db3#password=Pw42secret"), "",
         "what follows ('password=***') is no parameter an SQLite store takes."},
        {Source(), Sqlite("left.db3"), File("no-such-dir"),
         "Target database '" + File("left.db3") + "' cannot be judged: its unfinished writes are "
             "read on a private copy, which needs " + needed + " bytes in TMPDIR ('" +
             File("no-such-dir") + "'): No such file or directory."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Line);
        const auto [code, out] = CopyInChild(row.Source, row.Target, row.Tmpdir);
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find(row.Line), std::string::npos) << out;
        EXPECT_EQ(out.find("Pw42secret"), std::string::npos) << out;
        EXPECT_EQ(Entries(), before);
    }
    // A relative name, as a target and as a source; a configuration's core whose name holds
    // the '#' (its parameters come from its elements), as a target and as a source, with and
    // without a protocol.
    int configs = 0;
    const auto core = [&](const std::string& name, const std::string& protocol) {
        const std::string config = "core" + std::to_string(++configs) + ".config";
        Write(config, "<dml><core db_name=\"" + name + "\"" + protocol +
                          " role=\"default\"/></dml>");
        return "config://" + File(config);
    };
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> named = {
        {{Source(), "./data#"}, "ends at a '#' of './data#' that nothing follows."},
        {{"./data#", Source()}, "ends at a '#' of './data#' that nothing follows."},
        {{Source(), core("data#", " protocol=\"sqlite-v2\"")}, "that nothing follows."},
        {{core("data#v=1.db3", " protocol=\"sqlite-v2\""), Source()},
         "what follows ('v=1.db3') is no parameter an SQLite store takes."},
        {{core("data#", ""), Source()}, "that nothing follows."},
    };
    const std::string configured = Entries();
    MigrationTest::RunChecksInChild([&] {
        ASSERT_EQ(::chdir(Dir.Path().c_str()), 0);
        for (const auto& [ends, line] : named) {
            SCOPED_TRACE(ends.first + " " + ends.second);
            EXPECT_NE(CheckedLine(ends.first, ends.second).find(line), std::string::npos)
                << CheckedLine(ends.first, ends.second);
        }
    });
    EXPECT_EQ(Entries(), configured);
}

// SQLite writes through a journal name's symbolic link and every other name of a hard-linked
// one, blocks on a FIFO and fails on a directory: each shape at each journal name of a new
// target, of a store of the tool's as the target and of a source is refused by the checks with a
// line naming it, and a remedy that keeps what a link or a second name of a file holds (it may
// be the database's committed transactions): a copy in a file of its own in its place; anything
// else is moved elsewhere, never removed. Copies beside a FIFO "-journal" of a store of the
// tool's, a "-shm" hard-linked to another program's database and a new target's "-shm" linked
// to it end with exit 2 at once; nothing changes and nothing is made.
TEST_F(FileUseTest, AJournalNameThatIsNoFileOfItsOwnIsRefused) {
    Generate(Source());
    Generate(Sqlite("own.db3"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(File("victim.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE users(id, name); INSERT INTO users VALUES (1, 'ann')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const std::string victim = File("victim.db");
    // The remedy for a file that may hold the database's transactions keeps them.
    const auto copied = [](const std::string& at) {
        return "put a copy of it in a file of its own in its place, which keeps them (as in: cp '" +
               at + "' '" + at + ".own' && mv '" + at + ".own' '" + at + "'), and run again.";
    };
    const auto moved = [](const std::string& at) {
        return "Move '" + at + "' elsewhere and run again.";
    };
    const struct {
        const char* What;
        std::function<int(const std::string&)> Make;
        std::function<std::string(const std::string&)> Remedy;
    } shapes[] = {
        {"a symbolic link",
         [&](const std::string& at) { return ::symlink(victim.c_str(), at.c_str()); }, copied},
        {"a directory", [](const std::string& at) { return ::mkdir(at.c_str(), 0755); }, moved},
        // A link to a device, which would be read without end (and copied without end).
        {"a symbolic link",
         [](const std::string& at) { return ::symlink("/dev/zero", at.c_str()); }, moved},
        {"a special file", [](const std::string& at) { return ::mkfifo(at.c_str(), 0644); },
         moved},
        {"a file with 2 names",
         [&](const std::string& at) { return ::link(victim.c_str(), at.c_str()); }, copied},
    };
    const struct {
        const char* Name;
        std::string Source, Target, File;
    } ends[] = {
        {"a new target", Source(), Sqlite("new.db3"), "new.db3"},
        {"a store of the tool's as the target", Source(), Sqlite("own.db3"), "own.db3"},
        {"a source", Sqlite("own.db3"), Sqlite("dst.db3"), "own.db3"},
    };
    const auto remove = [](const std::string& at) {
        std::error_code ignored;
        std::filesystem::remove(at, ignored);
    };
    const std::string before = Entries();
    MigrationTest::RunChecksInChild([&] {
        for (const auto& shape : shapes)
            for (const std::string ending : {"-wal", "-shm", "-journal"})
                for (const auto& end : ends) {
                    SCOPED_TRACE(std::string(shape.What) + " at " + ending + " of " + end.Name);
                    const std::string at = File(end.File + ending);
                    ASSERT_EQ(shape.Make(at), 0);
                    const std::string line = CheckedLine(end.Source, end.Target);
                    EXPECT_NE(line.find("its journal file '" + at + "' is " + shape.What),
                              std::string::npos)
                        << line;
                    EXPECT_NE(line.find(shape.Remedy(at)), std::string::npos) << line;
                    EXPECT_EQ(line.find("Remove"), std::string::npos) << line;
                    remove(at);
                }
    });
    EXPECT_EQ(Entries(), before);
    const struct {
        size_t Shape;
        std::string Ending;
        size_t End;
    } copies[] = {{3, "-journal", 1}, {4, "-shm", 1}, {0, "-shm", 0}, {2, "-wal", 2}};
    for (const auto& copy : copies) {
        const auto& shape = shapes[copy.Shape];
        const auto& end = ends[copy.End];
        SCOPED_TRACE(std::string(shape.What) + " at " + copy.Ending + " of " + end.Name);
        const std::string at = File(end.File + copy.Ending);
        ASSERT_EQ(shape.Make(at), 0);
        const std::string made = Entries();
        const auto [code, out] = CopyInChild(end.Source, end.Target);
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find("Database '" + File(end.File) + "' cannot be used: its journal file '" +
                           at + "' is " + shape.What),
                  std::string::npos)
            << out;
        EXPECT_EQ(Entries(), made);
        remove(at);
    }
}

// A journal name that becomes a directory or a symbolic link after the checks passed it (another
// program's doing, between the checks and the opening) fails SQLite's opening of the store: the
// run is refused with exit 2 and a line naming the store's file and SQLite's reason, never an
// internal error. The store that failed keeps its bytes, a new target is not left behind, and
// nothing is written through the link. The name is replaced at the target's hold, which comes
// after every check and before either store opens.
TEST_F(FileUseTest, AJournalNameReplacedAfterTheChecksIsNamedAtTheOpening) {
    Generate(Source());
    Generate(Sqlite("own.db3"));
    Write("victim", "kept");
    const std::string victim = File("victim");
    const struct {
        const char* Name;
        std::string Source, Target, File;
        bool Directory;
    } rows[] = {
        {"a directory as the source's -wal", Source(), Sqlite("dst.db3"), "src.db3", true},
        {"a symbolic link as the source's -wal", Source(), Sqlite("dst.db3"), "src.db3", false},
        {"a directory as the -wal of a store of the tool's as the target", Source(),
         Sqlite("own.db3"), "own.db3", true},
        {"a symbolic link as the -wal of a store of the tool's as the target", Source(),
         Sqlite("own.db3"), "own.db3", false},
        {"a directory as a new target's -wal", Source(), Sqlite("new.db3"), "new.db3", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string at = File(row.File + "-wal");
        const std::string kept =
            row.File == "new.db3" ? std::string() : MigrationTest::FileSha256(File(row.File));
        const auto [code, out] = CopyInChild(row.Source, row.Target, "", {}, [&] {
            Dml::Migration::Detail::SetFileHoldSeam([&](const std::string&) {
                if (row.Directory)
                    ::mkdir(at.c_str(), 0755);
                else
                    ::symlink(victim.c_str(), at.c_str());
            });
        });
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find("ERROR: Database '" + File(row.File) +
                           "' cannot be opened: SQLite could not use it or a journal file beside "
                           "it"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(row.Directory ? "(Is a directory)" : "(Too many levels of symbolic "
                                                                "links)"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Nothing was written to it."), std::string::npos) << out;
        EXPECT_EQ(out.find("Internal error"), std::string::npos) << out;
        if (kept.empty())
            EXPECT_FALSE(std::filesystem::exists(File(row.File)));
        else
            EXPECT_EQ(MigrationTest::FileSha256(File(row.File)), kept);
        EXPECT_EQ(TestSupport::TempDir::Read(victim), "kept");
        std::error_code ignored;
        std::filesystem::remove(at, ignored);
    }
}

// SQLite keeps the journal files of a database named through a symbolic link beside the file the
// link leads to, not beside the link. A source and a target named through a link whose real
// file's "-wal" is a symbolic link, a directory, a FIFO or a file with a second name end the copy
// with exit 2 and a line naming that journal file (never an internal error, never a run that
// goes on and removes it), and nothing changes.
TEST_F(FileUseTest, AStoreNamedThroughALinkIsJudgedByTheJournalFilesOfItsRealFile) {
    Generate(Source());
    ASSERT_EQ(::mkdir(File("real").c_str(), 0755), 0);
    Generate(Sqlite("real/own.db3"));
    ASSERT_EQ(::symlink("real/own.db3", File("own.lnk").c_str()), 0);
    Write("other.txt", "another file\n");
    const std::string other = File("other.txt");
    const std::vector<MigrationTest::JournalShape> shapes =
        MigrationTest::JournalShapesThatAreNoFileOfTheirOwn(other);
    const struct {
        const char* Name;
        std::string Source, Target;
    } ends[] = {
        {"a source", Sqlite("own.lnk"), Sqlite("dst.db3")},
        {"a target", Source(), Sqlite("own.lnk")},
    };
    const std::string journal =
        (std::filesystem::canonical(File("real")) / "own.db3-wal").string();
    for (const auto& shape : shapes)
        for (const auto& end : ends) {
            SCOPED_TRACE(std::string(shape.What) + " as the real file's -wal of " + end.Name);
            ASSERT_EQ(shape.Make(journal), 0);
            const std::string made = Entries();
            const auto [code, out] = CopyInChild(end.Source, end.Target);
            EXPECT_EQ(code, 2) << out;
            EXPECT_NE(out.find("Database '" + File("own.lnk") + "' cannot be used: its journal "
                               "file '" + journal + "' is " + shape.What),
                      std::string::npos)
                << out;
            EXPECT_EQ(Entries(), made);
            std::error_code ignored;
            std::filesystem::remove(journal, ignored);
        }
}

}  // namespace

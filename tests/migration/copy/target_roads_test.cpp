// The roads where a copy meets its target's limits or another run: a target that runs out of
// room, a damaged package under the import's test, two runs into one target and two runs out of
// one fresh source. Each road runs the built tool and checks its exit status, its refusal or
// error line and, where nothing may change, every file's checksum.
#include "db/postgresql/loopback_relay.h"
#include "migration/copy/copy_tool_runner.h"
#include "migration/copy/connection_store.h"
#include "migration/export/data_package.h"
#include "migration/full_file_system.h"
#include "migration/isolated_checks.h"
#include "support/full_disk_wal.h"
#include "support/pooler.h"
#include "support/postgres.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using MigrationTest::ToolRun;

// The lines of the output that carry the word, time prefixes normalised.
std::vector<std::string> LinesWith(const std::string& out, const std::string& word) {
    std::vector<std::string> lines;
    std::istringstream stream(MigrationTest::Normalise(out));
    for (std::string line; std::getline(stream, line);)
        if (line.find(word) != std::string::npos)
            lines.push_back(line);
    return lines;
}

std::string Checksum(const std::string& path) {
    return TestSupport::RunCommand("sha256sum < '" + path + "' 2>&1");
}

// Polls the condition until it holds; false when it has not after a bound generous enough for
// any load (a failing bound, not a pause the outcome depends on).
bool WaitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether the process holds a lock of the kind ("FLOCK", "POSIX") on the file, as the kernel
// lists it.
bool HoldsLock(pid_t pid, const std::string& path, const char* kind) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    const std::string locks = TestSupport::RunCommand("cat /proc/locks");
    std::istringstream stream(locks);
    const std::string inode = ":" + std::to_string(status.st_ino) + " ";
    for (std::string line; std::getline(stream, line);)
        if (line.find(kind) != std::string::npos &&
            line.find(" " + std::to_string(pid) + " ") != std::string::npos &&
            line.find(inode) != std::string::npos)
            return true;
    return false;
}

// Whether the process waits for a lock of any kind, as the kernel lists it.
bool WaitsForLock(pid_t pid) {
    std::istringstream stream(TestSupport::RunCommand("cat /proc/locks"));
    for (std::string line; std::getline(stream, line);)
        if (line.find("->") != std::string::npos &&
            line.find(" " + std::to_string(pid) + " ") != std::string::npos)
            return true;
    return false;
}

// A copy started in the background with the test's environment; the caller waits for it.
class BackgroundCopy {
public:
    BackgroundCopy(const std::string& directory, const std::vector<std::string>& arguments) {
        std::vector<std::string> env = {"CORVANE_UPGRADE_LOG=" + directory + "/logs", "TZ=UTC",
                                        "LANG=C.UTF-8"};
        for (char** e = environ; *e; ++e)
            if (!std::string(*e).starts_with("CORVANE_UPGRADE_LOG="))
                env.emplace_back(*e);
        std::vector<std::string> argv = {"./merrowick", "copy"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Out = directory + "/background_" + std::to_string(Counter++) + ".out";
        std::fflush(nullptr);
        Pid = fork();
        if (Pid != 0)
            return;
        const int out = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        TestSupport::CloseInheritedDescriptors();
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execve(MERROWICK_TOOL_PATH, args.data(), envp.data());
        ::_exit(127);
    }
    ~BackgroundCopy() {
        if (Pid > 0 && !Waited) {
            ::kill(Pid, SIGKILL);
            Wait();
        }
    }

    pid_t GetPid() const { return Pid; }
    int Wait() {
        if (!Waited)
            ::waitpid(Pid, &Status, 0);
        Waited = true;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    }
    // Whether the copy has ended (Wait then answers at once).
    bool Ended() {
        if (!Waited && ::waitpid(Pid, &Status, WNOHANG) == Pid)
            Waited = true;
        return Waited;
    }
    std::string Output() const { return TestSupport::TempDir::Read(Out); }

private:
    static inline int Counter = 0;
    pid_t Pid = -1;
    bool Waited = false;
    int Status = 0;
    std::string Out;
};

// An SQLite connection of the test that holds the file's write lock, as another program would.
class SqliteWriteLock {
public:
    explicit SqliteWriteLock(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &Handle), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(Handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~SqliteWriteLock() { Release(); }
    void Release() {
        if (!Handle)
            return;
        sqlite3_exec(Handle, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(Handle);
        Handle = nullptr;
    }

private:
    sqlite3* Handle = nullptr;
};

class TargetRoadsTest : public ::testing::Test, protected MigrationTest::CopyToolRunner {
protected:
    // In a child: runs the tool's copy with the arguments in the test's directory; 127 when it
    // cannot be started.
    int ExecCopy(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"./merrowick", "copy"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (::chdir(Dir.Path().c_str()) != 0)
            return 127;
        ::execv(MERROWICK_TOOL_PATH, args.data());
        return 127;
    }

    // A run of the tool under a file-size limit (bytes), its output captured.
    TestSupport::ChildResult CopyLimited(const std::vector<std::string>& arguments,
                                         rlim_t limit) {
        return TestSupport::RunInChild(
            [&] {
                const rlimit bound{limit, limit};
                setrlimit(RLIMIT_FSIZE, &bound);
                // The signal a write past the limit raises keeps its default action (ending the
                // process) here: the tool itself must ignore it.
                signal(SIGXFSZ, SIG_DFL);
                return ExecCopy(arguments);
            },
            ToolEnvironment());
    }

    // A run of the tool whose directory "full" is a small file system made full but for keep
    // bytes, holding the files given (from, name).
    TestSupport::ChildResult CopyOnFullFileSystem(
        const std::vector<std::string>& arguments,
        const std::vector<std::pair<std::string, std::string>>& files, size_t keep) {
        ::mkdir(Dir.File("full").c_str(), 0700);
        return TestSupport::RunInChild(
            [&] {
                if (!MigrationTest::MountFullFileSystem(Dir.File("full"), 4 << 20, files, keep))
                    return MigrationTest::NoFileSystemExitCode;
                return ExecCopy(arguments);
            },
            ToolEnvironment());
    }

    TestSupport::ChildResult Import(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"./merrowick", "import"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Execute(MERROWICK_TOOL_PATH, argv);
    }

    // A marked data package of generated objects (the store's own files closed).
    void WritePackage(const std::string& name) {
        Kit({"generate", Sqlite(name), "200", "41"});
        MigrationTest::RunChecksInChild([&] {
            const std::shared_ptr<Dml::Migration::Store> package =
                Dml::Migration::CreateStore(Dml::ConnectionStringValue(Sqlite(name)));
            Dml::Migration::WritePackageMarker(package->GetDataStore());
        });
    }
};

// One row of the table: the road's own steps, which answer the checked run's exit status and
// output; the status and the line the output must hold once.
struct Road {
    const char* Name;
    std::function<TestSupport::ChildResult()> Run;
    int Exit;
    std::string Line;
};

TEST_F(TargetRoadsTest, EachRoadEndsWithItsStatusAndOneLine) {
    const std::vector<Road> roads = {
        {"a target that reaches the file-size limit stops the copy",
         [&] {
             const std::string source = Sqlite("limit_src.db3");
             const std::string target = Sqlite("limit_dst.db3");
             Kit({"generate", source, "1000", "31"});
             struct stat status {};
             ::stat(Dir.File("limit_src.db3").c_str(), &status);
             // Room for about a third of the objects.
             const TestSupport::ChildResult limited =
                 CopyLimited({source, target}, static_cast<rlim_t>(status.st_size / 3));
             EXPECT_EQ(LinesWith(limited.Out, "ERROR").size(), 1u) << limited.Out.substr(0, 3000);
             EXPECT_NE(limited.Out.find(": Finish"), std::string::npos);
             // A rerun with room completes what the first one wrote.
             const ToolRun rerun = Copy({source, target});
             EXPECT_EQ(rerun.Child.ExitCode, 0) << rerun.Child.Out;
             EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", target}), Kit({"dump", source})));
             EXPECT_EQ(TestSupport::RunCommand("sqlite3 '" + Dir.File("limit_dst.db3") +
                                               "' 'PRAGMA integrity_check'"),
                       "ok\n");
             return limited;
         },
         3, "ERROR: No room is left to write to '" + Sqlite("limit_dst.db3") + "'"},
        {"a package with damaged pages is refused by the import's test",
         [&] {
             WritePackage("damaged.package");
             // An index that no longer matches its table: its definition names another column
             // than the one its entries were made from.
             const std::string file = Dir.File("damaged.package");
             int status = -1;
             TestSupport::RunCommand(
                 "sqlite3 '" + file +
                     "' \"PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE "
                     "INDEX SubjectVI ON Subject(id, value)' WHERE name = 'SubjectVI'\"",
                 &status);
             EXPECT_EQ(status, 0);
             EXPECT_NE(TestSupport::RunCommand("sqlite3 '" + file + "' 'PRAGMA integrity_check'"),
                       "ok\n");
             const std::string before = Checksum(file);
             const TestSupport::ChildResult result = Import({file, "test"});
             EXPECT_EQ(Checksum(file), before);
             EXPECT_EQ(LinesWith(result.Out, "successfully finished").size(), 0u);
             return result;
         },
         2, "ERROR: Source data package '" + Dir.File("damaged.package") + "' is damaged: "},
        {"a second run into a target another run holds is refused",
         [&] {
             const std::string source = Sqlite("held_src.db3");
             const std::string target = Sqlite("held_dst.db3");
             Kit({"generate", source, "40", "32"});
             EXPECT_EQ(Copy({Sqlite("held_src.db3"), target}).Child.ExitCode, 0);
             const std::string other = Sqlite("held_other.db3");
             Kit({"generate", other, "30", "33"});
             // The first run holds the target and then waits for the write lock the test keeps.
             SqliteWriteLock writer(Dir.File("held_dst.db3"));
             BackgroundCopy first(Dir.Path(), {other, target});
             // Holding the target, it has opened its source and come to the target's own.
             EXPECT_TRUE(WaitFor([&] {
                 return HoldsLock(first.GetPid(), Dir.File("held_dst.db3"), "FLOCK") &&
                        HoldsLock(first.GetPid(), Dir.File("held_dst.db3-shm"), "POSIX");
             }));
             std::vector<std::string> sums;
             for (const char* name : {"held_src.db3", "held_dst.db3"})
                 sums.push_back(Checksum(Dir.File(name)));
             const ToolRun second = Copy({source, target});
             std::vector<std::string> after;
             for (const char* name : {"held_src.db3", "held_dst.db3"})
                 after.push_back(Checksum(Dir.File(name)));
             EXPECT_EQ(after, sums);
             writer.Release();
             EXPECT_EQ(first.Wait(), 0) << first.Output();
             // The target holds both sources' objects: the first run's copy over the earlier one.
             const ToolRun rerun = Copy({other, target});
             EXPECT_EQ(rerun.Child.ExitCode, 0);
             EXPECT_EQ(LinesWith(rerun.Child.Out, "ERROR").size(), 0u);
             return second.Child;
         },
         2, "ERROR: Database '" + Sqlite("held_dst.db3") + "' is in use by another copy"},
        {"a second run into a held target through its URI spelling is refused",
         [&] {
             const std::string source = Sqlite("uri_src.db3");
             const std::string target = Sqlite("uri_dst.db3");
             Kit({"generate", source, "40", "36"});
             EXPECT_EQ(Copy({source, target}).Child.ExitCode, 0);
             const std::string other = Sqlite("uri_other.db3");
             Kit({"generate", other, "30", "37"});
             SqliteWriteLock writer(Dir.File("uri_dst.db3"));
             BackgroundCopy first(Dir.Path(), {other, target});
             EXPECT_TRUE(WaitFor([&] {
                 return HoldsLock(first.GetPid(), Dir.File("uri_dst.db3"), "FLOCK") &&
                        HoldsLock(first.GetPid(), Dir.File("uri_dst.db3-shm"), "POSIX");
             }));
             const std::string before = Checksum(Dir.File("uri_dst.db3"));
             const ToolRun second = Copy({source, "sqlite-v2://file:" + Dir.File("uri_dst.db3")});
             EXPECT_EQ(Checksum(Dir.File("uri_dst.db3")), before);
             writer.Release();
             EXPECT_EQ(first.Wait(), 0) << first.Output();
             return second.Child;
         },
         2, "ERROR: Database 'sqlite-v2://file:" + Dir.File("uri_dst.db3") +
                "' is in use by another copy"},
        {"a second run into a new file in a directory that does not exist yet is refused",
         [&] {
             ::mkdir(Dir.File("fresh_src").c_str(), 0755);
             const std::string first = "sqlite-v2://" + Dir.File("fresh_src/a.db3");
             Kit({"generate", first, "40", "34"});
             const std::string second = Sqlite("fresh_other.db3");
             Kit({"generate", second, "30", "35"});
             const std::string target = Sqlite("fresh/a/b/t.db3");
             // The first run takes its hold, then waits to open its source while the test holds
             // the source's directory as another run's opening would.
             const int directory =
                 ::open(Dir.File("fresh_src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             EXPECT_EQ(::flock(directory, LOCK_EX), 0);
             BackgroundCopy run(Dir.Path(), {first, target});
             EXPECT_TRUE(WaitFor([&] {
                 return run.Output().find("Waiting while another run of the tool opens a store") !=
                        std::string::npos;
             }));
             const ToolRun refused = Copy({second, target});
             ::close(directory);
             EXPECT_EQ(run.Wait(), 0) << run.Output();
             EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", target}), Kit({"dump", first})));
             return refused.Child;
         },
         2, "ERROR: Database '" + Sqlite("fresh/a/b/t.db3") + "' is in use by another copy"},
        {"a rerun into a target holding an object's subject without its tuples writes it again",
         [&] {
             const std::string source = Sqlite("subject_src.db3");
             const std::string target = Sqlite("subject_dst.db3");
             Kit({"generate", source, "20", "7"});
             EXPECT_EQ(Copy({source, target}).Child.ExitCode, 0);
             // Another program deletes the tuples of one object and leaves its subject: the
             // rerun finds the object missing and writes it whole again under that subject.
             int status = -1;
             TestSupport::RunCommand(
                 "sqlite3 '" + Dir.File("subject_dst.db3") +
                     "' \"CREATE TEMP TABLE gone AS SELECT Subject FROM NormTuple WHERE Value = "
                     "'Job-6'; DELETE FROM NormTuple WHERE Subject IN gone; DELETE FROM "
                     "StringTuple WHERE Subject IN gone; DELETE FROM NumericTuple WHERE Subject "
                     "IN gone;\"",
                 &status);
             EXPECT_EQ(status, 0);
             const ToolRun rerun = Copy({source, target});
             EXPECT_EQ(LinesWith(rerun.Child.Out, "ERROR").size(), 0u) << rerun.Child.Out;
             EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", target}), Kit({"dump", source})));
             // The next rerun finds every object stored as the source holds it.
             EXPECT_EQ(Copy({source, target}).Child.ExitCode, 0);
             return rerun.Child;
         },
         0, ": Finish"},
        {"a rerun into a v1 target writes again an object another program left in part",
         [&] {
             const std::string source = Sqlite("image_src.db3");
             Kit({"generate", source, "20", "7"});
             // What another program does to one object: its image deleted, its rows deleted
             // while its image stays, its rows moved under another subject of its GUID, its
             // image cut short, replaced by bytes that are no object, by another object's image
             // or moved to an id no object has, a second image (another object's before its
             // own, or its own again). A copy out names the object; the rerun writes it whole
             // again in place of what was left of it, and a copy out then gives back every
             // object.
             const char* const damages[] = {
                 "UPDATE BusinessObjects SET Subject = replace(Subject, '-0', '-1') WHERE "
                 "substr(Subject, 1, 36) IN job",
                 "UPDATE BusinessObjects SET Subject = lower(Subject) WHERE substr(Subject, 1, "
                 "36) IN job",
                 "UPDATE BusinessObjectImage SET ObjectID = 'AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE' "
                 "WHERE ObjectID IN job",
                 "DELETE FROM BusinessObjectImage WHERE ObjectID IN job",
                 "DELETE FROM BusinessObjects WHERE substr(Subject, 1, 36) IN job",
                 "UPDATE BusinessObjectImage SET ObjectImage = substr(ObjectImage, 1, 20) WHERE "
                 "ObjectID IN job",
                 "UPDATE BusinessObjectImage SET ObjectImage = zeroblob(10) WHERE ObjectID IN job",
                 "UPDATE BusinessObjectImage SET ObjectImage = 'text' WHERE ObjectID IN job",
                 "UPDATE BusinessObjectImage SET ObjectImage = X'8E3F0A5577C2D0019B' WHERE "
                 "ObjectID IN job",
                 "UPDATE BusinessObjectImage SET ObjectImage = (SELECT ObjectImage FROM "
                 "BusinessObjectImage WHERE ObjectID NOT IN job LIMIT 1) WHERE ObjectID IN job",
                 "CREATE TEMP TABLE own AS SELECT * FROM BusinessObjectImage WHERE ObjectID IN "
                 "job; DELETE FROM BusinessObjectImage WHERE ObjectID IN job; INSERT INTO "
                 "BusinessObjectImage SELECT (SELECT * FROM job), ObjectImage FROM "
                 "BusinessObjectImage WHERE ObjectID NOT IN job LIMIT 1; INSERT INTO "
                 "BusinessObjectImage SELECT * FROM own",
                 "INSERT INTO BusinessObjectImage SELECT * FROM BusinessObjectImage WHERE "
                 "ObjectID IN job",
             };
             const std::string copied = Dir.File("image_dst.db3");
             EXPECT_EQ(Copy({source, "sqlite-v1://" + copied}).Child.ExitCode, 0);
             ToolRun last;
             int n = 0;
             for (const char* damage : damages) {
                 SCOPED_TRACE(damage);
                 const std::string file = Dir.File("image_dst" + std::to_string(++n) + ".db3");
                 const std::string target = "sqlite-v1://" + file;
                 int status = -1;
                 const std::string changed = TestSupport::RunCommand(
                     "sqlite3 '" + copied + "' \".backup '" + file + "'\" && sqlite3 '" + file +
                         "' \"CREATE TEMP TABLE job AS SELECT DISTINCT substr(Subject, 1, 36) FROM "
                         "BusinessObjects WHERE Value = 'Job-6'; " + damage +
                         "; SELECT changes() > 0;\"",
                     &status);
                 EXPECT_EQ(status, 0);
                 EXPECT_EQ(changed, "1\n");
                 const ToolRun out =
                     Copy({target, Sqlite("image_out" + std::to_string(n) + ".db3")});
                 EXPECT_EQ(out.Child.ExitCode, 3) << out.Child.Out;
                 EXPECT_EQ(LinesWith(out.Child.Out, "ERROR").size(), 1u) << out.Child.Out;
                 last = Copy({source, target});
                 EXPECT_EQ(LinesWith(last.Child.Out, "ERROR").size(), 0u) << last.Child.Out;
                 EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", target}), Kit({"dump", source})));
                 const std::string back = Sqlite("image_back" + std::to_string(n) + ".db3");
                 const ToolRun again = Copy({target, back});
                 EXPECT_EQ(again.Child.ExitCode, 0) << again.Child.Out;
                 EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", back}), Kit({"dump", source})));
                 EXPECT_EQ(TestSupport::RunCommand("sqlite3 '" + file +
                                                   "' 'SELECT COUNT(*) FROM BusinessObjectImage "
                                                   "GROUP BY ObjectID HAVING COUNT(*) > 1'"),
                           "");
             }
             // The next rerun finds every object stored as the source holds it.
             EXPECT_EQ(Copy({source, "sqlite-v1://" + Dir.File("image_dst" + std::to_string(n) +
                                                              ".db3")})
                           .Child.ExitCode,
                       0);
             return last.Child;
         },
         0, ": Finish"},
        {"a copy out of a v2 store whose object holds two values of one property names it",
         [&] {
             const std::string source = Sqlite("twice_src.db3");
             const std::string target = Sqlite("twice_dst.db3");
             Kit({"generate", source, "20", "7"});
             EXPECT_EQ(Copy({source, target}).Child.ExitCode, 0);
             // Another program moves the name of one object onto another, which then holds
             // two: neither is given back with one of them chosen unseen.
             int status = -1;
             TestSupport::RunCommand(
                 "sqlite3 '" + Dir.File("twice_dst.db3") +
                     "' \"CREATE TEMP TABLE name AS SELECT id FROM Predicate WHERE value = "
                     "'.Name'; UPDATE NormTuple SET Subject = (SELECT Subject FROM NormTuple "
                     "WHERE Predicate IN name AND Value = 'Host-5') WHERE Predicate IN name AND "
                     "Value = 'Job-6';\"",
                 &status);
             EXPECT_EQ(status, 0);
             const ToolRun out = Copy({target, Sqlite("twice_out.db3")});
             EXPECT_EQ(LinesWith(out.Child.Out, "ERROR").size(), 1u) << out.Child.Out;
             return out.Child;
         },
         3, "cannot be read; it was not copied. The object holds more than one stored value of "
            "'.Name'; the object is damaged."},
        {"a rerun with room completes a target a full disk left with a torn -wal",
         [&] {
             const std::string source = Sqlite("torn_src.db3");
             const std::string target = Sqlite("torn_dst.db3");
             Kit({"generate", source, "20", "39"});
             EXPECT_EQ(Copy({source, target}).Child.ExitCode, 0);
             // Writes that grow the file stay in its "-wal"; then the state a full disk leaves:
             // the file's header from the "-wal" alone and a last frame written in part.
             sqlite3* db = nullptr;
             EXPECT_EQ(sqlite3_open(Dir.File("torn_dst.db3").c_str(), &db), SQLITE_OK);
             EXPECT_EQ(sqlite3_exec(db,
                                    "PRAGMA wal_autocheckpoint=0;"
                                    "INSERT INTO Info VALUES('left', randomblob(200000));"
                                    "DELETE FROM Info WHERE Key = 'left';",
                                    nullptr, nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
             sqlite3_close(db);
             EXPECT_TRUE(TestSupport::LeaveFullDiskState(Dir.File("torn_dst.db3")));
             const ToolRun rerun = Copy({source, target});
             EXPECT_EQ(LinesWith(rerun.Child.Out, "ERROR").size(), 0u) << rerun.Child.Out;
             EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", target}), Kit({"dump", source})));
             return rerun.Child;
         },
         0, ": Finish"},
        {"a bare path into a directory that does not exist yet is made as under the v2 word",
         [&] {
             const std::string source = Sqlite("bare_src.db3");
             Kit({"generate", source, "40", "38"});
             const ToolRun run = Copy({source, "newdir/deeper/x.db3"});
             EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", Sqlite("newdir/deeper/x.db3")}),
                                                 Kit({"dump", source})));
             return run.Child;
         },
         0, ": Finish"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.Name);
        const TestSupport::ChildResult result = road.Run();
        EXPECT_TRUE(result.Exited) << result.Signal;
        EXPECT_EQ(result.ExitCode, road.Exit) << result.Out.substr(0, 3000) << result.Err;
        const std::vector<std::string> lines = LinesWith(result.Out, road.Line);
        EXPECT_EQ(lines.size(), 1u) << result.Out.substr(0, 3000);
    }
}

// A store on a full file system: the run's one no-room line names that store, whether it is the
// target whose tables are being made or the source whose opening writes (or the journal files
// its first statement makes) found no room, and the run ends with status 3 (a rerun with room
// completes), never as an internal error.
TEST_F(TargetRoadsTest, NoRoomNamesTheStoreThatHadNone) {
    Kit({"generate", Sqlite("room_src.db3"), "40", "35"});
    const std::string fullTarget = Sqlite("full/dst.db3");
    const std::string fullSource = Sqlite("full/src.db3");
    const struct {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Files;  // copied onto the full system
        std::string Source;
        std::string Target;
        std::string Named;
        size_t Keep;  // free bytes left on the full file system
    } rows[] = {
        {"the target's tables", {}, Sqlite("room_src.db3"), fullTarget, fullTarget, 0},
        // Room for the shared memory a reading check of the file takes, not for what opening
        // the store writes.
        {"the source's opening writes", {{Dir.File("room_src.db3"), "src.db3"}}, fullSource,
         Sqlite("room_dst.db3"), fullSource, 48 << 10},
        // No room even for the shared memory the opening's first statement makes.
        {"the source's journal files", {{Dir.File("room_src.db3"), "src.db3"}}, fullSource,
         Sqlite("room_dst2.db3"), fullSource, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TestSupport::ChildResult result =
            CopyOnFullFileSystem({row.Source, row.Target}, row.Files, row.Keep);
        if (result.Exited && result.ExitCode == MigrationTest::NoFileSystemExitCode)
            GTEST_SKIP() << "the system refuses a mount namespace with a tmpfs of its own";
        ASSERT_TRUE(result.Exited) << result.Signal << result.Err;
        EXPECT_EQ(result.ExitCode, 3) << result.Out.substr(0, 3000) << result.Err;
        EXPECT_EQ(LinesWith(result.Out, "ERROR").size(), 1u) << result.Out.substr(0, 3000);
        EXPECT_EQ(LinesWith(result.Out, "ERROR: No room is left to write to '" + row.Named + "'")
                      .size(),
                  1u)
            << result.Out.substr(0, 3000);
        EXPECT_EQ((result.Out + result.Err).find("Internal error"), std::string::npos)
            << result.Out.substr(0, 3000) << result.Err;
    }
}

// A target whose "-wal" holds writes its writer did not finish is judged on a private copy made
// under TMPDIR: where TMPDIR has less room than the file and its "-wal" (sparse here, so that
// it takes no room where it lies), the run is refused at once with exit 2 and the line naming
// the room needed and the room free; where it has room for the copy but not for the "-shm"
// SQLite makes beside it to read it, the line names TMPDIR and its lack of room, never the
// target's file as unreadable. Nothing is left there.
TEST_F(TargetRoadsTest, ATmpdirWithoutRoomForAPrivateCopyIsRefusedBeforeAnythingIsWritten) {
    Kit({"generate", Sqlite("room_src.db3"), "4", "35"});
    Kit({"generate", Sqlite("unfinished.db3"), "4", "36"});
    Kit({"generate", Sqlite("logged.db3"), "4", "37"});
    const uint64_t large = uint64_t(64) << 20;
    const std::string wal = Dir.File("unfinished.db3-wal");
    ASSERT_EQ(::close(::open(wal.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    ASSERT_EQ(::truncate(wal.c_str(), off_t(large)), 0);
    struct stat file {};
    ASSERT_EQ(::stat(Dir.File("unfinished.db3").c_str(), &file), 0);
    const std::string needed = std::to_string(uint64_t(file.st_size) + large);
    // A store whose last write its writer left in its "-wal".
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Dir.File("logged.db3").c_str(), &db), SQLITE_OK);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        EXPECT_EQ(sqlite3_exec(db,
                               "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                               "CREATE TABLE scratch(x); DROP TABLE scratch;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    const uint64_t logged = std::filesystem::file_size(Dir.File("logged.db3")) +
                            std::filesystem::file_size(Dir.File("logged.db3-wal"));
    ASSERT_GT(std::filesystem::file_size(Dir.File("logged.db3-wal")), 0u);
    const std::string full = Dir.File("full");
    const struct {
        const char* Name;
        std::string Target;
        size_t Keep;  // free bytes on TMPDIR's file system
        std::vector<std::string> Lines;
    } rows[] = {
        {"no room for the copy", Sqlite("unfinished.db3"), 2 << 20,
         {"which needs " + needed + " bytes in TMPDIR ('" + full + "'): ",
          " bytes are free there"}},
        // Room for the copy and two pages more: a "-shm" takes 32 KiB.
        {"no room for the -shm beside the copy", Sqlite("logged.db3"),
         size_t((logged + 4095) / 4096 * 4096 + 8192),
         {"ERROR: Database '" + Dir.File("logged.db3") +
          "' cannot be read: it is read through a copy of its own in TMPDIR, and no room is left "
          "in '" + full + "' for the files SQLite makes beside the copy (No space left on "
          "device). Set TMPDIR to a directory with room for them."}},
    };
    ::mkdir(full.c_str(), 0700);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TestSupport::ChildResult result = TestSupport::RunInChild(
            [&] {
                if (!MigrationTest::MountFullFileSystem(full, 4 << 20, {}, row.Keep))
                    return MigrationTest::NoFileSystemExitCode;
                const TestSupport::ChildResult copy = TestSupport::RunInChild(
                    [&] { return ExecCopy({Sqlite("room_src.db3"), row.Target}); },
                    {{"TMPDIR", full}});
                std::fputs(copy.Out.c_str(), stdout);
                std::printf("\nheld:");
                for (const std::string& name : MigrationTest::ListDirectory(full))
                    std::printf(" %s", name.c_str());
                std::printf("\n");
                std::fflush(stdout);
                return copy.Exited ? copy.ExitCode : 128 + copy.Signal;
            },
            ToolEnvironment());
        if (result.Exited && result.ExitCode == MigrationTest::NoFileSystemExitCode)
            GTEST_SKIP() << "the system refuses a mount namespace with a tmpfs of its own";
        ASSERT_TRUE(result.Exited) << result.Signal << result.Err;
        EXPECT_EQ(result.ExitCode, 2) << result.Out << result.Err;
        for (const std::string& line : row.Lines)
            EXPECT_NE(result.Out.find(line), std::string::npos) << line << "\n" << result.Out;
        EXPECT_EQ(result.Out.find("disk I/O error"), std::string::npos) << result.Out;
        EXPECT_NE(result.Out.find("\nheld: filler\n"), std::string::npos) << result.Out;
    }
}

// A signal that ends the run while the target's private copy is being made or judged takes the
// copy with it: the run ends by the signal with its last line, and TMPDIR is left empty, whether
// the signal falls right after the copy's directory was made (the run is stopped there, sent the
// signal and let go) or while the copy is read. The target keeps its bytes.
TEST_F(TargetRoadsTest, AnEndingSignalDuringThePrivateCopysCheckTakesTheCopyAway) {
    Kit({"generate", Sqlite("signal_src.db3"), "4", "38"});
    Kit({"generate", Sqlite("signalled.db3"), "40", "1"});
    // The writer's last commits stay in the "-wal": it ends without a checkpoint. Their 16 MiB
    // keep the copy and its reading long enough to be seen.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Dir.File("signalled.db3").c_str(), &db), SQLITE_OK);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        EXPECT_EQ(sqlite3_exec(db,
                               "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                               "CREATE TABLE scratch(x); INSERT INTO scratch "
                               "VALUES (zeroblob(16777216)); DROP TABLE scratch;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    ASSERT_GT(std::filesystem::file_size(Dir.File("signalled.db3-wal")), 16u << 20);
    const std::string file = Checksum(Dir.File("signalled.db3"));
    const std::string wal = Checksum(Dir.File("signalled.db3-wal"));
    const std::string tmp = Dir.File("signal_tmp");
    TestSupport::EnvChanges environment = ToolEnvironment();
    environment.push_back({"TMPDIR", tmp});
    // The private copy's directory, or empty while there is none.
    const auto privateCopy = [&] {
        for (const std::string& name : MigrationTest::ListDirectory(tmp))
            if (name.rfind("merrowick-read-", 0) == 0)
                return tmp + "/" + name;
        return std::string();
    };
    const struct {
        int Signal;
        bool AtItsDirectory;  // sent as soon as the directory is there, else once "db" is
    } rows[] = {{SIGINT, true}, {SIGTERM, false}, {SIGHUP, true}, {SIGQUIT, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE("signal " + std::to_string(row.Signal) +
                     (row.AtItsDirectory ? " at the directory" : " at the copy"));
        // What an earlier row left.
        std::filesystem::remove_all(tmp);
        ::mkdir(tmp.c_str(), 0700);
        bool reached = false;
        const TestSupport::ChildResult result = TestSupport::RunInChild(
            [&] { return ExecCopy({Sqlite("signal_src.db3"), Sqlite("signalled.db3")}); },
            environment, [&](pid_t pid) {
                siginfo_t ended{};
                for (;;) {
                    const std::string copy = privateCopy();
                    if (!copy.empty() &&
                        (row.AtItsDirectory || std::filesystem::exists(copy + "/db"))) {
                        ::kill(pid, SIGSTOP);
                        reached = !privateCopy().empty();
                        break;
                    }
                    if (::waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                        ended.si_pid != 0)
                        break;
                }
                ::kill(pid, row.Signal);
                ::kill(pid, SIGCONT);
            });
        ASSERT_TRUE(reached) << result.Out;
        EXPECT_FALSE(result.Exited) << result.Out << result.Err;
        EXPECT_EQ(result.Signal, row.Signal) << result.Out << result.Err;
        EXPECT_NE(result.Out.find("ERROR: Interrupted"), std::string::npos) << result.Out;
        EXPECT_EQ(MigrationTest::ListDirectory(tmp), std::vector<std::string>{});
        EXPECT_EQ(Checksum(Dir.File("signalled.db3")), file);
        EXPECT_EQ(Checksum(Dir.File("signalled.db3-wal")), wal);
    }
}

// An import reads its package and writes nothing to it, whether it ends well or the package is
// refused after it was opened, and whether or not its directory can be written (a read-only
// mount): the package keeps its checksum, no file appears beside it (the directory is watched
// while the import runs), and the import's own copy is gone from TMPDIR afterwards.
TEST_F(TargetRoadsTest, ImportReadsItsPackageWithoutWritingToIt) {
    ::mkdir(Dir.File("pkg").c_str(), 0700);
    ::mkdir(Dir.File("tmp").c_str(), 0700);
    WritePackage("pkg/marked.package");
    Kit({"generate", Sqlite("pkg/unmarked.package"), "50", "42"});
    // A package in WAL mode, as SQLite leaves a database that was opened in it.
    ::mkdir(Dir.File("wal").c_str(), 0700);
    WritePackage("wal/marked.package");
    int status = -1;
    TestSupport::RunCommand("sqlite3 '" + Dir.File("wal/marked.package") +
                                "' 'PRAGMA journal_mode = WAL' >/dev/null",
                            &status);
    ASSERT_EQ(status, 0);
    const struct {
        const char* Name;
        std::string File;
        bool ReadOnly;  // its directory is a read-only mount while the import runs
        int Exit;
        std::string Line;
    } rows[] = {
        {"a package the test imports", Dir.File("pkg/marked.package"), false, 0,
         "INFO: Importing Vornic11 KRV data successfully finished."},
        {"a package refused as no data package", Dir.File("pkg/unmarked.package"), false, 2,
         "ERROR: Provided source data package isn't valid"},
        {"a package on a read-only mount", Dir.File("pkg/marked.package"), true, 0,
         "INFO: Importing Vornic11 KRV data successfully finished."},
        {"a package in WAL mode", Dir.File("wal/marked.package"), false, 0,
         "INFO: Importing Vornic11 KRV data successfully finished."},
        {"a package in WAL mode on a read-only mount", Dir.File("wal/marked.package"), true, 0,
         "INFO: Importing Vornic11 KRV data successfully finished."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string directory = row.File.substr(0, row.File.rfind('/'));
        const std::string before = Checksum(row.File);
        const std::vector<std::string> files = MigrationTest::ListDirectory(directory);
        // Every name that appears in the package's directory while the import runs.
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_MOVED_TO), 0);
        const TestSupport::ChildResult result = TestSupport::RunInChild(
            [&] {
                if (row.ReadOnly && !MigrationTest::MountReadOnly(directory))
                    return MigrationTest::NoFileSystemExitCode;
                if (::chdir(Dir.Path().c_str()) != 0)
                    return 127;
                std::string program = "./merrowick", action = "import", file = row.File,
                            option = "test";
                char* argv[] = {program.data(), action.data(), file.data(), option.data(),
                                nullptr};
                ::execv(MERROWICK_TOOL_PATH, argv);
                return 127;
            },
            {{"CORVANE_UPGRADE_LOG", Dir.File("logs")},
             {"CORVANE_REGISTRY_ROOT", Registry.Path()},
             {"TMPDIR", Dir.File("tmp")},
             {"TZ", "UTC"},
             {"LANG", "C.UTF-8"}});
        std::vector<std::string> appeared;
        alignas(inotify_event) char events[4096];
        for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;)
            for (char* at = events; at < events + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0)
                    appeared.emplace_back(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        ::close(watch);
        if (row.ReadOnly && result.Exited &&
            result.ExitCode == MigrationTest::NoFileSystemExitCode)
            GTEST_SKIP() << "the system refuses a mount namespace with a read-only bind mount";
        EXPECT_EQ(appeared, std::vector<std::string>{});
        EXPECT_EQ(result.ExitCode, row.Exit) << result.Out << result.Err;
        EXPECT_EQ(LinesWith(result.Out, row.Line).size(), 1u) << result.Out;
        EXPECT_EQ(Checksum(row.File), before);
        EXPECT_EQ(MigrationTest::ListDirectory(directory), files);
        EXPECT_EQ(MigrationTest::ListDirectory(Dir.File("tmp")), std::vector<std::string>{});
    }
}

// Two runs out of one source that no run has opened yet, each into a target of its own, both
// held where opening the source writes (the test keeps the source's write lock until both have
// opened it) and let go together: both end 0, and both targets equal the source.
TEST_F(TargetRoadsTest, TwoRunsOutOfOneFreshSourceBothComplete) {
    const std::string sourceFile = Dir.File("fresh_src.db3");
    const std::string source = Sqlite("fresh_src.db3");
    Kit({"generate", source, "500", "34"});
    SqliteWriteLock writer(sourceFile);
    BackgroundCopy first(Dir.Path(), {source, Sqlite("fresh_a.db3")});
    BackgroundCopy second(Dir.Path(), {source, Sqlite("fresh_b.db3")});
    // Each run has come to the source: it has read it (its read lock on the source's shared
    // memory) and waits to write, or it waits for a lock to open it at all (the other run's
    // opening, which it says it waits for).
    const std::string shared = sourceFile + "-shm";
    const auto arrived = [&](BackgroundCopy& run) {
        return HoldsLock(run.GetPid(), shared, "POSIX") || WaitsForLock(run.GetPid()) ||
               run.Output().find("INFO: Waiting while another run of the tool opens a store") !=
                   std::string::npos;
    };
    EXPECT_TRUE(WaitFor([&] { return arrived(first) && arrived(second); }));
    writer.Release();
    EXPECT_EQ(first.Wait(), 0) << first.Output();
    EXPECT_EQ(second.Wait(), 0) << second.Output();
    // Opening the source gave it the service objects; the targets have them too.
    const std::string expected = Kit({"dump", source});
    EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", Sqlite("fresh_a.db3")}), expected));
    EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", Sqlite("fresh_b.db3")}), expected));
}

class TargetRoadsPostgresTest : public TestSupport::PostgresTest,
                                protected MigrationTest::CopyToolRunner {
protected:
    // The superuser the test's connection string names.
    std::string Role() const {
        const std::string& libpq = ConnectionString();
        const size_t user = libpq.find("user=") + 5;
        return libpq.substr(user, libpq.find(' ', user) - user);
    }
    std::string Target() const {
        return "postgresql://" + Database() + "#host=127.0.0.1#port=" + Port() + "#user=" + Role();
    }
};

// The copy's own lock of its target database ("MW", "COPY") as pg_locks lists it, in the
// test's database only: tests running beside it hold the same lock in theirs.
constexpr const char* CopyLockRows =
    "FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted AND l.classid = 19799 AND "
    "l.objid = 1129271385 AND l.objsubid = 2 AND l.database = (SELECT oid FROM pg_database "
    "WHERE datname = current_database())";

// A session of the test on its database that runs statements one by one (a table lock a run
// then waits for, released by "COMMIT"; a lock function's SELECT).
class TestSession {
public:
    explicit TestSession(const std::string& connection) : Link(PQconnectdb(connection.c_str())) {}
    TestSession(const TestSession&) = delete;
    TestSession& operator=(const TestSession&) = delete;
    ~TestSession() { PQfinish(Link); }
    bool Open() const { return PQstatus(Link) == CONNECTION_OK; }
    void Run(const char* sql) {
        PGresult* result = PQexec(Link, sql);
        EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK ||
                    PQresultStatus(result) == PGRES_TUPLES_OK)
            << PQerrorMessage(Link);
        PQclear(result);
    }

private:
    PGconn* Link;
};

// Two runs into one PostgreSQL database: the first holds it and waits for a table lock the
// test keeps; the second is refused at once and writes nothing; the first completes.
TEST_F(TargetRoadsPostgresTest, ASecondRunIntoOneDatabaseIsRefused) {
    const std::string source = Sqlite("src.db3");
    const std::string other = Sqlite("other.db3");
    Kit({"generate", source, "300", "35"});
    Kit({"generate", other, "200", "36"});
    const std::string target = Target();
    const ToolRun earlier = Copy({source, target});
    ASSERT_EQ(earlier.Child.ExitCode, 0) << earlier.Child.Out << earlier.Child.Err;

    TestSession lock(ConnectionString());
    ASSERT_TRUE(lock.Open());
    const auto run = [&](const char* sql) { lock.Run(sql); };
    run("BEGIN");
    run("LOCK TABLE Info IN ACCESS EXCLUSIVE MODE");
    BackgroundCopy first(Dir.Path(), {other, target});
    EXPECT_TRUE(WaitFor([&] {
        // The copy's own lock of the target ("MW", "COPY"); the run may hold its opening lock
        // beside it while it waits for the table.
        return Psql("SELECT count(*) " + std::string(CopyLockRows) +
                    " AND l.pid <> pg_backend_pid()") == "1\n";
    }));
    const std::string sums = Checksum(Dir.File("src.db3"));
    const ToolRun second = Copy({source, target});
    EXPECT_EQ(second.Child.ExitCode, 2) << second.Child.Out;
    EXPECT_EQ(LinesWith(second.Child.Out, "ERROR: Database '" + target +
                                              "' is in use by another copy")
                  .size(),
              1u)
        << second.Child.Out;
    EXPECT_EQ(Checksum(Dir.File("src.db3")), sums);
    run("COMMIT");
    EXPECT_EQ(first.Wait(), 0) << first.Output();
    EXPECT_EQ(Copy({other, target}).Child.ExitCode, 0);
}

// Another session deletes the property tuples of one object and leaves its subject row and the
// index copies of its values: a rerun writes the object whole again and ends 0.
TEST_F(TargetRoadsPostgresTest, ARerunWritesAnObjectWhoseTuplesWereDeletedAgain) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "20", "7"});
    const std::string target = Target();
    const ToolRun first = Copy({source, target});
    ASSERT_EQ(first.Child.ExitCode, 0) << first.Child.Out << first.Child.Err;
    EXPECT_EQ(Psql("WITH gone AS (DELETE FROM normtuple WHERE subject IN (SELECT subject FROM "
                   "normtuple WHERE value = 'Job-6') RETURNING 1) SELECT count(*) > 0 FROM gone"),
              "t\n");
    const ToolRun rerun = Copy({source, target});
    EXPECT_EQ(rerun.Child.ExitCode, 0) << rerun.Child.Out << rerun.Child.Err;
    EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", target}), Kit({"dump", source})));
    const ToolRun again = Copy({source, target});
    EXPECT_EQ(again.Child.ExitCode, 0) << again.Child.Out << again.Child.Err;
}

// A copy whose source and target are one database, under one string or under two spellings of
// its server (an address and a host name, a port written otherwise, the socket directory, a
// configuration's core), is refused by the server's identity before anything is written: exit
// 2, one line, every table of the database unchanged.
TEST_F(TargetRoadsPostgresTest, ACopyOntoItsOwnDatabaseIsRefused) {
    const std::string role = Role();
    const auto spelled = [&](const std::string& host, const std::string& port) {
        return "postgresql://" + Database() + "#host=" + host + "#port=" + port + "#user=" + role;
    };
    std::string sockets = Psql("SHOW unix_socket_directories");
    sockets = sockets.substr(0, sockets.find_first_of(",\n"));
    Dir.Write("one.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml><core "
                            "protocol=\"postgresql\" db_path=\"\" db_name=\"" +
                                Database() + "\" role=\"default\"><parameter name=\"host\">"
                                "localhost</parameter><parameter name=\"port\">" + Port() +
                                "</parameter><parameter name=\"user\">" + role +
                                "</parameter></core></dml>\n");
    // The database holds a store (written by the test kit: no run of the tool is needed).
    Kit({"generate", Target(), "60", "43"});
    // Every table of the database, each as its sorted rows' digest: one statement, which reads
    // each table through query_to_xml.
    const auto digests = [&] {
        return Psql("SELECT string_agg(tablename || ' ' || md5(query_to_xml(format("
                    "'SELECT coalesce(string_agg(r::text, ''|'' ORDER BY r::text), '''') AS s "
                    "FROM %I r', tablename), false, false, '')::text), ' ' ORDER BY tablename) "
                    "FROM pg_tables WHERE schemaname = 'public'");
    };
    const std::string before = digests();
    ASSERT_NE(before.find(' '), std::string::npos);
    const struct {
        const char* Name;
        std::string Source;
        std::string Target;
    } rows[] = {
        {"one string", Target(), Target()},
        {"127.0.0.1 and localhost", spelled("127.0.0.1", Port()), spelled("localhost", Port())},
        {"the port written with a leading zero", spelled("localhost", "0" + Port()), Target()},
        {"the socket directory and an address", spelled(sockets, Port()), Target()},
        {"a configuration's core and the database", "config://" + Dir.File("one.config"),
         spelled("127.0.0.1", Port())},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const ToolRun run = Copy({row.Source, row.Target});
        EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out << run.Child.Err;
        EXPECT_EQ(LinesWith(run.Child.Out, "ERROR").size(), 1u) << run.Child.Out;
        const std::vector<std::string> lines = LinesWith(
            run.Child.Out, "' are the same database ('" + Database() +
                               "' on one server): a copy into its own source would rewrite it.");
        ASSERT_EQ(lines.size(), 1u) << run.Child.Out;
        if (row.Source.rfind("config://", 0) != 0) {
            EXPECT_NE(lines[0].find("ERROR: Source '" + row.Source + "' and target '" +
                                    row.Target + "'"),
                      std::string::npos)
                << lines[0];
        }
        EXPECT_EQ(run.Child.Out.find("Starting to copy"), std::string::npos) << run.Child.Out;
        EXPECT_EQ(digests(), before);
    }
}

// A "config://" store whose two cores reach the test's database under two spellings: the
// default core by its address, a relational core (whose table keeps the hosts whole) by
// "localhost" and the same port. Each run holds the database once, as the copy's target and
// while its store opens, so neither the copy into it nor the copy out of it waits for itself or
// refuses itself; each ends 0 and the objects come back whole. The runs are watched with a bound
// generous for any load: a run that waits for itself never ends.
TEST_F(TargetRoadsPostgresTest, OneDatabaseUnderTwoSpellingsIsHeldOnce) {
    const std::string role = Role();
    const auto core = [&](const std::string& protocol, const std::string& host,
                          const std::string& extra) {
        return "<core protocol=\"" + protocol + "\" db_path=\"\" db_name=\"" + Database() +
               "\"" + extra + "><parameter name=\"host\">" + host +
               "</parameter><parameter name=\"port\">" + Port() +
               "</parameter><parameter name=\"user\">" + role + "</parameter>";
    };
    Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ uuid, _raw_data_ bytea, "
                           "_stamp_ bigint, _source_ text, id uuid, name text);\n");
    Dir.Write("dml_helpers.sql", "SELECT 1;\n");
    Dir.Write("spellings.config",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>" +
                  core("postgresql", "127.0.0.1", " role=\"default\"") + "</core>" +
                  core("rel-postgres", "localhost", "") +
                  MigrationTest::HostsCoreMapping("hosts.sql") + "</dml>\n");
    const std::string stores = "config://" + Dir.File("spellings.config");
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "40", "37"});
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {source, stores}, {stores, Sqlite("back.db3")}}) {
        SCOPED_TRACE(from + " -> " + to);
        BackgroundCopy run(Dir.Path(), {from, to});
        ASSERT_TRUE(WaitFor([&] { return run.Ended(); })) << "the run waits for itself";
        EXPECT_EQ(run.Wait(), 0) << run.Output();
        EXPECT_EQ(run.Output().find("in use"), std::string::npos) << run.Output();
    }
    EXPECT_NE(Psql("SELECT count(*) FROM hosts"), "0\n");
    EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", Sqlite("back.db3")}), Kit({"dump", source})));
}

// Another run holds the opening of the target's database (the test takes the tool's opening
// lock there): the run says once that it waits, and when the wait's bound (shortened here) has
// passed it ends with 2 and a line that names the database.
TEST_F(TargetRoadsPostgresTest, AWaitForAnotherRunsOpeningIsNamedAndBounded) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "20", "38"});
    PGconn* opening = PQconnectdb(ConnectionString().c_str());
    ASSERT_EQ(PQstatus(opening), CONNECTION_OK);
    // The tool's opening key: "MW", "OPEN".
    PGresult* locked = PQexec(opening, "SELECT pg_advisory_lock(19799, 1330660686)");
    EXPECT_EQ(PQresultStatus(locked), PGRES_TUPLES_OK) << PQerrorMessage(opening);
    PQclear(locked);
    const std::string console = Dir.File("console.out");
    const pid_t copy = MigrationTest::StartCopyInProcess(
        Dir.Path(), source, Target(), {3, 1000, 0},
        [] { Dml::Migration::Detail::SetOpeningWait({3000, 1000, 50}); }, {}, console);
    int status = 0;
    ::waitpid(copy, &status, 0);
    PQfinish(opening);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    const std::string out = Dir.Read(console);
    EXPECT_EQ(LinesWith(out, "INFO: Waiting while another run of the tool opens a store in "
                             "database '" + Target() + "'.")
                  .size(),
              1u)
        << out;
    EXPECT_EQ(LinesWith(out, "ERROR: Another run of the tool kept opening a store in database '" +
                                 Target() +
                                 "' for longer than the wait allows (3 s): run again when that "
                                 "run has opened it.")
                  .size(),
              1u)
        << out;
    // Nothing of the target was made.
    EXPECT_EQ(Psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n");
}

// The verbose lines a tracer was given; nothing else is kept.
class VerboseLines final : public Dml::Migration::Tracer {
public:
    std::vector<std::string> Lines;
    void SetObjectsCount(uint32_t) override {}
    void TraceError(const Common::Error&) override {}
    void TraceError(const Common::String&) override {}
    void TraceInfo(const Common::String&) override {}
    void TraceVerbose(const Common::String& message) override {
        Lines.push_back(Common::ToUtf8(message));
    }
    void StartCopying(const Common::String&) override {}
    void FinishCopying() override {}
    void StartProgress() override {}
    void FinishProgress() override {}
    void UpdateProgress(uint32_t) override {}
};

// A role that may not run the lock functions in the target's database: the copy's hold of it
// cannot be taken, the run is not refused for it, and the verbose log says why.
TEST_F(TargetRoadsPostgresTest, AHoldWhoseQueryFailsIsNamedInTheVerboseLog) {
    const std::string password = "Hold-pass1";
    const std::string role = CreatePasswordRole("mw_nolock", password);
    Psql("REVOKE EXECUTE ON FUNCTION pg_try_advisory_xact_lock(bigint) FROM PUBLIC");
    const std::string target = "postgresql://" + Database() + "#host=127.0.0.1#port=" + Port() +
                               "#user=" + role + "#password=" + password;
    VerboseLines verbose;
    Common::String refusal;
    const std::shared_ptr<void> hold =
        Dml::Migration::HoldCopyTarget(Dml::ConnectionStringValue(target), refusal, &verbose);
    EXPECT_TRUE(hold);
    EXPECT_EQ(Common::ToUtf8(refusal), "");
    ASSERT_EQ(verbose.Lines.size(), 1u);
    const std::string shown = "postgresql://" + Database() + "#host=127.0.0.1#port=" + Port() +
                              "#user=" + role;
    EXPECT_EQ(verbose.Lines[0].substr(0, 92 + shown.size()),
              "The copy's hold of database '" + shown +
                  "' was not taken, its query failed; the run goes on without it: ")
        << verbose.Lines[0];
    EXPECT_NE(verbose.Lines[0].find("permission denied"), std::string::npos) << verbose.Lines[0];
    EXPECT_EQ(verbose.Lines[0].find(password), std::string::npos);
}


// The hold on a PostgreSQL target lasts the whole run. The first run waits for a table lock the
// test keeps. With the database's idle_session_timeout and idle_in_transaction_session_timeout
// at 500 ms, shorter than the second between the hold's checks, its hold's session outlives them
// (the test waits until the session has been idle longer than that), a second run is
// then refused, and once the lock is released the first ends 0 with every object there once.
// A hold whose session an administrator ends stops its run before it writes: exit 3, one line;
// the rerun completes, every object there once.
TEST_F(TargetRoadsPostgresTest, AHoldLastsTheWholeRunOrTheRunStops) {
    const std::string made = Sqlite("made.db3");
    const std::string first = Sqlite("first.db3");
    const std::string later = Sqlite("later.db3");
    Kit({"generate", made, "20", "40"});
    Kit({"generate", first, "200", "41"});
    Kit({"generate", later, "200", "42"});
    const std::string target = Target();
    ASSERT_EQ(Copy({made, target}).Child.ExitCode, 0);
    const auto count = [&] { return std::stoi(Kit({"count", target})); };
    const int before = count();
    TestSession lock(ConnectionString());
    ASSERT_TRUE(lock.Open());
    const auto run = [&](const char* sql) { lock.Run(sql); };
    const std::string held = std::string("SELECT count(*) ") + CopyLockRows;
    {
        Psql("ALTER DATABASE \"" + Database() + "\" SET idle_session_timeout = '500ms'");
        Psql("ALTER DATABASE \"" + Database() +
             "\" SET idle_in_transaction_session_timeout = '500ms'");
        run("BEGIN");
        run("LOCK TABLE Info IN ACCESS EXCLUSIVE MODE");
        BackgroundCopy writing(Dir.Path(), {first, target});
        EXPECT_TRUE(WaitFor([&] { return Psql(held) == "1\n" || writing.Ended(); }));
        // Idle past the timeout, or gone.
        EXPECT_TRUE(WaitFor([&] {
            return Psql("SELECT count(*) FROM pg_stat_activity a WHERE a.state IN ('idle', "
                        "'idle in transaction') AND now() - a.state_change > interval '700 ms' AND a.pid IN (SELECT l.pid " +
                        std::string(CopyLockRows) + ")") == "1\n" ||
                   Psql(held) == "0\n";
        }));
        EXPECT_EQ(Psql(held), "1\n");
        const ToolRun second = Copy({later, target});
        EXPECT_EQ(second.Child.ExitCode, 2) << second.Child.Out;
        EXPECT_EQ(LinesWith(second.Child.Out, "is in use by another copy").size(), 1u)
            << second.Child.Out;
        run("COMMIT");
        EXPECT_EQ(writing.Wait(), 0) << writing.Output();
        Psql("ALTER DATABASE \"" + Database() + "\" RESET idle_session_timeout");
        Psql("ALTER DATABASE \"" + Database() + "\" RESET idle_in_transaction_session_timeout");
        EXPECT_EQ(count(), before + 200);
    }
    {
        run("BEGIN");
        run("LOCK TABLE Info IN ACCESS EXCLUSIVE MODE");
        BackgroundCopy writing(Dir.Path(), {later, target});
        EXPECT_TRUE(WaitFor([&] { return Psql(held) == "1\n" || writing.Ended(); }));
        Psql("SELECT pg_terminate_backend(l.pid) " + std::string(CopyLockRows));
        EXPECT_TRUE(WaitFor([&] { return Psql(held) == "0\n"; }));
        run("COMMIT");
        EXPECT_EQ(writing.Wait(), 3) << writing.Output();
        EXPECT_EQ(LinesWith(writing.Output(), "ERROR: The hold on database '" + target +
                                                  "' was lost: its session ended (")
                      .size(),
                  1u)
            << writing.Output();
        EXPECT_EQ(LinesWith(writing.Output(), "; another copy may have started; run the copy "
                                              "again when no other copy runs.")
                      .size(),
                  1u)
            << writing.Output();
        EXPECT_EQ(LinesWith(writing.Output(), "ERROR").size(), 1u) << writing.Output();
    }
    const ToolRun rerun = Copy({later, target});
    EXPECT_EQ(rerun.Child.ExitCode, 0) << rerun.Child.Out;
    EXPECT_EQ(count(), before + 400);
}

// A run whose hold is ended while one of its transactions is writing, before that
// transaction's COMMIT (the test holds the run there), while a second run takes the target at
// once and ends (a rerun of another source into the existing store): the first run's open
// transaction must not commit once the second took the target. Its end is read on the server,
// by the transaction's id. The first run ends 3 with the hold's line, the second 0, and a rerun
// completes the target.
TEST_F(TargetRoadsPostgresTest, NoWriteCommitsAfterAnotherRunTookTheTarget) {
    const std::string made = Sqlite("made.db3");
    const std::string first = Sqlite("first.db3");
    Kit({"generate", made, "20", "61"});
    Kit({"generate", first, "30", "62"});
    const std::string target = Target();
    ASSERT_EQ(Copy({made, target}).Child.ExitCode, 0);
    const int before = std::stoi(Kit({"count", target}));
    const std::string console = Dir.File("first.out");
    // The opening of an existing store commits no write: the first writing commit is the first
    // group's. The run is held before that transaction proves its hold.
    MigrationTest::WriteHold hold(CMSDB::PostgreSQL::Detail::WriteMoment::Prove, 1);
    const std::function<void()> held = hold.Child();
    const pid_t copy =
        MigrationTest::StartCopyInProcess(Dir.Path(), first, target, {3, 1000, 0}, held, {}, console);
    hold.Parent();
    ASSERT_TRUE(hold.WaitHeld()) << Dir.Read(console);
    // The held transaction wrote (it has a transaction id) and has not committed.
    const std::string inDatabase =
        " FROM pg_stat_activity WHERE datname = current_database() AND backend_xid IS NOT NULL";
    ASSERT_EQ(Psql("SELECT count(*)" + std::string(inDatabase)), "1\n");
    const std::string xid = Psql("SELECT backend_xid" + std::string(inDatabase));
    Psql("SELECT pg_terminate_backend(l.pid) " + std::string(CopyLockRows));
    EXPECT_TRUE(WaitFor([&] { return Psql("SELECT count(*) " + std::string(CopyLockRows)) == "0\n"; }));
    const ToolRun second = Copy({made, target});
    EXPECT_EQ(second.Child.ExitCode, 0) << second.Child.Out << second.Child.Err;
    EXPECT_TRUE(LinesWith(second.Child.Out, "ERROR").empty()) << second.Child.Out;
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(hold.GoAndWait(copy, took), 3);
    const std::string printed = Dir.Read(console);
    EXPECT_EQ(Psql("SELECT pg_xact_status('" + xid.substr(0, xid.find('\n')) + "'::xid8)"),
              "aborted\n");
    const std::vector<std::string> errors = LinesWith(printed, "ERROR");
    ASSERT_EQ(errors.size(), 1u) << printed;
    EXPECT_NE(errors[0].find("ERROR: The hold on database '" + target +
                             "' was lost: its session ended ("),
              std::string::npos)
        << printed;
    EXPECT_NE(errors[0].find("; another copy may have started; run the copy again when no other "
                             "copy runs."),
              std::string::npos)
        << printed;
    const ToolRun rerun = Copy({first, target});
    EXPECT_EQ(rerun.Child.ExitCode, 0) << rerun.Child.Out;
    EXPECT_EQ(std::stoi(Kit({"count", target})), before + 30);
}

// A run whose hold is lost while one of its writes waits on the server (for the tool's fence,
// which the test holds as a later run taking the target would): the hold's clock ends the
// write's statement, and the run goes on to its own end with its clean-up: status 3, the hold's
// line alone, its closing frame line, its TMPDIR left empty, nothing of the write committed, and
// its backend no longer waiting once the run ended (the statement was cancelled, not left to
// wait with its transaction's locks). A rerun completes the target.
TEST_F(TargetRoadsPostgresTest, AHoldLostWhileAWriteWaitsEndsTheRunWithItsCleanUp) {
    const std::string made = Sqlite("made.db3");
    const std::string first = Sqlite("first.db3");
    Kit({"generate", made, "20", "63"});
    Kit({"generate", first, "30", "64"});
    const std::string target = Target();
    ASSERT_EQ(Copy({made, target}).Child.ExitCode, 0);
    const int before = std::stoi(Kit({"count", target}));
    const std::string console = Dir.File("first.out");
    const std::string temporary = Dir.File("tmp");
    ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
    // The opening of an existing store commits no write: the first writing commit is the first
    // group's. The run is held before that transaction proves its hold.
    MigrationTest::WriteHold hold(CMSDB::PostgreSQL::Detail::WriteMoment::Prove, 1);
    const std::function<void()> held = hold.Child();
    const pid_t copy = MigrationTest::StartCopyInProcess(
        Dir.Path(), first, target, {3, 1000, 0},
        [held, temporary] {
            held();
            ::setenv("TMPDIR", temporary.c_str(), 1);
            // The clock asks at every tick and wakes the run a short bound after it found the
            // hold lost.
            Dml::Migration::Detail::SetHoldCheckInterval(0);
            Dml::Migration::Detail::SetHoldCheckBound(3000);
        },
        {}, console);
    hold.Parent();
    ASSERT_TRUE(hold.WaitHeld()) << Dir.Read(console);
    // The tool's fence ("MW", "FENC"), taken as a run taking the target takes it: the write's
    // proof waits for it.
    TestSession fence(ConnectionString());
    ASSERT_TRUE(fence.Open());
    fence.Run("SELECT pg_advisory_lock(19799, 1178947139)");
    const std::string waiting =
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND classid = "
        "19799 AND objid = 1178947139 AND database = (SELECT oid FROM pg_database WHERE datname = "
        "current_database())";
    hold.Go();
    ASSERT_TRUE(WaitFor([&] { return Psql(waiting) == "1\n"; })) << Dir.Read(console);
    Psql("SELECT pg_terminate_backend(l.pid) " + std::string(CopyLockRows));
    const int status = MigrationTest::WaitOrKill(copy, std::chrono::seconds(180));
    const std::string printed = Dir.Read(console);
    EXPECT_EQ(status, 3) << printed;
    const std::vector<std::string> errors = LinesWith(printed, "ERROR");
    ASSERT_EQ(errors.size(), 1u) << printed;
    EXPECT_NE(errors[0].find("ERROR: The hold on database '" + target +
                             "' was lost: its session ended ("),
              std::string::npos)
        << printed;
    EXPECT_EQ(LinesWith(printed, ": Finish").size(), 1u) << printed;
    EXPECT_EQ(TestSupport::RunCommand("ls -A '" + temporary + "'"), "") << printed;
    // The run's write no longer waits, while the test still holds the fence.
    EXPECT_TRUE(WaitFor([&] { return Psql(waiting) == "0\n"; }));
    fence.Run("SELECT pg_advisory_unlock(19799, 1178947139)");
    EXPECT_EQ(std::stoi(Kit({"count", target})), before);
    const ToolRun rerun = Copy({first, target});
    EXPECT_EQ(rerun.Child.ExitCode, 0) << rerun.Child.Out;
    EXPECT_EQ(std::stoi(Kit({"count", target})), before + 30);
}

// Two running servers made from one data directory share its system identifier: they are two
// targets all the same. A copy from one into the other ends 0 with every object there; each
// holds its own run's target while the other's copy runs; one server under two spellings is
// still refused as a copy onto its own source.
TEST_F(TargetRoadsPostgresTest, TwoServersMadeFromOneDataDirectoryAreTwoTargets) {
    const std::string bin = TestSupport::RunCommand(
        "ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 | tr -d '\n'");
    ASSERT_FALSE(bin.empty());
    const bool root = ::geteuid() == 0;
    const std::string as = root ? "runuser -u postgres -- " : "";
    const std::string role = root ? "postgres" : TestSupport::RunCommand("id -un | tr -d '\n'");
    // The servers' directory is one their user can reach (the test's own may not be).
    char pattern[] = "/tmp/merrowick-clones-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string home = pattern;
    if (root) {
        ASSERT_EQ(std::system(("chown postgres " + home).c_str()), 0);
    }
    const auto shell = [&](const std::string& command) {
        return std::system((as + "sh -c " + TestSupport::ShellQuote(command) +
                            " >/dev/null 2>&1").c_str());
    };
    struct Stop {
        std::function<void()> Call;
        ~Stop() { Call(); }
    } stop{[&] {
        for (const char* server : {"a", "b"})
            shell(bin + "/pg_ctl -D " + home + "/" + server + " -m immediate stop");
        shell("rm -rf " + home);
    }};
    ASSERT_EQ(shell(bin + "/initdb -D " + home + "/a -U " + role +
                    " -A trust -E UTF8 --locale=C.UTF-8 --no-sync"),
              0);
    ASSERT_EQ(shell("printf \"listen_addresses = '127.0.0.1'\\nunix_socket_directories = '" +
                    home + "'\\nfsync = off\\n\" >> " + home + "/a/postgresql.conf && cp -a " +
                    home + "/a " + home + "/b"),
              0);
    // Each server on a loopback port found free (another program may take it first: a few
    // tries).
    std::vector<std::string> ports;
    for (const char* server : {"a", "b"}) {
        for (int attempt = 0; attempt < 5 && ports.size() < size_t(server[0] - 'a' + 1);
             ++attempt) {
            const std::string port =
                std::to_string(MigrationTest::UnlistenedPort().Port());
            if (shell(bin + "/pg_ctl -D " + home + "/" + server + " -l " + home + "/" + server +
                      ".log -w -o '-c port=" + port + "' start") == 0)
                ports.push_back(port);
        }
        ASSERT_EQ(ports.size(), size_t(server[0] - 'a' + 1)) << server;
    }
    const auto store = [&](const std::string& host, const std::string& port) {
        return "postgresql://clone#host=" + host + "#port=" + port + "#user=" + role;
    };
    for (const std::string& port : ports)
        ASSERT_EQ(std::system(("psql -X -q -h 127.0.0.1 -p " + port + " -U " + role +
                               " -d postgres -c 'CREATE DATABASE clone' >/dev/null").c_str()),
                  0);
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "40", "44"});
    const std::string a = store("127.0.0.1", ports[0]);
    const std::string b = store("127.0.0.1", ports[1]);
    ASSERT_EQ(Copy({source, a}).Child.ExitCode, 0);
    const ToolRun across = Copy({a, b});
    EXPECT_EQ(across.Child.ExitCode, 0) << across.Child.Out;
    EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", b}), Kit({"dump", source})));
    // A hold of one server leaves the other free.
    Common::String refusal;
    const std::shared_ptr<void> holdA =
        Dml::Migration::HoldCopyTarget(Dml::ConnectionStringValue(a), refusal);
    EXPECT_TRUE(holdA) << Common::ToUtf8(refusal);
    const std::shared_ptr<void> holdB =
        Dml::Migration::HoldCopyTarget(Dml::ConnectionStringValue(b), refusal);
    EXPECT_TRUE(holdB) << Common::ToUtf8(refusal);
    const std::shared_ptr<void> again =
        Dml::Migration::HoldCopyTarget(Dml::ConnectionStringValue(store("localhost", ports[1])),
                                       refusal);
    EXPECT_FALSE(again);
    const ToolRun same = Copy({store("localhost", ports[1]), b});
    EXPECT_EQ(same.Child.ExitCode, 2) << same.Child.Out;
    EXPECT_EQ(LinesWith(same.Child.Out, "' are the same database ('clone' on one server)").size(),
              1u)
        << same.Child.Out;
}

// A PostgreSQL store's connection string means what libpq means by it: a parameter neither
// libpq nor the store knows (a relational core's "schema" on a tuple store among them, which
// would leave the store in another schema than the one named) is refused before anything is
// opened, TLS demanded of a server
// without it ends after one attempt, both with exit 2 and one line.
TEST_F(TargetRoadsPostgresTest, AConnectionStringMeansWhatLibpqMeans) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "10", "45"});
    const struct {
        const char* Name;
        std::string Target;
        std::string Line;
    } rows[] = {
        {"an unknown parameter", Target() + "#sslmod=require",
         "ERROR: Database '" + Target() + "#sslmod=require': parameter 'sslmod' is neither one "
         "libpq takes nor one of the store's own: correct or remove it."},
        {"dbname beside the location", Target() + "#dbname=postgres",
         "ERROR: Database '" + Target() + "#dbname=postgres': parameter 'dbname' is not used"},
        {"a relational core's schema", Target() + "#schema=x",
         "ERROR: Database '" + Target() + "#schema=x': parameter 'schema' is a relational core's "
         "table mapping, which a 'postgresql' store does not take: it writes the first schema of "
         "its session's search path"},
        {"TLS demanded of a server without it", Target() + "#sslmode=require",
         "server does not support SSL, but SSL was required"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const ToolRun run = Copy({source, row.Target});
        EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out;
        EXPECT_EQ(LinesWith(run.Child.Out, row.Line).size(), 1u) << run.Child.Out;
        EXPECT_EQ(LinesWith(run.Child.Out, "ERROR").size(), 1u) << run.Child.Out;
        EXPECT_EQ(LinesWith(run.Child.Out, "WARNING").size(), 0u) << run.Child.Out;
    }
    EXPECT_EQ(Psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n");
}

}  // namespace

namespace {

using TestSupport::PoolerInMode;

// Through a transaction pooler, a run holds its target on a backend that no other client gets
// while it runs: a second run is refused and writes nothing, every object is there once, and
// after the runs no lock of the tool is left on a pooled backend, so a direct copy ends 0.
TEST_F(TargetRoadsPostgresTest, AHoldHoldsThroughATransactionPooler) {
    const std::string role = Role();
    const TestSupport::Pooler pooler = PoolerInMode(Port(), role, "transaction");
    ASSERT_FALSE(pooler.Port.empty()) << "pgbouncer did not start";
    const std::string pooled =
        "postgresql://" + Database() + "#host=127.0.0.1#port=" + pooler.Port + "#user=" + role;
    const std::string lone = Sqlite("lone.db3");
    const std::string first = Sqlite("first.db3");
    const std::string second = Sqlite("second.db3");
    const std::string direct = Sqlite("direct.db3");
    Kit({"generate", lone, "100", "51"});
    Kit({"generate", first, "200", "52"});
    Kit({"generate", second, "200", "53"});
    Kit({"generate", direct, "50", "54"});
    const std::string toolLocks =
        "SELECT count(*) FROM pg_locks l WHERE l.locktype = 'advisory' AND l.classid = 19799 "
        "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())";

    const ToolRun alone = Copy({lone, pooled});
    ASSERT_EQ(alone.Child.ExitCode, 0) << alone.Child.Out;
    EXPECT_EQ(Psql(toolLocks), "0\n");
    const auto count = [&] { return std::stoi(Kit({"count", Target()})); };
    const int before = count();

    TestSession lock(ConnectionString());
    ASSERT_TRUE(lock.Open());
    lock.Run("BEGIN");
    lock.Run("LOCK TABLE Info IN ACCESS EXCLUSIVE MODE");
    BackgroundCopy writing(Dir.Path(), {first, pooled});
    EXPECT_TRUE(WaitFor([&] {
        return Psql("SELECT count(*) " + std::string(CopyLockRows)) == "1\n" || writing.Ended();
    }));
    // Refused at once: it neither writes nor waits for the table.
    BackgroundCopy refused(Dir.Path(), {second, pooled});
    EXPECT_TRUE(WaitFor([&] { return refused.Ended(); }));
    lock.Run("COMMIT");
    EXPECT_EQ(refused.Wait(), 2) << refused.Output();
    EXPECT_EQ(LinesWith(refused.Output(), "is in use by another copy").size(), 1u)
        << refused.Output();
    EXPECT_EQ(writing.Wait(), 0) << writing.Output();
    EXPECT_EQ(count(), before + 200);
    EXPECT_EQ(Psql(toolLocks), "0\n");
    const ToolRun straight = Copy({direct, Target()});
    EXPECT_EQ(straight.Child.ExitCode, 0) << straight.Child.Out;
    EXPECT_EQ(count(), before + 250);
}

// A hold whose server gives no answer to its check (the link frozen on the way, or its answers
// lost) is found lost within the check's own bound, shortened here, with one line that names
// the hold; a hold that answers is confirmed.
TEST_F(TargetRoadsPostgresTest, AnUnansweredHoldCheckEndsWithinItsBound) {
    const std::string role = Role();
    Dml::Migration::Detail::SetHoldCheckBound(2000);
    for (const bool frozen : {true, false}) {
        SCOPED_TRACE(frozen ? "frozen" : "answers lost");
        PgTest::LoopbackRelay relay("127.0.0.1", std::stoi(Port()));
        const std::string target = "postgresql://" + Database() + "#host=127.0.0.1#port=" +
                                   std::to_string(relay.Port()) + "#user=" + role;
        Common::String refusal;
        const std::shared_ptr<void> hold =
            Dml::Migration::HoldCopyTarget(Dml::ConnectionStringValue(target), refusal);
        ASSERT_TRUE(hold) << Common::ToUtf8(refusal);
        EXPECT_EQ(Common::ToUtf8(Dml::Migration::CheckCopyTargetHolds(true)), "");
        if (frozen)
            relay.Freeze();
        else
            relay.Mute(false);
        const auto start = std::chrono::steady_clock::now();
        const std::string lost = Common::ToUtf8(Dml::Migration::CheckCopyTargetHolds(true));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(lost, "The hold on database '" + target +
                            "' was lost: the check of this copy's hold got no answer within 2 "
                            "s, so the hold cannot be confirmed; another copy may have started; "
                            "run the copy again when no other copy runs.");
    }
    Dml::Migration::Detail::SetHoldCheckBound(Dml::Migration::HoldCheckBoundDefaultMs);
}

// A run whose hold goes unanswered mid-copy (the hold's link frozen at a relay while the run's
// other sessions work, the server's answers on it lost, or every link of the run frozen, the
// writer's commit waiting on its own): the hold's check finds it lost within the check's bound
// (shortened here), whatever the writers wait for, and the run ends with 3 and one line naming
// the hold. With the hold's link gone, a rerun completes the target.
TEST_F(TargetRoadsPostgresTest, ARunWhoseHoldGoesUnansweredEndsWithinTheCheckBound) {
    const std::string role = Role();
    const std::string source = Sqlite("src.db3");
    // Two groups: the first is held at its commit while the hold's link stops.
    Kit({"generate", source, "1010", "56"});
    constexpr uint32_t BoundMs = 3000;
    enum class Stop { HoldFrozen, AnswersLost, AllFrozen };
    for (const Stop stop : {Stop::HoldFrozen, Stop::AnswersLost, Stop::AllFrozen}) {
        const char* const name = stop == Stop::HoldFrozen    ? "frozen"
                                 : stop == Stop::AnswersLost ? "lost"
                                                             : "allfrozen";
        SCOPED_TRACE(name);
        // A new database each: the held commit is counted from the target's opening.
        const std::string database = Database() + "_" + name;
        Psql("CREATE DATABASE " + database);
        const std::shared_ptr<void> dropped(nullptr, [&](void*) {
            Psql("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
        });
        const std::string console = Dir.File(database + ".out");
        std::string target;
        int status = -1;
        std::chrono::steady_clock::duration took{};
        {
            // The hold's session is the one that takes the copy's lock. The relay's thread
            // starts after the copy's child is forked.
            PgTest::LoopbackRelay relay("127.0.0.1", std::stoi(Port()),
                                        "pg_try_advisory_xact_lock(19799, 1129271385)", false);
            target = "postgresql://" + database + "#host=127.0.0.1#port=" +
                     std::to_string(relay.Port()) + "#user=" + role;
            MigrationTest::WriteHold hold(CMSDB::PostgreSQL::Detail::WriteMoment::Commit,
                                          MigrationTest::FirstGroupCommit);
            const std::function<void()> held = hold.Child();
            const pid_t copy = MigrationTest::StartCopyInProcess(
                Dir.Path(), source, target, {3, 1000, 0},
                [held] {
                    held();
                    Dml::Migration::Detail::SetHoldCheckBound(BoundMs);
                    // Every group asks, the second one too.
                    Dml::Migration::Detail::SetHoldCheckInterval(0);
                },
                {}, console);
            hold.Parent();
            relay.Start();
            ASSERT_TRUE(hold.WaitHeld()) << Dir.Read(console);
            EXPECT_EQ(relay.Marked(), 1);
            if (stop == Stop::HoldFrozen)
                relay.FreezeMarked();
            else if (stop == Stop::AnswersLost)
                relay.MuteMarked();
            else
                relay.Freeze();
            status = hold.GoAndWait(copy, took);
        }
        const std::string printed = Dir.Read(console);
        EXPECT_EQ(status, 3) << printed;
        EXPECT_LT(took, std::chrono::milliseconds(2 * BoundMs) + std::chrono::seconds(60));
        const std::vector<std::string> errors = LinesWith(printed, "ERROR");
        ASSERT_EQ(errors.size(), 1u) << printed;
        EXPECT_NE(errors[0].find("ERROR: The hold on database '" + target +
                                 "' was lost: the check of this copy's hold got no answer within "
                                 "3 s, so the hold cannot be confirmed; another copy may have "
                                 "started; run the copy again when no other copy runs."),
                  std::string::npos)
            << printed;

        // The relay closed the hold's link: its session, and its lock, end on the server.
        EXPECT_TRUE(WaitFor([&] {
            return Psql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database "
                        "= (SELECT oid FROM pg_database WHERE datname = '" +
                        database + "')") == "0\n";
        }));
        const std::string direct =
            "postgresql://" + database + "#host=127.0.0.1#port=" + Port() + "#user=" + role;
        const pid_t rerun =
            MigrationTest::StartCopyInProcess(Dir.Path(), source, direct, {3, 1000, 0});
        EXPECT_EQ(MigrationTest::WaitOrKill(rerun, std::chrono::seconds(180)), 0);
        // The source as the copies saw it: opened, it holds its counter object too.
        EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", direct}), Kit({"dump", source})));
    }
}

// A pooler that hands out backends one statement at a time keeps no transaction, and so no
// hold: a copy through it is refused with one line before anything is written.
TEST_F(TargetRoadsPostgresTest, APoolerThatKeepsNoTransactionIsRefused) {
    const std::string role = Role();
    const TestSupport::Pooler pooler = PoolerInMode(Port(), role, "statement");
    ASSERT_FALSE(pooler.Port.empty()) << "pgbouncer did not start";
    const std::string pooled =
        "postgresql://" + Database() + "#host=127.0.0.1#port=" + pooler.Port + "#user=" + role;
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "10", "55"});
    const ToolRun run = Copy({source, pooled});
    EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out;
    EXPECT_EQ(LinesWith(run.Child.Out,
                        "ERROR: Database '" + pooled +
                            "' reaches the server through a pooler that does not keep sessions; "
                            "connect directly or through a session pool.")
                  .size(),
              1u)
        << run.Child.Out;
    EXPECT_EQ(LinesWith(run.Child.Out, "ERROR").size(), 1u) << run.Child.Out;
    EXPECT_EQ(Psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n");
}

}  // namespace

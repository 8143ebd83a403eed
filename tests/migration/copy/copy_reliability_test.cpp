// Copies that are killed or run out of room converge when they are run again: generated objects
// copied by the built executable into SQLite and PostgreSQL targets.
#include "db/postgresql/connection.h"
#include "db/postgresql/stable_connection.h"
#include "migration/copy/copy_action.h"
#include "migration/copy/copy_tool_runner.h"
#include "migration/copy/judgement/postgres_target.h"
#include "migration/copy/judgement/target_holds.h"
#include "migration/migration_test_util.h"
#include "support/child_process.h"
#include "support/own_postgres.h"
#include "support/postgres.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <random>
#include <sstream>
#include <regex>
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

using MigrationTest::StartCopyInProcess;
using MigrationTest::FirstGroupCommit;
using MigrationTest::WriteHold;

using CMSDB::PostgreSQL::Detail::WriteMoment;

int WaitForCopy(pid_t pid);

// The moments of each kind a copy in a forked child reached, counted by its write seam and
// written to a file when the copy ends; the first is the copy's status.
std::vector<uint64_t> CountWriteMoments(const std::string& directory, const std::string& source,
                                        const std::string& target) {
    static std::atomic<uint64_t> sends{0}, commits{0};
    const std::string file = directory + "/moments";
    const pid_t copy = StartCopyInProcess(
        directory, source, target, {3, 1000, 0},
        [] {
            CMSDB::PostgreSQL::Detail::SetWriteSeam([](WriteMoment moment, uint64_t count) {
                (moment == WriteMoment::Send ? sends : commits) = count;
                return false;
            });
        },
        [file] {
            FILE* out = std::fopen(file.c_str(), "w");
            if (out) {
                std::fprintf(out, "%llu %llu\n", (unsigned long long)sends.load(),
                             (unsigned long long)commits.load());
                std::fclose(out);
            }
        });
    const int status = WaitForCopy(copy);
    unsigned long long sent = 0, committed = 0;
    if (FILE* in = std::fopen(file.c_str(), "r")) {
        if (std::fscanf(in, "%llu %llu", &sent, &committed) != 2)
            sent = committed = 0;
        std::fclose(in);
    }
    return {uint64_t(status), sent, committed};
}

int WaitForCopy(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string KitOutput(const std::vector<std::string>& arguments) {
    const TestSupport::ChildResult kit = MigrationTest::RunKit(arguments);
    EXPECT_EQ(kit.ExitCode, 0) << kit.Err;
    return kit.Out;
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

// The script of the rel-sqlite core of DefaultCoreBesideHosts.
constexpr const char* HostsScript =
    "CREATE TABLE IF NOT EXISTS hosts(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, _source_ "
    "TEXT, id TEXT, name TEXT); CREATE UNIQUE INDEX IF NOT EXISTS hosts_oid ON hosts(_oid_);";

// A configuration whose default core is t.db3 of the protocol, beside a rel-sqlite core cms.db
// that maps Test::Host to the table hosts (made by hosts.sql: HostsScript).
std::string DefaultCoreBesideHosts(const std::string& protocol) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n  <core db_name=\"t.db3\" "
           "protocol=\"" + protocol + "\" role=\"default\"/>\n  <core db_name=\"cms.db\" "
           "protocol=\"rel-sqlite\">" + MigrationTest::HostsCoreMapping("hosts.sql") + "\n</dml>\n";
}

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
    EXPECT_TRUE(log.find("Failed to migrate ") != std::string::npos ||
                log.find("Dml Copy error") != std::string::npos)
        << log.substr(0, 2000);

    EXPECT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
    EXPECT_TRUE(KitOutput({"dump", target}) == KitOutput({"dump", source}));
}

// What another program removes while a copy writes into an SQLite target, in a forked child of
// the test: the files named here, once the copy has written its 300th tuple row (every
// connection's update hook counts them, in the tuple table of either SQLite format). The
// store's connections go on writing into the file they opened.
struct RemovedMidCopy {
    static inline std::vector<std::string> Files;
    static inline std::atomic<int> Rows{0};

    static void Count(void*, int operation, const char*, const char* table, sqlite3_int64) {
        const std::string name(table);
        if (operation == SQLITE_INSERT && (name == "NormTuple" || name == "BusinessObjects") &&
            ++Rows == 300)
            for (const std::string& file : Files)
                ::unlink(file.c_str());
    }
    static int Hook(sqlite3* handle, char**, const sqlite3_api_routines*) {
        sqlite3_update_hook(handle, &Count, nullptr);
        return SQLITE_OK;
    }
    // For the child: removes the files at that moment.
    static std::function<void()> Remove(std::vector<std::string> files) {
        return [files] {
            Files = files;
            sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Hook));
        };
    }
};

// A target's file of either SQLite format removed by another program during the copy, as a
// plain target or as the default core of a configuration holding a relational core: the run
// reads the objects back from the path at its end, cannot open the file, which it does not make
// anew, and ends with 3 and one line naming the file. Only its "-wal" and "-shm" removed, the
// path still names the file written into: 0, the target equal to the source.
TEST_F(CopyReliabilityTest, ATargetFileRemovedDuringTheCopyIsNamed) {
    struct Case {
        const char* Name;
        const char* Protocol;
        const char* Table;  // the tuple table the line names
        bool Configured;    // the default core of a configuration with a rel-sqlite core
        bool LogOnly;       // only the "-wal" and "-shm" are removed
        int Code;
    };
    const Case cases[] = {
        {"a plain target", "sqlite-v2", "NormTuple", false, false, 3},
        {"the default core of a configuration", "sqlite-v2", "NormTuple", true, false, 3},
        {"a plain target's -wal and -shm", "sqlite-v2", "NormTuple", false, true, 0},
        {"a plain v1 target", "sqlite-v1", "BusinessObjects", false, false, 3},
        {"the v1 default core of a configuration", "sqlite-v1", "BusinessObjects", true, false, 3},
        {"a plain v1 target's -wal and -shm", "sqlite-v1", "BusinessObjects", false, true, 0}};
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "300", "7"});
    Dir.Write("hosts.sql", HostsScript);
    const std::string file = Dir.File("t.db3");
    for (const Case& one : cases) {
        SCOPED_TRACE(one.Name);
        Dir.Write("rel.config", DefaultCoreBesideHosts(one.Protocol));
        for (const char* name : {"t.db3", "t.db3-wal", "t.db3-shm", "cms.db", "cms.db-wal",
                                 "cms.db-shm", "console.out"})
            ::unlink(Dir.File(name).c_str());
        std::vector<std::string> removed = {file + "-wal", file + "-shm"};
        if (!one.LogOnly)
            removed.push_back(file);
        const std::string target = one.Configured ? "config://" + Dir.File("rel.config")
                                                  : one.Protocol + ("://" + file);
        const std::string console = Dir.File("console.out");
        const int status = MigrationTest::WaitOrKill(
            StartCopyInProcess(Dir.Path(), source, target, {3, 1000, 0},
                               RemovedMidCopy::Remove(removed), {}, console),
            std::chrono::seconds(180));
        const std::string printed = MigrationTest::Normalise(Dir.Read(console));
        EXPECT_EQ(status, one.Code) << printed;
        EXPECT_EQ(printed.find("Internal error"), std::string::npos) << printed;
        if (one.LogOnly) {
            EXPECT_EQ(printed.find(" ERROR: "), std::string::npos) << printed;
            EXPECT_TRUE(KitOutput({"dump", target}) == KitOutput({"dump", source}));
            continue;
        }
        const std::string line = "ERROR: Tuple table '" + std::string(one.Table) +
                                 "' cannot be read back after the copy's last write (Cannot open "
                                 "database '" + file + "'";
        const size_t at = printed.find(line);
        EXPECT_NE(at, std::string::npos) << printed;
        EXPECT_EQ(printed.find(" ERROR: ", at + 1), std::string::npos) << printed;
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

// The target's file replaced by another store's file, or removed, after the run read it back
// and before it closes it (a test's seam of the copy action, in the forked child): closing writes
// (its checkpoint, its deferred indexes) into the file the store has open, which the path no
// longer names. The run ends with 3 and one line naming the file and counting every object it
// wrote there, as a plain target and as the default core of a configuration, of either format.
TEST_F(CopyReliabilityTest, ATargetFileReplacedAsTheCopyClosesItIsNamed) {
    struct Case {
        const char* Name;
        const char* Protocol;
        bool Configured;  // the default core of a configuration with a rel-sqlite core
        bool Removed;     // removed rather than replaced
    };
    const Case cases[] = {{"a plain target", "sqlite-v2", false, false},
                          {"a plain target removed", "sqlite-v2", false, true},
                          {"the default core of a configuration", "sqlite-v2", true, false},
                          {"a plain v1 target", "sqlite-v1", false, false},
                          {"the v1 default core of a configuration", "sqlite-v1", true, false}};
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "40", "7"});
    Dir.Write("hosts.sql", HostsScript);
    const std::string file = Dir.File("t.db3");
    const std::string other = Dir.File("other.db3");
    for (const Case& one : cases) {
        SCOPED_TRACE(one.Name);
        Dir.Write("rel.config", DefaultCoreBesideHosts(one.Protocol));
        for (const char* name : {"t.db3", "t.db3-wal", "t.db3-shm", "cms.db", "cms.db-wal",
                                 "cms.db-shm", "other.db3", "console.out"})
            ::unlink(Dir.File(name).c_str());
        KitOutput({"generate", one.Protocol + ("://" + other), "1", "3"});
        const std::string target = one.Configured ? "config://" + Dir.File("rel.config")
                                                  : one.Protocol + ("://" + file);
        const std::string console = Dir.File("console.out");
        const bool removed = one.Removed;
        const int status = MigrationTest::WaitOrKill(
            StartCopyInProcess(Dir.Path(), source, target, {3, 1000, 0},
                               [file, other, removed] {
                                   Dml::Migration::Detail::SetTargetCloseSeam([=] {
                                       if (removed)
                                           ::unlink(file.c_str());
                                       else
                                           ::rename(other.c_str(), file.c_str());
                                   });
                               },
                               {}, console),
            std::chrono::seconds(180));
        const std::string printed = MigrationTest::Normalise(Dir.Read(console));
        EXPECT_EQ(status, 3) << printed;
        EXPECT_EQ(printed.find("Internal error"), std::string::npos) << printed;
        const std::string line =
            "ERROR: File '" + file + "' " +
            (removed ? "is gone once the copy closed it"
                     : "names another file than the one the copy wrote and read back, once the "
                       "copy closed it");
        const size_t at = printed.find(line);
        EXPECT_NE(at, std::string::npos) << printed;
        EXPECT_NE(printed.find("objects written by the copy are not known to be kept", at),
                  std::string::npos)
            << printed;
        EXPECT_EQ(printed.find(" ERROR: ", at + 1), std::string::npos) << printed;
    }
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

// Whether the file holds the text; waits for it at most two minutes (a guard against a run
// that never writes it: the callers wait for a state, not a time).
bool WaitForText(const std::string& file, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(file);
        const std::string held((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (held.find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Stopped processes go on however the test ends.
struct Resumed {
    std::vector<pid_t> Pids;
    ~Resumed() {
        for (const pid_t pid : Pids)
            ::kill(pid, SIGCONT);
    }
};

// The verbose logs of the runs in the directory, together.
std::string Logs(const std::string& directory) {
    std::string log;
    for (const std::string& name : MigrationTest::ListDirectory(directory))
        if (name.ends_with(".log")) {
            std::ifstream in(directory + "/" + name);
            log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    return log;
}

// Another session that holds a lock on a table of the test's database in an open transaction
// until Release (or its end).
class TableLock {
public:
    TableLock(const std::string& connection, const std::string& statement)
        : Session(PQconnectdb((connection + " application_name=locker").c_str())) {
        for (const std::string& sql : {std::string("BEGIN"), statement}) {
            PGresult* result = PQexec(Session, sql.c_str());
            EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(Session);
            PQclear(result);
        }
    }
    ~TableLock() { PQfinish(Session); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    int Pid() const { return PQbackendPID(Session); }
    void Release() { PQclear(PQexec(Session, "COMMIT")); }

private:
    PGconn* Session;
};

// The PostgreSQL target string of the test's database.
std::string TargetOf(const std::string& database, const std::string& connection,
                     const std::string& port) {
    const size_t user = connection.find("user=") + 5;
    return "postgresql://" + database + "#host=127.0.0.1#port=" + port +
           "#user=" + connection.substr(user, connection.find(' ', user) - user);
}

// A copy into the test's database while another session holds the lock on pg_proc that
// opening the store takes (as one that creates functions would).
class CopyPostgresWaitTest : public CopyPostgresReliabilityTest {
protected:
    void SetUp() override {
        CopyPostgresReliabilityTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        Source = "sqlite-v2://" + Dir.File("src.db3");
        Target = TargetOf(Database(), ConnectionString(), Port());
        KitOutput({"generate", Source, "300", "23"});
    }

    static constexpr const char* LockStatement =
        "LOCK TABLE pg_proc IN SHARE UPDATE EXCLUSIVE MODE";

    // Runs ALTER DATABASE with what follows the database's name, over a session of its own;
    // whether it was done (a child of the test, which cannot fail the test itself, asks).
    static bool AlterDatabase(const std::string& connection, const std::string& database,
                              const std::string& change) {
        PGconn* session = PQconnectdb(connection.c_str());
        PGresult* result =
            PQexec(session, ("ALTER DATABASE \"" + database + "\" " + change).c_str());
        const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        PQfinish(session);
        return done;
    }

    // Copies in a child with a bound of 1 s, prepared as given, its console in console.out.
    pid_t CopyInChild(const std::function<void()>& prepare = {}) {
        return StartCopyInProcess(
            Dir.Path(), Source, Target, {3, 1000, 0},
            [prepare] {
                CMSDB::PostgreSQL::Detail::SetAnswerBoundMs(1000);
                if (prepare)
                    prepare();
            },
            {}, Console());
    }

    std::string Console() { return Dir.File("console.out"); }

    std::string Source;
    std::string Target;
};

// A lock another session holds longer than the bound on a table the copy needs: the server says
// the copy's backend waits for it, the copy waits too and names the process that holds the
// lock, and once the lock is gone the copy ends with 0 and the target equals the source.
TEST_F(CopyPostgresWaitTest, ALockHeldByAnotherSessionIsWaitedFor) {
    TableLock lock(ConnectionString(), LockStatement);
    const pid_t copy = CopyInChild();
    EXPECT_TRUE(WaitForText(Console(), "waits for a lock on pg_proc held by process " +
                                           std::to_string(lock.Pid()) +
                                           " (application 'locker', client 127.0.0.1)"))
        << Dir.Read(Console());
    lock.Release();
    const int status = MigrationTest::WaitOrKill(copy, std::chrono::seconds(180));
    EXPECT_EQ(status, 0) << Dir.Read(Console());
    EXPECT_NE(Dir.Read(Console()).find("WARNING: PostgreSQL server 127.0.0.1:" + Port() +
                                       ", database '" + Database() + "': statement '"),
              std::string::npos);
    EXPECT_TRUE(KitOutput({"dump", Target}) == KitOutput({"dump", Source}));
}

// A signal that ends a run while its statement waits for a lock another session holds: the run
// ends by the signal with its line, and no backend of the run is left running a statement (the
// tool cancelled the one that waited before it ended), so none holds its transaction's locks or
// runs its statement once the lock goes. With the lock released, a rerun completes the target.
TEST_F(CopyPostgresWaitTest, AnInterruptCancelsTheStatementThatWaits) {
    TableLock lock(ConnectionString(), LockStatement);
    PGconn* watch = PQconnectdb(ConnectionString().c_str());
    ASSERT_EQ(PQstatus(watch), CONNECTION_OK) << PQerrorMessage(watch);
    const auto ask = [watch](const std::string& sql) {
        PGresult* result = PQexec(watch, sql.c_str());
        const std::string value = PQresultStatus(result) == PGRES_TUPLES_OK &&
                                          PQntuples(result) == 1 && !PQgetisnull(result, 0, 0)
                                      ? PQgetvalue(result, 0, 0)
                                      : "";
        PQclear(result);
        return value;
    };
    // Waits for the query to answer the value; a guard of 30 s ends the wait of a state that
    // never comes (the callers wait for a state, not a time).
    const auto reaches = [&](const std::string& sql,
                             const std::function<bool(const std::string&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done(ask(sql))) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    const std::string runs = "FROM pg_stat_activity WHERE datname = '" + Database() +
                             "' AND application_name = 'merrowick'";
    for (const int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        const pid_t copy = CopyInChild();
        ASSERT_TRUE(reaches("SELECT count(*) " + runs + " AND " + std::to_string(lock.Pid()) +
                                " = ANY(pg_blocking_pids(pid))",
                            [](const std::string& count) {
                                return !count.empty() && count != "0";
                            }))
            << Dir.Read(Console());
        ::kill(copy, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(copy, &status, 0), copy);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        EXPECT_TRUE(MigrationTest::Normalise(Dir.Read(Console()))
                        .ends_with("\n[T] ERROR: Interrupted; nothing of the interrupted group "
                                   "was kept; run the same command again to complete.\n"))
            << Dir.Read(Console());
        EXPECT_TRUE(reaches("SELECT count(*) " + runs + " AND state = 'active'",
                            [](const std::string& count) { return count == "0"; }))
            << ask("SELECT string_agg(pid || ' ' || state || ' ' || wait_event_type || ' ' || "
                   "query, E'\\n') " + runs);
    }
    PQfinish(watch);
    lock.Release();
    EXPECT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), Source, Target)), 0);
    EXPECT_TRUE(KitOutput({"dump", Target}) == KitOutput({"dump", Source}));
}

// A hard limit is the server's own: a statement_timeout cancels the statement that waits for
// the lock, and the copy ends with 3 and one line that names the setting; without it, the rerun
// completes the target. The limit is set on the database once the target has been judged: a
// check before anything is opened that meets it refuses the run (2), and on a busy machine any of
// them may run longer than the limit.
TEST_F(CopyPostgresWaitTest, AStatementTimeoutEndsTheCopyWithOneLine) {
    TableLock lock(ConnectionString(), LockStatement);
    const std::string connection = ConnectionString();
    const auto setLimit = [connection, database = Database()](const std::string& value) {
        return AlterDatabase(connection, database, value);
    };
    const pid_t copy = CopyInChild([setLimit] {
        Dml::Migration::Detail::SetJudgementSeam([setLimit](bool copied) {
            if (!copied && !setLimit("SET statement_timeout = 300"))
                _exit(124);
        });
    });
    const int status = MigrationTest::WaitOrKill(copy, std::chrono::seconds(180));
    lock.Release();
    ASSERT_TRUE(setLimit("RESET statement_timeout"));
    const std::string printed = Dir.Read(Console());
    EXPECT_EQ(status, 3) << printed;
    EXPECT_EQ(printed.find("Internal error"), std::string::npos) << printed;
    size_t lines = 0;
    for (size_t at = printed.find("statement_timeout"); at != std::string::npos;
         at = printed.find("statement_timeout", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << printed;
    EXPECT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), Source, Target)), 0);
    EXPECT_TRUE(KitOutput({"dump", Target}) == KitOutput({"dump", Source}));
}

// A statement_timeout that ends the judgement after the copy (here its reading of the "Info"
// table waits on another session's lock) is the server's limit, not a change another program
// made: the copy ends with 3 and one line that names the setting. The limit is set on the
// database once the target closed, so that only the judgement's session starts with it.
TEST_F(CopyPostgresWaitTest, AStatementTimeoutOfTheJudgementAfterTheCopyIsNamed) {
    const std::string connection = ConnectionString();
    const auto setLimit = [connection, database = Database()](const std::string& value) {
        return AlterDatabase(connection, database, value);
    };
    const pid_t copy = CopyInChild([setLimit, connection] {
        Dml::Migration::Detail::SetTargetCloseSeam([setLimit] {
            if (!setLimit("SET statement_timeout = 2000"))
                _exit(124);
        });
        Dml::Migration::Detail::SetJudgementSeam([connection](bool copied) {
            if (!copied)
                return;
            // Held until the copy's process ends.
            PGconn* holder = PQconnectdb(connection.c_str());
            PGresult* result =
                PQexec(holder, "BEGIN; LOCK TABLE info IN ACCESS EXCLUSIVE MODE");
            if (PQresultStatus(result) != PGRES_COMMAND_OK)
                _exit(125);
            PQclear(result);
        });
    });
    const int status = MigrationTest::WaitOrKill(copy, std::chrono::seconds(180));
    ASSERT_TRUE(setLimit("RESET statement_timeout"));
    const std::string printed = Dir.Read(Console());
    EXPECT_EQ(status, 3) << printed;
    const size_t line = printed.find("ERROR: Target database '");
    ASSERT_NE(line, std::string::npos) << printed;
    const std::string text = printed.substr(line, printed.find('\n', line) - line);
    EXPECT_NE(text.find("could not be judged again after the copy"), std::string::npos) << text;
    EXPECT_NE(text.find("statement_timeout"), std::string::npos) << text;
    EXPECT_EQ(text.find("another program"), std::string::npos) << text;
}

using TestSupport::OwnPostgres;

TEST_F(CopyReliabilityTest, PostgresStoppedMidCopyFailsClearlyAndARerunCompletes) {
    OwnPostgres server;
    if (!server.Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    server.Psql("CREATE DATABASE stopped");
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    const std::string target =
        "postgresql://stopped#host=127.0.0.1#port=" + server.Port + "#user=" + server.User;
    KitOutput({"generate", source, "1500", "14"});

    // Three connection attempts a second apart stand for the executable's thirty, three
    // seconds apart: the copy gives up on the lost server all the same, only sooner. The copy is
    // held before the commit of its first group of objects while the server stops, so the stop
    // comes mid-way whatever the speed of the build or the load of the machine.
    WriteHold hold(WriteMoment::Commit, FirstGroupCommit);
    const pid_t copy = StartCopyInProcess(Dir.Path(), source, target, {3, 1000, 0}, hold.Child());
    hold.Parent();
    ASSERT_TRUE(hold.WaitHeld()) << "the copy ended before its first group's commit";
    EXPECT_EQ(TestSupport::RunCommand(
                  "psql -X -At '" + server.Libpq +
                  " dbname=stopped' -c 'SELECT count(DISTINCT Subject) < 1500 FROM NormTuple' "
                  "2>/dev/null"),
              "t\n");
    server.Stop();
    hold.Go();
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


// A standby server takes no writes: a copy into one of its databases is refused with one line
// naming the server and database before the source is opened, and the source stays as it was.
TEST_F(CopyReliabilityTest, AStandbyTargetIsRefusedBeforeTheSourceOpens) {
    OwnPostgres server;
    if (!server.Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    server.Psql("CREATE DATABASE replica");
    // Stopped cleanly, the server starts again as a standby that is consistent at once.
    TestSupport::RunCommand(server.StopCommand.substr(0, server.StopCommand.find("immediate")) +
                            "fast stop >/dev/null 2>&1");
    TestSupport::RunCommand("touch '" + server.Dir + "/data/standby.signal'");
    server.Start();
    ASSERT_EQ(server.Psql("SELECT pg_is_in_recovery()"), "t\n");
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "20", "24"});
    const std::string before = TestSupport::RunCommand("sha256sum '" + Dir.File("src.db3") + "'");
    const std::string console = Dir.File("console.out");
    const std::string target =
        "postgresql://replica#host=127.0.0.1#port=" + server.Port + "#user=" + server.User;
    const int status = MigrationTest::WaitOrKill(
        StartCopyInProcess(Dir.Path(), source, target, {3, 1000, 0}, {}, {}, console),
        std::chrono::seconds(180));
    const std::string printed = MigrationTest::Normalise(Dir.Read(console));
    EXPECT_EQ(status, 2) << printed;
    EXPECT_NE(printed.find("[T] ERROR: PostgreSQL server 127.0.0.1:" + server.Port +
                           ", database 'replica': the server is a standby in recovery and takes "
                           "no writes; opening a store writes to it.\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("Internal error"), std::string::npos) << printed;
    EXPECT_EQ(TestSupport::RunCommand("sha256sum '" + Dir.File("src.db3") + "'"), before);
}

// The backend that writes stops mid-copy (stopped while the copy waits before the commit of its
// first group) for longer than the connections' bound, shortened here: the server says the
// backend has not read the commit yet, so the copy waits and says so; once the backend goes on,
// the copy ends with 0 and the target equals the source.
TEST_F(CopyReliabilityTest, AStoppedBackendIsWaitedForAndTheCopyCompletes) {
    OwnPostgres server;
    if (!server.Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    server.Psql("CREATE DATABASE stalled");
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    const std::string target =
        "postgresql://stalled#host=127.0.0.1#port=" + server.Port + "#user=" + server.User;
    KitOutput({"generate", source, "1500", "20"});

    const std::string console = Dir.File("console.out");
    WriteHold hold(WriteMoment::Commit, FirstGroupCommit);
    const std::function<void()> held = hold.Child();
    const pid_t copy = StartCopyInProcess(
        Dir.Path(), source, target, {3, 1000, 0},
        [held] {
            held();
            CMSDB::PostgreSQL::Detail::SetAnswerBoundMs(1000);
        },
        {}, console);
    hold.Parent();
    ASSERT_TRUE(hold.WaitHeld()) << "the copy ended before its first group's commit";
    int status = -1;
    {
        // The writing backend is the one whose transaction is open, other than the copy's
        // hold (whose transaction holds the tool's advisory locks alone; a writing transaction
        // shares one with the other writers).
        std::istringstream pids(server.Psql(
            "SELECT pid FROM pg_stat_activity WHERE datname = 'stalled' AND state = "
            "'idle in transaction' AND pid NOT IN (SELECT pid FROM pg_locks WHERE locktype = "
            "'advisory' AND mode = 'ExclusiveLock')"));
        Resumed stopped;
        for (std::string pid; std::getline(pids, pid);)
            if (std::atoi(pid.c_str()) > 0 && ::kill(std::atoi(pid.c_str()), SIGSTOP) == 0)
                stopped.Pids.push_back(std::atoi(pid.c_str()));
        ASSERT_EQ(stopped.Pids.size(), 1u);
        hold.Go();
        EXPECT_TRUE(WaitForText(console, "process " + std::to_string(stopped.Pids[0]) +
                                             " has not yet read the statement"))
            << Dir.Read(console);
    }
    status = MigrationTest::WaitOrKill(copy, std::chrono::seconds(180));
    const std::string printed = Dir.Read(console);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("WARNING: PostgreSQL server 127.0.0.1:" + server.Port +
                           ", database 'stalled': statement 'COMMIT' has run for "),
              std::string::npos)
        << printed;
    EXPECT_TRUE(KitOutput({"dump", target}) == KitOutput({"dump", source}));
}

// The whole server freezes mid-copy (the postmaster and every process of it stopped): the
// copy's link gives no sign, the probe reaches no server within its bound, and the link is
// given up as after a crash: the copy ends by itself with 3 and the line that asks for a rerun,
// the verbose log names what the probe found; once the server goes on, the rerun completes the
// target.
TEST_F(CopyReliabilityTest, AFrozenServerEndsTheCopyWithinTheBoundAndTheProbe) {
    OwnPostgres server;
    if (!server.Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    server.Psql("CREATE DATABASE frozen");
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    // The one reconnect attempt after the link is given up waits 2 s for the frozen server.
    const std::string target = "postgresql://frozen#host=127.0.0.1#port=" + server.Port +
                               "#user=" + server.User + "#connect_timeout=2";
    KitOutput({"generate", source, "1500", "22"});

    constexpr uint32_t BoundMs = 500;
    constexpr uint32_t ProbeMs = 1000;
    const std::string console = Dir.File("console.out");
    WriteHold hold(WriteMoment::Commit, FirstGroupCommit);
    const std::function<void()> held = hold.Child();
    const pid_t copy = StartCopyInProcess(
        Dir.Path(), source, target, {1, 10, 0},
        [held] {
            held();
            CMSDB::PostgreSQL::Detail::SetAnswerBoundMs(BoundMs);
            CMSDB::PostgreSQL::Detail::SetProbeBoundMs(ProbeMs);
        },
        {}, console);
    hold.Parent();
    ASSERT_TRUE(hold.WaitHeld()) << "the copy ended before its first group's commit";
    int status = -1;
    std::chrono::steady_clock::duration took{};
    {
        std::ifstream pidFile(server.Dir + "/data/postmaster.pid");
        std::string postmaster;
        std::getline(pidFile, postmaster);
        ASSERT_GT(std::atoi(postmaster.c_str()), 0);
        Resumed stopped;
        stopped.Pids.push_back(std::atoi(postmaster.c_str()));
        ASSERT_EQ(::kill(stopped.Pids[0], SIGSTOP), 0);
        for (const std::string& entry : MigrationTest::ListDirectory("/proc")) {
            std::ifstream stat("/proc/" + entry + "/stat");
            std::string line;
            std::getline(stat, line);
            const size_t close = line.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream fields(line.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == stopped.Pids[0] && ::kill(std::atoi(entry.c_str()), SIGSTOP) == 0)
                stopped.Pids.push_back(std::atoi(entry.c_str()));
        }
        ASSERT_GT(stopped.Pids.size(), 2u);
        status = hold.GoAndWait(copy, took);
    }
    const std::string printed = Dir.Read(console);
    EXPECT_EQ(status, 3) << printed;
    EXPECT_LT(took, std::chrono::milliseconds(BoundMs + ProbeMs) + std::chrono::seconds(60));
    EXPECT_EQ(printed.find("Internal error"), std::string::npos) << printed;
    EXPECT_NE(printed.find("ERROR: The connection to a PostgreSQL database was lost"),
              std::string::npos)
        << printed;
    // The first line of the failure says what happened and what to do; no object's dump and no
    // bare group error reach the console.
    const size_t firstError = printed.find("ERROR: ");
    ASSERT_NE(firstError, std::string::npos) << printed;
    const std::string firstLine =
        printed.substr(firstError, printed.find('\n', firstError) - firstError);
    EXPECT_TRUE(std::regex_search(firstLine, std::regex("[Rr]un the copy again"))) << printed;
    EXPECT_EQ(printed.find("Dml Copy error"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Failed to migrate "), std::string::npos) << printed;
    EXPECT_NE(Logs(Dir.Path()).find("a probe found that the server cannot be reached within " +
                                    std::to_string(ProbeMs) + " ms"),
              std::string::npos);

    EXPECT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
    EXPECT_TRUE(KitOutput({"dump", target}) == KitOutput({"dump", source}));
}

// The server crashes (stopped at once, restarted) while the target's schema is made, at moments
// counted in the opening's own writes: the copy ends with 0 when its reconnection carried it
// through, else with 3 and the line that asks for a rerun, never with an internal error; the
// rerun completes the target.
TEST_F(CopyReliabilityTest, ACrashWhileTheTargetOpensAsksForARerun) {
    OwnPostgres server;
    if (!server.Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "50", "21"});
    const struct {
        WriteMoment Moment;
        uint64_t Count;
    } moments[] = {{WriteMoment::Send, 1},   {WriteMoment::Send, 2},   {WriteMoment::Commit, 1},
                   {WriteMoment::Commit, 2}, {WriteMoment::Commit, 3}};
    int database = 0;
    for (const auto& moment : moments) {
        SCOPED_TRACE(std::string(moment.Moment == WriteMoment::Send ? "send " : "commit ") +
                     std::to_string(moment.Count));
        const std::string name = "opening" + std::to_string(++database);
        server.Psql("CREATE DATABASE " + name);
        const std::string target = "postgresql://" + name + "#host=127.0.0.1#port=" +
                                   server.Port + "#user=" + server.User;
        const std::string console = Dir.File("console.out");
        WriteHold hold(moment.Moment, moment.Count);
        const pid_t copy = StartCopyInProcess(Dir.Path(), source, target, {100, 100, 0},
                                              hold.Child(), {}, console);
        hold.Parent();
        ASSERT_TRUE(hold.WaitHeld());
        server.Stop();
        server.Start();
        hold.Go();
        const int status = WaitForCopy(copy);
        const std::string printed = Dir.Read(console);
        EXPECT_TRUE(status == 0 || status == 3) << "status " << status << "\n" << printed;
        EXPECT_EQ(printed.find("Internal error"), std::string::npos) << printed;
        // Lost during the copy, or while the target opened (its line naming the database).
        if (status == 3) {
            EXPECT_TRUE(std::regex_search(
                printed, std::regex("ERROR: The connection to a PostgreSQL database "
                                    "(of '[^']*' )?was lost")))
                << printed;
        }
        EXPECT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
        // Read after the copy: opening the source for it gave the source its counter object.
        EXPECT_TRUE(KitOutput({"dump", target}) == KitOutput({"dump", source}));
    }
}

// The server crashes (stopped at once, restarted) while the target is set up, and while it is
// judged before and after the copy, each moment held by a seam of the copy: the run ends with 3
// and a line that tells the lost server and asks for a rerun, never with an internal error, a
// refusal or a change blamed on another program; the rerun completes the target. The hold's
// clock, which finds the hold lost too, is slowed here so that the line is the moment's own.
TEST_F(CopyReliabilityTest, AServerLostWhileTheTargetOpensOrIsJudgedAsksForARerun) {
    OwnPostgres server;
    if (!server.Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "50", "23"});
    enum class Moment { SetUp, JudgedBefore, JudgedAfter };
    const struct {
        const char* Name;
        Moment At;
        const char* Line;
    } cases[] = {
        {"set-up", Moment::SetUp, "ERROR: The connection to a PostgreSQL database was lost"},
        {"judged before", Moment::JudgedBefore,
         "ERROR: The connection to PostgreSQL target database '"},
        {"judged after", Moment::JudgedAfter,
         "ERROR: The connection to PostgreSQL target database '"},
    };
    int database = 0;
    for (const auto& moment : cases) {
        SCOPED_TRACE(moment.Name);
        const std::string name = "judged" + std::to_string(++database);
        server.Psql("CREATE DATABASE " + name);
        const std::string target = "postgresql://" + name + "#host=127.0.0.1#port=" +
                                   server.Port + "#user=" + server.User;
        const std::string console = Dir.File("console.out");
        // The set-up's first write; a judgement's seam waits on the same pipes.
        WriteHold hold(WriteMoment::Send, moment.At == Moment::SetUp ? 1 : 0);
        const std::function<void()> held = hold.Child();
        int pipes[2][2] = {{-1, -1}, {-1, -1}};
        ASSERT_EQ(pipe(pipes[0]), 0);
        ASSERT_EQ(pipe(pipes[1]), 0);
        const bool after = moment.At == Moment::JudgedAfter;
        const bool judged = moment.At != Moment::SetUp;
        const pid_t copy = StartCopyInProcess(
            Dir.Path(), source, target, {100, 100, 0},
            [&] {
                held();
                Dml::Migration::Detail::SetHoldCheckInterval(3600000);
                if (judged)
                    Dml::Migration::Detail::SetJudgementSeam([&](bool copied) {
                        char byte = 'h';
                        if (copied == after && write(pipes[0][1], &byte, 1) == 1)
                            (void)!read(pipes[1][0], &byte, 1);
                    });
            },
            {}, console);
        hold.Parent();
        close(pipes[0][1]);
        close(pipes[1][0]);
        char byte = 0;
        ASSERT_TRUE(judged ? read(pipes[0][0], &byte, 1) == 1 : hold.WaitHeld())
            << "the copy ended before the moment";
        server.Stop();
        server.Start();
        hold.Go();
        (void)!write(pipes[1][1], &byte, 1);
        const int status = MigrationTest::WaitOrKill(copy, std::chrono::seconds(180));
        close(pipes[0][0]);
        close(pipes[1][1]);
        const std::string printed = Dir.Read(console);
        EXPECT_EQ(status, 3) << printed;
        EXPECT_EQ(printed.find("Internal error"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("another program"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("cannot be judged"), std::string::npos) << printed;
        EXPECT_NE(printed.find(moment.Line), std::string::npos) << printed;
        EXPECT_NE(printed.find("Run the copy again."), std::string::npos) << printed;
        EXPECT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
        // Read after the copy: opening the source for it gave the source its counter object.
        EXPECT_TRUE(KitOutput({"dump", target}) == KitOutput({"dump", source}));
    }
}

// The server lost while a relational core's script runs in the dry run before the copy: no fault
// of the script's, nothing was written, and a rerun completes the copy (status 3 and a line
// asking for it, as for a server lost while the target is judged). The script waits, while a
// flag of the test's is held, until the server is stopped under it.
TEST_F(CopyReliabilityTest, AServerLostWhileAScriptRunsInTheDryRunAsksForARerun) {
    OwnPostgres server;
    if (!server.Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "50", "23"});
    server.Psql("CREATE DATABASE dry");
    server.Psql("CREATE TABLE flag(held boolean); INSERT INTO flag VALUES (true)", "dry");
    Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ uuid, _raw_data_ bytea, "
                           "_stamp_ bigint, _source_ text, id uuid, name text);\n"
                           "CREATE UNIQUE INDEX IF NOT EXISTS hosts_oid ON hosts(_oid_);\n"
                           "SELECT pg_sleep(600) FROM flag WHERE held;\n");
    Dir.Write("rel.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
                            "<core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>"
                            "<core db_path=\"\" db_name=\"dry\" protocol=\"rel-postgres\">"
                            "<parameter name=\"host\">127.0.0.1</parameter>"
                            "<parameter name=\"port\">" + server.Port + "</parameter>"
                            "<parameter name=\"user\">" + server.User + "</parameter>" +
                            MigrationTest::HostsCoreMapping("hosts.sql") + "</dml>\n");
    const std::string target = "config://" + Dir.File("rel.config");
    const std::string console = Dir.File("console.out");
    const pid_t copy = StartCopyInProcess(Dir.Path(), source, target, {100, 100, 0}, {}, {},
                                          console);
    const std::string sleeping =
        "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'CREATE TABLE IF NOT EXISTS "
        "hosts%' AND wait_event = 'PgSleep'";
    while (server.Psql(sleeping, "dry") != "1\n")
        ASSERT_EQ(::waitpid(copy, nullptr, WNOHANG), 0) << Dir.Read(console);
    server.Stop();
    server.Start();
    server.Psql("UPDATE flag SET held = false", "dry");
    const int status = MigrationTest::WaitOrKill(copy, std::chrono::seconds(300));
    const std::string printed = Dir.Read(console);
    EXPECT_EQ(status, 3) << printed;
    EXPECT_EQ(printed.find("its script"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Internal error"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Run the copy again."), std::string::npos) << printed;
    EXPECT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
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
// WAL writer is held for the whole copy so that nothing but the copy itself can have written
// them; a probe committed asynchronously after the copy shows that the crash loses what was
// acknowledged and not written.
TEST_F(CopyReliabilityTest, ServerCrashRightAfterAFinishedCopyLosesNothing) {
    OwnPostgres server;
    if (!server.Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    server.Psql("CREATE DATABASE finished");
    server.MakeProbe();
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "40", "17"});
    const std::string target =
        "postgresql://finished#host=127.0.0.1#port=" + server.Port + "#user=" + server.User;
    server.HoldWalWriter();
    ASSERT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
    server.CommitProbe();
    server.Crash();
    ASSERT_FALSE(server.ProbeKept()) << "the crash kept an unwritten commit: it proves nothing";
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

// A commit the server acknowledged and then lost (the write seam loses it and closes the link,
// as a server crash would) created predicates and subjects that the next groups would use: the
// copy writes nothing more on the replaced link and ends with 3, the target stays readable, and
// the rerun completes it.
TEST_F(CopyPostgresReliabilityTest, ALostAcknowledgedCommitLeavesAReadableTarget) {
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, "1200", "18"});
    const std::string& libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    const std::string role = libpq.substr(user, libpq.find(' ', user) - user);
    for (const uint64_t lost : {FirstGroupCommit}) {
        SCOPED_TRACE("commit " + std::to_string(lost) + " lost");
        const std::string database = Database() + "_lost" + std::to_string(lost);
        Psql("CREATE DATABASE " + database);
        const std::string target =
            "postgresql://" + database + "#host=127.0.0.1#port=" + Port() + "#user=" + role;
        const pid_t copy = StartCopyInProcess(Dir.Path(), source, target, {3, 100, 0}, [lost] {
            CMSDB::PostgreSQL::Detail::SetWriteSeam([lost](WriteMoment moment, uint64_t count) {
                return moment == WriteMoment::Commit && count == lost;
            });
        });
        EXPECT_EQ(WaitForCopy(copy), 3);
        // Readable: every object the target holds is whole (dump fails on any it cannot read).
        KitOutput({"dump", target});
        EXPECT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
        EXPECT_TRUE(KitOutput({"dump", target}) == KitOutput({"dump", source}));
        Psql("DROP DATABASE " + database);
    }
}

// The server crashes (its WAL writer held, then killed; stopped at once, restarted) after a copy
// ended and at moments spread over a copy, each counted in the copy's own writes: after each the
// target can be read, the copy ends with 0 only when the target equals the source, and after 3
// the rerun completes it. The WAL writer is held from the copy's start, so the commits the server
// acknowledged and the copy did not make durable itself are lost at the crash (a probe committed
// asynchronously before the first crash shows it). A small store and two moments in the copy
// here; MERROWICK_CRASH_SWEEP=full runs 3,000 objects and ten moments.
TEST_F(CopyReliabilityTest, CrashSweepLeavesReadableTargetsThatARerunCompletes) {
    OwnPostgres server;
    if (!server.Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    const char* sweep = std::getenv("MERROWICK_CRASH_SWEEP");
    const bool full = sweep && std::string(sweep) == "full";
    const int objects = full ? 3000 : 600;
    const uint64_t moments = full ? 10 : 2;
    const std::string source = "sqlite-v2://" + Dir.File("src.db3");
    KitOutput({"generate", source, std::to_string(objects), "19"});
    server.MakeProbe();
    const auto targetOf = [&](const std::string& database) {
        server.Psql("CREATE DATABASE " + database);
        return "postgresql://" + database + "#host=127.0.0.1#port=" + server.Port +
               "#user=" + server.User;
    };
    // The first crash comes after the copy that counts the moments ended, past its last write.
    const std::string scout = targetOf("scout");
    server.HoldWalWriter();
    const std::vector<uint64_t> counted = CountWriteMoments(Dir.Path(), source, scout);
    server.CommitProbe();
    server.Crash();
    ASSERT_FALSE(server.ProbeKept()) << "the crash kept an unwritten commit";
    ASSERT_EQ(counted[0], 0u);
    ASSERT_GT(counted[1], moments);
    const std::string expected = KitOutput({"dump", source});
    EXPECT_TRUE(KitOutput({"dump", scout}) == expected)
        << "status 0 with a target unlike the source after a crash once the copy ended";
    for (uint64_t moment = 1; moment <= moments; ++moment) {
        const uint64_t send = counted[1] * moment / (moments + 1);
        SCOPED_TRACE("crash before send " + std::to_string(send) + " of " +
                     std::to_string(counted[1]));
        const std::string target = targetOf("crash" + std::to_string(moment));
        WriteHold hold(WriteMoment::Send, send);
        server.HoldWalWriter();
        const pid_t copy =
            StartCopyInProcess(Dir.Path(), source, target, {100, 100, 0}, hold.Child());
        hold.Parent();
        ASSERT_TRUE(hold.WaitHeld());
        server.Crash();
        hold.Go();
        // A copy of this size ends in seconds; one that has not ended after ten minutes is
        // killed and shown with what the server's sessions wait for.
        const int status = MigrationTest::WaitOrKill(copy, std::chrono::minutes(10));
        if (status == -1)
            ADD_FAILURE() << "the copy did not end; the server's sessions:\n"
                          << server.Psql("SELECT backend_type, state, wait_event_type, "
                                         "wait_event, left(query, 200) FROM pg_stat_activity");
        ASSERT_TRUE(status == 0 || status == 3) << "status " << status;
        const std::string dumped = KitOutput({"dump", target});
        if (status == 0) {
            EXPECT_TRUE(dumped == expected) << "status 0 with a target unlike the source";
        } else {
            EXPECT_EQ(WaitForCopy(StartCopyChild(Dir.Path(), source, target)), 0);
            EXPECT_TRUE(KitOutput({"dump", target}) == expected) << "the rerun left it unlike";
        }
    }
}

}  // namespace

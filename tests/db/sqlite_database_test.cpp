/*
 * Exercises the SQLite side of the data layer against real database files: error chains, waiting
 * for locks, file name resolution, statement reuse, scripts, command registries, added functions
 * and periodic statistics. The tests share a fixture that gives them a path and a database object,
 * and they act through connections and commands made from it. Results written to disk are mostly
 * read back with the separate sqlite3 program, so a stored row is confirmed from outside the
 * connection that wrote it. Scenarios that would spoil the process, such as refused writes, run in
 * a child process.
 */
#include "db/command_registry.h"
#include "db/database_cache.h"
#include "db/sqlite/sqlite_command.h"
#include "db/sqlite/sqlite_database.h"
#include "db/sqlite/sqlite_file_name.h"

#include "db/data_errors.h"
#include "db_test_util.h"
#include "support/child_process.h"
#include "support/sqlite_lock_wait.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using DbTest::Chain;
using DbTest::ChainRecord;
using DbTest::RowHandler;
using DbTest::Thrown;
using Records = std::vector<ChainRecord>;

// Db is built from Path, so Path has to be set first. Both are members of the derived class and
// are destroyed before the TempDirTest base, so the database object is gone by the time the base
// part of the fixture is torn down.
class SqliteDatabaseTest : public TestSupport::TempDirTest {
protected:
    void SetUp() override {
        Path = Dir.File("db.sqlite");
        Db = std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(Path), true);
    }

    // Holds a fatal assertion, which needs a function returning void. A failure ends Run itself
    // and marks the test as failed, but the caller carries on with its next line.
    static void Run(Data::Connection& connection, const std::string& sql) {
        const Common::Error result = connection.CreateCommand(sql)->Execute();
        ASSERT_TRUE(result.IsSuccess()) << Common::ToUtf8(result.GetMessage());
    }

    // The inner query sorts the names before they are joined, so the result does not depend on
    // creation order. With no tables group_concat yields NULL, which the sqlite3 program prints as
    // a blank line, hence "\n" for an empty database.
    std::string Tables() {
        return DbTest::Sqlite3(Path,
                               "select group_concat(name) from (select name from sqlite_master "
                               "where type = 'table' order by name)");
    }

    std::string Path;
    std::unique_ptr<Data::Sqlite::Database> Db;
};

// The SQL a registry command was made from.
std::string SqlOf(const std::shared_ptr<Data::Command>& command) {
    if (!command)
        return "<none>";
    auto* sqlite = dynamic_cast<Data::SqliteCommand*>(command.get());
    return sqlite && sqlite->GetStatementHandle() ? sqlite3_sql(sqlite->GetStatementHandle()) : "";
}

// Counts how often SQLite had to recompile the statement by itself, for instance after a schema
// change. The command must be an SqliteCommand, as the cast is not checked; the final 0 leaves the
// counter as it is, so reading it does not disturb later readings.
int Reprepares(const std::shared_ptr<Data::Command>& command) {
    auto* sqlite = dynamic_cast<Data::SqliteCommand*>(command.get());
    return sqlite3_stmt_status(sqlite->GetStatementHandle(), SQLITE_STMTSTATUS_REPREPARE, 0);
}

// The descriptors this process holds open on files whose paths begin with the prefix.
std::vector<int> DescriptorsOf(const std::string& prefix) {
    std::vector<int> found;
    // Starts at 3 to pass over the standard streams and stops at 1023, so a descriptor numbered
    // higher is not found. Numbers not in use make readlink return -1 and are skipped.
    for (int fd = 3; fd < 1024; ++fd) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        // readlink writes no terminating zero, so the text is built from the returned length.
        // rfind with position 0 tests for a prefix, which lets "x.db" match "x.db-wal" and
        // "x.db-shm" too.
        if (length > 0 && std::string(target, size_t(length)).rfind(prefix, 0) == 0)
            found.push_back(fd);
    }
    return found;
}

// From here on every write of this process to one of the descriptors fails with the error, as
// the kernel reports a full disk or a spent quota; false when the filter is refused.
bool RefuseWritesTo(const std::vector<int>& descriptors, int error) {
    // A jump's two numbers say how many instructions to skip on a match and on a mismatch. Calls
    // of another architecture are allowed at once, because call numbers differ between
    // architectures. For the four write calls the skips 4, 3, 2 and 1 all land on the load of the
    // descriptor, just past the instruction that allows other calls. Adding a call to the list
    // means raising the skips before it.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwritev, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwritev2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The descriptor, the low word of the first argument.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
    };
    // One test per descriptor: a match jumps to the refusal after the last test.
    const size_t count = descriptors.size();
    // With three descriptors the skips are 3, 2 and 1: the first test passes over the two others
    // and the allowing instruction and lands on the refusal. The skip is stored in eight bits, so
    // the list must hold no more than 255 descriptors.
    for (size_t i = 0; i < count; ++i)
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(descriptors[i]),
                                  uint8_t(count - i), 0));
    // Reached when no descriptor matched. It has to stand between the tests and the refusal,
    // because the skips above count it.
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // The low 16 bits of the filter's verdict carry the errno the caller sees. The mask keeps a
    // larger value from spilling into the bits that select the action.
    const uint32_t refusal = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA);
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, refusal));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // The kernel demands the no-new-privileges flag before an unprivileged process may install a
    // filter, so the order matters. An installed filter cannot be removed again, which is why the
    // caller does this in a child process.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A write the system refuses for lack of room (a full disk, a spent disk quota) carries the
// no-room record; any other refused write does not.
TEST_F(SqliteDatabaseTest, AWriteRefusedForLackOfRoomCarriesTheNoRoomRecord) {
    // EIO is the counterexample: the same statement fails in the same way, but the cause is not a
    // lack of room, so the error must not carry the record.
    const struct {
        const char* What;
        int Errno;
        bool NoRoom;
    } cases[] = {
        {"a full disk", ENOSPC, true},
        {"a spent disk quota", EDQUOT, true},
        {"a failing device", EIO, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // The errno in the name gives each case a file of its own, for example "room_5.db" for
        // EIO, so no case starts from a database left behind by another.
        const std::string path = Dir.File(std::string("room_") + std::to_string(c.Errno) + ".db");
        // The child reports through its exit code: 10, 11 and 12 mean that the setup, the filter
        // or the expected failure did not come about, while 1 and 0 say whether the no-room record
        // was found. A broken setup therefore cannot pass for either answer.
        const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
            Data::Sqlite::Database db(Common::FromUtf8(path), true);
            auto connection = db.Connect();
            // In WAL mode every file of the database is open once the table is made.
            if (!connection->CreateCommand("pragma journal_mode = wal")->Execute().IsSuccess() ||
                !connection->CreateCommand("create table t(v blob)")->Execute().IsSuccess())
                return 10;
            const std::vector<int> files = DescriptorsOf(path);
            // Fewer than two files would mean the write-ahead log is not open yet. The filter
            // knows descriptors by number, so a file opened after this point would escape it.
            if (files.size() < 2 || !RefuseWritesTo(files, c.Errno))
                return 11;
            // The blob of 200,000 bytes spans many database pages, so the statement cannot finish
            // without writing to the files.
            const Common::Error failure =
                connection->CreateCommand("insert into t values(zeroblob(200000))")->Execute();
            if (failure.IsSuccess())
                return 12;
            // Ended here: closing the database would meet the refused writes again.
            ::_exit(Data::IsNoRoomError(failure) ? 1 : 0);
        });
        ASSERT_TRUE(result.Exited) << result.Signal << result.Err;
        EXPECT_EQ(result.ExitCode, c.NoRoom ? 1 : 0) << result.Err;
    }
}

TEST_F(SqliteDatabaseTest, FailuresArriveAsChainsWithSqlitesOwnRecordInnermost) {
    auto connection = Db->Connect();
    Run(*connection, "create table t(id text unique)");
    Run(*connection, "insert into t values('a')");
    const std::string using_ = "An error occured while using database '" + Path + "'.";
    struct Case {
        const char* What;
        std::function<Common::Error()> Call;
        Records Expected;
    };
    // The records run from the outermost to SQLite's own, except for a failed open, which has a
    // single record. In the "unique" case the outer text gives the primary code 19 and the last
    // record the extended code 2067, which is 19 + 8 * 256.
    const Case cases[] = {
        {"open",
         [] {
             return Thrown([] { Data::Sqlite::Database(u"/no/such/dir/x.db", true).Connect(); });
         },
         {{0x0129000B, "Cannot open database '/no/such/dir/x.db'. Error code: 14."}}},
        {"unique",
         [&] { return connection->CreateCommand("insert into t values('a')")->Execute(); },
         {{0x01290004, "Statement 'insert into t values('a')' cannot be executed. Error code: 19."},
          {0x01290011, using_},
          {2067, "UNIQUE constraint failed: t.id"}}},
        {"syntax",
         [&] { return Thrown([&] { connection->CreateCommand("selec 1"); }); },
         {{1, Path},
          {0x0129000D, "Statement 'selec 1' cannot be prepared. Error code: 1."},
          {1, "near \"selec\": syntax error"}}},
        {"commit",
         [&] { return connection->Commit(); },
         {{0x01290004, "Statement 'COMMIT' cannot be executed. Error code: 1."},
          {0x01290011, using_},
          {1, "cannot commit - no transaction is active"}}},
        {"script",
         [&] {
             return Thrown([&] { connection->ExecuteScript("insert into t values('b'); bad;"); });
         },
         {{1, Path},
          {0x0129000D, "Statement 'bad;' cannot be prepared. Error code: 1."},
          {1, "near \"bad\": syntax error"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Chain(c.Call()), c.Expected) << c.What;
    // The 'b' comes from the "script" case: its first statement ran and stayed stored although the
    // second could not be prepared.
    EXPECT_EQ(DbTest::Sqlite3(Path, "select group_concat(id) from t"), "a,b\n");
}

TEST_F(SqliteDatabaseTest, AWriteWaitsForAnotherProcessesExclusiveLock) {
    {
        auto connection = Db->Connect();
        Run(*connection, "create table t(who text)");
    }
    const std::string marker = Dir.File("locked");
    // The marker is touched after BEGIN EXCLUSIVE and the insert, so its existence proves that the
    // lock is held. The sleep then keeps the lock for about a second, the time in which the test's
    // own write has to arrive.
    const std::string script =
        Dir.Write("hold.sql",
                  "BEGIN EXCLUSIVE;\ninsert into t values('other');\n"
                  ".shell touch " +
                      DbTest::ShellQuote(marker) + "\n.shell sleep 1\nCOMMIT;\n");
    std::thread holder([&] {
        TestSupport::RunCommand("sqlite3 -batch " + DbTest::ShellQuote(Path) + " < " +
                                DbTest::ShellQuote(script));
    });
    // Polls every 5 ms for at most 30 seconds, so a missing or failing sqlite3 program ends in a
    // failed test and not in a hang.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (access(marker.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (access(marker.c_str(), F_OK) != 0) {
        // The thread must be joined before FAIL leaves the function, since destroying a
        // std::thread that is still joinable terminates the process.
        holder.join();
        FAIL() << "the sqlite3 program did not take its lock";
    }

    auto connection = Db->Connect();
    const Common::Error result = connection->CreateCommand("insert into t values('us')")->Execute();
    holder.join();
    EXPECT_TRUE(result.IsSuccess()) << Common::ToUtf8(result.GetMessage());
    // The order of the rows shows that the write waited: 'us' could be stored only after the other
    // process had committed 'other'.
    EXPECT_EQ(DbTest::Sqlite3(Path, "select group_concat(who) from t"), "other,us\n");
}

// Another program's lock held past the whole wait: the first statement that meets it waits the
// bound, the later ones on the same file, through any connection, fail at once (a lock never
// released would otherwise cost every later write the whole bound). Once a write commits there
// again, the lock is waited for anew.
TEST_F(SqliteDatabaseTest, ALockHeldPastTheWaitIsWaitedOutOnceUntilAWriteCommits) {
    auto first = Db->Connect();
    auto second = Db->Connect();
    Run(*first, "create table t(n integer)");
    // Makes the second connection read the schema while no lock is held, so its later inserts can
    // be prepared and meet the lock when they are executed.
    Run(*second, "select count(*) from t");
    const TestSupport::ShortSqliteLockWait wait(100);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto insert = [&](Data::Connection& connection, int n) {
        return connection.CreateCommand("insert into t values(" + std::to_string(n) + ")")
            ->Execute();
    };
    // Odd numbers go through the first connection and even ones through the second, so the single
    // whole wait counted below covers both. Code 5 is SQLite's busy error.
    for (int n = 1; n <= 4; ++n) {
        const Common::Error result = insert(n % 2 ? *first : *second, n);
        ASSERT_FALSE(result.IsSuccess()) << n;
        const Records chain = Chain(result);
        EXPECT_EQ(chain.back(), (ChainRecord{5, "database is locked"})) << n;
    }
    EXPECT_EQ(wait.CountWholeWaits(), 1u);

    // Released: written, and a lock held again is waited for again.
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    // This commit ends the state in which writes fail at once. Without it the next lock would not
    // be waited for, and the count below would stay at 1.
    EXPECT_TRUE(insert(*second, 5).IsSuccess());
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Insert 6 waits the full bound again and insert 7, on the other connection, fails at once,
    // which brings the count from 1 to 2 and not to 3.
    EXPECT_FALSE(insert(*first, 6).IsSuccess());
    EXPECT_FALSE(insert(*second, 7).IsSuccess());
    EXPECT_EQ(wait.CountWholeWaits(), 2u);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(insert(*first, 8).IsSuccess());
    EXPECT_EQ(DbTest::Sqlite3(Path, "select group_concat(n) from t"), "5,8\n");
}

// Each name as SQLite reads it, with URI names on: the file it opens (absolute), or why none.
TEST_F(SqliteDatabaseTest, ANameResolvesToTheFileSqliteOpensForIt) {
    char buffer[4096];
    ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    // Relative names are expected to resolve against the working directory, so it is read at run
    // time to form the absolute paths in the table.
    const std::string cwd = buffer;
    using Kind = Data::Sqlite::FileNameKind;
    // The rows hold pairs that look alike but differ: ":memory:" is a database in memory while
    // "./:memory:" is a file, "localhost" is accepted as a host while "host" is not, and a bare
    // "?" changes nothing while "mode=ro" makes the name unusable. "%20" is decoded to a space.
    const struct {
        std::string Name;
        Kind Expected;
        std::string Path;  // File: the path; Unusable: a part of the reason
    } rows[] = {
        {"/abs/t.db3", Kind::File, "/abs/t.db3"},
        {"t.db3", Kind::File, cwd + "/t.db3"},
        {"./:memory:", Kind::File, cwd + "/./:memory:"},
        {"file:/abs/t.db3", Kind::File, "/abs/t.db3"},
        {"file:///abs/t.db3", Kind::File, "/abs/t.db3"},
        {"file://localhost/abs/t.db3", Kind::File, "/abs/t.db3"},
        {"file:x.db3", Kind::File, cwd + "/x.db3"},
        {"file:/abs/a%20b.db3", Kind::File, "/abs/a b.db3"},
        {"file:/abs/t.db3?", Kind::File, "/abs/t.db3"},
        {"", Kind::Temporary, ""},
        {"file:", Kind::Temporary, ""},
        {":memory:", Kind::Memory, ""},
        {"file::memory:", Kind::Memory, ""},
        {"file::memory:?cache=shared", Kind::Memory, ""},
        {"file:x.db3?mode=memory", Kind::Memory, ""},
        {"file:x.db3?cache=shared&mode=memory", Kind::Memory, ""},
        {"file:x.db3?mode=ro", Kind::Unusable, "'mode=ro'"},
        {"file:/abs/t.db3?vfs=unix-none", Kind::Unusable, "'vfs=unix-none'"},
        {"file://host/abs/t.db3", Kind::Unusable, "'host'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const Data::Sqlite::FileName name = Data::Sqlite::ResolveFileName(row.Name);
        EXPECT_EQ(int(name.Kind), int(row.Expected));
        // An unusable name is checked by looking for the offending part within the reason, so the
        // rest of the wording may change without breaking the test.
        if (row.Expected == Kind::Unusable)
            EXPECT_NE(name.Reason.find(row.Path), std::string::npos) << name.Reason;
        else
            EXPECT_EQ(name.Path, row.Path);
    }
}

// A database opened under a "file:" name is the file its path names, whatever SQLite's URI
// setting: the rows written there are read back from that file by an independent program.
TEST_F(SqliteDatabaseTest, AFileNameIsOpenedAsTheFileItsPathNames) {
    for (const std::string& name : {"file:" + Path, "file://" + Path, "file://localhost" + Path}) {
        SCOPED_TRACE(name);
        ::unlink(Path.c_str());
        Data::Sqlite::Database database(Common::FromUtf8(name), true);
        {
            auto connection = database.Connect();
            Run(*connection, "create table t(x integer)");
            Run(*connection, "insert into t values(7)");
        }
        EXPECT_EQ(DbTest::Sqlite3(Path, "select x from t"), "7\n");
    }
    // "mode=ro" is one of the parameters that make a name unusable, so connecting fails with the
    // same code as a file that cannot be opened, although the file exists.
    Data::Sqlite::Database parameters(Common::FromUtf8("file:" + Path + "?mode=ro"), true);
    EXPECT_EQ(Chain(Thrown([&] { parameters.Connect(); })).front().Code, 0x0129000Bu);
}

TEST_F(SqliteDatabaseTest, AfterCloseEarlierCommandsWorkAndTheFileStaysOpenUntilTheLastGoes) {
    auto connection = Db->Connect();
    Run(*connection, "create table t(x integer)");
    // Made before Close on purpose: closing refuses new commands and scripts, but this one and the
    // transaction calls must go on working.
    auto insert = connection->CreateCommand("insert into t values(1)");
    connection->Close();

    EXPECT_EQ(Chain(Thrown([&] { connection->CreateCommand("select 1"); })),
              (Records{{0x0129000C, "Connection is already closed."}}));
    EXPECT_EQ(Chain(Thrown([&] { connection->ExecuteScript("select 1;"); })),
              (Records{{0x0129000C, "Connection is already closed."}}));
    EXPECT_EQ(connection->GetNativeHandle(), nullptr);
    ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
    ASSERT_TRUE(insert->Execute().IsSuccess());
    ASSERT_TRUE(connection->Commit().IsSuccess());
    EXPECT_EQ(DbTest::Sqlite3(Path, "select count(*) from t"), "1\n");

    connection.reset();
    // The connection object is gone and the command alone keeps the file open. It can still insert
    // a row, and the file is released once the command goes too.
    EXPECT_TRUE(DbTest::FileIsOpen(Path));
    ASSERT_TRUE(insert->Execute().IsSuccess());
    insert.reset();
    EXPECT_FALSE(DbTest::FileIsOpen(Path));
}

TEST_F(SqliteDatabaseTest, ATextTheConnectionRanBeforeStepsTheSameStatementWithNothingBound) {
    auto connection = Db->Connect();
    Run(*connection, "create table t(x integer)");
    const auto handle = [](const std::unique_ptr<Data::Command>& command) {
        return dynamic_cast<Data::SqliteCommand&>(*command).GetStatementHandle();
    };
    const char* const text = "insert into t values(?1)";
    auto first = connection->CreateCommand(text);
    first->BindInt32(1, 5);
    ASSERT_TRUE(first->Execute().IsSuccess());
    // Destroying the command gives its statement back for reuse. The unrelated "select 1" that
    // follows shows that the statement survives another text being run in between.
    first.reset();
    ASSERT_TRUE(connection->CreateCommand("select 1")->Execute().IsSuccess());

    auto again = connection->CreateCommand(text);
    // The statement has run before: it was not compiled again.
    const sqlite3_stmt* const compiled = handle(again);
    // One earlier run is counted on a command that has not executed yet, so the statement must be
    // the one used before; a newly compiled one would show 0.
    EXPECT_EQ(sqlite3_stmt_status(handle(again), SQLITE_STMTSTATUS_RUN, 0), 1);
    ASSERT_TRUE(again->Execute().IsSuccess());  // the 5 bound before is not carried over
    // Two commands of one text at once each step a statement of their own.
    auto beside = connection->CreateCommand(text);
    EXPECT_NE(handle(beside), compiled);
    beside->BindInt32(1, 7);
    ASSERT_TRUE(beside->Execute().IsSuccess());
    again.reset();
    beside.reset();
    // quote() prints NULL as a word, so the row written without a binding shows up as NULL between
    // 5 and 7 and not as a blank line.
    EXPECT_EQ(DbTest::Sqlite3(Path, "select quote(x) from t order by rowid"), "5\nNULL\n7\n");

    // The statements kept for the connection go with it: the file closes.
    connection.reset();
    EXPECT_FALSE(DbTest::FileIsOpen(Path));
}

TEST_F(SqliteDatabaseTest, ScriptsRunEveryStatementUpToTheFirstFailure) {
    struct Case {
        const char* Script;
        bool Succeeds;
        const char* Tables;  // afterwards
    };
    // Covers what can stand between or after statements: comments, empty statements, tabs and a
    // missing final semicolon. In the last row the second statement fails, so table a stays and
    // table c is never made.
    const Case cases[] = {
        {"create table a(x);\ncreate table b(y);\n", true, "a,b"},
        {"create table a(x);\n-- the last line is a comment", true, "a"},
        {"create table a(x);;\t;create table b(y); /* done */ ;", true, "a,b"},
        {"create table a(x); insert into a values(1), (2); select * from a;", true, "a"},
        {" ; -- nothing at all\n", true, ""},
        {"create table a(x); create table a(y); create table c(z);", false, "a"},
    };
    for (const Case& c : cases) {
        // The connection of the previous round has already been destroyed, so each script starts
        // without the tables of the one before.
        std::remove(Path.c_str());
        auto connection = Db->Connect();
        const Common::Error error = Thrown([&] { connection->ExecuteScript(c.Script); });
        EXPECT_EQ(error.IsSuccess(), c.Succeeds)
            << c.Script << ": " << Common::ToUtf8(error.GetMessage());
        EXPECT_EQ(Tables(), std::string(c.Tables) + "\n") << c.Script;
    }

    // A command holds the first statement of its text only.
    auto connection = Db->Connect();
    std::vector<int> rows;
    // Collects each row it is given, so a second result would appear as an extra element; the
    // expected {1} shows that "select 2" was not run.
    RowHandler handler([&](const Data::Record& row) { rows.push_back(row.GetInt32(0)); });
    ASSERT_TRUE(connection->CreateCommand("select 1; select 2")->Execute(handler).IsSuccess());
    EXPECT_EQ(rows, std::vector<int>{1});
}

// A set of named commands for the registry cases.
class NamedSet : public Data::CommandSet {
public:
    // The name is kept as a pointer, so the text must outlive the set; string literals do. The
    // commands are a vector of pairs and are therefore registered in the order given.
    NamedSet(const char* name, std::vector<std::pair<std::string, std::string>> commands)
        : Name(name), Commands(std::move(commands)) {}
    const char* GetName() override { return Name; }
    void Register(Data::CommandRegistry& registry) override {
        // Counted so that a test can tell whether adding the same set twice registers its commands
        // twice.
        ++Registrations;
        for (const auto& [name, sql] : Commands)
            registry.AddCommand(name, sql);
    }
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Commands;
    int Registrations = 0;
};

TEST_F(SqliteDatabaseTest, RegistryLookupsFollowOwnCommandsThenSelectedSetsThenTheRest) {
    struct Case {
        const char* What;
        std::function<void(Data::CommandRegistry&)> Setup;
        const char* Name;
        std::string Expected;  // the SQL found, or the error message
    };
    NamedSet setA("A", {{"Q", "select 'A'"}, {"OnlyA", "select 'only A'"}});
    NamedSet setB("B", {{"Q", "select 'B'"}});
    // Adding a set also selects it, so the cases that need an unselected set call ClearSelection
    // afterwards. Both sets define Q with different SQL, so the text found tells which one
    // answered; OnlyA exists in set A alone and shows that unselected sets are still searched.
    const Case cases[] = {
        {"first definition stays",
         [](auto& r) {
             r.AddCommand("Q", "select 1");
             r.AddCommand("Q", "select 2");
         },
         "Q", "select 1"},
        {"empty definition is replaced",
         [](auto& r) {
             r.AddCommand("Q", "");
             r.AddCommand("Q", "select 2");
         },
         "Q", "select 2"},
        {"own command before a selected set",
         [&](auto& r) {
             r.AddCommandSet(setA);
             r.AddCommand("Q", "select 'own'");
         },
         "Q", "select 'own'"},
        {"selected set before the others",
         [&](auto& r) {
             r.AddCommandSet(setB);
             r.AddCommandSet(setA);
             r.ClearSelection();
             r.SelectSet("A");
         },
         "Q", "select 'A'"},
        {"selection moves",
         [&](auto& r) {
             r.AddCommandSet(setA);
             r.AddCommandSet(setB);
             r.ClearSelection();
             r.SelectSet("B");
         },
         "Q", "select 'B'"},
        {"unselected sets are still asked",
         [&](auto& r) {
             r.AddCommandSet(setA);
             r.ClearSelection();
         },
         "OnlyA", "select 'only A'"},
        {"a failed definition leaves the name to the sets",
         [&](auto& r) {
             r.AddCommandSet(setB);
             // The statement is compiled when the command is added, so the syntax error, SQLite
             // code 1, appears here. The failed entry must not hide the Q of the set.
             EXPECT_EQ(Thrown([&] { r.AddCommand("Q", "selec 1"); }).GetCode(), 1u);
         },
         "Q", "select 'B'"},
        {"unknown command", [](auto&) {}, "Nope", "Command definition 'Nope' not found."},
        {"unknown set",
         [&](auto& r) {
             r.AddCommandSet(setA);
             r.ClearSelection();
             const Common::Error error = Thrown([&] { r.SelectSet("Nope"); });
             EXPECT_EQ(Chain(error), (Records{{0x01290000, "Set 'Nope' not found."}}));
             EXPECT_EQ(DbTest::TraceLevelOf(error), 1u);
             r.AddCommandSet(setB);  // selected; A must have stayed unselected
         },
         "Q", "select 'B'"},
    };
    for (const Case& c : cases) {
        // A new connection brings a registry of its own, so the definitions and the selection of
        // one case do not reach the next.
        auto connection = Db->Connect();
        Data::CommandRegistry& registry = connection->GetCommandRegistry();
        c.Setup(registry);
        std::string found;
        // Either the SQL or the error message ends up in found, so one column of the table serves
        // both outcomes.
        const Common::Error error = Thrown([&] { found = SqlOf(registry.GetCommand(c.Name)); });
        if (!error.IsSuccess()) {
            EXPECT_EQ(error.GetCode(), 0x01290000u) << c.What;
            EXPECT_EQ(DbTest::TraceLevelOf(error), 1u) << c.What;
            found = Common::ToUtf8(error.GetMessage());
            // For an unknown name GetCommand throws while FindCommand returns null; for a known
            // one both must give the same command object.
            EXPECT_EQ(registry.FindCommand(c.Name), nullptr) << c.What;
        } else {
            EXPECT_EQ(registry.FindCommand(c.Name), registry.GetCommand(c.Name)) << c.What;
        }
        EXPECT_EQ(found, c.Expected) << c.What;
    }

    // A set is registered once per registry; both additions share its child.
    auto connection = Db->Connect();
    NamedSet once("once", {{"X", "select 1"}});
    const int before = once.Registrations;
    auto first = connection->GetCommandRegistry().AddCommandSet(once);
    auto second = connection->GetCommandRegistry().AddCommandSet(once);
    EXPECT_EQ(first, second);
    EXPECT_EQ(once.Registrations, before + 1);
    EXPECT_EQ(connection->GetCommandRegistry().SelectSet("once"), first);
}

TEST_F(SqliteDatabaseTest, ACommandSetReachesOnlyConnectionsMadeAfterIt) {
    auto before = Db->Connect();
    Db->AddCommandSet(std::make_shared<NamedSet>(
        "late", std::vector<std::pair<std::string, std::string>>{{"Late", "select 'late'"}}));
    auto after = Db->Connect();
    EXPECT_EQ(before->GetCommandRegistry().FindCommand("Late"), nullptr);
    EXPECT_EQ(SqlOf(after->GetCommandRegistry().GetCommand("Late")), "select 'late'");
    // The built-in commands stay available next to the sets added to the database.
    EXPECT_EQ(SqlOf(after->GetCommandRegistry().GetCommand("BEGIN")), "BEGIN TRANSACTION");
}

// These two ignore their arguments and differ in the answer alone, so a result shows which
// callback SQLite called.
void ReturnsOne(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_int(context, 1); }
void ReturnsTwo(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_int(context, 2); }

TEST_F(SqliteDatabaseTest, FunctionsAnswerOnEveryConnectionWithoutExpiringCachedStatements) {
    // Declared before the cache built over it, so it is destroyed after the cache.
    Data::Sqlite::Database inner(Common::FromUtf8(Path), true);
    auto cache = std::make_unique<Data::DatabaseCache>(inner);
    Data::Sqlite::ExtensionsCollection extensions(std::move(cache));
    extensions.AddFunction("f", &ReturnsOne);
    extensions.AddFunction("f", &ReturnsTwo);  // the later callback replaces the earlier
    extensions.AddFunction("g", &ReturnsOne);

    // The connection is given up at the end of each round, so later rounds can meet one that was
    // used before. Defining a function anew on it could make SQLite recompile its prepared
    // statements, and the count for BEGIN would then leave 0.
    for (int round = 0; round < 10; ++round) {
        auto connection = extensions.Connect();
        auto begin = connection->GetCommandRegistry().GetCommand("BEGIN");
        ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
        ASSERT_TRUE(connection->Commit().IsSuccess());
        EXPECT_EQ(Reprepares(begin), 0) << "round " << round;
        int answer = 0;
        // Packs both answers into one number: f gives 2 and g gives 1, so 2 * 10 + 1 = 21. Had the
        // earlier callback for f stayed, it would be 11.
        RowHandler handler(
            [&](const Data::Record& row) { answer = row.GetInt32(0) * 10 + row.GetInt32(1); });
        ASSERT_TRUE(connection->CreateCommand("select f(0), g(0)")->Execute(handler).IsSuccess());
        EXPECT_EQ(answer, 21) << "round " << round;
    }
    // A second connection at once is a new one and has them too.
    auto first = extensions.Connect();
    // The first connection is still held, so it cannot be handed out again, and the different
    // native handles confirm that.
    auto second = extensions.Connect();
    EXPECT_NE(first->GetNativeHandle(), second->GetNativeHandle());
    int answer = 0;
    RowHandler handler([&](const Data::Record& row) { answer = row.GetInt32(0); });
    ASSERT_TRUE(second->CreateCommand("select f(1)")->Execute(handler).IsSuccess());
    EXPECT_EQ(answer, 2);
}

// An SQLite authorizer that refuses ANALYZE and allows all else, so the refresh fails while
// ordinary statements and commits still work.
int DenyAnalyze(void*, int action, const char*, const char*, const char*, const char*) {
    return action == SQLITE_ANALYZE ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(SqliteDatabaseTest, StatisticsAreRefreshedAfterEveryHundredThousandthCommit) {
    Data::Sqlite::AnalyzingDatabase analyzing(
        std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(Path), true));
    // ANALYZE creates the table sqlite_stat1, so the count is 1 once statistics have been gathered
    // and 0 before.
    const std::string hasStatistics =
        "select count(*) from sqlite_master where name = 'sqlite_stat1'";
    auto commitTimes = [](Data::Connection& connection, int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(connection.BeginTransaction().IsSuccess());
            ASSERT_TRUE(connection.Commit().IsSuccess()) << "commit " << i;
        }
    };
    {
        // A refresh that fails does not turn the stored commit into a failure.
        auto denied = analyzing.Connect();
        Run(*denied, "create table t(x integer); create index tx on t(x);");
        Run(*denied, "insert into t values(1)");
        sqlite3_set_authorizer(static_cast<sqlite3*>(denied->GetNativeHandle()), &DenyAnalyze,
                               nullptr);
        // Stops one short, so the transaction that inserts 2 ends with the 100,000th commit, the
        // one that triggers the refused refresh. Both rows must be stored, with no statistics.
        commitTimes(*denied, 99999);
        ASSERT_TRUE(denied->BeginTransaction().IsSuccess());
        Run(*denied, "insert into t values(2)");
        EXPECT_TRUE(denied->Commit().IsSuccess());
        EXPECT_EQ(DbTest::Sqlite3(Path, "select count(*) from t; " + hasStatistics), "2\n0\n");
    }
    auto connection = analyzing.Connect();
    // A 100,000th commit that fails runs no analyze and still starts the count again.
    commitTimes(*connection, 99999);
    EXPECT_EQ(connection->Commit().GetCode(), 0x01290004u);  // no transaction is open
    EXPECT_EQ(DbTest::Sqlite3(Path, hasStatistics), "0\n");
    // Had the failed commit not restarted the count, one of these 99,999 would already have run
    // the refresh. The count stands at 99,999 here, and the single commit after the check
    // completes it.
    commitTimes(*connection, 99999);
    EXPECT_EQ(DbTest::Sqlite3(Path, hasStatistics), "0\n");
    commitTimes(*connection, 1);
    EXPECT_EQ(DbTest::Sqlite3(Path, hasStatistics), "1\n");
}

}  // namespace

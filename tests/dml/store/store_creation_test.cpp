#include "dml/store/store_creation.h"

#include "db/data_connection.h"
#include "db/postgresql/connection.h"
#include "dml/api/object_key.h"
#include "dml/api/object_store.h"
#include "dml/api/store_helpers.h"
#include "dml/store/decorated_object_store.h"
#include "dml/store/object_store_batch.h"
#include "dml/store/time_stamp_store.h"
#include "common/error_text.h"
#include "support/postgres.h"
#include "support/run_command.h"
#include "support/sqlite_lock_wait.h"
#include "support/temp_dir.h"
#include "por/utilities/unit_equality.h"
#include "store_test_support.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using TestSupport::RunCommand;
using TestSupport::ShellQuote;

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The stores over an SQLite file whose lock another program may hold: the relational rows and
// the tuple store, each with the query that counts the boxes written.
struct LockedStore {
    const char* File;
    const char* Store;  // {0}: the file's path
    const char* Count;
};
const LockedStore LockedStores[] = {
    {"cms.db",
     "rel-sqlite://{0}#path_to_script=s.sql#schema=table_name;boxes;;;Box;;.ID;;;"
     ".ID:Guid:id:0;.Name:String:name:0",
     "SELECT count(*) FROM boxes WHERE name = 'box'"},
    {"dml.db3", "sqlite-v2://{0}", "SELECT count(*) FROM Subject"},
};

Por::Unit Box(uint32_t n) {
    using namespace PorTest;
    return Por::Unit(WithTrait(
        Comp("ID", WithTrait(WithTrait(Guid(n), "PrimaryKey", Nil()), "Type", Str(u"Box")),
             "Name", Str(u"box")),
        "Is", Str(u"Box")));
}

class StoreCreation : public TestSupport::TempDirTest {
protected:
    std::unique_ptr<Dml::ObjectStoreType> Create(const std::string& text) {
        return Repository->CreateObjectStoreType(Common::FromUtf8(text),
                                                 Common::FromUtf8(Dir.Path()));
    }
    std::string Info(const std::string& file) {
        return RunCommand("sqlite3 " + ShellQuote(file) +
                          " \"SELECT Key,Value FROM Info ORDER BY Key\"");
    }
    // The store over the file, its script written first (the statements after those that
    // make the table of boxes, when given).
    std::unique_ptr<Dml::ObjectStore> Open(const LockedStore& tried,
                                           const std::string& more = "") {
        Dir.Write("s.sql", "CREATE TABLE IF NOT EXISTS boxes(_oid_ TEXT, _raw_data_ BLOB, "
                           "_stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT);" + more);
        std::string text = tried.Store;
        text.replace(text.find("{0}"), 3, Dir.File(tried.File));
        return Create(text)->CreateObjectStore(*Patterns, "");
    }
    std::string CountBoxes(const LockedStore& tried) {
        return RunCommand("sqlite3 " + ShellQuote(Dir.File(tried.File)) + " \"" + tried.Count +
                          "\"");
    }
    std::unique_ptr<Dml::ProtocolsRepository> Repository = Dml::CreateStaticProtocolsRepository();
    std::unique_ptr<Dml::PatternFactory> Patterns = Dml::CreateUnitMatchPatternFactory();
};

TEST_F(StoreCreation, SqliteRowsCreateTheirFileWithItsServiceRows) {
    struct Case {
        const char* Protocol;
        const char* Info;
    };
    const Case cases[] = {
        {"sqlite-v2", "personal_filter_applied|0\nprotocol|sqlite-v2\nversion|20000\n"},
        {"large-sqlite-v2", "personal_filter_applied|0\nprotocol|large-sqlite-v2\nversion|21000\n"},
        {"sqlite-v1", "personal_filter_applied|1\nprotocol|sqlite-v1\nversion|10000\n"},
        {"external-sql", "personal_filter_applied|1\nprotocol|sqlite-v1\nversion|10000\n"},
        {"rel-mssql", "personal_filter_applied|1\nprotocol|sqlite-v1\nversion|10000\n"},
        {"filteredv1", "personal_filter_applied|1\nprotocol|filteredv1\nversion|15000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Protocol);
        const std::string file = Dir.File(std::string(c.Protocol) + "/a/dml.db3");
        auto type = Create(std::string(c.Protocol) + "://" + file);
        ASSERT_TRUE(type);
        auto store = type->CreateObjectStore(*Patterns, "");
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
        ASSERT_TRUE(transaction->CreateObject(StoreTest::Object(1, u"a"), nullptr).IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
        EXPECT_EQ(Info(file), c.Info);
    }
    // A bare path given straight to the repository is the v1 row.
    const std::string bare = Dir.File("bare.db3");
    ASSERT_TRUE(Create(bare));
    EXPECT_EQ(Info(bare), "personal_filter_applied|0\nprotocol|sqlite-v1\nversion|10000\n");
}

TEST_F(StoreCreation, UnknownProtocolsCreateNothing) {
    for (const char* protocol : {"sqlite-v2x", "postgres", "SQLite-v2", "sqlite"}) {
        SCOPED_TRACE(protocol);
        const std::string file = Dir.File(std::string(protocol) + "/dml.db3");
        Dml::ParsedConnectionString parsed;
        EXPECT_FALSE(Create(std::string(protocol) + "://" + file + "#host=127.0.0.1"));
        parsed.Protocol = Common::FromUtf8(protocol);
        parsed.DatabaseLocation = Common::FromUtf8(file);
        EXPECT_FALSE(Repository->CreateStoreDatabase(parsed, u""));
        EXPECT_FALSE(Exists(file));
        EXPECT_FALSE(Exists(Dir.File(protocol)));
    }
}

TEST_F(StoreCreation, StorelessRowsAndTheirFailures) {
    EXPECT_TRUE(Create("in-memory://"));
    EXPECT_TRUE(Create("message-queue://"));

    // A relational SQLite store without its schema fails before the file is made.
    const std::string file = Dir.File("rel/dml.db3");
    try {
        Create("rel-sqlite://" + file + "#path_to_script=x.sql");
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x01290005u) << Common::ToUtf8(error.GetMessage());
    }
    EXPECT_FALSE(Exists(file));

    Dml::ParsedConnectionString memory;
    memory.Protocol = u"in-memory";
    try {
        Repository->CreateStoreDatabase(memory, u"");
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00FC0001u);
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()),
                  "Trying to call CreateStoreDatabase for InMemoryProtocol.");
    }

    // The plain database of the SQLite rows opens the file as it is, without configuring it.
    Dml::ParsedConnectionString plain;
    plain.Protocol = u"rel-sqlite";
    plain.DatabaseLocation = Common::FromUtf8(Dir.File("plain.db3"));
    auto database = Repository->CreateStoreDatabase(plain, u"");
    ASSERT_TRUE(database);
    auto connection = database->Connect();
    EXPECT_TRUE(connection->CreateCommand("CREATE TABLE t (x)")->Execute().IsSuccess());
}

// The error and its causes, outermost first.
std::string Chain(Common::Error error) {
    std::string out;
    for (; !error.IsSuccess(); error = error.GetSubError())
        out += (out.empty() ? "" : " <- ") + Common::ToUtf8(error.GetMessage());
    return out;
}

// A relational core of three tables, each holding objects "a" and "b" of its class; the "b" of
// one table is then stamped as the case says (the others hold 1 to 6, prey the lowest). Whichever
// table that is, the standard chain opened over the core stamps its next creation (a prey) after
// the highest usable stamp of every table; a table holding the highest usable stamp leaves none
// to issue, and the creation fails. open makes the store type over the script of the tables
// (postgres: of PostgreSQL's column types); sql runs in its database.
void RunStampsOverSeveralTables(
    const std::function<std::unique_ptr<Dml::ObjectStoreType>(const std::string&)>& open,
    const std::function<std::string(const std::string&)>& sql, bool postgres) {
    using namespace PorTest;
    const std::vector<std::string> tables = {"prey", "killer", "looter"};
    const auto object = [](const std::string& table, uint32_t n, const char16_t* name) {
        const Common::String type = u"Test::" + Common::FromUtf8(table);
        return Por::Unit(WithTrait(
            Comp("ID",
                 WithTrait(WithTrait(Guid(n), "PrimaryKey", Nil()), "Type", Str(type.c_str())),
                 "Name", Str(name)),
            "Is", Str(type.c_str())));
    };
    std::string script;
    for (const std::string& table : tables)
        script += "CREATE TABLE IF NOT EXISTS " + table +
                  (postgres ? "(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, "
                              "id uuid, name text);"
                            : "(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, _source_ TEXT, "
                              "id TEXT, name TEXT);");
    for (const std::string& holder : tables)
        for (const int64_t stamp :
             {int64_t{7}, Dml::HighestUsableStamp, Dml::HighestUsableStamp + 1}) {
            SCOPED_TRACE(holder + " holds " + std::to_string(stamp));
            std::unique_ptr<Dml::ObjectStoreType> type;
            try {
                type = open(script);
            } catch (const Common::Error& error) {
                FAIL() << Chain(error);
            }
            ASSERT_TRUE(type);
            for (const std::string& table : tables)
                sql("DELETE FROM " + table);
            std::unique_ptr<Dml::PatternFactory> patterns = Dml::CreateUnitMatchPatternFactory();
            {
                std::unique_ptr<Dml::ObjectStore> store = type->CreateObjectStore(*patterns, "");
                std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
                ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
                uint32_t n = 0;
                for (const std::string& table : tables)
                    for (const char16_t* name : {u"a", u"b"}) {
                        const Common::Error error =
                            transaction->CreateObject(object(table, ++n, name), nullptr);
                        ASSERT_TRUE(error.IsSuccess()) << Chain(error);
                    }
                ASSERT_TRUE(transaction->Commit().IsSuccess());
            }
            int64_t given = 0;
            int64_t highest = 0;
            for (const std::string& table : tables)
                for (const char* name : {"a", "b"}) {
                    const int64_t held = table == holder && name[0] == 'b' ? stamp : ++given;
                    if (held <= Dml::HighestUsableStamp)
                        highest = std::max(highest, held);
                    sql("UPDATE " + table + " SET _stamp_ = " + std::to_string(held) +
                        " WHERE name = '" + name + "'");
                }
            std::unique_ptr<Dml::ObjectStore> chain;
            try {
                chain = Dml::CreateDecoratedObjectStore(type->CreateObjectStore(*patterns, ""));
            } catch (const Common::Error& error) {
                FAIL() << Common::ToUtf8(error.GetMessage());
            }
            std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
            ASSERT_TRUE(chain->BeginTransaction(transaction).IsSuccess());
            Common::Error created;
            try {
                created = transaction->CreateObject(object("prey", 50, u"c"), nullptr);
            } catch (const Common::Error& error) {
                created = error;
            }
            if (highest == Dml::HighestUsableStamp) {
                EXPECT_TRUE(Dml::IsNoTimeStampLeft(created))
                    << Common::ToUtf8(created.GetMessage());
                continue;
            }
            ASSERT_TRUE(created.IsSuccess()) << Common::ToUtf8(created.GetMessage());
            ASSERT_TRUE(transaction->Commit().IsSuccess());
            EXPECT_EQ(sql("SELECT _stamp_ FROM prey WHERE name = 'c'"),
                      std::to_string(highest + 1) + "\n");
        }
}

TEST_F(StoreCreation, AChainOverSeveralTablesStampsAfterTheHighestOfEveryTable) {
    int cases = 0;
    std::string file;
    RunStampsOverSeveralTables(
        [&](const std::string& script) {
            const std::string name = "tables" + std::to_string(++cases);
            file = Dir.File(name + ".db");
            Dir.Write(name + ".sql", script);
            std::string text = "rel-sqlite://" + file + "#path_to_script=" + name + ".sql";
            for (const char* table : {"prey", "killer", "looter"})
                text += std::string("#schema=table_name;") + table + ";;;Test::" + table +
                        ";;.ID;;;.ID:Guid:id:0;.Name:String:name:0";
            return Create(text);
        },
        [&](const std::string& sql) {
            return RunCommand("sqlite3 " + ShellQuote(file) + " \"" + sql + "\"");
        },
        false);
}

// The thread sleeps in a system call (SQLite's busy handler waits so for a lock).
bool ThreadSleeps(pid_t thread) {
    const std::string call = TestSupport::TempDir::Read("/proc/self/task/" +
                                                        std::to_string(thread) + "/syscall");
    return call.starts_with("230 ") || call.starts_with("35 ");
}

// Another program's momentary write lock on a store's SQLite file is waited out by a batch that
// writes, as the connection's busy timeout waits out any lock, although the batch reads the
// stored copies before it writes (a reader cannot wait to become the writer): the batch is seen
// waiting while the lock is held, and its writes succeed once the lock is released.
TEST_F(StoreCreation, AWriteWaitsOutAnotherProgramsMomentaryLock) {
    for (const LockedStore& tried : LockedStores) {
        SCOPED_TRACE(tried.Store);
        const std::string file = Dir.File(tried.File);
        auto store = Open(tried);
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::atomic<pid_t> thread{0};
        std::atomic<bool> ended{false};
        Common::Error written;
        std::thread writer([&] {
            thread = static_cast<pid_t>(::syscall(SYS_gettid));
            Dml::ObjectStoreOperations operations{Dml::MakeStoreOrUpdateOperation(Box(7)),
                                                  Dml::MakeStoreOrUpdateOperation(Box(8))};
            written = Dml::ExecuteObjectStoreBatch(operations, *store);
            ended = true;
        });
        while (!ended && (thread == 0 || !ThreadSleeps(thread)))
            std::this_thread::yield();
        const bool waited = !ended;
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        writer.join();
        EXPECT_TRUE(waited);
        EXPECT_TRUE(written.IsSuccess()) << Common::ToUtf8(Common::ErrorToText16(written));
        EXPECT_EQ(CountBoxes(tried), "2\n");
    }
}

// A relational core's script that writes at every opening (a row into a log table) meets
// another program's momentary write lock where SQLite cannot wait for it (the script's
// transaction has read before it writes): the opening is seen waiting while the lock is held
// and opens once it is released. A lock held past the whole wait fails the opening ("database is
// locked") after that one wait, and the script's rows stay as they were.
TEST_F(StoreCreation, AnOpeningWhoseScriptWritesWaitsOutAMomentaryLock) {
    const LockedStore& tried = LockedStores[0];
    const std::string logs = "CREATE TABLE IF NOT EXISTS log(at); INSERT INTO log VALUES (1);";
    const auto countLogs = [&] {
        return RunCommand("sqlite3 " + ShellQuote(Dir.File(tried.File)) +
                          " \"SELECT count(*) FROM log\"");
    };
    ASSERT_TRUE(Open(tried, logs));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Dir.File(tried.File).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<pid_t> thread{0};
    std::atomic<bool> ended{false};
    std::string failure;
    std::thread opener([&] {
        thread = static_cast<pid_t>(::syscall(SYS_gettid));
        try {
            Open(tried, logs);
        } catch (const Common::Error& error) {
            failure = Common::ToUtf8(Common::ErrorToText16(error));
        }
        ended = true;
    });
    while (!ended && (thread == 0 || !ThreadSleeps(thread)))
        std::this_thread::yield();
    const bool waited = !ended;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    opener.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(countLogs(), "2\n");

    const TestSupport::ShortSqliteLockWait wait(100);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        Open(tried, logs);
        ADD_FAILURE() << "opened under a lock held past the wait";
    } catch (const Common::Error& error) {
        EXPECT_NE(Common::ToUtf8(Common::ErrorToText16(error)).find("database is locked"),
                  std::string::npos)
            << Common::ToUtf8(Common::ErrorToText16(error));
    }
    EXPECT_EQ(wait.CountWholeWaits(), 1u);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(countLogs(), "2\n");
}

// A lock another program holds on a store's SQLite file past the whole wait (a hung program, a
// transaction left open) is waited out by the first write that meets it; the writes after it (a
// run's next objects, each written alone) fail at once, each with its own error, instead of each
// waiting the whole bound again. Once the lock is released the next write is written.
TEST_F(StoreCreation, WritesAfterALockHeldPastTheWaitFailAtOnceUntilItIsReleased) {
    for (const LockedStore& tried : LockedStores) {
        SCOPED_TRACE(tried.Store);
        const std::string file = Dir.File(tried.File);
        auto store = Open(tried);
        const TestSupport::ShortSqliteLockWait wait(100);
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        for (uint32_t n = 1; n <= 3; ++n) {
            Dml::ObjectStoreOperations operations{Dml::MakeStoreOrUpdateOperation(Box(n))};
            const Common::Error failed = Dml::ExecuteObjectStoreBatch(operations, *store);
            EXPECT_NE(Common::ToUtf8(Common::ErrorToText16(failed)).find("database is locked"),
                      std::string::npos)
                << n << ": " << Common::ToUtf8(Common::ErrorToText16(failed));
        }
        EXPECT_EQ(wait.CountWholeWaits(), 1u);
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        Dml::ObjectStoreOperations operations{Dml::MakeStoreOrUpdateOperation(Box(4))};
        const Common::Error written = Dml::ExecuteObjectStoreBatch(operations, *store);
        EXPECT_TRUE(written.IsSuccess()) << Common::ToUtf8(Common::ErrorToText16(written));
        EXPECT_EQ(CountBoxes(tried), "1\n");
    }
}

class PgStoreCreation : public TestSupport::PostgresTest {
protected:
    std::string Parameter(const std::string& name) {
        const std::string& text = ConnectionString();
        const size_t at = text.find(name + "=");
        if (at == std::string::npos)
            return "";
        const size_t end = text.find(' ', at);
        return text.substr(at + name.size() + 1,
                           end == std::string::npos ? end : end - at - name.size() - 1);
    }
    std::unique_ptr<Dml::ProtocolsRepository> Repository = Dml::CreateStaticProtocolsRepository();
    std::unique_ptr<Dml::PatternFactory> Patterns = Dml::CreateUnitMatchPatternFactory();
};

TEST_F(PgStoreCreation, PostgresqlRowsOpenTheServerDatabase) {
    const std::string password = "pw#with=sharp";
    const std::string role = CreatePasswordRole("o3store", password);
    // Installing the schema functions locks pg_proc, which takes a superuser.
    Psql("ALTER ROLE " + role + " SUPERUSER");
    for (const char* protocol : {"postgresql", "postgresqlx"}) {
        SCOPED_TRACE(protocol);
        const std::string text = std::string(protocol) + "://" + Database() + "#host=" + Host() +
                                 "#port=" + Port() + "#user=" + role + "#password={" + password +
                                 "}";
        std::unique_ptr<Dml::ObjectStoreType> type;
        try {
            type = Repository->CreateObjectStoreType(Common::FromUtf8(text), u"");
        } catch (const Common::Error& error) {
            FAIL() << Common::ToUtf8(error.GetMessage()) << " / "
                   << Common::ToUtf8(error.GetSubError().GetMessage());
        }
        ASSERT_TRUE(type);
        auto store = type->CreateObjectStore(*Patterns, "");
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
        const Common::Error created = transaction->CreateObject(
            StoreTest::Object(std::string(protocol).size() - 9, u"a"), nullptr);
        ASSERT_TRUE(created.IsSuccess()) << Common::ToUtf8(created.GetMessage());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    EXPECT_EQ(Psql("SELECT Key, Value FROM Info WHERE Key IN ('protocol','version') ORDER BY Key"),
              "protocol|postgresql\nversion|20000\n");

    // An unreachable server: libpq's reason, never the password.
    const std::string closed = "postgresql://" + Database() +
                               "#host=127.0.0.1#port=1#user=" + role + "#password={" + password +
                               "}";
    // One attempt without a pause: the thirty attempts of a real open only make the test slow.
    const auto saved = CMSDB::PostgreSQL::Detail::GetOpenSettings();
    CMSDB::PostgreSQL::Detail::SetOpenSettings({1, 0, 0});
    struct RestoreOpenSettings {
        CMSDB::PostgreSQL::Detail::OpenSettings Saved;
        ~RestoreOpenSettings() { CMSDB::PostgreSQL::Detail::SetOpenSettings(Saved); }
    } restore{saved};
    try {
        Repository->CreateObjectStoreType(Common::FromUtf8(closed), u"");
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        std::string chain;
        for (Common::Error e = error; !e.IsSuccess(); e = e.GetSubError())
            chain += Common::ToUtf8(e.GetMessage()) + "\n";
        EXPECT_NE(chain.find("onnect"), std::string::npos) << chain;
        EXPECT_EQ(chain.find(password), std::string::npos) << chain;
        EXPECT_EQ(chain.find("with=sharp"), std::string::npos) << chain;
    }
}

TEST_F(PgStoreCreation, AChainOverSeveralTablesStampsAfterTheHighestOfEveryTable) {
    TestSupport::TempDir dir;
    std::string connection = "rel-postgres://" + Database() + "#host=" + Host() +
                             "#port=" + Port() + "#user=" + Parameter("user");
    if (!Parameter("password").empty())
        connection += "#password={" + Parameter("password") + "}";
    RunStampsOverSeveralTables(
        [&](const std::string& script) {
            dir.Write("tables.sql", script);
            std::string text = connection + "#path_to_script=tables.sql";
            for (const char* table : {"prey", "killer", "looter"})
                text += std::string("#schema=table_name;") + table + ";;;Test::" + table +
                        ";;.ID;;;.ID:Guid:id:0;.Name:String:name:0";
            return Repository->CreateObjectStoreType(Common::FromUtf8(text),
                                                     Common::FromUtf8(dir.Path()));
        },
        [&](const std::string& sql) { return Psql(sql); }, true);
}

// An object of every kind stored in PostgreSQL reads back equal through a new store type.
TEST_F(PgStoreCreation, RoundTripThroughANewStoreType) {
    std::string text = "postgresql://" + Database() + "#host=" + Host() + "#port=" + Port() +
                       "#user=" + Parameter("user");
    if (!Parameter("password").empty())
        text += "#password={" + Parameter("password") + "}";
    using namespace PorTest;
    const Por::Unit object = StoreTest::Object(
        1, u"rich \U0001F600", "Big", Factory().CreateUInt64(UINT64_MAX), "Ratio", Dbl(0.25), "Raw",
        Bytes({0, 1, 0xFF}), "Id", Guid(0x1234, 5, 6, 7), "Nested",
        Comp("Inner", Comp("Leaf", Str(u"x")), "List", Arr(I32(1), Str(u"two"))), "Marked",
        WithTrait(Str(u"v"), "Note", Str(u"trait")));
    {
        auto store = Repository->CreateObjectStoreType(Common::FromUtf8(text), u"")
                         ->CreateObjectStore(*Patterns, "");
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
        ASSERT_TRUE(transaction->CreateObject(object, nullptr).IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    auto store = Repository->CreateObjectStoreType(Common::FromUtf8(text), u"")
                     ->CreateObjectStore(*Patterns, "");
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
    StoreTest::NameCollector read;
    ASSERT_TRUE(transaction->ReadObject(Por::ConstUnit(StoreTest::KeyOf(1)), read).IsSuccess());
    ASSERT_EQ(read.Objects.size(), 1u);
    EXPECT_TRUE(Por::Util::UnitsEqual(object.GetUnit(), read.Objects[0].GetUnit()))
        << Dump(read.Objects[0].GetUnit());
}

}  // namespace

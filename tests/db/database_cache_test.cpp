/*
 * Runs a connection cache and a decorating database against a real SQLite file. The fixture builds
 * an inner database on a temporary path and a cache over it; a test takes proxies with Connect,
 * gives them back by destroying them, and tells a reused connection from a new one by its native
 * handle and the idle count. What was really stored is read from outside with the sqlite3 program.
 * The last test leaves the cache aside and follows one wrapped connection from its decorator to
 * the closing of the file.
 */
#include "db/data_errors.h"
#include "db/database_cache.h"
#include "db/sqlite/sqlite_database.h"

#include "db_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using DbTest::Chain;
using DbTest::ChainRecord;
using DbTest::Thrown;
using Records = std::vector<ChainRecord>;

class DatabaseCacheTest : public TestSupport::TempDirTest {
protected:
    void SetUp() override {
        Path = Dir.File("cached.db");
        Inner = std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(Path), true);
        Cache = std::make_unique<Data::DatabaseCache>(*Inner);
        auto connection = Inner->Connect();
        // Made through Inner and not through Cache, so the setup leaves no idle connection in the
        // cache.
        connection->ExecuteScript("create table t(x integer);");
    }

    // Makes n connections at once and gives them back in order; their handles in that order.
    std::vector<void*> ReleaseMany(size_t n) {
        // All n are held together: one given back early would be handed out again by the next
        // Connect, and the handles would repeat.
        std::vector<std::unique_ptr<Data::Connection>> held;
        std::vector<void*> handles;
        for (size_t i = 0; i < n; ++i) {
            held.push_back(Cache->Connect());
            handles.push_back(held.back()->GetNativeHandle());
        }
        // Resetting by index fixes the order, handles[0] going idle first and handles[n - 1] last;
        // the vector's destructor promises no order.
        for (auto& connection : held)
            connection.reset();
        return handles;
    }

    size_t Idle() { return Data::Detail::GetIdleConnectionCount(*Cache); }

    // Members are destroyed in reverse order, so Cache goes before the Inner it was built on.
    std::string Path;
    std::unique_ptr<Data::Sqlite::Database> Inner;
    std::unique_ptr<Data::DatabaseCache> Cache;
};

TEST_F(DatabaseCacheTest, AGivenBackConnectionIsHandedOutAgainNewestFirst) {
    auto first = Cache->Connect();
    auto second = Cache->Connect();
    void* firstHandle = first->GetNativeHandle();
    ASSERT_NE(firstHandle, second->GetNativeHandle());
    // With second still held, this is the only idle connection; Connect has to take it instead of
    // making a new one, which brings the count back to 0.
    first.reset();
    auto third = Cache->Connect();
    EXPECT_EQ(third->GetNativeHandle(), firstHandle);
    EXPECT_EQ(Idle(), 0u);
}

TEST_F(DatabaseCacheTest, ATrimHalvesMoreThanSixteenIdleConnectionsKeepingTheOldest) {
    const std::vector<void*> handles = ReleaseMany(40);
    Data::Detail::TrimCacheNow(*Cache);
    ASSERT_EQ(Idle(), 20u);
    // The 20 kept are those given back first, the newest of them handed out first.
    std::vector<std::unique_ptr<Data::Connection>> again;
    // The first round expects handles[19], the last handles[0]. Those taken stay held in again, so
    // each Connect has to reach one further back.
    for (size_t i = 0; i < 20; ++i) {
        again.push_back(Cache->Connect());
        EXPECT_EQ(again.back()->GetNativeHandle(), handles[19 - i]) << i;
    }
    // Gives all 20 back; 20 is still more than 16, so the next trim halves once more.
    again.clear();
    Data::Detail::TrimCacheNow(*Cache);
    EXPECT_EQ(Idle(), 10u);

    // An odd count rounds down (17 / 2 = 8), and 16 itself is not yet too many.
    const std::pair<size_t, size_t> cases[] = {{17, 8}, {16, 16}, {0, 0}};
    for (const auto& [before, after] : cases) {
        // A new cache for each case, so that the idle connections of the case before are not
        // counted.
        Cache = std::make_unique<Data::DatabaseCache>(*Inner);
        ReleaseMany(before);
        Data::Detail::TrimCacheNow(*Cache);
        EXPECT_EQ(Idle(), after) << before;
    }
}

TEST_F(DatabaseCacheTest, AConnectionClosedOrLeftInATransactionIsNotHandedOutAsItWas) {
    auto closed = Cache->Connect();
    closed->Close();
    closed.reset();
    EXPECT_EQ(Idle(), 0u);

    auto writing = Cache->Connect();
    void* handle = writing->GetNativeHandle();
    ASSERT_TRUE(writing->BeginTransaction().IsSuccess());
    ASSERT_TRUE(writing->CreateCommand("insert into t values(1)")->Execute().IsSuccess());
    // Given back with its transaction open, the connection is rolled back and kept; the equal
    // handle below shows that it is the same one.
    writing.reset();
    ASSERT_EQ(Idle(), 1u);
    EXPECT_EQ(DbTest::Sqlite3(Path, "select count(*) from t"), "0\n");
    auto next = Cache->Connect();
    EXPECT_EQ(next->GetNativeHandle(), handle);
    EXPECT_TRUE(next->BeginTransaction().IsSuccess());  // no transaction was left open
    EXPECT_TRUE(next->Rollback().IsSuccess());

    // Ended behind the proxy's back, the rollback fails and the connection is dropped.
    ASSERT_TRUE(next->BeginTransaction().IsSuccess());
    // Sent as plain SQL, the commit is not seen by the proxy, which still rolls back on return;
    // SQLite reports an error for a rollback with no transaction active.
    ASSERT_TRUE(next->CreateCommand("commit")->Execute().IsSuccess());
    next.reset();
    EXPECT_EQ(Idle(), 0u);

    auto committed = Cache->Connect();
    ASSERT_TRUE(committed->BeginTransaction().IsSuccess());
    ASSERT_TRUE(committed->CreateCommand("insert into t values(2)")->Execute().IsSuccess());
    ASSERT_TRUE(committed->Commit().IsSuccess());
    committed.reset();
    EXPECT_EQ(Idle(), 1u);
    // Only 2 is there: the row 1 of the abandoned transaction was never stored.
    EXPECT_EQ(DbTest::Sqlite3(Path, "select group_concat(x) from t"), "2\n");
}

TEST_F(DatabaseCacheTest, ScriptsRunOnlyOnTheUnwrappedConnection) {
    const std::string script =
        Dir.Write("script.sql", "create table a(x);\ninsert into a values(7);\n");
    const std::string empty = Dir.Write("empty.sql", "");
    auto proxy = Cache->Connect();

    const Common::Error refused =
        Thrown([&] { Data::ReadTextFile(*proxy, Common::FromUtf8(script)); });
    EXPECT_EQ(Chain(refused),
              (Records{{0x01290000, "Data::Connection::ExecuteScript is not implemented"}}));
    EXPECT_EQ(DbTest::TraceLevelOf(refused), 4u);
    // Success on a proxy that refuses scripts shows that an empty file runs no script at all; the
    // missing file below fails with a code of its own, before the refusal could arise.
    EXPECT_TRUE(Thrown([&] { Data::ReadTextFile(*proxy, Common::FromUtf8(empty)); }).IsSuccess());
    EXPECT_EQ(Thrown([&] {
                  Data::ReadTextFile(*proxy, Common::FromUtf8(Dir.File("missing.sql")));
              }).GetCode(),
              0x025E000Bu);

    // A cast to a reference throws when the type is another, so no null check is needed. The proxy
    // must stay held while unwrapped is in use.
    Data::Connection& unwrapped = dynamic_cast<Data::DelegatingConnection&>(*proxy).GetConnection();
    // A file that yields less than its size runs nothing.
    Data::Detail::LimitNextScriptRead(10);
    const Common::Error shortRead =
        Thrown([&] { Data::ReadTextFile(unwrapped, Common::FromUtf8(script)); });
    EXPECT_EQ(shortRead.GetCode(), 0x00040002u);
    EXPECT_EQ(Common::ToUtf8(shortRead.GetMessage()), "The end of the file has been reached.");
    EXPECT_EQ(DbTest::Sqlite3(Path, "select count(*) from sqlite_master where name = 'a'"), "0\n");

    // The limit held for one read only, so the same file now runs whole.
    Data::ReadTextFile(unwrapped, Common::FromUtf8(script));
    EXPECT_EQ(DbTest::Sqlite3(Path, "select x from a"), "7\n");
}

// Wraps each connection and counts the wrappers that are gone.
class Wrapping : public Data::ConnectionDecorator {
public:
    class Wrapper : public Data::DelegatingConnection {
    public:
        Wrapper(std::unique_ptr<Data::Connection> owned, int& gone)
            : DelegatingConnection(std::move(owned)), Gone(gone) {}
        // The body runs before the base class is destroyed, so the count alone does not show that
        // the wrapped connection is gone; the test checks the file for that.
        ~Wrapper() override { ++Gone; }
        // Refers to the decorator's counter, so the decorator must outlive its wrappers; the test
        // declares it first for that reason.
        int& Gone;
    };
    std::unique_ptr<Data::Connection> Decorate(
        std::unique_ptr<Data::Connection> connection) override {
        return std::make_unique<Wrapper>(std::move(connection), Gone);
    }
    int Gone = 0;
};

TEST_F(DatabaseCacheTest, ADecoratingDatabaseHandsOutWhatItsDecoratorReturns) {
    Wrapping decorator;
    Data::DecoratingDatabase decorating(
        std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(Path), true), decorator);
    EXPECT_EQ(decorating.GetName(), Common::FromUtf8(Path));
    auto connection = decorating.Connect();
    ASSERT_NE(dynamic_cast<Wrapping::Wrapper*>(connection.get()), nullptr);
    ASSERT_TRUE(connection->CreateCommand("insert into t values(3)")->Execute().IsSuccess());
    EXPECT_TRUE(DbTest::FileIsOpen(Path));
    // Both go first, so that a descriptor still open after connection.reset() could not be theirs.
    // The decorating database is still alive then, which shows that it holds no connection open
    // itself.
    Cache.reset();
    Inner.reset();
    connection.reset();
    EXPECT_EQ(decorator.Gone, 1);
    EXPECT_FALSE(DbTest::FileIsOpen(Path));  // the wrapped connection went with its wrapper
}

}  // namespace

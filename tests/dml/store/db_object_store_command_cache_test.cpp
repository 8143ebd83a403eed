/*
 * Tests the tuple-backed store with its command cache on a SQLite file. Some tests write and read
 * through the store and compare the outcome with a store type opened afresh, or with what the
 * sqlite3 tool finds in the file. Others drive CachedCommandsFactory directly on connections of
 * their own and watch the cache and the statements that SQLite holds. Commands are cached by
 * connection handle and text together.
 */
#include "db_object_store_fixture.h"

#include "db/command_delegate.h"
#include "dml/tuple_store/sqlite_tuple_store.h"
#include "support/postgres.h"
#include "support/run_command.h"

#include <sqlite3.h>

namespace DbStoreTest {
namespace {

// Statements prepared and not yet finalized on the connection's handle.
int PreparedOn(Data::Connection& connection) {
    // The cast holds only for SQLite connections, which are the only ones passed here. Given a
    // null statement, sqlite3_next_stmt starts with the connection's first one.
    auto* handle = static_cast<sqlite3*>(connection.GetNativeHandle());
    int count = 0;
    for (sqlite3_stmt* statement = sqlite3_next_stmt(handle, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(handle, statement))
        ++count;
    return count;
}

class CachingSqliteStore : public SqliteStore {
protected:
    // Replaces the base SetUp and does not call Open, so the connections here are not steered and
    // Flags has no effect until a test calls Open itself.
    void SetUp() override {
        auto configuration = std::make_shared<Dml::SqliteConfiguration>(1);
        Type = std::make_unique<Dml::DbObjectStoreType>(
            Dml::OpenConfiguredSqliteDatabase(Common::FromUtf8(Dir.File("s.db3")), configuration),
            configuration, &Dml::CreateDbTupleStore, true, true);
        Store = Type->CreateObjectStore(*Patterns, "");
    }

    std::string Sqlite(const std::string& sql) {
        // Starts as a failure, so a status that was never filled in does not pass the check. The
        // tool runs as a process of its own and therefore sees only what has been committed to the
        // file.
        int status = -1;
        std::string out = TestSupport::RunCommand(
            "sqlite3 " + TestSupport::ShellQuote(Dir.File("s.db3")) + " " +
                TestSupport::ShellQuote(sql),
            &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    // A connection of its own to the store's file.
    std::unique_ptr<Data::Connection> Connect() {
        auto configuration = std::make_shared<Dml::SqliteConfiguration>(1);
        // The fixture keeps the database, so it outlives the connections, which the tests hold in
        // local variables.
        Databases.push_back(Dml::OpenConfiguredSqliteDatabase(
            Common::FromUtf8(Dir.File("s.db3")), configuration));
        return Databases.back()->Connect();
    }

    std::vector<std::unique_ptr<Data::Database>> Databases;
};

TEST_F(CachingSqliteStore, WritesAndReadsAsWithoutTheCache) {
    ASSERT_TRUE(CreateOne(Object(1, u"a", "Size", I32(5))).IsSuccess());
    ASSERT_TRUE(CreateOne(Object(2, u"b")).IsSuccess());
    {
        auto transaction = Begin();
        // The new state has another name and no Size, so this one patch covers both a changed and
        // a removed property.
        const Por::Unit patch = PatchOf(Object(1, u"a", "Size", I32(5)), Object(1, u"c"));
        ASSERT_TRUE(
            transaction->UpdateObject(Por::ConstUnit(KeyOf(1)), patch, nullptr).IsSuccess());
        ASSERT_TRUE(transaction->DeleteObject(Por::ConstUnit(KeyOf(2)), nullptr).IsSuccess());
        ASSERT_TRUE(transaction->CreateObject(Object(3, u"d"), nullptr).IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    {
        auto transaction = Begin();
        EXPECT_EQ(NameOf(Por::ConstUnit(Read(*transaction, KeyOf(1)))), "c");
        EXPECT_FALSE(Read(*transaction, KeyOf(2)).IsValid());
        EXPECT_EQ(NameOf(Por::ConstUnit(Read(*transaction, KeyOf(3)))), "d");
    }
    // A new store type without the cache reads the same file alike.
    Open();
    EXPECT_EQ(NameOf(Por::ConstUnit(Read(KeyOf(1)))), "c");
    EXPECT_FALSE(Read(KeyOf(2)).IsValid());
}

TEST_F(CachingSqliteStore, OneTextOnOneConnectionIsPreparedOnce) {
    std::shared_ptr<Data::Connection> connection = Connect();
    auto cache = std::make_shared<Dml::CommandCache>(Dml::CommandCacheCapacity);
    Dml::CachedCommandsFactory factory(connection, cache);
    // Opening the connection may have left statements of its own, so the checks count from here
    // and not from zero.
    const int before = PreparedOn(*connection);
    std::unique_ptr<Data::Command> first = factory.CreateCommand("SELECT 1");
    std::unique_ptr<Data::Command> second = factory.CreateCommand("SELECT 1");
    // Both commands are alive, yet only one statement was added: the second request was served
    // from the cache. Each can still be executed.
    EXPECT_EQ(PreparedOn(*connection), before + 1);
    EXPECT_TRUE(first->Execute().IsSuccess());
    EXPECT_TRUE(second->Execute().IsSuccess());

    // A second connection sharing the cache prepares its own.
    std::shared_ptr<Data::Connection> other = Connect();
    Dml::CachedCommandsFactory otherFactory(other, cache);
    const int otherBefore = PreparedOn(*other);
    std::unique_ptr<Data::Command> third = otherFactory.CreateCommand("SELECT 1");
    // The text is already cached, but for the other handle. A statement belongs to one connection,
    // so a new one is prepared and the cache holds two entries for one text.
    EXPECT_EQ(PreparedOn(*other), otherBefore + 1);
    EXPECT_EQ(PreparedOn(*connection), before + 1);
    EXPECT_EQ(cache->size(), 2u);
}

TEST_F(CachingSqliteStore, TheLeastRecentlyUsedTextIsEvicted) {
    std::shared_ptr<Data::Connection> connection = Connect();
    void* handle = connection->GetNativeHandle();
    auto text = [](int n) { return "SELECT " + std::to_string(n); };
    auto cached = [&](Dml::CommandCache& cache, int n) {
        return cache.contains(Dml::CommandCacheKey(handle, text(n)));
    };
    struct Case {
        bool touchFirstAgain;
        int evicted;
        int kept;
    };
    // After texts 1 to 10 the cache is full and 1 is the oldest, so 11 pushes out 1 and 2 stays.
    // If 1 is asked for again, the order of use becomes 2, 3, ... 10, 1, so 11 pushes out 2 and 1
    // stays.
    for (const Case& c : {Case{false, 1, 2}, Case{true, 2, 1}}) {
        SCOPED_TRACE(c.touchFirstAgain);
        auto cache = std::make_shared<Dml::CommandCache>(Dml::CommandCacheCapacity);
        Dml::CachedCommandsFactory factory(connection, cache);
        // Taken before the loop, which asks for this text again in its turn, so the early request
        // does not change which text is oldest.
        std::unique_ptr<Data::Command> held = factory.CreateCommand(text(c.evicted));
        for (int n = 1; n <= 10; ++n)
            factory.CreateCommand(text(n));
        if (c.touchFirstAgain)
            factory.CreateCommand(text(1));
        factory.CreateCommand(text(11));
        EXPECT_EQ(cache->size(), 10u);
        EXPECT_FALSE(cached(*cache, c.evicted));
        EXPECT_TRUE(cached(*cache, c.kept));
        EXPECT_TRUE(cached(*cache, 11));
        // An evicted command lives on with the delegate still holding it.
        EXPECT_TRUE(held->Execute().IsSuccess());
    }
}

// Two open transactions run on two connections. A query on a predicate not yet indexed
// registers it with a statement of the same text in both; what the second writes goes with its
// own database transaction, so its rollback undoes all of it and nothing of the first.
TEST_F(CachingSqliteStore, ARollbackUndoesOnlyItsOwnRows) {
    // Covers the rows of the objects and the list of indexed predicates, so a leftover of either
    // kind changes the output.
    const std::string counts = "SELECT count(*) FROM Subject; SELECT count(*) FROM NumericTuple; "
                               "SELECT count(*) FROM IndexedPredicate;";
    // Both begin before either writes, so they are open together. The first commits before the
    // second writes, since SQLite admits one writer at a time.
    auto first = Begin();
    auto second = Begin();
    NameCollector names;
    ASSERT_TRUE(first->CreateObject(Object(1, u"a", "Size", I32(5)), nullptr).IsSuccess());
    ASSERT_TRUE(first->ReadObjects(Specification(Comp("Size", I32(5))), names).IsSuccess());
    ASSERT_TRUE(first->Commit().IsSuccess());
    // Taken between the commit of the first and the first write of the second, so it is the state
    // the rollback has to restore.
    const std::string committed = Sqlite(counts);

    ASSERT_TRUE(second->CreateObject(Object(2, u"b", "Weight", I32(6)), nullptr).IsSuccess());
    ASSERT_TRUE(second->ReadObjects(Specification(Comp("Weight", I32(6))), names).IsSuccess());
    // One collector serves both reads: "a" came from the first transaction's query on Size, and
    // the query on Weight added only "b", which its own transaction had not yet committed.
    EXPECT_EQ(names.Names, "a b");
    ASSERT_TRUE(second->Rollback().IsSuccess());
    EXPECT_EQ(Sqlite(counts), committed);
    EXPECT_EQ(NameOf(Por::ConstUnit(Read(KeyOf(1)))), "a");
    EXPECT_FALSE(Read(KeyOf(2)).IsValid());
}

}  // namespace
}  // namespace DbStoreTest

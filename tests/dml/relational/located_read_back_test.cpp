// The read-back that proves each created object goes straight to the row just written, so that
// its cost does not grow with the table: in SQLite by the row's rowid (the rows the statement
// visits stay the same as the table grows tenfold), in PostgreSQL by the row's ctid (every
// read-back the server received is planned without a sequential scan).
#include "common/guid.h"
#include "db/postgresql/stable_connection.h"
#include "db/sqlite/sqlite_database.h"
#include "dml/api/object_consumers.h"
#include "dml/relational/postgres_configuration.h"
#include "dml/relational/relational_store.h"
#include "por/unit/key_marks.h"
#include "relational_fixture.h"
#include "relational_schemas.h"
#include "support/postgres.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace LocatedReadBackTest {

const char* const Mapping =
    "schema=table_name;big;;;Big;;.ID;;;.ID:Guid:id:0;.Name:String:name:0;.Size:Double:size:0";

Por::Unit ObjectOf(uint8_t number) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Unit object(Por::CompositeUnit);
    Por::Unit key = object.Child(".ID");
    key.Assign(Por::Unit(factory.CreateGuid(RelationalTest::MakeGuid(number))));
    Por::SetTypeTrait(key, Por::Title("Big"));
    object.GetTrait(Por::Title("Is")).AssignText("Big");
    object.Child(".Name").Assign(Por::Unit(factory.CreateString(u"box")));
    object.Child(".Size").Assign(Por::Unit(factory.CreateDouble(1.5)));
    return object;
}

void Create(Dml::ObjectStore& store, uint8_t number) {
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_TRUE(store.BeginTransaction(transaction).IsSuccess());
    const Common::Error error = transaction->CreateObject(ObjectOf(number), nullptr);
    ASSERT_TRUE(error.IsSuccess()) << RelationalTest::Describe(error);
    ASSERT_TRUE(transaction->Commit().IsSuccess());
}

// The most steps a read-back of "big" took on any connection, and the full-scan steps of all.
struct Visits {
    int VmSteps = 0;
    int FullScanSteps = 0;
};
Visits Seen;

int Profile(unsigned, void*, void* statement, void*) {
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    const char* sql = sqlite3_sql(stmt);
    if (sql && std::string(sql).rfind("SELECT big.* FROM big", 0) == 0) {
        const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
        Seen.VmSteps = std::max(Seen.VmSteps, steps);
        Seen.FullScanSteps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
    }
    return 0;
}

int TraceReads(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, Profile, nullptr);
    return SQLITE_OK;
}

class SqliteLocatedReadBack : public TestSupport::TempDirTest {};

TEST_F(SqliteLocatedReadBack, RowsVisitedStayTheSameAsTheTableGrows) {
    const std::string path = Dir.File("big.db");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    const auto fill = [&](int rows) {
        const std::string sql =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(rows) + ") INSERT INTO big(name) SELECT 'other' FROM n;";
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    };
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE big(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, "
                           "_source_ TEXT, _index_ INTEGER, id TEXT, name TEXT, size REAL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    fill(200);
    const auto type = Dml::Relational::CreateRelationalObjectStoreType(
        std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(path), false),
        RelationalTest::Schemas({Mapping}), nullptr);
    const auto patterns = Dml::CreateUnitMatchPatternFactory();
    const auto store = type->CreateObjectStore(*patterns, "");

    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(TraceReads)), SQLITE_OK);
    Seen = Visits();
    Create(*store, 1);
    const Visits small = Seen;
    fill(2000);
    Seen = Visits();
    Create(*store, 2);
    const Visits large = Seen;
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(TraceReads));
    sqlite3_close(raw);

    EXPECT_GT(small.VmSteps, 0);
    EXPECT_EQ(large.VmSteps, small.VmSteps);
    EXPECT_EQ(small.FullScanSteps + large.FullScanSteps, 0);
}

// The statements of "big" that scanned the table, each counted once.
int Scans = 0;

int CountScans(unsigned, void*, void* statement, void*) {
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    const char* sql = sqlite3_sql(stmt);
    if (sql && std::string(sql).rfind("SELECT big.* FROM big", 0) == 0 &&
        sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0) > 0)
        ++Scans;
    return 0;
}

int TraceScans(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, CountScans, nullptr);
    return SQLITE_OK;
}

// A batch reads its objects ahead and then reads each by key, as a copy's store-or-update does:
// in a table without an index on "_oid_", one scan answers the whole batch's reads, not one scan
// per object. What each read answers stays as it was: the stored object, or none.
TEST_F(SqliteLocatedReadBack, ABatchReadsItsObjectsAheadInOneScan) {
    const std::string path = Dir.File("big.db");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE big(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, "
                           "_source_ TEXT, _index_ INTEGER, id TEXT, name TEXT, size REAL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    const auto type = Dml::Relational::CreateRelationalObjectStoreType(
        std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(path), false),
        RelationalTest::Schemas({Mapping}), nullptr);
    const auto patterns = Dml::CreateUnitMatchPatternFactory();
    const auto store = type->CreateObjectStore(*patterns, "");
    // Objects 1 to 5 are stored; the batch holds 1 to 20.
    for (uint8_t number = 1; number <= 5; ++number)
        Create(*store, number);
    std::vector<Por::ConstUnit> batch;
    for (uint8_t number = 1; number <= 20; ++number)
        batch.push_back(ObjectOf(number));

    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(TraceScans)), SQLITE_OK);
    Scans = 0;
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_TRUE(store->BeginTransaction(transaction).IsSuccess());
    transaction->ReadAhead(batch);
    for (uint8_t number = 1; number <= 20; ++number) {
        SCOPED_TRACE(number);
        Dml::SingleObjectConsumer consumer;
        ASSERT_TRUE(transaction->ReadObject(batch[number - 1], consumer).IsSuccess());
        EXPECT_EQ(consumer.GetObject().IsValid(), number <= 5);
        if (number <= 5)
            EXPECT_EQ(consumer.GetObject().Child(".Name").ToUtf8Text(),
                      ObjectOf(number).Child(".Name").ToUtf8Text());
        else
            EXPECT_TRUE(transaction->CreateObject(ObjectOf(number), nullptr).IsSuccess());
    }
    const int reads = Scans;
    // A written object is read from the table again: the read ahead answers no longer.
    Dml::SingleObjectConsumer written;
    ASSERT_TRUE(transaction->ReadObject(batch[19], written).IsSuccess());
    EXPECT_TRUE(written.GetObject().IsValid());
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(TraceScans));
    EXPECT_EQ(reads, 1);
}

class PostgresLocatedReadBack : public TestSupport::PostgresTest {
protected:
    // A rel-postgres store type of the test's database, mapping the table "big".
    std::unique_ptr<Dml::ObjectStoreType> OpenType() {
        const Dml::ParsedConnectionString parsed =
            RelationalTest::RelPostgresConnection(Database(), Host(), Port());
        return Dml::Relational::CreateRelationalObjectStoreType(
            Dml::Relational::PostgreSQL::OpenConfiguredDatabase(parsed, nullptr),
            RelationalTest::Schemas({Mapping}, u"rel-postgres"), nullptr);
    }
};

TEST_F(PostgresLocatedReadBack, EveryReadBackIsPlannedWithoutASequentialScan) {
    int status = 0;
    Psql("CREATE TABLE big(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, "
         "_index_ bigint, id uuid, name text, size double precision); INSERT INTO big(name) "
         "SELECT 'other' FROM generate_series(1, 2000); ANALYZE big;",
         &status);
    ASSERT_EQ(status, 0);
    const auto type = OpenType();
    const auto patterns = Dml::CreateUnitMatchPatternFactory();
    const auto store = type->CreateObjectStore(*patterns, "");
    for (uint8_t number = 1; number <= 3; ++number)
        Create(*store, number);

    // Each read-back the server received, its key parameter given, is explained by the server.
    int reads = 0;
    for (const std::string& statement : Statements()) {
        if (statement.rfind("SELECT big.* FROM big", 0) != 0)
            continue;
        ++reads;
        std::string text = statement;
        const std::string plan = Psql("EXPLAIN " + text, &status);
        ASSERT_EQ(status, 0) << text;
        EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << text << "\n" << plan;
    }
    // Its write gives each row back as stored; each object is read back once, before its
    // transaction commits.
    EXPECT_EQ(reads, 3);
}

// The error and its causes, each message on its own line.
std::string Chain(const Common::Error& error) {
    std::string text;
    for (Common::Error link = error; !link.IsSuccess(); link = link.GetSubError())
        text += Common::ToUtf8(link.GetMessage()) + "\n";
    return text;
}

// A batch (rolled back whole on its first failure) sends its creates into a located table
// together, in one send instead of one round trip each, and proves each as a create sent alone:
// every object is read back once before the commit, and an object the table refuses or does not
// keep is the one the batch's failure names, with nothing of the batch left stored.
TEST_F(PostgresLocatedReadBack, ABatchSendsItsCreatesTogetherAndNamesTheOneRefused) {
    int status = 0;
    Psql("CREATE TABLE big(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, "
         "_index_ bigint, id uuid, name text CHECK (name <> 'refused'), size double precision);"
         "CREATE FUNCTION halve() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "IF NEW.name = 'halved' THEN NEW.size := NEW.size / 2; END IF; RETURN NEW; END $$;"
         "CREATE TRIGGER halve BEFORE INSERT ON big FOR EACH ROW EXECUTE FUNCTION halve();",
         &status);
    ASSERT_EQ(status, 0);
    const auto type = OpenType();
    const auto patterns = Dml::CreateUnitMatchPatternFactory();
    const auto store = type->CreateObjectStore(*patterns, "");
    // Creates objects first..last (object odd named so) as a batch does: the first failure,
    // of a create or the commit, ends it with a rollback.
    const auto batch = [&](uint8_t first, uint8_t last, uint8_t odd, const char16_t* name) {
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        Common::Error error = store->BeginTransaction(transaction);
        if (!error.IsSuccess())
            return error;
        transaction->ExpectWholeRollback();
        for (uint8_t number = first; number <= last && error.IsSuccess(); ++number) {
            Por::Unit object = ObjectOf(number);
            if (number == odd)
                object.Child(".Name").Assign(
                    Por::Unit(Por::GetDefaultUnitFactory()->CreateString(name)));
            error = transaction->CreateObject(object, nullptr);
        }
        if (error.IsSuccess())
            error = transaction->Commit();
        if (!error.IsSuccess())
            transaction->Rollback();
        return error;
    };
    const auto rows = [&] { return Psql("SELECT count(*) FROM big"); };

    using CMSDB::PostgreSQL::Detail::WriteMoment;
    int sends = 0;
    CMSDB::PostgreSQL::Detail::SetWriteSeam([&sends](WriteMoment moment, uint64_t) {
        if (moment == WriteMoment::Send)
            ++sends;
        return false;
    });
    const size_t before = Statements().size();
    const Common::Error stored = batch(1, 12, 0, u"");
    CMSDB::PostgreSQL::Detail::SetWriteSeam({});
    ASSERT_TRUE(stored.IsSuccess()) << Chain(stored);
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(rows(), "12\n");
    int creates = 0;
    int readBacks = 0;
    const std::vector<std::string> statements = Statements();
    for (size_t i = before; i < statements.size(); ++i) {
        creates += statements[i].rfind("INSERT INTO big", 0) == 0;
        readBacks += statements[i].rfind("SELECT big.* FROM big", 0) == 0;
    }
    EXPECT_EQ(creates, 12);
    EXPECT_EQ(readBacks, 1);

    struct Case {
        const char* Why;
        const char16_t* Name;
        const char* Named;  // what the failure says of the third object
    };
    const Case cases[] = {
        {"the table refuses it", u"refused", "Query 'INSERT INTO big"},
        {"a trigger changes it", u"halved", "did not keep property '.Size' of the object of key"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.Why);
        const Common::Error failed = batch(21, 25, 23, one.Name);
        ASSERT_FALSE(failed.IsSuccess());
        const std::string text = Chain(failed);
        EXPECT_NE(text.find(one.Named), std::string::npos) << text;
        const std::string third = Common::GuidToText(RelationalTest::MakeGuid(23));
        EXPECT_NE(text.find(third), std::string::npos) << text;
        for (const uint8_t other : {21, 22, 24, 25})
            EXPECT_EQ(text.find(Common::GuidToText(RelationalTest::MakeGuid(other))),
                      std::string::npos)
                << text;
        EXPECT_EQ(rows(), "12\n");
    }
}

}  // namespace LocatedReadBackTest

/*
 * Checks that a service database configures a connection when it makes it and hands idle ones out
 * again, and that the builtin predicates fill tables with and without an id column. The first test
 * sees this through a configuration that counts its calls and marks the connections; the second
 * reads the file with the sqlite3 command.
 */
#include "dml/tuple_store/service_database.h"

#include "db/service_table.h"
#include "db/sqlite/sqlite_database.h"
#include "dml/tuple_store/builtin_predicates.h"
#include "dml/tuple_store/db_configuration.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// The shell sees the statement in double quotes, so it must not contain double quotes, dollar
// signs or backticks. Error output is merged into the result and shows up in a failed comparison.
std::string Sqlite3(const std::string& path, const std::string& sql) {
    return TestSupport::RunCommand("sqlite3 -batch '" + path + "' \"" + sql + "\" 2>&1");
}

// Counts the connections it prepares and marks each with a temporary table.
class CountingConfiguration final : public Dml::DbConfiguration {
public:
    void Configure(Data::Connection& connection) override {
        ++Configured;
        // A temporary table belongs to one connection and not to the file, so finding it proves
        // that this very connection was configured. Configuring the same connection twice would
        // fail because the table exists.
        Dml::ExecuteSql(connection, "CREATE TEMP TABLE Configured (x)");
    }
    void CreateCommonSchema(Data::Connection&) override {}
    void CreateSchema(Data::Connection&, const Dml::TupleStoreNames&) override {}
    std::unique_ptr<Data::Database> WrapDatabase(std::unique_ptr<Data::Database> d) override {
        return d;
    }
    uint32_t GetVersion() override { return 1; }
    std::string GetProtocolName() override { return "counting"; }
    std::atomic<int> Configured{0};
};

class ServiceDatabaseTest : public TestSupport::TempDirTest {};

TEST_F(ServiceDatabaseTest, NewConnectionsAreConfiguredOnceAndIdleOnesReused) {
    auto configuration = std::make_shared<CountingConfiguration>();
    auto database = Dml::CreateServiceDatabase(
        std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(Dir.File("s.db")), true),
        configuration);
    {
        // Both connections are held at once, so the second cannot reuse the first and the count
        // reaches 2.
        auto first = database->Connect();
        auto second = database->Connect();
        EXPECT_TRUE(Dml::ExecuteExistsQuery(*first, "SELECT 1 FROM temp.sqlite_master"));
        EXPECT_TRUE(Dml::ExecuteExistsQuery(*second, "SELECT 1 FROM temp.sqlite_master"));
        EXPECT_EQ(configuration->Configured, 2);
    }
    // The two earlier connections are idle by now; a count still at 2 shows that one of them was
    // handed out.
    auto again = database->Connect();
    EXPECT_EQ(configuration->Configured, 2);
    EXPECT_EQ(database->GetName(), Common::FromUtf8(Dir.File("s.db")));

    auto plain = Dml::CreateServiceDatabase(
        std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(Dir.File("p.db")), true),
        nullptr);
    // Without a configuration nothing marks the connection, so its temporary schema is empty.
    auto connection = plain->Connect();
    EXPECT_FALSE(Dml::ExecuteExistsQuery(*connection, "SELECT 1 FROM temp.sqlite_master"));
}

TEST_F(ServiceDatabaseTest, BuiltinPredicatesSeedNumberedAndPlainTables) {
    const std::string path = Dir.File("b.db");
    Data::Sqlite::Database database(Common::FromUtf8(path), true);
    auto connection = database.Connect();
    Dml::ExecuteSql(*connection, "CREATE TABLE Numbered (ID BIGINT, Predicate varchar(250))");
    Dml::ExecuteSql(*connection, "CREATE TABLE Plain (Predicate varchar(250))");
    Dml::InsertBuiltinPredicates(*connection, "Numbered", true);
    Dml::InsertBuiltinPredicates(*connection, "Plain", false);
    // There are 41 rows but 40 different names, because .Origin.ParentActivity is listed under
    // both 34 and 41.
    EXPECT_EQ(Sqlite3(path, "SELECT COUNT(*), MIN(ID), MAX(ID) FROM Numbered;"
                            "SELECT COUNT(*), COUNT(DISTINCT Predicate) FROM Plain;"
                            "SELECT ID, Predicate FROM Numbered WHERE ID IN (1, 3, 34, 40, 41);"),
              "41|1|41\n41|40\n1|^Is\n3|.DmlTimeStamp\n34|.Origin.ParentActivity\n40|.AgentID\n"
              "41|.Origin.ParentActivity\n");
    EXPECT_ANY_THROW(Dml::InsertBuiltinPredicates(*connection, "Missing", false));
}

}  // namespace

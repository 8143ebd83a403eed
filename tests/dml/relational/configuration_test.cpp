/*
 * Checks how the SQLite and PostgreSQL relational configurations turn connection-string parameters
 * into scripts run on a database and settings applied to its connections. Each fixture's Open
 * builds a parsed connection string by hand, creates a configuration from it and opens a database
 * with both. The results are then read back from outside, through the sqlite3 or psql command
 * line, or through a fresh connection. Files written to temporary directories serve as the
 * scripts, so a test must write them before it calls Open. Failures are compared as the text
 * DescribeCall gives for the call.
 */
#include "dml/relational/postgres_configuration.h"
#include "dml/relational/sqlite_configuration.h"

#include "db/data_connection.h"
#include "db/service_table.h"
#include "dml/tuple_store/db_configuration.h"
#include "dml/tuples/store_names.h"
#include "relational_fixture.h"
#include "support/postgres.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

using RelationalTest::DescribeCall;

Dml::ParsedConnectionString Parsed(const char16_t* protocol, const std::string& location,
                                   const std::vector<std::string>& parameters) {
    Dml::ParsedConnectionString parsed;
    parsed.Protocol = protocol;
    parsed.DatabaseLocation = Common::FromUtf8(location);
    for (const std::string& parameter : parameters)
        parsed.Parameters.insert(Common::FromUtf8(parameter));
    return parsed;
}

// Column 0 of the first row as a number; -1 without a row.
int64_t Number(Data::Connection& connection, const std::string& sql) {
    // Value doubles as the "nothing read yet" mark: the first row replaces -1 and later rows are
    // then ignored. It suits queries whose answer cannot itself be -1.
    struct Reader : Data::RecordHandler {
        int64_t Value = -1;
        void HandleRecord(const Data::Record& record) override {
            if (Value == -1)
                Value = record.GetInt64(0);
        }
    } reader;
    auto command = connection.CreateCommand(sql);
    const Common::Error error = command->Execute(reader);
    EXPECT_TRUE(error.IsSuccess()) << RelationalTest::Describe(error);
    return reader.Value;
}

// Runs the SQL in a separate sqlite3 process, so it sees only what has reached the file. The shell
// wraps the SQL in double quotes: single quotes inside it are fine, but double quotes, dollar
// signs or backticks would be interpreted. Error output is merged into the result, so a failing
// query shows up in the comparison.
std::string SqliteQuery(const std::string& path, const std::string& sql) {
    return TestSupport::RunCommand("sqlite3 -batch '" + path + "' \"" + sql + "\" 2>&1");
}

class RelSqliteConfigurationTest : public TestSupport::TempDirTest {
protected:
    std::string Database() const { return Dir.File("r.db"); }

    std::unique_ptr<Data::Database> Open(const std::vector<std::string>& parameters) {
        auto configuration =
            Dml::Relational::Sqlite::CreateConfiguration(Parsed(u"rel-sqlite", Database(), parameters));
        return Dml::Relational::Sqlite::OpenConfiguredDatabase(Common::FromUtf8(Database()),
                                                               configuration);
    }
};

TEST_F(RelSqliteConfigurationTest, ScriptsRunInOrderAndEveryConnectionIsConfigured) {
    // Only a.sql creates the table, so b.sql would fail if it ran first, and a second run of a.sql
    // would fail on CREATE TABLE.
    Dir.Write("a.sql", "CREATE TABLE seq(name TEXT);\nINSERT INTO seq VALUES('a');\n");
    Dir.Write("b.sql", "INSERT INTO seq VALUES('b');");
    Dir.Write("empty.sql", "");
    // The parameter set orders and deduplicates the values, as the connection-string parser does.
    auto database = Open({"path_to_script=b.sql", "path_to_script=a.sql", "path_to_script=",
                          "path_to_script=empty.sql", "path_to_script=a.sql", "schema=x"});
    // WAL mode is stored in the database file, which is why another process can see it. The
    // settings checked below belong to a connection and have to be asked of each one.
    EXPECT_EQ(SqliteQuery(Database(), "SELECT group_concat(name) FROM seq; PRAGMA journal_mode;"),
              "a,b\nwal\n");

    // Both connections are held together, so the second cannot be the first one handed out again.
    auto first = database->Connect();
    auto second = database->Connect();
    for (auto* connection : {first.get(), second.get()}) {
        EXPECT_EQ(Number(*connection, "PRAGMA wal_autocheckpoint"), 5000);
        EXPECT_EQ(Number(*connection, "PRAGMA synchronous"), 1);
        // LIKE ignores ASCII case by default in SQLite; 0 here means the configuration made it
        // case sensitive.
        EXPECT_EQ(Number(*connection, "SELECT 'a' LIKE 'A'"), 0);
    }

    // Without a configuration the file opens as it is.
    auto plain = Dml::Relational::Sqlite::OpenConfiguredDatabase(Common::FromUtf8(Dir.File("p.db")),
                                                                 nullptr);
    auto connection = plain->Connect();
    EXPECT_EQ(Dml::ReadNarrowValue(*connection, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(Number(*connection, "SELECT 'a' LIKE 'A'"), 1);
}

TEST_F(RelSqliteConfigurationTest, Failures) {
    Dir.Write("b.sql", "CREATE TABLE b_marker(x);");
    Dir.Write("a_bad.sql", "CREATE TABLE (;");
    // The expected text lists schema=x but not the password, so this also checks that the password
    // stays out of the message.
    EXPECT_EQ(DescribeCall([&] { Open({"schema=x", "password=secret"}); }),
              "0x01290005 Parameter path_to_script was not found. Connection string:\nschema=x");
    EXPECT_NE(DescribeCall([&] { Open({"path_to_script=a_missing.sql", "path_to_script=b.sql"}); }),
              "no error");
    EXPECT_NE(DescribeCall([&] { Open({"path_to_script=a_bad.sql", "path_to_script=b.sql"}); }),
              "no error");
    // Both failing scripts sort before b.sql, so a missing marker table shows that nothing runs
    // after the first failure.
    EXPECT_EQ(SqliteQuery(Database(), "SELECT count(*) FROM sqlite_master WHERE name='b_marker';"),
              "0\n");

    // An empty path_to_script counts as present but names no script, so this opens where the call
    // without the parameter failed.
    auto configuration = Dml::Relational::Sqlite::CreateConfiguration(
        Parsed(u"rel-sqlite", Database(), {"path_to_script="}));
    EXPECT_EQ(configuration->GetVersion(), 10000u);
    EXPECT_EQ(configuration->GetProtocolName(), "rel-sqlite");
    auto database = Dml::Relational::Sqlite::OpenConfiguredDatabase(Common::FromUtf8(Database()),
                                                                    configuration);
    auto connection = database->Connect();
    EXPECT_EQ(DescribeCall([&] {
                  configuration->CreateSchema(*connection, Dml::TupleStoreNames(""));
              }),
              "0x01290016 Relational protocol: operation not supported, not implemented yet");
}

// The user of the tests' server, as its connection string names it.
std::string TestServerUser() {
    const char* admin = std::getenv("MERROWICK_TEST_PG");
    std::istringstream words(admin ? admin : "");
    std::string word;
    // Returns the whole word, prefix included, ready to be passed on as a parameter: "host=h
    // user=u port=1" gives "user=u". An unset variable reads as empty text and gives an empty
    // result.
    while (words >> word)
        if (word.rfind("user=", 0) == 0)
            return word;
    return std::string();
}

class RelPostgresConfigurationTest : public TestSupport::PostgresTest {
protected:
    std::vector<std::string> Server(std::vector<std::string> parameters) const {
        parameters.push_back("host=" + Host());
        parameters.push_back("port=" + Port());
        if (!TestServerUser().empty())
            parameters.push_back(TestServerUser());
        return parameters;
    }

    void Open(const std::vector<std::string>& parameters, const std::string& directory) {
        const auto parsed = Parsed(u"rel-postgres", PostgresTest::Database(), Server(parameters));
        auto configuration =
            Dml::Relational::PostgreSQL::CreateConfiguration(parsed, Common::FromUtf8(directory));
        auto database = Dml::Relational::PostgreSQL::OpenConfiguredDatabase(parsed, configuration);
        auto connection = database->Connect();
        Dml::ExecuteSql(*connection, "SELECT 1");
    }

    // Without tables string_agg yields null, which coalesce turns into empty text, so psql prints
    // just a newline.
    std::string Tables() const {
        return Psql("SELECT coalesce(string_agg(tablename, ',' ORDER BY tablename), '') "
                    "FROM pg_tables WHERE schemaname = 'public'");
    }

    TestSupport::TempDir Home;
    TestSupport::TempDir Other;
};

TEST_F(RelPostgresConfigurationTest, HelpersOfTheHomeRunFirst) {
    // The serial id records the order of the inserts, and s.sql depends on the table made here.
    Home.Write("dml_helpers.sql", "CREATE TABLE seq(id serial, name text);\n"
                                  "INSERT INTO seq(name) VALUES ('helpers');");
    Home.Write("s.sql", "INSERT INTO seq(name) VALUES ('s');");
    Home.Write("empty.sql", "");
    Open({"home=" + Home.Path(), "path_to_script=s.sql", "path_to_script=", "path_to_script=empty.sql"},
         "");
    EXPECT_EQ(Psql("SELECT string_agg(name, ',' ORDER BY id) FROM seq"), "helpers,s\n");

    // An absolute configuration directory wins over the home parameter.
    Other.Write("dml_helpers.sql", "CREATE TABLE from_directory(x int);");
    // This script exists only in Other, so its marker shows that named scripts are looked up there
    // too. Running Home's helpers again would fail, because seq already exists.
    Other.Write("t.sql", "CREATE TABLE t_marker(x int);");
    Open({"home=" + Home.Path(), "path_to_script=t.sql"}, Other.Path());
    EXPECT_EQ(Tables(), "from_directory,seq,t_marker\n");
}

TEST_F(RelPostgresConfigurationTest, NoAbsoluteHomeRunsNothing) {
    Home.Write("dml_helpers.sql", "CREATE TABLE helpers(x int);");
    struct Case {
        std::vector<std::string> parameters;
        std::string directory;
    };
    // None of these gives an absolute directory, and none names a script. Open must still succeed
    // for each, since an exception would fail the test.
    const Case cases[] = {
        {{}, ""},
        {{"home="}, ""},
        {{"home=relative/dir"}, ""},
        {{"home=relative/dir"}, "relative/config"},
    };
    for (const Case& c : cases)
        Open(c.parameters, c.directory);
    EXPECT_EQ(Tables(), "\n");

    // With an absolute home the script parameter becomes required. The text is cut to 58
    // characters, ending in "Connect", because the connection string after it varies with the
    // server and the temporary directory.
    EXPECT_EQ(DescribeCall([&] { Open({"home=" + Home.Path()}, ""); }).substr(0, 58),
              "0x01290005 Parameter path_to_script was not found. Connect");
    auto configuration = Dml::Relational::PostgreSQL::CreateConfiguration(
        Parsed(u"rel-postgres", "db", {}), u"");
    EXPECT_EQ(configuration->GetVersion(), 10000u);
    EXPECT_EQ(configuration->GetProtocolName(), "rel-postgres");
    auto database = Dml::Relational::PostgreSQL::OpenConfiguredDatabase(
        Parsed(u"rel-postgres", PostgresTest::Database(), Server({})), configuration);
    auto connection = database->Connect();
    EXPECT_EQ(DescribeCall([&] {
                  configuration->CreateSchema(*connection, Dml::TupleStoreNames(""));
              }),
              "0x01290016 Relational protocol: operation not supported, method not implemented yet");
}

}  // namespace

// Every statement the builder writes, run against tables made by fixture scripts in SQLite and
// PostgreSQL; sqlite3 and psql check the rows.
#include "dml/relational/command_factories.h"

#include "db/data_connection.h"
#include "dml/api/object_key.h"
#include "db/sqlite/sqlite_database.h"
#include "dml/relational/postgres_configuration.h"
#include "relational_fixture.h"
#include "relational_schemas.h"
#include "support/postgres.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

using namespace PorTest;
using Dml::Relational::CommandContext;
using RelationalTest::AsConst;
using RelationalTest::ConstraintOn;
using RelationalTest::Spec;

// No foreign key is declared, so tag rows stay behind when their order is deleted; owner_id holds
// an order's _oid_.
const char* const SqliteScript =
    "CREATE TABLE orders(_oid_ TEXT PRIMARY KEY, _raw_data_ BLOB, _stamp_ INTEGER, "
    "_source_ TEXT, id TEXT, state TEXT, total REAL);"
    "CREATE TABLE tags(owner_id TEXT, name TEXT, value TEXT, value_type INTEGER);";

// Same columns in the same order as the SQLite script, because RunStatements fills tags with a
// positional INSERT that must fit both databases.
const char* const PostgresScript =
    "CREATE TABLE orders(_oid_ uuid PRIMARY KEY, _raw_data_ bytea, _stamp_ bigint, "
    "_source_ text, id uuid, state text, total double precision);"
    "CREATE TABLE tags(owner_id uuid, name text, value text, value_type bigint);";

// With its PrimaryKey trait the same unit serves as the "ID" inside an order and, alone, as the
// key that reads, updates or deletes it.
PorTest::UnitPtr Key(uint32_t n) { return WithTrait(Guid(n), "PrimaryKey", Nil()); }

// The row key of order n.
Common::Guid OrderGuid(uint32_t n) { return Dml::ComputeObjectKeyGuid(AsConst(Key(n))); }

PorTest::UnitPtr Order(uint32_t n, const char16_t* state, double total) {
    return Comp("ID", Key(n), "State", Str(state), "Total", Dbl(total));
}

// The "state" column of every row, joined by ','; or column 0 as a number for a count.
struct Rows final : Data::RecordHandler {
    std::string Text;
    void HandleRecord(const Data::Record& record) override {
        if (!Text.empty())
            Text += ',';
        // The column count picks the shape: a single column is read as an integer, as from
        // COUNT(*), and a wider row must have a "state" column.
        const int state = record.GetColumnCount() > 1 ? record.GetColumnOrdinal("state") : 0;
        Text += record.GetColumnCount() > 1 ? record.GetNarrowString(state)
                                            : std::to_string(record.GetInt64(0));
    }
};

// A failed command comes back as its error text, so the caller's comparison shows the reason; a
// query without rows gives "".
std::string Run(const std::shared_ptr<Data::Command>& command) {
    Rows rows;
    const Common::Error error = command->Execute(rows);
    if (!error.IsSuccess())
        return RelationalTest::Describe(error);
    return rows.Text;
}

std::string Execute(const std::shared_ptr<Data::Command>& command) {
    const Common::Error error = command->Execute();
    return error.IsSuccess() ? "ok" : RelationalTest::Describe(error);
}

// The whole road of the seven statements and a raw query on one database; referee runs a SELECT
// with the database's own client and answers its output, one row per line, '|' between columns.
void RunStatements(const char16_t* protocol, Data::Connection& connection,
                   const std::function<std::string(const std::string&)>& referee) {
    // Each step works on the rows the steps before it left, so moving or adding one changes the
    // results expected further down.
    auto schema = RelationalTest::OrdersSchema(protocol);
    const CommandContext context{connection, *schema, *schema->GetQueryCreator()};
    using namespace Dml::Relational;

    // Only order 1 is created with true, and the check below finds _raw_data_ filled for it alone:
    // the last argument decides whether that column is written.
    EXPECT_EQ(Execute(MakeCreateCommand(context, AsConst(Order(1, u"a", 1)), true)), "ok");
    EXPECT_EQ(Execute(MakeCreateCommand(context, AsConst(Order(2, u"b", 2)), false)), "ok");
    EXPECT_EQ(Execute(MakeCreateCommand(context, AsConst(Order(3, u"c", 3)), false)), "ok");
    // The clients print differently: sqlite3 gives 0 or 1 for a condition and 1.0 for a REAL, psql
    // gives t or f and 1. Without the u16string, == would compare two addresses.
    EXPECT_EQ(referee("SELECT state, total, _raw_data_ IS NULL, id IS NOT NULL FROM orders ORDER BY total"),
              protocol == std::u16string(u"rel-sqlite") ? "a|1.0|0|1\nb|2.0|1|1\nc|3.0|1|1\n"
                                                        : "a|1|f|t\nb|2|t|t\nc|3|t|t\n");

    EXPECT_EQ(Run(MakeReadCommand(context, AsConst(Key(2)))), "b");
    // Total goes from 2 to 20, so order 2 moves behind order 3 in the later listings by total.
    EXPECT_EQ(Execute(MakeUpdateCommand(context, AsConst(Key(2)), AsConst(Order(2, u"paid", 20)),
                                        false)),
              "ok");
    EXPECT_EQ(referee("SELECT state FROM orders ORDER BY total"), "a\nc\npaid\n");

    // The sub-selects look up the row keys by state, so no Guid is written out. The tag names
    // differ so that a pattern on k1 finds 'a' alone.
    referee("INSERT INTO tags VALUES ((SELECT _oid_ FROM orders WHERE state = 'a'), 'k1', 'v', 13),"
            "((SELECT _oid_ FROM orders WHERE state = 'c'), 'k2', 'v', 13)");
    const auto tagged = [] { return Comp("Tags", Comp("k1", ConstraintOn("AnyValue", Nil()))); };

    EXPECT_EQ(Run(MakeCountCommand(context, Spec(Comp()))), "3");
    EXPECT_EQ(Run(MakeCountCommand(context, Spec(tagged()))), "1");
    EXPECT_EQ(Run(MakeCountCommand(context, Spec(Comp("Total", ConstraintOn("Greater", Dbl(2)))))),
              "2");
    EXPECT_EQ(Run(MakeSelectByCommand(context, Spec(tagged()))), "a");
    EXPECT_EQ(Run(MakeSelectByCommand(context, Spec(Comp("State", Str(u"c"))))), "c");

    // Exclusion goes by row key, the Guid computed from the object's key. With 1 and 3 out, order
    // 2 is left, now in state "paid".
    Dml::ReportSpecification excluding = Spec(Comp(), Comp("SortingOptions", Comp("Total", Nil())));
    excluding.GetExcludedObjects()->insert(OrderGuid(1));
    excluding.GetExcludedObjects()->insert(OrderGuid(3));
    EXPECT_EQ(Run(MakeSelectByCommand(context, excluding)), "paid");

    // Pages of one row, sorted by total: each page is the next row.
    std::string pages;
    // Four offsets over three rows: the last page lies past the end and adds only its ';'.
    for (uint32_t offset = 0; offset < 4; ++offset)
        pages += Run(MakeSelectByCommand(
                     context, Spec(Comp(), Comp("SortingOptions", Comp("Total", Nil()),
                                                "LimitOptions", U32(1), "OffsetOptions",
                                                U32(offset))))) +
                 ";";
    EXPECT_EQ(pages, "a;c;paid;;");

    // $table$ has to become the table's name before the SQL reaches the database; the rows counted
    // are a and c.
    EXPECT_EQ(Run(MakeGeneralRawSqlCommand(
                  context, u"SELECT COUNT(*) FROM $table$ WHERE $table$.state <> 'paid'")),
              "2");
    EXPECT_EQ(Run(MakeObjectRawSqlCommand(context, u"SELECT * FROM orders WHERE total > 10")),
              "paid");

    // A delete by a pattern on a nested table removes only the joined row.
    EXPECT_EQ(Execute(MakeDeleteCommand(context, Spec(tagged()))), "ok");
    EXPECT_EQ(referee("SELECT state FROM orders ORDER BY total"), "c\npaid\n");
    EXPECT_EQ(Execute(MakeDeleteCommand(context, AsConst(Key(3)))), "ok");
    EXPECT_EQ(referee("SELECT state FROM orders ORDER BY total"), "paid\n");
    EXPECT_EQ(Execute(MakeDeleteCommand(context, Spec(Comp("State", Str(u"paid"))))), "ok");
    EXPECT_EQ(referee("SELECT count(*) FROM orders"), "0\n");
}

class SqliteStatementsTest : public TestSupport::TempDirTest {};

TEST_F(SqliteStatementsTest, EveryStatementRuns) {
    const std::string path = Dir.File("orders.db");
    Dir.Write("fixture.sql", SqliteScript);
    int status = 0;
    TestSupport::RunCommand("sqlite3 -batch '" + path + "' < '" + Dir.File("fixture.sql") + "'",
                            &status);
    ASSERT_EQ(status, 0);
    Data::Sqlite::Database database(Common::FromUtf8(path), false);
    auto connection = database.Connect();
    RunStatements(u"rel-sqlite", *connection, [&](const std::string& sql) {
        // The SQL stands in double quotes for the shell, so it may hold single quotes but no
        // double quote, dollar sign or backquote. Error output is merged in, so a failing query
        // shows in the comparison.
        return TestSupport::RunCommand("sqlite3 -batch '" + path + "' \"" + sql + ";\" 2>&1");
    });
}

class PostgresStatementsTest : public TestSupport::PostgresTest {};

TEST_F(PostgresStatementsTest, EveryStatementRuns) {
    int status = 0;
    Psql(PostgresScript, &status);
    ASSERT_EQ(status, 0);
    const Dml::ParsedConnectionString parsed =
        RelationalTest::RelPostgresConnection(Database(), Host(), Port());
    auto database = Dml::Relational::PostgreSQL::OpenConfiguredDatabase(parsed, nullptr);
    auto connection = database->Connect();
    // Psql must give bare rows with '|' between values, since the expected texts hold no header or
    // row count.
    RunStatements(u"rel-postgres", *connection, [&](const std::string& sql) {
        std::string out = Psql(sql);
        return out;
    });
}

}  // namespace

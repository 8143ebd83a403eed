/*
 * Checks the Data:: PostgreSQL adapter from its connection string to its closing, mostly against a
 * running server. The tests write through commands and then look from outside, with psql or the
 * list of statements the server received, so that an error made alike in writing and reading
 * cannot hide. Rows come back through a handler that keeps them as text and may run checks of its
 * own. The last tests look at login: quoted passwords, the parameters that reach libpq, and how
 * many attempts a failing connection gets.
 */
#include "db/postgresql/pg_database.h"

#include "db/data_errors.h"
#include "db/db_test_util.h"
#include "db/named_parameters.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/pg_data_test_helpers.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

using PgDatabase = Data::PostgreSQL::Database;
using PgTest::CollectingHandler;
using PgTest::Message;
using PgTest::QueryValue;
using PgTest::Thrown;

class PgDataDatabase : public PgTest::DataTest {};

// A plain TEST without the fixture, as the database object is only built here and never connected;
// GetName shows the string it made. Pairs come out sorted by name, each followed by a blank, with
// dbname last. An empty value is left out, as the password of the first case shows, and so is an
// empty database name.
TEST(PgDataConnectionString, PairsInNameOrderThenTheDatabase) {
    const struct {
        PgDatabase::Parameters Parameters;
        const char16_t* Name;
        const char16_t* Expected;
    } cases[] = {
        {{{u"user", u"postgres"}, {u"host", u"db1"}, {u"password", u""}},
         u"objects",
         u"host=db1 user=postgres dbname=objects "},
        {{{u"port", u"5432"}, {u"host", u"h"}, {u"user", u"u"}, {u"password", u"pw"}},
         u"d",
         u"host=h password=pw port=5432 user=u dbname=d "},
        {{{u"host", u"h"}}, u"", u"host=h "},
        {{}, u"", u""},
        {{}, u"d", u"dbname=d "},
        // Equal names keep their stored order.
        {{{u"options", u"a"}, {u"options", u"b"}}, u"", u"options=a options=b "},
        // A value libpq would split or misread is quoted; the name stays as it is.
        {{{u"password", u"a b'c"}}, u"my db", u"password='a b\\'c' dbname='my db' "},
    };
    for (const auto& c : cases) {
        PgDatabase database(c.Name, c.Parameters);
        EXPECT_EQ(Common::ToUtf8(database.GetName()), Common::ToUtf8(c.Expected));
    }
}

// The literal each binding writes, as the server received it.
TEST_F(PgDataDatabase, BindingsWriteTheirLiterals) {
    PgDatabase database(Common::FromUtf8(Database()), Parameters());
    auto connection = database.Connect();
    Common::Guid guid;
    ASSERT_TRUE(Common::TextToGuid(guid, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
    const struct {
        // Becomes part of the marker statement as well as the failure message, so it has to differ
        // from case to case.
        const char* Name;
        std::function<void(Data::Command&)> Bind;
        const char* Literal;
    } cases[] = {
        {"int32", [](Data::Command& c) { c.BindInt32(0, -42); }, "-42"},
        {"int64", [](Data::Command& c) { c.BindInt64(0, INT64_MIN); }, "-9223372036854775808"},
        // Of no type: a bit column and a boolean column both take it.
        {"bool true", [](Data::Command& c) { c.BindBool(0, true); }, "'1'"},
        {"bool false", [](Data::Command& c) { c.BindBool(0, false); }, "'0'"},
        // Quoted, so that a double column reads -0 as -0 (an unquoted -0 is the integer 0).
        {"double 0.1", [](Data::Command& c) { c.BindDouble(0, 0.1); }, "'0.1'"},
        {"double third", [](Data::Command& c) { c.BindDouble(0, 1.0 / 3); },
         "'0.3333333333333333'"},
        {"double 1e20", [](Data::Command& c) { c.BindDouble(0, 1e20); }, "'1e+20'"},
        {"double sum", [](Data::Command& c) { c.BindDouble(0, 0.1 + 0.2); },
         "'0.30000000000000004'"},
        {"double -0", [](Data::Command& c) { c.BindDouble(0, -0.0); }, "'-0'"},
        {"string", [](Data::Command& c) { c.BindString(0, u"gr\u00fc\u00dfe 'x'"); },
         "'gr\xc3\xbc\xc3\x9f" "e ''x'''"},
        {"narrow", [](Data::Command& c) { c.BindNarrowString(0, std::string("a\\b")); },
         "'a\\b'"},
        {"narrow counted", [](Data::Command& c) { c.BindNarrowString(0, "abcdef", 3); }, "'abc'"},
        {"guid", [&guid](Data::Command& c) { c.BindGuid(0, guid); },
         "'0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0'"},
        {"raw", [](Data::Command& c) { c.BindRawData(0, std::vector<uint8_t>{0x00, 0xFF}); },
         "'\\x00ff'"},
        {"raw empty", [](Data::Command& c) { c.BindRawData(0, nullptr, 0); }, "'\\x'"},
        {"null", [](Data::Command& c) { c.BindNull(0); }, "NULL"},
        // A later binding at the index replaces the earlier one.
        {"rebound", [](Data::Command& c) { c.BindInt32(0, 1); c.BindInt64(0, 2); }, "2"},
    };
    for (const auto& c : cases) {
        // The marker cuts the server's record of statements: for the first case it is SELECT
        // 'int32', and what follows it must be exactly one statement, SELECT -42. Without a marker
        // of its own, a case could match a statement left by an earlier one.
        const std::string marker = std::string("SELECT '") + c.Name + "'";
        ASSERT_TRUE(connection->CreateCommand(marker)->Execute().IsSuccess());
        auto command = connection->CreateCommand("SELECT $1");
        c.Bind(*command);
        // An EXPECT, so that one failing literal does not keep the remaining cases from running.
        EXPECT_TRUE(command->Execute().IsSuccess()) << c.Name;
        EXPECT_EQ(StatementsAfter(marker),
                  std::vector<std::string>{std::string("SELECT ") + c.Literal})
            << c.Name;
    }

    // Indexes count from 0; a null in the middle, then nothing bound after a clear or a reset.
    auto command = connection->CreateCommand("SELECT $1, $2, $3");
    command->BindInt32(0, 1);
    command->BindInt32(1, 2);
    command->BindNull(2);
    ASSERT_TRUE(command->Execute().IsSuccess());
    // Both ways of clearing go through the same steps: 7 and 8 are bound and dropped, then only
    // index 0 is bound again. The statement fails because $2 and $3 stand in its text with no
    // value.
    for (const auto& clear : std::vector<std::function<void()>>{[&] { command->ClearBindings(); },
                                                                [&] { command->Reset(); }}) {
        command->BindInt32(0, 7);
        command->BindInt32(1, 8);
        clear();
        command->BindInt32(0, 9);
        EXPECT_FALSE(command->Execute().IsSuccess());
    }
    const std::vector<std::string> statements = Statements();
    // Searches the whole list instead of using a marker, since the failing statements that came
    // later are in it too.
    EXPECT_NE(std::find(statements.begin(), statements.end(), "SELECT 1, 2, NULL"),
              statements.end());
    // One for each way of clearing. A binding that survived would show as SELECT 9, 8, $3 and
    // lower the count.
    EXPECT_EQ(std::count(statements.begin(), statements.end(), "SELECT 9, $2, $3"), 2);
}

TEST_F(PgDataDatabase, UnsupportedOperationsThrowNotImplemented) {
    auto connection = MakeDatabase()->Connect();
    auto command = connection->CreateCommand("SELECT $1");
    const std::function<void()> calls[] = {
        [&] { command->BindDateTime(0, Common::DateTime::NowUtc()); },
        [&] { command->GetParameterIndex("$1"); },
        [&] { command->GetParameterName(0); },
        [&] { command->GetParametersCount(); },
        [&] { Data::NamedParameters(*command).SetInt32("@a", 1).SetString("@b", u"x"); },
    };
    // One command serves all the calls, so that the check after the loop can tell whether a
    // refused call left a binding behind.
    for (const auto& call : calls) {
        const Common::Error error = Thrown(call);
        EXPECT_EQ(error.GetCode(), Data::ErrorNotImplemented);
        EXPECT_EQ(Message(error), "Not implemented");
        EXPECT_EQ(DbTest::TraceLevelOf(error), 4u);
    }
    // Nothing was bound by the refused binder.
    EXPECT_FALSE(command->Execute().IsSuccess());
}

// Values written through commands are what psql shows and what records read back.
TEST_F(PgDataDatabase, ValuesRoundTrip) {
    auto connection = MakeDatabase()->Connect();
    // The columns bt and bo take the same boolean binding, one as bit and one as boolean, which
    // works because the literal carries no type. Column n gets a null in each row.
    connection->ExecuteScript(
        "CREATE TABLE t(i int, b bigint, f float8, v varchar, x text, u uuid, r bytea, "
        "bt bit, n int, bo boolean)");
    Common::Guid guid;
    // Given in capitals, while the server prints a uuid in small letters; the expected psql lines
    // are therefore in small letters.
    ASSERT_TRUE(Common::TextToGuid(guid, "A0B1C2D3-E4F5-0617-2839-4A5B6C7D8E9F"));
    struct Row {
        int32_t I;
        int64_t B;
        double F;
        Common::String V;
        std::string X;
        std::vector<uint8_t> R;
        bool Bit;
        // The row as psql prints it, with columns parted by a bar: the bytes as hex, then the bit
        // as 1 or 0, then t because n is null, then the boolean as t or f.
        const char* Psql;
    };
    // The order matters: i runs 3, 1, INT32_MIN, so that both queries, which sort by i descending,
    // return the rows in the order of this array. The values sit at the edges: the smallest and
    // largest integers, text beyond the basic plane, empty strings and empty bytes, and zero bytes
    // at both ends of a value.
    const Row rows[] = {
        {3, 0, -1e-300, u"x", "back\\slash", {0x41}, true,
         "3|0|-1e-300|x|back\\slash|a0b1c2d3-e4f5-0617-2839-4a5b6c7d8e9f|41|1|t|t"},
        {1, INT64_MIN, 0.1 + 0.2, u"gr\u00fc\u00dfe \u65e5\u672c \U0001F600", "tab\tquote'",
         {}, true,
         "1|-9223372036854775808|0.30000000000000004|gr\xc3\xbc\xc3\x9f" "e "
         "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80|tab\tquote'|"
         "a0b1c2d3-e4f5-0617-2839-4a5b6c7d8e9f||1|t|t"},
        {INT32_MIN, INT64_MAX, 1.0 / 3, u"", "", {0x00, 0xFF, '\\', '\'', 0x00}, false,
         "-2147483648|9223372036854775807|0.3333333333333333|||"
         "a0b1c2d3-e4f5-0617-2839-4a5b6c7d8e9f|00ff5c2700|0|t|f"},
    };
    auto insert = connection->CreateCommand(
        "INSERT INTO t(i, b, f, v, x, u, r, bt, n, bo) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
        "$9, $10)");
    // The same command inserts all the rows. No clearing is needed between them, because each pass
    // binds all ten indexes again and a new binding replaces the old one.
    for (const Row& row : rows) {
        insert->BindInt32(0, row.I);
        insert->BindInt64(1, row.B);
        insert->BindDouble(2, row.F);
        insert->BindString(3, row.V);
        insert->BindNarrowString(4, row.X);
        insert->BindGuid(5, guid);
        insert->BindRawData(6, row.R);
        insert->BindBool(7, row.Bit);
        insert->BindNull(8);
        insert->BindBool(9, row.Bit);
        ASSERT_TRUE(insert->Execute().IsSuccess()) << row.I;
    }
    std::string expected;
    for (const Row& row : rows)
        expected += std::string(row.Psql) + "\n";
    EXPECT_EQ(Psql("SELECT i, b, f, v, x, u, encode(r, 'hex'), bt, n IS NULL, bo FROM t ORDER "
                   "BY i DESC"),
              expected);

    size_t seen = 0;
    CollectingHandler handler([&](const Data::Record& record) {
        // Pairs the row with the array by position, which relies on the descending order of the
        // query below and on the table holding just these three rows.
        const Row& row = rows[seen++];
        EXPECT_EQ(record.GetInt32(0), row.I);
        EXPECT_EQ(record.GetInt64(1), row.B);
        // Exact equality is intended: 0.1 + 0.2 must return as 0.30000000000000004 and not as 0.3,
        // so no digit may be lost on the way out or back.
        EXPECT_EQ(record.GetDouble(2), row.F);
        EXPECT_EQ(record.GetString(3), row.V);
        EXPECT_EQ(record.GetNarrowString(4), row.X);
        EXPECT_EQ(record.GetGuid(5), guid);
        EXPECT_EQ(record.GetRawData(6), row.R);
        // Column 7 is a bit and column 9 a boolean; the same getter has to read both.
        EXPECT_EQ(record.GetBool(7), row.Bit);
        EXPECT_EQ(record.GetBool(9), row.Bit);
        EXPECT_TRUE(record.IsNull(8));
        // Columns 3, 4 and 6 hold an empty value in one of the rows, and empty must not be taken
        // for null.
        for (int column : {0, 3, 4, 6})
            EXPECT_FALSE(record.IsNull(column)) << column;
        // Ordinals count from 0, so u, the sixth column, is 5. An unknown name and a null pointer
        // both give -1 and do not throw.
        EXPECT_EQ(record.GetColumnOrdinal("u"), 5);
        EXPECT_EQ(record.GetColumnOrdinal("missing"), -1);
        EXPECT_EQ(record.GetColumnOrdinal(nullptr), -1);
        EXPECT_EQ(record.GetColumnName(6), "r");
        EXPECT_EQ(record.GetColumnType(1), Data::ColumnType::Int64);
        EXPECT_EQ(record.GetColumnType(5), Data::ColumnType::Guid);
    });
    ASSERT_TRUE(connection->CreateCommand("SELECT * FROM t ORDER BY i DESC")
                    ->Execute(handler)
                    .IsSuccess());
    // The checks in the handler prove nothing if it is not called, so the number of rows is
    // checked as well.
    EXPECT_EQ(seen, 3u);
}

TEST_F(PgDataDatabase, RowsReachTheHandlerUntilItThrows) {
    auto connection = MakeDatabase()->Connect();
    // No rows: the handler is never called.
    CollectingHandler none;
    EXPECT_TRUE(connection->CreateCommand("SELECT 1 WHERE false")->Execute(none).IsSuccess());
    EXPECT_EQ(none.Calls, 0);

    CollectingHandler throwing([](const Data::Record& record) {
        if (record.GetInt32(0) == 2)
            Common::ThrowError(Common::Error(0x01290099, u"stop here", COMMON_LINE_TAG));
    });
    // The handler's exception comes out as the returned error, with the handler's own code. Of the
    // rows 1, 2, 3 the second throws: it is counted, since the count goes up first, but not kept,
    // since a row is stored after the callback. Row 3 is not delivered.
    const Common::Error error =
        connection->CreateCommand("SELECT generate_series(1, 3)")->Execute(throwing);
    EXPECT_EQ(error.GetCode(), 0x01290099u);
    EXPECT_EQ(throwing.Calls, 2);
    EXPECT_EQ(throwing.Rows, (std::vector<std::vector<std::string>>{{"1"}}));

    // Times: the epoch is a UTC value of zero seconds.
    CollectingHandler times([](const Data::Record& record) {
        const Common::DateTime value = record.GetDateTime(0);
        EXPECT_EQ(value.Seconds, 0);
        EXPECT_EQ(value.Kind, Common::DateTime::Utc);
    });
    EXPECT_TRUE(connection->CreateCommand("SELECT timestamp '1970-01-01 00:00:00'")
                    ->Execute(times)
                    .IsSuccess());
    // Makes sure the two checks in the handler really ran.
    EXPECT_EQ(times.Calls, 1);

    // A failing statement returns the server's error and keeps its bindings for the next run.
    auto command = connection->CreateCommand("SELECT 1 / $1");
    // The server is sent SELECT 1 / 0, which it can refuse only by running it.
    command->BindInt32(0, 0);
    CollectingHandler failed;
    const Common::Error division = command->Execute(failed);
    // The returned error carries the adapter's code; the server's own text is one level down, in
    // the sub-error.
    EXPECT_EQ(division.GetCode(), CMSDB::PostgreSQL::ErrorCode::QueryFailed);
    EXPECT_NE(Message(division.GetSubError()).find("division by zero"), std::string::npos);
    EXPECT_EQ(command->Execute().GetCode(), CMSDB::PostgreSQL::ErrorCode::QueryFailed);
    // The command is still usable after two failures. The division is between integers, so 1 / 2
    // gives 0.
    command->BindInt32(0, 2);
    CollectingHandler zero;
    EXPECT_TRUE(command->Execute(zero).IsSuccess());
    EXPECT_EQ(zero.Rows, (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_F(PgDataDatabase, ScriptsRunAsOneText) {
    auto connection = MakeDatabase()->Connect();
    connection->ExecuteScript("CREATE TABLE s(a int); INSERT INTO s VALUES (1)");
    EXPECT_EQ(Psql("SELECT a FROM s"), "1\n");
    const std::vector<std::string> statements = Statements();
    // Compares whole texts: a script split at its semicolon would reach the server as two
    // statements, and neither would equal this one.
    EXPECT_EQ(std::count(statements.begin(), statements.end(),
                         "CREATE TABLE s(a int); INSERT INTO s VALUES (1)"),
              1);
    // A failing script throws the statement's error; in one text, nothing of it stays.
    const Common::Error error = Thrown(
        [&] { connection->ExecuteScript("INSERT INTO s VALUES (2); INSERT INTO nowhere VALUES (3)"); });
    EXPECT_EQ(error.GetCode(), CMSDB::PostgreSQL::ErrorCode::QueryFailed);
    // PostgreSQL runs several statements sent in one text as a single implicit transaction, so the
    // insert of 2 is undone when the second insert fails, and the one row from before remains.
    EXPECT_EQ(Psql("SELECT count(*) FROM s"), "1\n");
}

TEST_F(PgDataDatabase, TransactionsCommitAndRollBack) {
    auto connection = MakeDatabase()->Connect();
    connection->ExecuteScript("CREATE TABLE t(a int)");
    // Made before the first transaction and used in both, so a command is not tied to the
    // transaction it was made in.
    auto insert = connection->CreateCommand("INSERT INTO t VALUES ($1)");
    ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
    insert->BindInt32(0, 1);
    ASSERT_TRUE(insert->Execute().IsSuccess());
    // psql reads from a session of its own and cannot see the row until it is committed; a 1 here
    // would mean that the insert ran outside the transaction.
    EXPECT_EQ(Psql("SELECT count(*) FROM t"), "0\n");
    ASSERT_TRUE(connection->Commit().IsSuccess());
    EXPECT_EQ(Psql("SELECT count(*) FROM t"), "1\n");
    ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
    insert->BindInt32(0, 2);
    ASSERT_TRUE(insert->Execute().IsSuccess());
    ASSERT_TRUE(connection->Rollback().IsSuccess());
    // Only the committed 1 is left; the 2 went with the rollback.
    EXPECT_EQ(Psql("SELECT a FROM t"), "1\n");
}

// A command set with a single command. It stores the pointers it is given and copies no text, so
// the strings must outlive the set; the literals used below do.
class NamedSet : public Data::CommandSet {
public:
    NamedSet(const char* name, const char* command, const char* sql)
        : Name(name), CommandName(command), Sql(sql) {}
    const char* GetName() override { return Name; }
    void Register(Data::CommandRegistry& registry) override { registry.AddCommand(CommandName, Sql); }

private:
    const char* Name;
    const char* CommandName;
    const char* Sql;
};

TEST_F(PgDataDatabase, CommandSetsReachEachNewConnection) {
    auto database = MakeDatabase();
    database->AddCommandSet(std::make_shared<NamedSet>("first", "one", "SELECT 1"));
    // Connects between the two additions, so it has the first set only: a set added later does not
    // reach a connection that is already open.
    auto early = database->Connect();
    database->AddCommandSet(std::make_shared<NamedSet>("second", "two", "SELECT 2"));
    auto late = database->Connect();
    EXPECT_TRUE(early->GetCommandRegistry().FindCommand("one"));
    EXPECT_FALSE(early->GetCommandRegistry().FindCommand("two"));
    // The commands are also run, not just looked up, to show that the registered SQL works on this
    // connection.
    for (const char* name : {"one", "two"}) {
        CollectingHandler handler;
        ASSERT_TRUE(late->GetCommandRegistry().GetCommand(name)->Execute(handler).IsSuccess());
        EXPECT_EQ(handler.Rows.size(), 1u) << name;
    }
}

// Close drops only the connection's hold: its commands keep the backend until the last goes.
TEST_F(PgDataDatabase, CommandsKeepTheBackendAfterClose) {
    auto connection = MakeDatabase()->Connect();
    connection->GetCommandRegistry().AddCommand("pid", "SELECT pg_backend_pid()");
    // Held by a shared pointer, so this command lives on when the connection object is destroyed
    // further down.
    std::shared_ptr<Data::Command> registered = connection->GetCommandRegistry().GetCommand("pid");
    std::unique_ptr<Data::Command> own = connection->CreateCommand("SELECT pg_backend_pid()");
    // Asked while the connection is still open. The pid identifies its backend, so the count below
    // is 1 while that session lives and 0 once it has ended.
    const std::string pid = QueryValue(*connection, "SELECT pg_backend_pid()");
    const std::string listed = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid;

    // Closing twice is allowed; the second call must neither throw nor take the backend from the
    // commands.
    connection->Close();
    connection->Close();
    const uint32_t closed = Data::ErrorConnectionClosed;
    // A closed connection reports the same code in two ways: these three calls throw it, while the
    // three transaction calls below return it.
    EXPECT_EQ(Thrown([&] { connection->CreateCommand("SELECT 1"); }).GetCode(), closed);
    EXPECT_EQ(Thrown([&] { connection->ExecuteScript("SELECT 1"); }).GetCode(), closed);
    EXPECT_EQ(Thrown([&] { connection->GetNativeHandle(); }).GetCode(), closed);
    EXPECT_EQ(connection->BeginTransaction().GetCode(), closed);
    EXPECT_EQ(connection->Commit().GetCode(), closed);
    EXPECT_EQ(connection->Rollback().GetCode(), closed);
    const Common::Error message = Thrown([&] { connection->CreateCommand("SELECT 1"); });
    EXPECT_EQ(Message(message), "Connection is already closed.");

    CollectingHandler handler;
    EXPECT_TRUE(own->Execute(handler).IsSuccess());
    // The same pid as before the close shows that the command still uses the old session and did
    // not open a new one.
    EXPECT_EQ(handler.Rows, (std::vector<std::vector<std::string>>{{pid}}));
    EXPECT_EQ(Psql(listed), "1\n");
    connection.reset();
    EXPECT_TRUE(registered->Execute(handler).IsSuccess());
    // The handler was used before and keeps adding rows, so the last one is the row of this run.
    EXPECT_EQ(handler.Rows.back(), std::vector<std::string>{pid});
    EXPECT_EQ(Psql(listed), "1\n");
    // One of the two commands goes, and the backend has to stay for the other.
    registered.reset();
    EXPECT_EQ(Psql(listed), "1\n");
    own.reset();
    // The backend ends some time after its client has gone, so the count is polled; a single query
    // could still see it.
    EXPECT_EQ(PsqlUntil(listed, "0\n"), "0\n");
}

TEST_F(PgDataDatabase, PasswordsWithBlanksAndQuotesLogIn) {
    // The password itself is pa ss'wo\rd=x. It has a blank, a quote, a backslash and an equals
    // sign, each of which has a meaning in a libpq connection string.
    const std::string password = "pa ss'wo\\rd=x";
    const std::string role = CreatePasswordRole("mw_pw", password);
    PgDatabase::Parameters parameters = Parameters();
    // The parameters may hold one name several times, so emplace would add a second user beside
    // the superuser. The old entry has to be erased first.
    parameters.erase(u"user");
    parameters.emplace(u"user", Common::FromUtf8(role));
    parameters.emplace(u"password", Common::FromUtf8(password));
    PgDatabase database(Common::FromUtf8(Database()), parameters);
    auto connection = database.Connect();
    // Asks the server who is logged in, which also rules out a login under the superuser's name.
    EXPECT_EQ(QueryValue(*connection, "SELECT current_user"), role);

    // A refused login names neither the wrong password nor the right one.
    PgTest::OpenSettingsScope quick({2, 1, 0});
    const std::string wrong = "wr ong'pass";
    parameters.erase(u"password");
    parameters.emplace(u"password", Common::FromUtf8(wrong));
    PgDatabase refused(Common::FromUtf8(Database()), parameters);
    const Common::Error error = Thrown([&] { refused.Connect(); });
    EXPECT_EQ(error.GetCode(), CMSDB::PostgreSQL::ErrorCode::OpenFailed);
    const std::vector<DbTest::ChainRecord> chain = DbTest::Chain(error);
    ASSERT_GE(chain.size(), 2u);
    // The server's reason is the innermost error, the last of the chain.
    EXPECT_NE(chain.back().Message.find("password authentication failed"), std::string::npos)
        << chain.back().Message;
    // Looks through the whole chain for the part before the quote. The full password would not be
    // found in a quoted string, where it reads wr ong\'pass, and a leak in that form would go
    // unnoticed.
    for (const auto& record : chain) {
        EXPECT_EQ(record.Message.find("wr ong"), std::string::npos) << record.Message;
        EXPECT_EQ(record.Message.find("pa ss"), std::string::npos) << record.Message;
    }
}


// Every parameter of a store's connection string that libpq takes reaches libpq, in each
// session the store opens; the store's own parameters and "dbname" (the location names the
// database) do not. The sessions are named after the program unless the string names them.
TEST_F(PgDataDatabase, EveryLibpqParameterOfAStoreReachesLibpq) {
    const std::string user = Common::ToUtf8(Parameters().find(u"user")->second);
    TestSupport::TempDir dir;
    // The service file alone supplies host and port for the service case, whose parameters name
    // neither. The directory must last until the connections are made. PGAPPNAME is unset because
    // libpq would take the application name from it.
    dir.Write("services", "[mw_test]\nhost=" + Host() + "\nport=" + Port() + "\n");
    ::setenv("PGSERVICEFILE", dir.File("services").c_str(), 1);
    ::unsetenv("PGAPPNAME");
    const Dml::ConnectionParameters server = {u"host=" + Common::FromUtf8(Host()),
                                              u"port=" + Common::FromUtf8(Port()),
                                              u"user=" + Common::FromUtf8(user)};
    // Adds to a copy, so that one row's parameters do not reach the next.
    const auto with = [&](std::initializer_list<const char16_t*> more) {
        Dml::ConnectionParameters all = server;
        all.insert(more.begin(), more.end());
        return all;
    };
    // Each query asks the session itself what arrived. With hostaddr, libpq connects to that
    // address and does not look up the host name, so a name that resolves nowhere does no harm. In
    // the last row the store's own parameters must be dropped, as libpq refuses an option it does
    // not know, and dbname=postgres must not win over the test's database.
    const struct {
        const char* Name;
        Dml::ConnectionParameters Parameters;
        const char* Query;
        std::string Expected;
    } rows[] = {
        {"the program's name", server, "SELECT current_setting('application_name')",
         "merrowick"},
        {"application_name", with({u"application_name=mine"}),
         "SELECT current_setting('application_name')", "mine"},
        {"options", with({u"options=-c statement_timeout=4321"}), "SHOW statement_timeout",
         "4321ms"},
        {"hostaddr beside a host name that resolves nowhere",
         {u"host=nowhere.invalid", u"hostaddr=" + Common::FromUtf8(Host()),
          u"port=" + Common::FromUtf8(Port()), u"user=" + Common::FromUtf8(user)},
         "SELECT host(inet_server_addr())", Host()},
        {"service", {u"service=mw_test", u"user=" + Common::FromUtf8(user)},
         "SELECT inet_server_port()::text", Port()},
        {"the store's own and dbname",
         with({u"schema=elsewhere", u"home=/nowhere", u"path_to_script=s.sql",
               u"blob_pattern|T=a:1:equal", u"dbname=postgres"}),
         "SELECT current_database()", Database()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        PgDatabase database(Common::FromUtf8(Database()),
                            Data::PostgreSQL::LibpqParameters(row.Parameters));
        // Connecting and querying both run inside Thrown, so an exception is reported for its row
        // and the remaining rows still run. An error that is a success means nothing was thrown.
        const Common::Error error = Thrown([&] {
            auto connection = database.Connect();
            EXPECT_EQ(QueryValue(*connection, row.Query), row.Expected);
        });
        EXPECT_TRUE(error.IsSuccess()) << Message(error);
    }
    ::unsetenv("PGSERVICEFILE");
}

// A connection string that cannot work however often it is tried (TLS demanded from a server
// without it, a value libpq cannot read, a service nobody defined) ends after one attempt; a
// server out of reach is tried again.
TEST_F(PgDataDatabase, AStringThatCannotWorkIsTriedOnce) {
    const std::string user = Common::ToUtf8(Parameters().find(u"user")->second);
    // The first number limits the attempts: the row with a port where nothing listens uses up all
    // 3.
    PgTest::OpenSettingsScope quick({3, 1, 0});
    const Common::String host = u"host=" + Common::FromUtf8(Host());
    const Common::String port = u"port=" + Common::FromUtf8(Port());
    const Common::String role = u"user=" + Common::FromUtf8(user);
    const struct {
        const char* Name;
        Dml::ConnectionParameters Parameters;
        // 1 where another attempt could not end differently, and the limit of 3 where the server
        // might yet come up.
        uint32_t Attempts;
        // A part of the text the failure must give. It ensures that the attempt ended for the
        // intended cause and not for some other one.
        const char* Reason;
    } rows[] = {
        {"sslmode=require", {host, port, role, u"sslmode=require"}, 1, "SSL was required"},
        {"sslmode=verify-full", {host, port, role, u"sslmode=verify-full",
                                 u"sslrootcert=/nonexistent/root.crt"}, 1, "SSL"},
        {"an unreadable sslmode", {host, port, role, u"sslmode=sometimes"}, 1, "sslmode"},
        {"an undefined service", {role, u"service=mw_nowhere"}, 1, "mw_nowhere"},
        {"a port where nothing listens", {host, u"port=1", role}, 3, "refused"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        PgDatabase database(Common::FromUtf8(Database()),
                            Data::PostgreSQL::LibpqParameters(row.Parameters));
        const Common::Error error = Thrown([&] { database.Connect(); });
        CMSDB::PostgreSQL::ConnectFailure failure;
        // An ASSERT, since without a connect failure in the error the fields checked below would
        // not be filled.
        ASSERT_TRUE(CMSDB::PostgreSQL::FindConnectFailure(error, failure)) << Message(error);
        // The number of the attempt that failed last, hence also how many were made.
        EXPECT_EQ(failure.Attempt, row.Attempts) << Common::ToUtf8(failure.Reason);
        EXPECT_NE(Common::ToUtf8(failure.Reason).find(row.Reason), std::string::npos)
            << Common::ToUtf8(failure.Reason);
    }
}

}  // namespace

/*
 * Edits rows through a recordset and checks both ends: the statements the connection sent and the
 * rows psql then finds. Setters, AddNew and Delete change nothing on the server by themselves;
 * they build up a queue that Update sends in order. A row is addressed by the values it was read
 * with, so the conditions carry old values while new ones travel as parameters. The tests need the
 * exact text of their select again, because the sent statements are looked up after it.
 */
#include "db/postgresql/recordset.h"

#include "common/guid.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/pg_test_helpers.h"

#include <cmath>
#include <limits>

namespace {

using CMSDB::Recordset;
namespace ErrorCode = CMSDB::PostgreSQL::ErrorCode;
using PgTest::Message;
using PgTest::Thrown;

// Compared as a whole, so the two full stops at the end belong to the expected text.
const char ReadOnly[] = "Recordset is open in read-only mode. No modification is possible..";

class PgRecordsetEditing : public PgTest::ClientTest {
protected:
    // A return or failed assertion in the base SetUp leaves only that function, so its outcome has
    // to be tested here before the server is used.
    void SetUp() override {
        PgTest::ClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Starts as a failure value, so a psql run that does not report a status cannot pass for a
        // successful one.
        int status = -1;
        Psql("CREATE TABLE items(id int, name text);"
             "INSERT INTO items VALUES (5, 'a'), (6, 'c');"
             "CREATE TABLE other(id int);"
             "INSERT INTO other VALUES (1);",
             &status);
        ASSERT_EQ(status, 0);
        Connection = OpenConnection();
    }

    // The recordset comes back through the second argument and belongs to the caller. Tests keep
    // it in a local variable, so it is gone before the fixture's connection is.
    std::unique_ptr<Recordset> Select(const std::string& sql) {
        std::unique_ptr<Recordset> recordset;
        Connection->Execute(sql, &recordset);
        return recordset;
    }

    // The statements the connection sent after the select that made the recordset.
    std::vector<std::string> SentAfter(const std::string& select) {
        // Only a lookup at the very front is removed. The tests can then compare the whole list,
        // which also shows that no additional statement was sent.
        std::vector<std::string> sent = StatementsAfter(select);
        // The table name is resolved once per recordset.
        if (!sent.empty() && sent.front().find("::regclass") != std::string::npos)
            sent.erase(sent.begin());
        return sent;
    }

    std::unique_ptr<CMSDB::PostgreSQL::PGConnection> Connection;
};

TEST_F(PgRecordsetEditing, UpdateInsertAndDeleteTexts) {
    const std::string select = "SELECT id, name FROM items WHERE id = 5";
    auto rs = Select(select);
    rs->SetInt(0, 7);
    rs->Update();
    // The new id 7 is the parameter, while the condition still says id = 5 and adds the other
    // column that was read. A row whose name had changed since the select would no longer match.
    EXPECT_EQ(SentAfter(select),
              std::vector<std::string>{"UPDATE items SET id = $1 WHERE id = 5 AND name = 'a'"});
    EXPECT_EQ(Psql("SELECT id, name FROM items ORDER BY id;"), "6|c\n7|a\n");
    EXPECT_NE(rs->TestState(CMSDB::Updated), 0);

    const std::string select2 = "SELECT id, name FROM items WHERE id = 6";
    rs = Select(select2);
    // From here the setters fill the new row and not the selected one: row 6 keeps its name 'c' in
    // the check below.
    rs->AddNew();
    rs->SetInt(0, 8);
    rs->SetNarrowString(1, "b");
    rs->Update();
    EXPECT_EQ(SentAfter(select2), std::vector<std::string>{"INSERT INTO items(id,name) VALUES ($1,$2)"});
    EXPECT_EQ(Psql("SELECT id, name FROM items ORDER BY id;"), "6|c\n7|a\n8|b\n");

    // After the insert the recordset is still on the row it selected, so this marks row 6 for
    // deletion and not the new row 8.
    rs->Delete();
    EXPECT_NE(rs->TestState(CMSDB::RowDeleted), 0);
    EXPECT_EQ(Psql("SELECT count(*) FROM items;"), "3\n");  // nothing before Update
    rs->Update();
    // The INSERT of the same recordset comes earlier in the list, hence the look at the last
    // statement only.
    EXPECT_EQ(SentAfter(select2).back(), "DELETE FROM items WHERE id = 6 AND name = 'c'");
    EXPECT_EQ(Psql("SELECT id, name FROM items ORDER BY id;"), "7|a\n8|b\n");
    EXPECT_EQ(rs->TestState(CMSDB::RowDeleted | CMSDB::Updated), CMSDB::RowDeleted | CMSDB::Updated);
}

// Two columns set on one row give one UPDATE in column order; a second value of a column is
// dropped; the update is queued by moving away from the row.
TEST_F(PgRecordsetEditing, ChangesOfOneRowGatherInOneUpdate) {
    const std::string select = "SELECT id, name FROM items ORDER BY id";
    auto rs = Select(select);
    rs->SetNarrowString("name", "x");
    // Set after name but listed before it in the UPDATE. Of the two values given for id, 50 is
    // stored and 51 is the one dropped.
    rs->SetInt("id", 50);
    rs->SetInt("id", 51);
    rs->Move(1, CMSDB::FromCurrent);
    // A NULL is sent as a parameter like other values. This row is not left by a move, so its
    // update is picked up by Update itself.
    rs->SetNull(1);
    rs->Update();
    EXPECT_EQ(SentAfter(select),
              (std::vector<std::string>{"UPDATE items SET id = $1,name = $2 WHERE id = 5 AND name = 'a'",
                                        "UPDATE items SET name = $1 WHERE id = 6 AND name = 'c'"}));
    // psql prints a NULL as nothing, just like an empty text; coalesce tells the two apart.
    EXPECT_EQ(Psql("SELECT id, coalesce(name, '<null>') FROM items ORDER BY id;"),
              "6|<null>\n50|x\n");
}

// Rows are found by their values: a quote, a backslash and a NULL each match their own row.
TEST_F(PgRecordsetEditing, ConditionsMatchQuotesBackslashesAndNulls) {
    int status = -1;
    Psql("CREATE TABLE people(id int, name text, note varchar(20), data bytea);"
         "INSERT INTO people VALUES (1, 'O''Brien', 'x', '\\x00'), (2, 'C:\\dir\\', 'y', NULL),"
         " (3, NULL, NULL, '\\xff');",
         &status);
    ASSERT_EQ(status, 0);
    // The bytea column comes first in the result, yet the expected conditions leave it out and
    // compare the other three columns.
    const std::string select = "SELECT data, id, name, note FROM people ORDER BY id";
    auto rs = Select(select);
    for (int row = 0; row < 3; ++row) {
        rs->SetInt(1, rs->GetInt(1) + 100);
        // The third move goes one past the last row. That is allowed, and it queues the change of
        // row 3 as the earlier moves did for theirs.
        rs->Move(1, CMSDB::FromCurrent);
    }
    rs->Update();
    // In the sent text the quote is doubled and the backslashes stay single; the doubled ones here
    // are C++ escapes. NULL needs IS NULL, since a comparison with = would match no row.
    EXPECT_EQ(SentAfter(select),
              (std::vector<std::string>{
                  "UPDATE people SET id = $1 WHERE id = 1 AND name = 'O''Brien' AND note = 'x'",
                  "UPDATE people SET id = $1 WHERE id = 2 AND name = 'C:\\dir\\' AND note = 'y'",
                  "UPDATE people SET id = $1 WHERE id = 3 AND name IS NULL AND note IS NULL"}));
    EXPECT_EQ(Psql("SELECT string_agg(id::text, ',' ORDER BY id) FROM people;"), "101,102,103\n");
}

TEST_F(PgRecordsetEditing, ValuesOfEveryKindReachTheServer) {
    int status = -1;
    Psql("CREATE TABLE kinds(id int, d float, s varchar(40), u uuid, flag bit, b bytea,"
         " ts timestamp, ts2 timestamp, big bigint, n text);"
         "INSERT INTO kinds(id, n) VALUES (1, 'x'), (2, 'y');",
         &status);
    ASSERT_EQ(status, 0);
    auto rs = Select("SELECT * FROM kinds ORDER BY id");
    Common::Guid guid{};
    ASSERT_TRUE(Common::TextToGuid(guid, "6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    Common::DateTime stamp;
    // Two seconds before the epoch plus half a second forward: 23:59:58.5 on the last day of 1969.
    stamp.SetTime(Common::DateTime::Utc, -2, 500000000);
    // The sum is not the double nearest to 0.3. It takes 17 significant digits,
    // 0.30000000000000004, to come back unchanged, so a shorter text would show up here.
    rs->SetDouble("d", 0.1 + 0.2);
    rs->SetString("s", u"Grüße 'q' \\");
    rs->SetGuid("u", guid);
    rs->SetBool("flag", true);
    rs->SetBinary("b", {0x00, 0xFF, 0x27});
    rs->SetTime("ts", 1709214330);
    rs->SetDateTime("ts2", stamp);
    // This is 2 to the power of 53 plus 1, which a double cannot hold: a detour through one would
    // store 9007199254740992.
    rs->SetUInt64("big", 9007199254740993u);
    rs->SetNull("n");
    rs->Move(1, CMSDB::FromCurrent);
    rs->SetDouble("d", std::numeric_limits<double>::quiet_NaN());
    rs->SetInt64("big", -5);
    rs->Update();
    // The second row had only d and big set. Its other columns print as nothing because they were
    // left out of the UPDATE and are still NULL, and n keeps its 'y', hence the f.
    EXPECT_EQ(Psql("SELECT d, s, u, flag, encode(b, 'hex'), ts, ts2, big, n IS NULL FROM kinds "
                   "ORDER BY id;"),
              "0.30000000000000004|Grüße 'q' \\|6f9619ff-8b86-d011-b42d-00c04fc964ff|1|00ff27|"
              "2024-02-29 13:45:30|1969-12-31 23:59:58.5|9007199254740993|t\n"
              "NaN|||||||-5|f\n");
}

TEST_F(PgRecordsetEditing, ReadOnlyResultsRefuseEditing) {
    // The columns come from two tables, so there is no single table an edit could be written to.
    auto twoTables = Select("SELECT items.id, other.id FROM items, other");
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { twoTables->SetInt(0, 1); }, [&] { twoTables->AddNew(); },
             [&] { twoTables->Delete(); }}) {
        const Common::Error error = Thrown(call);
        EXPECT_EQ(error.GetCode(), ErrorCode::QueryFailed);
        EXPECT_EQ(Message(error), ReadOnly);
    }
    // The column is checked before the read-only state: index 5 of two columns gives the range
    // error even on a result that cannot be edited.
    EXPECT_EQ(Message(Thrown([&] { twoTables->SetInt(5, 1); })),
              "Failed to access 5 column in 0 row of recordset. Current row contains 2 columns "
              "total.");

    // Without any compared column an UPDATE or DELETE would reach every row.
    int status = -1;
    Psql("CREATE TABLE blobs(b bytea); INSERT INTO blobs VALUES ('\\x01'), ('\\x02');", &status);
    auto blobs = Select("SELECT b FROM blobs");
    EXPECT_EQ(Message(Thrown([&] { blobs->SetBinary(0, {9}); })), ReadOnly);
    EXPECT_EQ(Message(Thrown([&] { blobs->Delete(); })), ReadOnly);
    // The refused calls must have left nothing in the queue. Both blobs still differ from the byte
    // 9 afterwards, and both rows are still there.
    blobs->Update();
    EXPECT_EQ(Psql("SELECT count(*) FROM blobs WHERE b <> '\\x09';"), "2\n");

    // Computed columns pass the check; the server refuses their edits.
    auto computed = Select("SELECT 1 AS one");
    const Common::Error error = Thrown([&] {
        computed->SetInt(0, 2);
        computed->Update();
    });
    EXPECT_EQ(Message(error), "Recordset operation is failed.");
}

// A failing query ends the Update: what ran before it stays done, and nothing of that queue runs
// again.
TEST_F(PgRecordsetEditing, FailedQueueIsDroppedAndNamesItsQuery) {
    const std::string select = "SELECT id, name FROM items WHERE id = 5";
    auto rs = Select(select);
    rs->Delete();
    // No value is set on the new row, so its INSERT has empty lists, which PostgreSQL rejects as a
    // syntax error. The DELETE queued before it has run by then.
    rs->AddNew();
    const Common::Error error = Thrown([&] { rs->Update(); });
    EXPECT_EQ(Message(error), "Recordset operation is failed.");
    // The outer error is the general one for recordsets; the query that failed is named one level
    // down.
    EXPECT_EQ(Message(error.GetSubError()), "Query 'INSERT INTO items() VALUES ()' failed to execute.");
    // It must not throw: with the INSERT still queued it would fail a second time.
    rs->Update();
    // The INSERT fails at parsing, before the server logs it as executed.
    EXPECT_EQ(SentAfter(select),
              std::vector<std::string>{"DELETE FROM items WHERE id = 5 AND name = 'a'"});
    EXPECT_EQ(Psql("SELECT id FROM items;"), "6\n");
}

}  // namespace

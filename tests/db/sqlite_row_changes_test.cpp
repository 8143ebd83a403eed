// The rows an SQLite connection counts as changed, whatever wrote them: the statement itself,
// its triggers, a view's INSTEAD OF trigger, and the rows a REPLACE conflict clause deletes,
// which SQLite's own change counters (total_changes()) leave out. A trigger's update of the row
// its statement just wrote is part of that write; on a table without rowid no row is known, so
// such an update counts.
#include "db/sqlite/sqlite_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// One scenario: Script prepares the schema and rows, then Statement runs once. Expected lists
// inserted, updated and deleted rows in that order, as the growth caused by Statement alone. Where
// it differs in sum from TotalChanges, SQLite's counter and the connection's own count disagree on
// purpose.
struct ChangesCase {
    const char* Name;
    const char* Script;     // run first, not counted
    const char* Statement;  // counted
    Data::RowChanges Expected;
    long long TotalChanges;  // what total_changes() adds for the statement
};

// A REPLACE conflict gives {1, 0, 1} but a total of 1, since SQLite leaves out the deleted row. A
// trigger rewriting the row just inserted gives {1, 0, 0} but a total of 2, since the update is
// part of the insert. That merging ends with the statement: in the case of the delete's trigger,
// row t was written by the setup script, so its update counts and the result is {0, 1, 1}. Where a
// trigger deletes and re-inserts row 0, its own insert does not meet WHEN new.a = 1, so the result
// stays {2, 0, 1}.
const ChangesCase Cases[] = {
    {"plain insert", "CREATE TABLE t(a, b);", "INSERT INTO t VALUES (1, 'x')", {1, 0, 0}, 1},
    {"trigger writes a log",
     "CREATE TABLE t(a, b); CREATE TABLE log(a); CREATE TRIGGER w AFTER INSERT ON t BEGIN "
     "INSERT INTO log VALUES (new.a); END;",
     "INSERT INTO t VALUES (1, 'x')", {2, 0, 0}, 2},
    {"unique conflict replaces a row",
     "CREATE TABLE t(a, b UNIQUE ON CONFLICT REPLACE); INSERT INTO t VALUES (1, 'x');",
     "INSERT INTO t VALUES (2, 'x')", {1, 0, 1}, 1},
    {"rowid conflict replaces a row",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b); INSERT INTO t VALUES (1, 'x');",
     "INSERT OR REPLACE INTO t VALUES (1, 'y')", {1, 0, 1}, 1},
    {"trigger rewrites the row just written",
     "CREATE TABLE t(a, b); CREATE TRIGGER w AFTER INSERT ON t BEGIN UPDATE t SET b = upper(b) "
     "WHERE rowid = new.rowid; END;",
     "INSERT INTO t VALUES (1, 'x')", {1, 0, 0}, 2},
    {"trigger updates another row",
     "CREATE TABLE t(a, b); INSERT INTO t VALUES (0, 'x'); CREATE TRIGGER w AFTER INSERT ON t "
     "BEGIN UPDATE t SET b = 'y' WHERE rowid <> new.rowid; END;",
     "INSERT INTO t VALUES (1, 'x')", {1, 1, 0}, 2},
    {"trigger deletes and re-inserts another row",
     "CREATE TABLE t(a, b); INSERT INTO t VALUES (0, 'x'); CREATE TRIGGER w AFTER INSERT ON t "
     "WHEN new.a = 1 BEGIN DELETE FROM t WHERE a = 0; INSERT INTO t VALUES (0, 'x'); END;",
     "INSERT INTO t VALUES (1, 'x')", {2, 0, 1}, 3},
    {"trigger empties another table",
     "CREATE TABLE t(a); CREATE TABLE u(a); INSERT INTO u VALUES (1), (2); CREATE TRIGGER w "
     "AFTER INSERT ON t BEGIN DELETE FROM u; END;",
     "INSERT INTO t VALUES (1)", {1, 0, 2}, 3},
    {"update set back by its trigger",
     "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x'); CREATE TRIGGER w AFTER UPDATE ON t "
     "BEGIN UPDATE t SET b = old.b WHERE rowid = new.rowid; END;",
     "UPDATE t SET b = 'y'", {0, 1, 0}, 2},
    {"a delete's trigger updates the row written just before",
     "CREATE TABLE t(a, b); CREATE TABLE u(a); INSERT INTO u VALUES (1); CREATE TRIGGER w AFTER "
     "DELETE ON u BEGIN UPDATE t SET b = 'y'; END; INSERT INTO t VALUES (1, 'x');",
     "DELETE FROM u", {0, 1, 1}, 2},
    {"view writes its table",
     "CREATE TABLE base(a, b); CREATE VIEW t AS SELECT * FROM base; CREATE TRIGGER w INSTEAD "
     "OF INSERT ON t BEGIN INSERT INTO base VALUES (new.a, new.b); END;",
     "INSERT INTO t VALUES (1, 'x')", {1, 0, 0}, 1},
    {"table without rowid rewritten by its trigger",
     "CREATE TABLE t(a PRIMARY KEY, b) WITHOUT ROWID; CREATE TRIGGER w AFTER INSERT ON t BEGIN "
     "UPDATE t SET b = upper(b) WHERE a = new.a; END;",
     "INSERT INTO t VALUES (1, 'x')", {1, 1, 0}, 2},
};

class SqliteRowChanges : public TestSupport::TempDirTest {};

// Asks SQLite itself, as an independent figure to set beside the connection's count. A SELECT
// changes no rows, so calling this before and after a statement does not disturb the difference.
long long TotalChanges(Data::Connection& connection) {
    class First final : public Data::RecordHandler {
    public:
        // Stays -1 if no row arrives, a value total_changes() does not return here.
        long long Value = -1;
        void HandleRecord(const Data::Record& record) override { Value = record.GetInt64(0); }
    } first;
    // EXPECT rather than ASSERT, because a gtest ASSERT can't be used in a function that returns a
    // value.
    EXPECT_TRUE(connection.CreateCommand("SELECT total_changes()")->Execute(first).IsSuccess());
    return first.Value;
}

// Runs the cases one after another, each on its own connection. A failed ASSERT ends the whole
// test and leaves the later cases unrun, while a failed EXPECT lets the loop go on; the trace
// names the case in either event.
TEST_F(SqliteRowChanges, EveryRowAStatementChangesIsCounted) {
    int number = 0;
    for (const ChangesCase& change : Cases) {
        SCOPED_TRACE(change.Name);
        // The number grows before use, giving changes1.db, changes2.db and so on, so no case finds
        // the tables of another; many of them create a table named t.
        Data::Sqlite::Database database(
            Common::FromUtf8(Dir.File("changes" + std::to_string(++number) + ".db")), true);
        const std::unique_ptr<Data::Connection> connection = database.Connect();
        connection->ExecuteScript(change.Script);
        Data::RowChanges before;
        // Both starting figures are taken after the setup script, because its inserts would
        // otherwise be added to the statement's. In the rowid conflict case the script writes one
        // row, and the statement must still show just {1, 0, 1}.
        ASSERT_TRUE(connection->CountRowChanges(before));
        const long long totalBefore = TotalChanges(*connection);
        ASSERT_TRUE(connection->CreateCommand(change.Statement)->Execute().IsSuccess());
        Data::RowChanges after;
        ASSERT_TRUE(connection->CountRowChanges(after));
        // The differences are compared, not the counters themselves, so rows counted before the
        // statement cancel out.
        EXPECT_EQ(after.Inserted - before.Inserted, change.Expected.Inserted);
        EXPECT_EQ(after.Updated - before.Updated, change.Expected.Updated);
        EXPECT_EQ(after.Deleted - before.Deleted, change.Expected.Deleted);
        EXPECT_EQ(TotalChanges(*connection) - totalBefore, change.TotalChanges);
    }
}

}  // namespace

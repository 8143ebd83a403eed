#pragma once
// What a relational core's scripts do to the rows a database already holds, observed while they
// run rather than read from their text: SQLite's pre-update hook (which a trigger's, a cascade's
// and a REPLACE's changes reach too) and PostgreSQL's own counts of the rows its transaction
// updated and deleted in each table, with each table's file (which TRUNCATE replaces); and what
// each mapped table holds, in its fingerprint. The check before a copy and the store's opening
// both watch a script's run this way; the lines refusing a script that changes rows or what a
// table holds are made here once. A watch belongs to the caller's thread.
// Its parts: script_rows.cpp (the rows), script_table_fingerprints.cpp (what a table holds),
// script_session_names.cpp (the names a session finds), script_postgres_holds.cpp (the holds
// of tables and sequences), script_dblink_sessions.cpp (the script's own dblink connections);
// script_rows_detail.h holds what they share.
#include "common/string.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace Data {
class Connection;
}

namespace Dml::Relational {

// A change of rows: the statement's kind ("UPDATE", "DELETE", "TRUNCATE") and the table's name
// as the database gives it; an empty kind for none.
struct RowChange {
    std::string Kind;
    std::string Table;
};

// Watches the rows of the tables a database holds when the watch starts; a table made meanwhile
// is not watched (rows a script puts into a table it makes are its own).
class RowChangeWatch {
public:
    virtual ~RowChangeWatch() = default;
    // The first change of a watched table's rows since the watch started; none when no row was
    // changed.
    virtual RowChange FirstChange() = 0;
};

// SQLite: a pre-update hook on the main schema of the handle while the watch lives (none is
// left on the handle afterwards).
std::unique_ptr<RowChangeWatch> WatchSqliteRows(sqlite3* database);

// PostgreSQL: the counts of the connection's open transaction, read when the watch starts and
// when it is asked; a read that fails throws its error.
std::unique_ptr<RowChangeWatch> WatchPostgresRows(Data::Connection& connection);

// What a mapped table holds, as its database finds the name the store's statements give it:
// which table the name leads to (Id: PostgreSQL's catalog number; SQLite: the schema that holds
// it and its kind; empty when the database has no such table) and where it keeps its rows
// (Storage: PostgreSQL's file, which TRUNCATE and rewrites replace; SQLite's root page), its
// columns (names, order, types; PostgreSQL's column numbers too, which a dropped column takes
// with it) and its rows' content (their count and an order-independent digest of every row, all
// columns). A script that changes none of it leaves the table holding what it held, whatever it
// ran; one that moves the table away and makes it anew, drops and adds a column or swaps
// columns' names updates and deletes no row, yet changes it. Reading it scans the table once.
// A PostgreSQL foreign table keeps its rows in the table its wrapper reads: its Storage is what
// decides which table that is (its server, the server's options and its own), and its rows are
// read through the wrapper in the connection's transaction, whose remote transaction holds what
// the connection's statements wrote through it; Unread holds the server's reason (its first
// line) when they cannot be read (the remote table is missing).
struct TableFingerprint {
    std::string Id;
    std::string Storage;
    std::string Columns;
    std::string Rows;
    std::string Unread;
    bool operator==(const TableFingerprint&) const = default;
};

// SQLite: the table as the handle finds the name (a temporary one first, as statements do); a
// table that cannot be read gives SQLite's message as its rows.
TableFingerprint SqliteTableFingerprint(sqlite3* database, const std::string& table);


// PostgreSQL: holds the tables (unquoted names, as the store's statements give them) that the
// connection's search path finds (a name of a schema its role may not use finds none), and that
// its role may hold so, against every other session's writes to the end of its open transaction
// (SHARE ROW EXCLUSIVE, taken in one statement in the order of their catalog numbers, so that
// two runs take them alike). A script run in the transaction then cannot write their rows
// through another session of its own (a foreign table over the same database, dblink), where
// the transaction's watch cannot see it: that session waits for the transaction's lock, and the
// liveness probe names it on the run's line (ending it is the administrator's act). A table made by another kind of relation than a table, a
// partitioned table or a view (which holds the tables it reads) is left alone; a lock that fails
// throws its error.
void HoldPostgresTablesAgainstWrites(Data::Connection& connection,
                                     const std::vector<std::string>& tables);

// A sequence of a PostgreSQL database as a trial of the scripts watches it: its catalog number,
// its name (schema-qualified, quoted where it needs it), what it holds ("last_value <n>,
// is_called <true|false>"; where the role may use the sequence but not select from it, the last
// value given alone, or "is_called false"; empty where the role may not read it at all), and
// whether the role may set it (setval).
struct SequenceState {
    std::string Id;
    std::string Name;
    std::string Held;
    bool Settable = false;
};

// PostgreSQL: makes what the connection's open transaction does from now on to the sequences the
// relations (catalog numbers) depend on undone by its rollback, as the transaction's writes are,
// though setval and nextval are not: each sequence of those the role may alter (it has its
// owner's rights and may use its schema) is given new storage in the transaction (ALTER
// SEQUENCE to the increment it has), which the rollback drops with what was done to it since,
// and the sequence holds what it held before. The sequences are those the catalog records the
// relations reading, through the views they read (their rewrite rules, views on views), the
// tables inheriting from them or partitions of them, and each such relation's column defaults,
// identity columns and row-level security policies. The alteration waits, as the hold of the
// tables does (HoldPostgresTablesAgainstWrites), for the other transactions that took a value of
// the sequence or set it, and other sessions' nextval and setval wait for the transaction's end.
// Returns the sequences it could not hold so (another role's, one of another session's temporary
// schema, one whose alteration failed), each with what it holds now; a read that fails throws
// its error.
std::vector<SequenceState> HoldPostgresSequences(Data::Connection& connection,
                                                 const std::vector<std::string>& relations);

// PostgreSQL: what each of the sequences (by catalog number; one that is no more left out)
// holds now, read as HoldPostgresSequences read it; a read that fails throws its error.
std::vector<SequenceState> ReadPostgresSequences(Data::Connection& connection,
                                                 const std::vector<SequenceState>& sequences);

// What a script left running on the dblink connections it opened by name from the connection's
// session: the names of those whose statements were cancelled, in the order dblink lists them.
struct ScriptSessionsLeft {
    std::vector<std::string> Connections;
    bool Empty() const { return Connections.empty(); }
};

// PostgreSQL: ends what a script left running on the dblink connections it opened by name from
// the connection's session (none where the extension is missing or the role may not run its
// functions), while the connection's transaction still holds the mapped tables: a statement
// still running on one (sent by dblink_send_query and not waited for) is cancelled and its
// answer waited for, so that a write waiting for the held tables never runs once they are let
// go; then every named connection is closed, with what its session still holds (a transaction
// left open and its locks). Only those connections are acted on: a session the script opened and
// let go of is no longer the connection's, and any other session of the server is another
// program's, left as it is. A read that fails throws its error.
ScriptSessionsLeft EndScriptSessions(Data::Connection& connection);

// PostgreSQL: runs a script's statements (run) in the connection's transaction after a
// savepoint, released once they ran. Where run throws, the transaction goes back to the
// savepoint, which keeps what it held before (the mapped tables' hold among it), and what the
// script left on its named dblink connections is ended there (EndScriptSessions) before run's
// error is thrown on: a write sent before the failing statement would otherwise run once the
// tables are let go.
void RunPostgresScriptEndingSessions(Data::Connection& connection,
                                     const std::function<void()>& run);

// The line refusing a core's script that left a statement running on its named dblink
// connections (as EndScriptSessions gives them).
Common::String ScriptLeavesStatementRunning(const Common::String& core, const std::string& path,
                                            const ScriptSessionsLeft& left);

// What decides the table a name naming no schema leads to in a PostgreSQL session: its role
// (current_user, whose name the search path's "$user" stands for, and session_user, which
// RESET ROLE goes back to) and its search path; and in the store's later sessions, the settings
// the database gives a new session (a role or search path among them).
struct SessionNames {
    std::string Role;
    std::string SessionRole;
    std::string SearchPath;  // as the setting spells it
    // The rows of pg_db_role_setting of this database or every one, and of the session user, a
    // role it is a member of or every role, each as "<role> in <database>: <settings>" in the
    // catalog's order; empty when there are none.
    std::string NewSessions;
};

// The session's names as the connection's open transaction sees them.
SessionNames ReadSessionNames(Data::Connection& connection);

// PostgreSQL: the relation the name (unquoted, as the store's statements give it) leads to
// through the connection's search path, read in its open transaction; a read that fails throws
// its error, but for a foreign table's rows (Unread), whose failed read is undone to a savepoint.
// With a reader (another core's session's names: ReadSessionNames), the relation and rows that
// core's statements would find in the transaction: the name led by the reader's search path, its
// "$user" the reader's role, and read with the role's rights, through the views it reads and
// under the row-level security that applies to it; a read the role is refused holds the server's
// reason alone (Unread: a relation the reader cannot read is not one it finds), and a role the
// session may not take is left to the session's own.
TableFingerprint PostgresTableFingerprint(Data::Connection& connection, const std::string& table,
                                          const SessionNames* reader = nullptr);

// The line refusing a script after which a name naming no schema would lead elsewhere than
// before the scripts (their session's names before: ReadSessionNames), as observed after it:
// the session's role or session user is another (SET ROLE, SET SESSION AUTHORIZATION), the
// settings a new session gets are others (ALTER ROLE or ALTER DATABASE ... SET: the script's
// own session keeps its role and path, and the store's sessions after the opening's commit take
// the new ones), or its search path (SET search_path, SET LOCAL, set_config) leads to other
// schemas than the one before the scripts, both resolved in the database as it is after the
// script (a schema the script makes that an unchanged path names moves nothing). The name would
// lead to one table when the store's session opens and to another after its scripts, which a new
// database and one a copy wrote tell apart. Empty when it leads where it did.
Common::String ScriptChangesSearchPath(const Common::String& core, const std::string& path,
                                       Data::Connection& connection,
                                       const SessionNames& before);

// The line refusing a core's script (core: the core's location) that fails on the database
// (database: its words, "PostgreSQL database '…'"), message the database's (its first line).
Common::String ScriptFails(const Common::String& core, const std::string& path,
                           const Common::String& database, const Common::String& message);

// SQLite: the tables of the handle's main database that carry the four columns of the store's
// own (any relational core's table of the file), in the order the file lists them.
std::vector<std::string> SqliteStoreTables(sqlite3* database);

// PostgreSQL: the tables (schema-qualified, quoted where a name needs it) of the connection's
// database that carry the four columns of the store's own (any relational core's table, whichever
// configuration maps it) and that the session's role may read (it may use their schema and select
// from them, or from each of their columns), in the order of their catalog numbers. Another
// role's table it may not read is left out: its name cannot even be looked up in a schema the
// role may not use, nor its rows read to be compared, and what a script updates, deletes or
// empties of it the transaction's row counts tell all the same (WatchPostgresRows).
std::vector<std::string> PostgresStoreTables(Data::Connection& connection);

// Tables' fingerprints by their names, and what reads a table's fingerprint by its name.
using TableFingerprints = std::map<std::string, TableFingerprint>;
using Fingerprinter = std::function<TableFingerprint(const std::string&)>;

// The tables' fingerprints, as take reads each one now.
TableFingerprints TakeTableFingerprints(const std::vector<std::string>& tables,
                                        const Fingerprinter& take);

// The first of the tables there when their fingerprints were kept (a table missing then is not
// watched: rows a script puts into a table it makes are its own) whose fingerprint take now
// reads otherwise; empty when none does.
std::string FirstTableChanged(const TableFingerprints& kept, const Fingerprinter& take);

// Whether a statement SQLite's authorizer is told of (its action and first argument) ends the
// transaction it runs in (COMMIT, END, ROLLBACK; not ROLLBACK TO a savepoint): a script's run
// could not be undone then.
bool EndsSqliteTransaction(int action, const char* first);

// The line refusing a core's script (core: the core's location) that changes, deletes or empties
// rows of a table each time it runs: the store runs its scripts each time it opens the core, so
// what the table keeps would be changed or lost at every opening.
Common::String ScriptChangesRows(const Common::String& core, const std::string& path,
                                 const RowChange& change);

// The line refusing a core's script after whose run a mapped table holds other rows or columns
// than before it, or its name leads to another table, though the script updated and deleted no
// row (it moved the table away and made it anew, dropped a column and added it again, swapped
// two columns' names, added rows): the store runs the script each time it opens the core.
Common::String ScriptChangesTable(const Common::String& core, const std::string& path,
                                  const std::string& table);

}  // namespace Dml::Relational

#pragma once
// What a relational core's scripts do to the rows a database already holds, observed while they
// run rather than read from their text: SQLite's pre-update hook (which a trigger's, a cascade's
// and a REPLACE's changes reach too) and PostgreSQL's own counts of the rows its transaction
// updated and deleted in each table, with each table's file (which TRUNCATE replaces); and what
// each mapped table holds, in its fingerprint. The check before a copy and the store's opening
// both watch a script's run this way; the lines refusing a script that changes rows or what a
// table holds are made here once. A watch belongs to the caller's thread.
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

// PostgreSQL: the relation the name (unquoted, as the store's statements give it) leads to
// through the connection's search path, read in its open transaction; a read that fails throws
// its error, but for a foreign table's rows (Unread), whose failed read is undone to a savepoint.
TableFingerprint PostgresTableFingerprint(Data::Connection& connection, const std::string& table);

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

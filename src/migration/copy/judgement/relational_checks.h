#pragma once
// Checks of a relational core's scripts and columns, made before anything is opened and
// without changing any file or database. Each core's scripts run once, where they could not
// change anything (an in-memory copy of a "rel-sqlite" file, a rolled-back transaction of a
// "rel-postgres" database): a script that cannot be read or fails is refused, and the database
// is then asked the declared type of each mapped column, which must keep the values its mapping
// writes. A "rel-postgres" core's script that ends the transaction it runs in is refused before
// it runs, as the trial run would commit it; a "rel-sqlite" core's is refused when its trial
// reaches the statement (the opening runs the scripts in one transaction too).
// Runs on the calling thread; holds no file or connection afterwards.
// Its parts: relational_checks.cpp (the judgement of the tables, the order of the checks),
// relational_script_runs.cpp (the scripts read and run), relational_sqlite_trial.cpp and
// relational_postgres_trial.cpp (the trial of each protocol's scripts), and
// relational_mapped_once.cpp (a table mapped for two classes); relational_checks_detail.h holds
// what they share.
#include "common/string.h"
#include "db/data_connection.h"
#include "dml/api/connection_string_parser.h"
#include "migration/copy/judgement/store_checks.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Migration {

// A column of a table as its database declares it.
struct DeclaredColumn {
    std::string Type;  // the declared type, in the database's spelling
    bool Generated = false;
    bool Defaulted = false;  // a row written without the column gets a value
    // The name as the table spells it, where the database compares names regardless of case
    // (SQLite); empty elsewhere.
    std::string Spelled;
};

// The columns of each mapped table the database has, by table and then by column name (lower
// case for SQLite, as it compares them).
using DeclaredTables = std::map<std::string, std::map<std::string, DeclaredColumn>>;

// What one run of a relational core's scripts made, read before it was undone.
struct RelationalDryRun {
    // The one line refusing the core, naming it: a script that cannot be read, ends its
    // transaction or fails (the database's own message), or a run that could not be made (the
    // file could not be read or copied, the in-memory database not opened, the catalog not
    // read). Empty when the scripts ran.
    Common::String Refusal;
    // Of a "rel-sqlite" core: the names (lower case) of what its scripts make or write.
    std::set<std::string> ScriptObjects;
    // The mapped tables the database has after the scripts, with their columns.
    DeclaredTables Declared;
    // Lines telling what the run left changed that its rollback could not undo (a "rel-postgres"
    // core's sequence its role does not own), each naming the core and what it left; the run
    // is judged all the same.
    std::vector<Common::String> Told;
};

// Runs the core's scripts once where they change nothing, as its opening would run them (a
// "rel-sqlite" core's on an in-memory copy of its file read the one safe way, after the scripts
// of the first openedBefore of sharing, the cores the store opens before it, and once more alone
// on an empty database to note what they make; a "rel-postgres" core's in a transaction rolled
// back, its session from the store's whole connection string; home is its configuration's
// directory). A script after which a table mapped by the core or by one of the relational cores
// sharing its database (sharing, in the order the store opens them: their scripts run there too)
// holds other rows or columns, or is dropped, is refused, as is a "rel-sqlite" script that turns
// on writable_schema or fails on the empty database. Nothing for a core of another protocol. A
// PostgreSQL server that cannot be reached throws the connection's error, as opening the store
// would.
RelationalDryRun DryRunRelationalCore(const Dml::ConnectionStringValue& core,
                                      const Common::String& home,
                                      const std::vector<Dml::ConnectionStringValue>& sharing,
                                      size_t openedBefore);

// The one line refusing the first relational core of the connection string whose scripts cannot
// be read or fail (the database's own message), or whose tables could not be read or would not
// give back what is written into them: a mapped table the database lacks once the scripts ran
// (its own, after those of the rel-sqlite cores of its file that the store opens before it),
// or whose first row it cannot read there (a full-text table whose content table is missing;
// in a file SQLite finds damaged, the line DescribeDamagedDatabase gives), or a mapped column (the store's stamp included) the table lacks, as source or target; a
// mapped column whose declared type does not keep
// its values (a QWord into "real", a text into "character(1)"; the line names the core, table,
// column, declared type and mapped value kind, and a type that would keep it); and, of a
// target, a mapped column that is generated or that has a default (an object
// without the property would get its value; but the key's), and a column of a mapped table
// that neither the mapping nor the store names; and a mapped table under row-level security
// that hides rows from the core's role. Empty when nothing stands against the tables;
// a check that cannot be made (a file, script or catalog that cannot be read) refuses with a
// line too. Before them, a mapped table name the core's statements cannot take (a quoted one;
// in "rel-sqlite", one qualified by a schema; in "rel-postgres", one of a schema the server
// keeps for itself) refuses with a line naming the core, the table and the names taken, before
// any database is opened; then a table mapped for two classes by two
// schemas of one core, or by two rel-sqlite cores naming one table of one file, refuses with a
// line naming the table, both classes and both cores (what only the opened databases tell is
// judged once the store is opened: CheckOpenedTablesMappedOnce). A PostgreSQL server that
// cannot be reached throws the connection's error, as opening the store would.
// Where told is given, the lines the cores' dry runs tell (RelationalDryRun::Told) are added to
// it, of each core judged, the refused one among them.
Common::String CheckRelationalColumns(const Dml::ConnectionStringValue& connection, StoreUse use,
                                      std::vector<Common::String>* told = nullptr);

// The line refusing a store, once it is opened (every relational core's scripts run, in the
// order the opening runs them) and before anything is written to or read from it, whose
// relational cores (or two schemas of one core, for two classes) map tables that share rows, as
// each core's own new session finds them: one table; a rel-sqlite view and a table it reads; a
// rel-postgres view and a relation it reads, or a table and a table inheriting from it or a
// partition of it, or a foreign table and what its remote relation leads to (followed into the
// databases of the same server), each name found through the core's own search path. The line
// names the table, both classes and both cores; a database that cannot be read refuses with a
// line too, and so does a rel-postgres name whose reading cannot be told (a view reading rows
// through a function not the server's own, a remote database that cannot be read). Empty when
// no rows are shared.
Common::String CheckOpenedTablesMappedOnce(const Dml::ConnectionStringValue& connection);

// Every line the check above would give, of every relational core of the connection string and
// of every column that stands against its tables (one line per column; a core whose check cannot
// be made gives the one line saying so), in the order of the cores, tables and paths.
std::vector<Common::String> RelationalColumnRefusals(const Dml::ConnectionStringValue& connection,
                                                     StoreUse use);

// The scripts a "rel-postgres" core's opening runs (home: its configuration's directory), in
// order, each its path and text; or the line refusing the core: a script that cannot be read or
// ends the transaction it runs in, or paths that cannot be made.
struct CoreScripts {
    Common::String Refusal;
    std::vector<std::pair<std::string, std::string>> Texts;
};
CoreScripts ReadCoreScripts(const Dml::ConnectionStringValue& core, const Common::String& home);

// Runs the core's scripts on the connection inside the caller's transaction, as its opening
// would; after each, after (when given) is asked with its path, and a line it gives ends the
// run. The line of the first script that fails (the database's own message) or after's; empty
// when all ran. Both run through Relational::RunScripts, the store's opening too; a
// "rel-sqlite" core's scripts run on the in-memory database of its dry run.
Common::String RunCoreScripts(const Dml::ConnectionStringValue& core, const CoreScripts& scripts,
                              Data::Connection& connection,
                              const std::function<Common::String(const std::string&)>& after = {});

// Each event trigger of the connection's database that fires (enabled in any way) and meets the
// condition (SQL on pg_event_trigger as e), in the order of their names, each as
// "'name' (on event)". What fails is thrown.
std::vector<Common::String> FiringEventTriggers(Data::Connection& connection,
                                                const std::string& condition);

// Turns off, inside the connection's transaction, every event trigger of its database that
// fires (ALWAYS- and REPLICA-enabled ones too), before a dry run tries the core's scripts: an
// event trigger fires on their statements, and what it does through another session (dblink)
// commits on its own, which the dry run's rollback does not undo. The server's cache of event
// triggers takes the change at the next statement of the transaction; the rollback turns them
// back on, and other sessions never see them off (one that turns one of them off as well waits
// for the transaction's end, under the session's lock-wait rules). The line refusing the core
// when the role may not turn one off (it is neither its owner nor a superuser; an extension's
// counts as any other), nothing turned off. Empty when every one is off. What fails is thrown.
Common::String TurnOffEventTriggers(const Dml::ConnectionStringValue& core,
                                    Data::Connection& connection);

// Runs the reading in a transaction of a new session of the store's (its whole connection
// string, as the store's opening makes its sessions), rolled back afterwards, so that what it
// makes, runs or probes is undone; what the reading threw is returned, success when nothing.
// What connecting or beginning throws is thrown.
Common::Error ReadInRolledBackTransaction(const Dml::ConnectionStringValue& store,
                                          const std::function<void(Data::Connection&)>& read);

// The line refusing a "rel-postgres" core's script whose text ends the transaction it runs in
// (COMMIT, ROLLBACK…); empty when it does not.
Common::String CheckScriptKeepsTransaction(const Dml::ConnectionStringValue& core,
                                           const std::string& path, const std::string& text);

// Adds the names (lower case) of the tables the core's configuration maps to classes; none when
// a value of its mapping cannot be read (the store's opening fails then).
void AddMappedTables(const Dml::ConnectionStringValue& core, std::set<std::string>& tables);

}  // namespace Dml::Migration

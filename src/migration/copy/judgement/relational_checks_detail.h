#pragma once
// What the parts of the relational checks share, internal to src/migration/copy/judgement: the
// core's mapping as they read it, the lines and readings more than one part gives, and the entry
// each part gives the others. The public interface is relational_checks.h; the parts are
// relational_checks (the judgement of a core's tables and the order of the checks),
// relational_script_runs (reading and running a core's scripts, and what a run must keep),
// relational_sqlite_trial and relational_postgres_trial (the trial of a core's scripts), and
// relational_mapped_once (a table mapped for two classes). Each function is defined once, in the
// part named above its group, with its full description there. Runs on the calling thread.
#include "common/string.h"
#include "db/data_connection.h"
#include "dml/api/connection_string_parser.h"
#include "dml/dispatch/core_config_reader.h"
#include "dml/relational/object_table_schema.h"
#include "dml/relational/script_rows.h"
#include "migration/copy/judgement/relational_checks.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Dml::Migration::Detail {

using ColumnCheckDatabase = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using ColumnCheckStatement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// A mapped column: its table, its name in the table, its property path and its mapping.
struct MappedColumn {
    std::string Table;
    std::string Name;
    std::string Path;
    Relational::ColumnDesc Desc;
    bool Always = false;  // the key's column, written for every object
};

// What the core's mapping writes: the columns it writes plain values into, its nested tables'
// included, in the order of their tables and paths; and the names (lower case) of every column
// each of its tables may hold, the store's own included.
struct CoreMapping {
    std::vector<MappedColumn> Columns;
    std::map<std::string, std::set<std::string>> Names;
};

// A table a relational core's mapping names, with the class it maps the table's rows to.
struct MappedTable {
    std::string Table;  // as the mapping spells it
    std::string Class;
};

// What a mapped name of a rel-postgres core leads to (PostgresTablesLedTo).
struct PostgresRelationsLed {
    // Each relation as "<database identity>/<schema>.<relation>", or for another server's
    // "<host>:<port>/<database>/<schema>.<relation>".
    std::set<std::string> Relations;
    // Where the tables whose rows the name reads cannot be told, the words saying why; empty
    // where they can.
    Common::String Untold;
};

// Reads, in a rolled-back transaction of a new session, another database (by name) of the
// server a session is on; what the reading threw is returned, and what connecting threw too.
using OtherDatabaseReader = std::function<Common::Error(
    const std::string& database, const std::function<void(Data::Connection&)>& read)>;

// Every core of a configuration, disabled ones too, as it lists them.
class AllCoresReader final : public ConfigReader {
public:
    void OnCoreConfig(const std::shared_ptr<CoreConfig>& config,
                      const Common::String& homeDirectory) override {
        if (config) {
            Cores.push_back(config);
            Homes.push_back(homeDirectory);
        }
    }
    std::vector<std::shared_ptr<CoreConfig>> Cores;
    // Each core's directory, which its relative scripts are read from.
    std::vector<Common::String> Homes;
};

// relational_checks.cpp:

// The core's mapping: the columns it writes and the names of its tables' columns.
CoreMapping MappingOf(const ConnectionStringValue& core);

// The tables the core's "schema" values map to classes; unread receives why none are.
std::vector<MappedTable> MappedTablesOf(const ConnectionStringValue& core,
                                        Common::Error* unread = nullptr);

// The line of a check that could not be made.
Common::String CheckFailed(const ConnectionStringValue& core, const Common::String& why);

// The text with each quote doubled, to stand between quotes in a statement.
std::string TextLiteralBody(const std::string& text, char quote = '\'');

// The line refusing a mapped table that the core's scripts make temporary.
Common::String TemporaryTable(const ConnectionStringValue& core, const std::string& table);

// relational_script_runs.cpp:

// The scripts at the paths, read in order, or the line refusing the core.
CoreScripts ReadScripts(
    const ConnectionStringValue& core, const std::vector<std::string>& paths,
    const std::function<Common::String(const std::string&, const std::string&)>& check = {});

// The line refusing a script that drops a mapped table.
Common::String ScriptDropsTable(const ConnectionStringValue& core, const std::string& path,
                                const std::string& table);

// The fingerprints of the watched tables, as take reads each one.
Relational::TableFingerprints MappedTableFingerprints(const std::set<std::string>& tables,
                                                      const Relational::Fingerprinter& take);

// The tables a run of a core's scripts must leave holding what they held.
std::set<std::string> WatchedTables(const CoreMapping& mapping,
                                    const std::vector<ConnectionStringValue>& sharing);

// The line refusing a script that ends the transaction it runs in.
Common::String ScriptEndsTransaction(const ConnectionStringValue& core, const std::string& path,
                                     const std::string& statement);

// The innermost cause's text (the server's own message).
Common::String InnermostMessage(Common::Error error);

// ReadInRolledBackTransaction on the database of that name with a store's parameters.
Common::Error ReadDatabaseInRolledBackTransaction(
    const Common::String& name, const ConnectionParameters& parameters,
    const std::function<void(Data::Connection&)>& read);

// relational_sqlite_trial.cpp:

// What SQLite says of the database it failed on.
Common::String SqliteFailure(sqlite3* database, const std::string& doing);

// The trial of a "rel-sqlite" core's scripts.
RelationalDryRun DryRunSqliteCore(const ConnectionStringValue& core,
                                  const std::vector<ConnectionStringValue>& sharing,
                                  size_t openedBefore);

// relational_postgres_trial.cpp:

// The trial of a "rel-postgres" core's scripts.
RelationalDryRun DryRunPostgresCore(const ConnectionStringValue& core, const Common::String& home,
                                    const std::vector<ConnectionStringValue>& sharing);

// relational_mapped_once.cpp:

// What the mapped name leads to through the session's search path, in the session's database
// and, through other where given, in the server's other databases.
PostgresRelationsLed PostgresTablesLedTo(Data::Connection& connection,
                                         const std::string& database, const std::string& table,
                                         const OtherDatabaseReader* other = nullptr);

// The line refusing a connection string in which two relational cores, or two schemas of one
// core for two classes, map tables that share rows (opened: once the store is opened).
Common::String CheckTablesMappedOnce(const ConnectionStringValue& connection, bool opened);

}  // namespace Dml::Migration::Detail

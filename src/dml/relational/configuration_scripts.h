#pragma once
// What both relational configurations share: running their script files on a connection and
// opening a database through a configuration. Free functions; the caller's thread.
#include "common/string.h"
#include "dml/relational/script_rows.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Data {
class Connection;
class Database;
}  // namespace Data

namespace Dml {
class DbConfiguration;
}

namespace Dml::Relational::Detail {

// Makes a watch of the rows of the tables the connection's database holds, in its transaction.
using RowWatchMaker = std::function<std::unique_ptr<RowChangeWatch>(Data::Connection&)>;

// A line refusing a script by what it did (its path given), observed after its run; empty when
// nothing stands against it.
using ScriptCheck = std::function<Common::String(const std::string& path)>;

// Runs one script, given as the call that reads its file and runs it (run), in the connection's
// transaction: the database's way of running a script, where it needs more than the call.
using ScriptRunner = std::function<void(const std::function<void()>& run)>;

// Runs each non-empty path in order (each through runner where given), as one script, all in one transaction of the connection
// (begun by the statement begin), committed when every script ran. The rows of the tables there
// when the transaction began are watched (watch is made once it has begun), and so are the
// fingerprints of the watched tables (tables: their names) there then, as fingerprint reads them
// in the transaction: a script that fails, after which after (when given) gives a line, or after
// which the watch tells of a row updated, deleted or emptied or a watched table holds what it did
// not hold before, rolls back what every script did. The refusal is thrown as
// ErrorScriptChangesRows with its line (after's, ScriptChangesRows's or ScriptChangesTable's;
// core: the core's location); a script that fails as ErrorScriptFails with ScriptFails's line
// (database: the database's words), its cause the database's failure, but for SQLite's busy
// database, which is thrown as it came.
void RunConfigurationScripts(Data::Connection& connection,
                             const std::vector<Common::String>& scripts,
                             const Common::String& core, const Common::String& database,
                             const RowWatchMaker& watch, const std::vector<std::string>& tables,
                             const Fingerprinter& fingerprint, const char* begin = "BEGIN",
                             const ScriptCheck& after = {}, const ScriptRunner& runner = {});

// Without a configuration the database itself; else a first connection gets Configure and
// CreateCommonSchema and is closed, and the configuration's wrapping of the service database
// over the database is answered.
std::unique_ptr<Data::Database> OpenThroughConfiguration(
    std::unique_ptr<Data::Database> database,
    const std::shared_ptr<Dml::DbConfiguration>& configuration);

}  // namespace Dml::Relational::Detail

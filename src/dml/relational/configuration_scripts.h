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

// Runs each non-empty path in order, as one script, all in one transaction of the connection
// (begun by the statement begin), committed when every script ran. The rows of the tables there
// when the transaction began are watched (watch is made once it has begun), and so are the
// fingerprints of the mapped tables (tables: their names) there then, as fingerprint reads them
// in the transaction: a script that fails, or after which the watch tells of a row updated,
// deleted or emptied or a mapped table holds what it did not hold before, rolls back what every
// script did, and the failure is thrown, the change as ErrorScriptChangesRows with
// ScriptChangesRows's or ScriptChangesTable's line (core: the core's location).
void RunConfigurationScripts(Data::Connection& connection,
                             const std::vector<Common::String>& scripts,
                             const Common::String& core, const RowWatchMaker& watch,
                             const std::vector<std::string>& tables,
                             const Fingerprinter& fingerprint, const char* begin = "BEGIN");

// Without a configuration the database itself; else a first connection gets Configure and
// CreateCommonSchema and is closed, and the configuration's wrapping of the service database
// over the database is answered.
std::unique_ptr<Data::Database> OpenThroughConfiguration(
    std::unique_ptr<Data::Database> database,
    const std::shared_ptr<Dml::DbConfiguration>& configuration);

}  // namespace Dml::Relational::Detail

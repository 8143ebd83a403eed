#pragma once
// What the relational cores' scripts and configurations share: the one runner of a core's
// scripts (the check before a copy and the opening both run them through it), the opening's
// run of them in its transaction, and opening a database through a configuration. Free
// functions; the caller's thread.
#include "common/string.h"
#include "dml/relational/script_rows.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Data {
class Connection;
class Database;
}  // namespace Data

namespace Dml {
class DbConfiguration;
}

namespace Dml::Relational {

// A core's scripts as read (FileUtils::ReadUserFile: once per run where the run holds its
// readings), in the order they run: each its path and text.
using ScriptTexts = std::vector<std::pair<std::string, std::string>>;

// Runs one script (its path and text), giving the line refusing it when it fails, or throwing.
using ScriptExecution =
    std::function<Common::String(const std::string& path, const std::string& text)>;

// The one runner of a core's scripts, at the check before a copy and at the store's opening:
// runs each script with a text, in order, through execute; after each, after (when given) is
// asked with its path. The first line either gives ends the run and is answered; empty when
// every script ran. What they throw passes through.
Common::String RunScripts(const ScriptTexts& scripts, const ScriptExecution& execute,
                          const std::function<Common::String(const std::string& path)>& after);

}  // namespace Dml::Relational

namespace Dml::Relational::Detail {

// Makes a watch of the rows of the tables the connection's database holds, in its transaction.
using RowWatchMaker = std::function<std::unique_ptr<RowChangeWatch>(Data::Connection&)>;

// A line refusing a script by what it did (its path given), observed after its run; empty when
// nothing stands against it.
using ScriptCheck = std::function<Common::String(const std::string& path)>;

// Runs one script, given as the call that reads its file and runs it (run), in the connection's
// transaction: the database's way of running a script, where it needs more than the call.
using ScriptRunner = std::function<void(const std::function<void()>& run)>;

// The opening's run of the scripts at the non-empty paths, in order (each through runner where
// given), read as ReadUserFile reads them, by RunScripts, all in one transaction of the
// connection (begun by the statement begin), committed when every script ran. The rows of the
// tables there when the transaction began are watched (watch is made once it has begun), and
// so are the fingerprints of the watched tables (tables: their names) there then, as
// fingerprint reads them in the transaction: a script that fails, after which after (when
// given) gives a line, or after which the watch tells of a row updated, deleted or emptied or a
// watched table holds what it did not hold before, rolls back what every script did. The
// refusal is thrown as ErrorScriptChangesRows with its line (after's, ScriptChangesRows's or
// ScriptChangesTable's; core: the core's location); a script that fails or cannot be read as
// ErrorScriptFails with ScriptFails's line (database: the database's words), its cause the
// database's failure (or the reading's), but for SQLite's busy database, which is thrown as it
// came.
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

#pragma once
// Checks of a relational core's columns and scripts, made before anything is opened and
// without changing any file or database:
// - whether every mapped column keeps the values its mapping writes as they are written: each
//   core's scripts run where they could not change anything (an in-memory copy of a
//   "rel-sqlite" file, a rolled-back transaction of a "rel-postgres" database) and the database
//   is then asked the declared type of each mapped column;
// - whether a "rel-postgres" core's script ends the transaction it runs in, which would commit
//   the trial run of the scripts to the database.
// Runs on the calling thread; holds no file or connection afterwards.
#include "common/string.h"
#include "dml/api/connection_string_parser.h"
#include "migration/copy/store_checks.h"

#include <string>
#include <vector>

namespace Dml::Migration {

// The one line refusing the first relational core of the connection string whose tables would
// not give back what is written into them: a mapped column whose declared type does not keep
// its values (a QWord into "real", a text into "character(1)"; the line names the core, table,
// column, declared type and mapped value kind, and a type that would keep it); and, of a
// target, a mapped column the table lacks, that is generated or that has a default (an object
// without the property would get its value; but the key's), and a column of a mapped table
// that neither the mapping nor the store names. Empty when nothing stands against the tables;
// a check that cannot be made (a file, script or catalog that cannot be read) refuses with a
// line too. A PostgreSQL server that cannot be reached throws the connection's error, as
// opening the store would.
Common::String CheckRelationalColumns(const Dml::ConnectionStringValue& connection, StoreUse use);

// Every line the check above would give, of every relational core of the connection string and
// of every column that stands against its tables (one line per column; a core whose check cannot
// be made gives the one line saying so), in the order of the cores, tables and paths.
std::vector<Common::String> RelationalColumnRefusals(const Dml::ConnectionStringValue& connection,
                                                     StoreUse use);

// The line refusing a "rel-postgres" core's script whose text ends the transaction it runs in
// (COMMIT, ROLLBACK…); empty when it does not.
Common::String CheckScriptKeepsTransaction(const Dml::ConnectionStringValue& core,
                                           const std::string& path, const std::string& text);

}  // namespace Dml::Migration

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

#include <string>

namespace Dml::Migration {

// The one line naming the relational core, the table, the column, its declared type and the
// mapped value kind of the first column of a core of the connection string that would not give
// back what is written into it (a QWord into "real", a text into "character(1)"); empty when
// every mapped column keeps its values, or when the scripts or the database cannot be reached
// (the checks of the scripts and the opening say why). A PostgreSQL server that cannot be
// reached throws the connection's error, as opening the store would.
Common::String CheckRelationalColumns(const Dml::ConnectionStringValue& connection);

// The line refusing a "rel-postgres" core's script whose text ends the transaction it runs in
// (COMMIT, ROLLBACK…); empty when it does not.
Common::String CheckScriptKeepsTransaction(const Dml::ConnectionStringValue& core,
                                           const std::string& path, const std::string& text);

}  // namespace Dml::Migration

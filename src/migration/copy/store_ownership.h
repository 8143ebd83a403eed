#pragma once
// Two checks of what opening a store would write, made before anything is opened and without
// changing any file or database:
// - whether an existing SQLite target file is the run's to write: a file holding tables that no
//   store of the tool keeps (another program's "users" table, a "Subject" table without the
//   store's columns) is another program's, and opening it as a store would change it;
// - whether the SQL scripts of each relational core run: each is read and run where opening
//   would run it, a "rel-sqlite" core's on a copy of its file held in memory, a "rel-postgres"
//   core's in a transaction that is rolled back.
// Runs on the calling thread; holds no file or connection afterwards.
#include "common/string.h"
#include "dml/api/connection_string_parser.h"

namespace Dml::Migration {

// The one line that names an existing SQLite file of the target which holds tables of no store
// of the tool (a few of them are named); empty when every file the target writes is missing,
// empty, or holds only a store's tables. A "rel-sqlite" core's file may hold the tables its
// scripts make or write and those its configuration maps (of every such core on the file).
Common::String CheckTargetOwnership(const Dml::ConnectionStringValue& connection);

// The one line naming the relational core, its script and the database's own message when a
// script of a core the connection string opens cannot be read or fails; empty when every one
// runs. A PostgreSQL server that cannot be reached throws the connection's error, as opening
// the store would.
Common::String CheckRelationalScripts(const Dml::ConnectionStringValue& connection);

}  // namespace Dml::Migration

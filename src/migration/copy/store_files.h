#pragma once
// Where the stores of a connection string live: which stores it opens (itself, or each enabled
// core of its configuration), which of them are PostgreSQL databases, and the file of each one
// that is an SQLite file (the protocols that are, Dml::IsSqliteFileProtocol). The checks, the
// target's ownership check, the servers' questions and the holds of a run all take their
// answers from here, so that they agree on what a target is. Reads only; callable from any
// thread.
#include "common/string.h"
#include "dml/api/connection_string_parser.h"
#include "dml/store/store_creation.h"

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace Dml::Migration {

// The stores the connection string opens: itself, or each enabled core of its configuration;
// none when the configuration cannot be read (its check says why).
std::vector<Dml::ConnectionStringValue> StoreConnections(const Dml::ConnectionStringValue& connection);

// The same stores, each with the directory its relative scripts are read from (the
// configuration's own, or the "home" parameter of a direct connection string).
std::vector<std::pair<Dml::ConnectionStringValue, Common::String>> StoreConnectionsWithHomes(
    const Dml::ConnectionStringValue& connection);

// Whether a store of the protocol lives in a PostgreSQL database: a tuple store ("postgresql")
// or a relational one ("rel-postgres").
bool IsPostgresStoreProtocol(const Common::String& protocol);

// An SQLite store's file as every check, hold and line of the run takes it: the absolute path
// its open resolves the location to (Data::Sqlite::ResolveFileName: a "file:" name as its path,
// a relative one against the working directory), and its device and inode where it exists.
struct SqliteFileIdentity {
    std::string Path;  // empty when the name opens no file (in memory, temporary, not opened)
    bool Exists = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    // One key per file: its device and inode where it exists, its path otherwise.
    std::string Key() const;
};

// The file of one store (a direct connection string or one core) whose protocol is an SQLite
// file's.
SqliteFileIdentity SqliteFileOf(const Dml::ConnectionStringValue& store);

// The ending ("-wal", "-shm", "-journal") of the journal file of the database that the file is,
// whether it exists or not: SQLite keeps those files beside the file a database's links lead to,
// writes them and removes them, so a store on one of them loses it to the other's opening or
// closing. Null when the file is none of them (one file is not its own journal file).
const char* JournalEndingOf(const SqliteFileIdentity& file, const SqliteFileIdentity& database);

}  // namespace Dml::Migration

#pragma once
// The configurations of the four SQLite store formats ("sqlite-v1", "filteredv1", "sqlite-v2",
// "large-sqlite-v2") and the opening of an SQLite store file: its directory is created, a first
// connection gets the PRAGMAs and the service table, then the database is pooled (every new
// connection configured) and, for v2, wrapped so that each connection gets the "murmur" function
// and a periodic analyze. Every schema script runs in one transaction and rolls it back on any
// failure, so no connection is left inside a transaction. Opening writes to the file (WAL mode,
// schemas, the v1 purge). A v2 configuration notes at its opening, before the database is shared,
// whether the file's late indexes wait (DeferredIndexesForNewFiles); nothing changes after that.
// Any thread, each call with a connection the caller holds.
#include "common/string.h"
#include "db/data_connection.h"
#include "dml/tuple_store/db_configuration.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Dml {

struct V1TableNames;
struct V2TableNames;

// The opening of an SQLite file that a check judged fit to be written found another schema
// there (Data::Sqlite::NoteJudgedSchema); the error's message is the line that says so.
inline constexpr uint32_t ErrorChangedSinceJudged = 0x00FC0052;

// Compares the file the connection has open, when a check judged it fit to be written
// (Data::Sqlite::NoteJudgedSchema), with what the check found, before anything is written to
// it: under the write lock (which waits, through WaitForLocks, for another program's writer
// to finish), so that nothing another program writes can come between. A file that the check's
// judgement no longer reads alike (its schema, its "Info" rows or its header's mark differ:
// Data::Sqlite::ReadJudgedRows) throws ErrorChangedSinceJudged, its lock released and nothing
// written. Files no check noted are left alone. Every store over an SQLite file calls it on its
// first connection, before that connection writes.
void CompareWithJudgedSchema(Data::Connection& connection);

// Runs a RESTART checkpoint of the connection's WAL file with no wait, checkpointing what it can:
// with the lock wait (60 s, Data::Sqlite::WaitForLocks) it would wait until no other connection
// writes or reads an older snapshot, so a connection made while another program works would
// stall that long and then go on anyway. The connection waits for locks again afterwards.
// Every store over an SQLite file in WAL mode runs it on each new connection.
void RestartCheckpointWithoutWaiting(Data::Connection& connection);

// SQLite's synchronous setting: 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA.
using SyncMode = uint32_t;

// The PRAGMA text of a mode; any other value throws 0x00FC003B.
std::string SynchronousModeToString(SyncMode mode);

class EmptyConfiguration : public DbConfiguration {
public:
    void Configure(Data::Connection&) override {}
    void CreateCommonSchema(Data::Connection&) override {}
    void CreateSchema(Data::Connection&, const TupleStoreNames&) override {}
    std::unique_ptr<Data::Database> WrapDatabase(
        std::unique_ptr<Data::Database> database) override {
        return database;
    }

protected:
    EmptyConfiguration() = default;
};

// Writes the service table with the configuration's own protocol and version.
class DBInfoConfiguration : public EmptyConfiguration {
public:
    void CreateCommonSchema(Data::Connection& connection) override;

protected:
    DBInfoConfiguration() = default;
};

class SqliteV1Configuration : public DBInfoConfiguration {
public:
    SqliteV1Configuration() = default;
    void Configure(Data::Connection& connection) override;
    // The v1 tuple and image tables, then (once per file) the purge of obscured tuples.
    void CreateSchema(Data::Connection& connection, const TupleStoreNames& names) override;
    uint32_t GetVersion() override { return 10000; }
    std::string GetProtocolName() override { return "sqlite-v1"; }

    static void CreateSchema(Data::Connection& connection, const V1TableNames& names);
};

// v1 that keeps only known predicates; its unprefixed IndexedPredicate table exists from the
// opening on.
class FilteredSqliteV1Configuration : public SqliteV1Configuration {
public:
    FilteredSqliteV1Configuration() = default;
    void CreateCommonSchema(Data::Connection& connection) override;
    uint32_t GetVersion() override { return 15000; }
    std::string GetProtocolName() override { return "filteredv1"; }
};

class DefaultConfiguration : public DBInfoConfiguration {
protected:
    DefaultConfiguration() = default;
};

// While one lives on a thread, a v2 store file that an opening on that thread finds new (no
// schema at all) is made without the indexes whose keys its rows reach in random order (see
// CreateSqliteV2TupleTables); they are built in one transaction when the opened database is
// destroyed, so the closed file holds the whole schema. A file left without them (the process
// ended first) gets them from its next opening, whose schema script creates every missing index.
// For a copy into a new file: maintained row by row, those indexes take new entries on most of
// their pages at every commit and write several times the file's size. An existing file is
// opened as always. Scopes nest.
class DeferredIndexesForNewFiles : public Common::NonCopyable {
public:
    DeferredIndexesForNewFiles();
    ~DeferredIndexesForNewFiles();
};

class DeferredV2Indexes;

class SqliteConfiguration : public DefaultConfiguration {
public:
    explicit SqliteConfiguration(SyncMode mode) : Mode(mode) {}
    void Configure(Data::Connection& connection) override;
    // The service table; notes whether this opening defers indexes (DeferredIndexesForNewFiles).
    void CreateCommonSchema(Data::Connection& connection) override;
    // The v2 tables, then the indexed predicates of the prefix: two transactions.
    void CreateSchema(Data::Connection& connection, const TupleStoreNames& names) override;
    // Analyzing decorator, then the extension collection with "murmur"; over them, for a new file
    // whose indexes wait, the layer that builds them when it is destroyed.
    std::unique_ptr<Data::Database> WrapDatabase(std::unique_ptr<Data::Database> database) override;
    uint32_t GetVersion() override { return 20000; }
    std::string GetProtocolName() override { return "sqlite-v2"; }

protected:
    SyncMode Mode;

private:
    // Set by CreateCommonSchema, before the database is shared.
    std::shared_ptr<DeferredV2Indexes> Deferred;
};

class LargeSqliteDbConfiguration : public SqliteConfiguration {
public:
    explicit LargeSqliteDbConfiguration(SyncMode mode) : SqliteConfiguration(mode) {}
    // The v2 PRAGMAs, then a cache of 1,000,000 pages.
    void Configure(Data::Connection& connection) override;
    uint32_t GetVersion() override { return 21000; }
    std::string GetProtocolName() override { return "large-sqlite-v2"; }
};

// The schema scripts; each throws the first failing statement's error after rolling back.
void CreateSqliteInfoTable(Data::Connection& connection, const std::string& protocol,
                           uint32_t version);
void CreateSqliteIndexedPredicateTable(Data::Connection& connection, const std::string& prefix);
// Without late indexes, the indexes that do not lead with the subject id are left out: those of
// values and predicates of the tuple tables and of the subject GUIDs.
void CreateSqliteV2TupleTables(Data::Connection& connection, const V2TableNames& names,
                               bool withoutLateIndexes = false);
// Every index of the v2 stores of the prefixes that is missing, as the schema script words it,
// in one transaction.
void CreateSqliteV2Indexes(Data::Connection& connection, const std::vector<std::string>& prefixes);

// Deletes from the v1 tuple table the rows of obscured properties, then the "^Obscured" rows
// themselves, as two statements. A failing statement is traced and ends the clean-up.
void RemoveObscuredTuples(Data::Connection& connection, const V1TableNames& names);

// The database with the SQL functions the v2 tuple store's statements call ("murmur") on every
// connection it makes.
std::unique_ptr<Data::Database> WithTupleFunctions(std::unique_ptr<Data::Database> database);

// A database on the file (read, write, create, no SQLite mutex); nothing is opened yet.
std::unique_ptr<Data::Database> OpenSqliteDatabase(const Common::String& path);
// First connection (a file a check judged compared first with what the check found, throwing
// ErrorChangedSinceJudged when it differs; Configure, CreateCommonSchema), then the pooled
// service database handed to the configuration's WrapDatabase. A configuration is required; failures are thrown.
std::unique_ptr<Data::Database> ConfigureSqliteDatabase(
    std::unique_ptr<Data::Database> database, const std::shared_ptr<DbConfiguration>& configuration);
// Creates the file's directory (and its missing parents), then opens and configures.
std::unique_ptr<Data::Database> OpenConfiguredSqliteDatabase(
    const Common::String& path, const std::shared_ptr<DbConfiguration>& configuration);

}  // namespace Dml

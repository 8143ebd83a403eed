#pragma once
// The tuple-backed object store ("sqlite-v2", "large-sqlite-v2", "postgresql"): objects are kept
// as flat tuples by a Dml::TupleStore made per transaction on a connection of its own. The store
// type shares the configured database with every store it makes; each store owns the predicate
// dictionary and the subject registry its transactions share (created and loaded by the first
// transaction). A transaction settles the registry changes it made: kept after a good commit,
// undone after a rollback, a failed commit or an end without either. While a
// Relational::KeptObjects of every store lives, a good commit also notes what the transaction
// kept in its store's ledger, which that KeptObjects' Check reads back. Store types and stores
// may be used from several threads; a transaction from one thread at a time.
#include "db/delegating.h"
#include "dml/api/object_store.h"
#include "dml/api/view_spec.h"

#include <boost/compute/detail/lru_cache.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace Data {
class Connection;
class Database;
class Record;
}  // namespace Data

namespace Dml {

class DbConfiguration;
class TupleStore;
class TupleStoreNames;

// Makes the tuple store of one transaction on its connection (borrowed; it outlives the store).
// The flag asks for statements to be made directly on a caching connection.
using TupleStoreFactory = std::unique_ptr<TupleStore> (*)(Data::Connection& connection,
                                                          const TupleStoreNames& names,
                                                          bool useCommandCache);

// A store's prepared commands, most recently used first. A command is keyed by the native
// handle of the connection it was prepared on and its SQL text: it runs inside that connection's
// database transaction, so it is never handed to a transaction on another connection. A cached
// command keeps its connection's handle alive, so the handle cannot be reused for another
// connection while the entry lives.
using CommandCacheKey = std::pair<void*, std::string>;
using CommandCache =
    boost::compute::detail::lru_cache<CommandCacheKey, std::shared_ptr<Data::Command>>;
inline constexpr std::size_t CommandCacheCapacity = 10;

// The connection of a transaction of a store with a command cache: CreateCommand hands out
// delegates sharing the cached command of the text on this connection, preparing it on a miss;
// every other operation goes to the wrapped connection. The cache carries no lock: one thread at
// a time over all factories sharing it.
class CachedCommandsFactory final : public Data::DelegatingConnection {
public:
    CachedCommandsFactory(std::shared_ptr<Data::Connection> connection,
                          std::shared_ptr<CommandCache> cache);
    ~CachedCommandsFactory() override;

    // Failures of the wrapped connection's CreateCommand are thrown.
    std::unique_ptr<Data::Command> CreateCommand(const std::string& sql) override;

private:
    std::shared_ptr<Data::Connection> Wrapped;
    std::shared_ptr<CommandCache> Cache;
};

class DbObjectStoreType final : public ObjectStoreType {
public:
    // With useCommandCache every store made gets its own cache of prepared commands. sqliteFile:
    // the database is an SQLite file, which the reading back at the end of a copy opens anew at
    // its path (Relational::ReadBackDatabase). reopen (Relational::DatabaseOpening; none: the
    // database above is read): opens the database that reading back reads afresh, one of its
    // own for each reading.
    DbObjectStoreType(std::unique_ptr<Data::Database> database,
                      std::shared_ptr<DbConfiguration> configuration,
                      TupleStoreFactory createTupleStore, bool sqliteFile,
                      bool useCommandCache = false,
                      std::function<std::unique_ptr<Data::Database>()> reopen = {});
    ~DbObjectStoreType() override;

    // Creates the prefix's tables that are missing; failures are thrown.
    std::unique_ptr<ObjectStore> CreateObjectStore(PatternFactory& patterns,
                                                   const std::string& tablePrefix) override;

private:
    std::shared_ptr<Data::Database> Database;
    std::shared_ptr<Data::Database> ReadBackDatabase;
    std::function<std::unique_ptr<Data::Database>()> Reopen;
    std::shared_ptr<DbConfiguration> Configuration;
    TupleStoreFactory CreateTupleStore;
    bool UseCommandCache;
};

// The store types over a configured database (dml/tuple_store configurations); they take it over.
std::unique_ptr<ObjectStoreType> CreateSqliteV2ObjectStoreType(
    std::unique_ptr<Data::Database> database, std::shared_ptr<DbConfiguration> configuration);

namespace PostgreSQL {
// reopen: as DbObjectStoreType's, a new session of the store's connection string for each
// reading back at the end.
std::unique_ptr<ObjectStoreType> CreateObjectStoreType(
    std::unique_ptr<Data::Database> database, std::shared_ptr<DbConfiguration> configuration,
    std::function<std::unique_ptr<Data::Database>()> reopen);
}  // namespace PostgreSQL

// 0xFC0001 "DML request stopped with error.\nPattern: {0}\nOptions: {1}" with the dumps of the
// pattern and the options (empty when absent).
Common::Error MakeRequestStoppedError(const Common::LineTag& tag, const ViewSpec& viewSpec);

// Runs the pattern's "__SQL_GENERAL_QUERY__" text unchanged on the connection and hands each row
// to the consumer as a unit (ConvertRecordToUnit). Success when the pattern has no such property;
// any Common::Error raised on the way (the consumer's included) is returned.
Common::Error RunGeneralSqlQuery(const ReportSpecification& specification, ObjectConsumer& consumer,
                                 Data::Connection& connection);

// One property per column, named by it and typed by the column type (date-time, NULL and untyped
// columns give none). In a row with a "valuetype" column, "value" is read as the POR value kind
// that column names (ConvertTypedValue).
Por::Unit ConvertRecordToUnit(const Data::Record& record);

// Sets the unit's "value" from column i as the kind: 1 to 9 numbers read from the column's text
// (cut to the kind's width; what is no number gives 0), 11, 15, 16 and 17 a POR blob, 12 a GUID
// text (all zero when it does not parse), anything else the text. A blob that does not load
// raises its reader's error.
void ConvertTypedValue(uint32_t kind, Por::Unit& unit, const Data::Record& record, int column);

}  // namespace Dml

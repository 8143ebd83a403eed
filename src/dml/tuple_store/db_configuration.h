#pragma once
// Dml::DbConfiguration knows a store protocol's name and format version and prepares what its
// databases need: each new connection (Configure), the schema every store of a database shares
// (the service table), the schema of one tuple store, and a last decorator around the opened
// database. Held by shared ownership (store creation, the service database, the store type);
// implementations have no state of their own and may be called from any thread, each call with a
// connection the caller holds.
#include "common/non_copyable.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Data {
class Connection;
class Database;
}  // namespace Data

namespace Dml {

class TupleStoreNames;

class DbConfiguration : public Common::NonCopyable {
public:
    // Runs on the first connection of an opening and on every connection pooled later.
    virtual void Configure(Data::Connection& connection) = 0;
    // The schema shared by all stores of the database; once per opening, after Configure.
    virtual void CreateCommonSchema(Data::Connection& connection) = 0;
    // The tables of the tuple store those names describe; each time a store is created.
    virtual void CreateSchema(Data::Connection& connection, const TupleStoreNames& names) = 0;
    // The database the stores use, usually a decorator that owns the given one.
    virtual std::unique_ptr<Data::Database> WrapDatabase(
        std::unique_ptr<Data::Database> database) = 0;
    // Written to the service table.
    virtual uint32_t GetVersion() = 0;
    virtual std::string GetProtocolName() = 0;
};

}  // namespace Dml

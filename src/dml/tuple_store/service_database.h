#pragma once
// The service database every configured store database goes through: it keeps idle connections
// for reuse (Data::DatabaseCache) and runs the configuration's Configure on each connection it
// opens anew. It owns the wrapped database and shares the configuration; any thread may connect.
#include <memory>

namespace Data {
class Database;
}

namespace Dml {

class DbConfiguration;

// Callers run Configure and CreateCommonSchema on one connection of the plain database first,
// then wrap it here, then pass the result to the configuration's WrapDatabase. An empty
// configuration prepares nothing.
std::unique_ptr<Data::Database> CreateServiceDatabase(
    std::unique_ptr<Data::Database> database, std::shared_ptr<DbConfiguration> configuration);

}  // namespace Dml

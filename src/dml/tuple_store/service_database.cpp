/*
 * Stacks three layers: the given database, a decorating one that passes each connection it opens
 * through Configure, and a cache on top that callers connect to. Configure therefore runs when a
 * connection is opened and not again when the cache reuses it.
 */
#include "dml/tuple_store/service_database.h"

#include "db/database_cache.h"
#include "dml/tuple_store/db_configuration.h"

namespace Dml {
namespace {

class ConnectionConfigurator final : public Data::ConnectionDecorator {
public:
    explicit ConnectionConfigurator(std::shared_ptr<DbConfiguration> configuration)
        : Configuration(std::move(configuration)) {}

    std::unique_ptr<Data::Connection> Decorate(
        std::unique_ptr<Data::Connection> connection) override {
        // If Configure throws, the connection is destroyed on the way out, so a half-configured
        // one is never handed on.
        if (Configuration)
            Configuration->Configure(*connection);
        return connection;
    }

private:
    std::shared_ptr<DbConfiguration> Configuration;
};

// Members are built in this order so that the cache, built last over the decorating database,
// goes first: its idle connections are released while the database below still lives.
struct ServiceDatabaseParts {
    ServiceDatabaseParts(std::unique_ptr<Data::Database> database,
                         std::shared_ptr<DbConfiguration> configuration)
        : Wrapped(std::move(database)),
          Configurator(std::move(configuration)),
          Decorating(*Wrapped, Configurator) {}

    std::unique_ptr<Data::Database> Wrapped;
    ConnectionConfigurator Configurator;
    Data::DecoratingDatabase Decorating;
};

// The parts are a base class and not members because the cache base needs Decorating already built
// when its own constructor runs; ServiceDatabaseParts must stay first in the base list.
class ServiceDatabaseImpl final : private ServiceDatabaseParts, public Data::DatabaseCache {
public:
    ServiceDatabaseImpl(std::unique_ptr<Data::Database> database,
                        std::shared_ptr<DbConfiguration> configuration)
        : ServiceDatabaseParts(std::move(database), std::move(configuration)),
          Data::DatabaseCache(Decorating) {}
};

}  // namespace

std::unique_ptr<Data::Database> CreateServiceDatabase(
    std::unique_ptr<Data::Database> database, std::shared_ptr<DbConfiguration> configuration) {
    return std::make_unique<ServiceDatabaseImpl>(std::move(database), std::move(configuration));
}

}  // namespace Dml

#pragma once
// One object server over one SQLite file for the migration tests, before a dispatcher serves
// them: the store of the connection string's protocol, the core storage and a core, with its
// post office and registry and a blocking data store over both. Built, used and destroyed on the
// test's thread.
#include "common/counters.h"
#include "dml/api/object_key.h"
#include "dml/api/object_store.h"
#include "dml/api/synchronous_data_store.h"
#include "dml/dispatch/core_storage_provider.h"
#include "dml/server/core/core.h"
#include "dml/store/decorated_object_store.h"
#include "dml/store/store_creation.h"

#include <gtest/gtest.h>

#include <memory>

namespace MigrationTest {

class FileCore {
public:
    explicit FileCore(const Common::String& connectionString)
        : Patterns(Dml::CreateUnitMatchPatternFactory()),
          Type(Dml::CreateStaticProtocolsRepository()->CreateObjectStoreType(connectionString,
                                                                           Common::String())),
          Store(Type->CreateObjectStore(*Patterns, "")),
          Provider(*Store, *Por::GetDefaultUnitFactory(),
                   {0, 1, std::make_shared<Core::Counters::GaugesHolder>("dml_perf", "")}),
          Config([&] {
              Dml::CoreConfig config;
              config.ConnectionString = connectionString;
              config.CoreId = 1;
              return config;
          }()),
          Server(Dml::CreateCoreImpl(Config, *Patterns, Provider, *Por::GetDefaultUnitFactory())),
          Office(Server->GetPostOffice()),
          Registry(Server->GetObjectRegistry()) {}

    ~FileCore() { Server->Shutdown(); }

    Dml::SynchronousDataStore Data() const { return Dml::SynchronousDataStore(Office.get(), Registry.get()); }
    const std::shared_ptr<Dml::PostOffice>& GetOffice() const { return Office; }
    const std::shared_ptr<Dml::ObjectRegistry>& GetRegistry() const { return Registry; }

private:
    std::unique_ptr<Dml::PatternFactory> Patterns;
    std::unique_ptr<Dml::ObjectStoreType> Type;
    std::unique_ptr<Dml::ObjectStore> Store;
    Dml::CoreStorageProvider Provider;
    Dml::CoreConfig Config;
    std::unique_ptr<Dml::ServerCore> Server;
    std::shared_ptr<Dml::PostOffice> Office;
    std::shared_ptr<Dml::ObjectRegistry> Registry;
};

}  // namespace MigrationTest

#pragma once
// The two managed cores of a dispatcher. Dml::ManagedCoreImpl wraps a server core that exists
// already and holds the core's two front ends. Dml::ManagedDataCore builds one core from its
// configuration: the protocol's store under its decorators, the core's storage and the server
// core; then it writes the store's service objects (the counter singleton and the build
// version) when the store does not hold them yet. Build, shut down and destroy both on the
// calling thread, never on an async pool thread: the constructor waits for the two service
// writes, and Shutdown and the destructor wait for the core's disposals.
#include "common/counters.h"
#include "dml/dispatch/managed_core.h"
#include "dml/server/core/core.h"
#include "dml/server/core/core_config.h"
#include "por/unit/unit_factory.h"

#include <memory>
#include <mutex>

namespace Dml {

class ObjectStore;
class ObjectStoreType;
class StoreCustomizer;

class ManagedCoreImpl final : public ManagedCore {
public:
    // Takes the core's post office front end, then its object registry front end; their errors
    // pass to the caller.
    static std::shared_ptr<ManagedCoreImpl> Create(std::shared_ptr<ServerCore> core);
    ~ManagedCoreImpl() override;

    PostOffice& GetPostOffice() override { return *Office; }
    ObjectRegistry& GetObjectRegistry() override { return *Registry; }
    void Shutdown() override;

private:
    explicit ManagedCoreImpl(std::shared_ptr<ServerCore> core);

    std::mutex CoreGuard;
    std::shared_ptr<ServerCore> Core;  // empty after Shutdown
    std::unique_ptr<PostOffice> Office;
    std::unique_ptr<ObjectRegistry> Registry;
};

class ManagedDataCore final : public ManagedCore {
public:
    // The store type and the customizer serve only during construction. A Common::Error of the
    // store chain or the core leaves the constructor with everything built so far released; a
    // failed service-object write is traced at level 1 and the core stays usable.
    ManagedDataCore(std::shared_ptr<CoreConfig> config, ObjectStoreType& storeType,
                    StoreCustomizer& customizer, Por::Construction::UnitFactory& factory,
                    std::shared_ptr<Core::Counters::GaugesHolder> gauges);
    // Shuts the core down when that has not happened, then releases the store chain.
    ~ManagedDataCore() override;

    PostOffice& GetPostOffice() override { return Core->GetPostOffice(); }
    ObjectRegistry& GetObjectRegistry() override { return Core->GetObjectRegistry(); }
    void Shutdown() override { Core->Shutdown(); }

private:
    std::unique_ptr<ObjectStore> BuildObjectStore(ObjectStoreType& storeType,
                                                  StoreCustomizer& customizer);
    void InitializeCounter();
    void StoreBuildVersion();

    std::shared_ptr<CoreConfig> Config;
    Por::Construction::UnitFactory& UnitFactory;
    std::shared_ptr<Core::Counters::GaugesHolder> PerformanceGauges;
    std::unique_ptr<PatternFactory> Patterns;
    std::unique_ptr<ObjectStore> Store;
    std::shared_ptr<ManagedCoreImpl> Core;
};

namespace Detail {
// The service objects a managed data core writes into a new store.
// {"ID": 78D465D6-B77B-47DD-A7EE-E773D99FAF18 with "PrimaryKey"} with "Is" = "CounterObject".
Por::Construction::UnitPtr MakeCounterSingleton(Por::Construction::UnitFactory& factory);
// "Version" {Minor 8, Major 26, BuildNumber 43043} typed "BuildVersion" and "TimeStamp" (seconds
// since 1970, UTC) with "Is" = "BuildVersion". It carries no key.
Por::Construction::UnitPtr MakeBuildVersion(Por::Construction::UnitFactory& factory);
}  // namespace Detail

}  // namespace Dml

#pragma once
// Dml::Migration::Store is a source or a target of the tool: the unit factory, post office,
// object registry and core configurations of one object database, and a blocking data store
// over them. The stores made here stand on parts handed in by the caller (a live service) or on
// nothing at all (the null store, which accepts every write and keeps nothing); the stores over
// a connection string live in migration/copy/connection_store.h. Stores are made and used on the
// thread that runs the action and take no locks.
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/api/client_interfaces.h"
#include "dml/api/synchronous_data_store.h"
#include "dml/server/core/core_config.h"
#include "por/unit/unit_factory.h"

#include <memory>
#include <vector>

namespace Dml::Migration {

class Store : public Common::NonCopyable {
public:
    virtual ~Store() = default;
    virtual Common::String GetName() const = 0;
    virtual Por::Construction::UnitFactory& GetUnitFactory() const = 0;
    // A new blocking data store over this store's post office (and registry, when it has one).
    virtual Dml::SynchronousDataStore GetDataStore() const = 0;
    // A read-only store throws Common::Error code 2 "Trying to access ObjectRegistry in
    // ReadOnlyStore.".
    virtual Dml::ObjectRegistry& GetObjectRegistry() const = 0;
    virtual Dml::PostOffice& GetPostOffice() const = 0;
    // A new vector sharing the configurations.
    virtual std::vector<std::shared_ptr<Dml::CoreConfig>> GetCoreConfigs() const = 0;
    // Whether the registry takes a batch of store-or-update operations as one transaction (a
    // store opened from a connection string or a configuration), so that a copy may write many
    // objects at once.
    virtual bool TakesWriteGroups() const { return false; }
    // Whether the registry hands the batch unit (of the objects' store-or-updates) to the core
    // that each of the objects goes to when written on its own: a batch goes to the core its
    // classes select, an object to the one its key selects, and a configuration's cores may
    // tell them apart. True where the store has no cores to choose between.
    virtual bool RoutesAsItsObjects(const Por::ConstUnit& batch,
                                    const std::vector<Por::Unit>& objects) const {
        (void)batch;
        (void)objects;
        return true;
    }
    // The post office of the one core that the configuration (one of GetCoreConfigs) describes:
    // it reads that core's database alone, whatever classes the core serves. Null when the
    // store cannot reach its cores one by one.
    virtual Dml::PostOffice* GetCorePostOffice(const Dml::CoreConfig&) const { return nullptr; }
    // The remote call that reads a page of the store's objects where the store is a live
    // service's (for a line that tells the peer's answer); empty otherwise.
    virtual Common::String GetPageCall() const { return Common::String(); }
};

// The name of every store that does not come from a connection string.
inline constexpr char16_t LiveStoreName[] = u"Live service";

// A new configuration with the initial values and the role Default.
std::shared_ptr<Dml::CoreConfig> MakeDefaultCoreConfig();

// The remote call of a running service's post office that reads a page of objects.
inline constexpr char16_t LivePageCall[] = u"ViewManager.OpenStaticView";

// Over a live service's post office only: reads and counts, no writes. pageCall names the call
// that reads a page when the post office is a remote one (LivePageCall), for GetPageCall.
std::shared_ptr<Store> CreateLiveReadOnlyStore(std::shared_ptr<Dml::PostOffice> postOffice,
                                               Common::String pageCall = Common::String());
// Over a live service's registry, post office and unit factory.
std::shared_ptr<Store> CreateLiveStore(std::shared_ptr<Dml::ObjectRegistry> registry,
                                       std::shared_ptr<Dml::PostOffice> postOffice,
                                       std::shared_ptr<Por::Construction::UnitFactory> factory,
                                       Common::String pageCall = Common::String());
// Every report ends at once with no object, every write at once with success.
std::shared_ptr<Store> CreateNullStore();

// The null parts of the null store: each operation completes the caller's handler at once with
// success and returns no job.
class DiscardingPostOffice : public Dml::PostOffice {
public:
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
                                       const std::shared_ptr<ReportReader>& reader,
                                       Async::ActionHandler& handler) override;
};

class NullObjectEditor : public Dml::ObjectRegistry {
public:
    std::shared_ptr<Async::Job> Register(const Por::View::Unit& object,
                                         Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit& object,
                                             Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Update(const Por::View::Unit& key, const Por::View::Unit& patch,
                                       Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit& key, const Por::Unit& patch,
                                           Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Unregister(const Por::View::Unit& key,
                                           Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit& key,
                                               Async::ActionHandler& handler) override;
};

namespace Detail {

// The store over a registry (null for a read-only store), a post office and a unit factory,
// each shared; the holder, when given, keeps alive what they were made from and is released
// after them. The configurations are handed in once and copied out on each call; a read-only
// store answers one new default configuration on each call instead.
class PartsStore : public Store {
public:
    PartsStore(Common::String name, std::shared_ptr<Por::Construction::UnitFactory> factory,
               std::shared_ptr<void> holder, std::shared_ptr<Dml::ObjectRegistry> registry,
               std::shared_ptr<Dml::PostOffice> postOffice,
               std::vector<std::shared_ptr<Dml::CoreConfig>> configs);
    ~PartsStore() override;

    Common::String GetName() const override { return Name; }
    Por::Construction::UnitFactory& GetUnitFactory() const override { return *Factory; }
    Dml::SynchronousDataStore GetDataStore() const override;
    Dml::ObjectRegistry& GetObjectRegistry() const override;
    Dml::PostOffice& GetPostOffice() const override { return *PostOffice; }
    std::vector<std::shared_ptr<Dml::CoreConfig>> GetCoreConfigs() const override;
    bool TakesWriteGroups() const override { return WriteGroups; }
    // Off until set; only stores whose registry runs batches in their own transaction set it.
    void SetTakesWriteGroups(bool takes) { WriteGroups = takes; }
    Common::String GetPageCall() const override { return PageCall; }
    // Empty until set.
    void SetPageCall(Common::String call) { PageCall = std::move(call); }

private:
    // Released in reverse order: configurations, post office, registry, holder, factory.
    Common::String Name;
    std::shared_ptr<Por::Construction::UnitFactory> Factory;
    std::shared_ptr<void> Holder;
    std::shared_ptr<Dml::ObjectRegistry> Registry;
    std::shared_ptr<Dml::PostOffice> PostOffice;
    std::vector<std::shared_ptr<Dml::CoreConfig>> Configs;
    bool WriteGroups = false;
    Common::String PageCall;
};

}  // namespace Detail

}  // namespace Dml::Migration

#include "migration/copy/connection_store.h"

#include "dml/api/connection_string_parser.h"
#include "common/trace.h"
#include "dml/api/object_key.h"
#include "dml/dispatch/core_config_reader.h"
#include "dml/dispatch/core_matcher.h"
#include "dml/dispatch/object_registry_dispatcher.h"
#include "dml/dispatch/scoped_core_dispatcher.h"
#include "migration/copy/judgement/target_holds.h"
#include "por/unit/vocabulary_unit_factory.h"

#include <memory>
#include <utility>
#include <vector>

namespace Dml::Migration {

namespace {

// The dispatcher's parts as the store holds them: the dispatcher is released after the post
// office and registry made from it, and the unit factory after the dispatcher.
struct OpenedDispatcherParts {
    std::shared_ptr<Por::Construction::UnitFactory> Factory;
    std::shared_ptr<Dml::ScopedCoreDispatcher> Dispatcher;
};

OpenedDispatcherParts OpenStoreDispatcher(const ConnectionStringValue& connection,
                                          Tracer* tracer) {
    OpenedDispatcherParts parts;
    parts.Factory = std::shared_ptr<Por::Construction::UnitFactory>(
        Por::Construction::CreateVocabularyUnitFactory());
    const std::shared_ptr<void> opening = HoldWhileOpening(connection, tracer);
    parts.Dispatcher = Dml::CreateScopedCoreDispatcher(connection.GetText(), *parts.Factory);
    return parts;
}

// The writable store over a dispatcher, which also reaches each of the dispatcher's cores.
class DispatcherStore final : public Detail::PartsStore {
public:
    DispatcherStore(Common::String name, OpenedDispatcherParts parts,
                    std::shared_ptr<Dml::ObjectRegistry> registry,
                    std::shared_ptr<Dml::PostOffice> postOffice,
                    std::vector<std::shared_ptr<Dml::CoreConfig>> configs)
        : PartsStore(std::move(name), std::move(parts.Factory), parts.Dispatcher,
                     std::move(registry), std::move(postOffice), std::move(configs)),
          Dispatcher(parts.Dispatcher->GetDispatcher()) {}

    bool RoutesAsItsObjects(const Por::ConstUnit& batch,
                            const std::vector<Por::Unit>& objects) const override {
        try {
            const std::shared_ptr<Dml::CoreRecord> core = Dispatcher.GetCore(Dml::CreateCoreMatcher(
                Dml::Detail::MakeBatchSpec(batch, GetUnitFactory())));
            for (const Por::Unit& object : objects)
                if (Dispatcher.GetCore(Dml::CreateCoreMatcher(Dml::FindObjectKey(object))) != core)
                    return false;
            return true;
        } catch (const Common::Error& error) {
            // Two cores that both match are the write's own failure to tell, object by object.
            Common::TraceError(4, error);
            return false;
        }
    }

    Dml::PostOffice* GetCorePostOffice(const Dml::CoreConfig& config) const override {
        Dml::PostOffice* office = nullptr;
        Dml::CoreRecordAction find([&](const std::shared_ptr<Dml::CoreRecord>& record) {
            if (record->Config.get() == &config && record->Core)
                office = &record->Core->GetPostOffice();
        });
        Dispatcher.EnumerateCores(find);
        return office;
    }

private:
    // Owned by the holder the base class keeps.
    Dml::CoreDispatcher& Dispatcher;
};

}  // namespace

std::shared_ptr<Store> CreateStore(const ConnectionStringValue& connection, Tracer* tracer) {
    OpenedDispatcherParts parts = OpenStoreDispatcher(connection, tracer);
    Dml::CoreDispatcher& dispatcher = parts.Dispatcher->GetDispatcher();
    std::shared_ptr<Dml::ObjectRegistry> registry = dispatcher.GetObjectRegistry();
    std::shared_ptr<Dml::PostOffice> postOffice = dispatcher.GetPostOffice();
    std::vector<std::shared_ptr<Dml::CoreConfig>> configs = dispatcher.GetCoreConfigs();
    auto store = std::make_shared<DispatcherStore>(connection.GetText(), std::move(parts),
                                                   std::move(registry), std::move(postOffice),
                                                   std::move(configs));
    // The dispatcher hands a batch unit to one core, which runs it as one transaction. The copy
    // keeps the classes of every core but the default one in groups of their own and sends a
    // group as one batch only where the core the batch reaches is the one each of its objects
    // reaches by its key (RoutesAsItsObjects), so each object goes where it would go alone.
    store->SetTakesWriteGroups(true);
    return store;
}

std::shared_ptr<Store> CreateReadOnlyStore(const ConnectionStringValue& connection,
                                           Tracer* tracer) {
    OpenedDispatcherParts parts = OpenStoreDispatcher(connection, tracer);
    std::shared_ptr<Dml::PostOffice> postOffice = parts.Dispatcher->GetDispatcher().GetPostOffice();
    return std::make_shared<Detail::PartsStore>(
        connection.GetText(), std::move(parts.Factory), std::move(parts.Dispatcher), nullptr,
        std::move(postOffice), std::vector<std::shared_ptr<Dml::CoreConfig>>{});
}

}  // namespace Dml::Migration

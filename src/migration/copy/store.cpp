/*
 * Builds stores from ready-made parts and supplies inert parts for a store that accepts everything
 * and keeps nothing. The creation functions all end in one parts-holding class, and whether it was
 * given a registry decides how it behaves: with one it hands out writes and its stored
 * configurations, without one it reads only. The inert post office and registry finish each
 * request inside the call itself, so code driving them runs its usual path without waiting. Data
 * stores handed out work through bare pointers into the store, which must therefore outlive them.
 */
#include "migration/copy/store.h"

#include "por/unit/vocabulary_unit_factory.h"

#include <utility>

namespace Dml::Migration {

namespace {

std::shared_ptr<Por::Construction::UnitFactory> MakeStoreUnitFactory() {
    return std::shared_ptr<Por::Construction::UnitFactory>(
        Por::Construction::CreateVocabularyUnitFactory());
}

}  // namespace

std::shared_ptr<Dml::CoreConfig> MakeDefaultCoreConfig() {
    auto config = std::make_shared<Dml::CoreConfig>();
    config->Role = Dml::CoreRole::Default;
    return config;
}

namespace Detail {

// Nothing is checked here: a null registry is legal and marks the store read-only, but the factory
// and post office are later dereferenced without a test, so both must be non-null.
PartsStore::PartsStore(Common::String name, std::shared_ptr<Por::Construction::UnitFactory> factory,
                       std::shared_ptr<void> holder, std::shared_ptr<Dml::ObjectRegistry> registry,
                       std::shared_ptr<Dml::PostOffice> postOffice,
                       std::vector<std::shared_ptr<Dml::CoreConfig>> configs)
    : Name(std::move(name)),
      Factory(std::move(factory)),
      Holder(std::move(holder)),
      Registry(std::move(registry)),
      PostOffice(std::move(postOffice)),
      Configs(std::move(configs)) {}

// Each reset drops only this store's share, so a part the caller still holds lives on. The factory
// goes last, with the remaining members, after everything that may have been built on it.
PartsStore::~PartsStore() {
    Configs.clear();
    PostOffice.reset();
    Registry.reset();
    Holder.reset();
}

Dml::SynchronousDataStore PartsStore::GetDataStore() const {
    if (Registry)
        return Dml::SynchronousDataStore(PostOffice.get(), Registry.get());
    // With no registry to pass, the data store is given the unit factory instead.
    return Dml::SynchronousDataStore(PostOffice.get(), Factory.get());
}

Dml::ObjectRegistry& PartsStore::GetObjectRegistry() const {
    if (!Registry)
        Common::ThrowError(Common::Error(2, u"Trying to access ObjectRegistry in ReadOnlyStore.",
                                         COMMON_LINE_TAG));
    return *Registry;
}

std::vector<std::shared_ptr<Dml::CoreConfig>> PartsStore::GetCoreConfigs() const {
    // The stored list is ignored here, and each call builds a fresh configuration, so a change
    // made to one answer does not show in the next. With a registry, the copied vector points to
    // the same configurations and such a change does show.
    if (!Registry)
        return {MakeDefaultCoreConfig()};
    return Configs;
}

}  // namespace Detail

std::shared_ptr<Store> CreateLiveReadOnlyStore(std::shared_ptr<Dml::PostOffice> postOffice,
                                               Common::String pageCall) {
    // The two nulls are the holder and the registry, in that order; the second is what makes this
    // store read-only.
    auto store = std::make_shared<Detail::PartsStore>(
        LiveStoreName, MakeStoreUnitFactory(), nullptr, nullptr, std::move(postOffice),
        std::vector<std::shared_ptr<Dml::CoreConfig>>{});
    store->SetPageCall(std::move(pageCall));
    return store;
}

std::shared_ptr<Store> CreateLiveStore(std::shared_ptr<Dml::ObjectRegistry> registry,
                                       std::shared_ptr<Dml::PostOffice> postOffice,
                                       std::shared_ptr<Por::Construction::UnitFactory> factory,
                                       Common::String pageCall) {
    // Only the holder is null here. A null registry from the caller would turn the result into a
    // read-only store, and the default configuration given here would go unused.
    auto store = std::make_shared<Detail::PartsStore>(
        LiveStoreName, std::move(factory), nullptr, std::move(registry), std::move(postOffice),
        std::vector<std::shared_ptr<Dml::CoreConfig>>{MakeDefaultCoreConfig()});
    store->SetPageCall(std::move(pageCall));
    return store;
}

// Having a real registry object, this store counts as writable, and its page call stays empty.
std::shared_ptr<Store> CreateNullStore() {
    return CreateLiveStore(std::make_shared<NullObjectEditor>(),
                           std::make_shared<DiscardingPostOffice>(), MakeStoreUnitFactory());
}

// ---- the null parts
// ------------------------------------------------------------------------------

std::shared_ptr<Async::Job> DiscardingPostOffice::Subscribe(const Core::EntryPoint&,
                                                            const ViewSpec&,
                                                            const std::shared_ptr<ReportReader>&,
                                                            std::unique_ptr<Subscription>&,
                                                            Async::ActionHandler& handler) {
    // The handler runs before this returns, so the caller must have it ready beforehand. The
    // subscription pointer is left as it came in.
    handler.Completed(Common::Error());
    return nullptr;
}

std::shared_ptr<Async::Job> DiscardingPostOffice::Report(const Core::EntryPoint&, const ViewSpec&,
                                                         const std::shared_ptr<ReportReader>&,
                                                         Async::ActionHandler& handler) {
    // The reader is never called, which is how a report comes out with zero objects.
    handler.Completed(Common::Error());
    return nullptr;
}

std::shared_ptr<Async::Job> NullObjectEditor::Register(const Por::View::Unit&,
                                                       Async::ActionHandler& handler) {
    handler.Completed(Common::Error());
    return nullptr;
}

std::shared_ptr<Async::Job> NullObjectEditor::RegisterUnit(const Por::Unit&,
                                                           Async::ActionHandler& handler) {
    handler.Completed(Common::Error());
    return nullptr;
}

// The key is not looked up, so updating an object that was never registered succeeds too.
std::shared_ptr<Async::Job> NullObjectEditor::Update(const Por::View::Unit&, const Por::View::Unit&,
                                                     Async::ActionHandler& handler) {
    handler.Completed(Common::Error());
    return nullptr;
}

std::shared_ptr<Async::Job> NullObjectEditor::UpdateUnit(const Por::ConstUnit&, const Por::Unit&,
                                                         Async::ActionHandler& handler) {
    handler.Completed(Common::Error());
    return nullptr;
}

std::shared_ptr<Async::Job> NullObjectEditor::Unregister(const Por::View::Unit&,
                                                         Async::ActionHandler& handler) {
    handler.Completed(Common::Error());
    return nullptr;
}

std::shared_ptr<Async::Job> NullObjectEditor::UnregisterUnit(const Por::ConstUnit&,
                                                             Async::ActionHandler& handler) {
    handler.Completed(Common::Error());
    return nullptr;
}

}  // namespace Dml::Migration

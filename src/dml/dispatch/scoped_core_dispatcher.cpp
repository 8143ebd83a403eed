/*
 * Builds a core dispatcher and the customizer it refers to as one owned pair, so that callers hold
 * a single object and get the dispatcher by reference. The connection string goes to both: the
 * customizer keeps its own copy and wraps it in a new object on each request.
 */
#include "dml/dispatch/scoped_core_dispatcher.h"

#include "dml/api/object_store.h"
#include "dml/store/store_creation.h"

namespace Dml {

namespace {

// Hands every store back unchanged; names the connection string it was made with.
class NullStoreCustomizer final : public StoreCustomizer {
public:
    explicit NullStoreCustomizer(Common::String connectionString)
        : ConnectionString(std::move(connectionString)) {}
    std::unique_ptr<ObjectStore> CustomizeStore(std::unique_ptr<ObjectStore> store) override {
        return store;
    }
    std::unique_ptr<DbConnectionString> ResolveConnectionString() override {
        return std::make_unique<ResolvedConnectionString>(ConnectionString);
    }

private:
    Common::String ConnectionString;
};

class ScopedCoreDispatcherImpl final : public ScopedCoreDispatcher {
public:
    // The initializer of Dispatcher dereferences Customizer, which therefore has to exist already.
    // If the dispatcher's constructor throws, the finished customizer is released during unwinding
    // and the destructor body does not run.
    ScopedCoreDispatcherImpl(const Common::String& connectionString,
                             Por::Construction::UnitFactory& factory)
        : Customizer(std::make_unique<NullStoreCustomizer>(connectionString)),
          Dispatcher(std::make_unique<CoreDispatcher>(connectionString, *Customizer, factory)) {}
    // The dispatcher refers to the customizer, so it goes first.
    ~ScopedCoreDispatcherImpl() override {
        Dispatcher.reset();
        Customizer.reset();
    }
    CoreDispatcher& GetDispatcher() override { return *Dispatcher; }

private:
    // Declaration order sets construction order: Customizer must stay above Dispatcher.
    std::unique_ptr<StoreCustomizer> Customizer;
    std::unique_ptr<CoreDispatcher> Dispatcher;
};

}  // namespace

std::unique_ptr<ScopedCoreDispatcher> CreateScopedCoreDispatcher(
    const Common::String& connectionString, Por::Construction::UnitFactory& factory) {
    return std::make_unique<ScopedCoreDispatcherImpl>(connectionString, factory);
}

}  // namespace Dml

/*
 * Assembles one server core: a chain of post offices for reads, an editor for object changes, and
 * the data gateway where both end. A request enters at CountingPostOffice and passes inward
 * through ReentrantPostOffice (when an executor exists), ReferenceResolver and JoinLayer to
 * ServerPostOffice, which turns it into a view for the gateway to fill. Clients receive front ends
 * created with a common DisposeRegistry, so shutting down first disposes through that registry and
 * then stops the gateway.
 */
#include "dml/server/core/core.h"

#include "async/service.h"
#include "common/logging.h"
#include "common/trace.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/reentrant_post_office.h"
#include "dml/server/gateway/callback_metrics.h"
#include "dml/server/core/counting_post_office.h"
#include "dml/server/gateway/data_gateway.h"
#include "dml/server/gateway/data_view.h"
#include "dml/server/core/disposable_front_ends.h"
#include "dml/server/extensions/extension_engine.h"
#include "dml/server/core/join_layer.h"
#include "dml/server/gateway/presentation_endpoint.h"

namespace Dml {

namespace {

// True for the three kinds of connection string tested here, false for any other; CoreImpl hands
// the answer to MakeCallbackMetrics when it builds the chain.
bool NamedMetrics(const Common::String& connectionString) {
    return IsPostgreSqlConnectionString(connectionString) ||
           IsSqliteConnectionString(connectionString) ||
           IsRelationalConnectionString(connectionString);
}

// The innermost office: each request becomes a view that the data gateway fills.
class ServerPostOffice final : public PostOffice {
public:
    // Manager, Gateway and Factory are kept as plain references, so all three must outlive this
    // office.
    ServerPostOffice(CallbackMetrics metrics, DisposeManager& manager, DataGateway& gateway,
                     bool concurrentReads, bool trackObjectsCreation,
                     Por::Construction::UnitFactory& factory)
        : Metrics(std::move(metrics)), Manager(manager), Gateway(gateway),
          ConcurrentReads(concurrentReads), Track(trackObjectsCreation), Factory(factory) {}

    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint, const ViewSpec& spec,
                                       const std::shared_ptr<ReportReader>& reader,
                                       Async::ActionHandler& handler) override {
        // A report leaves no subscription behind, so this view gets neither the slot nor the
        // dispose manager that Subscribe passes on.
        return Gateway.SetViewContent(
            Detail::CreateStaticOnlyView(entryPoint, reader, Context(entryPoint, spec),
                                         ConcurrentReads),
            spec, handler);
    }

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint, const ViewSpec& spec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override {
        return Gateway.SetViewContent(
            Detail::CreateDynamicViewWithSnapshot(entryPoint, subscription, Manager, reader,
                                                  Context(entryPoint, spec), ConcurrentReads),
            spec, handler);
    }

private:
    Detail::EndpointContext Context(const Core::EntryPoint& entryPoint, const ViewSpec& spec) {
        return Detail::EndpointContext(Metrics, entryPoint, spec, Track, &Factory);
    }

    const CallbackMetrics Metrics;
    DisposeManager& Manager;
    DataGateway& Gateway;
    const bool ConcurrentReads;
    const bool Track;
    Por::Construction::UnitFactory& Factory;
};

// Passes object changes straight to the gateway. They do not travel through the post office chain,
// so a layer added there sees reports and subscriptions but no registrations, updates or removals.
class CoreObjectEditor final : public ThrowingPorUnitObjectRegistry {
public:
    explicit CoreObjectEditor(DataGateway& gateway) : Gateway(gateway) {}
    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit& object,
                                             Async::ActionHandler& handler) override {
        return Gateway.Register(object, handler);
    }
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit& key, const Por::Unit& patch,
                                           Async::ActionHandler& handler) override {
        return Gateway.Update(key, patch, handler);
    }
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit& key,
                                               Async::ActionHandler& handler) override {
        return Gateway.Unregister(key, handler);
    }

private:
    DataGateway& Gateway;
};

class CoreImpl final : public ServerCore {
public:
    CoreImpl(const CoreConfig& config, PatternFactory& patterns, StorageProvider& provider,
             Por::Construction::UnitFactory& factory)
        : Config(config),
          Gateway(DataGatewayImpl::CreateDatasetManager(patterns, factory, provider, Config)) {
        // Built from the inside out: each layer takes ownership of the chain so far, so the one
        // made last sees a request first. Changing the order of these steps changes what each
        // layer receives.
        std::unique_ptr<PostOffice> chain = std::make_unique<ServerPostOffice>(
            MakeCallbackMetrics(Config.DispatcherId, Config.CoreId,
                                NamedMetrics(Config.ConnectionString)),
            Registry, *Gateway, Config.ConcurrentReads, Config.TrackObjectsCreation,
            factory);
        chain = std::make_unique<JoinLayer>(std::move(chain), factory);
        chain = std::make_unique<ReferenceResolver>(std::move(chain), factory);
        // Without a service or an execution service this layer is left out, and CountingPostOffice
        // then wraps ReferenceResolver directly.
        if (Async::Service* service = Async::GetService())
            if (Async::ExecutionService* executor = service->GetExecutionService())
                chain = std::make_unique<ReentrantPostOffice>(std::move(chain), factory, *executor);
        Chain = std::make_shared<Server::CountingPostOffice>(std::move(chain), factory);
        Editor = std::make_shared<CoreObjectEditor>(*Gateway);
    }

    ~CoreImpl() override {
        if (Logging::IsEnabled("dml_core", 2))
            Logging::Print(2, "dml_core", "dtor of DML Core: '%u'.",
                           Logging::SourceLocation(__FILE__, __func__, __LINE__), Config.CoreId);
        // Runs again when Shutdown was called earlier, so disposal and the gateway's shutdown must
        // both accept being repeated.
        DisposeAll();
        Gateway->Shutdown();
        // ServerPostOffice and CoreObjectEditor refer to the gateway by plain reference, so the
        // core lets go of Chain and Editor before it lets go of Gateway.
        Chain.reset();
        Editor.reset();
        Gateway.reset();
    }

    std::unique_ptr<ObjectRegistry> GetObjectRegistry() override {
        return CreateDisposableObjectEditor(Registry, Editor);
    }
    // Each call makes a new front end over the same Chain, so clients share one set of layers.
    std::unique_ptr<PostOffice> GetPostOffice() override {
        return CreateDisposablePostOffice(Registry, Chain);
    }
    void Shutdown() override {
        DisposeAll();
        Gateway->Shutdown();
    }

private:
    void DisposeAll() {
        // A failed disposal does not stop the others or the shut-down; it is only traced.
        const Common::Error result = Registry.DisposeAllAndWait();
        if (!result.IsSuccess())
            Common::TraceError("dml_core", 1, result);
    }

    // Must stay declared before Gateway: members are initialized in declaration order, and the
    // initializer of Gateway reads Config.
    const CoreConfig Config;
    DisposeRegistry Registry;
    std::shared_ptr<DataGateway> Gateway;
    std::shared_ptr<ObjectRegistry> Editor;
    std::shared_ptr<PostOffice> Chain;
};

}  // namespace

std::unique_ptr<ServerCore> CreateCoreImpl(const CoreConfig& config, PatternFactory& patterns,
                                           StorageProvider& provider,
                                           Por::Construction::UnitFactory& factory) {
    // The core copies config, but its chain keeps a reference to factory, which must therefore
    // outlive the core.
    return std::make_unique<CoreImpl>(config, patterns, provider, factory);
}

}  // namespace Dml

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

bool NamedMetrics(const Common::String& connectionString) {
    return IsPostgreSqlConnectionString(connectionString) ||
           IsSqliteConnectionString(connectionString) ||
           IsRelationalConnectionString(connectionString);
}

// The innermost office: each request becomes a view that the data gateway fills.
class ServerPostOffice final : public PostOffice {
public:
    ServerPostOffice(CallbackMetrics metrics, DisposeManager& manager, DataGateway& gateway,
                     bool concurrentReads, bool trackObjectsCreation,
                     Por::Construction::UnitFactory& factory)
        : m_metrics(std::move(metrics)), m_manager(manager), m_gateway(gateway),
          m_concurrentReads(concurrentReads), m_track(trackObjectsCreation), m_factory(factory) {}

    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint, const ViewSpec& spec,
                                       const std::shared_ptr<ReportReader>& reader,
                                       Async::ActionHandler& handler) override {
        return m_gateway.SetViewContent(
            Detail::CreateStaticOnlyView(entryPoint, reader, Context(entryPoint, spec),
                                         m_concurrentReads),
            spec, handler);
    }

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint, const ViewSpec& spec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override {
        return m_gateway.SetViewContent(
            Detail::CreateDynamicViewWithSnapshot(entryPoint, subscription, m_manager, reader,
                                                  Context(entryPoint, spec), m_concurrentReads),
            spec, handler);
    }

private:
    Detail::EndpointContext Context(const Core::EntryPoint& entryPoint, const ViewSpec& spec) {
        return Detail::EndpointContext(m_metrics, entryPoint, spec, m_track, &m_factory);
    }

    const CallbackMetrics m_metrics;
    DisposeManager& m_manager;
    DataGateway& m_gateway;
    const bool m_concurrentReads;
    const bool m_track;
    Por::Construction::UnitFactory& m_factory;
};

class CoreObjectEditor final : public ThrowingPorUnitObjectRegistry {
public:
    explicit CoreObjectEditor(DataGateway& gateway) : m_gateway(gateway) {}
    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit& object,
                                             Async::ActionHandler& handler) override {
        return m_gateway.Register(object, handler);
    }
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit& key, const Por::Unit& patch,
                                           Async::ActionHandler& handler) override {
        return m_gateway.Update(key, patch, handler);
    }
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit& key,
                                               Async::ActionHandler& handler) override {
        return m_gateway.Unregister(key, handler);
    }

private:
    DataGateway& m_gateway;
};

class CoreImpl final : public ServerCore {
public:
    CoreImpl(const CoreConfig& config, PatternFactory& patterns, StorageProvider& provider,
             Por::Construction::UnitFactory& factory)
        : m_config(config), m_factory(factory),
          m_gateway(DataGatewayImpl::CreateDatasetManager(patterns, factory, provider, m_config)) {
        std::unique_ptr<PostOffice> chain = std::make_unique<ServerPostOffice>(
            MakeCallbackMetrics(m_config.DispatcherId, m_config.CoreId,
                                NamedMetrics(m_config.ConnectionString)),
            m_registry, *m_gateway, m_config.ConcurrentReads, m_config.TrackObjectsCreation,
            factory);
        chain = std::make_unique<JoinLayer>(std::move(chain), factory);
        chain = std::make_unique<ReferenceResolver>(std::move(chain), factory);
        if (Async::Service* service = Async::GetService())
            if (Async::ExecutionService* executor = service->GetExecutionService())
                chain = std::make_unique<ReentrantPostOffice>(std::move(chain), factory, *executor);
        m_chain = std::make_shared<Server::CountingPostOffice>(std::move(chain), factory);
        m_editor = std::make_shared<CoreObjectEditor>(*m_gateway);
    }

    ~CoreImpl() override {
        if (Logging::IsEnabled("dml_core", 2))
            Logging::Print(2, "dml_core", "dtor of DML Core: '%u'.",
                           Logging::SourceLocation(__FILE__, __func__, __LINE__), m_config.CoreId);
        DisposeAll();
        m_gateway->Shutdown();
        m_chain.reset();
        m_editor.reset();
        m_gateway.reset();
    }

    std::unique_ptr<ObjectRegistry> GetObjectRegistry() override {
        return CreateDisposableObjectEditor(m_registry, m_editor);
    }
    std::unique_ptr<PostOffice> GetPostOffice() override {
        return CreateDisposablePostOffice(m_registry, m_chain);
    }
    void Shutdown() override {
        DisposeAll();
        m_gateway->Shutdown();
    }

private:
    void DisposeAll() {
        // A failed disposal does not stop the others or the shut-down; it is only traced.
        const Common::Error result = m_registry.DisposeAllAndWait();
        if (!result.IsSuccess())
            Common::TraceError("dml_core", 1, result);
    }

    const CoreConfig m_config;
    Por::Construction::UnitFactory& m_factory;
    DisposeRegistry m_registry;
    std::shared_ptr<DataGateway> m_gateway;
    std::shared_ptr<ObjectRegistry> m_editor;
    std::shared_ptr<PostOffice> m_chain;
};

}  // namespace

std::unique_ptr<ServerCore> CreateCoreImpl(const CoreConfig& config, PatternFactory& patterns,
                                           StorageProvider& provider,
                                           Por::Construction::UnitFactory& factory) {
    return std::make_unique<CoreImpl>(config, patterns, provider, factory);
}

}  // namespace Dml

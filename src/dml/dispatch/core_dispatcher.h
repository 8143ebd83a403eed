#pragma once
// Dml::CoreDispatcher: the object server of a store opened by connection string. It reads the
// list of cores the string describes (a "config" file, or the string itself as one core),
// registers each as a managed data core, adds the "message-queue://" core, and presents them
// as one server: one post office, one object registry and one post-office registry, whose
// routers ask GetCore for the one core that serves a request (else the default core).
//
// Threads: the dispatcher starts none. Its core map is guarded by one mutex held only to change
// or copy the map; lookups, enumerations and shut-down work on a copy, so a consumer may call
// back into the dispatcher. Registration runs on the caller's thread. Construct, shut down and
// destroy a dispatcher on the calling thread, never on an async pool thread: cores block there.
#include "common/counters.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/api/client_interfaces.h"
#include "dml/api/connection_parameters.h"
#include "dml/dispatch/core_config_reader.h"
#include "dml/dispatch/core_record.h"
#include "dml/server/core/core.h"
#include "dml/server/core/core_config.h"
#include "por/unit/unit_factory.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Data {
class Database;
}

namespace Dml {

class ObjectRegistryDispatcher;
class ProtocolsRepository;
class StoreCustomizer;

namespace Server {
class BarrierPostOffice;
class CentralPostOffice;
}  // namespace Server

namespace Detail {
// The post office a dispatcher hands out: every request goes unchanged to the dispatcher's
// barrier post office, which it borrows.
class PostOfficeProxy final : public PostOffice {
public:
    explicit PostOfficeProxy(PostOffice& barrier);
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint,
                                       const ViewSpec& viewSpec,
                                       const std::shared_ptr<ReportReader>& reader,
                                       Async::ActionHandler& handler) override;

private:
    PostOffice& Barrier;
};

// The post-office registry a dispatcher hands out: registrations go unchanged to the
// dispatcher's central post office, which it borrows.
class PostOfficeRegistryDispatcherProxy final : public PostOfficeRegistry {
public:
    explicit PostOfficeRegistryDispatcherProxy(PostOfficeRegistry& central);
    std::shared_ptr<Async::Job> Register(const ViewSpec& zone, PostOffice& office, uint32_t& index,
                                         Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Unregister(uint32_t index, Async::ActionHandler& handler) override;

private:
    PostOfficeRegistry& Central;
};
}  // namespace Detail

class CoreRegistry : public Common::NonCopyable {
public:
    virtual ~CoreRegistry() = default;
    // Adds a core that exists already; the configuration is used as it is.
    virtual uint32_t Register(const std::shared_ptr<CoreConfig>& config,
                              const std::shared_ptr<ServerCore>& core) = 0;
    // Builds and adds the core the configuration describes; 0 for a disabled core.
    virtual uint32_t Register(const std::shared_ptr<CoreConfig>& config,
                              const Common::String& homeDirectory) = 0;
    // Takes the core out of the dispatcher without shutting it down.
    virtual void UnregisterCore(uint32_t id) = 0;
    // Ascending by core id.
    virtual std::vector<std::shared_ptr<CoreConfig>> GetCoreConfigs() = 0;
    virtual void Shutdown() = 0;
};

// One entry of the core list: a configuration and its home directory.
using CoreListEntry = std::pair<std::shared_ptr<CoreConfig>, Common::String>;
using CoreList = std::vector<CoreListEntry>;

// Appends every configuration it receives, in order, to the list.
class ConfigListReader final : public ConfigReader {
public:
    explicit ConfigListReader(CoreList& list) : List(list) {}
    void OnCoreConfig(const std::shared_ptr<CoreConfig>& config,
                      const Common::String& homeDirectory) override {
        List.emplace_back(config, homeDirectory);
    }

private:
    CoreList& List;
};

class CoreDispatcher final : public CoreRecordCollection, public CoreRegistry, public ServerCore {
public:
    // Registers the cores; any Common::Error throws 0x00FC0001 "Failed to read stores
    // configuration." with it as cause, after every core built so far has been shut down and
    // released. The customizer and the unit factory must outlive the dispatcher.
    CoreDispatcher(const Common::String& connectionString, StoreCustomizer& customizer,
                   Por::Construction::UnitFactory& factory);
    // Releases the cores (a core shuts down when its last holder lets it go).
    ~CoreDispatcher() override;

    // CoreRecordCollection. GetCore throws 0x00FC0026 when two cores match and 0x00FC0001
    // "Default core can't be found." when none matches and there is no default core.
    std::shared_ptr<CoreRecord> GetCore(const std::shared_ptr<CoreMatcher>& matcher) override;
    void EnumerateCores(CoreRecordConsumer& consumer) override;

    // ServerCore: new front objects over the dispatcher's routers; they must not outlive it.
    std::unique_ptr<ObjectRegistry> GetObjectRegistry() override;
    std::unique_ptr<PostOffice> GetPostOffice() override;
    // Shuts every core down in ascending id order; the cores stay registered.
    void Shutdown() override;
    // A new front object over the central post office's zone registrations.
    std::unique_ptr<PostOfficeRegistry> GetPostOfficeRegistry();

    // CoreRegistry.
    uint32_t Register(const std::shared_ptr<CoreConfig>& config,
                      const std::shared_ptr<ServerCore>& core) override;
    uint32_t Register(const std::shared_ptr<CoreConfig>& config,
                      const Common::String& homeDirectory) override;
    void UnregisterCore(uint32_t id) override;
    std::vector<std::shared_ptr<CoreConfig>> GetCoreConfigs() override;

    // A plain database of the connection, from the protocols repository (empty for an unknown
    // protocol).
    std::unique_ptr<Data::Database> CreateDatabase(const ParsedConnectionString& connection,
                                                   const Common::String& homeDirectory);

    uint32_t GetDispatcherId() const { return DispatcherId; }

    // "Empty config", or "ConnectionString: '<text without password>', role: '<n>', specs:
    // '<identifications>'".
    static std::string DescribeCoreConfig(const std::shared_ptr<CoreConfig>& config);
    // Per identification "Null pattern" or "Pattern: <dump>\nOptions: <dump or empty>", joined
    // by "\n".
    static std::string DescribeObjectIdentifications(const CoreConfig& config);

private:
    void Initialize();
    void ReadCoreList(CoreList& list);
    void RegisterMessageQueueCore();
    uint32_t RegisterManagedCore(const std::shared_ptr<CoreConfig>& config,
                                 const std::shared_ptr<ManagedCore>& core);
    std::shared_ptr<CoreRecord> AddCore(const std::shared_ptr<CoreConfig>& config,
                                        const std::shared_ptr<ManagedCore>& core);
    std::shared_ptr<CoreRecord> GetDefaultCore();
    std::shared_ptr<CoreRecord> RemoveCore(uint32_t id);
    std::map<uint32_t, std::shared_ptr<CoreRecord>> GetCoresSnapshot();
    Common::String ResolveAutoProtocol(const ParsedConnectionString& connection,
                                       const Common::String& homeDirectory);
    uint32_t PeekNextCoreId();

    const Common::String ConnectionString;
    StoreCustomizer& Customizer;
    Por::Construction::UnitFactory& UnitFactory;
    uint32_t DefaultCoreId = 0;
    bool HasDefaultCore = false;
    uint32_t NextCoreId = 0;
    const uint32_t DispatcherId;
    std::unique_ptr<ProtocolsRepository> Protocols;
    std::shared_ptr<Server::CentralPostOffice> CentralPostOffice;
    std::unique_ptr<Server::BarrierPostOffice> BarrierPostOffice;
    std::unique_ptr<Dml::ObjectRegistryDispatcher> ObjectRegistryDispatcher;
    std::mutex CoresMutex;
    std::map<uint32_t, std::shared_ptr<CoreRecord>> Cores;
    std::shared_ptr<Core::Counters::CountersHolder> Counters;
    std::shared_ptr<Core::Counters::GaugesHolder> PerformanceGauges;
};

}  // namespace Dml

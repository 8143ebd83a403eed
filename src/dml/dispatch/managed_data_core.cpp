/*
 * Builds one server core from a configuration and holds it until shut-down. The constructor works
 * in a fixed order: pattern factory, store chain, core over both, and last the service objects,
 * written through the finished core's own front ends. Those front ends are fetched once and kept
 * apart from the core, so they can still be handed out after Shutdown has let the core go. A
 * failed service write is traced and swallowed, except when the counter object finds no time stamp
 * left, which makes the constructor throw.
 */
#include "dml/dispatch/managed_data_core.h"

#include "common/date_time.h"
#include "common/error.h"
#include "common/guid.h"
#include "common/trace.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/object_store.h"
#include "dml/api/synchronous_data_store.h"
#include "dml/dispatch/core_storage_provider.h"
#include "dml/store/decorated_object_store.h"
#include "dml/store/service_context_store.h"
#include "dml/store/store_creation.h"
#include "dml/store/time_stamp_store.h"
#include "por/utilities/property_trait_utils.h"

namespace Dml {

namespace {

constexpr const char16_t* CounterSingletonId = u"78D465D6-B77B-47DD-A7EE-E773D99FAF18";

// Connection strings whose stores get no service objects: they are not the server's own object
// stores.
bool KeepsServiceObjects(const Common::String& connectionString) {
    // A string that passes only the in-memory test counts as an own store here, so such a core
    // gets both service objects although it gets no decorators.
    return !IsExternalSqlConnectionString(connectionString) &&
           !IsMessageQueueConnectionString(connectionString) &&
           !IsRelationalConnectionString(connectionString);
}

// Cores that get the protocol's store with the service context only, without decorators.
bool TakesUndecoratedStore(const CoreConfig& config) {
    // The role counts separately from the string: a migration source stays undecorated whatever
    // its connection string says.
    return IsExternalSqlConnectionString(config.ConnectionString) ||
           IsInMemoryConnectionString(config.ConnectionString) ||
           config.Role == CoreRole::MigrationSource;
}

// The write uses the core's front ends directly, past the dispatchers, so none of their
// performance handlers times or counts it.
void WriteServiceObject(ManagedCore& core, Por::Construction::UnitFactory& factory,
                        const Por::View::Unit& object) {
    SynchronousDataStore store(&core.GetPostOffice(), &core.GetObjectRegistry(), &factory);
    store.CreateIfNotExist(object);
}

// The cause becomes the sub-error of a fixed outer error, so the trace keeps both what was
// attempted and why it failed. The caller passes the tag, since one taken here would be the same
// for both failures.
void TraceServiceObjectFailure(const char16_t* message, const Common::Error& cause,
                               Common::LineTag tag) {
    Common::Error error = Common::MakeTraceLevelError(0x00FC0001, message, 1, tag);
    error.SetSubError(cause);
    Common::TraceError(1, error);
}

}  // namespace

namespace Detail {

// The fixed id gives the object the same key on every call, which lets a later opening find the
// one already stored.
Por::Construction::UnitPtr MakeCounterSingleton(Por::Construction::UnitFactory& factory) {
    Por::Construction::UnitFactory& builder = *Por::GetDefaultUnitFactory();
    Por::Construction::UnitPtr object = builder.CreateComposite();
    Por::Util::AddTrait(*object, Por::Title("Is"), factory.CreateString(u"CounterObject"), factory);
    Common::Guid id{};
    Common::TextToGuid(id, Common::ToUtf8(CounterSingletonId).c_str());
    Por::Construction::UnitPtr idUnit = factory.CreateGuid(id);
    // The key mark sits on the ID value, not on the root object, and must be set before idUnit is
    // moved away.
    Por::Util::AddNilTrait(*idUnit, Por::Title("PrimaryKey"), factory);
    Por::Util::AddProperty(*object, Por::Title("ID"), std::move(idUnit), factory);
    return object;
}

Por::Construction::UnitPtr MakeBuildVersion(Por::Construction::UnitFactory& factory) {
    Por::Construction::UnitFactory& builder = *Por::GetDefaultUnitFactory();
    Por::Construction::UnitPtr object = builder.CreateComposite();
    Por::Util::AddTrait(*object, Por::Title("Is"), factory.CreateString(u"BuildVersion"), factory);
    Por::Construction::UnitPtr version = factory.CreateComposite();
    Por::Util::AddProperty(*version, Por::Title("Minor"), factory.CreateUInt32(8), factory);
    Por::Util::AddProperty(*version, Por::Title("Major"), factory.CreateUInt32(26), factory);
    Por::Util::AddProperty(*version, Por::Title("BuildNumber"), factory.CreateUInt32(43043),
                           factory);
    Por::Util::AddTrait(*version, Por::Title("Type"), factory.CreateString(u"BuildVersion"),
                        factory);
    Por::Util::AddProperty(*object, Por::Title("Version"), std::move(version), factory);
    Por::Util::AddProperty(*object, Por::Title("TimeStamp"),
                           factory.CreateInt64(Common::DateTime::NowUtc().Seconds), factory);
    return object;
}

}  // namespace Detail

// ---- ManagedCoreImpl ---------------------------------------------------------------------------

ManagedCoreImpl::ManagedCoreImpl(std::shared_ptr<ServerCore> core) : Core(std::move(core)) {
    // Core must not be null. Both front ends are taken now because Shutdown empties Core, and the
    // getters read only these two fields.
    Office = Core->GetPostOffice();
    Registry = Core->GetObjectRegistry();
}

std::shared_ptr<ManagedCoreImpl> ManagedCoreImpl::Create(std::shared_ptr<ServerCore> core) {
    return std::shared_ptr<ManagedCoreImpl>(new ManagedCoreImpl(std::move(core)));
}

ManagedCoreImpl::~ManagedCoreImpl() {
    Shutdown();
    Registry.reset();
    Office.reset();
}

// Swapping under the lock settles which caller does the work: the first gets the core, a later one
// finds null and returns, possibly while the first is still waiting. The wait runs outside the
// lock, so CoreGuard is held only for the swap.
void ManagedCoreImpl::Shutdown() {
    std::shared_ptr<ServerCore> core;
    {
        std::lock_guard<std::mutex> lock(CoreGuard);
        core.swap(Core);
    }
    if (core)
        core->Shutdown();
}

// ---- ManagedDataCore ---------------------------------------------------------------------------

ManagedDataCore::ManagedDataCore(std::shared_ptr<CoreConfig> config, ObjectStoreType& storeType,
                                 StoreCustomizer& customizer,
                                 Por::Construction::UnitFactory& factory,
                                 std::shared_ptr<Core::Counters::GaugesHolder> gauges)
    : Config(std::move(config)), UnitFactory(factory), PerformanceGauges(std::move(gauges)) {
    // BuildObjectStore dereferences Patterns, and the provider needs Store, so this order is
    // binding. If a later step throws, the destructor does not run, but members are released in
    // reverse order of declaration, so Core still goes before Store and Patterns.
    Patterns = CreateUnitMatchPatternFactory();
    Store = BuildObjectStore(storeType, customizer);
    {
        // The core takes all it keeps from the provider while it is built.
        CoreStorageProvider provider(*Store, UnitFactory,
                                     {Config->DispatcherId, Config->CoreId, PerformanceGauges});
        std::shared_ptr<ServerCore> core = CreateCoreImpl(*Config, *Patterns, provider, UnitFactory);
        Core = ManagedCoreImpl::Create(std::move(core));
    }
    if (KeepsServiceObjects(Config->ConnectionString)) {
        InitializeCounter();
        StoreBuildVersion();
    }
}

ManagedDataCore::~ManagedDataCore() {
    // The core goes before the store chain and the pattern factory that it uses.
    Core.reset();
    Store.reset();
    Patterns.reset();
}

std::unique_ptr<ObjectStore> ManagedDataCore::BuildObjectStore(ObjectStoreType& storeType,
                                                               StoreCustomizer& customizer) {
    // Wrapping goes from the inside out: service context, then the customizer's result, then the
    // decorators. On the early return the customizer is not asked.
    std::unique_ptr<ObjectStore> store = std::make_unique<ServiceContextObjectStore>(
        storeType.CreateObjectStore(*Patterns, std::string()));
    if (TakesUndecoratedStore(*Config))
        return store;
    return CreateDecoratedObjectStore(customizer.CustomizeStore(std::move(store)));
}

void ManagedDataCore::InitializeCounter() {
    try {
        WriteServiceObject(*Core, UnitFactory, *Detail::MakeCounterSingleton(UnitFactory));
    } catch (const Common::Error& error) {
        // A store that cannot stamp its counter object can stamp no write at all: it is not
        // opened, rather than opened to fail every write.
        if (IsNoTimeStampLeft(error))
            throw;
        TraceServiceObjectFailure(u"Failed to initialize counter singleton", error,
                                  COMMON_LINE_TAG);
    }
}

void ManagedDataCore::StoreBuildVersion() {
    // The object has no key, so stores refuse it; the refusal is only traced.
    try {
        WriteServiceObject(*Core, UnitFactory, *Detail::MakeBuildVersion(UnitFactory));
    } catch (const Common::Error& error) {
        // Even a lack of time stamps is only traced here; the counter object, written first, has
        // already had its chance to stop the opening.
        TraceServiceObjectFailure(u"Failed to write build version.", error, COMMON_LINE_TAG);
    }
}

}  // namespace Dml

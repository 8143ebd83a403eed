/*
 * Turns a connection string into a set of running cores and routes requests to them by core id.
 * Construction builds the routers, reads the configurations, registers a core for each that is not
 * disabled and adds the message-queue core last. Registration parses the string, settles the
 * protocol, builds the core, runs its init query and only then publishes it in the mutex-guarded
 * map. Requests enter through small proxy objects, pass the shared routers and come back to
 * GetCore, which searches a copy of the map and falls back to the default core.
 */
#include "dml/dispatch/core_dispatcher.h"

#include "common/error.h"
#include "common/error_text.h"
#include "common/format.h"
#include "common/logging.h"
#include "db/data_connection.h"
#include "db/service_table.h"
#include "db/sqlite/sqlite_file_name.h"
#include "dml/api/connection_string_parser.h"
#include "dml/api/object_store.h"
#include "dml/api/registry_adapters.h"
#include "dml/dispatch/core_matcher.h"
#include "dml/dispatch/managed_data_core.h"
#include "dml/dispatch/object_registry_dispatcher.h"
#include "dml/dispatch/post_office_dispatcher.h"
#include "dml/server/core/barrier_post_office.h"
#include "dml/server/core/central_post_office.h"
#include "dml/store/store_creation.h"
#include "por/utilities/unit_printer.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

// Writes a "{N}" line to the module log under "dml_core" when the level is wanted there; the
// arguments are narrow texts and are not built otherwise.
#define DISPATCHER_CORE_LOG(level, pattern, ...)                                                 \
    do {                                                                                         \
        if (Logging::IsEnabled("dml_core", level)) {                                             \
            const std::string dispatcherLine = Common::FormatPlaceholdersNarrow(                  \
                pattern, std::vector<std::string>{__VA_ARGS__});                                  \
            if (!dispatcherLine.empty())                                                          \
                Logging::Print(level, "dml_core", "%s",                                          \
                               Logging::SourceLocation(__FILE__, __func__, __LINE__),            \
                               dispatcherLine.c_str());                                          \
        }                                                                                        \
    } while (false)

namespace Dml {

namespace {

uint32_t TakeDispatcherNumber() {
    // fetch_add returns the value before the addition, so the first dispatcher of the process gets
    // 0, the next 1. Numbers are not reused when a dispatcher goes away, which keeps the log lines
    // of successive dispatchers apart.
    static std::atomic<uint32_t> started{0};
    return started.fetch_add(1);
}

std::string DispatcherNumberText(uint32_t number) { return std::to_string(number); }

std::string ErrorChainText(const Common::Error& error) {
    return Common::ToUtf8(Common::ErrorToText16(error));
}

// The parent directory of an absolute location: the text before its last "/"; empty otherwise.
Common::String ParentOfAbsoluteLocation(const Common::String& location) {
    // A relative location has no directory that could be relied on here, so it gives an empty home
    // directory, as an empty location does.
    if (location.empty() || location[0] != u'/')
        return Common::String();
    // "/data/db/store.db" gives "/data/db", without a closing slash. "/store.db" has its last
    // slash at position 0 and so gives an empty string, not "/".
    return location.substr(0, location.rfind(u'/'));
}

}  // namespace

namespace Detail {

PostOfficeProxy::PostOfficeProxy(PostOffice& barrier) : Barrier(barrier) {}

// The job and the subscription come straight from the barrier post office. The proxy keeps nothing
// of the request, so all proxies of one dispatcher behave as one post office.
std::shared_ptr<Async::Job> PostOfficeProxy::Subscribe(const Core::EntryPoint& entryPoint,
                                                       const ViewSpec& viewSpec,
                                                       const std::shared_ptr<ReportReader>& reader,
                                                       std::unique_ptr<Subscription>& subscription,
                                                       Async::ActionHandler& handler) {
    return Barrier.Subscribe(entryPoint, viewSpec, reader, subscription, handler);
}

std::shared_ptr<Async::Job> PostOfficeProxy::Report(const Core::EntryPoint& entryPoint,
                                                    const ViewSpec& viewSpec,
                                                    const std::shared_ptr<ReportReader>& reader,
                                                    Async::ActionHandler& handler) {
    return Barrier.Report(entryPoint, viewSpec, reader, handler);
}

PostOfficeRegistryDispatcherProxy::PostOfficeRegistryDispatcherProxy(PostOfficeRegistry& central)
    : Central(central) {}

// The index is given out by the central post office, not by the proxy. A zone registered through
// one proxy can therefore be unregistered through another proxy of the same dispatcher.
std::shared_ptr<Async::Job> PostOfficeRegistryDispatcherProxy::Register(
    const ViewSpec& zone, PostOffice& office, uint32_t& index, Async::ActionHandler& handler) {
    return Central.Register(zone, office, index, handler);
}

std::shared_ptr<Async::Job> PostOfficeRegistryDispatcherProxy::Unregister(
    uint32_t index, Async::ActionHandler& handler) {
    return Central.Unregister(index, handler);
}

}  // namespace Detail

// ---- construction and teardown -----------------------------------------------------------------

CoreDispatcher::CoreDispatcher(const Common::String& connectionString,
                               StoreCustomizer& customizer,
                               Por::Construction::UnitFactory& factory)
    : ConnectionString(connectionString), Customizer(customizer), UnitFactory(factory),
      DispatcherId(TakeDispatcherNumber()), Protocols(CreateStaticProtocolsRepository()),
      Counters(std::make_shared<Core::Counters::CountersHolder>("", "")),
      PerformanceGauges(std::make_shared<Core::Counters::GaugesHolder>(
          "dml_perf", "DML internal performance metrics")) {
    // The try block covers the constructor body only: an error thrown while the members above are
    // initialized leaves without the "Failed to read stores configuration." wrapper. Exceptions
    // that are not a Common::Error also pass through unchanged.
    try {
        DISPATCHER_CORE_LOG(2, "Start to init DML CoreDispatcher({0}) using connection string {1}",
                            DispatcherNumberText(DispatcherId),
                            Common::ToUtf8(HidePassword(ConnectionString)));
        // Every router exists before the first core is added, so each core is reachable as
        // soon as it is in the map.
        auto readRouter =
            std::make_unique<PostOfficeDispatcher>(*this, PerformanceGauges, DispatcherId);
        // The read router is owned by the central post office, and the barrier post office is then
        // built over the central one. Requests from GetPostOffice thus enter at the barrier, while
        // zone registrations go directly to the central office.
        CentralPostOffice =
            std::make_shared<Server::CentralPostOffice>(std::move(readRouter), UnitFactory, Counters);
        BarrierPostOffice =
            std::make_unique<Server::BarrierPostOffice>(CentralPostOffice, UnitFactory);
        ObjectRegistryDispatcher = std::make_unique<Dml::ObjectRegistryDispatcher>(
            *this, UnitFactory, PerformanceGauges, DispatcherId);
        Initialize();
        DISPATCHER_CORE_LOG(2, "Initialization of DML CoreDispatcher({0}) done",
                            DispatcherNumberText(DispatcherId));
    } catch (const Common::Error& caught) {
        DISPATCHER_CORE_LOG(4, "Initialization of DML CoreDispatcher({0}) failed: {1}",
                            DispatcherNumberText(DispatcherId), ErrorChainText(caught));
        // The wrapper carries the same code for every cause, so a caller who needs the actual
        // reason has to look at the sub-error.
        Common::Error error(0x00FC0001, u"Failed to read stores configuration.", COMMON_LINE_TAG);
        error.SetSubError(caught);
        // The members go in reverse order as the exception leaves: the cores first (each shuts
        // down on this thread), then the routers and the protocols repository.
        Common::ThrowError(error);
    }
}

// Defined here because the header only forward-declares the router and repository types, and their
// unique_ptr members need the complete types to delete them. The core map is declared after the
// routers and the repository, so it is destroyed before them; keep that order in the header.
CoreDispatcher::~CoreDispatcher() = default;

// Works in fixed steps: read the list, choose the default, tell each configuration about the
// others, register in list order, add the message-queue core. Ids follow that order and disabled
// entries take none: with three entries of which the second is disabled, the first gets 0, the
// third 1 and the message-queue core 2.
void CoreDispatcher::Initialize() {
    CoreList list;
    ReadCoreList(list);
    // Checked before the message-queue core is added, since with that core present the map would
    // never be empty and a configuration without entries would go unnoticed.
    if (list.empty())
        throw Common::Error(0x00FC0001, u"Empty configuration.", COMMON_LINE_TAG);
    std::vector<std::shared_ptr<CoreConfig>> configs;
    for (const CoreListEntry& entry : list)
        configs.push_back(entry.first);
    // The result may be null. It is compared by pointer further down, so it has to be one of the
    // objects in the list and not a copy.
    const std::shared_ptr<CoreConfig> chosen = FindDefaultCore(configs);
    // A single listed core serves as the default core whatever its role.
    if (list.size() == 1 && chosen)
        chosen->Role = CoreRole::Default;
    // Must be complete before the first Register call, which parses OtherCores for the store type.
    // With A, B and C listed, A receives the strings of B and C. Entries are told apart by
    // pointer, so two entries with equal strings still name each other. The message-queue core is
    // not included, and disabled entries are.
    for (const std::shared_ptr<CoreConfig>& config : configs)
        if (config)
            for (const std::shared_ptr<CoreConfig>& other : configs)
                if (other && other != config)
                    config->OtherCores.push_back(other->ConnectionString);
    for (const CoreListEntry& entry : list) {
        const uint32_t id = Register(entry.first, entry.second);
        // Without a core of role "default" the chosen one serves.
        if (entry.first && entry.first == chosen && chosen->Role != CoreRole::Default) {
            // HasDefaultCore stays false on purpose of this path: the chosen core is only a
            // stand-by, and a core with role "default" registered later is still accepted and
            // takes over DefaultCoreId.
            std::lock_guard<std::mutex> lock(CoresMutex);
            DefaultCoreId = id;
        }
    }
    RegisterMessageQueueCore();
}

// Fills the list from the configuration file, or with a single entry made from the string itself.
// If reading the file fails part-way, the error leaves Initialize before any core has been
// registered, and the partial list is dropped with it.
void CoreDispatcher::ReadCoreList(CoreList& list) {
    if (IsConfigConnectionString(ConnectionString)) {
        ConfigListReader reader(list);
        ReadCoresConfigs(reader, ConnectionString, &UnitFactory);
        return;
    }
    auto config = std::make_shared<CoreConfig>();
    config->ConnectionString = ConnectionString;
    const ParsedConnectionString parsed = ConnectionStringParser::Parse(ConnectionString);
    // An explicit "home" parameter wins over the directory of the database file. For a location
    // that is not absolute and has no such parameter the home directory stays empty.
    Common::String home = GetParameterValue(u"home", parsed.Parameters);
    if (home.empty())
        home = ParentOfAbsoluteLocation(parsed.DatabaseLocation);
    list.emplace_back(std::move(config), std::move(home));
}

// Goes through the same Register as the listed cores, so its protocol must be known to the
// protocols repository too. The single class identification is what lets a matcher pick this core
// for events.
void CoreDispatcher::RegisterMessageQueueCore() {
    auto config = std::make_shared<CoreConfig>();
    config->ConnectionString = u"message-queue://";
    config->ClassIds.push_back(
        Detail::MakeObjectIdentification(u"EventManagement::Event", u".ID", UnitFactory));
    Register(config, Common::String());
}

// ---- the core map ------------------------------------------------------------------------------

std::shared_ptr<CoreRecord> CoreDispatcher::AddCore(const std::shared_ptr<CoreConfig>& config,
                                                    const std::shared_ptr<ManagedCore>& core) {
    // The default check, the taking of the id and the insertion happen under one lock, so two
    // threads can neither get the same id nor both register a default core.
    std::lock_guard<std::mutex> lock(CoresMutex);
    // A refused core is not inserted: it never becomes visible to a lookup.
    const bool isDefault = config->Role == CoreRole::Default;
    if (isDefault && HasDefaultCore)
        throw Common::Error(0x00FC0001, u"Trying to register one more core with role 'default'.",
                            COMMON_LINE_TAG);
    // Taken after the check above, so a refused core uses up no id. Ids only grow and are not
    // given out again after a core is removed.
    const uint32_t id = NextCoreId++;
    auto record = std::make_shared<CoreRecord>(CoreRecord{id, core, config});
    Cores[id] = record;
    if (isDefault) {
        HasDefaultCore = true;
        DefaultCoreId = id;
    }
    return record;
}

// The copy is made while the lock is held. It shares the records, so a core removed during an
// enumeration stays alive until the copy is gone.
std::map<uint32_t, std::shared_ptr<CoreRecord>> CoreDispatcher::GetCoresSnapshot() {
    std::lock_guard<std::mutex> lock(CoresMutex);
    return Cores;
}

// Only looks at the number and reserves nothing: AddCore takes the id later under its own lock.
uint32_t CoreDispatcher::PeekNextCoreId() {
    std::lock_guard<std::mutex> lock(CoresMutex);
    return NextCoreId;
}

std::shared_ptr<CoreRecord> CoreDispatcher::GetDefaultCore() {
    std::shared_ptr<CoreRecord> record;
    {
        // The lock ends with this block, before the error below is built and thrown.
        std::lock_guard<std::mutex> lock(CoresMutex);
        // Without a default core the core with id 0 serves, while it is registered.
        const auto found = Cores.find(DefaultCoreId);
        if (found != Cores.end())
            record = found->second;
    }
    if (!record)
        throw Common::Error(0x00FC0001, u"Default core can't be found.", COMMON_LINE_TAG);
    return record;
}

// Returns the record instead of dropping it, so that a last release, which shuts the core down,
// happens in the caller and not under the mutex. An unknown id gives null.
std::shared_ptr<CoreRecord> CoreDispatcher::RemoveCore(uint32_t id) {
    std::lock_guard<std::mutex> lock(CoresMutex);
    std::shared_ptr<CoreRecord> record;
    const auto found = Cores.find(id);
    if (found != Cores.end()) {
        record = found->second;
        Cores.erase(found);
    }
    // Removing the default core makes room for a new one. Until that is registered, lookups
    // without a match fall to core 0: if core 2 was the default and is removed, core 0 serves; if
    // core 0 itself is removed, GetDefaultCore throws.
    if (DefaultCoreId == id) {
        DefaultCoreId = 0;
        HasDefaultCore = false;
    }
    return record;
}

// Visits the cores in ascending id order without holding the mutex, so a consumer may register or
// remove cores. Such changes do not show in the running enumeration.
void CoreDispatcher::EnumerateCores(CoreRecordConsumer& consumer) {
    DISPATCHER_CORE_LOG(1, "DML CoreDispatcher({0}): enumerate.", DispatcherNumberText(DispatcherId));
    for (const auto& entry : GetCoresSnapshot())
        consumer.OnCore(entry.second);
}

// The finder sees all cores, not just those up to the first match, which is how a second match is
// noticed. The default core is looked up in the live map afterwards, not in the enumerated copy.
std::shared_ptr<CoreRecord> CoreDispatcher::GetCore(const std::shared_ptr<CoreMatcher>& matcher) {
    CoreRecordFinder finder(matcher);
    EnumerateCores(finder);
    std::shared_ptr<CoreRecord> record = finder.GetFound();
    if (!record)
        record = GetDefaultCore();
    DISPATCHER_CORE_LOG(1, "DML CoreDispatcher({0}): get core '{1}'.",
                        DispatcherNumberText(DispatcherId), std::to_string(record->Id));
    return record;
}

// Returns the shared configuration objects themselves, not copies. The message-queue core's
// configuration is among them; those of disabled cores are not, as they never entered the map.
std::vector<std::shared_ptr<CoreConfig>> CoreDispatcher::GetCoreConfigs() {
    std::vector<std::shared_ptr<CoreConfig>> configs;
    CoreRecordAction collect(
        [&configs](const std::shared_ptr<CoreRecord>& record) { configs.push_back(record->Config); });
    EnumerateCores(collect);
    return configs;
}

void CoreDispatcher::UnregisterCore(uint32_t id) {
    DISPATCHER_CORE_LOG(2, "Unregistering core for DML CoreDispatcher({0}): core id '{1}'.",
                        DispatcherNumberText(DispatcherId), std::to_string(id));
    // This local reference keeps the core until the end of the function. If it is the last one,
    // the core is destroyed on the calling thread, after the log line below has described it. For
    // an unknown id that line says "Empty config".
    std::shared_ptr<CoreRecord> record = RemoveCore(id);
    DISPATCHER_CORE_LOG(
        2, "Released core for DML CoreDispatcher({0}): core id '{1}', core spec '{2}'.",
        DispatcherNumberText(DispatcherId), std::to_string(id),
        DescribeCoreConfig(record ? record->Config : nullptr));
}

// ---- front objects and shut-down ---------------------------------------------------------------

std::unique_ptr<ObjectRegistry> CoreDispatcher::GetObjectRegistry() {
    DISPATCHER_CORE_LOG(2, "Creating ObjectRegistry for DML CoreDispatcher({0}) done",
                        DispatcherNumberText(DispatcherId));
    // Each call gives a new object over the same shared router, so callers may drop theirs
    // independently.
    return std::make_unique<DelegatingObjectRegistry>(*ObjectRegistryDispatcher);
}

std::unique_ptr<PostOffice> CoreDispatcher::GetPostOffice() {
    DISPATCHER_CORE_LOG(2, "Creating PostOffice for DML CoreDispatcher({0}) done",
                        DispatcherNumberText(DispatcherId));
    return std::make_unique<Detail::PostOfficeProxy>(*BarrierPostOffice);
}

std::unique_ptr<PostOfficeRegistry> CoreDispatcher::GetPostOfficeRegistry() {
    DISPATCHER_CORE_LOG(2, "Creating PostOfficeRegistry for DML CoreDispatcher({0}) done",
                        DispatcherNumberText(DispatcherId));
    return std::make_unique<Detail::PostOfficeRegistryDispatcherProxy>(*CentralPostOffice);
}

void CoreDispatcher::Shutdown() {
    DISPATCHER_CORE_LOG(2, "Shutting down DML CoreDispatcher({0})", DispatcherNumberText(DispatcherId));
    // Works on the map copy taken by EnumerateCores, so a core's Shutdown runs without the mutex
    // and may call back into the dispatcher. A core registered after the copy was taken is not
    // reached by this call.
    CoreRecordAction shutdownCore(
        [](const std::shared_ptr<CoreRecord>& record) { record->Core->Shutdown(); });
    EnumerateCores(shutdownCore);
}

std::unique_ptr<Data::Database> CoreDispatcher::CreateDatabase(
    const ParsedConnectionString& connection, const Common::String& homeDirectory) {
    return Protocols->CreateStoreDatabase(connection, homeDirectory);
}

// ---- registration ------------------------------------------------------------------------------

uint32_t CoreDispatcher::Register(const std::shared_ptr<CoreConfig>& config,
                                  const std::shared_ptr<ServerCore>& core) {
    if (!config)
        throw Common::Error(0x00FC0001, u"Trying to register core with empty configuration.",
                            COMMON_LINE_TAG);
    // This path skips parsing, the disabled check and the init query. The role still counts: with
    // role "default" the core becomes the default one, or is refused when there already is one.
    return RegisterManagedCore(config, ManagedCoreImpl::Create(core));
}

// Everything that can fail comes before the core is put into the map, so an error at any step
// leaves the map as it was. The passed configuration is changed in place, though, and keeps the
// fields set up to that point.
uint32_t CoreDispatcher::Register(const std::shared_ptr<CoreConfig>& config,
                                  const Common::String& homeDirectory) {
    DISPATCHER_CORE_LOG(2, "Registering core for DML CoreDispatcher({0}): {1}",
                        DispatcherNumberText(DispatcherId), DescribeCoreConfig(config));
    if (!config)
        throw Common::Error(0x00FC0001, u"Trying to register core with empty configuration.",
                            COMMON_LINE_TAG);
    // Comes before parsing, so the connection string of a disabled core need not even be valid.
    // The returned 0 is also the id of the first registered core; a caller tells the two apart by
    // the role.
    if (config->Role == CoreRole::Disabled) {
        DISPATCHER_CORE_LOG(2, "Core is disabled (dispatcher {0}).", DispatcherNumberText(DispatcherId));
        return 0;
    }
    ParsedConnectionString connection = ConnectionStringParser::Parse(config->ConnectionString);
    config->Protocol = connection.Protocol;
    config->Location = connection.DatabaseLocation;
    config->ConnectionParameters = connection.Parameters;
    DISPATCHER_CORE_LOG(2, "Resolved connection string Protocol: '{0}', DatabaseLocation: '{1}'.",
                        Common::ToUtf8(config->Protocol),
                        Common::ToUtf8(HideLocationPassword(config->Protocol, config->Location)));
    // A plain, case-sensitive text search over the whole connection string, not a parameter
    // lookup. It can only switch asynchronous dispatch off; other spellings leave the configured
    // value alone.
    if (config->ConnectionString.find(u"dispatch_async=false") != Common::String::npos) {
        config->AsyncDispatch = false;
        DISPATCHER_CORE_LOG(2, "DispatchAsync: false'.");
    }
    // The found protocol is written to both places: the local copy selects the store type and the
    // init query's database below, and the configuration carries it to the core.
    if (IsBareConnectionString(config->ConnectionString)) {
        connection.Protocol = ResolveAutoProtocol(connection, homeDirectory);
        config->Protocol = connection.Protocol;
        DISPATCHER_CORE_LOG(2, "'Auto' protocol resolved to '{0}'.", Common::ToUtf8(config->Protocol));
    }
    // An unknown protocol gives no store type, and nothing has been opened or created for it.
    std::vector<ParsedConnectionString> others;
    // The other strings are parsed as written. One without a protocol is not resolved here, since
    // that could mean opening another core's file.
    for (const Common::String& other : config->OtherCores)
        others.push_back(ConnectionStringParser::Parse(other));
    std::unique_ptr<ObjectStoreType> storeType =
        Protocols->CreateObjectStoreType(connection, homeDirectory, others);
    if (!storeType)
        throw Common::Error(
            0x00FC0001,
            Common::FormatPlaceholders(Common::String(u"Cannot create object store type for '{0}'."),
                                       HidePassword(config->ConnectionString)),
            COMMON_LINE_TAG);
    // Both ids must be set before the core is built, as it receives this configuration. CoreId is
    // one above the coming map id when no other registration comes between: the first core has
    // CoreId 1 and map id 0.
    config->DispatcherId = DispatcherId;
    config->CoreId = PeekNextCoreId() + 1;
    auto core = std::make_shared<ManagedDataCore>(config, *storeType, Customizer, UnitFactory,
                                                  PerformanceGauges);
    // Runs on a connection of its own, after the core is built but before it is registered, so no
    // request routed by this dispatcher reaches the core before the script is done. A failing
    // script ends the registration, and the core is released unseen.
    if (!config->InitQuery.empty()) {
        DISPATCHER_CORE_LOG(2, "Dispatcher {0}: Executing init SQL query '{1}'.",
                            DispatcherNumberText(DispatcherId), Common::ToUtf8(config->InitQuery));
        std::unique_ptr<Data::Database> database = CreateDatabase(connection, homeDirectory);
        if (!database)
            throw Common::Error(0x00FC0001, u"Cannot open the database for the init query.",
                                COMMON_LINE_TAG);
        // Declared after the database, so the connection is closed first when the block ends.
        std::unique_ptr<Data::Connection> link = database->Connect();
        link->ExecuteScript(Common::ToUtf8(config->InitQuery));
    }
    return RegisterManagedCore(config, core);
}

// The common last step of both Register overloads. The null check guards AddCore, which reads the
// role without checking.
uint32_t CoreDispatcher::RegisterManagedCore(const std::shared_ptr<CoreConfig>& config,
                                             const std::shared_ptr<ManagedCore>& core) {
    if (!config)
        throw Common::Error(0x00FC0001, u"Trying to register core with empty configuration.",
                            COMMON_LINE_TAG);
    const std::shared_ptr<CoreRecord> record = AddCore(config, core);
    DISPATCHER_CORE_LOG(
        2,
        "Registering core for DML CoreDispatcher({0}) done: core id '{1}', connection string "
        "'{2}'.",
        DispatcherNumberText(DispatcherId), std::to_string(record->Id),
        Common::ToUtf8(HidePassword(config->ConnectionString)));
    return record->Id;
}

Common::String CoreDispatcher::ResolveAutoProtocol(const ParsedConnectionString& connection,
                                                   const Common::String& homeDirectory) {
    // A file that does not exist yet is a new store of the default format, as an empty one is:
    // looking into it would create it, and could not where its directory does not exist yet
    // (the store's own open makes the directories, as under "sqlite-v2://").
    const Data::Sqlite::FileName name =
        Data::Sqlite::ResolveFileName(Common::ToUtf8(connection.DatabaseLocation));
    struct stat status {};
    // The file is examined only when the name stands for a real file; other kinds go on to the
    // open below. For "/data/new/store.db" with "/data/new" missing, stat fails with ENOENT and
    // the answer is "sqlite-v2", with nothing created. Other failures, such as missing access
    // rights, are left for the open to report.
    if (name.Kind == Data::Sqlite::FileNameKind::File && ::stat(name.Path.c_str(), &status) != 0 &&
        (errno == ENOENT || errno == ENOTDIR))
        return u"sqlite-v2";
    // Opened with the connection as it was parsed, its protocol still unresolved, so the
    // repository has to accept that form too. The database is closed again on return, before the
    // core's store type is created.
    std::unique_ptr<Data::Database> database = CreateDatabase(connection, homeDirectory);
    if (!database)
        throw Common::Error(0x00FC0001, u"Cannot open the database to detect its protocol.",
                            COMMON_LINE_TAG);
    return Common::FromUtf8(DetectSqliteProtocol(*database));
}

// ---- descriptions ------------------------------------------------------------------------------

std::string CoreDispatcher::DescribeCoreConfig(const std::shared_ptr<CoreConfig>& config) {
    if (!config)
        return "Empty config";
    // The role appears as its number. The connection string goes through HidePassword because this
    // text is written to the log.
    return Common::FormatPlaceholdersNarrow(
        "ConnectionString: '{0}', role: '{1}', specs: '{2}'",
        std::vector<std::string>{Common::ToUtf8(HidePassword(config->ConnectionString)),
                                 std::to_string(static_cast<uint32_t>(config->Role)),
                                 DescribeObjectIdentifications(*config)});
}

// For two identifications, the first without a pattern and the second without options, the text is
// "Null pattern\nPattern: <dump>\nOptions: empty".
std::string CoreDispatcher::DescribeObjectIdentifications(const CoreConfig& config) {
    std::string text;
    for (const auto& identification : config.ClassIds) {
        if (!text.empty())
            text += "\n";
        const ViewSpec& spec = identification->GetViewSpec();
        if (!spec.Pattern) {
            text += "Null pattern";
            continue;
        }
        // The parentheses around the conditional are needed: "+" binds tighter than "?:", so
        // without them the joined text would become the condition.
        text += "Pattern: " + Common::ToUtf8(Por::Util::UnitToString(*spec.Pattern)) +
                "\nOptions: " +
                (spec.Options ? Common::ToUtf8(Por::Util::UnitToString(*spec.Options)) : "empty");
    }
    return text;
}

}  // namespace Dml

#undef DISPATCHER_CORE_LOG

#include "migration/copy/connection_store.h"

#include "common/format.h"
#include "db/data_connection.h"
#include "db/postgresql/connection.h"
#include "db/postgresql/pg_database.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/connection_string_parser.h"
#include "dml/dispatch/core_config_reader.h"
#include "dml/dispatch/scoped_core_dispatcher.h"
#include "dml/store/store_creation.h"
#include "migration/copy/store_checks.h"
#include "por/unit/vocabulary_unit_factory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Migration {

namespace {

// The advisory lock key of a copy's target database: the two 32-bit halves of the tool's
// session-level lock ("MW", "COPY"). A session's advisory locks belong to its database.
constexpr int32_t CopyLockClass = 0x4D57;
constexpr int32_t CopyLockObject = 0x434F5059;

// An exclusive flock on one SQLite file. Its descriptor stays open until the hold ends: closing
// any descriptor of a file drops the process's POSIX locks on it, which SQLite's connections
// hold, so the hold is released only after the store that used the file is closed.
// A file the hold created and no store wrote (the run ended before it opened the target) is
// removed, still under the lock, so that a refused run leaves nothing behind.
class FileHold : public Common::NonCopyable {
public:
    FileHold(int descriptor, std::string createdPath)
        : Descriptor(descriptor), CreatedPath(std::move(createdPath)) {}
    ~FileHold() {
        struct stat status {};
        if (!CreatedPath.empty() && ::fstat(Descriptor, &status) == 0 && status.st_size == 0)
            ::unlink(CreatedPath.c_str());
        ::close(Descriptor);
    }

private:
    int Descriptor;
    std::string CreatedPath;
};

// A connection holding the advisory lock of one PostgreSQL database; closing it releases it.
struct DatabaseHold {
    std::unique_ptr<Data::Database> Database;
    std::unique_ptr<Data::Connection> Connection;
    ~DatabaseHold() {
        if (Connection)
            Connection->Close();
    }
};

struct TargetHold {
    std::vector<std::unique_ptr<FileHold>> Files;
    std::vector<std::unique_ptr<DatabaseHold>> Databases;
};

class FirstNumber final : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record& record) override { Value = record.GetInt32(0); }
    int32_t Value = 0;
};

Common::String InUseLine(const Common::String& location) {
    return Common::FormatPlaceholders(
        u"Database '{0}' is in use by another copy: run one copy into it at a time.", location);
}

// Holds one SQLite file; false when another copy holds it.
bool HoldFile(const std::string& utf8, TargetHold& hold, std::set<std::string>& held) {
    bool created = true;
    int descriptor = ::open(utf8.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0 && errno == EEXIST) {
        created = false;
        descriptor = ::open(utf8.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (descriptor < 0)
        return true;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return true;
    }
    // One lock per file, however many cores or names reach it: a second lock of this process
    // on another descriptor would conflict with the first.
    const std::string identity = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    if (!held.insert(identity).second) {
        ::close(descriptor);
        return true;
    }
    auto file = std::make_unique<FileHold>(descriptor, created ? utf8 : std::string());
    int locked;
    do {
        locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK)
        return false;
    hold.Files.push_back(std::move(file));
    return true;
}

// A PostgreSQL database as its server and name tell it (whoever logs in).
std::string DatabaseIdentity(const ConnectionStringValue& connection) {
    std::string identity = connection.GetLocationPath();
    for (const auto& [name, value] : ExtractServerParameters(connection.GetParameters()))
        if (name != u"password" && name != u"user")
            identity += "#" + Common::ToUtf8(name) + "=" + Common::ToUtf8(value);
    return identity;
}

// Holds one PostgreSQL database; false when another copy holds it.
bool HoldDatabase(const ConnectionStringValue& connection, TargetHold& hold,
                  std::set<std::string>& held) {
    const ServerParameters server = ExtractServerParameters(connection.GetParameters());
    if (!held.insert(DatabaseIdentity(connection)).second)
        return true;
    auto database = std::make_unique<DatabaseHold>();
    database->Database =
        std::make_unique<Data::PostgreSQL::Database>(connection.GetLocation(), server);
    // A server that cannot be reached fails here as opening the store would, after the same
    // connection attempts, instead of making the run wait through them twice.
    database->Connection = database->Database->Connect();
    try {
        FirstNumber granted;
        const Common::Error result =
            database->Connection
                ->CreateCommand("SELECT CASE WHEN pg_try_advisory_lock(" +
                                std::to_string(CopyLockClass) + ", " +
                                std::to_string(CopyLockObject) + ") THEN 1 ELSE 0 END")
                ->Execute(granted);
        if (!result.IsSuccess())
            return true;
        if (granted.Value != 1)
            return false;
    } catch (const Common::Error&) {
        return true;
    }
    hold.Databases.push_back(std::move(database));
    return true;
}

// The locations of one store that a hold covers; false, with the refusal, when one is held.
bool HoldStore(const ConnectionStringValue& connection, TargetHold& hold,
               std::set<std::string>& held, Common::String& refusal) {
    const Common::String& protocol = connection.GetProtocol();
    bool free = true;
    if (IsSqliteFileProtocol(protocol))
        free = HoldFile(connection.GetLocationPath(), hold, held);
    else if (IsPostgreSqlConnectionString(protocol) || IsRelPostgresConnectionString(protocol))
        free = HoldDatabase(connection, hold, held);
    if (!free)
        refusal = InUseLine(connection.GetHiddenText());
    return free;
}

// While a store opens, no other run of the tool opens a store in the same directory or
// PostgreSQL database: opening writes (the schema, the "Info" rows, the counter object) and then
// loads what the store keeps in memory (its subject and predicate registries), so a run that
// loaded them while another was still writing would not know the other's rows. Each SQLite
// file's directory is locked (flock; the file's own descriptors are never touched, and nothing
// is left behind), each database with a blocking advisory lock of its own key; in one order, so
// that two runs never wait for each other.
constexpr int32_t OpenLockObject = 0x4F50454E;

struct OpeningHold {
    std::vector<int> Directories;
    std::vector<std::unique_ptr<DatabaseHold>> Databases;
    ~OpeningHold() {
        Databases.clear();
        for (int descriptor : Directories)
            ::close(descriptor);
    }
};

std::unique_ptr<OpeningHold> HoldWhileOpening(const ConnectionStringValue& connection) {
    auto hold = std::make_unique<OpeningHold>();
    std::map<std::string, std::string> directories;  // identity -> path, in identity order
    std::map<std::string, ConnectionStringValue> databases;
    for (const ConnectionStringValue& store : StoreConnections(connection)) {
        if (IsSqliteFileProtocol(store.GetProtocol())) {
            std::string path = store.GetLocationPath();
            const size_t slash = path.rfind('/');
            path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
            struct stat status {};
            if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
                directories.emplace(
                    std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino), path);
        } else if (IsPostgreSqlConnectionString(store.GetProtocol()) ||
                   IsRelPostgresConnectionString(store.GetProtocol())) {
            databases.emplace(DatabaseIdentity(store), store);
        }
    }
    for (const auto& [identity, path] : directories) {
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        hold->Directories.push_back(descriptor);
        while (::flock(descriptor, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    for (const auto& [identity, store] : databases) {
        // A server that refused the connection or stayed out of reach ends the opening here,
        // after its attempts, rather than make the store try them all again; any other failure
        // leaves the database unheld, and opening the store reports it.
        auto database = std::make_unique<DatabaseHold>();
        try {
            database->Database = std::make_unique<Data::PostgreSQL::Database>(
                store.GetLocation(), ExtractServerParameters(store.GetParameters()));
            database->Connection = database->Database->Connect();
            const Common::Error result =
                database->Connection
                    ->CreateCommand("SELECT pg_advisory_lock(" + std::to_string(CopyLockClass) +
                                    ", " + std::to_string(OpenLockObject) + ")")
                    ->Execute();
            if (result.IsSuccess())
                hold->Databases.push_back(std::move(database));
        } catch (const Common::Error& error) {
            CMSDB::PostgreSQL::ConnectFailure failure;
            if (CMSDB::PostgreSQL::FindConnectFailure(error, failure))
                throw;
        }
    }
    return hold;
}

// The dispatcher's parts as the store holds them: the dispatcher is released after the post
// office and registry made from it, and the unit factory after the dispatcher.
struct OpenedDispatcherParts {
    std::shared_ptr<Por::Construction::UnitFactory> Factory;
    std::shared_ptr<Dml::ScopedCoreDispatcher> Dispatcher;
};

OpenedDispatcherParts OpenStoreDispatcher(const ConnectionStringValue& connection) {
    OpenedDispatcherParts parts;
    parts.Factory = std::shared_ptr<Por::Construction::UnitFactory>(
        Por::Construction::CreateVocabularyUnitFactory());
    const std::unique_ptr<OpeningHold> opening = HoldWhileOpening(connection);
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

std::shared_ptr<Store> CreateStore(const ConnectionStringValue& connection) {
    OpenedDispatcherParts parts = OpenStoreDispatcher(connection);
    Dml::CoreDispatcher& dispatcher = parts.Dispatcher->GetDispatcher();
    std::shared_ptr<Dml::ObjectRegistry> registry = dispatcher.GetObjectRegistry();
    std::shared_ptr<Dml::PostOffice> postOffice = dispatcher.GetPostOffice();
    std::vector<std::shared_ptr<Dml::CoreConfig>> configs = dispatcher.GetCoreConfigs();
    auto store = std::make_shared<DispatcherStore>(connection.GetText(), std::move(parts),
                                                   std::move(registry), std::move(postOffice),
                                                   std::move(configs));
    // The dispatcher hands a batch unit to one core, which runs it as one transaction: with one
    // data core (and the message-queue core, which a batch of one class reaches exactly when
    // its objects would), a batch of one class goes where each of its objects would.
    store->SetTakesWriteGroups(!connection.IsConfiguration());
    return store;
}

std::shared_ptr<Store> CreateReadOnlyStore(const ConnectionStringValue& connection) {
    OpenedDispatcherParts parts = OpenStoreDispatcher(connection);
    std::shared_ptr<Dml::PostOffice> postOffice = parts.Dispatcher->GetDispatcher().GetPostOffice();
    return std::make_shared<Detail::PartsStore>(
        connection.GetText(), std::move(parts.Factory), std::move(parts.Dispatcher), nullptr,
        std::move(postOffice), std::vector<std::shared_ptr<Dml::CoreConfig>>{});
}

std::shared_ptr<void> HoldCopyTarget(const ConnectionStringValue& connection,
                                     Common::String& refusal) {
    refusal.clear();
    auto hold = std::make_shared<TargetHold>();
    std::set<std::string> held;
    for (const ConnectionStringValue& store : StoreConnections(connection))
        if (!HoldStore(store, *hold, held, refusal))
            return nullptr;
    return hold;
}

}  // namespace Dml::Migration

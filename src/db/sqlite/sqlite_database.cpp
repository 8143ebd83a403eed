/*
 * Turns a database path into open SQLite connections and lets wrappers extend each one before the
 * caller gets it. Connect opens a handle, builds a connection with its own command registry, then
 * has the command sets fill that registry; the transaction methods look their commands up there by
 * name, so they depend on that step. The function wrapper reaches the raw handle through
 * GetNativeHandle and records what it registered in a process-wide map under one lock. The
 * analyzing wrapper overrides Commit alone and forwards to the connection it owns.
 */
#include "db/sqlite/sqlite_database.h"

#include "common/mutex.h"
#include "common/trace.h"
#include "db/command_registry.h"
#include "db/data_errors.h"
#include "db/sqlite/sqlite_command.h"
#include "db/sqlite/sqlite_facade.h"

#include <sqlite3.h>

#include <utility>

namespace Data {
namespace ConnectionImpl {

class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(std::shared_ptr<Sqlite::SqliteFacade> facade)
        : Facade(std::move(facade)), Registry(CreateCommandRegistry(*this)) {}

    // The registry's commands hold the last shares of the handle; the file closes with them.
    // The cached statements go first: an unfinalized statement keeps the handle from closing.
    ~SqliteConnection() override {
        // Cache is already null here when Close ran first. Clearing it explicitly matters because
        // commands are given shares of it, so dropping this share alone need not destroy it.
        if (Cache)
            Cache->Clear();
        Cache.reset();
        Facade.reset();
        Registry.reset();
    }

    Common::Error BeginTransaction() override { return Registry->GetCommand("BEGIN")->Execute(); }
    Common::Error Commit() override {
        Registry->ClearSelection();
        return Registry->GetCommand("COMMIT")->Execute();
    }
    Common::Error Rollback() override {
        Registry->ClearSelection();
        return Registry->GetCommand("ROLLBACK")->Execute();
    }
    // Commands made earlier finalize their statements themselves from here on.
    void Close() override {
        // Registry stays, so GetCommandRegistry still returns a valid reference after Close. A
        // second Close finds both pointers empty and does nothing.
        if (Cache)
            Cache->Clear();
        Cache.reset();
        Facade.reset();
    }

    std::unique_ptr<Command> CreateCommand(const std::string& sql) override {
        if (!Facade)
            ThrowClosed();
        // A null result from the cache means the text has to be prepared anew on the handle.
        std::unique_ptr<SqliteStatement> statement = Cache ? Cache->Take(sql) : nullptr;
        return std::make_unique<SqliteCommand>(statement ? std::move(statement)
                                                         : Facade->Prepare(sql),
                                               Facade, sql, Cache);
    }

    bool CountRowChanges(RowChanges& changes) override {
        // After Close the caller's changes are left untouched.
        if (!Facade)
            return false;
        changes = Facade->GetRowChanges();
        return true;
    }

    void* GetNativeHandle() override { return Facade ? Facade->GetHandle() : nullptr; }
    CommandRegistry& GetCommandRegistry() override { return *Registry; }

    void ExecuteScript(const std::string& script) override {
        if (!Facade)
            ThrowClosed();
        Facade->ExecuteScript(script.c_str());
    }

private:
    [[noreturn]] static void ThrowClosed() {
        ThrowError(ErrorConnectionClosed, u"Connection is already closed.", TraceFailure,
                   COMMON_LINE_TAG);
    }

    std::shared_ptr<Sqlite::SqliteFacade> Facade;  // empty after Close
    std::shared_ptr<Sqlite::StatementCache> Cache = std::make_shared<Sqlite::StatementCache>();
    // Declared last so that Facade and Cache are already built when the constructor passes *this
    // to CreateCommandRegistry.
    std::unique_ptr<CommandRegistry> Registry;
};

}  // namespace ConnectionImpl

namespace Sqlite {

Database::Database(const Common::String& path, bool noMutex, bool create)
    : Path(path), OpenFlags(noMutex ? NoMutexOpenFlags : 0) {
    // The OR supplies the read-write bit when OpenFlags is 0, then the create bit is removed: 0
    // becomes 0x2, and 0x8006 becomes 0x8002.
    if (!create)
        OpenFlags = (OpenFlags | ReadWriteCreateOpenFlags) & ~CreateOpenFlag;
    CommandSets.push_back(std::make_shared<BasicCommands>());
}

Database::~Database() = default;

std::unique_ptr<Connection> Database::Connect() {
    auto connection = std::make_unique<ConnectionImpl::SqliteConnection>(
        SqliteFacade::Open(Path, OpenFlags));
    // The sets are registered anew for each connection, so a set added later reaches only
    // connections made after it.
    for (const std::shared_ptr<CommandSet>& set : CommandSets)
        set->Register(connection->GetCommandRegistry());
    return connection;
}

Common::String Database::GetName() { return Path; }

void Database::AddCommandSet(const std::shared_ptr<CommandSet>& set) { CommandSets.push_back(set); }

const char* BasicCommands::GetName() { return "basic"; }

void BasicCommands::Register(CommandRegistry& registry) {
    registry.AddCommand("BEGIN", "BEGIN TRANSACTION");
    registry.AddCommand("COMMIT", "COMMIT");
    registry.AddCommand("ROLLBACK", "ROLLBACK");
}

namespace {

// Which callback each open handle has under each function name. SQLite calls the destroy
// callback of a registration when it is replaced or its handle closes, which forgets it, so a
// handle address reused by a later open starts empty.
struct FunctionRegistration {
    // Handle and Name repeat the map key because the destroy callback gets only this pointer and
    // must find its entry from it.
    sqlite3* Handle;
    std::string Name;
    ScalarFunction Callback;
};

Mutex g_registrationsGuard;  // recursive: SQLite calls ForgetRegistration inside registration
std::map<std::pair<sqlite3*, std::string>, FunctionRegistration*>& Registrations() {
    // Allocated once and never deleted, so a handle that closes during static destruction still
    // finds the map.
    static auto* registrations =
        new std::map<std::pair<sqlite3*, std::string>, FunctionRegistration*>;
    return *registrations;
}

void ForgetRegistration(void* data) {
    auto* registration = static_cast<FunctionRegistration*>(data);
    {
        MutexLock locked(g_registrationsGuard);
        auto& registrations = Registrations();
        auto found = registrations.find({registration->Handle, registration->Name});
        // When a replacement fails, the new registration is forgotten while the map still holds
        // the earlier one under the same key; comparing pointers keeps that entry.
        if (found != registrations.end() && found->second == registration)
            registrations.erase(found);
    }
    delete registration;
}

void RegisterFunction(sqlite3* handle, const std::string& name, ScalarFunction callback) {
    MutexLock locked(g_registrationsGuard);
    auto& registrations = Registrations();
    auto found = registrations.find({handle, name});
    if (found != registrations.end() && found->second->Callback == callback)
        return;
    auto* registration = new FunctionRegistration{handle, name, callback};
    // On failure SQLite calls ForgetRegistration for the new registration itself.
    const int result = sqlite3_create_function_v2(handle, name.c_str(), 1, SQLITE_ANY, registration,
                                                  callback, nullptr, nullptr, &ForgetRegistration);
    // Stored only on success, since after a failure the object is already deleted. In a
    // replacement the old entry was erased inside the call above, so this adds the new one
    // afterwards.
    if (result == SQLITE_OK)
        registrations[{handle, name}] = registration;
}

}  // namespace

// Inserter is a member and is constructed after the base, so the base constructor must not call it
// or read its Functions.
ExtensionsCollection::ExtensionsCollection(std::unique_ptr<Data::Database> owned)
    : DecoratingDatabase(std::move(owned), Inserter) {}

ExtensionsCollection::~ExtensionsCollection() = default;

void ExtensionsCollection::AddFunction(const std::string& name, ScalarFunction callback) {
    Inserter.Functions[name] = callback;
}

std::unique_ptr<Connection> ExtensionsCollection::FunctionInserter::Decorate(
    std::unique_ptr<Connection> connection) {
    // The cast requires that the wrapped database makes SQLite connections, as the handle arrives
    // as a plain void pointer. A null handle, as from a closed connection, passes through without
    // functions.
    auto* handle = static_cast<sqlite3*>(connection->GetNativeHandle());
    if (handle) {
        for (const auto& function : Functions)
            RegisterFunction(handle, function.first, function.second);
    }
    return connection;
}

AnalyzingDatabase::AnalyzingDatabase(std::unique_ptr<Data::Database> owned)
    : DecoratingDatabase(std::move(owned), std::make_unique<AnalyzeInjector>()) {}

AnalyzingDatabase::~AnalyzingDatabase() = default;

std::unique_ptr<Connection> AnalyzingDatabase::AnalyzeInjector::Decorate(
    std::unique_ptr<Connection> connection) {
    // Each wrapper starts its own count at zero, so commits on separate connections do not add up.
    return std::make_unique<AnalyzingConnection>(std::move(connection));
}

AnalyzingConnection::AnalyzingConnection(std::unique_ptr<Connection> owned)
    : DelegatingConnection(std::move(owned)) {}

Common::Error AnalyzingConnection::Commit() {
    constexpr uint32_t AnalyzePeriod = 100000;
    // Counts attempts, failed ones included: calls 1 to 99999 return here, and call 100000 leaves
    // remainder 0 and goes on.
    if (++CommitCount % AnalyzePeriod != 0)
        return GetConnection().Commit();
    // Reset before the commit runs, so if that commit fails, the analysis is skipped and waits for
    // another 100000 attempts.
    CommitCount = 0;
    Common::Error committed = GetConnection().Commit();
    if (!committed.IsSuccess())
        return committed;
    // The rows are stored: a statistics refresh that fails must not report the commit failed.
    try {
        // Runs after the commit, outside its transaction. A failure may come as a returned error
        // or a thrown one; either way it is traced and the remaining statement is skipped.
        for (const char* sql : {"analyze;", "analyze sqlite_master;"}) {
            const Common::Error analyzed = CreateCommand(sql)->Execute();
            if (!analyzed.IsSuccess()) {
                Common::TraceError(4, analyzed);
                break;
            }
        }
    } catch (const Common::Error& error) {
        Common::TraceError(4, error);
    }
    return committed;
}

}  // namespace Sqlite
}  // namespace Data

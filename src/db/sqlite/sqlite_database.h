#pragma once
// SQLite files as Data::Database: Data::Sqlite::Database opens one handle per connection (read,
// write, create; locks waited for as WaitForLocks says) and registers its command sets on it,
// the "basic" set of transaction commands first. ExtensionsCollection registers SQL functions
// on every connection; AnalyzingDatabase refreshes the planner's statistics every 100000th
// commit of a connection. Sets and functions are added before the first Connect; each
// connection is used by one thread at a time, different connections may run on different
// threads.
#include "db/delegating.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct sqlite3_context;
struct sqlite3_value;

namespace Data {
namespace Sqlite {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX.
inline constexpr int NoMutexOpenFlags = 0x8006;
// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, sqlite3_open's mode.
inline constexpr int ReadWriteCreateOpenFlags = 0x6;
// SQLITE_OPEN_CREATE alone.
inline constexpr int CreateOpenFlag = 0x4;

class Database : public Data::Database {
public:
    // noMutex opens with NoMutexOpenFlags, otherwise with the library's default mode; without
    // create, a file that is not at the path is not made and the connection fails instead.
    Database(const Common::String& path, bool noMutex, bool create = true);
    ~Database() override;

    std::unique_ptr<Connection> Connect() override;
    Common::String GetName() override;
    void AddCommandSet(const std::shared_ptr<CommandSet>& set) override;

private:
    Common::String Path;
    int OpenFlags;
    std::vector<std::shared_ptr<CommandSet>> CommandSets;
};

// "basic": "BEGIN", "COMMIT" and "ROLLBACK".
class BasicCommands : public CommandSet {
public:
    const char* GetName() override;
    void Register(CommandRegistry& registry) override;
};

using ScalarFunction = void (*)(sqlite3_context* context, int argc, sqlite3_value** argv);

class ExtensionsCollection : public DecoratingDatabase {
public:
    explicit ExtensionsCollection(std::unique_ptr<Data::Database> owned);
    ~ExtensionsCollection() override;

    // A one-argument function on every connection made afterwards; a later callback for the
    // same name replaces the earlier one.
    void AddFunction(const std::string& name, ScalarFunction callback);

    class FunctionInserter : public ConnectionDecorator {
    public:
        // Registers the functions on the connection's handle, skipping a name the handle
        // already has with the same callback: registering anew would expire every prepared
        // statement of the handle, and cached connections pass here on every Connect.
        std::unique_ptr<Connection> Decorate(std::unique_ptr<Connection> connection) override;

        std::map<std::string, ScalarFunction> Functions;
    };

private:
    FunctionInserter Inserter;
};

class AnalyzingDatabase : public DecoratingDatabase {
public:
    explicit AnalyzingDatabase(std::unique_ptr<Data::Database> owned);
    ~AnalyzingDatabase() override;

    class AnalyzeInjector : public ConnectionDecorator {
    public:
        std::unique_ptr<Connection> Decorate(std::unique_ptr<Connection> connection) override;
    };
};

// Every 100000th commit is followed by "analyze;" and "analyze sqlite_master;". A failing
// analyze is traced and dropped: the commit has stored the data, and its success is the result.
class AnalyzingConnection : public DelegatingConnection {
public:
    explicit AnalyzingConnection(std::unique_ptr<Connection> owned);
    Common::Error Commit() override;

private:
    uint32_t CommitCount = 0;
};

}  // namespace Sqlite
}  // namespace Data

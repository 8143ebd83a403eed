#pragma once
// Forwarding layers stacked on a database: DelegatingDatabase and DelegatingConnection forward
// every operation (a connection's ExecuteScript excepted, which keeps the refusing default) to
// an inner object they either own or only refer to; DecoratingDatabase passes each new
// connection through a ConnectionDecorator. ReadTextFile runs an SQL script file on a
// connection. Thread contract: that of the wrapped objects.
#include "db/data_connection.h"

#include <memory>

namespace Data {

class DelegatingDatabase : public Database {
public:
    explicit DelegatingDatabase(std::unique_ptr<Database> owned);
    explicit DelegatingDatabase(Database& inner);
    ~DelegatingDatabase() override;

    std::unique_ptr<Connection> Connect() override;
    Common::String GetName() override;
    void AddCommandSet(const std::shared_ptr<CommandSet>& set) override;

protected:
    Database& GetInner() { return Inner; }

private:
    std::unique_ptr<Database> Owned;
    Database& Inner;
};

class DelegatingConnection : public Connection {
public:
    explicit DelegatingConnection(std::unique_ptr<Connection> owned);
    explicit DelegatingConnection(Connection& inner);
    ~DelegatingConnection() override;

    Common::Error BeginTransaction() override;
    Common::Error Commit() override;
    Common::Error Rollback() override;
    Common::Error BeginSavepoint() override;
    Common::Error ReleaseSavepoint() override;
    Common::Error RollbackToSavepoint() override;
    bool CountRowChanges(RowChanges& changes) override;
    void Close() override;
    std::unique_ptr<Command> CreateCommand(const std::string& sql) override;
    void* GetNativeHandle() override;
    CommandRegistry& GetCommandRegistry() override;

    // The wrapped connection.
    Connection& GetConnection() { return Inner; }

private:
    std::unique_ptr<Connection> Owned;
    Connection& Inner;
};

class DecoratingDatabase : public DelegatingDatabase {
public:
    DecoratingDatabase(std::unique_ptr<Database> owned,
                       std::unique_ptr<ConnectionDecorator> decorator);
    DecoratingDatabase(std::unique_ptr<Database> owned, ConnectionDecorator& decorator);
    DecoratingDatabase(Database& inner, ConnectionDecorator& decorator);
    // The owned decorator goes before the owned database.
    ~DecoratingDatabase() override;

    // The decorator's answer for a new connection of the inner database.
    std::unique_ptr<Connection> Connect() override;

private:
    std::unique_ptr<ConnectionDecorator> OwnedDecorator;
    ConnectionDecorator& Decorator;
};

// Runs the file at the path as one script on the connection; an empty file runs nothing. The
// bytes are passed unchanged. The file is read as FileUtils::ReadUserFile reads a file of the
// user's: one that cannot be opened, is no regular file, is larger than 64 MiB or yields fewer
// bytes than its size throws (FileUtils::MakeUserFileError; the last 0x00040002) and nothing
// runs.
void ReadTextFile(Connection& connection, const Common::String& path);

namespace Detail {
// Testing seam: the next ReadTextFile reads at most this many bytes, as if the file had
// shrunk after its size was taken (0: no limit).
void LimitNextScriptRead(size_t bytes);
}  // namespace Detail

}  // namespace Data

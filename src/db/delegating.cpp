/*
 * Passes database and connection calls on to an inner object through a reference, backed by an
 * owning pointer only when the wrapper was built from one, so one set of forwarding methods serves
 * owned and borrowed objects alike. The decorating database changes only how a connection is
 * obtained. The script reader takes in the whole file before it touches the connection, so a
 * failed read throws with nothing executed.
 */
#include "db/delegating.h"

#include "db/data_errors.h"
#include "file/file_errors.h"
#include "file/file_utils.h"

#include <atomic>
#include <string>

namespace Data {

// Inner is bound to the object Owned holds, so Owned has to stay declared before Inner in the
// class. The pointer is dereferenced unchecked and must not be null.
DelegatingDatabase::DelegatingDatabase(std::unique_ptr<Database> owned)
    : Owned(std::move(owned)), Inner(*Owned) {}
// Owned stays empty here, so the caller must keep the inner database alive as long as this
// wrapper.
DelegatingDatabase::DelegatingDatabase(Database& inner) : Inner(inner) {}
DelegatingDatabase::~DelegatingDatabase() = default;

std::unique_ptr<Connection> DelegatingDatabase::Connect() { return Inner.Connect(); }
Common::String DelegatingDatabase::GetName() { return Inner.GetName(); }
void DelegatingDatabase::AddCommandSet(const std::shared_ptr<CommandSet>& set) {
    Inner.AddCommandSet(set);
}

DelegatingConnection::DelegatingConnection(std::unique_ptr<Connection> owned)
    : Owned(std::move(owned)), Inner(*Owned) {}
DelegatingConnection::DelegatingConnection(Connection& inner) : Inner(inner) {}
DelegatingConnection::~DelegatingConnection() = default;

Common::Error DelegatingConnection::BeginTransaction() { return Inner.BeginTransaction(); }
Common::Error DelegatingConnection::Commit() { return Inner.Commit(); }
Common::Error DelegatingConnection::Rollback() { return Inner.Rollback(); }
Common::Error DelegatingConnection::BeginSavepoint() { return Inner.BeginSavepoint(); }
Common::Error DelegatingConnection::ReleaseSavepoint() { return Inner.ReleaseSavepoint(); }
Common::Error DelegatingConnection::RollbackToSavepoint() { return Inner.RollbackToSavepoint(); }
bool DelegatingConnection::CountRowChanges(RowChanges& changes) {
    return Inner.CountRowChanges(changes);
}
void DelegatingConnection::Close() { Inner.Close(); }
std::unique_ptr<Command> DelegatingConnection::CreateCommand(const std::string& sql) {
    return Inner.CreateCommand(sql);
}
void* DelegatingConnection::GetNativeHandle() { return Inner.GetNativeHandle(); }
CommandRegistry& DelegatingConnection::GetCommandRegistry() { return Inner.GetCommandRegistry(); }

DecoratingDatabase::DecoratingDatabase(std::unique_ptr<Database> owned,
                                       std::unique_ptr<ConnectionDecorator> decorator)
    : DelegatingDatabase(std::move(owned)),
      OwnedDecorator(std::move(decorator)),
      Decorator(*OwnedDecorator) {}
DecoratingDatabase::DecoratingDatabase(std::unique_ptr<Database> owned,
                                       ConnectionDecorator& decorator)
    : DelegatingDatabase(std::move(owned)), Decorator(decorator) {}
DecoratingDatabase::DecoratingDatabase(Database& inner, ConnectionDecorator& decorator)
    : DelegatingDatabase(inner), Decorator(decorator) {}
DecoratingDatabase::~DecoratingDatabase() { OwnedDecorator.reset(); }

std::unique_ptr<Connection> DecoratingDatabase::Connect() {
    // Ownership of the new connection moves into the decorator, and the caller gets only what
    // Decorate returns. An exception from the inner Connect leaves before the decorator is called.
    return Decorator.Decorate(GetInner().Connect());
}

void Detail::LimitNextScriptRead(size_t bytes) { FileUtils::Detail::LimitNextUserFileRead(bytes); }

void ReadTextFile(Connection& connection, const Common::String& path) {
    const FileUtils::UserFile file = FileUtils::ReadUserFile(Common::ToUtf8(path));
    if (file.Fault != FileUtils::UserFileFault::None)
        Common::ThrowError(FileUtils::MakeUserFileError(path, file));
    // Tested after the fault, or a failed read without text would pass for an empty script.
    // Returning here also means that a connection which refuses scripts still accepts an empty
    // file.
    if (file.Text.empty())
        return;
    connection.ExecuteScript(file.Text);
}

}  // namespace Data

#include "db/data_connection.h"

#include "db/data_errors.h"

namespace Data {

namespace {

// One name serves every level: a savepoint name refers to the newest savepoint of that name.
Common::Error RunStatement(Connection& connection, const char* sql) {
    try {
        return connection.CreateCommand(sql)->Execute();
    } catch (const Common::Error& error) {
        return error;
    }
}

}  // namespace

Common::Error Connection::BeginSavepoint() { return RunStatement(*this, "SAVEPOINT W"); }

Common::Error Connection::ReleaseSavepoint() { return RunStatement(*this, "RELEASE W"); }

// ROLLBACK TO keeps the savepoint on the stack; the RELEASE after it ends it.
Common::Error Connection::RollbackToSavepoint() {
    const Common::Error undone = RunStatement(*this, "ROLLBACK TO W");
    if (!undone.IsSuccess())
        return undone;
    return RunStatement(*this, "RELEASE W");
}

bool Connection::CountRowChanges(RowChanges&) { return false; }

void Connection::ExecuteScript(const std::string& script) {
    ThrowError(ErrorNotImplemented, u"Data::Connection::ExecuteScript is not implemented",
               TraceFailure, COMMON_LINE_TAG);
}

}  // namespace Data

#pragma once
// The relational access layer every store writes through: databases hand out connections,
// connections prepare commands and keep a registry of named ones, commands bind parameters and
// deliver rows as records. Connect and CreateCommand give the caller sole ownership; a command
// keeps its database handle alive after its connection is gone. A connection and everything
// made from it are used by one thread at a time; different connections may run on different
// threads. Transaction operations and both Execute forms return failures, the rest throws them.
#include "common/date_time.h"
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "db/column_type.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Data {

class CommandRegistry;
class CommandSet;
class Command;
class Connection;
class Record;

class Database : public Common::NonCopyable {
public:
    // Opens a new connection and registers every command set on its registry, in the order the
    // sets were added. Throws when the database cannot be opened.
    virtual std::unique_ptr<Connection> Connect() = 0;
    virtual Common::String GetName() = 0;
    // Affects only connections made afterwards; not synchronized with Connect.
    virtual void AddCommandSet(const std::shared_ptr<CommandSet>& set) = 0;
};

// Rows inserted, updated and deleted, in every table, whatever statement wrote them: the
// caller's own, a trigger's, or the deletes of a conflict clause that replaced a row.
struct RowChanges {
    uint64_t Inserted = 0;
    uint64_t Updated = 0;
    uint64_t Deleted = 0;
    bool operator==(const RowChanges&) const = default;
};

class Connection : public Common::NonCopyable {
public:
    virtual Common::Error BeginTransaction() = 0;
    virtual Common::Error Commit() = 0;
    virtual Common::Error Rollback() = 0;
    // Releases the connection's hold on the database; commands made earlier keep working.
    virtual void Close() = 0;
    // Prepares one statement; throws when it cannot be prepared.
    virtual std::unique_ptr<Command> CreateCommand(const std::string& sql) = 0;
    // The driver's own handle, for work this interface does not cover.
    virtual void* GetNativeHandle() = 0;
    virtual CommandRegistry& GetCommandRegistry() = 0;
    // Runs a text of one or more statements, throwing on the first failure. Connections that
    // cannot run scripts keep this default, which throws 0x01290000.
    virtual void ExecuteScript(const std::string& script);
    // A savepoint inside the open transaction, so that the work after it can be undone alone:
    // ReleaseSavepoint keeps that work in the enclosing level, RollbackToSavepoint undoes it;
    // either ends the savepoint. Savepoints nest. The defaults run the SQL statements SAVEPOINT,
    // RELEASE and ROLLBACK TO through CreateCommand.
    virtual Common::Error BeginSavepoint();
    virtual Common::Error ReleaseSavepoint();
    virtual Common::Error RollbackToSavepoint();
    // Whether the driver counts the rows the connection changes, and if so the counts since it
    // opened (rolled-back changes included: take differences within one transaction). The
    // default counts nothing and answers false.
    virtual bool CountRowChanges(RowChanges& changes);
};

// Parameter indexes follow the database: SQLite counts from 1, PostgreSQL from 0 ("$1").
// Bindings throw on a bad index or a driver failure and are not carried from one execution to
// the next.
class Parametrized : public Common::NonCopyable {
public:
    virtual void BindInt32(int index, int32_t value) = 0;
    virtual void BindInt64(int index, int64_t value) = 0;
    virtual void BindBool(int index, bool value) = 0;
    virtual void BindDouble(int index, double value) = 0;
    virtual void BindDateTime(int index, const Common::DateTime& value) = 0;
    virtual void BindString(int index, const Common::String& value) = 0;
    virtual void BindNarrowString(int index, const std::string& value) = 0;
    virtual void BindGuid(int index, const Common::Guid& value) = 0;
    virtual void BindRawData(int index, const std::vector<uint8_t>& data) = 0;
    virtual void BindRawData(int index, const void* data, int size) = 0;
    virtual void BindNarrowString(int index, const char* data, int length) = 0;
    // Throws when the statement has no parameter of that name.
    virtual int GetParameterIndex(const char* name) = 0;
    // A UTF-8 text owned by the command; throws when the index has no name.
    virtual const char* GetParameterName(int index) = 0;
    virtual int GetParametersCount() = 0;
    virtual void BindNull(int index) = 0;
    virtual void ClearBindings() = 0;
};

// Called once per row, in the order the database delivers them. A Common::Error thrown here
// ends the execution and becomes its result.
class RecordHandler : public Common::NonCopyable {
public:
    virtual void HandleRecord(const Record& record) = 0;
};

class Command : public Parametrized {
public:
    // Runs once for its effect; rows are not delivered.
    virtual Common::Error Execute() = 0;
    // Runs to the end, handing each row to the handler.
    virtual Common::Error Execute(RecordHandler& handler) = 0;
    virtual void Reset() = 0;
};

// The bytes of a column, valid while the row is current.
struct RawDataView {
    const void* Data = nullptr;
    int Size = 0;
};

// The current row of a running command, lent for one HandleRecord call. Columns count from 0;
// each getter throws when the column cannot be read in its representation.
class Record : public Common::NonCopyable {
public:
    virtual int32_t GetInt32(int column) const = 0;
    virtual int64_t GetInt64(int column) const = 0;
    virtual bool GetBool(int column) const = 0;
    virtual double GetDouble(int column) const = 0;
    virtual Common::DateTime GetDateTime(int column) const = 0;
    virtual Common::String GetString(int column) const = 0;
    virtual std::string GetNarrowString(int column) const = 0;
    virtual Common::Guid GetGuid(int column) const = 0;
    virtual std::vector<uint8_t> GetRawData(int column) const = 0;
    virtual RawDataView GetRawDataView(int column) const = 0;
    virtual bool IsNull(int column) const = 0;
    virtual int GetColumnCount() const = 0;
    virtual std::string GetColumnName(int column) const = 0;
    virtual ColumnType GetColumnType(int column) const = 0;
    // The first column of that name; throws when none has it.
    virtual int GetColumnOrdinal(const char* name) const = 0;
};

// A named group of commands, shared between a database's list and whoever built it.
class CommandSet : public Common::NonCopyable {
public:
    // A static text.
    virtual const char* GetName() = 0;
    // Adds the set's commands to the registry with AddCommand.
    virtual void Register(CommandRegistry& registry) = 0;
};

// Turns each new connection into the one handed out: the same object after some work on it,
// or a wrapper that owns it.
class ConnectionDecorator : public Common::NonCopyable {
public:
    virtual std::unique_ptr<Connection> Decorate(std::unique_ptr<Connection> connection) = 0;
};

// The named commands of one connection (command_registry.h makes it). Commands are made on
// the owning connection when they are defined and shared with every caller afterwards. Like its
// connection it is used by one thread at a time.
class CommandRegistry : public Common::NonCopyable {
public:
    // Registers the set into a child registry of its own (once per set name) and selects it.
    virtual std::shared_ptr<CommandRegistry> AddCommandSet(CommandSet& set) = 0;
    // The first non-empty definition of a name stays; the command is made at once.
    virtual void AddCommand(const std::string& name, const std::string& sql) = 0;
    // Gives the set priority in lookups; throws when no set of that name was added.
    virtual std::shared_ptr<CommandRegistry> SelectSet(const char* name) = 0;
    virtual void ClearSelection() = 0;
    // Own commands first, then those of selected sets, then the others; empty when none.
    virtual std::shared_ptr<Command> FindCommand(const char* name) = 0;
    // As FindCommand, but a missing name throws.
    virtual std::shared_ptr<Command> GetCommand(const char* name) = 0;
};

}  // namespace Data

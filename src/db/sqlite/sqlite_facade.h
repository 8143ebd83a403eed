#pragma once
// The SQLite side of a connection: Data::Sqlite::SqliteFacade holds one open sqlite3 handle
// (shared by the connection and every command made from it; the last share closes the file),
// prepares statements and runs scripts; Data::SqliteStatement wraps one prepared sqlite3_stmt
// with checked binding and column access. Failures throw 0x0129 chains whose innermost record
// carries SQLite's own extended code and message. Neither locks: one thread at a time.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "db/data_connection.h"

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace Data {

class SqliteStatement;

namespace Sqlite {

// Makes the handle wait for another connection's lock on its file (another program's or this
// one's) up to the lock-wait bound (60 s unless a test shortens it), sleeping in short steps as
// SQLite's own busy timeout does, then fail with SQLITE_BUSY ("database is locked"). Once a wait
// on a file has run the whole bound, every later wait on that file, through any handle of the
// process, gives up at once, until a write to the file commits through a SqliteFacade: a lock
// held past every bound costs a run one bound, not one per write. Every handle this program
// opens on a file waits so. Thread-safe.
void WaitForLocks(sqlite3* handle);
// Whether the handle's last failure was for lack of room: SQLite's "full" (a full disk, or a
// database at its page limit), or an I/O error where the disk is full or the user's disk quota
// is spent (SQLite reports only ENOSPC as "full"), or where a file of the database at the path
// has reached the process's file-size limit (limit receives whether that was the cause).
bool FailedForLackOfRoom(sqlite3* handle, const Common::String& path, bool& limit);
// The lock-wait bound in milliseconds. Process-wide; tests shorten it.
void SetLockWaitBound(uint32_t milliseconds);
uint32_t GetLockWaitBound();

class SqliteFacade : public Common::NonCopyable {
public:
    // Opens the file: flags 0 through sqlite3_open, others through sqlite3_open_v2. A file's
    // name is opened as the path ResolveFileName gives it (a "file:" URI as its path); an
    // in-memory or temporary name as it is. Throws 0x0129000B "Cannot open database '{0}'.
    // Error code: {1}." and closes what the failed open left, or "Cannot open database '{0}':
    // {1}." for a URI name that is not opened. Locks are waited for as WaitForLocks says.
    static std::shared_ptr<SqliteFacade> Open(const Common::String& path, int flags);
    // Close, a failure swallowed.
    ~SqliteFacade() override;

    // Throws 0x0129000E when statements are still open; the handle is given up either way.
    void Close();
    // Throws 0x0129000C "Connection is already closed." once closed.
    void EnsureDatabaseIsOpen() const;
    // The first statement of the text (a text without one gives a statement without handle).
    // Failures throw (extended code, path) -> 0x0129000D -> (extended code, message).
    std::unique_ptr<SqliteStatement> Prepare(const char* sql);
    std::unique_ptr<SqliteStatement> Prepare(const std::string& sql) {
        return Prepare(sql.c_str());
    }
    // Runs each statement of a NUL-terminated UTF-8 text once, in order; the first failure
    // throws and the statements before it stay done. A remainder of white space, comments or
    // semicolons ends the script successfully.
    void ExecuteScript(const char* text);
    // 0x01290011 "An error occured while using database '{0}'." caused by SQLite's own record.
    Common::Error MakeError(Common::LineTag tag) const;

    // Every row the handle inserted, updated or deleted since it opened, counted by SQLite's
    // pre-update hook: rows written by triggers, rows a REPLACE conflict clause deleted and rows
    // of views' base tables among them (the change counters SQLite keeps miss the REPLACE
    // deletes). A trigger's update of the very row its top-level statement just inserted or
    // updated, before any other change (the way a SQLite trigger rewrites a value on its way
    // in), counts as part of that statement's write, not as another change. The hook is set before the handle prepares any
    // statement, so that no statement takes the table-truncating shortcut that bypasses it.
    const RowChanges& GetRowChanges() const { return Counts.Changes; }

    // What the pre-update hook keeps: the counts, and the row the top-level insert or update
    // wrote when that was the last change (its database, table and rowid; rowid 0 for none).
    struct RowCounts {
        RowChanges Changes;
        std::string Database;
        std::string Table;
        int64_t Row = 0;
    };

    sqlite3* GetHandle() const { return Handle; }
    const Common::String& GetPath() const { return Path; }

private:
    SqliteFacade(sqlite3* handle, const Common::String& path) : Handle(handle), Path(path) {}

    sqlite3* Handle;
    Common::String Path;
    RowCounts Counts;
};

}  // namespace Sqlite

class SqliteStatement {
public:
    SqliteStatement(sqlite3_stmt* handle, const char* tail, const Sqlite::SqliteFacade& facade)
        : Handle(handle), Tail(tail), Facade(facade) {}
    ~SqliteStatement() { Finalize(); }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // One step. A result other than a row or done throws the chain 0x01290004 -> 0x01290011
    // -> (extended code, message), after resetting the statement.
    void Execute();
    bool IsRow() const;
    bool IsCompleted() const;
    // Back to the first row with every parameter NULL.
    void Reset();
    void Finalize();

    int GetIndex(const char* name) const;
    const char* GetParameterName(int index) const;
    int GetParametersCount() const;
    void ClearBindings();
    int GetColumnCount() const;

    void BindInt32(int index, int32_t value);
    void BindInt64(int index, int64_t value);
    void BindDouble(int index, double value);
    void BindNull(int index);
    // The text up to its first NUL.
    void BindNarrowString(int index, const char* text);
    void BindString(int index, const char* data, int length);
    // Size 0 binds an empty blob, not NULL.
    void BindRawData(int index, const void* data, int size);

    // Column access; each checks 0 <= index < column count (0x01290008) first.
    const char* GetColumnName(int index) const;
    const char* GetDeclaredType(int index) const;  // null for expression columns
    int GetColumnType(int index) const;            // SQLite storage class, 1 to 5
    int32_t ReadInt32(int index) const;            // the typed reads require their class
    int64_t ReadInt64(int index) const;
    double ReadDouble(int index) const;
    const char* ReadNarrowString(int index, int& length) const;
    const void* ReadRawData(int index, int& size) const;  // no class check
    int GetColumnOrdinal(const char* name) const;

    sqlite3_stmt* GetHandle() const { return Handle; }
    const char* GetTail() const { return Tail; }

private:
    void HandleBindResult(int result, int index) const;
    void CheckColumn(int index) const;
    void RequireClass(int index, int storageClass) const;

    sqlite3_stmt* Handle;
    const char* Tail;
    const Sqlite::SqliteFacade& Facade;
    int LastResult = 0;
};

}  // namespace Data

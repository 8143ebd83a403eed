#pragma once
// Data::SqliteCommand is the SQLite command: it owns one prepared statement and a share of the
// database handle (which stays open while the command exists, also after its connection was
// closed), converts the interface's value kinds to SQLite's and resets itself after every
// execution, so each run starts at the first row with every parameter NULL. Its rows are read
// through Data::SqliteRecord, which converts nothing across storage classes. One thread at a
// time; parameter indexes count from 1, columns from 0.
#include "db/data_connection.h"
#include "db/sqlite/sqlite_facade.h"

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <utility>

namespace Data {

namespace Sqlite {

// Statements one connection prepared and its commands are done with, kept by their text, so
// that a command of a text the connection ran before steps the same compiled statement instead
// of compiling the text again (a copy runs the same few statements for every object). Holds at
// most Capacity statements; the one given back longest ago goes first. A statement comes back
// reset, every parameter NULL. The connection empties it before its handle can close.
class StatementCache {
public:
    static constexpr size_t Capacity = 32;
    // A statement of the text, taken out of the cache; empty when it holds none.
    std::unique_ptr<SqliteStatement> Take(const std::string& sql);
    void Give(const std::string& sql, std::unique_ptr<SqliteStatement> statement);
    void Clear() { Idle.clear(); }

private:
    std::list<std::pair<std::string, std::unique_ptr<SqliteStatement>>> Idle;  // newest first
};

}  // namespace Sqlite

class SqliteCommand final : public Command {
public:
    // Given a cache, the statement goes back to it when the command goes, while the cache
    // lives.
    SqliteCommand(std::unique_ptr<SqliteStatement> statement,
                  std::shared_ptr<Sqlite::SqliteFacade> facade, const std::string& sql,
                  std::weak_ptr<Sqlite::StatementCache> cache = {});
    // The statement is given back or finalized before the share of the handle goes.
    ~SqliteCommand() override;

    void BindInt32(int index, int32_t value) override;
    void BindInt64(int index, int64_t value) override;
    void BindBool(int index, bool value) override;
    void BindDouble(int index, double value) override;
    // Written as the default locale's short date and medium time, in local time.
    void BindDateTime(int index, const Common::DateTime& value) override;
    void BindString(int index, const Common::String& value) override;
    void BindNarrowString(int index, const std::string& value) override;
    // The 36-character upper-case text.
    void BindGuid(int index, const Common::Guid& value) override;
    void BindRawData(int index, const std::vector<uint8_t>& data) override;
    void BindRawData(int index, const void* data, int size) override;
    void BindNarrowString(int index, const char* data, int length) override;
    int GetParameterIndex(const char* name) override;
    const char* GetParameterName(int index) override;
    int GetParametersCount() override;
    void BindNull(int index) override;
    void ClearBindings() override;
    // Steps once, then resets.
    Common::Error Execute() override;
    // Every row to the handler; the statement is reset on every way out. A Common::Error
    // (from SQLite or the handler) is returned, other exceptions pass through.
    Common::Error Execute(RecordHandler& handler) override;
    void Reset() override;

    sqlite3_stmt* GetStatementHandle() const { return StatementObject->GetHandle(); }

private:
    std::unique_ptr<SqliteStatement> StatementObject;
    std::shared_ptr<Sqlite::SqliteFacade> Facade;
    std::string Sql;
    std::weak_ptr<Sqlite::StatementCache> Cache;
};

namespace Sqlite {

// The column type a declared type names for a value of the storage class (1 INTEGER, 2 FLOAT,
// 3 TEXT, 4 BLOB, 5 NULL), as GetColumnType answers it. Declared types compare without regard
// to case, whole; null means an expression column, typed by its storage class alone.
ColumnType ColumnTypeOf(int storageClass, const char* declaredType);

// The GUID of a 36-character text (fields at their fixed offsets, separators not examined,
// anything after byte 35 ignored). Throws 0x01290010 "Invalid guid format" for a shorter text
// or a byte that is not a hexadecimal digit. Reads only text[0, length).
Common::Guid Text2Guid(const char* text, size_t length);

}  // namespace Sqlite
}  // namespace Data

#pragma once
// Routines every store protocol shares on a Data::Connection: running one SQL text and reading
// its first column, the "Info" service table (one row per key: "version", "protocol", ...), the
// probes of an existing SQLite file and the detection of its protocol. Each routine makes one
// command on the caller's connection, runs it and releases it; the connection's thread contract
// applies. Keys and values reach the SQL texts quoted, single quotes doubled.
#include "common/string.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Data {
class Connection;
class Database;
}  // namespace Data

namespace Dml {

// The name of the service table.
extern const std::string InfoTable;
// The statement that gives a row when an SQLite database holds the service table as every
// reading of a file's protocol finds it: a table named exactly InfoTable (SQLite itself takes
// the name in any case of its letters, this reading only so spelled).
extern const char* const SqliteInfoTableQuery;

using StringSet = std::set<Common::String>;

// Runs without a row handler; a failure is thrown as that Common::Error.
void ExecuteSql(Data::Connection& connection, const std::string& sql);
// The same with every exception swallowed (for "DROP TABLE IF EXISTS" steps).
void ExecuteSqlIgnoringErrors(Data::Connection& connection, const std::string& sql) noexcept;
// Whether at least one row came back; a failure is thrown.
bool ExecuteExistsQuery(Data::Connection& connection, const std::string& sql);
// Column 0 of every row; a failure is thrown.
std::shared_ptr<StringSet> ReadStringSet(Data::Connection& connection, const std::string& sql);
// The rows of a query, the text of each of its first `columns` columns; a failure is thrown.
std::vector<std::vector<std::string>> ReadRows(Data::Connection& connection,
                                               const std::string& sql, int columns);
// Column 0 of the last row read as a decimal number (leading blanks and a sign accepted, reading
// stops at the first non-digit, no digits give 0), truncated to 32 bits; 0xFFFFFFFF without a
// row. A failure is traced at the debug level and swallowed: the value read so far comes back.
uint32_t ReadDWordValue(Data::Connection& connection, const std::string& sql);
// Column 0 of the last row as UTF-8, empty without a row; failures are traced and swallowed.
std::string ReadNarrowValue(Data::Connection& connection, const std::string& sql);

// The "version" row as a number; 0xFFFFFFFF (-1) without the row, the table or on any failure.
uint32_t ReadInfoVersion(Data::Connection& connection);
// The "protocol" row; empty when absent or failing.
std::string ReadInfoProtocol(Data::Connection& connection);
// The smallest value of the key's rows in UTF-8, empty without one; failures are thrown.
std::string ReadInfoValue(Data::Connection& connection, const std::string& key);
// Updates the key's row; a key without a row stays absent and that is no error.
void WriteInfoValue(Data::Connection& connection, const std::string& key,
                    const std::string& value);

// Whether "SELECT COUNT(*) FROM BusinessObjects" runs without a Common::Error.
bool HasBusinessObjectsTable(Data::Connection& connection);
// "SELECT Predicate FROM IndexedPredicate" on one connection of the database; failures thrown.
std::shared_ptr<StringSet> LoadIndexedPredicates(Data::Database& database);
// The protocol word of an existing SQLite database: its "protocol" row when not empty, else by
// its "version" row (10000 "sqlite-v1", 15000 "filteredv1", 20000 "sqlite-v2", 21000
// "large-sqlite-v2", none: "sqlite-v1" when it has a BusinessObjects table, anything else
// "sqlite-v2"). A file SQLite cannot read throws the database's error.
std::string DetectSqliteProtocol(Data::Database& database);
// The protocol word of a format version of the "version" row; empty for any other number.
std::string ProtocolOfInfoVersion(uint32_t version);
// The protocol an existing SQLite file's "Info" table names: its "protocol" row when not empty,
// else the word of its "version" row; empty when the file has no "Info" table or neither row
// says. The file is read as the store's opening would see it, without a change to it or its
// journal files (Data::Sqlite::ExistingFileReading::Recovered: unfinished writes beside it are
// read on a recovered private copy). A missing file, or one SQLite cannot read, throws
// 0x01290011 with SQLite's error (its own code) as cause; SQLITE_CANTOPEN as well where no
// private copy of a file with unfinished writes can be made (the message names TMPDIR).
std::string ReadSqliteFileProtocol(const Common::String& path);
// The first problem SQLite's integrity check finds in an existing SQLite file (its pages, the
// rows against their indexes); empty when it finds none. For a file the caller owns (a private
// copy): it is opened read-write, so that a WAL left beside it is read as its writer left it;
// a file SQLite cannot read at all throws as ReadSqliteFileProtocol does.
std::string ReadSqliteFileFirstProblem(const Common::String& path);

// The text between single quotes in SQL: every single quote doubled.
std::string QuoteSqlText(const std::string& text);

// The name as an SQL identifier: between double quotes, every double quote doubled.
std::string QuoteSqlIdentifier(const std::string& name);

}  // namespace Dml

/*
 * Runs SQL text over a Data::Connection, gathers the rows through small record handlers, and
 * builds on that the access to the Key/Value rows of the Info table and the choice of a SQLite
 * store's protocol name. Strict calls go through Run and throw when a statement fails; the
 * tolerant ones go through RunTolerant and answer a default value instead. A second path, at the
 * end, skips Data::Connection and steps statements on the sqlite3 handle of an existing file, for
 * checks that only read. Both paths share ProtocolOfInfoVersion, but they differ in what they
 * answer for a store it does not know.
 */
#include "db/service_table.h"

#include "common/format.h"
#include "common/trace.h"
#include "db/data_connection.h"
#include "db/data_errors.h"
#include "db/sqlite/sqlite_existing_file.h"
#include "db/sqlite/sqlite_facade.h"
#include "db/sqlite/sqlite_file_name.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace Dml {

const std::string InfoTable = "Info";
// Spells the table name itself, as does the second query of ReadSqliteFileProtocol: a change of
// InfoTable alone would not reach either of them.
const char* const SqliteInfoTableQuery =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'Info'";

namespace {

// The row's content is never looked at: one record of any shape is enough.
class ExistsReader final : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record&) override { Exists = true; }
    bool Exists = false;
};

// Value stays 0xFFFFFFFF when no record arrives, which DetectSqliteProtocol takes as "no version
// stored". With several records the last one wins.
class DWordReader final : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record& record) override {
        // Each UTF-16 unit narrowed to its low byte, as the value is written in ASCII digits.
        Common::String wide = record.GetString(0);
        std::string text;
        text.reserve(wide.size());
        for (char16_t unit : wide)
            text.push_back(static_cast<char>(unit & 0xFF));
        // Parsing stops at the first character that is no digit, so "20000x" gives 20000 and "abc"
        // gives 0, not the 0xFFFFFFFF of a missing row. Only the low 32 bits are kept:
        // "4294967297" gives 1.
        Value = static_cast<uint32_t>(std::strtoull(text.c_str(), nullptr, 10));
    }
    uint32_t Value = 0xFFFFFFFFu;
};

// Fills a set it does not own, so the set must outlive the reader.
class StringReader final : public Data::RecordHandler {
public:
    explicit StringReader(StringSet& target) : Target(target) {}
    void HandleRecord(const Data::Record& record) override { Target.insert(record.GetString(0)); }
    StringSet& Target;
};

class RowsReader final : public Data::RecordHandler {
public:
    explicit RowsReader(int count) : Count(count) {}
    void HandleRecord(const Data::Record& record) override {
        std::vector<std::string>& row = Rows.emplace_back();
        for (int column = 0; column < Count; ++column)
            row.push_back(record.GetNarrowString(column));
    }
    const int Count;
    std::vector<std::vector<std::string>> Rows;
};

// A missing row and a stored empty text both leave Value empty; callers cannot tell them apart.
class StringValueReader final : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record& record) override {
        Value = record.GetNarrowString(0);
    }
    std::string Value;
};

// Turns the error that Execute returns into a thrown one, so that the helpers above it have no
// result to check. A null handler runs the statement without asking for its rows.
void Run(Data::Connection& connection, const std::string& sql, Data::RecordHandler* handler) {
    std::unique_ptr<Data::Command> command = connection.CreateCommand(sql);
    Common::Error result = handler ? command->Execute(*handler) : command->Execute();
    if (!result.IsSuccess())
        Common::ThrowError(result);
}

// Runs the query and keeps what the handler read before any Common::Error, which is traced.
void RunTolerant(Data::Connection& connection, const std::string& sql,
                 Data::RecordHandler& handler) {
    try {
        Run(connection, sql, &handler);
    } catch (const Common::Error& error) {
        // An error with code 0 is dropped without a trace. Exceptions of other types are not
        // caught here and reach the caller.
        if (error.GetCode() != 0)
            Common::TraceError(1, error);
    }
}

// The key goes into the text unescaped, so it must be a literal without quotes, as "version" and
// "protocol" are. ReadInfoValue, whose key comes from its caller, escapes it with QuoteSqlText.
std::string InfoQuery(const char* key) {
    return "SELECT Value FROM " + InfoTable + " WHERE Key = '" + key + "'";
}

}  // namespace

// Doubles each single quote, so that it's becomes it''s. The enclosing quotes are not added: the
// caller writes them around the result.
std::string QuoteSqlText(const std::string& text) {
    std::string quoted;
    quoted.reserve(text.size());
    for (char c : text) {
        quoted.push_back(c);
        if (c == '\'')
            quoted.push_back('\'');
    }
    return quoted;
}

// Unlike QuoteSqlText, adds the enclosing quotes too: a"b becomes "a""b", ready to stand in a
// statement.
std::string QuoteSqlIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (const char c : name)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

void ExecuteSql(Data::Connection& connection, const std::string& sql) {
    Run(connection, sql, nullptr);
}

// Swallows everything, not just Common::Error, and traces nothing: an exception that got past the
// catch would end the process, as the function is noexcept.
void ExecuteSqlIgnoringErrors(Data::Connection& connection, const std::string& sql) noexcept {
    try {
        Run(connection, sql, nullptr);
    } catch (...) {
    }
}

// True as soon as the query gives a row, so it must select rows only on a match: a SELECT COUNT(*)
// gives one row even for a count of 0 and would answer true.
bool ExecuteExistsQuery(Data::Connection& connection, const std::string& sql) {
    ExistsReader reader;
    Run(connection, sql, &reader);
    return reader.Exists;
}

// A failure part way throws, and the values read until then are lost with the set.
std::shared_ptr<StringSet> ReadStringSet(Data::Connection& connection, const std::string& sql) {
    auto values = std::make_shared<StringSet>();
    StringReader reader(*values);
    Run(connection, sql, &reader);
    return values;
}

std::vector<std::vector<std::string>> ReadRows(Data::Connection& connection,
                                               const std::string& sql, int columns) {
    RowsReader reader(columns);
    Run(connection, sql, &reader);
    // The move is needed: Rows is a member of a local, which a plain return would copy.
    return std::move(reader.Rows);
}

// Answers 0xFFFFFFFF both for a query that failed before its first row and for one without rows.
uint32_t ReadDWordValue(Data::Connection& connection, const std::string& sql) {
    DWordReader reader;
    RunTolerant(connection, sql, reader);
    return reader.Value;
}

std::string ReadNarrowValue(Data::Connection& connection, const std::string& sql) {
    StringValueReader reader;
    RunTolerant(connection, sql, reader);
    return reader.Value;
}

uint32_t ReadInfoVersion(Data::Connection& connection) {
    return ReadDWordValue(connection, InfoQuery("version"));
}

std::string ReadInfoProtocol(Data::Connection& connection) {
    return ReadNarrowValue(connection, InfoQuery("protocol"));
}

// Strict, where ReadInfoProtocol is tolerant: a failed query throws, and only a missing key, or an
// empty value, answers an empty text. If several rows carry the key, the first value in the set's
// order is taken.
std::string ReadInfoValue(Data::Connection& connection, const std::string& key) {
    std::shared_ptr<StringSet> values =
        ReadStringSet(connection, "SELECT Value FROM " + InfoTable + " WHERE Key = '" +
                                      QuoteSqlText(key) + "'");
    return values->empty() ? std::string() : Common::ToUtf8(*values->begin());
}

// Only updates: when the table has no row with the key, nothing is stored and no error is raised.
void WriteInfoValue(Data::Connection& connection, const std::string& key,
                    const std::string& value) {
    ExecuteSql(connection, "UPDATE " + InfoTable + " SET Value='" + QuoteSqlText(value) +
                               "' WHERE Key='" + QuoteSqlText(key) + "';");
}

// Every Common::Error counts as "no table", whatever its cause, so false does not prove that the
// table is missing.
bool HasBusinessObjectsTable(Data::Connection& connection) {
    try {
        ExecuteSql(connection, "SELECT COUNT(*) FROM BusinessObjects");
        return true;
    } catch (const Common::Error&) {
        return false;
    }
}

std::shared_ptr<StringSet> LoadIndexedPredicates(Data::Database& database) {
    std::unique_ptr<Data::Connection> connection = database.Connect();
    return ReadStringSet(*connection, "SELECT Predicate FROM IndexedPredicate");
}

// Empty for any other number, including the 0xFFFFFFFF of a version that could not be read.
// DetectSqliteProtocol then goes on to its own fallbacks, while ReadSqliteFileProtocol hands the
// empty text to its caller.
std::string ProtocolOfInfoVersion(uint32_t version) {
    switch (version) {
        case 10000:
            return "sqlite-v1";
        case 15000:
            return "filteredv1";
        case 20000:
            return "sqlite-v2";
        case 21000:
            return "large-sqlite-v2";
        default:
            return std::string();
    }
}

// Goes from the most explicit sign to the least: the stored protocol name, then the version
// number, then the presence of BusinessObjects. A store with version 12000 and no protocol name
// ends as "sqlite-v2" without a look at its tables, as only an absent version leads to that check.
std::string DetectSqliteProtocol(Data::Database& database) {
    std::unique_ptr<Data::Connection> connection = database.Connect();
    std::string protocol = ReadInfoProtocol(*connection);
    if (!protocol.empty())
        return protocol;
    const uint32_t version = ReadInfoVersion(*connection);
    protocol = ProtocolOfInfoVersion(version);
    if (!protocol.empty())
        return protocol;
    if (version == 0xFFFFFFFFu) {
        if (HasBusinessObjectsTable(*connection))
            return "sqlite-v1";
        // The tolerant reads above swallow every failure, so a file that SQLite cannot read
        // at all would pass for a new store: read its schema strictly, which throws the
        // database's error ("file is not a database") for such a file and writes nothing.
        ExecuteSql(*connection, "SELECT COUNT(*) FROM sqlite_master");
    }
    return "sqlite-v2";
}

namespace {

// "Cannot read database '<path>'." caused by SQLite's code and message.
[[noreturn]] void ThrowCannotRead(const Common::String& path, int code,
                                  const Common::String& message) {
    Common::Error driver = Data::MakeError(static_cast<uint32_t>(code), message,
                                           Data::TraceFailure, COMMON_LINE_TAG);
    Common::Error error = Data::MakeError(
        Data::ErrorUsingDatabase,
        Common::FormatPlaceholders(u"Cannot read database '{0}'.", path), Data::TraceFailure,
        COMMON_LINE_TAG);
    error.SetSubError(driver);
    Common::ThrowError(error);
}

// SQLite's failure reading the file. One for lack of room where the reading makes SQLite's
// files carries a record that says so (Data::ErrorNoRoom) and names that directory, between the
// head and SQLite's own.
[[noreturn]] void ThrowSqliteFileError(const Data::Sqlite::ExistingFile& file, int result,
                                       const Common::String& path) {
    // Without a handle there is no message of a connection to ask for, so the text comes from the
    // result code alone.
    sqlite3* const handle = file.Handle();
    bool limit = false;
    if (!handle || !Data::Sqlite::FailedForLackOfRoom(handle, path, limit) || limit)
        ThrowCannotRead(path, handle ? sqlite3_extended_errcode(handle) : result,
                        Common::FromUtf8(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(result)));
    // Copied at once, since SQLite may overwrite the text behind sqlite3_errmsg at a later call on
    // the handle.
    const Common::String message = Common::FromUtf8(sqlite3_errmsg(handle));
    char text[256] = {};
    // 0 when SQLite recorded no system error; SQLite's own message then fills the brackets
    // instead. strerror_r's returned pointer is what is used, as this form of it may leave the
    // buffer untouched.
    const int system = sqlite3_system_errno(handle);
    const Common::String directory = Common::FromUtf8(file.WrittenDirectory());
    Common::Error noRoom = Data::MakeError(
        Data::ErrorNoRoom,
        Common::FormatPlaceholders(
            file.IsPrivateCopy()
                ? u"it is read through a copy of its own in TMPDIR, and no room is left in '{0}' "
                  u"for the files SQLite makes beside the copy ({1}). Set TMPDIR to a directory "
                  u"with room for them"
                : u"no room is left in '{0}' for the files SQLite makes beside it to read it "
                  u"({1}). Make room there",
            directory,
            system != 0 ? Common::FromUtf8(strerror_r(system, text, sizeof text)) : message),
        Data::TraceFailure, COMMON_LINE_TAG);
    // Builds the chain from the inside out: SQLite's error under the record about room, and that
    // one under "Cannot read database".
    noRoom.SetSubError(Data::MakeError(static_cast<uint32_t>(sqlite3_extended_errcode(handle)),
                                       message, Data::TraceFailure, COMMON_LINE_TAG));
    Common::Error error = Data::MakeError(
        Data::ErrorUsingDatabase, Common::FormatPlaceholders(u"Cannot read database '{0}'.", path),
        Data::TraceFailure, COMMON_LINE_TAG);
    error.SetSubError(noRoom);
    Common::ThrowError(error);
}

// An existing SQLite file opened for a check that only reads, the file a store of the name
// opens (see Data::Sqlite::ResolveFileName). A missing file is an error, never an empty new
// database.
std::unique_ptr<Data::Sqlite::ExistingFile> OpenExistingSqliteFile(
    const Common::String& path, Data::Sqlite::ExistingFileReading how) {
    const Data::Sqlite::FileName name = Data::Sqlite::ResolveFileName(Common::ToUtf8(path));
    // Only a name that resolves to a file is replaced by its resolved path; any other goes on as
    // given. Errors name the path as the caller wrote it.
    const std::string file =
        name.Kind == Data::Sqlite::FileNameKind::File ? name.Path : Common::ToUtf8(path);
    Data::Sqlite::ExistingFileFailure failure;
    std::unique_ptr<Data::Sqlite::ExistingFile> opened =
        Data::Sqlite::OpenExistingFile(file, how, failure);
    if (!opened)
        ThrowCannotRead(path, failure.Code, Common::FromUtf8(failure.Message));
    return opened;
}

}  // namespace

// The strict counterpart of DetectSqliteProtocol for a file: a read that fails throws, and a file
// that stores neither a protocol nor a known version answers an empty text, with no guess from its
// other tables.
std::string ReadSqliteFileProtocol(const Common::String& path) {
    const auto file = OpenExistingSqliteFile(path, Data::Sqlite::ExistingFileReading::Recovered);
    sqlite3* const raw = file->Handle();
    std::string protocol;
    std::string version;
    bool hasInfo = false;
    // The order matters: the first query finds out whether Info exists, as preparing the second
    // without that table would fail and be reported as an unreadable file.
    const char* const sql[] = {SqliteInfoTableQuery,
                               "SELECT Key, Value FROM Info WHERE Key IN ('protocol', 'version')"};
    for (const char* text : sql) {
        if (text == sql[1] && !hasInfo)
            break;
        sqlite3_stmt* statement = nullptr;
        int result = sqlite3_prepare_v2(raw, text, -1, &statement, nullptr);
        // Made before the result is checked, so that a throw frees the statement as well. Declared
        // after the file, it is destroyed first, while the connection is still open.
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalizer(statement,
                                                                              &sqlite3_finalize);
        if (result != SQLITE_OK)
            ThrowSqliteFileError(*file, result, path);
        while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
            if (text == sql[0]) {
                hasInfo = true;
                continue;
            }
            // Both pointers are null for an SQL NULL and last only until the next step, hence the
            // null checks and the copies into strings.
            const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            (std::string(key ? key : "") == "protocol" ? protocol : version) = value ? value : "";
        }
        // The loop ends on any result but a row; only SQLITE_DONE means that all rows were seen.
        if (result != SQLITE_DONE)
            ThrowSqliteFileError(*file, result, path);
    }
    // A stored protocol name wins over the version. With no name and version "21000" the answer is
    // "large-sqlite-v2".
    if (!protocol.empty() || version.empty())
        return protocol;
    return ProtocolOfInfoVersion(static_cast<uint32_t>(std::strtoull(version.c_str(), nullptr, 10)));
}

// Answers an empty text when the check reports nothing but "ok", else its first line. A failure to
// run the check is thrown, not returned as a problem.
std::string ReadSqliteFileFirstProblem(const Common::String& path) {
    const auto file = OpenExistingSqliteFile(path, Data::Sqlite::ExistingFileReading::InPlace);
    sqlite3* const raw = file->Handle();
    // The full check: the quick one does not compare the rows with their indexes.
    sqlite3_stmt* statement = nullptr;
    // The argument 1 makes SQLite stop after the first problem, as only one is reported.
    int result = sqlite3_prepare_v2(raw, "PRAGMA integrity_check(1)", -1, &statement, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalizer(statement,
                                                                          &sqlite3_finalize);
    if (result != SQLITE_OK)
        ThrowSqliteFileError(*file, result, path);
    std::string problem;
    // Steps on to the end even after a problem was found, so that a read error that comes later is
    // still raised.
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const std::string line = text ? text : "";
        if (problem.empty() && line != "ok")
            problem = line;
    }
    if (result != SQLITE_DONE)
        ThrowSqliteFileError(*file, result, path);
    return problem;
}

}  // namespace Dml

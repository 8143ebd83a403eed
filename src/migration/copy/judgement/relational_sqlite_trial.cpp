// The trial of a "rel-sqlite" core's scripts (DryRunSqliteCore): they run on an in-memory copy
// of the core's file, after the scripts of the cores of the same file that the store opens before
// it, and again, twice, on an empty database, under SQLite's authorizer (what they make, write
// and drop; a statement that would end the transaction, leave WAL, turn on writable_schema or
// attach a file is denied) and the watch of the rows and mapped tables there before each run;
// then the copy's mapped tables are read: their declared columns, their first row, a temporary
// one, a table taking the name of the store's own "Info" table.
#include "migration/copy/judgement/relational_checks.h"

#include "common/format.h"
#include "common/text_utils.h"
#include "db/service_table.h"
#include "db/sqlite/sqlite_existing_file.h"
#include "dml/api/connection_parameters.h"
#include "dml/relational/configuration_scripts.h"
#include "dml/relational/script_rows.h"
#include "migration/copy/judgement/relational_checks_detail.h"
#include "migration/copy/judgement/store_checks.h"
#include "migration/copy/store_files.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Migration {
namespace {

using Relational::FirstTableChanged;
using Relational::TableFingerprints;
using Detail::ColumnCheckDatabase;
using Detail::ColumnCheckStatement;
using Detail::TextLiteralBody;
using Detail::ReadScripts;
using Detail::ScriptDropsTable;
using Detail::MappedTableFingerprints;
using Detail::ScriptEndsTransaction;

std::string DirectoryOfFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What a script does, as SQLite's authorizer is told of it while the script's statements are
// prepared: the names (lower case) of the tables it makes, changes or writes and of the indexes,
// views and triggers it makes; and of the tables it drops, each with the path of the first
// script that dropped it.
struct ScriptNotes {
    std::set<std::string>& Objects;
    std::map<std::string, std::string> Dropped;
    std::string Script;           // the path of the script running
    std::string TransactionEnd;   // a statement denied as it would end the run's transaction
    std::string JournalMode;      // the mode of a denied PRAGMA journal_mode that leaves WAL
    bool WritableSchema = false;  // a denied PRAGMA writable_schema that turns it on
};

// Whether a value given to a PRAGMA that sets a flag turns it on: anything but the spellings
// SQLite reads as off.
bool TurnsFlagOn(const char* value) {
    const std::string lower = Common::LowerNarrow(value);
    return lower != "0" && lower != "off" && lower != "false" && lower != "no";
}

int NoteScriptTable(void* data, int action, const char* first, const char* second, const char*,
                    const char*) {
    auto& notes = *static_cast<ScriptNotes*>(data);
    auto& tables = notes.Objects;
    if (action == SQLITE_DROP_TABLE && first != nullptr)
        notes.Dropped.emplace(Common::LowerNarrow(first), notes.Script);
    const char* table = nullptr;
    switch (action) {
    case SQLITE_CREATE_TABLE:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_DROP_TABLE:
        table = first;
        break;
    case SQLITE_CREATE_INDEX:
        // The index by its name, and the table it is on.
        tables.insert(Common::LowerNarrow(first));
        table = second;
        break;
    case SQLITE_ALTER_TABLE:
        table = second;
        break;
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TRIGGER:
        table = first;
        break;
    default:
        break;
    }
    if (table != nullptr)
        tables.insert(Common::LowerNarrow(table));
    // A script that ends the transaction it runs in could not be undone at the opening.
    if (Relational::EndsSqliteTransaction(action, first)) {
        notes.TransactionEnd = first;
        return SQLITE_DENY;
    }
    // The store keeps its database in WAL mode and runs the scripts in a transaction, where
    // SQLite cannot leave that mode; the in-memory copy keeps its own mode and would let it pass.
    if (action == SQLITE_PRAGMA && first != nullptr && second != nullptr &&
        Common::LowerNarrow(first) == "journal_mode" && Common::LowerNarrow(second) != "wal") {
        notes.JournalMode = second;
        return SQLITE_DENY;
    }
    // With writable_schema on, a script can rewrite the text the file keeps of a table (swap
    // its columns' names), which SQLite reads again only when the file is next opened: the
    // trial, on the same connection, would find the table as it was.
    if (action == SQLITE_PRAGMA && first != nullptr && second != nullptr &&
        Common::LowerNarrow(first) == "writable_schema" && TurnsFlagOn(second)) {
        notes.WritableSchema = true;
        return SQLITE_DENY;
    }
    // A script that attaches another file would write it; the dry run keeps to its copy.
    return action == SQLITE_ATTACH ? SQLITE_DENY : SQLITE_OK;
}

// The line refusing a script that turns on writable_schema (ScriptNotes).
Common::String ScriptTurnsOnWritableSchema(const ConnectionStringValue& core,
                                           const std::string& path) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' turns on writable_schema, with which it could "
        u"rewrite what the database says of its tables unseen until the database is opened "
        u"again, so what the tables hold after it cannot be told before the copy. Take the "
        u"statement out of the script. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(path));
}

// The line refusing a script that sets a journal mode other than WAL: the store opens its
// database in WAL mode and runs the script in a transaction, where SQLite cannot change the mode.
Common::String ScriptSetsJournalMode(const ConnectionStringValue& core, const std::string& path,
                                     const std::string& mode) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' sets the journal mode ('{2}'), and the store "
        u"keeps the database in WAL mode and runs the script in a transaction, where the mode "
        u"cannot be changed. Take the statement out of the script. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(path), Common::FromUtf8(mode));
}

// What a run of the scripts on a SQLite database must keep, watched after each script from the
// run's start: the rows of the tables there then (none updated or deleted; the line names the
// statement) and what each mapped table there then holds (Kept: their fingerprints then).
// Refused tells that the run ended on what a script did, not on a script that failed.
struct SqliteRunWatch {
    TableFingerprints Kept;
    bool Refused = false;
};

SqliteRunWatch WatchSqliteRun(sqlite3* database, const std::set<std::string>& tables) {
    return {MappedTableFingerprints(tables,
                                    [database](const std::string& table) {
                                        return Relational::SqliteTableFingerprint(database, table);
                                    }),
            false};
}

// The words a failing script's line names the copy of the core's file with.
Common::String CoreDatabaseNamed(const ConnectionStringValue& core) {
    return Common::FormatPlaceholders(u"database '{0}'", core.GetLocation());
}

// Runs the scripts on the database (named: the words a failing script's line names it with),
// noting what they make or write (and the tables they drop, when asked); the line of the first
// that fails or ends the transaction it runs in, or (watched) after which the watch finds a row
// or mapped table changed (the line of a mapped table the script dropped says so); empty when
// all run.
Common::String RunSqliteScripts(const ConnectionStringValue& core, const CoreScripts& scripts,
                                sqlite3* database, const Common::String& named,
                                std::set<std::string>& scriptObjects,
                                std::map<std::string, std::string>* dropped = nullptr,
                                SqliteRunWatch* watch = nullptr) {
    ScriptNotes notes{scriptObjects, {}, {}, {}, {}};
    const std::unique_ptr<Relational::RowChangeWatch> rows =
        watch != nullptr ? Relational::WatchSqliteRows(database) : nullptr;
    sqlite3_set_authorizer(database, &NoteScriptTable, &notes);
    const auto execute = [&](const std::string& path, const std::string& text) {
        notes.Script = path;
        char* message = nullptr;
        const int result = sqlite3_exec(database, text.c_str(), nullptr, nullptr, &message);
        const std::string said = message != nullptr ? message : sqlite3_errstr(result);
        sqlite3_free(message);
        if (result == SQLITE_OK)
            return Common::String();
        if (!notes.TransactionEnd.empty())
            return ScriptEndsTransaction(core, path, notes.TransactionEnd);
        if (!notes.JournalMode.empty())
            return ScriptSetsJournalMode(core, path, notes.JournalMode);
        if (notes.WritableSchema)
            return ScriptTurnsOnWritableSchema(core, path);
        return Relational::ScriptFails(core.GetLocation(), path, named, Common::FromUtf8(said));
    };
    const auto changed = [&](const std::string& path) {
        if (watch == nullptr)
            return Common::String();
        Common::String line;
        if (const Relational::RowChange change = rows->FirstChange(); !change.Kind.empty())
            line = Relational::ScriptChangesRows(core.GetLocation(), path, change);
        else if (const std::string table =
                     FirstTableChanged(watch->Kept,
                                       [database](const std::string& name) {
                                           return Relational::SqliteTableFingerprint(database,
                                                                                     name);
                                       });
                 !table.empty())
            line = notes.Dropped.count(Common::LowerNarrow(table)) != 0
                       ? ScriptDropsTable(core, path, table)
                       : Relational::ScriptChangesTable(core.GetLocation(), path, table);
        watch->Refused = !line.empty();
        return line;
    };
    const Common::String line = Relational::RunScripts(scripts.Texts, execute, changed);
    sqlite3_set_authorizer(database, nullptr, nullptr);
    if (dropped)
        *dropped = std::move(notes.Dropped);
    return line;
}

ColumnCheckDatabase OpenMemory() {
    sqlite3* memory = nullptr;
    if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(memory);
        memory = nullptr;
    }
    return ColumnCheckDatabase(memory, &sqlite3_close);
}

// The columns of the table in the database (lower-case names), its hidden ones left out; a
// "schema.table" name is looked up in that schema. Nothing for a table the database lacks.
std::map<std::string, DeclaredColumn> SqliteDeclaredColumns(sqlite3* database,
                                                            const std::string& table) {
    std::map<std::string, DeclaredColumn> columns;
    const size_t dot = table.find('.');
    const std::string schema = dot == std::string::npos ? "main" : table.substr(0, dot);
    const std::string name = dot == std::string::npos ? table : table.substr(dot + 1);
    // A statement over the table's name (?1) and schema (?2).
    const auto prepare = [&](const char* sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(database, sql, -1, &raw, nullptr) != SQLITE_OK)
            Common::ThrowError(Common::Error(
                0x01290000, Common::FromUtf8(sqlite3_errmsg(database)), COMMON_LINE_TAG));
        ColumnCheckStatement statement(raw, &sqlite3_finalize);
        sqlite3_bind_text(raw, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 2, schema.c_str(), -1, SQLITE_TRANSIENT);
        return statement;
    };
    const ColumnCheckStatement statement =
        prepare("SELECT name, type, hidden, dflt_value IS NOT NULL FROM "
                "pragma_table_xinfo(?1, ?2) WHERE hidden <> 1");
    sqlite3_stmt* const raw = statement.get();
    while (sqlite3_step(raw) == SQLITE_ROW) {
        const auto* column = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        // 2 and 3: a generated column, virtual or stored.
        columns[Common::LowerNarrow(column ? column : "")] = {
            type ? type : "", sqlite3_column_int(raw, 2) >= 2, sqlite3_column_int(raw, 3) != 0,
            column ? column : ""};
    }
    // A STRICT table's ANY column keeps every value as it is given, as a column without a type
    // does; elsewhere "ANY" is a name of numeric affinity.
    const ColumnCheckStatement list =
        prepare("SELECT strict FROM pragma_table_list WHERE name = ?1 AND schema = ?2");
    sqlite3_stmt* const listed = list.get();
    if (sqlite3_step(listed) == SQLITE_ROW && sqlite3_column_int(listed, 0) != 0)
        for (auto& [column, declared] : columns)
            if (Common::LowerNarrow(declared.Type) == "any")
                declared.Type.clear();
    return columns;
}

// The line refusing a mapped table whose first row cannot be read once the scripts have run, as
// the store's opening reads each (a full-text table whose content table is missing, lacks its
// columns or is named with its schema): SQLite's reason; a file SQLite finds damaged is named as
// the store's opening names it (DescribeDamagedDatabase). Empty when the row reads.
Common::String SqliteTableUnreadable(const ConnectionStringValue& core, sqlite3* database,
                                     const std::string& table) {
    sqlite3_stmt* raw = nullptr;
    int result = sqlite3_prepare_v2(
        database, ("SELECT * FROM \"" + TextLiteralBody(table, '"') + "\" LIMIT 1").c_str(), -1,
        &raw, nullptr);
    const ColumnCheckStatement statement(raw, &sqlite3_finalize);
    if (result == SQLITE_OK)
        result = sqlite3_step(raw);
    if (result == SQLITE_ROW || result == SQLITE_DONE)
        return Common::String();
    const Common::String reason = Common::FromUtf8(sqlite3_errmsg(database));
    const Common::String damaged = DescribeDamagedDatabase(
        Common::Error(static_cast<uint32_t>(sqlite3_extended_errcode(database)), reason,
                      COMMON_LINE_TAG),
        core);
    if (!damaged.empty())
        return damaged;
    return Common::FormatPlaceholders(
        u"Relational core '{0}': table '{1}' cannot be read once its scripts have run ({2}), "
        u"and the store reads the objects the mapping gives it from that table. Make what the "
        u"table reads exist with its columns, in the core's script or beforehand. Nothing was "
        u"written.",
        core.GetLocation(), Common::FromUtf8(table), reason);
}

// Whether the database has the table only as a temporary one.
bool SqliteTableIsTemporary(sqlite3* database, const std::string& table) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database,
                           "SELECT 1 FROM pragma_table_list WHERE schema = 'temp' AND name = ?1 "
                           "COLLATE NOCASE AND NOT EXISTS (SELECT 1 FROM pragma_table_list WHERE "
                           "schema = 'main' AND name = ?1 COLLATE NOCASE)",
                           -1, &raw, nullptr) != SQLITE_OK)
        Common::ThrowError(Common::Error(0x01290000, Common::FromUtf8(sqlite3_errmsg(database)),
                                         COMMON_LINE_TAG));
    const ColumnCheckStatement statement(raw, &sqlite3_finalize);
    sqlite3_bind_text(raw, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(raw) == SQLITE_ROW;
}

// Whether the database holds a table that every reading of an SQLite file's protocol takes for
// the store's own "Info" table (Dml::SqliteInfoTableQuery).
bool SqliteHoldsInfoTable(sqlite3* database) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database, Dml::SqliteInfoTableQuery, -1, &raw, nullptr) != SQLITE_OK)
        Common::ThrowError(Common::Error(0x01290000, Common::FromUtf8(sqlite3_errmsg(database)),
                                         COMMON_LINE_TAG));
    const ColumnCheckStatement statement(raw, &sqlite3_finalize);
    return sqlite3_step(raw) == SQLITE_ROW;
}

// The line refusing a core whose database holds, once its scripts have run, a table every copy
// reads as the store's own: the file could not be read again.
Common::String InfoTableTaken(const ConnectionStringValue& core) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': table '{1}' of database '{0}' has the name of the table in "
        u"which an SQLite file keeps the store's own rows (its protocol and version), and every "
        u"copy would read it as such, so the database could not be read again. Give the table "
        u"another name. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(Dml::InfoTable));
}

// Gives the mapped table the scripts made in the dry run's empty database a row, as a store's
// table holds its objects: a value in every column a row is written into (a blob into a column
// declared BLOB, which a STRICT table keeps only so, else 1, which every other declared type
// takes), so that a script that drops a column's values shows; where the table takes no such
// row (a constraint), a row of its defaults; where it takes neither, none.
void GiveSqliteProbeRow(sqlite3* database, const std::string& table) {
    const std::string name = "\"" + TextLiteralBody(table, '"') + "\"";
    std::string columns;
    std::string values;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database,
                           "SELECT name, upper(type) FROM pragma_table_xinfo(?1) WHERE hidden = 0",
                           -1, &raw, nullptr) == SQLITE_OK) {
        const ColumnCheckStatement statement(raw, &sqlite3_finalize);
        sqlite3_bind_text(raw, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(raw) == SQLITE_ROW) {
            const auto* column = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
            const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
            columns += std::string(columns.empty() ? "" : ", ") + "\"" +
                       TextLiteralBody(column != nullptr ? column : "", '"') + "\"";
            values += std::string(values.empty() ? "" : ", ") +
                      (type != nullptr && std::strcmp(type, "BLOB") == 0 ? "X'31'" : "1");
        }
    }
    if (!columns.empty() &&
        sqlite3_exec(database,
                     ("INSERT INTO " + name + "(" + columns + ") VALUES (" + values + ")").c_str(),
                     nullptr, nullptr, nullptr) == SQLITE_OK)
        return;
    sqlite3_exec(database, ("INSERT INTO " + name + " DEFAULT VALUES").c_str(), nullptr, nullptr,
                 nullptr);
}

// The paths of a "rel-sqlite" core's scripts, beside its file (path receives the file's; what
// naming it throws is thrown). A core of a named file without its script parameter has none:
// the store checks name it.
std::vector<std::string> SqliteScriptPaths(const ConnectionStringValue& core, std::string& path) {
    path = SqliteFileOf(core).Path;
    std::vector<std::string> paths;
    try {
        for (const Common::String& script :
             ExtractParameterValues(u"path_to_script", core.GetParameters()))
            if (!script.empty())
                paths.push_back(DirectoryOfFile(path) + "/" + Common::ToUtf8(script));
    } catch (const Common::Error&) {
        if (path.empty())
            throw;
    }
    return paths;
}

// Runs on the database the scripts of a core of the same file that the store opens before the
// one on trial, as that one's opening finds what they did, noting nothing: a script that cannot
// be read or fails is refused by that core's own dry run, and the run stops there.
void RunScriptsOpenedBefore(const ConnectionStringValue& other, sqlite3* database) {
    std::string path;
    std::vector<std::string> paths;
    try {
        paths = SqliteScriptPaths(other, path);
    } catch (const Common::Error&) {
        return;
    }
    const CoreScripts scripts = ReadScripts(other, paths);
    std::set<std::string> ignored;
    if (scripts.Refusal.empty())
        RunSqliteScripts(other, scripts, database, CoreDatabaseNamed(other), ignored);
}

}  // namespace

namespace Detail {

// What SQLite says of the database it failed on.
Common::String SqliteFailure(sqlite3* database, const std::string& doing) {
    return Common::FromUtf8(doing + ": " + (database ? sqlite3_errmsg(database) : "out of memory"));
}

// A "rel-sqlite" core's scripts run on an in-memory copy of its file (opened the one safe way,
// as its opening would find it, without changing it or its journal files; an empty database
// for a missing or empty file), noting the names of the objects they make or write; run once
// more on an empty database, every object they make there is noted too (on the file, a
// statement that makes what exists already, "IF NOT EXISTS", is not told of), and a script that
// fails there is refused with its line. Both runs watch the tables of the core's mapping and of
// the other cores sharing its file (sharing). The store opens the cores in the configuration's
// order, each running its scripts, so before the core's own scripts the copy is given what the
// scripts of the first openedBefore of sharing (those it opens earlier) do: a mapped table that
// the copy then lacks is missing at the core's opening. The copy's mapped tables then tell
// their columns.
RelationalDryRun DryRunSqliteCore(const ConnectionStringValue& core,
                                  const std::vector<ConnectionStringValue>& sharing,
                                  size_t openedBefore) {
    RelationalDryRun run;
    const CoreMapping mapping = MappingOf(core);
    std::string path;
    std::vector<std::string> paths;
    try {
        paths = SqliteScriptPaths(core, path);
    } catch (const Common::Error& error) {
        run.Refusal = CheckFailed(core, error.GetMessage());
    }
    if (!run.Refusal.empty() || (paths.empty() && mapping.Columns.empty()))
        return run;
    const CoreScripts scripts = ReadScripts(core, paths);
    run.Refusal = scripts.Refusal;
    if (!run.Refusal.empty())
        return run;
    const ColumnCheckDatabase copy = OpenMemory();
    if (!copy) {
        run.Refusal = CheckFailed(core, u"an in-memory database could not be opened");
        return run;
    }
    struct stat status {};
    if (!path.empty() && ::stat(path.c_str(), &status) == 0 && status.st_size > 0) {
        Data::Sqlite::ExistingFileFailure failure;
        const std::unique_ptr<Data::Sqlite::ExistingFile> file = Data::Sqlite::OpenExistingFile(
            path, Data::Sqlite::ExistingFileReading::Recovered, failure);
        if (!file) {
            run.Refusal = CheckFailed(core, Common::FromUtf8("reading '" + path + "': " +
                                                             failure.Message));
            return run;
        }
        sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", file->Handle(), "main");
        if (backup == nullptr) {
            run.Refusal = CheckFailed(core, SqliteFailure(copy.get(), "copying '" + path + "'"));
            return run;
        }
        sqlite3_backup_step(backup, -1);
        if (sqlite3_backup_finish(backup) != SQLITE_OK) {
            run.Refusal = CheckFailed(core, SqliteFailure(copy.get(), "copying '" + path + "'"));
            return run;
        }
    }
    // The store runs the scripts each time it opens the core, and the file's tables have been
    // through an opening when they exist: the rows a run changes or deletes there are lost at
    // each opening.
    // They run in a transaction, as the opening runs them.
    const std::set<std::string> watched = WatchedTables(mapping, sharing);
    std::map<std::string, std::string> dropped;
    sqlite3_exec(copy.get(), "BEGIN", nullptr, nullptr, nullptr);
    for (size_t other = 0; other < openedBefore && other < sharing.size(); ++other)
        RunScriptsOpenedBefore(sharing[other], copy.get());
    {
        SqliteRunWatch existing = WatchSqliteRun(copy.get(), watched);
        run.Refusal = RunSqliteScripts(core, scripts, copy.get(), CoreDatabaseNamed(core),
                                       run.ScriptObjects, &dropped, &existing);
    }
    if (!run.Refusal.empty())
        return run;
    if (!scripts.Texts.empty()) {
        const ColumnCheckDatabase empty = OpenMemory();
        if (!empty) {
            run.Refusal = CheckFailed(core, u"an in-memory database could not be opened");
            return run;
        }
        const Common::String onEmpty = u"an empty database";
        std::set<std::string> ignored;
        run.Refusal = RunSqliteScripts(core, scripts, empty.get(), onEmpty, ignored);
        if (!run.Refusal.empty())
            return run;
        // The store runs the scripts each time it opens the core: run again, they tell of the
        // tables they drop though the first run made them, and of the rows and mapped tables
        // they change (each mapped table is given a row first, where one can be made, as a
        // store's table holds its objects; how far a second run gets is left to the opening).
        for (const std::string& table : watched)
            GiveSqliteProbeRow(empty.get(), table);
        std::map<std::string, std::string> droppedAgain;
        SqliteRunWatch again = WatchSqliteRun(empty.get(), watched);
        const Common::String changed = RunSqliteScripts(core, scripts, empty.get(), onEmpty,
                                                        ignored, &droppedAgain, &again);
        dropped.insert(droppedAgain.begin(), droppedAgain.end());
        for (const std::string& table : watched)
            if (const auto found = dropped.find(Common::LowerNarrow(table));
                found != dropped.end()) {
                run.Refusal = ScriptDropsTable(core, found->second, table);
                return run;
            }
        if (again.Refused) {
            run.Refusal = changed;
            return run;
        }
        const auto noteMade = [](void* objects, int, char** values, char**) {
            if (values[0] != nullptr)
                static_cast<std::set<std::string>*>(objects)->insert(Common::LowerNarrow(values[0]));
            return 0;
        };
        if (sqlite3_exec(empty.get(),
                         "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' "
                         "ESCAPE '\\'",
                         noteMade, &run.ScriptObjects, nullptr) != SQLITE_OK) {
            run.Refusal = CheckFailed(core, SqliteFailure(empty.get(), "reading what its scripts make"));
            return run;
        }
    }
    try {
        for (const MappedColumn& column : mapping.Columns) {
            if (run.Declared.count(column.Table) != 0)
                continue;
            if (auto columns = SqliteDeclaredColumns(copy.get(), column.Table); !columns.empty()) {
                run.Refusal = SqliteTableUnreadable(core, copy.get(), column.Table);
                if (!run.Refusal.empty())
                    break;
                run.Declared[column.Table] = std::move(columns);
            } else if (SqliteTableIsTemporary(copy.get(), column.Table)) {
                run.Refusal = TemporaryTable(core, column.Table);
                break;
            }
        }
        if (run.Refusal.empty() && SqliteHoldsInfoTable(copy.get()))
            run.Refusal = InfoTableTaken(core);
    } catch (const Common::Error& error) {
        run.Refusal = CheckFailed(core, error.GetMessage());
    }
    return run;
}

}  // namespace Detail

}  // namespace Dml::Migration

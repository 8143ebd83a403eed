// The watch of the rows a relational core's scripts update or delete in the tables a database
// already holds (RowChangeWatch): SQLite's pre-update hook on the main schema, and PostgreSQL's
// counts of the rows the open transaction updated and deleted in each table, with each table's
// file, which TRUNCATE replaces; and the lines refusing a script that fails or that changes rows.
// The table fingerprints, the session's names, the holds of a PostgreSQL trial and the script's
// dblink sessions are in the other script_*.cpp files (script_rows.h declares them all).
#include "dml/relational/script_rows.h"

#include "common/format.h"
#include "common/text_utils.h"
#include "db/data_connection.h"
#include "db/sqlite/sqlite_preupdate_hook.h"

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace Dml::Relational {
namespace {

// The names (lower case) of the tables of the database's main schema.
std::set<std::string> MainSchemaTables(sqlite3* database) {
    std::set<std::string> tables;
    const auto note = [](void* names, int, char** values, char**) {
        if (values[0] != nullptr)
            static_cast<std::set<std::string>*>(names)->insert(Common::LowerNarrow(values[0]));
        return 0;
    };
    sqlite3_exec(database, "SELECT name FROM main.sqlite_master WHERE type = 'table'", note,
                 &tables, nullptr);
    return tables;
}

// The first row updated or deleted in a watched table of the main schema, as SQLite's pre-update
// hook is told of it (also of a DELETE without WHERE, which the hook keeps from emptying the
// table at once).
class SqliteRowWatch final : public RowChangeWatch {
public:
    explicit SqliteRowWatch(sqlite3* database)
        : Database(database), Watched(MainSchemaTables(database)) {
        sqlite3_preupdate_hook(Database, &SqliteRowWatch::Note, this);
    }
    ~SqliteRowWatch() override { sqlite3_preupdate_hook(Database, nullptr, nullptr); }

    RowChange FirstChange() override { return First; }

private:
    static void Note(void* data, sqlite3*, int operation, const char* database, const char* table,
                     sqlite3_int64, sqlite3_int64) {
        auto& watch = *static_cast<SqliteRowWatch*>(data);
        if (!watch.First.Kind.empty() ||
            (operation != SQLITE_UPDATE && operation != SQLITE_DELETE) || database == nullptr ||
            std::strcmp(database, "main") != 0 || table == nullptr ||
            watch.Watched.count(Common::LowerNarrow(table)) == 0)
            return;
        watch.First = {operation == SQLITE_UPDATE ? "UPDATE" : "DELETE", table};
    }

    sqlite3* const Database;
    const std::set<std::string> Watched;
    RowChange First;
};

// Each table of a PostgreSQL database (not the catalog's, not a temporary one) by its catalog
// number: its name as the session's search path shows it, and what tells a change of its rows
// within the transaction: its file (which TRUNCATE replaces) and the rows the transaction updated
// and deleted in it so far.
struct TableRows {
    std::string Name;
    std::string File;
    std::string Updated;
    std::string Deleted;
};

std::map<std::string, TableRows> PostgresTableRows(Data::Connection& connection) {
    class Collect final : public Data::RecordHandler {
    public:
        void HandleRecord(const Data::Record& record) override {
            Tables[record.GetNarrowString(0)] = {record.GetNarrowString(1),
                                                 record.GetNarrowString(2),
                                                 record.GetNarrowString(3),
                                                 record.GetNarrowString(4)};
        }
        std::map<std::string, TableRows> Tables;
    } collect;
    const Common::Error result =
        connection
            .CreateCommand(
                "SELECT c.oid::text, c.oid::regclass::text, pg_relation_filenode(c.oid)::text, "
                "coalesce(s.n_tup_upd, 0)::text, coalesce(s.n_tup_del, 0)::text FROM pg_class c "
                "JOIN pg_namespace n ON n.oid = c.relnamespace LEFT JOIN "
                "pg_stat_xact_user_tables s ON s.relid = c.oid WHERE c.relkind IN ('r', 'm') AND "
                "c.relpersistence <> 't' AND n.nspname NOT IN ('pg_catalog', "
                "'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%'")
            ->Execute(collect);
    if (!result.IsSuccess())
        Common::ThrowError(result);
    return std::move(collect.Tables);
}

// The tables' rows compared with what they were when the watch started: the first table whose
// file, deleted or updated rows differ. A table dropped meanwhile is left to the caller.
class PostgresRowWatch final : public RowChangeWatch {
public:
    explicit PostgresRowWatch(Data::Connection& connection)
        : Connection(connection), Before(PostgresTableRows(connection)) {}

    RowChange FirstChange() override {
        const std::map<std::string, TableRows> after = PostgresTableRows(Connection);
        for (const auto& [id, was] : Before) {
            const auto now = after.find(id);
            if (now == after.end())
                continue;
            if (now->second.File != was.File)
                return {"TRUNCATE", was.Name};
            if (now->second.Deleted != was.Deleted)
                return {"DELETE", was.Name};
            if (now->second.Updated != was.Updated)
                return {"UPDATE", was.Name};
        }
        return {};
    }

private:
    Data::Connection& Connection;
    const std::map<std::string, TableRows> Before;
};

}  // namespace

Common::String ScriptFails(const Common::String& core, const std::string& path,
                           const Common::String& database, const Common::String& message) {
    // The database's first line says what failed; the lines after it point into the script.
    Common::String text = message.substr(0, message.find(u'\n'));
    while (!text.empty() && (text.back() == u'\n' || text.back() == u' ' || text.back() == u'.'))
        text.pop_back();
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' fails on {2}: {3}. Nothing was written.",
        core, Common::FromUtf8(path), database, text);
}

std::unique_ptr<RowChangeWatch> WatchSqliteRows(sqlite3* database) {
    return std::make_unique<SqliteRowWatch>(database);
}

std::unique_ptr<RowChangeWatch> WatchPostgresRows(Data::Connection& connection) {
    return std::make_unique<PostgresRowWatch>(connection);
}

bool EndsSqliteTransaction(int action, const char* first) {
    // ROLLBACK TO and RELEASE of a savepoint are told as SQLITE_SAVEPOINT and keep the
    // transaction.
    return action == SQLITE_TRANSACTION && first != nullptr && std::strcmp(first, "BEGIN") != 0;
}

Common::String ScriptChangesRows(const Common::String& core, const std::string& path,
                                 const RowChange& change) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' runs {2} on the rows of table '{3}' each time "
        u"it runs, and the store runs the script each time it opens the core, so what the table "
        u"keeps would be changed or lost at every opening. Keep the script to making what is "
        u"missing (CREATE ... IF NOT EXISTS, rows only into a table it makes). Nothing was "
        u"written.",
        {core, Common::FromUtf8(path), Common::FromUtf8(change.Kind),
         Common::FromUtf8(change.Table)});
}

}  // namespace Dml::Relational

#include "dml/relational/script_rows.h"

#include "common/format.h"
#include "common/text_utils.h"
#include "db/data_connection.h"
#include "db/sqlite/sqlite_preupdate_hook.h"


#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>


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

// FNV-1a of the bytes, going on from the hash given.
uint64_t HashOn(uint64_t hash, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t at = 0; at < size; ++at) {
        hash ^= bytes[at];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The hash's bits spread over the whole word, so that sums of rows' hashes tell rows apart.
uint64_t Spread(uint64_t hash) {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb93fe53f8a98ULL;
    return hash ^ (hash >> 33);
}

// The hash of the statement's current row: each column's storage class and value.
uint64_t SqliteRowHash(sqlite3_stmt* statement) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    const int columns = sqlite3_column_count(statement);
    for (int column = 0; column < columns; ++column) {
        const int type = sqlite3_column_type(statement, column);
        hash = HashOn(hash, &type, sizeof type);
        if (type == SQLITE_INTEGER) {
            const sqlite3_int64 value = sqlite3_column_int64(statement, column);
            hash = HashOn(hash, &value, sizeof value);
        } else if (type == SQLITE_FLOAT) {
            const double value = sqlite3_column_double(statement, column);
            hash = HashOn(hash, &value, sizeof value);
        } else if (type != SQLITE_NULL) {
            const void* value =
                type == SQLITE_TEXT
                    ? static_cast<const void*>(sqlite3_column_text(statement, column))
                    : sqlite3_column_blob(statement, column);
            const int size = sqlite3_column_bytes(statement, column);
            hash = HashOn(hash, &size, sizeof size);
            hash = HashOn(hash, value, static_cast<size_t>(size));
        }
    }
    return Spread(hash);
}

}  // namespace

TableFingerprint SqliteTableFingerprint(sqlite3* database, const std::string& table) {
    using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;
    const auto prepare = [database](const std::string& sql) {
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(database, sql.c_str(), -1, &raw, nullptr);
        return Statement(raw, &sqlite3_finalize);
    };
    TableFingerprint print;
    // A temporary table hides the database's own of the name, as statements find them.
    for (const char* schema : {"temp", "main"}) {
        const Statement found =
            prepare(std::string("SELECT type, rootpage FROM ") + schema +
                    ".sqlite_schema WHERE name = ?1 COLLATE NOCASE AND type IN ('table', 'view')");
        if (!found)
            continue;
        sqlite3_bind_text(found.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(found.get()) == SQLITE_ROW) {
            const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(found.get(), 0));
            print.Id = std::string(schema) + " " + (type != nullptr ? type : "");
            print.Storage = std::to_string(sqlite3_column_int64(found.get(), 1));
            break;
        }
    }
    if (print.Id.empty())
        return print;
    std::string quoted = "\"";
    for (const char c : table)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    const Statement rows = prepare("SELECT * FROM " + quoted + "\"");
    if (!rows) {
        print.Rows = sqlite3_errmsg(database);
        return print;
    }
    for (int column = 0; column < sqlite3_column_count(rows.get()); ++column) {
        const char* name = sqlite3_column_name(rows.get(), column);
        const char* type = sqlite3_column_decltype(rows.get(), column);
        print.Columns += std::string(name != nullptr ? name : "") + " " +
                         (type != nullptr ? type : "") + ", ";
    }
    uint64_t count = 0;
    uint64_t sum = 0;
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(rows.get())) == SQLITE_ROW) {
        ++count;
        sum += SqliteRowHash(rows.get());
    }
    print.Rows = stepped == SQLITE_DONE ? std::to_string(count) + " " + std::to_string(sum)
                                        : std::string(sqlite3_errmsg(database));
    return print;
}

TableFingerprint PostgresTableFingerprint(Data::Connection& connection, const std::string& table) {
    class Collect final : public Data::RecordHandler {
    public:
        void HandleRecord(const Data::Record& record) override {
            for (int column = 0; column < Width; ++column)
                Values.push_back(record.IsNull(column) ? "" : record.GetNarrowString(column));
        }
        explicit Collect(int width) : Width(width) {}
        const int Width;
        std::vector<std::string> Values;
    };
    const auto read = [&connection](const std::string& sql, Collect& collect) {
        const Common::Error result = connection.CreateCommand(sql)->Execute(collect);
        if (!result.IsSuccess())
            Common::ThrowError(result);
    };
    std::string literal;
    for (const char c : table)
        literal += c == '\'' ? std::string("''") : std::string(1, c);
    // A foreign table's storage: its wrapper, its server and both their options (a column's
    // options, which name the remote column it reads, among its columns).
    Collect relation(4);
    read("SELECT c.oid::text, coalesce((SELECT 'server ' || f.ftserver || ' ' || s.srvfdw || ' ' "
         "|| coalesce(s.srvoptions::text, '') || ' table ' || coalesce(f.ftoptions::text, '') "
         "FROM pg_foreign_table AS f JOIN pg_foreign_server AS s ON s.oid = f.ftserver WHERE "
         "f.ftrelid = c.oid), pg_relation_filenode(c.oid)::text), (SELECT string_agg(a.attnum "
         "|| ' ' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || coalesce(' ' || "
         "a.attfdwoptions::text, ''), ', ' ORDER BY a.attnum) FROM pg_attribute AS a WHERE "
         "a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped), c.relkind::text FROM "
         "pg_class AS c WHERE c.oid = to_regclass('" + literal + "')",
         relation);
    TableFingerprint print;
    if (relation.Values.empty())
        return print;
    print.Id = relation.Values[0];
    print.Storage = relation.Values[1];
    print.Columns = relation.Values[2];
    const std::string digest =
        "SELECT count(*)::text || ' ' || coalesce(sum(hashtextextended(t::text, 0)), 0)::text "
        "FROM " + table + " AS t";
    Collect rows(1);
    if (relation.Values[3] != "f") {
        read(digest, rows);
    } else {
        // The wrapper reads the rows in the remote transaction that the connection's statements
        // wrote through it in: what they deleted, changed or emptied shows, though uncommitted.
        read("SAVEPOINT fingerprint_rows", rows);
        const Common::Error result = connection.CreateCommand(digest)->Execute(rows);
        if (!result.IsSuccess()) {
            Common::Error cause = result;
            while (!cause.GetSubError().IsSuccess())
                cause = cause.GetSubError();
            const std::string message = Common::ToUtf8(cause.GetMessage());
            print.Unread = message.substr(0, message.find('\n'));
            read("ROLLBACK TO SAVEPOINT fingerprint_rows", rows);
        }
        read("RELEASE SAVEPOINT fingerprint_rows", rows);
    }
    print.Rows = rows.Values.empty() ? "" : rows.Values[0];
    return print;
}

TableFingerprints TakeTableFingerprints(const std::vector<std::string>& tables,
                                        const Fingerprinter& take) {
    TableFingerprints prints;
    for (const std::string& table : tables)
        prints[table] = take(table);
    return prints;
}

std::string FirstTableChanged(const TableFingerprints& kept, const Fingerprinter& take) {
    for (const auto& [table, print] : kept)
        if (!print.Id.empty() && take(table) != print)
            return table;
    return std::string();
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

Common::String ScriptChangesTable(const Common::String& core, const std::string& path,
                                  const std::string& table) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' changes what table '{2}' holds each time it "
        u"runs (its rows, its columns or the table its name leads to), and the store runs the "
        u"script each time it opens the core, so what the table keeps would be changed or lost "
        u"at every opening. Keep the script to making what is missing (CREATE ... IF NOT EXISTS, "
        u"rows only into a table it makes). Nothing was written.",
        {core, Common::FromUtf8(path), Common::FromUtf8(table)});
}

}  // namespace Dml::Relational

#include "dml/relational/script_rows.h"

#include "common/format.h"
#include "common/text_utils.h"
#include "db/data_connection.h"
#include "db/service_table.h"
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

// The body of an SQL text literal holding the text (each quote doubled).
std::string Literal(const std::string& text) {
    std::string body;
    for (const char c : text)
        body += c == '\'' ? std::string("''") : std::string(1, c);
    return body;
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



SessionNames ReadSessionNames(Data::Connection& connection) {
    class Collect final : public Data::RecordHandler {
    public:
        void HandleRecord(const Data::Record& record) override {
            Names = {record.GetNarrowString(0), record.GetNarrowString(1),
                     record.GetNarrowString(2), record.GetNarrowString(3)};
        }
        SessionNames Names;
    } read;
    // ALTER ROLE and ALTER DATABASE ... SET are transactional: the catalog's rows tell, inside the
    // transaction, what a script set for the sessions after it.
    const Common::Error result =
        connection
            .CreateCommand(
                "WITH RECURSIVE member(role) AS (SELECT oid FROM pg_roles WHERE rolname = "
                "session_user UNION SELECT m.roleid FROM pg_auth_members AS m JOIN member ON "
                "m.member = member.role) SELECT current_user::text, session_user::text, "
                "current_setting('search_path'), (SELECT coalesce(string_agg(coalesce((SELECT "
                "'role ' || quote_ident(rolname) FROM pg_roles WHERE oid = s.setrole), 'every "
                "role') || ' in ' || coalesce((SELECT 'database ' || quote_ident(datname) FROM "
                "pg_database WHERE oid = s.setdatabase), 'every database') || ': ' || "
                "array_to_string(s.setconfig, ', '), '; ' ORDER BY s.setdatabase, s.setrole), '') "
                "FROM pg_db_role_setting AS s WHERE s.setdatabase IN (0, (SELECT oid FROM "
                "pg_database WHERE datname = current_database())) AND (s.setrole = 0 OR "
                "s.setrole IN (SELECT role FROM member)))")
            ->Execute(read);
    if (!result.IsSuccess())
        Common::ThrowError(result);
    return read.Names;
}

// The schemas the search path (as a setting spells it) leads the session's role to in the
// database as it is now, in the order they are searched, the catalog's implicit place among
// them (current_schemas(true)): a schema that does not exist or that the role may not use is
// left out, and so is the session's temporary schema, which joins the path when the session
// first makes a temporary object (a mapped table made temporary is refused on its own:
// TemporaryTable). The session's own setting is back as it was afterwards.
static std::string SchemasSearched(Data::Connection& connection, const std::string& searchPath) {
    Dml::ExecuteSql(connection, "SAVEPOINT dry_run_path");
    Dml::ExecuteSql(connection, "SELECT set_config('search_path', '" + Literal(searchPath) +
                               "', true)");
    const std::shared_ptr<Dml::StringSet> schemas = Dml::ReadStringSet(
        connection,
        "SELECT coalesce(string_agg(quote_ident(path.schema), ', ' ORDER BY path.at), '') FROM "
        "unnest(current_schemas(true)) WITH ORDINALITY AS path(schema, at) WHERE path.schema <> "
        "coalesce((SELECT nspname FROM pg_namespace WHERE oid = pg_my_temp_schema()), '')");
    Dml::ExecuteSql(connection, "ROLLBACK TO SAVEPOINT dry_run_path");
    Dml::ExecuteSql(connection, "RELEASE SAVEPOINT dry_run_path");
    return Common::ToUtf8(*schemas->begin());
}

// The line refusing a script after which a name naming no schema would lead elsewhere than
// before the scripts (their session's names before: ReadSessionNames), as observed after it:
// the session's role or session user is another (SET ROLE, SET SESSION AUTHORIZATION), the
// settings a new session gets are others (ALTER ROLE or ALTER DATABASE ... SET: the script's
// own session keeps its role and path, and the store's sessions after the opening's commit take
// the new ones), or its search path (SET search_path, SET LOCAL, set_config) leads to other
// schemas than the one before the scripts, both resolved in the database as it is after the
// script (a schema the script makes that an unchanged path names moves nothing). The name would
// lead to one table when the store's session opens and to another after its scripts, which a new
// database and one a copy wrote tell apart. Empty when it leads where it did.
Common::String ScriptChangesSearchPath(const Common::String& core, const std::string& path,
                                       Data::Connection& connection,
                                       const SessionNames& before) {
    const SessionNames after = ReadSessionNames(connection);
    const auto line = [&](const char16_t* what, const std::string& from, const std::string& to) {
        return Common::FormatPlaceholders(
            u"Relational core '{0}': its script '{1}' changes the session's {2} from {3} to "
            u"{4}, which decides the tables the mapped names lead to (\"$user\" in the search "
            u"path names the role's schema), so they would lead to other tables after the "
            u"script than before it. Qualify the names in the script with their schema and leave "
            u"the session's role as it is, or name the search path in the core's parameter "
            u"'options' (-csearch_path=<schema>). Nothing was written.",
            {core, Common::FromUtf8(path), what, Common::FromUtf8(from),
             Common::FromUtf8(to)});
    };
    if (after.Role != before.Role)
        return line(u"role", "'" + before.Role + "'", "'" + after.Role + "'");
    if (after.SessionRole != before.SessionRole)
        return line(u"session user", "'" + before.SessionRole + "'",
                    "'" + after.SessionRole + "'");
    if (after.NewSessions != before.NewSessions) {
        const auto settings = [](const std::string& rows) {
            return rows.empty() ? std::string("none") : "'" + rows + "'";
        };
        return Common::FormatPlaceholders(
            u"Relational core '{0}': its script '{1}' changes settings new sessions get in the "
            u"database (from {2} to {3}), which the store's sessions after the script take: a "
            u"role or search path among them decides the tables the mapped names lead to, so they "
            u"would lead to other tables after the script than before it. Set them outside the "
            u"script, or name the search path in the core's parameter 'options' "
            u"(-csearch_path=<schema>). Nothing was written.",
            {core, Common::FromUtf8(path),
             Common::FromUtf8(settings(before.NewSessions)),
             Common::FromUtf8(settings(after.NewSessions))});
    }
    if (after.SearchPath == before.SearchPath)
        return Common::String();
    const std::string was = SchemasSearched(connection, before.SearchPath);
    const std::string now = SchemasSearched(connection, after.SearchPath);
    if (was == now)
        return Common::String();
    return line(u"search path", "'" + before.SearchPath + "' (schemas " + was + ")",
                "'" + after.SearchPath + "' (schemas " + now + ")");
}

std::vector<std::string> SqliteStoreTables(sqlite3* database) {
    std::vector<std::string> tables;
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(database,
                       "SELECT m.name FROM main.sqlite_schema AS m WHERE m.type = 'table' AND "
                       "(SELECT count(*) FROM pragma_table_info(m.name, 'main') AS c WHERE "
                       "lower(c.name) IN ('_oid_', '_raw_data_', '_stamp_', '_source_')) = 4",
                       -1, &raw, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> listed(raw, &sqlite3_finalize);
    while (listed && sqlite3_step(listed.get()) == SQLITE_ROW)
        if (const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(listed.get(), 0)))
            tables.emplace_back(name);
    return tables;
}

std::vector<std::string> PostgresStoreTables(Data::Connection& connection) {
    const std::shared_ptr<Dml::StringSet> found = Dml::ReadStringSet(
        connection,
        "SELECT lpad(c.oid::text, 10, '0') || ' ' || quote_ident(n.nspname) || '.' || "
        "quote_ident(c.relname) FROM pg_class AS c JOIN pg_namespace AS n ON n.oid = "
        "c.relnamespace WHERE c.relkind IN ('r', 'p', 'f') AND NOT c.relispartition AND "
        "n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg_temp%' "
        "AND n.nspname NOT LIKE 'pg_toast%' AND (SELECT count(*) FROM pg_attribute AS a WHERE "
        "a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND a.attname IN ('_oid_', "
        "'_raw_data_', '_stamp_', '_source_')) = 4 AND has_schema_privilege(n.oid, 'USAGE') AND "
        "(has_table_privilege(c.oid, 'SELECT') OR NOT EXISTS (SELECT 1 FROM pg_attribute AS a "
        "WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND NOT "
        "has_column_privilege(c.oid, a.attnum, 'SELECT')))");
    std::vector<std::string> tables;
    for (const Common::String& row : *found) {
        const std::string text = Common::ToUtf8(row);
        tables.push_back(text.substr(text.find(' ') + 1));
    }
    return tables;
}

void HoldPostgresTablesAgainstWrites(Data::Connection& connection,
                                     const std::vector<std::string>& tables) {
    if (tables.empty())
        return;
    class Collect final : public Data::RecordHandler {
    public:
        void HandleRecord(const Data::Record& record) override {
            Names += (Names.empty() ? "" : ", ") + record.GetNarrowString(0);
        }
        std::string Names;
    } reached, held;
    const auto run = [&connection](const std::string& sql, Data::RecordHandler* handler) {
        const Common::Error result = handler ? connection.CreateCommand(sql)->Execute(*handler)
                                             : connection.CreateCommand(sql)->Execute();
        if (!result.IsSuccess())
            Common::ThrowError(result);
    };
    // A name in a schema the role may not use (another role's, which another core of the
    // database maps) leads the role to nothing it may hold, and looking it up would fail: it is
    // left out before the others are looked up.
    std::string listed;
    for (const std::string& table : tables)
        listed += (listed.empty() ? "'" : ", '") + Literal(table) + "'";
    run("SELECT 'to_regclass(' || quote_literal(t.name) || ')' FROM unnest(ARRAY[" + listed +
            "]::text[]) AS t(name) WHERE cardinality(parse_ident(t.name)) < 2 OR NOT EXISTS "
            "(SELECT 1 FROM pg_namespace AS n WHERE n.nspname = (parse_ident(t.name))["
            "cardinality(parse_ident(t.name)) - 1] AND NOT has_schema_privilege(n.oid, 'USAGE'))",
        &reached);
    if (reached.Names.empty())
        return;
    const std::string& names = reached.Names;
    run("SELECT c.oid::regclass::text FROM pg_class AS c WHERE c.oid IN (" + names +
            ") AND c.relkind IN ('r', 'p', 'v') AND has_table_privilege(c.oid, 'UPDATE, DELETE, "
            "TRUNCATE') ORDER BY c.oid",
        &held);
    if (!held.Names.empty())
        run("LOCK TABLE " + held.Names + " IN SHARE ROW EXCLUSIVE MODE", nullptr);
}

namespace {

// The rows of a statement, each row's columns as text (NULL as empty); a read that fails throws
// its error.
std::vector<std::vector<std::string>> ReadTextRows(Data::Connection& connection,
                                                   const std::string& sql, int width) {
    class Collect final : public Data::RecordHandler {
    public:
        explicit Collect(int width) : Width(width) {}
        void HandleRecord(const Data::Record& record) override {
            std::vector<std::string> row;
            for (int column = 0; column < Width; ++column)
                row.push_back(record.IsNull(column) ? std::string()
                                                    : record.GetNarrowString(column));
            Rows.push_back(std::move(row));
        }
        const int Width;
        std::vector<std::vector<std::string>> Rows;
    } rows(width);
    const Common::Error result = connection.CreateCommand(sql)->Execute(rows);
    if (!result.IsSuccess())
        Common::ThrowError(result);
    return std::move(rows.Rows);
}

// The sequences among the catalog numbers (a SQL array of them), each row: its number, its
// name, whether the role may alter it, how it may read it ("select": its whole state; "usage":
// the last value given alone; empty: not at all), whether it may set it, and its increment.
std::vector<std::vector<std::string>> SequencesAmong(Data::Connection& connection,
                                                     const std::string& ids) {
    return ReadTextRows(
        connection,
        "SELECT q.oid::text, quote_ident(n.nspname) || '.' || quote_ident(q.relname), "
        "(pg_has_role(q.relowner, 'USAGE') AND has_schema_privilege(n.oid, 'USAGE') AND "
        "q.relpersistence <> 't')::text, CASE WHEN has_sequence_privilege(q.oid, 'SELECT') AND "
        "has_schema_privilege(n.oid, 'USAGE') THEN 'select' WHEN has_sequence_privilege(q.oid, "
        "'SELECT, USAGE') THEN 'usage' ELSE '' END, has_sequence_privilege(q.oid, "
        "'UPDATE')::text, s.seqincrement::text FROM pg_class AS q JOIN pg_namespace AS n ON "
        "n.oid = q.relnamespace JOIN pg_sequence AS s ON s.seqrelid = q.oid WHERE q.oid = ANY (" +
            ids + ") AND q.relkind = 'S' ORDER BY q.oid",
        6);
}

// A sequence's state as SequencesAmong gives its row, read now.
SequenceState ReadSequenceState(Data::Connection& connection,
                                const std::vector<std::string>& row) {
    SequenceState state{row[0], row[1], std::string(), row[4] == "true"};
    if (row[3] == "select")
        state.Held = ReadTextRows(connection,
                                  "SELECT 'last_value ' || last_value || ', is_called ' || "
                                  "is_called FROM " + row[1],
                                  1)
                         .front()
                         .front();
    else if (row[3] == "usage")
        state.Held = ReadTextRows(connection,
                                  "SELECT coalesce('last_value ' || pg_sequence_last_value(" +
                                      row[0] + "), 'is_called false')",
                                  1)
                         .front()
                         .front();
    return state;
}

}  // namespace

std::vector<SequenceState> HoldPostgresSequences(Data::Connection& connection,
                                                 const std::vector<std::string>& relations) {
    if (relations.empty())
        return {};
    std::string ids;
    for (const std::string& relation : relations)
        ids += (ids.empty() ? "" : ", ") + relation;
    // Each relation reached and what it reads, inherits or takes values from; the sequences
    // among them are those it depends on.
    const std::vector<std::vector<std::string>> reached = ReadTextRows(
        connection,
        "WITH RECURSIVE reached(relation) AS (SELECT unnest(ARRAY[" + ids + "]::oid[]) UNION "
        "SELECT next.relation FROM reached CROSS JOIN LATERAL (SELECT d.refobjid FROM pg_rewrite "
        "AS r JOIN pg_depend AS d ON d.classid = 'pg_rewrite'::regclass AND d.objid = r.oid "
        "WHERE r.ev_class = reached.relation AND d.refclassid = 'pg_class'::regclass UNION ALL "
        "SELECT d.refobjid FROM pg_attrdef AS a JOIN pg_depend AS d ON d.classid = "
        "'pg_attrdef'::regclass AND d.objid = a.oid WHERE a.adrelid = reached.relation AND "
        "d.refclassid = 'pg_class'::regclass UNION ALL SELECT d.refobjid FROM pg_policy AS p "
        "JOIN pg_depend AS d ON d.classid = 'pg_policy'::regclass AND d.objid = p.oid WHERE "
        "p.polrelid = reached.relation AND d.refclassid = 'pg_class'::regclass UNION ALL SELECT "
        "d.objid FROM pg_depend AS d WHERE d.classid = 'pg_class'::regclass AND d.refclassid = "
        "'pg_class'::regclass AND d.refobjid = reached.relation AND d.deptype = 'i' UNION ALL "
        "SELECT i.inhrelid FROM pg_inherits AS i WHERE i.inhparent = reached.relation) AS "
        "next(relation)) SELECT coalesce(string_agg(relation::text, ', '), '') FROM reached",
        1);
    const std::string all = reached.front().front();
    if (all.empty())
        return {};
    std::vector<SequenceState> unheld;
    // One at a time in the order of their catalog numbers, as two trials take them alike. An
    // alteration that fails (the sequence went meanwhile) is undone alone and the sequence
    // watched as one the role may not alter.
    for (const std::vector<std::string>& row :
         SequencesAmong(connection, "ARRAY[" + all + "]::oid[]")) {
        if (row[2] == "true") {
            Dml::ExecuteSql(connection, "SAVEPOINT hold_sequence");
            const Common::Error altered =
                connection
                    .CreateCommand("ALTER SEQUENCE " + row[1] + " INCREMENT BY " + row[5])
                    ->Execute();
            if (altered.IsSuccess()) {
                Dml::ExecuteSql(connection, "RELEASE SAVEPOINT hold_sequence");
                continue;
            }
            Dml::ExecuteSql(connection, "ROLLBACK TO SAVEPOINT hold_sequence");
            Dml::ExecuteSql(connection, "RELEASE SAVEPOINT hold_sequence");
        }
        unheld.push_back(ReadSequenceState(connection, row));
    }
    return unheld;
}

std::vector<SequenceState> ReadPostgresSequences(Data::Connection& connection,
                                                 const std::vector<SequenceState>& sequences) {
    std::string ids;
    for (const SequenceState& sequence : sequences)
        ids += (ids.empty() ? "" : ", ") + sequence.Id;
    std::vector<SequenceState> states;
    if (ids.empty())
        return states;
    for (const std::vector<std::string>& row :
         SequencesAmong(connection, "ARRAY[" + ids + "]::oid[]"))
        states.push_back(ReadSequenceState(connection, row));
    return states;
}

ScriptSessionsLeft EndScriptSessions(Data::Connection& connection) {
    const auto read = [&connection](const std::string& sql) {
        return ReadTextRows(connection, sql, 2);
    };
    // The extension's schema, where the role may run each function this needs.
    std::string functions;
    for (const char* function : {"dblink_get_connections()", "dblink_is_busy(text)",
                                 "dblink_cancel_query(text)", "dblink_get_result(text, boolean)",
                                 "dblink_disconnect(text)"})
        functions += std::string(functions.empty() ? "" : ", ") +
                     "to_regprocedure(format('%I." + function + "', n.nspname))";
    const auto schema = read(
        "SELECT quote_ident(n.nspname), NULL FROM pg_extension AS e JOIN pg_namespace AS n ON "
        "n.oid = e.extnamespace WHERE e.extname = 'dblink' AND has_schema_privilege(n.oid, "
        "'USAGE') AND (SELECT bool_and(f IS NOT NULL AND has_function_privilege(f, 'EXECUTE')) "
        "FROM unnest(ARRAY[" + functions + "]) AS f)");
    ScriptSessionsLeft left;
    if (schema.empty())
        return left;
    const std::string dblink = schema.front()[0] + ".";
    const auto busy = [&](const std::string& name) {
        return read("SELECT " + dblink + "dblink_is_busy('" + Literal(name) + "')::text, NULL")
                   .front()[0] == "1";
    };
    for (const std::vector<std::string>& row :
         read("SELECT c, NULL FROM unnest(" + dblink + "dblink_get_connections()) WITH "
              "ORDINALITY AS x(c, i) ORDER BY i")) {
        const std::string& name = row[0];
        const std::string literal = "'" + Literal(name) + "'";
        // Each statement of the text it sent, until the connection has none left to run: one
        // that had not yet begun when the cancel came runs on and is cancelled in turn. A cancel
        // that reaches the remote session before its statement begins is lost, and that
        // statement may then wait for the locks of the tool's own transaction: the cancel is
        // sent again until the connection holds its answer, which is then read without waiting.
        // An answer the row below cannot take is no answer the run needs.
        bool running = false;
        while (busy(name)) {
            running = true;
            do {
                read("SELECT " + dblink + "dblink_cancel_query(" + literal + "), NULL");
                read("SELECT pg_sleep(0.01)::text, NULL");
            } while (busy(name));
            read("SAVEPOINT end_script_session");
            const Common::Error answered =
                connection
                    .CreateCommand("SELECT count(*) FROM " + dblink + "dblink_get_result(" +
                                   literal + ", false) AS r(status text)")
                    ->Execute();
            read(answered.IsSuccess() ? "RELEASE SAVEPOINT end_script_session"
                                      : "ROLLBACK TO SAVEPOINT end_script_session");
        }
        if (running)
            left.Connections.push_back(name);
        read("SELECT " + dblink + "dblink_disconnect(" + literal + "), NULL");
    }
    return left;
}

void RunPostgresScriptEndingSessions(Data::Connection& connection,
                                     const std::function<void()>& run) {
    const auto execute = [&connection](const char* sql) {
        return connection.CreateCommand(sql)->Execute();
    };
    if (const Common::Error marked = execute("SAVEPOINT script_run"); !marked.IsSuccess())
        Common::ThrowError(marked);
    try {
        run();
    } catch (const Common::Error&) {
        // What ending them throws leaves the script's own failure to be told.
        if (execute("ROLLBACK TO SAVEPOINT script_run").IsSuccess())
            try {
                EndScriptSessions(connection);
            } catch (const Common::Error&) {
            }
        throw;
    }
    if (const Common::Error released = execute("RELEASE SAVEPOINT script_run");
        !released.IsSuccess())
        Common::ThrowError(released);
}

// The fingerprint of the relation the name leads to for the session as it is now.
static TableFingerprint ReadPostgresTableFingerprint(Data::Connection& connection,
                                                     const std::string& table) {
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
    const std::string literal = Literal(table);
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

TableFingerprint PostgresTableFingerprint(Data::Connection& connection, const std::string& table,
                                          const SessionNames* reader) {
    if (reader == nullptr)
        return ReadPostgresTableFingerprint(connection, table);
    const auto run = [&connection](const std::string& sql) {
        return connection.CreateCommand(sql)->Execute();
    };
    const auto check = [](const Common::Error& result) {
        if (!result.IsSuccess())
            Common::ThrowError(result);
    };
    // The reader's role and search path hold for the read alone: the savepoint's rollback
    // gives the session its own back. A role the session may not take is left as it is (the
    // name still found by the reader's search path); a read the reader's rights or row-level
    // security refuse is the reader's finding, the server's reason kept as what it reads.
    check(run("SAVEPOINT fingerprint_reader"));
    std::string role = "\"";
    for (const char c : reader->Role)
        role += c == '"' ? std::string("\"\"") : std::string(1, c);
    if (!run("SET LOCAL ROLE " + role + "\"").IsSuccess())
        check(run("ROLLBACK TO SAVEPOINT fingerprint_reader"));
    TableFingerprint print;
    try {
        check(run("SELECT set_config('search_path', '" + Literal(reader->SearchPath) +
                  "', true)"));
        print = ReadPostgresTableFingerprint(connection, table);
    } catch (const Common::Error& error) {
        Common::Error cause = error;
        while (!cause.GetSubError().IsSuccess())
            cause = cause.GetSubError();
        const std::string message = Common::ToUtf8(cause.GetMessage());
        print = TableFingerprint();
        print.Unread = message.substr(0, message.find('\n'));
    }
    check(run("ROLLBACK TO SAVEPOINT fingerprint_reader"));
    check(run("RELEASE SAVEPOINT fingerprint_reader"));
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

Common::String ScriptLeavesStatementRunning(const Common::String& core, const std::string& path,
                                            const ScriptSessionsLeft& left) {
    std::string names;
    for (const std::string& name : left.Connections)
        names += (names.empty() ? "" : ", ") + ("'" + name + "'");
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' leaves a statement running on {2} {3} when it "
        u"ends, which would run on after the script, where the run can neither see nor undo it "
        u"(a write to a mapped table would wait for the tables to be let go and then be done). "
        u"The statement was cancelled. Wait for each statement the script sends "
        u"(dblink_get_result) and close its connections. Nothing was written.",
        {core, Common::FromUtf8(path),
         left.Connections.size() > 1 ? Common::String(u"dblink connections")
                                     : Common::String(u"dblink connection"),
         Common::FromUtf8(names)});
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

// What a mapped table holds, as a watch of a script compares it before and after the script
// (TableFingerprint): which table the name leads to, where it keeps its rows, its columns and a
// digest of its rows, read from SQLite (a hash of each row's storage classes and values) or from
// PostgreSQL (the server's hash of each row, a foreign table's through its wrapper, and, for
// another core's name, as that core's session reads it); the tables of a database that carry
// the store's own columns, which an opening watches besides its mapped ones; and the line
// refusing a script that changes what a table holds.
#include "dml/relational/script_rows.h"

#include "common/format.h"
#include "db/data_connection.h"
#include "db/service_table.h"
#include "dml/relational/script_rows_detail.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Dml::Relational {
namespace {

using Detail::Literal;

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

namespace Detail {

// The body of an SQL text literal holding the text (each quote doubled).
std::string Literal(const std::string& text) {
    std::string body;
    for (const char c : text)
        body += c == '\'' ? std::string("''") : std::string(1, c);
    return body;
}

}  // namespace Detail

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

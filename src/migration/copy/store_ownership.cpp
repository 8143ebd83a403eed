#include "migration/copy/store_ownership.h"

#include "common/format.h"
#include "common/text_utils.h"
#include "db/data_connection.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/pg_database.h"
#include "db/service_table.h"
#include "db/sqlite/sqlite_database.h"
#include "db/sqlite/sqlite_existing_file.h"
#include "dml/api/connection_parameters.h"
#include "dml/relational/table_schemas.h"
#include "dml/tuple_store/pg_configuration.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "dml/tuples/store_names.h"
#include "migration/copy/connection_store.h"
#include "migration/copy/relational_checks.h"
#include "migration/copy/store_files.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Migration {
namespace {

using SqliteHandle = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// The SQL text of a schema object as SQLite would read it alike: outside quoted strings,
// letters in lower case (keywords and names are read without regard to case), each run of
// white space and comments one space, and none beside punctuation.
std::string NormalisedSql(const std::string& sql) {
    std::string text;
    bool space = false;
    const auto punctuation = [](char c) {
        return c == '(' || c == ')' || c == ',' || c == ';' || c == '=' || c == '.';
    };
    for (size_t at = 0; at < sql.size(); ++at) {
        const char c = sql[at];
        if (c == '\'') {
            const size_t end = sql.find('\'', at + 1);
            const size_t stop = end == std::string::npos ? sql.size() : end + 1;
            if (space && !text.empty())
                text += ' ';
            space = false;
            text.append(sql, at, stop - at);
            at = stop - 1;
            continue;
        }
        if (c == '-' && at + 1 < sql.size() && sql[at + 1] == '-') {
            const size_t end = sql.find('\n', at);
            at = end == std::string::npos ? sql.size() : end;
            space = true;
            continue;
        }
        if (c == '/' && at + 1 < sql.size() && sql[at + 1] == '*') {
            const size_t end = sql.find("*/", at + 2);
            at = end == std::string::npos ? sql.size() : end + 1;
            space = true;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            space = true;
            continue;
        }
        if (space && !text.empty() && !punctuation(c) && !punctuation(text.back()))
            text += ' ';
        space = false;
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// One object of an SQLite schema ("sqlite_" ones left out: SQLite's own, made for a table's
// constraints or statistics, and each decided by its table's definition), as far as an
// ownership check compares it: by its type, name, table and its whole definition (the SQL text
// it was made with, normalised: every column's type, default, collation and constraints, every
// constraint's conflict clause, an index's columns and uniqueness, a trigger's or view's body),
// and for a table or view its column names (a set), an index its columns in order.
struct SchemaObject {
    std::string Type;
    std::string Name;  // as the file spells it
    std::string Table;
    std::vector<std::string> Columns;
    std::string Sql;  // normalised

    bool SameAs(const SchemaObject& other) const {
        return Type == other.Type && Common::LowerNarrow(Name) == Common::LowerNarrow(other.Name) &&
               Table == other.Table && Columns == other.Columns && Sql == other.Sql;
    }
};

// Runs a query, handing each row's text columns to the handler; SQLite's message when it fails.
bool Query(sqlite3* database, const std::string& sql, const std::string& argument,
           const std::function<void(sqlite3_stmt*)>& row, std::string& failure) {
    sqlite3_stmt* raw = nullptr;
    int result = sqlite3_prepare_v2(database, sql.c_str(), -1, &raw, nullptr);
    const StatementHandle statement(raw, &sqlite3_finalize);
    if (result == SQLITE_OK && !argument.empty())
        result = sqlite3_bind_text(raw, 1, argument.c_str(), -1, SQLITE_TRANSIENT);
    if (result == SQLITE_OK) {
        while ((result = sqlite3_step(raw)) == SQLITE_ROW)
            row(raw);
        if (result == SQLITE_DONE)
            return true;
    }
    failure = sqlite3_errmsg(database);
    return false;
}

std::string TextOf(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? text : "";
}

// Every object of the database's schema; false with SQLite's message when it cannot be read (a
// virtual table of a module this build lacks among them).
bool ReadSchema(sqlite3* database, std::vector<SchemaObject>& objects, std::string& failure) {
    objects.clear();
    if (!Query(database,
               "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE "
               "'sqlite\\_%' ESCAPE '\\'",
               "",
               [&](sqlite3_stmt* row) {
                   objects.push_back({TextOf(row, 0), TextOf(row, 1),
                                      Common::LowerNarrow(TextOf(row, 2)), {},
                                      NormalisedSql(TextOf(row, 3))});
               },
               failure))
        return false;
    for (SchemaObject& object : objects) {
        const bool index = object.Type == "index";
        if (!index && object.Type != "table" && object.Type != "view")
            continue;
        if (!Query(database,
                   index ? "SELECT name FROM pragma_index_info(?1) ORDER BY seqno"
                         : "SELECT name FROM pragma_table_info(?1)",
                   object.Name,
                   [&](sqlite3_stmt* row) {
                       // An index on an expression has no column name there.
                       object.Columns.push_back(sqlite3_column_type(row, 0) == SQLITE_NULL
                                                    ? std::string("(expression)")
                                                    : Common::LowerNarrow(TextOf(row, 0)));
                   },
                   failure))
            return false;
        if (!index)
            std::sort(object.Columns.begin(), object.Columns.end());
    }
    return true;
}

// The protocol the file's "Info" table names (its "protocol" row, else the word of its
// "version" row); empty when it has none.
std::string ReadLabel(sqlite3* database, const std::vector<SchemaObject>& objects) {
    const bool hasInfo = std::any_of(objects.begin(), objects.end(), [](const SchemaObject& o) {
        return o.Type == "table" && Common::LowerNarrow(o.Name) == "info";
    });
    if (!hasInfo)
        return std::string();
    std::string protocol;
    std::string version;
    std::string failure;
    Query(database, "SELECT Key, Value FROM Info WHERE Key IN ('protocol', 'version')", "",
          [&](sqlite3_stmt* row) {
              (TextOf(row, 0) == "protocol" ? protocol : version) = TextOf(row, 1);
          },
          failure);
    if (!protocol.empty() || version.empty())
        return protocol;
    return ProtocolOfInfoVersion(static_cast<uint32_t>(std::strtoull(version.c_str(), nullptr, 10)));
}

// The configurations of the tuple stores that keep an SQLite file, by protocol word.
std::shared_ptr<DbConfiguration> TupleStoreConfiguration(const std::string& protocol) {
    if (protocol == "sqlite-v1")
        return std::make_shared<SqliteV1Configuration>();
    if (protocol == "filteredv1")
        return std::make_shared<FilteredSqliteV1Configuration>();
    if (protocol == "sqlite-v2")
        return std::make_shared<SqliteConfiguration>(1);
    if (protocol == "large-sqlite-v2")
        return std::make_shared<LargeSqliteDbConfiguration>(1);
    return nullptr;
}

constexpr const char* TupleStoreProtocols[] = {"sqlite-v1", "filteredv1", "sqlite-v2",
                                               "large-sqlite-v2"};

// The whole schema a tuple store of the protocol lays into a new file for the table prefix, as
// its own configuration makes it (in a database held in memory), every index included. Made
// once per protocol and prefix.
const std::vector<SchemaObject>& ToolLayout(const std::string& protocol, const std::string& prefix) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::vector<SchemaObject>> layouts;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = layouts.find({protocol, prefix});
    if (found != layouts.end())
        return found->second;
    std::vector<SchemaObject> layout;
    try {
        const std::shared_ptr<DbConfiguration> configuration = TupleStoreConfiguration(protocol);
        Data::Sqlite::Database memory(u":memory:", true);
        const std::unique_ptr<Data::Connection> connection = memory.Connect();
        configuration->Configure(*connection);
        configuration->CreateCommonSchema(*connection);
        configuration->CreateSchema(*connection, TupleStoreNames(prefix));
        if (protocol == "sqlite-v2" || protocol == "large-sqlite-v2")
            CreateSqliteV2Indexes(*connection, {prefix});
        std::string failure;
        if (!ReadSchema(static_cast<sqlite3*>(connection->GetNativeHandle()), layout, failure))
            layout.clear();
        connection->Close();
    } catch (const Common::Error&) {
        // A prefix under which no store can be made (its names are those of the tables every
        // store shares, "Builtin" before "Predicate"): no file holds a store of it.
        layout.clear();
    }
    return layouts.emplace(std::make_pair(protocol, prefix), std::move(layout)).first->second;
}

// The table prefixes the file's objects may have been made under: for each object whose name
// ends with the name a store gives one of its objects after its prefix, what comes before
// (letters, digits and '_' only). The empty prefix always.
std::set<std::string> CandidatePrefixes(const std::vector<SchemaObject>& objects) {
    constexpr const char* Marker = "Qz";
    std::set<std::string> prefixes = {""};
    for (const char* protocol : TupleStoreProtocols) {
        std::vector<std::string> prefixed;
        for (const SchemaObject& object : ToolLayout(protocol, Marker))
            if (object.Name.rfind(Marker, 0) == 0)
                prefixed.push_back(Common::LowerNarrow(object.Name.substr(std::strlen(Marker))));
        for (const SchemaObject& object : objects) {
            const std::string name = Common::LowerNarrow(object.Name);
            for (const std::string& ending : prefixed) {
                if (name.size() <= ending.size() ||
                    name.compare(name.size() - ending.size(), ending.size(), ending) != 0)
                    continue;
                const std::string prefix = object.Name.substr(0, name.size() - ending.size());
                if (std::all_of(prefix.begin(), prefix.end(), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
                    }))
                    prefixes.insert(prefix);
            }
        }
    }
    return prefixes;
}

// The tables of the layout of the prefix (those named with it; every one but "Info" for the
// empty prefix) that the file lacks.
std::vector<std::string> MissingTables(const std::vector<SchemaObject>& objects,
                                       const std::vector<SchemaObject>& layout,
                                       const std::string& prefix) {
    std::vector<std::string> missing;
    for (const SchemaObject& made : layout) {
        const std::string name = Common::LowerNarrow(made.Name);
        if (made.Type != "table" || name == "info" || name.rfind(Common::LowerNarrow(prefix), 0) != 0)
            continue;
        if (std::none_of(objects.begin(), objects.end(), [&](const SchemaObject& object) {
                return object.Type == "table" && Common::LowerNarrow(object.Name) == name;
            }))
            missing.push_back(made.Name);
    }
    return missing;
}

// How the file's schema fits the stores of one protocol: the objects no store of it makes under
// a prefix whose store the file holds, and the tables the file lacks of its store without a
// prefix.
struct LayoutFit {
    std::vector<const SchemaObject*> Foreign;
    std::vector<std::string> Missing;
    bool Fits() const { return Foreign.empty() && Missing.empty(); }
    bool CloserThan(const LayoutFit& other) const {
        return std::make_pair(Foreign.size(), Missing.size()) <
               std::make_pair(other.Foreign.size(), other.Missing.size());
    }
};

// A file holds a store of a prefix when it holds the whole layout of its tables; a labelled
// file holds the store without a prefix whatever part of it is there (a store's opening that
// ended early leaves a part). Every object must belong to a store the file holds.
LayoutFit FitTo(const std::vector<SchemaObject>& objects, const std::string& protocol,
                const std::set<std::string>& prefixes, bool labelled) {
    LayoutFit fit;
    std::vector<bool> explained(objects.size(), false);
    bool anyStore = false;
    for (const std::string& prefix : prefixes) {
        const std::vector<SchemaObject>& layout = ToolLayout(protocol, prefix);
        std::vector<std::string> missing = MissingTables(objects, layout, prefix);
        const bool whole = !layout.empty() && missing.empty();
        if (prefix.empty() && !labelled)
            fit.Missing = std::move(missing);
        // The objects of a part of a layout without a prefix are the store's, but only a label
        // makes that part a store.
        if (!whole && !prefix.empty())
            continue;
        anyStore = anyStore || whole || labelled;
        for (size_t index = 0; index < objects.size(); ++index)
            if (std::any_of(layout.begin(), layout.end(),
                            [&](const SchemaObject& made) { return made.SameAs(objects[index]); }))
                explained[index] = true;
    }
    for (size_t index = 0; index < objects.size(); ++index)
        if (!explained[index])
            fit.Foreign.push_back(&objects[index]);
    if (anyStore)
        fit.Missing.clear();
    return fit;
}

// A list for a line: the first three items and how many more.
Common::String ItemList(const std::vector<Common::String>& items) {
    constexpr size_t Named = 3;
    Common::String list;
    for (size_t index = 0; index < items.size() && index < Named; ++index)
        list += (index == 0 ? u"" : u", ") + items[index];
    if (items.size() > Named)
        list += Common::FormatPlaceholders(
            u" and {0} more", Common::FromUtf8(std::to_string(items.size() - Named)));
    return list;
}

Common::String Quoted(const std::string& name) {
    return u"'" + Common::FromUtf8(name) + u"'";
}

Common::String ForeignObjects(std::vector<const SchemaObject*> foreign) {
    std::sort(foreign.begin(), foreign.end(),
              [](const SchemaObject* a, const SchemaObject* b) { return a->Name < b->Name; });
    std::vector<Common::String> items;
    bool onlyTables = true;
    for (const SchemaObject* object : foreign) {
        onlyTables = onlyTables && object->Type == "table";
        items.push_back(object->Type == "table"
                            ? Quoted(object->Name)
                            : Quoted(object->Name) + u" (" + Common::FromUtf8(object->Type) + u")");
    }
    return Common::FormatPlaceholders(
        onlyTables ? u"it holds tables that no store keeps ({0})"
                   : u"it holds tables, indexes, views or triggers that no store makes ({0})",
        ItemList(items));
}

// A mark that the file is another program's whatever its objects: SQLite's application id in its
// header (which no store of this tool sets, and a program sets to claim its files), an "Info" row
// of a key no store writes, or a "version" row that no store of this tool has (a newer tool's
// or another program's). Empty when it bears none.
Common::String ForeignMark(sqlite3* database, const std::vector<SchemaObject>& objects) {
    std::string failure;
    int64_t application = 0;
    Query(database, "PRAGMA application_id", "",
          [&](sqlite3_stmt* row) { application = sqlite3_column_int64(row, 0); }, failure);
    if (application != 0)
        return Common::FormatPlaceholders(
            u"its header holds the application id {0}, which another program sets to mark its "
            u"files and no store of this tool has",
            Common::FromUtf8(std::to_string(application)));
    if (std::none_of(objects.begin(), objects.end(), [](const SchemaObject& o) {
            return o.Type == "table" && Common::LowerNarrow(o.Name) == "info";
        }))
        return Common::String();
    Common::String mark;
    Query(database, "SELECT Key, Value FROM Info", "",
          [&](sqlite3_stmt* row) {
              const std::string key = TextOf(row, 0);
              const std::string value = TextOf(row, 1);
              if (!mark.empty())
                  return;
              if (key != "version" && key != "protocol" && key != "personal_filter_applied")
                  mark = Common::FormatPlaceholders(
                      u"its \"Info\" table holds the row '{0}', which no store of this tool writes",
                      Common::FromUtf8(key));
              else if (key == "version" &&
                       ProtocolOfInfoVersion(static_cast<uint32_t>(
                           std::strtoull(value.c_str(), nullptr, 10))).empty())
                  mark = Common::FormatPlaceholders(
                      u"its \"Info\" table gives the version '{0}', which no store of this "
                      u"tool has (a newer tool's store, or another program's)",
                      Common::FromUtf8(value));
          },
          failure);
    return mark;
}

// Why the tuple-store file, read through the handle, is not a store of this tool; empty when
// every object of its schema belongs to a store of one protocol that the file holds (FitTo).
Common::String TupleStoreMismatch(sqlite3* database, const std::vector<SchemaObject>& objects) {
    // A file whose objects are a store's (or that has none) may still bear another's mark.
    if (objects.empty())
        return ForeignMark(database, objects);
    // A store makes its "Info" table and its first rows in one transaction: an empty one is
    // another program's.
    if (std::any_of(objects.begin(), objects.end(), [](const SchemaObject& o) {
            return o.Type == "table" && Common::LowerNarrow(o.Name) == "info";
        })) {
        bool rows = false;
        std::string failure;
        Query(database, "SELECT 1 FROM Info LIMIT 1", "", [&](sqlite3_stmt*) { rows = true; },
              failure);
        if (!rows)
            return u"its \"Info\" table holds no row, and a store's holds its own";
    }
    const std::string label = ReadLabel(database, objects);
    std::vector<std::string> protocols;
    if (!label.empty()) {
        if (TupleStoreConfiguration(label))
            protocols.push_back(label);
    } else {
        protocols.assign(std::begin(TupleStoreProtocols), std::end(TupleStoreProtocols));
    }
    const std::set<std::string> prefixes = CandidatePrefixes(objects);
    std::optional<LayoutFit> best;
    for (const std::string& protocol : protocols) {
        LayoutFit fit = FitTo(objects, protocol, prefixes, !label.empty());
        if (fit.Fits())
            return ForeignMark(database, objects);
        if (!best || fit.CloserThan(*best))
            best = std::move(fit);
    }
    if (!best)
        return Common::FormatPlaceholders(
            u"its \"Info\" table names the protocol '{0}', which keeps no store in an SQLite file",
            Common::FromUtf8(label));
    if (!best->Foreign.empty())
        return ForeignObjects(best->Foreign);
    return Common::FormatPlaceholders(
        u"without a protocol in an \"Info\" table, its tables are only a part of a store's "
        u"layout (it lacks {0})",
        [&] {
            std::vector<Common::String> items;
            for (const std::string& name : best->Missing)
                items.push_back(Quoted(name));
            return ItemList(items);
        }());
}

// The names (lower case) of the tables the core's configuration maps.
void AddMappedTables(const ConnectionStringValue& core, std::set<std::string>& tables) {
    try {
        const Relational::ObjectTableSchemaMap schemas =
            Relational::CreateObjectTableSchema(core.GetProtocol(), core.GetParts());
        for (const auto& [type, schema] : schemas)
            if (schema)
                tables.insert(Common::LowerNarrow(schema->GetTableName()));
    } catch (const Common::Error&) {
        // A configuration whose schema cannot be built fails when the store opens.
    }
}

// What a PostgreSQL store's set-up writes into its schema, described for comparison: one line
// per trait of each object, keyed by the object ("table normtuple", "function
// create_table_if_not_exists"), every name as the schema's own search path shows it (so that
// two schemas of one layout describe alike). Relations with their kind, persistence, row
// security, type and inheritance; each column (by position) with its type, NOT NULL, default,
// identity, generation and collation; constraints, and those of other tables that refer to
// them; indexes (columns, method, uniqueness, predicate, validity); triggers and rules with
// their state; a view's query; policies; functions by their arguments, result, language,
// attributes and body; types made on their own (composite, enum, domain, range, base; not the
// row types of relations nor the array and multirange types the server makes beside a type)
// by their kind and definition. An object that belongs to an extension has the line "member of
// an extension" too, for LeaveOutEquipment (types of an extension are left out here). Needs the
// search path set to the schema alone.
constexpr const char* DescribeSchemaQuery = R"SQL(
WITH rel AS (
  SELECT c.oid, c.relkind,
         CASE c.relkind WHEN 'v' THEN 'view ' WHEN 'm' THEN 'materialized view '
           WHEN 'f' THEN 'foreign table ' WHEN 'S' THEN 'sequence ' ELSE 'table ' END
         || c.relname AS key
  FROM pg_class c
  WHERE c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())
    AND c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S'))
SELECT key, 'member of an extension' FROM rel
  WHERE EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass
                AND d.objid = rel.oid AND d.deptype = 'e')
UNION ALL
SELECT key, 'kind ' || c.relkind::text || c.relpersistence::text
         || CASE WHEN c.relrowsecurity THEN ' row security' ELSE '' END
         || CASE WHEN c.relforcerowsecurity THEN ' forced' ELSE '' END
         || CASE WHEN c.reloftype <> 0 THEN ' of ' || c.reloftype::regtype::text ELSE '' END
  FROM rel JOIN pg_class c ON c.oid = rel.oid
UNION ALL
SELECT key, 'inherits ' || i.inhparent::regclass::text
  FROM rel JOIN pg_inherits i ON i.inhrelid = rel.oid
UNION ALL
SELECT key, 'inherited by ' || i.inhrelid::regclass::text
  FROM rel JOIN pg_inherits i ON i.inhparent = rel.oid
UNION ALL
SELECT key, 'column ' || row_number() OVER (PARTITION BY a.attrelid ORDER BY a.attnum) || ' '
         || quote_ident(a.attname) || ' ' || format_type(a.atttypid, a.atttypmod)
         || CASE WHEN a.attnotnull THEN ' not null' ELSE '' END
         || coalesce(' default ' || pg_get_expr(d.adbin, d.adrelid, true), '')
         || CASE WHEN a.attidentity <> '' THEN ' identity ' || a.attidentity::text ELSE '' END
         || CASE WHEN a.attgenerated <> '' THEN ' generated ' || a.attgenerated::text ELSE '' END
         || CASE WHEN a.attcollation <> t.typcollation
              THEN ' collate ' || coalesce((SELECT quote_ident(collname) FROM pg_collation
                                             WHERE oid = a.attcollation), '?')
              ELSE '' END
  FROM rel JOIN pg_attribute a ON a.attrelid = rel.oid AND a.attnum > 0 AND NOT a.attisdropped
  JOIN pg_type t ON t.oid = a.atttypid
  LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
UNION ALL
SELECT key, 'constraint ' || quote_ident(k.conname) || ' ' || pg_get_constraintdef(k.oid, true)
  FROM rel JOIN pg_constraint k ON k.conrelid = rel.oid
UNION ALL
SELECT key, 'referred to by ' || k.conrelid::regclass::text || ' ' || quote_ident(k.conname)
  FROM rel JOIN pg_constraint k ON k.confrelid = rel.oid
UNION ALL
SELECT key, 'index ' || pg_get_indexdef(x.indexrelid, 0, true)
         || CASE WHEN x.indisvalid THEN '' ELSE ' invalid' END
  FROM rel JOIN pg_index x ON x.indrelid = rel.oid
UNION ALL
SELECT key, 'trigger ' || pg_get_triggerdef(g.oid, true) || ' ' || g.tgenabled::text
  FROM rel JOIN pg_trigger g ON g.tgrelid = rel.oid AND NOT g.tgisinternal
UNION ALL
SELECT key, 'rule ' || pg_get_ruledef(w.oid, true) || ' ' || w.ev_enabled::text
  FROM rel JOIN pg_rewrite w ON w.ev_class = rel.oid AND w.rulename <> '_RETURN'
UNION ALL
SELECT key, 'query ' || pg_get_viewdef(rel.oid, true) FROM rel WHERE relkind IN ('v', 'm')
UNION ALL
SELECT key, 'policy ' || quote_ident(y.polname) || ' ' || y.polcmd::text || ' '
         || y.polpermissive::text || ' ' || y.polroles::text
         || coalesce(' using ' || pg_get_expr(y.polqual, y.polrelid, true), '')
         || coalesce(' check ' || pg_get_expr(y.polwithcheck, y.polrelid, true), '')
  FROM rel JOIN pg_policy y ON y.polrelid = rel.oid
UNION ALL
SELECT 'function ' || p.proname,
       p.prokind::text || ' (' || pg_get_function_arguments(p.oid) || ') '
         || coalesce(pg_get_function_result(p.oid), '') || ' language ' || l.lanname || ' '
         || p.provolatile::text || ' ' || p.proisstrict::text || ' ' || p.prosecdef::text
         || coalesce(' set ' || array_to_string(p.proconfig, ','), '') || ' ' || p.prosrc
  FROM pg_proc p JOIN pg_language l ON l.oid = p.prolang
  WHERE p.pronamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())
UNION ALL
SELECT 'function ' || p.proname, 'member of an extension'
  FROM pg_proc p
  WHERE p.pronamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())
    AND EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass
                AND d.objid = p.oid AND d.deptype = 'e')
UNION ALL
SELECT 'type ' || t.typname,
       'kind ' || t.typtype::text
         || CASE WHEN t.typtype = 'd' THEN ' over ' || format_type(t.typbasetype, t.typtypmod)
              ELSE '' END
         || CASE WHEN t.typnotnull THEN ' not null' ELSE '' END
         || coalesce(' default ' || t.typdefault, '')
         || coalesce(' labels ' || (SELECT string_agg(quote_literal(e.enumlabel), ','
                                                       ORDER BY e.enumsortorder)
                                     FROM pg_enum e WHERE e.enumtypid = t.oid), '')
         || coalesce(' of ' || (SELECT format_type(r.rngsubtype, NULL) FROM pg_range r
                                 WHERE r.rngtypid = t.oid), '')
         || coalesce(' columns ' || (SELECT string_agg(quote_ident(a.attname) || ' '
                                                        || format_type(a.atttypid, a.atttypmod),
                                                        ',' ORDER BY a.attnum)
                                      FROM pg_attribute a WHERE a.attrelid = t.typrelid
                                        AND a.attnum > 0 AND NOT a.attisdropped), '')
         || coalesce(' check ' || (SELECT string_agg(pg_get_constraintdef(k.oid, true), ','
                                                      ORDER BY k.conname)
                                    FROM pg_constraint k WHERE k.contypid = t.oid), '')
  FROM pg_type t
  WHERE t.typnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())
    AND (t.typrelid = 0 OR EXISTS (SELECT 1 FROM pg_class c WHERE c.oid = t.typrelid
                                   AND c.relkind = 'c'))
    AND NOT EXISTS (SELECT 1 FROM pg_type o WHERE o.typarray = t.oid)
    AND NOT EXISTS (SELECT 1 FROM pg_range r WHERE r.rngmultitypid = t.oid)
    AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_type'::regclass
                    AND d.objid = t.oid AND d.deptype = 'e')
)SQL";

// The event triggers of the database that fire (all but disabled ones; those of an extension
// are its equipment, left out as the description leaves out its objects), each its name and
// the event it fires on. An event trigger fires on every statement of its event, in any schema
// and transaction: on the store's set-up and on the check's own scratch layout alike.
constexpr const char* FiringEventTriggersQuery = R"SQL(
SELECT e.evtname, e.evtevent FROM pg_event_trigger e
  WHERE e.evtenabled <> 'D'
    AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_event_trigger'::regclass
                    AND d.objid = e.oid AND d.deptype = 'e')
  ORDER BY 1
)SQL";

// The rows of a query, each column's text; what fails is thrown.
std::vector<std::vector<std::string>> ReadRows(Data::Connection& connection,
                                               const std::string& sql, int columns) {
    class Collect final : public Data::RecordHandler {
    public:
        explicit Collect(int count) : Count(count) {}
        void HandleRecord(const Data::Record& record) override {
            std::vector<std::string>& row = Rows.emplace_back();
            for (int column = 0; column < Count; ++column)
                row.push_back(record.GetNarrowString(column));
        }
        const int Count;
        std::vector<std::vector<std::string>> Rows;
    } collect(columns);
    const Common::Error result = connection.CreateCommand(sql)->Execute(collect);
    if (!result.IsSuccess())
        Common::ThrowError(result);
    return std::move(collect.Rows);
}

std::string QuotedIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (const char c : name)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// Each object of the schema with the lines that describe it (DescribeSchemaQuery).
using SchemaDescription = std::map<std::string, std::multiset<std::string>>;

SchemaDescription DescribeSchema(Data::Connection& connection, const std::string& schema) {
    ExecuteSql(connection, "SET LOCAL search_path TO " + QuotedIdentifier(schema));
    SchemaDescription objects;
    for (const std::vector<std::string>& row : ReadRows(connection, DescribeSchemaQuery, 2))
        objects[row[0]].insert(row[1]);
    return objects;
}

// The table prefixes of the stores whose NormTuple table the schema holds (names as the catalog
// keeps them: unquoted names in lower case).
std::vector<std::string> PostgresStorePrefixes(const SchemaDescription& objects) {
    constexpr const char* Table = "table ";
    constexpr const char* Ending = "normtuple";
    std::vector<std::string> prefixes;
    for (const auto& [key, lines] : objects) {
        if (key.rfind(Table, 0) != 0)
            continue;
        const std::string name = key.substr(std::strlen(Table));
        if (name.size() < std::strlen(Ending) ||
            name.compare(name.size() - std::strlen(Ending), std::string::npos, Ending) != 0)
            continue;
        const std::string prefix = name.substr(0, name.size() - std::strlen(Ending));
        if (std::all_of(prefix.begin(), prefix.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
            }))
            prefixes.push_back(prefix);
    }
    return prefixes;
}

// A list of object keys for a line, each quoted.
Common::String QuotedKeys(const std::vector<std::string>& keys) {
    std::vector<Common::String> items;
    for (const std::string& key : keys) {
        const size_t space = key.rfind(' ');
        items.push_back(Quoted(key.substr(space + 1)) + u" (" +
                        Common::FromUtf8(key.substr(0, space)) + u")");
    }
    return ItemList(items);
}

// Why the schema, described, is not the layout expected of it; empty when it is exactly that,
// or, where a part may be missing, when every object it holds is one of the layout's as the
// layout has it.
Common::String LayoutDifference(const SchemaDescription& objects,
                                const SchemaDescription& expected, bool partAllowed) {
    std::vector<std::string> foreign;
    std::vector<std::string> missing;
    for (const auto& [key, lines] : objects) {
        const auto made = expected.find(key);
        if (made == expected.end() || made->second != lines)
            foreign.push_back(key);
    }
    for (const auto& [key, lines] : expected)
        if (objects.count(key) == 0)
            missing.push_back(key);
    if (!foreign.empty())
        return Common::FormatPlaceholders(
            u"it holds objects that no store makes or that differ from a store's own ({0})",
            QuotedKeys(foreign));
    if (!missing.empty() && !partAllowed)
        return Common::FormatPlaceholders(
            u"it holds only a part of a store's layout (it lacks {0})", QuotedKeys(missing));
    return Common::String();
}

// The first line of the innermost cause of the error (a server's own message).
Common::String InnermostLine(const Common::Error& error) {
    Common::Error innermost = error;
    while (!innermost.GetSubError().IsSuccess())
        innermost = innermost.GetSubError();
    const Common::String message = innermost.GetMessage();
    return message.substr(0, message.find(u'\n'));
}

// The name of a scratch object of the session's (a schema, a probe): "merrowick_layout_<its
// server process>" and the ending.
std::string ScratchName(Data::Connection& connection, const std::string& ending) {
    return "merrowick_layout_" +
           ReadRows(connection, "SELECT pg_backend_pid()::text", 1).front().front() + ending;
}

// The schema the store's set-up writes: where the server makes a relation that no schema names,
// found by making one (undone at once) and reading where it went, so that the search path is
// read as the server reads it (quoted names, "$user", the session's temporary schema, a schema
// that does not exist skipped). Empty when the search path names no schema that exists (the
// rights check names it). Sets temporary when it is the session's temporary schema.
std::string StoreSchema(Data::Connection& connection, bool& temporary) {
    temporary = false;
    if (ReadRows(connection, "SELECT (current_schema() IS NULL)::text", 1).front().front() ==
        "true")
        return std::string();
    const std::string probe = ScratchName(connection, "_probe");
    ExecuteSql(connection, "SAVEPOINT merrowick_schema; CREATE SEQUENCE " + probe);
    const std::vector<std::string> row =
        ReadRows(connection,
                 "SELECT n.nspname, (n.oid = pg_my_temp_schema())::text FROM pg_class c JOIN "
                 "pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = '" + probe +
                     "'::regclass",
                 2)
            .front();
    ExecuteSql(connection, "ROLLBACK TO SAVEPOINT merrowick_schema");
    temporary = row[1] == "true";
    return row[0];
}

// The longest wait for another session's unfinished change of the database's catalog.
constexpr const char* CatalogWaitSeconds = "60";

// Waits, up to CatalogWaitSeconds, until no other session holds a change of the catalog that it
// has not committed and that the judgement could miss: a relation it is making (anywhere in the
// database: its name and schema cannot be seen before it commits) or a change of a relation of
// the schema (a trigger, an index, a rule, a column: each takes a lock that row writes and
// reads do not). The judgement then reads what was committed; one that waited longer throws.
void AwaitUncommittedCatalogChanges(Data::Connection& connection, const std::string& schema) {
    ExecuteSql(
        connection,
        std::string("DO $merrowick$ DECLARE started timestamptz := clock_timestamp(); BEGIN "
                    "WHILE EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = 'relation' AND "
                    "l.granted AND l.pid IS DISTINCT FROM pg_backend_pid() AND l.database = "
                    "(SELECT oid FROM pg_database WHERE datname = current_database()) AND (NOT "
                    "EXISTS (SELECT 1 FROM pg_class c WHERE c.oid = l.relation) OR (l.mode IN "
                    "('ShareLock', "
                    "'ShareRowExclusiveLock', 'ExclusiveLock', 'AccessExclusiveLock') AND "
                    "l.relation IN (SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = "
                    "c.relnamespace WHERE n.nspname = '") +
            QuoteSqlText(schema) + "')))) LOOP IF clock_timestamp() - started > interval '" +
            CatalogWaitSeconds +
            " seconds' THEN RAISE EXCEPTION 'another session kept a change of the database''s "
            "tables uncommitted for longer than " + CatalogWaitSeconds +
            " s'; END IF; PERFORM pg_sleep(0.02); END LOOP; END $merrowick$");
}

// Leaves out the objects that belong to an extension (the database's equipment, which the store
// neither reads nor writes), save those named as an object the set-up makes (made): the set-up
// would take such a relation for its own and write it, or replace such a function, whoever owns
// it, so they are judged by their definition as any other object.
void LeaveOutEquipment(SchemaDescription& objects, const SchemaDescription& made) {
    constexpr const char* Member = "member of an extension";
    std::set<std::string> names;
    for (const auto& [key, lines] : made)
        names.insert(key.substr(key.rfind(' ') + 1));
    for (auto object = objects.begin(); object != objects.end();) {
        const bool member = object->second.erase(Member) != 0;
        if (member && names.count(object->first.substr(object->first.rfind(' ') + 1)) == 0)
            object = objects.erase(object);
        else
            ++object;
    }
}

// The layout the set-up makes (PostgreSQL::Configuration::LayOut) laid into a new scratch schema
// of the name, inside the caller's transaction, and described.
SchemaDescription LaidOut(Data::Connection& connection, const std::string& name, bool info,
                          const std::vector<std::string>& stores) {
    ExecuteSql(connection, "CREATE SCHEMA " + QuotedIdentifier(name));
    ExecuteSql(connection, "SET LOCAL search_path TO " + QuotedIdentifier(name));
    PostgreSQL::Configuration::LayOut(connection, info, stores);
    return DescribeSchema(connection, name);
}

// A layout of the tool's set-up, laid into a scratch schema and described: its objects
// (DescribeSchema), and the names of its relations (tables, indexes, sequences, views).
struct LaidLayout {
    SchemaDescription Objects;
    std::vector<std::string> Relations;
    // The rows of its "Info" table (InfoRowsQuery), where it has one.
    std::vector<std::string> InfoRows;
};

// The rows of the "Info" table of the search path's first schema, each its key and value, in
// order.
constexpr const char* InfoRowsQuery =
    "SELECT quote_literal(key) || ' ' || quote_nullable(value) FROM info ORDER BY 1";

// The layouts a judgement compares with, inside its transaction (which the caller rolls back):
// each laid by the store's own set-up steps into a scratch schema of its own (LaidOut), once per
// database (by its running identity, which changes when the server restarts), "Info" and
// prefixes for the process. What the set-up lays in a database depends on nothing else, so a
// second judgement in one database (a configuration's cores, a table of cases) lays no layout
// it laid before; the catalog's words for a definition are the server's, so a layout is laid
// again in each database.
class LayoutScratch {
public:
    // The database's running identity (Data::PostgreSQL::RunningDatabaseIdentity), asked before
    // the transaction began; empty, or one libpq's parameters make up ("client:..."), where the
    // server gives none: such a database's layouts are laid for each judgement.
    LayoutScratch(Data::Connection& connection, const std::string& database)
        : Connection(connection),
          Database(database.rfind("client:", 0) == 0 ? std::string() : database),
          Name(ScratchName(connection, "")) {}

    const LaidLayout& Layout(bool info, const std::vector<std::string>& prefixes) {
        std::string key = Database + (info ? "\n1" : "\n0");
        for (const std::string& prefix : prefixes)
            key += "\n" + prefix;
        static std::mutex mutex;
        static std::map<std::string, LaidLayout> layouts;
        const std::lock_guard<std::mutex> lock(mutex);
        if (!Database.empty())
            if (const auto found = layouts.find(key); found != layouts.end())
                return found->second;
        const std::string name = Name + "_" + std::to_string(Schemas.size());
        Schemas.push_back(name);
        LaidLayout laid{LaidOut(Connection, name, info, prefixes), {}, {}};
        if (info)
            for (const std::vector<std::string>& row : ReadRows(Connection, InfoRowsQuery, 1))
                laid.InfoRows.push_back(row.front());
        for (const std::vector<std::string>& row :
             ReadRows(Connection,
                      "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
                      "c.relnamespace WHERE n.nspname = '" + QuoteSqlText(name) + "' ORDER BY 1",
                      1))
            laid.Relations.push_back(row.front());
        if (Database.empty())
            return Unnamed.emplace_back(std::move(laid));
        return layouts[key] = std::move(laid);
    }

    // The scratch schemas laid in this transaction.
    const std::vector<std::string>& Laid() const { return Schemas; }

private:
    Data::Connection& Connection;
    const std::string Database;
    const std::string Name;
    std::vector<std::string> Schemas;
    std::list<LaidLayout> Unnamed;
};

// Runs the reading in a transaction of a new session of the store's, rolled back afterwards, so
// that what it lays or probes is undone; what the reading threw is returned, success when
// nothing. What connecting or beginning throws is thrown.
Common::Error ReadInRolledBackTransaction(const ConnectionStringValue& store,
                                          const std::function<void(Data::Connection&)>& read) {
    Data::PostgreSQL::Database database(store.GetLocation(), store.GetParameters());
    const std::unique_ptr<Data::Connection> session = database.Connect();
    ExecuteSql(*session, "BEGIN");
    Common::Error failure;
    try {
        read(*session);
    } catch (const Common::Error& error) {
        failure = error;
    }
    ExecuteSqlIgnoringErrors(*session, "ROLLBACK");
    session->Close();
    return failure;
}

// What a "rel-postgres" core of the target makes where it writes: its database (by running
// identity), the schema where the server makes a relation no schema names (as StoreSchema finds
// it), and the objects (DescribeSchema's keys) its mapped tables and scripts make there.
struct RelationalObjects {
    std::string Identity;
    std::string Schema;
    std::set<std::string> Keys;
};

// What each "rel-postgres" core of the target makes, its scripts run into a scratch schema of a
// transaction that is rolled back (as the store's opening runs them, into the schema the search
// path names first), beside a table for each mapped one. A core whose server cannot be asked
// makes nothing that is left out.
std::vector<RelationalObjects> RelationalObjectsOf(const ConnectionStringValue& target) {
    std::vector<RelationalObjects> cores;
    for (const auto& store : StoreConnectionsWithHomes(target)) {
        // Named, not bound: the reading below captures them.
        const ConnectionStringValue& core = store.first;
        const Common::String& home = store.second;
        if (!IsRelPostgresConnectionString(core.GetProtocol()))
            continue;
        RelationalObjects made;
        // A step that fails leaves what the steps before it found.
        try {
            ReadInRolledBackTransaction(core, [&](Data::Connection& session) {
                made.Identity = Data::PostgreSQL::RunningDatabaseIdentity(session);
                bool temporary = false;
                made.Schema = StoreSchema(session, temporary);
                const std::string scratch = ScratchName(session, "_relational");
                ExecuteSql(session, "CREATE SCHEMA " + QuotedIdentifier(scratch) +
                                        "; SET LOCAL search_path TO " +
                                        QuotedIdentifier(scratch));
                if (RunRelationalScripts(core, home, session))
                    for (const auto& [key, lines] : DescribeSchema(session, scratch))
                        made.Keys.insert(key);
            });
        } catch (const Common::Error&) {
            continue;
        }
        std::set<std::string> tables;
        AddMappedTables(core, tables);
        for (const std::string& table : tables)
            made.Keys.insert("table " + table);
        if (!made.Identity.empty() && !made.Schema.empty())
            cores.push_back(std::move(made));
    }
    return cores;
}

// Why the store's schema is not the run's to write, judged inside the connection's transaction
// (which the caller rolls back): the schema the store writes (StoreSchema) must be empty of
// tables, views, sequences, functions and types, or hold exactly the layout the tool's set-up
// makes for the stores it holds (laid into a scratch schema by the same steps and described
// alike, once per database: LayoutScratch), its "Info" table naming this protocol; and no
// relation of another schema may bear the name of one the set-up would make, which its schema
// functions would take for the store's own. Before the copy (copied false) an uncommitted change
// of another session's is waited for and judged once committed, and a part of the layout is the
// store of a set-up cut short; after the copy, the set-up has run, so the schema must hold the
// whole layout of the default store and of each store it holds, and only what was committed is
// judged (a change not yet committed cannot have met the copy's committed writes). What the
// run's relational cores make in the schema (relational) is left out. Empty when
// the store may be written (or is still the tool's); temporary set (and nothing judged) when the
// schema is the session's temporary one.
Common::String PostgresStoreMismatch(Data::Connection& connection, const std::string& database,
                                     bool copied,
                                     const std::vector<RelationalObjects>& relational,
                                     std::string& schema, bool& temporary) {
    schema = StoreSchema(connection, temporary);
    // Without a schema nothing is written; the rights check names the search path.
    if (schema.empty() || temporary)
        return Common::String();
    if (!copied)
        AwaitUncommittedCatalogChanges(connection, schema);
    LayoutScratch scratch(connection, database);
    // What the run's set-up makes: the default store.
    const LaidLayout& made = scratch.Layout(true, {""});
    SchemaDescription objects = DescribeSchema(connection, schema);
    LeaveOutEquipment(objects, made.Objects);
    // What the run's relational cores make in this schema is theirs: the relational checks
    // judge their tables' columns, and each of the cores' transactions compares what the
    // database changed with what its statements wrote.
    std::set<std::string> theirs;
    for (const RelationalObjects& core : relational)
        if (core.Identity == database && core.Schema == schema)
            theirs.insert(core.Keys.begin(), core.Keys.end());
    for (auto object = objects.begin(); object != objects.end();) {
        if (made.Objects.count(object->first) == 0 && theirs.count(object->first) != 0)
            object = objects.erase(object);
        else
            ++object;
    }
    std::vector<std::string> prefixes = PostgresStorePrefixes(objects);
    if (copied && std::find(prefixes.begin(), prefixes.end(), "") == prefixes.end())
        prefixes.insert(prefixes.begin(), "");
    std::set<std::string> names(made.Relations.begin(), made.Relations.end());
    // After the copy, a schema without any of the store's objects is no longer the one the copy
    // wrote: the store's objects were dropped, or the search path now names another schema first.
    if (copied && objects.empty())
        return u"it holds none of the store's objects, which the copy wrote: they were dropped, "
               u"or the search path names another schema first now";
    if (!objects.empty() || copied) {
        // The set-up makes its objects in steps, each in a transaction of its own, the "Info"
        // table and its rows first, and makes what is missing when it runs again: a store whose
        // set-up was cut short (a crash, a server stopped) lacks a part of its layout and is
        // still its own.
        const bool labelled = copied || objects.count("table info") != 0;
        const LaidLayout& expected = scratch.Layout(labelled, prefixes);
        names.insert(expected.Relations.begin(), expected.Relations.end());
        const Common::String difference =
            LayoutDifference(objects, expected.Objects, labelled && !copied);
        if (!difference.empty())
            return difference;
    }
    // The set-up writes its "Info" rows with the table, and nothing writes them later: another
    // row, another version or protocol is another program's (or a newer tool's).
    if (objects.count("table info") != 0) {
        ExecuteSql(connection, "SET LOCAL search_path TO " + QuotedIdentifier(schema));
        std::vector<std::string> rows;
        for (const std::vector<std::string>& row : ReadRows(connection, InfoRowsQuery, 1))
            rows.push_back(row.front());
        if (rows != made.InfoRows) {
            std::vector<Common::String> items;
            for (const std::string& row : made.InfoRows)
                items.push_back(Common::FromUtf8(row));
            return Common::FormatPlaceholders(
                u"its \"Info\" table holds other rows than a store's, which holds {0} and no other",
                ItemList(items));
        }
    }
    // The relations the run's set-up makes, the default store's beside those the schema holds,
    // as other schemas hold them.
    std::string named;
    for (const std::string& name : names)
        named += (named.empty() ? "'" : ", '") + QuoteSqlText(name) + "'";
    std::string excluded = "'" + QuoteSqlText(schema) + "'";
    for (const std::string& laid : scratch.Laid())
        excluded += ", '" + QuoteSqlText(laid) + "'";
    const auto taken = ReadRows(
        connection,
        "SELECT n.nspname || '.' || c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
        "c.relnamespace WHERE n.nspname NOT IN (" + excluded +
            ", 'pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%' AND NOT "
            "pg_is_other_temp_schema(n.oid) AND c.relname::text IN (" + named +
            ") AND c.relname NOT IN (SELECT c.relname FROM pg_class c JOIN pg_namespace n ON "
            "n.oid = c.relnamespace WHERE n.nspname = '" + QuoteSqlText(schema) + "') ORDER BY 1",
        1);
    if (!taken.empty()) {
        std::vector<Common::String> items;
        for (const std::vector<std::string>& row : taken)
            items.push_back(Quoted(row.front()));
        return Common::FormatPlaceholders(
            u"another schema holds {0}, named as what the store's set-up makes, which the "
            u"set-up would take for the store's own and write",
            ItemList(items));
    }
    return Common::String();
}

}  // namespace

Common::String CheckTargetOwnership(const ConnectionStringValue& connection) {
    // The SQLite files the target writes, by device and inode, each with its cores.
    std::map<std::pair<dev_t, ino_t>, std::vector<ConnectionStringValue>> files;
    // What each file held when judged, for its opening to compare (NoteJudgedSchema).
    Data::Sqlite::ForgetJudgedSchemas();
    for (ConnectionStringValue& store : StoreConnections(connection)) {
        if (!IsSqliteFileProtocol(store.GetProtocol()))
            continue;
        // The file SQLite opens for the name, whatever spelling (a "file:" name) the text uses.
        const std::string path = SqliteFileOf(store).Path;
        struct stat status {};
        // An empty file is a new one, unless a journal file beside it holds writes to recover
        // or another program's committed writes.
        if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            (status.st_size == 0 && Data::Sqlite::FindUnfinishedWrites(path).empty() &&
             !Data::Sqlite::HasLiveWal(path))) {
            if (!path.empty())
                Data::Sqlite::NoteJudgedSchema(path, {});
            continue;
        }
        files[{status.st_dev, status.st_ino}].push_back(std::move(store));
    }
    for (const auto& [identity, cores] : files) {
        const ConnectionStringValue& first = cores.front();
        const auto refuse = [&](const Common::String& reason) {
            return Common::FormatPlaceholders(
                u"Target database '{0}' is not a store of this tool: {1}. A copy writes only into "
                u"a new or empty file or into a store of its own.",
                first.GetLocation(), reason);
        };
        // Read as the store's opening would find it, without changing it or its journal files.
        Data::Sqlite::ExistingFileFailure failure;
        const std::unique_ptr<Data::Sqlite::ExistingFile> file = Data::Sqlite::OpenExistingFile(
            SqliteFileOf(first).Path, Data::Sqlite::ExistingFileReading::Recovered, failure);
        if (!file && failure.NoPrivateCopy)
            return Common::FormatPlaceholders(
                u"Target database '{0}' cannot be judged: {1}.", first.GetLocation(),
                Common::FromUtf8(failure.Message));
        // Noted before it is judged: a change between the two is found by the opening.
        std::vector<std::string> rows;
        if (file && Data::Sqlite::ReadJudgedRows(file->Handle(), rows))
            Data::Sqlite::NoteJudgedSchema(SqliteFileOf(first).Path, std::move(rows));
        std::vector<SchemaObject> objects;
        std::string unreadable = failure.Message;
        if (file && !ReadSchema(file->Handle(), objects, unreadable) && unreadable.empty())
            unreadable = "it cannot be read";
        if (!file || !unreadable.empty())
            return refuse(Common::FormatPlaceholders(u"its schema cannot be read ({0})",
                                                     Common::FromUtf8(unreadable)));
        // A relational core's file holds what its scripts make and its configuration maps.
        std::set<std::string> relational;
        bool anyRelational = false;
        for (const ConnectionStringValue& core : cores) {
            if (!IsRelSqliteConnectionString(core.GetProtocol()))
                continue;
            anyRelational = true;
            const RelationalDryRun run = DryRunRelationalCore(core, Common::String());
            if (!run.Refusal.empty())
                return run.Refusal;
            relational.insert(run.ScriptObjects.begin(), run.ScriptObjects.end());
            AddMappedTables(core, relational);
        }
        Common::String reason;
        if (anyRelational) {
            std::vector<const SchemaObject*> foreign;
            for (const SchemaObject& object : objects)
                if (relational.count(Common::LowerNarrow(object.Name)) == 0)
                    foreign.push_back(&object);
            if (!foreign.empty())
                reason = ForeignObjects(foreign);
        } else {
            reason = TupleStoreMismatch(file->Handle(), objects);
        }
        if (reason.empty())
            continue;
        if (!file->UnfinishedWrites().empty())
            return refuse(Common::FormatPlaceholders(
                u"it holds unfinished writes of another program ('{0}')",
                Common::FromUtf8(file->UnfinishedWrites())));
        return refuse(reason);
    }
    return Common::String();
}

namespace {

// The line of the first PostgreSQL tuple store of the target whose schema is not (copied false)
// or no longer (copied true) the run's; empty when none.
Common::String JudgePostgresTargets(const ConnectionStringValue& target, bool copied) {
    // What the target's relational cores make, asked once for all its PostgreSQL stores.
    std::optional<std::vector<RelationalObjects>> relational;
    for (const ConnectionStringValue& store : StoreConnections(target)) {
        if (!IsPostgreSqlConnectionString(store.GetProtocol()))
            continue;
        Data::PostgreSQL::Database database(store.GetLocation(), store.GetParameters());
        const std::unique_ptr<Data::Connection> connection = database.Connect();
        std::string schema;
        bool temporary = false;
        Common::String reason;
        std::optional<Common::String> unjudged;
        // Asked outside the transaction: a question the server refuses would end it.
        const std::string identity = Data::PostgreSQL::RunningDatabaseIdentity(*connection);
        // A pooler that keeps no transaction refuses the judgement's, as it would the hold's.
        try {
            ExecuteSql(*connection, "BEGIN");
        } catch (const Common::Error&) {
            connection->Close();
            return PoolerLine(store.GetHiddenText());
        }
        if (!relational)
            relational = RelationalObjectsOf(target);
        std::vector<std::vector<std::string>> triggers;
        try {
            // Before anything is made (the schema's probe, the scratch layouts): they would fire
            // the event triggers too.
            triggers = ReadRows(*connection, FiringEventTriggersQuery, 2);
            if (triggers.empty())
                reason = PostgresStoreMismatch(*connection, identity, copied, *relational,
                                               schema, temporary);
        } catch (const Common::Error& error) {
            unjudged = InnermostLine(error);
        }
        ExecuteSqlIgnoringErrors(*connection, "ROLLBACK");
        connection->Close();
        if (unjudged)
            return Common::FormatPlaceholders(
                copied ? u"Target database '{0}' could not be judged again after the copy, for a "
                         u"change another program made meanwhile: reading its schema failed ({1})."
                       : u"Target database '{0}' cannot be judged: reading its schema failed ({1}). "
                         u"Nothing was written.",
                store.GetLocation(), *unjudged);
        Common::String why;
        if (!triggers.empty()) {
            std::vector<Common::String> items;
            for (const std::vector<std::string>& row : triggers)
                items.push_back(Quoted(row[0]) + u" (on " + Common::FromUtf8(row[1]) + u")");
            why = Common::FormatPlaceholders(
                u"it holds event triggers ({0}), which fire on the statements of the store's "
                u"set-up and could change or drop what it makes",
                ItemList(items));
        } else if (!reason.empty()) {
            why = Common::FormatPlaceholders(u"in schema '{0}', {1}", Common::FromUtf8(schema),
                                             reason);
        }
        if (copied) {
            if (!why.empty())
                return Common::FormatPlaceholders(
                    u"Target database '{0}' was changed by another program during the copy: {1}. "
                    u"What the store gives back may not be what was copied.",
                    store.GetLocation(), why);
            continue;
        }
        if (!triggers.empty())
            return Common::FormatPlaceholders(
                u"Target database '{0}' is not a store of this tool: {1}. A copy writes only into "
                u"a database whose event triggers are disabled or an extension's.",
                store.GetLocation(), why);
        if (temporary)
            return Common::FormatPlaceholders(
                u"Target database '{0}' cannot be written: the first schema of its search_path is "
                u"the session's temporary schema (pg_temp), where the store would make its tables "
                u"and functions for one session only, gone when it ends. Name a schema that keeps "
                u"them first in the search_path. Nothing was written.",
                store.GetLocation());
        if (!why.empty())
            return Common::FormatPlaceholders(
                u"Target database '{0}' is not a store of this tool: {1}. A copy writes only into "
                u"a database whose schema is new or empty or holds a store of its own.",
                store.GetLocation(), why);
    }
    return Common::String();
}

}  // namespace

Common::String CheckPostgresTargetOwnership(const ConnectionStringValue& connection) {
    return JudgePostgresTargets(connection, false);
}

Common::String CheckPostgresTargetUnchanged(const ConnectionStringValue& connection) {
    try {
        return JudgePostgresTargets(connection, true);
    } catch (const Common::Error& error) {
        return Common::FormatPlaceholders(
            u"Target database '{0}' could not be judged again after the copy, for a change "
            u"another program made meanwhile: {1}.",
            connection.GetLocation(), InnermostLine(error));
    }
}

Common::String DescribeFailedSetUp(const ConnectionStringValue& connection,
                                   const Common::Error& error) {
    Common::Error refusal;
    for (Common::Error link = error; !link.IsSuccess(); link = link.GetSubError())
        if (link.GetCode() == CMSDB::PostgreSQL::ErrorCode::QueryFailed)
            refusal = link;
    if (refusal.IsSuccess())
        return Common::String();
    for (const ConnectionStringValue& store : StoreConnections(connection)) {
        if (!IsPostgreSqlConnectionString(store.GetProtocol()))
            continue;
        Common::String cause = InnermostLine(refusal);
        while (!cause.empty() && (cause.back() == u' ' || cause.back() == u'.'))
            cause.pop_back();
        // What the set-up's committed steps left: the store's own objects, by their exact
        // definition, that the schema holds now.
        std::string schema;
        std::vector<std::string> left;
        try {
            const Common::Error failed =
                ReadInRolledBackTransaction(store, [&](Data::Connection& session) {
                    bool temporary = false;
                    schema = StoreSchema(session, temporary);
                    const SchemaDescription made =
                        LaidOut(session, ScratchName(session, "_default"), true, {""});
                    for (const auto& [key, lines] : DescribeSchema(session, schema)) {
                        const auto own = made.find(key);
                        if (own != made.end() && own->second == lines)
                            left.push_back(key);
                    }
                });
            if (!failed.IsSuccess()) {
                left.clear();
                schema.clear();
            }
        } catch (const Common::Error&) {
            schema.clear();
        }
        const Common::String remains =
            schema.empty() ? Common::String(u"what its steps committed before the failure stays")
            : left.empty()
                ? Common::FormatPlaceholders(u"schema '{0}' holds none of the store's objects",
                                             Common::FromUtf8(schema))
                : Common::FormatPlaceholders(
                      u"what its steps committed before the failure stays: schema '{0}' holds "
                      u"{1} of the store's objects ({2})",
                      std::vector<Common::String>{Common::FromUtf8(schema),
                                                  Common::FromUtf8(std::to_string(left.size())),
                                                  QuotedKeys(left)});
        return Common::FormatPlaceholders(
            u"Setting up the store in target database '{0}' failed: the server refused a step "
            u"({1}), because another program changed the database during the run or a core's "
            u"configuration names what its database does not hold; nothing was copied, and {2}. "
            u"Run the copy again once that is mended.",
            std::vector<Common::String>{store.GetLocation(), cause, remains});
    }
    return Common::String();
}

}  // namespace Dml::Migration

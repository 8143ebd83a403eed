#include "migration/copy/judgement/postgres_target.h"

#include "common/format.h"
#include "common/text_utils.h"
#include "db/data_connection.h"
#include "db/data_errors.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/pg_database.h"
#include "db/service_table.h"
#include "dml/api/connection_parameters.h"
#include "dml/relational/table_schemas.h"
#include "dml/tuple_store/pg_configuration.h"
#include "dml/tuples/store_names.h"
#include "migration/copy/judgement/object_lists.h"
#include "migration/copy/judgement/relational_checks.h"
#include "migration/copy/judgement/store_checks.h"
#include "migration/copy/judgement/target_holds.h"
#include "migration/copy/store_files.h"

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

using Detail::ItemList;
using Detail::Quoted;

// What a PostgreSQL store's set-up writes into its schema, described for comparison: one line
// per trait of each object, keyed by the object ("table normtuple", "function
// create_table_if_not_exists"), every name as the schema's own search path shows it (so that
// two schemas of one layout describe alike). Relations with their kind, persistence, row
// security, type and inheritance; each column (by position) with its type, NOT NULL, default,
// identity, generation and collation; constraints, and those of other tables that refer to
// them; indexes (columns, method, uniqueness, predicate, validity; not their storage
// parameters, which, like a table's, are an administrator's tuning); triggers and rules with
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
SELECT key, 'index ' || CASE WHEN i.reloptions IS NULL
                              THEN pg_get_indexdef(x.indexrelid, 0, true)
                              ELSE regexp_replace(pg_get_indexdef(x.indexrelid, 0, true),
                                     ' WITH [(]([^()'']|''([^'']|'''')*'')*[)]', '') END
         || CASE WHEN x.indisvalid THEN '' ELSE ' invalid' END
  FROM rel JOIN pg_index x ON x.indrelid = rel.oid JOIN pg_class i ON i.oid = x.indexrelid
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

// The relations of the search path's first schema (keyed as DescribeSchemaQuery keys them) whose
// triggers, rules, policies or indexes have catalog rows written by a transaction numbered {0}
// or later: those a statement of this transaction made, replaced or altered since it got that
// number, also where the result describes as before (a trigger dropped and made anew). The
// relations' and functions' own rows are not asked: a grant rewrites them.
constexpr const char* TouchedObjectsQuery = R"SQL(
WITH rel AS (
  SELECT c.oid, CASE c.relkind WHEN 'v' THEN 'view ' WHEN 'm' THEN 'materialized view '
           WHEN 'f' THEN 'foreign table ' WHEN 'S' THEN 'sequence ' ELSE 'table ' END
         || c.relname AS key
  FROM pg_class c
  WHERE c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())
    AND c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S')),
written(key, xid) AS (
  SELECT key, g.xmin FROM rel JOIN pg_trigger g ON g.tgrelid = rel.oid
  UNION ALL SELECT key, w.xmin FROM rel JOIN pg_rewrite w ON w.ev_class = rel.oid
  UNION ALL SELECT key, y.xmin FROM rel JOIN pg_policy y ON y.polrelid = rel.oid
  UNION ALL SELECT key, i.xmin FROM rel JOIN pg_index x ON x.indrelid = rel.oid
    JOIN pg_class i ON i.oid = x.indexrelid)
SELECT DISTINCT key FROM written WHERE xid::text::bigint >= {0}
)SQL";

// The event triggers of the database that the judgement holds against it (FiringEventTriggers):
// those of an extension are its equipment, left out as the description leaves out its objects.
// An event trigger fires on every statement of its event, in any schema and transaction: on the
// store's set-up and on the check's own scratch layout alike.
constexpr const char* NotAnExtensionsEventTrigger =
    "NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_event_trigger'::regclass AND "
    "d.objid = e.oid AND d.deptype = 'e')";

// Each object of the schema with the lines that describe it (DescribeSchemaQuery).
using SchemaDescription = std::map<std::string, std::multiset<std::string>>;

SchemaDescription DescribeSchema(Data::Connection& connection, const std::string& schema) {
    ExecuteSql(connection, "SET LOCAL search_path TO " + QuoteSqlIdentifier(schema));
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

// The name a definition line gives after its keyword ("index CREATE UNIQUE INDEX x ON ...":
// "x" after "INDEX "); empty when it has none there.
std::string NameAfter(const std::string& line, const std::string& keyword) {
    const size_t at = line.find(keyword);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + keyword.size();
    return line.substr(start, line.find(' ', start) - start);
}

// What makes one object of the schema other than the store's own, and how to undo it, for a
// line: a trait added to a store's table (an index, a trigger, a rule, a policy) is named with
// the statement that drops it; a table made UNLOGGED is to be set LOGGED again; an object no
// store makes is to be dropped or moved to another schema; any other change is named by the
// first trait that differs. expected is null for an object no store makes.
Common::String DifferenceRemedy(const std::string& key, const std::multiset<std::string>& lines,
                                const std::multiset<std::string>* expected) {
    const size_t space = key.rfind(' ');
    const Common::String name = Quoted(key.substr(space + 1));
    const Common::String kind = Common::FromUtf8(key.substr(0, space));
    if (!expected)
        return Common::FormatPlaceholders(u"drop {0} {1} or move it to another schema", kind,
                                          name);
    std::vector<std::string> added;
    std::set_difference(lines.begin(), lines.end(), expected->begin(), expected->end(),
                        std::back_inserter(added));
    std::vector<std::string> lacking;
    std::set_difference(expected->begin(), expected->end(), lines.begin(), lines.end(),
                        std::back_inserter(lacking));
    std::vector<Common::String> remedies;
    for (const std::string& line : added) {
        static const std::pair<const char*, const char*> Traits[] = {
            {"index ", "INDEX "}, {"trigger ", "TRIGGER "}, {"rule ", "RULE "}, {"policy ", "policy "}};
        for (const auto& entry : Traits) {
            const char* const trait = entry.first;
            const char* const keyword = entry.second;
            if (line.rfind(trait, 0) != 0)
                continue;
            const std::string own = NameAfter(line, keyword);
            // A trait of the store's own name that was changed is told below, as a change.
            const bool changed = std::any_of(lacking.begin(), lacking.end(), [&](const auto& mine) {
                return mine.rfind(trait, 0) == 0 && NameAfter(mine, keyword) == own;
            });
            if (!own.empty() && !changed)
                remedies.push_back(Common::FormatPlaceholders(
                    u"{0} {1} of {2} {3} is none of the store's: drop {0} {1}",
                    Common::FromUtf8(std::string(trait).substr(0, std::strlen(trait) - 1)),
                    Quoted(own), kind, name));
        }
        // "kind <relkind><persistence>": 'u' is an unlogged table.
        if (line.rfind("kind ", 0) == 0 && line.size() > 6 && line[6] == 'u')
            remedies.push_back(Common::FormatPlaceholders(
                u"{0} {1} is UNLOGGED, a store's tables are not: set it LOGGED again (ALTER TABLE "
                u"{2} SET LOGGED)",
                kind, name, Common::FromUtf8(QuoteSqlIdentifier(key.substr(space + 1)))));
    }
    if (!remedies.empty()) {
        Common::String text;
        for (const Common::String& remedy : remedies)
            text += (text.empty() ? u"" : u"; ") + remedy;
        return text;
    }
    return Common::FormatPlaceholders(
        u"{0} {1} differs from the store's ({2}): undo that change or move {1} to another schema",
        kind, name,
        Common::FromUtf8(!added.empty() ? "it has '" + added.front() + "'"
                                        : "it lacks '" + lacking.front() + "'"));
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
    if (!foreign.empty()) {
        // The remedy of each object named, at most the first three.
        Common::String remedies;
        for (size_t index = 0; index < foreign.size() && index < 3; ++index) {
            const auto made = expected.find(foreign[index]);
            remedies += (remedies.empty() ? u"" : u"; ") +
                        DifferenceRemedy(foreign[index], objects.at(foreign[index]),
                                         made == expected.end() ? nullptr : &made->second);
        }
        return Common::FormatPlaceholders(
            u"it holds objects that no store makes or that differ from a store's own ({0}): {1}",
            QuotedKeys(foreign), remedies);
    }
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
    ExecuteSql(connection, "CREATE SCHEMA " + QuoteSqlIdentifier(name));
    ExecuteSql(connection, "SET LOCAL search_path TO " + QuoteSqlIdentifier(name));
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

// What a "rel-postgres" core of the target makes where it writes: its database (by running
// identity), the schema where the server makes a relation no schema names (as StoreSchema finds
// it), where its mapped tables are (their DescribeSchema keys), and, by schema, the objects
// (DescribeSchema's keys) its scripts make or change, each with the script that does.
struct RelationalObjects {
    Common::String Location;
    std::string Identity;
    std::string Schema;
    std::set<std::string> Mapped;
    std::map<std::string, std::map<std::string, std::string>> Scripted;
};

// The schemas of the database a script may write (not the catalog's, the server's own or the
// checks' scratch schemas).
std::vector<std::string> UserSchemas(Data::Connection& session) {
    std::vector<std::string> schemas;
    for (const std::vector<std::string>& row :
         ReadRows(session,
                  "SELECT nspname FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' AND "
                  "nspname <> 'information_schema' AND nspname NOT LIKE 'merrowick\\_layout\\_%' "
                  "ORDER BY 1",
                  1))
        schemas.push_back(row.front());
    return schemas;
}

// Runs the core's scripts one at a time in the session's transaction, with the session's own
// search path, and notes in made, by schema, each object (DescribeSchema's key) a script makes
// anew or changes, with that script's path. A script that fails is undone and the next runs:
// what it made is not noted.
void ObserveScripts(const ConnectionStringValue& core, const CoreScripts& scripts,
                    Data::Connection& session,
                    std::map<std::string, std::map<std::string, std::string>>& made) {
    const std::string path =
        ReadRows(session, "SELECT current_setting('search_path')", 1).front().front();
    // The transaction's number (its low 32 bits, as a row's xmin holds it): what its statements
    // write carries it or a later one.
    const std::string xid =
        ReadRows(session, "SELECT (pg_current_xact_id()::text::bigint % 4294967296)::text", 1)
            .front()
            .front();
    std::map<std::string, std::set<std::string>> touched;
    const auto describe = [&] {
        std::map<std::string, SchemaDescription> described;
        for (const std::string& schema : UserSchemas(session)) {
            described[schema] = DescribeSchema(session, schema);
            std::string query = TouchedObjectsQuery;
            query.replace(query.find("{0}"), 3, xid);
            for (const std::vector<std::string>& row : ReadRows(session, query, 1))
                touched[schema].insert(row.front());
        }
        ExecuteSql(session, "SELECT set_config('search_path', '" + QuoteSqlText(path) +
                                "', true)");
        return described;
    };
    std::map<std::string, SchemaDescription> seen = describe();
    // What was written before the scripts ran (the schema's probe) is not theirs.
    const std::map<std::string, std::set<std::string>> before = touched;
    for (const auto& script : scripts.Texts) {
        ExecuteSql(session, "SAVEPOINT merrowick_script");
        if (!RunCoreScripts(core, CoreScripts{{}, {script}}, session).empty()) {
            ExecuteSql(session, "ROLLBACK TO SAVEPOINT merrowick_script");
            continue;
        }
        ExecuteSql(session, "RELEASE SAVEPOINT merrowick_script");
        std::map<std::string, SchemaDescription> now = describe();
        for (const auto& [schema, objects] : now)
            for (const auto& [key, lines] : objects) {
                const auto was = seen[schema].find(key);
                const auto earlier = before.find(schema);
                if (was == seen[schema].end() || was->second != lines ||
                    (touched[schema].count(key) != 0 &&
                     (earlier == before.end() || earlier->second.count(key) == 0)))
                    made[schema].emplace(key, script.first);
            }
        seen = std::move(now);
    }
}

// What each "rel-postgres" core of the target makes, observed where its scripts really write:
// its scripts are run, as the store's opening runs them (its session's own settings and search
// path), in a transaction that is rolled back, and the catalog of every schema is compared
// before and after each script, so that any spelling of a name counts. Twice: on the database as
// it is (what the scripts change of what is there, the store's own objects included), and with
// each schema set aside for an empty one of its name (where they can be renamed), so that what
// they make only where it is missing is seen on a rerun too, the database's event triggers off
// (TurnOffEventTriggers). Beside them, a table for each mapped one. A core whose server cannot
// be asked, or whose event triggers the role may not turn off, makes nothing that is left out.
std::vector<RelationalObjects> RelationalObjectsOf(const ConnectionStringValue& target) {
    std::vector<RelationalObjects> cores;
    for (const auto& store : StoreConnectionsWithHomes(target)) {
        // Named, not bound: the reading below captures them.
        const ConnectionStringValue& core = store.first;
        const Common::String& home = store.second;
        if (!IsRelPostgresConnectionString(core.GetProtocol()))
            continue;
        RelationalObjects made;
        made.Location = core.GetLocation();
        const CoreScripts scripts = ReadCoreScripts(core, home);
        // A step that fails leaves what the steps before it found.
        try {
            ReadInRolledBackTransaction(core, [&](Data::Connection& session) {
                // An event trigger the role may not turn off refused the core's dry run; one
                // made since leaves the core unobserved.
                if (!TurnOffEventTriggers(core, session).empty())
                    return;
                made.Identity = Data::PostgreSQL::RunningDatabaseIdentity(session);
                bool temporary = false;
                made.Schema = StoreSchema(session, temporary);
                ExecuteSql(session, "SAVEPOINT merrowick_observed");
                ObserveScripts(core, scripts, session, made.Scripted);
                ExecuteSql(session, "ROLLBACK TO SAVEPOINT merrowick_observed");
                const std::vector<std::string> schemas = UserSchemas(session);
                for (size_t at = 0; at < schemas.size(); ++at) {
                    ExecuteSql(session, "SAVEPOINT merrowick_aside");
                    try {
                        ExecuteSql(session, "ALTER SCHEMA " + QuoteSqlIdentifier(schemas[at]) +
                                                " RENAME TO " +
                                                QuoteSqlIdentifier(ScratchName(
                                                    session, "_aside_" + std::to_string(at))) +
                                                "; CREATE SCHEMA " +
                                                QuoteSqlIdentifier(schemas[at]));
                        ExecuteSql(session, "RELEASE SAVEPOINT merrowick_aside");
                    } catch (const Common::Error&) {
                        ExecuteSql(session, "ROLLBACK TO SAVEPOINT merrowick_aside");
                    }
                }
                ObserveScripts(core, scripts, session, made.Scripted);
            });
        } catch (const Common::Error&) {
            continue;
        }
        std::set<std::string> tables;
        AddMappedTables(core, tables);
        for (const std::string& table : tables)
            made.Mapped.insert("table " + table);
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
// functions would take for the store's own. Only what was committed is judged, before the copy
// as after it: another session's change not committed yet is not waited for (see
// JudgePostgresStores). Before the copy (copied false) a part of the layout is the store of a
// set-up cut short; after the copy, the set-up has run, so the schema must hold the whole layout
// of the default store and of each store it holds. What the
// run's relational cores make in the schema (relational) is left out. Empty when
// the store may be written (or is still the tool's); temporary set (and nothing judged) when the
// schema is the session's temporary one. Of a source's store (use Source) only what the cores'
// scripts change of the store's own objects is judged: its opening runs them and the set-up
// alike, and what else the schema holds is read, never written.
Common::String PostgresStoreMismatch(Data::Connection& connection, const std::string& database,
                                     StoreUse use, bool copied,
                                     const std::vector<RelationalObjects>& relational,
                                     std::string& schema, bool& temporary, bool& byScript) {
    byScript = false;
    schema = StoreSchema(connection, temporary);
    // Without a schema nothing is written; the rights check names the search path.
    if (schema.empty() || temporary)
        return Common::String();
    // The search path as the session has it, and the first schema after the store's on it that
    // holds a store's "Info" table (the descriptions below set the path for their reading).
    const std::vector<std::string> path =
        ReadRows(connection,
                 "SELECT current_setting('search_path'), coalesce((SELECT s.name FROM "
                 "unnest(current_schemas(false)) WITH ORDINALITY AS s(name, at) WHERE s.name <> "
                 "current_schema() AND to_regclass(quote_ident(s.name) || '.info') IS NOT NULL "
                 "ORDER BY s.at LIMIT 1), '')",
                 2)
            .front();
    LayoutScratch scratch(connection, database);
    // What the run's set-up makes: the default store.
    const LaidLayout& made = scratch.Layout(true, {""});
    SchemaDescription objects = DescribeSchema(connection, schema);
    LeaveOutEquipment(objects, made.Objects);
    // What the run's relational cores make in this schema is theirs: the relational checks
    // judge their tables' columns, and each of the cores' transactions compares what the
    // database changed with what its statements wrote.
    std::set<std::string> theirs;
    // What the cores' scripts make or change here, each with its core and script.
    std::map<std::string, std::pair<Common::String, std::string>> scripted;
    for (const RelationalObjects& core : relational) {
        if (core.Identity != database)
            continue;
        if (core.Schema == schema)
            theirs.insert(core.Mapped.begin(), core.Mapped.end());
        if (const auto found = core.Scripted.find(schema); found != core.Scripted.end())
            for (const auto& [key, script] : found->second) {
                theirs.insert(key);
                scripted.emplace(key, std::make_pair(core.Location, script));
            }
    }
    // The line of the store's own objects (as the layout has them) that a core's script makes
    // or changes: the store must keep them as its set-up makes them.
    const auto changedByScript = [&](const SchemaDescription& layout,
                                     const SchemaDescription& found) {
        std::vector<std::string> keys;
        const std::pair<Common::String, std::string>* first = nullptr;
        for (const auto& [key, by] : scripted) {
            const auto own = layout.find(key);
            if (own == layout.end())
                continue;
            const auto there = found.find(key);
            if (!copied || there == found.end() || there->second != own->second) {
                keys.push_back(key);
                first = first != nullptr ? first : &by;
            }
        }
        if (first == nullptr)
            return Common::String();
        byScript = true;
        return Common::FormatPlaceholders(
            u"the configuration's own script '{0}' of relational core '{1}' changes {2}, which the "
            u"store's set-up makes and the store keeps only as the set-up makes it",
            std::vector<Common::String>{Common::FromUtf8(first->second), first->first,
                                        QuotedKeys(keys)});
    };
    if (Common::String line = changedByScript(made.Objects, objects); !line.empty())
        return line;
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
        if (Common::String line = changedByScript(expected.Objects, objects); !line.empty())
            return line;
        if (use == StoreUse::Target) {
            const Common::String difference =
                LayoutDifference(objects, expected.Objects, labelled && !copied);
            // A schema that holds none of a store's objects is the store's only because the
            // search path names it first (a reporting schema's views, another program's
            // tables): the remedy is the search path's, never a change to what it holds.
            const bool noneOfAStores =
                std::none_of(objects.begin(), objects.end(), [&](const auto& object) {
                    return expected.Objects.count(object.first) != 0;
                });
            if (!difference.empty() && noneOfAStores && !copied) {
                std::vector<std::string> keys;
                for (const auto& object : objects)
                    keys.push_back(object.first);
                const Common::String shadowed = Common::FromUtf8(path[1]);
                return Common::FormatPlaceholders(
                    shadowed.empty()
                        ? u"the first schema of the search_path ('{0}'), it holds objects that no "
                          u"store makes ({1}) and none of a store's, beside which the set-up "
                          u"would make a new store: name a schema that is new or empty first in "
                          u"the search_path (the role's, the database's, or "
                          u"'#options=-csearch_path=<schema>' in the target)"
                        : u"the first schema of the search_path ('{0}'), it holds objects that no "
                          u"store makes ({1}) and none of a store's, beside which the set-up "
                          u"would make a new store; the store in schema '{2}' comes after it on "
                          u"the search_path: name '{2}' first in the search_path (the role's, the "
                          u"database's, or '#options=-csearch_path={2}' in the target)",
                    Common::FromUtf8(path[0]), QuotedKeys(keys), shadowed);
            }
            if (!difference.empty())
                return difference;
        }
    }
    if (use == StoreUse::Source)
        return Common::String();
    // The set-up writes its "Info" rows with the table, and nothing writes them later: another
    // row, another version or protocol is another program's (or a newer tool's).
    if (objects.count("table info") != 0) {
        ExecuteSql(connection, "SET LOCAL search_path TO " + QuoteSqlIdentifier(schema));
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

std::mutex JudgementSeamLock;  // guards JudgementSeam
std::function<void(bool copied)> JudgementSeam;

void AtJudgementSeam(bool copied) {
    std::function<void(bool)> seam;
    {
        const std::lock_guard<std::mutex> hold(JudgementSeamLock);
        seam = JudgementSeam;
    }
    if (seam)
        seam(copied);
}

// The line of a judgement after the copy that a limit of the server's ended (statement_timeout,
// lock_timeout, an operator's cancel): nothing is known to have changed.
Common::String DescribeLimitAfterCopy(const Common::String& location, const Common::Error& limit) {
    const Common::ErrorInfo* record = limit.GetInfo();
    const bool requested =
        record && record->Ops->GetNumberParameter(record, Data::ServerLimitRequested) == 1;
    return Common::FormatPlaceholders(
        requested ? u"Target database '{0}' could not be judged again after the copy: {1} What "
                    u"was copied stays; run the copy again to judge it."
                  : u"Target database '{0}' could not be judged again after the copy: {1} What "
                    u"was copied stays; run the copy again with a longer limit, or none.",
        location, limit.GetMessage());
}

// The line of the first PostgreSQL tuple store of the target whose schema is not (copied false)
// or no longer (copied true) the run's; empty when none.
// Neither judgement waits for another session's change that is not committed yet (a table being
// made, a trigger, index or column being changed, another session's temporary tables, a lock
// taken with LOCK TABLE): each judges what was committed when it reads. A change not committed
// before the copy is either undone, or committed while the copy writes and seen by the judgement
// after it, or it holds a lock on a store's table that the copy's writes wait for as they wait
// for any other program's lock, until it is committed or undone: a timer of the judgement's own
// would turn a working server's ordinary lock into a refusal. The catalog reads that describe a
// view or an index take the lock a reading of its tables takes, and so wait, as the writers do,
// for another session's exclusive lock on them, with no bound but the server's own
// (lock_timeout, statement_timeout), which meets the writers alike, and under the writers'
// liveness rules: the judgement's session is such a link, which also says within about a second
// (LockWaitToldMs) which session's lock it waits for.
// A source's stores (use Source) are judged before it is opened for what the scripts of its
// relational cores change of a store's own objects, and named as a source.
Common::String JudgePostgresStores(const ConnectionStringValue& target, StoreUse use,
                                    bool copied) {
    const bool source = use == StoreUse::Source;
    // What the target's relational cores make, asked once for all its PostgreSQL stores.
    std::optional<std::vector<RelationalObjects>> relational;
    for (const ConnectionStringValue& store : StoreConnections(target)) {
        if (!IsPostgreSqlConnectionString(store.GetProtocol()))
            continue;
        Data::PostgreSQL::Database database(store.GetLocation(), store.GetParameters());
        database.TellLockWaitsAfter(CMSDB::PostgreSQL::LockWaitToldMs);
        const std::unique_ptr<Data::Connection> connection = database.Connect();
        std::string schema;
        bool temporary = false;
        bool byScript = false;
        Common::String reason;
        std::optional<Common::String> unjudged;
        // The server's limit that ended the reading, when one did.
        Common::Error limit;
        // Asked outside the transaction: a question the server refuses would end it.
        const std::string identity = Data::PostgreSQL::RunningDatabaseIdentity(*connection);
        // A source's store is judged only where a relational core's scripts run in its database:
        // elsewhere nothing asks of it more than reading does (a scratch schema to make).
        if (source) {
            if (!relational)
                relational = RelationalObjectsOf(target);
            if (std::none_of(relational->begin(), relational->end(),
                             [&](const RelationalObjects& core) {
                                 return core.Identity == identity;
                             })) {
                connection->Close();
                continue;
            }
        }
        // A pooler that keeps no transaction refuses the judgement's, as it would the hold's.
        try {
            ExecuteSql(*connection, "BEGIN");
        } catch (const Common::Error&) {
            connection->Close();
            return PoolerLine(store.GetHiddenText());
        }
        if (!relational)
            relational = RelationalObjectsOf(target);
        std::vector<Common::String> triggers;
        try {
            // Before anything is made (the schema's probe, the scratch layouts): they would fire
            // the event triggers too.
            triggers = FiringEventTriggers(*connection, NotAnExtensionsEventTrigger);
            AtJudgementSeam(copied);
            if (triggers.empty())
                reason = PostgresStoreMismatch(*connection, identity, use, copied, *relational,
                                               schema, temporary, byScript);
        } catch (const Common::Error& error) {
            // A lost server is no reading that failed: the caller tells it as such. Its link
            // already tried the server again; a ROLLBACK would try it once more.
            if (CMSDB::PostgreSQL::IsServerLost(error)) {
                connection->Close();
                throw;
            }
            unjudged = InnermostLine(error);
            limit = Data::FindServerLimit(error);
        }
        ExecuteSqlIgnoringErrors(*connection, "ROLLBACK");
        connection->Close();
        if (unjudged && copied && !limit.IsSuccess())
            return DescribeLimitAfterCopy(store.GetLocation(), limit);
        if (unjudged)
            return Common::FormatPlaceholders(
                copied ? u"Target database '{0}' could not be judged again after the copy, for a "
                         u"change another program made meanwhile: reading its schema failed ({1})."
                       : u"{2} database '{0}' cannot be judged: reading its schema failed ({1}). "
                         u"Nothing was written.",
                {store.GetLocation(), *unjudged, source ? u"Source" : u"Target"});
        Common::String why;
        if (!triggers.empty()) {
            why = Common::FormatPlaceholders(
                u"it holds event triggers ({0}), which fire on the statements of the store's "
                u"set-up and could change or drop what it makes",
                ItemList(triggers));
        } else if (!reason.empty()) {
            why = Common::FormatPlaceholders(u"in schema '{0}', {1}", Common::FromUtf8(schema),
                                             reason);
        }
        if (byScript && !why.empty())
            return Common::FormatPlaceholders(
                copied ? u"Target database '{0}' was changed during the copy by its "
                         u"configuration's own script, not by another program: {1}. What the "
                         u"store gives back may not be what was copied. Take the statement out of "
                         u"the script."
                       : u"{2} database '{0}' cannot be {3}: {1}. Take the statement out of the "
                         u"script. Nothing was written.",
                {store.GetLocation(), why, source ? u"Source" : u"Target",
                 source ? u"opened" : u"written"});
        // A source's event triggers and temporary schema are its opening's to meet.
        if (source)
            continue;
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
    return JudgePostgresStores(connection, StoreUse::Target, false);
}

Common::String CheckPostgresSourceScripts(const ConnectionStringValue& connection) {
    return JudgePostgresStores(connection, StoreUse::Source, false);
}

void Detail::SetJudgementSeam(std::function<void(bool copied)> seam) {
    const std::lock_guard<std::mutex> hold(JudgementSeamLock);
    JudgementSeam = std::move(seam);
}

Common::String DescribeLostJudgement(const ConnectionStringValue& connection,
                                     const Common::Error& error, bool copied) {
    return Common::FormatPlaceholders(
        copied ? u"The connection to PostgreSQL target database '{0}' was lost while it was "
                 u"judged again after the copy ({1}); what was copied stays, but whether the "
                 u"target still holds it is unknown. Run the copy again."
               : u"The connection to PostgreSQL target database '{0}' was lost while it was "
                 u"judged before the copy ({1}); nothing was copied. Run the copy again.",
        connection.GetHiddenText(), InnermostLine(error));
}

Common::String DescribeLostScriptTrial(const ConnectionStringValue& connection,
                                       const Common::Error& error) {
    return Common::FormatPlaceholders(
        u"The connection to a PostgreSQL database of '{0}' was lost while the scripts of its "
        u"relational cores were tried before the copy ({1}); nothing was written. Run the copy "
        u"again.",
        connection.GetHiddenLocation(), InnermostLine(error));
}

Common::String CheckPostgresTargetUnchanged(const ConnectionStringValue& connection) {
    try {
        return JudgePostgresStores(connection, StoreUse::Target, true);
    } catch (const Common::Error& error) {
        if (CMSDB::PostgreSQL::IsServerLost(error))
            return DescribeLostJudgement(connection, error, true);
        if (const Common::Error limit = Data::FindServerLimit(error); !limit.IsSuccess())
            return DescribeLimitAfterCopy(connection.GetLocation(), limit);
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
                    LayoutScratch scratch(session, std::string());
                    const SchemaDescription& made = scratch.Layout(true, {""}).Objects;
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

// A table mapped for two classes, by two schemas of one core or by two relational cores
// (CheckTablesMappedOnce): judged by the names before the store is opened (rel-sqlite names of
// one file) and, once it is opened, by what each core's own new session finds a name leads to: a
// rel-sqlite view as the tables it reads; a rel-postgres name as the relations it leads to through
// views, heirs, partitions and foreign tables, followed into the server's other databases
// (FollowPostgresRelations: PostgresTablesLedTo, which the "rel-postgres" trial asks too).
#include "migration/copy/judgement/relational_checks.h"

#include "common/format.h"
#include "common/text_utils.h"
#include "db/data_connection.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/pg_database.h"
#include "db/service_table.h"
#include "db/sqlite/sqlite_facade.h"
#include "dml/api/connection_parameters.h"
#include "dml/dispatch/core_config_reader.h"
#include "migration/copy/judgement/relational_checks_detail.h"
#include "migration/copy/store_files.h"

#include <sqlite3.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Dml::Migration {
namespace {

using Detail::PostgresRelationsLed;
using Detail::OtherDatabaseReader;
using Detail::AllCoresReader;
using Detail::TextLiteralBody;
using Detail::InnermostMessage;
using Detail::CheckTablesMappedOnce;

// The most foreign tables a name is followed through, one leading to the next.
constexpr int MostForeignTablesFollowed = 8;

// Adds to led what the relation start leads to in the session's database (identity: its
// RunningDatabaseIdentity), where start is the SQL giving the relation's catalog number (NULL
// for a name the database lacks, which then stands as missing, "<schema>.<relation>"): the
// relation and every relation whose rows it reads or takes: for a view or a materialized view,
// every relation it reads (through its rewrite rule's dependencies, through views on views), as
// writes into a view go through to them and a materialized view holds their rows; for a table,
// every table inheriting from it or a partition of it, through their own heirs and partitions,
// as a reading of a table reads theirs; for a foreign table of the PostgreSQL wrapper, the
// remote relation it reads and, on a database of the same server (its host the session's
// address, a loopback one or a socket directory, and its port the server's), what that relation
// leads to in turn: in this session for this database, through other (a reading of that
// database) for another, through at most MostForeignTablesFollowed foreign tables (followed:
// the remote relations met so far, each once); of another server, the remote name under the
// server's host and port. A view reading rows through a function that is not the server's own
// (a user's or an extension's, dblink's among them, directly or through an operator) may read
// any table of any database, and a remote database that cannot be read hides what it holds:
// either leaves the words saying so in led.Untold, the first met.
void FollowPostgresRelations(Data::Connection& connection, const std::string& identity,
                             const std::string& start, const std::string& missing, int depth,
                             const OtherDatabaseReader* other, std::set<std::string>& followed,
                             PostgresRelationsLed& led) {
    const std::string reach =
        "WITH RECURSIVE led(relation) AS (SELECT (" + start + ")::oid UNION SELECT "
        "reached.relation FROM led CROSS JOIN LATERAL (SELECT d.refobjid FROM pg_class AS v JOIN "
        "pg_rewrite AS r ON r.ev_class = v.oid JOIN pg_depend AS d ON d.classid = "
        "'pg_rewrite'::regclass AND d.objid = r.oid AND d.refclassid = 'pg_class'::regclass AND "
        "d.refobjid <> v.oid WHERE v.oid = led.relation AND v.relkind IN ('v', 'm') UNION ALL "
        "SELECT i.inhrelid FROM pg_inherits AS i WHERE i.inhparent = led.relation) AS "
        "reached(relation)) ";
    const std::shared_ptr<StringSet> found = ReadStringSet(
        connection,
        reach + "SELECT n.nspname || '.' || c.relname FROM led JOIN pg_class AS c ON c.oid = "
        "led.relation JOIN pg_namespace AS n ON n.oid = c.relnamespace UNION ALL SELECT '" +
        TextLiteralBody(missing) + "' WHERE (" + start + ") IS NULL");
    for (const Common::String& relation : *found)
        led.Relations.insert(identity + "/" + Common::ToUtf8(relation));
    if (led.Untold.empty())
        for (const std::vector<std::string>& row : ReadRows(
                 connection,
                 reach + "SELECT vn.nspname || '.' || v.relname, current_database(), pn.nspname "
                 "|| '.' || p.proname FROM led JOIN pg_class AS v ON v.oid = led.relation AND "
                 "v.relkind IN ('v', 'm') JOIN pg_namespace AS vn ON vn.oid = v.relnamespace "
                 "JOIN pg_rewrite AS r ON r.ev_class = v.oid JOIN pg_depend AS d ON d.classid = "
                 "'pg_rewrite'::regclass AND d.objid = r.oid LEFT JOIN pg_operator AS o ON "
                 "d.refclassid = 'pg_operator'::regclass AND o.oid = d.refobjid JOIN pg_proc AS "
                 "p ON p.oid = CASE WHEN d.refclassid = 'pg_proc'::regclass THEN d.refobjid ELSE "
                 "o.oprcode::oid END JOIN pg_namespace AS pn ON pn.oid = p.pronamespace WHERE "
                 "p.oid >= 16384 ORDER BY 1, 3 LIMIT 1",
                 3))
            led.Untold = Common::FormatPlaceholders(
                u"view '{0}' of database '{1}' reads rows through function '{2}', which is not "
                u"the server's own and may read any table of any database",
                {Common::FromUtf8(row[0]), Common::FromUtf8(row[1]), Common::FromUtf8(row[2])});
    // Each foreign table's remote relation: whether it is on this server, its database, its
    // schema and name, and the foreign table's own. The wrapper's defaults: the foreign table's
    // own schema and name, the session's database, host and port.
    const auto option = [](const std::string& options, const std::string& name) {
        return "(SELECT o.option_value FROM pg_options_to_table(" + options + ") AS o WHERE "
               "o.option_name = '" + name + "')";
    };
    const std::string host = "coalesce(" + option("s.srvoptions", "host") + ", 'localhost')";
    const std::string port = "coalesce(" + option("s.srvoptions", "port") + ", '5432')";
    const std::vector<std::vector<std::string>> remotes = ReadRows(
        connection,
        reach + "SELECT CASE WHEN " + port + " = current_setting('port') AND (" + host +
        " IN ('localhost', '127.0.0.1', '::1', coalesce(host(inet_server_addr()), '')) OR "
        "left(" + host + ", 1) = '/') THEN '' ELSE " + host + " || ':' || " + port + " END, "
        "coalesce(" + option("s.srvoptions", "dbname") + ", current_database()), coalesce(" +
        option("f.ftoptions", "schema_name") + ", n.nspname) || '.' || coalesce(" +
        option("f.ftoptions", "table_name") + ", c.relname), (SELECT format('%I.%I', "
        "n.nspname, c.relname)), current_database(), coalesce(" +
        option("f.ftoptions", "schema_name") + ", n.nspname), coalesce(" +
        option("f.ftoptions", "table_name") + ", c.relname) FROM led JOIN pg_foreign_table AS "
        "f ON f.ftrelid = led.relation JOIN pg_class AS c ON c.oid = f.ftrelid JOIN "
        "pg_namespace AS n ON n.oid = c.relnamespace JOIN pg_foreign_server AS s ON s.oid = "
        "f.ftserver JOIN pg_foreign_data_wrapper AS w ON w.oid = s.srvfdw WHERE w.fdwname = "
        "'postgres_fdw' ORDER BY 2, 3",
        7);
    const std::string server = identity.substr(0, identity.find('/'));
    for (const std::vector<std::string>& remote : remotes) {
        const std::string& elsewhere = remote[0];
        const std::string& database = remote[1];
        const std::string& relation = remote[2];
        if (!elsewhere.empty()) {
            led.Relations.insert(elsewhere + "/" + database + "/" + relation);
            continue;
        }
        const std::string there = server + "/" + database;
        led.Relations.insert(there + "/" + relation);
        if (!followed.insert(there + "/" + relation).second || !led.Untold.empty())
            continue;
        const auto untold = [&](const std::u16string& why) {
            led.Untold = Common::FormatPlaceholders(
                u"foreign table '{0}' of database '{1}' reads table '{2}' of database '{3}', {4}",
                {Common::FromUtf8(remote[3]), Common::FromUtf8(remote[4]),
                 Common::FromUtf8(relation), Common::FromUtf8(database), Common::String(why)});
        };
        if (depth >= MostForeignTablesFollowed) {
            untold(u"through more foreign tables than are followed (" +
                   Common::FromUtf8(std::to_string(MostForeignTablesFollowed)) + u")");
            continue;
        }
        const std::string next = "to_regclass(format('%I.%I', '" + TextLiteralBody(remote[5]) +
                                 "', '" + TextLiteralBody(remote[6]) + "'))";
        if (database == remote[4]) {
            FollowPostgresRelations(connection, identity, next, relation, depth + 1, other,
                                    followed, led);
            continue;
        }
        if (other == nullptr)
            continue;
        const Common::Error failed = (*other)(database, [&](Data::Connection& session) {
            FollowPostgresRelations(session, there, next, relation, depth + 1, other, followed,
                                    led);
        });
        // A server lost under the reading is no fault of the core's: thrown as lost.
        if (CMSDB::PostgreSQL::IsLinkBroken(failed))
            Common::ThrowError(failed);
        if (!failed.IsSuccess())
            untold(u"which could not be read (" + InnermostMessage(failed) + u")");
    }
}

// The words naming a relation as PostgresTablesLedTo gives it (the session's database
// identity: database): "table '<schema>.<relation>' of database '<name>'", and " at
// '<host>:<port>'" for another server's.
Common::String PostgresRelationNamed(const std::string& relation, const std::string& database) {
    const std::string server = database.substr(0, database.find('/'));
    const bool here = relation.rfind(server + "/", 0) == 0;
    const std::string rest = here ? relation.substr(server.size() + 1) : relation;
    const size_t slash = rest.rfind('/');
    const size_t hostEnd = here ? std::string::npos : rest.find('/');
    return Common::FormatPlaceholders(
        u"table '{0}' of database '{1}'{2}",
        {Common::FromUtf8(rest.substr(slash + 1)),
         Common::FromUtf8(here ? rest.substr(0, slash)
                               : rest.substr(hostEnd + 1, slash - hostEnd - 1)),
         here ? Common::String()
              : Common::FormatPlaceholders(u" at '{0}'",
                                           Common::FromUtf8(rest.substr(0, hostEnd)))});
}

// The tables (lower case, each as "<schema>.<table>" but for "main") whose rows a reading of the
// mapped name in the opened SQLite database reads, as SQLite's authorizer is told of them while
// "SELECT *" from it is prepared and its first row read: the table itself, every table a view
// reads, through views on views, and the tables a virtual table's module reads (a full-text
// table's content table), which the module prepares its statements for only when it is read.
// Nothing where the database has no such table or view; a reading that fails throws SQLite's
// message.
std::set<std::string> SqliteTablesRead(sqlite3* database, const std::string& table) {
    const size_t dot = table.find('.');
    const std::string name =
        dot == std::string::npos
            ? "\"" + TextLiteralBody(table, '"') + "\""
            : "\"" + TextLiteralBody(table.substr(0, dot), '"') + "\".\"" +
                  TextLiteralBody(table.substr(dot + 1), '"') + "\"";
    std::set<std::string> read;
    const auto noteRead = [](void* data, int action, const char* first, const char*,
                             const char* schema, const char*) {
        if (action == SQLITE_READ && first != nullptr) {
            const std::string base = Common::LowerNarrow(first);
            const std::string in = schema != nullptr ? Common::LowerNarrow(schema) : "main";
            static_cast<std::set<std::string>*>(data)->insert(in == "main" ? base
                                                                           : in + "." + base);
        }
        return SQLITE_OK;
    };
    sqlite3_set_authorizer(database, noteRead, &read);
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(
        database, ("SELECT * FROM " + name + " LIMIT 1").c_str(), -1, &raw, nullptr);
    const int stepped = prepared == SQLITE_OK ? sqlite3_step(raw) : SQLITE_DONE;
    const std::string failure = sqlite3_errmsg(database);
    sqlite3_finalize(raw);
    sqlite3_set_authorizer(database, nullptr, nullptr);
    if (stepped != SQLITE_ROW && stepped != SQLITE_DONE)
        Common::ThrowError(Common::Error(0x01290000, Common::FromUtf8(failure), COMMON_LINE_TAG));
    return prepared == SQLITE_OK ? read : std::set<std::string>();
}

// Each enabled core of the connection string, with its number in its configuration (0 for a
// direct connection string) and its home directory. Disabled cores are never opened and are
// left out. Nothing for a configuration that cannot be read (its own check says why).
struct NumberedCore {
    size_t Number;
    ConnectionStringValue Core;
    Common::String Home;
};
std::vector<NumberedCore> EnabledCoresOf(const ConnectionStringValue& connection) {
    std::vector<NumberedCore> cores;
    if (!connection.IsConfiguration()) {
        cores.push_back({0, connection, StoreConnectionsWithHomes(connection).front().second});
        return cores;
    }
    AllCoresReader reader;
    try {
        ReadCoresConfigs(reader, connection.GetText(), nullptr);
    } catch (const Common::Error&) {
        return cores;
    }
    for (size_t index = 0; index < reader.Cores.size(); ++index)
        if (reader.Cores[index]->Role != CoreRole::Disabled)
            cores.push_back({index + 1,
                             ConnectionStringValue(reader.Cores[index]->ConnectionString),
                             reader.Homes[index]});
    return cores;
}

}  // namespace

namespace Detail {

// What the mapped name (as the store's statements name it) leads to through the session's
// search path (FollowPostgresRelations), in the session's database (its RunningDatabaseIdentity:
// database), and in the server's other databases through other where given. A name the
// database lacks is the name in the first schema of the search path.
PostgresRelationsLed PostgresTablesLedTo(Data::Connection& connection,
                                         const std::string& database, const std::string& table,
                                         const OtherDatabaseReader* other) {
    const std::string literal = TextLiteralBody(table);
    const std::string missing =
        ReadRows(connection,
                 "SELECT CASE WHEN strpos('" + literal + "', '.') > 0 THEN lower('" + literal +
                     "') ELSE coalesce(current_schema(), '') || '.' || lower('" + literal +
                     "') END",
                 1)
            .front()
            .front();
    PostgresRelationsLed led;
    std::set<std::string> followed;
    FollowPostgresRelations(connection, database, "to_regclass('" + literal + "')", missing, 0,
                            other, followed, led);
    return led;
}

// The line refusing a connection string in which two relational cores, or two schemas of one
// core for two classes, map tables that share rows: each would read the other's rows as objects
// of its own class, and a copy out would give every object back twice. Before the store is
// opened (opened false) only what the names tell is judged: rel-sqlite cores on one file
// (SqliteFileOf: whatever name, path or link reaches it) whose names are equal as SQLite
// compares them. Once it is opened (opened true: every core's scripts have run, in the order its
// opening runs them) what the databases hold is judged, each core through a new session of its
// own: a rel-sqlite name as every table it reads (SqliteTablesRead: a view over another core's
// table shares that table's rows), a rel-postgres name as the relations of its database it
// leads to through the core's search path (PostgresTablesLedTo: a view's base relations, a
// table's heirs and partitions). Empty when no rows are shared; a database that cannot be read
// refuses with the core's line.
Common::String CheckTablesMappedOnce(const ConnectionStringValue& connection, bool opened) {
    const std::vector<NumberedCore> cores = EnabledCoresOf(connection);
    // The tables of each relational core, by index into cores.
    std::map<size_t, std::vector<MappedTable>> coreTables;
    size_t tableCount = 0;
    for (size_t index = 0; index < cores.size(); ++index) {
        const ConnectionStringValue& core = cores[index].Core;
        if (IsRelPostgresConnectionString(core.GetProtocol()) ||
            IsRelSqliteConnectionString(core.GetProtocol())) {
            coreTables[index] = MappedTablesOf(core);
            tableCount += coreTables[index].size();
        }
    }
    // One table cannot be mapped twice.
    if (tableCount < 2)
        return Common::String();
    const auto named = [](size_t number, const ConnectionStringValue& core) {
        if (number == 0)
            return Common::FormatPlaceholders(u"Relational core '{0}'", core.GetHiddenLocation());
        return Common::FormatPlaceholders(u"core {0} ('{1}')",
                                          Common::FromUtf8(std::to_string(number)),
                                          core.GetHiddenLocation());
    };
    // The core (by index into cores) as a line names it first.
    const auto who = [&](size_t index) {
        return connection.IsConfiguration()
                   ? Common::FormatPlaceholders(u"Configuration '{0}': {1}",
                                                connection.GetLocation(),
                                                named(cores[index].Number, cores[index].Core))
                   : named(cores[index].Number, cores[index].Core);
    };
    struct Mapper {
        size_t Core;  // index into cores
        std::string Class;
        std::string Table;  // as the mapping spells it
    };
    std::map<std::string, Mapper> mappers;
    for (const auto& entry : coreTables) {
        const size_t index = entry.first;
        const std::vector<MappedTable>& tables = entry.second;
        const ConnectionStringValue& core = cores[index].Core;
        // The relations each table leads to, in the order of the tables, each with the words
        // that name it in a line.
        std::vector<std::map<std::string, Common::String>> keys(tables.size());
        if (IsRelPostgresConnectionString(core.GetProtocol())) {
            if (!opened)
                continue;
            // The server's other databases are read with the core's own login and bounds.
            const OtherDatabaseReader other =
                [&core](const std::string& name,
                        const std::function<void(Data::Connection&)>& read) {
                    try {
                        return ReadDatabaseInRolledBackTransaction(Common::FromUtf8(name),
                                                                   core.GetParameters(), read);
                    } catch (const Common::Error& error) {
                        return error;
                    }
                };
            // The first table whose reading cannot be told, and why.
            size_t untoldTable = tables.size();
            Common::String untold;
            Common::Error failed;
            try {
                failed = ReadInRolledBackTransaction(core, [&](Data::Connection& session) {
                    const std::string database =
                        Data::PostgreSQL::RunningDatabaseIdentity(session);
                    for (size_t table = 0; table < tables.size() && untold.empty(); ++table) {
                        const PostgresRelationsLed led =
                            PostgresTablesLedTo(session, database, tables[table].Table, &other);
                        for (const std::string& key : led.Relations)
                            keys[table][key] = PostgresRelationNamed(key, database);
                        untold = led.Untold;
                        untoldTable = table;
                    }
                });
            } catch (const Common::Error& error) {
                failed = error;
            }
            if (!failed.IsSuccess())
                return CheckFailed(core, InnermostMessage(failed));
            if (!untold.empty())
                return Common::FormatPlaceholders(
                    u"{0} maps table '{1}' to class '{2}', and {3}: which tables' rows it reads, "
                    u"and whether another core's table holds them too, cannot be told. Map it "
                    u"to a table, or to a view over tables, of the server's own databases. "
                    u"Nothing was written.",
                    {who(index), Common::FromUtf8(tables[untoldTable].Table),
                     Common::FromUtf8(tables[untoldTable].Class), untold});
        } else {
            // A file SQLite keeps in memory or makes temporary is the core's own.
            const SqliteFileIdentity file = SqliteFileOf(core);
            const std::string place = file.Path.empty() ? "core " + std::to_string(index)
                                                        : "file " + file.Key();
            ColumnCheckDatabase database(nullptr, &sqlite3_close);
            if (opened && !file.Path.empty()) {
                sqlite3* raw = nullptr;
                const int result =
                    sqlite3_open_v2(file.Path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
                database.reset(raw);
                if (result != SQLITE_OK)
                    return CheckFailed(core, SqliteFailure(raw, "opening its file"));
                Data::Sqlite::WaitForLocks(raw);
            }
            const auto tableNamed = [&file](const std::string& table) {
                return file.Path.empty()
                           ? Common::FormatPlaceholders(u"table '{0}'", Common::FromUtf8(table))
                           : Common::FormatPlaceholders(u"table '{0}' of file '{1}'",
                                                        Common::FromUtf8(table),
                                                        Common::FromUtf8(file.Path));
            };
            try {
                for (size_t table = 0; table < tables.size(); ++table) {
                    const std::string own = Common::LowerNarrow(tables[table].Table);
                    keys[table][place + "/" + own] = tableNamed(own);
                    if (database)
                        for (const std::string& read :
                             SqliteTablesRead(database.get(), tables[table].Table))
                            keys[table][place + "/" + read] = tableNamed(read);
                }
            } catch (const Common::Error& error) {
                return CheckFailed(core, error.GetMessage());
            }
        }
        for (size_t table = 0; table < tables.size(); ++table) {
            // The first mapper of another class or core of a relation the table leads to, and
            // that relation.
            const Mapper* clash = nullptr;
            Common::String shared;
            for (const auto& [key, relation] : keys[table]) {
                const auto [found, inserted] = mappers.emplace(
                    key, Mapper{index, tables[table].Class, tables[table].Table});
                if (!inserted && (found->second.Core != index ||
                                  found->second.Class != tables[table].Class)) {
                    clash = &found->second;
                    shared = relation;
                    break;
                }
            }
            if (clash == nullptr)
                continue;
            const NumberedCore& other = cores[clash->Core];
            // Each core's own table is named, and where the two are not one name, the relation
            // whose rows both read (a view's, a foreign table's, an heir's or a partition's).
            const bool oneName = clash->Table == tables[table].Table;
            const Common::String first = Common::FormatPlaceholders(
                u"{0} maps table '{1}' to class '{2}'",
                {who(index), Common::FromUtf8(tables[table].Table),
                 Common::FromUtf8(tables[table].Class)});
            Common::String mapped;
            if (clash->Core == index && oneName)
                mapped = Common::FormatPlaceholders(u"{0} and to class '{1}'",
                                                    {first, Common::FromUtf8(clash->Class)});
            else if (oneName)
                mapped = Common::FormatPlaceholders(
                    u"{0}, which {1} maps to class '{2}'",
                    {first, named(other.Number, other.Core), Common::FromUtf8(clash->Class)});
            else
                mapped = Common::FormatPlaceholders(
                    u"{0} and {1}table '{2}' to class '{3}', and both read the rows of {4}",
                    {first,
                     clash->Core == index
                         ? Common::String()
                         : named(other.Number, other.Core) + u" maps ",
                     Common::FromUtf8(clash->Table), Common::FromUtf8(clash->Class), shared});
            return mapped + u": each would read the other's rows as objects of its own. Map "
                            u"each class to a table of its own. Nothing was written.";
        }
    }
    return Common::String();
}

}  // namespace Detail

Common::String CheckOpenedTablesMappedOnce(const ConnectionStringValue& connection) {
    return CheckTablesMappedOnce(connection, true);
}

}  // namespace Dml::Migration

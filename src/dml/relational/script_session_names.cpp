// What decides the table a name naming no schema leads to in a PostgreSQL session (SessionNames:
// its role, session user, search path and the settings a new session gets), read before and
// after each script, and the line refusing a script after which the name would lead elsewhere
// (its search path compared as the schemas it resolves to, not as text).
#include "dml/relational/script_rows.h"

#include "common/format.h"
#include "db/data_connection.h"
#include "db/service_table.h"
#include "dml/relational/script_rows_detail.h"

#include <memory>
#include <string>

namespace Dml::Relational {
namespace {

using Detail::Literal;

}  // namespace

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

}  // namespace Dml::Relational

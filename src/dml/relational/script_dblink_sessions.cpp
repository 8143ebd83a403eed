// A script's own dblink connections, opened by name from the session that runs it: what it left
// running on them is cancelled and its answer waited for, and each is closed, while the session's
// transaction still holds the mapped tables, after each script and after one that failed (back at
// its savepoint); and the line refusing a script that left a statement running. Only the
// connections the session holds by name are acted on; every other session is left as it is.
#include "dml/relational/script_rows.h"

#include "common/format.h"
#include "db/data_connection.h"
#include "dml/relational/script_rows_detail.h"

#include <functional>
#include <string>
#include <vector>

namespace Dml::Relational {
namespace {

using Detail::Literal;
using Detail::ReadTextRows;

}  // namespace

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

}  // namespace Dml::Relational

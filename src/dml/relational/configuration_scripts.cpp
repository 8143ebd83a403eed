#include "dml/relational/configuration_scripts.h"

#include "common/logging.h"
#include "db/data_connection.h"
#include "db/data_errors.h"
#include "db/delegating.h"
#include "db/service_table.h"
#include "dml/relational/relational_errors.h"
#include "dml/tuple_store/db_configuration.h"
#include "dml/tuple_store/service_database.h"

#include <sqlite3.h>

#include <algorithm>

namespace Dml::Relational::Detail {

void RunConfigurationScripts(Data::Connection& connection,
                             const std::vector<Common::String>& scripts,
                             const Common::String& core, const Common::String& database,
                             const RowWatchMaker& watch, const std::vector<std::string>& tables,
                             const Fingerprinter& fingerprint, const char* begin,
                             const ScriptCheck& after, const ScriptRunner& runner) {
    if (std::all_of(scripts.begin(), scripts.end(),
                    [](const Common::String& script) { return script.empty(); }))
        return;
    // The scripts run at every opening: what one changes of the rows already there, or of what a
    // mapped table holds, would be changed again at each, so the opening undoes it and is
    // refused. The check before a copy watches the scripts' runs the same way, but a script can
    // tell its runs there from the opening's and act only here.
    Dml::ExecuteSql(connection, begin);
    try {
        const std::unique_ptr<RowChangeWatch> rows = watch(connection);
        const TableFingerprints kept = TakeTableFingerprints(tables, fingerprint);
        for (const Common::String& script : scripts) {
            if (script.empty())
                continue;
            Logging::Print(2, "dml_core", "Running configuration script: %s.",
                           Logging::SourceLocation(__FILE__, __func__, __LINE__),
                           Common::ToUtf8(script).c_str());
            const std::string path = Common::ToUtf8(script);
            try {
                const auto run = [&connection, &script] { Data::ReadTextFile(connection, script); };
                if (runner)
                    runner(run);
                else
                    run();
            } catch (const Common::Error& error) {
                if (Data::SqlitePrimaryCodeOf(error) == SQLITE_BUSY)
                    throw;
                Common::Error innermost = error;
                while (!innermost.GetSubError().IsSuccess())
                    innermost = innermost.GetSubError();
                Common::Error fails(ErrorScriptFails,
                                    ScriptFails(core, path, database, innermost.GetMessage()),
                                    COMMON_LINE_TAG);
                fails.SetSubError(error);
                Common::ThrowError(fails);
            }
            if (const Common::String line = after ? after(path) : Common::String(); !line.empty())
                Common::ThrowError(Common::Error(ErrorScriptChangesRows, line, COMMON_LINE_TAG));
            if (const RowChange change = rows->FirstChange(); !change.Kind.empty())
                Common::ThrowError(Common::Error(
                    ErrorScriptChangesRows,
                    ScriptChangesRows(core, Common::ToUtf8(script), change), COMMON_LINE_TAG));
            if (const std::string table = FirstTableChanged(kept, fingerprint); !table.empty())
                Common::ThrowError(Common::Error(
                    ErrorScriptChangesRows,
                    ScriptChangesTable(core, Common::ToUtf8(script), table), COMMON_LINE_TAG));
        }
    } catch (const Common::Error&) {
        Dml::ExecuteSqlIgnoringErrors(connection, "ROLLBACK");
        throw;
    }
    Dml::ExecuteSql(connection, "COMMIT");
}

std::unique_ptr<Data::Database> OpenThroughConfiguration(
    std::unique_ptr<Data::Database> database,
    const std::shared_ptr<Dml::DbConfiguration>& configuration) {
    if (!configuration)
        return database;
    {
        std::unique_ptr<Data::Connection> first = database->Connect();
        configuration->Configure(*first);
        configuration->CreateCommonSchema(*first);
    }
    return configuration->WrapDatabase(
        Dml::CreateServiceDatabase(std::move(database), configuration));
}

}  // namespace Dml::Relational::Detail

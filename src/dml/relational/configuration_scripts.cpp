#include "dml/relational/configuration_scripts.h"

#include "common/logging.h"
#include "db/data_connection.h"
#include "db/data_errors.h"
#include "db/delegating.h"
#include "db/service_table.h"
#include "dml/relational/relational_errors.h"
#include "dml/tuple_store/db_configuration.h"
#include "dml/tuple_store/service_database.h"
#include "file/file_utils.h"

#include <sqlite3.h>

#include <algorithm>

namespace Dml::Relational {

Common::String RunScripts(const ScriptTexts& scripts, const ScriptExecution& execute,
                          const std::function<Common::String(const std::string& path)>& after) {
    for (const auto& [path, text] : scripts) {
        if (text.empty())
            continue;
        if (Common::String line = execute(path, text); !line.empty())
            return line;
        if (after)
            if (Common::String line = after(path); !line.empty())
                return line;
    }
    return Common::String();
}

}  // namespace Dml::Relational

namespace Dml::Relational::Detail {

namespace {

// The error of a script that failed (or could not be read) at the opening, with ScriptFails's
// line.
[[noreturn]] void ThrowScriptFails(const Common::Error& error, const Common::String& core,
                                   const std::string& path, const Common::String& database) {
    Common::Error innermost = error;
    while (!innermost.GetSubError().IsSuccess())
        innermost = innermost.GetSubError();
    Common::Error fails(ErrorScriptFails,
                        ScriptFails(core, path, database, innermost.GetMessage()),
                        COMMON_LINE_TAG);
    fails.SetSubError(error);
    Common::ThrowError(fails);
}

}  // namespace

void RunConfigurationScripts(Data::Connection& connection,
                             const std::vector<Common::String>& scripts,
                             const Common::String& core, const Common::String& database,
                             const RowWatchMaker& watch, const std::vector<std::string>& tables,
                             const Fingerprinter& fingerprint, const char* begin,
                             const ScriptCheck& after, const ScriptRunner& runner) {
    if (std::all_of(scripts.begin(), scripts.end(),
                    [](const Common::String& script) { return script.empty(); }))
        return;
    // The texts up to the first script that cannot be read, which fails in its turn. Where the
    // run holds its readings, they are what the check before the copy read and ran.
    ScriptTexts texts;
    std::string unreadPath;
    Common::Error unread;
    for (const Common::String& script : scripts) {
        if (script.empty())
            continue;
        const std::string path = Common::ToUtf8(script);
        FileUtils::UserFile file = FileUtils::ReadUserFile(path);
        if (file.Fault != FileUtils::UserFileFault::None) {
            unreadPath = path;
            unread = FileUtils::MakeUserFileError(script, file);
            break;
        }
        texts.emplace_back(path, std::move(file.Text));
    }
    // The scripts run at every opening: what one changes of the rows already there, or of what a
    // mapped table holds, would be changed again at each, so the opening undoes it and is
    // refused. The check before a copy watches the scripts' runs the same way, but a script can
    // tell its runs there from the opening's and act only here.
    Dml::ExecuteSql(connection, begin);
    try {
        const std::unique_ptr<RowChangeWatch> rows = watch(connection);
        const TableFingerprints kept = TakeTableFingerprints(tables, fingerprint);
        const auto execute = [&](const std::string& path, const std::string& text) {
            Logging::Print(2, "dml_core", "Running configuration script: %s.",
                           Logging::SourceLocation(__FILE__, __func__, __LINE__), path.c_str());
            try {
                const auto run = [&connection, &text] { connection.ExecuteScript(text); };
                if (runner)
                    runner(run);
                else
                    run();
            } catch (const Common::Error& error) {
                if (Data::SqlitePrimaryCodeOf(error) == SQLITE_BUSY)
                    throw;
                ThrowScriptFails(error, core, path, database);
            }
            return Common::String();
        };
        const auto changed = [&](const std::string& path) {
            if (Common::String line = after ? after(path) : Common::String(); !line.empty())
                return line;
            if (const RowChange change = rows->FirstChange(); !change.Kind.empty())
                return ScriptChangesRows(core, path, change);
            if (const std::string table = FirstTableChanged(kept, fingerprint); !table.empty())
                return ScriptChangesTable(core, path, table);
            return Common::String();
        };
        if (const Common::String line = RunScripts(texts, execute, changed); !line.empty())
            Common::ThrowError(Common::Error(ErrorScriptChangesRows, line, COMMON_LINE_TAG));
        if (!unread.IsSuccess())
            ThrowScriptFails(unread, core, unreadPath, database);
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

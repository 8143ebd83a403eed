// How the judgements read and run a relational core's scripts: the texts read from their files
// (a "rel-postgres" script that ends the transaction it runs in refused from its text); the one
// runner of a "rel-postgres" core's scripts on a session inside the caller's transaction
// (RunCoreScripts, which the trial and the target judgement both use); the transaction of a new
// session that is rolled back afterwards, where a trial or a reading runs; the database's event
// triggers turned off inside it; and what a run of the scripts must leave as it was: the mapped
// tables watched (WatchedTables) and their fingerprints, with the line of a script that drops
// one.
#include "migration/copy/judgement/relational_checks.h"

#include "common/format.h"
#include "db/data_connection.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/pg_database.h"
#include "db/service_table.h"
#include "dml/api/connection_parameters.h"
#include "dml/relational/column_types.h"
#include "dml/relational/configuration_scripts.h"
#include "dml/relational/postgres_configuration.h"
#include "dml/relational/script_rows.h"
#include "file/file_utils.h"
#include "migration/copy/judgement/object_lists.h"
#include "migration/copy/judgement/relational_checks_detail.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Migration {
namespace {

using Relational::Fingerprinter;
using Relational::TableFingerprints;
using Detail::CheckFailed;
using Detail::ReadScripts;
using Detail::ScriptEndsTransaction;
using Detail::InnermostMessage;
using Detail::ReadDatabaseInRolledBackTransaction;

// The text of a script file, or why it cannot be read (FileUtils::ReadUserFile).
bool ReadScript(const std::string& path, std::string& text, std::string& failure) {
    FileUtils::UserFile file = FileUtils::ReadUserFile(path);
    if (file.Fault != FileUtils::UserFileFault::None) {
        failure = std::move(file.Failure);
        return false;
    }
    text = std::move(file.Text);
    return true;
}

Common::String ScriptUnreadable(const ConnectionStringValue& core, const std::string& path,
                                const std::string& failure) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' cannot be read: {2}. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(path), Common::FromUtf8(failure));
}

// The line refusing a core whose database holds event triggers (FiringEventTriggers) that would
// fire on the statements its dry run tries and that the role may not turn off for it.
Common::String EventTriggersNotTurnedOff(const ConnectionStringValue& core,
                                         const std::vector<Common::String>& triggers,
                                         const Common::String& role) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its scripts are tried before the copy in a transaction that is "
        u"undone, but its database's event triggers {1} would fire on their statements, and what "
        u"they do through another session would stay; role '{2}' may not turn them off for the "
        u"trial (only their owner or a superuser may). Run the copy as such a role, or disable "
        u"them. Nothing was written.",
        {core.GetLocation(), Detail::ItemList(triggers), role});
}

}  // namespace

namespace Detail {

// The scripts at the paths, in order, each its path and text; or the line refusing the core for
// the first that cannot be read or that check (when given) refuses.
CoreScripts ReadScripts(
    const ConnectionStringValue& core, const std::vector<std::string>& paths,
    const std::function<Common::String(const std::string&, const std::string&)>& check) {
    CoreScripts scripts;
    for (const std::string& path : paths) {
        std::string text;
        std::string failure;
        if (!ReadScript(path, text, failure)) {
            scripts.Refusal = ScriptUnreadable(core, path, failure);
            break;
        }
        if (check)
            scripts.Refusal = check(path, text);
        if (!scripts.Refusal.empty())
            break;
        scripts.Texts.emplace_back(path, std::move(text));
    }
    if (!scripts.Refusal.empty())
        scripts.Texts.clear();
    return scripts;
}

// The line refusing a script that drops a mapped table (of its core or of another core of the
// database): the store runs its scripts each time it opens the core, so what the table kept
// would be lost at the next opening.
Common::String ScriptDropsTable(const ConnectionStringValue& core, const std::string& path,
                                const std::string& table) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' drops table '{2}', and the store runs the "
        u"script each time it opens the core, so the objects kept in the table would be lost at "
        u"the next opening. Create the table only where it is missing (CREATE TABLE IF NOT "
        u"EXISTS). Nothing was written.",
        core.GetLocation(), Common::FromUtf8(path), Common::FromUtf8(table));
}

// The fingerprints of the mapped tables (by their names as the mappings spell them:
// WatchedTables), as take reads each one.
TableFingerprints MappedTableFingerprints(const std::set<std::string>& tables,
                                          const Fingerprinter& take) {
    return Relational::TakeTableFingerprints({tables.begin(), tables.end()}, take);
}

// The tables a run of a core's scripts must leave holding what they held: those its own mapping
// names and those of the other relational cores whose scripts run in the same database
// (sharing), by their names as each mapping spells them, nested tables included. Another core's
// table is changed at every opening by this core's scripts as much as by its own.
std::set<std::string> WatchedTables(const CoreMapping& mapping,
                                    const std::vector<ConnectionStringValue>& sharing) {
    std::set<std::string> tables;
    for (const auto& [table, names] : mapping.Names)
        tables.insert(table);
    for (const ConnectionStringValue& other : sharing)
        for (const auto& [table, names] : MappingOf(other).Names)
            tables.insert(table);
    return tables;
}

// The line refusing a script that ends the transaction it runs in (the statement, as its first
// words spell it): what it did could not be undone.
Common::String ScriptEndsTransaction(const ConnectionStringValue& core, const std::string& path,
                                     const std::string& statement) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' ends the transaction it runs in ({2}), so it "
        u"cannot be tried before the copy without writing to the database. Take the statement "
        u"out of the script. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(path), Common::FromUtf8(statement));
}

// The innermost cause's text (the server's own message).
Common::String InnermostMessage(Common::Error error) {
    while (!error.GetSubError().IsSuccess())
        error = error.GetSubError();
    return error.GetMessage();
}

// ReadInRolledBackTransaction on the database of that name with the parameters of a store's
// connection string (its host, port, login and bounds).
Common::Error ReadDatabaseInRolledBackTransaction(
    const Common::String& name, const ConnectionParameters& parameters,
    const std::function<void(Data::Connection&)>& read) {
    Data::PostgreSQL::Database database(name, parameters);
    // A reading held by another session's lock says so at once, as the judgement's does.
    database.TellLockWaitsAfter(CMSDB::PostgreSQL::LockWaitToldMs);
    const std::unique_ptr<Data::Connection> session = database.Connect();
    // One snapshot for the whole reading: what other sessions commit meanwhile is not seen, so
    // that a table read before and after a script differs only by what the script did.
    ExecuteSql(*session, "BEGIN ISOLATION LEVEL REPEATABLE READ");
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

}  // namespace Detail

Common::String CheckScriptKeepsTransaction(const ConnectionStringValue& core,
                                           const std::string& path, const std::string& text) {
    const std::string statement = Relational::FindTransactionEnd(text);
    if (statement.empty())
        return Common::String();
    return ScriptEndsTransaction(core, path, statement);
}

CoreScripts ReadCoreScripts(const ConnectionStringValue& core, const Common::String& home) {
    std::vector<std::string> paths;
    try {
        for (const Common::String& script :
             Relational::PostgreSQL::ScriptPaths(core.GetParts(), home))
            paths.push_back(Common::ToUtf8(script));
    } catch (const Common::Error& error) {
        return CoreScripts{CheckFailed(core, error.GetMessage()), {}};
    }
    return ReadScripts(core, paths, [&core](const std::string& path, const std::string& text) {
        return CheckScriptKeepsTransaction(core, path, text);
    });
}

Common::String RunCoreScripts(const ConnectionStringValue& core, const CoreScripts& scripts,
                              Data::Connection& connection,
                              const std::function<Common::String(const std::string&)>& after) {
    const Common::String named =
        Common::FormatPlaceholders(u"PostgreSQL database '{0}'", core.GetLocation());
    const auto execute = [&](const std::string& path, const std::string& text) {
        // What a script that fails left running on its named dblink connections is ended while
        // the tables are still held.
        Common::Error result;
        try {
            Relational::RunPostgresScriptEndingSessions(connection, [&] {
                result = connection.CreateCommand(text)->Execute();
                if (!result.IsSuccess())
                    Common::ThrowError(result);
            });
        } catch (const Common::Error&) {
            if (result.IsSuccess())
                throw;
        }
        // A server lost under a script is no fault of the script's: it is thrown as lost, for
        // the judgement's caller to ask for a rerun.
        if (CMSDB::PostgreSQL::IsLinkBroken(result))
            Common::ThrowError(result);
        if (!result.IsSuccess())
            return Relational::ScriptFails(core.GetLocation(), path, named, InnermostMessage(result));
        return Common::String();
    };
    return Relational::RunScripts(scripts.Texts, execute, after);
}

std::vector<Common::String> FiringEventTriggers(Data::Connection& connection,
                                                const std::string& condition) {
    class Collect final : public Data::RecordHandler {
    public:
        void HandleRecord(const Data::Record& record) override {
            Items.push_back(Detail::Quoted(record.GetNarrowString(0)) + u" (on " +
                            Common::FromUtf8(record.GetNarrowString(1)) + u")");
        }
        std::vector<Common::String> Items;
    } firing;
    const Common::Error read =
        connection
            .CreateCommand("SELECT e.evtname, e.evtevent FROM pg_event_trigger e WHERE "
                           "e.evtenabled <> 'D' AND (" + condition + ") ORDER BY 1")
            ->Execute(firing);
    if (!read.IsSuccess())
        Common::ThrowError(read);
    return std::move(firing.Items);
}

Common::String TurnOffEventTriggers(const ConnectionStringValue& core,
                                    Data::Connection& connection) {
    // An extension's event trigger fires as any other does.
    const std::vector<Common::String> kept =
        FiringEventTriggers(connection, "NOT pg_has_role(e.evtowner, 'USAGE')");
    if (!kept.empty())
        return EventTriggersNotTurnedOff(
            core, kept, *ReadStringSet(connection, "SELECT current_user::text")->begin());
    // Turned off in one order (their statements' text): two dry runs on one database take the
    // catalog's rows in the same order, the second waiting for the first to end, never each for
    // the other's row.
    const std::shared_ptr<StringSet> statements = ReadStringSet(
        connection, "SELECT format('ALTER EVENT TRIGGER %I DISABLE', evtname) FROM "
                    "pg_event_trigger WHERE evtenabled <> 'D' AND pg_has_role(evtowner, 'USAGE')");
    for (const Common::String& statement : *statements)
        ExecuteSql(connection, Common::ToUtf8(statement));
    return Common::String();
}

Common::Error ReadInRolledBackTransaction(const ConnectionStringValue& store,
                                          const std::function<void(Data::Connection&)>& read) {
    return ReadDatabaseInRolledBackTransaction(store.GetLocation(), store.GetParameters(), read);
}

}  // namespace Dml::Migration

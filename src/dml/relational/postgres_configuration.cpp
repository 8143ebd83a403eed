#include "dml/relational/postgres_configuration.h"

#include "common/format.h"
#include "db/postgresql/pg_database.h"
#include "dml/relational/configuration_scripts.h"
#include "dml/relational/relational_errors.h"
#include "dml/relational/script_rows.h"
#include "dml/relational/table_schemas.h"
#include "file/file_utils.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace Dml::Relational::PostgreSQL {
namespace Detail {

class Configuration final : public Dml::DbConfiguration {
public:
    Configuration(std::vector<Common::String> scripts, Common::String core,
                  std::vector<std::string> tables, std::vector<Dml::ParsedConnectionString> sharing)
        : Scripts(std::move(scripts)),
          Core(std::move(core)),
          Tables(std::move(tables)),
          Sharing(std::move(sharing)) {}

    void Configure(Data::Connection&) override {}

    // In one snapshot, as the check before a copy reads them: what another session commits
    // meanwhile is not taken for a script's change of a watched table. The watched tables are
    // the mapped ones, every other table of the store's in the database that the core's role may
    // read (PostgresStoreTables), and the names the other cores sharing the database map (which
    // a script could change only here), each of those read as that core's sessions read it
    // (their role and search path, read from a session of the core's own before the scripts):
    // the relation the name leads to for it and the rows it gives the role. They are held
    // against other sessions' writes first, so that a script cannot write them through one.
    // After each script, while they are held, what it left running on its named dblink
    // connections is ended (EndScriptSessions; after one that fails too), and the names a new
    // session's statements lead to must be as before the scripts.
    void CreateCommonSchema(Data::Connection& connection) override {
        if (std::all_of(Scripts.begin(), Scripts.end(),
                        [](const Common::String& script) { return script.empty(); }))
            return;
        std::vector<std::string> watched = Tables;
        for (std::string& table : PostgresStoreTables(connection))
            if (std::find(watched.begin(), watched.end(), table) == watched.end())
                watched.push_back(std::move(table));
        std::map<std::string, SessionNames> readers;
        for (auto& [table, reader] : OtherCoresReaders(Sharing))
            if (std::find(watched.begin(), watched.end(), table) == watched.end()) {
                readers.emplace(table, std::move(reader));
                watched.push_back(table);
            }
        SessionNames before;
        // A script's statement held by a lock says so at once, as in the check before the copy.
        auto* link = static_cast<CMSDB::PostgreSQL::PGConnection*>(connection.GetNativeHandle());
        link->TellLockWaitsAfter(CMSDB::PostgreSQL::LockWaitToldMs);
        struct Untold {
            CMSDB::PostgreSQL::PGConnection* Link;
            ~Untold() { Link->TellLockWaitsAfter(0); }
        } untold{link};
        Relational::Detail::RunConfigurationScripts(
            connection, Scripts, Core,
            Common::FormatPlaceholders(u"PostgreSQL database '{0}'", Core),
            [&](Data::Connection& session) {
                HoldPostgresTablesAgainstWrites(session, watched);
                before = ReadSessionNames(session);
                return WatchPostgresRows(session);
            },
            watched,
            [&connection, &readers](const std::string& table) {
                const auto reader = readers.find(table);
                return PostgresTableFingerprint(
                    connection, table, reader == readers.end() ? nullptr : &reader->second);
            },
            "BEGIN ISOLATION LEVEL REPEATABLE READ", [&](const std::string& path) {
                if (const ScriptSessionsLeft left = EndScriptSessions(connection);
                    !left.Empty())
                    return ScriptLeavesStatementRunning(Core, path, left);
                return ScriptChangesSearchPath(Core, path, connection, before);
            },
            [&connection](const std::function<void()>& run) {
                RunPostgresScriptEndingSessions(connection, run);
            });
    }

    void CreateSchema(Data::Connection&, const Dml::TupleStoreNames&) override {
        Common::ThrowError(
            MakeOperationNotSupportedError(COMMON_LINE_TAG, "method not implemented yet"));
    }

    std::unique_ptr<Data::Database> WrapDatabase(
        std::unique_ptr<Data::Database> database) override {
        return database;
    }

    uint32_t GetVersion() override { return 10000; }
    std::string GetProtocolName() override { return "rel-postgres"; }

private:
    const std::vector<Common::String> Scripts;
    const Common::String Core;  // the database's name, as lines name the core
    const std::vector<std::string> Tables;  // the mapped tables, as the mapping spells them
    // The other "rel-postgres" cores of the configuration in the same database.
    const std::vector<Dml::ParsedConnectionString> Sharing;
};

}  // namespace Detail

std::vector<std::pair<std::string, SessionNames>> OtherCoresReaders(
    const std::vector<Dml::ParsedConnectionString>& others) {
    std::vector<std::pair<std::string, SessionNames>> readers;
    for (const Dml::ParsedConnectionString& other : others) {
        std::vector<std::string> names;
        SessionNames reader;
        try {
            names = MappedTableNames(CreateObjectTableSchema(u"rel-postgres", other));
            Data::PostgreSQL::Database database(other.DatabaseLocation, other.Parameters);
            const std::unique_ptr<Data::Connection> session = database.Connect();
            reader = ReadSessionNames(*session);
        } catch (const Common::Error&) {
            continue;
        }
        for (std::string& table : names)
            if (std::none_of(readers.begin(), readers.end(),
                             [&](const auto& known) { return known.first == table; }))
                readers.emplace_back(std::move(table), reader);
    }
    return readers;
}

std::vector<Common::String> ScriptPaths(const Dml::ParsedConnectionString& connection,
                                        const Common::String& configurationDirectory) {
    const Common::String home =
        !configurationDirectory.empty() && FileUtils::IsAbsolutePath(configurationDirectory)
            ? configurationDirectory
            : Dml::GetParameterValue(u"home", connection.Parameters);
    std::vector<Common::String> scripts;
    if (!home.empty() && FileUtils::IsAbsolutePath(home)) {
        // The helpers are the home's own preparation, shared by its cores: a home without them
        // has nothing to run first.
        const Common::String helpers = FileUtils::MakePath(home, u"dml_helpers.sql");
        struct stat status {};
        if (::stat(Common::ToUtf8(helpers).c_str(), &status) == 0)
            scripts.push_back(helpers);
        for (const Common::String& script :
             Dml::ExtractParameterValues(u"path_to_script", connection.Parameters))
            if (!script.empty())
                scripts.push_back(FileUtils::MakePath(home, script));
    }
    return scripts;
}

std::shared_ptr<Dml::DbConfiguration> CreateConfiguration(
    const Dml::ParsedConnectionString& connection, const Common::String& configurationDirectory,
    std::vector<std::string> tables, const std::vector<Dml::ParsedConnectionString>& others) {
    // As the cores of one configuration are told apart: by the database's name.
    std::vector<Dml::ParsedConnectionString> sharing;
    for (const Dml::ParsedConnectionString& other : others)
        if (other.Protocol.rfind(u"rel-postgres", 0) == 0 &&
            other.DatabaseLocation == connection.DatabaseLocation)
            sharing.push_back(other);
    return std::make_shared<Detail::Configuration>(ScriptPaths(connection, configurationDirectory),
                                                   connection.DatabaseLocation, std::move(tables),
                                                   std::move(sharing));
}

std::unique_ptr<Data::Database> OpenConfiguredDatabase(
    const Dml::ParsedConnectionString& connection,
    const std::shared_ptr<Dml::DbConfiguration>& configuration) {
    return Relational::Detail::OpenThroughConfiguration(
        std::make_unique<Data::PostgreSQL::Database>(
            connection.DatabaseLocation, connection.Parameters),
        configuration);
}

std::unique_ptr<Data::Database> OpenDatabaseAnew(const Dml::ParsedConnectionString& connection) {
    auto database = std::make_unique<Data::PostgreSQL::Database>(connection.DatabaseLocation,
                                                                 connection.Parameters);
    // A reading held by another session's lock waits for it as the writers wait, and says at
    // once which session holds it, as the judgement before the copy does.
    database->TellLockWaitsAfter(CMSDB::PostgreSQL::LockWaitToldMs);
    return database;
}

}  // namespace Dml::Relational::PostgreSQL

#include "dml/relational/postgres_configuration.h"

#include "db/postgresql/pg_database.h"
#include "dml/relational/configuration_scripts.h"
#include "dml/relational/relational_errors.h"
#include "dml/relational/script_rows.h"
#include "file/file_utils.h"

#include <sys/stat.h>

namespace Dml::Relational::PostgreSQL {
namespace Detail {

class Configuration final : public Dml::DbConfiguration {
public:
    Configuration(std::vector<Common::String> scripts, Common::String core,
                  std::vector<std::string> tables)
        : Scripts(std::move(scripts)), Core(std::move(core)), Tables(std::move(tables)) {}

    void Configure(Data::Connection&) override {}

    // In one snapshot, as the check before a copy reads them: what another session commits
    // meanwhile is not taken for a script's change of a mapped table.
    void CreateCommonSchema(Data::Connection& connection) override {
        Relational::Detail::RunConfigurationScripts(
            connection, Scripts, Core,
            [](Data::Connection& watched) { return WatchPostgresRows(watched); }, Tables,
            [&connection](const std::string& table) {
                return PostgresTableFingerprint(connection, table);
            },
            "BEGIN ISOLATION LEVEL REPEATABLE READ");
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
};

}  // namespace Detail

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
    std::vector<std::string> tables) {
    return std::make_shared<Detail::Configuration>(ScriptPaths(connection, configurationDirectory),
                                                   connection.DatabaseLocation, std::move(tables));
}

std::unique_ptr<Data::Database> OpenConfiguredDatabase(
    const Dml::ParsedConnectionString& connection,
    const std::shared_ptr<Dml::DbConfiguration>& configuration) {
    return Relational::Detail::OpenThroughConfiguration(
        std::make_unique<Data::PostgreSQL::Database>(
            connection.DatabaseLocation, connection.Parameters),
        configuration);
}

}  // namespace Dml::Relational::PostgreSQL

#include "dml/relational/sqlite_configuration.h"

#include "db/data_connection.h"
#include "db/service_table.h"
#include "db/sqlite/sqlite_database.h"
#include "dml/relational/configuration_scripts.h"
#include "dml/relational/relational_errors.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "file/file_utils.h"

namespace Dml::Relational::Sqlite {
namespace Detail {

class Configuration final : public Dml::DbConfiguration {
public:
    explicit Configuration(std::vector<Common::String> scripts) : Scripts(std::move(scripts)) {}

    void Configure(Data::Connection& connection) override {
        for (const char* pragma :
             {"PRAGMA case_sensitive_like=1;", "PRAGMA page_size = 4096;",
              "PRAGMA journal_mode=WAL;", "PRAGMA wal_autocheckpoint = 5000;",
              "PRAGMA wal_checkpoint(RESTART);", "PRAGMA synchronous = NORMAL;"})
            Dml::ExecuteSql(connection, pragma);
    }

    void CreateCommonSchema(Data::Connection& connection) override {
        Relational::Detail::RunConfigurationScripts(connection, Scripts);
    }

    void CreateSchema(Data::Connection&, const Dml::TupleStoreNames&) override {
        Common::ThrowError(MakeOperationNotSupportedError(COMMON_LINE_TAG, "not implemented yet"));
    }

    std::unique_ptr<Data::Database> WrapDatabase(
        std::unique_ptr<Data::Database> database) override {
        return std::make_unique<Data::Sqlite::AnalyzingDatabase>(std::move(database));
    }

    uint32_t GetVersion() override { return 10000; }
    std::string GetProtocolName() override { return "rel-sqlite"; }

private:
    const std::vector<Common::String> Scripts;
};

}  // namespace Detail

std::shared_ptr<Dml::DbConfiguration> CreateConfiguration(
    const Dml::ParsedConnectionString& connection) {
    std::vector<Common::String> scripts =
        Dml::ExtractParameterValues(u"path_to_script", connection.Parameters);
    Common::String directory;
    bool haveDirectory = false;
    for (Common::String& script : scripts) {
        if (script.empty())
            continue;
        if (!haveDirectory) {
            directory = FileUtils::StatDirectoryOfFile(connection.DatabaseLocation).Directory;
            haveDirectory = true;
        }
        script = FileUtils::JoinPath(directory, script);
    }
    return std::make_shared<Detail::Configuration>(std::move(scripts));
}

std::unique_ptr<Data::Database> OpenConfiguredDatabase(
    const Common::String& path, const std::shared_ptr<Dml::DbConfiguration>& configuration) {
    auto database = std::make_unique<Data::Sqlite::Database>(path, true);
    // A file a check judged fit to be written is compared with what it found before its
    // scripts run.
    {
        const std::unique_ptr<Data::Connection> first = database->Connect();
        Dml::CompareWithJudgedSchema(*first);
        first->Close();
    }
    return Relational::Detail::OpenThroughConfiguration(std::move(database), configuration);
}

}  // namespace Dml::Relational::Sqlite

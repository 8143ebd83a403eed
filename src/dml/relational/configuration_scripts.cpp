#include "dml/relational/configuration_scripts.h"

#include "common/logging.h"
#include "db/data_connection.h"
#include "db/delegating.h"
#include "dml/tuple_store/db_configuration.h"
#include "dml/tuple_store/service_database.h"

namespace Dml::Relational::Detail {

void RunConfigurationScripts(Data::Connection& connection,
                             const std::vector<Common::String>& scripts) {
    for (const Common::String& script : scripts) {
        if (script.empty())
            continue;
        Logging::Print(2, "dml_core", "Running configuration script: %s.",
                       Logging::SourceLocation(__FILE__, __func__, __LINE__),
                       Common::ToUtf8(script).c_str());
        Data::ReadTextFile(connection, script);
    }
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

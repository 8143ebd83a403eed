#include "migration/copy/store_files.h"

#include "db/sqlite/sqlite_file_name.h"
#include "dml/api/connection_parameters.h"
#include "dml/dispatch/core_config_reader.h"

#include <sys/stat.h>

#include <memory>

namespace Dml::Migration {
namespace {

// Every enabled core of a configuration with its home directory.
class EnabledCoresReader final : public ConfigReader {
public:
    void OnCoreConfig(const std::shared_ptr<CoreConfig>& config,
                      const Common::String& homeDirectory) override {
        if (config && config->Role != CoreRole::Disabled)
            Cores.emplace_back(ConnectionStringValue(config->ConnectionString), homeDirectory);
    }
    std::vector<std::pair<ConnectionStringValue, Common::String>> Cores;
};

}  // namespace

std::vector<std::pair<ConnectionStringValue, Common::String>> StoreConnectionsWithHomes(
    const ConnectionStringValue& connection) {
    if (!connection.IsConfiguration()) {
        Common::String home;
        try {
            home = GetParameterValue(u"home", connection.GetParameters());
        } catch (const Common::Error&) {
        }
        return {{connection, home}};
    }
    EnabledCoresReader reader;
    try {
        ReadCoresConfigs(reader, connection.GetText(), nullptr);
    } catch (const Common::Error&) {
        return {};
    }
    return std::move(reader.Cores);
}

std::vector<ConnectionStringValue> StoreConnections(const ConnectionStringValue& connection) {
    std::vector<ConnectionStringValue> stores;
    for (auto& [store, home] : StoreConnectionsWithHomes(connection))
        stores.push_back(std::move(store));
    return stores;
}

bool IsPostgresStoreProtocol(const Common::String& protocol) {
    return IsPostgreSqlConnectionString(protocol) || IsRelPostgresConnectionString(protocol);
}

std::string SqliteFileIdentity::Key() const {
    if (Exists)
        return std::to_string(Device) + ":" + std::to_string(Inode);
    return Path;
}

SqliteFileIdentity SqliteFileOf(const ConnectionStringValue& store) {
    SqliteFileIdentity identity;
    const Data::Sqlite::FileName name = Data::Sqlite::ResolveFileName(store.GetLocationPath());
    if (name.Kind != Data::Sqlite::FileNameKind::File)
        return identity;
    identity.Path = name.Path;
    struct stat status {};
    if (::stat(identity.Path.c_str(), &status) == 0) {
        identity.Exists = true;
        identity.Device = status.st_dev;
        identity.Inode = status.st_ino;
    }
    return identity;
}

}  // namespace Dml::Migration

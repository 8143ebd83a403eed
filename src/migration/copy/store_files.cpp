#include "migration/copy/store_files.h"

#include "db/sqlite/sqlite_existing_file.h"
#include "db/sqlite/sqlite_file_name.h"
#include "dml/api/connection_parameters.h"
#include "dml/dispatch/core_config_reader.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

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

// The key of a file that does not exist yet: the device and inode of the nearest directory on
// its path that exists, then the rest of the path with its empty, "." and ".." parts taken out
// (none of it exists, and the store's opening makes it as written). Every spelling of one new
// file ("./", "..", repeated slashes, a symbolic link to or another mount of a directory) gives
// one key; a path whose directories cannot be looked at is its own key.
std::string MissingFileKey(const std::string& path) {
    if (path.empty())
        return path;
    const bool absolute = path.front() == '/';
    std::vector<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    for (size_t count = parts.size(); count-- > 0;) {
        std::string directory = absolute ? "" : ".";
        for (size_t i = 0; i < count; ++i)
            directory += "/" + parts[i];
        if (directory.empty())
            directory = "/";
        std::vector<std::string> rest;
        size_t up = 0;
        for (size_t i = count; i < parts.size(); ++i) {
            if (parts[i] != "..")
                rest.push_back(parts[i]);
            else if (!rest.empty())
                rest.pop_back();
            else
                ++up;
        }
        for (size_t i = 0; i < up; ++i)
            directory += "/..";
        struct stat status {};
        if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            continue;
        std::string key = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
        for (const std::string& part : rest)
            key += "/" + part;
        return key;
    }
    return path;
}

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
    return MissingFileKey(Path);
}

const char* JournalEndingOf(const SqliteFileIdentity& file, const SqliteFileIdentity& database) {
    if (file.Path.empty() || database.Path.empty())
        return nullptr;
    const std::string key = file.Key();
    for (const char* ending : {"-wal", "-shm", "-journal"}) {
        const std::string journal = Data::Sqlite::CompanionFileOf(database.Path, ending);
        struct stat status {};
        const std::string journalKey =
            ::stat(journal.c_str(), &status) == 0
                ? std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)
                : MissingFileKey(journal);
        if (journalKey == key)
            return ending;
    }
    return nullptr;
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

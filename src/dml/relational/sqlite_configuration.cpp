#include "dml/relational/sqlite_configuration.h"

#include "common/format.h"
#include "db/data_connection.h"
#include "db/data_errors.h"
#include "db/service_table.h"
#include "db/sqlite/sqlite_database.h"
#include "dml/relational/configuration_scripts.h"
#include "dml/relational/relational_errors.h"
#include "dml/relational/script_rows.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "file/file_utils.h"

#include <sqlite3.h>

#include <algorithm>

namespace Dml::Relational::Sqlite {
namespace Detail {

class Configuration final : public Dml::DbConfiguration {
public:
    Configuration(std::vector<Common::String> scripts, Common::String core,
                  std::vector<std::string> tables)
        : Scripts(std::move(scripts)), Core(std::move(core)), Tables(std::move(tables)) {}

    void Configure(Data::Connection& connection) override {
        for (const char* pragma :
             {"PRAGMA case_sensitive_like=1;", "PRAGMA page_size = 4096;",
              "PRAGMA journal_mode=WAL;", "PRAGMA wal_autocheckpoint = 5000;"})
            Dml::ExecuteSql(connection, pragma);
        Dml::RestartCheckpointWithoutWaiting(connection);
        Dml::ExecuteSql(connection, "PRAGMA synchronous = NORMAL;");
    }

    void CreateCommonSchema(Data::Connection& connection) override {
        auto* const handle = static_cast<sqlite3*>(connection.GetNativeHandle());
        if (handle == nullptr)
            Common::ThrowError(MakeOperationNotSupportedError(
                COMMON_LINE_TAG, "running scripts on a connection without its SQLite handle"));
        const Relational::Detail::RowWatchMaker watch = [handle](Data::Connection&) {
            return std::make_unique<ScriptWatch>(handle);
        };
        const Relational::Fingerprinter fingerprint = [handle](const std::string& table) {
            return SqliteTableFingerprint(handle, table);
        };
        // The scripts begin as a reader: most openings write nothing (their statements make
        // only what is missing), and a reader waits for no other program's writer. A script
        // that does write, once its transaction has read, cannot wait for another program's
        // write lock: SQLite fails it at once (SQLITE_BUSY), or, where that writer committed
        // since, can never write. What it did is undone, and the scripts run again in a
        // transaction that takes the write lock first, waiting for it as every connection
        // waits for a lock (Data::Sqlite::WaitForLocks): a lock held past that wait fails the
        // opening after that one wait.
        // The mapped tables and every other table of the store's in the file (another core's,
        // which a script could change only here) are watched.
        std::vector<std::string> watched = Tables;
        for (std::string& table : SqliteStoreTables(handle))
            if (std::none_of(watched.begin(), watched.end(), [&](const std::string& mapped) {
                    return sqlite3_stricmp(mapped.c_str(), table.c_str()) == 0;
                }))
                watched.push_back(std::move(table));
        const Common::String database = Common::FormatPlaceholders(u"database '{0}'", Core);
        try {
            Relational::Detail::RunConfigurationScripts(connection, Scripts, Core, database, watch,
                                                        watched, fingerprint);
        } catch (const Common::Error& error) {
            if (Data::SqlitePrimaryCodeOf(error) != SQLITE_BUSY)
                throw;
            Relational::Detail::RunConfigurationScripts(connection, Scripts, Core, database, watch,
                                                        watched, fingerprint, "BEGIN IMMEDIATE");
        }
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
    // While the scripts run: their rows watched, and a statement that would end the transaction
    // they run in (COMMIT, ROLLBACK) denied, as what it ended could not be undone.
    class ScriptWatch final : public RowChangeWatch {
    public:
        explicit ScriptWatch(sqlite3* handle) : Handle(handle), Rows(WatchSqliteRows(handle)) {
            sqlite3_set_authorizer(Handle, &DenyTransactionEnd, nullptr);
        }
        ~ScriptWatch() override { sqlite3_set_authorizer(Handle, nullptr, nullptr); }
        RowChange FirstChange() override { return Rows->FirstChange(); }

    private:
        static int DenyTransactionEnd(void*, int action, const char* first, const char*,
                                      const char*, const char*) {
            return EndsSqliteTransaction(action, first) ? SQLITE_DENY : SQLITE_OK;
        }

        sqlite3* const Handle;
        const std::unique_ptr<RowChangeWatch> Rows;
    };

    const std::vector<Common::String> Scripts;
    const Common::String Core;  // the database file's path, as lines name the core
    const std::vector<std::string> Tables;  // the mapped tables, as the mapping spells them
};

}  // namespace Detail

std::shared_ptr<Dml::DbConfiguration> CreateConfiguration(
    const Dml::ParsedConnectionString& connection, std::vector<std::string> tables) {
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
    return std::make_shared<Detail::Configuration>(std::move(scripts),
                                                   connection.DatabaseLocation, std::move(tables));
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

std::unique_ptr<Data::Database> OpenDatabaseAnew(const Common::String& path) {
    return std::make_unique<Data::Sqlite::Database>(path, true, false);
}

}  // namespace Dml::Relational::Sqlite

#include "migration/copy/store_ownership.h"

#include "common/format.h"
#include "db/data_connection.h"
#include "db/postgresql/pg_database.h"
#include "db/service_table.h"
#include "dml/api/connection_parameters.h"
#include "dml/dispatch/core_config_reader.h"
#include "dml/relational/postgres_configuration.h"
#include "dml/relational/table_schemas.h"
#include "migration/copy/store_checks.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Migration {
namespace {

using SqliteHandle = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string DirectoryOfFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A table of a tuple store: its name after the store's prefix (letters, digits and '_'; "Info"
// takes none) and the columns the store reads and writes in it.
struct StoreTable {
    const char* Name;
    bool Prefixed;
    std::vector<const char*> Columns;
};

const std::vector<StoreTable>& StoreTables() {
    static const std::vector<StoreTable> tables = {
        {"Info", false, {"Key", "Value"}},
        // The v2 layout.
        {"NumericTuple", true, {"Subject", "Predicate", "Value", "ValueType"}},
        {"StringTuple", true, {"Subject", "Predicate", "Value", "ValueType"}},
        {"NormTuple", true, {"Subject", "Predicate", "Value", "ValueType"}},
        {"IndexedTuple", true, {"Subject", "Predicate", "Value", "ValueType"}},
        {"Predicate", true, {"id", "value"}},
        {"Subject", true, {"id", "value"}},
        {"IndexedPredicate", true, {"Predicate"}},
        {"OrderedPredicate", true, {"Predicate"}},
        {"BuiltinPredicate", false, {"ID", "Predicate"}},
        {"BuiltinIndexedPredicate", false, {"Predicate"}},
        // The v1 layout.
        {"BusinessObjects", true, {"Subject", "Predicate", "Value", "ValueType", "Type"}},
        {"BusinessObjectImage", true, {"ObjectID", "ObjectImage"}},
    };
    return tables;
}

bool IsPrefixCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Whether the table (its name and its columns, lower case) is one a tuple store keeps.
bool IsStoreTable(const std::string& name, const std::set<std::string>& columns) {
    for (const StoreTable& table : StoreTables()) {
        const std::string wanted = Lower(table.Name);
        if (name.size() < wanted.size() ||
            name.compare(name.size() - wanted.size(), wanted.size(), wanted) != 0)
            continue;
        const std::string prefix = name.substr(0, name.size() - wanted.size());
        if (!prefix.empty() && (!table.Prefixed || !std::all_of(prefix.begin(), prefix.end(),
                                                                &IsPrefixCharacter)))
            continue;
        if (std::all_of(table.Columns.begin(), table.Columns.end(),
                        [&](const char* column) { return columns.count(Lower(column)) != 0; }))
            return true;
    }
    return false;
}

// An existing SQLite file opened as the checks open one: without SQLITE_OPEN_CREATE, and
// read-write so that closing takes away the journal files a read of a WAL database makes.
// Only reads are sent. Null when the file cannot be opened (the opening that follows says why).
SqliteHandle OpenExistingFile(const std::string& path) {
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    SqliteHandle handle(raw, &sqlite3_close);
    if (opened != SQLITE_OK)
        return SqliteHandle(nullptr, &sqlite3_close);
    sqlite3_busy_timeout(raw, 60000);
    return handle;
}

// The tables of the database (SQLite's own "sqlite_" ones left out), as the file spells them,
// each with its columns, lower case. False when they cannot be read.
bool ReadTables(sqlite3* database, std::map<std::string, std::set<std::string>>& tables) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database,
                           "SELECT m.name, p.name FROM sqlite_master AS m, "
                           "pragma_table_info(m.name) AS p WHERE m.type = 'table' AND "
                           "m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
                           -1, &raw, nullptr) != SQLITE_OK)
        return false;
    const StatementHandle statement(raw, &sqlite3_finalize);
    int result = SQLITE_OK;
    while ((result = sqlite3_step(raw)) == SQLITE_ROW) {
        const auto* table = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        const auto* column = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        tables[table ? table : ""].insert(Lower(column ? column : ""));
    }
    return result == SQLITE_DONE;
}

// The names (lower case) of the tables a script makes, changes or writes, as SQLite's
// authorizer is told of them while the script's statements are prepared.
int NoteScriptTable(void* data, int action, const char* first, const char* second, const char*,
                    const char*) {
    auto& tables = *static_cast<std::set<std::string>*>(data);
    const char* table = nullptr;
    switch (action) {
    case SQLITE_CREATE_TABLE:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_DROP_TABLE:
        table = first;
        break;
    case SQLITE_CREATE_INDEX:
    case SQLITE_ALTER_TABLE:
        table = second;
        break;
    default:
        break;
    }
    if (table != nullptr)
        tables.insert(Lower(table));
    // A script that attaches another file would write it; the dry run keeps to its copy.
    return action == SQLITE_ATTACH ? SQLITE_DENY : SQLITE_OK;
}

// The text of a script file, or why it cannot be read.
bool ReadScript(const std::string& path, std::string& text, std::string& failure) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        failure = std::strerror(errno);
        return false;
    }
    std::ostringstream buffer;
    buffer << file.rdbuf();
    if (file.bad()) {
        failure = "it cannot be read";
        return false;
    }
    text = buffer.str();
    return true;
}

Common::String ScriptUnreadable(const ConnectionStringValue& core, const std::string& path,
                                const std::string& failure) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' cannot be read: {2}. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(path), Common::FromUtf8(failure));
}

Common::String ScriptFails(const ConnectionStringValue& core, const std::string& path,
                           const Common::String& database, const Common::String& message) {
    // The database's first line says what failed; the lines after it point into the script.
    Common::String text = message.substr(0, message.find(u'\n'));
    while (!text.empty() && (text.back() == u'\n' || text.back() == u' ' || text.back() == u'.'))
        text.pop_back();
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' fails on {2}: {3}. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(path), database, text);
}

// The scripts a "rel-sqlite" core runs when it opens: each non-empty "path_to_script", next to
// its database file.
std::vector<std::string> SqliteScriptPaths(const ConnectionStringValue& core) {
    std::vector<std::string> paths;
    try {
        const std::string directory = DirectoryOfFile(SqliteFileOf(core).Path);
        for (const Common::String& script :
             ExtractParameterValues(u"path_to_script", core.GetParameters()))
            if (!script.empty())
                paths.push_back(directory + "/" + Common::ToUtf8(script));
    } catch (const Common::Error&) {
        // The store checks name a core without its script parameter.
    }
    return paths;
}

// A "rel-sqlite" core's scripts run on an in-memory copy of its file (an empty database for a
// missing or empty file), as its opening would run them on the file: the tables they make or
// write are added to the set. The line of the first script that cannot be read or fails; empty
// when all run.
Common::String DryRunSqliteScripts(const ConnectionStringValue& core,
                                   std::set<std::string>& scriptTables) {
    const std::vector<std::string> scripts = SqliteScriptPaths(core);
    if (scripts.empty())
        return Common::String();
    sqlite3* memory = nullptr;
    if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(memory);
        return Common::String();
    }
    const SqliteHandle copy(memory, &sqlite3_close);
    const std::string path = SqliteFileOf(core).Path;
    struct stat status {};
    if (!path.empty() && ::stat(path.c_str(), &status) == 0 && status.st_size > 0) {
        const SqliteHandle file = OpenExistingFile(path);
        if (!file)
            return Common::String();
        sqlite3_backup* backup = sqlite3_backup_init(memory, "main", file.get(), "main");
        if (backup == nullptr)
            return Common::String();
        sqlite3_backup_step(backup, -1);
        if (sqlite3_backup_finish(backup) != SQLITE_OK)
            return Common::String();
    }
    sqlite3_set_authorizer(memory, &NoteScriptTable, &scriptTables);
    const Common::String database =
        Common::FormatPlaceholders(u"database '{0}'", core.GetLocation());
    for (const std::string& path : scripts) {
        std::string text;
        std::string failure;
        if (!ReadScript(path, text, failure))
            return ScriptUnreadable(core, path, failure);
        char* message = nullptr;
        const int result = sqlite3_exec(memory, text.c_str(), nullptr, nullptr, &message);
        const std::string said = message != nullptr ? message : sqlite3_errstr(result);
        sqlite3_free(message);
        if (result != SQLITE_OK)
            return ScriptFails(core, path, database, Common::FromUtf8(said));
    }
    return Common::String();
}

// The names (lower case) of the tables the core's configuration maps.
void AddMappedTables(const ConnectionStringValue& core, std::set<std::string>& tables) {
    try {
        const Relational::ObjectTableSchemaMap schemas =
            Relational::CreateObjectTableSchema(core.GetProtocol(), core.GetParts());
        for (const auto& [type, schema] : schemas)
            if (schema)
                tables.insert(Lower(schema->GetTableName()));
    } catch (const Common::Error&) {
        // A configuration whose schema cannot be built fails when the store opens.
    }
}

// Every core of the connection string with the directory its relative scripts are read from
// (the configuration's own, or the "home" parameter of a direct connection string).
class HomeCollectingReader final : public ConfigReader {
public:
    void OnCoreConfig(const std::shared_ptr<CoreConfig>& config,
                      const Common::String& homeDirectory) override {
        if (config && config->Role != CoreRole::Disabled)
            Cores.emplace_back(ConnectionStringValue(config->ConnectionString), homeDirectory);
    }
    std::vector<std::pair<ConnectionStringValue, Common::String>> Cores;
};

std::vector<std::pair<ConnectionStringValue, Common::String>> CoresWithHomes(
    const ConnectionStringValue& connection) {
    if (!connection.IsConfiguration()) {
        Common::String home;
        try {
            home = GetParameterValue(u"home", connection.GetParameters());
        } catch (const Common::Error&) {
        }
        return {{connection, home}};
    }
    HomeCollectingReader reader;
    try {
        ReadCoresConfigs(reader, connection.GetText(), nullptr);
    } catch (const Common::Error&) {
        return {};
    }
    return std::move(reader.Cores);
}

// A "rel-postgres" core's scripts run on its database inside one transaction that is rolled
// back, so that a script that fails is found before any store is written.
Common::String DryRunPostgresScripts(const ConnectionStringValue& core,
                                     const Common::String& home) {
    std::vector<Common::String> scripts;
    try {
        scripts = Relational::PostgreSQL::ScriptPaths(core.GetParts(), home);
    } catch (const Common::Error&) {
        return Common::String();
    }
    if (scripts.empty())
        return Common::String();
    std::vector<std::pair<std::string, std::string>> texts;
    for (const Common::String& script : scripts) {
        const std::string path = Common::ToUtf8(script);
        std::string text;
        std::string failure;
        if (!ReadScript(path, text, failure))
            return ScriptUnreadable(core, path, failure);
        texts.emplace_back(path, std::move(text));
    }
    Data::PostgreSQL::Database database(core.GetLocation(),
                                        Data::PostgreSQL::LibpqParameters(core.GetParameters()));
    const std::unique_ptr<Data::Connection> connection = database.Connect();
    ExecuteSql(*connection, "BEGIN");
    Common::String line;
    for (const auto& [path, text] : texts) {
        if (text.empty())
            continue;
        const Common::Error result = connection->CreateCommand(text)->Execute();
        if (result.IsSuccess())
            continue;
        Common::Error innermost = result;
        while (!innermost.GetSubError().IsSuccess())
            innermost = innermost.GetSubError();
        line = ScriptFails(core, path,
                           Common::FormatPlaceholders(u"PostgreSQL database '{0}'",
                                                      core.GetLocation()),
                           innermost.GetMessage());
        break;
    }
    ExecuteSqlIgnoringErrors(*connection, "ROLLBACK");
    connection->Close();
    return line;
}

}  // namespace

Common::String CheckTargetOwnership(const ConnectionStringValue& connection) {
    // The SQLite files the target writes, by device and inode, each with its cores.
    std::map<std::pair<dev_t, ino_t>, std::vector<ConnectionStringValue>> files;
    for (ConnectionStringValue& store : StoreConnections(connection)) {
        if (!IsSqliteFileProtocol(store.GetProtocol()))
            continue;
        // The file SQLite opens for the name, whatever spelling (a "file:" name) the text uses.
        const std::string path = SqliteFileOf(store).Path;
        struct stat status {};
        if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_size == 0)
            continue;
        files[{status.st_dev, status.st_ino}].push_back(std::move(store));
    }
    for (const auto& [identity, cores] : files) {
        const ConnectionStringValue& first = cores.front();
        std::map<std::string, std::set<std::string>> tables;
        {
            const SqliteHandle file = OpenExistingFile(SqliteFileOf(first).Path);
            if (!file || !ReadTables(file.get(), tables))
                continue;
        }
        // A relational core's file holds the tables its scripts make and its configuration maps.
        std::set<std::string> relational;
        bool anyRelational = false;
        for (const ConnectionStringValue& core : cores) {
            if (!IsRelSqliteConnectionString(core.GetProtocol()))
                continue;
            anyRelational = true;
            const Common::String failure = DryRunSqliteScripts(core, relational);
            if (!failure.empty())
                return failure;
            AddMappedTables(core, relational);
        }
        std::vector<std::string> foreign;
        for (const auto& [name, columns] : tables) {
            const bool owned = anyRelational ? relational.count(Lower(name)) != 0
                                             : IsStoreTable(Lower(name), columns);
            if (!owned)
                foreign.push_back(name);
        }
        if (foreign.empty())
            continue;
        constexpr size_t Named = 3;
        Common::String list;
        for (size_t index = 0; index < foreign.size() && index < Named; ++index)
            list += (index == 0 ? u"'" : u", '") + Common::FromUtf8(foreign[index]) + u"'";
        if (foreign.size() > Named)
            list += Common::FormatPlaceholders(u" and {0} more",
                                               Common::FromUtf8(std::to_string(foreign.size() -
                                                                               Named)));
        return Common::FormatPlaceholders(
            u"Target database '{0}' is not a store of this tool: it holds tables that no store "
            u"keeps ({1}). A copy writes only into a new or empty file or into a store of its "
            u"own.",
            first.GetLocation(), list);
    }
    return Common::String();
}

Common::String CheckRelationalScripts(const ConnectionStringValue& connection) {
    for (const auto& [core, home] : CoresWithHomes(connection)) {
        Common::String line;
        if (IsRelSqliteConnectionString(core.GetProtocol())) {
            std::set<std::string> tables;
            line = DryRunSqliteScripts(core, tables);
        } else if (IsRelPostgresConnectionString(core.GetProtocol())) {
            line = DryRunPostgresScripts(core, home);
        }
        if (!line.empty())
            return line;
    }
    return Common::String();
}

}  // namespace Dml::Migration

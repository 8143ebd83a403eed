#include "migration/copy/relational_checks.h"

#include "common/format.h"
#include "common/text_utils.h"
#include "db/data_connection.h"
#include "db/postgresql/pg_database.h"
#include "db/service_table.h"
#include "dml/api/connection_parameters.h"
#include "dml/dispatch/core_config_reader.h"
#include "dml/relational/column_types.h"
#include "dml/relational/postgres_configuration.h"
#include "dml/relational/table_schemas.h"
#include "migration/copy/store_files.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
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

using ColumnCheckDatabase = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using ColumnCheckStatement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// A mapped column: its table, its name in the table, its property path and its mapping.
struct MappedColumn {
    std::string Table;
    std::string Name;
    std::string Path;
    Relational::ColumnDesc Desc;
};

// The columns the core's mapping writes plain values into, its nested tables' included, in
// the order of their tables and paths. Nothing when the mapping cannot be built (its opening
// says why).
std::vector<MappedColumn> MappedColumns(const ConnectionStringValue& core) {
    std::vector<MappedColumn> columns;
    Relational::ObjectTableSchemaMap schemas;
    try {
        schemas = Relational::CreateObjectTableSchema(core.GetProtocol(), core.GetParts());
    } catch (const Common::Error&) {
        return columns;
    }
    std::set<const Relational::ObjectTableSchema*> seen;
    std::vector<const Relational::ObjectTableSchema*> pending;
    for (const auto& [type, schema] : schemas)
        if (schema)
            pending.push_back(schema.get());
    while (!pending.empty()) {
        const Relational::ObjectTableSchema* schema = pending.front();
        pending.erase(pending.begin());
        if (!seen.insert(schema).second)
            continue;
        for (const auto& [path, desc] : schema->GetColumns()) {
            if (desc.NestedSchema)
                pending.push_back(desc.NestedSchema.get());
            if (desc.ColumnName.empty() || desc.NotAProperty)
                continue;
            columns.push_back({schema->GetTableName(), desc.ColumnName, path, desc});
        }
    }
    return columns;
}

// The text of a script file; false when it cannot be read (the check of the scripts says why).
bool ReadScriptText(const std::string& path, std::string& text) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream buffer;
    buffer << file.rdbuf();
    if (file.bad())
        return false;
    text = buffer.str();
    return true;
}

Common::String ColumnRefused(const ConnectionStringValue& core, const MappedColumn& column,
                             const std::string& declared) {
    const Common::String type =
        declared.empty() ? Common::String(u"with no type")
                         : Common::FormatPlaceholders(u"'{0}'", Common::FromUtf8(declared));
    return Common::FormatPlaceholders(
        u"Relational core '{0}': column '{1}' of table '{2}' is declared {3}, which does not "
        u"give back every {4} value of property '{5}' as it is written. Map the property to a "
        u"column that keeps it. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(column.Name), Common::FromUtf8(column.Table), type,
        Common::FromUtf8(Relational::MappedKindName(column.Desc)),
        Common::FromUtf8(column.Path));
}

// The first mapped column whose declared type (by table, then column name as the database
// compares it) does not keep its values; empty when all do. Columns the tables do not have are
// left to the writes, which name them.
Common::String FirstRefusedColumn(
    const ConnectionStringValue& core, const std::vector<MappedColumn>& columns,
    const std::map<std::string, std::map<std::string, std::string>>& declared,
    bool caseSensitiveColumns) {
    for (const MappedColumn& column : columns) {
        const auto table = declared.find(column.Table);
        if (table == declared.end())
            continue;
        const auto type = table->second.find(caseSensitiveColumns ? column.Name
                                                                  : Common::LowerNarrow(column.Name));
        if (type == table->second.end())
            continue;
        if (!Relational::ColumnKeepsValues(core.GetProtocol(), column.Desc, type->second))
            return ColumnRefused(core, column, type->second);
    }
    return Common::String();
}

std::string ScriptDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A script of the trial run may write only its in-memory database.
int DenyAttach(void*, int action, const char*, const char*, const char*, const char*) {
    return action == SQLITE_ATTACH ? SQLITE_DENY : SQLITE_OK;
}

// The declared types of the columns of the table in the database (lower-case column names);
// a "schema.table" name is looked up in that schema.
std::map<std::string, std::string> SqliteDeclaredTypes(sqlite3* database,
                                                       const std::string& table) {
    std::map<std::string, std::string> types;
    const size_t dot = table.find('.');
    const std::string schema = dot == std::string::npos ? "main" : table.substr(0, dot);
    const std::string name = dot == std::string::npos ? table : table.substr(dot + 1);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database, "SELECT name, type FROM pragma_table_info(?1, ?2)", -1, &raw,
                           nullptr) != SQLITE_OK)
        return types;
    const ColumnCheckStatement statement(raw, &sqlite3_finalize);
    sqlite3_bind_text(raw, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 2, schema.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(raw) == SQLITE_ROW) {
        const auto* column = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        types[Common::LowerNarrow(column ? column : "")] = type ? type : "";
    }
    return types;
}

// A "rel-sqlite" core: its scripts run on an in-memory copy of its file (opened read-only; an
// empty database for a missing or empty file), whose tables then tell the declared types.
Common::String CheckSqliteColumns(const ConnectionStringValue& core) {
    const std::vector<MappedColumn> columns = MappedColumns(core);
    if (columns.empty())
        return Common::String();
    sqlite3* memory = nullptr;
    if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(memory);
        return Common::String();
    }
    const ColumnCheckDatabase copy(memory, &sqlite3_close);
    std::string path;
    try {
        path = SqliteFileOf(core).Path;
    } catch (const Common::Error&) {
        return Common::String();
    }
    struct stat status {};
    if (!path.empty() && ::stat(path.c_str(), &status) == 0 && status.st_size > 0) {
        sqlite3* raw = nullptr;
        const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        const ColumnCheckDatabase file(raw, &sqlite3_close);
        if (opened != SQLITE_OK)
            return Common::String();
        sqlite3_busy_timeout(raw, 60000);
        sqlite3_backup* backup = sqlite3_backup_init(memory, "main", raw, "main");
        if (backup == nullptr)
            return Common::String();
        sqlite3_backup_step(backup, -1);
        if (sqlite3_backup_finish(backup) != SQLITE_OK)
            return Common::String();
    }
    sqlite3_set_authorizer(memory, &DenyAttach, nullptr);
    std::vector<Common::String> scripts;
    try {
        scripts = ExtractParameterValues(u"path_to_script", core.GetParameters());
    } catch (const Common::Error&) {
    }
    for (const Common::String& script : scripts) {
        if (script.empty())
            continue;
        std::string text;
        if (!ReadScriptText(ScriptDirectoryOf(path) + "/" + Common::ToUtf8(script), text))
            return Common::String();
        if (sqlite3_exec(memory, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return Common::String();
    }
    std::map<std::string, std::map<std::string, std::string>> declared;
    for (const MappedColumn& column : columns)
        if (declared.count(column.Table) == 0)
            declared[column.Table] = SqliteDeclaredTypes(memory, column.Table);
    return FirstRefusedColumn(core, columns, declared, false);
}

// The declared types of the table's columns in the PostgreSQL database: the catalog's text of
// each column's type (a domain's base type with the domain's modifier). The table is named as
// the store's statements name it, unquoted.
std::map<std::string, std::string> PostgresDeclaredTypes(Data::Connection& connection,
                                                         const std::string& table) {
    class Collect final : public Data::RecordHandler {
    public:
        void HandleRecord(const Data::Record& record) override {
            Types[record.GetNarrowString(0)] = record.GetNarrowString(1);
        }
        std::map<std::string, std::string> Types;
    } collect;
    std::string literal;
    for (const char c : table) {
        literal += c;
        if (c == '\'')
            literal += c;
    }
    const std::unique_ptr<Data::Command> command = connection.CreateCommand(
        "SELECT a.attname::text, format_type(CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE "
        "a.atttypid END, CASE WHEN t.typtype = 'd' THEN t.typtypmod ELSE a.atttypmod END) "
        "FROM pg_attribute AS a JOIN pg_type AS t ON t.oid = a.atttypid WHERE a.attrelid = "
        "to_regclass('" + literal + "') AND a.attnum > 0 AND NOT a.attisdropped");
    const Common::Error result = command->Execute(collect);
    if (!result.IsSuccess())
        Common::ThrowError(result);
    return std::move(collect.Types);
}

// A "rel-postgres" core: its scripts run in a transaction that is rolled back, inside which
// the catalog tells the declared types.
Common::String CheckPostgresColumns(const ConnectionStringValue& core,
                                    const Common::String& home) {
    const std::vector<MappedColumn> columns = MappedColumns(core);
    if (columns.empty())
        return Common::String();
    std::vector<std::string> texts;
    try {
        for (const Common::String& script :
             Relational::PostgreSQL::ScriptPaths(core.GetParts(), home)) {
            std::string text;
            if (!ReadScriptText(Common::ToUtf8(script), text))
                return Common::String();
            // A script that would end the trial's transaction is refused by the scripts' check.
            if (!Relational::FindTransactionEnd(text).empty())
                return Common::String();
            texts.push_back(std::move(text));
        }
    } catch (const Common::Error&) {
        return Common::String();
    }
    Data::PostgreSQL::Database database(core.GetLocation(), core.GetParameters());
    const std::unique_ptr<Data::Connection> connection = database.Connect();
    ExecuteSql(*connection, "BEGIN");
    Common::String line;
    try {
        bool ran = true;
        for (const std::string& text : texts)
            if (!text.empty() && !connection->CreateCommand(text)->Execute().IsSuccess()) {
                ran = false;
                break;
            }
        if (ran) {
            std::map<std::string, std::map<std::string, std::string>> declared;
            for (const MappedColumn& column : columns)
                if (declared.count(column.Table) == 0)
                    declared[column.Table] = PostgresDeclaredTypes(*connection, column.Table);
            line = FirstRefusedColumn(core, columns, declared, true);
        }
    } catch (const Common::Error&) {
        line.clear();
    }
    ExecuteSqlIgnoringErrors(*connection, "ROLLBACK");
    connection->Close();
    return line;
}

}  // namespace

Common::String CheckRelationalColumns(const ConnectionStringValue& connection) {
    for (const auto& [core, home] : StoreConnectionsWithHomes(connection)) {
        Common::String line;
        if (IsRelSqliteConnectionString(core.GetProtocol()))
            line = CheckSqliteColumns(core);
        else if (IsRelPostgresConnectionString(core.GetProtocol()))
            line = CheckPostgresColumns(core, home);
        if (!line.empty())
            return line;
    }
    return Common::String();
}

Common::String CheckScriptKeepsTransaction(const ConnectionStringValue& core,
                                           const std::string& path, const std::string& text) {
    const std::string statement = Relational::FindTransactionEnd(text);
    if (statement.empty())
        return Common::String();
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' ends the transaction it runs in ({2}), so it "
        u"cannot be tried before the copy without writing to the database. Take the statement "
        u"out of the script. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(path), Common::FromUtf8(statement));
}

}  // namespace Dml::Migration

// The judgement of each relational core's tables before a copy, and the order of the checks that
// lead to it. Each relational core of a connection string is tried once (its trial:
// relational_sqlite_trial, relational_postgres_trial) beside the other cores whose scripts run
// in its database, and what the trial found the database to declare after the scripts is judged
// against the core's mapping: a mapped table or column the database lacks, one of the store's
// own columns missing or spelled otherwise, a declared type that does not give back the mapped
// values and, of a target, a generated, defaulted or unmapped column. Before any database is
// opened: a configuration whose default core is relational, a mapped table name the core's
// statements cannot take, and tables mapped twice by their names (relational_mapped_once). The
// core's mapping as every part reads it is made here, with the words the parts share: the line
// of a check that could not be made, of a mapped table made temporary, and a quoted text's body.
#include "migration/copy/judgement/relational_checks.h"

#include "common/format.h"
#include "common/text_utils.h"
#include "dml/api/connection_parameters.h"
#include "dml/dispatch/core_config_reader.h"
#include "dml/relational/column_types.h"
#include "dml/relational/relational_errors.h"
#include "dml/relational/table_schemas.h"
#include "migration/copy/judgement/relational_checks_detail.h"
#include "migration/copy/judgement/store_checks.h"
#include "migration/copy/store_files.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Migration {
namespace {

using Detail::CoreMapping;
using Detail::MappedColumn;
using Detail::MappedTable;
using Detail::AllCoresReader;
using Detail::MappingOf;
using Detail::MappedTablesOf;
using Detail::DryRunSqliteCore;
using Detail::DryRunPostgresCore;
using Detail::CheckTablesMappedOnce;

Common::String ColumnRefused(const ConnectionStringValue& core, const MappedColumn& column,
                             const std::string& declared) {
    const Common::String type =
        declared.empty() ? Common::String(u"with no type")
                         : Common::FormatPlaceholders(u"'{0}'", Common::FromUtf8(declared));
    return Common::FormatPlaceholders(
        u"Relational core '{0}': column '{1}' of table '{2}' is declared {3}, which does not "
        u"give back every {4} value of property '{5}' as it is written. Declare the column "
        u"'{6}', or map the property to a column that keeps it. Nothing was written.",
        {core.GetLocation(), Common::FromUtf8(column.Name), Common::FromUtf8(column.Table), type,
         Common::FromUtf8(Relational::MappedKindName(column.Desc)), Common::FromUtf8(column.Path),
         Common::FromUtf8(Relational::KeepingDeclaredType(core.GetProtocol(), column.Desc))});
}

// The columns the store keeps of its own in every table it maps, with what each keeps.
struct StoreColumn {
    const char* Name;
    const char16_t* Keeps;
};
constexpr StoreColumn StoreColumns[] = {
    {"_oid_", u"the object's key"},
    {"_raw_data_", u"the whole object, where the blob pattern keeps it so"},
    {"_stamp_", u"the object's \"DmlTimeStamp\""},
    {"_source_", u"the object's \"Source\" trait"},
};

// The store's own column the name is, in any case of its letters; null for any other name.
const StoreColumn* StoreColumnNamed(const std::string& name) {
    const std::string lower = Common::LowerNarrow(name);
    for (const StoreColumn& column : StoreColumns)
        if (lower == column.Name)
            return &column;
    return nullptr;
}

// The lines refusing the tables the mapping names that lack one of the store's own columns or,
// where the database compares names regardless of case (SQLite), spell it otherwise: the store
// reads and writes each of them with every object, and reads a row's columns by their exact
// names. A table the database lacks is left to its own line.
std::vector<Common::String> RefusedStoreColumns(const ConnectionStringValue& core,
                                                const CoreMapping& mapping,
                                                const DeclaredTables& declared) {
    std::vector<Common::String> lines;
    for (const auto& [table, unused] : mapping.Names) {
        const auto columns = declared.find(table);
        if (columns == declared.end())
            continue;
        for (const StoreColumn& own : StoreColumns) {
            const auto found = columns->second.find(own.Name);
            if (found == columns->second.end())
                lines.push_back(Common::FormatPlaceholders(
                    u"Relational core '{0}': table '{1}' has no column '{2}', one of the store's "
                    u"own, which keeps {3}: the store reads and writes it with every object. Add "
                    u"the column to the table. Nothing was written.",
                    {core.GetLocation(), Common::FromUtf8(table), Common::FromUtf8(own.Name),
                     Common::String(own.Keeps)}));
            else if (!found->second.Spelled.empty() && found->second.Spelled != own.Name)
                lines.push_back(Common::FormatPlaceholders(
                    u"Relational core '{0}': column '{1}' of table '{2}' is the store's own '{3}' "
                    u"spelled otherwise, and the store reads a column only by the name the table "
                    u"gives it. Spell the column '{3}'. Nothing was written.",
                    {core.GetLocation(), Common::FromUtf8(found->second.Spelled),
                     Common::FromUtf8(table), Common::FromUtf8(own.Name)}));
        }
    }
    return lines;
}

// The lines refusing the core's tables, one per table or column that stands against them; none
// when nothing does. The store's opening reads each mapped table and its stamp, and its reads
// and writes name every mapped column and the store's own, whichever way it copies: a mapped
// table the database lacks after the scripts, a column the mapping writes or one of the store's
// own that its table lacks (RefusedStoreColumns), or a property the mapping gives one of the
// store's own columns, is refused for either use; a missing table is left to the opening where
// othersMayMake (of a rel-postgres core: another relational core of the database, whose scripts
// the opening runs too, may make it; a rel-sqlite core's dry run runs the scripts of the cores
// opened before it, so a table it lacks is missing at the opening). Of every column the mapping
// writes (by table, then column name as the database compares it): its declared type must keep
// its values; and of a store written to, it must be neither generated nor have a default (but
// the key's and the store's own columns, written for every object), and its tables must hold no
// column the mapping and the store do not name (the rows could not be read back). The columns of
// nested tables and joins, which the mapping names as "table.column", are left to the writes,
// which name them.
std::vector<Common::String> RefusedColumns(const ConnectionStringValue& core,
                                           const CoreMapping& mapping,
                                           const DeclaredTables& declared,
                                           bool caseSensitiveColumns, StoreUse use,
                                           bool othersMayMake) {
    const bool target = use == StoreUse::Target;
    std::vector<Common::String> lines = RefusedStoreColumns(core, mapping, declared);
    std::set<std::string> missing;
    for (const MappedColumn& column : mapping.Columns) {
        // The store writes into its own columns what it keeps of every object (its stamp is
        // the one the mapping names, for the object's "DmlTimeStamp").
        const StoreColumn* own = StoreColumnNamed(column.Name);
        if (own != nullptr && column.Path != Relational::GetStampPath()) {
            lines.push_back(Common::FormatPlaceholders(
                u"Relational core '{0}': column '{1}' of table '{2}' is the store's own, which "
                u"keeps {3}, and the mapping gives it property '{4}'. Map the property to a "
                u"column of its own. Nothing was written.",
                {core.GetLocation(), Common::FromUtf8(column.Name), Common::FromUtf8(column.Table),
                 Common::String(own->Keeps), Common::FromUtf8(column.Path)}));
            continue;
        }
        const auto table = declared.find(column.Table);
        if (table == declared.end()) {
            if (missing.insert(column.Table).second && !othersMayMake)
                lines.push_back(Common::FormatPlaceholders(
                    u"Relational core '{0}': table '{1}' does not exist once its scripts have "
                    u"run, and the store keeps the objects the mapping gives it in that table. "
                    u"Make the table in the core's script (CREATE TABLE IF NOT EXISTS) or "
                    u"beforehand. Nothing was written.",
                    core.GetLocation(), Common::FromUtf8(column.Table)));
            continue;
        }
        if (column.Name.find_first_of(".=") != std::string::npos)
            continue;
        const auto found = table->second.find(
            caseSensitiveColumns ? column.Name : Common::LowerNarrow(column.Name));
        // The store's stamp column missing or spelled otherwise has its line already.
        if (own != nullptr && (found == table->second.end() ||
                               (!found->second.Spelled.empty() &&
                                found->second.Spelled != column.Name)))
            continue;
        if (found == table->second.end()) {
            lines.push_back(Common::FormatPlaceholders(
                u"Relational core '{0}': table '{1}' has no column '{2}', which the mapping "
                u"names for property '{3}'. Add the column to the table or take it out of the "
                u"mapping. Nothing was written.",
                core.GetLocation(), Common::FromUtf8(column.Table),
                Common::FromUtf8(column.Name), Common::FromUtf8(column.Path)));
            continue;
        }
        // The store reads a row's columns by the names the mapping gives them.
        if (!found->second.Spelled.empty() && found->second.Spelled != column.Name) {
            lines.push_back(Common::FormatPlaceholders(
                u"Relational core '{0}': column '{1}' of table '{2}' is spelled '{3}' in the "
                u"mapping of property '{4}', and the store reads a column only by the name the "
                u"table gives it. Spell the column alike in both. Nothing was written.",
                {core.GetLocation(), Common::FromUtf8(found->second.Spelled),
                 Common::FromUtf8(column.Table), Common::FromUtf8(column.Name),
                 Common::FromUtf8(column.Path)}));
            continue;
        }
        // SQLite gives a column named "rowid" where a statement names the row id, by which the
        // store finds each row it wrote ("oid" and "_rowid_" are not the store's).
        if (target && IsRelSqliteConnectionString(core.GetProtocol()) &&
            Common::LowerNarrow(column.Name) == "rowid")
            lines.push_back(Common::FormatPlaceholders(
                u"Relational core '{0}': column '{1}' of table '{2}' is named as the row id, by "
                u"which the store finds each row it writes, and SQLite gives the column in its "
                u"place. Give the column of property '{3}' another name. Nothing was written.",
                core.GetLocation(), Common::FromUtf8(column.Name), Common::FromUtf8(column.Table),
                Common::FromUtf8(column.Path)));
        else if (target && found->second.Generated)
            lines.push_back(Common::FormatPlaceholders(
                u"Relational core '{0}': column '{1}' of table '{2}' is generated, so it does not "
                u"keep property '{3}' as it is written. Map the property to a column of its own. "
                u"Nothing was written.",
                core.GetLocation(), Common::FromUtf8(column.Name), Common::FromUtf8(column.Table),
                Common::FromUtf8(column.Path)));
        // A row is written without the columns of the properties its object lacks.
        else if (target && found->second.Defaulted && !column.Always)
            lines.push_back(Common::FormatPlaceholders(
                u"Relational core '{0}': column '{1}' of table '{2}' has a default, which would "
                u"give an object without property '{3}' a value it did not have. Take the default "
                u"off the column. Nothing was written.",
                core.GetLocation(), Common::FromUtf8(column.Name), Common::FromUtf8(column.Table),
                Common::FromUtf8(column.Path)));
        else if (!Relational::ColumnKeepsValues(core.GetProtocol(), column.Desc,
                                                found->second.Type))
            lines.push_back(ColumnRefused(core, column, found->second.Type));
    }
    if (!target)
        return lines;
    std::set<std::pair<std::string, std::string>> mapped;
    for (const MappedColumn& column : mapping.Columns)
        mapped.emplace(column.Table, Common::LowerNarrow(column.Name));
    for (const auto& [table, columns] : declared) {
        const auto names = mapping.Names.find(table);
        for (const auto& [name, column] : columns) {
            // The store's own columns that no property maps ("_source_", "_oid_"…) are left
            // out of a row that has nothing for them.
            const bool own = names != mapping.Names.end() &&
                             names->second.count(Common::LowerNarrow(name)) != 0 &&
                             mapped.count({table, Common::LowerNarrow(name)}) == 0;
            if (own && (column.Defaulted || column.Generated)) {
                lines.push_back(Common::FormatPlaceholders(
                    u"Relational core '{0}': column '{1}' of table '{2}' is the store's own and "
                    u"{3}, which would give the objects written into the table a value they did "
                    u"not have. Take it off the column. Nothing was written.",
                    {core.GetLocation(), Common::FromUtf8(name), Common::FromUtf8(table),
                     Common::String(column.Generated ? u"is generated" : u"has a default")}));
                continue;
            }
            if (names == mapping.Names.end() ||
                names->second.count(Common::LowerNarrow(name)) == 0)
                lines.push_back(Common::FormatPlaceholders(
                    u"Relational core '{0}': table '{1}' has column '{2}', which neither the "
                    u"mapping nor the store names, so the objects written into the table could "
                    u"not be read back. Map the column or take it out of the table. Nothing was "
                    u"written.",
                    core.GetLocation(), Common::FromUtf8(table), Common::FromUtf8(name)));
        }
    }
    return lines;
}

// The database a relational core's scripts run in, as the cores of one connection are told
// apart: a rel-sqlite core's file (by its identity), a rel-postgres core's database name; empty
// for a core of another protocol or a file of its own (in memory, temporary).
std::string RelationalDatabaseOf(const ConnectionStringValue& core) {
    if (IsRelPostgresConnectionString(core.GetProtocol()))
        return "postgres " + Common::ToUtf8(core.GetLocation());
    if (!IsRelSqliteConnectionString(core.GetProtocol()))
        return std::string();
    const SqliteFileIdentity file = SqliteFileOf(core);
    return file.Path.empty() ? std::string() : "file " + file.Key();
}

// Each store connection of the connection with its home, and the other relational cores whose
// scripts run in the same database (RelationalDatabaseOf), in the connection's order, which is
// the order the store opens them in: the first OpenedBefore of them before the core.
struct JudgedCore {
    ConnectionStringValue Core;
    Common::String Home;
    std::vector<ConnectionStringValue> Sharing;
    size_t OpenedBefore = 0;
};
std::vector<JudgedCore> JudgedCoresOf(const ConnectionStringValue& connection) {
    std::vector<JudgedCore> judged;
    std::vector<std::string> databases;
    for (const auto& [core, home] : StoreConnectionsWithHomes(connection)) {
        judged.push_back(JudgedCore{core, home, {}, 0});
        databases.push_back(RelationalDatabaseOf(core));
    }
    for (size_t core = 0; core < judged.size(); ++core)
        for (size_t other = 0; other < judged.size(); ++other)
            if (other != core && !databases[core].empty() &&
                databases[other] == databases[core]) {
                judged[core].Sharing.push_back(judged[other].Core);
                judged[core].OpenedBefore += other < core ? 1 : 0;
            }
    return judged;
}

// The lines refusing a relational core: its dry run's, else one per column that stands against
// its tables (its sharing cores: the other relational cores whose scripts run in its database,
// whose tables its scripts must leave as they are and whose scripts may make its own). Nothing
// for a core of another protocol.
std::vector<Common::String> CoreRefusals(const JudgedCore& judged, StoreUse use,
                                         std::vector<Common::String>* told = nullptr) {
    const ConnectionStringValue& core = judged.Core;
    const bool postgres = IsRelPostgresConnectionString(core.GetProtocol());
    if (!postgres && !IsRelSqliteConnectionString(core.GetProtocol()))
        return {};
    const RelationalDryRun run =
        postgres ? DryRunPostgresCore(core, judged.Home, judged.Sharing)
                 : DryRunSqliteCore(core, judged.Sharing, judged.OpenedBefore);
    if (told != nullptr)
        told->insert(told->end(), run.Told.begin(), run.Told.end());
    if (!run.Refusal.empty())
        return {run.Refusal};
    // A rel-sqlite core's dry run ran the scripts of the cores opened before it: a table it
    // lacks is missing at the core's opening.
    return RefusedColumns(core, MappingOf(core), run.Declared, postgres, use,
                          postgres && !judged.Sharing.empty());
}

// The line refusing a configuration whose default core (as FindDefaultCore chooses it: of role
// "default", its only core, or else its first) is relational: the store keeps its own objects (its counters) in the default core, and
// a relational core would write them as rows of a user's table and read them back as objects
// of the table's class. Empty otherwise, and for a configuration that cannot be read (its own
// check says why).
Common::String CheckRelationalDefaultCore(const ConnectionStringValue& connection) {
    if (!connection.IsConfiguration())
        return Common::String();
    AllCoresReader reader;
    try {
        ReadCoresConfigs(reader, connection.GetText(), nullptr);
    } catch (const Common::Error&) {
        return Common::String();
    }
    const std::shared_ptr<CoreConfig> config = FindDefaultCore(reader.Cores);
    if (config) {
        const ConnectionStringValue core(config->ConnectionString);
        if (IsRelSqliteConnectionString(core.GetProtocol()) ||
            IsRelPostgresConnectionString(core.GetProtocol()))
            return Common::FormatPlaceholders(
                u"Relational core '{0}' is the default core of the configuration, which keeps "
                u"the store's own objects, and a relational core keeps only the objects its "
                u"tables map. Add a core of another kind with role \"default\". Nothing was "
                u"written.",
                {core.GetLocation()});
    }
    return Common::String();
}

// The line refusing the first relational core the connection string opens (itself, or an
// enabled core of its configuration) whose mapping names a table its store cannot write into its
// statements (a quoted name; in "rel-sqlite", one qualified by a schema): the line names the
// core and the table and says which names the store takes. Read from the mapping alone, before
// any database is opened. Empty when every name can be written, and for a mapping that cannot
// be read for another reason (the store's opening says why).
Common::String CheckTableNames(const ConnectionStringValue& connection) {
    for (const ConnectionStringValue& core : StoreConnections(connection)) {
        if (!IsRelSqliteConnectionString(core.GetProtocol()) &&
            !IsRelPostgresConnectionString(core.GetProtocol()))
            continue;
        Common::Error unread;
        MappedTablesOf(core, &unread);
        if (unread.GetCode() == Relational::ErrorUnusableTableName)
            return Common::FormatPlaceholders(u"Relational core '{0}': {1} Nothing was written.",
                                              core.GetLocation(), unread.GetMessage());
    }
    return Common::String();
}

}  // namespace

namespace Detail {

// Nothing when the mapping cannot be built (its opening says why).
CoreMapping MappingOf(const ConnectionStringValue& core) {
    CoreMapping mapping;
    Relational::ObjectTableSchemaMap schemas;
    try {
        schemas = Relational::CreateObjectTableSchema(core.GetProtocol(), core.GetParts());
    } catch (const Common::Error&) {
        return mapping;
    }
    for (const Relational::ObjectTableSchema* schema : Relational::EverySchema(schemas)) {
        std::set<std::string>& names = mapping.Names[schema->GetTableName()];
        names.insert(Relational::GetOidColumnName());
        names.insert(Relational::GetRawDataColumnName());
        for (const auto& [path, desc] : schema->GetColumns()) {
            names.insert(Common::LowerNarrow(desc.ColumnName));
            if (desc.ColumnName.empty() || desc.NotAProperty)
                continue;
            mapping.Columns.push_back({schema->GetTableName(), desc.ColumnName, path, desc,
                                       path == schema->GetPrimaryKey()});
        }
    }
    return mapping;
}

// The tables the core's "schema" values map to classes, in their order, each with its class
// (one table twice where two values name it); a table only joined from others is none. Nothing
// when a value cannot be read: unread, when given, receives why (the store's opening would
// fail with it).
std::vector<MappedTable> MappedTablesOf(const ConnectionStringValue& core,
                                        Common::Error* unread) {
    std::vector<MappedTable> tables;
    try {
        for (const Common::String& value :
             ExtractParameterValues(u"schema", core.GetParts().Parameters)) {
            Relational::TableMappings parsed;
            Relational::ParseMapping(core.GetProtocol(), value, parsed);
            for (const auto& [name, mapping] : parsed)
                if (!mapping.Source)
                    tables.push_back({mapping.TableName, mapping.ObjectType});
        }
    } catch (const Common::Error& error) {
        if (unread)
            *unread = error;
        return {};
    }
    return tables;
}

// The line of a check that could not be made: it refuses, as what it would look at is unknown.
Common::String CheckFailed(const ConnectionStringValue& core, const Common::String& why) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its tables could not be checked before the copy ({1}). Nothing "
        u"was written.",
        core.GetLocation(), why);
}

// The text with each quote doubled, to stand between quotes in a statement.
std::string TextLiteralBody(const std::string& text, char quote) {
    std::string literal;
    for (const char c : text) {
        literal += c;
        if (c == quote)
            literal += c;
    }
    return literal;
}

// The line refusing a mapped table that the core's scripts make temporary: it lasts only for the
// connection that ran them, and the store's other connections would not find it.
Common::String TemporaryTable(const ConnectionStringValue& core, const std::string& table) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script makes table '{1}' temporary, so the table lasts only "
        u"for the connection that runs the script and the store cannot write to or read from it. "
        u"Make it a table of the database (without TEMP). Nothing was written.",
        core.GetLocation(), Common::FromUtf8(table));
}

}  // namespace Detail

RelationalDryRun DryRunRelationalCore(const ConnectionStringValue& core,
                                      const Common::String& home,
                                      const std::vector<ConnectionStringValue>& sharing,
                                      size_t openedBefore) {
    if (IsRelSqliteConnectionString(core.GetProtocol()))
        return DryRunSqliteCore(core, sharing, openedBefore);
    if (IsRelPostgresConnectionString(core.GetProtocol()))
        return DryRunPostgresCore(core, home, sharing);
    return RelationalDryRun();
}

std::vector<Common::String> RelationalColumnRefusals(const ConnectionStringValue& connection,
                                                     StoreUse use) {
    std::vector<Common::String> lines;
    if (Common::String line = CheckRelationalDefaultCore(connection); !line.empty())
        return {line};
    if (Common::String line = CheckTableNames(connection); !line.empty())
        return {line};
    if (Common::String line = CheckTablesMappedOnce(connection, false); !line.empty())
        return {line};
    for (const JudgedCore& core : JudgedCoresOf(connection)) {
        const std::vector<Common::String> refused = CoreRefusals(core, use);
        lines.insert(lines.end(), refused.begin(), refused.end());
    }
    return lines;
}

Common::String CheckRelationalColumns(const ConnectionStringValue& connection, StoreUse use,
                                      std::vector<Common::String>* told) {
    if (Common::String line = CheckRelationalDefaultCore(connection); !line.empty())
        return line;
    if (Common::String line = CheckTableNames(connection); !line.empty())
        return line;
    if (Common::String line = CheckTablesMappedOnce(connection, false); !line.empty())
        return line;
    for (const JudgedCore& core : JudgedCoresOf(connection))
        if (const std::vector<Common::String> lines = CoreRefusals(core, use, told);
            !lines.empty())
            return lines.front();
    return Common::String();
}

void AddMappedTables(const ConnectionStringValue& core, std::set<std::string>& tables) {
    for (const MappedTable& table : MappedTablesOf(core))
        tables.insert(Common::LowerNarrow(table.Table));
}

}  // namespace Dml::Migration

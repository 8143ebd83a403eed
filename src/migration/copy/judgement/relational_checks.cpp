#include "migration/copy/judgement/relational_checks.h"

#include "common/format.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "db/data_connection.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/pg_database.h"
#include "db/service_table.h"
#include "db/sqlite/sqlite_existing_file.h"
#include "db/sqlite/sqlite_facade.h"
#include "dml/api/connection_parameters.h"
#include "dml/dispatch/core_config_reader.h"
#include "dml/relational/column_types.h"
#include "dml/relational/configuration_scripts.h"
#include "dml/relational/postgres_configuration.h"
#include "dml/relational/relational_errors.h"
#include "dml/relational/script_rows.h"
#include "dml/relational/table_schemas.h"
#include "file/file_utils.h"
#include "migration/copy/judgement/object_lists.h"
#include "migration/copy/judgement/store_checks.h"
#include "migration/copy/store_files.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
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
    bool Always = false;  // the key's column, written for every object
};

// What the core's mapping writes: the columns it writes plain values into, its nested tables'
// included, in the order of their tables and paths; and the names (lower case) of every column
// each of its tables may hold, the store's own included.
struct CoreMapping {
    std::vector<MappedColumn> Columns;
    std::map<std::string, std::set<std::string>> Names;
};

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

// A table a relational core's mapping names, with the class it maps the table's rows to.
struct MappedTable {
    std::string Table;  // as the mapping spells it
    std::string Class;
};

// The tables the core's "schema" values map to classes, in their order, each with its class
// (one table twice where two values name it); a table only joined from others is none. Nothing
// when a value cannot be read: unread, when given, receives why (the store's opening would
// fail with it).
std::vector<MappedTable> MappedTablesOf(const ConnectionStringValue& core,
                                        Common::Error* unread = nullptr) {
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

// The line of a check that could not be made: it refuses, as what it would look at is unknown.
Common::String CheckFailed(const ConnectionStringValue& core, const Common::String& why) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its tables could not be checked before the copy ({1}). Nothing "
        u"was written.",
        core.GetLocation(), why);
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

std::string DirectoryOfFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The text with each quote doubled, to stand between quotes in a statement.
std::string TextLiteralBody(const std::string& text, char quote = '\'') {
    std::string literal;
    for (const char c : text) {
        literal += c;
        if (c == quote)
            literal += c;
    }
    return literal;
}

// What a script does, as SQLite's authorizer is told of it while the script's statements are
// prepared: the names (lower case) of the tables it makes, changes or writes and of the indexes,
// views and triggers it makes; and of the tables it drops, each with the path of the first
// script that dropped it.
struct ScriptNotes {
    std::set<std::string>& Objects;
    std::map<std::string, std::string> Dropped;
    std::string Script;           // the path of the script running
    std::string TransactionEnd;   // a statement denied as it would end the run's transaction
    std::string JournalMode;      // the mode of a denied PRAGMA journal_mode that leaves WAL
    bool WritableSchema = false;  // a denied PRAGMA writable_schema that turns it on
};

// Whether a value given to a PRAGMA that sets a flag turns it on: anything but the spellings
// SQLite reads as off.
bool TurnsFlagOn(const char* value) {
    const std::string lower = Common::LowerNarrow(value);
    return lower != "0" && lower != "off" && lower != "false" && lower != "no";
}

int NoteScriptTable(void* data, int action, const char* first, const char* second, const char*,
                    const char*) {
    auto& notes = *static_cast<ScriptNotes*>(data);
    auto& tables = notes.Objects;
    if (action == SQLITE_DROP_TABLE && first != nullptr)
        notes.Dropped.emplace(Common::LowerNarrow(first), notes.Script);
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
        // The index by its name, and the table it is on.
        tables.insert(Common::LowerNarrow(first));
        table = second;
        break;
    case SQLITE_ALTER_TABLE:
        table = second;
        break;
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TRIGGER:
        table = first;
        break;
    default:
        break;
    }
    if (table != nullptr)
        tables.insert(Common::LowerNarrow(table));
    // A script that ends the transaction it runs in could not be undone at the opening.
    if (Relational::EndsSqliteTransaction(action, first)) {
        notes.TransactionEnd = first;
        return SQLITE_DENY;
    }
    // The store keeps its database in WAL mode and runs the scripts in a transaction, where
    // SQLite cannot leave that mode; the in-memory copy keeps its own mode and would let it pass.
    if (action == SQLITE_PRAGMA && first != nullptr && second != nullptr &&
        Common::LowerNarrow(first) == "journal_mode" && Common::LowerNarrow(second) != "wal") {
        notes.JournalMode = second;
        return SQLITE_DENY;
    }
    // With writable_schema on, a script can rewrite the text the file keeps of a table (swap
    // its columns' names), which SQLite reads again only when the file is next opened: the
    // trial, on the same connection, would find the table as it was.
    if (action == SQLITE_PRAGMA && first != nullptr && second != nullptr &&
        Common::LowerNarrow(first) == "writable_schema" && TurnsFlagOn(second)) {
        notes.WritableSchema = true;
        return SQLITE_DENY;
    }
    // A script that attaches another file would write it; the dry run keeps to its copy.
    return action == SQLITE_ATTACH ? SQLITE_DENY : SQLITE_OK;
}

// The text of a script file, or why it cannot be read (FileUtils::ReadUserFile).
bool ReadScript(const std::string& path, std::string& text, std::string& failure) {
    FileUtils::UserFile file = FileUtils::ReadUserFile(path);
    if (file.Fault != FileUtils::UserFileFault::None) {
        failure = std::move(file.Failure);
        return false;
    }
    text = std::move(file.Text);
    return true;
}

Common::String ScriptUnreadable(const ConnectionStringValue& core, const std::string& path,
                                const std::string& failure) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' cannot be read: {2}. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(path), Common::FromUtf8(failure));
}

// The scripts at the paths, in order, each its path and text; or the line refusing the core for
// the first that cannot be read or that check (when given) refuses.
CoreScripts ReadScripts(
    const ConnectionStringValue& core, const std::vector<std::string>& paths,
    const std::function<Common::String(const std::string&, const std::string&)>& check = {}) {
    CoreScripts scripts;
    for (const std::string& path : paths) {
        std::string text;
        std::string failure;
        if (!ReadScript(path, text, failure)) {
            scripts.Refusal = ScriptUnreadable(core, path, failure);
            break;
        }
        if (check)
            scripts.Refusal = check(path, text);
        if (!scripts.Refusal.empty())
            break;
        scripts.Texts.emplace_back(path, std::move(text));
    }
    if (!scripts.Refusal.empty())
        scripts.Texts.clear();
    return scripts;
}

// The line refusing a script that drops a mapped table (of its core or of another core of the
// database): the store runs its scripts each time it opens the core, so what the table kept
// would be lost at the next opening.
Common::String ScriptDropsTable(const ConnectionStringValue& core, const std::string& path,
                                const std::string& table) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' drops table '{2}', and the store runs the "
        u"script each time it opens the core, so the objects kept in the table would be lost at "
        u"the next opening. Create the table only where it is missing (CREATE TABLE IF NOT "
        u"EXISTS). Nothing was written.",
        core.GetLocation(), Common::FromUtf8(path), Common::FromUtf8(table));
}

using Relational::Fingerprinter;
using Relational::FirstTableChanged;
using Relational::TableFingerprints;

// The fingerprints of the mapped tables (by their names as the mappings spell them:
// WatchedTables), as take reads each one.
TableFingerprints MappedTableFingerprints(const std::set<std::string>& tables,
                                          const Fingerprinter& take) {
    return Relational::TakeTableFingerprints({tables.begin(), tables.end()}, take);
}

// The tables a run of a core's scripts must leave holding what they held: those its own mapping
// names and those of the other relational cores whose scripts run in the same database
// (sharing), by their names as each mapping spells them, nested tables included. Another core's
// table is changed at every opening by this core's scripts as much as by its own.
std::set<std::string> WatchedTables(const CoreMapping& mapping,
                                    const std::vector<ConnectionStringValue>& sharing) {
    std::set<std::string> tables;
    for (const auto& [table, names] : mapping.Names)
        tables.insert(table);
    for (const ConnectionStringValue& other : sharing)
        for (const auto& [table, names] : MappingOf(other).Names)
            tables.insert(table);
    return tables;
}

// The names the other cores sharing the database map (sharing) that the core's own mapping does
// not, each read as that core reads it (OtherCoresReaders).
std::map<std::string, Relational::SessionNames> SharingReaders(
    const CoreMapping& mapping, const std::vector<ConnectionStringValue>& sharing) {
    std::vector<ParsedConnectionString> others;
    for (const ConnectionStringValue& other : sharing)
        others.push_back(other.GetParts());
    std::map<std::string, Relational::SessionNames> readers;
    for (auto& [table, reader] : Relational::PostgreSQL::OtherCoresReaders(others))
        if (mapping.Names.count(table) == 0)
            readers.emplace(table, std::move(reader));
    return readers;
}

// Whether row-level security hides rows from a reading of a mapped table, and where it does,
// the table whose rows it hides and the role the reading takes the rights of.
struct RowSecurityHiding {
    std::string Table;  // empty for the mapped table itself
    std::string Role;
    bool Hides = false;
};

// The line refusing a mapped table (its reading, as RowSecurityHiding tells) under row-level
// security that the role the reading takes the rights of does not bypass: the table's policies
// hide from the role the rows they do not pass, so a copy out would leave their objects out and
// a copy in could not write them.
Common::String RowSecurityHidesRows(const ConnectionStringValue& core, const std::string& table,
                                    const RowSecurityHiding& hiding) {
    const Common::String role = Common::FromUtf8(hiding.Role);
    const Common::String hidden =
        hiding.Table.empty()
            ? Common::FormatPlaceholders(
                  u"table '{0}' is under row-level security, which hides rows from role '{1}', "
                  u"the core's",
                  Common::FromUtf8(table), role)
            : Common::FormatPlaceholders(
                  u"table '{0}' reads the rows of table '{1}' with the rights of role '{2}', and "
                  u"row-level security on it hides rows from that role",
                  {Common::FromUtf8(table), Common::FromUtf8(hiding.Table), role});
    return Common::FormatPlaceholders(
        u"Relational core '{0}': {1}: a copy out would leave out the objects of the rows its "
        u"policies do not pass, and a copy in could not write them. Run the copy as a role that "
        u"bypasses it (a superuser, a role with BYPASSRLS, or the table's owner where the table "
        u"does not force it), or disable it on the table. Nothing was written.",
        core.GetLocation(), hidden);
}

// Whether row-level security hides rows from a reading of the table the store's statements name,
// as the connection finds it, and of which table for which role. The session's role reads the
// table; a view reads the relations it names with its owner's rights, or the reader's where it
// is security_invoker, through views on views. Security applies to a table (or a partitioned
// one) that has it enabled, for a role that is neither a superuser nor one with BYPASSRLS, nor a
// role with the rights of the table's owner where the table does not force it, as the server
// decides.
RowSecurityHiding PostgresRowSecurityHiding(Data::Connection& connection,
                                            const std::string& table) {
    const std::string mapped = "to_regclass('" + TextLiteralBody(table) + "')::oid";
    const std::vector<std::vector<std::string>> rows = ReadRows(
        connection,
        "WITH RECURSIVE walk(relation, reader) AS (SELECT " + mapped + ", (SELECT oid FROM "
        "pg_roles WHERE rolname = current_user) UNION SELECT d.refobjid, CASE WHEN coalesce(("
        "SELECT o.option_value::boolean FROM pg_options_to_table(v.reloptions) AS o WHERE "
        "o.option_name = 'security_invoker'), false) THEN walk.reader ELSE v.relowner END FROM "
        "walk JOIN pg_class AS v ON v.oid = walk.relation AND v.relkind = 'v' JOIN pg_rewrite AS "
        "r ON r.ev_class = v.oid JOIN pg_depend AS d ON d.classid = 'pg_rewrite'::regclass AND "
        "d.objid = r.oid AND d.refclassid = 'pg_class'::regclass AND d.refobjid <> v.oid) SELECT "
        "CASE WHEN c.oid = " + mapped + " THEN '' ELSE n.nspname || '.' || c.relname END, "
        "a.rolname FROM walk JOIN pg_class AS c ON c.oid = walk.relation JOIN pg_namespace AS n "
        "ON n.oid = c.relnamespace JOIN pg_roles AS a ON a.oid = walk.reader WHERE c.relkind IN "
        "('r', 'p') AND c.relrowsecurity AND NOT a.rolsuper AND NOT a.rolbypassrls AND "
        "(c.relforcerowsecurity OR NOT pg_has_role(walk.reader, c.relowner, 'USAGE')) ORDER BY "
        "1, 2 LIMIT 1",
        2);
    if (rows.empty())
        return RowSecurityHiding();
    return RowSecurityHiding{rows.front()[0], rows.front()[1], true};
}

// The line refusing a script that ends the transaction it runs in (the statement, as its first
// words spell it): what it did could not be undone.
Common::String ScriptEndsTransaction(const ConnectionStringValue& core, const std::string& path,
                                     const std::string& statement) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' ends the transaction it runs in ({2}), so it "
        u"cannot be tried before the copy without writing to the database. Take the statement "
        u"out of the script. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(path), Common::FromUtf8(statement));
}

// The line refusing a script that turns on writable_schema (ScriptNotes).
Common::String ScriptTurnsOnWritableSchema(const ConnectionStringValue& core,
                                           const std::string& path) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' turns on writable_schema, with which it could "
        u"rewrite what the database says of its tables unseen until the database is opened "
        u"again, so what the tables hold after it cannot be told before the copy. Take the "
        u"statement out of the script. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(path));
}

// The line refusing a script that sets a journal mode other than WAL: the store opens its
// database in WAL mode and runs the script in a transaction, where SQLite cannot change the mode.
Common::String ScriptSetsJournalMode(const ConnectionStringValue& core, const std::string& path,
                                     const std::string& mode) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' sets the journal mode ('{2}'), and the store "
        u"keeps the database in WAL mode and runs the script in a transaction, where the mode "
        u"cannot be changed. Take the statement out of the script. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(path), Common::FromUtf8(mode));
}

// What a run of the scripts on a SQLite database must keep, watched after each script from the
// run's start: the rows of the tables there then (none updated or deleted; the line names the
// statement) and what each mapped table there then holds (Kept: their fingerprints then).
// Refused tells that the run ended on what a script did, not on a script that failed.
struct SqliteRunWatch {
    TableFingerprints Kept;
    bool Refused = false;
};

SqliteRunWatch WatchSqliteRun(sqlite3* database, const std::set<std::string>& tables) {
    return {MappedTableFingerprints(tables,
                                    [database](const std::string& table) {
                                        return Relational::SqliteTableFingerprint(database, table);
                                    }),
            false};
}

// The words a failing script's line names the copy of the core's file with.
Common::String CoreDatabaseNamed(const ConnectionStringValue& core) {
    return Common::FormatPlaceholders(u"database '{0}'", core.GetLocation());
}

// Runs the scripts on the database (named: the words a failing script's line names it with),
// noting what they make or write (and the tables they drop, when asked); the line of the first
// that fails or ends the transaction it runs in, or (watched) after which the watch finds a row
// or mapped table changed (the line of a mapped table the script dropped says so); empty when
// all run.
Common::String RunSqliteScripts(const ConnectionStringValue& core, const CoreScripts& scripts,
                                sqlite3* database, const Common::String& named,
                                std::set<std::string>& scriptObjects,
                                std::map<std::string, std::string>* dropped = nullptr,
                                SqliteRunWatch* watch = nullptr) {
    ScriptNotes notes{scriptObjects, {}, {}, {}, {}};
    const std::unique_ptr<Relational::RowChangeWatch> rows =
        watch != nullptr ? Relational::WatchSqliteRows(database) : nullptr;
    sqlite3_set_authorizer(database, &NoteScriptTable, &notes);
    const auto execute = [&](const std::string& path, const std::string& text) {
        notes.Script = path;
        char* message = nullptr;
        const int result = sqlite3_exec(database, text.c_str(), nullptr, nullptr, &message);
        const std::string said = message != nullptr ? message : sqlite3_errstr(result);
        sqlite3_free(message);
        if (result == SQLITE_OK)
            return Common::String();
        if (!notes.TransactionEnd.empty())
            return ScriptEndsTransaction(core, path, notes.TransactionEnd);
        if (!notes.JournalMode.empty())
            return ScriptSetsJournalMode(core, path, notes.JournalMode);
        if (notes.WritableSchema)
            return ScriptTurnsOnWritableSchema(core, path);
        return Relational::ScriptFails(core.GetLocation(), path, named, Common::FromUtf8(said));
    };
    const auto changed = [&](const std::string& path) {
        if (watch == nullptr)
            return Common::String();
        Common::String line;
        if (const Relational::RowChange change = rows->FirstChange(); !change.Kind.empty())
            line = Relational::ScriptChangesRows(core.GetLocation(), path, change);
        else if (const std::string table =
                     FirstTableChanged(watch->Kept,
                                       [database](const std::string& name) {
                                           return Relational::SqliteTableFingerprint(database,
                                                                                     name);
                                       });
                 !table.empty())
            line = notes.Dropped.count(Common::LowerNarrow(table)) != 0
                       ? ScriptDropsTable(core, path, table)
                       : Relational::ScriptChangesTable(core.GetLocation(), path, table);
        watch->Refused = !line.empty();
        return line;
    };
    const Common::String line = Relational::RunScripts(scripts.Texts, execute, changed);
    sqlite3_set_authorizer(database, nullptr, nullptr);
    if (dropped)
        *dropped = std::move(notes.Dropped);
    return line;
}

ColumnCheckDatabase OpenMemory() {
    sqlite3* memory = nullptr;
    if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(memory);
        memory = nullptr;
    }
    return ColumnCheckDatabase(memory, &sqlite3_close);
}

// The columns of the table in the database (lower-case names), its hidden ones left out; a
// "schema.table" name is looked up in that schema. Nothing for a table the database lacks.
std::map<std::string, DeclaredColumn> SqliteDeclaredColumns(sqlite3* database,
                                                            const std::string& table) {
    std::map<std::string, DeclaredColumn> columns;
    const size_t dot = table.find('.');
    const std::string schema = dot == std::string::npos ? "main" : table.substr(0, dot);
    const std::string name = dot == std::string::npos ? table : table.substr(dot + 1);
    // A statement over the table's name (?1) and schema (?2).
    const auto prepare = [&](const char* sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(database, sql, -1, &raw, nullptr) != SQLITE_OK)
            Common::ThrowError(Common::Error(
                0x01290000, Common::FromUtf8(sqlite3_errmsg(database)), COMMON_LINE_TAG));
        ColumnCheckStatement statement(raw, &sqlite3_finalize);
        sqlite3_bind_text(raw, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 2, schema.c_str(), -1, SQLITE_TRANSIENT);
        return statement;
    };
    const ColumnCheckStatement statement =
        prepare("SELECT name, type, hidden, dflt_value IS NOT NULL FROM "
                "pragma_table_xinfo(?1, ?2) WHERE hidden <> 1");
    sqlite3_stmt* const raw = statement.get();
    while (sqlite3_step(raw) == SQLITE_ROW) {
        const auto* column = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        // 2 and 3: a generated column, virtual or stored.
        columns[Common::LowerNarrow(column ? column : "")] = {
            type ? type : "", sqlite3_column_int(raw, 2) >= 2, sqlite3_column_int(raw, 3) != 0,
            column ? column : ""};
    }
    // A STRICT table's ANY column keeps every value as it is given, as a column without a type
    // does; elsewhere "ANY" is a name of numeric affinity.
    const ColumnCheckStatement list =
        prepare("SELECT strict FROM pragma_table_list WHERE name = ?1 AND schema = ?2");
    sqlite3_stmt* const listed = list.get();
    if (sqlite3_step(listed) == SQLITE_ROW && sqlite3_column_int(listed, 0) != 0)
        for (auto& [column, declared] : columns)
            if (Common::LowerNarrow(declared.Type) == "any")
                declared.Type.clear();
    return columns;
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

// The line refusing a mapped table whose first row cannot be read once the scripts have run, as
// the store's opening reads each (a full-text table whose content table is missing, lacks its
// columns or is named with its schema): SQLite's reason; a file SQLite finds damaged is named as
// the store's opening names it (DescribeDamagedDatabase). Empty when the row reads.
Common::String SqliteTableUnreadable(const ConnectionStringValue& core, sqlite3* database,
                                     const std::string& table) {
    sqlite3_stmt* raw = nullptr;
    int result = sqlite3_prepare_v2(
        database, ("SELECT * FROM \"" + TextLiteralBody(table, '"') + "\" LIMIT 1").c_str(), -1,
        &raw, nullptr);
    const ColumnCheckStatement statement(raw, &sqlite3_finalize);
    if (result == SQLITE_OK)
        result = sqlite3_step(raw);
    if (result == SQLITE_ROW || result == SQLITE_DONE)
        return Common::String();
    const Common::String reason = Common::FromUtf8(sqlite3_errmsg(database));
    const Common::String damaged = DescribeDamagedDatabase(
        Common::Error(static_cast<uint32_t>(sqlite3_extended_errcode(database)), reason,
                      COMMON_LINE_TAG),
        core);
    if (!damaged.empty())
        return damaged;
    return Common::FormatPlaceholders(
        u"Relational core '{0}': table '{1}' cannot be read once its scripts have run ({2}), "
        u"and the store reads the objects the mapping gives it from that table. Make what the "
        u"table reads exist with its columns, in the core's script or beforehand. Nothing was "
        u"written.",
        core.GetLocation(), Common::FromUtf8(table), reason);
}

// Whether the database has the table only as a temporary one.
bool SqliteTableIsTemporary(sqlite3* database, const std::string& table) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database,
                           "SELECT 1 FROM pragma_table_list WHERE schema = 'temp' AND name = ?1 "
                           "COLLATE NOCASE AND NOT EXISTS (SELECT 1 FROM pragma_table_list WHERE "
                           "schema = 'main' AND name = ?1 COLLATE NOCASE)",
                           -1, &raw, nullptr) != SQLITE_OK)
        Common::ThrowError(Common::Error(0x01290000, Common::FromUtf8(sqlite3_errmsg(database)),
                                         COMMON_LINE_TAG));
    const ColumnCheckStatement statement(raw, &sqlite3_finalize);
    sqlite3_bind_text(raw, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(raw) == SQLITE_ROW;
}

// Whether the database holds a table that every reading of an SQLite file's protocol takes for
// the store's own "Info" table (Dml::SqliteInfoTableQuery).
bool SqliteHoldsInfoTable(sqlite3* database) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database, Dml::SqliteInfoTableQuery, -1, &raw, nullptr) != SQLITE_OK)
        Common::ThrowError(Common::Error(0x01290000, Common::FromUtf8(sqlite3_errmsg(database)),
                                         COMMON_LINE_TAG));
    const ColumnCheckStatement statement(raw, &sqlite3_finalize);
    return sqlite3_step(raw) == SQLITE_ROW;
}

// The line refusing a core whose database holds, once its scripts have run, a table every copy
// reads as the store's own: the file could not be read again.
Common::String InfoTableTaken(const ConnectionStringValue& core) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': table '{1}' of database '{0}' has the name of the table in "
        u"which an SQLite file keeps the store's own rows (its protocol and version), and every "
        u"copy would read it as such, so the database could not be read again. Give the table "
        u"another name. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(Dml::InfoTable));
}

// What SQLite says of the database it failed on.
Common::String SqliteFailure(sqlite3* database, const std::string& doing) {
    return Common::FromUtf8(doing + ": " + (database ? sqlite3_errmsg(database) : "out of memory"));
}

// Gives the mapped table the scripts made in the dry run's empty database a row, as a store's
// table holds its objects: a value in every column a row is written into (a blob into a column
// declared BLOB, which a STRICT table keeps only so, else 1, which every other declared type
// takes), so that a script that drops a column's values shows; where the table takes no such
// row (a constraint), a row of its defaults; where it takes neither, none.
void GiveSqliteProbeRow(sqlite3* database, const std::string& table) {
    const std::string name = "\"" + TextLiteralBody(table, '"') + "\"";
    std::string columns;
    std::string values;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database,
                           "SELECT name, upper(type) FROM pragma_table_xinfo(?1) WHERE hidden = 0",
                           -1, &raw, nullptr) == SQLITE_OK) {
        const ColumnCheckStatement statement(raw, &sqlite3_finalize);
        sqlite3_bind_text(raw, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(raw) == SQLITE_ROW) {
            const auto* column = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
            const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
            columns += std::string(columns.empty() ? "" : ", ") + "\"" +
                       TextLiteralBody(column != nullptr ? column : "", '"') + "\"";
            values += std::string(values.empty() ? "" : ", ") +
                      (type != nullptr && std::strcmp(type, "BLOB") == 0 ? "X'31'" : "1");
        }
    }
    if (!columns.empty() &&
        sqlite3_exec(database,
                     ("INSERT INTO " + name + "(" + columns + ") VALUES (" + values + ")").c_str(),
                     nullptr, nullptr, nullptr) == SQLITE_OK)
        return;
    sqlite3_exec(database, ("INSERT INTO " + name + " DEFAULT VALUES").c_str(), nullptr, nullptr,
                 nullptr);
}

// The paths of a "rel-sqlite" core's scripts, beside its file (path receives the file's; what
// naming it throws is thrown). A core of a named file without its script parameter has none:
// the store checks name it.
std::vector<std::string> SqliteScriptPaths(const ConnectionStringValue& core, std::string& path) {
    path = SqliteFileOf(core).Path;
    std::vector<std::string> paths;
    try {
        for (const Common::String& script :
             ExtractParameterValues(u"path_to_script", core.GetParameters()))
            if (!script.empty())
                paths.push_back(DirectoryOfFile(path) + "/" + Common::ToUtf8(script));
    } catch (const Common::Error&) {
        if (path.empty())
            throw;
    }
    return paths;
}

// Runs on the database the scripts of a core of the same file that the store opens before the
// one on trial, as that one's opening finds what they did, noting nothing: a script that cannot
// be read or fails is refused by that core's own dry run, and the run stops there.
void RunScriptsOpenedBefore(const ConnectionStringValue& other, sqlite3* database) {
    std::string path;
    std::vector<std::string> paths;
    try {
        paths = SqliteScriptPaths(other, path);
    } catch (const Common::Error&) {
        return;
    }
    const CoreScripts scripts = ReadScripts(other, paths);
    std::set<std::string> ignored;
    if (scripts.Refusal.empty())
        RunSqliteScripts(other, scripts, database, CoreDatabaseNamed(other), ignored);
}

// A "rel-sqlite" core's scripts run on an in-memory copy of its file (opened the one safe way,
// as its opening would find it, without changing it or its journal files; an empty database
// for a missing or empty file), noting the names of the objects they make or write; run once
// more on an empty database, every object they make there is noted too (on the file, a
// statement that makes what exists already, "IF NOT EXISTS", is not told of), and a script that
// fails there is refused with its line. Both runs watch the tables of the core's mapping and of
// the other cores sharing its file (sharing). The store opens the cores in the configuration's
// order, each running its scripts, so before the core's own scripts the copy is given what the
// scripts of the first openedBefore of sharing (those it opens earlier) do: a mapped table that
// the copy then lacks is missing at the core's opening. The copy's mapped tables then tell
// their columns.
RelationalDryRun DryRunSqliteCore(const ConnectionStringValue& core,
                                  const std::vector<ConnectionStringValue>& sharing,
                                  size_t openedBefore) {
    RelationalDryRun run;
    const CoreMapping mapping = MappingOf(core);
    std::string path;
    std::vector<std::string> paths;
    try {
        paths = SqliteScriptPaths(core, path);
    } catch (const Common::Error& error) {
        run.Refusal = CheckFailed(core, error.GetMessage());
    }
    if (!run.Refusal.empty() || (paths.empty() && mapping.Columns.empty()))
        return run;
    const CoreScripts scripts = ReadScripts(core, paths);
    run.Refusal = scripts.Refusal;
    if (!run.Refusal.empty())
        return run;
    const ColumnCheckDatabase copy = OpenMemory();
    if (!copy) {
        run.Refusal = CheckFailed(core, u"an in-memory database could not be opened");
        return run;
    }
    struct stat status {};
    if (!path.empty() && ::stat(path.c_str(), &status) == 0 && status.st_size > 0) {
        Data::Sqlite::ExistingFileFailure failure;
        const std::unique_ptr<Data::Sqlite::ExistingFile> file = Data::Sqlite::OpenExistingFile(
            path, Data::Sqlite::ExistingFileReading::Recovered, failure);
        if (!file) {
            run.Refusal = CheckFailed(core, Common::FromUtf8("reading '" + path + "': " +
                                                             failure.Message));
            return run;
        }
        sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", file->Handle(), "main");
        if (backup == nullptr) {
            run.Refusal = CheckFailed(core, SqliteFailure(copy.get(), "copying '" + path + "'"));
            return run;
        }
        sqlite3_backup_step(backup, -1);
        if (sqlite3_backup_finish(backup) != SQLITE_OK) {
            run.Refusal = CheckFailed(core, SqliteFailure(copy.get(), "copying '" + path + "'"));
            return run;
        }
    }
    // The store runs the scripts each time it opens the core, and the file's tables have been
    // through an opening when they exist: the rows a run changes or deletes there are lost at
    // each opening.
    // They run in a transaction, as the opening runs them.
    const std::set<std::string> watched = WatchedTables(mapping, sharing);
    std::map<std::string, std::string> dropped;
    sqlite3_exec(copy.get(), "BEGIN", nullptr, nullptr, nullptr);
    for (size_t other = 0; other < openedBefore && other < sharing.size(); ++other)
        RunScriptsOpenedBefore(sharing[other], copy.get());
    {
        SqliteRunWatch existing = WatchSqliteRun(copy.get(), watched);
        run.Refusal = RunSqliteScripts(core, scripts, copy.get(), CoreDatabaseNamed(core),
                                       run.ScriptObjects, &dropped, &existing);
    }
    if (!run.Refusal.empty())
        return run;
    if (!scripts.Texts.empty()) {
        const ColumnCheckDatabase empty = OpenMemory();
        if (!empty) {
            run.Refusal = CheckFailed(core, u"an in-memory database could not be opened");
            return run;
        }
        const Common::String onEmpty = u"an empty database";
        std::set<std::string> ignored;
        run.Refusal = RunSqliteScripts(core, scripts, empty.get(), onEmpty, ignored);
        if (!run.Refusal.empty())
            return run;
        // The store runs the scripts each time it opens the core: run again, they tell of the
        // tables they drop though the first run made them, and of the rows and mapped tables
        // they change (each mapped table is given a row first, where one can be made, as a
        // store's table holds its objects; how far a second run gets is left to the opening).
        for (const std::string& table : watched)
            GiveSqliteProbeRow(empty.get(), table);
        std::map<std::string, std::string> droppedAgain;
        SqliteRunWatch again = WatchSqliteRun(empty.get(), watched);
        const Common::String changed = RunSqliteScripts(core, scripts, empty.get(), onEmpty,
                                                        ignored, &droppedAgain, &again);
        dropped.insert(droppedAgain.begin(), droppedAgain.end());
        for (const std::string& table : watched)
            if (const auto found = dropped.find(Common::LowerNarrow(table));
                found != dropped.end()) {
                run.Refusal = ScriptDropsTable(core, found->second, table);
                return run;
            }
        if (again.Refused) {
            run.Refusal = changed;
            return run;
        }
        const auto noteMade = [](void* objects, int, char** values, char**) {
            if (values[0] != nullptr)
                static_cast<std::set<std::string>*>(objects)->insert(Common::LowerNarrow(values[0]));
            return 0;
        };
        if (sqlite3_exec(empty.get(),
                         "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' "
                         "ESCAPE '\\'",
                         noteMade, &run.ScriptObjects, nullptr) != SQLITE_OK) {
            run.Refusal = CheckFailed(core, SqliteFailure(empty.get(), "reading what its scripts make"));
            return run;
        }
    }
    try {
        for (const MappedColumn& column : mapping.Columns) {
            if (run.Declared.count(column.Table) != 0)
                continue;
            if (auto columns = SqliteDeclaredColumns(copy.get(), column.Table); !columns.empty()) {
                run.Refusal = SqliteTableUnreadable(core, copy.get(), column.Table);
                if (!run.Refusal.empty())
                    break;
                run.Declared[column.Table] = std::move(columns);
            } else if (SqliteTableIsTemporary(copy.get(), column.Table)) {
                run.Refusal = TemporaryTable(core, column.Table);
                break;
            }
        }
        if (run.Refusal.empty() && SqliteHoldsInfoTable(copy.get()))
            run.Refusal = InfoTableTaken(core);
    } catch (const Common::Error& error) {
        run.Refusal = CheckFailed(core, error.GetMessage());
    }
    return run;
}


// Whether the table the store's statements name, as the connection finds it, is temporary.
bool PostgresTableIsTemporary(Data::Connection& connection, const std::string& table) {
    class Collect final : public Data::RecordHandler {
    public:
        void HandleRecord(const Data::Record&) override { Found = true; }
        bool Found = false;
    } collect;
    const Common::Error result =
        connection
            .CreateCommand("SELECT 1 FROM pg_class WHERE oid = to_regclass('" +
                           TextLiteralBody(table) + "') AND relpersistence = 't'")
            ->Execute(collect);
    if (!result.IsSuccess())
        Common::ThrowError(result);
    return collect.Found;
}

// The columns of the table in the PostgreSQL database: the catalog's text of each column's type
// (a domain's base type, through domains over domains, with the modifier the innermost domain
// gives it), whether it is generated and whether it or a domain of it has a default. The table is named as the store's statements name it,
// unquoted. Nothing for a table the database lacks.
std::map<std::string, DeclaredColumn> PostgresDeclaredColumns(Data::Connection& connection,
                                                              const std::string& table) {
    class Collect final : public Data::RecordHandler {
    public:
        void HandleRecord(const Data::Record& record) override {
            Columns[record.GetNarrowString(0)] = {record.GetNarrowString(1),
                                                  record.GetNarrowString(2) == "t",
                                                  record.GetNarrowString(3) == "t", ""};
        }
        std::map<std::string, DeclaredColumn> Columns;
    } collect;
    const std::string literal = TextLiteralBody(table);
    const std::unique_ptr<Data::Command> command = connection.CreateCommand(
        "WITH RECURSIVE typed(name, generated, defaulted, type, modifier) AS (SELECT "
        "a.attname::text, a.attgenerated <> '', a.atthasdef, a.atttypid, a.atttypmod FROM "
        "pg_attribute AS a WHERE a.attrelid = to_regclass('" + literal + "') AND a.attnum > 0 "
        "AND NOT a.attisdropped UNION ALL SELECT typed.name, typed.generated, typed.defaulted OR "
        "t.typdefault IS NOT NULL, t.typbasetype, t.typtypmod FROM typed JOIN pg_type AS t ON "
        "t.oid = typed.type WHERE t.typtype = 'd') SELECT typed.name, format_type(typed.type, "
        "typed.modifier), CASE WHEN typed.generated THEN 't' ELSE 'f' END, CASE WHEN "
        "typed.defaulted THEN 't' ELSE 'f' END FROM typed JOIN pg_type AS t ON t.oid = typed.type "
        "WHERE t.typtype <> 'd'");
    const Common::Error result = command->Execute(collect);
    if (!result.IsSuccess())
        Common::ThrowError(result);
    return std::move(collect.Columns);
}

// Whether a row of defaults inserted into the table (its catalog number) runs no function made
// after the server's set-up (a user's or an extension's) other than through the table's
// triggers and rules: it is an ordinary table, not a partition (whose insert would check its
// parent's key), and none of its defaults, generated columns, constraints, indexes and policies,
// nor the types of its columns (a domain's checks and default), reaches one, through operators,
// operator classes and access methods too.
bool ProbeRowRunsNoUserFunction(Data::Connection& connection, const std::string& id) {
    return ExecuteExistsQuery(
        connection,
        "WITH RECURSIVE reached(classid, objid) AS (SELECT 'pg_class'::regclass::oid, " + id +
            "::oid UNION SELECT CASE WHEN d.classid = r.classid AND d.objid = r.objid THEN "
            "d.refclassid ELSE d.classid END, CASE WHEN d.classid = r.classid AND d.objid = "
            "r.objid THEN d.refobjid ELSE d.objid END FROM reached AS r JOIN pg_depend AS d ON "
            "(d.classid = r.classid AND d.objid = r.objid AND d.refclassid IN "
            "('pg_proc'::regclass, 'pg_operator'::regclass, 'pg_type'::regclass, "
            "'pg_opclass'::regclass, 'pg_opfamily'::regclass, 'pg_am'::regclass)) OR "
            "(d.refclassid = r.classid AND d.refobjid = r.objid AND ((r.classid = "
            "'pg_class'::regclass AND d.classid IN ('pg_attrdef'::regclass, "
            "'pg_constraint'::regclass, 'pg_class'::regclass, 'pg_policy'::regclass)) OR "
            "(r.classid = 'pg_type'::regclass AND d.classid = 'pg_constraint'::regclass) OR "
            "(r.classid = 'pg_opfamily'::regclass AND d.classid IN ('pg_amop'::regclass, "
            "'pg_amproc'::regclass))))) SELECT 1 FROM pg_class WHERE oid = " + id +
            " AND relkind = 'r' AND NOT relispartition AND NOT EXISTS (SELECT 1 FROM reached "
            "WHERE classid = 'pg_proc'::regclass AND objid >= 16384)");
}

// The statements that turn the table's (its catalog number) enabled triggers and rules off, or
// (restoring) each back on as it was: ALWAYS and REPLICA ones too, which a session's replica
// role would not hold back. Internal triggers (a foreign key's checks) are left as they are.
std::vector<std::string> TriggerAndRuleSwitches(Data::Connection& connection, const std::string& id,
                                                bool restoring) {
    const std::string verb = restoring ? "CASE enabled WHEN 'A' THEN 'ENABLE ALWAYS' WHEN 'R' "
                                         "THEN 'ENABLE REPLICA' ELSE 'ENABLE' END"
                                       : "'DISABLE'";
    const std::shared_ptr<StringSet> statements = ReadStringSet(
        connection, "SELECT format('ALTER TABLE %s %s %s %I', " + id + "::oid::regclass, " + verb +
                        ", kind, name) FROM (SELECT 'TRIGGER' AS kind, tgname AS name, tgenabled "
                        "AS enabled FROM pg_trigger WHERE tgrelid = " + id + " AND NOT "
                        "tgisinternal UNION ALL SELECT 'RULE', rulename, ev_enabled FROM "
                        "pg_rewrite WHERE ev_class = " + id + ") AS switched WHERE enabled <> 'D'");
    std::vector<std::string> narrow;
    for (const Common::String& statement : *statements)
        narrow.push_back(Common::ToUtf8(statement));
    return narrow;
}

// Gives the mapped table the scripts made (as the store's statements name it, and its catalog
// number) a row of its defaults, as a store's table holds its objects. The insert runs none of
// the users' code: code that reached another session (dblink) would have it commit on its own,
// which the dry run's rollback does not undo. The table's triggers and rules are off for the
// insert and back as they were before the scripts run again. Conservatively, a table gets no
// row where its insert would run other such code (ProbeRowRunsNoUserFunction), where the run's
// role may not turn its triggers off (another role owns it), or where turning them off would
// fire an enabled event trigger.
void GivePostgresProbeRow(Data::Connection& connection, const std::string& table,
                          const std::string& id) {
    ExecuteSql(connection, "SAVEPOINT dry_run_row");
    try {
        if (ProbeRowRunsNoUserFunction(connection, id)) {
            const std::vector<std::string> off = TriggerAndRuleSwitches(connection, id, false);
            const std::vector<std::string> on = TriggerAndRuleSwitches(connection, id, true);
            if (off.empty() || FiringEventTriggers(connection, "true").empty()) {
                for (const std::string& statement : off)
                    ExecuteSql(connection, statement);
                ExecuteSql(connection, "INSERT INTO " + table + " DEFAULT VALUES");
                for (const std::string& statement : on)
                    ExecuteSql(connection, statement);
                ExecuteSql(connection, "RELEASE SAVEPOINT dry_run_row");
                return;
            }
        }
    } catch (const Common::Error& error) {
        // The insert failed (a column without a default that takes no NULL) or a step of it was
        // not the run's to take: the table is left without a row, which only narrows what the
        // second run can see; the dry run goes on.
        Common::TraceError(4, error);
    }
    ExecuteSql(connection, "ROLLBACK TO SAVEPOINT dry_run_row");
}

// The innermost cause's text (the server's own message).
Common::String InnermostMessage(Common::Error error) {
    while (!error.GetSubError().IsSuccess())
        error = error.GetSubError();
    return error.GetMessage();
}

// The line refusing a core whose database holds event triggers (FiringEventTriggers) that would
// fire on the statements its dry run tries and that the role may not turn off for it.
Common::String EventTriggersNotTurnedOff(const ConnectionStringValue& core,
                                         const std::vector<Common::String>& triggers,
                                         const Common::String& role) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its scripts are tried before the copy in a transaction that is "
        u"undone, but its database's event triggers {1} would fire on their statements, and what "
        u"they do through another session would stay; role '{2}' may not turn them off for the "
        u"trial (only their owner or a superuser may). Run the copy as such a role, or disable "
        u"them. Nothing was written.",
        {core.GetLocation(), Detail::ItemList(triggers), role});
}

// The line refusing a script after which an event trigger fires: the trial turned every one
// off before the scripts (TurnOffEventTriggers), so one that fires after a script was made or
// enabled by it, and the store's opening would leave it firing on every later statement of the
// database. Empty when none fires.
Common::String ScriptMakesEventTriggers(const ConnectionStringValue& core,
                                        const std::string& path, Data::Connection& connection) {
    const std::vector<Common::String> made = FiringEventTriggers(connection, "true");
    if (made.empty())
        return Common::String();
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' makes or enables event triggers ({2}), which "
        u"fire on the statements of every session of the database, in any schema, the store's "
        u"openings and the checks before each copy among them, and what they do through another "
        u"session cannot be undone. Take the statement out of the script. Nothing was written.",
        {core.GetLocation(), Common::FromUtf8(path), Detail::ItemList(made)});
}

// ReadInRolledBackTransaction on the database of that name with the parameters of a store's
// connection string (its host, port, login and bounds).
Common::Error ReadDatabaseInRolledBackTransaction(
    const Common::String& name, const ConnectionParameters& parameters,
    const std::function<void(Data::Connection&)>& read) {
    Data::PostgreSQL::Database database(name, parameters);
    // A reading held by another session's lock says so at once, as the judgement's does.
    database.TellLockWaitsAfter(CMSDB::PostgreSQL::LockWaitToldMs);
    const std::unique_ptr<Data::Connection> session = database.Connect();
    // One snapshot for the whole reading: what other sessions commit meanwhile is not seen, so
    // that a table read before and after a script differs only by what the script did.
    ExecuteSql(*session, "BEGIN ISOLATION LEVEL REPEATABLE READ");
    Common::Error failure;
    try {
        read(*session);
    } catch (const Common::Error& error) {
        failure = error;
    }
    ExecuteSqlIgnoringErrors(*session, "ROLLBACK");
    session->Close();
    return failure;
}

// What a mapped name of a rel-postgres core leads to (PostgresTablesLedTo).
struct PostgresRelationsLed {
    // Each relation as "<database identity>/<schema>.<relation>", or for another server's
    // "<host>:<port>/<database>/<schema>.<relation>".
    std::set<std::string> Relations;
    // Where the tables whose rows the name reads cannot be told, the words saying why; empty
    // where they can.
    Common::String Untold;
};

// Reads, in a rolled-back transaction of a new session, another database (by name) of the
// server a session is on; what the reading threw is returned, and what connecting threw too.
using OtherDatabaseReader = std::function<Common::Error(
    const std::string& database, const std::function<void(Data::Connection&)>& read)>;

// The most foreign tables a name is followed through, one leading to the next.
constexpr int MostForeignTablesFollowed = 8;

// Adds to led what the relation start leads to in the session's database (identity: its
// RunningDatabaseIdentity), where start is the SQL giving the relation's catalog number (NULL
// for a name the database lacks, which then stands as missing, "<schema>.<relation>"): the
// relation and every relation whose rows it reads or takes: for a view or a materialized view,
// every relation it reads (through its rewrite rule's dependencies, through views on views), as
// writes into a view go through to them and a materialized view holds their rows; for a table,
// every table inheriting from it or a partition of it, through their own heirs and partitions,
// as a reading of a table reads theirs; for a foreign table of the PostgreSQL wrapper, the
// remote relation it reads and, on a database of the same server (its host the session's
// address, a loopback one or a socket directory, and its port the server's), what that relation
// leads to in turn: in this session for this database, through other (a reading of that
// database) for another, through at most MostForeignTablesFollowed foreign tables (followed:
// the remote relations met so far, each once); of another server, the remote name under the
// server's host and port. A view reading rows through a function that is not the server's own
// (a user's or an extension's, dblink's among them, directly or through an operator) may read
// any table of any database, and a remote database that cannot be read hides what it holds:
// either leaves the words saying so in led.Untold, the first met.
void FollowPostgresRelations(Data::Connection& connection, const std::string& identity,
                             const std::string& start, const std::string& missing, int depth,
                             const OtherDatabaseReader* other, std::set<std::string>& followed,
                             PostgresRelationsLed& led) {
    const std::string reach =
        "WITH RECURSIVE led(relation) AS (SELECT (" + start + ")::oid UNION SELECT "
        "reached.relation FROM led CROSS JOIN LATERAL (SELECT d.refobjid FROM pg_class AS v JOIN "
        "pg_rewrite AS r ON r.ev_class = v.oid JOIN pg_depend AS d ON d.classid = "
        "'pg_rewrite'::regclass AND d.objid = r.oid AND d.refclassid = 'pg_class'::regclass AND "
        "d.refobjid <> v.oid WHERE v.oid = led.relation AND v.relkind IN ('v', 'm') UNION ALL "
        "SELECT i.inhrelid FROM pg_inherits AS i WHERE i.inhparent = led.relation) AS "
        "reached(relation)) ";
    const std::shared_ptr<StringSet> found = ReadStringSet(
        connection,
        reach + "SELECT n.nspname || '.' || c.relname FROM led JOIN pg_class AS c ON c.oid = "
        "led.relation JOIN pg_namespace AS n ON n.oid = c.relnamespace UNION ALL SELECT '" +
        TextLiteralBody(missing) + "' WHERE (" + start + ") IS NULL");
    for (const Common::String& relation : *found)
        led.Relations.insert(identity + "/" + Common::ToUtf8(relation));
    if (led.Untold.empty())
        for (const std::vector<std::string>& row : ReadRows(
                 connection,
                 reach + "SELECT vn.nspname || '.' || v.relname, current_database(), pn.nspname "
                 "|| '.' || p.proname FROM led JOIN pg_class AS v ON v.oid = led.relation AND "
                 "v.relkind IN ('v', 'm') JOIN pg_namespace AS vn ON vn.oid = v.relnamespace "
                 "JOIN pg_rewrite AS r ON r.ev_class = v.oid JOIN pg_depend AS d ON d.classid = "
                 "'pg_rewrite'::regclass AND d.objid = r.oid LEFT JOIN pg_operator AS o ON "
                 "d.refclassid = 'pg_operator'::regclass AND o.oid = d.refobjid JOIN pg_proc AS "
                 "p ON p.oid = CASE WHEN d.refclassid = 'pg_proc'::regclass THEN d.refobjid ELSE "
                 "o.oprcode::oid END JOIN pg_namespace AS pn ON pn.oid = p.pronamespace WHERE "
                 "p.oid >= 16384 ORDER BY 1, 3 LIMIT 1",
                 3))
            led.Untold = Common::FormatPlaceholders(
                u"view '{0}' of database '{1}' reads rows through function '{2}', which is not "
                u"the server's own and may read any table of any database",
                {Common::FromUtf8(row[0]), Common::FromUtf8(row[1]), Common::FromUtf8(row[2])});
    // Each foreign table's remote relation: whether it is on this server, its database, its
    // schema and name, and the foreign table's own. The wrapper's defaults: the foreign table's
    // own schema and name, the session's database, host and port.
    const auto option = [](const std::string& options, const std::string& name) {
        return "(SELECT o.option_value FROM pg_options_to_table(" + options + ") AS o WHERE "
               "o.option_name = '" + name + "')";
    };
    const std::string host = "coalesce(" + option("s.srvoptions", "host") + ", 'localhost')";
    const std::string port = "coalesce(" + option("s.srvoptions", "port") + ", '5432')";
    const std::vector<std::vector<std::string>> remotes = ReadRows(
        connection,
        reach + "SELECT CASE WHEN " + port + " = current_setting('port') AND (" + host +
        " IN ('localhost', '127.0.0.1', '::1', coalesce(host(inet_server_addr()), '')) OR "
        "left(" + host + ", 1) = '/') THEN '' ELSE " + host + " || ':' || " + port + " END, "
        "coalesce(" + option("s.srvoptions", "dbname") + ", current_database()), coalesce(" +
        option("f.ftoptions", "schema_name") + ", n.nspname) || '.' || coalesce(" +
        option("f.ftoptions", "table_name") + ", c.relname), (SELECT format('%I.%I', "
        "n.nspname, c.relname)), current_database(), coalesce(" +
        option("f.ftoptions", "schema_name") + ", n.nspname), coalesce(" +
        option("f.ftoptions", "table_name") + ", c.relname) FROM led JOIN pg_foreign_table AS "
        "f ON f.ftrelid = led.relation JOIN pg_class AS c ON c.oid = f.ftrelid JOIN "
        "pg_namespace AS n ON n.oid = c.relnamespace JOIN pg_foreign_server AS s ON s.oid = "
        "f.ftserver JOIN pg_foreign_data_wrapper AS w ON w.oid = s.srvfdw WHERE w.fdwname = "
        "'postgres_fdw' ORDER BY 2, 3",
        7);
    const std::string server = identity.substr(0, identity.find('/'));
    for (const std::vector<std::string>& remote : remotes) {
        const std::string& elsewhere = remote[0];
        const std::string& database = remote[1];
        const std::string& relation = remote[2];
        if (!elsewhere.empty()) {
            led.Relations.insert(elsewhere + "/" + database + "/" + relation);
            continue;
        }
        const std::string there = server + "/" + database;
        led.Relations.insert(there + "/" + relation);
        if (!followed.insert(there + "/" + relation).second || !led.Untold.empty())
            continue;
        const auto untold = [&](const std::u16string& why) {
            led.Untold = Common::FormatPlaceholders(
                u"foreign table '{0}' of database '{1}' reads table '{2}' of database '{3}', {4}",
                {Common::FromUtf8(remote[3]), Common::FromUtf8(remote[4]),
                 Common::FromUtf8(relation), Common::FromUtf8(database), Common::String(why)});
        };
        if (depth >= MostForeignTablesFollowed) {
            untold(u"through more foreign tables than are followed (" +
                   Common::FromUtf8(std::to_string(MostForeignTablesFollowed)) + u")");
            continue;
        }
        const std::string next = "to_regclass(format('%I.%I', '" + TextLiteralBody(remote[5]) +
                                 "', '" + TextLiteralBody(remote[6]) + "'))";
        if (database == remote[4]) {
            FollowPostgresRelations(connection, identity, next, relation, depth + 1, other,
                                    followed, led);
            continue;
        }
        if (other == nullptr)
            continue;
        const Common::Error failed = (*other)(database, [&](Data::Connection& session) {
            FollowPostgresRelations(session, there, next, relation, depth + 1, other, followed,
                                    led);
        });
        // A server lost under the reading is no fault of the core's: thrown as lost.
        if (CMSDB::PostgreSQL::IsLinkBroken(failed))
            Common::ThrowError(failed);
        if (!failed.IsSuccess())
            untold(u"which could not be read (" + InnermostMessage(failed) + u")");
    }
}

// What the mapped name (as the store's statements name it) leads to through the session's
// search path (FollowPostgresRelations), in the session's database (its RunningDatabaseIdentity:
// database), and in the server's other databases through other where given. A name the
// database lacks is the name in the first schema of the search path.
PostgresRelationsLed PostgresTablesLedTo(Data::Connection& connection,
                                         const std::string& database, const std::string& table,
                                         const OtherDatabaseReader* other = nullptr) {
    const std::string literal = TextLiteralBody(table);
    const std::string missing =
        ReadRows(connection,
                 "SELECT CASE WHEN strpos('" + literal + "', '.') > 0 THEN lower('" + literal +
                     "') ELSE coalesce(current_schema(), '') || '.' || lower('" + literal +
                     "') END",
                 1)
            .front()
            .front();
    PostgresRelationsLed led;
    std::set<std::string> followed;
    FollowPostgresRelations(connection, database, "to_regclass('" + literal + "')", missing, 0,
                            other, followed, led);
    return led;
}

// The line refusing a mapped foreign table whose rows its wrapper cannot read (why: the
// server's reason): the store reads each mapped table when it opens the core.
Common::String ForeignTableUnread(const ConnectionStringValue& core, const std::string& table,
                                  const std::string& why) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': table '{1}' is a foreign table whose rows cannot be read ({2}), "
        u"and the store reads each mapped table when it opens the core. Make the table it reads "
        u"or map another. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(table), Common::FromUtf8(why));
}

// Whether the foreign table (as the store's statements name it, and its catalog number) reads
// a table of the session's own database that the session finds: one the scripts made in the
// trial's transaction, which the wrapper's own session cannot see until the opening commits it.
bool ReadsTableOfTheTrial(Data::Connection& connection, const std::string& table,
                          const std::string& id) {
    const std::string database = Data::PostgreSQL::RunningDatabaseIdentity(connection);
    const std::string own = database + "/";
    for (const std::string& relation : PostgresTablesLedTo(connection, database, table).Relations)
        if (relation.rfind(own, 0) == 0 &&
            ExecuteExistsQuery(connection,
                               "SELECT 1 FROM pg_class AS c JOIN pg_namespace AS n ON n.oid = "
                               "c.relnamespace WHERE n.nspname || '.' || c.relname = '" +
                                   TextLiteralBody(relation.substr(own.size())) +
                                   "' AND c.oid <> " + id))
            return true;
    return false;
}

// The words naming a relation as PostgresTablesLedTo gives it (the session's database
// identity: database): "table '<schema>.<relation>' of database '<name>'", and " at
// '<host>:<port>'" for another server's.
Common::String PostgresRelationNamed(const std::string& relation, const std::string& database) {
    const std::string server = database.substr(0, database.find('/'));
    const bool here = relation.rfind(server + "/", 0) == 0;
    const std::string rest = here ? relation.substr(server.size() + 1) : relation;
    const size_t slash = rest.rfind('/');
    const size_t hostEnd = here ? std::string::npos : rest.find('/');
    return Common::FormatPlaceholders(
        u"table '{0}' of database '{1}'{2}",
        {Common::FromUtf8(rest.substr(slash + 1)),
         Common::FromUtf8(here ? rest.substr(0, slash)
                               : rest.substr(hostEnd + 1, slash - hostEnd - 1)),
         here ? Common::String()
              : Common::FormatPlaceholders(u" at '{0}'",
                                           Common::FromUtf8(rest.substr(0, hostEnd)))});
}

// The line telling that the trial of a core's scripts left a sequence the watched tables depend
// on changed (before: as HoldPostgresSequences read it before the scripts; now: as it holds after
// the trial): the trial cannot undo what is done to a sequence its role does not own, and setting
// it back could give again values other sessions took since. Empty where it holds what it held.
Common::String SequenceLeftChanged(const ConnectionStringValue& core,
                                   const Relational::SequenceState& before,
                                   const Relational::SequenceState& now) {
    if (before.Held.empty() && before.Settable)
        return Common::FormatPlaceholders(
            u"Relational core '{0}': sequence '{1}', which a mapped table of its database "
            u"depends on, may have been set by the trial of its scripts: the core's role may set "
            u"it but neither owns it nor may read it, so the trial can neither undo nor see what "
            u"a script does to it.",
            core.GetLocation(), Common::FromUtf8(before.Name));
    if (before.Held.empty() || now.Held == before.Held)
        return Common::String();
    return Common::FormatPlaceholders(
        u"Relational core '{0}': sequence '{1}', which a mapped table of its database depends "
        u"on, held ({2}) before the trial of its scripts and holds ({3}) after it. The trial "
        u"undoes what is done to such a sequence only where the core's role owns it: a script or "
        u"another session changed this one meanwhile, and it is left as it is, as other sessions "
        u"may have taken values of it since.",
        {core.GetLocation(), Common::FromUtf8(before.Name), Common::FromUtf8(before.Held),
         Common::FromUtf8(now.Held)});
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

// A "rel-postgres" core's scripts run on its database inside one transaction that is rolled
// back, inside which the catalog tells the columns of its mapped tables. The rows a run updates,
// deletes or empties are observed in the transaction's own counts and the tables' files, and
// what each mapped table holds in its fingerprint: of the tables that were there before the
// first run (they have been through an opening), and of every table in a second run (each new
// mapped table given a row first, where one can be made without running the users' code on it,
// as a store's table holds its objects: GivePostgresProbeRow). The mapped tables watched are
// the core's own and those of the other cores sharing its database (sharing); they are held
// against other sessions' writes while the scripts run (HoldPostgresTablesAgainstWrites), so
// that a script's write to them through a session of its own waits for the trial (a wait told
// as any other) rather than changing their rows unseen. The tables of other databases are not
// held: the trial acts on its own session alone. Neither run fires
// the database's event triggers (TurnOffEventTriggers). What the scripts do to a sequence the
// watched tables depend on (setval, nextval) is not undone by a rollback: each such sequence the
// role owns is held so that it is (HoldPostgresSequences), and one it does not own is read again
// after the trial, which tells a line where it changed (Told). Sequences no watched table
// depends on are left alone: no core reads them, and holding every sequence of the database
// would make the trial wait for every other program's transaction that took a value.
RelationalDryRun DryRunPostgresCore(const ConnectionStringValue& core, const Common::String& home,
                                    const std::vector<ConnectionStringValue>& sharing) {
    RelationalDryRun run;
    const CoreMapping mapping = MappingOf(core);
    const std::set<std::string> watched = WatchedTables(mapping, sharing);
    const CoreScripts scripts = ReadCoreScripts(core, home);
    run.Refusal = scripts.Refusal;
    if (!run.Refusal.empty() || (scripts.Texts.empty() && mapping.Columns.empty()))
        return run;
    const std::map<std::string, Relational::SessionNames> readers =
        scripts.Texts.empty() ? std::map<std::string, Relational::SessionNames>()
                              : SharingReaders(mapping, sharing);
    // The sequences the trial could not hold, as they were before the scripts.
    std::vector<Relational::SequenceState> unheld;
    // Holds the sequences the relations (by their fingerprints) depend on, where scripts run.
    const auto holdSequences = [&](Data::Connection& connection,
                                   const TableFingerprints& prints) {
        if (scripts.Texts.empty())
            return;
        std::vector<std::string> relations;
        for (const auto& [table, print] : prints)
            if (!print.Id.empty())
                relations.push_back(print.Id);
        for (Relational::SequenceState& sequence :
             Relational::HoldPostgresSequences(connection, relations))
            if (std::none_of(unheld.begin(), unheld.end(), [&](const auto& known) {
                    return known.Id == sequence.Id;
                }))
                unheld.push_back(std::move(sequence));
    };
    const Common::Error failed = ReadInRolledBackTransaction(core, [&](Data::Connection&
                                                                           connection) {
        // Another core's name as that core's sessions read it.
        const Fingerprinter fingerprint = [&connection, &readers](const std::string& table) {
            const auto reader = readers.find(table);
            return Relational::PostgresTableFingerprint(
                connection, table, reader == readers.end() ? nullptr : &reader->second);
        };
        // Whether a run ended on what a script did rather than on a script that failed.
        bool refused = false;
        // Watches a run of the scripts from now (kept: the mapped tables' fingerprints now).
        // After each script of either run, a name naming no schema must lead where it led
        // before them (a SET LOCAL counts too: it holds to the end of the transaction), as
        // observed, however the script changed the search path or the role; no event trigger
        // may fire; then no row of a table there before the run may be updated, deleted or
        // emptied, and each mapped table there before it must hold what it held (a table the
        // name no longer leads to and that is no more was dropped).
        const Relational::SessionNames namesBefore = Relational::ReadSessionNames(connection);
        const auto watchScripts = [&](TableFingerprints kept) {
            std::shared_ptr<Relational::RowChangeWatch> rows =
                Relational::WatchPostgresRows(connection);
            return [&, rows, kept = std::move(kept)](const std::string& path) {
                // First, while the tables are held, what the script left running on its named
                // dblink connections is ended: a write of one would otherwise run once they are
                // let go.
                const Relational::ScriptSessionsLeft left =
                    Relational::EndScriptSessions(connection);
                Common::String line =
                    !left.Empty() ? Relational::ScriptLeavesStatementRunning(core.GetLocation(),
                                                                             path, left)
                                  : Relational::ScriptChangesSearchPath(core.GetLocation(), path,
                                                                        connection, namesBefore);
                if (line.empty())
                    line = ScriptMakesEventTriggers(core, path, connection);
                const Relational::RowChange change =
                    line.empty() ? rows->FirstChange() : Relational::RowChange();
                if (!change.Kind.empty()) {
                    line = Relational::ScriptChangesRows(core.GetLocation(), path, change);
                } else if (const std::string table =
                               line.empty() ? FirstTableChanged(kept, fingerprint) : "";
                           !table.empty()) {
                    line = ExecuteExistsQuery(connection, "SELECT 1 FROM pg_class WHERE oid = " +
                                                              kept.at(table).Id)
                               ? Relational::ScriptChangesTable(core.GetLocation(), path, table)
                               : ScriptDropsTable(core, path, table);
                }
                refused = refused || !line.empty();
                return line;
            };
        };
        Relational::HoldPostgresTablesAgainstWrites(
            connection, std::vector<std::string>(watched.begin(), watched.end()));
        const TableFingerprints before = MappedTableFingerprints(watched, fingerprint);
        run.Refusal = TurnOffEventTriggers(core, connection);
        if (!run.Refusal.empty())
            return;
        // After the tables' hold, as a writer of a table takes the table before the sequence
        // its default takes a value of; with the event triggers off, which the alterations
        // would fire.
        holdSequences(connection, before);
        // The event triggers stay off for the second run: a script of the first that made or
        // enabled one was refused.
        run.Refusal = RunCoreScripts(core, scripts, connection, watchScripts(before));
        if (!run.Refusal.empty())
            return;
        // The store runs the scripts each time it opens the core: the second run is undone
        // whatever it does.
        ExecuteSql(connection, "SAVEPOINT dry_run_again");
        // The tables the first run made: the sequences they take values of are held before a
        // row is given to them.
        TableFingerprints made;
        for (const auto& [table, print] : before)
            if (print.Id.empty())
                if (Relational::TableFingerprint now = fingerprint(table); !now.Id.empty())
                    made[table] = std::move(now);
        holdSequences(connection, made);
        for (const auto& [table, print] : made)
            GivePostgresProbeRow(connection, table, print.Id);
        const Common::String changed = RunCoreScripts(
            core, scripts, connection, watchScripts(MappedTableFingerprints(watched, fingerprint)));
        ExecuteSql(connection, "ROLLBACK TO SAVEPOINT dry_run_again");
        // A second run that failed on its own is left to the opening; one that changed what the
        // tables hold is refused.
        if (refused) {
            run.Refusal = changed;
            return;
        }
        for (const MappedColumn& column : mapping.Columns) {
            if (run.Declared.count(column.Table) != 0)
                continue;
            if (PostgresTableIsTemporary(connection, column.Table)) {
                run.Refusal = TemporaryTable(core, column.Table);
                return;
            }
            if (const RowSecurityHiding hiding =
                    PostgresRowSecurityHiding(connection, column.Table);
                hiding.Hides) {
                run.Refusal = RowSecurityHidesRows(core, column.Table, hiding);
                return;
            }
            // A table without columns is there all the same.
            const Relational::TableFingerprint print = fingerprint(column.Table);
            if (!print.Unread.empty() &&
                !ReadsTableOfTheTrial(connection, column.Table, print.Id)) {
                run.Refusal = ForeignTableUnread(core, column.Table, print.Unread);
                return;
            }
            if (!print.Id.empty())
                run.Declared[column.Table] = PostgresDeclaredColumns(connection, column.Table);
        }
    });
    // A server lost under the trial is no fault of the core's: thrown as lost, for the caller
    // to ask for a rerun.
    if (CMSDB::PostgreSQL::IsLinkBroken(failed))
        Common::ThrowError(failed);
    if (!failed.IsSuccess())
        run.Refusal = CheckFailed(core, InnermostMessage(failed));
    if (unheld.empty())
        return run;
    // Read after the rollback, as the store's sessions and other programs find them.
    const Common::Error unread = ReadInRolledBackTransaction(core, [&](Data::Connection& session) {
        for (const Relational::SequenceState& now :
             Relational::ReadPostgresSequences(session, unheld))
            for (const Relational::SequenceState& before : unheld)
                if (before.Id == now.Id)
                    if (Common::String line = SequenceLeftChanged(core, before, now);
                        !line.empty())
                        run.Told.push_back(std::move(line));
    });
    if (CMSDB::PostgreSQL::IsLinkBroken(unread))
        Common::ThrowError(unread);
    if (!unread.IsSuccess() && run.Refusal.empty())
        run.Refusal = CheckFailed(core, InnermostMessage(unread));
    return run;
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

// Every core of a configuration, disabled ones too, as it lists them.
class AllCoresReader final : public ConfigReader {
public:
    void OnCoreConfig(const std::shared_ptr<CoreConfig>& config,
                      const Common::String& homeDirectory) override {
        if (config) {
            Cores.push_back(config);
            Homes.push_back(homeDirectory);
        }
    }
    std::vector<std::shared_ptr<CoreConfig>> Cores;
    // Each core's directory, which its relative scripts are read from.
    std::vector<Common::String> Homes;
};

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

// The tables (lower case, each as "<schema>.<table>" but for "main") whose rows a reading of the
// mapped name in the opened SQLite database reads, as SQLite's authorizer is told of them while
// "SELECT *" from it is prepared and its first row read: the table itself, every table a view
// reads, through views on views, and the tables a virtual table's module reads (a full-text
// table's content table), which the module prepares its statements for only when it is read.
// Nothing where the database has no such table or view; a reading that fails throws SQLite's
// message.
std::set<std::string> SqliteTablesRead(sqlite3* database, const std::string& table) {
    const size_t dot = table.find('.');
    const std::string name =
        dot == std::string::npos
            ? "\"" + TextLiteralBody(table, '"') + "\""
            : "\"" + TextLiteralBody(table.substr(0, dot), '"') + "\".\"" +
                  TextLiteralBody(table.substr(dot + 1), '"') + "\"";
    std::set<std::string> read;
    const auto noteRead = [](void* data, int action, const char* first, const char*,
                             const char* schema, const char*) {
        if (action == SQLITE_READ && first != nullptr) {
            const std::string base = Common::LowerNarrow(first);
            const std::string in = schema != nullptr ? Common::LowerNarrow(schema) : "main";
            static_cast<std::set<std::string>*>(data)->insert(in == "main" ? base
                                                                           : in + "." + base);
        }
        return SQLITE_OK;
    };
    sqlite3_set_authorizer(database, noteRead, &read);
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(
        database, ("SELECT * FROM " + name + " LIMIT 1").c_str(), -1, &raw, nullptr);
    const int stepped = prepared == SQLITE_OK ? sqlite3_step(raw) : SQLITE_DONE;
    const std::string failure = sqlite3_errmsg(database);
    sqlite3_finalize(raw);
    sqlite3_set_authorizer(database, nullptr, nullptr);
    if (stepped != SQLITE_ROW && stepped != SQLITE_DONE)
        Common::ThrowError(Common::Error(0x01290000, Common::FromUtf8(failure), COMMON_LINE_TAG));
    return prepared == SQLITE_OK ? read : std::set<std::string>();
}

// Each enabled core of the connection string, with its number in its configuration (0 for a
// direct connection string) and its home directory. Disabled cores are never opened and are
// left out. Nothing for a configuration that cannot be read (its own check says why).
struct NumberedCore {
    size_t Number;
    ConnectionStringValue Core;
    Common::String Home;
};
std::vector<NumberedCore> EnabledCoresOf(const ConnectionStringValue& connection) {
    std::vector<NumberedCore> cores;
    if (!connection.IsConfiguration()) {
        cores.push_back({0, connection, StoreConnectionsWithHomes(connection).front().second});
        return cores;
    }
    AllCoresReader reader;
    try {
        ReadCoresConfigs(reader, connection.GetText(), nullptr);
    } catch (const Common::Error&) {
        return cores;
    }
    for (size_t index = 0; index < reader.Cores.size(); ++index)
        if (reader.Cores[index]->Role != CoreRole::Disabled)
            cores.push_back({index + 1,
                             ConnectionStringValue(reader.Cores[index]->ConnectionString),
                             reader.Homes[index]});
    return cores;
}

// The line refusing a connection string in which two relational cores, or two schemas of one
// core for two classes, map tables that share rows: each would read the other's rows as objects
// of its own class, and a copy out would give every object back twice. Before the store is
// opened (opened false) only what the names tell is judged: rel-sqlite cores on one file
// (SqliteFileOf: whatever name, path or link reaches it) whose names are equal as SQLite
// compares them. Once it is opened (opened true: every core's scripts have run, in the order its
// opening runs them) what the databases hold is judged, each core through a new session of its
// own: a rel-sqlite name as every table it reads (SqliteTablesRead: a view over another core's
// table shares that table's rows), a rel-postgres name as the relations of its database it
// leads to through the core's search path (PostgresTablesLedTo: a view's base relations, a
// table's heirs and partitions). Empty when no rows are shared; a database that cannot be read
// refuses with the core's line.
Common::String CheckTablesMappedOnce(const ConnectionStringValue& connection, bool opened) {
    const std::vector<NumberedCore> cores = EnabledCoresOf(connection);
    // The tables of each relational core, by index into cores.
    std::map<size_t, std::vector<MappedTable>> coreTables;
    size_t tableCount = 0;
    for (size_t index = 0; index < cores.size(); ++index) {
        const ConnectionStringValue& core = cores[index].Core;
        if (IsRelPostgresConnectionString(core.GetProtocol()) ||
            IsRelSqliteConnectionString(core.GetProtocol())) {
            coreTables[index] = MappedTablesOf(core);
            tableCount += coreTables[index].size();
        }
    }
    // One table cannot be mapped twice.
    if (tableCount < 2)
        return Common::String();
    const auto named = [](size_t number, const ConnectionStringValue& core) {
        if (number == 0)
            return Common::FormatPlaceholders(u"Relational core '{0}'", core.GetHiddenLocation());
        return Common::FormatPlaceholders(u"core {0} ('{1}')",
                                          Common::FromUtf8(std::to_string(number)),
                                          core.GetHiddenLocation());
    };
    // The core (by index into cores) as a line names it first.
    const auto who = [&](size_t index) {
        return connection.IsConfiguration()
                   ? Common::FormatPlaceholders(u"Configuration '{0}': {1}",
                                                connection.GetLocation(),
                                                named(cores[index].Number, cores[index].Core))
                   : named(cores[index].Number, cores[index].Core);
    };
    struct Mapper {
        size_t Core;  // index into cores
        std::string Class;
        std::string Table;  // as the mapping spells it
    };
    std::map<std::string, Mapper> mappers;
    for (const auto& entry : coreTables) {
        const size_t index = entry.first;
        const std::vector<MappedTable>& tables = entry.second;
        const ConnectionStringValue& core = cores[index].Core;
        // The relations each table leads to, in the order of the tables, each with the words
        // that name it in a line.
        std::vector<std::map<std::string, Common::String>> keys(tables.size());
        if (IsRelPostgresConnectionString(core.GetProtocol())) {
            if (!opened)
                continue;
            // The server's other databases are read with the core's own login and bounds.
            const OtherDatabaseReader other =
                [&core](const std::string& name,
                        const std::function<void(Data::Connection&)>& read) {
                    try {
                        return ReadDatabaseInRolledBackTransaction(Common::FromUtf8(name),
                                                                   core.GetParameters(), read);
                    } catch (const Common::Error& error) {
                        return error;
                    }
                };
            // The first table whose reading cannot be told, and why.
            size_t untoldTable = tables.size();
            Common::String untold;
            Common::Error failed;
            try {
                failed = ReadInRolledBackTransaction(core, [&](Data::Connection& session) {
                    const std::string database =
                        Data::PostgreSQL::RunningDatabaseIdentity(session);
                    for (size_t table = 0; table < tables.size() && untold.empty(); ++table) {
                        const PostgresRelationsLed led =
                            PostgresTablesLedTo(session, database, tables[table].Table, &other);
                        for (const std::string& key : led.Relations)
                            keys[table][key] = PostgresRelationNamed(key, database);
                        untold = led.Untold;
                        untoldTable = table;
                    }
                });
            } catch (const Common::Error& error) {
                failed = error;
            }
            if (!failed.IsSuccess())
                return CheckFailed(core, InnermostMessage(failed));
            if (!untold.empty())
                return Common::FormatPlaceholders(
                    u"{0} maps table '{1}' to class '{2}', and {3}: which tables' rows it reads, "
                    u"and whether another core's table holds them too, cannot be told. Map it "
                    u"to a table, or to a view over tables, of the server's own databases. "
                    u"Nothing was written.",
                    {who(index), Common::FromUtf8(tables[untoldTable].Table),
                     Common::FromUtf8(tables[untoldTable].Class), untold});
        } else {
            // A file SQLite keeps in memory or makes temporary is the core's own.
            const SqliteFileIdentity file = SqliteFileOf(core);
            const std::string place = file.Path.empty() ? "core " + std::to_string(index)
                                                        : "file " + file.Key();
            ColumnCheckDatabase database(nullptr, &sqlite3_close);
            if (opened && !file.Path.empty()) {
                sqlite3* raw = nullptr;
                const int result =
                    sqlite3_open_v2(file.Path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
                database.reset(raw);
                if (result != SQLITE_OK)
                    return CheckFailed(core, SqliteFailure(raw, "opening its file"));
                Data::Sqlite::WaitForLocks(raw);
            }
            const auto tableNamed = [&file](const std::string& table) {
                return file.Path.empty()
                           ? Common::FormatPlaceholders(u"table '{0}'", Common::FromUtf8(table))
                           : Common::FormatPlaceholders(u"table '{0}' of file '{1}'",
                                                        Common::FromUtf8(table),
                                                        Common::FromUtf8(file.Path));
            };
            try {
                for (size_t table = 0; table < tables.size(); ++table) {
                    const std::string own = Common::LowerNarrow(tables[table].Table);
                    keys[table][place + "/" + own] = tableNamed(own);
                    if (database)
                        for (const std::string& read :
                             SqliteTablesRead(database.get(), tables[table].Table))
                            keys[table][place + "/" + read] = tableNamed(read);
                }
            } catch (const Common::Error& error) {
                return CheckFailed(core, error.GetMessage());
            }
        }
        for (size_t table = 0; table < tables.size(); ++table) {
            // The first mapper of another class or core of a relation the table leads to, and
            // that relation.
            const Mapper* clash = nullptr;
            Common::String shared;
            for (const auto& [key, relation] : keys[table]) {
                const auto [found, inserted] = mappers.emplace(
                    key, Mapper{index, tables[table].Class, tables[table].Table});
                if (!inserted && (found->second.Core != index ||
                                  found->second.Class != tables[table].Class)) {
                    clash = &found->second;
                    shared = relation;
                    break;
                }
            }
            if (clash == nullptr)
                continue;
            const NumberedCore& other = cores[clash->Core];
            // Each core's own table is named, and where the two are not one name, the relation
            // whose rows both read (a view's, a foreign table's, an heir's or a partition's).
            const bool oneName = clash->Table == tables[table].Table;
            const Common::String first = Common::FormatPlaceholders(
                u"{0} maps table '{1}' to class '{2}'",
                {who(index), Common::FromUtf8(tables[table].Table),
                 Common::FromUtf8(tables[table].Class)});
            Common::String mapped;
            if (clash->Core == index && oneName)
                mapped = Common::FormatPlaceholders(u"{0} and to class '{1}'",
                                                    {first, Common::FromUtf8(clash->Class)});
            else if (oneName)
                mapped = Common::FormatPlaceholders(
                    u"{0}, which {1} maps to class '{2}'",
                    {first, named(other.Number, other.Core), Common::FromUtf8(clash->Class)});
            else
                mapped = Common::FormatPlaceholders(
                    u"{0} and {1}table '{2}' to class '{3}', and both read the rows of {4}",
                    {first,
                     clash->Core == index
                         ? Common::String()
                         : named(other.Number, other.Core) + u" maps ",
                     Common::FromUtf8(clash->Table), Common::FromUtf8(clash->Class), shared});
            return mapped + u": each would read the other's rows as objects of its own. Map "
                            u"each class to a table of its own. Nothing was written.";
        }
    }
    return Common::String();
}

}  // namespace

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

Common::String CheckOpenedTablesMappedOnce(const ConnectionStringValue& connection) {
    return CheckTablesMappedOnce(connection, true);
}

void AddMappedTables(const ConnectionStringValue& core, std::set<std::string>& tables) {
    for (const MappedTable& table : MappedTablesOf(core))
        tables.insert(Common::LowerNarrow(table.Table));
}

Common::String CheckScriptKeepsTransaction(const ConnectionStringValue& core,
                                           const std::string& path, const std::string& text) {
    const std::string statement = Relational::FindTransactionEnd(text);
    if (statement.empty())
        return Common::String();
    return ScriptEndsTransaction(core, path, statement);
}

CoreScripts ReadCoreScripts(const ConnectionStringValue& core, const Common::String& home) {
    std::vector<std::string> paths;
    try {
        for (const Common::String& script :
             Relational::PostgreSQL::ScriptPaths(core.GetParts(), home))
            paths.push_back(Common::ToUtf8(script));
    } catch (const Common::Error& error) {
        return CoreScripts{CheckFailed(core, error.GetMessage()), {}};
    }
    return ReadScripts(core, paths, [&core](const std::string& path, const std::string& text) {
        return CheckScriptKeepsTransaction(core, path, text);
    });
}

Common::String RunCoreScripts(const ConnectionStringValue& core, const CoreScripts& scripts,
                              Data::Connection& connection,
                              const std::function<Common::String(const std::string&)>& after) {
    const Common::String named =
        Common::FormatPlaceholders(u"PostgreSQL database '{0}'", core.GetLocation());
    const auto execute = [&](const std::string& path, const std::string& text) {
        // What a script that fails left running on its named dblink connections is ended while
        // the tables are still held.
        Common::Error result;
        try {
            Relational::RunPostgresScriptEndingSessions(connection, [&] {
                result = connection.CreateCommand(text)->Execute();
                if (!result.IsSuccess())
                    Common::ThrowError(result);
            });
        } catch (const Common::Error&) {
            if (result.IsSuccess())
                throw;
        }
        // A server lost under a script is no fault of the script's: it is thrown as lost, for
        // the judgement's caller to ask for a rerun.
        if (CMSDB::PostgreSQL::IsLinkBroken(result))
            Common::ThrowError(result);
        if (!result.IsSuccess())
            return Relational::ScriptFails(core.GetLocation(), path, named, InnermostMessage(result));
        return Common::String();
    };
    return Relational::RunScripts(scripts.Texts, execute, after);
}

std::vector<Common::String> FiringEventTriggers(Data::Connection& connection,
                                                const std::string& condition) {
    class Collect final : public Data::RecordHandler {
    public:
        void HandleRecord(const Data::Record& record) override {
            Items.push_back(Detail::Quoted(record.GetNarrowString(0)) + u" (on " +
                            Common::FromUtf8(record.GetNarrowString(1)) + u")");
        }
        std::vector<Common::String> Items;
    } firing;
    const Common::Error read =
        connection
            .CreateCommand("SELECT e.evtname, e.evtevent FROM pg_event_trigger e WHERE "
                           "e.evtenabled <> 'D' AND (" + condition + ") ORDER BY 1")
            ->Execute(firing);
    if (!read.IsSuccess())
        Common::ThrowError(read);
    return std::move(firing.Items);
}

Common::String TurnOffEventTriggers(const ConnectionStringValue& core,
                                    Data::Connection& connection) {
    // An extension's event trigger fires as any other does.
    const std::vector<Common::String> kept =
        FiringEventTriggers(connection, "NOT pg_has_role(e.evtowner, 'USAGE')");
    if (!kept.empty())
        return EventTriggersNotTurnedOff(
            core, kept, *ReadStringSet(connection, "SELECT current_user::text")->begin());
    // Turned off in one order (their statements' text): two dry runs on one database take the
    // catalog's rows in the same order, the second waiting for the first to end, never each for
    // the other's row.
    const std::shared_ptr<StringSet> statements = ReadStringSet(
        connection, "SELECT format('ALTER EVENT TRIGGER %I DISABLE', evtname) FROM "
                    "pg_event_trigger WHERE evtenabled <> 'D' AND pg_has_role(evtowner, 'USAGE')");
    for (const Common::String& statement : *statements)
        ExecuteSql(connection, Common::ToUtf8(statement));
    return Common::String();
}

Common::Error ReadInRolledBackTransaction(const ConnectionStringValue& store,
                                          const std::function<void(Data::Connection&)>& read) {
    return ReadDatabaseInRolledBackTransaction(store.GetLocation(), store.GetParameters(), read);
}

}  // namespace Dml::Migration

#include "dml/relational/object_table_schema.h"

#include "common/format.h"
#include "common/number.h"
#include "common/text_utils.h"
#include "common/logging.h"
#include "dml/api/connection_parameters.h"
#include "dml/relational/query_creator.h"
#include "dml/relational/relational_errors.h"
#include "serialize/por_layout.h"

#include <sqlite3.h>

#include <cctype>
#include <memory>
#include <string_view>

namespace Dml::Relational {
namespace {

// The texts of the parsed fields; the ninth is the last fixed one.
constexpr size_t FixedFields = 9;

bool Contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

bool BeginsWith(const std::string& text, const char* what) {
    return text.rfind(what, 0) == 0;
}

// Table and join names reach the SQL texts unquoted (quoting would change which table
// PostgreSQL finds for a name with capitals), so only letters (ASCII or beyond), digits, '_',
// '$' and, in a table name, '.' are let through.
bool IsPlainSqlName(const std::string& name, bool allowDot) {
    for (unsigned char c : name) {
        if (c >= 0x80 || std::isalnum(c) || c == '_' || c == '$')
            continue;
        if (allowDot && c == '.')
            continue;
        return false;
    }
    return true;
}

// Words that SQLite or PostgreSQL do not take as an unquoted table or column name.
constexpr std::string_view ReservedWords[] = {
    "add", "all", "alter", "analyse", "analyze", "and", "any", "array", "as", "asc",
    "asymmetric", "authorization", "autoincrement", "between", "binary", "both", "case", "cast",
    "check", "collate", "collation", "column", "commit", "concurrently", "constraint", "create",
    "cross", "current_catalog", "current_date", "current_role", "current_schema", "current_time",
    "current_timestamp", "current_user", "default", "deferrable", "delete", "desc", "distinct",
    "do", "drop", "else", "end", "escape", "except", "exists", "false", "fetch", "for", "foreign",
    "freeze", "from", "full", "grant", "group", "having", "ilike", "in", "index", "initially",
    "inner", "insert", "intersect", "into", "is", "isnull", "join", "lateral", "leading", "left",
    "like", "limit", "localtime", "localtimestamp", "natural", "not", "nothing", "notnull",
    "null", "offset", "on", "only", "or", "order", "outer", "overlaps", "placing", "primary",
    "references", "returning", "right", "select", "session_user", "set", "similar", "some",
    "symmetric", "table", "tablesample", "then", "to", "trailing", "transaction", "true",
    "union", "unique", "update", "user", "using", "values", "variadic", "verbose", "when",
    "where", "window", "with"};

bool IsReservedWord(const std::string& name) {
    std::string lower;
    for (unsigned char c : name)
        lower += static_cast<char>(std::tolower(c));
    for (std::string_view word : ReservedWords)
        if (lower == word)
            return true;
    return false;
}

// A name the databases take unquoted: plain characters, and each dot-separated part non-empty,
// not starting with a digit or '$' and not a reserved word.
bool IsUsableSqlName(const std::string& name, bool allowDot) {
    if (!IsPlainSqlName(name, allowDot))
        return false;
    std::vector<std::string> parts;
    Common::SplitByChar(name, '.', parts);
    for (const std::string& part : parts) {
        const unsigned char first = part.empty() ? '0' : static_cast<unsigned char>(part[0]);
        if (std::isdigit(first) || first == '$' || IsReservedWord(part))
            return false;
    }
    return true;
}

// Whether SQLite prepares the statements the store writes a table's name into (unquoted, also
// before ".*" and ".column"; see QueryCreator), on an in-memory database that holds a table so
// named: SQLite takes some of its key words as a table's name in one place and not in another
// ("raise" names a table, "raise.*" is a syntax error). A name SQLite does not take for a table
// at all is left to the core's script, whose failure says why.
bool SqliteStatementsTakeTable(const std::string& name) {
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> database(raw, &sqlite3_close);
    if (opened != SQLITE_OK ||
        sqlite3_exec(raw, ("CREATE TABLE \"" + name + "\"(_oid_, c)").c_str(), nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        return true;
    const std::string statements[] = {
        "SELECT " + name + ".* FROM " + name,
        "SELECT COUNT(*) FROM (SELECT DISTINCT " + name + "._oid_ FROM " + name + ") temp",
        "INSERT INTO " + name + " (c) VALUES (1)",
        "UPDATE " + name + " SET c = 1 WHERE " + name + "._oid_ = 1",
        "DELETE FROM " + name + " WHERE " + name + "._oid_ IN (SELECT " + name + "._oid_ FROM " +
            name + ")"};
    for (const std::string& statement : statements) {
        sqlite3_stmt* prepared = nullptr;
        const int result = sqlite3_prepare_v2(raw, statement.c_str(), -1, &prepared, nullptr);
        sqlite3_finalize(prepared);
        if (result != SQLITE_OK)
            return false;
    }
    return true;
}

// The text of a refused mapping entry for a message: a U+0000 is shown as "\0".
std::string ShownText(const std::string& text) {
    std::string shown;
    for (char c : text) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    return shown;
}

// The join-pair rule: blanks removed, split at '='; of exactly two sides the one holding '.'
// (the first when both do) is the column, the other the join column.
void ApplyJoinPair(const std::string& field, ColumnDesc& desc) {
    std::string compact;
    for (unsigned char c : field)
        if (!std::isspace(c))
            compact += static_cast<char>(c);
    std::vector<std::string> sides;
    Common::SplitByChar(compact, '=', sides);
    if (sides.size() != 2) {
        desc.ColumnName = compact;
        return;
    }
    const bool firstIsColumn = Contains(sides[0], ".");
    desc.ColumnName = firstIsColumn ? sides[0] : sides[1];
    desc.JoinColumn = firstIsColumn ? sides[1] : sides[0];
}

// Fills value type, storage kind and element type from a type word; false when the word is not
// supported.
bool ResolveType(const std::string& word, ColumnDesc& desc) {
    uint32_t kind = NoValueType;
    if (Por::Serialization::FindValueKind(word.c_str(), kind) && kind <= 14) {
        desc.ValueType = kind;
        desc.Storage = StorageKind::Plain;
    } else if (word == "Binary") {
        desc.ValueType = 11;
        desc.Storage = StorageKind::Binary;
    } else if (word == "Unit") {
        desc.ValueType = 16;
        desc.Storage = StorageKind::Unit;
    } else if (word == "Dictionary") {
        desc.ValueType = 16;
        desc.Storage = StorageKind::Dictionary;
    } else if (Contains(word, "Array")) {
        desc.ValueType = 15;
        desc.Storage = StorageKind::Array;
        std::vector<std::string> pieces;
        Common::SplitByChar(word, '[', pieces);
        uint32_t element = NoValueType;
        if (pieces.size() >= 2 && Por::Serialization::FindValueKind(pieces[1].c_str(), element))
            desc.ElementType = element;
    } else if (word == "Serialized") {
        desc.ValueType = 15;
        desc.Storage = StorageKind::Serialized;
        desc.ElementType = 13;
    } else {
        return false;
    }
    return true;
}

bool LivesInOtherTable(StorageKind kind) {
    return kind == StorageKind::Unit || kind == StorageKind::Dictionary ||
           kind == StorageKind::Array;
}

// The schema a PostgreSQL name qualified by one names (lower case, as the server reads an
// unquoted name), when it is one the server keeps for itself: its tables are the server's
// catalog, whose rows the server neither keeps for a store nor counts. Empty otherwise.
std::string ServerSchemaOf(const std::string& name) {
    std::vector<std::string> parts;
    Common::SplitByChar(name, '.', parts);
    if (parts.size() < 2)
        return std::string();
    const std::string schema = Common::LowerNarrow(parts[parts.size() - 2]);
    return schema == "information_schema" || schema == "pg_catalog" || schema == "pg_toast"
               ? schema
               : std::string();
}

// What names the protocol's store takes for a table, when it cannot write this one into its
// statements or the table is the server's own; empty when it can. The statements name a table
// unquoted; SQLite's cannot qualify it by a schema (its "table.*" takes no schema),
// PostgreSQL's can ("public.hosts"); SQLite is asked whether its statements take the name.
std::string RefusedTableName(const Common::String& protocol, const std::string& name) {
    const bool schemas = !IsRelSqliteConnectionString(protocol);
    if (IsUsableSqlName(name, schemas) && (schemas || SqliteStatementsTakeTable(name))) {
        const std::string server = schemas ? ServerSchemaOf(name) : std::string();
        if (server.empty())
            return std::string();
        return "schema '" + server + "' is the server's own, and a " +
               Common::ToUtf8(protocol) + " core keeps its objects only in tables of the "
               "database's other schemas (such as 'hosts' or 'public.hosts')";
    }
    const std::string plain =
        "a plain name of letters, digits, '_' and '$' that does not begin with a digit or '$' "
        "and is no reserved word of SQL";
    if (!schemas)
        return "a " + Common::ToUtf8(protocol) + " core writes a table's name unquoted and "
               "without a schema, so it takes only " + plain + " (such as 'hosts')";
    return "a " + Common::ToUtf8(protocol) + " core writes a table's name unquoted, so it takes "
           + plain + ", or such names joined by '.' to name its schema (such as 'hosts' or "
           "'public.hosts')";
}

// Refuses, before anything is changed, a text whose names could not be written into SQL.
void CheckNames(const Common::String& protocol, const std::vector<std::string>& fields) {
    const std::string& table = fields[1];
    const std::string& key = fields[6];
    if (const std::string taken = RefusedTableName(protocol, table); !taken.empty())
        Common::ThrowError(MakeTableNameError(COMMON_LINE_TAG, table, taken));
    for (size_t i = FixedFields; i < fields.size(); ++i) {
        std::vector<std::string> pieces;
        Common::SplitByChar(fields[i], ':', pieces);
        if (pieces.size() != 4)
            continue;
        // A path holding U+0000 would be cut where paths are resolved, so that it names
        // another path, even the object itself.
        if (pieces[0].find('\0') != std::string::npos)
            Common::ThrowError(MakeWrongSchemaError(COMMON_LINE_TAG, ShownText(fields[i]), key));
        ColumnDesc desc;
        if (!ResolveType(pieces[1], desc))
            continue;
        if (Contains(pieces[2], "="))
            ApplyJoinPair(pieces[2], desc);
        else
            desc.ColumnName = pieces[2];
        // "table.column" names a nested table and its owner column, which joins write unquoted;
        // any array value, whatever its column's kind, may lead to such a join.
        if (!LivesInOtherTable(desc.Storage) && !Contains(desc.ColumnName, "."))
            continue;
        std::vector<std::string> names;
        Common::SplitByChar(desc.ColumnName, '.', names);
        for (const std::string& name : names)
            if (!IsUsableSqlName(name, false))
                Common::ThrowError(MakeWrongSchemaError(COMMON_LINE_TAG, desc.ColumnName, key));
    }
}

void AddImplicitColumn(TableMapping& mapping, const char* path, const char* column,
                       uint32_t valueType, StorageKind storage) {
    ColumnDesc desc;
    desc.Index = static_cast<uint32_t>(mapping.Columns.size());
    desc.ColumnName = column;
    desc.ValueType = valueType;
    desc.Storage = storage;
    mapping.Columns[path] = desc;
}

std::string JoinListing(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string listing;
    for (const auto& [first, second] : items) {
        if (!listing.empty())
            listing += ", ";
        listing += first + "(" + second + ")";
    }
    return listing;
}

const ColumnDesc& DefaultColumnDesc() {
    static const ColumnDesc desc;
    return desc;
}

const std::string& EmptyText() {
    static const std::string text;
    return text;
}

}  // namespace

void ParseMapping(const Common::String& protocol, const Common::String& text,
                  TableMappings& tables) {
    std::vector<std::string> fields;
    Common::SplitByChar(Common::ToUtf8(text), ';', fields);
    if (fields.size() < FixedFields)
        Common::ThrowError(MakeWrongSchemaError(COMMON_LINE_TAG,
                                                fields.size() > 1 ? fields[1] : std::string(),
                                                fields.size() > 6 ? fields[6] : std::string()));
    CheckNames(protocol, fields);

    TableMapping& mapping = tables[fields[1]];
    mapping.TableName = fields[1];
    mapping.Kind = fields[0];
    mapping.ReadOnly = fields[2] == "true";
    mapping.Default = fields[3] == "default";
    mapping.View = Contains(fields[0], "view");
    mapping.Source = Contains(fields[0], "source");
    mapping.ObjectType = fields[4];
    mapping.UnitType = fields[5];
    mapping.PrimaryKey = fields[6];
    mapping.PrimaryKeyIs = fields[7];
    mapping.Links = fields[8];
    mapping.ColumnPaths.clear();

    for (size_t i = FixedFields; i < fields.size(); ++i) {
        std::vector<std::string> pieces;
        Common::SplitByChar(fields[i], ':', pieces);
        if (pieces.size() != 4)
            continue;
        ColumnDesc desc;
        std::string path = pieces[0];
        if (!path.empty() && path[0] == '*') {
            path.erase(0, 1);
            desc.IsStorage = true;
        }
        if (!ResolveType(pieces[1], desc))
            Common::ThrowError(MakeProtocolError(ErrorNotSupportedBySchema, COMMON_LINE_TAG,
                                                 u"property type '{0}' is not supported by schema",
                                                 {pieces[1]}));
        if (Contains(pieces[2], "="))
            ApplyJoinPair(pieces[2], desc);
        else
            desc.ColumnName = pieces[2];
        desc.Index = static_cast<uint32_t>(mapping.ColumnPaths.size());
        bool skip = false;
        Common::TextToBool(pieces[3].c_str(), skip);
        desc.SkipInPattern = skip;
        if (path.empty())
            path = "." + desc.ColumnName;
        if (desc.IsStorage)
            mapping.StorageColumns[path] = desc;
        if (BeginsWith(path, ".__cache"))
            mapping.CacheColumns[path.substr(8)] = desc;
        mapping.Columns[path] = desc;
        mapping.ColumnPaths.push_back(path);
    }

    AddImplicitColumn(mapping, "_raw_data_", "", 11, StorageKind::Plain);
    AddImplicitColumn(mapping, GetStampPath().c_str(), "_stamp_", 9, StorageKind::Plain);
    AddImplicitColumn(mapping, "Source", "_source_", 13, StorageKind::Trait);
    AddImplicitColumn(mapping, "_oid_", "", 12, StorageKind::Plain);
    AddImplicitColumn(mapping, ".ArrayIndex", "_index_", 8, StorageKind::Plain);
    mapping.Columns[".ArrayIndex"].NotAProperty = true;
    mapping.Columns["Source"].NotAProperty = true;
}

std::string GetOidColumnName() { return "_oid_"; }

std::string GetRawDataColumnName() { return "_raw_data_"; }

std::string GetStampPath() { return ".DmlTimeStamp"; }

ObjectTableSchema::ObjectTableSchema(const Common::String& protocol, const std::string& tableName,
                                     bool isView, const TableMapping& mapping)
    : Columns(mapping.Columns),
      StorageColumns(mapping.StorageColumns),
      CacheColumns(mapping.CacheColumns),
      ColumnPaths(mapping.ColumnPaths),
      TableName(isView ? tableName + "_view" : tableName),
      PrimaryKey(mapping.PrimaryKey),
      PrimaryKeyIs(mapping.PrimaryKeyIs),
      ObjectType(mapping.ObjectType),
      ParentKeyPath(mapping.ParentKeyPath),
      UnitType(mapping.UnitType == "object" ? std::string() : mapping.UnitType),
      ReadOnly(mapping.ReadOnly),
      Default(mapping.Default),
      Protocol(protocol) {
    Logging::Print(2, "dml_core", "ObjectTableSchema: creating schema for table %s (%s), PK: %s",
                   Logging::SourceLocation(__FILE__, __func__, __LINE__), TableName.c_str(),
                   ObjectType.c_str(), PrimaryKey.c_str());
    if (!HasKeyColumn())
        Common::ThrowError(MakeWrongSchemaError(COMMON_LINE_TAG, TableName, PrimaryKey));
    for (const auto& entry : Columns)
        ColumnNameToPath[GetColumnName(entry.first)] = entry.first;
    Creator = CreateQueryCreator(protocol, *this);
}

// The key is a column, or a composite whose parts are columns ('.Key' over '.Key.Id').
bool ObjectTableSchema::HasKeyColumn() const {
    if (Columns.find(PrimaryKey) != Columns.end())
        return true;
    const std::string prefix = PrimaryKey + ".";
    for (const std::string& path : ColumnPaths)
        if (BeginsWith(path, prefix.c_str()))
            return true;
    return false;
}

ObjectTableSchema::~ObjectTableSchema() = default;

const ColumnDesc& ObjectTableSchema::GetColumnDesc(const std::string& path,
                                                   Common::Error& error) const {
    error = Common::Error();
    auto found = Columns.find(path);
    if (found != Columns.end())
        return found->second;
    for (size_t dot = path.find('.', 1); dot != std::string::npos; dot = path.find('.', dot + 1)) {
        found = Columns.find(path.substr(0, dot));
        if (found != Columns.end())
            return found->second;
    }
    std::vector<std::pair<std::string, std::string>> items;
    for (size_t i = 0; i < ColumnPaths.size(); ++i)
        items.emplace_back(ColumnPaths[i], std::to_string(i));
    error = MakeProtocolError(ErrorWrongColumn, COMMON_LINE_TAG,
                              u"wrong column '{0}' specified for table '{1}'. Available indices: {2}",
                              {path, TableName, JoinListing(items)});
    return DefaultColumnDesc();
}

const ColumnDesc& ObjectTableSchema::GetColumnDesc(const std::string& path) const {
    Common::Error error;
    const ColumnDesc& desc = GetColumnDesc(path, error);
    if (!error.IsSuccess())
        Common::ThrowError(error);
    return desc;
}

std::string ObjectTableSchema::GetColumnName(const std::string& path) const {
    Common::Error error;
    const ColumnDesc& desc = GetColumnDesc(path, error);
    if (!error.IsSuccess())
        return path;
    if (!desc.QualifiedName.empty())
        return desc.QualifiedName;
    if (!desc.ColumnName.empty())
        return desc.ColumnName;
    return path;
}

bool ObjectTableSchema::IsServiceColumn(const std::string& path) const {
    const std::string name = GetColumnName(path);
    return !name.empty() && name[0] == '_';
}

const std::string& ObjectTableSchema::GetPropertyPath(const std::string& columnName,
                                                      Common::Error& error) const {
    error = Common::Error();
    auto found = ColumnNameToPath.find(columnName);
    if (found != ColumnNameToPath.end())
        return found->second;
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& entry : ColumnNameToPath)
        items.emplace_back(GetColumnName(entry.second), entry.second);
    error = MakeProtocolError(
        ErrorWrongName, COMMON_LINE_TAG,
        u"wrong name '{0}' specified for table '{1}'. Available column names: {2}",
        {columnName, TableName, JoinListing(items)});
    return EmptyText();
}

uint32_t ObjectTableSchema::GetColumnValueType(const std::string& path) const {
    auto found = Columns.find(path);
    return found == Columns.end() ? NoValueType : found->second.ValueType;
}

bool ObjectTableSchema::HasColumn(const std::string& path) const {
    return Columns.find(path) != Columns.end();
}

bool ObjectTableSchema::IsDictionaryColumn(const std::string& path) const {
    Common::Error error;
    const ColumnDesc& desc = GetColumnDesc(path, error);
    return error.IsSuccess() && desc.Storage == StorageKind::Dictionary;
}

void ObjectTableSchema::ForEachColumn(SchemaPropertyProcessor& processor) const {
    for (const auto& entry : Columns)
        if (processor.ProcessColumn(entry.first, std::string()))
            return;
}

void ObjectTableSchema::ForEachPatternColumn(SchemaPropertyProcessor& processor) const {
    for (const auto& entry : Columns)
        if (!entry.second.SkipInPattern && processor.ProcessColumn(entry.first, std::string()))
            return;
}

void ObjectTableSchema::SetBlobPattern(const Por::ConstUnit& pattern) {
    Por::Construction::UnitPtr copy = pattern.CopyUnit();
    BlobPattern = copy ? Por::Unit(std::move(copy)) : Por::Unit();
}

}  // namespace Dml::Relational

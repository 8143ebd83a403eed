/*
 * Turns the "schema" values of a connection string into linked table schemas.
 * CreateObjectTableSchema parses the values into one set of mappings, then hands the recursive
 * builder a private copy of each table that is not only a join source, together with the tables it
 * links to. The builder puts structure nodes at the column paths and hangs nested schemas on the
 * columns that lead into other tables. Blob patterns are read last, once the map is filled.
 * EverySchema and MappedTableNames walk the finished result.
 */
#include "dml/relational/table_schemas.h"

#include "common/format.h"
#include "common/logging.h"
#include "dml/relational/blob_pattern.h"
#include "dml/relational/relational_errors.h"
#include "por/unit/unit_factory.h"

#include <algorithm>

namespace Dml::Relational {
namespace {

// The deepest level whose columns are still followed into nested tables.
constexpr int DeepestFollowedLevel = 7;

// The layout of the child table that keeps the entries of Dictionary and Array columns.
constexpr const char* ChildTableText =
    "nested_table;{0};;;;;;;;.Parent:Guid:owner_id:0;.Name:String:name:0;.Value:String:value:0;"
    ".Type:DWord:value_type:0";

// The format needs exactly one %s, which receives the argument. The logged source location is that
// of this helper, not of the caller, so the message text has to tell the cases apart.
void LogWarning(const char* format, const std::string& argument) {
    Logging::Print(3, "dml_core", format, Logging::SourceLocation(__FILE__, __func__, __LINE__),
                   argument.c_str());
}

// Value types 15 and 16 give an array and a composite node; a column of another value type gets a
// nil node that holds its place in the structure.
Por::Construction::UnitPtr MakeStructureNode(uint32_t valueType) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    if (valueType == 15)
        return factory.CreateArray();
    if (valueType == 16)
        return factory.CreateComposite();
    return factory.CreateNil();
}

// The path of the first column of the record stored under the column name, or empty.
std::string FindPathOfColumn(const TableMapping& record, const std::string& column) {
    for (const auto& [path, desc] : record.Columns)
        if (desc.ColumnName == column)
            return path;
    return std::string();
}

// The fixed layout is filled with the table name and parsed into a map of its own, so the caller's
// related records are not consulted or changed. For "tags" the text starts with
// "nested_table;tags;".
std::shared_ptr<ObjectTableSchema> MakeChildTableSchema(const Common::String& protocol,
                                                        const std::string& joinTable) {
    TableMappings child;
    ParseMapping(protocol,
                 Common::FromUtf8(Common::FormatPlaceholdersNarrow(ChildTableText, joinTable)),
                 child);
    // Relies on ParseMapping filing the record under the second field of the text, the table name.
    // The parent path then serves both as the link to the owner and as the primary key.
    TableMapping& record = child[joinTable];
    record.ParentKeyPath = ".Parent";
    record.PrimaryKey = ".Parent";
    return std::make_shared<ObjectTableSchema>(protocol, joinTable, false, record);
}

}  // namespace

void ObjectTableSchemaMap::Set(const std::string& objectType,
                               std::shared_ptr<ObjectTableSchema> schema) {
    // Dropping the old entry first keeps at most one per object type, which lets Find stop at the
    // first match.
    Entries.erase(std::remove_if(Entries.begin(), Entries.end(),
                                 [&](const Entry& entry) { return entry.first == objectType; }),
                  Entries.end());
    Entries.emplace_back(objectType, std::move(schema));
}

std::shared_ptr<ObjectTableSchema> ObjectTableSchemaMap::Find(const std::string& objectType) const {
    for (const Entry& entry : Entries)
        if (entry.first == objectType)
            return entry.second;
    return nullptr;
}

std::shared_ptr<ObjectTableSchema> BuildObjectTableSchema(const Common::String& protocol,
                                                          const std::string& tableName,
                                                          bool isView, TableMappings& related,
                                                          int level) {
    auto schema = std::make_shared<ObjectTableSchema>(protocol, tableName, isView,
                                                      related[tableName]);
    // Tables that join each other in a ring, such as A to B to A, pass the self join check below,
    // so this limit is what ends the recursion. A schema at level 8 is still returned, but its
    // columns get no structure nodes or nested schemas here.
    if (level > DeepestFollowedLevel) {
        LogWarning("ObjectTableSchema: reached maximum nested tables level (%s).",
                   std::to_string(DeepestFollowedLevel));
        return schema;
    }
    for (const std::string& path : schema->GetColumnPaths()) {
        ColumnDesc& desc = schema->GetColumns().at(path);
        Por::Construction::UnitPtr node = MakeStructureNode(desc.ValueType);
        schema->GetStructure().ChildByPath(Common::FromUtf8(path)).PutUnit(node);

        // For these three storage kinds ColumnName has the form 'table.column'; other columns are
        // finished once their node is in place.
        if (desc.Storage != StorageKind::Unit && desc.Storage != StorageKind::Dictionary &&
            desc.Storage != StorageKind::Array)
            continue;
        std::vector<std::string> pieces;
        Common::SplitByChar(desc.ColumnName, '.', pieces);
        // "tags.owner_id" gives two pieces, the table and its column. A name with no dot or with
        // two gets no nested schema, but its structure node stays.
        if (pieces.size() != 2) {
            LogWarning("ObjectTableSchema: expected 'table_name.column_id', got %s. Skipped.",
                       desc.ColumnName);
            continue;
        }
        const std::string& joinTable = pieces[0];
        TableMapping& joined = related[joinTable];
        // Must be set before the recursive call, which builds the joined table's schema from this
        // same record.
        joined.ParentKeyPath = FindPathOfColumn(joined, pieces[1]);
        if (joinTable == tableName) {
            LogWarning("ObjectTableSchema: can not join '%s' table, self join is not supported",
                       tableName);
            continue;
        }
        schema->SetHasNestedTables();
        std::shared_ptr<ObjectTableSchema> nested;
        if (desc.Storage == StorageKind::Unit) {
            Logging::Print(2, "dml_core", "ObjectTableSchema: found nested unit",
                           Logging::SourceLocation(__FILE__, __func__, __LINE__));
            nested = BuildObjectTableSchema(protocol, joinTable, false, related, level + 1);
        } else {
            nested = MakeChildTableSchema(protocol, joinTable);
            desc.QualifiedName = nested->GetTableName() + "@value";
        }
        desc.NestedSchema = nested;
    }
    return schema;
}

ObjectTableSchemaMap CreateObjectTableSchema(const Common::String& protocol,
                                             const ParsedConnectionString& connection) {
    const std::vector<Common::String> values =
        ExtractParameterValues(u"schema", connection.Parameters);
    TableMappings tables;
    // The tables in the order of their first value, which is the order of every later walk.
    std::vector<std::string> order;
    for (const Common::String& value : values) {
        ParseMapping(protocol, value, tables);
        std::vector<std::string> fields;
        Common::SplitByChar(Common::ToUtf8(value), ';', fields);
        if (std::find(order.begin(), order.end(), fields[1]) == order.end())
            order.push_back(fields[1]);
    }
    if (tables.empty())
        Common::ThrowError(Common::Error(ErrorParameterNotFound,
                                         Common::String(u"Could not found any tables or views."),
                                         COMMON_LINE_TAG));

    ObjectTableSchemaMap schemas;
    for (const std::string& name : order) {
        const TableMapping& table = tables.at(name);
        // A join source gets no entry of its own, yet it stays in the parsed tables, so the loop
        // below can still copy it into another table's related set.
        if (table.Source)
            continue;
        // A fresh set per table, since the builder writes parent key paths and may add empty
        // records; with one shared set, the joins of one table would change what the next is built
        // from.
        TableMappings related;
        related[name] = table;
        if (!table.Links.empty())
            for (const auto& [otherName, other] : tables)
                if (table.Links.find(otherName) != std::string::npos)
                    related[otherName] = other;
        schemas.Set(table.ObjectType,
                    BuildObjectTableSchema(protocol, name, table.View, related, 0));
    }
    ReadBlobPatterns(connection, schemas);
    return schemas;
}

std::vector<const ObjectTableSchema*> EverySchema(const ObjectTableSchemaMap& schemas) {
    // The second loop appends to this vector while walking it, so it goes by index; growth would
    // invalidate iterators. Adding each schema once also makes the walk end.
    std::vector<const ObjectTableSchema*> every;
    // Schemas are compared by address, so two objects for one table both stay. The raw pointers
    // are valid only while the map's shared pointers keep the schemas alive.
    for (const auto& [type, schema] : schemas)
        if (schema && std::find(every.begin(), every.end(), schema.get()) == every.end())
            every.push_back(schema.get());
    // Each schema's nested ones join the walk behind it.
    for (size_t at = 0; at < every.size(); ++at)
        for (const auto& [path, column] : every[at]->GetColumns())
            if (column.NestedSchema && std::find(every.begin(), every.end(),
                                                 column.NestedSchema.get()) == every.end())
                every.push_back(column.NestedSchema.get());
    return every;
}

std::vector<std::string> MappedTableNames(const ObjectTableSchemaMap& schemas) {
    std::vector<std::string> names;
    // One table can have several schema objects, for instance when two tables each join it, so the
    // names are compared again here.
    for (const ObjectTableSchema* schema : EverySchema(schemas))
        if (std::find(names.begin(), names.end(), schema->GetTableName()) == names.end())
            names.push_back(schema->GetTableName());
    return names;
}

}  // namespace Dml::Relational

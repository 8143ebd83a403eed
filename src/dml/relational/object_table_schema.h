#pragma once
// The description of one mapped table of the relational store. A mapping text (one value of the
// connection parameter "schema") names the table and says which property path lives in which
// column with which value type; ParseMapping reads it into a TableMapping, and an
// ObjectTableSchema made from that record answers every column lookup the store makes. Schemas
// are built once when a store is created and only read afterwards, from any thread; they hold
// no lock. Held by shared ownership.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "por/unit/mutable_unit.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Dml::Relational {

class ObjectTableSchema;
class QueryCreator;

// How a column keeps its property. Unit, Dictionary and Array columns live in another table.
enum class StorageKind : uint32_t {
    Trait = 0,  // the path names a trait of the object, not a property
    Binary = 1,
    Unit = 2,
    Dictionary = 3,
    Array = 4,
    Serialized = 5,
    Plain = 6,
};

// The value-type number that stands for "no type".
inline constexpr uint32_t NoValueType = 17;

struct ColumnDesc {
    // The number of well-formed column specifications of the text before this one.
    uint32_t Index = 0;
    uint32_t ValueType = NoValueType;
    // The element kind of Array and Serialized columns.
    uint32_t ElementType = NoValueType;
    StorageKind Storage = StorageKind::Plain;
    std::string ColumnName;
    // Set for Dictionary and Array columns once their nested table is known: the nested table's
    // name, "@", "value".
    std::string QualifiedName;
    bool SkipInPattern = false;
    bool IsStorage = false;
    // The implicit "Source" and ".ArrayIndex" columns, which are not properties of an object.
    bool NotAProperty = false;
    // The side of a join pair that did not become the column name.
    std::string JoinColumn;
    std::shared_ptr<ObjectTableSchema> NestedSchema;
};

// Ordered by path, so walks and messages come out the same on every run.
using ColumnMap = std::map<std::string, ColumnDesc>;

// One parsed mapping text.
struct TableMapping {
    bool ReadOnly = false;
    bool View = false;
    bool Default = false;
    bool Source = false;
    std::string Kind;
    std::string TableName;
    std::string ObjectType;
    std::string UnitType;
    std::string PrimaryKey;
    std::string PrimaryKeyIs;
    std::string Links;
    std::string ParentKeyPath;
    // Every column, the five implicit ones included.
    ColumnMap Columns;
    // The '*' columns: properties moved into a Binary column.
    ColumnMap StorageColumns;
    // Columns under ".__cache", keyed by the rest of the path.
    ColumnMap CacheColumns;
    // The explicit columns' paths in text order; a repeated path is listed again.
    std::vector<std::string> ColumnPaths;
};

using TableMappings = std::map<std::string, TableMapping>;

// Parses one mapping text of a store of the protocol ("rel-sqlite", "rel-postgres") into the
// entry of its table (field 1), creating it when new. A second text for the same table replaces
// the fixed fields and restarts the path list; the column maps keep their earlier entries.
// Throws 0x0129001C for an unsupported type word (the entry keeps the columns read so far),
// 0x01290023 for a table name the protocol's statements cannot take unquoted (a quoted one, one
// qualified by a schema in "rel-sqlite") or one of a schema the server keeps for itself
// ("information_schema", "pg_catalog", "pg_toast" in "rel-postgres"): MakeTableNameError, and
// 0x01290018 for a text of fewer than nine fields or a join name that could not be written into
// SQL unquoted (the map is left unchanged on both).
void ParseMapping(const Common::String& protocol, const Common::String& text,
                  TableMappings& tables);

// The names of the implicit object-key and raw-data columns.
std::string GetOidColumnName();
std::string GetRawDataColumnName();
// The property the implicit "_stamp_" column keeps (the object's "DmlTimeStamp").
std::string GetStampPath();

// Receives the columns of a schema walk; true stops the walk.
class SchemaPropertyProcessor : public Common::NonCopyable {
public:
    virtual ~SchemaPropertyProcessor() = default;
    virtual bool ProcessColumn(const std::string& path, const std::string& text) = 0;
};

class ObjectTableSchema : public Common::NonCopyable {
public:
    // Copies the mapping's columns, flags and key texts; the table name gets "_view" for a view.
    // Builds the column-name-to-path map and the table's QueryCreator. Throws 0x01290018 when
    // the primary key is neither a column nor the parent path of one, and the QueryCreator's
    // 0x01290016 for a protocol other than "rel-sqlite", "rel-postgres" or "rel-mssql".
    ObjectTableSchema(const Common::String& protocol, const std::string& tableName, bool isView,
                      const TableMapping& mapping);
    virtual ~ObjectTableSchema();

    // The column stored under the path or, failing that, under its shortest mapped prefix that
    // ends before a '.'. None sets 0x0129001E in error and answers a shared default description.
    const ColumnDesc& GetColumnDesc(const std::string& path, Common::Error& error) const;
    // The same, throwing the error.
    const ColumnDesc& GetColumnDesc(const std::string& path) const;
    // The qualified name, else the column name, else the path itself (also for an unmapped path).
    std::string GetColumnName(const std::string& path) const;
    // The column name begins with '_' (the implicit service columns).
    bool IsServiceColumn(const std::string& path) const;
    // The property path of a result column; none sets 0x0129001F and answers an empty text.
    const std::string& GetPropertyPath(const std::string& columnName, Common::Error& error) const;
    // The value type of the column stored under exactly this path; 17 when none.
    uint32_t GetColumnValueType(const std::string& path) const;
    bool HasColumn(const std::string& path) const;
    bool IsDictionaryColumn(const std::string& path) const;

    // Every column (with an empty text) until the processor answers true; the pattern walk
    // leaves out the columns marked skip in pattern.
    void ForEachColumn(SchemaPropertyProcessor& processor) const;
    void ForEachPatternColumn(SchemaPropertyProcessor& processor) const;

    const Common::String& GetProtocol() const { return Protocol; }
    const std::shared_ptr<QueryCreator>& GetQueryCreator() const { return Creator; }
    const std::string& GetTableName() const { return TableName; }
    bool HasNestedTables() const { return NestedTables; }
    bool IsReadOnly() const { return ReadOnly; }
    bool IsDefault() const { return Default; }
    const ColumnMap& GetColumns() const { return Columns; }
    // For the schema construction, which completes nested columns in place.
    ColumnMap& GetColumns() { return Columns; }
    const ColumnMap& GetStorageColumns() const { return StorageColumns; }
    const ColumnMap& GetCacheColumns() const { return CacheColumns; }
    const std::vector<std::string>& GetColumnPaths() const { return ColumnPaths; }
    const std::string& GetPrimaryKey() const { return PrimaryKey; }
    const std::string& GetPrimaryKeyIs() const { return PrimaryKeyIs; }
    const std::string& GetParentKeyPath() const { return ParentKeyPath; }
    const std::string& GetObjectType() const { return ObjectType; }
    const std::string& GetUnitType() const { return UnitType; }
    // One node per mapped path (an empty array, an empty composite or Nil by the value type).
    const Por::Unit& GetStructure() const { return Structure; }
    Por::Unit& GetStructure() { return Structure; }
    void SetHasNestedTables() { NestedTables = true; }
    const Por::Unit& GetBlobPattern() const { return BlobPattern; }
    // A deep copy of the unit becomes the blob pattern.
    void SetBlobPattern(const Por::ConstUnit& pattern);

private:
    bool HasKeyColumn() const;

    ColumnMap Columns;
    ColumnMap StorageColumns;
    ColumnMap CacheColumns;
    std::vector<std::string> ColumnPaths;
    std::string TableName;
    std::string PrimaryKey;
    std::string PrimaryKeyIs;
    std::string ObjectType;
    std::string ParentKeyPath;
    std::string UnitType;
    bool ReadOnly = false;
    bool Default = false;
    bool NestedTables = false;
    std::map<std::string, std::string> ColumnNameToPath;
    Common::String Protocol;
    std::shared_ptr<QueryCreator> Creator;
    Por::Unit Structure;
    Por::Unit BlobPattern;
};

}  // namespace Dml::Relational

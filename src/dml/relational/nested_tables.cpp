/*
 * Writes, deletes, reads and compares object properties that live as rows in separate tables.
 * ProcessNestedTables goes through the schema's column descriptions and passes them to
 * VisitColumn, which tries the cache copy and then calls the transaction's method for the column's
 * storage kind. Create and select depend on one row layout: create fills in the parent key, .Name,
 * .Value, .Type and .ArrayIndex, and select searches by the same pattern, sorts by the index and
 * rebuilds the values from their text. Rows of sub-objects go back through the walk, so nesting
 * can be several levels deep. A returned error ends the walk.
 */
#include "dml/relational/nested_tables.h"

#include "common/guid.h"
#include "common/logging.h"
#include "common/number.h"
#include "common/string.h"
#include "dml/api/object_consumers.h"
#include "dml/api/object_key.h"
#include "dml/api/report_specification.h"
#include "dml/relational/relational_errors.h"
#include "dml/relational/store_operations.h"
#include "por/unit/key_marks.h"
#include "por/unit/value_kind.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace Dml::Relational::Detail {
namespace {

using Por::Util::GetValue;

// Names the same property that create writes as ".ArrayIndex"; the two spellings must stay in step
// or the order of the rows is lost.
const Por::Title ArrayIndexTitle("ArrayIndex");

// Passes exactly one string to the printer, so the format must hold a single %s and no other
// conversion.
void Log(int level, const char* format, const std::string& argument) {
    Logging::Print(level, "dml_core", format, Logging::SourceLocation(__FILE__, __func__, __LINE__),
                   argument.c_str());
}

Common::Error WrongPath(const std::string& column, const Common::Error& cause) {
    return MakeRelationalError(COMMON_LINE_TAG, cause, "wrong propery path for name " + column);
}

// A text shorter than the prefix compares unequal, so it gives false without a length check.
bool BeginsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsCachedPath(const ObjectTableSchema& schema, const std::string& path) {
    // A path that already points at a cache copy is refused, so no copy of a copy is made under
    // ".__cache.__cache".
    if (BeginsWith(path, ".__cache"))
        return false;
    // The match is by prefix: with a cache column ".A", the path ".A.B" counts as cached too.
    for (const auto& entry : schema.GetCacheColumns())
        if (BeginsWith(path, entry.first))
            return true;
    return false;
}

// The path brings its own leading dot, so ".Tags" becomes ".__cache.Tags".
std::string CachePath(const std::string& path) {
    return ".__cache" + path;
}

Por::Unit MakeValue(Por::Construction::UnitPtr value) {
    return Por::Unit(std::move(value));
}

void Put(Por::Unit& target, const std::string& path, Por::Construction::UnitPtr value) {
    target.Child(path).PutUnit(value);
}

// The trait is a mark whose presence counts, as the Exists test in the create transaction shows;
// its value is nil.
void AddNilTrait(Por::Unit unit, const char* name) {
    Por::Construction::UnitPtr nil = Por::GetDefaultUnitFactory()->CreateNil();
    Por::Unit marker(std::move(nil));
    unit.GetTrait(Por::Title(std::string(name))).AssignUnit(marker);
}

// An earlier value of the trait is dropped before the new text is assigned.
void ReplaceTextTrait(Por::Unit unit, const char* name, const std::string& text) {
    Por::Trait trait = unit.GetTrait(Por::Title(std::string(name)));
    trait.Remove();
    trait.AssignText(text);
}

// The selected rows of a nested table in the order of their stored position; rows without one
// keep their arrival order after the others. Databases need not return rows in insertion order.
std::vector<Por::Unit> SelectRows(const Por::Unit& pattern, const ObjectTableSchema& table,
                                  Data::Connection& connection, Common::Error& error) {
    std::vector<Por::Unit> rows;
    MultipleObjectConsumer consumer(rows);
    // The error goes out through the reference parameter and the rows through the result, so
    // callers must test the error before they use the rows.
    error = SelectObjectsBy(ReportSpecification(pattern, Por::ConstUnit()), consumer, table,
                            *table.GetQueryCreator(), connection);
    std::vector<std::pair<std::optional<uint64_t>, Por::Unit>> keyed;
    for (const Por::Unit& row : rows) {
        std::optional<uint64_t> index;
        const Por::ConstUnit position = row.GetProperty(ArrayIndexTitle);
        // A position of another kind than UInt64, the kind create writes, is treated like a
        // missing one.
        if (position.IsValid() && position.GetValueType() == Por::KindUInt64)
            index = GetValue<uint64_t>(position);
        keyed.emplace_back(index, row);
    }
    // Rows without a position are equal to one another and greater than those with one, which
    // keeps the ordering strict as the sort requires. Positions 2, none, 0 come out as 0, 2, none,
    // and the stable sort leaves equal rows in arrival order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first && b.first)
            return *a.first < *b.first;
        return a.first.has_value() && !b.first.has_value();
    });
    rows.clear();
    for (auto& entry : keyed)
        rows.push_back(std::move(entry.second));
    return rows;
}

// The pattern of the rows of one owner, optionally only those under one name.
Por::Unit OwnerPattern(const ObjectTableSchema& nested, const Common::Guid& owner,
                       const std::string* name) {
    // Create starts its rows from this pattern, and select and delete search with it. A change to
    // the key or name set here therefore affects both what is stored and what is found.
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Unit pattern(Por::CompositeUnit);
    Put(pattern, nested.GetParentKeyPath(), factory.CreateGuid(owner));
    AddNilTrait(pattern.Child(nested.GetParentKeyPath()), "ForeignKey");
    // A null name leaves .Name out of the pattern, so it matches the rows of the owner under all
    // names, which is what a dictionary needs.
    if (name)
        Put(pattern, ".Name", factory.CreateString(Common::FromUtf8(*name)));
    return pattern;
}

// Selects the rows of a child table whose parent key holds the owner's link value. Unlike
// OwnerPattern it uses the key value itself, not a Guid computed from the object.
Por::Unit KeyPattern(const ObjectTableSchema& child, const Por::ConstUnit& ownerKey) {
    Por::Unit pattern(Por::CompositeUnit);
    Por::Unit key(ownerKey);
    pattern.Child(child.GetParentKeyPath()).Assign(key);
    AddNilTrait(pattern.Child(child.GetParentKeyPath()), "ForeignKey");
    return pattern;
}

// The walk's treatment of one column; success to go on with the next.
Common::Error VisitColumn(Por::Unit& object, const ObjectTableSchema& schema,
                          NestedObjectTransaction& transaction, const Common::Guid& owner,
                          const ColumnDesc& desc, bool read) {
    // Storage columns are left to MoveStoredContainers, which handles them at the end of a read.
    if (desc.ColumnName.empty() || desc.IsStorage)
        return Common::Error();
    Common::Error lookup;
    const std::string path = schema.GetPropertyPath(desc.ColumnName, lookup);
    if (path.empty())
        return WrongPath(desc.ColumnName, lookup);
    // Scalar columns belong to the object's own row and need no nested work.
    if (desc.ValueType != Por::KindArray && desc.ValueType != Por::KindComposite)
        return Common::Error();
    Por::Unit property = object.Child(path);
    if (transaction.SkipProperty(property))
        return Common::Error();
    // The result matters for a read alone: a property served from its cache copy needs no query. A
    // write goes on to the nested rows as well, so the cache copy is an addition to them and not a
    // replacement.
    if (transaction.ProcessCache(object, schema, path) && read)
        return Common::Error();
    // Fetched again because ProcessCache may have changed the object since the first lookup.
    property = object.Child(path);

    // Compares the first element with the declared type before any row is touched. An empty array
    // passes, and NoValueType turns the check off for columns that declare no element type.
    if (desc.ValueType == Por::KindArray && desc.ElementType != NoValueType &&
        property.IsValid() && property.IsArray() && property.GetArraySize() > 0) {
        const uint32_t first = property.GetArrayIterator(0).GetUnit().GetValueType();
        if (first != desc.ElementType)
            return MakeProtocolError(
                ErrorElementTypeMismatch, COMMON_LINE_TAG,
                u"property '{0}' type mismatch. expected {1} type, got {2} instead",
                {schema.GetTableName() + " -> " + path,
                 Common::ToUtf8(Por::Util::GetValueTypeName(desc.ElementType)),
                 Common::ToUtf8(Por::Util::GetValueTypeName(first))});
    }

    const ObjectTableSchema* nested = desc.NestedSchema.get();
    switch (desc.Storage) {
    case StorageKind::Dictionary:
        if (nested)
            return transaction.ProcessDictionary(owner, property, *nested, path);
        break;
    case StorageKind::Array:
        if (nested)
            return transaction.ProcessArray(owner, property, *nested, path);
        break;
    case StorageKind::Unit:
        // Sub-objects are linked by a value of the owner's row, so without a valid primary key
        // there is nothing to link by and the column ends in the log message below.
        if (nested && object.Child(schema.GetPrimaryKey()).IsValid()) {
            std::string linkPath = schema.GetPrimaryKey();
            // The link is the owner's primary key unless the column names a join column, whose
            // property path then takes its place.
            if (!desc.JoinColumn.empty()) {
                linkPath = schema.GetPropertyPath(desc.JoinColumn, lookup);
                if (linkPath.empty())
                    return WrongPath(desc.ColumnName, lookup);
            }
            Por::Unit link = object.Child(linkPath);
            // The read-only flag makes create and delete leave the child table alone; select
            // ignores it and still loads the rows.
            return transaction.ProcessUnit(link, property, *nested, nested->IsReadOnly(), path);
        }
        break;
    // Serialized containers have no nested table, so the walk has nothing to do for them.
    case StorageKind::Serialized:
        return Common::Error();
    default:
        break;
    }
    // Reached when the nested schema or the primary key is missing, or for a storage kind without
    // a case. It is logged and reported as success, so one such column does not stop the walk.
    Log(4, "RelationalStoreTransaction: unsupported data type for column %s.", desc.ColumnName);
    return Common::Error();
}

// A read finds the arrays of '*' columns at their storage path and moves them to the property
// path their nested column names.
Common::Error MoveStoredContainers(Por::Unit& object, const ObjectTableSchema& schema) {
    for (const auto& [unused, desc] : schema.GetStorageColumns()) {
        if (desc.ColumnName.empty())
            continue;
        Common::Error lookup;
        const std::string p1 = schema.GetPropertyPath(desc.ColumnName, lookup);
        if (p1.empty())
            return WrongPath(desc.ColumnName, lookup);
        Por::Unit stored = object.Child(p1);
        if (!stored.IsValid())
            continue;
        // The second lookup takes the storage path itself as a column name: column name to storage
        // path p1, then p1 to the property path p2.
        const std::string p2 = schema.GetPropertyPath(p1, lookup);
        if (p2.empty())
            return WrongPath(desc.ColumnName, lookup);
        // A property that already has a value wins, for instance one the walk has just filled; the
        // stored value then stays where it is.
        if (object.Child(p2).IsValid() || !stored.IsArray())
            continue;
        const ColumnDesc& target = schema.GetColumnDesc(p2);
        if (!target.NestedSchema) {
            Log(3, "RelationalStoreTransaction: no nested table for stored column %s.",
                desc.ColumnName);
            continue;
        }
        // The container type must be set before the value is taken over below, because the trait
        // is put on the stored unit and not on the target.
        ReplaceTextTrait(stored, "IsContainer", target.NestedSchema->GetUnitType());
        Por::Unit copy(static_cast<const Por::ConstUnit&>(stored));
        object.Child(p2).Assign(copy);
        // Removed last, since the stored unit is the source of the assignment above.
        stored.Remove();
    }
    return Common::Error();
}

}  // namespace

// Gives the text for the .Value column; the kind is stored beside it in .Type, because the text
// alone is ambiguous: "1" may be a Bool, a number or a String.
std::string ValueToText(const Por::ConstUnit& element) {
    char buffer[64];
    switch (element.GetValueType()) {
    case Por::KindBool:
        return GetValue<bool>(element) ? "1" : "0";
    case Por::KindUInt8:
        return std::to_string(GetValue<uint8_t>(element));
    case Por::KindInt8:
        return std::to_string(GetValue<int8_t>(element));
    case Por::KindUInt16:
        return std::to_string(GetValue<uint16_t>(element));
    case Por::KindInt16:
        return std::to_string(GetValue<int16_t>(element));
    case Por::KindUInt32:
        return std::to_string(GetValue<uint32_t>(element));
    case Por::KindInt32:
        return std::to_string(GetValue<int32_t>(element));
    case Por::KindUInt64:
        snprintf(buffer, sizeof buffer, "%" PRIu64, GetValue<uint64_t>(element));
        return buffer;
    case Por::KindInt64:
        snprintf(buffer, sizeof buffer, "%" PRId64, GetValue<int64_t>(element));
        return buffer;
    case Por::KindDouble:
        // The shortest of 16 or 17 digits that reads back as the same double.
        return Common::DoubleToText(GetValue<double>(element));
    case Por::KindGuid:
        return Common::GuidToText(GetValue<Common::Guid>(element));
    case Por::KindString:
        return Common::ToUtf8(GetValue<Common::String>(element));
    // Kinds without a text form give an empty string. Their row is still written, so a Nil between
    // two numbers keeps its place and the array its length.
    default:
        return std::string();
    }
}

// The inverse of ValueToText, driven by the stored kind. The text is not validated: a text that
// does not start with a number gives 0 for the integer kinds.
Por::Unit TextToValue(const std::string& text, uint32_t kind) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    // Both readings are needed. The signed one would stop at the Int64 maximum for large UInt64
    // values, while signed kinds need it for texts such as "-5". The casts below keep the low
    // bits, so "300" read as UInt8 gives 44.
    const uint64_t unsignedValue = std::strtoull(text.c_str(), nullptr, 10);
    const int64_t signedValue = std::strtoll(text.c_str(), nullptr, 10);
    switch (kind) {
    // Expects the "1" or "0" that ValueToText writes; the word "true" would parse as 0 and give
    // false.
    case Por::KindBool:
        return MakeValue(factory.CreateBool(unsignedValue != 0));
    case Por::KindUInt8:
        return MakeValue(factory.CreateUInt8(static_cast<uint8_t>(unsignedValue)));
    case Por::KindInt8:
        return MakeValue(factory.CreateInt8(static_cast<int8_t>(signedValue)));
    case Por::KindUInt16:
        return MakeValue(factory.CreateUInt16(static_cast<uint16_t>(unsignedValue)));
    case Por::KindInt16:
        return MakeValue(factory.CreateInt16(static_cast<int16_t>(signedValue)));
    case Por::KindUInt32:
        return MakeValue(factory.CreateUInt32(static_cast<uint32_t>(unsignedValue)));
    case Por::KindInt32:
        return MakeValue(factory.CreateInt32(static_cast<int32_t>(signedValue)));
    case Por::KindUInt64:
        return MakeValue(factory.CreateUInt64(unsignedValue));
    case Por::KindInt64:
        return MakeValue(factory.CreateInt64(signedValue));
    case Por::KindDouble:
        return MakeValue(factory.CreateDouble(std::strtod(text.c_str(), nullptr)));
    case Por::KindGuid: {
        Common::Guid guid{};
        Common::TextToGuid(guid, text.c_str());
        return MakeValue(factory.CreateGuid(guid));
    }
    case Por::KindString:
        return MakeValue(factory.CreateString(Common::FromUtf8(text)));
    case Por::KindError:
        return MakeValue(factory.CreateError(Common::Error()));
    case Por::KindArray:
        return MakeValue(factory.CreateArray());
    case Por::KindComposite:
        return MakeValue(factory.CreateComposite());
    default:
        return MakeValue(factory.CreateNil());
    }
}

Common::Error ProcessNestedTables(Por::Unit& object, const ObjectTableSchema& schema,
                                  NestedObjectTransaction& transaction, bool nestedOnly) {
    // The mode comes from the transaction: setting a read operation on it reverses the order of
    // the whole walk.
    const bool read = transaction.HasReadOperation();
    if (!schema.HasNestedTables()) {
        if (nestedOnly)
            return Common::Error();
        // A valid object counts as already loaded, so without nested tables a read has nothing
        // left to do. This is the usual case for rows SelectNestedTransaction::ProcessUnit has
        // just fetched.
        if (read && object.IsValid())
            return Common::Error();
        return transaction.ProcessObject(object, schema);
    }
    // The object's own row must come first on a read, because the owner key and the cache copies
    // are taken from it. If the object is still invalid afterwards, the walk ends with success and
    // the caller has to test the object.
    if (read && !object.IsValid()) {
        const Common::Error error = transaction.ProcessObject(object, schema);
        if (!error.IsSuccess() || !object.IsValid())
            return error;
    }

    // This Guid ties Array and Dictionary rows to their owner. It is computed from the object's
    // key, so the key must be the same at create, select and delete for the rows to be found
    // again.
    Common::Guid owner{};
    try {
        owner = ComputeObjectKeyGuid(object);
    } catch (const Common::Error& cause) {
        // The key computation reports failure by throwing, while the walk reports by return value;
        // the exception is turned into an error naming the table and its key.
        return MakeRelationalError(COMMON_LINE_TAG, cause,
                                   "GetObjectKey failed. table: " + schema.GetTableName() +
                                       "PK : " + schema.GetPrimaryKey());
    }

    // A write visits the ordinary columns and then the cache columns; a read swaps the two.
    const ColumnMap* maps[2] = {&schema.GetColumns(), &schema.GetCacheColumns()};
    if (read)
        std::swap(maps[0], maps[1]);
    for (const ColumnMap* map : maps)
        for (const auto& entry : *map) {
            const Common::Error error =
                VisitColumn(object, schema, transaction, owner, entry.second, read);
            // Stops at the first failure. Statements already run are not undone here; that is left
            // to the caller's database transaction.
            if (!error.IsSuccess())
                return error;
        }

    // The own row must be written after the columns were visited: on a create, ProcessCache has by
    // then put the cache copies into the object, and they go out with this row.
    if (!read)
        return nestedOnly ? Common::Error() : transaction.ProcessObject(object, schema);
    // Runs after the nested tables so that it can see which properties they have already filled.
    return MoveStoredContainers(object, schema);
}

// ---- create -----------------------------------------------------------------------------------

Common::Error CreateNestedTransaction::ProcessArray(const Common::Guid& owner, Por::Unit& property,
                                                    const ObjectTableSchema& nested,
                                                    const std::string& path) {
    if (!property.IsValid() || !property.IsArray())
        return Common::Error();
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    const uint64_t size = property.GetArraySize();
    // One row per element. For ["a", "b"] at ".Tags" the rows are (.Tags, "a", 0) and (.Tags, "b",
    // 1), plus the kind of the element.
    for (uint64_t i = 0; i < size; ++i) {
        const Por::ConstUnit element =
            property.GetArrayIterator(static_cast<uint32_t>(i)).GetUnit();
        Por::Unit row = OwnerPattern(nested, owner, &path);
        AddNilTrait(row.Child(".Name"), "PrimaryKey");
        Put(row, ".Value", factory.CreateString(Common::FromUtf8(ValueToText(element))));
        // The element's own kind is stored, not the column's, so arrays of mixed kinds read back
        // with their kinds.
        Put(row, ".Type", factory.CreateUInt32(element.GetValueType()));
        Put(row, ".ArrayIndex", factory.CreateUInt64(i));
        // Goes through the whole walk, which comes down to a single write when the nested table
        // has no nested tables of its own.
        const Common::Error error = Process(row, nested, false);
        if (!error.IsSuccess())
            return error;
    }
    return Common::Error();
}

Common::Error CreateNestedTransaction::ProcessDictionary(const Common::Guid& owner,
                                                         Por::Unit& property,
                                                         const ObjectTableSchema& nested,
                                                         const std::string&) {
    if (!property.IsValid())
        return Common::Error();
    // The names are collected first, so the iteration is over before the properties are fetched
    // for writing.
    std::vector<Por::Title> names;
    for (auto item = property.IterateProperties(); item.IsValid(); item.Next())
        names.push_back(item.Get().first);
    for (const Por::Title& name : names) {
        Por::Unit value(static_cast<const Por::ConstUnit&>(property.GetProperty(name)));
        // Each entry is written as an array under its plain title, without the leading dot of a
        // path, and its index starts again at 0. {Color: ["red"], Size: [1, 2]} gives Color 0,
        // Size 0 and Size 1. An entry that is empty or not an array leaves no row and so is not
        // there after a read.
        const Common::Error error = ProcessArray(owner, value, nested, name.GetText());
        if (!error.IsSuccess())
            return error;
    }
    return Common::Error();
}

Common::Error CreateNestedTransaction::ProcessUnit(Por::Unit& ownerKey, Por::Unit& property,
                                                   const ObjectTableSchema& child,
                                                   bool childReadOnly, const std::string&) {
    if (childReadOnly || !property.IsValid() || !property.IsArray())
        return Common::Error();
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    const uint64_t size = property.GetArraySize();
    for (uint64_t i = 0; i < size; ++i) {
        Por::Unit element(property.GetArrayIterator(static_cast<uint32_t>(i)));
        Por::Unit link = element.Child(child.GetParentKeyPath());
        // The child's parent key gets the owner's link value. The key marks are set after this
        // assignment: in the child's row the column is a foreign key, so a PrimaryKey mark must
        // not remain on it.
        link.Assign(Por::Unit(static_cast<const Por::ConstUnit&>(ownerKey)));
        link.GetTrait(Por::Title("PrimaryKey")).Remove();
        AddNilTrait(link, "ForeignKey");
        // Records the place in the array, by which SelectRows restores the order.
        Put(element, ".ArrayIndex", factory.CreateUInt64(i));
        Por::Unit key = element.Child(child.GetPrimaryKey());
        // The child's own key is marked if it is present and carries no mark yet.
        if (key.IsValid() && !key.GetTrait(Por::Title("PrimaryKey")).Exists())
            AddNilTrait(key, "PrimaryKey");
        // The element is walked like a top-level object: its own nested rows are written first,
        // then its row.
        const Common::Error error = Process(element, child, false);
        if (!error.IsSuccess())
            return error;
    }
    return Common::Error();
}

Common::Error CreateNestedTransaction::ProcessObject(Por::Unit& object,
                                                     const ObjectTableSchema& schema) {
    return Write(object, schema, *schema.GetQueryCreator());
}

bool CreateNestedTransaction::ProcessCache(Por::Unit& object, const ObjectTableSchema& schema,
                                           const std::string& path) {
    const Por::Unit property = object.Child(path);
    if (!property.IsValid() || !IsCachedPath(schema, path))
        return false;
    // The copy is placed in the object before ProcessObject writes it, so the object's row carries
    // the current value.
    object.Child(CachePath(path)).Assign(Por::Unit(static_cast<const Por::ConstUnit&>(property)));
    return true;
}

// ---- delete -----------------------------------------------------------------------------------

Common::Error DeleteNestedTransaction::ProcessArray(const Common::Guid& owner, Por::Unit&,
                                                    const ObjectTableSchema& nested,
                                                    const std::string& path) {
    // The array's content is not looked at; owner and name select the rows. The walk comes here
    // for properties present in the object, since SkipProperty passes over absent ones.
    return DeleteBy(ReportSpecification(OwnerPattern(nested, owner, &path), Por::ConstUnit()),
                    nested, *nested.GetQueryCreator(), Connection, &Removed);
}

Common::Error DeleteNestedTransaction::ProcessDictionary(const Common::Guid& owner, Por::Unit&,
                                                         const ObjectTableSchema& nested,
                                                         const std::string&) {
    // Without a name the pattern covers all entries of the dictionary, so one delete is enough.
    return DeleteBy(ReportSpecification(OwnerPattern(nested, owner, nullptr), Por::ConstUnit()),
                    nested, *nested.GetQueryCreator(), Connection, &Removed);
}

Common::Error DeleteNestedTransaction::ProcessUnit(Por::Unit& ownerKey, Por::Unit& property,
                                                   const ObjectTableSchema& child,
                                                   bool childReadOnly, const std::string&) {
    if (childReadOnly || !property.IsValid() || !property.IsArray())
        return Common::Error();
    // One delete by the link value covers the children of this owner, whatever elements the array
    // in memory holds.
    return DeleteBy(ReportSpecification(KeyPattern(child, ownerKey), Por::ConstUnit()), child,
                    *child.GetQueryCreator(), Connection, &Removed);
}

Common::Error DeleteNestedTransaction::ProcessObject(Por::Unit& object,
                                                     const ObjectTableSchema& schema) {
    // The key is enough to find the row, so the write gets the key and not the whole object.
    return Write(FindObjectKey(object), schema, *schema.GetQueryCreator());
}

bool DeleteNestedTransaction::ProcessCache(Por::Unit& object, const ObjectTableSchema& schema,
                                           const std::string& path) {
    if (object.Child(path).IsValid() || !IsCachedPath(schema, path))
        return false;
    object.Child(CachePath(path)).Remove();
    return true;
}

// ---- select -----------------------------------------------------------------------------------

Common::Error SelectNestedTransaction::ProcessArray(const Common::Guid& owner, Por::Unit& property,
                                                    const ObjectTableSchema& nested,
                                                    const std::string& path) {
    // A value already in the object is kept and merely marked; the table is not queried.
    if (property.IsValid()) {
        Por::MarkSearchable(property);
        return Common::Error();
    }
    // The empty array is put in place before the query, so an owner without rows ends up with an
    // empty array and not with an absent property.
    Por::Construction::UnitPtr empty = Por::GetDefaultUnitFactory()->CreateArray();
    property.PutUnit(empty);
    Por::MarkSearchable(property);
    Common::Error error;
    const std::vector<Por::Unit> rows =
        SelectRows(OwnerPattern(nested, owner, &path), nested, Connection, error);
    if (!error.IsSuccess())
        return error;
    Por::Construction::ArrayValue& array = property.GetArrayValue();
    for (const Por::Unit& row : rows) {
        const Por::ConstUnit value = row.Child(".Value");
        const Por::ConstUnit type = row.Child(".Type");
        // A damaged row is logged and skipped, and the elements after it move up: positions 0, 1,
        // 2 with 1 damaged give an array of two.
        if (!value.IsValid() || !type.IsValid()) {
            Log(3, "RelationalStoreTransaction: invalid searchable table, value not found: %s.",
                nested.GetTableName());
            continue;
        }
        // Relies on the kinds create writes: .Value is a String and .Type a UInt32.
        const Por::Unit element =
            TextToValue(Common::ToUtf8(GetValue<Common::String>(value)), GetValue<uint32_t>(type));
        array.PushBack(element.GetUnit());
    }
    return Common::Error();
}

Common::Error SelectNestedTransaction::ProcessDictionary(const Common::Guid& owner,
                                                         Por::Unit& property,
                                                         const ObjectTableSchema& nested,
                                                         const std::string&) {
    // As for arrays, an existing value is not read again; here the mark goes on the entries and
    // not on the dictionary itself.
    if (property.IsValid()) {
        std::vector<Por::Title> names;
        for (auto item = property.IterateProperties(); item.IsValid(); item.Next())
            names.push_back(item.Get().first);
        for (const Por::Title& name : names) {
            Por::Unit entry = property.GetProperty(name);
            Por::MarkSearchable(entry);
        }
        return Common::Error();
    }
    Por::Construction::UnitPtr empty = Por::GetDefaultUnitFactory()->CreateComposite();
    property.PutUnit(empty);
    Common::Error error;
    // One query fetches the rows of all names, sorted by index alone. Names may alternate, as in
    // Color 0, Size 0, Size 1, but within one name the elements still arrive in order.
    const std::vector<Por::Unit> rows =
        SelectRows(OwnerPattern(nested, owner, nullptr), nested, Connection, error);
    if (!error.IsSuccess())
        return error;
    for (const Por::Unit& row : rows) {
        const Por::ConstUnit name = row.Child(".Name");
        const Por::ConstUnit value = row.Child(".Value");
        const Por::ConstUnit type = row.Child(".Type");
        if (!name.IsValid() || !value.IsValid() || !type.IsValid()) {
            Log(3,
                "RelationalStoreTransaction: invalid property table, name or value not found: %s.",
                nested.GetTableName());
            continue;
        }
        Por::Unit entry =
            property.GetProperty(Por::Title(Common::ToUtf8(GetValue<Common::String>(name))));
        // The first row of a name creates its array; later rows of that name append to it.
        if (!entry.IsValid()) {
            Por::Construction::UnitPtr array = Por::GetDefaultUnitFactory()->CreateArray();
            entry.PutUnit(array);
            Por::MarkSearchable(entry);
        }
        const Por::Unit element =
            TextToValue(Common::ToUtf8(GetValue<Common::String>(value)), GetValue<uint32_t>(type));
        entry.GetArrayValue().PushBack(element.GetUnit());
    }
    return Common::Error();
}

Common::Error SelectNestedTransaction::ProcessUnit(Por::Unit& ownerKey, Por::Unit& property,
                                                   const ObjectTableSchema& child, bool,
                                                   const std::string&) {
    // Sets the container type on the array, for loaded and already present arrays alike, if the
    // child table has a unit type.
    const auto markContainer = [&] {
        if (!child.GetUnitType().empty())
            ReplaceTextTrait(property, "IsContainer", child.GetUnitType());
    };
    // An array already in the object is not queried again; its elements and the array itself just
    // get their type traits.
    if (property.IsValid() && property.IsArray()) {
        const uint64_t size = property.GetArraySize();
        for (uint64_t i = 0; i < size && !child.GetObjectType().empty(); ++i)
            ReplaceTextTrait(Por::Unit(property.GetArrayIterator(static_cast<uint32_t>(i))), "Is",
                             child.GetObjectType());
        markContainer();
        return Common::Error();
    }
    Common::Error error;
    std::vector<Por::Unit> rows = SelectRows(KeyPattern(child, ownerKey), child, Connection, error);
    // Without rows the property stays as it was, unlike Array and Dictionary columns, which become
    // empty containers.
    if (!error.IsSuccess() || rows.empty())
        return error;
    Por::Construction::UnitPtr empty = Por::GetDefaultUnitFactory()->CreateArray();
    property.PutUnit(empty);
    Por::Construction::ArrayValue& array = property.GetArrayValue();
    for (Por::Unit& row : rows) {
        if (!row.IsValid())
            continue;
        // The row is already valid, so this does not read it again but fills the nested properties
        // of the child, level by level.
        error = Process(row, child, false);
        if (!error.IsSuccess())
            return error;
        // The row's own type is removed in any case and replaced below if the child table has an
        // object type.
        row.GetTrait(Por::Title("Is")).Remove();
        Por::Unit key = row.Child(child.GetPrimaryKey());
        if (key.IsValid())
            key.GetTrait(Por::Title("Type")).Remove();
        if (!child.GetObjectType().empty())
            ReplaceTextTrait(row, "Is", child.GetObjectType());
        // The index has served its purpose in SelectRows. It is a storage detail that create adds,
        // so it is taken out before the element is handed over.
        row.GetProperty(ArrayIndexTitle).Remove();
        array.PushBack(row.GetUnit());
    }
    markContainer();
    return Common::Error();
}

Common::Error SelectNestedTransaction::ProcessObject(Por::Unit& object,
                                                     const ObjectTableSchema& schema) {
    return Read(object, schema, *schema.GetQueryCreator());
}

bool SelectNestedTransaction::ProcessCache(Por::Unit& object, const ObjectTableSchema& schema,
                                           const std::string& path) {
    const Por::Unit cached = object.Child(CachePath(path));
    // Without a stored copy the answer is false, and the walk falls back to the nested table.
    if (!IsCachedPath(schema, path) || !cached.IsValid())
        return false;
    // The cached value replaces whatever the property held; returning true then keeps the walk
    // from querying the nested table.
    object.Child(path).Assign(Por::Unit(static_cast<const Por::ConstUnit&>(cached)));
    return true;
}

// ---- change check -----------------------------------------------------------------------------

Common::Error CheckUpdatesNestedTransaction::Compare(const Por::ConstUnit& property,
                                                     const std::string& path) {
    // One difference settles the result, so the remaining properties are passed over without a
    // comparison.
    if (Changed)
        return Common::Error();
    const Por::ConstUnit stored = Stored.Child(path);
    // A property with no stored counterpart counts as a change, and so do two present values that
    // differ. The finding goes into Changed and not into the returned error, so the caller must
    // ask IsChanged after the walk.
    if (property.IsValid() != stored.IsValid() || (property.IsValid() && !property.IsEqual(stored)))
        Changed = true;
    return Common::Error();
}

}  // namespace Dml::Relational::Detail

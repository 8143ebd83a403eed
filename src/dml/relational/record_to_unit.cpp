#include "dml/relational/record_to_unit.h"

#include "common/error_text.h"
#include "common/guid.h"
#include "db/data_connection.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/object_key.h"
#include "dml/relational/blob_pattern.h"
#include "dml/relational/relational_errors.h"
#include "por/unit/key_marks.h"
#include "por/unit/value_kind.h"
#include "por/utilities/unit_equality.h"

namespace Dml::Relational {
namespace {

[[noreturn]] void ThrowWrongDataType(uint32_t kind, const std::string& column) {
    Common::ThrowError(MakeProtocolError(
        ErrorWrongDataType, COMMON_LINE_TAG, u"wrong data type '{0}', field: '{1}'",
        {Common::ToUtf8(Por::Util::GetValueTypeName(kind)), column}));
}

Por::Unit Wrap(Por::Construction::UnitPtr value) {
    return Por::Unit(std::move(value));
}

// A key as a line names it: a GUID or a text as itself, another value as the unit prints it.
std::string KeyText(const Por::ConstUnit& value) {
    if (!value.IsValid())
        return "(none)";
    if (value.GetValueType() == Por::KindGuid)
        return Common::GuidToText(Por::Util::GetValue<Common::Guid>(value));
    if (value.GetValueType() == Por::KindString)
        return "'" + Common::ToUtf8(Por::Util::GetValue<Common::String>(value)) + "'";
    if (value.GetValueType() == Por::KindInt64)
        return std::to_string(Por::Util::GetValue<int64_t>(value));
    return value.ToUtf8Text();
}

// An object kept whole belongs to its row: the row's key and stamp columns, where the record
// holds them, hold the object's key and stamp. Another object's raw data (a trigger copied one
// row's over another's, or an older image of the row) would be handed out in the row's place,
// and a reader that pages by stamp would never get past it.
void CheckRawDataOwner(const Data::Record& record, const ObjectTableSchema& schema,
                       const Por::ConstUnit& object) {
    Por::Unit rowKey;
    std::string differs;
    for (int i = 0; i < record.GetColumnCount(); ++i) {
        if (record.IsNull(i))
            continue;
        Common::Error lookup;
        const std::string& path = schema.GetPropertyPath(record.GetColumnName(i), lookup);
        if (path.empty() || (path != schema.GetPrimaryKey() && path != GetStampPath()))
            continue;
        const ColumnDesc& desc = schema.GetColumnDesc(path);
        const Por::Unit value = ConvertRecordToValueUnit(desc.ValueType, desc, i, record);
        if (path == schema.GetPrimaryKey())
            rowKey = value;
        const Por::ConstUnit kept = object.Child(path);
        if (differs.empty() && (!value.IsValid() || !kept.IsValid() ||
                                !Por::Util::AreValuesEqual(value.GetUnit(), kept.GetUnit())))
            differs = path;
    }
    if (differs.empty())
        return;
    const std::string key =
        KeyText(rowKey.IsValid() ? rowKey : object.Child(schema.GetPrimaryKey()));
    Common::ThrowError(MakeProtocolError(
        ErrorWrongDataType, COMMON_LINE_TAG,
        u"the row of key {1} of table '{0}' holds in '_raw_data_' an object whose '{2}' is {3}, "
        u"not the row's; the row cannot be read",
        {schema.GetTableName(), key, differs, KeyText(object.Child(differs))}));
}

}  // namespace

Por::Unit MakeStringArrayUnit(const std::vector<Common::String>& texts,
                              Por::Construction::UnitFactory& factory) {
    Por::Construction::UnitPtr array = factory.CreateArray();
    Por::Unit unit(std::move(array));
    Por::Construction::ArrayValue& elements = unit.GetArrayValue();
    for (const Common::String& text : texts)
        elements.PushBack(factory.CreateString(text));
    return unit;
}

Por::Unit ConvertRecordToValueUnit(uint32_t kind, const ColumnDesc& desc, int column,
                                   const Data::Record& record) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    const bool null = record.IsNull(column);
    switch (kind) {
    case Por::KindBool:
        return Wrap(factory.CreateBool(!null && record.GetBool(column)));
    case Por::KindUInt8:
        return Wrap(factory.CreateUInt8(null ? 0 : static_cast<uint8_t>(record.GetInt32(column))));
    case Por::KindInt8:
        return Wrap(factory.CreateInt8(null ? 0 : static_cast<int8_t>(record.GetInt32(column))));
    case Por::KindUInt16:
        return Wrap(
            factory.CreateUInt16(null ? 0 : static_cast<uint16_t>(record.GetInt32(column))));
    case Por::KindInt16:
        return Wrap(factory.CreateInt16(null ? 0 : static_cast<int16_t>(record.GetInt32(column))));
    case Por::KindUInt32:
        return Wrap(
            factory.CreateUInt32(null ? 0 : static_cast<uint32_t>(record.GetInt64(column))));
    case Por::KindInt32:
        return Wrap(factory.CreateInt32(null ? 0 : record.GetInt32(column)));
    case Por::KindUInt64:
        return Wrap(
            factory.CreateUInt64(null ? 0 : static_cast<uint64_t>(record.GetInt64(column))));
    case Por::KindInt64:
        return Wrap(factory.CreateInt64(null ? 0 : record.GetInt64(column)));
    case Por::KindDouble:
        return Wrap(factory.CreateDouble(null ? 0.0 : record.GetDouble(column)));
    case Por::KindBlob: {
        const std::vector<uint8_t> bytes =
            null ? std::vector<uint8_t>() : record.GetRawData(column);
        if (desc.Storage == StorageKind::Binary) {
            Por::Unit unit;
            unit.LoadBlob(bytes);
            return unit;
        }
        return Wrap(factory.CreateBlob(bytes));
    }
    case Por::KindGuid:
        return Wrap(factory.CreateGuid(null ? Common::Guid{} : record.GetGuid(column)));
    case Por::KindString:
        return Wrap(factory.CreateString(null ? Common::String() : record.GetString(column)));
    case Por::KindError: {
        // The column holds the packed error the store writes; anything else is not an error.
        if (null)
            return Wrap(factory.CreateError(Common::Error()));
        const std::vector<uint8_t> bytes = record.GetRawData(column);
        if (!Common::IsWholeErrorBytes(bytes.data(), static_cast<uint32_t>(bytes.size())))
            ThrowWrongDataType(kind, record.GetColumnName(column));
        Por::Unit unit(Por::NilUnit);
        unit.SetError(bytes);
        return unit;
    }
    case Por::KindArray: {
        if (null)
            return Wrap(factory.CreateArray());
        std::vector<Common::String> pieces;
        SplitByToken(record.GetString(column), u"|", pieces);
        return MakeStringArrayUnit(pieces, factory);
    }
    case Por::KindNone:
        return Por::Unit();
    default:
        ThrowWrongDataType(kind, record.GetColumnName(column));
    }
}

namespace {

// Gives the object built of a row's columns (its key at the table's key path) "Is" and its
// key "Type" (and the table's key "Is"); throws 0x0129000D for an object without its key.
void MarkRowObject(Por::Unit& result, const ObjectTableSchema& schema) {
    Por::Unit key = result.Child(schema.GetPrimaryKey());
    if (!key.IsValid())
        Common::ThrowError(
            MakeProtocolError(ErrorNotSupportedTrait, COMMON_LINE_TAG,
                              u"empty PrimaryKey is not allowed. Table: '{0}', key: '{1}'",
                              {schema.GetTableName(), schema.GetPrimaryKey()}));
    Por::Trait is = result.GetTrait(Por::Title("Is"));
    is.Remove();
    is.AssignText(schema.GetObjectType());
    Por::SetTypeTrait(key, Por::Title(std::string(schema.GetObjectType())));
    if (!schema.GetPrimaryKeyIs().empty()) {
        Por::Trait keyIs = key.GetTrait(Por::Title("Is"));
        keyIs.Remove();
        keyIs.AssignText(schema.GetPrimaryKeyIs());
    }
}

// What ConvertRecord makes of a row.
enum class RowPart {
    // The object: the one "_raw_data_" holds, where it holds one.
    Object,
    // What the columns beside "_raw_data_" hold.
    Columns,
    // The key alone, from the key's columns; nothing where they are empty.
    Key,
};

// Whether the column's path is the key's or one of its parts' ('.Key' over '.Key.Id').
bool IsKeyPath(const ObjectTableSchema& schema, const std::string& path) {
    const std::string& key = schema.GetPrimaryKey();
    return path.compare(0, key.size(), key) == 0 &&
           (path.size() == key.size() || path[key.size()] == '.');
}

// The object (or the part of it) of the row's columns from the first one on.
Por::Unit ConvertRecord(const Data::Record& record, const ObjectTableSchema& schema,
                        RowPart part, int first) {
    Por::Unit result(Por::CompositeUnit);
    const int count = record.GetColumnCount();
    for (int i = first; i < count; ++i) {
        const Data::ColumnType type = record.GetColumnType(i);
        const std::string name = record.GetColumnName(i);
        if (name == GetOidColumnName())
            continue;
        Common::Error lookup;
        const std::string& path = schema.GetPropertyPath(name, lookup);
        // Every column but "_oid_" is a mapped one or one of the store's own, read as its
        // mapping's kind whatever type the record names: the configuration check judged its
        // declared type (ColumnKeepsValues) before the store opened. A column the mapping does
        // not name makes the row unreadable, whatever its type and value: left out, it would
        // be lost on the way.
        if (path.empty())
            Common::ThrowError(Detail::MakeRelationalError(COMMON_LINE_TAG, lookup,
                                                           "wrong propery path for name " + name));
        const ColumnDesc& desc = schema.GetColumnDesc(path);
        if (part == RowPart::Key && (desc.Storage == StorageKind::Trait || !IsKeyPath(schema, path)))
            continue;
        if (path == GetRawDataColumnName()) {
            if (part != RowPart::Object)
                continue;
            if (type != Data::ColumnType::RawData && type != Data::ColumnType::Unknown)
                ThrowWrongDataType(desc.ValueType, name);
            if (record.IsNull(i))
                continue;
            const std::vector<uint8_t> bytes = record.GetRawData(i);
            if (bytes.empty())
                continue;
            Por::Unit object;
            object.LoadBlob(bytes);
            CheckRawDataOwner(record, schema, object);
            return object;
        }
        if (record.IsNull(i))
            continue;
        Por::Unit value = ConvertRecordToValueUnit(desc.ValueType, desc, i, record);
        if (!value.IsValid())
            continue;
        if (desc.Storage == StorageKind::Trait) {
            Por::Trait trait = result.GetTrait(Por::Title(std::string(path)));
            trait.AssignUnit(value);
        } else {
            result.Child(path).Assign(value);
        }
    }

    if (part == RowPart::Key && !result.Child(schema.GetPrimaryKey()).IsValid())
        return Por::Unit();
    MarkRowObject(result, schema);
    return result;
}

}  // namespace

Por::Unit MakeKeyOnlyObject(const Por::ConstUnit& key, const ObjectTableSchema& schema) {
    Por::Unit result(Por::CompositeUnit);
    result.Child(schema.GetPrimaryKey()).Assign(Por::Unit(key));
    MarkRowObject(result, schema);
    return result;
}

Por::Unit ConvertRecordToObject(const Data::Record& record, const ObjectTableSchema& schema,
                                int first) {
    return ConvertRecord(record, schema, RowPart::Object, first);
}

Por::Unit ConvertRecordColumnsToObject(const Data::Record& record, const ObjectTableSchema& schema,
                                       int first) {
    return ConvertRecord(record, schema, RowPart::Columns, first);
}

Common::Guid ComputeRecordKeyGuid(const Data::Record& record, const ObjectTableSchema& schema) {
    const Por::Unit key = ConvertRecord(record, schema, RowPart::Key, 0);
    return ComputeObjectKeyGuid(key.IsValid() ? key
                                              : ConvertRecord(record, schema, RowPart::Object, 0));
}

Por::Construction::UnitPtr ConvertColumnToValue(const Data::Record& record, int column,
                                                Por::Construction::UnitFactory& factory) {
    switch (record.GetColumnType(column)) {
    case Data::ColumnType::Int32:
        return factory.CreateInt32(record.GetInt32(column));
    case Data::ColumnType::Int64:
        return factory.CreateInt64(record.GetInt64(column));
    case Data::ColumnType::Double:
        return factory.CreateDouble(record.GetDouble(column));
    case Data::ColumnType::String:
        return factory.CreateString(record.GetString(column));
    case Data::ColumnType::Bool:
        return factory.CreateBool(record.GetBool(column));
    case Data::ColumnType::Guid:
        return factory.CreateGuid(record.GetGuid(column));
    case Data::ColumnType::RawData:
        return factory.CreateBlob(record.GetRawData(column));
    default:
        return nullptr;
    }
}

Por::Unit ConvertRecordToUnit(const Data::Record& record) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Unit result(Por::CompositeUnit);
    const int count = record.GetColumnCount();
    for (int i = 0; i < count; ++i) {
        Por::Construction::UnitPtr value = ConvertColumnToValue(record, i, factory);
        if (value)
            result.Child(record.GetColumnName(i)).PutUnit(value);
    }
    return result;
}

}  // namespace Dml::Relational

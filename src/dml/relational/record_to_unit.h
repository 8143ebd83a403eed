#pragma once
// Rows back into units: a row of a mapped table becomes the object it stores, guided by the
// table's schema; one column becomes a value of the column's kind; a row of a raw query becomes
// a composite named by its result columns. Rows come from databases other programs write, so
// every unreadable value raises Common::Error. Single calls without state, on the reading thread.
#include "common/guid.h"
#include "common/string.h"
#include "dml/relational/object_table_schema.h"
#include "por/unit/mutable_unit.h"

#include <cstdint>
#include <vector>

namespace Data {
class Record;
}

namespace Dml::Relational {

// The object of the row (of its columns from first on: those before are the caller's own, such
// as a row's place a statement returns before them). A non-empty "_raw_data_" blob is the whole
// object; otherwise every column but "_oid_" is read as its mapping's kind, whatever type the
// record names, and placed at its property or trait, and the object gets "Is" and its key
// "Type" (and the table's key "Is"). A blob whose key or stamp is not the row's own throws
// 0x01290017 naming the row. Throws 0x01290000 (cause 0x0129001F) for a column neither the
// mapping nor the store names, whatever its type and value, 0x01290017 for an unreadable one,
// 0x0129000D for a row without its key, and the reading errors.
Por::Unit ConvertRecordToObject(const Data::Record& record, const ObjectTableSchema& schema,
                                int first = 0);

// The object the row's columns other than "_raw_data_" hold, built as ConvertRecordToObject
// builds a row without raw data: what a row keeping its object whole holds beside it.
Por::Unit ConvertRecordColumnsToObject(const Data::Record& record, const ObjectTableSchema& schema,
                                       int first = 0);

// The object a row holding only the key would hold, as ConvertRecordToObject builds it: the
// key at the table's key path, "Is" and the key's "Type" (and the table's key "Is").
Por::Unit MakeKeyOnlyObject(const Por::ConstUnit& key, const ObjectTableSchema& schema);

// The key of the object the row holds (its ComputeObjectKeyGuid), as ConvertRecordToObject
// gives it, read from the key's columns alone (a row keeping its object whole holds its key
// there too), or from the whole row where they are empty. Throws as ConvertRecordToObject.
Common::Guid ComputeRecordKeyGuid(const Data::Record& record, const ObjectTableSchema& schema);

// Column i as a value of the kind (NULL reads as the kind's empty value); kind 17 answers an
// empty handle. Nil, Composite and unknown kinds, and Error bytes that are not a packed error,
// throw 0x01290017.
Por::Unit ConvertRecordToValueUnit(uint32_t kind, const ColumnDesc& desc, int column,
                                   const Data::Record& record);

// Column i as a value typed by the column type; an empty pointer for DateTime and untyped
// columns, which have no value of their own.
Por::Construction::UnitPtr ConvertColumnToValue(const Data::Record& record, int column,
                                                Por::Construction::UnitFactory& factory);

// One property per result column, named by it, typed by the column type; DateTime and untyped
// columns are left out.
Por::Unit ConvertRecordToUnit(const Data::Record& record);

// An Array of the texts as Strings, in order.
Por::Unit MakeStringArrayUnit(const std::vector<Common::String>& texts,
                              Por::Construction::UnitFactory& factory);

}  // namespace Dml::Relational

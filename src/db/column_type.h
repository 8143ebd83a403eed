#pragma once

namespace Data {

// The kind of value a column of a row holds, as reported by `Data::Record::GetColumnType` and by
// the PostgreSQL recordset. The numeric values are part of the interface: callers store and
// compare them.
enum class ColumnType : int {
  Int32 = 0,
  Int64 = 1,
  Double = 2,
  String = 3,
  Bool = 4,
  DateTime = 5,
  Guid = 6,
  RawData = 7,
  Unknown = 8,
};

}  // namespace Data

#pragma once
// What a column of a relational store keeps exactly, and what a configuration script must not
// do to the transaction it runs in. Both answer from texts alone (a column's declared type as
// its database reports it, a script's text), so the copy's configuration check can ask them
// before anything is opened. Pure functions; any thread.
#include "common/string.h"
#include "dml/relational/object_table_schema.h"

#include <string>

namespace Dml::Relational {

// Whether a column declared with the type gives back every value the column's mapping writes
// into it exactly as it was written: each value of the mapped kind, at the edges of its range
// too (the largest QWord, negative numbers, -0.0, text of any length and with leading zeros).
// The declared type is the database's own spelling: PostgreSQL's catalog text of the column's
// type ("character varying(20)", "numeric(20,2)"; a domain by its base type), SQLite's
// declared type as the table was made (any text, empty for none), read by SQLite's rules of
// affinity (a STRICT table's ANY column is read as one without a type: it converts nothing).
// True for a column that keeps no plain value (nested tables, Nil) and for a
// protocol that is neither relational kind.
bool ColumnKeepsValues(const Common::String& protocol, const ColumnDesc& column,
                       const std::string& declaredType);

// A declared type in the protocol's spelling under which ColumnKeepsValues keeps the column's
// values ("bigint", "REAL"…), for a line that refuses another; empty for a column that keeps no
// plain value and for a protocol that is neither relational kind.
std::string KeepingDeclaredType(const Common::String& protocol, const ColumnDesc& column);

// Whether a core of the protocol gives back the double as it was written, whatever its column
// is declared: SQLite stores a NaN as NULL and, in a column of real affinity, -0.0 as 0, so a
// "rel-sqlite" core keeps neither. The writes name such a value as not kept; ColumnKeepsValues
// answers for the kind's other values.
bool CoreKeepsDouble(const Common::String& protocol, double value);

// The name of the value kind a column's mapping writes ("qword", "string", "blob"…).
std::string MappedKindName(const ColumnDesc& column);

// The first statement of a PostgreSQL script that ends the transaction the script runs in
// (COMMIT, END, ABORT, ROLLBACK other than ROLLBACK TO, PREPARE TRANSACTION), by its first
// words in capitals; empty when none does. Comments, quoted texts and names, dollar-quoted
// bodies, parentheses and the BEGIN ATOMIC … END bodies of a CREATE statement are stepped over.
std::string FindTransactionEnd(const std::string& script);

}  // namespace Dml::Relational

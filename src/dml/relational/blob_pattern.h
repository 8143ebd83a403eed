#pragma once
// Blob patterns: a table's objects that match its pattern are written with their complete POR
// blob in the raw-data column. The pattern is read once, at store creation, from the connection
// parameter "blob_pattern|<table>": entries "path:value:operator" separated by ';', the operator
// "equal" or "not_equal". Pure functions on the creating thread.
#include "common/string.h"
#include "dml/api/connection_parameters.h"
#include "dml/relational/table_schemas.h"
#include "por/unit/mutable_unit.h"

#include <set>
#include <string>
#include <vector>

namespace Dml::Relational {

// Gives every schema of the map that has a parameter its pattern, in the map's order. Throws
// StringToUnit's error, the schemas handled before keeping their patterns.
void ReadBlobPatterns(const ParsedConnectionString& connection,
                      const ObjectTableSchemaMap& schemas);

// A new unit of the value kind (1 to 10, 12, 13) read from the text; any other kind throws
// 0x01290016 "Relational protocol: operation not supported, type {kind}".
Por::Unit StringToUnit(int32_t kind, const Common::String& text);

// The pieces of the text between the separators, empty ones included, in order.
void SplitByToken(const Common::String& text, const Common::String& separator,
                  std::vector<Common::String>& pieces);
void SplitByTokens(const Common::String& text, const std::set<Common::String>& separators,
                   std::vector<Common::String>& pieces);

}  // namespace Dml::Relational

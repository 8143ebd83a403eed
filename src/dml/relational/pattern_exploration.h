#pragma once
// The checks and walks that come before a relational statement: a pattern or an object must fit
// the table it is meant for (its object type, and for a pattern every property a column), and is
// then walked column by column with the handlers that fill the composers and the binding and
// join lists of the statement builder. Single calls without state, on the caller's thread.
#include "dml/relational/object_table_schema.h"
#include "dml/relational/query_parts.h"
#include "dml/relational/bind_value_node.h"
#include "dml/relational/relational_errors.h"
#include "por/unit/const_unit.h"

#include <string>

namespace Dml::Relational {

// A unit without a "PrimaryKey" trait fits any table; one with it must carry an "Is" trait
// naming the table's object type.
bool IsSchemaObjectType(const Por::ConstUnit& unit, const ObjectTableSchema& schema);

// Refuses (0x0129001C with the path) a leaf of the property that the table maps under no exact
// path; a composite mapped as a dictionary is accepted whole. The path is the parent's.
void CheckAllLeafs(const Por::Title& name, const Por::ConstUnit& unit,
                   const ObjectTableSchema& schema, std::string path);
// Every property of the pattern root; a root that is not composite raises the POR error.
void CheckAllProperties(const Por::ConstUnit& pattern, const ObjectTableSchema& schema);

// A pattern that does not resolve adds nothing. Throws 0x01290019 for a unit of another object
// type and 0x0129001C for an unmapped property, both before anything is written; then the
// handlers' and lookups' errors.
void ExploreSpec(const ObjectTableSchema& schema, const Por::ConstUnit& pattern,
                 PropertyProcessor& properties, TraitProcessor& traits, BindValueList& bindings,
                 BindValueList& joins);

// Numbers and binds every mapped value of the object; when it filled a column of the table's
// own, also the raw-data column (the object's blob with the flag set, else an empty value).
void ExploreObject(const ObjectTableSchema& schema, const Por::ConstUnit& object,
                   PropertyProcessor& properties, BindValueList& bindings, BindValueList& joins,
                   bool withBlob);

void AddRawDataParameter(const ObjectTableSchema& schema, PropertyProcessor& properties,
                         const Por::ConstUnit& object, BindValueList& bindings, bool withBlob);

}  // namespace Dml::Relational

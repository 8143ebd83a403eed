#pragma once
// Builders of request units that select stored objects: a key pattern selects exactly one object
// by its key (a copy of the key marked "ObjectID", plus "PrimaryKey" when it carries no key trait
// yet); a type view spec selects every object of one type (an empty composite carrying only the
// type's "Is" trait, without options). The given unit is never changed; the results are the
// caller's. Stateless.
#include "dml/api/view_spec.h"
#include "por/unit/unit_factory.h"

namespace Dml {

Por::Construction::UnitPtr MakeObjectKeyPattern(const Por::View::Unit& key,
                                                Por::Construction::UnitFactory& factory);
ViewSpec MakeTypeViewSpec(const Common::String& typeName, Por::Construction::UnitFactory& factory);

}  // namespace Dml

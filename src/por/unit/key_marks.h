#pragma once
// Marking units through a mutable handle: as primary key, foreign key or searchable array (Nil
// marker traits "PrimaryKey", "ForeignKey", "Searchable", each added once), and with its type
// name (a String trait "Type", added on every call, plus the primary-key mark). Each changes the
// unit through the handle (made by the handle's factory) and answers a copy of the handle.
// Failures are the handle's access errors; nothing is changed before them.
#include "por/unit/mutable_unit.h"

namespace Por {

Unit MarkPrimaryKey(Unit& unit);
Unit MarkForeignKey(Unit& unit);
// UnitArrayExpected with the path when the handle does not resolve to an array.
Unit MarkSearchable(Unit& unit);
Unit SetTypeTrait(Unit& unit, const Title& typeName);

// A new Nil unit made by the factory; the name is not read (the shape of a trait value maker).
Construction::UnitPtr MakeNilUnit(Construction::UnitFactory& factory, const Title& name = Title());

}  // namespace Por

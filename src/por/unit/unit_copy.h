#pragma once
// Deep copies of units between any two factories: the source is read through the View
// interfaces only, the copy is built through the given factory only. A failure destroys the
// half-built copy and leaves the source untouched.
#include "por/unit/unit_factory.h"

namespace Por::Util {

// A new unit equal to the source in value and traits, at every level.
Construction::UnitPtr CopyUnit(const View::Unit& source, Construction::UnitFactory& factory);

// A deep copy of the value only: the source's own traits are left out (those of its elements
// and properties are copied).
Construction::UnitPtr VisitUnitValue(const View::Unit& source, Construction::UnitFactory& factory);

Construction::UnitPtr CreateNilUnit(Construction::UnitFactory& factory);
// New array or composite units holding deep copies of the value's elements or properties.
Construction::UnitPtr CreateArrayUnit(const View::ArrayValue& value,
                                      Construction::UnitFactory& factory);
Construction::UnitPtr CreateCompositeUnit(const View::CompositeValue& value,
                                          Construction::UnitFactory& factory);

}  // namespace Por::Util

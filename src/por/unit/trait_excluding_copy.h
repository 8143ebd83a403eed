#pragma once
// Copies of a unit tree with one trait changed and everything else equal to the source: one
// leaves out a trait of a given name and value at the top unit, the other replaces every trait
// of a name, at every depth, by a trait of a new name holding a copy of a given value. The source
// is read only; the copy is built through the given factory on the caller's thread, and a failure
// destroys the half-built copy.
#include "por/unit/unit_factory.h"

namespace Por::Util {

// A deep copy of the source without its own traits that are named `name` and equal (unit
// equality) to `value`; a trait of that name with another value is copied. Traits of units
// inside the value are copied unchanged.
Construction::UnitPtr CopyExcludingTrait(const View::Unit& source, const Title& name,
                                         const View::Unit& value,
                                         Construction::UnitFactory& factory);

// A deep copy of the source in which each trait named `name`, at any depth, becomes a trait
// named `newName` holding its own copy of `value`; the old trait's unit is dropped. Traits of
// that name inside `value` itself stay as they are.
Construction::UnitPtr ReplaceTrait(const View::Unit& source, const Title& name,
                                   const Title& newName, const View::Unit& value,
                                   Construction::UnitFactory& factory);

}  // namespace Por::Util

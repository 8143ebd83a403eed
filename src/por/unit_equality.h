#pragma once
// Unit and value equality, the system's one notion of "same" for units. Two units are equal
// when each one's traits are all found, with equal units, among the other's, and their values
// are equal; values of different kinds are never equal, a NaN equals nothing, arrays compare
// element by element and composites property by property (order of addition plays no part).
// Pure functions: they read both sides through the View interfaces and keep no state.
#include "por/unit.h"

namespace Por::Util {

bool UnitsEqual(const View::Unit& a, const View::Unit& b);
// Both null: true; one null: false; else UnitsEqual.
bool UnitPointersEqual(const View::Unit* a, const View::Unit* b);
bool CompareUnitRefs(const View::Unit* const& a, const View::Unit* const& b);
// Every trait of the first unit has a same-named trait with an equal unit in the second.
bool IncludesTraitsOf(const View::Unit& first, const View::Unit& second);
// The values alone; the two units' own traits are not looked at.
bool AreValuesEqual(const View::Unit& left, const View::Unit& right);

// Same size and every pair at the same index UnitsEqual; stops at the first difference.
bool AreArraysEqual(const View::ArrayValue& left, const View::ArrayValue& right);
// The same property names and every same-named pair UnitsEqual.
bool AreCompositesEqual(const View::CompositeValue& left, const View::CompositeValue& right);

}  // namespace Por::Util

#pragma once
// The diff builder: from an old and a new unit it builds the diff unit that says what changed (the
// marker vocabulary is in por/diff/diff_unit.h). Values are compared by kind pair: equal values
// give nothing, a changed scalar or a change of kind gives the new value, changed arrays give a
// full copy of the new array, composites give a property-by-property diff; traits are compared by
// name and equal unit and each unmatched one becomes a trait record. Both units are only read;
// every unit of the result is new, made by the caller's factory, and owned by the caller. A failure
// releases everything built so far. Stateless; runs on the caller's thread.
#include "por/unit/unit_factory.h"

namespace Por {

// The diff from the old to the new unit marked "PackedDiff" on its root; for units that do not
// differ, a Nil unit carrying "EmptyDiff" and "PackedDiff". Never null.
Construction::UnitPtr MakePackedDiff(const View::Unit& oldUnit, const View::Unit& newUnit,
                                     Construction::UnitFactory& factory);

namespace Util {

// The diff without "PackedDiff"; null when nothing differs.
Construction::UnitPtr MakeDiff(const View::Unit& oldUnit, const View::Unit& newUnit,
                               Construction::UnitFactory& factory);
// The unit carries a trait "EmptyDiff".
bool IsEmptyDiff(const View::Unit& unit);
// A new Nil unit carrying "EmptyDiff".
Construction::UnitPtr MakeEmptyDiff(Construction::UnitFactory& factory);
// The value part of the diff (no traits of the two units looked at); null when the values are
// equal.
Construction::UnitPtr DiffValues(const View::Unit& oldUnit, const View::Unit& newUnit,
                                 Construction::UnitFactory& factory);
// Completes a value diff (taken over; may be null) with the trait part: a full array copy gets
// all of the new unit's traits and "FixedTraitedFullCopy"; otherwise each unmatched trait becomes
// a trait record on the value diff, or on a new composite marked "TraitsOnlyDiff" when the
// values were equal. Null when nothing differs.
Construction::UnitPtr BuildTraitsDiff(const View::Unit& oldUnit, const View::Unit& newUnit,
                                      Construction::UnitFactory& factory,
                                      Construction::UnitPtr valueDiff);
// The composite step of the value diff: null when no property differs; otherwise a composite
// holding the diff of each changed namesake pair, a Nil unit marked "Removed" for each property
// only the old value has and a copy marked "Added" of each property only the new value has.
Construction::UnitPtr DiffCompositeValues(const View::CompositeValue& oldValue,
                                          const View::CompositeValue& newValue,
                                          Construction::UnitFactory& factory);

}  // namespace Util
}  // namespace Por

#pragma once
// The merge applies an object update (a packed diff from the diff builder, or an update written
// by hand with the same markers plus the update markers of por/diff/diff_unit.h) to an object and
// returns the updated object as a new unit made by the caller's factory. Neither the object nor
// the diff is changed. Every failure, from any depth, reaches the caller as one
// Por::ModuleError 0x00FA000C whose message holds the text dumps of the object and the diff and
// whose cause is the original error; nothing is left half-built. Stateless; runs on the caller's
// thread over units the caller keeps alive and unchanged for the call.
#include "por/unit/unit_factory.h"

namespace Por {

// The object with the diff applied, the diff's traits taken into the result.
Construction::UnitPtr Merge(const View::Unit& object, const View::Unit& diff,
                            Construction::UnitFactory& factory);
// The same, but the traits the diff brings are not taken: a full copy comes without the diff's
// traits at any level and trait records only remove or change the object's own traits.
Construction::UnitPtr MergeHidingTraits(const View::Unit& object, const View::Unit& diff,
                                        Construction::UnitFactory& factory);

namespace Util {

// The value of one level: the diff's value wins, except that two arrays merge as bags of added
// and removed elements and two composites property by property. A new unit without traits.
Construction::UnitPtr MergeValue(const View::Unit& object, const View::Unit& diff,
                                 Construction::UnitFactory& factory, bool withDiffTraits);
Construction::UnitPtr MergeCompositeValues(const View::CompositeValue& object,
                                           const View::CompositeValue& diff,
                                           Construction::UnitFactory& factory,
                                           bool withDiffTraits);
// Added elements of the diff first (in the diff's order), then the object's elements whose value
// no removed element of the diff holds (in the object's order).
Construction::UnitPtr MergeArrayValues(const View::ArrayValue& object,
                                       const View::ArrayValue& diff,
                                       Construction::UnitFactory& factory);
// Fills the traits of the new unit of one level from the object's traits and the diff's trait
// records; with withDiffTraits the traits the records add are added too.
void MergeTraits(const View::Unit& object, const View::Unit& diff, Construction::Unit& result,
                 Construction::UnitFactory& factory, bool withDiffTraits);

namespace Detail {
// One level of the merge: reads the markers at the top of the diff unit and applies it. Raises
// the unwrapped errors; only Merge and MergeHidingTraits wrap them.
Construction::UnitPtr InternalMerge(const View::Unit& object, const View::Unit& diff,
                                    Construction::UnitFactory& factory, bool requirePacked,
                                    bool withDiffTraits);
// The merge's error 0x00FA000C with the given text and raise site (trace level 1).
Common::Error MakeMergeError(const Common::String& text, const char* file, const char* function,
                             uint32_t line, uint64_t tag);
}  // namespace Detail

}  // namespace Util
}  // namespace Por

/*
 * Builds the marker-carrying units that the tests hand to a merge or expect back from it, and
 * compares units with readable output. A marker is a trait whose unit is Nil; Marked puts them on,
 * and the record builders combine it with a composite of two properties. Builders take units by
 * value and move them inward, so the caller gives them up. SameUnit accepts null on either side
 * and prints units only when it fails.
 */
#pragma once
// Helpers of the diff and merge tests: diff-shaped units written by hand and a unit comparison
// that prints both sides on failure.
#include "por/diff/diff_unit.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

namespace PorTest {

inline UnitPtr I64(int64_t v) { return Factory().CreateInt64(v); }
inline UnitPtr U64(uint64_t v) { return Factory().CreateUInt64(v); }
inline UnitPtr U16(uint16_t v) { return Factory().CreateUInt16(v); }
inline UnitPtr I16(int16_t v) { return Factory().CreateInt16(v); }

inline UnitPtr Marked(UnitPtr unit, const std::string& marker) {
    return WithTrait(std::move(unit), marker, Nil());
}
template <typename... Markers>
UnitPtr Marked(UnitPtr unit, const std::string& first, Markers... rest) {
    // Markers go on from left to right. With one left, both overloads match and the non-template
    // one is preferred, which ends the recursion.
    return Marked(Marked(std::move(unit), first), rest...);
}

// A trait record: "FullDiff" composite of the previous and the new trait unit.
inline UnitPtr Record(UnitPtr previous, UnitPtr next) {
    return Marked(Comp("PreviousValue", std::move(previous), "NewValue", std::move(next)),
                  "FullDiff");
}
// Nil marked "Removed" stands in for the new value; an addition has its marker on the previous
// side instead.
inline UnitPtr RemovalRecord(UnitPtr previous) {
    return Record(std::move(previous), Marked(Nil(), "Removed"));
}
inline UnitPtr AdditionRecord(UnitPtr next) {
    return Record(Marked(Nil(), "Added"), std::move(next));
}

inline std::string Text(const Por::View::Unit& unit) {
    return Common::ToUtf8(Por::Util::UnitToString(unit));
}

inline ::testing::AssertionResult SameUnit(const Por::View::Unit* actual,
                                           const Por::View::Unit* expected) {
    if (!actual && !expected)
        return ::testing::AssertionSuccess();
    if (!actual || !expected)
        return ::testing::AssertionFailure()
               << (actual ? Text(*actual) : "null") << "\nexpected\n"
               << (expected ? Text(*expected) : "null");
    if (Por::Util::UnitsEqual(*actual, *expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Text(*actual) << "\nexpected\n" << Text(*expected);
}
inline ::testing::AssertionResult SameUnit(const UnitPtr& actual, const UnitPtr& expected) {
    return SameUnit(actual.get(), expected.get());
}

}  // namespace PorTest

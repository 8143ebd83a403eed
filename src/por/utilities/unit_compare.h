#pragma once
// The one three-way order of units: values first (kinds by number, then within a kind), traits
// second. Results are exactly -1, 0 or 1, and a unit compared with itself gives 0 unread. A
// Double NaN equals a NaN and sorts after every other Double (while UnitsEqual finds no NaN equal).
// This is NOT a strict weak order (composite key sets can cycle): never hand it to std::sort,
// std::set or anything else that assumes one. Sort with a bounds-safe binary-search insertion
// instead. Cost: polynomial in the sizes of both units; each pair of trait units is decided once
// per call. Pure functions; reentrant.
#include "por/unit/unit.h"

namespace Por::Util {

int32_t CompareUnits(const View::Unit& left, const View::Unit& right);
// CompareUnits(left, right) == -1.
bool IsLessUnit(const View::Unit& left, const View::Unit& right);
// Null orders first; equal pointers (both null included) give 0.
int32_t CompareUnitPointers(const View::Unit* left, const View::Unit* right);

// b non-null and (a null or CompareUnits(*a, *b) < 0).
struct LessFunctor {
    bool operator()(const std::shared_ptr<const View::Unit>& a,
                    const std::shared_ptr<const View::Unit>& b) const;
};

}  // namespace Por::Util

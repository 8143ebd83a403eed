#pragma once
// Sorting criteria: one sort key of a DML query (a property path inside each object and a
// direction), and the comparison of two objects by a list of such keys with the one unit order.
// The in-memory object store orders read results with CompareUnitVectors. The criterion is a
// plain value; the comparisons are pure functions, callable from any thread on unchanged trees.
#include "common/string.h"
#include "por/unit/unit.h"

#include <cstdint>
#include <vector>

namespace Dml::Query {

// Built by the "SortingOptions" parser of the DML API layer, one per item; kept here so that
// the object model can compare by it without depending on that layer.
struct SortingCriterion {
    SortingCriterion(const Common::String& path, bool descending, int32_t valueKind)
        : Path(path), Descending(descending), ValueKind(valueKind) {}

    // Unit path of the key inside each object.
    Common::String Path;
    // Reverses this criterion's order.
    bool Descending = false;
    // Kind index of the key's value in the options; the comparison does not use it.
    int32_t ValueKind = 0;
};

}  // namespace Dml::Query

namespace Por::Util {

// The units at the criterion's path inside left and right, ordered by the unit order; a missing
// key orders first (last when descending). Exactly -1, 0 or 1.
int32_t CompareBySortingCriterion(const View::Unit& left, const View::Unit& right,
                                  const Dml::Query::SortingCriterion& criterion);
// The first criterion, in vector order, that tells the two apart decides; 0 when none does
// (and for an empty list). Later criteria are not evaluated.
int32_t CompareUnitVectors(const View::Unit& left, const View::Unit& right,
                           const std::vector<Dml::Query::SortingCriterion>& criteria);

}  // namespace Por::Util

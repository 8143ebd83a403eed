#include "por/utilities/sorting_criterion.h"

#include "por/utilities/unit_compare.h"
#include "por/utilities/unit_path.h"

namespace Por::Util {

namespace {

// The key of one object. A path that cannot lead anywhere in this object (an index beyond its
// array, a trait step to a missing or repeated trait) is a missing key like an absent property:
// one object without the key must not fail the ordering of a whole result.
const View::Unit* FindKey(const View::Unit& unit, const Common::String& path) {
    try {
        return FindUnitAtPath(path, &unit);
    } catch (const Common::Error&) {
        return nullptr;
    }
}

}  // namespace

int32_t CompareBySortingCriterion(const View::Unit& left, const View::Unit& right,
                                  const Dml::Query::SortingCriterion& criterion) {
    int32_t result = CompareUnitPointers(FindKey(left, criterion.Path),
                                         FindKey(right, criterion.Path));
    return criterion.Descending ? -result : result;
}

int32_t CompareUnitVectors(const View::Unit& left, const View::Unit& right,
                           const std::vector<Dml::Query::SortingCriterion>& criteria) {
    for (const Dml::Query::SortingCriterion& criterion : criteria) {
        if (int32_t result = CompareBySortingCriterion(left, right, criterion))
            return result;
    }
    return 0;
}

}  // namespace Por::Util

#include "dml/tuples/stored_tuple_diff.h"

#include "common/assertion.h"

#include <algorithm>
#include <iterator>

namespace Dml::Tuples {

DiffBuilder::DiffBuilder(TupleUpdater& updater) : Updater(updater) {}

void DiffBuilder::DiffFiller::Consume(const Tuple& tuple) {
    Current.push_back(tuple);
    auto range = Rows.equal_range(tuple);
    if (range.first == range.second) {
        Updater.Insert(tuple);
        return;
    }
    if (tuple.Type == 3) {
        COMMON_ASSERT(std::distance(range.first, range.second) == 1);
        for (auto it = range.first; it != range.second;) {
            if (!(*it == tuple))
                Updater.Update(tuple);
            it = Rows.erase(it);
        }
        return;
    }
    // Element rows (1), trait rows (2) and own values (4) of one object share subject and
    // predicate whenever it has arrays, so they are matched whole: an old row equal in all five
    // fields is kept, and a new row without one is inserted. Leftovers are deleted at the end.
    if (tuple.Type != 1 && tuple.Type != 2 && tuple.Type != 4)
        COMMON_ASSERT(!"Unsupported tuple type.");
    for (auto it = range.first; it != range.second; ++it) {
        if (*it == tuple) {
            Rows.erase(it);
            return;
        }
    }
    Updater.Insert(tuple);
}

namespace {

// What a Delete statement compares: the Type takes no part.
bool SameStoredRow(const Tuple& a, const Tuple& b) {
    return a.Subject == b.Subject && a.Predicate == b.Predicate && a.Value == b.Value &&
           a.ValueType == b.ValueType;
}

}  // namespace

void DiffBuilder::DeleteRemaining() {
    for (const Tuple& left : Rows)
        Updater.Delete(left);
    if (!Rows.empty()) {
        for (const Tuple& row : Current) {
            auto range = Rows.equal_range(row);
            if (std::any_of(range.first, range.second,
                            [&](const Tuple& left) { return SameStoredRow(left, row); }))
                Updater.Insert(row);
        }
    }
    Rows.clear();
    Current.clear();
}

}  // namespace Dml::Tuples

#include "dml/tuples/stored_tuple_diff.h"

#include "common/assertion.h"

#include <iterator>

namespace Dml::Tuples {

DiffBuilder::DiffBuilder(TupleUpdater& updater) : Updater(updater) {}

void DiffBuilder::DiffFiller::Consume(const Tuple& tuple) {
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

void DiffBuilder::DeleteRemaining() {
    for (const Tuple& left : Rows)
        Updater.Delete(left);
    Rows.clear();
}

}  // namespace Dml::Tuples

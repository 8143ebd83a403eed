#pragma once
// The tuple diff: the changes that turn the stored tuples of an object into those of its new
// version, reported to a TupleDiff receiver (the stores' diff writers) as inserts, updates and
// deletes. A tuple whose last token is a property and whose value is not an array item is
// single-valued: matched by predicate, updated in place when it differs. Trait tuples and array
// items are multi-valued: matched by equality, so a changed one is inserted anew and the old one
// deleted, and the order of items never matters. Runs on the caller's thread; only the stored
// tuples are copied (their predicates rendered in the dictionary).
#include "dml/tuples/flat_tuple.h"

namespace Por::Flat {

// Calls the receiver's Insert and Update in the order of the current tuples, then Delete for
// every stored tuple nothing matched, in predicate order (arrival order among equal predicates).
// Two stored single-valued tuples with one predicate are reported as the assertion
// "std::distance(range.first, range.second) == 1"; the first is matched, the rest deleted.
// What the collections and the receiver throw passes through; the calls made before stand.
void BuildTuplesDiff(const TupleCollection& stored, const TupleCollection& current,
                     TupleDiff& diff, PredicateDictionary* dictionary);

}  // namespace Por::Flat

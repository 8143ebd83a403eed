#pragma once
// The traveller turns a stream of flat tuples back into POR units, one per run of tuples of one
// subject: it builds the unit level by level along each tuple's predicate and hands every
// finished unit to the caller's item processor at the next change of subject or at Finish.
// Within a subject, the items of one array must come in item order; everything else may come in
// any order the stores deliver (by predicate text or by predicate id). One thread at a time; the
// dictionary must outlive the traveller, whose open levels point at tokens interned there.
#include "dml/tuples/flat_tuple.h"
#include "por/unit/mutable_unit.h"

#include <memory>

namespace Por::Flat {

// A new traveller handing units to the processor (borrowed). Process never asks to stop.
// Conflicting tuples raise 0x00FA0001 "Invalid tuple set for Unit generation", "Array unit is
// expected! ..." or, for two different values of one property that is neither a composite nor
// an array, "The object holds more than one stored value of '<path>'; ..." ("TraceLevel" 1);
// damaged blobs and texts raise what their readers raise; a value code outside 0 to 33 is
// reported as an assertion and ignored. A call that raises hands
// nothing over; the producer then usually discards the subject (DiscardSubject). A unit that
// fails when it is finished (at Finish or at the change of subject, which then raises with the
// new subject's first tuple) is dropped and the traveller goes on with a clean state.
std::unique_ptr<TupleProcessor> CreateTraveller(ItemProcessor<Por::Unit>* processor,
                                                PredicateDictionary* dictionary);

}  // namespace Por::Flat

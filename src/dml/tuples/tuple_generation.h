#pragma once
// Turns a POR unit (normally a whole object) into the stream of flat tuples the tuple stores
// keep: a depth-first walk that builds each tuple on its stack and lends it to a TupleProcessor,
// one at a time; nothing is collected. Within a unit its value's tuples come first (a leaf, each
// property's tuples, an array's blob or its searchable items), then one tuple per trait. The walk
// runs on the caller's thread, reads the unit and interns tokens in the dictionary it is given;
// the unit must not change while a walk runs.
#include "dml/tuples/flat_tuple.h"
#include "por/unit/const_unit.h"
#include "security/sha256.h"

#include <cstdint>
#include <memory>

namespace Por::Flat {

// 0x00FC003C "DML: An empty property or trait name cannot be stored.": such a name has no token
// text, so its tuples would land under its parent's predicate. The error answers "TraceLevel" 1
// and "path", the text form of the parent's predicate.
inline constexpr uint32_t EmptyNameErrorCode = 0x00FC003C;

// A collection over the unit (the handle is copied; subject, predicate and dictionary are
// borrowed and must outlive it). Every ForEach is a fresh walk; it never calls Finish.
// A handle that does not resolve raises 0xFA000B "POR: Null units are forbidden." when walked;
// a unit holding an empty property or trait name where it would become a token raises
// EmptyNameErrorCode before any of its tuples reaches the processor.
std::shared_ptr<TupleCollection> MakeUnitTupleCollection(const Por::ConstUnit& unit,
                                                         const Common::Guid& subject,
                                                         const TuplePredicate& predicate,
                                                         PredicateDictionary& dictionary);

// Walks the unit under the head predicate; calls Finish when the processor did not stop the
// walk. Answers true when it was stopped.
bool VisitHeadPredicate(const Por::ConstUnit& unit, const Common::Guid& subject,
                        TupleProcessor& processor, PredicateDictionary& dictionary);

// Whether the two units are stored as the same tuples, decided on the units themselves: true
// when they are equal (Util::UnitsEqual) with the items of each searchable array of leaf items
// taken in any order, as their tuples hold them. A false answer only means the units alone do
// not show it (duplicate or traited searchable items, values that store the same text): their
// tuples then decide.
bool SameStoredUnits(const View::Unit& left, const View::Unit& right);

// The SHA-256 of the tuples the unit is stored as (MakeUnitTupleCollection under the head
// predicate), in no order of their own: each tuple's predicate tokens, value code and value
// bytes, length-prefixed, the tuples sorted. Two units of one digest are stored as the same
// tuples (a searchable array's items in any order, a double as its printed text), so an object
// read back from a tuple store has the digest of the image written. Raises what the walk raises,
// and 0x00FA0001 ("TraceLevel" 1) when the digest cannot be taken.
Security::Sha256Digest DigestStoredTuples(const Por::ConstUnit& unit,
                                          PredicateDictionary& dictionary);

// Takes DigestStoredTuples of the tuples it is handed while it hands each on to next: a writer
// that walks a unit's tuples to store them (VisitHeadPredicate) so takes their digest in the
// same walk. Finish is handed on too.
class StoredTuplesDigest final : public TupleProcessor {
public:
    explicit StoredTuplesDigest(TupleProcessor& next);
    ~StoredTuplesDigest() override;
    bool Process(const Tuple& tuple) override;
    void Finish() override;
    void DiscardSubject(const Common::Guid& subject) override;
    // The digest of the tuples handed so far; raises as DigestStoredTuples does.
    Security::Sha256Digest Take();

private:
    class Bytes;
    std::unique_ptr<Bytes> Tuples;
    TupleProcessor& Next;
};

namespace Detail {

// The walk's warnings (duplicate searchable items, searchable arrays stored whole, item traits
// left out) are 0x00FA0001 errors with "TraceLevel" 4 traced at level 3 through this function,
// Common::TraceError unless a test installs another. Answers the previous one.
using WarningTracer = void (*)(int32_t level, const Common::Error& error);
WarningTracer SetWarningTracerForTesting(WarningTracer tracer);

}  // namespace Detail
}  // namespace Por::Flat

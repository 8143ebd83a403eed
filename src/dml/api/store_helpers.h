#pragma once
// Small pieces that sit on the store interfaces: a consumer that passes on object keys instead of
// objects (and the read built on it), a modification result that feeds two observers, the
// comparison of two objects that ignores their top-level "DmlTimeStamp", and what a usable
// "DmlTimeStamp" is. Nothing locks; each object is used by one thread at a time.
#include "dml/api/object_store.h"

#include <cstdint>
#include <memory>

namespace Dml {

// Hands the inner consumer a deep copy of the key (FindObjectKey) of every object it receives;
// an object without a key raises 0xFC000A. The inner consumer must outlive the extractor.
class ObjectKeyExtractor final : public ObjectConsumer {
public:
    explicit ObjectKeyExtractor(ObjectConsumer& inner) : Inner(inner) {}
    void OnObject(Por::Unit& object) override;

private:
    ObjectConsumer& Inner;
};

// ReadBySpecification whose consumer receives the key of each selected object.
Common::Error ReadObjectKeys(const ObjectStoreTransaction& transaction,
                             const ReportSpecification& specification, ObjectConsumer& consumer);

// Passes each image to the first observer, then to the second. Both are shared and non-null.
class DualStoreModificationResult final : public StoreModificationResult {
public:
    DualStoreModificationResult(std::shared_ptr<StoreModificationResult> first,
                                std::shared_ptr<StoreModificationResult> second);
    void OnOldImage(const Por::Unit& object) override;
    void OnNewImage(const Por::Unit& object) override;

private:
    std::shared_ptr<StoreModificationResult> First;
    std::shared_ptr<StoreModificationResult> Second;
};

// Both observers through a DualStoreModificationResult; only one of them when the other is empty
// (that very pointer); empty when both are.
std::shared_ptr<StoreModificationResult> CombineModificationResults(
    const std::shared_ptr<StoreModificationResult>& first,
    const std::shared_ptr<StoreModificationResult>& second);

// The two objects are equal once each is read without its top-level "DmlTimeStamp" (a nested
// object's stamp still counts). Two empty handles are equal; an empty and a valid one are not.
bool EqualIgnoringTimeStamp(const Por::ConstUnit& first, const Por::ConstUnit& second);

// The lowest "DmlTimeStamp" a copy reads objects by (stores stamp what they write from 1 up).
inline constexpr int64_t LowestUsableStamp = 0;

// The highest "DmlTimeStamp" a relational core's store takes for one of its own, and the highest
// the stamp counter of every store issues, so that no store writes an object its readers pass
// over. The store issues stamps one after another from 1, so it never comes near 2^62; a row
// stamped above (another program's: the largest signed 64-bit value, or one just below it) would
// leave the counter no room, or almost none, and stop every later write into the core. Its
// stamp-ordered reads and the highest stamp its counter goes on from pass over such a row, and a
// copy writes the row again. A row another program stamps with this very value (or just below)
// is read as the store's own: the counter goes on from it, and a write needing a stamp past it
// fails and is named.
inline constexpr int64_t HighestUsableStamp = (int64_t{1} << 62) - 1;

// Whether the value is a usable "DmlTimeStamp" of a relational core's row: a whole number from
// LowestUsableStamp to HighestUsableStamp. An object without one (none, a negative one, one
// above HighestUsableStamp, or a value of another kind, which another program may put in a store's row)
// is not read by a copy's stamp-ordered reads.
bool IsUsableStamp(const Por::ConstUnit& stamp);

}  // namespace Dml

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

// Whether the value is a usable "DmlTimeStamp": a whole number of LowestUsableStamp or more.
// An object without one (none, a negative one, or a value of another kind, which another
// program may put in a store's row) is not read by a copy's stamp-ordered reads.
bool IsUsableStamp(const Por::ConstUnit& stamp);

}  // namespace Dml

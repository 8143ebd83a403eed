/*
 * Keeps whole objects in a map ordered by key identity and serves reads, counts and writes
 * straight from it. The store owns the map, and the transactions it begins hold only a reference
 * to the store, so it must outlive them. Writes and single reads find their entry by the identity
 * computed from a key or from the object itself. Counts and pattern reads walk the map and test
 * objects against a matcher made for the request; sorted reads collect the matches before
 * delivering, unsorted ones deliver during the walk.
 */
#include "dml/store/memory_object_store.h"

#include "dml/api/errors.h"
#include "dml/api/options_accessors.h"
#include "por/utilities/sorting_criterion.h"

#include <cstddef>
#include <map>
#include <vector>

namespace Dml {
namespace {

// Objects by key identity. The map order (Data1, Data2, Data3 as unsigned numbers, then the
// Data4 bytes) is the delivery order of unsorted reads and the tie order of sorted ones.
using MemoryObjects = std::map<Common::Guid, std::shared_ptr<Por::Unit>>;

// The members are public because the transactions work on them directly instead of going through
// methods of the store.
class MemoryObjectStore final : public ObjectStore {
public:
    explicit MemoryObjectStore(PatternFactory& patterns) : Patterns(patterns) {}
    Common::Error BeginTransaction(std::unique_ptr<ObjectStoreTransaction>& transaction) override;

    PatternFactory& Patterns;
    MemoryObjects Objects;
};

// Works on the store's map directly: every write is visible at once to every transaction.
class MemoryObjectStoreTransaction final : public IterableObjectStoreTransaction {
public:
    explicit MemoryObjectStoreTransaction(MemoryObjectStore& store) : Store(store) {}

    Common::Error CreateObject(const Por::Unit& object,
                               const std::shared_ptr<StoreModificationResult>& result) override;
    Common::Error UpdateObject(const Por::ConstUnit& key, const Por::Unit& patch,
                               const std::shared_ptr<StoreModificationResult>& result) override;
    Common::Error DeleteObject(const Por::ConstUnit& key,
                               const std::shared_ptr<StoreModificationResult>& result) override;
    Common::Error CountObjects(const ReportSpecification& specification,
                               ObjectConsumer& consumer) const override;
    Common::Error ReadObjects(const ReportSpecification& specification,
                              ObjectConsumer& consumer) const override;
    Common::Error ReadObject(const Por::ConstUnit& key, ObjectConsumer& consumer) const override;
    Common::Error Commit() override { return Common::Success; }
    // Nothing is staged, so a write made before this call stays in the map.
    Common::Error Rollback() override { return Common::Success; }

private:
    // Made anew for each request from the store's factory; ReadObjects passes its matcher on to
    // ReadSorted, so one read makes one.
    std::unique_ptr<ObjectPattern> MakeMatcher(const ReportSpecification& specification) const {
        return Store.Patterns.Create(specification.GetPatternView());
    }
    Common::Error ReadSorted(const ReportSpecification& specification, const ObjectPattern& matcher,
                             uint32_t offset, uint32_t limit, ObjectConsumer& consumer) const;

    MemoryObjectStore& Store;
};

class InMemoryObjectStoreType final : public ObjectStoreType {
public:
    // The table prefix is ignored: two stores made with the same prefix share nothing.
    std::unique_ptr<ObjectStore> CreateObjectStore(PatternFactory& patterns,
                                                   const std::string&) override {
        return std::make_unique<MemoryObjectStore>(patterns);
    }
};

Common::Error MemoryObjectStore::BeginTransaction(
    std::unique_ptr<ObjectStoreTransaction>& transaction) {
    transaction = std::make_unique<MemoryObjectStoreTransaction>(*this);
    return Common::Success;
}

Common::Error MemoryObjectStoreTransaction::CreateObject(
    const Por::Unit& object, const std::shared_ptr<StoreModificationResult>& result) {
    const Common::Guid identity = ComputeObjectKeyGuid(object);
    // A duplicate is refused before the observer is told anything, so it sees no images of a
    // create that did not happen.
    if (Store.Objects.count(identity))
        return MakeObjectAlreadyExistsError(COMMON_LINE_TAG, object);
    // An empty unit as the old image says there was no object before. It is reported ahead of the
    // insertion, so an exception from the observer leaves the map unchanged.
    if (result)
        result->OnOldImage(Por::Unit());
    Store.Objects.emplace(identity, std::make_shared<Por::Unit>(object));
    if (result)
        result->OnNewImage(object);
    return Common::Success;
}

Common::Error MemoryObjectStoreTransaction::UpdateObject(
    const Por::ConstUnit& key, const Por::Unit& patch,
    const std::shared_ptr<StoreModificationResult>& result) {
    const auto found = Store.Objects.find(ComputeKeyGuid(key));
    if (found == Store.Objects.end())
        return MakeObjectNotFoundError(COMMON_LINE_TAG, key);
    const Por::ConstUnit& stored = *found->second;
    const Por::Unit updated = stored.ApplyDiff(patch);
    // Computed from the patched object, since the patch may touch what the key is made from.
    const Common::Guid identity = ComputeObjectKeyGuid(updated);
    // A patch that moves the object onto the key of another stored object would make one of the
    // two vanish; it is refused before anything changes.
    if (identity != found->first && Store.Objects.count(identity))
        return MakeObjectAlreadyExistsError(COMMON_LINE_TAG, updated);
    // Must come before the erase, which invalidates found and the stored reference into its entry.
    if (result)
        result->OnOldImage(*found->second);
    // Map keys cannot be changed in place, so the entry is taken out and put in again, possibly
    // under another identity. Without the erase, an unchanged identity would make emplace do
    // nothing and the old object would stay.
    Store.Objects.erase(found);
    Store.Objects.emplace(identity, std::make_shared<Por::Unit>(updated));
    if (result)
        result->OnNewImage(updated);
    return Common::Success;
}

Common::Error MemoryObjectStoreTransaction::DeleteObject(
    const Por::ConstUnit& key, const std::shared_ptr<StoreModificationResult>& result) {
    const auto found = Store.Objects.find(ComputeKeyGuid(key));
    if (found == Store.Objects.end())
        return MakeObjectNotFoundError(COMMON_LINE_TAG, key);
    if (result)
        result->OnOldImage(*found->second);
    Store.Objects.erase(found);
    // The counterpart of the create: an empty new image says that no object is left.
    if (result)
        result->OnNewImage(Por::Unit());
    return Common::Success;
}

Common::Error MemoryObjectStoreTransaction::ReadObject(const Por::ConstUnit& key,
                                                       ObjectConsumer& consumer) const {
    // A missing key is no error here: the consumer is simply not called, and the batch operations
    // recognise an absent object by that.
    const auto found = Store.Objects.find(ComputeKeyGuid(key));
    if (found != Store.Objects.end())
        consumer.OnObject(*found->second);
    return Common::Success;
}

// Offset and limit play no part: with 7 matches and a limit of 5 the counter says 7. With no match
// a counter of 0 is still delivered.
Common::Error MemoryObjectStoreTransaction::CountObjects(const ReportSpecification& specification,
                                                         ObjectConsumer& consumer) const {
    const std::unique_ptr<ObjectPattern> matcher = MakeMatcher(specification);
    uint32_t count = 0;
    for (const auto& [identity, object] : Store.Objects)
        if (matcher->Matches(object->GetUnit()))
            ++count;
    Por::Unit counter =
        Query::SetCounterValue(Query::GetCounterObjectTemplate(specification.GetOptions()), count);
    consumer.OnObject(counter);
    return Common::Success;
}

Common::Error MemoryObjectStoreTransaction::ReadObjects(const ReportSpecification& specification,
                                                        ObjectConsumer& consumer) const {
    const std::unique_ptr<ObjectPattern> matcher = MakeMatcher(specification);
    uint32_t offset = specification.GetOffset();
    uint32_t limit = specification.GetLimit();
    // Also protects the countdown below, where decrementing an unsigned 0 would wrap round and
    // lift the limit.
    if (limit == 0)
        return Common::Success;
    // Sorting has to see every match before a page can be cut, so offset and limit are handed on
    // unapplied.
    if (specification.HasSortingOptions())
        return ReadSorted(specification, *matcher, offset, limit, consumer);
    for (const auto& [identity, object] : Store.Objects) {
        if (!matcher->Matches(object->GetUnit()))
            continue;
        // Only matching objects use up the offset. With matches A to E, offset 2 and limit 2, A
        // and B are skipped, C and D delivered, and the walk ends before E is tested.
        if (offset > 0) {
            --offset;
            continue;
        }
        // OnObject takes a non-const reference; a consumer that assigns to this local handle does
        // not replace the one in the map.
        Por::Unit handle = *object;
        consumer.OnObject(handle);
        if (--limit == 0)
            break;
    }
    return Common::Success;
}

Common::Error MemoryObjectStoreTransaction::ReadSorted(const ReportSpecification& specification,
                                                       const ObjectPattern& matcher,
                                                       uint32_t offset, uint32_t limit,
                                                       ObjectConsumer& consumer) const {
    // The options view is dereferenced without a check; the only caller comes here after
    // HasSortingOptions has answered true.
    const std::vector<Query::SortingCriterion> criteria =
        Query::GetSortingOptions(*specification.GetOptionsView());
    // Pointers to the stored handles, so that an insertion moves words, not handles.
    std::vector<const Por::Unit*> sorted;
    sorted.reserve(Store.Objects.size());
    for (const auto& [identity, object] : Store.Objects) {
        const Por::View::Unit& unit = object->GetUnit();
        if (!matcher.Matches(unit))
            continue;
        // Binary insertion at the upper bound: after every collected object that does not
        // compare above this one, so objects ranked equal keep their map order. The unit order
        // is no strict weak order, so the search is spelled out rather than left to a library
        // algorithm that may assume one.
        size_t low = 0;
        size_t high = sorted.size();
        // Inserting 3 into 1, 3, 3, 5: middle 2 holds an equal 3, so low becomes 3; middle 3 holds
        // 5, so high becomes 3. The new 3 goes in at index 3, behind its equals.
        while (low < high) {
            const size_t middle = low + (high - low) / 2;
            if (Por::Util::CompareUnitVectors(unit, sorted[middle]->GetUnit(), criteria) < 0)
                high = middle;
            else
                low = middle + 1;
        }
        sorted.insert(sorted.begin() + static_cast<std::ptrdiff_t>(low), object.get());
    }
    // An offset at or past the end delivers nothing. With 5 matches, offset 3 and limit 10,
    // indexes 3 and 4 are delivered. The pointers are used here while the consumer runs, so it
    // must not update or delete objects of this store.
    for (size_t i = offset; i < sorted.size() && limit > 0; ++i, --limit) {
        Por::Unit handle = *sorted[i];
        consumer.OnObject(handle);
    }
    return Common::Success;
}

}  // namespace

// The classes above are local to this source file, so other code can make them only through this
// function.
std::unique_ptr<ObjectStoreType> CreateInMemoryObjectStoreType() {
    return std::make_unique<InMemoryObjectStoreType>();
}

}  // namespace Dml

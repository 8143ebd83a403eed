#pragma once
// Dml::TracingTransaction wraps a store transaction and records every change the stores below
// report for its writes as one Dml::Message per object: a later update of an object merges into
// its pending message, which keeps its place; a change of "DmlTimeStamp" alone is no change.
// What the stores below do not report is not recorded. The messages are read out through the
// Async::SyncObjectReader base, in recording order, as often as wanted. Owns the wrapped
// transaction; used by one thread at a time, no lock. The transaction must outlive the result
// receivers it hands down, which live for one write.
#include "async/sync_object_reader.h"
#include "common/guid.h"
#include "dml/api/delegating_store.h"
#include "dml/api/view_spec.h"

#include <list>
#include <map>
#include <memory>

namespace Dml {

class TracingTransaction : public DelegatingObjectStoreTransaction,
                           public Async::SyncObjectReader<Message> {
public:
    explicit TracingTransaction(std::unique_ptr<ObjectStoreTransaction> transaction);

    // Each answers the wrapped transaction's result unchanged; the caller's receiver (may be
    // empty) hears every report before the tracker.
    Common::Error CreateObject(const Por::Unit& object,
                               const std::shared_ptr<StoreModificationResult>& result) override;
    Common::Error UpdateObject(const Por::ConstUnit& key, const Por::Unit& patch,
                               const std::shared_ptr<StoreModificationResult>& result) override;
    Common::Error DeleteObject(const Por::ConstUnit& key,
                               const std::shared_ptr<StoreModificationResult>& result) override;

    // An object left as stored is no change to trace.
    bool KeepsAsStored(const Por::ConstUnit& stored, const Por::ConstUnit& object) const override {
        return DelegateKeepsAsStored(stored, object);
    }

    void Read(Async::ObjectConsumer<Message>& consumer) override;

    // The recording steps the trackers take; the units are shared, not copied.
    void TraceCreated(const Por::Unit& after);
    void TraceDeleted(const Por::Unit& before);
    void TraceUpdated(const Por::Unit& before, const Por::Unit& after);

    class UpdateTracker;
    class DeleteTracker;

private:
    using Changes = std::list<Message>;
    // Declared so that destruction releases the map, the list, then (in the base) the wrapped
    // transaction. The map points at an object's pending message by its key identity.
    Changes Recorded;
    std::map<Common::Guid, Changes::iterator> Pending;
};

// Keeps the old image of a create or update and records what the new image says happened.
class TracingTransaction::UpdateTracker final : public StoreModificationResult {
public:
    explicit UpdateTracker(TracingTransaction& owner) : Owner(&owner) {}
    void OnOldImage(const Por::Unit& object) override;
    void OnNewImage(const Por::Unit& object) override;

private:
    TracingTransaction* Owner;
    Por::Unit Old;
};

// Records the old image of a delete as a deletion.
class TracingTransaction::DeleteTracker final : public NullStoreModificationResult {
public:
    explicit DeleteTracker(TracingTransaction& owner) : Owner(&owner) {}
    void OnOldImage(const Por::Unit& object) override;

private:
    TracingTransaction* Owner;
};

}  // namespace Dml

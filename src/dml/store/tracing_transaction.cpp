/*
 * Attaches a tracker to each create, update and delete on its way to the wrapped transaction, and
 * turns the images reported back into messages. The trackers pass those images to the Trace
 * functions, which append to Recorded and keep in Pending, by key identity, the message a later
 * update may still extend. Pending can hold list iterators because they stay valid while Recorded
 * grows.
 */
#include "dml/store/tracing_transaction.h"

#include "dml/api/object_key.h"
#include "dml/api/store_helpers.h"

namespace Dml {

namespace {

std::shared_ptr<const Por::View::Unit> SharedForm(const Por::Unit& unit) {
    return unit.ShareUnit();
}

}  // namespace

TracingTransaction::TracingTransaction(std::unique_ptr<ObjectStoreTransaction> transaction)
    : DelegatingObjectStoreTransaction(std::move(transaction)) {}

Common::Error TracingTransaction::CreateObject(
    const Por::Unit& object, const std::shared_ptr<StoreModificationResult>& result) {
    return DelegatingObjectStoreTransaction::CreateObject(
        object, CombineModificationResults(result, std::make_shared<UpdateTracker>(*this)));
}

Common::Error TracingTransaction::UpdateObject(
    const Por::ConstUnit& key, const Por::Unit& patch,
    const std::shared_ptr<StoreModificationResult>& result) {
    return DelegatingObjectStoreTransaction::UpdateObject(
        key, patch, CombineModificationResults(result, std::make_shared<UpdateTracker>(*this)));
}

Common::Error TracingTransaction::DeleteObject(
    const Por::ConstUnit& key, const std::shared_ptr<StoreModificationResult>& result) {
    return DelegatingObjectStoreTransaction::DeleteObject(
        key, CombineModificationResults(result, std::make_shared<DeleteTracker>(*this)));
}

void TracingTransaction::Read(Async::ObjectConsumer<Message>& consumer) {
    for (const Message& message : Recorded) {
        if (consumer.Consume(message))
            return;
    }
}

// Before stays null when later updates merge in, so creating A and then updating it to B reads out
// as one creation of B.
void TracingTransaction::TraceCreated(const Por::Unit& after) {
    const auto position = Recorded.insert(Recorded.end(), Message{nullptr, SharedForm(after)});
    Pending.insert_or_assign(ComputeObjectKeyGuid(after), position);
}

// A deletion is a message of its own, and earlier ones for the object stay in Recorded. Erasing
// the Pending entry keeps a later change from merging into a message that stands before the
// deletion.
void TracingTransaction::TraceDeleted(const Por::Unit& before) {
    Recorded.push_back(Message{SharedForm(before), nullptr});
    Pending.erase(ComputeObjectKeyGuid(before));
}

void TracingTransaction::TraceUpdated(const Por::Unit& before, const Por::Unit& after) {
    if (EqualIgnoringTimeStamp(before, after))
        return;
    // Updates from A to B and then from B to C end as one message from A to C.
    const Common::Guid identity = ComputeObjectKeyGuid(before);
    const auto pending = Pending.find(identity);
    if (pending != Pending.end()) {
        // The pending message keeps its place and its image from before the first change.
        pending->second->After = SharedForm(after);
        return;
    }
    const auto position =
        Recorded.insert(Recorded.end(), Message{SharedForm(before), SharedForm(after)});
    Pending.emplace(identity, position);
}

void TracingTransaction::UpdateTracker::OnOldImage(const Por::Unit& object) {
    // A deep copy: the store may go on changing the unit it reported.
    Old = Por::Unit(static_cast<const Por::ConstUnit&>(object));
}

void TracingTransaction::UpdateTracker::OnNewImage(const Por::Unit& object) {
    // An invalid unit counts as no image, and with neither image nothing is recorded. The old
    // image must arrive first, or an update would be recorded as a creation.
    const bool hasNew = object.IsValid();
    const bool hasOld = Old.IsValid();
    if (hasNew && hasOld)
        Owner->TraceUpdated(Old, object);
    else if (hasNew)
        Owner->TraceCreated(object);
    else if (hasOld)
        Owner->TraceDeleted(Old);
}

void TracingTransaction::DeleteTracker::OnOldImage(const Por::Unit& object) {
    Owner->TraceDeleted(object);
}

}  // namespace Dml

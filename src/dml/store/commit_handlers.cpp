/*
 * Replays a transaction's recorded messages, passes the two commit phases to borrowed actions, and
 * recognises updates that touch only the time stamp.
 */
#include "dml/store/commit_handlers.h"

#include "dml/api/object_key.h"
#include "por/diff/diff_builder.h"
#include "por/utilities/property_trait_utils.h"

namespace Dml {

bool MessageRetranslator::Consume(const Message& message) {
    Messages.push_back(message);
    return false;
}

// The consumer must not be this same retranslator: its Consume would extend the list being walked,
// and the loop would never end.
void MessageRetranslator::Read(Async::ObjectConsumer<Message>& consumer) {
    for (const Message& message : Messages) {
        if (consumer.Consume(message))
            return;
    }
}

void ConsumeMessage(Async::ObjectConsumer<Message>& consumer,
                    Async::SyncObjectReader<Message>& reader) {
    reader.Read(consumer);
}

std::shared_ptr<Async::Job> CompositeCommitHandler::PreCommit(
    Async::SyncObjectReader<Message>& messages, ObjectStoreTransaction& transaction,
    Async::ActionHandler& handler) {
    // The action's job, or its empty pointer, passes through unchanged.
    return Pre->Perform(messages, transaction, handler);
}

std::shared_ptr<Async::Job> CompositeCommitHandler::PostCommit(
    Async::SyncObjectReader<Message>& messages, Async::ActionHandler& handler) {
    return Post->Perform(messages, handler);
}

bool IsTimeStampOnlyDiff(const Por::ConstUnit& update) {
    const std::shared_ptr<const Por::View::Unit> unit = update.ShareUnit();
    if (!unit)
        return false;
    // Tested first, since the test below demands a stamp property.
    if (Por::Util::IsEmptyDiff(*unit))
        return true;
    // A stamp plus one other property fails the single-property test; a lone property of another
    // name fails the last.
    return Por::Util::HasSingleTrait(*unit) && Por::Util::HasProperties(*unit) &&
           Por::Util::HasSingleProperty(*unit) &&
           Por::Util::HasProperty(*unit, KeyNames::DmlTimeStamp);
}

}  // namespace Dml

#pragma once
// How the changes of a committed store transaction travel on: Dml::MessageRetranslator buffers
// messages and reads them out again (any number of times); Dml::ConsumeMessage reads a reader
// into a consumer; a Dml::CommitHandler runs around the store's commit, and
// Dml::CompositeCommitHandler joins one pre-commit and one post-commit action it does not own.
// Dml::IsTimeStampOnlyDiff tells an update that would change nothing but "DmlTimeStamp". Nothing
// here locks: a retranslator is filled and read by one thread at a time; the composite handler
// keeps only its two pointers and may be called from any thread.
#include "async/job.h"
#include "async/sync_object_reader.h"
#include "dml/api/object_store.h"
#include "dml/api/view_spec.h"

#include <list>
#include <memory>

namespace Dml {

class MessageRetranslator final : public Async::ObjectConsumer<Message>,
                                  public Async::SyncObjectReader<Message> {
public:
    // Keeps a copy (sharing both units) and never asks to stop.
    bool Consume(const Message& message) override;
    // Every message kept, in order, until the consumer answers true; the list stays as it is.
    void Read(Async::ObjectConsumer<Message>& consumer) override;

private:
    std::list<Message> Messages;
};

// Reads every message of the reader into the consumer (until the consumer asks to stop).
void ConsumeMessage(Async::ObjectConsumer<Message>& consumer,
                    Async::SyncObjectReader<Message>& reader);

// Runs before and after the commit of a store transaction with the messages it recorded. Each
// answers the job that carries the work on, or an empty pointer when it completed at once.
class CommitHandler : public Common::NonCopyable {
public:
    virtual ~CommitHandler() = default;
    virtual std::shared_ptr<Async::Job> PreCommit(Async::SyncObjectReader<Message>& messages,
                                                  ObjectStoreTransaction& transaction,
                                                  Async::ActionHandler& handler) = 0;
    virtual std::shared_ptr<Async::Job> PostCommit(Async::SyncObjectReader<Message>& messages,
                                                   Async::ActionHandler& handler) = 0;
};

class PreCommitAction : public Common::NonCopyable {
public:
    virtual ~PreCommitAction() = default;
    virtual std::shared_ptr<Async::Job> Perform(Async::SyncObjectReader<Message>& messages,
                                                ObjectStoreTransaction& transaction,
                                                Async::ActionHandler& handler) = 0;
};

class PostCommitAction : public Common::NonCopyable {
public:
    virtual ~PostCommitAction() = default;
    virtual std::shared_ptr<Async::Job> Perform(Async::SyncObjectReader<Message>& messages,
                                                Async::ActionHandler& handler) = 0;
};

// Hands PreCommit to the pre-commit action and PostCommit to the post-commit action; both are
// borrowed and must outlive the handler.
class CompositeCommitHandler final : public CommitHandler {
public:
    CompositeCommitHandler(PreCommitAction& preCommit, PostCommitAction& postCommit)
        : Pre(&preCommit), Post(&postCommit) {}

    std::shared_ptr<Async::Job> PreCommit(Async::SyncObjectReader<Message>& messages,
                                          ObjectStoreTransaction& transaction,
                                          Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> PostCommit(Async::SyncObjectReader<Message>& messages,
                                           Async::ActionHandler& handler) override;

private:
    PreCommitAction* Pre;
    PostCommitAction* Post;
};

// True for a diff marked "EmptyDiff", and for one whose only trait is its marker and whose only
// property is "DmlTimeStamp"; false for an empty handle and anything else.
bool IsTimeStampOnlyDiff(const Por::ConstUnit& update);

}  // namespace Dml

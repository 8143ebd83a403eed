/*
 * Wraps the transactions a store begins so that committing one runs a commit handler's stages
 * around the store's own commit. DecoratingDataStore passes a begun transaction to the factory,
 * which builds a CoreTransaction over the factory's one CommitHandler. RunStage makes each
 * asynchronous handler stage a blocking call.
 */
#include "dml/server/core/core_transaction.h"

#include "async/waiting_handler.h"
#include "dml/store/tracing_transaction.h"

#include <utility>

namespace Dml {

namespace {

// Runs one stage and waits for its completion on the calling thread.
template <typename Stage>
Common::Error RunStage(Stage stage) {
    Async::WaitingHandler waiting(0);
    // The local keeps the job alive until Wait has returned; the handler, declared first, is
    // destroyed after it.
    std::shared_ptr<Async::Job> job = stage(waiting);
    return waiting.Wait(nullptr);
}

class CoreTransaction final : public TracingTransaction {
public:
    CoreTransaction(std::unique_ptr<ObjectStoreTransaction> inner, CommitHandler& handler)
        : TracingTransaction(std::move(inner)), Handler(handler) {}

    Common::Error Commit() override {
        // Pre-commit reads the changes as they stand now; writes it makes still join the
        // transaction and reach the post-commit stage.
        MessageRetranslator snapshot;
        ConsumeMessage(snapshot, *this);
        const Common::Error pre = RunStage([&](Async::ActionHandler& handler) {
            return Handler.PreCommit(snapshot, *this, handler);
        });
        if (!pre.IsSuccess())
            return pre;
        // The qualified name reaches the base's commit; an unqualified call would re-enter this
        // override.
        const Common::Error committed = TracingTransaction::Commit();
        if (!committed.IsSuccess())
            return committed;
        // The store has already committed here, so a post-commit error reaches the caller although
        // the changes stand.
        return RunStage([&](Async::ActionHandler& handler) {
            return Handler.PostCommit(*this, handler);
        });
    }

private:
    CommitHandler& Handler;
};

}  // namespace

CoreTransactionFactory::CoreTransactionFactory(Por::Construction::UnitFactory&,
                                               CommitHandler& handler)
    : Handler(handler) {}

std::unique_ptr<ObjectStoreTransaction> CoreTransactionFactory::WrapTransaction(
    std::unique_ptr<ObjectStoreTransaction> transaction) {
    return std::make_unique<CoreTransaction>(std::move(transaction), Handler);
}

DecoratingDataStore::DecoratingDataStore(ObjectStore& store, DecoratingTransactionFactory& factory)
    : Store(store), Factory(factory) {}

Common::Error DecoratingDataStore::BeginTransaction(
    std::unique_ptr<ObjectStoreTransaction>& transaction) {
    const Common::Error begun = Store.BeginTransaction(transaction);
    // On failure the caller's slot stays as the store left it, unwrapped.
    if (!begun.IsSuccess())
        return begun;
    transaction = Factory.WrapTransaction(std::move(transaction));
    return Common::Success;
}

}  // namespace Dml

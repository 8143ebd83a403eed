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
    std::shared_ptr<Async::Job> job = stage(waiting);
    return waiting.Wait(nullptr);
}

class CoreTransaction final : public TracingTransaction {
public:
    CoreTransaction(std::unique_ptr<ObjectStoreTransaction> inner, CommitHandler& handler)
        : TracingTransaction(std::move(inner)), m_handler(handler) {}

    Common::Error Commit() override {
        // Pre-commit reads the changes as they stand now; writes it makes still join the
        // transaction and reach the post-commit stage.
        MessageRetranslator snapshot;
        ConsumeMessage(snapshot, *this);
        const Common::Error pre = RunStage([&](Async::ActionHandler& handler) {
            return m_handler.PreCommit(snapshot, *this, handler);
        });
        if (!pre.IsSuccess())
            return pre;
        const Common::Error committed = TracingTransaction::Commit();
        if (!committed.IsSuccess())
            return committed;
        return RunStage([&](Async::ActionHandler& handler) {
            return m_handler.PostCommit(*this, handler);
        });
    }

private:
    CommitHandler& m_handler;
};

}  // namespace

CoreTransactionFactory::CoreTransactionFactory(Por::Construction::UnitFactory&,
                                               CommitHandler& handler)
    : m_handler(handler) {}

std::unique_ptr<ObjectStoreTransaction> CoreTransactionFactory::WrapTransaction(
    std::unique_ptr<ObjectStoreTransaction> transaction) {
    return std::make_unique<CoreTransaction>(std::move(transaction), m_handler);
}

DecoratingDataStore::DecoratingDataStore(ObjectStore& store, DecoratingTransactionFactory& factory)
    : m_store(store), m_factory(factory) {}

Common::Error DecoratingDataStore::BeginTransaction(
    std::unique_ptr<ObjectStoreTransaction>& transaction) {
    const Common::Error begun = m_store.BeginTransaction(transaction);
    if (!begun.IsSuccess())
        return begun;
    transaction = m_factory.WrapTransaction(std::move(transaction));
    return Common::Success;
}

}  // namespace Dml

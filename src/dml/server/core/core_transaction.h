#pragma once
// Core transactions: the store under a core's storage is wrapped in a DecoratingDataStore whose
// transactions record their changes and commit in three stages: the commit handler's pre-commit
// (with a copy of the changes so far, the transaction still open), the store's commit, and the
// post-commit with every recorded change, which publishes them. A failing stage ends the commit
// with its error, so a failed store commit publishes nothing. Commit blocks its thread until the
// stages complete; the store and the commit handler must outlive the decorators.
#include "dml/api/object_store.h"
#include "dml/store/commit_handlers.h"
#include "por/unit/unit_factory.h"

#include <memory>

namespace Dml {

class DecoratingTransactionFactory : public Common::NonCopyable {
public:
    virtual ~DecoratingTransactionFactory() = default;
    virtual std::unique_ptr<ObjectStoreTransaction> WrapTransaction(
        std::unique_ptr<ObjectStoreTransaction> transaction) = 0;
};

class CoreTransactionFactory : public DecoratingTransactionFactory {
public:
    CoreTransactionFactory(Por::Construction::UnitFactory& factory, CommitHandler& handler);
    std::unique_ptr<ObjectStoreTransaction> WrapTransaction(
        std::unique_ptr<ObjectStoreTransaction> transaction) override;

private:
    CommitHandler& Handler;
};

class DecoratingDataStore : public ObjectStore {
public:
    DecoratingDataStore(ObjectStore& store, DecoratingTransactionFactory& factory);
    // The wrapped store's failure unchanged, the factory untouched.
    Common::Error BeginTransaction(std::unique_ptr<ObjectStoreTransaction>& transaction) override;
    // The wrapped store's: its transactions read what the wrapped store's read.
    std::vector<Common::String> ReachingClasses() const override {
        return Store.ReachingClasses();
    }

private:
    ObjectStore& Store;
    DecoratingTransactionFactory& Factory;
};

}  // namespace Dml

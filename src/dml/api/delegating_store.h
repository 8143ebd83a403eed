#pragma once
// The bases of decorating stores: BaseDecoratingObjectStore owns the store it decorates and wraps
// every transaction that store begins; DelegatingObjectStoreTransaction owns the transaction it
// wraps and forwards every operation to it, so a decorator overrides only what it changes;
// DelegatingObjectIterator does the same for an iterator. Nothing here locks: a store may begin
// transactions on several threads when the decorated store allows it; a transaction and its
// iterators are used by one thread at a time.
#include "dml/api/object_store.h"

#include <memory>

namespace Dml {

class BaseDecoratingObjectStore : public ObjectStore {
public:
    // Takes ownership of the decorated store (never null); destroying the decorator destroys it.
    explicit BaseDecoratingObjectStore(std::unique_ptr<ObjectStore> decorated);

    // Begins a transaction of the decorated store and hands the caller this decorator's wrapper
    // of it. A failure of the decorated store comes back unchanged and leaves the caller's
    // holder as it was.
    Common::Error BeginTransaction(std::unique_ptr<ObjectStoreTransaction>& transaction) final;
    // The decorated store's: a decorator's reads reach what the decorated store's reach.
    std::vector<Common::String> ReachingClasses() const final {
        return Decorated->ReachingClasses();
    }

protected:
    // Takes ownership of a transaction of the decorated store; answers the transaction that
    // wraps it.
    virtual std::unique_ptr<ObjectStoreTransaction> WrapTransaction(
        std::unique_ptr<ObjectStoreTransaction> transaction) = 0;

private:
    std::unique_ptr<ObjectStore> Owned;
    ObjectStore* Decorated;  // the owned store, through which every call goes
};

// Forwards each operation with its arguments unchanged to the owned inner transaction and
// answers its result; destroying it destroys the inner transaction.
class DelegatingObjectStoreTransaction : public ObjectStoreTransaction {
public:
    // Takes ownership of the inner transaction (never null).
    explicit DelegatingObjectStoreTransaction(std::unique_ptr<ObjectStoreTransaction>&& delegate);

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
    Common::Error Iterate(const ReportSpecification& specification,
                          std::unique_ptr<ObjectIterator>& iterator) const override;
    Common::Error ReadObject(const Por::ConstUnit& key, ObjectConsumer& consumer) const override;
    Common::Error Commit() override;
    Common::Error Rollback() override;
    void ExpectWholeRollback() override { Delegate->ExpectWholeRollback(); }
    Common::Error ExpectWrites() override { return Delegate->ExpectWrites(); }
    void ReadAhead(const std::vector<Por::ConstUnit>& objects) override {
        Delegate->ReadAhead(objects);
    }
    Common::Error LeaveAsStored(const Por::ConstUnit& key, bool& held) override {
        return Delegate->LeaveAsStored(key, held);
    }

    // For decorators that change nothing of what is written but the stamp and its tracing.
    bool DelegateKeepsAsStored(const Por::ConstUnit& stored, const Por::ConstUnit& object) const {
        return Delegate->KeepsAsStored(stored, object);
    }

    ObjectStoreTransaction& GetDelegate() { return *Delegate; }
    const ObjectStoreTransaction& GetDelegate() const { return *Delegate; }

private:
    std::unique_ptr<ObjectStoreTransaction> Delegate;
};

// Forwards to the owned inner iterator; destroying it destroys the inner one.
class DelegatingObjectIterator : public ObjectIterator {
public:
    // Takes ownership of the inner iterator (never null).
    explicit DelegatingObjectIterator(std::unique_ptr<ObjectIterator>&& delegate);

    bool IsValid() const override { return Delegate->IsValid(); }
    Por::Unit GetCurrent() const override { return Delegate->GetCurrent(); }
    Common::Error MoveNext() override { return Delegate->MoveNext(); }

protected:
    ObjectIterator& GetDelegate() const { return *Delegate; }

private:
    std::unique_ptr<ObjectIterator> Delegate;
};

}  // namespace Dml

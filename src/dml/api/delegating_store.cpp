/*
 * Wrapping starts in BeginTransaction, which has the decorated store begin a transaction and
 * passes it to the derived class's WrapTransaction. The wrapper built on
 * DelegatingObjectStoreTransaction then sends each call to the transaction it owns and hands back
 * that one's error value. The constructors refuse a null pointer by throwing, so the forwarding
 * calls dereference without a test.
 */
#include "dml/api/delegating_store.h"

#include "dml/api/errors.h"

namespace Dml {

// Decorated is read from Owned, which works because the class declares Owned first; swapping the
// two members would read an unconstructed pointer.
BaseDecoratingObjectStore::BaseDecoratingObjectStore(std::unique_ptr<ObjectStore> decorated)
    : Owned(std::move(decorated)), Decorated(Owned.get()) {
    if (!Decorated)
        throw MakeNullPointerError(COMMON_LINE_TAG);
}

Common::Error BaseDecoratingObjectStore::BeginTransaction(
    std::unique_ptr<ObjectStoreTransaction>& transaction) {
    // A local holder, so that a failing store cannot touch the caller's transaction.
    std::unique_ptr<ObjectStoreTransaction> inner;
    Common::Error error = Decorated->BeginTransaction(inner);
    if (error.GetCode() != 0)
        return error;
    // A store that reports success but fills nothing becomes an error here, so WrapTransaction
    // never receives null.
    if (!inner)
        return MakeNullPointerError(COMMON_LINE_TAG);
    // The caller's holder is assigned only after wrapping returns, so an exception from
    // WrapTransaction leaves it untouched.
    transaction = WrapTransaction(std::move(inner));
    return Common::Success;
}

DelegatingObjectStoreTransaction::DelegatingObjectStoreTransaction(
    std::unique_ptr<ObjectStoreTransaction>&& delegate)
    : Delegate(std::move(delegate)) {
    // The member is tested, not the parameter, which the move has already emptied.
    if (!Delegate)
        throw MakeNullPointerError(COMMON_LINE_TAG);
}

Common::Error DelegatingObjectStoreTransaction::CreateObject(
    const Por::Unit& object, const std::shared_ptr<StoreModificationResult>& result) {
    return Delegate->CreateObject(object, result);
}

Common::Error DelegatingObjectStoreTransaction::UpdateObject(
    const Por::ConstUnit& key, const Por::Unit& patch,
    const std::shared_ptr<StoreModificationResult>& result) {
    return Delegate->UpdateObject(key, patch, result);
}

Common::Error DelegatingObjectStoreTransaction::DeleteObject(
    const Por::ConstUnit& key, const std::shared_ptr<StoreModificationResult>& result) {
    return Delegate->DeleteObject(key, result);
}

Common::Error DelegatingObjectStoreTransaction::CountObjects(
    const ReportSpecification& specification, ObjectConsumer& consumer) const {
    return Delegate->CountObjects(specification, consumer);
}

Common::Error DelegatingObjectStoreTransaction::ReadObjects(
    const ReportSpecification& specification, ObjectConsumer& consumer) const {
    return Delegate->ReadObjects(specification, consumer);
}

// The reading methods forward separately, so overriding ReadObjects alone does not change what
// Iterate yields.
Common::Error DelegatingObjectStoreTransaction::Iterate(
    const ReportSpecification& specification, std::unique_ptr<ObjectIterator>& iterator) const {
    return Delegate->Iterate(specification, iterator);
}

Common::Error DelegatingObjectStoreTransaction::ReadObject(const Por::ConstUnit& key,
                                                           ObjectConsumer& consumer) const {
    return Delegate->ReadObject(key, consumer);
}

Common::Error DelegatingObjectStoreTransaction::Commit() { return Delegate->Commit(); }

Common::Error DelegatingObjectStoreTransaction::Rollback() { return Delegate->Rollback(); }

DelegatingObjectIterator::DelegatingObjectIterator(std::unique_ptr<ObjectIterator>&& delegate)
    : Delegate(std::move(delegate)) {
    if (!Delegate)
        throw MakeNullPointerError(COMMON_LINE_TAG);
}

}  // namespace Dml

/*
 * Puts a Common::ImpersonationRemover around calls into a decorated store. WrapTransaction gives
 * each transaction a wrapper whose overrides open the scope and then call the base class, which
 * forwards to the wrapped transaction. The wrapper keeps no state between calls, so the scope is
 * entered and left anew for each operation.
 */
#include "dml/store/service_context_store.h"

#include "common/thread.h"

namespace Dml {

ServiceContextObjectStore::ServiceContextObjectStore(std::unique_ptr<ObjectStore> decorated)
    : BaseDecoratingObjectStore(std::move(decorated)) {}

std::unique_ptr<ObjectStoreTransaction> ServiceContextObjectStore::WrapTransaction(
    std::unique_ptr<ObjectStoreTransaction> transaction) {
    return std::make_unique<ServiceContextTransaction>(std::move(transaction));
}

ServiceContextTransaction::ServiceContextTransaction(
    std::unique_ptr<ObjectStoreTransaction> transaction)
    : DelegatingObjectStoreTransaction(std::move(transaction)) {}

Common::Error ServiceContextTransaction::CreateObject(
    const Por::Unit& object, const std::shared_ptr<StoreModificationResult>& result) {
    // The scope needs a name: an unnamed temporary would end at its semicolon, before the call. As
    // a local it lasts until the forwarded call has returned or thrown.
    const Common::ImpersonationRemover scope;
    return DelegatingObjectStoreTransaction::CreateObject(object, result);
}

Common::Error ServiceContextTransaction::UpdateObject(
    const Por::ConstUnit& key, const Por::Unit& patch,
    const std::shared_ptr<StoreModificationResult>& result) {
    const Common::ImpersonationRemover scope;
    return DelegatingObjectStoreTransaction::UpdateObject(key, patch, result);
}

Common::Error ServiceContextTransaction::DeleteObject(
    const Por::ConstUnit& key, const std::shared_ptr<StoreModificationResult>& result) {
    const Common::ImpersonationRemover scope;
    return DelegatingObjectStoreTransaction::DeleteObject(key, result);
}

Common::Error ServiceContextTransaction::CountObjects(const ReportSpecification& specification,
                                                      ObjectConsumer& consumer) const {
    // Callbacks the store makes to the consumer during this call also run inside the scope, so
    // consumer code must not count on the caller's identity there.
    const Common::ImpersonationRemover scope;
    return DelegatingObjectStoreTransaction::CountObjects(specification, consumer);
}

Common::Error ServiceContextTransaction::ReadObjects(const ReportSpecification& specification,
                                                     ObjectConsumer& consumer) const {
    const Common::ImpersonationRemover scope;
    return DelegatingObjectStoreTransaction::ReadObjects(specification, consumer);
}

Common::Error ServiceContextTransaction::ReadObject(const Por::ConstUnit& key,
                                                    ObjectConsumer& consumer) const {
    const Common::ImpersonationRemover scope;
    return DelegatingObjectStoreTransaction::ReadObject(key, consumer);
}

Common::Error ServiceContextTransaction::Commit() {
    // Commit needs the scope as much as the writes do, because a database such as SQLite works on
    // its files at this point too.
    const Common::ImpersonationRemover scope;
    return DelegatingObjectStoreTransaction::Commit();
}

}  // namespace Dml

/*
 * Hands out stateless transactions whose operations all return success. Control runs from the
 * factory function to the store type, to a store and then to a transaction, where only
 * CreateObject has an effect, a call to the modification result. No order of calls is enforced: an
 * operation after Commit or Rollback behaves as one before it.
 */
#include "dml/store/pass_through_object_store.h"

namespace Dml {

std::unique_ptr<ObjectStore> PassThroughObjectStoreType::CreateObjectStore(PatternFactory&,
                                                                           const std::string&) {
    return std::make_unique<PassThroughObjectStore>();
}

Common::Error PassThroughObjectStore::BeginTransaction(
    std::unique_ptr<ObjectStoreTransaction>& transaction) {
    transaction = std::make_unique<Transaction>();
    return Common::Success;
}

Common::Error PassThroughObjectStore::Transaction::CreateObject(
    const Por::Unit& object, const std::shared_ptr<StoreModificationResult>& result) {
    // The report goes out here and not at Commit, so a later Rollback does not take it back.
    // Without a result the creation leaves no trace.
    if (result) {
        result->OnOldImage(Por::Unit());
        result->OnNewImage(object);
    }
    return Common::Success;
}

Common::Error PassThroughObjectStore::Transaction::UpdateObject(
    const Por::ConstUnit&, const Por::Unit&, const std::shared_ptr<StoreModificationResult>&) {
    return Common::Success;
}

Common::Error PassThroughObjectStore::Transaction::DeleteObject(
    const Por::ConstUnit&, const std::shared_ptr<StoreModificationResult>&) {
    return Common::Success;
}

Common::Error PassThroughObjectStore::Transaction::CountObjects(const ReportSpecification&,
                                                                ObjectConsumer&) const {
    // The consumer is not called, not even with a zero, so a caller must read silence as nothing
    // counted.
    return Common::Success;
}

Common::Error PassThroughObjectStore::Transaction::ReadObjects(const ReportSpecification&,
                                                               ObjectConsumer&) const {
    return Common::Success;
}

Common::Error PassThroughObjectStore::Transaction::ReadObject(const Por::ConstUnit&,
                                                              ObjectConsumer&) const {
    return Common::Success;
}

Common::Error PassThroughObjectStore::Transaction::Commit() { return Common::Success; }

Common::Error PassThroughObjectStore::Transaction::Rollback() { return Common::Success; }

std::unique_ptr<ObjectStoreType> CreatePassThroughObjectStoreType() {
    return std::make_unique<PassThroughObjectStoreType>();
}

}  // namespace Dml

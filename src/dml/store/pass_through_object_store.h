#pragma once
// The store of the "message-queue" protocol: it keeps nothing. A creation is only reported to the
// modification result (no old image, the object as the new one), which is how the layers above
// publish it; every other operation succeeds without effect and reads deliver nothing. Stores and
// transactions have no state: any number of threads may use them at once.
#include "dml/api/object_store.h"

#include <memory>

namespace Dml {

class PassThroughObjectStoreType final : public ObjectStoreType {
public:
    // Uses neither the factory nor the prefix; cannot fail.
    std::unique_ptr<ObjectStore> CreateObjectStore(PatternFactory& patterns,
                                                   const std::string& tablePrefix) override;
};

class PassThroughObjectStore final : public ObjectStore {
public:
    class Transaction;
    Common::Error BeginTransaction(std::unique_ptr<ObjectStoreTransaction>& transaction) override;
};

class PassThroughObjectStore::Transaction final : public IterableObjectStoreTransaction {
public:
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
    Common::Error ReadObject(const Por::ConstUnit& key, ObjectConsumer& consumer) const override;
    Common::Error Commit() override;
    Common::Error Rollback() override;
};

std::unique_ptr<ObjectStoreType> CreatePassThroughObjectStoreType();

}  // namespace Dml

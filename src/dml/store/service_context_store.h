#pragma once
// The innermost decorator of every core's store: each operation of its transactions but Iterate
// and Rollback runs inside a Common::ImpersonationRemover scope, so the store below works under
// the service's own identity rather than a caller's. It changes no argument, result or error.
// Owns the decorated store; no lock of its own (see Dml::BaseDecoratingObjectStore).
#include "dml/api/delegating_store.h"

#include <memory>

namespace Dml {

class ServiceContextObjectStore final : public BaseDecoratingObjectStore {
public:
    explicit ServiceContextObjectStore(std::unique_ptr<ObjectStore> decorated);

protected:
    std::unique_ptr<ObjectStoreTransaction> WrapTransaction(
        std::unique_ptr<ObjectStoreTransaction> transaction) override;
};

class ServiceContextTransaction final : public DelegatingObjectStoreTransaction {
public:
    explicit ServiceContextTransaction(std::unique_ptr<ObjectStoreTransaction> transaction);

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
    bool KeepsAsStored(const Por::ConstUnit& stored, const Por::ConstUnit& object) const override {
        return DelegateKeepsAsStored(stored, object);
    }
};

}  // namespace Dml

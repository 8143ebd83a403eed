#pragma once
// The two read-side decorators of a core's store. Dml::ConstraintsRelaxingObjectStore removes the
// traits of its relaxation list ("Or", "IncludedInArray") from the pattern of every count and
// read, so the stores below need not evaluate them, and passes on only the objects that match the
// request's full pattern (a count stays that of the wider result; a limit applies below, so fewer
// objects may come up). Dml::MaskingObjectStore cuts every object of a count, read or iteration
// down to the request's "Mask" option, keeping the object's key. Writes, ReadObject, Commit and
// Rollback pass both unchanged. Each owns the store it decorates; the relaxation list is
// read-only after construction, so both serve transactions on several threads; no lock.
#include "dml/api/delegating_store.h"
#include "dml/api/object_key.h"
#include "por/unit/title.h"

#include <memory>
#include <vector>

namespace Dml {

class ConstraintsRelaxingObjectStore final : public BaseDecoratingObjectStore {
public:
    using RelaxationList = std::vector<Por::Title>;

    // Copies the list of trait names to take out of patterns.
    ConstraintsRelaxingObjectStore(std::unique_ptr<ObjectStore> decorated,
                                   const RelaxationList& relaxations);

protected:
    std::unique_ptr<ObjectStoreTransaction> WrapTransaction(
        std::unique_ptr<ObjectStoreTransaction> transaction) override;

private:
    RelaxationList Relaxations;
};

// Borrows its store's relaxation list: the store outlives the transaction.
class ConstraintsRelaxingStoreTransaction final : public DelegatingObjectStoreTransaction {
public:
    ConstraintsRelaxingStoreTransaction(
        std::unique_ptr<ObjectStoreTransaction> transaction,
        const ConstraintsRelaxingObjectStore::RelaxationList& relaxations);

    Common::Error CountObjects(const ReportSpecification& specification,
                               ObjectConsumer& consumer) const override;
    Common::Error ReadObjects(const ReportSpecification& specification,
                              ObjectConsumer& consumer) const override;
    // Writes and ReadObject pass unchanged: what the store below keeps decides.
    bool KeepsAsStored(const Por::ConstUnit& stored, const Por::ConstUnit& object) const override {
        return DelegateKeepsAsStored(stored, object);
    }

    // Passes on the objects that match the request's own pattern (held as a deep copy).
    class FilteringConsumer final : public ObjectConsumer {
    public:
        FilteringConsumer(const Por::ConstUnit& pattern, ObjectConsumer& inner);
        void OnObject(Por::Unit& object) override;
        void OnBuiltObject(Por::Unit& object) override;

    private:
        Por::Unit Pattern;
        ObjectConsumer& Inner;
    };

private:
    const ConstraintsRelaxingObjectStore::RelaxationList* Relaxations;
};

class MaskingObjectStore final : public BaseDecoratingObjectStore {
public:
    explicit MaskingObjectStore(std::unique_ptr<ObjectStore> decorated);

protected:
    std::unique_ptr<ObjectStoreTransaction> WrapTransaction(
        std::unique_ptr<ObjectStoreTransaction> transaction) override;
};

// The mask of the request's "Mask" option (keeping object keys); empty when there is none.
std::shared_ptr<KeyAttentiveMask> MakeRequestMask(const ReportSpecification& specification);

}  // namespace Dml

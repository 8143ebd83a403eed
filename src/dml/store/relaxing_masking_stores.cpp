/*
 * Wraps the transactions of a decorated store so that count and read requests, or their results,
 * are changed on the way through. The relaxing transaction sends down a simpler pattern and puts a
 * filter with the full pattern between the store and the caller's consumer. The masking
 * transaction sends the request down unchanged and puts a consumer or iterator in between that
 * applies the request's mask to each object. Both leave the wrapper out when the request gives it
 * nothing to do.
 */
#include "dml/store/relaxing_masking_stores.h"

#include "dml/api/options_accessors.h"
#include "dml/api/report_specification.h"

namespace Dml {

// ---- relaxing ----------------------------------------------------------------------------------

namespace {

// The relaxed request keeps the objects the caller excluded: the stores below must still leave
// them out.
std::pair<ReportSpecification, uint32_t> Relax(
    const ReportSpecification& specification,
    const ConstraintsRelaxingObjectStore::RelaxationList& relaxations) {
    // The second member tells whether the pattern was changed: ReadObjects takes 0 to mean that
    // the request can go down as it came.
    std::pair<ReportSpecification, uint32_t> relaxed =
        RelaxReportSpecification(specification, relaxations);
    if (specification.HasExcludedObjects())
        relaxed.first.GetExcludedObjects()->insert(specification.GetExcludedObjects()->begin(),
                                                   specification.GetExcludedObjects()->end());
    return relaxed;
}

}  // namespace

ConstraintsRelaxingObjectStore::ConstraintsRelaxingObjectStore(
    std::unique_ptr<ObjectStore> decorated, const RelaxationList& relaxations)
    : BaseDecoratingObjectStore(std::move(decorated)), Relaxations(relaxations) {}

std::unique_ptr<ObjectStoreTransaction> ConstraintsRelaxingObjectStore::WrapTransaction(
    std::unique_ptr<ObjectStoreTransaction> transaction) {
    return std::make_unique<ConstraintsRelaxingStoreTransaction>(std::move(transaction),
                                                                 Relaxations);
}

// Keeps the address of the list, not a copy, so a temporary list must not be passed;
// WrapTransaction passes the store's own member.
ConstraintsRelaxingStoreTransaction::ConstraintsRelaxingStoreTransaction(
    std::unique_ptr<ObjectStoreTransaction> transaction,
    const ConstraintsRelaxingObjectStore::RelaxationList& relaxations)
    : DelegatingObjectStoreTransaction(std::move(transaction)), Relaxations(&relaxations) {}

Common::Error ConstraintsRelaxingStoreTransaction::CountObjects(
    const ReportSpecification& specification, ObjectConsumer& consumer) const {
    // The relaxed request is a temporary that lives until the end of this statement, so the
    // delegate may use it during the call but must not keep a reference to it.
    return GetDelegate().CountObjects(Relax(specification, *Relaxations).first, consumer);
}

Common::Error ConstraintsRelaxingStoreTransaction::ReadObjects(
    const ReportSpecification& specification, ObjectConsumer& consumer) const {
    const std::pair<ReportSpecification, uint32_t> relaxed = Relax(specification, *Relaxations);
    // Nothing was taken out of the pattern, so the store below applies it in full; this route
    // saves copying the pattern and matching each object a second time.
    if (relaxed.second == 0)
        return GetDelegate().ReadObjects(specification, consumer);
    // The relaxed pattern lets through more than the caller asked for. If it lost an "Or" trait,
    // for example, objects that meet none of the alternatives can arrive, and the filter drops
    // them by the original pattern. The filter borrows the caller's consumer and lives only for
    // this call.
    FilteringConsumer filter(specification.GetPattern(), consumer);
    return GetDelegate().ReadObjects(relaxed.first, filter);
}

ConstraintsRelaxingStoreTransaction::FilteringConsumer::FilteringConsumer(
    const Por::ConstUnit& pattern, ObjectConsumer& inner)
    : Pattern(pattern), Inner(inner) {}

// Both callbacks do the same match, so an object cannot get past the pattern by arriving through
// the other one, and each forwards to its own counterpart so that the inner consumer still sees
// which kind of call it was.
void ConstraintsRelaxingStoreTransaction::FilteringConsumer::OnObject(Por::Unit& object) {
    if (Por::MatchConstUnit(object, Pattern))
        Inner.OnObject(object);
}

void ConstraintsRelaxingStoreTransaction::FilteringConsumer::OnBuiltObject(Por::Unit& object) {
    if (Por::MatchConstUnit(object, Pattern))
        Inner.OnBuiltObject(object);
}

// ---- masking -----------------------------------------------------------------------------------

namespace {

// An invalid handle is returned as it is, since there is nothing to mask. The cast selects the
// ApplyTo overload that takes a const unit.
Por::Unit Masked(const KeyAttentiveMask& mask, Por::Unit& object) {
    return object.IsValid() ? mask.ApplyTo(static_cast<const Por::ConstUnit&>(object)) : object;
}

// Sits between the store and the caller's consumer for the length of one count or read. The inner
// consumer receives a reference to a local unit, so what it does to that handle is not seen by the
// store below.
class MaskingObjectConsumer final : public ObjectConsumer {
public:
    MaskingObjectConsumer(ObjectConsumer& inner, std::shared_ptr<KeyAttentiveMask> mask)
        : Inner(inner), Mask(std::move(mask)) {}

    void OnObject(Por::Unit& object) override {
        Por::Unit masked = Masked(*Mask, object);
        Inner.OnObject(masked);
    }

private:
    ObjectConsumer& Inner;
    std::shared_ptr<KeyAttentiveMask> Mask;
};

// Masks at each GetCurrent call and caches nothing, so asking twice at one position applies the
// mask twice. It shares ownership of the mask because it lives on after the Iterate call that made
// it.
class MaskingObjectIterator final : public DelegatingObjectIterator {
public:
    MaskingObjectIterator(std::unique_ptr<ObjectIterator> iterator,
                          std::shared_ptr<KeyAttentiveMask> mask)
        : DelegatingObjectIterator(std::move(iterator)), Mask(std::move(mask)) {}

    Por::Unit GetCurrent() const override {
        Por::Unit current = GetDelegate().GetCurrent();
        return Masked(*Mask, current);
    }

private:
    std::shared_ptr<KeyAttentiveMask> Mask;
};

// Each of the three read methods builds the mask from its own request, so one transaction can
// serve masked and unmasked requests in turn. A null mask sends the request straight to the
// delegate with the caller's own consumer or iterator.
class MaskingObjectStoreTransaction final : public DelegatingObjectStoreTransaction {
public:
    using DelegatingObjectStoreTransaction::DelegatingObjectStoreTransaction;

    Common::Error CountObjects(const ReportSpecification& specification,
                               ObjectConsumer& consumer) const override {
        const std::shared_ptr<KeyAttentiveMask> mask = MakeRequestMask(specification);
        if (!mask)
            return GetDelegate().CountObjects(specification, consumer);
        MaskingObjectConsumer masking(consumer, mask);
        return GetDelegate().CountObjects(specification, masking);
    }

    Common::Error ReadObjects(const ReportSpecification& specification,
                              ObjectConsumer& consumer) const override {
        const std::shared_ptr<KeyAttentiveMask> mask = MakeRequestMask(specification);
        if (!mask)
            return GetDelegate().ReadObjects(specification, consumer);
        MaskingObjectConsumer masking(consumer, mask);
        return GetDelegate().ReadObjects(specification, masking);
    }

    Common::Error Iterate(const ReportSpecification& specification,
                          std::unique_ptr<ObjectIterator>& iterator) const override {
        const std::shared_ptr<KeyAttentiveMask> mask = MakeRequestMask(specification);
        if (!mask)
            return GetDelegate().Iterate(specification, iterator);
        // The iterator is wrapped only after success; on an error the caller gets back whatever
        // the delegate left in it.
        const Common::Error error = GetDelegate().Iterate(specification, iterator);
        if (!error.IsSuccess())
            return error;
        iterator = std::make_unique<MaskingObjectIterator>(std::move(iterator), mask);
        return Common::Success;
    }

    // Writes and ReadObject pass unmasked: what the store below keeps decides.
    bool KeepsAsStored(const Por::ConstUnit& stored, const Por::ConstUnit& object) const override {
        return DelegateKeepsAsStored(stored, object);
    }
};

}  // namespace

MaskingObjectStore::MaskingObjectStore(std::unique_ptr<ObjectStore> decorated)
    : BaseDecoratingObjectStore(std::move(decorated)) {}

std::unique_ptr<ObjectStoreTransaction> MaskingObjectStore::WrapTransaction(
    std::unique_ptr<ObjectStoreTransaction> transaction) {
    return std::make_unique<MaskingObjectStoreTransaction>(std::move(transaction));
}

// Missing options and options without a mask both give null, which the callers take as "pass
// objects whole", not as "remove everything".
std::shared_ptr<KeyAttentiveMask> MakeRequestMask(const ReportSpecification& specification) {
    const Por::ConstUnit options = specification.GetOptions();
    if (!options.IsValid())
        return nullptr;
    // A copy of its own: the mask outlives the request in a caller's iterator.
    const Por::Unit copy(options);
    const Por::ConstUnit mask = Query::GetMask(copy);
    if (!mask.IsValid())
        return nullptr;
    return std::make_shared<KeyAttentiveMask>(mask);
}

}  // namespace Dml

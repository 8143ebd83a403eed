/*
 * Adapts the store interfaces for callers that want keys, two observers or a comparison without
 * stamps. A key read puts the extractor in front of the caller's consumer, so ReadBySpecification
 * drives the extractor and each object is turned into its key on the way through. Image events fan
 * out to two observers in a fixed order. The stamp helpers depend on nothing but their arguments.
 */
#include "dml/api/store_helpers.h"

#include "dml/api/errors.h"
#include "por/unit/value_kind.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/view_decorator.h"

namespace Dml {

void ObjectKeyExtractor::OnObject(Por::Unit& object) {
    // A deep copy: the key of an object is a view into it, and the reader may drop the object.
    Por::Unit key(FindObjectKey(object));
    Inner.OnObject(key);
}

Common::Error ReadObjectKeys(const ObjectStoreTransaction& transaction,
                             const ReportSpecification& specification, ObjectConsumer& consumer) {
    // The extractor lives in this frame, so the consumer can be reached through it only until the
    // read returns.
    ObjectKeyExtractor extractor(consumer);
    return ReadBySpecification(transaction, specification, extractor);
}

DualStoreModificationResult::DualStoreModificationResult(
    std::shared_ptr<StoreModificationResult> first, std::shared_ptr<StoreModificationResult> second)
    : First(std::move(first)), Second(std::move(second)) {
    if (!First || !Second)
        throw MakeNullPointerError(COMMON_LINE_TAG);
}

void DualStoreModificationResult::OnOldImage(const Por::Unit& object) {
    // If the first observer throws, the second does not see this image.
    First->OnOldImage(object);
    Second->OnOldImage(object);
}

void DualStoreModificationResult::OnNewImage(const Por::Unit& object) {
    First->OnNewImage(object);
    Second->OnNewImage(object);
}

std::shared_ptr<StoreModificationResult> CombineModificationResults(
    const std::shared_ptr<StoreModificationResult>& first,
    const std::shared_ptr<StoreModificationResult>& second) {
    if (first && second)
        return std::make_shared<DualStoreModificationResult>(first, second);
    return first ? first : second;
}

bool IsUsableStamp(const Por::ConstUnit& stamp) {
    // The order matters: the value is read as int64_t only once it is known to be valid and of
    // that kind. Stamps 0 and 2^62 - 1 pass; -1 and 2^62 do not.
    return stamp.IsValid() && stamp.GetValueType() == Por::KindInt64 &&
           Por::Util::GetValue<int64_t>(stamp) >= LowestUsableStamp &&
           Por::Util::GetValue<int64_t>(stamp) <= HighestUsableStamp;
}

bool EqualIgnoringTimeStamp(const Por::ConstUnit& first, const Por::ConstUnit& second) {
    std::shared_ptr<const Por::View::Unit> a = first.ShareUnit();
    std::shared_ptr<const Por::View::Unit> b = second.ShareUnit();
    // One empty handle yields false, two yield true; below this point both units exist.
    if (!a || !b)
        return !a && !b;
    const Por::View::PropertyRemovingUnitDecorator withoutFirstStamp(a, KeyNames::DmlTimeStamp);
    const Por::View::PropertyRemovingUnitDecorator withoutSecondStamp(b, KeyNames::DmlTimeStamp);
    return Por::Util::UnitsEqual(withoutFirstStamp, withoutSecondStamp);
}

}  // namespace Dml

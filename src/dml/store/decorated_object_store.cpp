/*
 * Builds the stack from the inside out, because each decorator takes ownership of the store it
 * wraps; the last one made is the outermost and is what the caller gets.
 */
#include "dml/store/decorated_object_store.h"

#include "dml/store/relaxing_masking_stores.h"
#include "dml/store/time_stamp_store.h"

namespace Dml {

std::unique_ptr<ObjectStore> CreateDecoratedObjectStore(std::unique_ptr<ObjectStore> store) {
    const ConstraintsRelaxingObjectStore::RelaxationList relaxations = {
        Por::Title("Or"), Por::Title("IncludedInArray")};
    auto relaxing = std::make_unique<ConstraintsRelaxingObjectStore>(std::move(store), relaxations);
    auto masking = std::make_unique<MaskingObjectStore>(std::move(relaxing));
    return std::make_unique<TopLevelObjectStore>(std::move(masking));
}

}  // namespace Dml

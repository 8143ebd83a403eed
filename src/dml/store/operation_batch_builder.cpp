/*
 * Builds batch operation units and labels them with the type names found in their contents. A
 * BatchBuilder takes pattern updates one at a time: each becomes a finished unit in Operations
 * while its names merge into TypeNames, and Finish wraps both into one batch.
 * MakeStoreOrUpdateBatch makes the same kind of unit in a single pass over a list of objects and
 * keeps no state between calls.
 */
#include "dml/store/operation_batch_builder.h"

#include "common/guid.h"
#include "dml/api/errors.h"
#include "dml/store/operation_objects.h"
#include "por/unit/array_operations.h"
#include "por/unit/const_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/unit/value_kind.h"

namespace Dml::Operation {
namespace {

const Por::Title BatchIsTrait("Is");
const Por::Title BatchTypeTrait("Type");

// Find hands the matching traits to the extractor, and the set drops repeats: a unit with the "Is"
// texts B, A and B gives {A, B}.
std::set<Common::String> CollectOperationIsValues(const Por::View::Unit& unit) {
    std::set<Common::String> names;
    Impl::ExtractIsValues extract(names);
    unit.GetTraits().Find(BatchIsTrait, extract);
    return names;
}

void AddOperationTypeTraits(Por::Construction::Unit& unit, const std::set<Common::String>& names,
                   Por::Construction::UnitFactory& factory) {
    for (const Common::String& name : names)
        Por::Util::AddTrait(unit, BatchTypeTrait, factory.CreateString(name), factory);
}

}  // namespace

Impl::ExtractIsValues::~ExtractIsValues() = default;

bool Impl::ExtractIsValues::Process(const Por::View::Trait& trait) {
    const Por::View::Unit& value = trait.GetUnit();
    // The kind is tested before the read, so GetValue is asked for a text only where there is one.
    Names->insert(Por::Util::GetValueTypeIndex(value) == Por::KindString
                      ? Por::Util::GetValue<Common::String>(Por::ConstUnit(value))
                      : Common::String());
    return false;
}

BatchBuilder::BatchBuilder()
    : BatchFactory(Por::GetDefaultUnitFactory()), OperationFactory(Por::GetDefaultUnitFactory()) {}

BatchBuilder& BatchBuilder::AddUpdateByPattern(Por::View::SafeUnitHolder pattern,
                                               Por::View::SafeUnitHolder patch) {
    if (pattern.Get() == nullptr)
        throw MakeNullPointerError(COMMON_LINE_TAG);
    // The builder's names change only once the operation is appended, so that a failure leaves
    // no type name of an operation the batch does not hold.
    const std::set<Common::String> names = CollectOperationIsValues(*pattern.Get());

    UpdateByPattern operation(*OperationFactory);
    operation.SetPattern(pattern.Share(*BatchFactory));
    operation.SetPatch(patch.Share(*BatchFactory));
    AssignNewID(operation);
    // The type names go on the copy, which the batch can own after the local operation is
    // destroyed.
    Por::Construction::UnitPtr unit = operation.CopyBranch();
    AddOperationTypeTraits(*unit, names, *OperationFactory);

    // The merge works on a copy because inserting may throw. If push_back throws it leaves the
    // list as it was, and the swap after it cannot fail. With {A} held and {A, B} coming in,
    // TypeNames becomes {A, B}.
    std::set<Common::String> merged = TypeNames;
    merged.insert(names.begin(), names.end());
    Operations.push_back(std::shared_ptr<const Por::View::Unit>(std::move(unit)));
    TypeNames.swap(merged);
    return *this;
}

std::shared_ptr<Por::Construction::Unit> BatchBuilder::Finish() {
    BatchOperation batch(*BatchFactory);
    batch.SetOperations(Operations);
    AssignNewID(batch);
    Por::Construction::UnitPtr unit = batch.CopyBranch();
    AddOperationTypeTraits(*unit, TypeNames, *BatchFactory);
    // Making the shared pointer allocates, so it comes before the clearing: an exception up to
    // here leaves Operations and TypeNames intact.
    std::shared_ptr<Por::Construction::Unit> result(std::move(unit));
    Operations.clear();
    TypeNames.clear();
    return result;
}

std::set<Common::String> GetRoutingTypeNames(const Por::View::Unit& object) {
    return CollectOperationIsValues(object);
}

std::shared_ptr<Por::Construction::Unit> MakeStoreOrUpdateBatch(
    const std::vector<Por::ConstUnit>& objects, Por::Construction::UnitFactory& factory) {
    Por::Construction::UnitPtr operations = factory.CreateArray();
    std::set<Common::String> names;
    for (const Por::ConstUnit& object : objects) {
        const std::shared_ptr<const Por::View::Unit> shared = object.ShareUnit();
        if (!shared)
            throw MakeNullPointerError(COMMON_LINE_TAG);
        const std::set<Common::String> own = CollectOperationIsValues(*shared);
        names.insert(own.begin(), own.end());
        // The copied template keeps its zero "ID" under a "Nil" mark, which is how the operation
        // stays without an ID.
        Por::Construction::UnitPtr operation =
            Por::Util::CopyUnit(*StoreOrUpdate::DefaultUnit(), factory);
        Detail::ReplaceOperationUnitField(*operation, factory, Field::Object,
                                          Por::Util::CopyUnit(*shared, factory));
        Por::AddArrayElement(*operations, std::move(operation));
    }
    Por::Construction::UnitPtr batch = Por::Util::CopyUnit(*BatchOperation::DefaultUnit(), factory);
    // Takes the place of the template's empty array. With no objects the batch still has an array,
    // of no elements, and gets no "Type" traits.
    Detail::ReplaceOperationUnitField(*batch, factory, Field::Operations, std::move(operations));
    Common::Guid id{};
    Common::GenerateGuid(id, 0);
    Detail::SetOperationUnitID(*batch, factory, id);
    AddOperationTypeTraits(*batch, names, factory);
    return std::shared_ptr<Por::Construction::Unit>(std::move(batch));
}

}  // namespace Dml::Operation

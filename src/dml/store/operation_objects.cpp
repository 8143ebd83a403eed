/*
 * Defines the operation units and turns received ones back into store operations. Each kind starts
 * from a template of nil fields, and one in-memory copy per class is kept for the whole process as
 * its default unit. The setters replace those fields through SetOperationUnitID and
 * ReplaceOperationUnitField, which also work on bare units and clear a field's "Nil" mark as it
 * gets a value. In the other direction MakeOperations walks a unit, flattening nested batches
 * through OperationsEnumerator, and MakeOperation picks the store operation by the unit's "Is"
 * traits.
 */
#include "dml/store/operation_objects.h"

#include "common/guid.h"
#include "dml/api/report_specification.h"
#include "por/unit/array_operations.h"
#include "por/unit/in_memory_unit.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/static_instance.h"
#include "por/unit/unit_accumulator.h"
#include "por/unit/unit_copy.h"
#include "por/unit/unit_holder.h"
#include "por/unit/value_kind.h"
#include "por/unit/view_decorator.h"
#include "por/unit/visitor_adaptor.h"
#include "serialize/generated/fields.h"
#include "serialize/por_serializer.h"

namespace Dml::Operation {
namespace {

// A kind's unit carries two of these: the base name first, then its own.
const Por::Title OperationIsTrait("Is");
// Says that a field is present but has not been given a value yet.
const Por::Title OperationNilTrait("Nil");
// Marks that the serializers put on values they write; a field's new value does not inherit
// them from the value it replaces.
const Por::Title OperationIsEmptyTrait("IsEmpty");
const Por::Title OperationPtrMarkTrait("ptr_mark");

// The template: "Is" of the base, "ID", then what the kind adds (layout null for the base).
Por::Construction::UnitPtr BuildOperationTemplate(Por::Construction::UnitFactory& factory,
                                                  const Detail::KindLayout* layout) {
    Por::Util::UnitBuilderRef builder = Por::Util::CreateUnitBuilder(&factory);
    // The "ID" exists from the start as a zero guid, so that SetOperationUnitID can later write
    // into it in place. Its "Nil" mark is what tells this zero from an assigned value.
    builder.BeginComposite()
        .BeginTrait(OperationIsTrait).String(TypeName::Definition).EndUnit()
        .BeginProperty(Field::ID).Guid(Common::Guid{})
            .BeginTrait(OperationNilTrait).Nil().EndUnit()
            .BeginTrait(Field::PrimaryKey).Nil().EndUnit()
        .EndUnit();
    if (layout != nullptr) {
        builder.BeginTrait(OperationIsTrait).String(*layout->TypeName).EndUnit();
        for (const Por::Title* slot : layout->Fields) {
            // The first null slot ends the list, so a kind may name fewer fields than the layout
            // has room for: UpdateObject fills two slots, CreateObject one.
            if (slot == nullptr)
                break;
            const Por::Title& field = *slot;
            builder.BeginProperty(field);
            // Compares the addresses of the titles, not their texts, so a layout must point at
            // Field::Operations itself and not at an equal title. This field starts as an empty
            // array, which an untouched batch can be walked by; the others start as a nil value.
            if (&field == &Field::Operations)
                builder.BeginArray();
            else
                builder.Nil();
            // The first EndUnit closes the "Nil" trait, the second the property.
            builder.BeginTrait(OperationNilTrait).Nil().EndUnit().EndUnit();
        }
    }
    return builder.EndUnit().GetUnit();
}

Por::BaseObject::Storage MakeOperationStorage(Por::Construction::UnitFactory& factory,
                                              const Detail::KindLayout* layout,
                                              Por::BaseObject::DefaultValueFunction defaultUnit) {
    Por::BaseObject::Storage storage =
        Por::BaseObject::InitStorage(BuildOperationTemplate(factory, layout), &factory);
    // The function is stored and not called here. OperationTemplateOf makes the template by
    // constructing a T, which passes through this very code, so a call would ask for the template
    // while it is still being made.
    storage.DefaultValueHandler = defaultUnit;
    return storage;
}

// Owns the template on behalf of the static instance; the raw pointers that DefaultUnit hands out
// point into it.
class OperationTemplateHolder final : public Por::Util::StaticInstance::Object {
public:
    explicit OperationTemplateHolder(Por::Construction::UnitPtr unit) : Unit(std::move(unit)) {}
    const Por::Construction::UnitPtr Unit;
};

// The process-wide template of class T: a deep copy of the unit of an object made with the
// in-memory factory. Concurrent first requests are settled by the instance's compare-and-swap.
template <typename T>
const Por::View::Unit* OperationTemplateOf() {
    // The static belongs to one instantiation of the function, so each operation class has its own
    // template.
    static Por::Util::StaticInstance instance([] {
        T object(Por::Construction::InMemoryUnitFactory::Instance());
        return std::make_unique<OperationTemplateHolder>(object.CopyBranch());
    });
    // The lambda above makes nothing but an OperationTemplateHolder, so the downcast holds.
    // Without an instance the caller gets null.
    auto* holder = static_cast<OperationTemplateHolder*>(instance.Get());
    return holder != nullptr ? holder->Unit.get() : nullptr;
}

// Writes a guid into an existing value. The using declaration keeps the base's other Visit
// overloads visible, which the override would otherwise hide; Done stays false when the visited
// value was not a guid.
class OperationGuidSetter final : public Por::Construction::NullVisitor {
public:
    using Por::Construction::NullVisitor::Visit;
    explicit OperationGuidSetter(const Common::Guid& value) : Value(value) {}
    void Visit(Por::Construction::ComplexValue<Common::Guid>& guid) override {
        guid.Set(Value);
        Done = true;
    }
    // Refers to the caller's id, so a setter must not outlive it.
    const Common::Guid& Value;
    bool Done = false;
};

void ReplaceOperationField(Definition& operation, const Por::Title& name,
                           Por::Construction::UnitPtr value) {
    Detail::ReplaceOperationUnitField(operation.Branch(), operation.Factory(), name,
                                      std::move(value));
}

[[noreturn]] void ThrowUnknownOperation(Common::LineTag tag) {
    throw Common::MakeTraceLevelError(
        OperationErrorCode, Common::LocalizeMessage(u"Unknown operation definition"), 1, tag);
}

// Gives a report specification a unit of its own, apart from the received operation.
std::shared_ptr<const Por::View::Unit> ShareOperationCopy(const Por::ConstUnit& unit) {
    return std::shared_ptr<const Por::View::Unit>(unit.CopyUnit());
}

// The elements of a batch's "Operations", in order; nothing when the batch has none.
void WalkOperationBatch(const Por::ConstUnit& batch, OperationsEnumerator& enumerator) {
    // GetProperty is used rather than GetArgument, because GetArgument would throw for a batch
    // without the field.
    const Por::ConstUnit operations = batch.GetProperty(Field::Operations);
    if (operations.IsValid())
        Por::ForEachArrayElement(operations.GetUnit(), enumerator);
}

}  // namespace

// ---- objects ------------------------------------------------------------------------------------

Definition::Definition(Por::Construction::UnitFactory& factory)
    : Por::BaseObject(MakeOperationStorage(factory, nullptr, &Definition::DefaultUnit)) {}

// The kinds pass their own default function up to here; with the base's, their objects would take
// the bare Definition template as their default.
Definition::Definition(Por::Construction::UnitFactory& factory, const Detail::KindLayout& layout,
                       DefaultValueFunction defaultUnit)
    : Por::BaseObject(MakeOperationStorage(factory, &layout, defaultUnit)) {}

const Por::View::Unit* Definition::DefaultUnit() { return OperationTemplateOf<Definition>(); }
const Por::View::Unit* Definition::DefaultValue() const { return DefaultUnit(); }

void Definition::SetID(const Common::Guid& id) {
    Detail::SetOperationUnitID(Branch(), Factory(), id);
}

void Detail::SetOperationUnitID(Por::Construction::Unit& branch,
                                Por::Construction::UnitFactory& factory, const Common::Guid& id) {
    Por::Construction::Property* property = Por::Util::FindConstructionProperty(branch, Field::ID);
    // A composite that lacks the property gets a new one holding the id. The units copied from a
    // template do not come this way, since the template always has an "ID".
    if (property == nullptr) {
        Por::BaseObject::RemoveNilMark(branch, Field::ID);
        Por::Util::AddProperty(branch, Field::ID, factory.CreateGuid(id), factory);
        return;
    }
    // The kind is checked before the mark goes, so that a refused call changes nothing.
    if (Por::Util::GetValueTypeIndex(property->GetUnit()) != Por::KindGuid)
        Por::Util::Detail::ThrowStructureMismatch();
    Por::BaseObject::RemoveNilMark(branch, Field::ID);
    // Setting the value in place, instead of replacing the property, keeps its other traits, such
    // as the primary key mark from the template.
    OperationGuidSetter setter(id);
    property->GetUnit().Accept(setter);
    if (!setter.Done)
        Por::Util::Detail::ThrowStructureMismatch();
}

// Steps of every unit-valued field: the field loses its "Nil" mark, the new value takes over the
// traits the old one carried (but the serializers' marks), and replaces it.
void Detail::ReplaceOperationUnitField(Por::Construction::Unit& branch,
                                       Por::Construction::UnitFactory& factory,
                                       const Por::Title& name, Por::Construction::UnitPtr value) {
    // This has to come first: a "Nil" still on the old value would be copied to the new one below,
    // and a field that was just set would read as not set.
    Por::BaseObject::RemoveNilMark(branch, name);
    if (const Por::View::Property* current = Por::Util::FindViewProperty(branch, name)) {
        // Two filters are stacked, each hiding one trait. The second refers to the first, and both
        // refer to the old value, so all three must live until the copying is done.
        const Por::View::ExcludeTraitUnit withoutEmpty(current->GetUnit(), OperationIsEmptyTrait);
        const Por::View::ExcludeTraitUnit kept(withoutEmpty, OperationPtrMarkTrait);
        Por::Util::CopyMissingTraits(kept, *value, factory);
    }
    // The old property goes only after its traits are copied, because the pointer used above leads
    // into it.
    Por::Util::DeletePropertyByName(branch, name);
    Por::Util::AddProperty(branch, name, std::move(value), factory);
}

// Defines the layout, the constructor and the default unit of one kind. The class name doubles as
// the name of its TypeName constant, and the titles are listed by address in the order in which
// the template creates the fields.
#define DML_DEFINE_OPERATION_KIND(Kind, ...)                                                 \
    namespace {                                                                               \
    const Detail::KindLayout Kind##Layout{&TypeName::Kind, {__VA_ARGS__}};                   \
    }                                                                                         \
    Kind::Kind(Por::Construction::UnitFactory& factory)                                       \
        : Definition(factory, Kind##Layout, &Kind::DefaultUnit) {}                            \
    const Por::View::Unit* Kind::DefaultUnit() { return OperationTemplateOf<Kind>(); }        \
    const Por::View::Unit* Kind::DefaultValue() const { return DefaultUnit(); }

// The fields named here must match what the receiving side asks for: MakeOperation reads them by
// the same titles, and WalkOperationBatch reads "Operations". A new kind needs a line here and a
// branch in MakeOperation.
DML_DEFINE_OPERATION_KIND(CreateObject, &Field::Object)
DML_DEFINE_OPERATION_KIND(UpdateObject, &Field::Key, &Field::Patch)
DML_DEFINE_OPERATION_KIND(DeleteObject, &Field::Key)
DML_DEFINE_OPERATION_KIND(UpdateByPattern, &Field::Pattern, &Field::Patch)
DML_DEFINE_OPERATION_KIND(DeleteByPattern, &Field::Pattern, &Field::Options)
DML_DEFINE_OPERATION_KIND(StoreOrUpdate, &Field::Object)
DML_DEFINE_OPERATION_KIND(StoreOrConsolidate, &Field::Object)
DML_DEFINE_OPERATION_KIND(CreateIfNotExist, &Field::Object)
DML_DEFINE_OPERATION_KIND(ConsolidateIfExists, &Field::Object)
DML_DEFINE_OPERATION_KIND(BatchOperation, &Field::Operations)

#undef DML_DEFINE_OPERATION_KIND

void UpdateByPattern::SetPattern(const std::shared_ptr<const Por::View::Unit>& pattern) {
    SetUnitField(*this, Field::Pattern, pattern);
}

void UpdateByPattern::SetPatch(const std::shared_ptr<const Por::View::Unit>& patch) {
    SetUnitField(*this, Field::Patch, patch);
}

void BatchOperation::SetOperations(
    const std::vector<std::shared_ptr<const Por::View::Unit>>& operations) {
    // The serializer delivers its tree through this reference, so a pointer that is still null
    // after the writing means that no unit was made.
    Por::Construction::UnitPtr array;
    std::unique_ptr<Por::Serialization::PorAwareSerializer> serializer =
        Por::Serialization::CreateSerializer(Factory(), array);
    Detail::WriteOperationList(*serializer, operations);
    if (!array)
        Por::Detail::ThrowNullUnit(COMMON_LINE_TAG);
    ReplaceOperationField(*this, Field::Operations, std::move(array));
}

void Detail::WriteOperationList(::Serialization::Serializer& serializer,
                                const std::vector<std::shared_ptr<const Por::View::Unit>>& operations) {
    ::Serialization::Generated::WriteField(serializer, "Root", operations);
}

// A second call overwrites the first id in place.
void AssignNewID(Definition& operation) {
    Common::Guid id{};
    Common::GenerateGuid(id, 0);
    operation.SetID(id);
}

// The unit is copied with the operation's own factory, so later changes to the caller's unit do
// not reach the operation. Null gives an empty composite, and the field still loses its "Nil"
// mark: it counts as set, with nothing in it.
void SetUnitField(Definition& operation, const Por::Title& name,
                  const std::shared_ptr<const Por::View::Unit>& unit) {
    Por::Construction::UnitFactory& factory = operation.Factory();
    Por::Construction::UnitPtr value =
        unit ? Por::Util::CopyUnit(*unit, factory) : factory.CreateComposite();
    ReplaceOperationField(operation, name, std::move(value));
}

// ---- receiving ------------------------------------------------------------------------------------

bool IsKind(const Por::ConstUnit& unit, const Common::String& typeName) {
    const Por::View::Unit& owner = unit.GetTrait(OperationIsTrait).GetOwnerUnit();
    // The test has to look at every "Is" trait and not just the first, which is the base name in a
    // unit made from a template. A CreateObject unit thus matches both Definition and
    // CreateObject.
    return Por::Util::HasTraitWithValue(owner, OperationIsTrait, typeName);
}

// Holds for batches too, as their template also starts with the base name.
bool IsOperation(const Por::ConstUnit& unit) { return IsKind(unit, TypeName::Definition); }

bool IsBatchOperation(const Por::ConstUnit& unit) {
    return IsKind(unit, TypeName::BatchOperation);
}

// Throwing here also ends MakeOperations, so one element with a missing field means that the
// caller gets no list at all, not a shorter one.
Por::ConstUnit GetArgument(const Por::ConstUnit& operation, const Por::Title& name) {
    Por::ConstUnit argument = operation.GetProperty(name);
    if (!argument.IsValid())
        throw Common::MakeTraceLevelError(
            OperationErrorCode, Common::LocalizeMessage(u"Cannot find operation argument!"), 1,
            COMMON_LINE_TAG);
    return argument;
}

// The first matching kind wins if a unit carries several. Batches have no branch here, so callers
// must test IsBatchOperation first.
std::shared_ptr<ObjectStoreOperation> MakeOperation(const Por::ConstUnit& operation) {
    if (IsKind(operation, TypeName::CreateObject))
        return MakeCreateObjectOperation(GetArgument(operation, Field::Object));
    if (IsKind(operation, TypeName::UpdateObject)) {
        const Por::ConstUnit patch = GetArgument(operation, Field::Patch);
        // The store operation shares the key instead of copying it, so the handle must keep its
        // tree alive; OperationsEnumerator::Process makes such handles for the elements of a
        // batch.
        return MakeUpdateObjectOperation(GetArgument(operation, Field::Key), patch);
    }
    if (IsKind(operation, TypeName::UpdateByPattern)) {
        const Por::ConstUnit pattern = GetArgument(operation, Field::Pattern);
        // A missing patch is refused like any missing argument: the store could only apply a
        // patch that designates nothing.
        const Por::ConstUnit patch = GetArgument(operation, Field::Patch);
        // The specification may be a local, since the operation made from it keeps its own copy.
        // An update by pattern has no options field, hence the empty second unit.
        const ReportSpecification specification(Por::ConstUnit(ShareOperationCopy(pattern)),
                                                Por::ConstUnit());
        return MakeUpdateByPatternOperation(specification, patch);
    }
    if (IsKind(operation, TypeName::DeleteObject))
        return MakeDeleteObjectOperation(GetArgument(operation, Field::Key));
    if (IsKind(operation, TypeName::DeleteByPattern)) {
        // Unlike an update, a delete by pattern carries options and is refused without them.
        const Por::ConstUnit options = GetArgument(operation, Field::Options);
        const Por::ConstUnit pattern = GetArgument(operation, Field::Pattern);
        const ReportSpecification specification(Por::ConstUnit(ShareOperationCopy(pattern)),
                                                Por::ConstUnit(ShareOperationCopy(options)));
        return MakeDeleteByPatternOperation(specification);
    }
    if (IsKind(operation, TypeName::StoreOrUpdate))
        return MakeStoreOrUpdateOperation(GetArgument(operation, Field::Object));
    if (IsKind(operation, TypeName::CreateIfNotExist))
        return MakeCreateIfNotExistOperation(GetArgument(operation, Field::Object));
    if (IsKind(operation, TypeName::StoreOrConsolidate))
        return MakeStoreOrConsolidateOperation(GetArgument(operation, Field::Object));
    if (IsKind(operation, TypeName::ConsolidateIfExists))
        return MakeConsolidateIfExistsOperation(GetArgument(operation, Field::Object));
    // Reached by a unit that names no known kind, by a bare Definition and by a batch passed in
    // directly. The callee never returns, so no return statement is needed after it.
    ThrowUnknownOperation(COMMON_LINE_TAG);
}

// An invalid handle gives an empty list, and a unit that is not a batch gives a list of one.
ObjectStoreOperations MakeOperations(const Por::ConstUnit& operation) {
    if (!operation.IsValid())
        return {};
    // The enumerator shares the received tree, because the elements it is handed are plain
    // references into it.
    OperationsEnumerator enumerator(operation.ShareUnit());
    if (IsBatchOperation(operation))
        WalkOperationBatch(operation, enumerator);
    else
        enumerator.GetOperations().push_back(MakeOperation(operation));
    // The getter answers a reference, so without the explicit move the list would be copied out of
    // the local enumerator.
    return std::move(enumerator.GetOperations());
}

OperationsEnumerator::OperationsEnumerator(std::shared_ptr<const Por::View::Unit> owner)
    : Owner(std::move(owner)) {}

OperationsEnumerator::~OperationsEnumerator() = default;

bool OperationsEnumerator::Process(const Por::View::Unit& element) {
    // A handle that shares the tree's owner: the store operations that keep a key keep the tree.
    const Por::ConstUnit handle(Por::Util::MakeSharedUnitView(&element, Owner));
    // A nested batch is walked at once into the same list, so its elements take its place in the
    // order. A batch of A, a batch of B and C, then D gives A, B, C, D. The recursion goes as deep
    // as the batches are nested.
    if (IsBatchOperation(handle))
        WalkOperationBatch(handle, *this);
    else
        Operations.push_back(MakeOperation(handle));
    // Asks for the next element; true would end the walk and drop the operations that follow.
    return false;
}

}  // namespace Dml::Operation

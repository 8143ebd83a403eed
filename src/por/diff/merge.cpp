#include "por/diff/merge.h"

#include "common/format.h"
#include "por/diff/arithmetic_update.h"
#include "por/unit/array_operations.h"
#include "por/diff/binary_value_operation.h"
#include "por/diff/diff_builder.h"
#include "por/diff/diff_unit.h"
#include "por/unit/in_memory_unit.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"
#include "por/diff/unit_from_value.h"
#include "por/utilities/unit_printer.h"
#include "por/diff/value_cast_visitor.h"
#include "por/unit/view_decorator.h"
#include "por/diff/view_object_ref.h"

#include <unordered_map>
#include <utility>

namespace Por {

namespace Util {

namespace Detail {

Common::Error MakeMergeError(const Common::String& text, const char* file, const char* function,
                             uint32_t line, uint64_t tag) {
    return Common::MakeTraceLevelError(ErrorCode::MergeFailed, text, 1,
                                       Common::LineTag{tag, file, function, line});
}

}  // namespace Detail

namespace {

const char16_t* const MergeFailedText = u"POR: Failed to merge object update.";

// Reaches the mutable value of a unit just made by the factory; a factory that hands out
// another kind is a structure mismatch.
template <typename Value>
Value& ValueOfNewUnit(Construction::Unit& unit) {
    Detail::UnitValueCastVisitor<Value, Construction::NullVisitor> cast;
    unit.Accept(cast);
    if (!cast.Result)
        Detail::ThrowStructureMismatch();
    return *cast.Result;
}

void SetProperty(Construction::CompositeValue& target, const Title& name,
                 Construction::UnitPtr unit, Construction::UnitFactory& factory) {
    target.Set(factory.CreateProperty(name, std::move(unit)));
}

// A copy of the unit without its own traits of that name.
Construction::UnitPtr CopyExcluding(const View::Unit& unit, const Title& name,
                                    Construction::UnitFactory& factory) {
    View::ExcludeTraitUnit view(unit, name);
    return CopyUnit(view, factory);
}

// A diff unit that is a full copy of the new value ("FullElementCopy"). With the diff's traits
// the copy keeps them (markers removed) and, unless they are the complete new trait set
// ("FixedTraitedFullCopy"), gains the object's traits; without them the copy has no trait at
// any level, plus the object's traits unless the set was fixed. A null object has no traits.
Construction::UnitPtr MergeFullCopy(const View::Unit* object, const View::Unit& diff,
                                    Construction::UnitFactory& factory, bool withDiffTraits) {
    Construction::UnitPtr result;
    if (withDiffTraits) {
        result = CopyUnit(diff, factory);
        RemoveTrait(*result, DiffMarker::PackedDiff);
        RemoveTrait(*result, DiffMarker::FullElementCopy);
        if (RemoveTrait(*result, DiffMarker::FixedTraitedFullCopy) != 0)
            return result;
    } else {
        View::RecursiveDecoration::UnitDecorator<View::HideTraitsUnit> view(
            diff, View::ViewSharing::Transient);
        result = CopyUnit(view, factory);
        if (HasTrait(diff, DiffMarker::FixedTraitedFullCopy))
            return result;
    }
    if (object)
        CopyTraits(*object, *result, factory);
    return result;
}

// The value merge: the diff's value wins except for the two structural pairs.
class MergeValueOperation {
public:
    MergeValueOperation(Construction::UnitFactory& factory, bool withDiffTraits)
        : Factory(factory), WithDiffTraits(withDiffTraits) {}

    template <typename Object, typename Diff>
    void Apply(const Object&, const Diff& diffValue) {
        Result = CreateUnitFromValue(diffValue, Factory);
    }

    void Apply(const View::ArrayValue& object, const View::ArrayValue& diff) {
        Result = MergeArrayValues(object, diff, Factory);
    }

    void Apply(const View::CompositeValue& object, const View::CompositeValue& diff) {
        Result = MergeCompositeValues(object, diff, Factory, WithDiffTraits);
    }

    Construction::UnitFactory& Factory;
    Construction::UnitPtr Result;
    bool WithDiffTraits;
};

// Resolves the diff's property of one name against the object's namesake property; the first
// marker found decides.
class ResolveDiffPropertyProcessor final : public ItemProcessor<const View::Property> {
public:
    ResolveDiffPropertyProcessor(const View::Unit& objectUnit, Construction::UnitFactory& factory,
                                 bool withDiffTraits)
        : ObjectUnit(objectUnit), Factory(factory), WithDiffTraits(withDiffTraits) {}

    bool Process(const View::Property& property) override {
        const View::Unit& unit = property.GetUnit();
        if (HasTrait(unit, DiffMarker::Removed)) {
            Removed = true;
        } else if (HasTrait(unit, DiffMarker::AddOrUpdate)) {
            View::ExcludeTraitUnit view(unit, DiffMarker::AddOrUpdate);
            Result = Detail::InternalMerge(ObjectUnit, view, Factory, false, WithDiffTraits);
        } else if (HasTrait(unit, DiffMarker::Added)) {
            // The added pass sets the property to the diff's copy in any case; merging it here
            // first would be work thrown away, and a failure of that merge would fail the whole
            // update for nothing.
            LeftToAddedPass = true;
        } else if (HasTrait(unit, DiffMarker::StateDeclaration)) {
            Result = CopyExcluding(unit, DiffMarker::StateDeclaration, Factory);
        } else if (HasTrait(unit, DiffMarker::IncrementState)) {
            UpdateState(unit, DiffMarker::IncrementState, &Increment);
        } else if (HasTrait(unit, DiffMarker::DecrementState)) {
            UpdateState(unit, DiffMarker::DecrementState, &Decrement);
        } else if (HasTrait(unit, DiffMarker::BitwiseAndState)) {
            UpdateState(unit, DiffMarker::BitwiseAndState, &BitwiseAnd);
        } else if (HasTrait(unit, DiffMarker::BitwiseOrState)) {
            UpdateState(unit, DiffMarker::BitwiseOrState, &BitwiseOr);
        } else {
            Result = Detail::InternalMerge(ObjectUnit, unit, Factory, false, WithDiffTraits);
        }
        return true;
    }

    bool Removed = false;
    bool LeftToAddedPass = false;
    Construction::UnitPtr Result;

private:
    void UpdateState(const View::Unit& unit, const Title& marker,
                     void (*update)(Modification::Unit&, const View::Unit&)) {
        const View::Unit& operand = GetUniqueTraitByName(unit, marker);
        Construction::UnitPtr copy = CopyUnit(ObjectUnit, Factory);
        update(*copy, operand);
        Result = std::move(copy);
    }

    const View::Unit& ObjectUnit;
    Construction::UnitFactory& Factory;
    bool WithDiffTraits;
};

// The object pass: each object property is copied, dropped or merged with its diff property.
class OriginalPropertyProcessor final : public ItemProcessor<const View::Property> {
public:
    OriginalPropertyProcessor(Construction::CompositeValue& resultValue,
                              const View::CompositeValue& diffValue,
                              Construction::UnitFactory& factory, bool withDiffTraits)
        : ResultValue(resultValue), DiffValue(diffValue), Factory(factory),
          WithDiffTraits(withDiffTraits) {}

    bool Process(const View::Property& property) override {
        ResolveDiffPropertyProcessor resolver(property.GetUnit(), Factory, WithDiffTraits);
        if (!DiffValue.Find(property.GetName(), resolver))
            SetProperty(ResultValue, property.GetName(), CopyUnit(property.GetUnit(), Factory),
                        Factory);
        else if (resolver.Result)
            SetProperty(ResultValue, property.GetName(), std::move(resolver.Result), Factory);
        return false;
    }

private:
    Construction::CompositeValue& ResultValue;
    const View::CompositeValue& DiffValue;
    Construction::UnitFactory& Factory;
    bool WithDiffTraits;
};

// The added pass: diff properties that add to the result; "Added" replaces what the object pass
// built, the other forms apply only where the result has no property of that name.
class DiffAddedPropertyProcessor final : public ItemProcessor<const View::Property> {
public:
    DiffAddedPropertyProcessor(Construction::CompositeValue& resultValue,
                               Construction::UnitFactory& factory, bool withDiffTraits)
        : ResultValue(resultValue), Factory(factory), WithDiffTraits(withDiffTraits) {}

    bool Process(const View::Property& property) override {
        const View::Unit& unit = property.GetUnit();
        const Title& name = property.GetName();
        if (HasTrait(unit, DiffMarker::Added)) {
            SetProperty(ResultValue, name, CopyExcluding(unit, DiffMarker::Added, Factory),
                        Factory);
            return false;
        }
        // A removed property never comes back, whatever its unit holds.
        if (HasTrait(unit, DiffMarker::Removed) || HasProperty(ResultValue, name))
            return false;
        if (HasTrait(unit, DiffMarker::AddOrUpdate)) {
            SetProperty(ResultValue, name, CopyExcluding(unit, DiffMarker::AddOrUpdate, Factory),
                        Factory);
        } else if (HasTraitAnywhere(unit, DiffMarker::StateDeclaration)) {
            SetProperty(ResultValue, name, CopyWithout(unit, {DiffMarker::StateDeclaration}),
                        Factory);
        } else if (HasTraitAnywhere(unit, DiffMarker::IncrementState) ||
                   HasTraitAnywhere(unit, DiffMarker::DecrementState)) {
            SetProperty(ResultValue, name,
                        CopyWithout(unit, {DiffMarker::IncrementState, DiffMarker::DecrementState}),
                        Factory);
        } else if (HasTraitAnywhere(unit, DiffMarker::BitwiseAndState) ||
                   HasTraitAnywhere(unit, DiffMarker::BitwiseOrState)) {
            SetProperty(ResultValue, name,
                        CopyWithout(unit, {DiffMarker::BitwiseAndState, DiffMarker::BitwiseOrState}),
                        Factory);
        } else if (IsArray(unit)) {
            SetProperty(ResultValue, name, AddedArray(unit), Factory);
        }
        return false;
    }

private:
    Construction::UnitPtr CopyWithout(const View::Unit& unit, std::initializer_list<Title> names) {
        Construction::UnitPtr copy = CopyUnit(unit, Factory);
        for (const Title& name : names)
            RemoveTraitRecursively(*copy, name);
        return copy;
    }

    Construction::UnitPtr AddedArray(const View::Unit& unit) {
        // A full copy written by the diff builder is the new array itself: taken whole with its
        // markers removed, as everywhere else, not read as a bag (which would leave it empty).
        if (HasTrait(unit, DiffMarker::FullElementCopy))
            return MergeFullCopy(nullptr, unit, Factory, WithDiffTraits);
        // A hand-written array adds its "Added" elements and keeps its traits as they stand.
        ArrayValueHolder empty;
        Construction::UnitPtr merged = MergeArrayValues(empty, *GetArrayValue(unit), Factory);
        CopyTraits(unit, *merged, Factory);
        return merged;
    }

    Construction::CompositeValue& ResultValue;
    Construction::UnitFactory& Factory;
    bool WithDiffTraits;
};

}  // namespace

namespace Detail {

Construction::UnitPtr InternalMerge(const View::Unit& object, const View::Unit& diff,
                                    Construction::UnitFactory& factory, bool requirePacked,
                                    bool withDiffTraits) {
    if (requirePacked && !HasTrait(diff, DiffMarker::PackedDiff)) {
        const Common::LineTag tag = COMMON_LINE_TAG;
        ThrowModuleError(MakeMergeError(Common::LocalizeMessage(MergeFailedText), tag.File,
                                        tag.Function, tag.Line, tag.Tag));
    }
    if (IsEmptyDiff(diff))
        return CopyUnit(object, factory);
    if (HasTrait(diff, DiffMarker::FullElementCopy))
        return MergeFullCopy(&object, diff, factory, withDiffTraits);
    Construction::UnitPtr result = HasTrait(diff, DiffMarker::TraitsOnlyDiff)
                                       ? VisitUnitValue(object, factory)
                                       : MergeValue(object, diff, factory, withDiffTraits);
    MergeTraits(object, diff, *result, factory, withDiffTraits);
    return result;
}

}  // namespace Detail

Construction::UnitPtr MergeValue(const View::Unit& object, const View::Unit& diff,
                                 Construction::UnitFactory& factory, bool withDiffTraits) {
    MergeValueOperation operation(factory, withDiffTraits);
    BinaryValueOperation::Dispatch(operation, object, diff);
    if (!operation.Result)
        Detail::ThrowStructureMismatch();
    return std::move(operation.Result);
}

Construction::UnitPtr MergeCompositeValues(const View::CompositeValue& object,
                                           const View::CompositeValue& diff,
                                           Construction::UnitFactory& factory,
                                           bool withDiffTraits) {
    Construction::UnitPtr unit = factory.CreateComposite();
    auto& resultValue = ValueOfNewUnit<Construction::CompositeValue>(*unit);
    OriginalPropertyProcessor originals(resultValue, diff, factory, withDiffTraits);
    object.ForEach(originals);
    DiffAddedPropertyProcessor additions(resultValue, factory, withDiffTraits);
    diff.ForEach(additions);
    return unit;
}

Construction::UnitPtr MergeArrayValues(const View::ArrayValue& object,
                                       const View::ArrayValue& diff,
                                       Construction::UnitFactory& factory) {
    Construction::UnitPtr unit = factory.CreateArray();
    auto& resultValue = ValueOfNewUnit<Construction::ArrayValue>(*unit);
    ArrayValueHolder removed;
    auto diffPass = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
        if (HasTrait(element, DiffMarker::Removed))
            removed.PushBack(CopyExcluding(element, DiffMarker::Removed, factory));
        else if (HasTrait(element, DiffMarker::Added))
            resultValue.PushBack(CopyExcluding(element, DiffMarker::Added, factory));
        return false;
    });
    diff.ForEach(diffPass);
    // The removed values indexed by value hash: each object element is compared only with the
    // removed values that hash like it, not with all of them.
    std::unordered_multimap<uint64_t, const View::Unit*> removedByHash;
    removedByHash.reserve(removed.Size());
    auto index = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
        removedByHash.emplace(Detail::HashValue(element), &element);
        return false;
    });
    std::as_const(removed).ForEach(index);
    auto isRemoved = [&](const View::Unit& element) {
        auto [first, last] = removedByHash.equal_range(Detail::HashValue(element));
        for (auto candidate = first; candidate != last; ++candidate)
            if (AreValuesEqual(*candidate->second, element))
                return true;
        return false;
    };
    auto objectPass = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
        if (removedByHash.empty() || !isRemoved(element))
            resultValue.PushBack(CopyUnit(element, factory));
        return false;
    });
    object.ForEach(objectPass);
    return unit;
}

}  // namespace Util

namespace {

Construction::UnitPtr MergeImpl(const View::Unit& object, const View::Unit& diff,
                                Construction::UnitFactory& factory, bool withDiffTraits) {
    try {
        return Util::Detail::InternalMerge(object, diff, factory, true, withDiffTraits);
    } catch (const Common::Error& cause) {
        Common::String text = Common::FormatPlaceholders(
            Common::String(Common::LocalizeMessage(
                u"POR: Failed to merge object update.\nObject is '{0}'.\nDiff is '{1}'.")),
            Util::UnitToString(object), Util::UnitToString(diff));
        const Common::LineTag tag = COMMON_LINE_TAG;
        Common::Error error =
            Util::Detail::MakeMergeError(text, tag.File, tag.Function, tag.Line, tag.Tag);
        error.SetSubError(cause);
        ThrowModuleError(error);
    }
}

}  // namespace

Construction::UnitPtr Merge(const View::Unit& object, const View::Unit& diff,
                            Construction::UnitFactory& factory) {
    return MergeImpl(object, diff, factory, true);
}

Construction::UnitPtr MergeHidingTraits(const View::Unit& object, const View::Unit& diff,
                                        Construction::UnitFactory& factory) {
    return MergeImpl(object, diff, factory, false);
}

}  // namespace Por

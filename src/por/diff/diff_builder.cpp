/*
 * Builds the diff by mutual recursion: MakeDiff first gets the value diff from DiffValues, then
 * hands it to BuildTraitsDiff for the trait part, and a composite pair leads back into MakeDiff
 * for each pair of namesake properties. At every level below MakePackedDiff a null unit means "no
 * difference", so the callers test for null before they attach anything. Each walker lives for one
 * walk on the stack, makes its result unit at the first difference and gives it up by move. Only
 * MakePackedDiff turns null into a real unit.
 */
#include "por/diff/diff_builder.h"

#include "por/diff/binary_value_operation.h"
#include "por/diff/diff_unit.h"
#include "por/utilities/error_compare.h"
#include "por/unit/in_memory_unit.h"
#include "por/unit/module_error.h"
#include "por/utilities/pairwise_walk.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/diff/unit_from_value.h"
#include "por/diff/value_cast_visitor.h"

namespace Por {

namespace Util {

namespace {

// The value diff of one pair of units. Same-kind pairs compare their values; a pair of
// different kinds always gives the new value, whatever the old one held.
class DiffValueOperation {
public:
    explicit DiffValueOperation(Construction::UnitFactory& factory) : Factory(factory) {}

    // The fallback for pairs that no overload below fits, which includes two scalars of different
    // T: an equal number held in another type still counts as a change.
    template <typename Old, typename New>
    void Apply(const Old&, const New& newValue) {
        Result = CreateUnitFromValue(newValue, Factory);
    }

    // Without this overload the fallback would take the pair and report a change between two Nil
    // units.
    void Apply(const View::NilValue&, const View::NilValue&) { Result.reset(); }

    // One T is deduced from both sides, so only scalars of the same type get here. Old 5 and new 5
    // leave the result null; old 5 and new 7 give a unit holding 7.
    template <typename T>
    void Apply(const View::ScalarValue<T>& oldValue, const View::ScalarValue<T>& newValue) {
        // For doubles this is the IEEE comparison: 0.0 equals -0.0 and a NaN equals nothing.
        if (oldValue.Get() == newValue.Get())
            Result.reset();
        else
            Result = CreateUnitFromValue(newValue, Factory);
    }

    template <typename T>
    void Apply(const View::ComplexValue<T>& oldValue, const View::ComplexValue<T>& newValue) {
        if (oldValue.Get() == newValue.Get())
            Result.reset();
        else
            Result = CreateUnitFromValue(newValue, Factory);
    }

    // Being no template, this overload wins over the ComplexValue one for errors, so they are
    // compared by CompareValues, where 0 means equal, and not by ==.
    void Apply(const View::ComplexValue<Common::Error>& oldValue,
               const View::ComplexValue<Common::Error>& newValue) {
        if (CompareValues(oldValue, newValue) == 0)
            Result.reset();
        else
            Result = CreateUnitFromValue(newValue, Factory);
    }

    void Apply(const View::ArrayValue& oldValue, const View::ArrayValue& newValue) {
        Result = DiffArrayValues(oldValue, newValue, Factory);
    }

    // Recurses through MakeDiff for each pair of properties, so stack use grows with the nesting
    // depth of the composites.
    void Apply(const View::CompositeValue& oldValue, const View::CompositeValue& newValue) {
        Result = DiffCompositeValues(oldValue, newValue, Factory);
    }

    Construction::UnitFactory& Factory;
    // Null after Apply means that the values are equal.
    Construction::UnitPtr Result;
};

// Collects the composite diff; the result unit is made at the first difference only, so equal
// composites allocate nothing.
class CompositeDiffWalker final : public CompositePropertyWalker {
public:
    explicit CompositeDiffWalker(Construction::UnitFactory& factory) : Factory(factory) {}

    // An unchanged property is left out altogether, and the merge copies object properties that
    // the diff does not name. From {A: 1, B: 2} to {A: 1, B: 3} the diff holds only B with 3.
    bool ProcessPair(const View::Property& oldProperty,
                     const View::Property& newProperty) override {
        Construction::UnitPtr diff = MakeDiff(oldProperty.GetUnit(), newProperty.GetUnit(), Factory);
        if (diff) {
            Construction::CompositeValue& target = EnsureResult();
            target.Set(Factory.CreateProperty(oldProperty.GetName(), std::move(diff)));
        }
        return false;
    }

    // The old value is not kept: the merge drops the property on seeing the marker alone.
    bool ProcessLeftOverflow(const View::Property& oldProperty) override {
        Construction::UnitPtr removed = Factory.CreateNil();
        AddNilTrait(*removed, DiffMarker::Removed, Factory);
        EnsureResult().Set(Factory.CreateProperty(oldProperty.GetName(), std::move(removed)));
        return false;
    }

    // There is no old unit to compare with, so the copy brings the new unit's own traits along and
    // no trait records are needed.
    bool ProcessRightOverflow(const View::Property& newProperty) override {
        Construction::UnitPtr added = CopyUnit(newProperty.GetUnit(), Factory);
        AddNilTrait(*added, DiffMarker::Added, Factory);
        EnsureResult().Set(Factory.CreateProperty(newProperty.GetName(), std::move(added)));
        return false;
    }

    Construction::UnitPtr Result;

private:
    // Call this only once a difference is certain, because the mere existence of the result
    // reports a change.
    Construction::CompositeValue& EnsureResult() {
        if (!Result) {
            Construction::UnitPtr unit = Factory.CreateComposite();
            Detail::UnitValueCastVisitor<Construction::CompositeValue, Construction::NullVisitor> cast;
            unit->Accept(cast);
            if (!cast.Result)
                Detail::ThrowStructureMismatch();
            // Points into the unit that Result takes over on the next line; moving the owner
            // leaves the unit where it is, so the pointer stays good as long as that unit lives.
            ResultValue = cast.Result;
            Result = std::move(unit);
        }
        return *ResultValue;
    }

    Construction::UnitFactory& Factory;
    Construction::CompositeValue* ResultValue = nullptr;
};

// Writes one trait record per unmatched trait: a removal record for a trait only the old unit
// has (with that unit), an addition record for one only the new unit has. The records go onto
// the value diff, or onto a "TraitsOnlyDiff" composite made for the first record when the
// values were equal.
class DiffTraitsWalker final : public UnitTraitsWalker {
public:
    DiffTraitsWalker(Construction::UnitFactory& factory, Construction::UnitPtr valueDiff)
        : Factory(factory), ValueDiff(std::move(valueDiff)) {}

    // A matched pair has the same name and an equal unit, so there is nothing to record. A trait T
    // changed from 1 to 2 is no pair: it yields two records named T, one removing 1 and one adding
    // 2.
    bool ProcessPair(const View::Trait&, const View::Trait&) override { return false; }

    bool ProcessLeftOverflow(const View::Trait& oldTrait) override {
        Construction::UnitPtr record = NewRecord();
        AddProperty(*record, DiffMarker::PreviousValue, CopyUnit(oldTrait.GetUnit(), Factory),
                    Factory);
        AddProperty(*record, DiffMarker::NewValue, MarkedNil(DiffMarker::Removed), Factory);
        AddTrait(EnsureTarget(), oldTrait.GetName(), std::move(record), Factory);
        return false;
    }

    bool ProcessRightOverflow(const View::Trait& newTrait) override {
        Construction::UnitPtr record = NewRecord();
        AddProperty(*record, DiffMarker::PreviousValue, MarkedNil(DiffMarker::Added), Factory);
        AddProperty(*record, DiffMarker::NewValue, CopyUnit(newTrait.GetUnit(), Factory),
                    Factory);
        AddTrait(EnsureTarget(), newTrait.GetName(), std::move(record), Factory);
        return false;
    }

    // The complete diff: the unit that received records, else the untouched value diff.
    Construction::UnitPtr TakeResult() { return Result ? std::move(Result) : std::move(ValueDiff); }

private:
    // "FullDiff" sets a trait record apart from a marker trait, whose unit is a plain Nil.
    Construction::UnitPtr NewRecord() {
        Construction::UnitPtr record = Factory.CreateComposite();
        AddNilTrait(*record, DiffMarker::FullDiff, Factory);
        return record;
    }

    Construction::UnitPtr MarkedNil(const Title& marker) {
        Construction::UnitPtr unit = Factory.CreateNil();
        AddNilTrait(*unit, marker, Factory);
        return unit;
    }

    // "TraitsOnlyDiff" makes the merge take the value from the object. Without it the empty
    // composite would count as the new value, and a scalar 5 whose traits alone changed would be
    // merged into a composite.
    Construction::Unit& EnsureTarget() {
        if (!Result) {
            if (ValueDiff) {
                Result = std::move(ValueDiff);
            } else {
                Result = Factory.CreateComposite();
                AddNilTrait(*Result, DiffMarker::TraitsOnlyDiff, Factory);
            }
        }
        return *Result;
    }

    Construction::UnitFactory& Factory;
    Construction::UnitPtr ValueDiff;
    // At most one of ValueDiff and Result holds a unit, since EnsureTarget moves the first into
    // the second.
    Construction::UnitPtr Result;
};

}  // namespace

bool IsEmptyDiff(const View::Unit& unit) { return HasTrait(unit, DiffMarker::EmptyDiff); }

// The marker is essential: a bare Nil diff would mean that the value changed to Nil.
Construction::UnitPtr MakeEmptyDiff(Construction::UnitFactory& factory) {
    Construction::UnitPtr unit = factory.CreateNil();
    AddNilTrait(*unit, DiffMarker::EmptyDiff, factory);
    return unit;
}

Construction::UnitPtr DiffValues(const View::Unit& oldUnit, const View::Unit& newUnit,
                                 Construction::UnitFactory& factory) {
    DiffValueOperation operation(factory);
    BinaryValueOperation::Dispatch(operation, oldUnit, newUnit);
    // Result is a member and not a local variable, so the return would not move it without being
    // told to.
    return std::move(operation.Result);
}

Construction::UnitPtr BuildTraitsDiff(const View::Unit& oldUnit, const View::Unit& newUnit,
                                      Construction::UnitFactory& factory,
                                      Construction::UnitPtr valueDiff) {
    if (valueDiff && HasTrait(*valueDiff, DiffMarker::FullElementCopy)) {
        // A full copy carries the complete new trait set instead of records.
        CopyTraits(newUnit, *valueDiff, factory);
        // Tells the merge not to add the object's traits. If the old array has traits X and Y and
        // the new one only X, Y would otherwise come back.
        AddNilTrait(*valueDiff, DiffMarker::FixedTraitedFullCopy, factory);
        return valueDiff;
    }
    // Equal arrays whose traits differ come here too, as their value diff is null, and get
    // ordinary trait records.
    DiffTraitsWalker walker(factory, std::move(valueDiff));
    WalkUnitTraits(oldUnit, newUnit, walker);
    return walker.TakeResult();
}

Construction::UnitPtr MakeDiff(const View::Unit& oldUnit, const View::Unit& newUnit,
                               Construction::UnitFactory& factory) {
    return BuildTraitsDiff(oldUnit, newUnit, factory, DiffValues(oldUnit, newUnit, factory));
}

Construction::UnitPtr DiffCompositeValues(const View::CompositeValue& oldValue,
                                          const View::CompositeValue& newValue,
                                          Construction::UnitFactory& factory) {
    CompositeDiffWalker walker(factory);
    WalkCompositeProperties(oldValue, newValue, walker);
    return std::move(walker.Result);
}

}  // namespace Util

Construction::UnitPtr MakePackedDiff(const View::Unit& oldUnit, const View::Unit& newUnit,
                                     Construction::UnitFactory& factory) {
    Construction::UnitPtr diff = Util::MakeDiff(oldUnit, newUnit, factory);
    // The marker below needs a unit to sit on, so null has to be replaced first.
    if (!diff)
        diff = Util::MakeEmptyDiff(factory);
    // Set on the root only: the merge demands it there and does not ask for it on nested diffs,
    // which come from MakeDiff without it.
    Util::AddNilTrait(*diff, DiffMarker::PackedDiff, factory);
    return diff;
}

}  // namespace Por

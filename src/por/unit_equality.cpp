/*
 * Decides whether two units are equal, by traits and by value, down through nested arrays and
 * composites. UnitsEqual compares the traits in both directions and then dispatches on the two
 * value kinds; for containers SameValue starts a pairwise walk whose checker calls UnitsEqual
 * again for each pair. The recursion is therefore as deep as the units are nested.
 */
#include "por/unit_equality.h"

#include "por/binary_value_operation.h"
#include "por/error_compare.h"
#include "por/pairwise_walk.h"
#include "por/value_kind.h"

#include <cstring>

namespace Por::Util {

namespace {

bool SameValue(const View::NilValue&, const View::NilValue&) { return true; }
template <typename T>
bool SameValue(const View::ScalarValue<T>& l, const View::ScalarValue<T>& r) {
    return l.Get() == r.Get();  // for double: a NaN is unequal to everything, -0.0 == 0.0
}
bool SameValue(const View::ComplexValue<Blob>& l, const View::ComplexValue<Blob>& r) {
    return l.Get() == r.Get();
}
bool SameValue(const View::ComplexValue<Common::Guid>& l, const View::ComplexValue<Common::Guid>& r) {
    const Common::Guid& a = l.Get();
    const Common::Guid& b = r.Get();
    // Data4 is an array, so its bytes are compared with memcmp; == would compare addresses.
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}
bool SameValue(const View::ComplexValue<Common::String>& l,
               const View::ComplexValue<Common::String>& r) {
    return l.Get() == r.Get();
}
bool SameValue(const View::ComplexValue<Common::Error>& l,
               const View::ComplexValue<Common::Error>& r) {
    return CompareErrors(l.Get(), r.Get()) == 0;
}
bool SameValue(const View::ArrayValue& l, const View::ArrayValue& r) { return AreArraysEqual(l, r); }
bool SameValue(const View::CompositeValue& l, const View::CompositeValue& r) {
    return AreCompositesEqual(l, r);
}

// The equality operation of the two-unit dispatch.
struct ValueComparator {
    bool Result = false;

    template <typename L, typename R>
    void Apply(const L& left, const R& right) {
        // This has to be if constexpr, since SameValue has no overload for mixed kinds. Equal
        // numbers of different scalar kinds count as unequal.
        if constexpr (KindOfValue<L> == KindOfValue<R>)
            Result = SameValue(left, right);
        else
            Result = false;
    }
};

class ArrayEqualityChecker final : public ArrayElementsWalker {
public:
    bool Equal = true;
    bool ProcessPair(const View::Unit& left, const View::Unit& right) override {
        // Each pair overwrites Equal, so the result relies on the walk stopping at the first true
        // return.
        Equal = UnitsEqual(left, right);
        return !Equal;
    }
    // Sets Equal to false and returns true: [1, 2] against [1] passes the first pair and fails
    // here.
    bool ProcessLeftOverflow(const View::Unit&) override { return !(Equal = false); }
    bool ProcessRightOverflow(const View::Unit&) override { return !(Equal = false); }
};

class CompositeEqualityChecker final : public CompositePropertyWalker {
public:
    bool Equal = true;
    bool ProcessPair(const View::Property& left, const View::Property& right) override {
        Equal = UnitsEqual(left.GetUnit(), right.GetUnit());
        return !Equal;
    }
    bool ProcessLeftOverflow(const View::Property&) override { return !(Equal = false); }
    bool ProcessRightOverflow(const View::Property&) override { return !(Equal = false); }
};

}  // namespace

// Ignores the traits of the two units themselves, though nested units are compared with theirs.
bool AreValuesEqual(const View::Unit& left, const View::Unit& right) {
    ValueComparator comparator;
    BinaryValueOperation::Dispatch(comparator, left, right);
    return comparator.Result;
}

// True when every trait of first has a trait of the same name and an equal unit in second, not the
// other way round. Without traits in first the result is true.
bool IncludesTraitsOf(const View::Unit& first, const View::Unit& second) {
    const View::Traits& secondTraits = second.GetTraits();
    bool included = true;
    auto each = MakeProcessor<const View::Trait>([&](const View::Trait& trait) {
        bool found = false;
        auto match = MakeProcessor<const View::Trait>([&](const View::Trait& candidate) {
            found = UnitsEqual(trait.GetUnit(), candidate.GetUnit());
            return found;
        });
        secondTraits.Find(trait.GetName(), match);
        included = found;
        return !found;
    });
    first.GetTraits().ForEach(each);
    return included;
}

bool UnitsEqual(const View::Unit& a, const View::Unit& b) {
    // Beyond saving work, this makes a unit holding NaN equal to itself, while two separate NaN
    // units are unequal.
    if (&a == &b)
        return true;
    // One direction alone would miss extra traits in b. Repeats are not counted: two identical
    // traits match a single one.
    return IncludesTraitsOf(a, b) && IncludesTraitsOf(b, a) && AreValuesEqual(a, b);
}

bool UnitPointersEqual(const View::Unit* a, const View::Unit* b) {
    // Two nulls are equal; a null and a unit are not.
    if (!a || !b)
        return a == b;
    return UnitsEqual(*a, *b);
}

bool CompareUnitRefs(const View::Unit* const& a, const View::Unit* const& b) {
    return UnitPointersEqual(a, b);
}

bool AreArraysEqual(const View::ArrayValue& left, const View::ArrayValue& right) {
    ArrayEqualityChecker checker;
    WalkArrayElements(left, right, checker);
    return checker.Equal;
}

bool AreCompositesEqual(const View::CompositeValue& left, const View::CompositeValue& right) {
    CompositeEqualityChecker checker;
    WalkCompositeProperties(left, right, checker);
    return checker.Equal;
}

}  // namespace Por::Util

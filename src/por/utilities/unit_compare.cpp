/*
 * Orders two units by their values and, only when those tie, by their traits. The public functions
 * start a fresh memo and pass it down the recursion. The value step dispatches on both kinds to an
 * overload of Same, and arrays and composites lead their children back into CompareIn. The trait
 * step goes through CompareTraitUnits, which also ends in CompareIn and uses the memo for nested
 * pairs. The walkers collect the verdict in their fields, and their callbacks answer true to end a
 * walk early.
 */
#include "por/utilities/unit_compare.h"

#include "por/diff/binary_value_operation.h"
#include "por/utilities/error_compare.h"
#include "por/utilities/pairwise_walk.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/value_kind.h"

#include <cstring>
#include <string>

namespace Por::Util {

namespace {

using Detail::ComparisonMemo;

int32_t CompareIn(const View::Unit& left, const View::Unit& right, ComparisonMemo& memo);
int32_t CompareTraitUnits(const View::Unit& left, const View::Unit& right, ComparisonMemo& memo);
int32_t CompareValuesOfUnits(const View::Unit& left, const View::Unit& right, ComparisonMemo& memo);
int32_t CompareTraitSets(const View::Unit& left, const View::Unit& right, ComparisonMemo& memo);

template <typename T>
int32_t Order(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int32_t Same(const View::NilValue&, const View::NilValue&) { return 0; }
template <typename T>
int32_t Same(const View::ScalarValue<T>& l, const View::ScalarValue<T>& r) {
    T a = l.Get(), b = r.Get();
    if constexpr (std::is_same_v<T, double>) {
        // A NaN equals a NaN and sorts after every other Double, so that traits holding NaN
        // keep one place in their set and a unit's blob and hash stay the same between runs.
        const bool aNaN = a != a, bNaN = b != b;
        if (aNaN || bNaN)
            return aNaN == bNaN ? 0 : (aNaN ? 1 : -1);
        return a < b ? -1 : (a == b ? 0 : 1);
    } else
        return Order(a, b);
}
int32_t Same(const View::ComplexValue<Blob>& l, const View::ComplexValue<Blob>& r) {
    const Blob& a = l.Get();
    const Blob& b = r.Get();
    // The shared prefix decides first and the length only breaks a tie: bytes 1,2 against 1,2,3
    // agree over two bytes, then 2 < 3 gives -1, while 2 against 1,9 gives 1 at the first byte.
    // Without common bytes memcmp is skipped, because data() of an empty container may be null.
    size_t common = a.size() < b.size() ? a.size() : b.size();
    int byBytes = common ? std::memcmp(a.data(), b.data(), common) : 0;
    if (byBytes != 0)
        return byBytes < 0 ? -1 : 1;
    return Order(a.size(), b.size());
}
int32_t Same(const View::ComplexValue<Common::Guid>& l, const View::ComplexValue<Common::Guid>& r) {
    const Common::Guid& a = l.Get();
    const Common::Guid& b = r.Get();
    if (int32_t by = Order(a.Data1, b.Data1))
        return by;
    if (int32_t by = Order(a.Data2, b.Data2))
        return by;
    if (int32_t by = Order(a.Data3, b.Data3))
        return by;
    int byBytes = std::memcmp(a.Data4, b.Data4, sizeof a.Data4);
    return byBytes < 0 ? -1 : (byBytes > 0 ? 1 : 0);
}
int32_t Same(const View::ComplexValue<Common::String>& l,
             const View::ComplexValue<Common::String>& r) {
    int by = l.Get().compare(r.Get());  // code units as unsigned 16-bit values
    return by < 0 ? -1 : (by > 0 ? 1 : 0);
}
// The answer is passed on as it is, so CompareValues has to give exactly -1, 0 or 1: IsLessUnit
// and the trait walker test for -1, not for a negative number.
int32_t Same(const View::ComplexValue<Common::Error>& l,
             const View::ComplexValue<Common::Error>& r) {
    return CompareValues(l, r);
}

class ArrayComparisonWalker final : public ArrayElementsWalker {
public:
    explicit ArrayComparisonWalker(ComparisonMemo& memo) : Memo(memo) {}
    int32_t Result = 0;
    // The walk has to end at the first difference, because each pair overwrites Result and a later
    // equal pair would turn the verdict back to 0.
    bool ProcessPair(const View::Unit& left, const View::Unit& right) override {
        Result = CompareIn(left, right, Memo);
        return Result != 0;
    }
    bool ProcessLeftOverflow(const View::Unit&) override {
        Result = 1;
        return true;
    }
    bool ProcessRightOverflow(const View::Unit&) override {
        Result = -1;
        return true;
    }

private:
    ComparisonMemo& Memo;
};

int32_t Same(const View::ArrayValue& l, const View::ArrayValue& r, ComparisonMemo& memo) {
    uint64_t lSize = l.Size(), rSize = r.Size();
    if (lSize != rSize)
        return lSize < rSize ? -1 : 1;
    ArrayComparisonWalker walker(memo);
    WalkArrayElements(l, r, walker);
    return walker.Result;
}

// A one-sided property name: referenced when the title's text lives on, copied when the title
// owns it (the property may not outlive the walk's callback in other implementations).
class RecordedName {
public:
    bool IsSet() const { return Set; }
    // Gives an empty text while nothing is recorded, which strcmp puts before any non-empty name.
    // On a set name, a null Pointer means that the text is in Copy.
    const char* Text() const { return Set ? (Pointer ? Pointer : Copy.c_str()) : ""; }
    void Record(const Title& title) {
        Set = true;
        if (title.OwnsText()) {
            Copy = title.Text;
            Pointer = nullptr;
        } else {
            Pointer = title.GetText();
        }
    }

private:
    bool Set = false;
    const char* Pointer = nullptr;
    std::string Copy;
};

// Keeps the first name met on the left only and the first met on the right only, besides the
// verdict of the pairs. Names outrank units, so Result counts only when both names stay unset.
class CompositeComparisonWalker final : public CompositePropertyWalker {
public:
    explicit CompositeComparisonWalker(ComparisonMemo& memo) : Memo(memo) {}
    int32_t Result = 0;
    RecordedName LeftOnlyName;
    RecordedName RightOnlyName;

    bool ProcessPair(const View::Property& left, const View::Property& right) override {
        if (LeftOnlyName.IsSet() || RightOnlyName.IsSet())
            return false;
        // A later one-sided name decides over this pair, so the walk goes on.
        if (Result == 0)
            Result = CompareIn(left.GetUnit(), right.GetUnit(), Memo);
        return false;
    }
    bool ProcessLeftOverflow(const View::Property& left) override {
        if (LeftOnlyName.IsSet())
            return false;
        LeftOnlyName.Record(left.GetName());
        return RightOnlyName.IsSet();
    }
    bool ProcessRightOverflow(const View::Property& right) override {
        if (RightOnlyName.IsSet())
            return false;
        RightOnlyName.Record(right.GetName());
        return LeftOnlyName.IsSet();
    }

private:
    ComparisonMemo& Memo;
};

int32_t Same(const View::CompositeValue& l, const View::CompositeValue& r, ComparisonMemo& memo) {
    CompositeComparisonWalker walker(memo);
    WalkCompositeProperties(l, r, walker);
    if (walker.LeftOnlyName.IsSet() || walker.RightOnlyName.IsSet()) {
        // Properties a, b against a, c compare b with c and give -1, whatever the units of a are.
        // For a against a, b the left name is the empty text, so the composite without b comes
        // first.
        int by = std::strcmp(walker.LeftOnlyName.Text(), walker.RightOnlyName.Text());
        return by < 0 ? -1 : (by > 0 ? 1 : 0);
    }
    return walker.Result;
}

// The comparison operation of the two-unit dispatch; different kinds order by kind number.
struct PerformValueCompare {
    ComparisonMemo* Memo;
    int32_t Result = 0;

    // The branches have to be if constexpr: Same has no overload for two different value types, so
    // that call must not be compiled for mixed kinds.
    template <typename L, typename R>
    void Apply(const L& left, const R& right) {
        if constexpr (KindOfValue<L> != KindOfValue<R>)
            Result = KindOfValue<L> < KindOfValue<R> ? -1 : 1;
        else if constexpr (KindOfValue<L> == KindArray || KindOfValue<L> == KindComposite)
            Result = Same(left, right, *Memo);
        else
            Result = Same(left, right);
    }
};

int32_t CompareValuesOfUnits(const View::Unit& left, const View::Unit& right,
                             ComparisonMemo& memo) {
    PerformValueCompare operation{&memo};
    BinaryValueOperation::Dispatch(operation, left, right);
    return operation.Result;
}

// Unlike in the composite walk, whatever is met first decides: a differing pair ends the walk, and
// once an unmatched trait is kept, later pairs are ignored. Result is therefore 0 whenever
// LeftOnly or RightOnly is set. Both pointers are read by CompareTraitSets after the walk, so the
// traits handed to the callbacks must outlive it.
class TraitsComparisonWalker final : public UnitTraitsWalker {
public:
    explicit TraitsComparisonWalker(ComparisonMemo& memo) : Memo(memo) {}
    int32_t Result = 0;
    bool LeftDone = false;
    bool RightDone = false;
    const View::Trait* LeftOnly = nullptr;
    const View::Trait* RightOnly = nullptr;

    bool ProcessPair(const View::Trait& left, const View::Trait& right) override {
        if (LeftOnly || RightOnly)
            return false;
        Result = CompareTraitUnits(left.GetUnit(), right.GetUnit(), Memo);
        return Result != 0;
    }
    // One finished side is not enough to stop, since the other may still meet a smaller trait
    // under its own first unmatched name.
    bool ProcessLeftOverflow(const View::Trait& trait) override {
        return Overflow(trait, LeftOnly, LeftDone) ? RightDone : false;
    }
    bool ProcessRightOverflow(const View::Trait& trait) override {
        return Overflow(trait, RightOnly, RightDone) ? (LeftDone && RightDone) : false;
    }

private:
    // Keeps the smallest unmatched trait of the first unmatched name; true when this side is
    // done (a second name appeared).
    bool Overflow(const View::Trait& trait, const View::Trait*& only, bool& done) {
        if (done)
            return true;
        if (!only) {
            only = &trait;
            return false;
        }
        // Relies on traits of one name arriving together. With unmatched x=5, x=3, y=1 on one
        // side, x=5 is kept, x=3 replaces it, and y finishes the side without its unit being
        // compared.
        if (CompareTitles(trait.GetName(), only->GetName()) != 0) {
            done = true;
            return true;
        }
        if (CompareTraitUnits(trait.GetUnit(), only->GetUnit(), Memo) == -1)
            only = &trait;
        return false;
    }

    ComparisonMemo& Memo;
};

int32_t CompareTraitSets(const View::Unit& left, const View::Unit& right, ComparisonMemo& memo) {
    TraitsComparisonWalker walker(memo);
    Detail::WalkUnitTraits(left, right, walker, memo);
    // An extra trait makes a unit the larger one: if only the right has an unmatched trait the
    // answer is -1, if only the left has one it is 1. With none on either side the verdict of the
    // pairs stands.
    if (!walker.LeftOnly)
        return walker.RightOnly ? -1 : walker.Result;
    if (!walker.RightOnly)
        return 1;
    int byName = CompareTitles(walker.LeftOnly->GetName(), walker.RightOnly->GetName());
    if (byName != 0)
        return byName < 0 ? -1 : 1;
    return CompareTraitUnits(walker.LeftOnly->GetUnit(), walker.RightOnly->GetUnit(), memo);
}

int32_t CompareIn(const View::Unit& left, const View::Unit& right, ComparisonMemo& memo) {
    if (&left == &right)
        return 0;
    int32_t byValue = CompareValuesOfUnits(left, right, memo);
    if (byValue != 0)
        return byValue;
    return CompareTraitSets(left, right, memo);
}

// Trait units are the ones an order test may meet more than once: below the first trait level
// each pair is decided once, then answered from the memo.
int32_t CompareTraitUnits(const View::Unit& left, const View::Unit& right, ComparisonMemo& memo) {
    if (&left == &right)
        return 0;
    // Read before the depth is raised, so it tells whether this pair itself lies inside another
    // trait unit. If both units carry a trait t whose unit carries a trait s, the t pair runs at
    // depth 0 and is not stored, while the s pair runs at depth 1 and is.
    const bool remember = memo.TraitDepth > 0;
    int32_t answer = 0;
    if (remember && memo.Find(ComparisonMemo::Order, left, right, answer))
        return answer;
    ++memo.TraitDepth;
    answer = CompareIn(left, right, memo);
    --memo.TraitDepth;
    if (remember)
        memo.Remember(ComparisonMemo::Order, left, right, answer);
    return answer;
}

}  // namespace

int32_t CompareUnits(const View::Unit& left, const View::Unit& right) {
    if (&left == &right)
        return 0;
    // A memo must not outlive its call: the keys are addresses, which a different unit could
    // occupy later.
    ComparisonMemo memo;
    return CompareIn(left, right, memo);
}

bool IsLessUnit(const View::Unit& left, const View::Unit& right) {
    return CompareUnits(left, right) == -1;
}

int32_t CompareUnitPointers(const View::Unit* left, const View::Unit* right) {
    if (left == right)
        return 0;
    if (!left)
        return -1;
    if (!right)
        return 1;
    ComparisonMemo memo;
    int32_t byValue = CompareValuesOfUnits(*left, *right, memo);
    if (byValue != 0)
        return byValue;
    return CompareTraitSets(*left, *right, memo);
}

bool LessFunctor::operator()(const std::shared_ptr<const View::Unit>& a,
                             const std::shared_ptr<const View::Unit>& b) const {
    // Testing b first makes null against null false, so a null is not less than itself, and a null
    // a against a real b is true without reading either unit.
    return b && (!a || CompareUnits(*a, *b) < 0);
}

}  // namespace Por::Util

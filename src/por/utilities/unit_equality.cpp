/*
 * Decides whether two units are equal, and hashes values so that equal ones share a hash.
 * UnitsEqual checks trait inclusion both ways and then the values, which are dispatched by kind to
 * SameValue. Arrays and composites lead their children back into UnitsEqual, while traits go
 * through TraitUnitsEqual, which keeps nested answers in the memo. That memo is a hash table keyed
 * by pairs of addresses, and it serves order tests as well. HashValue has to stay in step with
 * SameValue: whatever one treats as equal, the other must hash alike.
 */
#include "por/utilities/unit_equality.h"

#include "por/diff/binary_value_operation.h"
#include "por/utilities/error_compare.h"
#include "por/utilities/pairwise_walk.h"
#include "por/unit/value_kind.h"

#include <cstring>
#include <type_traits>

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
bool SameValue(const View::ArrayValue& l, const View::ArrayValue& r, Detail::ComparisonMemo& memo);
bool SameValue(const View::CompositeValue& l, const View::CompositeValue& r,
               Detail::ComparisonMemo& memo);

// The equality operation of the two-unit dispatch.
struct ValueComparator {
    Detail::ComparisonMemo* Memo;
    bool Result = false;

    template <typename L, typename R>
    void Apply(const L& left, const R& right) {
        if constexpr (KindOfValue<L> != KindOfValue<R>)
            Result = false;
        else if constexpr (KindOfValue<L> == KindArray || KindOfValue<L> == KindComposite)
            Result = SameValue(left, right, *Memo);
        else
            Result = SameValue(left, right);
    }
};

class ArrayEqualityChecker final : public ArrayElementsWalker {
public:
    explicit ArrayEqualityChecker(Detail::ComparisonMemo& memo) : Memo(memo) {}
    bool Equal = true;
    bool ProcessPair(const View::Unit& left, const View::Unit& right) override {
        Equal = Detail::UnitsEqual(left, right, Memo);
        return !Equal;
    }
    // The assignment yields false and the negation turns it into true, so one surplus element both
    // records the inequality and ends the walk.
    bool ProcessLeftOverflow(const View::Unit&) override { return !(Equal = false); }
    bool ProcessRightOverflow(const View::Unit&) override { return !(Equal = false); }

private:
    Detail::ComparisonMemo& Memo;
};

class CompositeEqualityChecker final : public CompositePropertyWalker {
public:
    explicit CompositeEqualityChecker(Detail::ComparisonMemo& memo) : Memo(memo) {}
    bool Equal = true;
    bool ProcessPair(const View::Property& left, const View::Property& right) override {
        Equal = Detail::UnitsEqual(left.GetUnit(), right.GetUnit(), Memo);
        return !Equal;
    }
    bool ProcessLeftOverflow(const View::Property&) override { return !(Equal = false); }
    bool ProcessRightOverflow(const View::Property&) override { return !(Equal = false); }

private:
    Detail::ComparisonMemo& Memo;
};

bool SameValue(const View::ArrayValue& l, const View::ArrayValue& r, Detail::ComparisonMemo& memo) {
    ArrayEqualityChecker checker(memo);
    WalkArrayElements(l, r, checker);
    return checker.Equal;
}
bool SameValue(const View::CompositeValue& l, const View::CompositeValue& r,
               Detail::ComparisonMemo& memo) {
    CompositeEqualityChecker checker(memo);
    WalkCompositeProperties(l, r, checker);
    return checker.Equal;
}

bool ValuesEqual(const View::Unit& left, const View::Unit& right, Detail::ComparisonMemo& memo) {
    ValueComparator comparator{&memo};
    BinaryValueOperation::Dispatch(comparator, left, right);
    return comparator.Result;
}

// Looks up each trait of first among the same-named traits of second: the inner callback stops at
// the first equal unit, the outer one at the first trait without a match. A first unit without
// traits is included in any other. One direction does not prove equality: {x=1} is included in
// {x=1, x=2}, but not the reverse. Repeated equal traits are not counted.
bool IncludesTraits(const View::Unit& first, const View::Unit& second,
                    Detail::ComparisonMemo& memo) {
    const View::Traits& secondTraits = second.GetTraits();
    bool included = true;
    auto each = MakeProcessor<const View::Trait>([&](const View::Trait& trait) {
        bool found = false;
        auto match = MakeProcessor<const View::Trait>([&](const View::Trait& candidate) {
            found = Detail::TraitUnitsEqual(trait.GetUnit(), candidate.GetUnit(), memo);
            return found;
        });
        secondTraits.Find(trait.GetName(), match);
        included = found;
        return !found;
    });
    first.GetTraits().ForEach(each);
    return included;
}

}  // namespace

namespace Detail {

// Order keys keep their direction, because an answer of -1 for (a, b) would be wrong for (b, a).
ComparisonMemo::Slot ComparisonMemo::MakeKey(Question question, const View::Unit& a,
                                             const View::Unit& b) {
    // Equality is symmetric: both orders of a pair share one entry.
    if (question == Equality && &b < &a)
        return Slot{&b, &a, question, 0};
    return Slot{&a, &b, question, 0};
}

// The two multipliers differ so that (a, b) and (b, a) tend to start at different slots, and the
// shift brings high bits down to the low ones that the mask in Locate keeps.
size_t ComparisonMemo::HashOf(const Slot& key) {
    const auto first = reinterpret_cast<uintptr_t>(key.First);
    const auto second = reinterpret_cast<uintptr_t>(key.Second);
    const uint64_t mixed = (first * 0x9E3779B97F4A7C15ull) ^ (second * 0xC2B2AE3D27D4EB4Full) ^
                           static_cast<uint64_t>(key.Asked);
    return static_cast<size_t>(mixed ^ (mixed >> 29));
}

// The slot holding the key, or the free slot where it would go.
size_t ComparisonMemo::Locate(const Slot& key) const {
    // The mask needs a non-zero power of two: 16 slots give 15, and a probe at slot 15 goes on at
    // 0. The loop ends only at the key or a free slot, so the table must never be full. Entries
    // are never removed, which is why a free slot proves the key absent.
    const size_t mask = Slots.size() - 1;
    for (size_t at = HashOf(key) & mask;; at = (at + 1) & mask) {
        const Slot& slot = Slots[at];
        if (!slot.First || (slot.First == key.First && slot.Second == key.Second &&
                            slot.Asked == key.Asked))
            return at;
    }
}

void ComparisonMemo::Grow() {
    std::vector<Slot> old = std::move(Slots);
    Slots.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    // Entries are placed anew because the larger mask can move them; Used stays as it is.
    for (const Slot& slot : old)
        if (slot.First)
            Slots[Locate(slot)] = slot;
}

bool ComparisonMemo::Find(Question question, const View::Unit& a, const View::Unit& b,
                          int32_t& answer) const {
    // Before the first answer Slots is empty, and Locate would have nothing to probe.
    if (Used == 0)
        return false;
    const Slot& slot = Slots[Locate(MakeKey(question, a, b))];
    if (!slot.First)
        return false;
    answer = slot.Answer;
    return true;
}

void ComparisonMemo::Remember(Question question, const View::Unit& a, const View::Unit& b,
                              int32_t answer) {
    // Keeps the table at most half full. The first answer allocates 16 slots, the eighth still
    // fits since 16 > 16 is false, and the ninth gives 18 > 16 and doubles the table. Growing must
    // come before the slot reference is taken, because it reallocates the slots.
    if ((Used + 1) * 2 > Slots.size())
        Grow();
    Slot key = MakeKey(question, a, b);
    key.Answer = answer;
    Slot& slot = Slots[Locate(key)];
    if (!slot.First)
        ++Used;
    slot = key;
}

bool UnitsEqual(const View::Unit& a, const View::Unit& b, ComparisonMemo& memo) {
    // Identity counts as equality unread, so a unit holding a NaN equals itself here, although
    // SameValue finds two NaN unequal.
    if (&a == &b)
        return true;
    return IncludesTraits(a, b, memo) && IncludesTraits(b, a, memo) && ValuesEqual(a, b, memo);
}

bool TraitUnitsEqual(const View::Unit& a, const View::Unit& b, ComparisonMemo& memo) {
    if (&a == &b)
        return true;
    // The second inclusion test in UnitsEqual asks about a trait pair with its sides swapped. A
    // stored answer still serves, because MakeKey sorts equality pairs by address. Pairs at depth
    // 0 are decided afresh.
    const bool remember = memo.TraitDepth > 0;
    int32_t answer = 0;
    if (remember && memo.Find(ComparisonMemo::Equality, a, b, answer))
        return answer != 0;
    ++memo.TraitDepth;
    const bool equal = UnitsEqual(a, b, memo);
    --memo.TraitDepth;
    if (remember)
        memo.Remember(ComparisonMemo::Equality, a, b, equal ? 1 : 0);
    return equal;
}

namespace {

// Not symmetric, so the order of mixing matters, as it must for array elements. The arithmetic is
// unsigned and wraps on overflow.
uint64_t Mix(uint64_t hash, uint64_t value) {
    return hash ^ (value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2));
}

uint64_t HashBytes(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    return hash;
}

class ValueHasher final : public View::UnitReader {
public:
    uint64_t Hash = 0;

    void Visit(const View::NilValue&) override { Hash = KindNil; }
// Generates one Visit per listed scalar type and passes its kind along, so that equal bytes of
// different kinds start from different seeds.
#define POR_HASH_SCALAR(T, K, N)                                          \
    void Visit(const View::ScalarValue<T>& value) override { Scalar<T>(value.Get(), K); }
    POR_FOR_EACH_SCALAR_KIND(POR_HASH_SCALAR)
#undef POR_HASH_SCALAR
    void Visit(const View::ComplexValue<Blob>& value) override {
        Hash = Mix(KindBlob, HashBytes(value.Get().data(), value.Get().size()));
    }
    void Visit(const View::ComplexValue<Common::Guid>& value) override {
        const Common::Guid& guid = value.Get();
        // Data2 is widened before the shift so that both fields fit side by side: 0x1234 and
        // 0x5678 give 0x12345678.
        uint64_t hash = Mix(Mix(KindGuid, guid.Data1), (uint64_t{guid.Data2} << 16) | guid.Data3);
        Hash = Mix(hash, HashBytes(guid.Data4, sizeof guid.Data4));
    }
    void Visit(const View::ComplexValue<Common::String>& value) override {
        const Common::String& text = value.Get();
        Hash = Mix(KindString, HashBytes(text.data(), text.size() * sizeof(char16_t)));
    }
    // Equal errors have the same codes down the cause chain.
    void Visit(const View::ComplexValue<Common::Error>& value) override {
        uint64_t hash = KindError;
        for (const Common::ErrorInfo* level = value.Get().GetInfo(); level; level = level->SubError)
            hash = Mix(hash, level->Code);
        Hash = hash;
    }
    void Visit(const View::ArrayValue& value) override {
        uint64_t hash = Mix(KindArray, value.Size());
        auto each = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
            hash = Mix(hash, HashValue(element));
            return false;
        });
        value.ForEach(each);
        Hash = hash;
    }
    // A sum over the properties: the same for any order of enumeration.
    void Visit(const View::CompositeValue& value) override {
        uint64_t sum = 0;
        auto each = MakeProcessor<const View::Property>([&](const View::Property& property) {
            const char* name = property.GetName().GetText();
            // Mixing the name with its unit before adding ties the two together: a=1, b=2 and a=2,
            // b=1 add different terms, although the sum itself ignores order.
            sum += Mix(HashBytes(name, std::strlen(name)), HashValue(property.GetUnit()));
            return false;
        });
        value.ForEach(each);
        Hash = Mix(KindComposite, sum);
    }

private:
    template <typename T>
    void Scalar(T value, uint64_t kind) {
        if constexpr (std::is_same_v<T, double>) {
            // The two zeros compare equal but differ in their sign bit, so hashing their bytes
            // unchanged would break the rule that equal values share a hash. NaN needs no such
            // step, as it equals nothing.
            if (value == 0)
                value = 0;  // -0.0 equals 0.0
        }
        Hash = Mix(kind, HashBytes(&value, sizeof value));
    }
};

}  // namespace

// Equal hashes do not prove equal values, so a match still has to be confirmed with
// AreValuesEqual. Each nested unit gets its own hasher, which keeps the Hash of the enclosing one
// intact.
uint64_t HashValue(const View::Unit& unit) {
    ValueHasher hasher;
    unit.Accept(hasher);
    return hasher.Hash;
}

}  // namespace Detail

// A memo is needed even here, since elements and properties are compared together with their
// traits. There is no identity shortcut: a unit whose value is a NaN is unequal even to itself,
// unlike in UnitsEqual.
bool AreValuesEqual(const View::Unit& left, const View::Unit& right) {
    Detail::ComparisonMemo memo;
    return ValuesEqual(left, right, memo);
}

bool IncludesTraitsOf(const View::Unit& first, const View::Unit& second) {
    Detail::ComparisonMemo memo;
    return IncludesTraits(first, second, memo);
}

bool UnitsEqual(const View::Unit& a, const View::Unit& b) {
    if (&a == &b)
        return true;
    Detail::ComparisonMemo memo;
    return Detail::UnitsEqual(a, b, memo);
}

bool UnitPointersEqual(const View::Unit* a, const View::Unit* b) {
    // Inside this branch at least one pointer is null, so a == b holds only when both are.
    if (!a || !b)
        return a == b;
    return UnitsEqual(*a, *b);
}

bool CompareUnitRefs(const View::Unit* const& a, const View::Unit* const& b) {
    return UnitPointersEqual(a, b);
}

bool AreArraysEqual(const View::ArrayValue& left, const View::ArrayValue& right) {
    // One memo serves the whole array, so an answer stored under one element can be reused under
    // another.
    Detail::ComparisonMemo memo;
    return SameValue(left, right, memo);
}

bool AreCompositesEqual(const View::CompositeValue& left, const View::CompositeValue& right) {
    Detail::ComparisonMemo memo;
    return SameValue(left, right, memo);
}

}  // namespace Por::Util

#pragma once
// Unit and value equality, the system's one notion of "same" for units. Two units are equal
// when each one's traits are all found, with equal units, among the other's, and their values
// are equal; values of different kinds are never equal, a NaN equals nothing, arrays compare
// element by element and composites property by property (order of addition plays no part).
// Pure functions: they read both sides through the View interfaces and keep no state beyond one
// call. Cost: polynomial in the sizes of the units; nested traits are decided once per pair.
#include "por/unit/unit.h"

#include <cstdint>
#include <vector>

namespace Por::Util {

namespace Detail {

// The answers already found for pairs of trait units during one top-level equality or order
// test. Equality tests a trait pair from both sides and the order tests it again, so without
// them nested traits cost 2^depth; with them each pair is decided once. Keys are addresses: a
// unit and everything it hands out must keep their addresses for the duration of one test,
// which every unit and view of this model does. Lives on the stack of one call.
class ComparisonMemo : public Common::NonCopyable {
public:
    enum Question : uint8_t { Equality, Order };

    // True with the answer when this pair was decided before.
    bool Find(Question question, const View::Unit& a, const View::Unit& b, int32_t& answer) const;
    void Remember(Question question, const View::Unit& a, const View::Unit& b, int32_t answer);

    // How many trait units enclose the pair being decided. The traits of the two units a test
    // starts from are decided without the memo: each such pair costs at most three decisions,
    // while the pairs inside them, which would multiply, are remembered. Units with a few
    // plain traits, the usual objects, never fill the table.
    uint32_t TraitDepth = 0;

private:
    // Open addressing over a power-of-two table, allocated with the first answer: most tests
    // decide a handful of trait pairs, and a table costs them one allocation at most.
    struct Slot {
        const void* First = nullptr;  // null: a free slot
        const void* Second = nullptr;
        Question Asked = Equality;
        int32_t Answer = 0;
    };
    static Slot MakeKey(Question question, const View::Unit& a, const View::Unit& b);
    static size_t HashOf(const Slot& key);
    size_t Locate(const Slot& key) const;
    void Grow();

    std::vector<Slot> Slots;
    size_t Used = 0;
};

// A hash of the unit's value that any two units with equal values (AreValuesEqual) share: the
// value tree is hashed, traits at every level are left out (they only make collisions), and
// composites are hashed independently of property order. For indexing units by value.
uint64_t HashValue(const View::Unit& unit);

// UnitsEqual sharing the answers of an enclosing test.
bool UnitsEqual(const View::Unit& a, const View::Unit& b, ComparisonMemo& memo);
// UnitsEqual of two trait units, answered from the memo when the pair was decided before.
bool TraitUnitsEqual(const View::Unit& a, const View::Unit& b, ComparisonMemo& memo);

}  // namespace Detail

bool UnitsEqual(const View::Unit& a, const View::Unit& b);
// Both null: true; one null: false; else UnitsEqual.
bool UnitPointersEqual(const View::Unit* a, const View::Unit* b);
bool CompareUnitRefs(const View::Unit* const& a, const View::Unit* const& b);
// Every trait of the first unit has a same-named trait with an equal unit in the second.
bool IncludesTraitsOf(const View::Unit& first, const View::Unit& second);
// The values alone; the two units' own traits are not looked at.
bool AreValuesEqual(const View::Unit& left, const View::Unit& right);

// Same size and every pair at the same index UnitsEqual; stops at the first difference.
bool AreArraysEqual(const View::ArrayValue& left, const View::ArrayValue& right);
// The same property names and every same-named pair UnitsEqual.
bool AreCompositesEqual(const View::CompositeValue& left, const View::CompositeValue& right);

}  // namespace Por::Util

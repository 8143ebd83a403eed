#pragma once
// Pairwise walks line two units up side by side and report the pairing to a walker: composite
// properties pair by name, traits by name and equal unit, array elements by index. Each
// callback answers true to stop the walk at once. The walks read both sides through the View
// interfaces, allocate nothing and change nothing; both sides must stay unchanged meanwhile.
#include "por/unit/unit.h"

namespace Por::Util {

template <typename Item>
class PairwiseWalker : public Common::NonCopyable {
public:
    virtual ~PairwiseWalker() = default;
    // The two items belong together.
    virtual bool ProcessPair(const Item& left, const Item& right) = 0;
    // The item is on the left side only.
    virtual bool ProcessLeftOverflow(const Item& left) = 0;
    // The item is on the right side only.
    virtual bool ProcessRightOverflow(const Item& right) = 0;
};

class UnitTraitsWalker : public PairwiseWalker<View::Trait> {};
class CompositePropertyWalker : public PairwiseWalker<View::Property> {};
class ArrayElementsWalker : public PairwiseWalker<View::Unit> {};

// Left pass in the left composite's order: a pair for each name both hold, a left overflow for
// each left-only name; then, unless stopped, a right overflow for each right-only name in the
// right composite's order.
void WalkCompositeProperties(const View::CompositeValue& left, const View::CompositeValue& right,
                             CompositePropertyWalker& walker);

// Left pass: each left trait pairs with the first same-named right trait whose unit is equal
// (UnitsEqual), else it is a left overflow; then each right trait without a same-named, equal
// left trait is a right overflow.
void WalkUnitTraits(const View::Unit& left, const View::Unit& right, UnitTraitsWalker& walker);

namespace Detail {
class ComparisonMemo;
// The same inside an equality or order test: trait pairs are decided through its memo.
void WalkUnitTraits(const View::Unit& left, const View::Unit& right, UnitTraitsWalker& walker,
                    ComparisonMemo& memo);
}  // namespace Detail

// Pairs the elements at equal indexes in index order, then reports the surplus elements of the
// longer array in index order as left or right overflow.
void WalkArrayElements(const View::ArrayValue& left, const View::ArrayValue& right,
                       ArrayElementsWalker& walker);

}  // namespace Por::Util

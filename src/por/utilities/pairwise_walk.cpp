/*
 * Walks two composites, trait sets or arrays side by side and tells a walker which items pair and
 * which stand alone. Composites and traits take two passes: the left one reports pairs and
 * left-only items, the right one only items without a left partner. Arrays need one run over the
 * common indexes, followed by the longer one's tail. A true answer from the walker is carried out
 * of the nested processors in local flags, which keep a later pass from starting.
 */
#include "por/utilities/pairwise_walk.h"

#include "por/utilities/unit_equality.h"

namespace Por::Util {

void WalkCompositeProperties(const View::CompositeValue& left, const View::CompositeValue& right,
                             CompositePropertyWalker& walker) {
    bool stop = false;
    auto leftPass = MakeProcessor<const View::Property>([&](const View::Property& leftProperty) {
        bool answer = false;
        auto pair = MakeProcessor<const View::Property>([&](const View::Property& rightProperty) {
            answer = walker.ProcessPair(leftProperty, rightProperty);
            return true;
        });
        // Find has to tell a missing name from a pair after which the walk goes on, so the pair
        // processor returns true either way and the walker's answer travels in a local.
        if (!right.Find(leftProperty.GetName(), pair))
            answer = walker.ProcessLeftOverflow(leftProperty);
        stop = answer;
        return stop;
    });
    left.ForEach(leftPass);
    if (stop)
        return;
    auto stub = MakeProcessor<const View::Property>([](const View::Property&) { return true; });
    auto rightPass = MakeProcessor<const View::Property>([&](const View::Property& rightProperty) {
        // The stub ends the lookup at once, as only the presence of the name matters; the pair
        // itself was reported in the left pass.
        if (left.Find(rightProperty.GetName(), stub))
            return false;
        return walker.ProcessRightOverflow(rightProperty);
    });
    right.ForEach(rightPass);
}

void WalkUnitTraits(const View::Unit& left, const View::Unit& right, UnitTraitsWalker& walker) {
    Detail::ComparisonMemo memo;
    Detail::WalkUnitTraits(left, right, walker, memo);
}

void Detail::WalkUnitTraits(const View::Unit& left, const View::Unit& right,
                            UnitTraitsWalker& walker, ComparisonMemo& memo) {
    const View::Traits& leftTraits = left.GetTraits();
    const View::Traits& rightTraits = right.GetTraits();
    bool stop = false;
    auto leftPass = MakeProcessor<const View::Trait>([&](const View::Trait& leftTrait) {
        int outcome = -1;  // -1: no partner found yet
        auto resolver = MakeProcessor<const View::Trait>([&](const View::Trait& candidate) {
            // False sends Find on to the next trait of that name: a left A with unit 1 against
            // right A traits with units 2 and 1 skips the first and pairs with the second.
            if (!TraitUnitsEqual(leftTrait.GetUnit(), candidate.GetUnit(), memo))
                return false;
            outcome = walker.ProcessPair(leftTrait, candidate) ? 1 : 0;
            return true;
        });
        // No right trait is marked as taken, so two equal left traits would both pair with the
        // same right one.
        rightTraits.Find(leftTrait.GetName(), resolver);
        stop = outcome == -1 ? walker.ProcessLeftOverflow(leftTrait) : outcome != 0;
        return stop;
    });
    leftTraits.ForEach(leftPass);
    if (stop)
        return;
    auto rightPass = MakeProcessor<const View::Trait>([&](const View::Trait& rightTrait) {
        bool found = false;
        auto resolver = MakeProcessor<const View::Trait>([&](const View::Trait& candidate) {
            found = TraitUnitsEqual(candidate.GetUnit(), rightTrait.GetUnit(), memo);
            return found;
        });
        leftTraits.Find(rightTrait.GetName(), resolver);
        if (found)
            return false;
        return walker.ProcessRightOverflow(rightTrait);
    });
    rightTraits.ForEach(rightPass);
}

namespace {

// Hands the elements of the array from the first index on to the overflow callback until it
// answers true.
template <typename Callback>
void ProcessRemainingElements(const View::ArrayValue& array, uint64_t first, Callback callback) {
    bool stop = false;
    auto processor = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
        stop = callback(element);
        return true;
    });
    uint64_t count = array.Size();
    for (uint64_t i = first; i < count && !stop; ++i)
        array.At(i, processor);
}

}  // namespace

void WalkArrayElements(const View::ArrayValue& left, const View::ArrayValue& right,
                       ArrayElementsWalker& walker) {
    uint64_t n = left.Size();
    uint64_t m = right.Size();
    uint64_t k = n < m ? n : m;
    bool stop = false;
    uint64_t nextIndex = 0;
    auto first = MakeProcessor<const View::Unit>([&](const View::Unit& leftElement) {
        auto second = MakeProcessor<const View::Unit>([&](const View::Unit& rightElement) {
            stop = walker.ProcessPair(leftElement, rightElement);
            return true;
        });
        // The index advances once per left element, in step with the loop below, so both reads use
        // the same position.
        right.At(nextIndex++, second);
        return stop;
    });
    for (uint64_t i = 0; i < k; ++i) {
        left.At(i, first);
        if (stop)
            return;
    }
    // With sizes 5 and 3, k is 3 and left elements 3 and 4 are overflow; equal sizes take the else
    // branch, whose loop makes no call.
    if (n > m)
        ProcessRemainingElements(left, k, [&](const View::Unit& element) {
            return walker.ProcessLeftOverflow(element);
        });
    else
        ProcessRemainingElements(right, k, [&](const View::Unit& element) {
            return walker.ProcessRightOverflow(element);
        });
}

}  // namespace Por::Util

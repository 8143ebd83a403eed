/*
 * Checks how two units are ordered by the keys found at criterion paths. The first test takes one
 * criterion at a time and covers present, equal and missing keys in both directions; the second
 * passes lists and checks which entry settles the result. Results are compared with exactly -1, 0
 * or 1, so a comparison returning some other negative or positive number would fail.
 */
#include "por/utilities/sorting_criterion.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <vector>

using namespace PorTest;
using Dml::Query::SortingCriterion;
using Por::Util::CompareBySortingCriterion;
using Por::Util::CompareUnitVectors;

TEST(SortingCriterionTest, MissingKeysSortFirstAscendingAndLastDescending) {
    UnitPtr without = Comp("other", I32(1));
    UnitPtr low = Comp("k", Comp("v", I32(1)));
    UnitPtr high = Comp("k", Comp("v", I32(2)));
    // A path that cannot lead anywhere in the object counts as a missing key, not as a failure.
    UnitPtr shortArray = Comp("k", Arr(I32(1)));
    const SortingCriterion up(u".k.v", false, 7);
    const SortingCriterion down(u".k.v", true, 7);
    const SortingCriterion element(u".k.3", false, 7);

    // The rows hold references, so the units and criteria declared above have to outlive the
    // table.
    struct Case {
        const Por::View::Unit& Left;
        const Por::View::Unit& Right;
        const SortingCriterion& Criterion;
        int32_t Expected;
    } cases[] = {
        {*without, *low, up, -1},   {*low, *without, up, 1},    {*without, *without, up, 0},
        {*low, *high, up, -1},      {*high, *high, up, 0},      {*without, *low, down, 1},
        {*low, *without, down, -1}, {*low, *high, down, 1},     {*shortArray, *low, element, 0},
        {*shortArray, *without, up, 0},
    };
    // Iterating by reference matters: the failure text computes the row index as the address of c
    // minus the start of the array, which a copy would break.
    for (const Case& c : cases)
        EXPECT_EQ(CompareBySortingCriterion(c.Left, c.Right, c.Criterion), c.Expected)
            << Common::ToUtf8(c.Criterion.Path) << (c.Criterion.Descending ? " desc" : " asc")
            << " #" << (&c - cases);
}

TEST(SortingCriterionTest, FirstDecidingCriterionWins) {
    UnitPtr a = Comp("x", I32(1), "y", I32(5));
    UnitPtr b = Comp("x", I32(1), "y", I32(3));
    UnitPtr c = Comp("y", I32(9));
    EXPECT_EQ(CompareUnitVectors(*a, *b, {}), 0);
    EXPECT_EQ(CompareUnitVectors(*a, *b, {{u".x", false, 0}}), 0);
    // x ties at 1, so y decides: 5 against 3 gives 1 ascending, and the descending flag in the
    // next check turns it into -1.
    EXPECT_EQ(CompareUnitVectors(*a, *b, {{u".x", false, 0}, {u".y", false, 0}}), 1);
    EXPECT_EQ(CompareUnitVectors(*a, *b, {{u".x", false, 0}, {u".y", true, 0}}), -1);
    // c lacks x: the first criterion decides, the second is never consulted.
    EXPECT_EQ(CompareUnitVectors(*c, *a, {{u".x", false, 0}, {u".y", true, 0}}), -1);
    // Both lack z: the next criterion decides.
    EXPECT_EQ(CompareUnitVectors(*a, *b, {{u".z", true, 0}, {u".y", false, 0}}), 1);
}

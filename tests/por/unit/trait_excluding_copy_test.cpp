/*
 * Checks two copying operations on traits: one leaves out a trait matched by name and value on the
 * top unit, the other renames a trait and replaces its value at every depth. Both take the source
 * by reference and return a new unit built with the given factory. The tests compare results by
 * unit equality and compare pointers to prove that a real copy was made.
 */
#include "por/unit/trait_excluding_copy.h"

#include "por/utilities/unit_compare.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

using namespace PorTest;

namespace {

}  // namespace

TEST(TraitExcludingCopy, LeavesOutOnlyTheTraitOfThatNameAndValue) {
    // The top unit carries "Is" = 1, "Is" = 2 and "Other" = 1, so a match on name alone or on
    // value alone would remove too much.
    UnitPtr source =
        WithTrait(WithTrait(WithTrait(Comp("p", WithTrait(I32(5), "Is", I32(1))), "Is", I32(1)),
                            "Is", I32(2)),
                  "Other", I32(1));

    UnitPtr copy = Por::Util::CopyExcludingTrait(*source, Por::Title("Is"), *I32(1), Factory());
    // The inner property keeps its own "Is" = 1: only the top unit's trait goes.
    UnitPtr expected = WithTrait(
        WithTrait(Comp("p", WithTrait(I32(5), "Is", I32(1))), "Is", I32(2)), "Other", I32(1));
    EXPECT_TRUE(Por::Util::UnitsEqual(*copy, *expected)) << Dump(*copy);

    // No "Is" has the value 3, so nothing is left out, yet the result is still a separate object.
    UnitPtr full = Por::Util::CopyExcludingTrait(*source, Por::Title("Is"), *I32(3), Factory());
    EXPECT_TRUE(Por::Util::UnitsEqual(*full, *source));
    EXPECT_NE(full.get(), source.get());

    // Equality of the value includes its traits.
    UnitPtr marked = WithTrait(I32(0), "Is", WithTrait(I32(1), "m", Nil()));
    // The trait's value is 1 with a trait "m" of its own, which a plain 1 does not match.
    UnitPtr kept = Por::Util::CopyExcludingTrait(*marked, Por::Title("Is"), *I32(1), Factory());
    EXPECT_TRUE(Por::Util::UnitsEqual(*kept, *marked));
    // With "m" on the value passed in, the two match and only the bare 0 remains.
    UnitPtr dropped = Por::Util::CopyExcludingTrait(*marked, Por::Title("Is"),
                                                    *WithTrait(I32(1), "m", Nil()), Factory());
    EXPECT_TRUE(Por::Util::UnitsEqual(*dropped, *I32(0)));
}

TEST(TraitExcludingCopy, ReplaceTraitAtEveryDepth) {
    Common::Guid key{};
    key.Data1 = 0x1234;
    UnitPtr keyValue = Factory().CreateGuid(key);

    // The placeholder sits on a property value and on an array element, next to "Keep" and
    // "Other", which must survive.
    UnitPtr source =
        Comp("ID", WithTrait(WithTrait(Guid(0), "ObjectIDPlaceholder", Nil()), "Keep", I32(1)),
             "Name", WithTrait(Str(u"n"), "Other", Nil()), "List",
             Arr(WithTrait(I32(1), "ObjectIDPlaceholder", Nil())));
    // One key value serves two matches: it is passed by reference, and the result must hold it in
    // both places.
    UnitPtr result = Por::Util::ReplaceTrait(*source, Por::Title("ObjectIDPlaceholder"),
                                             Por::Title("EqualValue"), *keyValue, Factory());
    UnitPtr expected =
        Comp("ID",
             WithTrait(WithTrait(Guid(0), "EqualValue", Factory().CreateGuid(key)), "Keep", I32(1)),
             "Name", WithTrait(Str(u"n"), "Other", Nil()), "List",
             Arr(WithTrait(I32(1), "EqualValue", Factory().CreateGuid(key))));
    EXPECT_TRUE(Por::Util::UnitsEqual(*result, *expected)) << Dump(*result);

    // Without the trait: a deep copy in the unit order's sense.
    UnitPtr plain =
        Comp("a", WithTrait(Arr(I32(1), Str(u"x")), "T", Comp("q", Nil())), "b", Dbl(1.5));
    UnitPtr same = Por::Util::ReplaceTrait(*plain, Por::Title("Missing"), Por::Title("New"),
                                           *I32(0), Factory());
    // This checks the ordering comparison as well as equality elsewhere: zero means neither unit
    // sorts before the other.
    EXPECT_EQ(Por::Util::CompareUnits(*same, *plain), 0);
    EXPECT_NE(same.get(), plain.get());
}

TEST(TraitExcludingCopy, ReplacedValueLeavesNothingBehind) {
    // The old trait value is a composite carrying traits of its own, the old name included.
    UnitPtr oldValue =
        WithTrait(Comp("deep", WithTrait(I32(1), "Old", Str(u"inner"))), "Old", I32(9));
    // The move hands the old value over to the source, so oldValue must not be used after this
    // line.
    UnitPtr source = WithTrait(WithTrait(Str(u"v"), "Old", std::move(oldValue)), "Stay", Nil());
    // The replacement value carries the old name itself; that trait stays.
    UnitPtr value = WithTrait(I32(2), "Old", I32(3));
    // The string "v" goes from "Old" = composite to "New" = 2, where the 2 keeps its "Old" = 3.
    // Neither the "deep" property nor the 9 may show up in the result.
    UnitPtr result =
        Por::Util::ReplaceTrait(*source, Por::Title("Old"), Por::Title("New"), *value, Factory());
    UnitPtr expected =
        WithTrait(WithTrait(Str(u"v"), "New", WithTrait(I32(2), "Old", I32(3))), "Stay", Nil());
    EXPECT_TRUE(Por::Util::UnitsEqual(*result, *expected)) << Dump(*result);
}

/*
 * Checks that a mask unit selects which properties of a source unit are visible. The mask works by
 * its shape: property names select, nested composites select further down, and the mask's own
 * values do not appear in the result. The same rules are tested through a copy of the masked
 * source, through a view that is read with an ordinary handle, and through a comparison of two
 * units under one mask. Traits of the source stay on whatever is kept.
 */
#include "por/unit/masking_unit.h"

#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

using namespace PorTest;
using Por::Title;

namespace {

// Builds a fresh tree on each call, so a test can compare a used source with an unused one. It has
// a trait on the root and on Id, a nested composite, and an array with a composite inside.
UnitPtr Source() {
    return WithTrait(Comp("Id", WithTrait(I32(1), "k", Nil()), "Name", Str(u"n"), "Sub",
                          Comp("X", I32(2), "Y", I32(3)), "List", Arr(Comp("X", I32(4)))),
                     "Is", Nil());
}

}  // namespace

TEST(MaskingUnit, KeepsWhatTheMaskNames) {
    // Mask values only count as composite or not: Nil and Bool(false) both select the whole unit,
    // so false does not exclude X. An empty composite means different things by place: at the root
    // it keeps no property, below a property it keeps that property whole.
    struct Case {
        const char* Label;
        UnitPtr Mask;
        UnitPtr Expected;
    } cases[] = {
        {"a mask that is no composite keeps everything", Nil(), Source()},
        {"an empty composite keeps no property, the traits stay", Comp(),
         WithTrait(Comp(), "Is", Nil())},
        {"a named property is kept with its traits", Comp("Id", Nil()),
         WithTrait(Comp("Id", WithTrait(I32(1), "k", Nil())), "Is", Nil())},
        {"a sub-mask selects inside the property", Comp("Sub", Comp("X", Bool(false))),
         WithTrait(Comp("Sub", Comp("X", I32(2))), "Is", Nil())},
        {"an empty composite sub-mask keeps the property whole", Comp("Sub", Comp()),
         WithTrait(Comp("Sub", Comp("X", I32(2), "Y", I32(3))), "Is", Nil())},
        {"arrays and scalars are kept whole under a composite sub-mask",
         Comp("List", Comp("Z", Nil()), "Name", Comp("Z", Nil())),
         WithTrait(Comp("List", Arr(Comp("X", I32(4))), "Name", Str(u"n")), "Is", Nil())},
        {"a mask property the source lacks adds nothing", Comp("Missing", Nil(), "Name", Nil()),
         WithTrait(Comp("Name", Str(u"n")), "Is", Nil())},
    };
    // One source serves the whole table, so a case that changed it would also disturb the cases
    // after it.
    UnitPtr source = Source();
    for (const Case& c : cases) {
        UnitPtr copy = Por::View::CopyMaskedUnit(*source, *c.Mask, Factory());
        EXPECT_TRUE(Por::Util::UnitsEqual(*copy, *c.Expected)) << c.Label << "\n" << Dump(*copy);
    }
    EXPECT_TRUE(Por::Util::UnitsEqual(*source, *Source())) << "the source is never changed";

    // A source that is not a composite is shown whole under a composite mask.
    UnitPtr scalar = WithTrait(I32(5), "t", Nil());
    UnitPtr maskedScalar = Por::View::CopyMaskedUnit(*scalar, *Comp("X", Nil()), Factory());
    EXPECT_TRUE(Por::Util::UnitsEqual(*maskedScalar, *scalar));
}

TEST(MaskingUnit, FindAnswersOnlyForPropertiesOfBothSides) {
    UnitPtr source = Source();
    UnitPtr mask = Comp("Missing", Nil(), "Sub", Comp("Y", Nil()));
    // Sub.Y is the only path present on both sides. The source lacks Missing, and the mask does
    // not name Sub.X or Name, so lookups of these must fail.
    Por::View::MaskingUnit view(*source, *mask);

    Por::ConstUnit handle(view);
    EXPECT_TRUE(handle.HasChild(".Sub.Y"));
    EXPECT_FALSE(handle.HasChild(".Sub.X"));
    EXPECT_FALSE(handle.HasChild(".Missing"));
    EXPECT_FALSE(handle.HasChild(".Name"));
    // The masked property units carry the source's traits; handles keep them past the lookup.
    Por::ConstUnit sub = handle.Child("Sub");
    // Int32 comes from the source; the mask holds Nil at the same place, so a view that answered
    // with the mask's unit would fail here.
    EXPECT_EQ(sub.GetProperty(Title("Y")).GetValueType(), Por::KindInt32);
    // The mask has no traits at all, yet the root's trait is found: masks select properties, not
    // traits.
    EXPECT_TRUE(handle.GetTrait(Title("Is")).Exists());

    // Only ForEach and Find enumerate a masked composite; its iterator raises.
    EXPECT_EQ(CatchError([&] { sub.IterateProperties(); }).GetCode(), 0x00FA0001u);

    // A second view over the same source shows that a trait on a selected property is kept as
    // well.
    UnitPtr idMask = Comp("Id", Nil());
    Por::View::MaskingUnit idView(*source, *idMask);
    EXPECT_TRUE(Por::ConstUnit(idView).Child("Id").GetTrait(Title("k")).Exists());
}

TEST(MaskingUnit, MakeMaskedUnitCopiesWhatTheMaskKeeps) {
    // Y is copied with its value 3, X is dropped, and the root's trait Is comes along although the
    // mask does not mention it.
    Por::Unit masked = Por::View::MakeMaskedUnit(Por::ConstUnit(Source()),
                                                 Por::ConstUnit(Comp("Sub", Comp("Y", Nil()))));
    EXPECT_TRUE(Por::Util::UnitsEqual(masked.GetUnit(),
                                      *WithTrait(Comp("Sub", Comp("Y", I32(3))), "Is", Nil())))
        << Dump(masked.GetUnit());
    // An empty source gives an empty handle and no error, even under a Nil mask, which would keep
    // everything.
    EXPECT_FALSE(Por::View::MakeMaskedUnit(Por::ConstUnit(), Por::ConstUnit(Nil())).IsValid());
}

TEST(MaskingUnit, CompareLooksOnlyAtMaskedValues) {
    // Name and Other differ between the two units. Ref holds the same Guid, but only the first
    // unit has trait x on it.
    UnitPtr first = Comp("Name", Str(u"a"), "Ref", WithTrait(Guid(1), "x", Nil()), "Other", I32(1));
    UnitPtr second = Comp("Name", Str(u"b"), "Ref", Guid(1), "Other", I32(2));
    // True despite trait x, so traits do not count in the comparison, and the differing Name and
    // Other are not looked at because the mask leaves them out.
    EXPECT_TRUE(Por::View::MaskingUnit::Compare(*first, *second, *Comp("Ref", Nil())));
    EXPECT_FALSE(Por::View::MaskingUnit::Compare(*first, *second, *Comp("Name", Nil())));
}

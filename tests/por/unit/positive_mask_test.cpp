/*
 * Checks that a mask picks the properties it names out of a unit, keeps the unit's traits and
 * leaves the source alone. The same mask unit is applied once to a bare unit through a factory and
 * once to a handle, and both results must be equal. The second test covers the null cases of
 * construction and application.
 */
#include "por/unit/positive_mask.h"

#include "por/utilities/unit_equality.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

using namespace PorTest;

namespace {

UnitPtr MaskSource() {
    return WithTrait(Comp("Id", I32(1), "Name", Str(u"n")), "Is", Nil());
}

}  // namespace

TEST(PositiveMask, AppliesToViewsAndHandles) {
    // Two masks use this unit, so ownership moves from the builder's pointer into a shared one.
    std::shared_ptr<const Por::View::Unit> maskUnit(Comp("Name", Nil()).release());
    Por::PositiveMask withFactory(maskUnit, &Factory());
    UnitPtr source = MaskSource();
    UnitPtr copy = withFactory.ApplyTo(*source);
    EXPECT_TRUE(Por::Util::UnitsEqual(*copy, *WithTrait(Comp("Name", Str(u"n")), "Is", Nil())));

    Por::PositiveMask fromHandle{Por::ConstUnit(maskUnit)};
    Por::Unit handle(MaskSource());
    Por::Unit masked = fromHandle.ApplyTo(static_cast<const Por::ConstUnit&>(handle));
    EXPECT_TRUE(Por::Util::UnitsEqual(masked.GetUnit(), *copy));
    EXPECT_NE(&masked.GetUnit(), &handle.GetUnit());
    EXPECT_TRUE(handle.HasChild("Id")) << "the source is unchanged";
    // An empty handle gives an empty handle back, with no error.
    EXPECT_FALSE(fromHandle.ApplyTo(Por::ConstUnit()).IsValid());
}

TEST(PositiveMask, NullCasesRaisePointerIsNull) {
    auto expectNull = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no error raised";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x00AC0003u);
            EXPECT_EQ(error.GetMessage(), u"Pointer is null.");
        }
    };
    expectNull([] { Por::PositiveMask mask(nullptr, &Factory()); });
    expectNull([] { Por::PositiveMask mask{Por::ConstUnit()}; });
    // Building this mask succeeds because its unit exists; the error is expected from applying it,
    // without a factory, to a bare unit.
    Por::PositiveMask fromHandle{Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(Nil()))};
    UnitPtr source = MaskSource();
    expectNull([&] { (void)fromHandle.ApplyTo(*source); });
}

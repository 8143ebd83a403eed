// Deep copies of units: values, traits at every level, order, and independence from the source
// when the copy is made by another factory.
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

namespace {

using namespace PorTest;

// A factory that counts what it makes and forwards to the in-memory one.
class CountingCopyFactory final : public Por::Construction::UnitFactory {
public:
    int Units = 0, Traits = 0, Properties = 0;
    UnitPtr CreateNil() override { return Count(Factory().CreateNil()); }
#define FORWARD_SCALAR(T, K, N) \
    UnitPtr Create##N(T v) override { return Count(Factory().Create##N(v)); }
    POR_FOR_EACH_SCALAR_KIND(FORWARD_SCALAR)
#undef FORWARD_SCALAR
#define FORWARD_COMPLEX(T, K, N) \
    UnitPtr Create##N(const T& v) override { return Count(Factory().Create##N(v)); }
    POR_FOR_EACH_COMPLEX_KIND(FORWARD_COMPLEX)
#undef FORWARD_COMPLEX
    UnitPtr CreateArray() override { return Count(Factory().CreateArray()); }
    UnitPtr CreateComposite() override { return Count(Factory().CreateComposite()); }
    Por::View::TraitPtr CreateTrait(const Por::Title& n, UnitPtr&& u) override {
        ++Traits;
        return Factory().CreateTrait(n, std::move(u));
    }
    Por::Construction::PropertyPtr CreateProperty(const Por::Title& n, UnitPtr&& u) override {
        ++Properties;
        return Factory().CreateProperty(n, std::move(u));
    }

private:
    UnitPtr Count(UnitPtr u) {
        ++Units;
        return u;
    }
};

// {a: [1, 2] with trait t, b: Nil} with trait u on the root.
UnitPtr Sample() {
    return WithTrait(Comp("b", Nil(), "a", WithTrait(Arr(U32(1), U32(2)), "t", Nil())), "u",
                     Str(u"root"));
}

TEST(UnitCopy, DeepCopyThroughAnotherFactory) {
    UnitPtr source = Sample();
    CountingCopyFactory factory;
    UnitPtr copy = Por::Util::CopyUnit(*source, factory);
    EXPECT_TRUE(Por::Util::UnitsEqual(*copy, *source));
    EXPECT_EQ(PropertyNames(CompositeOf(*copy)), (std::vector<std::string>{"a", "b"}));
    // root, array, 1, 2, nil, and the units of the traits t and u
    EXPECT_EQ(factory.Units, 7);
    EXPECT_EQ(factory.Traits, 2);
    EXPECT_EQ(factory.Properties, 2);

    CompositeOf(*source).Remove("b");
    source->GetTraits().Remove("u");
    EXPECT_TRUE(Por::Util::UnitsEqual(*copy, *Sample()));
}

TEST(UnitCopy, ValueOnlyLeavesTheRootTraits) {
    UnitPtr value = Por::Util::VisitUnitValue(*Sample(), Factory());
    EXPECT_TRUE(TraitNames(*value).empty());
    UnitPtr expected = Comp("b", Nil(), "a", WithTrait(Arr(U32(1), U32(2)), "t", Nil()));
    EXPECT_TRUE(Por::Util::UnitsEqual(*value, *expected));

    UnitPtr error = Por::Util::VisitUnitValue(*Err(Common::Error(0x00FA0001, u"m", COMMON_LINE_TAG)),
                                              Factory());
    EXPECT_TRUE(Por::Util::AreValuesEqual(*error, *Err(Common::Error(0x00FA0001, u"other",
                                                                     COMMON_LINE_TAG))));
}

}  // namespace

// The accumulating builder, fresh and continuing, and the fluent handle over it.
#include "por/unit/array_operations.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_accumulator.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <functional>

using namespace PorTest;
using Por::Util::UnitAccumulator;

namespace {

::testing::AssertionResult SameAccumulatedUnit(const Por::View::Unit* a, const Por::View::Unit& b) {
    if (!a)
        return ::testing::AssertionFailure() << "no unit";
    if (Por::Util::UnitsEqual(*a, b))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Common::ToUtf8(Por::Util::UnitToString(*a)) << "\nvs\n"
                                         << Common::ToUtf8(Por::Util::UnitToString(b));
}

// Units whose value holder counts how many exist, so that a test sees each one destroyed once.
int LiveUnits = 0;
template <typename H>
class CountedObject final : public Por::Object<H> {
public:
    template <typename... Args>
    explicit CountedObject(Args&&... args) : Por::Object<H>(std::forward<Args>(args)...) {
        ++LiveUnits;
    }
    ~CountedObject() override { --LiveUnits; }
};

class CountingFactory final : public Por::Construction::UnitFactory {
public:
    UnitPtr CreateNil() override { return std::make_unique<CountedObject<Por::NilValueHolder>>(); }
#define COUNTED_SCALAR(T, K, N)                                                   \
    UnitPtr Create##N(T v) override {                                             \
        return std::make_unique<CountedObject<Por::ScalarValueHolder<T>>>(v);     \
    }
    POR_FOR_EACH_SCALAR_KIND(COUNTED_SCALAR)
#undef COUNTED_SCALAR
#define COUNTED_COMPLEX(T, K, N)                                                  \
    UnitPtr Create##N(const T& v) override {                                      \
        return std::make_unique<CountedObject<Por::ComplexValueHolder<T>>>(v);    \
    }
    POR_FOR_EACH_COMPLEX_KIND(COUNTED_COMPLEX)
#undef COUNTED_COMPLEX
    UnitPtr CreateArray() override {
        return std::make_unique<CountedObject<Por::ArrayValueHolder>>();
    }
    UnitPtr CreateComposite() override {
        return std::make_unique<CountedObject<Por::CompositeValueHolder>>();
    }
    Por::View::TraitPtr CreateTrait(const Por::Title& n, UnitPtr&& u) override {
        return Factory().CreateTrait(n, std::move(u));
    }
    Por::Construction::PropertyPtr CreateProperty(const Por::Title& n, UnitPtr&& u) override {
        return Factory().CreateProperty(n, std::move(u));
    }
};

uint32_t CodeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

TEST(UnitAccumulator, FreshStreams) {
    {
        UnitAccumulator a(&Factory());
        a.BeginComposite();
        a.BeginProperty("Is");
        a.String(u"Type");
        a.EndUnit();
        a.EndUnit();
        EXPECT_TRUE(SameAccumulatedUnit(a.TakeResult().get(), *Comp("Is", Str(u"Type"))));
        EXPECT_EQ(a.TakeResult(), nullptr);
    }
    {
        // Traits attach to the innermost open unit.
        UnitAccumulator a(&Factory());
        a.BeginComposite();
        a.BeginProperty("A");
        a.Guid(Common::Guid{});
        a.BeginTrait("B");
        a.Nil();
        a.EndUnit();
        a.EndUnit();
        a.EndUnit();
        Common::Guid zero{};
        EXPECT_TRUE(SameAccumulatedUnit(a.TakeResult().get(),
                             *Comp("A", WithTrait(Factory().CreateGuid(zero), "B", Nil()))));
    }
    {
        // Each element stays open for its traits until its EndUnit.
        UnitAccumulator a(&Factory());
        a.BeginArray();
        a.UInt32(1);
        a.BeginTrait("t");
        a.Bool(true);
        a.EndUnit();
        a.EndUnit();
        a.UInt32(2);
        a.EndUnit();
        a.EndUnit();
        EXPECT_TRUE(SameAccumulatedUnit(a.TakeResult().get(), *Arr(WithTrait(U32(1), "t", Bool(true)), U32(2))));
    }
    {
        // A second root value is ignored; a second value in a property opens an element that is
        // dropped at its end; a property named twice is re-entered and assigned.
        UnitAccumulator a(&Factory());
        a.String(u"first");
        a.Int32(2);
        a.EndUnit();
        EXPECT_TRUE(SameAccumulatedUnit(a.TakeResult().get(), *Str(u"first")));

        a.BeginComposite();
        a.BeginProperty("p");
        a.Int32(1);
        a.Int32(2);
        a.EndUnit();
        a.EndUnit();
        a.BeginProperty("s");
        a.String(u"x");
        a.EndUnit();
        a.BeginProperty("s");
        a.String(u"y");
        a.EndUnit();
        a.EndUnit();
        EXPECT_TRUE(SameAccumulatedUnit(a.TakeResult().get(), *Comp("p", I32(1), "s", Str(u"y"))));
    }
    {
        // One end too many discards the finished result.
        UnitAccumulator a(&Factory());
        a.Nil();
        a.EndUnit();
        a.EndUnit();
        EXPECT_EQ(a.TakeResult(), nullptr);
    }
    {
        // A Nil that receives a second value is replaced, and stays where it was opened: a trait
        // stays a trait, an element an element.
        UnitAccumulator a(&Factory());
        a.BeginArray();
        a.Nil();
        a.Int32(5);
        a.BeginTrait("k");
        a.Nil();
        a.String(u"v");
        a.EndUnit();
        a.EndUnit();
        a.EndUnit();
        EXPECT_TRUE(SameAccumulatedUnit(a.TakeResult().get(), *Arr(WithTrait(I32(5), "k", Str(u"v")))));
    }
}

TEST(UnitAccumulator, RefusedStreams) {
    UnitAccumulator a(&Factory());
    a.BeginArray();
    try {
        a.BeginProperty("x");
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00FA000Au);
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()),
                  "POR: There is a mismatch in object internal structure. Expected object type "
                  "is 'composite', actual object type is 'array'.");
    }
    // Nothing open yet: no unit to carry a property, or a trait.
    UnitAccumulator b(&Factory());
    EXPECT_EQ(CodeOf([&] { b.BeginProperty("x"); }), 0x00FA000Au);
    UnitAccumulator c(&Factory());
    c.BeginTrait("t");
    c.Nil();
    EXPECT_EQ(CodeOf([&] { c.EndUnit(); }), 0x00FA000Bu);
    // A property that never received a value.
    UnitAccumulator d(&Factory());
    d.BeginComposite();
    d.BeginProperty("p");
    EXPECT_EQ(CodeOf([&] { d.EndUnit(); }), 0x00FA000Bu);
}

TEST(UnitAccumulator, ContinuingComposite) {
    // A Nil property receiving a value becomes that value; a String property is assigned; a
    // new property is added; the root's own value call is ignored.
    UnitAccumulator a(Comp("N", Nil(), "S", Str(u"old"), "K", I32(7)), &Factory());
    a.BeginComposite();
    a.BeginProperty("N");
    a.Int32(5);
    a.EndUnit();
    a.BeginProperty("S");
    a.String(u"new");
    a.EndUnit();
    a.BeginProperty("A");
    a.Bool(true);
    a.EndUnit();
    a.EndUnit();
    EXPECT_TRUE(SameAccumulatedUnit(a.TakeResult().get(),
                         *Comp("N", I32(5), "S", Str(u"new"), "K", I32(7), "A", Bool(true))));

    // A kind that does not match the existing property is refused by the assignment.
    UnitAccumulator b(Comp("S", Str(u"old")), &Factory());
    b.BeginComposite();
    b.BeginProperty("S");
    EXPECT_EQ(CodeOf([&] { b.Int32(1); }), 0x00FA0011u);

    // Arrays reached through an existing String property: elements dropped, String kept.
    UnitAccumulator c(Comp("S", Str(u"keep")), &Factory());
    c.BeginComposite();
    c.BeginProperty("S");
    c.BeginArray();
    c.Int32(1);
    c.EndUnit();
    c.EndUnit();
    c.EndUnit();
    EXPECT_TRUE(SameAccumulatedUnit(c.TakeResult().get(), *Comp("S", Str(u"keep"))));

    // ... and through a Nil property: the Nil is replaced by the array like by any value.
    UnitAccumulator d(Comp("L", Nil()), &Factory());
    d.BeginComposite();
    d.BeginProperty("L");
    d.BeginArray();
    d.Int32(1);
    d.EndUnit();
    d.Int32(2);
    d.EndUnit();
    d.EndUnit();
    d.EndUnit();
    EXPECT_TRUE(SameAccumulatedUnit(d.TakeResult().get(), *Comp("L", Arr(I32(1), I32(2)))));

    // An existing nested array keeps its elements and receives the streamed ones appended.
    UnitAccumulator e(Comp("L", Arr(Arr(I32(1)), I32(9))), &Factory());
    e.BeginComposite();
    e.BeginProperty("L");
    e.BeginArray();
    e.BeginArray();
    e.Int32(2);
    e.EndUnit();
    e.Int32(3);
    e.EndUnit();
    e.EndUnit();
    e.EndUnit();
    e.EndUnit();
    EXPECT_TRUE(SameAccumulatedUnit(e.TakeResult().get(), *Comp("L", Arr(Arr(I32(1), I32(2), I32(3)), I32(9)))));
}

TEST(UnitAccumulator, ContinuingArraysAndScalars) {
    // Two streamed elements overwrite elements 0 and 1; four overwrite three and append one.
    struct Case {
        int Streamed;
        UnitPtr (*Expected)();
    } cases[] = {
        {2, [] { return Arr(I32(10), I32(11), I32(3)); }},
        {4, [] { return Arr(I32(10), I32(11), I32(12), I32(13)); }},
    };
    for (const Case& c : cases) {
        UnitAccumulator a(Arr(I32(1), I32(2), I32(3)), &Factory());
        a.BeginArray();
        for (int i = 0; i < c.Streamed; ++i) {
            a.Int32(10 + i);
            a.EndUnit();
        }
        a.EndUnit();
        EXPECT_TRUE(SameAccumulatedUnit(a.TakeResult().get(), *c.Expected()));
    }

    // Elements that are arrays themselves overwrite the existing nested arrays in place (or are
    // appended), and the stream's ends stay balanced with its frames.
    UnitAccumulator nested(Arr(Arr(I32(1), I32(2)), Arr(I32(3))), &Factory());
    nested.BeginArray();
    for (std::vector<int> element : {std::vector<int>{9}, {8, 7}, {6}}) {
        nested.BeginArray();
        for (int value : element) {
            nested.Int32(value);
            nested.EndUnit();
        }
        nested.EndUnit();
    }
    nested.EndUnit();
    EXPECT_TRUE(SameAccumulatedUnit(nested.TakeResult().get(),
                         *Arr(Arr(I32(9), I32(2)), Arr(I32(8), I32(7)), Arr(I32(6)))));

    // A Nil element receiving an array is replaced by it, like an empty array element is
    // filled, and the ends stay balanced.
    for (auto existing : {+[] { return Arr(Nil()); }, +[] { return Arr(Arr()); }}) {
        UnitAccumulator over(existing(), &Factory());
        over.BeginArray();
        over.BeginArray();
        for (int value : {1, 2}) {
            over.Int32(value);
            over.EndUnit();
        }
        over.EndUnit();
        over.EndUnit();
        EXPECT_TRUE(SameAccumulatedUnit(over.TakeResult().get(), *Arr(Arr(I32(1), I32(2)))));
        EXPECT_EQ(over.GetDepth(), 1u);
    }

    // A scalar root keeps its value; a Nil root is replaced.
    UnitAccumulator text(Str(u"same"), &Factory());
    text.String(u"other");
    text.EndUnit();
    EXPECT_TRUE(SameAccumulatedUnit(text.TakeResult().get(), *Str(u"same")));
    UnitAccumulator nil(Nil(), &Factory());
    nil.Int32(4);
    nil.EndUnit();
    EXPECT_TRUE(SameAccumulatedUnit(nil.TakeResult().get(), *I32(4)));
}

TEST(UnitAccumulator, OpenUnitsAreDestroyedOnce) {
    CountingFactory factory;
    {
        UnitAccumulator a(&factory);
        a.BeginComposite();
        a.BeginProperty("a");
        a.BeginArray();
        a.Int32(1);
        a.BeginTrait("t");
        a.Nil();
        EXPECT_EQ(LiveUnits, 4);
    }
    EXPECT_EQ(LiveUnits, 0);
    {
        // A finished result nobody took, then a continued tree with borrowed frames open.
        UnitAccumulator a(&factory);
        a.Int32(1);
        a.EndUnit();
        UnitPtr tree = factory.CreateComposite();
        Por::Util::AddProperty(*tree, "L", factory.CreateArray(), factory);
        Por::AddArrayElement(Por::Util::GetConstructionProperty(*tree, "L").GetUnit(),
                             factory.CreateInt32(5));
        UnitAccumulator b(std::move(tree), &factory);
        b.BeginComposite();
        b.BeginProperty("L");
        b.BeginArray();
        b.Int32(6);  // overwrites element 0 in place
        b.BeginTrait("x");
        b.Nil();
        EXPECT_EQ(LiveUnits, 1 + 3 + 1);
    }
    EXPECT_EQ(LiveUnits, 0);
}

TEST(UnitBuilderRef, FluentCallsAndInsert) {
    Por::Util::UnitBuilderRef builder = Por::Util::CreateUnitBuilder(&Factory());
    EXPECT_EQ(builder.GetFactory(), &Factory());
    Por::Util::UnitBuilderRef earlier = builder.BeginComposite();
    builder.BeginProperty("Name").String(u"n").EndUnit();
    // Any handle acts on the same accumulator.
    earlier.BeginProperty("Value").Insert(*WithTrait(Arr(I32(1)), "t", Nil()));
    builder.BeginProperty("Copy").InsertValue(*WithTrait(U8(3), "u", Nil())).BeginTrait("v").Nil()
        .EndUnit().EndUnit();
    EXPECT_EQ(builder.GetUnit(), nullptr);
    builder.EndUnit();
    EXPECT_TRUE(SameAccumulatedUnit(builder.GetUnit().get(),
                         *Comp("Name", Str(u"n"), "Value", WithTrait(Arr(I32(1)), "t", Nil()),
                               "Copy", WithTrait(WithTrait(U8(3), "u", Nil()), "v", Nil()))));

    // Laying a unit over an existing one.
    Por::Util::UnitBuilderRef over =
        Por::Util::CreateUnitBuilderOver(Comp("a", I32(1), "b", I32(2)), &Factory());
    over.Insert(*Comp("b", I32(20), "c", I32(30)));
    EXPECT_TRUE(SameAccumulatedUnit(over.GetUnit().get(), *Comp("a", I32(1), "b", I32(20), "c", I32(30))));
}

}  // namespace

// The view of a loose array holder as a unit, and the visitor that reaches one kind's value.
#include "por/diff/value_cast_visitor.h"
#include "por/diff/view_object_ref.h"
#include "por/unit/array_operations.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

using namespace PorTest;

namespace {

// Counts the visits a unit makes.
struct VisitCounter : Por::View::NullVisitor {
    using Por::View::NullVisitor::Visit;
    int Arrays = 0;
    int Others = 0;
    void Visit(const Por::View::ArrayValue&) override { ++Arrays; }
    void Visit(const Por::View::NilValue&) override { ++Others; }
    void Visit(const Por::View::CompositeValue&) override { ++Others; }
};

TEST(ArrayUnitView, PresentsTheHolderAsAnArrayWithoutTraits) {
    Por::ArrayValueHolder holder;
    Por::ViewObjectRef<Por::ArrayValueHolder> view(holder);
    VisitCounter counter;
    view.Accept(counter);
    EXPECT_EQ(counter.Arrays, 1);
    EXPECT_EQ(counter.Others, 0);
    EXPECT_EQ(Por::GetArraySize(view), 0u);
    EXPECT_TRUE(TraitNames(view).empty());
    // The view reads the holder as it is now, not a copy.
    holder.PushBack(U32(7));
    EXPECT_EQ(Por::GetArraySize(view), 1u);
    EXPECT_TRUE(Por::IsValueInArray(view, *U32(7)));
    EXPECT_FALSE(Por::IsValueInArray(view, *U32(8)));
}

TEST(ValueCastVisitor, RecordsOnlyItsOwnKind) {
    using ArrayCast =
        Por::Util::Detail::UnitValueCastVisitor<Por::Construction::ArrayValue,
                                                Por::Construction::NullVisitor>;
    std::vector<UnitPtr> others;
    others.push_back(Nil());
    others.push_back(U32(1));
    others.push_back(Comp("a", Nil()));
    others.push_back(Str(u"s"));
    for (const UnitPtr& other : others) {
        ArrayCast cast;
        other->Accept(cast);
        EXPECT_EQ(cast.Result, nullptr);
    }
    UnitPtr array = Arr(U32(1));
    ArrayCast cast;
    array->Accept(cast);
    ASSERT_EQ(cast.Result, &ArrayOf(*array));
    cast.Result->PushBack(U32(2));  // changes through it change the unit
    EXPECT_EQ(Por::GetArraySize(*array), 2u);

    Por::Util::Detail::UnitValueCastVisitor<const Por::View::CompositeValue, Por::View::NullVisitor>
        view;
    UnitPtr composite = Comp("a", Nil());
    static_cast<const Por::View::Unit&>(*composite).Accept(view);
    EXPECT_NE(view.Result, nullptr);
}

}  // namespace

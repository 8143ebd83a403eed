#include "por/unit/view_decorator.h"

#include "por/unit/const_unit.h"
#include "por/unit/unit_blob.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

using namespace PorTest;
using Por::Title;

namespace {

// "name=value" of a trait whose unit is Nil ("nil") or a number.
std::string TraitText(const Por::View::Trait& trait) {
    Por::ConstUnit unit(trait.GetUnit());
    std::string value = unit.IsNil() ? "nil" : std::to_string(Por::Util::GetValue<int32_t>(unit));
    return std::string(trait.GetName().GetText()) + "=" + value;
}

std::vector<std::string> Traits(const Por::View::Traits& traits) {
    std::vector<std::string> out;
    auto collect = Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait& t) {
        out.push_back(TraitText(t));
        return false;
    });
    traits.ForEach(collect);
    return out;
}

std::vector<std::string> Found(const Por::View::Traits& traits, const char* name) {
    std::vector<std::string> out;
    auto collect = Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait& t) {
        out.push_back(TraitText(t));
        return false;
    });
    traits.Find(Title(std::string(name)), collect);
    return out;
}

const Por::View::CompositeValue& CompositeValueOf(const Por::View::Unit& unit) {
    struct Reach : Por::View::NullVisitor {
        using Por::View::NullVisitor::Visit;
        const Por::View::CompositeValue* Value = nullptr;
        void Visit(const Por::View::CompositeValue& v) override { Value = &v; }
    } reach;
    unit.Accept(reach);
    EXPECT_NE(reach.Value, nullptr);
    return *reach.Value;
}

std::vector<std::string> IteratedNames(const Por::View::CompositeValue& value) {
    std::vector<std::string> names;
    for (auto it = value.GetProperties(); it.IsValid(); it.Next())
        names.emplace_back(it.Get().GetName().GetText());
    return names;
}

}  // namespace

TEST(ViewDecorator, ExcludeTraitHidesEveryTraitOfTheNameOnTheTopUnitOnly) {
    UnitPtr unit = WithTrait(
        WithTrait(WithTrait(Comp("p", WithTrait(I32(1), "B", Nil())), "A", I32(1)), "B", I32(1)),
        "B", I32(2));
    Por::View::ExcludeTraitUnit view(*unit, Title("B"));

    EXPECT_EQ(Traits(view.GetTraits()), std::vector<std::string>{"A=1"});
    EXPECT_TRUE(Found(view.GetTraits(), "B").empty());
    EXPECT_EQ(Found(view.GetTraits(), "A").size(), 1u);

    // The value and the units below are the inner ones: "p" keeps its own trait "B".
    UnitPtr copy = Por::Util::CopyUnit(view, Factory());
    UnitPtr expected = WithTrait(Comp("p", WithTrait(I32(1), "B", Nil())), "A", I32(1));
    EXPECT_TRUE(Por::Util::UnitsEqual(*copy, *expected)) << Dump(*copy);
}

TEST(ViewDecorator, ExtraTraitTakesItsPlaceInSetOrderOnce) {
    UnitPtr unit = WithTrait(WithTrait(I32(7), "B", I32(1)), "D", I32(1));
    UnitPtr cValue = I32(3);
    UnitPtr bValue = I32(1);
    UnitPtr b0Value = I32(0);
    Title c("C"), b("B"), z("Z");
    Por::View::WeakTrait extraC(c, *cValue), equalB(b, *bValue), lowerB(b, *b0Value),
        lastZ(z, *cValue);

    struct Case {
        const Por::View::Trait* Extra;
        std::vector<std::string> Expected;
    } cases[] = {
        {&extraC, {"B=1", "C=3", "D=1"}},
        {&equalB, {"B=1", "D=1"}},         // equal in name and unit: shown once
        {&lowerB, {"B=0", "B=1", "D=1"}},  // same name, lower unit: before the inner one
        {&lastZ, {"B=1", "D=1", "Z=3"}},   // sorts after everything: handed last
    };
    for (const Case& c : cases) {
        Por::View::UnitWithExtraTrait view(*unit, *c.Extra);
        EXPECT_EQ(Traits(view.GetTraits()), c.Expected) << c.Extra->GetName().GetText();
    }

    // A processor that stops at the first trait never receives the extra one afterwards.
    Por::View::UnitWithExtraTrait view(*unit, extraC);
    int calls = 0;
    auto stopFirst = Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait&) {
        ++calls;
        return true;
    });
    view.GetTraits().ForEach(stopFirst);
    EXPECT_EQ(calls, 1);

    // Find: the extra trait answers for its name; other names go to the inner set.
    EXPECT_EQ(Found(view.GetTraits(), "C").size(), 1u);
    EXPECT_EQ(Found(view.GetTraits(), "D").size(), 1u);
    Por::View::UnitWithExtraTrait dup(*unit, equalB);
    EXPECT_EQ(Found(dup.GetTraits(), "B").size(), 1u);
}

TEST(ViewDecorator, ReplaceTraitShowsANilTraitOfTheNewName) {
    UnitPtr key = WithTrait(WithTrait(Comp("ID", Guid(5)), "PrimaryKey", I32(1)), "PrimaryKey",
                            I32(2));
    Por::View::ReplaceTraitUnit view(*key, Title("PrimaryKey"), Title("ForeignKey"));

    UnitPtr copy = Por::Util::CopyUnit(view, Factory());
    UnitPtr expected = WithTrait(Comp("ID", Guid(5)), "ForeignKey", Nil());
    EXPECT_TRUE(Por::Util::UnitsEqual(*copy, *expected)) << Dump(*copy);

    // Back again, over a unit that has no trait to remove and already the Nil trait.
    Por::View::ReplaceTraitUnit back(*expected, Title("PrimaryKey"), Title("ForeignKey"));
    EXPECT_EQ(Traits(back.GetTraits()).size(), 1u);

    // A handle keeps the address of the trait unit it is given: the Nil trait belongs to the
    // view, not to one enumeration.
    Por::ConstUnit handle(view);
    Por::ConstUnit foreign = handle.GetTrait(Title("ForeignKey")).GetUnit();
    Traits(view.GetTraits());
    EXPECT_TRUE(foreign.IsNil());
    EXPECT_FALSE(handle.GetTrait(Title("PrimaryKey")).Exists());
}

TEST(ViewDecorator, PropertyRemovalHidesTheTopLevelPropertyOnly) {
    UnitPtr key = Comp("DmlTimeStamp", U32(17), "ID", Guid(9), "Sub",
                       Comp("DmlTimeStamp", U32(3), "X", I32(1)));
    Por::View::PropertyRemovingUnitDecorator view(*key, Title("DmlTimeStamp"));

    const Por::View::CompositeValue& value = CompositeValueOf(view);
    EXPECT_EQ(PropertyNames(value), (std::vector<std::string>{"ID", "Sub"}));
    EXPECT_EQ(IteratedNames(value), (std::vector<std::string>{"ID", "Sub"}));
    int handed = 0;
    auto count = Por::MakeProcessor<const Por::View::Property>([&](const Por::View::Property&) {
        ++handed;
        return false;
    });
    EXPECT_FALSE(value.Find(Title("DmlTimeStamp"), count));
    EXPECT_TRUE(value.Find(Title("ID"), count));
    EXPECT_EQ(handed, 1);

    // The nested composite is the inner one and keeps its own "DmlTimeStamp".
    Por::ConstUnit handle(view);
    EXPECT_TRUE(handle.HasChild(".Sub.DmlTimeStamp"));
    EXPECT_FALSE(handle.HasChild(".DmlTimeStamp"));
    std::vector<std::string> iterated;
    for (auto it = handle.IterateProperties(); it.IsValid(); it.Next())
        iterated.emplace_back(it.Get().first.GetText());
    EXPECT_EQ(iterated, (std::vector<std::string>{"ID", "Sub"}));

    // Only the removed property is the difference; a unit that is not a composite is unchanged.
    UnitPtr scalar = WithTrait(I32(4), "T", Nil());
    Por::View::PropertyRemovingUnitDecorator scalarView(*scalar, Title("DmlTimeStamp"));
    EXPECT_TRUE(Por::Util::UnitsEqual(scalarView, *scalar));
}

TEST(ViewDecorator, KeyHashIgnoresTheTimeStamp) {
    UnitPtr stamped = WithTrait(Comp("DmlTimeStamp", U32(17), "ID", Guid(9)), "Is", Nil());
    UnitPtr plain = WithTrait(Comp("ID", Guid(9)), "Is", Nil());
    Por::View::PropertyRemovingUnitDecorator view(*stamped, Title("DmlTimeStamp"));
    EXPECT_EQ(Por::Util::ComputeUnitHash(view), Por::Util::ComputeUnitHash(*plain));
    EXPECT_NE(Por::Util::ComputeUnitHash(*stamped), Por::Util::ComputeUnitHash(*plain));

    // The shared form keeps the unit alive by itself.
    std::shared_ptr<const Por::View::Unit> shared(
        Comp("DmlTimeStamp", U32(1), "ID", Guid(9)).release());
    Por::View::PropertyRemovingUnitDecorator owning(shared, Title("DmlTimeStamp"));
    UnitPtr expectedKey = Comp("ID", Guid(9));
    shared.reset();
    std::vector<uint8_t> viewBlob, expectedBlob;
    Por::Util::WriteUnitBlob(owning, viewBlob);
    Por::Util::WriteUnitBlob(*expectedKey, expectedBlob);
    EXPECT_EQ(viewBlob, expectedBlob);
}

TEST(ViewDecorator, RecursiveDecorationHidesTraitsAtEveryDepth) {
    UnitPtr tree = WithTrait(
        Comp("List", Arr(WithTrait(I32(1), "e", Nil()), Comp("q", WithTrait(I32(2), "f", Nil()))),
             "P", WithTrait(Comp("x", WithTrait(Str(u"s"), "g", Nil())), "h", I32(1))),
        "top", Nil());
    UnitPtr bare = Comp("List", Arr(I32(1), Comp("q", I32(2))), "P", Comp("x", Str(u"s")));

    Por::View::RecursiveDecoration::UnitDecorator<Por::View::HideTraitsUnit> view(*tree);
    UnitPtr copy = Por::Util::CopyUnit(view, Factory());
    EXPECT_TRUE(Por::Util::UnitsEqual(*copy, *bare)) << Dump(*copy);

    // Units reached through handles are the view's own and stay valid after the lookup.
    Por::ConstUnit handle(view);
    Por::ConstUnit element = handle.Child(".List.0");
    Por::ConstUnit nested = handle.Child(".P.x");
    EXPECT_FALSE(element.HasTraits());
    EXPECT_FALSE(nested.HasTraits());
    EXPECT_EQ(Por::Util::GetValue<Common::String>(nested), u"s");
    Por::ConstUnit first = handle.Child("List").GetArrayIterator(0).GetUnit();
    EXPECT_FALSE(first.HasTraits());
    EXPECT_EQ(Por::Util::GetValue<int32_t>(first), 1);

    // Property iteration by iterator is not supported on decorated composites: it raises
    // rather than iterating nothing, also through a handle.
    EXPECT_EQ(CatchError([&] { CompositeValueOf(view).GetProperties(); }).GetCode(), 0x00FA0001u);
    EXPECT_EQ(CatchError([&] { handle.IterateProperties(); }).GetMessage(),
              u"POR: This view cannot iterate its properties by iterator; use ForEach or Find.");

    EXPECT_TRUE(Por::View::AreUnitsEqualIgnoringTraits(*tree, *bare));
    UnitPtr other = Comp("List", Arr(I32(1), Comp("q", I32(3))), "P", Comp("x", Str(u"s")));
    EXPECT_FALSE(Por::View::AreUnitsEqualIgnoringTraits(*tree, *other));
}

TEST(ViewDecorator, EverySharingModeShowsTheSameUnits) {
    using Por::View::ViewSharing;
    UnitPtr tree = WithTrait(Comp("List", Arr(WithTrait(I32(1), "e", Nil()), Comp("q", I32(2))),
                                  "P", Comp("x", WithTrait(Str(u"s"), "g", Nil()))),
                             "top", Nil());
    UnitPtr bare = Comp("List", Arr(I32(1), Comp("q", I32(2))), "P", Comp("x", Str(u"s")));
    for (ViewSharing sharing : {ViewSharing::Threads, ViewSharing::OneThread, ViewSharing::Transient}) {
        SCOPED_TRACE(static_cast<int>(sharing));
        Por::View::RecursiveDecoration::UnitDecorator<Por::View::HideTraitsUnit> view(*tree, sharing);
        EXPECT_TRUE(Por::Util::UnitsEqual(view, *bare));
        EXPECT_TRUE(Por::Util::UnitsEqual(*Por::Util::CopyUnit(view, Factory()), *bare));
        if (sharing == ViewSharing::Transient)
            continue;
        // A kept view hands out one wrapper per unit, at one address, for handles to keep.
        Por::ConstUnit handle(view);
        const Por::View::Unit* first = &handle.Child(".List.1.q").GetUnit();
        EXPECT_EQ(&handle.Child(".List.1.q").GetUnit(), first);
        EXPECT_FALSE(handle.Child(".P.x").HasTraits());
    }
}

/*
 * Checks lookup by name in unit trees, the accessors that chain such lookups, and the overlay of
 * one unit on another. A map is either a composite or an array of composites with "first" and
 * "second", and the same lookup reads both. Accessors carry a missing step along without raising
 * and report it when the unit is finally requested; the const form holds shared ownership, while
 * the changeable form is given a plain pointer. Overlay comes in a copying form and a form that
 * consumes and changes its base.
 */
#include "por/unit/data_accessor.h"

#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace PorTest;
using Common::String;

namespace {

// Gives "-" for a null pointer and "?" for a unit whose value has no string form, so a lookup that
// found nothing cannot be mistaken for one that found something unprintable.
std::string Text(const Por::View::Unit* unit) {
    if (!unit)
        return "-";
    String text;
    return Por::Util::ValueToString(*unit, text) ? Common::ToUtf8(text) : "?";
}

// Builds one map entry in the pair form: the key goes under "first" and the value, which is taken
// over, under "second".
UnitPtr Pair(const char16_t* key, UnitPtr value) {
    return Comp("first", Str(key), "second", std::move(value));
}

}  // namespace

TEST(MapLookup, CompositesAndPairArrays) {
    UnitPtr pairs = Arr(Pair(u"a", I32(1)), Pair(u"b", I32(2)), Pair(u"b", I32(3)));
    UnitPtr keyWithoutValue = Arr(Comp("first", Str(u"b")), Pair(u"b", I32(2)));
    // Traced for the name "": 9 is no composite and is passed over, the next entry has no "first"
    // and is passed over too, and the third has the number 0 as its key, which reads as "", so its
    // value 7 is found.
    UnitPtr mixed = Arr(I32(9), Comp("second", I32(8)), Comp("first", I32(0), "second", I32(7)),
                        Pair(String(u"k\0tail", 6).c_str(), I32(6)));
    UnitPtr composite = Comp("b", I32(7));
    UnitPtr scalar = I32(1);
    // The map pointers do not own anything; the units above must live as long as the table. A
    // missing key, a scalar map and a null map all give the same "-".
    const struct {
        const Por::View::Unit* Map;
        const char* Name;
        const char* Found;
    } cases[] = {
        {pairs.get(), "b", "2"},  // the first matching key wins
        {pairs.get(), "a", "1"},
        {pairs.get(), "c", "-"},
        {pairs.get(), "B", "-"},            // exact: no case folding
        {keyWithoutValue.get(), "b", "-"},  // a matching key without value ends the search
        {mixed.get(), "", "7"},             // a key that is no String reads as ""
        {mixed.get(), "k", "6"},            // the key ends at its first U+0000
        {composite.get(), "b", "7"},
        {composite.get(), "c", "-"},
        {scalar.get(), "b", "-"},
        {nullptr, "b", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Text(Por::Util::FindProperty(c.Map, Por::Title(std::string(c.Name)))), c.Found);
    }

    // The construction form finds the same units, ready to be changed.
    Por::Construction::Unit* child = Por::Util::FindChild(pairs.get(), Por::Title("b"));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child, Por::Util::FindProperty(pairs.get(), Por::Title("b")));
    // The entry for "b" without a value hides the later one holding 2, in this form as well.
    EXPECT_EQ(Por::Util::FindChild(keyWithoutValue.get(), Por::Title("b")), nullptr);
    EXPECT_EQ(Por::Util::FindChild(nullptr, Por::Title("b")), nullptr);
}

TEST(DataAccessor, ConstStepsNameTheFirstMissingElement) {
    auto root = std::shared_ptr<const Por::View::Unit>(
        Comp("x", Comp("z", I32(1)), "map", Arr(Pair(u"key", Comp("inner", I32(5))))));

    // The chain goes through both map forms: "map" is a property of a composite, "key" selects an
    // entry of the pair array and continues at its "second", and "inner" is again a composite
    // property, holding 5.
    Por::Util::ConstDataAccessor top(root);
    EXPECT_EQ(Text(&top.GetProperty(Por::Title("map"))
                        .GetProperty(Por::Title("key"))
                        .GetProperty(Por::Title("inner"))
                        .GetUnit()),
              "5");

    const struct {
        const char* First;
        const char* Second;
        const char* Third;
        const char16_t* Message;
    } cases[] = {
        {"nope", "y", "w", u"POR: Element 'nope' cannot be found."},
        {"x", "y", "w", u"POR: Element 'y' cannot be found."},
        {"x", "z", "w", u"POR: Element 'w' cannot be found."},  // a scalar has no children
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.First);
        // A failed step does not raise, and the steps after it keep the name that failed first.
        // With "x", "z", "w" the first two succeed, z being the number 1, so w is the one
        // reported.
        Por::Util::ConstDataAccessor end = top.GetProperty(Por::Title(std::string(c.First)))
                                               .GetProperty(Por::Title(std::string(c.Second)))
                                               .GetProperty(Por::Title(std::string(c.Third)));
        EXPECT_FALSE(end.IsValid());
        Common::Error e = CatchError([&] { end.GetUnit(); });
        EXPECT_EQ(e.GetCode(), 0x00FA0020u);
        EXPECT_EQ(e.GetMessage(), String(c.Message));
        // The error records which function raised it, so renaming that function or raising from
        // another one changes this result.
        EXPECT_STREQ(e.GetInfo()->Function, "EnsureUnitIsValid");
    }

    // Every step shares the root's ownership, so an accessor outlives the caller's pointer.
    Por::Util::ConstDataAccessor inner = top.GetProperty(Por::Title("x"));
    // Starts without a unit; Assign then gives it z together with a share in the tree.
    Por::Util::ConstDataAccessor target(static_cast<const Por::View::Unit*>(nullptr));
    target.Assign(inner.GetProperty(Por::Title("z")));
    top.Assign(Por::Util::ConstDataAccessor(static_cast<const Por::View::Unit*>(nullptr)));
    inner.Assign(Por::Util::ConstDataAccessor(static_cast<const Por::View::Unit*>(nullptr)));
    // The accessors top and inner were emptied above, so this drops the last other owner. Reading
    // 1 below works only through the share that target holds.
    root.reset();
    EXPECT_EQ(Text(&target.GetUnit()), "1");

    // When the root itself is null, no step was ever looked up, so the reported name is empty and
    // not 'a'.
    Por::Util::ConstDataAccessor none(static_cast<const Por::View::Unit*>(nullptr));
    EXPECT_EQ(CatchError([&] { none.GetProperty(Por::Title("a")).GetUnit(); }).GetMessage(),
              String(u"POR: Element '' cannot be found."));
}

TEST(DataAccessor, ConstructionSteps) {
    UnitPtr root = Comp("a", Arr(Pair(u"k", I32(1))));
    // The changeable accessor gets a raw pointer and has no part in ownership, so root must
    // outlive it.
    Por::Util::DataAccessor at =
        Por::Util::DataAccessor(root.get()).GetChild(Por::Title("a")).GetChild(Por::Title("k"));
    ASSERT_TRUE(at.IsValid());
    EXPECT_EQ(Text(&at.GetUnit()), "1");

    // Missing steps are carried along here too, but the final error differs from the const form:
    // it has another code and does not name the element.
    Por::Util::DataAccessor missing = Por::Util::DataAccessor(nullptr)
                                          .GetChild(Por::Title("a"))
                                          .GetChild(Por::Title("b"))
                                          .GetChild(Por::Title("c"));
    EXPECT_FALSE(missing.IsValid());
    Common::Error e = CatchError([&] { missing.GetUnit(); });
    EXPECT_EQ(e.GetCode(), 0x00FA0016u);
    EXPECT_EQ(e.GetMessage(), String(u"POR: The array element cannot be found."));
    e = CatchError(
        [&] { Por::Util::DataAccessor(root.get()).GetChild(Por::Title("q")).GetUnit(); });
    EXPECT_EQ(e.GetMessage(), String(u"POR: The array element cannot be found."));
}

TEST(Overlay, MergesIntoTheBase) {
    // Traced with the overlay below: a is not mentioned and stays 1, b is merged so that c and d
    // stand side by side, the Nil under n becomes 5, e is added, and list ends as 7, 8, 9.
    UnitPtr base =
        Comp("a", I32(1), "b", Comp("c", I32(2)), "n", Nil(), "list", Arr(I32(1), I32(2)));
    UnitPtr overlay = Comp("b", Comp("d", I32(3)), "n", I32(5), "e", Str(u"x"), "list",
                           Arr(I32(7), I32(8), I32(9)));
    UnitPtr expected = Comp("a", I32(1), "b", Comp("c", I32(2), "d", I32(3)), "n", I32(5), "e",
                            Str(u"x"), "list", Arr(I32(7), I32(8), I32(9)));

    UnitPtr copied = Por::Util::CopyAndOverlayUnit(*base, *overlay, Factory());
    EXPECT_TRUE(Por::Util::UnitsEqual(*copied, *expected))
        << Common::ToUtf8(Por::Util::UnitToString(*copied));
    // The base of the copying form is untouched.
    EXPECT_TRUE(Por::Util::UnitsEqual(*base, *Comp("a", I32(1), "b", Comp("c", I32(2)), "n", Nil(),
                                                   "list", Arr(I32(1), I32(2)))));

    // The address is noted first, because the move below leaves base null.
    const Por::Construction::Unit* original = base.get();
    UnitPtr merged = Por::Util::OverlayUnit(std::move(base), *overlay, Factory());
    EXPECT_EQ(base, nullptr);
    EXPECT_EQ(merged.get(), original);  // changed in place
    EXPECT_TRUE(Por::Util::UnitsEqual(*merged, *expected));

    // Traits of the overlay are added to the base.
    UnitPtr traced = Por::Util::OverlayUnit(I32(1), *WithTrait(I32(2), "T", Nil()), Factory());
    // A scalar root keeps its own value: 1 overlaid with 2 stays 1 and only gains trait T, unlike
    // property n above, which took the overlay's 5.
    EXPECT_TRUE(Por::Util::UnitsEqual(*traced, *WithTrait(I32(1), "T", Nil())));
}

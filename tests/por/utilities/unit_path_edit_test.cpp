/*
 * Tests edits that write, replace or remove a unit at a path inside a tree. A typical case builds
 * a tree, passes its root to an edit together with the factory, and compares the result with a
 * freshly built expected tree. Roots travel in two ways: PutUnitInLocationEx shares ownership with
 * the caller, while the other writing calls take a moved root and return the new one, so their
 * result must be assigned back. Refused edits are checked against a copy made beforehand, to show
 * that the tree kept its content.
 */
#include "por/utilities/unit_path_edit.h"

#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_path.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace PorTest;
using Common::String;

namespace {

// Compares whole trees, traits included, and prints the actual one on failure. The first argument
// is evaluated a second time for that printout, so it must have no side effects.
#define EXPECT_UNIT_EQ(actual, expected) \
    EXPECT_TRUE(Por::Util::UnitsEqual(actual, expected)) << Dump(actual)

// Lets a unit be placed inside an expected tree while the original stays usable, since the
// builders take ownership of what they are given.
UnitPtr Copy(const Por::View::Unit& unit) { return Por::Util::CopyUnit(unit, Factory()); }

// A malformed path with the exact message expected for it; the message quotes the path, so the two
// must be changed together.
struct BadPath {
    const char16_t* Path;
    const char16_t* Message;
};
const BadPath BadPaths[] = {
    {u"a.b", u"POR: Beginning of unit path 'a.b' contains an incorrect symbol."},
    {u".", u"POR: Unit path '.' contains an empty token."},
    {u".a.", u"POR: There is an invalid separator at the end of path '.a.'."},
};

}  // namespace

TEST(UnitPathEdit, PutUnitInLocationEx) {
    // The trait makes the later comparisons fail if a put copies the value and drops the traits.
    UnitPtr unit = WithTrait(I32(7), "T", Nil());

    // With no root at all, the composites for a and b are created on the way down.
    auto created = Por::Util::PutUnitInLocationEx(nullptr, *unit, u".a.b", Factory());
    EXPECT_UNIT_EQ(*created, *Comp("a", Comp("b", Copy(*unit))));

    // Intermediate composites are entered; only the last property is replaced.
    std::shared_ptr<Por::Construction::Unit> root(
        Comp("a", Comp("b", I32(1), "c", I32(2)), "z", I32(3)));
    auto same = Por::Util::PutUnitInLocationEx(root, *unit, u".a.b", Factory());
    // The same pointer comes back because the shared root is edited in place, so other holders of
    // it see the change too.
    EXPECT_EQ(same, root);
    EXPECT_UNIT_EQ(*root, *Comp("a", Comp("b", Copy(*unit), "c", I32(2)), "z", I32(3)));
    Por::Util::PutUnitInLocationEx(root, *unit, u".n.m.k", Factory());
    EXPECT_UNIT_EQ(*Por::Util::FindUnitAtPath(u".n.m.k", root.get()), *unit);

    // An empty path names no property to replace, so the result is a separate unit and the
    // caller's root pointer isn't reused.
    auto replaced = Por::Util::PutUnitInLocationEx(root, *unit, u"", Factory());
    EXPECT_NE(replaced, root);
    EXPECT_UNIT_EQ(*replaced, *unit);

    // Refusals change nothing: neither the old unit nor any composite along the path.
    std::shared_ptr<Por::Construction::Unit> scalarInside(Comp("a", I32(1), "x", I32(2)));
    UnitPtr before = Copy(*scalarInside);
    // x holds the number 2 and can't be entered, so the put is refused even though two more steps
    // would follow. The next call stops at a in the same way, with one step left.
    Common::Error e = CatchError(
        [&] { Por::Util::PutUnitInLocationEx(scalarInside, *unit, u".x.a.b", Factory()); });
    EXPECT_EQ(e.GetCode(), 0x00FA0001u);
    EXPECT_EQ(e.GetMessage(), String(u"POR: An internal error has occurred."));
    EXPECT_STREQ(e.GetInfo()->Function, "OnProperty");
    e = CatchError(
        [&] { Por::Util::PutUnitInLocationEx(scalarInside, *unit, u".a.b", Factory()); });
    EXPECT_EQ(e.GetMessage(), String(u"POR: An internal error has occurred."));
    // A root that is no composite cannot take a property either.
    e = CatchError([&] {
        Por::Util::PutUnitInLocationEx(std::shared_ptr<Por::Construction::Unit>(I32(1)), *unit,
                                       u".a", Factory());
    });
    // The code differs from the one for a scalar further down the path, so callers can tell the
    // two refusals apart.
    EXPECT_EQ(e.GetCode(), 0x00FA000Au);
    EXPECT_UNIT_EQ(*scalarInside, *before);
    for (const BadPath& bad : BadPaths) {
        SCOPED_TRACE(Common::ToUtf8(bad.Path));
        e = CatchError(
            [&] { Por::Util::PutUnitInLocationEx(scalarInside, *unit, bad.Path, Factory()); });
        EXPECT_EQ(e.GetCode(), 0x00FA0001u);
        EXPECT_EQ(e.GetMessage(), String(bad.Message));
        EXPECT_UNIT_EQ(*scalarInside, *before);
    }
}

TEST(UnitPathEdit, PutUnitInLocation) {
    UnitPtr unit = Comp("v", Str(u"new"));

    UnitPtr created = Por::Util::PutUnitInLocation(nullptr, *unit, u".a.b", Factory());
    EXPECT_UNIT_EQ(*created, *Comp("a", Comp("b", Copy(*unit))));

    // The old unit is removed, not merged with the new one; Nil along the path becomes a
    // composite.
    UnitPtr root = Comp("a", Comp("b", Comp("old", I32(1)), "c", I32(2)), "n", Nil());
    // The composite {old: 1} at .a.b gives way entirely to {v: "new"}, while its neighbour c is
    // untouched.
    root = Por::Util::PutUnitInLocation(std::move(root), *unit, u".a.b", Factory());
    root = Por::Util::PutUnitInLocation(std::move(root), *unit, u".n.m", Factory());
    EXPECT_UNIT_EQ(*root,
                   *Comp("a", Comp("b", Copy(*unit), "c", I32(2)), "n", Comp("m", Copy(*unit))));

    // A name with '^' in a strict path is one property; the put replaces exactly that one.
    root = Comp("a", Comp("b", I32(1)), "a^b", I32(2));
    root = Por::Util::PutUnitInLocation(std::move(root), *I32(9), u".a^b", Factory());
    EXPECT_UNIT_EQ(*root, *Comp("a", Comp("b", I32(1)), "a^b", I32(9)));

    // The empty path overlays the unit onto the root.
    root = Por::Util::PutUnitInLocation(std::move(root), *Comp("z", I32(4)), u"", Factory());
    // Unlike PutUnitInLocationEx, which returns a replacement for an empty path, this call keeps a
    // and a^b and adds z beside them.
    EXPECT_UNIT_EQ(*root, *Comp("a", Comp("b", I32(1)), "a^b", I32(9), "z", I32(4)));

    // Refused puts leave the root with the caller, unchanged, the old unit included.
    UnitPtr before = Copy(*root);
    for (const BadPath& bad : BadPaths) {
        SCOPED_TRACE(Common::ToUtf8(bad.Path));
        Common::Error e = CatchError([&] {
            // std::move is only a cast, and a throwing call skips the assignment. The root
            // therefore survives only if the function leaves its argument alone until the put can
            // no longer be refused.
            root = Por::Util::PutUnitInLocation(std::move(root), *unit, bad.Path, Factory());
        });
        EXPECT_EQ(e.GetMessage(), String(bad.Message));
        // Stops the test here if the root was lost, because the next line dereferences it.
        ASSERT_NE(root, nullptr);
        EXPECT_UNIT_EQ(*root, *before);
    }
    // a^b holds the number 9, so there is no composite to take x.
    Common::Error e = CatchError(
        [&] { root = Por::Util::PutUnitInLocation(std::move(root), *unit, u".a^b.x", Factory()); });
    EXPECT_EQ(e.GetCode(), 0x00FA000Au);
    ASSERT_NE(root, nullptr);
    EXPECT_UNIT_EQ(*root, *before);
    UnitPtr array = Arr(I32(1));
    e = CatchError(
        [&] { array = Por::Util::PutUnitInLocation(std::move(array), *unit, u".a", Factory()); });
    EXPECT_EQ(e.GetCode(), 0x00FA000Au);
    ASSERT_NE(array, nullptr);
    EXPECT_UNIT_EQ(*array, *Arr(I32(1)));
}

TEST(UnitPathEdit, PutsAUnitThatLivesInsideTheReplacedProperty) {
    // The unit put is the old property's own child: it is read before the property goes.
    auto shared = std::shared_ptr<Por::Construction::Unit>(Comp("a", Comp("b", Str(u"kept"))));
    // A reference into the tree about to be edited. It dies with the old value of a, so it must
    // not be used after the put.
    const Por::View::Unit& inner = *Por::Util::FindUnitAtPath(u".a.b", shared.get());
    shared = Por::Util::PutUnitInLocationEx(shared, inner, u".a", Factory());
    EXPECT_UNIT_EQ(*shared, *Comp("a", Str(u"kept")));

    UnitPtr owned = Comp("a", Comp("b", Comp("c", I32(3))));
    const Por::View::Unit& child = *Por::Util::FindUnitAtPath(u".a.b", owned.get());
    // Moving the owning pointer doesn't move the units themselves, so child still refers to a live
    // unit when the call starts.
    owned = Por::Util::PutUnitInLocation(std::move(owned), child, u".a", Factory());
    EXPECT_UNIT_EQ(*owned, *Comp("a", Comp("c", I32(3))));
}

TEST(UnitPathEdit, ConstructAtPathAndRemoveAtPath) {
    UnitPtr root = Comp("a", I32(1));
    // Here '^' introduces a trait: t is added to a, whose value 1 stays. The next call creates the
    // absent composite b before adding c.
    root = Por::Util::ConstructAtPath(u".a^t", std::move(root), *Str(u"x"), Factory());
    root = Por::Util::ConstructAtPath(u".b.c", std::move(root), *I32(2), Factory());
    EXPECT_UNIT_EQ(*root, *Comp("a", WithTrait(I32(1), "t", Str(u"x")), "b", Comp("c", I32(2))));

    // Removal works on a borrowed pointer and takes out the last step alone, so b remains as an
    // empty composite. A path that leads nowhere and the empty path both do nothing.
    Por::Util::RemoveAtPath(root.get(), u".b.c");
    Por::Util::RemoveAtPath(root.get(), u".nothing.here");
    Por::Util::RemoveAtPath(root.get(), u"");
    EXPECT_UNIT_EQ(*root, *Comp("a", WithTrait(I32(1), "t", Str(u"x")), "b", Comp()));
}

TEST(UnitPathEdit, CopyUnitToPath) {
    UnitPtr root = Comp("a", WithTrait(WithTrait(I32(1), "t", Str(u"old")), "keep", Nil()), "p",
                        Comp("q", I32(2)));

    // The fourth argument is the unit that ends up at the path; in the first three calls the third
    // one equals the unit being replaced.
    root = Por::Util::CopyUnitToPath(u".p.q", std::move(root), *I32(2), *Str(u"q2"), Factory());
    EXPECT_UNIT_EQ(*Por::Util::FindUnitAtPath(u".p.q", root.get()), *Str(u"q2"));

    // A trait is replaced by rebuilding its owner; the owner's other traits and value stay.
    root =
        Por::Util::CopyUnitToPath(u".a^t", std::move(root), *Str(u"old"), *Str(u"new"), Factory());
    EXPECT_UNIT_EQ(*root, *Comp("a", WithTrait(WithTrait(I32(1), "t", Str(u"new")), "keep", Nil()),
                                "p", Comp("q", Str(u"q2"))));

    // A trait of the root rebuilds the root.
    root = WithTrait(Comp("x", I32(1)), "t", I32(1));
    root = Por::Util::CopyUnitToPath(u"^t", std::move(root), *I32(1), *I32(2), Factory());
    EXPECT_UNIT_EQ(*root, *WithTrait(Comp("x", I32(1)), "t", I32(2)));

    // A missing parent is reported before anything changes.
    UnitPtr before = Copy(*root);
    // The root has no p. The message names that absent parent and not the full path .p.q, so it
    // shows where the walk stopped.
    Common::Error e = CatchError([&] {
        root = Por::Util::CopyUnitToPath(u".p.q", std::move(root), *I32(0), *I32(3), Factory());
    });
    EXPECT_EQ(e.GetCode(), 0x00FA001Bu);
    EXPECT_EQ(e.GetMessage(), String(u"POR: Branch '.p' cannot be found."));
    ASSERT_NE(root, nullptr);
    EXPECT_UNIT_EQ(*root, *before);

    // The new unit may live inside the property it replaces.
    root = Comp("a", Comp("b", I32(5)));
    const Por::View::Unit& inner = *Por::Util::FindUnitAtPath(u".a.b", root.get());
    // inner serves as both unit arguments and lives below a. It has to be copied before {b: 5} is
    // dropped, after which a holds 5 directly and the reference is dead.
    root = Por::Util::CopyUnitToPath(u".a", std::move(root), inner, inner, Factory());
    EXPECT_UNIT_EQ(*root, *Comp("a", I32(5)));
}

// Diffs on the unit handles (apply, apply without the diff's traits, make) and the key marks.
#include "por/unit/const_unit.h"
#include "por/unit/key_marks.h"
#include "por/unit/mutable_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/diff/diff_builder.h"
#include "por/diff/diff_test_support.h"

#include <functional>

using namespace PorTest;

namespace {

// A body that returns normally gives code 0 and "no error", so an expected error that does not
// come shows up as a plain mismatch. Only Common::Error is caught; other exceptions pass through.
std::pair<uint32_t, std::string> RaisedCodeAndMessage(const std::function<void()>& body) {
    try {
        body();
    } catch (const Common::Error& e) {
        return {e.GetCode(), Common::ToUtf8(e.GetMessage())};
    }
    return {0, "no error"};
}

// Moves the unit into shared ownership, so the handle alone keeps it alive and temporaries can be
// passed in.
Por::ConstUnit Handle(UnitPtr unit) {
    return Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(unit)));
}

// What an empty handle raises when it meets a packed diff. MakeDiff on an empty handle gives the
// same pair, although the text speaks of applying.
const std::pair<uint32_t, std::string> EmptyUnit{0x00FA0001,
                                                  "POR: Trying to apply diff to empty unit."};

TEST(HandleDiff, MakeDiffAndApplyDiffRoundTrip) {
    // The two units cover the three kinds of change: a goes from 1 to 2, b disappears together
    // with its trait, and c is new.
    Por::ConstUnit oldUnit = Handle(Comp("a", U32(1), "b", WithTrait(Str(u"x"), "t", Nil())));
    Por::ConstUnit newUnit = Handle(Comp("a", U32(2), "c", Arr(U32(3))));
    Por::Unit diff = oldUnit.MakeDiff(newUnit);
    // This mark makes ApplyDiff merge the diff. Without it the diff would be overlaid, and an
    // overlay leaves properties such as b in place.
    EXPECT_TRUE(Por::Util::HasTrait(diff.GetUnit(), "PackedDiff"));
    Por::Unit applied = oldUnit.ApplyDiff(diff);
    EXPECT_TRUE(SameUnit(&applied.GetUnit(), &newUnit.GetUnit()));
    // Applying through a const handle builds a new unit, so the old one must still have a, b and
    // the trait on b.
    EXPECT_TRUE(SameUnit(&oldUnit.GetUnit(), Comp("a", U32(1), "b", WithTrait(Str(u"x"), "t", Nil())).get()));

    // Equal units do not give an empty handle but a Nil with two marks, so the result can still be
    // recognised as a packed diff.
    Por::Unit empty = oldUnit.MakeDiff(oldUnit);
    EXPECT_TRUE(SameUnit(&empty.GetUnit(), Marked(Nil(), "EmptyDiff", "PackedDiff").get()));
}

TEST(HandleDiff, MakeDiffAgainstNothing) {
    Por::ConstUnit unit = Handle(Comp("a", U32(1)));
    // With nothing to compare against, the result is a copy of the old unit itself. It has no
    // PackedDiff mark, so ApplyDiff would treat it as a plain diff.
    Por::Unit copy = unit.MakeDiff(Por::ConstUnit());
    EXPECT_TRUE(SameUnit(&copy.GetUnit(), &unit.GetUnit()));
    EXPECT_FALSE(Por::Util::HasTrait(copy.GetUnit(), "PackedDiff"));
    // Two empty handles give an empty handle without an error. Only an empty old side with a real
    // new side raises, as the next line shows.
    EXPECT_FALSE(Por::ConstUnit().MakeDiff(Por::ConstUnit()).IsValid());
    EXPECT_EQ(RaisedCodeAndMessage([&] { Por::ConstUnit().MakeDiff(unit); }), EmptyUnit);
}

TEST(HandleDiff, PlainAndPackedDiffsOnConstHandles) {
    Por::ConstUnit object = Handle(Comp("a", U32(1), "b", U32(2)));
    // A plain diff is overlaid: existing properties entered, new ones added, traits added.
    Por::ConstUnit plain = Handle(Comp("a", WithTrait(U32(5), "t", Nil()), "c", U32(3)));
    // Traced: a goes from 1 to 5 and gains t, b is not in the diff and stays 2, c is added.
    EXPECT_TRUE(SameUnit(&object.ApplyDiff(plain).GetUnit(),
                         Comp("a", WithTrait(U32(5), "t", Nil()), "b", U32(2), "c", U32(3)).get()));
    // The values come out the same, but trait t of the diff does not reach the result.
    EXPECT_TRUE(SameUnit(&object.ApplyDiffHidingTraits(plain).GetUnit(),
                         Comp("a", U32(5), "b", U32(2), "c", U32(3)).get()));
    // A packed diff is merged.
    Por::ConstUnit packed = Handle(Marked(Comp("a", Marked(Nil(), "Removed")), "PackedDiff"));
    // The Removed mark takes a out. The diff does not mention b, so b stays.
    EXPECT_TRUE(SameUnit(&object.ApplyDiff(packed).GetUnit(), Comp("b", U32(2)).get()));
    // A diff that does not resolve gives a plain copy.
    EXPECT_TRUE(SameUnit(&object.ApplyDiff(Por::ConstUnit()).GetUnit(), &object.GetUnit()));
    // An empty object: a packed diff fails, a plain one is copied.
    EXPECT_EQ(RaisedCodeAndMessage([&] { Por::ConstUnit().ApplyDiff(packed); }), EmptyUnit);
    EXPECT_TRUE(SameUnit(&Por::ConstUnit().ApplyDiff(plain).GetUnit(), &plain.GetUnit()));
    // Even when the diff is simply copied into an empty object, its trait t is left out.
    EXPECT_TRUE(SameUnit(&Por::ConstUnit().ApplyDiffHidingTraits(plain).GetUnit(),
                         Comp("a", U32(5), "c", U32(3)).get()));
}

TEST(HandleDiff, MutableHandlesChangeEverySharer) {
    Por::Unit unit(Comp("a", U32(1)));
    // Copying the handle shares the unit. A merge through one handle must therefore show through
    // the other, unlike the const handles above, where the object stays as it was.
    Por::Unit sharer = unit;
    Por::Unit diff(Marked(Comp("a", U32(2)), "PackedDiff"));
    Por::Unit answer = unit.ApplyDiff(diff);
    EXPECT_TRUE(SameUnit(&sharer.GetUnit(), Comp("a", U32(2)).get()));
    EXPECT_TRUE(SameUnit(&answer.GetUnit(), Comp("a", U32(2)).get()));
    // A diff handle that does not resolve changes nothing.
    unit.ApplyDiff(Por::Unit());
    EXPECT_TRUE(SameUnit(&sharer.GetUnit(), Comp("a", U32(2)).get()));
    // A diff inside the handle's own tree stays alive while the root is replaced.
    Por::Unit self(Comp("a", U32(1), "d", Marked(Comp("a", U32(3)), "PackedDiff")));
    // The diff is property d of the very tree it changes. It names only a, so a goes from 1 to 3
    // and d remains, marks included.
    self.ApplyDiff(self.GetProperty("d"));
    EXPECT_TRUE(SameUnit(&self.GetUnit(),
                         Comp("a", U32(3), "d", Marked(Comp("a", U32(3)), "PackedDiff")).get()));
}

TEST(HandleDiff, AFailedMergeLeavesTheHandle) {
    Por::Unit unit(Comp("n", I32(1)));
    // The target n holds the number 1, while the trait in the diff carries the string "x"; this
    // combination makes the merge raise.
    UnitPtr diff = Marked(Comp("n", WithTrait(Nil(), "IncrementState", Str(u"x"))), "PackedDiff");
    EXPECT_EQ(RaisedCodeAndMessage([&] { unit.ApplyDiff(*diff); }).first, 0x00FA000Cu);
    // The merge must succeed before the handle changes: after the error n is still 1, with no
    // half-applied state.
    EXPECT_TRUE(SameUnit(&unit.GetUnit(), Comp("n", I32(1)).get()));
    Por::Unit empty;
    // Leaving out traits does not hide the PackedDiff mark from the choice of method: the diff
    // still counts as packed, so the empty handle raises and is not filled with a copy.
    EXPECT_EQ(RaisedCodeAndMessage([&] { empty.ApplyDiffHidingTraits(*diff); }), EmptyUnit);
}

TEST(KeyMarks, MarkOnceAndTypeTraits) {
    Por::Unit unit(Comp("list", Arr(U32(1)), "n", U32(2)));
    Por::MarkPrimaryKey(unit);
    // The second call finds the mark and adds nothing, so the list below has a single entry.
    Por::Unit answer = Por::MarkPrimaryKey(unit);
    EXPECT_EQ(TraitNames(answer.GetUnit()), (std::vector<std::string>{"PrimaryKey"}));
    Por::Unit n = unit.GetProperty("n");
    Por::MarkForeignKey(n);
    Por::MarkForeignKey(n);
    EXPECT_EQ(TraitNames(n.GetUnit()), (std::vector<std::string>{"ForeignKey"}));
    Por::Unit list = unit.GetProperty("list");
    Por::MarkSearchable(list);
    // The mark was set through a handle to the property, and the check reads the same array unit.
    EXPECT_TRUE(Por::Util::IsSearchableArray(list.GetUnit()));

    Por::Unit typed(Comp());
    Por::SetTypeTrait(typed, "Dovo::Dto::Machine");
    // Unlike the key marks, Type is not limited to one: the second call adds another Type beside
    // the first. PrimaryKey comes along with these calls and appears once.
    Por::SetTypeTrait(typed, "Dovo::Dto::Group");
    EXPECT_TRUE(SameUnit(&typed.GetUnit(),
                         Marked(WithTrait(WithTrait(Comp(), "Type", Str(u"Dovo::Dto::Machine")),
                                          "Type", Str(u"Dovo::Dto::Group")),
                                "PrimaryKey")
                             .get()));
}

TEST(KeyMarks, Failures) {
    // The root is a composite and no array. Its path is empty, which is why the message quotes ''.
    Por::Unit unit(Comp("n", U32(2)));
    EXPECT_EQ(RaisedCodeAndMessage([&] { Por::MarkSearchable(unit); }),
              (std::pair<uint32_t, std::string>{0x00FA0001,
                                                "POR: Expected that path '' contains an array."}));
    Por::Unit empty;
    EXPECT_EQ(RaisedCodeAndMessage([&] { Por::MarkSearchable(empty); }).second,
              "POR: Expected that path '' contains an array.");
    EXPECT_EQ(RaisedCodeAndMessage([&] { Por::MarkPrimaryKey(empty); }),
              (std::pair<uint32_t, std::string>{
                  0x00FA0001,
                  "POR: Cannot access trait 'PrimaryKey' because of empty unit at path ''."}));
    // The failed marking must not have put a new unit into the handle.
    EXPECT_FALSE(empty.IsValid());
    // Asking for an absent property does not raise by itself; the marking does. Only a code other
    // than 0 is required, 0 being the helper's answer for "no error".
    Por::Unit missing = unit.GetProperty("missing");
    EXPECT_NE(RaisedCodeAndMessage([&] { Por::MarkPrimaryKey(missing); }).first, 0u);
}

}  // namespace

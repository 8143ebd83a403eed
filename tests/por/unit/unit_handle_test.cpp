/*
 * Exercises the handles Por::ConstUnit and Por::Unit, which pair a shared tree with a path into
 * it. Most tests build a small tree with the unit builders, wrap its root in a handle, go down by
 * name or path and then check values or the exact code and text of the error raised. Copies of a
 * handle share one root cell, so a change made through one shows in the others until a handle is
 * reset. A handle whose path leads nowhere is a normal state: tests on it answer false, and an
 * error comes only when its unit is needed.
 */
#include "por/unit/const_unit.h"
#include "por/unit/mutable_unit.h"

#include "common/error_text.h"
#include "common/string.h"
#include "por/unit/value_kind.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using namespace PorTest;

// Hands the ownership to a shared pointer to const, the form in which ConstUnit takes a tree it
// has to keep alive.
std::shared_ptr<const Por::View::Unit> Shared(UnitPtr unit) {
    return std::shared_ptr<const Por::View::Unit>(std::move(unit));
}

// Runs the body and answers the code and UTF-8 message of the Common::Error it raises.
std::pair<uint32_t, std::string> HandleRaised(const std::function<void()>& body) {
    // Code and text come back as one pair, so that a single EXPECT_EQ checks both. When nothing is
    // raised the answer is 0 and "no error", which fails the comparison in the caller, not here.
    try {
        body();
    } catch (const Common::Error& e) {
        return {e.GetCode(), Common::ToUtf8(e.GetMessage())};
    }
    return {0, "no error"};
}

std::string Text(const Por::ConstUnit& unit) {
    return Common::ToUtf8(Por::Util::GetValue<Common::String>(unit));
}

// A tree used by several tests: {a: {b: "x"}, list: [1, 2], n: 7 ^Type "T"}.
UnitPtr SampleUnit() {
    // The string below "a", the array and the trait on "n" give the tests a nested path, an index
    // and a trait step to follow. Each call builds a new tree, so a test that changes its tree
    // leaves the others alone.
    return Comp("a", Comp("b", Str(u"x")), "list", Arr(I32(1), I32(2)), "n",
                WithTrait(U32(7), "Type", Str(u"T")));
}
std::shared_ptr<const Por::View::Unit> HandleSample() { return Shared(SampleUnit()); }

TEST(ConstUnit, EmptyAndUnresolvedHandlesPassEveryTestWithoutRaising) {
    Por::ConstUnit empty;
    // The path is kept although it does not resolve: this handle answers ".nothing" and the next
    // one ".n^Nope", and the error text below quotes it.
    Por::ConstUnit missing = Por::ConstUnit(HandleSample()).Child("nothing");
    Por::ConstUnit missingTrait = Por::ConstUnit(HandleSample()).Child(".n^Nope");
    for (const Por::ConstUnit* handle : {&empty, &missing, &missingTrait}) {
        EXPECT_FALSE(handle->IsValid());
        EXPECT_FALSE(static_cast<bool>(*handle));
        EXPECT_EQ(handle->GetValueType(), Por::KindNone);
        EXPECT_FALSE(handle->IsNil());
        EXPECT_FALSE(handle->IsArray());
        EXPECT_FALSE(handle->IsComposite());
        EXPECT_FALSE(handle->HasProperties());
        EXPECT_FALSE(handle->HasTraits());
        EXPECT_FALSE(handle->HasChild("a"));
        EXPECT_EQ(handle->ShareUnit(), nullptr);
        EXPECT_EQ(handle->CopyUnit(), nullptr);
        EXPECT_EQ(handle->ToText(), u"");
        EXPECT_EQ(handle->GetBlobSize(), 0u);
        EXPECT_EQ(Por::Util::ConstUnitToString(*handle), u"Null unit");
        EXPECT_EQ(HandleRaised([&] { handle->GetUnit(); }),
                  std::make_pair(0x00FA0001u, "POR: Cannot access property by path '" +
                                                  Common::ToUtf8(handle->GetPath()) + "'."));
    }
    EXPECT_EQ(empty.GetPath(), u"");
    EXPECT_EQ(empty.GetFactory(), Por::GetDefaultUnitFactory());
    EXPECT_NE(Por::GetDefaultUnitFactory(), nullptr);
    // Two handles without a unit are equal even though their paths differ.
    EXPECT_TRUE(empty == missing);
    EXPECT_FALSE(empty == Por::ConstUnit(HandleSample()));
    EXPECT_TRUE(Por::MatchConstUnit(empty, missing));
    EXPECT_FALSE(Por::MatchConstUnit(empty, Por::ConstUnit(HandleSample())));
    EXPECT_FALSE(Por::MatchConstUnit(Por::ConstUnit(HandleSample()), empty));
}

TEST(ConstUnit, KindsAndNavigation) {
    Por::ConstUnit root(HandleSample());
    EXPECT_TRUE(root.IsComposite());
    EXPECT_TRUE(root.HasProperties());
    EXPECT_TRUE(root.Child("list").IsArray());
    EXPECT_EQ(root.Child("n").GetValueType(), Por::KindUInt32);
    EXPECT_TRUE(root.Child("n").HasTraits());
    EXPECT_EQ(Text(root.Child(".a.b")), "x");
    EXPECT_EQ(Text(root.Child("a").Child("b")), "x");
    // ChildByPath reads its text as a path with or without the leading '.'. Child does so only
    // when the text starts with a separator, as the last block of this test shows.
    EXPECT_EQ(Text(root.ChildByPath(u"a.b")), "x");
    EXPECT_EQ(Text(root.ChildByPath(u".a.b")), "x");
    EXPECT_EQ(root.ChildByPath(u"").GetPath(), u"");
    EXPECT_EQ(Text(root.Child(".n^Type")), "T");
    EXPECT_TRUE(root.Child("n").HasChild("^Type"));
    EXPECT_TRUE(root.HasChild(Por::Title("list")));
    EXPECT_TRUE(root.HasChild(u".list.1"));
    // The list has the indexes 0 and 1, so 2 is simply absent and raises nothing.
    EXPECT_FALSE(root.HasChild(u".list.2"));
    EXPECT_EQ(Por::Util::GetValue<int32_t>(root.Child(".list.1")), 2);

    // A name with separators is one escaped token; a text with a leading '.' is a path.
    Por::ConstUnit dotted(Shared(Comp("a.b", I32(1), "a", Comp("b", I32(2)))));
    // The dot inside the name is written as &d; in the path, and a '^' as &r; in the next check.
    // That keeps a property called "a.b" apart from the property "b" of "a", which hold 1 and 2
    // here.
    EXPECT_EQ(dotted.Child("a.b").GetPath(), u".a&d;b");
    EXPECT_EQ(dotted.GetProperty(Por::Title("x^y")).GetPath(), u".x&r;y");
    EXPECT_EQ(Por::Util::GetValue<int32_t>(dotted.Child("a.b")), 1);
    EXPECT_EQ(Por::Util::GetValue<int32_t>(dotted.Child(".a.b")), 2);
}

TEST(ConstUnit, SharedUnitKeepsTheTreeAliveAfterAllHandles) {
    std::shared_ptr<const Por::View::Unit> leaf;
    {
        Por::ConstUnit root(HandleSample());
        Por::ConstUnit copy = root;
        // Both handles end with the block; from then on the shared pointer to this one leaf is
        // what keeps the tree.
        leaf = copy.Child(".a.b").ShareUnit();
    }
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(Text(Por::ConstUnit(*leaf)), "x");
    leaf.reset();  // the last owner releases the whole tree (the leak checker sees the rest)
}

TEST(ConstUnit, TypedGetterFailuresCarryTheirCause) {
    Por::ConstUnit root(HandleSample());
    try {
        // The unit exists but is a string. The outer error says which path failed to convert, and
        // the reason is attached as its sub-error.
        Por::Util::GetValue<uint32_t>(root.Child(".a.b"));
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x00FA0018u);
        EXPECT_EQ(Common::ToUtf8(e.GetMessage()), "Failed to convert unit at '.a.b'");
        EXPECT_EQ(e.GetSubError().GetCode(), 0x00FA000Au);
    }
    try {
        // Here nothing exists at the path. The outer code is the same as for a wrong kind, so only
        // the sub-error tells the two cases apart.
        Por::Util::GetValue<uint32_t>(root.Child("none"));
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x00FA0018u);
        EXPECT_EQ(Common::ToUtf8(e.GetSubError().GetMessage()),
                  "POR: Cannot access property by path '.none'.");
    }
    EXPECT_EQ(Por::Util::GetValue<uint32_t>(root.Child("n")), 7u);
}

TEST(ConstUnit, ArrayIteratorsTraitsAndPropertyIteration) {
    Por::ConstUnit root(HandleSample());
    Por::ConstUnit list = root.Child("list");
    EXPECT_EQ(list.GetArraySize(), 2u);
    EXPECT_TRUE(list.GetArrayIterator(1).IsValid());
    EXPECT_EQ(Por::Util::GetValue<int32_t>(list.GetArrayIterator(1).GetUnit()), 2);
    // An index equal to the size is accepted and gives an end position: it is not valid, its unit
    // does not resolve, and only GetElement raises.
    auto end = list.GetArrayIterator(2);
    EXPECT_FALSE(end.IsValid());
    EXPECT_FALSE(end.GetUnit().IsValid());
    EXPECT_EQ(HandleRaised([&] { end.GetElement(); }).first, 0x00FA000Fu);
    // Making an iterator on something that is not an array raises nothing; the error comes with
    // the first use, and its text depends on the call.
    auto notArray = root.Child("n").GetArrayIterator(3);
    EXPECT_EQ(HandleRaised([&] { notArray.IsValid(); }),
              std::make_pair(0x00FA0001u, std::string("POR: Expected that path '.n' contains an array.")));
    EXPECT_EQ(HandleRaised([&] { notArray.GetElement(); }),
              std::make_pair(0x00FA0001u, std::string("POR: Cannot access array unit at '.n' by index '3'.")));
    EXPECT_EQ(HandleRaised([&] { Por::ConstUnit().GetArrayIterator(0).IsValid(); }).second,
              "POR: Cannot access unit at ''. Unit holder is empty.");
    EXPECT_EQ(HandleRaised([&] { root.Child("n").GetArraySize(); }).second,
              "POR: Expected that path '.n' contains an array.");

    EXPECT_TRUE(root.Child("n").GetTrait(Por::Title("Type")).Exists());
    EXPECT_EQ(Text(root.Child("n").GetTrait(Por::Title("Type")).GetUnit()), "T");
    EXPECT_FALSE(root.Child("n").GetTrait(Por::Title("Is")).Exists());
    EXPECT_FALSE(root.Child("n").GetTrait(Por::Title("Is")).GetUnit().IsValid());
    // An empty handle answers false, while a handle whose path leads nowhere raises, as the next
    // check shows for ".gone".
    EXPECT_FALSE(Por::ConstUnit().GetTrait(Por::Title("Is")).Exists());
    EXPECT_EQ(HandleRaised([&] { root.Child("gone").GetTrait(Por::Title("Is")).Exists(); }).second,
              "POR: Trait 'Is' cannot be found at '.gone'.");
    EXPECT_EQ(HandleRaised([&] { Por::ConstUnit().GetTrait(Por::Title("Is")).GetOwnerUnit(); }).second,
              "POR: Cannot access trait 'Is' because of empty unit at path ''.");

    std::vector<std::string> names;
    for (auto it = root.IterateProperties(); it.IsValid(); it.Next()) {
        auto& item = it.Get();
        names.emplace_back(item.first.GetText());
        EXPECT_TRUE(item.second.IsValid());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "list", "n"}));
    // An empty composite gives an iterator that is invalid from the start, so a loop over it does
    // nothing, and Get raises.
    auto none = Por::ConstUnit(Shared(Comp())).IterateProperties();
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(HandleRaised([&] { none.Get(); }), std::make_pair(0x00FA0001u, std::string("Invalid iterator access attempt")));
    // Unlike GetArrayIterator, this call checks the kind at once and raises before any iterator
    // exists.
    EXPECT_EQ(HandleRaised([&] { list.IterateProperties(); }).second, "Composite unit expected: .list");
}

TEST(ConstUnit, PropertyIterationOutlivesARootReplacedMeanwhile) {
    Por::Unit root(SampleUnit());
    // Copying the handle shares the root cell, so the viewer follows each later replacement of the
    // root.
    Por::ConstUnit viewer = root;
    std::vector<std::string> names;
    // The iterator holds on to the composite it started with. The first pass already replaces the
    // root by {other: 1}, yet the names still come out as a, list, n.
    for (auto it = viewer.IterateProperties(); it.IsValid(); it.Next()) {
        names.emplace_back(it.Get().first.GetText());
        // Another handle on the same cell replaces the root: the composite being iterated stays.
        root.Assign(Por::ConstUnit(Shared(Comp("other", I32(1)))));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "list", "n"}));
    EXPECT_TRUE(viewer.HasChild("other"));
}

TEST(ConstUnit, CopiesTextBlobAndMatching) {
    Por::ConstUnit root(HandleSample());
    UnitPtr copy = root.CopyUnit();
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(Por::ConstUnit(*copy) == root);
    EXPECT_FALSE(root.Child("a") == root);
    std::vector<uint8_t> blob;
    root.WriteBlob(blob);
    EXPECT_EQ(root.GetBlobSize(), blob.size());
    EXPECT_GT(blob.size(), 0u);
    EXPECT_EQ(root.ToUtf8Text(), Common::ToUtf8(Por::Util::ConstUnitToString(root)));
    // The pattern names only "n" and asks through a trait for more than 5. The sample's 7 matches
    // although the sample also has "a" and "list", and the 3 of the next check does not.
    Por::ConstUnit pattern(Shared(Comp("n", WithTrait(U32(0), "Greater", U32(5)))));
    EXPECT_TRUE(root.Matches(pattern));
    EXPECT_FALSE(Por::ConstUnit(Shared(Comp("n", U32(3)))).Matches(pattern));
}

TEST(Unit, PutsOnEmptyHandlesCreateRootsAndIntermediates) {
    Por::Unit handle;
    // Copied while both are still empty; that they share the cell is what lets this handle see the
    // 5 put through the other one.
    Por::Unit earlier = handle;
    UnitPtr value = I32(5);
    handle.PutUnit(value);
    EXPECT_EQ(value, nullptr);  // taken over at the root
    EXPECT_EQ(Por::Util::GetValue<int32_t>(earlier), 5);

    Por::Unit empty;
    Por::ConstUnit viewer = empty;
    // A handle to a place that does not exist yet. Putting a unit there creates the root composite
    // and the composite "a" on the way.
    Por::Unit deep = empty.Child(".a.b");
    UnitPtr text = Str(u"x");
    deep.PutUnit(text);
    EXPECT_NE(text, nullptr);  // below the root only a copy is placed
    EXPECT_TRUE(empty.IsComposite());
    EXPECT_TRUE(viewer.Child("a").IsComposite());
    EXPECT_EQ(Text(viewer.Child(".a.b")), "x");

    // The setters, with empty inputs.
    Por::Unit root(Por::CompositeUnit);
    // A null pointer with length 0 is stored as an empty string and does not remove the property.
    root.Child("s").SetString(nullptr, 0);
    EXPECT_EQ(Text(root.Child("s")), "");
    // The length counts UTF-8 bytes: one for the h and two for the accented letter, which read
    // back as two characters.
    root.Child("s").SetString("h\xC3\xA9", 3);
    EXPECT_EQ(Por::Util::GetValue<Common::String>(root.Child("s")), u"h\u00e9");
    // No bytes stand for success, so the property exists and holds an error without a failure.
    root.Child("e").SetError(nullptr, 0);
    EXPECT_TRUE(Por::Util::GetValue<Common::Error>(root.Child("e")).IsSuccess());
    uint32_t size = 0;
    // SerializeError returns an array that the caller has to free and reports its length through
    // size; the unique_ptr takes it over.
    std::unique_ptr<uint8_t[]> bytes(Common::SerializeError(
        Common::Error(0x00FA0001, u"boom", COMMON_LINE_TAG), size));
    root.Child("e").SetError(bytes.get(), size);
    EXPECT_EQ(Por::Util::GetValue<Common::Error>(root.Child("e")).GetCode(), 0x00FA0001u);
    const uint8_t raw[] = {1, 2, 3};
    root.Child("b").SetBlob(raw, 3);
    EXPECT_EQ(Por::Util::GetValue<Por::Blob>(root.Child("b")), (Por::Blob{1, 2, 3}));
    std::vector<uint8_t> blob;
    Por::ConstUnit(HandleSample()).WriteBlob(blob);
    root.Child("loaded").LoadBlob(blob);
    EXPECT_TRUE(root.Child("loaded") == Por::ConstUnit(HandleSample()));
}

TEST(Unit, AssignSharesAtTheRootAndCopiesBelow) {
    Por::Unit source(SampleUnit());
    Por::Unit atRoot;
    atRoot.Assign(source);
    Por::Unit below(Por::CompositeUnit);
    // The same call as above with another effect: the target lies below a root, so the tree is
    // copied into it.
    below.Child("p").Assign(source);

    source.Child(".a.b").SetString("y", 1);
    EXPECT_EQ(Text(atRoot.Child(".a.b")), "y");       // the same tree
    EXPECT_EQ(Text(below.Child(".p.a.b")), "x");      // a copy
    atRoot.Child("extra").SetString("z", 1);
    EXPECT_TRUE(source.HasChild("extra"));

    // A source that does not resolve removes the target; at the root every sharer empties.
    below.Child("p").Assign(Por::Unit());
    EXPECT_FALSE(below.HasChild("p"));
    below.Child("never").Remove();  // nothing there: no change, no error
    EXPECT_TRUE(below.IsComposite());
    Por::Unit sharer = atRoot;
    Por::ConstUnit constSharer = atRoot;
    // Assigning an unresolved handle at the root clears the shared cell, so source, atRoot and
    // both sharers lose their unit together.
    atRoot.Assign(Por::ConstUnit());
    EXPECT_FALSE(sharer.IsValid());
    EXPECT_FALSE(constSharer.IsValid());
    EXPECT_FALSE(source.IsValid());
}

TEST(Unit, RemoveResetCopyAndSwap) {
    Por::Unit root(SampleUnit());
    Por::Unit sharer = root;
    root.Child("n").Remove();
    EXPECT_FALSE(sharer.HasChild("n"));

    Por::Unit detached = root;
    // Reset gives only this handle a new empty state. Assign and Remove at the root act on the
    // shared cell and would empty the sharers as well.
    detached.Reset(nullptr);
    EXPECT_FALSE(detached.IsValid());
    EXPECT_TRUE(root.IsValid());  // former sharers keep the old tree
    // Takes a copy of "a", so the change on the next line does not reach the tree of root, which
    // still reads "x".
    detached.CopyFrom(root.Child("a").GetUnit());
    detached.Child("b").SetString("changed", 7);
    EXPECT_EQ(Text(root.Child(".a.b")), "x");

    Por::Unit other(Arr(I32(1)));
    Por::Construction::InMemoryUnitFactory& otherFactory = Factory();
    Por::Unit withFactory(&otherFactory);
    withFactory.Assign(other);
    Por::Unit a = root.Child("a");
    // Swaps the handles, not the units: each takes over the other's tree, path and factory. The
    // variable a now stands at the root of the array, and withFactory at ".a" in the tree of root.
    a.Swap(withFactory);
    EXPECT_EQ(a.GetPath(), u"");
    EXPECT_TRUE(a.IsArray());
    EXPECT_EQ(a.GetFactory(), Por::GetDefaultUnitFactory());
    EXPECT_EQ(withFactory.GetPath(), u".a");
    EXPECT_EQ(withFactory.GetFactory(), &otherFactory);
    // Proof of the swap: a trait set through withFactory turns up below ".a" in root.
    withFactory.Child("b").GetTrait(Por::Title("Is")).AssignText("X");
    EXPECT_TRUE(root.Child(".a.b").GetTrait(Por::Title("Is")).Exists());

    // At the root this empties the cell, so root, which shares it, has no unit any more.
    sharer.Remove();
    EXPECT_FALSE(root.IsValid());
}

TEST(Unit, TraitsConstraintsAndConstCopies) {
    Por::Unit root(SampleUnit());
    Por::Trait is = root.Child("n").GetTrait(Por::Title("Is"));
    is.AssignText("A");
    // A second text under the same name is added beside the first, while repeating "B" changes
    // nothing. That leaves two "Is" traits next to the "Type" of the sample.
    is.AssignText("B");
    is.AssignText("B");
    EXPECT_EQ(TraitNames(root.Child("n").GetUnit()), (std::vector<std::string>{"Is", "Is", "Type"}));
    // One call takes away both values of the name.
    is.Remove();
    EXPECT_FALSE(is.Exists());
    root.Child(".a.b").GetTrait(Por::Title("Type")).AssignText("deep");
    // Counts what it removed: the "Type" the sample has on "n" and the one just set on ".a.b".
    EXPECT_EQ(root.GetTrait(Por::Title("Type")).RemoveRecursively(), 2u);

    EXPECT_EQ(HandleRaised([&] { root.ApplyConstraint(nullptr); }),
              std::make_pair(0x00FA0001u, std::string("POR: MatchTraitPattern pointer is NULL.")));
    struct MakeNil final : Por::Detail::ValueConstraint {
        void Apply(Por::Unit& unit) override {
            // PutUnit takes a variable it may empty, so the Nil cannot be passed as a temporary.
            UnitPtr nil = Nil();
            unit.PutUnit(nil);
        }
    } makeNil;
    Por::Unit target = root.Child("n");
    target.ApplyConstraint(&makeNil);
    EXPECT_TRUE(root.Child("n").IsNil());

    // A trait step is readable, but the modifiable lookup reads '^' like '.'.
    Por::Unit typed(WithTrait(Comp(), "Type", Str(u"T")));
    EXPECT_TRUE(typed.Child("^Type").IsValid());
    EXPECT_EQ(HandleRaised([&] { typed.Child("^Type").ShareUnit(); }).second,
              "POR: Cannot access property by path '^Type'.");

    EXPECT_FALSE(Por::Unit(Por::ConstUnit(HandleSample()).Child("none")).IsValid());
    // The braces are needed: with parentheses this line would declare a function named copy.
    Por::Unit copy{Por::ConstUnit(HandleSample())};
    // Brings the traits of the source's "n" over to the root of copy, which had no "Type" before.
    copy.ApplySourceTraits(Por::ConstUnit(HandleSample()).Child("n"));
    EXPECT_TRUE(copy.GetTrait(Por::Title("Type")).Exists());
    EXPECT_EQ(HandleRaised([&] { copy.Child("none").ApplySourceTraits(copy); }).second,
              "POR: There is no unit at '.none'.");

    Por::Unit tree(Comp("first", Comp("inner", Str(u"leaf")), "z", I32(1)));
    // Goes down through the first child at each level until a unit has none: from the root to
    // "first", then to "inner". A leaf answers itself, as the next line checks.
    EXPECT_EQ(tree.FirstLeaf().GetPath(), u".first.inner");
    EXPECT_EQ(tree.Child(".first.inner").FirstLeaf().GetPath(), u".first.inner");

    Por::Unit list(Arr(I32(4), I32(5)));
    Por::Unit element(list.GetArrayIterator(1));
    // The temporary unit lives until the end of this statement, long enough for Assign to take the
    // 9 from it.
    element.Assign(Por::ConstUnit(*I32(9)));
    EXPECT_EQ(Por::Util::GetValue<int32_t>(list.Child(".1")), 5);  // element handle rooted apart
    list.GetArrayIterator(0).GetElement();
    EXPECT_EQ(list.GetArrayValue().Size(), 2u);
    EXPECT_EQ(HandleRaised([&] { tree.GetArrayValue(); }).second,
              "POR: Expected that path '' contains an array.");
}

}  // namespace

namespace {

// Every value of one trait in set order; other traits, a missing owner and a trait-less unit
// visit nothing.
TEST(ConstTraitValues, VisitsEveryValueOfTheName) {
    // "y" is added before "x" on purpose, so that the order of insertion and the order of the set
    // differ.
    const Por::ConstUnit unit(Shared(Comp(
        "A", WithTrait(WithTrait(WithTrait(Nil(), "Is", Str(u"y")), "Is", Str(u"x")), "Type",
                       Str(u"t")),
        "B", Nil())));
    const auto collect = [&](const char* path, const char* name) {
        std::string out;
        // The callback gets one handle per value, and the semicolon after each text shows how many
        // there were.
        unit.Child(path).GetTrait(Por::Title(std::string(name))).ForEachValue([&](const Por::ConstUnit& value) {
            out += Common::ToUtf8(Por::Util::GetValue<Common::String>(value)) + ";";
        });
        return out;
    };
    // The values come in the order of the set, "x" before "y", whatever order they were added in.
    EXPECT_EQ(collect(".A", "Is"), "x;y;");
    EXPECT_EQ(collect(".A", "Type"), "t;");
    EXPECT_EQ(collect(".B", "Is"), "");
    // No unit exists at this path, and the visit is simply empty, whereas Exists on such a trait
    // raises an error.
    EXPECT_EQ(collect(".Missing", "Is"), "");
}

}  // namespace

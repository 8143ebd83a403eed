/*
 * Tests the helpers that query, add, copy and remove traits and properties of a unit, walk its
 * tree and turn its value into text. Each test builds small units, calls the helpers on them and
 * checks the resulting unit, the returned answer, count or pointer, or the exact error code and
 * message. Two local functions shorten this: one checks the error for a unit that isn't a
 * composite, the other renders the traits of one name as text. Much of what is checked is how far
 * an operation reaches, since properties, array elements and units inside traits aren't treated
 * alike.
 */
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_explorer.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace PorTest;
using Por::Util::ValueToString;

namespace {

void ExpectCompositeMismatch(const std::function<void()>& call, const char16_t* actual) {
    Common::Error e = CatchError(call);
    EXPECT_EQ(e.GetCode(), 0x00FA000Au);
    EXPECT_EQ(e.GetMessage(),
              Common::String(u"POR: There is a mismatch in object internal structure. Expected "
                             u"object type is 'composite', actual object type is '") +
                  actual + u"'.");
}

// Joins the values of the traits with this name in the order Find hands them over, each followed
// by a semicolon, so A;B; means two traits. A value without a text form, such as a composite,
// shows as a dash, and no match gives an empty string.
std::string TraitValues(const Por::View::Unit& unit, const char* name) {
    std::string text;
    auto collect = Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait& t) {
        Common::String value;
        text += ValueToString(t.GetUnit(), value) ? Common::ToUtf8(value) : "-";
        text += ";";
        // False asks for the next match; true would end the search after the first trait.
        return false;
    });
    unit.GetTraits().Find(Por::Title(std::string(name)), collect);
    return text;
}

}  // namespace

TEST(PropertyTraitUtils, KindTests) {
    EXPECT_TRUE(Por::Util::IsArray(*Arr()));
    EXPECT_FALSE(Por::Util::IsArray(*Comp()));
    EXPECT_TRUE(Por::Util::IsComposite(*Comp()));
    EXPECT_FALSE(Por::Util::IsSearchableArray(*Arr()));
    EXPECT_TRUE(Por::Util::IsSearchableArray(*WithTrait(Arr(), "Searchable", Nil())));
    EXPECT_FALSE(Por::Util::IsSearchableArray(*WithTrait(Comp(), "Searchable", Nil())));
    EXPECT_TRUE(Por::Util::HaveSameValueKind(*I32(1), *I32(2)));
    EXPECT_FALSE(Por::Util::HaveSameValueKind(*I32(1), *U32(1)));
}

TEST(PropertyTraitUtils, TraitQueries) {
    UnitPtr unit = WithTrait(WithTrait(WithTrait(Nil(), "Type", Str(u"A")), "Type", Str(u"B")),
                             "Key", WithTrait(I32(1), "x", Nil()));
    EXPECT_TRUE(Por::Util::HasAnyTrait(*unit));
    EXPECT_FALSE(Por::Util::HasAnyTrait(*Nil()));
    EXPECT_TRUE(Por::Util::HasTrait(*unit, "Type"));
    EXPECT_FALSE(Por::Util::HasTrait(*unit, "Typ"));
    EXPECT_TRUE(Por::Util::HasTraitWithValue(*unit, "Type", Common::String(u"B")));
    EXPECT_FALSE(Por::Util::HasTraitWithValue(*unit, "Type", Common::String(u"C")));
    // Values only: the trait value's own traits play no part.
    EXPECT_TRUE(Por::Util::HasTraitWithValue(*unit, "Key", *I32(1)));
    EXPECT_FALSE(Por::Util::HasSingleTrait(*unit));
    EXPECT_TRUE(Por::Util::HasSingleTrait(*WithTrait(Nil(), "a", Nil())));
    EXPECT_FALSE(Por::Util::HasSingleTrait(*Nil()));

    EXPECT_EQ(Por::Util::FindUniqueTrait(*unit, "Missing"), nullptr);
    const Por::View::Unit* key = Por::Util::FindUniqueTrait(*unit, "Key");
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(Por::Util::AreValuesEqual(*key, *I32(1)));
    // Same address: both lookups hand out the stored unit and not a copy, so the result is tied to
    // the lifetime of unit.
    EXPECT_EQ(&Por::Util::GetUniqueTraitByName(*unit, "Key"), key);

    // A repeated name is an error for both lookups. A missing name is an error for
    // GetUniqueTraitByName, while FindUniqueTrait returned null for it above.
    struct Case {
        std::function<void()> Call;
        uint32_t Code;
        const char16_t* Message;
    } cases[] = {
        {[&] { Por::Util::FindUniqueTrait(*unit, "Type"); }, 0x00FA001C,
         u"POR: Trait 'Type' is not unique."},
        {[&] { Por::Util::GetUniqueTraitByName(*unit, "Type"); }, 0x00FA001C,
         u"POR: Trait 'Type' is not unique."},
        {[&] { Por::Util::GetUniqueTraitByName(*unit, "Missing"); }, 0x00FA001D,
         u"POR: Trait 'Missing' cannot be found."},
    };
    for (auto& c : cases) {
        try {
            c.Call();
            ADD_FAILURE() << Common::ToUtf8(c.Message);
        } catch (const Por::ModuleError& e) {
            EXPECT_EQ(e.GetCode(), c.Code);
            EXPECT_EQ(e.GetMessage(), c.Message);
        }
    }
}

TEST(PropertyTraitUtils, IsTraitsText) {
    // Derived was added first, yet Base leads in the text, so the joined order doesn't follow the
    // order of adding.
    EXPECT_EQ(Por::Util::GetIsTraitsText(
                  *WithTrait(WithTrait(Comp(), "Is", Str(u"Derived")), "Is", Str(u"Base"))),
              u"Base+Derived");
    // A Nil value has no text, so the trait's name stands in for it. The longer name Isn isn't
    // taken for Is.
    EXPECT_EQ(Por::Util::GetIsTraitsText(*WithTrait(Comp(), "Is", Nil())), u"Is");
    EXPECT_EQ(Por::Util::GetIsTraitsText(*WithTrait(Comp(), "Isn", Str(u"x"))), u"");
    EXPECT_EQ(Por::Util::JoinTraitValues(
                  *WithTrait(WithTrait(WithTrait(Comp(), "Type", Str(u"Y")), "Type", Str(u"X")),
                             "Is", Str(u"Z")),
                  "Type"),
              u"X+Y");
    EXPECT_EQ(Por::Util::JoinTraitValues(*WithTrait(Comp(), "Is", Str(u"Z")), "Type"), u"");
}

TEST(PropertyTraitUtils, HasTraitAnywhereFollowsPropertiesOnly) {
    // Deep sits two properties down and is found. InArray is on an array element and InTrait
    // inside the unit of a trait; the search enters neither, though the trait Outer itself counts.
    UnitPtr unit = Comp("a", Comp("b", WithTrait(I32(1), "Deep", Nil())),
                        "l", Arr(WithTrait(I32(1), "InArray", Nil())));
    unit = WithTrait(std::move(unit), "Outer", WithTrait(Nil(), "InTrait", Nil()));
    EXPECT_TRUE(Por::Util::HasTraitAnywhere(*unit, "Deep"));
    EXPECT_TRUE(Por::Util::HasTraitAnywhere(*unit, "Outer"));
    EXPECT_FALSE(Por::Util::HasTraitAnywhere(*unit, "InArray"));
    EXPECT_FALSE(Por::Util::HasTraitAnywhere(*unit, "InTrait"));
}

TEST(PropertyTraitUtils, TraitEdits) {
    UnitPtr unit = Comp();
    Por::Util::AddNilTrait(*unit, "Searchable", Factory());
    Por::Util::AddNilTrait(*unit, "Searchable", Factory());  // equal trait dropped
    Por::Util::AddTrait(*unit, "Type", Str(u"A"), Factory());
    UnitPtr b = Str(u"B");
    Por::Util::AddTrait(*unit, "Type", *b, Factory());
    Por::Util::AddTrait(*unit, Factory().CreateTrait("Key", I32(1)));
    // The names come back sorted, not in the order of adding, and Type appears twice because A and
    // B make different traits.
    EXPECT_EQ(TraitNames(*unit), (std::vector<std::string>{"Key", "Searchable", "Type", "Type"}));
    // Returns how many traits went, both Type ones here. Removing a name that isn't there gives 0
    // and no error.
    EXPECT_EQ(Por::Util::RemoveTrait(*unit, "Type"), 2u);
    EXPECT_EQ(Por::Util::RemoveTrait(*unit, "Type"), 0u);
    EXPECT_EQ(TraitNames(*unit), (std::vector<std::string>{"Key", "Searchable"}));
}

TEST(PropertyTraitUtils, RemoveTraitRecursivelyCounts) {
    // The composite itself and two array elements below it carry the trait; a trait's own unit
    // is not below the unit and keeps its mark.
    UnitPtr tree = Comp("list", Arr(WithTrait(I32(1), "PrimaryKey", Nil()), I32(2),
                                    WithTrait(Comp(), "PrimaryKey", Nil())),
                        "other", I32(3));
    tree = WithTrait(std::move(tree), "PrimaryKey", Nil());
    tree = WithTrait(std::move(tree), "Ref", WithTrait(Nil(), "PrimaryKey", Nil()));
    // One mark on the composite plus those on elements 0 and 2 make 3. Unlike HasTraitAnywhere,
    // the removal does go into arrays, so a false answer from that search doesn't mean there is
    // nothing to remove.
    EXPECT_EQ(Por::Util::RemoveTraitRecursively(*tree, "PrimaryKey"), 3u);
    EXPECT_FALSE(Por::Util::HasTrait(*tree, "PrimaryKey"));
    EXPECT_TRUE(Por::Util::HasTrait(Por::Util::GetUniqueTraitByName(*tree, "Ref"), "PrimaryKey"));
    // Zero although Ref still holds a marked unit: what lies inside a trait is neither changed nor
    // counted.
    EXPECT_EQ(Por::Util::RemoveTraitRecursively(*tree, "PrimaryKey"), 0u);

    // An array of three marked elements, marked itself.
    UnitPtr array = WithTrait(Arr(WithTrait(Nil(), "T", Nil()), WithTrait(Nil(), "T", Nil()),
                                  WithTrait(Nil(), "T", Nil())),
                              "T", Nil());
    EXPECT_EQ(Por::Util::RemoveTraitRecursively(*array, "T"), 4u);
    EXPECT_EQ(Por::Util::RemoveTraitRecursively(*I32(1), "T"), 0u);
}

TEST(PropertyTraitUtils, ExplorerVisitsDepthFirstAndStopsArraysOnTrue) {
    struct Recorder final : Por::Construction::BaseUnitExplorer {
        std::vector<std::string> Seen;
        std::vector<uint32_t> Indexes;
        // Notes the unit before its children, so parents come first. The base call does the
        // descent, and returning without it leaves out what lies below the unit.
        bool Process(Por::Construction::Unit& unit) override {
            Common::String text;
            Seen.push_back(ValueToString(unit, text) ? Common::ToUtf8(text) : "-");
            if (text == u"stop")
                return true;
            return BaseUnitExplorer::Process(unit);
        }
        bool ProcessElement(uint32_t index, Por::Construction::Unit& element) override {
            Indexes.push_back(index);
            return BaseUnitExplorer::ProcessElement(index, element);
        }
    };
    UnitPtr tree = Comp("p1", Comp("a", I32(1), "b", I32(2)), "p2",
                        Comp("c", Arr(I32(3), Str(u"stop"), I32(4)), "d", I32(5)));
    tree = WithTrait(std::move(tree), "t", I32(9));
    Recorder recorder;
    // The qualified call bypasses the override for the root. The root itself therefore isn't
    // recorded, while the units below it go through the override.
    recorder.BaseUnitExplorer::Process(*tree);
    // p1 gives a dash and then 1 and 2; p2 and its array c give a dash each, then 3 and stop. The
    // true answer skips element 4 but not property d, so 5 still follows. The 9 in the trait t is
    // not visited.
    EXPECT_EQ(recorder.Seen, (std::vector<std::string>{"-", "1", "2", "-", "-", "3", "stop", "5"}));
    EXPECT_EQ(recorder.Indexes, (std::vector<uint32_t>{0, 1}));

    Recorder scalar;
    scalar.BaseUnitExplorer::Process(*WithTrait(I32(1), "t", Comp("x", I32(1))));
    EXPECT_TRUE(scalar.Seen.empty());
}

TEST(PropertyTraitUtils, CopyTraitsAndCopyMissingTraits) {
    auto source = [] {
        return WithTrait(WithTrait(Nil(), "Type", Str(u"A")), "Type", Str(u"B"));
    };
    for (bool missingOnly : {false, true}) {
        UnitPtr target = WithTrait(Comp(), "Type", Str(u"A"));
        UnitPtr from = source();
        if (missingOnly)
            Por::Util::CopyMissingTraits(*from, *target, Factory());
        else
            Por::Util::CopyTraits(*from, *target, Factory());
        EXPECT_EQ(TraitValues(*target, "Type"), "A;B;") << missingOnly;
    }
    // Missing-only compares values alone, so an 'A' with other traits of its own is not copied.
    UnitPtr target = WithTrait(Comp(), "Type", Str(u"A"));
    UnitPtr from = WithTrait(Nil(), "Type", WithTrait(Str(u"A"), "x", Nil()));
    Por::Util::CopyMissingTraits(*from, *target, Factory());
    EXPECT_TRUE(Por::Util::HasSingleTrait(*target));
    // CopyTraits counts the nested trait x as a difference, so the same source that was skipped
    // above now adds a second A.
    Por::Util::CopyTraits(*from, *target, Factory());
    EXPECT_EQ(TraitValues(*target, "Type"), "A;A;");

    // A unit copied onto itself doubles nothing: every copy equals a present trait.
    UnitPtr self = source();
    // Source and target are one object, so the copy has to cope with reading traits from the very
    // set it adds to.
    Por::Util::CopyTraits(*self, *self, Factory());
    EXPECT_EQ(TraitValues(*self, "Type"), "A;B;");
}

TEST(PropertyTraitUtils, PropertyQueries) {
    UnitPtr unit = Comp("a", WithTrait(I32(1), "Key", Nil()), "b", Nil());
    const Por::View::CompositeValue& value = CompositeOf(*unit);
    EXPECT_TRUE(Por::Util::HasProperties(*unit));
    EXPECT_FALSE(Por::Util::HasProperties(*Comp()));
    // HasProperties answers false for a scalar, while HasSingleProperty and HasProperty raise a
    // mismatch error for one, as checked further down.
    EXPECT_FALSE(Por::Util::HasProperties(*I32(1)));
    EXPECT_FALSE(Por::Util::HasSingleProperty(*unit));
    EXPECT_TRUE(Por::Util::HasSingleProperty(*Comp("x", Nil())));
    EXPECT_FALSE(Por::Util::HasSingleProperty(*Comp()));
    EXPECT_TRUE(Por::Util::HasProperty(*unit, "a"));
    EXPECT_FALSE(Por::Util::HasProperty(value, "c"));
    EXPECT_EQ(Por::Util::FindViewProperty(*unit, "c"), nullptr);
    EXPECT_EQ(Por::Util::FindViewProperty(value, "b"), &Por::Util::GetViewProperty(*unit, "b"));
    EXPECT_EQ(Por::Util::FindConstructionProperty(*unit, "a"),
              &Por::Util::GetConstructionProperty(*unit, "a"));
    EXPECT_TRUE(Por::Util::PropertyHasTrait(value, "a", "Key"));
    EXPECT_FALSE(Por::Util::PropertyHasTrait(value, "b", "Key"));

    std::vector<std::string> names;
    auto first = Por::MakeProcessor<const Por::View::Property>([&](const Por::View::Property& p) {
        names.emplace_back(p.GetName().GetText());
        // True ends the walk, so b isn't reported. The scalar in the second call has no properties
        // and leaves names as it was.
        return true;
    });
    Por::Util::ForEachProperty(static_cast<const Por::View::Unit&>(*unit), first);
    Por::Util::ForEachProperty(static_cast<const Por::View::Unit&>(*I32(1)), first);
    EXPECT_EQ(names, std::vector<std::string>{"a"});

    UnitPtr scalar = I32(1);
    // Each of these needs a composite and refuses the scalar. That includes DeletePropertyByName,
    // which lets a missing name pass on a real composite.
    for (auto& call : std::vector<std::function<void()>>{
             [&] { Por::Util::HasProperty(*scalar, "a"); },
             [&] { Por::Util::HasSingleProperty(*scalar); },
             [&] { Por::Util::FindViewProperty(*scalar, "a"); },
             [&] { Por::Util::FindConstructionProperty(*scalar, "a"); },
             [&] { Por::Util::DeletePropertyByName(*scalar, "a"); },
             [&] { Por::Util::AddProperty(*scalar, "a", Nil(), Factory()); }})
        ExpectCompositeMismatch(call, u"sdword");
    ExpectCompositeMismatch([&] { Por::Util::DeletePropertyByName(*Arr(), "a"); }, u"array");

    // Here the unit is a composite but the property is missing. That has its own code, and
    // GetViewProperty throws where FindViewProperty returned null.
    for (auto& call : std::vector<std::function<void()>>{
             [&] { Por::Util::GetViewProperty(*unit, "Missing"); },
             [&] { Por::Util::GetConstructionProperty(*unit, "Missing"); },
             [&] { Por::Util::PropertyHasTrait(value, "Missing", "Key"); },
             [&] { Por::Util::AddTraitToProperty(*unit, "Missing", "Key", Factory()); }}) {
        Common::Error e = CatchError(call);
        EXPECT_EQ(e.GetCode(), 0x00FA000Du);
        EXPECT_EQ(e.GetMessage(), u"POR: Property 'Missing' cannot be found.");
    }
    // The failed calls changed nothing.
    EXPECT_EQ(PropertyNames(CompositeOf(*unit)), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(Por::Util::HasAnyTrait(Por::Util::GetViewProperty(*unit, "b").GetUnit()));
}

TEST(PropertyTraitUtils, PropertyEdits) {
    UnitPtr unit = Comp("a", I32(1));
    Por::Util::AddProperty(*unit, "a", I32(2), Factory());  // replaces
    UnitPtr c = Str(u"c");
    Por::Util::AddProperty(*unit, "c", *c, Factory());
    Por::Util::AddProperty(*unit, Factory().CreateProperty("d", Nil()));
    // The overloads for a composite value act on the same unit, since CompositeOf refers into it;
    // f and g therefore show up in the final comparison.
    Por::Util::AddProperty(CompositeOf(*unit), Factory().CreateProperty("e", Nil()));
    Por::Util::AddProperty(CompositeOf(*unit), "f", Nil(), Factory());
    Por::Util::AddNilProperty(CompositeOf(*unit), "g", Factory());
    Por::Util::AddTraitToProperty(*unit, "a", "Key", Factory());
    Por::Util::AddTraitToProperty(CompositeOf(*unit), "g", "Key", Factory());
    Por::Util::DeletePropertyByName(*unit, "e");
    // Deleting a name that isn't there changes nothing and raises no error.
    Por::Util::DeletePropertyByName(*unit, "absent");

    // Property a holds 2 and not 1, and has Key because the trait was added after the replacement;
    // e was added and deleted again.
    UnitPtr expected = Comp("a", WithTrait(I32(2), "Key", Nil()), "c", Str(u"c"), "d", Nil(), "f",
                            Nil(), "g", WithTrait(Nil(), "Key", Nil()));
    EXPECT_TRUE(Por::Util::UnitsEqual(*unit, *expected));
}

TEST(PropertyTraitUtils, Copies) {
    // A null source yields a new empty composite, and a composite is copied with its traits. A
    // scalar, as further down, raises the mismatch error.
    UnitPtr created = Por::Util::CopyCompositeOrCreate(nullptr, Factory());
    EXPECT_TRUE(Por::Util::UnitsEqual(*created, *Comp()));
    std::shared_ptr<const Por::View::Unit> source(WithTrait(Comp("a", I32(1)), "t", Nil()));
    UnitPtr copy = Por::Util::CopyCompositeOrCreate(source, Factory());
    EXPECT_TRUE(Por::Util::UnitsEqual(*copy, *source));
    EXPECT_NE(copy.get(), source.get());

    std::shared_ptr<const Por::View::Unit> scalar(I32(1));
    try {
        Por::Util::CopyCompositeOrCreate(scalar, Factory());
        ADD_FAILURE();
    } catch (const Por::ModuleError& e) {
        EXPECT_EQ(e.GetCode(), 0x00FA000Au);
    }
    std::shared_ptr<Por::Construction::Unit> shared = Por::Util::MakeSharedCopy(*source, Factory());
    EXPECT_TRUE(Por::Util::UnitsEqual(*shared, *source));
}

TEST(PropertyTraitUtils, ValueToString) {
    // The text form of an error is its code in decimal, a colon and the message; 0x00FA000D is
    // 16384013.
    Common::Error error(0x00FA000D, u"POR: Property 'x' cannot be found.", COMMON_LINE_TAG);
    // Blob bytes are read as UTF-8 up to the first zero byte or the end: h, i, 0, x gives hi, and
    // the two bytes 0xC3 0xA9 give one character.
    struct Case {
        UnitPtr Unit;
        const char16_t* Text;
    } cases[] = {
        {Bool(true), u"1"},
        {Bool(false), u"0"},
        {U8(255), u"255"},
        {I8(-1), u"-1"},
        {Factory().CreateInt16(-32768), u"-32768"},
        {Factory().CreateUInt64(std::numeric_limits<uint64_t>::max()), u"18446744073709551615"},
        {Factory().CreateInt64(std::numeric_limits<int64_t>::min()), u"-9223372036854775808"},
        {Dbl(0.1), u"0.1"},
        {Dbl(1e20), u"1e+20"},
        {Dbl(1.0 / 3), u"0.3333333333333333"},
        {Bytes({'h', 'i', 0, 'x'}), u"hi"},
        // No zero byte: the text ends with the value, nothing past it is read.
        {Bytes({'a', 'b', 'c'}), u"abc"},
        {Bytes({}), u""},
        {Bytes({0xC3, 0xA9}), u"\u00e9"},
        {Guid(0x12AB, 0xCD, 0xEF, 0x01), u"000012AB-00CD-00EF-0100-000000000000"},
        {Str(u"text"), u"text"},
        {Err(error), u"16384013: POR: Property 'x' cannot be found."},
        {Err(Common::Error()), u"0: "},
    };
    for (auto& c : cases) {
        // The preset text shows that a successful conversion replaces the old content and doesn't
        // append to it. For the containers below it shows that a failed one leaves the text alone.
        Common::String text = u"unchanged";
        EXPECT_TRUE(ValueToString(*c.Unit, text)) << Common::ToUtf8(c.Text);
        EXPECT_EQ(text, c.Text);
    }
    UnitPtr containers[] = {Nil(), Arr(), Comp()};
    for (auto& unit : containers) {
        Common::String text = u"unchanged";
        EXPECT_FALSE(ValueToString(*unit, text));
        EXPECT_EQ(text, u"unchanged");
    }
}

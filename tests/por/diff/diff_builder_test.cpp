// The shape of the diffs the builder writes for each kind of change.
#include "por/diff/diff_builder.h"
#include "por/unit/in_memory_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/diff/diff_test_support.h"

#include <cmath>
#include <limits>

using namespace PorTest;

namespace {

// One pair of units and the diff expected between them. Builders are used so that each test makes
// its own units and the expected diff shares nothing with the inputs.
struct DiffCase {
    const char* Name;
    UnitPtr (*Old)();
    UnitPtr (*New)();
    UnitPtr (*Expected)();  // null: no diff
};
// Gives GoogleTest a readable name to print for the parameter in place of the struct's bytes.
void PrintTo(const DiffCase& c, std::ostream* out) { *out << c.Name; }


// The rows fix the diff format. Equal units give no diff, a changed scalar gives its new value,
// and a composite lists only the properties that changed. An array has no diff per element: any
// change in its elements yields a full copy. A trait whose value changed appears as two records
// under its name, one for removal and one for addition.
const DiffCase DiffCases[] = {
    {"same properties added in another order", [] { return Comp("a", U32(1), "b", Str(u"x")); },
     [] {
         // Calls Set for b before a, the reverse of the old unit, to show that the order of
         // insertion doesn't count as a change.
         UnitPtr u = Comp();
         CompositeOf(*u).Set(Factory().CreateProperty("b", Str(u"x")));
         CompositeOf(*u).Set(Factory().CreateProperty("a", U32(1)));
         return u;
     },
     nullptr},
    {"equal traits added in another order",
     [] { return WithTrait(WithTrait(U32(1), "b", Nil()), "a", I32(2)); },
     [] { return WithTrait(WithTrait(U32(1), "a", I32(2)), "b", Nil()); }, nullptr},
    {"zero and negative zero", [] { return Dbl(0.0); }, [] { return Dbl(-0.0); }, nullptr},
    {"empty blobs, strings, Nil", [] { return Comp("b", Bytes({}), "s", Str(u""), "n", Nil()); },
     [] { return Comp("b", Bytes({}), "s", Str(u""), "n", Nil()); }, nullptr},
    {"changed scalar", [] { return U32(1); }, [] { return U32(2); }, [] { return U32(2); }},
    {"string compared exactly", [] { return Str(u"abc"); }, [] { return Str(u"ABC"); },
     [] { return Str(u"ABC"); }},
    {"changed value, same traits: value part alone", [] { return WithTrait(Bytes({1}), "t", U8(1)); },
     [] { return WithTrait(Bytes({2}), "t", U8(1)); }, [] { return Bytes({2}); }},
    {"kind change takes the new value", [] { return I32(5); }, [] { return I64(5); },
     [] { return I64(5); }},
    {"array to Nil", [] { return Arr(U32(1)); }, [] { return Nil(); }, [] { return Nil(); }},
    {"changed trait: removal and addition record",
     [] { return WithTrait(U32(1), "t", I32(1)); }, [] { return WithTrait(U32(1), "t", I32(2)); },
     [] {
         // The value is 1 on both sides, so an empty composite marked TraitsOnlyDiff stands in for
         // the value part and just carries the records. Both records are named "t"; a unit may
         // hold several traits of one name.
         UnitPtr d = Marked(Comp(), "TraitsOnlyDiff");
         d = WithTrait(std::move(d), "t", RemovalRecord(I32(1)));
         return WithTrait(std::move(d), "t", AdditionRecord(I32(2)));
     }},
    {"one of two same-named traits removed",
     [] { return WithTrait(WithTrait(Nil(), "t", I32(1)), "t", I32(2)); },
     [] { return WithTrait(Nil(), "t", I32(1)); },
     [] { return WithTrait(Marked(Comp(), "TraitsOnlyDiff"), "t", RemovalRecord(I32(2))); }},
    {"grown array: full copy with the new traits",
     [] { return WithTrait(Arr(U32(1), U32(2)), "old", Nil()); },
     [] { return WithTrait(Arr(U32(1), U32(2), U32(3)), "new", U8(7)); },
     [] {
         // The copy brings the new array's traits with it, so there is no removal record for "old"
         // and no addition record for "new".
         return Marked(WithTrait(Arr(U32(1), U32(2), U32(3)), "new", U8(7)), "FullElementCopy",
                       "FixedTraitedFullCopy");
     }},
    {"element trait change: full copy", [] { return Arr(U32(1), WithTrait(U32(2), "x", Nil())); },
     [] { return Arr(U32(1), WithTrait(U32(2), "y", Nil())); },
     [] {
         // Both arrays have two elements with equal values; the differing trait on the second one
         // is enough to force the full copy. The marks go on the array, not on the element.
         return Marked(Arr(U32(1), WithTrait(U32(2), "y", Nil())), "FullElementCopy",
                       "FixedTraitedFullCopy");
     }},
    {"equal elements, array traits differ: traits only",
     [] { return WithTrait(Arr(U32(1)), "t", Nil()); }, [] { return Arr(U32(1)); },
     [] { return WithTrait(Marked(Comp(), "TraitsOnlyDiff"), "t", RemovalRecord(Nil())); }},
    {"composite: removed, changed, added",
     [] { return Comp("a", I32(1), "b", I32(2)); },
     [] { return Comp("b", I32(3), "c", WithTrait(I32(4), "t", Nil())); },
     [] {
         // Property a exists only in the old unit and becomes Nil marked Removed; b goes from 2 to
         // 3 and holds the plain new value; c exists only in the new unit and is copied with its
         // own trait, plus the Added mark.
         return Comp("a", Marked(Nil(), "Removed"), "b", I32(3), "c",
                     Marked(WithTrait(I32(4), "t", Nil()), "Added"));
     }},
    {"property turns from integer to composite",
     [] { return Comp("p", WithTrait(I32(1), "t", Nil())); },
     [] { return Comp("p", Comp("x", WithTrait(U32(1), "Added-like", Nil()))); },
     [] {
         // After a kind change the new composite is taken whole, so x gets no Added mark. The
         // trait "t" lost by p is still recorded, on the same unit as the new value.
         return Comp("p", WithTrait(Comp("x", WithTrait(U32(1), "Added-like", Nil())), "t",
                                    RemovalRecord(Nil())));
     }},
    {"property changes only in traits",
     [] { return Comp("p", Comp("q", WithTrait(U32(1), "t", U8(1)))); },
     [] { return Comp("p", Comp("q", U32(1))); },
     [] {
         // Only the path to the change is written: p, then q, and the TraitsOnlyDiff carrier sits
         // at q, where the trait was lost.
         return Comp("p", Comp("q", WithTrait(Marked(Comp(), "TraitsOnlyDiff"), "t",
                                              RemovalRecord(U8(1)))));
     }},
    {"composite traits and properties both change",
     [] { return WithTrait(Comp("a", U32(1)), "t", Nil()); },
     [] { return WithTrait(Comp("a", U32(2)), "u", Nil()); },
     [] {
         // Here the value part is a real composite diff with a = 2, so the trait records attach to
         // it directly and no TraitsOnlyDiff mark is needed.
         UnitPtr d = WithTrait(Comp("a", U32(2)), "t", RemovalRecord(Nil()));
         return WithTrait(std::move(d), "u", AdditionRecord(Nil()));
     }},
};

class DiffShape : public ::testing::TestWithParam<DiffCase> {};

// Compares the plain diff with the expected unit, where null on both sides means no change. If
// there is a diff, it also checks that the PackedDiff mark comes from MakePackedDiff alone and
// that the packed form isn't taken for an empty diff.
TEST_P(DiffShape, MakeDiffWritesTheExpectedDiffUnit) {
    const DiffCase& c = GetParam();
    UnitPtr oldUnit = c.Old();
    UnitPtr newUnit = c.New();
    UnitPtr diff = Por::Util::MakeDiff(*oldUnit, *newUnit, Factory());
    UnitPtr expected = c.Expected ? c.Expected() : nullptr;
    EXPECT_TRUE(SameUnit(diff, expected));
    if (diff) {
        EXPECT_FALSE(Por::Util::HasTraitAnywhere(*diff, "PackedDiff"));
        UnitPtr packed = Por::MakePackedDiff(*oldUnit, *newUnit, Factory());
        EXPECT_TRUE(Por::Util::HasTrait(*packed, "PackedDiff"));
        EXPECT_FALSE(Por::Util::IsEmptyDiff(*packed));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiffShape, ::testing::ValuesIn(DiffCases),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // spaces, commas and colons become underscores; two rows whose names
                             // differ just in punctuation would collide.
                             std::string name;
                             for (const char* p = info.param.Name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The two functions report equality differently: MakeDiff returns null, while MakePackedDiff
// returns a unit, Nil with the marks EmptyDiff and PackedDiff. Callers of the packed form
// therefore test with IsEmptyDiff, not for null.
TEST(Diff, EqualUnitsGiveTheEmptyPackedDiff) {
    UnitPtr unit = WithTrait(Comp("a", Arr(U32(1)), "b", Err(Common::Error(0x00FA0001, u"x",
                                                                            COMMON_LINE_TAG))),
                             "t", Str(u"v"));
    EXPECT_EQ(Por::Util::MakeDiff(*unit, *unit, Factory()), nullptr);
    UnitPtr packed = Por::MakePackedDiff(*unit, *unit, Factory());
    EXPECT_TRUE(SameUnit(packed, Marked(Nil(), "EmptyDiff", "PackedDiff")));
    EXPECT_EQ(TraitNames(*packed), (std::vector<std::string>{"EmptyDiff", "PackedDiff"}));
    EXPECT_TRUE(Por::Util::IsEmptyDiff(*packed));
    EXPECT_TRUE(Por::Util::IsEmptyDiff(*Por::Util::MakeEmptyDiff(Factory())));
}

// NaN compares unequal to itself under IEEE 754, so even two NaN units with the same bits produce
// a diff.
TEST(Diff, NaNAlwaysDiffers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    UnitPtr diff = Por::Util::MakeDiff(*Dbl(nan), *Dbl(nan), Factory());
    ASSERT_NE(diff, nullptr);
    // The value is read out and tested with isnan, since an equality comparison with an expected
    // NaN could not succeed.
    Por::Util::Detail::UnitValueGetter<double, Por::Util::TypeMismatchHandlers::Throw<double>> get;
    diff->Accept(get);
    EXPECT_TRUE(std::isnan(get.Get()));
    // Inside a composite too, at any depth.
    UnitPtr nested = Comp("a", Comp("b", Dbl(nan)));
    // Old and new are the same object here. A shortcut in MakeDiff that returned null for
    // identical arguments would break this expectation.
    EXPECT_NE(Por::Util::MakeDiff(*nested, *nested, Factory()), nullptr);
}

// The message takes no part in the comparison, but the code does: 0x00FA0001 against 0x00FA0002
// gives a diff, and that diff is the complete new error.
TEST(Diff, ErrorsDifferingOnlyInTheirMessageAreEqual) {
    UnitPtr a = Err(Common::Error(0x00FA0001, u"one", COMMON_LINE_TAG));
    UnitPtr b = Err(Common::Error(0x00FA0001, u"two", COMMON_LINE_TAG));
    UnitPtr c = Err(Common::Error(0x00FA0002, u"one", COMMON_LINE_TAG));
    EXPECT_EQ(Por::Util::MakeDiff(*a, *b, Factory()), nullptr);
    EXPECT_TRUE(SameUnit(Por::Util::MakeDiff(*a, *c, Factory()), c));
}

// The inputs cover a removed property and an added one with nested values and traits, so the diff
// has copied content at several depths.
TEST(Diff, SharesNothingWithItsInputs) {
    UnitPtr oldUnit = Comp("a", WithTrait(U32(1), "t", Str(u"x")));
    UnitPtr newUnit = Comp("b", WithTrait(Arr(Str(u"y")), "t", Comp("c", Nil())));
    UnitPtr diff = Por::MakePackedDiff(*oldUnit, *newUnit, Factory());
    // Copied from the diff itself while the inputs are still alive; the test is about
    // independence, not about the diff's shape. The inputs must be released before the comparison,
    // or a reference into them would go unnoticed.
    UnitPtr expected = Por::Util::CopyUnit(*diff, Factory());
    newUnit.reset();
    oldUnit.reset();
    EXPECT_TRUE(SameUnit(diff, expected));  // ASan reports any reference into the inputs
}

}  // namespace

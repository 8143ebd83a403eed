// Merging hand-written updates: the property, element and trait markers, full copies, the two
// trait modes, and the one wrapped error every failure becomes.
#include "por/diff/merge.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/diff/diff_test_support.h"

using namespace PorTest;

namespace {

// Holds functions rather than units, so setting up the table creates no unit and each call returns
// a fresh one that the test may give away. The lambdas must capture nothing, or they would not
// convert to these pointers.
struct MergeCase {
    const char* Name;
    UnitPtr (*Object)();
    UnitPtr (*Diff)();  // "PackedDiff" is added to its root by the test
    UnitPtr (*Expected)();
    // False selects MergeHidingTraits, which leaves the diff's traits out of the result. Rows that
    // omit it run the ordinary merge.
    bool WithDiffTraits = true;
};
// GoogleTest finds this by argument type when it prints a parameter; without it the output would
// be the raw bytes of the struct.
void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.Name; }


// The empty composite is only a carrier for trait changes. Rows below apply it to U32(1) and
// expect the number to stay, although a plain unit of another kind would replace it.
UnitPtr TraitsOnly() { return Marked(Comp(), "TraitsOnlyDiff"); }

// Rows read as name, object, diff and expected result. What the diff does not mention stays as it
// is. For a property the object lacks, the diff's form decides: a plain U32(5) is ignored, an
// array brings its added elements, and AddOrUpdate, StateDeclaration or a state operation inserts
// the unit without the marker. For a property it has, AddOrUpdate takes the new value but keeps
// the object's traits, while Added and StateDeclaration replace value and traits together.
const MergeCase MergeCases[] = {
    // Composites.
    {"empty composite diff copies the object",
     [] { return Comp("a", WithTrait(U32(1), "t", Nil()), "b", Arr(U32(2))); }, [] { return Comp(); },
     [] { return Comp("a", WithTrait(U32(1), "t", Nil()), "b", Arr(U32(2))); }},
    {"removed property is dropped", [] { return Comp("a", U32(1), "b", U32(2)); },
     [] { return Comp("a", Marked(Nil(), "Removed")); }, [] { return Comp("b", U32(2)); }},
    {"removed property the object lacks adds nothing", [] { return Comp("a", U32(1)); },
     [] { return Comp("b", Marked(Nil(), "Removed")); }, [] { return Comp("a", U32(1)); }},
    {"plain diff for a missing property is ignored", [] { return Comp(); },
     [] { return Comp("p", U32(5)); }, [] { return Comp(); }},
    {"array diff for a missing property adds its added elements and its traits",
     [] { return Comp(); },
     [] {
         // Only U32(1) is marked "Added", so it alone arrives: the unmarked 2 has no effect and
         // the removal of 3 finds nothing to remove. Trait x comes along because the property is
         // new.
         return Comp("p", WithTrait(Arr(Marked(U32(1), "Added"), U32(2), Marked(U32(3), "Removed")),
                                    "x", Nil()));
     },
     [] { return Comp("p", WithTrait(Arr(U32(1)), "x", Nil())); }},
    {"AddOrUpdate merges into an existing property, which keeps its traits",
     [] { return Comp("p", WithTrait(U32(1), "k", Nil())); },
     [] { return Comp("p", WithTrait(Marked(U32(9), "AddOrUpdate"), "z", Nil())); },
     [] { return Comp("p", WithTrait(U32(9), "k", Nil())); }},
    {"AddOrUpdate adds a missing property without the marker", [] { return Comp(); },
     [] { return Comp("p", WithTrait(Marked(U32(9), "AddOrUpdate"), "z", Nil())); },
     [] { return Comp("p", WithTrait(U32(9), "z", Nil())); }},
    {"Added replaces an existing property", [] { return Comp("p", WithTrait(Comp("q", U32(1)), "k", Nil())); },
     [] { return Comp("p", Marked(WithTrait(U32(2), "z", Nil()), "Added")); },
     [] { return Comp("p", WithTrait(U32(2), "z", Nil())); }},
    // The object pass leaves an "Added" property to the added pass: a trait of the added unit
    // that would not merge into the object's property does not fail the update.
    {"Added property is not merged with the object's first", [] { return Comp("p", WithTrait(U32(1), "t", Nil())); },
     [] { return Comp("p", Marked(WithTrait(U32(2), "t", Marked(U32(0), "FullDiff")), "Added")); },
     [] { return Comp("p", WithTrait(U32(2), "t", Marked(U32(0), "FullDiff"))); }},
    {"StateDeclaration replaces an existing property with its traits",
     [] { return Comp("s", WithTrait(U32(1), "k", Nil())); },
     [] { return Comp("s", WithTrait(Marked(Str(u"v"), "StateDeclaration"), "z", Nil())); },
     [] { return Comp("s", WithTrait(Str(u"v"), "z", Nil())); }},
    {"StateDeclaration anywhere adds a missing property", [] { return Comp(); },
     [] { return Comp("s", Comp("x", Marked(U32(1), "StateDeclaration"))); },
     [] { return Comp("s", Comp("x", U32(1))); }},
    // State updates: the trait's unit is the operand; the object's property is the start.
    {"IncrementState updates an existing property", [] { return Comp("n", WithTrait(I32(10), "k", Nil())); },
     [] { return Comp("n", WithTrait(WithTrait(I32(99), "IncrementState", I32(5)), "z", Nil())); },
     [] { return Comp("n", WithTrait(I32(15), "k", Nil())); }},
    {"IncrementState on a missing property takes the diff's value", [] { return Comp(); },
     [] { return Comp("n", WithTrait(I32(99), "IncrementState", I32(5))); },
     [] { return Comp("n", I32(99)); }},
    {"DecrementState wraps", [] { return Comp("n", U32(7)); },
     [] { return Comp("n", WithTrait(Nil(), "DecrementState", U32(10))); },
     [] { return Comp("n", U32(4294967293u)); }},
    {"BitwiseAndState", [] { return Comp("n", I16(-1)); },
     [] { return Comp("n", WithTrait(Nil(), "BitwiseAndState", I16(255))); },
     [] { return Comp("n", I16(255)); }},
    {"BitwiseOrState", [] { return Comp("n", U8(0x0F)); },
     [] { return Comp("n", WithTrait(Nil(), "BitwiseOrState", U8(0xF0))); },
     [] { return Comp("n", U8(0xFF)); }},
    {"state markers anywhere are removed from an added property", [] { return Comp(); },
     [] {
         // A new property has no starting value, so the operations are not carried out: x stays 1
         // and y stays 2, where applying them would give 0 and 3. The markers still have to go,
         // although they sit below the property itself.
         return Comp("n", Comp("x", WithTrait(I32(1), "DecrementState", I32(1)), "y",
                               WithTrait(I32(2), "IncrementState", I32(1))));
     },
     [] { return Comp("n", Comp("x", I32(1), "y", I32(2))); }},
    // Arrays are bags of added and removed elements.
    {"array bag", [] { return Comp("a", Arr(U32(1), U32(2), U32(2), U32(3))); },
     [] { return Comp("a", Arr(Marked(U32(2), "Removed"), Marked(U32(4), "Added"))); },
     [] { return Comp("a", Arr(U32(4), U32(1), U32(3))); }},
    {"element marked removed and added only removes; unmarked is ignored",
     [] { return Comp("a", Arr(U32(1), U32(2))); },
     [] { return Comp("a", Arr(Marked(U32(1), "Removed", "Added"), U32(7))); },
     [] { return Comp("a", Arr(U32(2))); }},
    {"removal compares values only", [] { return Arr(WithTrait(U32(1), "k", Nil()), Str(u"s")); },
     [] { return Arr(Marked(U32(1), "Removed")); }, [] { return Arr(Str(u"s")); }},
    {"removal by value equality: signed zero, nested values, not other kinds",
     [] {
         // Two of these five elements have to go: the signed zero and the composite with two
         // properties.
         return Arr(Dbl(-0.0), U8(1), Comp("x", Arr(I32(1)), "y", Str(u"t")),
                    Comp("x", Arr(WithTrait(I32(1), "e", Nil()))), Str(u"kept"));
     },
     [] {
         // 0.0 removes -0.0, and the composite matches although its properties are given in the
         // other order. I32(1) does not remove U8(1), because equal numbers of different kinds are
         // different values.
         return Arr(Marked(Dbl(0.0), "Removed"), Marked(I32(1), "Removed"), Marked(Comp("y", Str(u"t"), "x", Arr(I32(1))), "Removed"),
                    Marked(Comp("x", Arr(I32(1))), "Removed"));
     },
     [] {
         // The composite stays because its nested I32(1) carries trait e, which the one in the
         // diff lacks. Only traits on the element itself are left out of the comparison, as the
         // row above shows with trait k.
         return Arr(U8(1), Comp("x", Arr(WithTrait(I32(1), "e", Nil()))),
                    Str(u"kept"));
     }},
    // Full copies.
    {"full copy with a fixed trait set", [] { return WithTrait(Arr(U32(1)), "old", Nil()); },
     [] { return Marked(WithTrait(Arr(U32(2)), "new", Nil()), "FullElementCopy", "FixedTraitedFullCopy"); },
     [] { return WithTrait(Arr(U32(2)), "new", Nil()); }},
    {"full copy keeps the object's traits", [] { return WithTrait(Arr(U32(1)), "old", Nil()); },
     [] { return Marked(WithTrait(Arr(U32(2)), "new", Nil()), "FullElementCopy"); },
     [] { return WithTrait(WithTrait(Arr(U32(2)), "new", Nil()), "old", Nil()); }},
    {"hidden full copy with a fixed trait set has no traits",
     [] { return WithTrait(Arr(U32(1)), "old", Nil()); },
     [] {
         // The diff has traits at two levels, "new" on the array and e on its element. Hiding
         // drops both, and the fixed trait set gives up the object's "old", so a bare array
         // remains. In the next row, without the fixed set, "old" survives.
         return Marked(WithTrait(Arr(WithTrait(U32(2), "e", Nil())), "new", Nil()),
                       "FullElementCopy", "FixedTraitedFullCopy");
     },
     [] { return Arr(U32(2)); }, false},
    {"hidden full copy keeps the object's traits", [] { return WithTrait(Arr(U32(1)), "old", Nil()); },
     [] { return Marked(WithTrait(Arr(WithTrait(U32(2), "e", Nil())), "new", Nil()), "FullElementCopy"); },
     [] { return WithTrait(Arr(U32(2)), "old", Nil()); }, false},
    // A full array copy written by the diff builder for a property the object lacks is added
    // whole, without its markers (not read as a bag, which would leave it empty).
    {"builder's full array copy for a missing property", [] { return Comp(); },
     [] {
         // The element has no "Added" marker, so a bag would take nothing from it. Trait x belongs
         // to the copied unit and is kept, unlike the two markers.
         return Comp("arr", Marked(WithTrait(Arr(U32(1)), "x", Nil()), "FullElementCopy",
                                   "FixedTraitedFullCopy"));
     },
     [] { return Comp("arr", WithTrait(Arr(U32(1)), "x", Nil())); }},
    // Values: the diff's value wins; no conversion between kinds.
    {"scalar of another kind", [] { return I32(1); }, [] { return U8(2); }, [] { return U8(2); }},
    {"string to Nil", [] { return Str(u"s"); }, [] { return Nil(); }, [] { return Nil(); }},
    {"composite to array copies the array with its element markers",
     [] { return Comp("a", U32(1)); }, [] { return Arr(Marked(U32(1), "Added")); },
     [] { return Arr(Marked(U32(1), "Added")); }},
    // Traits.
    {"traits-only diff keeps the value and changes a trait",
     [] { return WithTrait(Comp("a", U32(1)), "t", U8(1)); },
     [] { return WithTrait(WithTrait(TraitsOnly(), "t", RemovalRecord(U8(1))), "t", AdditionRecord(U8(2))); },
     [] { return WithTrait(Comp("a", U32(1)), "t", U8(2)); }},
    {"hiding: a changed trait is removed and not added again",
     [] { return WithTrait(Comp("a", U32(1)), "t", U8(1)); },
     [] { return WithTrait(WithTrait(TraitsOnly(), "t", RemovalRecord(U8(1))), "t", AdditionRecord(U8(2))); },
     [] { return Comp("a", U32(1)); }, false},
    {"removal record for another value leaves the trait", [] { return WithTrait(U32(1), "t", U8(5)); },
     [] { return WithTrait(TraitsOnly(), "t", RemovalRecord(U8(1))); },
     [] { return WithTrait(U32(1), "t", U8(5)); }},
    {"addition record for a present name adds a second trait", [] { return WithTrait(U32(1), "t", U8(5)); },
     [] { return WithTrait(TraitsOnly(), "t", AdditionRecord(U8(6))); },
     [] { return WithTrait(WithTrait(U32(1), "t", U8(5)), "t", U8(6)); }},
    {"nested trait diff merges into the trait", [] { return WithTrait(U32(1), "t", Comp("a", U32(1), "b", U32(2))); },
     [] { return WithTrait(TraitsOnly(), "t", Comp("a", U32(9))); },
     [] { return WithTrait(U32(1), "t", Comp("a", U32(9), "b", U32(2))); }},
    {"added and removed trait forms", [] { return WithTrait(U32(1), "t", U8(5)); },
     [] { return WithTrait(WithTrait(TraitsOnly(), "t", Marked(Nil(), "Removed")), "n", Marked(U32(3), "Added")); },
     [] { return WithTrait(U32(1), "n", U32(3)); }},
    {"addition record never applies to a present trait", [] { return WithTrait(U32(1), "t", Nil()); },
     [] { return WithTrait(TraitsOnly(), "t", Record(Marked(Nil(), "Added"), Marked(Nil(), "Removed"))); },
     [] { return WithTrait(WithTrait(U32(1), "t", Nil()), "t", Marked(Nil(), "Removed")); }},
};

class MarkerMerge : public ::testing::TestWithParam<MergeCase> {};

// Checks two things for each row: the merged unit, and that merging left the object itself alone.
TEST_P(MarkerMerge, GivesTheExpectedObject) {
    const MergeCase& c = GetParam();
    UnitPtr object = c.Object();
    // Taken before the merge and as a separate copy, so that a change anywhere inside the object
    // shows up in the last comparison.
    UnitPtr before = Por::Util::CopyUnit(*object, Factory());
    // A root without this marker is refused by the merge, as the first failure case shows; adding
    // it here keeps the rows short.
    UnitPtr diff = Marked(c.Diff(), "PackedDiff");
    UnitPtr merged = c.WithDiffTraits ? Por::Merge(*object, *diff, Factory())
                                      : Por::MergeHidingTraits(*object, *diff, Factory());
    // An EXPECT rather than an ASSERT, so that the object is still compared when the result is
    // wrong.
    EXPECT_TRUE(SameUnit(merged, c.Expected()));
    EXPECT_TRUE(SameUnit(object, before));
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and needs each to be
// unique within the suite. "string to Nil" becomes "string_to_Nil"; two names that differ only in
// punctuation would clash.
std::string CaseName(const char* text) {
    std::string name;
    // The cast to unsigned char is needed because isalnum is undefined for negative values other
    // than EOF, and a plain char may be negative.
    for (const char* p = text; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// The returned name ends the full test name, as in
// Cases/MarkerMerge.GivesTheExpectedObject/BitwiseAndState, so a single row can be selected with a
// filter.
INSTANTIATE_TEST_SUITE_P(Cases, MarkerMerge, ::testing::ValuesIn(MergeCases),
                         [](const auto& info) { return CaseName(info.param.Name); });

// The Nil root is not taken as a new value here: "EmptyDiff" turns it into a request for a copy,
// whereas an unmarked Nil replaces the object, as in the "string to Nil" row.
TEST(Merge, EmptyDiffGivesADeepCopy) {
    UnitPtr object = WithTrait(Comp("a", WithTrait(Arr(U32(1)), "e", Str(u"x"))), "t", Nil());
    UnitPtr merged = Por::Merge(*object, *Marked(Nil(), "EmptyDiff", "PackedDiff"), Factory());
    UnitPtr expected = Por::Util::CopyUnit(*object, Factory());
    // The expected copy is made first, because from here on the object is gone and the merged unit
    // has to stand by itself, down to the trait inside the array property.
    object.reset();
    EXPECT_TRUE(SameUnit(merged, expected));
}

// Describes only the inner error. The outer one has the same code and message form for each row,
// so the test checks it without help from the table.
struct FailureCase {
    const char* Name;
    UnitPtr (*Object)();
    UnitPtr (*Diff)();  // taken as it is
    // Code of the error one level below the thrown one. In four rows it equals the outer code, so
    // the code alone cannot tell the cause from its wrapper; the message does.
    uint32_t CauseCode;
    const char16_t* CauseText;  // null: not compared
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.Name; }


// Each row has to fail in both merge modes. The trait rows therefore give the object a trait t of
// its own: the hiding merge still reads records for traits that the object has, but not for those
// it would only add.
const FailureCase Failures[] = {
    {"diff without PackedDiff", [] { return U32(1); }, [] { return U32(2); }, 0x00FA000C,
     u"POR: Failed to merge object update."},
    {"state update of another kind, deep down",
     [] { return Comp("a", Comp("b", Comp("n", I32(5)))); },
     [] {
         // The operand is an I64 while the property is an I32, and state operations do not convert
         // between kinds. Three levels of nesting show that the error is not wrapped again on the
         // way up.
         return Marked(Comp("a", Comp("b", Comp("n", WithTrait(Nil(), "IncrementState", I64(1))))),
                       "PackedDiff");
     },
     0x00FA000C, u"POR: Failed to merge object update."},
    {"state marker twice", [] { return Comp("n", I32(1)); },
     [] {
         // With operands 1 and 2 on a start of 1, the result could be 2, 3 or 4 depending on which
         // were applied. The merge refuses to choose, and the cause has a code of its own.
         return Marked(Comp("n", WithTrait(WithTrait(Nil(), "IncrementState", I32(1)), "IncrementState", I32(2))),
                       "PackedDiff");
     },
     0x00FA001C, nullptr},
    {"two nested trait diffs of one name", [] { return WithTrait(U32(1), "t", U32(1)); },
     [] { return Marked(WithTrait(WithTrait(TraitsOnly(), "t", U32(2)), "t", U32(3)), "PackedDiff"); },
     0x00FA000C, u"POR: Failed to merge object update."},
    {"trait record without PreviousValue", [] { return WithTrait(U32(1), "t", U8(1)); },
     [] { return Marked(WithTrait(TraitsOnly(), "t", Marked(Comp("NewValue", Nil()), "FullDiff")), "PackedDiff"); },
     0x00FA000C, u"POR: Failed to merge object update."},
    {"trait record that is no composite", [] { return WithTrait(U32(1), "t", U8(1)); },
     [] { return Marked(WithTrait(TraitsOnly(), "t", Marked(U32(0), "FullDiff")), "PackedDiff"); },
     0x00FA000A, nullptr},
};

class MergeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MergeFailure, RaisesOneWrappedErrorAndLeavesTheObject) {
    const FailureCase& c = GetParam();
    UnitPtr object = c.Object();
    UnitPtr before = Por::Util::CopyUnit(*object, Factory());
    UnitPtr diff = c.Diff();
    // Both modes run on the same object and diff, so the second round also relies on the first
    // having changed neither.
    for (bool withDiffTraits : {true, false}) {
        // An exception of another type is not caught here and fails the test through GoogleTest.
        try {
            if (withDiffTraits)
                Por::Merge(*object, *diff, Factory());
            else
                Por::MergeHidingTraits(*object, *diff, Factory());
            // Not a fatal failure, so the object is still compared and the other mode still runs.
            ADD_FAILURE() << "no error";
        } catch (const Por::ModuleError& error) {
            EXPECT_EQ(error.GetCode(), 0x00FA000Cu);
            // The message has to contain both units in full, printed the same way as here, with
            // the object before the diff.
            EXPECT_EQ(error.GetMessage(), u"POR: Failed to merge object update.\nObject is '" +
                                              Por::Util::UnitToString(*object) + u"'.\nDiff is '" +
                                              Por::Util::UnitToString(*diff) + u"'.");
            Common::Error cause = error.GetSubError();
            EXPECT_EQ(cause.GetCode(), c.CauseCode);
            // Rows without a text compare the code alone; they are the two whose cause has a code
            // different from the wrapper's.
            if (c.CauseText) {
                EXPECT_EQ(cause.GetMessage(), c.CauseText);
            }
            // The cause is the failing site's own error, not a second wrapping.
            EXPECT_EQ(cause.GetMessage().find(u"Object is"), Common::String::npos);
        }
        // Inside the loop, so that a partly applied update is reported for the mode that caused
        // it.
        EXPECT_TRUE(SameUnit(object, before));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeFailure, ::testing::ValuesIn(Failures),
                         [](const auto& info) { return CaseName(info.param.Name); });

// In the failure table the same record meets an object that has trait t, and its code 0x00FA000A
// sits directly below the thrown error. Here the adding pass puts an error of its own in between,
// so the chain has three levels.
TEST(Merge, AFullRecordThatIsNoCompositeFailsTheAddingPassWithItsOwnSite) {
    // The object lacks the trait, so only the adding pass reads the record.
    UnitPtr diff = Marked(WithTrait(TraitsOnly(), "t", Marked(U32(0), "FullDiff")), "PackedDiff");
    try {
        Por::Merge(*U32(1), *diff, Factory());
        FAIL() << "no error";
    } catch (const Common::Error& error) {
        // The middle error comes from the adding pass and shares the code of the outer one; the
        // reason itself, that the record is no composite, is one level further down.
        Common::Error site = error.GetSubError();
        EXPECT_EQ(site.GetCode(), 0x00FA000Cu);
        EXPECT_EQ(site.GetSubError().GetCode(), 0x00FA000Au);
    }
    // Without the diff's traits the record is never looked at.
    EXPECT_TRUE(SameUnit(Por::MergeHidingTraits(*U32(1), *diff, Factory()), U32(1)));
}

}  // namespace

/*
 * Checks the rows a tuple producing walker emits for a unit, written as text in the order subject,
 * row kind, name, value and type code. In the expected rows kind 1 is an array element, 2 a trait,
 * 3 a property and 4 a subject's own value under the name "value". The root is subject 0; an
 * array, or an element that cannot fit in one row, opens a new numbered subject, and the row that
 * refers to it carries that number as its value. Tables of cases build a unit, walk it and compare
 * the rows in order, and the last table covers shapes the walker refuses.
 */
#include "dml/tuples/tuple_producing_walker.h"

#include "support/assertion_guard.h"
#include "v1_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

// Named, with using-declarations: the unity batch also holds tests with using-directives for
// other builders of the same names.
namespace V1WalkerTest {

using namespace V1Rows;
using PorTest::Arr;
using PorTest::Bool;
using PorTest::Bytes;
using PorTest::CatchError;
using PorTest::Comp;
using PorTest::Dbl;
using PorTest::Err;
using PorTest::Factory;
using PorTest::I32;
using PorTest::I8;
using PorTest::Nil;
using PorTest::Str;
using PorTest::U32;
using PorTest::U8;
using PorTest::UnitPtr;
using PorTest::WithTrait;
using PorTest::ArrayOf;
using V1Rows::RowRecorder;
using V1Rows::RowsOf;
using V1Rows::Walk;
using Rows = std::vector<std::string>;

// Builders for the integer widths that are not among the PorTest names taken in above.
UnitPtr I64(int64_t v) { return Factory().CreateInt64(v); }
UnitPtr U64(uint64_t v) { return Factory().CreateUInt64(v); }
UnitPtr I16(int16_t v) { return Factory().CreateInt16(v); }
UnitPtr U16(uint16_t v) { return Factory().CreateUInt16(v); }

// The .Tags row holds no data but the number 1, the subject under which both elements follow. The
// root's trait comes after the properties and their elements, back under subject 0.
TEST(TupleProducingWalker, WorkedExampleCompositeWithArrayAndTrait) {
    UnitPtr unit = WithTrait(Comp("Name", Str(u"abc"), "Tags", Arr(Str(u"a"), Str(u"b"))), "Is",
                             Str(u"T"));
    EXPECT_EQ(RowsOf(*unit), (Rows{"0|3|.Name|abc|13", "0|3|.Tags|1|15", "1|1|0000000000|a|13",
                                   "1|1|0000000001|b|13", "0|2|^Is|T|13"}));
}

// An unnamed root array is reached through a "value" row on subject 0. Both elements need more
// than one row, so they open subjects 2 and 3: the composite under code 16, and the string with a
// trait under code 17, where its own value precedes the trait.
TEST(TupleProducingWalker, WorkedExampleRootArrayWithCompositeAndTracedElement) {
    UnitPtr unit = Arr(Comp("Id", I32(5)), WithTrait(Str(u"x"), "Is", Str(u"y")));
    EXPECT_EQ(RowsOf(*unit),
              (Rows{"0|4|value|1|15", "1|1|0000000000|2|16", "2|3|.Id|5|7", "1|1|0000000001|3|17",
                    "3|4|value|x|13", "3|2|^Is|y|13"}));
}

// One input and its complete row list. Make builds the unit when the case runs.
struct WalkCase {
    const char* Name;
    std::function<UnitPtr()> Make;
    Rows Expected;
};

// Eleven items reach index 10, the first with two digits, and "k" marks that one. Indexes are
// padded to ten digits, so 0000000010 also sorts after 0000000009 as text.
UnitPtr ElevenStrings() {
    UnitPtr array = Arr();
    for (int i = 0; i < 11; ++i)
        ArrayOf(*array).PushBack(Str(i == 10 ? u"k" : u"-"));
    return array;
}

TEST(TupleProducingWalker, EdgeCases) {
    Common::Guid guid{};
    // The leading zero byte and the lower-case literals check that the text keeps its full width
    // and comes out in upper case.
    guid.Data1 = 0x00ABCDEFu;
    guid.Data2 = 0x0a0b;
    guid.Data3 = 0xC0DE;
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<uint8_t>(0xF0 + i);

    // An empty composite leaves no rows, while an empty array still leaves the row that names its
    // subject. Subject numbers are given in the order the walk meets the arrays: in the nested
    // case .A takes 1, the array inside it 2, and .B gets 3 once .A is done. A separator inside a
    // name is doubled, so "a.b" becomes .a..b and cannot be mistaken for b inside a.
    const std::vector<WalkCase> cases = {
        {"empty composite", [] { return Comp(); }, {}},
        {"empty array property", [] { return Comp("Tags", Arr()); }, {"0|3|.Tags|1|15"}},
        {"empty root array", [] { return Arr(); }, {"0|4|value|1|15"}},
        {"scalar root with trait",
         [] { return WithTrait(Str(u"x"), "Is", Str(u"y")); },
         {"0|4|value|x|13", "0|2|^Is|y|13"}},
        {"scalars",
         [] {
             // Booleans are written as 1 and 0. Nil has an empty value and is told from an empty
             // string by its code 0.
             return Comp("a", Bool(true), "b", Bool(false), "c", Dbl(0.1), "d", Dbl(1.0 / 3.0),
                         "e", Nil());
         },
         {"0|3|.a|1|1", "0|3|.b|0|1", "0|3|.c|0.1|10", "0|3|.d|0.3333333333333333|10",
          "0|3|.e||0"}},
        {"integers of every width",
         [] {
             // Takes the limits of the widest types and of int32, where a conversion through a
             // narrower or wrongly signed type would change the text.
             return Comp("a", U8(255), "b", I8(-5), "c", U16(65535), "d", I16(-300), "e",
                         U32(4294967295u), "f", I32(std::numeric_limits<int32_t>::min()), "g",
                         U64(std::numeric_limits<uint64_t>::max()), "h",
                         I64(std::numeric_limits<int64_t>::min()));
         },
         {"0|3|.a|255|2", "0|3|.b|-5|3", "0|3|.c|65535|4", "0|3|.d|-300|5",
          "0|3|.e|4294967295|6", "0|3|.f|-2147483648|7", "0|3|.g|18446744073709551615|8",
          "0|3|.h|-9223372036854775808|9"}},
        {"guid in upper case",
         [&] { return Comp("g", Factory().CreateGuid(guid)); },
         {"0|3|.g|00ABCDEF-0A0B-C0DE-F0F1-F2F3F4F5F6F7|12"}},
        {"separators in names doubled",
         [] { return WithTrait(Comp("a.b", U32(1)), "x^y", U32(2)); },
         {"0|3|.a..b|1|6", "0|2|^x^^y|2|6"}},
        {"nested composite and trait of a property",
         [] { return Comp("A", Comp("B", U32(1)), "P", WithTrait(U32(2), "T", U32(3))); },
         {"0|3|.A.B|1|6", "0|3|.P|2|6", "0|2|.P^T|3|6"}},
        {"trait of a nested composite",
         [] { return Comp("A", WithTrait(Comp("B", U32(1)), "T", U32(3))); },
         {"0|3|.A.B|1|6", "0|2|.A^T|3|6"}},
        {"eleventh element", [] { return Comp("L", ElevenStrings()); },
         {"0|3|.L|1|15", "1|1|0000000000|-|13", "1|1|0000000001|-|13", "1|1|0000000002|-|13",
          "1|1|0000000003|-|13", "1|1|0000000004|-|13", "1|1|0000000005|-|13",
          "1|1|0000000006|-|13", "1|1|0000000007|-|13", "1|1|0000000008|-|13",
          "1|1|0000000009|-|13", "1|1|0000000010|k|13"}},
        {"nested arrays numbered in walk order",
         [] { return Comp("A", Arr(Arr(U32(1)), U32(2)), "B", Arr(U32(3))); },
         {"0|3|.A|1|15", "1|1|0000000000|2|15", "2|1|0000000000|1|6", "1|1|0000000001|2|6",
          "0|3|.B|3|15", "3|1|0000000000|3|6"}},
        {"element with two traits",
         [] {
             // The element "v" has traits and so becomes subject 2, with a value row and two trait
             // rows. Its neighbour "w" has none and fits directly into the array's row.
             return Comp("L", Arr(WithTrait(WithTrait(Str(u"v"), "A", U32(1)), "B", U32(2)),
                                  Str(u"w")));
         },
         {"0|3|.L|1|15", "1|1|0000000000|2|17", "2|4|value|v|13", "2|2|^A|1|6", "2|2|^B|2|6",
          "1|1|0000000001|w|13"}},
        {"trait of an array",
         [] { return Comp("L", WithTrait(Arr(U32(1)), "T", Str(u"t"))); },
         {"0|3|.L|1|15", "1|1|0000000000|1|6", "1|2|^T|t|13"}},
        {"composite element with a trait",
         [] { return Arr(WithTrait(Comp("Id", U32(1)), "Is", Str(u"c"))); },
         {"0|4|value|1|15", "1|1|0000000000|2|16", "2|3|.Id|1|6", "2|2|^Is|c|13"}},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.Name);
        UnitPtr unit = c.Make();
        EXPECT_EQ(RowsOf(*unit), c.Expected);
    }
}

// One walker serves both units. The array of the second gets subject 1 again, so numbers are
// unique within one walk only and a consumer must keep the rows of different units apart.
TEST(TupleProducingWalker, SecondUnitRestartsSubjectsAtZero) {
    RowRecorder recorder;
    auto walker = Dml::Tuples::CreateTupleProducingWalker(recorder);
    UnitPtr first = Comp("A", Arr(U32(1)));
    UnitPtr second = Comp("B", Arr(U32(2)));
    Walk(*first, *walker);
    Walk(*second, *walker);
    EXPECT_EQ(recorder.Rows, (Rows{"0|3|.A|1|15", "1|1|0000000000|1|6", "0|3|.B|1|15",
                                   "1|1|0000000000|2|6"}));
}

// Names that begin or end with a separator: closing a name's unit must give back exactly the
// path before it, so the siblings after it (inside it and beside it) get their own paths.
TEST(TupleProducingWalker, NamesWithSeparatorsAtTheirEdgesKeepSiblingPaths) {
    // In the first case "a." is written as .a.. and its child as .a...b. Closing b must leave .a..
    // for c, and closing the parent must leave an empty path for d. Cutting back to a separator
    // found by search could stop at a dot that belongs to the name, so these cases need the exact
    // former length.
    const std::vector<WalkCase> cases = {
        {"trailing dot",
         [] { return Comp("a.", Comp("b", I32(1), "c", I32(2)), "d", I32(3)); },
         {"0|3|.a...b|1|7", "0|3|.a...c|2|7", "0|3|.d|3|7"}},
        {"leading dot",
         [] { return Comp(".b", Comp("x", I32(1), "y", I32(2)), "z", I32(3)); },
         {"0|3|...b.x|1|7", "0|3|...b.y|2|7", "0|3|.z|3|7"}},
        {"leading caret with a trait ending in a caret",
         [] {
             // Mixes both separators: the property becomes .^^x, and its trait adds one caret as
             // separator plus t^^, giving .^^x^t^^. The sibling r must then start from the root
             // path again.
             return Comp("^x", WithTrait(Comp("p", I32(1), "q", I32(2)), "t^", I32(4)), "r",
                         I32(5));
         },
         {"0|3|.^^x.p|1|7", "0|3|.^^x.q|2|7", "0|2|.^^x^t^^|4|7", "0|3|.r|5|7"}},
        {"two dots in two levels",
         [] { return Comp("..", Comp("..", I32(1), "e", I32(2)), "f", I32(3)); },
         {"0|3|..........|1|7", "0|3|......e|2|7", "0|3|.f|3|7"}},
        {"dot-ended trait then a second trait",
         [] { return WithTrait(WithTrait(Comp("v", I32(1)), "k.", I32(2)), "m", I32(3)); },
         {"0|3|.v|1|7", "0|2|^k..|2|7", "0|2|^m|3|7"}},
        {"array element traits",
         [] {
             // An element with a trait starts a new path inside its own subject, so the trait "^t"
             // becomes ^^^t with no trace of .s.. before it. Properties are walked in name order,
             // which puts .g first.
             return Comp("s.", Arr(WithTrait(Str(u"e"), "^t", Str(u"u")), Str(u"f")), "g",
                         I32(6));
         },
         {"0|3|.g|6|7", "0|3|.s..|1|15", "1|1|0000000000|2|17", "2|4|value|e|13",
          "2|2|^^^t|u|13", "1|1|0000000001|f|13"}},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.Name);
        UnitPtr unit = c.Make();
        EXPECT_EQ(RowsOf(*unit), c.Expected);
    }
}

// HandedBefore lists the rows the recorder already holds when the walk fails, and Reason is the
// message of the inner error.
struct FailureCase {
    const char* Name;
    std::function<UnitPtr()> Make;
    Rows HandedBefore;
    const char* Reason;
};

// A shape the rows cannot hold is the object's fault, not the program's: the walk refuses it
// with 0x00FC0011 whose cause names the shape, and reports no assertion (the guard fails the
// test on any).
TEST(TupleProducingWalker, UnsupportedShapesAreRefusedWithTheirReason) {
    // Each shape sits behind valid content, so the rows before it show that the walker refuses on
    // reaching the shape, not up front. For the error element, both the array's row and its first
    // element 7 have gone out by then.
    const std::vector<FailureCase> cases = {
        {"blob property",
         [] { return Comp("a", U32(1), "b", Bytes({1, 2})); },
         {"0|3|.a|1|6"},
         "DML: Tuple producing walker: Unsupported tuple complex type"},
        {"error element",
         [] { return Comp("a", Arr(U32(7), Err(Common::MakeTraceLevelError(5, u"e", 1, {})))); },
         {"0|3|.a|1|15", "1|1|0000000000|7|6"},
         "DML: Tuple producing walker: Unsupported tuple complex type"},
        {"composite trait",
         [] { return WithTrait(Comp("a", U32(1)), "T", Comp("x", U32(2))); },
         {"0|3|.a|1|6"},
         "DML: Tuple producing walker: Composite traits are not supported"},
        {"array trait",
         [] { return WithTrait(Comp("a", U32(1)), "T", Arr()); },
         {"0|3|.a|1|6"},
         "DML: Tuple producing walker: Traits with included arrays are not supported"},
        {"composite trait of a property",
         [] { return Comp("a", WithTrait(U32(1), "T", Comp("x", U32(2)))); },
         {"0|3|.a|1|6"},
         "DML: Tuple producing walker: Composite traits are not supported"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The log is compared from this length on, so entries from earlier cases or tests do not
        // count.
        const size_t logBefore = TestSupport::AssertionLog().size();
        RowRecorder recorder;
        // Recorder and walker are new for each case, so nothing of a refused walk carries over
        // into the next.
        auto walker = Dml::Tuples::CreateTupleProducingWalker(recorder);
        UnitPtr unit = c.Make();
        Common::Error error = CatchError([&] { Walk(*unit, *walker); });
        EXPECT_EQ(error.GetCode(), 0x00FC0011u);
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()), "DML: Unsupported object format.");
        // The outer error has the same general message in all cases; the shape is named one level
        // down, under the same code.
        EXPECT_EQ(error.GetSubError().GetCode(), 0x00FC0011u);
        EXPECT_EQ(Common::ToUtf8(error.GetSubError().GetMessage()), c.Reason);
        // Rows handed over before the refusal are not taken back, so whoever receives them has to
        // discard them when the walk throws.
        EXPECT_EQ(recorder.Rows, c.HandedBefore);
        EXPECT_EQ(TestSupport::AssertionLog().substr(logBefore), "");
    }
}

}  // namespace V1WalkerTest

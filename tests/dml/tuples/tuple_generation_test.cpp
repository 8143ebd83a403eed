/*
 * Checks how a Por unit tree is flattened into tuples, rows made of a subject, a predicate path, a
 * type code and a text. The fixture's Walk hands a unit to VisitHeadPredicate with a RowRecorder
 * as the processor, and the tests compare the recorded rows in order. Warnings raised on the way
 * reach g_traced through a tracer that is installed for the length of one test, so a test that
 * walks several units has to clear the list itself to tell them apart. Walk consumes its unit, so
 * a test that needs the same content again builds or copies it first. The last test sets the
 * answer of SameStoredUnits against the rows the two objects give.
 */
#include "dml/tuples/tuple_generation.h"

#include "common/error_params.h"
#include "common/error_text.h"
#include "common/number.h"
#include "por/unit/module_error.h"
#include "por/unit/unit_copy.h"
#include "por/unit/unit_blob.h"
#include "tuple_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <functional>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace TupleStreams;
namespace ValueType = Por::Flat::ValueType;

// One warning as the tracer received it, flattened into plain fields so that a test can compare
// them after the walk has ended.
struct Traced {
    int32_t Level;
    uint32_t Code;
    Common::String Message;
    uint64_t TraceLevel;
};
// Lives at namespace scope because RecordTrace is a free function and has no fixture to reach.
// SetUp empties it before a test.
std::vector<Traced> g_traced;

// Level is the argument the tracer is called with, while TraceLevel is read from the error's own
// info as a named number parameter. The two differ: the duplicate-item warning arrives with level
// 3 and carries a TraceLevel of 4.
void RecordTrace(int32_t level, const Common::Error& error) {
    g_traced.push_back({level, error.GetCode(), error.GetMessage(),
                        error.GetInfo()->Ops->GetNumberParameter(error.GetInfo(), "TraceLevel")});
}

// Keeps the warning tracer, the dictionary and the subject that the walks of one test share.
class GenerationTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_traced.clear();
        // The call returns the tracer it replaces, which TearDown needs to put back.
        Previous = Por::Flat::Detail::SetWarningTracerForTesting(&RecordTrace);
    }
    // Without this RecordTrace would stay installed for whatever test runs next in the same
    // process.
    void TearDown() override { Por::Flat::Detail::SetWarningTracerForTesting(Previous); }

    // Consumes the unit and returns the rows of a walk that is not asked to stop. Pass finishes to
    // learn how often the recorder was told that the walk had finished; the stop result of
    // VisitHeadPredicate is dropped here, so tests about stopping call it directly.
    std::vector<Row> Walk(UnitPtr unit, int* finishes = nullptr) {
        RowRecorder recorder(Dictionary);
        Por::Flat::VisitHeadPredicate(Por::ConstUnit(Por::Unit(std::move(unit))), Subject,
                                      recorder, Dictionary);
        if (finishes)
            *finishes = recorder.Finishes;
        return recorder.Rows;
    }
    // Builds an expected row for the fixture's subject. As whole rows are compared, each use also
    // checks the subject and the last field, which is true throughout.
    Row R(const std::string& predicate, int code, std::string value = {}) {
        return Row{Subject, predicate, code, std::move(value), true};
    }
    // Gives the expected text of rows that hold a serialized unit (codes 15 and 17 below). The
    // string is built from a byte range, so zero bytes inside the blob are kept.
    static std::string Blob(const Por::View::Unit& unit) {
        std::vector<uint8_t> bytes;
        Por::Util::WriteUnitBlob(unit, bytes);
        return std::string(bytes.begin(), bytes.end());
    }

    // The recorder and the walk are given this same dictionary, so both work from one set of
    // predicates.
    Por::Flat::PredicateDictionary Dictionary;
    const Common::Guid Subject = MakeSubject(0x1234);
    Por::Flat::Detail::WarningTracer Previous = nullptr;
};

// Builds a new tree on each call, since a walk consumes it. A null scale means the default trait
// value, the int32 -3; another unit takes its place as the Scale trait of Ratio. Tags repeats "a"
// on purpose, which causes the one warning the first test expects.
UnitPtr WorkedExample(UnitPtr scale = nullptr) {
    return With(
        Comp({{"Name", Str(u"Alpha")},
              {"Settings", Comp({{"Size", F().CreateUInt32(5)}})},
              {"Tags", Searchable(Arr(Str(u"a"), Str(u"b"), Str(u"a")))},
              {"Slots", Searchable(Arr())},
              {"History", Arr(F().CreateInt32(1), F().CreateInt32(2))},
              {"Options", Comp({})},
              {"Ratio", With(F().CreateDouble(0.25), "Scale",
                             scale ? std::move(scale) : F().CreateInt32(-3))}}),
        "Is", Str(u"Sample"));
}

// Fixes the complete output for one object that mixes scalars, traits, nested composites, and
// plain, searchable and empty arrays. Other tests index into this order, so a change to
// WorkedExample moves their rows too.
TEST_F(GenerationTest, TheWorkedObjectGivesItsTwelveTuplesInWalkOrder) {
    int finishes = 0;
    const std::vector<Row> rows = Walk(WorkedExample(), &finishes);
    // Composites enumerate their properties in name order.
    const UnitPtr history = Arr(F().CreateInt32(1), F().CreateInt32(2));
    // Settings is not empty, so it gives no row of its own and only lengthens the path of Size,
    // while the empty Options needs a marker row. History is a plain array and travels whole as
    // one blob. Tags gives a row per distinct item, so three items become two rows. Traits follow
    // the value they belong to, which puts the root's ^Is last.
    EXPECT_EQ(rows, (std::vector<Row>{
                        R(".History", 15, Blob(*history)),
                        R(".Name", 13, "Alpha"),
                        R(".Options", 16),
                        R(".Ratio", 10, "0.25"),
                        R(".Ratio^Scale", 7, "-3"),
                        R(".Settings.Size", 6, "5"),
                        R(".Slots", 33),
                        R(".Slots^Searchable", 0),
                        R(".Tags", 31, "a"),
                        R(".Tags", 31, "b"),
                        R(".Tags^Searchable", 0),
                        R("^Is", 13, "Sample"),
                    }));
    // The finish call comes once for the whole walk, not once per nested composite or array.
    EXPECT_EQ(finishes, 1);
    // The second "a" in Tags is the sole cause of a warning; the size is asserted fatally because
    // the lines below index the first entry.
    ASSERT_EQ(g_traced.size(), 1u);
    EXPECT_EQ(g_traced[0].Level, 3);
    EXPECT_EQ(g_traced[0].Code, 0x00FA0001u);
    EXPECT_EQ(g_traced[0].Message,
              u"Searchable array '.Tags' has duplicate values. All duplicate values will be "
              u"ignored.");
    EXPECT_EQ(g_traced[0].TraceLevel, 4u);
}

// A trait whose value has a trait of its own, or is a composite, cannot be written as a single
// text, so its whole unit is serialized under code 17. Index 4 is the place of .Ratio^Scale in the
// twelve-row order.
TEST_F(GenerationTest, TraitUnitsThatAreNotPlainLeavesTravelAsBlobs) {
    const UnitPtr tagged = With(F().CreateInt32(-3), "Unit", Str(u"m"));
    // WorkedExample takes ownership of the scale, so it gets a copy and the original stays here
    // for the expected blob.
    const std::vector<Row> withTrait = Walk(WorkedExample(Por::Util::CopyUnit(*tagged, F())));
    EXPECT_EQ(withTrait[4], R(".Ratio^Scale", 17, Blob(*tagged)));

    const UnitPtr composite = Comp({{"x", F().CreateBool(true)}});
    const std::vector<Row> withComposite =
        Walk(WorkedExample(Por::Util::CopyUnit(*composite, F())));
    EXPECT_EQ(withComposite[4], R(".Ratio^Scale", 17, Blob(*composite)));
}

// A stop must reach the caller as a true result and must suppress the finish call, so that a
// processor can tell a complete walk from a broken one.
TEST_F(GenerationTest, AProcessorThatStopsEndsTheWalkWithoutFinish) {
    // The three stops fall in different places of the twelve rows: after the first property, after
    // the value of .Ratio but before its trait, and on the first item of .Tags. In the last case
    // the item "b" is still handed over, giving 10 rows, and the walk ends before
    // .Tags^Searchable.
    for (size_t stopAt : {1u, 4u, 9u}) {
        RowRecorder recorder(Dictionary, stopAt);
        const bool stopped = Por::Flat::VisitHeadPredicate(
            Por::ConstUnit(Por::Unit(WorkedExample())), Subject, recorder, Dictionary);
        EXPECT_TRUE(stopped);
        EXPECT_EQ(recorder.Finishes, 0);
        // Inside a searchable array the remaining items are still offered.
        EXPECT_EQ(recorder.Rows.size(), stopAt == 9 ? 10u : stopAt) << stopAt;
    }
}

// Walks each kind of leaf as a bare root, so the predicate is empty and the single row shows just
// the code and the text.
TEST_F(GenerationTest, LeafValuesAreWrittenInTheirTextForms) {
    Common::Guid guid{};
    // The bytes are all different, so a swapped byte or a misplaced group in the text form would
    // show.
    guid.Data1 = 0x0123ABCD;
    guid.Data2 = 0x4567;
    guid.Data3 = 0x89EF;
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<uint8_t>(0xA0 + i);
    const Common::Error failure =
        Common::MakeTraceLevelError(0x00FA0001, u"broken", 1, COMMON_LINE_TAG);
    // SerializeError reports the length through this variable, and the buffer it returns is owned
    // by the unique_ptr. The length is needed to build the expected string, as the bytes may
    // include zeros.
    uint32_t failureSize = 0;
    std::unique_ptr<uint8_t[]> failureBytes(Common::SerializeError(failure, failureSize));

    struct Case {
        UnitPtr Value;
        int Code;
        std::string Text;
    };
    // Filled by push_back because an initializer list would copy its elements, while the units
    // have to be moved.
    std::vector<Case> cases;
    cases.push_back({F().CreateNil(), 0, ""});
    cases.push_back({F().CreateBool(false), 1, "0"});
    cases.push_back({F().CreateBool(true), 1, "1"});
    cases.push_back({F().CreateUInt8(255), 2, "255"});
    cases.push_back({F().CreateInt8(-128), 3, "-128"});
    cases.push_back({F().CreateUInt16(65535), 4, "65535"});
    cases.push_back({F().CreateInt16(-32768), 5, "-32768"});
    cases.push_back({F().CreateUInt32(4294967295u), 6, "4294967295"});
    cases.push_back({F().CreateInt32(INT32_MIN), 7, "-2147483648"});
    cases.push_back({F().CreateUInt64(UINT64_MAX), 8, "18446744073709551615"});
    cases.push_back({F().CreateInt64(INT64_MIN), 9, "-9223372036854775808"});
    // Doubles get as many digits as they need to read back exactly: 0.1 stays short, 1.0 / 3 takes
    // 16 digits, and 0.1 + 0.2 takes 17, which keeps it apart from 0.3.
    cases.push_back({F().CreateDouble(0.1), 10, "0.1"});
    cases.push_back({F().CreateDouble(1.0 / 3), 10, "0.3333333333333333"});
    cases.push_back({F().CreateDouble(1e300), 10, "1e+300"});
    cases.push_back({F().CreateDouble(0.1 + 0.2), 10, "0.30000000000000004"});
    // The sign of a negative zero is kept. Comparing texts shows this, whereas comparing doubles
    // would not, since -0.0 == 0.0.
    cases.push_back({F().CreateDouble(-0.0), 10, "-0"});
    cases.push_back({F().CreateBlob({}), 11, ""});
    // The explicit length 3 matters: built from the bare literal, the expected string would end at
    // its leading zero byte and be empty. Blobs keep such bytes, unlike strings.
    cases.push_back({F().CreateBlob({0, 'a', 0xFF}), 11, std::string("\0a\xFF", 3)});
    cases.push_back({F().CreateGuid(guid), 12, "0123ABCD-4567-89EF-A0A1-A2A3A4A5A6A7"});
    cases.push_back({Str(u""), 13, ""});
    // The length 5 carries the characters past the zero into the unit, so it is the walk that cuts
    // the text to "ab".
    cases.push_back({F().CreateString(Common::String(u"ab\0cd", 5)), 13, "ab"});
    // Strings are stored as UTF-8: U+00E9 becomes two bytes and U+20AC three.
    cases.push_back({Str(u"\u00E9\u20AC"), 13, "\xC3\xA9\xE2\x82\xAC"});
    // An error without content gives an empty text, while the next case expects the serialized
    // form of a real one.
    cases.push_back({F().CreateError(Common::Error()), 14, ""});
    cases.push_back({F().CreateError(failure), 14,
                     std::string(reinterpret_cast<const char*>(failureBytes.get()), failureSize)});
    for (Case& c : cases) {
        // Taken before the walk, because the next line moves the unit away and the failure message
        // still needs its description.
        const std::string dump = Dump(*c.Value);
        const std::vector<Row> rows = Walk(std::move(c.Value));
        EXPECT_EQ(rows, std::vector<Row>{R("", c.Code, c.Text)}) << dump;
    }
    // Items carry the same text under the item code.
    const std::vector<Row> items =
        Walk(Comp({{"d", Searchable(Arr(F().CreateDouble(0.1 + 0.2), F().CreateInt32(5),
                                        F().CreateUInt32(5)))}}));
    // An item's code is the plain code plus 18: double 10 becomes 28, int32 7 becomes 25 and
    // uint32 6 becomes 24. The int32 5 and the uint32 5 share a text but not a kind, so neither is
    // dropped as a duplicate.
    EXPECT_EQ(items, (std::vector<Row>{R(".d", 28, "0.30000000000000004"), R(".d", 25, "5"),
                                       R(".d", 24, "5"), R(".d^Searchable", 0)}));
}

// Checks exactness by parsing the stored text again, which holds whatever notation the writer
// picks.
TEST_F(GenerationTest, DoubleTextsReadBackAsTheSameDouble) {
    // The list includes the smallest denormal, the largest finite value and a negative one.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is rounded before
    // the walk and the comparison is with the rounded value.
    for (double value : {0.1 + 0.2, 0.1, 1.0 / 3, 2.0 / 3, 1e300, 5e-324, DBL_MAX, -DBL_MIN,
                         123456789.123456789, 9007199254740993.0}) {
        const std::vector<Row> rows = Walk(F().CreateDouble(value));
        ASSERT_EQ(rows.size(), 1u);
        // None of the values is zero, so a parse that leaves this untouched fails the comparison.
        double back = 0;
        Common::CharsToDouble(rows[0].Value.data(), rows[0].Value.size(), back);
        EXPECT_EQ(back, value) << rows[0].Value;
    }
}

// Covers the small shapes whose rows are easy to get wrong: roots without a name, empty
// containers, deep nesting, escaped names and a repeated walk.
TEST_F(GenerationTest, ShapesOfRootsArraysAndTraits) {
    // An empty root composite: one marker tuple.
    EXPECT_EQ(Walk(Comp({})), std::vector<Row>{R("", 16)});
    // A scalar root: its value, then its traits.
    EXPECT_EQ(Walk(With(F().CreateInt64(-1), "Is", Str(u"T"))),
              (std::vector<Row>{R("", 9, "-1"), R("^Is", 13, "T")}));
    // A non-searchable empty array: the blob of an empty array.
    const UnitPtr empty = F().CreateArray();
    EXPECT_EQ(Walk(Comp({{"a", Arr()}})), std::vector<Row>{R(".a", 15, Blob(*empty))});
    // Nested composites share the subject; the predicate grows.
    EXPECT_EQ(Walk(Comp({{"A", Comp({{"B", Comp({{"C", F().CreateNil()}})}})}})),
              std::vector<Row>{R(".A.B.C", 0)});
    // Names holding a separator are escaped in the predicate.
    EXPECT_EQ(Walk(Comp({{"a.b^c", F().CreateNil()}})), std::vector<Row>{R(".a&dot;b&roof;c", 0)});
    // Two walks of one collection give the same stream.
    const Por::Flat::HeadPredicate head;
    // Unlike Walk, this keeps the unit inside a collection that can be enumerated more than once,
    // so the first pass must not use anything up.
    const auto collection = Por::Flat::MakeUnitTupleCollection(
        Por::ConstUnit(Por::Unit(WorkedExample())), Subject, head, Dictionary);
    RowRecorder first(Dictionary), second(Dictionary);
    EXPECT_FALSE(collection->ForEach(first));
    EXPECT_FALSE(collection->ForEach(second));
    EXPECT_EQ(first.Rows, second.Rows);
    // ForEach hands over the tuples but makes no finish call, whereas VisitHeadPredicate makes one
    // after a complete walk.
    EXPECT_EQ(first.Finishes + second.Finishes, 0);
}

// One array or composite among the items is enough to store the whole array as a single blob, the
// plain int32 3 included. The array's own traits still get their rows.
TEST_F(GenerationTest, SearchableArraysWithArrayOrCompositeItemsAreStoredWhole) {
    UnitPtr array = Searchable(Arr(Comp({{"x", F().CreateInt32(1)}}), Arr(F().CreateInt32(2)),
                                   F().CreateInt32(3)));
    array = With(std::move(array), "Is", Str(u"List"));
    // The same items without Searchable and Is, because the blob under .Rows leaves out the
    // array's own traits.
    const UnitPtr bare = Arr(Comp({{"x", F().CreateInt32(1)}}), Arr(F().CreateInt32(2)),
                             F().CreateInt32(3));
    const std::vector<Row> rows = Walk(Comp({{"Rows", std::move(array)}}));
    EXPECT_EQ(rows, (std::vector<Row>{R(".Rows", 15, Blob(*bare)), R(".Rows^Is", 13, "List"),
                                      R(".Rows^Searchable", 0)}));
    // Falling back to the blob is reported once for the array, under the same code as the
    // duplicate warning and with the array's path in the message.
    ASSERT_EQ(g_traced.size(), 1u);
    EXPECT_EQ(g_traced[0].Level, 3);
    EXPECT_EQ(g_traced[0].Code, 0x00FA0001u);
    EXPECT_EQ(g_traced[0].TraceLevel, 4u);
    EXPECT_NE(g_traced[0].Message.find(u"'.Rows'"), Common::String::npos);
}

TEST_F(GenerationTest, TraitsOfSearchableItemsAreLeftOutWithAWarning) {
    // Once its Note trait is left out, the first item equals the second, so the two collapse into
    // one row.
    const std::vector<Row> rows = Walk(
        Comp({{"T", Searchable(Arr(With(F().CreateInt32(1), "Note", Str(u"n")),
                                   F().CreateInt32(1)))}}));
    EXPECT_EQ(rows, (std::vector<Row>{R(".T", 25, "1"), R(".T^Searchable", 0)}));
    // One warning for the item traits, one for the duplicate.
    ASSERT_EQ(g_traced.size(), 2u);
    // The order is fixed as well: the lost traits are reported before the duplicate.
    EXPECT_NE(g_traced[0].Message.find(u"'.T'"), Common::String::npos);
    EXPECT_NE(g_traced[1].Message.find(u"duplicate"), Common::String::npos);
}

// A String holding U+0000 is stored up to it, and each such value is traced as a warning that
// names the object's key and the value's path; a String without one traces nothing.
TEST_F(GenerationTest, StringsCutAtNulAreStoredCutWithAWarningNamingKeyAndPath) {
    // Both strings are built with an explicit length, as the literal alone would end at the zero
    // character.
    const Common::String withNul(u"ab\0cd", 5);
    const Common::String leadingNul(u"\0x", 2);
    // Make is a function rather than a unit, since a walk consumes its unit while this table is
    // constant. An empty path in Paths stands for the value of the root itself.
    struct Case {
        const char* Name;
        std::function<UnitPtr()> Make;
        std::vector<Row> Rows;
        std::vector<std::string> Paths;  // of the warnings, in order
    };
    const std::vector<Case> cases = {
        {"property", [&] { return Comp({{"Note", F().CreateString(withNul)}}); },
         {R(".Note", 13, "ab")}, {".Note"}},
        {"root value", [&] { return F().CreateString(leadingNul); }, {R("", 13, "")}, {""}},
        {"trait value", [&] { return With(F().CreateInt32(1), "Tag", F().CreateString(withNul)); },
         {R("", 7, "1"), R("^Tag", 13, "ab")}, {"^Tag"}},
        {"searchable items", [&] {
             // The first item is cut to "ab" and then equals the second, so one row remains:
             // duplicates are judged by the stored text, not by the original string.
             return Comp({{"Set", Searchable(Arr(F().CreateString(withNul), Str(u"ab")))}});
         },
         {R(".Set", 31, "ab"), R(".Set^Searchable", 0)}, {".Set"}},
        {"plain text", [&] { return Comp({{"Note", Str(u"ab")}}); }, {R(".Note", 13, "ab")}, {}},
    };
    // The warning identifies the object by the text form of its subject.
    const Common::String key = Common::FromUtf8(Common::GuidToText(Subject));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // SetUp runs once per test, not once per case, so leftovers of the previous case have to
        // go here.
        g_traced.clear();
        EXPECT_EQ(Walk(c.Make()), c.Rows);
        std::vector<Common::String> expected;
        for (const std::string& path : c.Paths)
            expected.push_back(u"The string '" + Common::FromUtf8(path) + u"' of the object " +
                               key + u" holds the character U+0000; it is stored up to that "
                                     u"character.");
        std::vector<Common::String> messages;
        for (const Traced& traced : g_traced) {
            // Other warnings, such as one for a duplicate item, are passed over so that the
            // comparison covers the cut strings alone.
            if (traced.Message.find(u"U+0000") == Common::String::npos)
                continue;
            EXPECT_EQ(traced.Level, 3);
            messages.push_back(traced.Message);
        }
        EXPECT_EQ(messages, expected);
    }
}

// The names must be checked before the first row goes out. In the third case "a" comes ahead of
// "z.y" and is valid, yet its row must not appear, so a processor is not left with half an object.
TEST_F(GenerationTest, UnitsThatCannotBeWalkedAreRefusedBeforeAnyTuple) {
    struct Case {
        const char* Name;
        std::function<UnitPtr()> Make;
        // Names the unit that holds the empty name, in the escaped form used for predicates: a bad
        // name inside "z.y" is reported as .z&dot;y, and one at the root as an empty path.
        std::u16string Path;
    };
    const std::vector<Case> cases = {
        {"empty property name at the root",
         [] { return Comp({{"a", F().CreateInt32(1)}, {"", F().CreateInt32(2)}}); }, u""},
        {"empty trait name below",
         [] { return Comp({{"a", Comp({{"b", With(F().CreateInt32(1), "", F().CreateNil())}})}}); },
         u".a.b"},
        {"empty name in a nested composite",
         [] { return Comp({{"a", F().CreateInt32(1)}, {"z.y", Comp({{"", F().CreateNil()}})}}); },
         u".z&dot;y"},
    };
    for (const Case& c : cases) {
        RowRecorder recorder(Dictionary);
        try {
            Por::Flat::VisitHeadPredicate(Por::ConstUnit(Por::Unit(c.Make())), Subject, recorder,
                                          Dictionary);
            ADD_FAILURE() << c.Name << ": no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x00FC003Cu) << c.Name;
            EXPECT_EQ(error.GetMessage(), u"DML: An empty property or trait name cannot be stored.");
            EXPECT_EQ(Common::String(error.GetInfo()->Ops->GetText16Parameter(error.GetInfo(),
                                                                                "path")),
                      c.Path)
                << c.Name;
        }
        EXPECT_TRUE(recorder.Rows.empty()) << c.Name;
        EXPECT_EQ(recorder.Finishes, 0);
    }
    // Names inside blobs (items of plain arrays, trait units) keep their own form.
    EXPECT_EQ(Walk(Comp({{"a", Arr(Comp({{"", F().CreateNil()}}))}})).size(), 1u);

    // A handle that resolves to nothing.
    RowRecorder recorder(Dictionary);
    // An empty handle is refused under a different code than a bad name, so callers can tell the
    // two apart.
    try {
        Por::Flat::VisitHeadPredicate(Por::ConstUnit(), Subject, recorder, Dictionary);
        ADD_FAILURE() << "no error for an empty handle";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00FA000Bu);
        EXPECT_EQ(error.GetMessage(), u"POR: Null units are forbidden.");
    }
}

}  // namespace

// Two objects the comparison takes as stored alike must give the same tuples (as a set: a
// store keeps no order among the items of a searchable array); pairs it refuses are left to a
// comparison of their tuples, so only the first answer must never be wrong.
TEST_F(GenerationTest, ObjectsComparedAsStoredAreAlikeOnlyWhenTheirTuplesAre) {
    const auto i32 = [](int32_t v) { return F().CreateInt32(v); };
    // Holds two builders and the answer expected for them. Builders are needed because each object
    // is made twice, once for the comparison and once for the walk.
    struct Case {
        const char* Name;
        std::function<UnitPtr()> Left;
        std::function<UnitPtr()> Right;
        bool Alike;
    };
    const std::vector<Case> cases = {
        {"searchable items in another order",
         [&] { return Comp({{"T", Searchable(Arr(Str(u"b"), Str(u"a"), Str(u"c")))}}); },
         [&] { return Comp({{"T", Searchable(Arr(Str(u"a"), Str(u"c"), Str(u"b")))}}); }, true},
        {"nested searchable items in another order, other properties equal",
         [&] {
             return Comp({{"N", Comp({{"T", Searchable(Arr(i32(2), i32(1)))}, {"x", i32(5)}})},
                          {"s", Str(u"v")}});
         },
         [&] {
             return Comp({{"s", Str(u"v")},
                          {"N", Comp({{"x", i32(5)}, {"T", Searchable(Arr(i32(1), i32(2)))}})}});
         },
         true},
        {"a duplicate searchable item",
         [&] { return Comp({{"T", Searchable(Arr(i32(1), i32(2), i32(1)))}}); },
         [&] { return Comp({{"T", Searchable(Arr(i32(2), i32(1)))}}); }, true},
        {"plain array in another order",
         [&] { return Comp({{"A", Arr(i32(1), i32(2))}}); },
         [&] { return Comp({{"A", Arr(i32(2), i32(1))}}); }, false},
        {"searchable array of composites in another order (stored whole)",
         [&] {
             // Composite items force the array into one blob, whose bytes follow the item order,
             // so here the order counts although the array is searchable.
             return Comp({{"A", Searchable(Arr(Comp({{"x", i32(1)}}), Comp({{"x", i32(2)}})))}});
         },
         [&] {
             return Comp({{"A", Searchable(Arr(Comp({{"x", i32(2)}}), Comp({{"x", i32(1)}})))}});
         },
         false},
        {"a searchable item differs",
         [&] { return Comp({{"T", Searchable(Arr(i32(1), i32(2)))}}); },
         [&] { return Comp({{"T", Searchable(Arr(i32(1), i32(3)))}}); }, false},
        {"an item of another kind",
         [&] { return Comp({{"T", Searchable(Arr(i32(1), Str(u"2")))}}); },
         [&] { return Comp({{"T", Searchable(Arr(Str(u"2"), F().CreateInt64(1)))}}); }, false},
        {"an array made searchable",
         [&] { return Comp({{"T", Arr(i32(1), i32(2))}}); },
         [&] { return Comp({{"T", Searchable(Arr(i32(1), i32(2)))}}); }, false},
        {"a property more",
         [&] { return Comp({{"a", i32(1)}}); },
         [&] { return Comp({{"a", i32(1)}, {"b", Str(u"")}}); }, false},
        {"a trait differs",
         [&] { return Comp({{"a", With(i32(1), "Is", Str(u"x"))}}); },
         [&] { return Comp({{"a", With(i32(1), "Is", Str(u"y"))}}); }, false},
    };
    // Brings rows into a form that compares as a set. The subject is left out of the sort key
    // because Walk gives the same one to both sides.
    const auto sorted = [](std::vector<Row> rows) {
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            return std::tie(a.Predicate, a.Code, a.Value) < std::tie(b.Predicate, b.Code, b.Value);
        });
        // std::unique removes adjacent repeats only, so it depends on the sort above.
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        return rows;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Por::Unit left(c.Left());
        const Por::Unit right(c.Right());
        EXPECT_EQ(Por::Flat::SameStoredUnits(*left.ShareUnit(), *right.ShareUnit()), c.Alike);
        // The answer must not depend on which object comes first, for example when just one side
        // has the extra property or the duplicate item.
        EXPECT_EQ(Por::Flat::SameStoredUnits(*right.ShareUnit(), *left.ShareUnit()), c.Alike);
        if (c.Alike) {
            // Confirms a positive answer against the real rows, from freshly built units because
            // Walk consumes them.
            EXPECT_EQ(sorted(Walk(c.Left())), sorted(Walk(c.Right())));
        }
    }
}

/*
 * Reads recorded tuple rows back into units with a traveller and checks the units or the error
 * that result. The fixture flattens units to rows, the tests reorder, damage or invent rows, and
 * Replay feeds them to the traveller, which hands a finished unit to a collector when the subject
 * changes or at Finish. Rows of one subject therefore have to stand together; a subject that comes
 * back later starts a new unit. After an error the producer calls DiscardSubject and may go on
 * with the same traveller.
 */
#include "dml/tuples/tuple_traveller.h"

#include "support/assertion_guard.h"
#include "common/error_text.h"
#include "dml/tuples/tuple_generation.h"
#include "por/unit/unit_blob.h"
#include "por/unit/unit_copy.h"
#include "tuple_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace TupleStreams;

// Installed in place of the warning tracer, so the damaged streams replayed here raise no output
// of their own through it.
void IgnoreWarnings(int32_t, const Common::Error&) {}

// Holds the dictionary that flattening and reading share, and swaps the warning tracer for the
// length of each test.
class TravellerTest : public ::testing::Test {
protected:
    // The setter returns the tracer it replaces. It is kept so that TearDown can put it back,
    // since other tests in the same process may rely on it.
    void SetUp() override { Previous = Por::Flat::Detail::SetWarningTracerForTesting(&IgnoreWarnings); }
    void TearDown() override { Por::Flat::Detail::SetWarningTracerForTesting(Previous); }

    // Flattens a unit into rows. The recorder's stop position is left at 0, which its row count
    // cannot equal after a row has been added, so it does not end the visit early.
    std::vector<Row> Rows(const Por::View::Unit& unit, const Common::Guid& subject) {
        RowRecorder recorder(Dictionary);
        Por::Flat::VisitHeadPredicate(Por::ConstUnit(unit), subject, recorder, Dictionary);
        return recorder.Rows;
    }
    // Replays the rows through a new traveller and returns the printed units. Replay ends with
    // Finish, which is what delivers the last unit, as no change of subject follows it. The
    // collector is declared first so that it outlives the traveller holding a pointer to it.
    std::vector<std::string> Travel(const std::vector<Row>& rows) {
        UnitCollector collector;
        const auto traveller = Por::Flat::CreateTraveller(&collector, &Dictionary);
        Replay(rows, *traveller);
        return collector.Dumps();
    }

    // Renders the predicates on the way out and serves the traveller on the way back, so one
    // test's streams go through a single dictionary.
    Por::Flat::PredicateDictionary Dictionary;
    Por::Flat::Detail::WarningTracer Previous = nullptr;
};

Common::Guid Zero() { return Common::Guid{}; }

// Pairs of units: the one to flatten and the one to expect back, kept at the same index in two
// vectors.
struct Corpus {
    std::vector<UnitPtr> Objects;
    std::vector<UnitPtr> Expected;  // what comes back: equal but for dropped duplicate items

    // Without an explicit expectation, a copy of the object is expected.
    void Add(UnitPtr object, UnitPtr expected = nullptr) {
        // The copy has to be made before the next line moves the object away.
        Expected.push_back(expected ? std::move(expected) : Por::Util::CopyUnit(*object, F()));
        Objects.push_back(std::move(object));
    }
};

// Builds the units for the round trip; the random test also takes its blobs from them. The first
// one is replayed under the all-zero subject, so the order of the Add calls matters.
Corpus MakeCorpus() {
    Common::Guid guid{};
    guid.Data1 = 0xDEADBEEF;
    guid.Data4[3] = 7;
    // An error with a code and a text, next to the default-constructed one used for "ok", so both
    // forms are stored and read back.
    const Common::Error failure =
        Common::MakeTraceLevelError(0x00FA0001, u"broken", 1, COMMON_LINE_TAG);
    Corpus corpus;
    // All 17 kinds, with traits on traits and arrays inside trait units.
    corpus.Add(With(
        Comp({{"nil", F().CreateNil()},
              {"bool", F().CreateBool(true)},
              {"u8", F().CreateUInt8(200)},
              {"i8", F().CreateInt8(-100)},
              {"u16", F().CreateUInt16(60000)},
              {"i16", F().CreateInt16(-30000)},
              {"u32", With(F().CreateUInt32(4000000000u), "Unit", Str(u"ms"))},
              {"i32", F().CreateInt32(-2000000000)},
              {"u64", F().CreateUInt64(UINT64_MAX)},
              {"i64", F().CreateInt64(INT64_MIN)},
              {"dbl", F().CreateDouble(0.1 + 0.2)},
              {"tiny", F().CreateDouble(5e-324)},
              {"big", F().CreateDouble(DBL_MAX)},
              {"blob", F().CreateBlob({0, 1, 2, 0xFF})},
              {"guid", F().CreateGuid(guid)},
              {"str", Str(u"h\u00E9llo \u20AC")},
              {"empty", Str(u"")},
              {"ok", F().CreateError(Common::Error())},
              {"err", F().CreateError(failure)},
              {"list", With(Arr(With(F().CreateInt32(1), "Item", F().CreateNil()), Comp({})),
                            "Kind", Str(u"plain"))},
              {"nested", With(Comp({{"inner", Comp({{"leaf", Str(u"x")}})},
                                    {"none", Comp({})}}),
                              "Deep", With(Comp({{"p", F().CreateInt32(1)}}), "On", Str(u"t")))},
              {"odd.name^x", With(F().CreateNil(), "trait.with^sep", Arr(Str(u"v")))}}),
        "Is", Str(u"Everything")));
    // Searchable arrays, empty ones, two "Is" traits, the worked object with a duplicate.
    corpus.Add(With(With(Comp({{"tags", Searchable(Arr(Str(u"b"), Str(u"a"), F().CreateInt32(5),
                                                      F().CreateUInt32(5), F().CreateNil()))},
                               {"slots", Searchable(Arr())},
                               {"plain", Arr()},
                               {"marked", With(Searchable(Arr(F().CreateDouble(1.5))), "Note",
                                               Str(u"n"))},
                               {"box", With(Comp({}), "Empty", F().CreateBool(false))}}),
                         "Is", Str(u"First")),
                    "Is", Str(u"Second")));
    // The second "a" is a duplicate item of a searchable array and is lost on the way, so the
    // expected unit is given separately with two items instead of three.
    corpus.Add(Comp({{"Tags", Searchable(Arr(Str(u"a"), Str(u"b"), Str(u"a")))}}),
               Comp({{"Tags", Searchable(Arr(Str(u"a"), Str(u"b")))}}));
    // Roots that are not composites with properties.
    corpus.Add(With(With(F().CreateInt64(-1), "Is", Str(u"Scalar")), "Flag", F().CreateNil()));
    // An empty composite as root, first with a trait and then without one. Neither has a property
    // to make a row from, yet both must come back as units.
    corpus.Add(With(Comp({}), "Is", Str(u"Empty")));
    corpus.Add(Comp({}));
    // Searchable items that are not scalars: a composite, an array and an empty composite.
    corpus.Add(Comp({{"rows", Searchable(Arr(Comp({{"x", F().CreateInt32(1)}}),
                                             Arr(F().CreateInt32(2)), Comp({})))}}));
    return corpus;
}

// The rows of one subject reordered as the stores deliver them.
std::vector<Row> ByPredicateText(std::vector<Row> rows) {
    // A stable sort keeps rows with the same predicate in the order they were generated, which
    // holds array items and repeated traits such as the two "Is" values in place. By text the
    // empty predicate comes first, and ".a" comes before ".a^T" because it is its prefix.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.Predicate < b.Predicate; });
    return rows;
}

// Predicate ids as a store hands them out: "^Is" first, the others on first use, the empty
// predicate after all of them.
std::vector<Row> ByPredicateId(std::vector<Row> rows, std::map<std::string, int>& ids) {
    // An id is the map's size plus one, taken before the insertion: with "^Is" at 1 the next new
    // predicate gets 2. emplace leaves known predicates alone, so a second call with the same rows
    // changes no id.
    for (const Row& row : rows)
        if (!row.Predicate.empty())
            ids.emplace(row.Predicate, static_cast<int>(ids.size()) + 1);
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        // The empty predicate has no entry in the map; 1 << 30 puts it behind the ids in use.
        // Looking up the others with at() cannot fail, as the loop above has added them.
        const int left = a.Predicate.empty() ? 1 << 30 : ids.at(a.Predicate);
        const int right = b.Predicate.empty() ? 1 << 30 : ids.at(b.Predicate);
        return left < right;
    });
    return rows;
}

// Each corpus unit is flattened and replayed in three row orders: as generated, by predicate text
// and by predicate id. The orders change rows within a subject, while the subjects themselves stay
// in sequence.
TEST_F(TravellerTest, UnitsComeBackEqualWhateverTheRowOrder) {
    const Corpus corpus = MakeCorpus();
    std::vector<std::string> expected;
    std::vector<std::vector<Row>> generated;
    for (size_t i = 0; i < corpus.Objects.size(); ++i) {
        // The first subject is the all-zero GUID: it must not merge with the next one.
        const Common::Guid subject = i == 0 ? Zero() : MakeSubject(static_cast<uint32_t>(i));
        generated.push_back(Rows(*corpus.Objects[i], subject));
        expected.push_back(Dump(*corpus.Expected[i]));
    }
    // Seeded so that "^Is" sorts first, ahead of the rows for the properties.
    std::map<std::string, int> ids{{"^Is", 1}};
    std::vector<Row> inGeneration, byText, byId;
    for (const std::vector<Row>& rows : generated) {
        inGeneration.insert(inGeneration.end(), rows.begin(), rows.end());
        const std::vector<Row> text = ByPredicateText(rows);
        byText.insert(byText.end(), text.begin(), text.end());
    }
    // Ids are given out over the whole store before any subject is read back.
    for (const std::vector<Row>& rows : generated)
        ByPredicateId(rows, ids);
    // A second pass, because ids handed out for later subjects must be in place already. The first
    // pass ran just to fill the map, and its sorted rows were dropped.
    for (const std::vector<Row>& rows : generated) {
        const std::vector<Row> id = ByPredicateId(rows, ids);
        byId.insert(byId.end(), id.begin(), id.end());
    }
    EXPECT_EQ(Travel(inGeneration), expected);
    EXPECT_EQ(Travel(byText), expected);
    EXPECT_EQ(Travel(byId), expected);

    // The units are really equal, not only alike in print.
    UnitCollector collector;
    // Collects the units themselves, since Travel returns nothing but their printed form. One row
    // order is enough here.
    const auto traveller = Por::Flat::CreateTraveller(&collector, &Dictionary);
    Replay(byId, *traveller);
    // An ASSERT, because the loop below uses the same index for both vectors.
    ASSERT_EQ(collector.Units.size(), corpus.Expected.size());
    for (size_t i = 0; i < corpus.Expected.size(); ++i)
        EXPECT_TRUE(collector.Units[i].IsEqual(Por::ConstUnit(*corpus.Expected[i]))) << i;
}

// One stream and its outcome: either the dumps of the units it builds or the start of an error
// message. When Error is set, Units is not looked at.
struct StreamCase {
    const char* Name;
    std::vector<Row> Rows;
    std::vector<std::string> Units;  // dumps of the expected units
    std::string Error;               // the start of the expected error message, if any
};

// Spells out rows by hand to fix what the traveller does with single codes, odd orders and damaged
// data. In the rows 7 carries a 32-bit integer, 13 a string, 0 a nil, 25 an item of a searchable
// array, 33 an empty searchable array and 16 an empty composite as root.
TEST_F(TravellerTest, StreamsBuildTheUnitsTheirRowsDescribe) {
    const Common::Guid a = MakeSubject(10), b = MakeSubject(11);
    auto dump = [](UnitPtr unit) { return Dump(*unit); };
    // A kept error and the same cut short, within its first record and after it.
    uint32_t size = 0;
    // SerializeError fills in size, which the cases below need both for the full bytes and for the
    // cut ones. The added POSIX error gives the stored form a second record, so a cut can fall
    // into either.
    const std::unique_ptr<uint8_t[]> packed(Common::SerializeError(
        Common::Error(0x00FA0001, u"Generated failure.", COMMON_LINE_TAG)
            .AddPosixError(2, COMMON_LINE_TAG),
        size));
    // Built with an explicit length, because the bytes are binary and may contain zeros.
    const std::string error(reinterpret_cast<const char*>(packed.get()), size);
    // Rows take MakeSubject(1) unless another subject is named. In "composite entered again" the
    // rows .a.x, .b and .a.y still give one composite "a" with x and y. Two different values for
    // one property are refused, but a repeat of the same value is accepted. With subjects A, B, A
    // three units come out, the last holding only the later row of A.
    const std::vector<StreamCase> cases = {
        {"a kept error", {Tup(".e", 14, error)},
         {dump(Comp({{"e", F().CreateError(Common::DeserializeStoredError(packed.get(), size))}}))},
         ""},
        {"an error cut in its first record", {Tup(".e", 14, error.substr(0, 30))}, {},
         "POR: Unit object '' is corrupted"},
        {"an error cut in its last record", {Tup(".e", 14, error.substr(0, size - 3))}, {},
         "POR: Unit object '' is corrupted"},
        {"no tuple", {}, {}, ""},
        {"head marker", {Tup("", 16)}, {dump(Comp({}))}, ""},
        {"trait before value", {Tup(".a^T", 13, "t"), Tup(".a", 7, "5")},
         {dump(Comp({{"a", With(F().CreateInt32(5), "T", Str(u"t"))}}))}, ""},
        // A property holds one value: a second one (another program moved a tuple onto the
        // subject) refuses the subject, naming the property, rather than losing either.
        {"two values of one property", {Tup(".a", 7, "1"), Tup(".a", 7, "2")}, {},
         "The object holds more than one stored value of '.a'; the object is damaged."},
        {"two values of one property apart",
         {Tup(".n.a", 13, "Host-5"), Tup(".b", 7, "2"), Tup(".n.a^T", 0), Tup(".n.a", 13, "Job-6")},
         {}, "The object holds more than one stored value of '.n.a'; the object is damaged."},
        {"the same value twice", {Tup(".a", 7, "1"), Tup(".b", 7, "2"), Tup(".a", 7, "1")},
         {dump(Comp({{"a", F().CreateInt32(1)}, {"b", F().CreateInt32(2)}}))}, ""},
        {"different kinds", {Tup(".a", 7, "1"), Tup(".a", 13, "x")}, {},
         "Invalid tuple set for Unit generation"},
        {"composite entered again", {Tup(".a.x", 7, "1"), Tup(".b", 7, "2"), Tup(".a.y", 7, "3")},
         {dump(Comp({{"a", Comp({{"x", F().CreateInt32(1)}, {"y", F().CreateInt32(3)}})},
                     {"b", F().CreateInt32(2)}}))},
         ""},
        {"items resumed replace the first array, keeping its traits",
         {Tup(".t", 25, "1"), Tup(".t^Note", 13, "n"), Tup(".u", 0), Tup(".t", 25, "2")},
         {dump(Comp({{"t", With(Searchable(Arr(F().CreateInt32(2))), "Note", Str(u"n"))},
                     {"u", F().CreateNil()}}))},
         ""},
        {"item for a scalar", {Tup(".a", 7, "1"), Tup(".a", 25, "2")}, {},
         "Array unit is expected! Actual unit: '"},
        {"empty array marker", {Tup(".a", 33)}, {dump(Comp({{"a", Searchable(Arr())}}))}, ""},
        {"empty array marker as an item", {Tup(".a", 25, "1"), Tup(".a", 33)},
         {dump(Comp({{"a", Searchable(Arr(F().CreateInt32(1), Arr()))}}))}, ""},
        {"subjects A, B, A",
         {Tup(".x", 7, "1", a), Tup(".x", 7, "2", b), Tup(".y", 7, "3", a)},
         {dump(Comp({{"x", F().CreateInt32(1)}})), dump(Comp({{"x", F().CreateInt32(2)}})),
          dump(Comp({{"y", F().CreateInt32(3)}}))},
         ""},
        {"subject zero, then another",
         {Tup(".x", 7, "1", Zero()), Tup(".y", 7, "2", a)},
         {dump(Comp({{"x", F().CreateInt32(1)}})), dump(Comp({{"y", F().CreateInt32(2)}}))}, ""},
        {"head value after the root's traits and a deeper level",
         {Tup("^Is", 13, "R"), Tup(".a^T", 0), Tup("", 9, "-1")}, {}, "Invalid tuple set"},
        {"head value after the root's traits",
         {Tup("^Is", 13, "R"), Tup("^Is", 13, "S"), Tup("", 9, "-1")},
         {dump(With(With(F().CreateInt64(-1), "Is", Str(u"R")), "Is", Str(u"S")))}, ""},
        {"head marker after properties",
         {Tup(".a", 7, "1"), Tup("^Is", 13, "R"), Tup("", 16)},
         {dump(With(Comp({{"a", F().CreateInt32(1)}}), "Is", Str(u"R")))}, ""},
        {"empty blob under a blob code", {Tup(".a", 15)}, {}, "POR: Unit object '' is corrupted"},
        // A value type no reader knows refuses its subject, naming the property and the type,
        // without an assertion report: it is the stored data's fault.
        {"unknown value type after a known one",
         {Tup(".a", 7, "1"), Tup(".b.c", 99, "x")}, {},
         "The stored value of '.b.c' has the unknown value type 99; the object is damaged."},
        {"value type one past the last", {Tup(".b", 34, "x")}, {},
         "The stored value of '.b' has the unknown value type 34;"},
        {"negative value type", {Tup(".a^T", -1)}, {},
         "The stored value of '.a^T' has the unknown value type -1;"},
        {"no value type (a NULL column)", {Tup(".d", 255)}, {},
         "The stored value of '.d' has the unknown value type (none);"},
        {"unknown value type of the head", {Tup("", 40)}, {},
         "The stored value of 'the object itself' has the unknown value type 40;"},
    };
    for (const StreamCase& c : cases) {
        UnitCollector collector;
        // A new traveller for each case, so an error in one leaves no state behind for the next.
        const auto traveller = Por::Flat::CreateTraveller(&collector, &Dictionary);
        std::string error;
        try {
            // The error may come from a row or from the Finish at the end of Replay; the cases do
            // not tell the two apart.
            Replay(c.Rows, *traveller);
        } catch (const Common::Error& e) {
            error = Common::ToUtf8(e.GetMessage());
            // Compares the upper 16 bits alone: the refusal must belong to the 0x00FA group,
            // whichever code within it is used.
            EXPECT_EQ(e.GetCode() & 0xFFFF0000u, 0x00FA0000u) << c.Name;
        }
        // Compares just the start of the message. For a case without an expected error this
        // compares two empty strings, so the next check is the one that catches an unexpected
        // error.
        EXPECT_EQ(error.substr(0, c.Error.size()), c.Error) << c.Name << ": " << error;
        EXPECT_EQ(error.empty(), c.Error.empty()) << c.Name << ": " << error;
        if (c.Error.empty()) {
            EXPECT_EQ(collector.Dumps(), c.Units) << c.Name;
        }
    }
}

// Follows DiscardSubject through three situations: in the middle of a subject, before its first
// row and after a failed row. A last part covers an error that shows up late.
TEST_F(TravellerTest, ADiscardedSubjectIsWithheldUntilTheSubjectChanges) {
    const Common::Guid a = MakeSubject(1), b = MakeSubject(2), c = MakeSubject(3);
    UnitCollector collector;
    const auto traveller = Por::Flat::CreateTraveller(&collector, &Dictionary);
    // The false keeps Replay from calling Finish, so the traveller is left inside subject b. The
    // unit of a has been handed over by then, because b's row changed the subject.
    Replay({Tup(".x", 7, "1", a), Tup(".x", 7, "2", b)}, *traveller, false);
    // Drops what b has collected so far and also ignores its next row, .y, until c takes over.
    traveller->DiscardSubject(b);
    Replay({Tup(".y", 7, "3", b), Tup(".x", 7, "4", c)}, *traveller, false);
    // A subject discarded before its first row: the current unit is handed over first.
    traveller->DiscardSubject(a);
    // This row belongs to the subject just discarded, so it builds nothing. The collector ends up
    // with x = 1 from the first a and x = 4 from c.
    Replay({Tup(".x", 7, "5", a)}, *traveller, false);
    traveller->Finish();
    EXPECT_EQ(collector.Dumps(), (std::vector<std::string>{Dump(*Comp({{"x", F().CreateInt32(1)}})),
                                                           Dump(*Comp({{"x", F().CreateInt32(4)}}))}));

    // After a failed row the producer discards the subject and the traveller goes on.
    UnitCollector after;
    const auto second = Por::Flat::CreateTraveller(&after, &Dictionary);
    // The second row gives .x a string after an integer, which is refused. The traveller still
    // stands on subject a at that point.
    EXPECT_THROW(Replay({Tup(".x", 7, "1", a), Tup(".x", 13, "s", a)}, *second, false), Common::Error);
    second->DiscardSubject(a);
    // The row for a is ignored after the discard, and b builds its unit as usual. This Replay does
    // call Finish, which delivers it.
    Replay({Tup(".y", 7, "1", a), Tup(".z", 7, "2", b)}, *second);
    EXPECT_EQ(after.Dumps(), std::vector<std::string>{Dump(*Comp({{"z", F().CreateInt32(2)}}))});

    // A unit that fails only when it is finished (a property under a scalar) fails with the
    // tuple that changes the subject; the new subject's later tuples build its unit.
    UnitCollector third;
    const auto traveller3 = Por::Flat::CreateTraveller(&third, &Dictionary);
    // None of these rows fails when it is read, although .a.x puts a property under the integer
    // .a. The row for .b in between takes the traveller out of .a before it comes back.
    Replay({Tup(".a", 7, "1", a), Tup(".b", 0, {}, a), Tup(".a.x", 7, "2", a)}, *traveller3, false);
    // The first row of b makes the traveller finish a, and that is where the error surfaces. The
    // row itself is lost, so the unit expected below has z but no y.
    EXPECT_THROW(Replay({Tup(".y", 7, "3", b)}, *traveller3, false), Common::Error);
    Replay({Tup(".z", 7, "4", b)}, *traveller3);
    EXPECT_EQ(third.Dumps(), std::vector<std::string>{Dump(*Comp({{"z", F().CreateInt32(4)}}))});
}

// Two stored names that are not UTF-8 would both become U+FFFD: the subject is refused as
// damaged (the producer then discards it) and the next subject still arrives; names in UTF-8,
// a lone surrogate's three-byte form included, pass.
TEST_F(TravellerTest, NamesThatAreNotUtf8RefuseTheirSubject) {
    const Common::Guid a = MakeSubject(1), b = MakeSubject(2);
    struct Case {
        const char* Name;
        std::vector<Row> Rows;
    };
    // The byte FF occurs nowhere in UTF-8, C3 opens a two-byte form that is cut off here, and C0
    // AE is a dot written in two bytes where one is enough.
    const std::vector<Case> refused = {
        {"two property names", {Tup(".x\xFF", 7, "1", a), Tup(".x\xFE", 7, "2", a)}},
        {"trait name", {Tup(".x", 7, "1", a), Tup(".x^t\xC3", 7, "2", a)}},
        {"over-long form", {Tup(".\xC0\xAE", 7, "1", a)}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.Name);
        UnitCollector collector;
        const auto traveller = Por::Flat::CreateTraveller(&collector, &Dictionary);
        // Starts as "no error", so a stream that is wrongly accepted fails the check below with a
        // readable message.
        std::string message = "no error";
        try {
            Replay(c.Rows, *traveller, false);
        } catch (const Common::Error& error) {
            message = Common::ToUtf8(error.GetMessage());
        }
        EXPECT_NE(message.find("is not valid UTF-8; the object is damaged."), std::string::npos)
            << message;
        // The producer's part after a refusal. The following row for b then shows that the
        // traveller can go on, and its unit must be the only one delivered.
        traveller->DiscardSubject(a);
        Replay({Tup(".z", 7, "3", b)}, *traveller);
        EXPECT_EQ(collector.Dumps(), std::vector<std::string>{Dump(*Comp({{"z", F().CreateInt32(3)}}))});
    }
    // C3 A9 is an ordinary two-byte character, and ED A0 80 is the three-byte form of the
    // surrogate U+D800. Both names must come back unchanged.
    EXPECT_EQ(Travel({Tup(".\xC3\xA9", 7, "1"), Tup(".\xED\xA0\x80", 7, "2")}),
              std::vector<std::string>{Dump(*Comp({{"\xC3\xA9", F().CreateInt32(1)},
                                                   {"\xED\xA0\x80", F().CreateInt32(2)}}))});
}

// Rows from a foreign database: any code, any bytes, damaged blobs, odd predicate texts. The
// traveller may refuse them only with Common::Error.
TEST_F(TravellerTest, RandomStreamsMeetOnlyCommonErrors) {
    TestSupport::ExpectAssertions();
    // A fixed seed makes a failing run repeatable with the same build.
    std::mt19937 random(20261212);
    std::vector<std::string> blobs;
    // The loop refers to a member of a temporary Corpus, and the language keeps the whole
    // temporary alive until the loop ends.
    for (const UnitPtr& object : MakeCorpus().Objects) {
        std::vector<uint8_t> bytes;
        Por::Util::WriteUnitBlob(*object, bytes);
        blobs.emplace_back(bytes.begin(), bytes.end());
    }
    const std::vector<std::string> names = {"a", "b", "Is", "", "x&dot;y", "Searchable"};
    // Returns a number from 0 to n - 1. The argument must not be 0, as the remainder would then be
    // undefined.
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    // Joins up to three steps, each starting with "^" about one time in three and with "."
    // otherwise. The names include an empty one, so texts such as "..a" arise; a lone separator is
    // turned into the empty predicate of the head.
    auto predicate = [&] {
        std::string text;
        for (size_t n = pick(4); n > 0; --n)
            text += std::string(pick(3) == 0 ? "^" : ".") + names[pick(names.size())];
        return text == "." || text == "^" ? std::string() : text;
    };
    auto value = [&](int code) {
        std::string bytes;
        // Codes 15 and 17 get a real unit blob about three times out of four; random bytes would
        // hardly get past the start of a blob. The blob is cut, changed in one byte or left whole.
        if ((code == 15 || code == 17) && pick(4) != 0) {
            bytes = blobs[pick(blobs.size())];
            switch (pick(3)) {
            // The + 1 lets the full length be drawn too, so the result ranges from an empty blob
            // to an uncut one.
            case 0: bytes.resize(pick(bytes.size() + 1)); break;
            case 1: bytes[pick(bytes.size())] = static_cast<char>(random()); break;
            default: break;
            }
            return bytes;
        }
        // Up to 11 bytes, about half of them digits, so that some values parse as numbers and
        // others do not.
        for (size_t n = pick(12); n > 0; --n)
            bytes += pick(2) ? static_cast<char>('0' + pick(10)) : static_cast<char>(random());
        return bytes;
    };
    size_t errors = 0, units = 0;
    // 1500 streams of 25 rows each, 37500 rows in all, each stream with its own traveller.
    for (int stream = 0; stream < 1500; ++stream) {
        UnitCollector collector;
        const auto traveller = Por::Flat::CreateTraveller(&collector, &Dictionary);
        for (int i = 0; i < 25; ++i) {
            // With just three subjects, neighbouring rows often share one, so units gather several
            // rows and subjects also come back after others.
            const Common::Guid subject = MakeSubject(static_cast<uint32_t>(pick(3)));
            // Codes run from 0 to 40, which includes unknown ones such as 34 and 40.
            const int code = static_cast<int>(pick(41));
            // Braced initialisers are evaluated from left to right, so the predicate is drawn
            // before the value.
            const Row row{subject, predicate(), code, value(code), true};
            // Rows are replayed one at a time so that an error costs one row and the stream goes
            // on.
            try {
                Replay({row}, *traveller, false);
            } catch (const Common::Error&) {
                ++errors;
                // Does what a producer does after a failure. The error may stem from finishing the
                // previous subject, as shown above, but it is the current row's subject that gets
                // discarded.
                traveller->DiscardSubject(subject);
            } catch (const std::exception& e) {
                // Comes after the handler for Common::Error, so what arrives here is another kind
                // of exception and fails the test.
                ADD_FAILURE() << e.what() << " at " << row;
            } catch (...) {
                ADD_FAILURE() << "unknown at " << row;
            }
        }
        try {
            // Finishing the last unit can fail as well, and no row is left to follow, so the error
            // is simply counted.
            traveller->Finish();
        } catch (const Common::Error&) {
            ++errors;
        }
        units += collector.Units.size();
    }
    // Guards against an empty success: the streams must have produced refusals as well as finished
    // units.
    EXPECT_GT(errors, 0u);
    EXPECT_GT(units, 0u);
}

}  // namespace

/*
 * Checks BuildTuplesDiff first on hand-written rows, comparing the exact calls, and then on two
 * versions of a unit, where applying the calls to the old rows must give the new ones.
 * RowCollection plays back rows as a store would and DiffRecorder writes each call as text. Tuples
 * name their predicates through a PredicateDictionary, so the collections, the diff and the
 * readers of one run have to share the same dictionary.
 */
#include "dml/tuples/tuple_diff.h"

#include "dml/tuples/tuple_generation.h"
#include "support/assertion_guard.h"
#include "tuple_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace TupleStreams;

// A collection over rows, as a store would read them back.
class RowCollection final : public Por::Flat::TupleCollection {
public:
    explicit RowCollection(std::vector<Row> rows) : Rows(std::move(rows)) {}
    bool ForEach(Por::Flat::TupleProcessor& processor) const override {
        Replay(Rows, processor, false);
        return false;
    }

private:
    // The collection owns its rows, so it can be replayed repeatedly and does not depend on the
    // case it was made from.
    std::vector<Row> Rows;
};

class DiffRecorder final : public Por::Flat::TupleDiff {
public:
    explicit DiffRecorder(Por::Flat::PredicateDictionary& dictionary) : Dictionary(dictionary) {}
    void Insert(const Por::Flat::Tuple& tuple) override { Record("+", tuple); }
    void Update(const Por::Flat::Tuple& tuple) override { Record("=", tuple); }
    void Delete(const Por::Flat::Tuple& tuple) override { Record("-", tuple); }

    std::vector<std::string> Calls;

private:
    // Builds texts such as "=.a 7 3": the call, the predicate, the code and the value. A tuple
    // without a value part shows - in place of the code, and an empty value is left out, as in
    // "+.a^Searchable 0".
    void Record(const char* kind, const Por::Flat::Tuple& tuple) {
        const Row row = ReadRow(tuple, Dictionary);
        std::string call = std::string(kind) + row.Predicate + " " +
                           (row.Valued ? std::to_string(row.Code) : std::string("-"));
        if (!row.Value.empty())
            call += " " + row.Value;
        // Only rows of a subject other than MakeSubject(1) are marked, which keeps the expected
        // texts of the single-subject cases short.
        if (row.Subject != MakeSubject(1))
            call += " @other";
        Calls.push_back(call);
    }
    Por::Flat::PredicateDictionary& Dictionary;
};

struct DiffCase {
    const char* Name;
    std::vector<Row> Stored;
    std::vector<Row> Current;
    std::vector<std::string> Calls;
    // Set where the stored rows break the rule that a single-valued predicate has one tuple, which
    // the diff reports by an assertion.
    bool Asserts = false;
};

TEST(TupleDiff, ReportsWhatTurnsTheStoredTuplesIntoTheNewOnes) {
    // A plain scalar is matched by predicate alone, so .a going from 7 to 13 is one Update, and so
    // is a change of subject with the value kept. Array items and traits are matched as whole
    // tuples and give an Insert plus a Delete. So does a scalar turning into a searchable array or
    // back, as one tuple cannot be rewritten into several. Inserts and updates follow the order of
    // the current rows; deletes come last, sorted by predicate. When two stored tuples share .a,
    // one is updated and the other deleted.
    const std::vector<DiffCase> cases = {
        {"same tuples", {Tup(".a", 7, "1"), Tup(".t", 31, "x"), Tup("^Is", 13, "A")},
         {Tup(".t", 31, "x"), Tup("^Is", 13, "A"), Tup(".a", 7, "1")}, {}},
        {"nothing stored", {}, {Tup(".b", 7, "2"), Tup(".a", 7, "1")}, {"+.b 7 2", "+.a 7 1"}},
        {"nothing new", {Tup(".b", 7, "2"), Tup("^Is", 13, "A"), Tup(".a", 7, "1")}, {},
         {"-.a 7 1", "-.b 7 2", "-^Is 13 A"}},
        {"a scalar changes", {Tup(".a", 7, "1"), Tup(".b", 7, "2")}, {Tup(".a", 7, "3"), Tup(".b", 7, "2")},
         {"=.a 7 3"}},
        {"a scalar changes its kind", {Tup(".a", 7, "1")}, {Tup(".a", 13, "1")}, {"=.a 13 1"}},
        {"items gained, lost and reordered",
         {Tup(".t", 31, "x"), Tup(".t", 31, "y"), Tup(".t", 31, "z")},
         {Tup(".t", 31, "z"), Tup(".t", 31, "w"), Tup(".t", 31, "x")}, {"+.t 31 w", "-.t 31 y"}},
        {"items only reordered", {Tup(".t", 31, "x"), Tup(".t", 31, "y")},
         {Tup(".t", 31, "y"), Tup(".t", 31, "x")}, {}},
        {"a trait changes", {Tup(".a^T", 7, "1"), Tup(".a", 0)}, {Tup(".a", 0), Tup(".a^T", 7, "2")},
         {"+.a^T 7 2", "-.a^T 7 1"}},
        {"a scalar becomes a searchable array", {Tup(".a", 7, "1")},
         {Tup(".a", 25, "1"), Tup(".a", 25, "2"), Tup(".a^Searchable", 0)},
         {"+.a 25 1", "+.a 25 2", "+.a^Searchable 0", "-.a 7 1"}},
        {"a searchable array becomes a scalar",
         {Tup(".a", 25, "1"), Tup(".a", 25, "2"), Tup(".a^Searchable", 0)}, {Tup(".a", 7, "1")},
         {"+.a 7 1", "-.a 25 1", "-.a 25 2", "-.a^Searchable 0"}},
        {"two stored tuples share a single-valued predicate", {Tup(".a", 7, "1"), Tup(".a", 7, "2")},
         {Tup(".a", 7, "3")}, {"=.a 7 3", "-.a 7 2"}, true},
        {"another subject", {Tup(".a", 7, "1"), Tup(".t", 31, "x")},
         {Tup(".a", 7, "1", MakeSubject(2)), Tup(".t", 31, "x", MakeSubject(2))},
         {"=.a 7 1 @other", "+.t 31 x @other", "-.t 31 x"}},
        {"the root's value changes", {Tup("", 16), Tup("^Is", 13, "A")}, {Tup("", 9, "-1"), Tup("^Is", 13, "A")},
         {"= 9 -1"}},
        {"the root's value stays", {Tup("^Is", 13, "A"), Tup("", 9, "-1")}, {Tup("", 9, "-1"), Tup("^Is", 13, "A")},
         {}},
        {"the root gains properties", {Tup("", 16)}, {Tup(".a", 7, "1")}, {"+.a 7 1", "- 16"}},
    };
    for (const DiffCase& c : cases) {
        if (c.Asserts)
            TestSupport::ExpectAssertions();
        // A new dictionary for each case keeps predicates registered by one case out of the next.
        Por::Flat::PredicateDictionary dictionary;
        DiffRecorder recorder(dictionary);
        // Both collections are temporaries that live until the end of this statement, which is
        // long enough because the diff is complete when the call returns.
        Por::Flat::BuildTuplesDiff(RowCollection(c.Stored), RowCollection(c.Current), recorder,
                                   &dictionary);
        EXPECT_EQ(recorder.Calls, c.Calls) << c.Name;
    }
    // Looked up once after the loop, since a single case sets Asserts.
    EXPECT_NE(TestSupport::AssertionLog().find("std::distance(range.first, range.second) == 1"),
              std::string::npos);
}

// The diff of two unit versions, applied to the stored rows, gives the new version's rows.
TEST(TupleDiff, AppliedToTheStoredRowsItGivesTheNewRows) {
    // Shared by both versions and by all readers below, so that a predicate found in both is
    // recognised as the same one.
    Por::Flat::PredicateDictionary dictionary;
    const Common::Guid subject = MakeSubject(1);
    const UnitPtr before =
        With(Comp({{"name", Str(u"a")},
                   {"size", F().CreateInt32(1)},
                   {"tags", Searchable(Arr(Str(u"x"), Str(u"y")))},
                   {"sub", Comp({{"k", F().CreateBool(true)}})},
                   {"gone", F().CreateNil()}}),
             "Is", Str(u"Before"));
    // Compared with the first version, a scalar changes, size keeps its value but gains a trait,
    // tags swaps y for z and is reordered, the nested k flips beside a new empty l, gone
    // disappears, new appears, and a second Is trait joins the first.
    const UnitPtr after =
        With(With(Comp({{"name", Str(u"b")},
                        {"size", With(F().CreateInt32(1), "Unit", Str(u"kB"))},
                        {"tags", Searchable(Arr(Str(u"z"), Str(u"x")))},
                        {"sub", Comp({{"k", F().CreateBool(false)}, {"l", Comp({})}})},
                        {"new", Arr(F().CreateInt32(1))}}),
                  "Is", Str(u"Before")),
             "Is", Str(u"After"));
    const Por::Flat::HeadPredicate head;
    const Por::ConstUnit oldUnit(*before), newUnit(*after);
    const auto stored = Por::Flat::MakeUnitTupleCollection(oldUnit, subject, head, dictionary);
    const auto current = Por::Flat::MakeUnitTupleCollection(newUnit, subject, head, dictionary);

    // A store's rows as a multiset, changed by the calls.
    class ApplyingDiff final : public Por::Flat::TupleDiff {
    public:
        ApplyingDiff(Por::Flat::PredicateDictionary& dictionary, std::vector<Row> rows)
            : Dictionary(dictionary), Rows(std::move(rows)) {}
        void Insert(const Por::Flat::Tuple& tuple) override {
            Rows.push_back(ReadRow(tuple, Dictionary));
        }
        void Update(const Por::Flat::Tuple& tuple) override {
            const Row row = ReadRow(tuple, Dictionary);
            // Searching by predicate alone is enough, because updates are issued for single-valued
            // predicates, which have one row.
            const auto it = std::find_if(Rows.begin(), Rows.end(), [&](const Row& r) {
                return r.Predicate == row.Predicate;
            });
            // On failure ASSERT_NE returns from this method only; that keeps the end iterator from
            // being written through, while the diff itself carries on.
            ASSERT_NE(it, Rows.end());
            *it = row;
        }
        void Delete(const Por::Flat::Tuple& tuple) override {
            const auto it = std::find(Rows.begin(), Rows.end(), ReadRow(tuple, Dictionary));
            ASSERT_NE(it, Rows.end());
            // Removes a single equal row, not all of them. An equal row that is meant to stay
            // survives, so no repeated insert is needed here.
            Rows.erase(it);
        }
        Por::Flat::PredicateDictionary& Dictionary;
        std::vector<Row> Rows;
    };
    // Takes the rows by value, so the caller's vector keeps its order. The subject is left out of
    // the sort key because both versions were flattened under the same one.
    auto sorted = [](std::vector<Row> rows) {
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            return std::tie(a.Predicate, a.Code, a.Value) < std::tie(b.Predicate, b.Code, b.Value);
        });
        return rows;
    };
    RowRecorder oldRows(dictionary), newRows(dictionary);
    stored->ForEach(oldRows);
    current->ForEach(newRows);
    // Starts from a copy of the old rows, recorded before the diff runs; the calls change only
    // that copy.
    ApplyingDiff applying(dictionary, oldRows.Rows);
    Por::Flat::BuildTuplesDiff(*stored, *current, applying, &dictionary);
    EXPECT_EQ(sorted(applying.Rows), sorted(newRows.Rows));
}

}  // namespace

/*
 * Checks the diff of stored tuples on two levels: the exact calls a DiffBuilder makes on its
 * updater, and the table contents those calls leave behind. The order of use is fixed: stored rows
 * go into the tuples filler, then the current rows into the diff filler, and DeleteRemaining
 * finishes by removing stored rows that found no partner. CallRecorder turns the calls into text
 * for the first test, while RowTable carries them out for the second. There, old and new objects
 * are walked into rows under one common root subject.
 */
#include "dml/tuples/stored_tuple_diff.h"

#include "dml/tuples/subject.h"
#include "support/assertion_guard.h"
#include "v1_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace StoredTupleDiffTest {

using Dml::Tuples::Tuple;
using PorTest::Arr;
using PorTest::Comp;
using PorTest::Str;
using PorTest::U32;
using PorTest::UnitPtr;
using PorTest::WithTrait;
using V1Rows::RowText;

// The arguments follow the order of the row texts: T("S", 3, u".a", u"1", 6) appears in the
// expected calls as S|3|.a|1|6.
Tuple T(const char* subject, int32_t type, const char16_t* predicate, const char16_t* value,
        int32_t valueType) {
    return Tuple{subject, type, predicate, value, valueType};
}

// Keeps the calls in the order they were made, marked + for Insert, = for Update and - for Delete.
// The order is part of what the cases check.
class CallRecorder final : public Dml::Tuples::TupleUpdater {
public:
    void Insert(const Tuple& t) override { Calls.push_back("+" + RowText(t)); }
    void Update(const Tuple& t) override { Calls.push_back("=" + RowText(t)); }
    void Delete(const Tuple& t) override { Calls.push_back("-" + RowText(t)); }
    std::vector<std::string> Calls;
};

struct DiffCase {
    const char* Name;
    std::vector<Tuple> Stored;
    std::vector<Tuple> Current;
    std::vector<std::string> Calls;
    // Text of the assertion the case must raise; null means that none is looked for.
    const char* Assertion = nullptr;
};

TEST(StoredTupleDiff, Cases) {
    // Rows of type 3 are matched by subject and predicate, so a changed value or value type
    // becomes one Update. Rows of the other types are matched as whole rows: a changed one is an
    // Insert plus a Delete, and reordering alone yields no call. Inserts follow the order of the
    // current rows, while deletes are sorted, so S10 comes before S2 and x before b when its index
    // is lower. Two stored rows of one property raise an assertion and still end in one Update,
    // even though the first of them equals the current row.
    const std::vector<DiffCase> cases = {
        {"identical rows",
         {T("S", 3, u".a", u"1", 6), T("S", 2, u"^Is", u"X", 13)},
         {T("S", 3, u".a", u"1", 6), T("S", 2, u"^Is", u"X", 13)},
         {}},
        {"new subject and predicate of every type",
         {T("S", 3, u".a", u"1", 6)},
         {T("S", 3, u".a", u"1", 6), T("S", 3, u".b", u"2", 6), T("S", 2, u"^T", u"t", 13),
          T("S", 1, u"0000000000", u"e", 13), T("S", 4, u"value", u"v", 13)},
         {"+S|3|.b|2|6", "+S|2|^T|t|13", "+S|1|0000000000|e|13", "+S|4|value|v|13"}},
        {"property value changed",
         {T("S", 3, u".a", u"1", 6)},
         {T("S", 3, u".a", u"2", 6)},
         {"=S|3|.a|2|6"}},
        {"property value type changed, value kept",
         {T("S", 3, u".a", u"1", 6), T("S", 3, u".b", u"1", 6)},
         {T("S", 3, u".a", u"1", 7), T("S", 3, u".b", u"1", 6)},
         {"=S|3|.a|1|7"}},
        {"two stored property rows of one predicate",
         {T("S", 3, u".a", u"1", 6), T("S", 3, u".a", u"2", 6)},
         {T("S", 3, u".a", u"1", 6)},
         {"=S|3|.a|1|6"},
         "std::distance(range.first, range.second) == 1"},
        {"trait rows added, removed, reordered",
         {T("S", 2, u"^T", u"a", 13), T("S", 2, u"^T", u"b", 13), T("S", 2, u"^U", u"u", 13)},
         {T("S", 2, u"^T", u"b", 13), T("S", 2, u"^T", u"a", 13), T("S", 2, u"^T", u"c", 13)},
         {"+S|2|^T|c|13", "-S|2|^U|u|13"}},
        {"property turned trait row with the same value",
         {T("S", 3, u".a", u"1", 6)},
         {T("S", 2, u".a", u"1", 6)},
         {"+S|2|.a|1|6", "-S|3|.a|1|6", "+S|2|.a|1|6"}},  // the delete took the new row too
        {"leftovers in byte order of subjects",
         {T("S2", 2, u"^T", u"x", 13), T("S10", 2, u"^T", u"x", 13),
          T("S10", 2, u"^T", u"y", 13)},
         {},
         {"-S10|2|^T|x|13", "-S10|2|^T|y|13", "-S2|2|^T|x|13"}},
        {"element rows of two arrays under one subject",
         {T("G", 1, u"0000000000", u"a", 13), T("G", 1, u"0000000001", u"b", 13),
          T("G", 1, u"0000000000", u"x", 13)},
         {T("G", 1, u"0000000000", u"a", 13), T("G", 1, u"0000000001", u"c", 13),
          T("G", 1, u"0000000000", u"y", 13)},
         {"+G|1|0000000001|c|13", "+G|1|0000000000|y|13", "-G|1|0000000000|x|13",
          "-G|1|0000000001|b|13"}},
        {"own values of elements under one subject",
         {T("G", 4, u"value", u"a", 13), T("G", 4, u"value", u"b", 13)},
         {T("G", 4, u"value", u"b", 13), T("G", 4, u"value", u"c", 13)},
         {"+G|4|value|c|13", "-G|4|value|a|13"}},
        {"a deleted row equal to a kept one is inserted again",
         {T("G", 2, u"^T", u"1", 6), T("G", 2, u"^T", u"1", 6), T("G", 2, u"^U", u"u", 13)},
         {T("G", 2, u"^T", u"1", 6), T("G", 2, u"^T", u"2", 6)},
         {"+G|2|^T|2|6", "-G|2|^T|1|6", "-G|2|^U|u|13", "+G|2|^T|1|6"}},
        {"unknown type reported and kept",
         {T("S", 7, u".a", u"1", 6)},
         {T("S", 7, u".a", u"1", 6), T("S", 7, u".a", u"2", 6)},
         {"+S|7|.a|2|6"},
         "!\"Unsupported tuple type.\""},
    };
    for (const DiffCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Assertion)
            TestSupport::ExpectAssertions();
        // The search below starts at this offset, so an assertion logged by an earlier case cannot
        // satisfy this one.
        const size_t logBefore = TestSupport::AssertionLog().size();
        CallRecorder updater;
        Dml::Tuples::DiffBuilder builder(updater);
        for (const Tuple& t : c.Stored)
            builder.GetTuplesFiller().Consume(t);
        for (const Tuple& t : c.Current)
            builder.GetDiffFiller().Consume(t);
        // Besides the deletes this may insert again. A Delete removes every equal row: with ^T=1
        // stored twice and current once, deleting the surplus row also takes the kept one, so a
        // final Insert puts it back. These inserts have to follow the deletes, or they would be
        // removed too.
        builder.DeleteRemaining();
        EXPECT_EQ(updater.Calls, c.Calls);
        if (c.Assertion) {
            EXPECT_NE(TestSupport::AssertionLog().find(c.Assertion, logBefore), std::string::npos);
        }

        // The pool is empty again: a second round sees no stored row.
        updater.Calls.clear();
        builder.DeleteRemaining();
        EXPECT_TRUE(updater.Calls.empty());
    }
}

// The rows of the object table as its statements change them: Insert adds a row, Update
// rewrites every row of the subject and predicate, Delete removes every row equal in subject,
// predicate, value and value type.
class RowTable final : public Dml::Tuples::TupleUpdater, public Dml::Tuples::TupleConsumer {
public:
    // Lets a walker fill the table directly, for the starting state and for the expected one; the
    // builder changes it through the three updater methods.
    void Consume(const Tuple& t) override { Rows.push_back(t); }
    void Insert(const Tuple& t) override { Rows.push_back(t); }
    void Update(const Tuple& t) override {
        for (Tuple& row : Rows)
            if (row.Subject == t.Subject && row.Predicate == t.Predicate)
                row = t;
    }
    // The tuple type is not compared. When property .a=1 becomes a trait row with the same
    // predicate and value, deleting the old row takes the new one as well, which is why the
    // builder must insert it again.
    void Delete(const Tuple& t) override {
        std::erase_if(Rows, [&](const Tuple& row) {
            return row.Subject == t.Subject && row.Predicate == t.Predicate &&
                   row.Value == t.Value && row.ValueType == t.ValueType;
        });
    }
    // Row order carries no meaning in the table, so texts are sorted before they are compared.
    // Duplicates stay in, so a row present twice instead of once is a difference.
    std::vector<std::string> Sorted() const {
        std::vector<std::string> texts;
        for (const Tuple& row : Rows)
            texts.push_back(RowText(row));
        std::sort(texts.begin(), texts.end());
        return texts;
    }
    std::vector<Tuple> Rows;
};

// Walks the object under its root subject, as the object table keeps it.
void WalkObject(const Por::View::Unit& object, Dml::Tuples::TupleConsumer& consumer) {
    // The id is the same on every walk. Old and new rows therefore share one subject, without
    // which no stored row would match a current one.
    Common::Guid id{};
    id.Data1 = 0x1234ABCDu;
    // The decorator sits between walker and consumer and replaces the subject of the rows passing
    // through. It and the walker are locals, so the consumer has received everything when this
    // function returns.
    Dml::SubjectGuidDecorator decorator(id, consumer);
    auto walker = Dml::Tuples::CreateTupleProducingWalker(decorator);
    V1Rows::Walk(object, *walker);
}

// Old and New are plain function pointers, so the lambdas in the cases must not capture anything.
// Each unit is built only when its case runs.
struct UpdateCase {
    const char* Name;
    UnitPtr (*Old)();
    UnitPtr (*New)();
};

TEST(StoredTupleDiff, UpdateLeavesExactlyTheNewRows) {
    // With one subject for the whole object, elements of different arrays share predicates: Tags
    // and Other both have a row for index 0000000000. The cases use two arrays, traits on elements
    // or nesting so that such rows have to be told apart by value.
    const std::vector<UpdateCase> cases = {
        {"element changed, array grown, scalar changed",
         [] { return Comp("Tags", Arr(Str(u"a"), Str(u"b")), "Other", Arr(Str(u"x")),
                          "N", U32(1)); },
         [] { return Comp("Tags", Arr(Str(u"a"), Str(u"c")), "Other", Arr(Str(u"x"), Str(u"z")),
                          "N", U32(2)); }},
        {"array emptied",
         [] { return Comp("Tags", Arr(Str(u"a"), Str(u"b")), "Other", Arr(Str(u"x"))); },
         [] { return Comp("Tags", Arr(), "Other", Arr(Str(u"x"))); }},
        {"elements with traits",
         [] { return Comp("L", Arr(WithTrait(Str(u"v"), "T", U32(1)), Str(u"w")),
                          "M", Arr(WithTrait(Str(u"q"), "T", U32(1)))); },
         [] { return Comp("L", Arr(Str(u"w"), WithTrait(Str(u"v"), "T", U32(2))),
                          "M", Arr(WithTrait(Str(u"r"), "T", U32(1)))); }},
        {"nested arrays",
         [] { return Comp("A", Arr(Arr(U32(1), U32(2)), Arr(U32(3)))); },
         [] { return Comp("A", Arr(Arr(U32(1)), Arr(U32(3), U32(4)), U32(5))); }},
        {"array replaced by a scalar and a property added",
         [] { return WithTrait(Comp("A", Arr(U32(1))), "Is", Str(u"X")); },
         [] { return WithTrait(Comp("A", U32(1), "B", Arr(U32(1))), "Is", Str(u"X")); }},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.Name);
        UnitPtr oldObject = c.Old();
        UnitPtr newObject = c.New();

        // The table starts with the old rows, and the builder is then fed the same old rows as its
        // stored side. The two must agree, because the builder never reads the table itself.
        RowTable table;
        WalkObject(*oldObject, table);
        Dml::Tuples::DiffBuilder builder(table);
        WalkObject(*oldObject, builder.GetTuplesFiller());
        WalkObject(*newObject, builder.GetDiffFiller());
        builder.DeleteRemaining();

        // The reference is the new object walked into an empty table, so the update has to end
        // where a first-time store would.
        RowTable expected;
        WalkObject(*newObject, expected);
        EXPECT_EQ(table.Sorted(), expected.Sorted());
    }
}

}  // namespace StoredTupleDiffTest

/*
 * Tests how a PostgreSQL store indexes predicates on demand, and how it behaves when inserts fail,
 * transactions roll back or rows are damaged. Objects are written through driver transactions,
 * then a report on a property makes the store copy its values into the numeric or string tuple
 * table. Triggers installed through psql either refuse inserts or log them, which makes failures
 * and repeated work visible from outside. Where a test needs the view of another process, it uses
 * a fresh driver, whose registry is loaded from the tables.
 */
#include "dml/api/report_specification.h"
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/tuple_generation.h"
#include "pg_store_fixture.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using namespace PorTest;
using PgStore::PgStoreTest;
using PgStore::Report;
using TestSupport::DumpUnit;

// The number shows in the first group of the GUID text, so Beef(2) can be found in SQL by the
// prefix BEEF0002.
Common::Guid Beef(uint32_t n) { return StoreTest::NumberedGuid(0xBEEF0000u, n, 0x11); }

// Refuses the value 'boom' in whichever table it is attached to, and any row at all in
// numerictuple. The cast to text lets one function serve tables whose value columns differ in
// type. A test has to attach it with its own CREATE TRIGGER.
const char* const FailingTrigger =
    "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.value::text = 'boom' OR "
    "TG_TABLE_NAME = 'numerictuple' THEN RAISE EXCEPTION 'refused by test'; END IF; RETURN NEW; "
    "END $$ LANGUAGE plpgsql;";

// Logs one row per insert with the table's name. The log is written in the inserting transaction,
// so a rollback removes its entries as well.
const char* const CountingTrigger =
    "CREATE TABLE attempts (tbl text); CREATE FUNCTION count_attempt() RETURNS trigger AS $$ "
    "BEGIN INSERT INTO attempts VALUES (TG_TABLE_NAME); RETURN NEW; END $$ LANGUAGE plpgsql;";

class PgIndexingTest : public StoreTest::WithoutWarnings<PgStoreTest> {
protected:
    void Create(uint32_t subject, UnitPtr object) {
        auto transaction = Driver->Begin();
        // A failed ASSERT leaves just this helper; the calling test carries on.
        ASSERT_TRUE(transaction->Create(Beef(subject), *object).IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }

    // The subjects' numbers of what the report delivered, ascending, and its result.
    Common::Error Run(UnitPtr pattern, std::vector<std::string>& names,
                      TestSupport::TupleTransactions* driver = nullptr) {
        auto transaction = (driver ? driver : Driver.get())->Begin();
        std::vector<Por::Unit> units;
        Common::Error result = transaction->Report(Report(std::move(pattern)), units);
        // After a failed report the transaction is left uncommitted and ends with this scope.
        if (result.IsSuccess()) {
            EXPECT_TRUE(transaction->Commit().IsSuccess());
        }
        // The dumps are handed back even when the report failed, so a test can see what was
        // delivered before the error. Sorting frees the comparison from the order of delivery.
        names.clear();
        for (const Por::Unit& unit : units)
            names.push_back(DumpUnit(unit.GetUnit()));
        std::sort(names.begin(), names.end());
        return result;
    }

    // Fills the objects 1 to 3 (named "one", "two", "three").
    void Fill() {
        Create(1, Comp("Title", Str(u"one"), "Size", I32(5), "Color", Str(u"red"), "O'Brien", Str(u"x")));
        Create(2, Comp("Title", Str(u"two"), "Size", I32(15), "Color", Str(u"blue")));
        Create(3, Comp("Title", Str(u"three"), "Size", I32(25)));
    }
};

// Rebuilds the expected dump of an object from Fill. Color and O'Brien are added after Size, in
// the order Fill gives them, and are left out when not asked for.
std::string Object(const char* title, int32_t size, const char16_t* color = nullptr,
                   bool brien = false) {
    UnitPtr unit = Comp("Title", Str(Common::FromUtf8(title).c_str()), "Size", I32(size));
    if (color)
        PorTest::CompositeOf(*unit).Set(Factory().CreateProperty(Por::Title("Color"), Str(color)));
    if (brien)
        PorTest::CompositeOf(*unit).Set(Factory().CreateProperty(Por::Title("O'Brien"), Str(u"x")));
    return DumpUnit(*unit);
}

TEST_F(PgIndexingTest, TheFirstReportOnAPredicateIndexesItAndFindsOlderObjects) {
    Fill();
    // The triggers are attached after Fill, so the log holds the copies made by indexing and not
    // the original writes.
    Psql(std::string(CountingTrigger) +
         "CREATE TRIGGER counting AFTER INSERT ON numerictuple FOR EACH ROW EXECUTE FUNCTION "
         "count_attempt(); CREATE TRIGGER counting AFTER INSERT ON stringtuple FOR EACH ROW "
         "EXECUTE FUNCTION count_attempt();");
    std::vector<std::string> found;
    // Sizes 15 and 25 exceed 10 and are reported, while the index must also receive the 5 that
    // does not match.
    ASSERT_TRUE(Run(Comp("Size", WithTrait(I32(0), "Greater", I32(10))), found).IsSuccess());
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(Psql("SELECT value FROM humannumerictuple WHERE predicate = '.Size' ORDER BY value;"),
              "5\n15\n25\n");
    // A string comparison indexes and orders the path: hashes and texts.
    ASSERT_TRUE(Run(Comp("Color", WithTrait(Str(u""), "Greater", Str(u"c"))), found).IsSuccess());
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(Psql("SELECT value FROM humanstringtuple WHERE predicate = '.Color' ORDER BY value;"),
              "blue\nred\n");
    EXPECT_EQ(Psql("SELECT predicate FROM indexedpredicate WHERE predicate IN ('.Size', "
                   "'.Color') ORDER BY 1; SELECT predicate FROM orderedpredicate;"),
              ".Color\n.Size\n.Color\n");
    const std::string copies = Psql("SELECT COUNT(*) FROM attempts;");
    EXPECT_EQ(copies, "7\n");  // 3 sizes; 2 color hashes and 2 color texts
    // Again, also from another process's registry: nothing more is copied.
    ASSERT_TRUE(Run(Comp("Size", WithTrait(I32(0), "Greater", I32(10))), found).IsSuccess());
    // The fresh registry has to learn from the tables that ".Color" is indexed and ordered;
    // otherwise it would copy the values again and raise the count above 7.
    auto fresh = FreshDriver();
    ASSERT_TRUE(Run(Comp("Color", WithTrait(Str(u""), "Greater", Str(u"c"))), found, fresh.get())
                    .IsSuccess());
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(Psql("SELECT COUNT(*) FROM attempts;"), copies);
}

TEST_F(PgIndexingTest, ANameWithAnApostropheIsBoundNotPasted) {
    Fill();
    std::vector<std::string> found;
    // Just the first object has this property. Pasted into SQL text, the apostrophe would end the
    // literal early.
    ASSERT_TRUE(Run(Comp("O'Brien", Str(u"x")), found).IsSuccess());
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(Psql("SELECT predicate FROM indexedpredicate WHERE predicate LIKE '%Brien';"),
              ".O'Brien\n");
}

TEST_F(PgIndexingTest, AFailingCopyFailsTheReportAndLeavesThePathUnindexed) {
    Fill();
    Psql(std::string(FailingTrigger) +
         "CREATE TRIGGER refusing BEFORE INSERT ON numerictuple FOR EACH ROW EXECUTE FUNCTION "
         "refuse();");
    std::vector<std::string> found;
    EXPECT_FALSE(Run(Comp("Size", I32(15)), found).IsSuccess());
    // Both the registry in memory and the table must forget the attempt. If either still called
    // the path indexed, later reports would search an index without the older objects.
    EXPECT_FALSE(Driver->Registry().IsIndexed(".Size"));
    EXPECT_EQ(Psql("SELECT COUNT(*) FROM indexedpredicate WHERE predicate = '.Size';"), "0\n");
    Psql("DROP TRIGGER refusing ON numerictuple;");
    // With the trigger gone the same driver tries the copy again, and the object written before
    // the failure is found.
    ASSERT_TRUE(Run(Comp("Size", I32(15)), found).IsSuccess());
    EXPECT_EQ(found, std::vector<std::string>{Object("two", 15, u"blue")});
}

TEST_F(PgIndexingTest, AFailingTupleInsertIsWhatTheWriterEndsWith) {
    Psql(std::string(FailingTrigger) +
         "CREATE TRIGGER refusing BEFORE INSERT ON normtuple FOR EACH ROW EXECUTE FUNCTION "
         "refuse();");
    {
        // This scope ends the failed transaction before the next one begins.
        auto transaction = Driver->Begin();
        const Common::Error failed =
            transaction->Create(Beef(1), *Comp("P", Str(u"boom"), "Q", I32(1)));
        EXPECT_FALSE(failed.IsSuccess());
        // The explanation may sit in the error itself or in its first sub-error, so either one is
        // enough.
        EXPECT_NE(Common::ToUtf8(failed.GetMessage()) + Common::ToUtf8(failed.GetSubError().GetMessage()), "");
        transaction->Rollback();
    }
    auto transaction = Driver->Begin();
    // Starts as true so that the call has to change it for the check to hold.
    bool found = true;
    ASSERT_TRUE(transaction->Store().HasSubject(Beef(1), found).IsSuccess());
    EXPECT_FALSE(found);
    // ".P" was first used by the transaction that was rolled back. This write must store its
    // predicate row anew, or the fresh driver below could not resolve the tuple.
    ASSERT_TRUE(transaction->Create(Beef(1), *Comp("P", Str(u"fine"))).IsSuccess());
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    EXPECT_EQ(Psql("SELECT COUNT(*) FROM predicate WHERE value = '.P';"), "1\n");
    auto fresh = FreshDriver();
    std::vector<Por::Unit> units;
    ASSERT_TRUE(fresh->Begin()->Read(Beef(1), units).IsSuccess());
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(DumpUnit(units[0].GetUnit()), DumpUnit(*Comp("P", Str(u"fine"))));
}

TEST_F(PgIndexingTest, AnUnknownPredicateWithholdsItsObjectAndTheReportSaysSo) {
    Fill();
    // Gives the second object a tuple whose predicate id, 999, has no row in the predicate table.
    Psql("INSERT INTO normtuple SELECT id, 999, 'x', 13 FROM subject WHERE value LIKE "
         "'BEEF0002%';");
    std::vector<std::string> found;
    // The three sizes 5, 15 and 25 are all above 0, so the second object is absent because of its
    // bad tuple and not because of the pattern.
    const Common::Error result = Run(Comp("Size", WithTrait(I32(0), "Greater", I32(0))), found);
    EXPECT_EQ(result.GetCode(), 0x00FC0001u);
    EXPECT_EQ(Common::ToUtf8(result.GetMessage()), "Predicate with ID(999) not found in registry.");
    EXPECT_EQ(found, (std::vector<std::string>{Object("one", 5, u"red", true), Object("three", 25)}));
    std::vector<Por::Unit> units;
    EXPECT_EQ(Driver->Begin()->Read(Beef(2), units).GetCode(), 0x00FC0001u);
    EXPECT_TRUE(units.empty());
}

TEST_F(PgIndexingTest, APredicateOfATransactionThatRollsBackStaysUsableByAnother) {
    // A BEFORE trigger runs ahead of the uniqueness check, so an insert that meets an existing
    // name is logged too.
    Psql(std::string(CountingTrigger) +
         "CREATE TRIGGER counting BEFORE INSERT ON predicate FOR EACH ROW EXECUTE FUNCTION "
         "count_attempt();");
    auto a = Driver->Begin();
    ASSERT_TRUE(a->Create(Beef(1), *Comp("P", I32(1))).IsSuccess());
    // B writes the same new predicate; its row insert waits for A's uncommitted one.
    std::unique_ptr<TestSupport::TupleTransactions::Transaction> b = Driver->Begin();
    Common::Error written, committed;
    // Creating in b blocks until a ends, so it needs a thread of its own. Its two results are read
    // after join.
    std::thread other([&] {
        written = b->Create(Beef(2), *Comp("P", I32(2)));
        committed = b->Commit();
    });
    // Waits until some session of this database is held by a lock, which shows that b has reached
    // the row. After 600 rounds of 50 ms, about 30 seconds, the test goes on regardless.
    for (int i = 0; i < 600 && Psql("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type "
                                    "= 'Lock' AND datname = current_database();") == "0\n";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Ending a takes its predicate row away and releases b, which must then leave a row of its own
    // behind.
    ASSERT_TRUE(a->Rollback().IsSuccess());
    other.join();
    EXPECT_TRUE(written.IsSuccess());
    EXPECT_TRUE(committed.IsSuccess());
    auto fresh = FreshDriver();
    std::vector<Por::Unit> units;
    ASSERT_TRUE(fresh->Begin()->Read(Beef(2), units).IsSuccess());
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(DumpUnit(units[0].GetUnit()), DumpUnit(*Comp("P", I32(2))));
    // Known committed now: later writers of the predicate leave its row alone.
    const std::string attempts = Psql("SELECT COUNT(*) FROM attempts;");
    // Two more writers follow in turn, and an unchanged count shows that neither tried to insert
    // the predicate row.
    auto c = Driver->Begin();
    ASSERT_TRUE(c->Create(Beef(3), *Comp("P", I32(3))).IsSuccess());
    ASSERT_TRUE(c->Commit().IsSuccess());
    auto d = Driver->Begin();
    ASSERT_TRUE(d->Create(Beef(4), *Comp("P", I32(4))).IsSuccess());
    ASSERT_TRUE(d->Commit().IsSuccess());
    EXPECT_EQ(Psql("SELECT COUNT(*) FROM attempts;"), attempts);
    EXPECT_EQ(Psql("SELECT COUNT(*) FROM predicate WHERE value = '.P';"), "1\n");
}

TEST_F(PgIndexingTest, CountsAnswerTheMatchingObjectsAndBadSubjectRowsAreSkippedOnLoad) {
    Fill();
    // The bad row must be in place before the fresh driver is made, because its registry reads the
    // subjects from the table.
    Psql("INSERT INTO subject VALUES (9999, 'not a guid');");
    auto fresh = FreshDriver();
    auto transaction = fresh->Begin();
    UnitPtr options = Comp("Counter", Comp());
    Dml::ReportSpecification count(
        Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(
            Comp("Size", WithTrait(I32(0), "Greater", I32(10))))),
        Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(options))));
    uint32_t counted = 0;
    ASSERT_TRUE(transaction->Store().Count(count, counted).IsSuccess());
    // Sizes 15 and 25 pass the limit of 10, 5 does not.
    EXPECT_EQ(counted, 2u);
    bool found = false;
    // A subject that was stored properly is still known, so the bad row did not cut the loading
    // short.
    ASSERT_TRUE(transaction->Store().HasSubject(Beef(3), found).IsSuccess());
    EXPECT_TRUE(found);
}

}  // namespace

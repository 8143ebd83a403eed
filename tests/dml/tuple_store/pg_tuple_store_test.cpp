/*
 * Tests the basic life of objects in a PostgreSQL tuple store: writing, reading back, updating,
 * deleting and reading in batches. Units are split into tuples on writing and put together again
 * on reading, and tests compare the dump text of both sides. Reading through a fresh driver makes
 * sure the result comes from the tables and not from what the writing driver remembers. Queries
 * sent with psql then check the stored rows and the views directly.
 */
#include "dml/api/report_specification.h"
#include "dml/tuple_store/murmur_hash.h"
#include "dml/tuples/flat_tuple.h"
#include "dml/tuples/registry_changes.h"
#include "dml/tuples/tuple_generation.h"
#include "pg_store_fixture.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace PorTest;
using PgStore::PgStoreTest;
using PgStore::Report;
using TestSupport::DumpUnit;

using StoreTest::SortedDumpLines;

// The number appears in the first group of the GUID text: Subject(2) is
// C0DE0002-0000-0000-0000-000000000042, the form the SQL below looks for.
Common::Guid Subject(uint32_t n) { return StoreTest::NumberedGuid(0xC0DE0000u, n, 0x42); }

// Sorted, so that results can be compared whatever order the store delivers them in.
std::vector<std::string> Dumps(const std::vector<Por::Unit>& units) {
    std::vector<std::string> dumps;
    for (const Por::Unit& unit : units)
        dumps.push_back(DumpUnit(unit.GetUnit()));
    std::sort(dumps.begin(), dumps.end());
    return dumps;
}

// Moves the unit into the list; a braced initializer would copy its elements.
std::vector<UnitPtr> One(UnitPtr unit) {
    std::vector<UnitPtr> units;
    units.push_back(std::move(unit));
    return units;
}

class PgTupleStoreTest : public StoreTest::WithoutWarnings<PgStoreTest> {
protected:
    // Writes the objects under Subject(1), Subject(2), ... in one committed transaction.
    void Write(const std::vector<UnitPtr>& objects, uint32_t first = 1) {
        auto transaction = Driver->Begin();
        for (size_t i = 0; i < objects.size(); ++i)
            ASSERT_TRUE(transaction->Create(Subject(first + uint32_t(i)), *objects[i]).IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }

    Common::Error RunReport(TestSupport::TupleTransactions& driver, UnitPtr pattern,
                            std::vector<std::string>& dumps) {
        auto transaction = driver.Begin();
        std::vector<Por::Unit> units;
        Common::Error result = transaction->Report(Report(std::move(pattern)), units);
        // The commit is expected to succeed whatever the report returned, so an index made by the
        // report lasts beyond this call.
        EXPECT_TRUE(transaction->Commit().IsSuccess());
        dumps = Dumps(units);
        return result;
    }
};

TEST_F(PgTupleStoreTest, ObjectsRoundTripThroughAnotherProcessesRegistry) {
    const std::vector<UnitPtr> corpus = StoreTest::EveryKindObjects();
    Write(corpus);
    auto fresh = FreshDriver();
    auto transaction = fresh->Begin();
    for (size_t i = 0; i < corpus.size(); ++i) {
        std::vector<Por::Unit> units;
        ASSERT_TRUE(transaction->Read(Subject(uint32_t(i) + 1), units).IsSuccess());
        ASSERT_EQ(units.size(), 1u) << i;
        // For the second object the lines of the dump are compared without regard to their order;
        // the others must match exactly.
        if (i == 1)
            EXPECT_EQ(SortedDumpLines(Dumps(units)[0]), SortedDumpLines(DumpUnit(*corpus[i])));
        else
            EXPECT_EQ(Dumps(units), std::vector<std::string>{DumpUnit(*corpus[i])}) << i;
    }
    std::vector<Por::Unit> none;
    // Reading an unknown subject is a success with no units, not an error.
    EXPECT_TRUE(transaction->Read(Subject(99), none).IsSuccess());
    EXPECT_TRUE(none.empty());
    // The raw bytes sit in NormTuple as the server's text of them; the views show the texts.
    EXPECT_EQ(Psql("SELECT value FROM humantuple WHERE predicate = '.Raw';"),
              "\\x" + [] {
                  std::string hex;
                  // Builds the expected text from the 256 byte values in order, 000102 up to ff,
                  // behind the \x that PostgreSQL puts before hex bytes.
                  for (int i = 0; i < 256; ++i) {
                      char two[3];
                      snprintf(two, sizeof two, "%02x", i);
                      hex += two;
                  }
                  return hex;
              }() + "\n");
    // 18446744073709551615 is the largest unsigned 64-bit number, so a signed conversion on the
    // way would show. It comes before -5 because ".Big" sorts before ".Size".
    EXPECT_EQ(Psql("SELECT subject, value, valuetype FROM humantuple WHERE predicate IN "
                   "('.Size', '.Big') ORDER BY subject, predicate;"),
              "C0DE0001-0000-0000-0000-000000000042|18446744073709551615|8\n"
              "C0DE0001-0000-0000-0000-000000000042|-5|7\n"
              "C0DE0002-0000-0000-0000-000000000042|15|7\n");
    // ".Name" is indexed from the start: its string is kept as its MurmurHash3.
    EXPECT_EQ(Psql("SELECT value, valuetype FROM humannumerictuple WHERE predicate = '.Name';"),
              "2859854335|13\n");
}

TEST_F(PgTupleStoreTest, DeleteBySubjectEmptiesEveryTableOfTheSubject) {
    Write(StoreTest::EveryKindObjects());
    // Index and order ".Tags" first, so that all three tables hold rows of subject 2.
    std::vector<std::string> dumps;
    ASSERT_TRUE(RunReport(*Driver, Comp("Tags", WithTrait(Arr(), "Like", Str(u"gr%"))), dumps)
                    .IsSuccess());
    // Gives one line with three counts while the subject row exists and no line once it is gone,
    // which is why the later comparison is with an empty string.
    const char* const rows =
        "SELECT (SELECT COUNT(*) FROM normtuple WHERE subject = s.id), (SELECT COUNT(*) FROM "
        "numerictuple WHERE subject = s.id), (SELECT COUNT(*) FROM stringtuple WHERE subject = "
        "s.id) FROM subject s WHERE s.value = 'C0DE0002-0000-0000-0000-000000000042';";
    const std::string before = Psql(rows);
    EXPECT_NE(before.find("|"), std::string::npos);
    // Counts have no leading zeros, so "|0" can only be an empty second or third table, as in
    // "5|0|2".
    EXPECT_EQ(before.find("|0"), std::string::npos) << before;
    auto transaction = Driver->Begin();
    ASSERT_TRUE(transaction->Delete(Subject(2)).IsSuccess());
    // Asked before the commit: the deleting transaction itself must already see the subject as
    // gone.
    bool found = true;
    ASSERT_TRUE(transaction->Store().HasSubject(Subject(2), found).IsSuccess());
    EXPECT_FALSE(found);
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    EXPECT_EQ(Psql(rows), "");
    // The join loses tuples whose subject row no longer exists, so equal counts mean that no
    // orphans remain.
    EXPECT_EQ(Psql("SELECT COUNT(*) FROM normtuple n JOIN subject s ON s.id = n.subject;"),
              Psql("SELECT COUNT(*) FROM normtuple;"));
    auto again = Driver->Begin();
    // Deleting a subject that was never written counts as success.
    EXPECT_TRUE(again->Delete(Subject(77)).IsSuccess());
}

TEST_F(PgTupleStoreTest, UpdatesWriteTheDifference) {
    Write(One(Comp("Name", Str(u"old"), "Size", I32(1), "Gone", Str(u"x"))));
    auto transaction = Driver->Begin();
    // Covers each kind of change at once: Name gets a new value, Size stays, Gone disappears and
    // Added is new.
    ASSERT_TRUE(transaction->Update(Subject(1), *Comp("Name", Str(u"new"), "Size", I32(1), "Added", I32(9)))
                    .IsSuccess());
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    auto fresh = FreshDriver();
    auto reading = fresh->Begin();
    std::vector<Por::Unit> units;
    ASSERT_TRUE(reading->Read(Subject(1), units).IsSuccess());
    EXPECT_EQ(Dumps(units),
              std::vector<std::string>{DumpUnit(*Comp("Name", Str(u"new"), "Size", I32(1), "Added", I32(9)))});
    const std::string hash = std::to_string(Dml::MurmurHash3_x86_32_Seed1("new", 3));
    // A single line also shows that the hash of "old" was removed from the numeric table and not
    // left beside the new one.
    EXPECT_EQ(Psql("SELECT value FROM humannumerictuple WHERE predicate = '.Name';"), hash + "\n");
}

// A batch read turns the server's compilation of statements to machine code off for the rest of
// its transaction (each batch's statement is new, and compiling it cost the server more than
// running it); the rows are read all the same, and later transactions keep the server's setting.
TEST_F(PgTupleStoreTest, BatchReadsRunWithoutJitCompilation) {
    Write(StoreTest::EveryKindObjects());
    struct Setting final : Data::RecordHandler {
        void HandleRecord(const Data::Record& record) override { Value = record.GetNarrowString(0); }
        std::string Value;
    };
    // The question goes over the transaction's own connection, because a setting made for one
    // transaction cannot be seen from another session.
    const auto jit = [](TestSupport::TupleTransactions::Transaction& transaction) {
        Setting setting;
        EXPECT_TRUE(transaction.Connection().CreateCommand("SHOW jit")->Execute(setting).IsSuccess());
        return setting.Value;
    };
    struct Counter final : Por::Flat::NullTupleProcessor {
        bool Process(const Por::Flat::Tuple&) override {
            ++Tuples;
            return false;
        }
        size_t Tuples = 0;
    };
    auto transaction = Driver->Begin();
    // The server may run with the setting on or off, so its starting value is remembered instead
    // of assumed.
    const std::string before = jit(*transaction);
    Counter counted;
    ASSERT_TRUE(transaction->Store().SelectBySubjects({Subject(1), Subject(2)}, counted).IsSuccess());
    // Makes sure the batch read delivered tuples, and did not merely change the setting.
    EXPECT_GT(counted.Tuples, 0u);
    EXPECT_EQ(jit(*transaction), "off");
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    auto later = Driver->Begin();
    // Equality with the first value shows that the change ended with the earlier transaction's
    // commit.
    EXPECT_EQ(jit(*later), before);
}

}  // namespace

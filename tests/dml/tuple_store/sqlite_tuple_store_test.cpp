/*
 * Drives the SQLite tuple store through transactions and checks the outcome both through the API
 * and with raw SQL on the file. The fixture's Create commits one object; its Run commits one
 * report and hands back the sorted dumps. Reports also write: the first one on a path copies the
 * stored values into the typed tables and marks the path as indexed, so the order of calls in a
 * test decides what the tables hold. Where only the file's content should count, a fresh driver
 * with a newly loaded registry does the reading.
 */
#include "dml/api/report_specification.h"
#include "dml/tuple_store/murmur_hash.h"
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/registry_changes.h"
#include "dml/tuples/tuple_generation.h"
#include "por/unit/unit_builders.h"
#include "sqlite_store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>

namespace {

using namespace PorTest;
using SqliteStore::Report;
using TestSupport::DumpUnit;

using StoreTest::SortedDumpLines;

// The number ends the first group: Cafe(2) is "CAFE0002-0000-0000-0000-000000000007", which the
// LIKE 'CAFE0002%' conditions in the raw SQL rely on.
Common::Guid Cafe(uint32_t n) { return StoreTest::NumberedGuid(0xCAFE0000u, n, 0x07); }

// The objects of every value kind, then more kinds, traits on traits, a scalar root and a
// searchable array of composites.
std::vector<UnitPtr> SampleObjects() {
    // These come first because an object's position fixes its GUID, and the raw SQL below expects
    // certain values under CAFE0001 and CAFE0002.
    std::vector<UnitPtr> objects = StoreTest::EveryKindObjects();
    // Holds values at the ends of their ranges, and names that themselves contain the separators
    // '.' and '^', which must come back unsplit.
    objects.push_back(WithTrait(
        Comp("u16", Factory().CreateUInt16(60000), "i16", Factory().CreateInt16(-30000), "u32",
             WithTrait(U32(4000000000u), "Unit", Str(u"ms")), "i64", Factory().CreateInt64(INT64_MIN),
             "tiny", Dbl(5e-324), "big", Dbl(DBL_MAX), "empty", Str(u""), "ok", Err(Common::Error()),
             "list", WithTrait(Arr(WithTrait(I32(1), "Item", Nil()), Comp()), "Kind", Str(u"plain")),
             "odd.name^x", WithTrait(Nil(), "trait.with^sep", Arr(Str(u"v")))),
        "Is", Str(u"Second")));
    objects.push_back(WithTrait(WithTrait(Factory().CreateInt64(-1), "Is", Str(u"Scalar")), "Flag", Nil()));
    objects.push_back(
        Comp("rows", WithTrait(Arr(Comp("x", I32(1)), Arr(I32(2)), Comp()), "Searchable", Nil())));
    return objects;
}

std::string Titled(const char* title, int32_t size, const char16_t* color = nullptr) {
    UnitPtr unit = Comp("Title", Str(Common::FromUtf8(title).c_str()), "Size", I32(size));
    if (color)
        PorTest::CompositeOf(*unit).Set(Factory().CreateProperty(Por::Title("Color"), Str(color)));
    return DumpUnit(*unit);
}

class SqliteTupleStoreTest : public StoreTest::WithoutWarnings<SqliteStore::SqliteStoreTest> {
protected:
    void Create(uint32_t subject, UnitPtr object) {
        auto transaction = Driver->Begin();
        ASSERT_TRUE(transaction->Create(Cafe(subject), *object).IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }

    // Objects 1 to 3: "one", "two", "three".
    void Fill() {
        // The sizes lie on both sides of the 10 used by the reports, and the third object has no
        // color, so ".Color" has two rows where ".Size" has three.
        Create(1, Comp("Title", Str(u"one"), "Size", I32(5), "Color", Str(u"red")));
        Create(2, Comp("Title", Str(u"two"), "Size", I32(15), "Color", Str(u"blue")));
        Create(3, Comp("Title", Str(u"three"), "Size", I32(25)));
    }

    // The dumps of what the report delivered, sorted, and its result.
    Common::Error Run(UnitPtr pattern, std::vector<std::string>& dumps,
                      TestSupport::TupleTransactions* driver = nullptr) {
        auto transaction = (driver ? driver : Driver.get())->Begin();
        std::vector<Por::Unit> units;
        Common::Error result = transaction->Report(Report(std::move(pattern)), units);
        // Commits even when the report failed, so anything a failure left half done would reach
        // the file and be seen there.
        EXPECT_TRUE(transaction->Commit().IsSuccess());
        dumps.clear();
        for (const Por::Unit& unit : units)
            dumps.push_back(DumpUnit(unit.GetUnit()));
        // Expected lists have to stand in the order of the dump texts, not of the titles: "two"
        // comes before "three" in the indexing test.
        std::sort(dumps.begin(), dumps.end());
        return result;
    }
};

TEST_F(SqliteTupleStoreTest, ObjectsRoundTripThroughAFreshRegistry) {
    const std::vector<UnitPtr> objects = SampleObjects();
    {
        auto transaction = Driver->Begin();
        for (size_t i = 0; i < objects.size(); ++i) {
            ASSERT_TRUE(transaction->Create(Cafe(uint32_t(i) + 1), *objects[i]).IsSuccess());
            bool found = false;
            ASSERT_TRUE(transaction->Store().HasSubject(Cafe(uint32_t(i) + 1), found).IsSuccess());
            EXPECT_TRUE(found);
        }
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    // The first driver's registry already knows the names and GUIDs it wrote; a new one has to
    // learn them from the file.
    auto fresh = FreshDriver();
    auto transaction = fresh->Begin();
    for (size_t i = 0; i < objects.size(); ++i) {
        std::vector<Por::Unit> units;
        ASSERT_TRUE(transaction->Read(Cafe(uint32_t(i) + 1), units).IsSuccess());
        ASSERT_EQ(units.size(), 1u) << i;
        // Sorting the lines leaves the order of properties out of the comparison.
        EXPECT_EQ(SortedDumpLines(DumpUnit(units[0].GetUnit())), SortedDumpLines(DumpUnit(*objects[i])))
            << i;
    }
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    // The expected text runs from 00 to FF and holds each byte value once, so a cut at the zero
    // byte or a text conversion would show.
    std::string hex;
    for (int i = 0; i < 256; ++i) {
        char two[3];
        snprintf(two, sizeof two, "%02X", i);
        hex += two;
    }
    EXPECT_EQ(Sql("SELECT hex(Value), typeof(Value) FROM HumanTuple WHERE Predicate = '.Raw';"),
              hex + "|blob\n");
    // The largest unsigned 64-bit value must come out in full, though SQLite's own integers end at
    // 9223372036854775807. Within a subject '.' sorts before '^', so ".Big" and ".Size" precede
    // "^Is".
    EXPECT_EQ(Sql("SELECT Subject, Value, ValueType FROM HumanTuple WHERE Predicate IN ('.Size', "
                  "'.Big', '^Is') AND Subject < 'CAFE0003' ORDER BY Subject, Predicate;"),
              "CAFE0001-0000-0000-0000-000000000007|18446744073709551615|8\n"
              "CAFE0001-0000-0000-0000-000000000007|-5|7\n"
              "CAFE0001-0000-0000-0000-000000000007|Everything|13\n"
              "CAFE0002-0000-0000-0000-000000000007|15|7\n"
              "CAFE0002-0000-0000-0000-000000000007|Machine|13\n");
    // ".Name" and "^Is" are indexed from the start: their strings are kept as MurmurHash3.
    EXPECT_EQ(Sql("SELECT Value, ValueType FROM HumanNumericTuple WHERE Predicate = '.Name';"),
              std::to_string(Dml::MurmurHash3_x86_32_Seed1("abc", 3)) + "|13\n");
    EXPECT_EQ(Sql("SELECT Value FROM HumanNumericTuple WHERE Subject LIKE 'CAFE0002%' AND "
                  "Predicate = '^Is';"),
              std::to_string(Dml::MurmurHash3_x86_32_Seed1("Machine", 7)) + "\n");
}

TEST_F(SqliteTupleStoreTest, UpdatesAndDeletesTouchEveryTableOfTheSubject) {
    Create(1, Comp("Name", Str(u"old"), "Size", I32(1), "Gone", Str(u"x")));
    Create(2, Comp("Name", Str(u"other")));
    {
        auto transaction = Driver->Begin();
        // One property changes, one stays, "Gone" is dropped and "Added" is new, so each way a
        // property can fare in an update is covered.
        ASSERT_TRUE(transaction->Update(Cafe(1), *Comp("Name", Str(u"new"), "Size", I32(1), "Added", I32(9)))
                        .IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    std::vector<Por::Unit> units;
    ASSERT_TRUE(FreshDriver()->Begin()->Read(Cafe(1), units).IsSuccess());
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(DumpUnit(units[0].GetUnit()),
              DumpUnit(*Comp("Name", Str(u"new"), "Size", I32(1), "Added", I32(9))));
    // A single row means that the hash of "old" was removed as well as that of "new" added.
    EXPECT_EQ(Sql("SELECT Value FROM HumanNumericTuple WHERE Subject LIKE 'CAFE0001%';"),
              std::to_string(Dml::MurmurHash3_x86_32_Seed1("new", 3)) + "\n");

    std::vector<std::string> found;
    // Orders ".Name" too, so that all three tables hold rows of both subjects.
    ASSERT_TRUE(Run(Comp("Name", WithTrait(Str(u""), "Greater", Str(u"a"))), found).IsSuccess());
    EXPECT_EQ(found.size(), 2u);
    {
        auto transaction = Driver->Begin();
        ASSERT_TRUE(transaction->Delete(Cafe(1)).IsSuccess());
        // Starts as true so that a call that never sets it fails the check.
        bool exists = true;
        ASSERT_TRUE(transaction->Store().HasSubject(Cafe(1), exists).IsSuccess());
        EXPECT_FALSE(exists);
        EXPECT_TRUE(transaction->Delete(Cafe(77)).IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    // The counts of one are object 2's, whose rows must survive the deletion of object 1.
    EXPECT_EQ(Sql("SELECT (SELECT COUNT(*) FROM Subject), (SELECT COUNT(DISTINCT Subject) FROM "
                  "NormTuple), (SELECT COUNT(DISTINCT Subject) FROM NumericTuple), (SELECT "
                  "COUNT(DISTINCT Subject) FROM StringTuple);"),
              "1|1|1|1\n");
}

TEST_F(SqliteTupleStoreTest, AnAbortingTriggerIsWhatTheWriterEndsWith) {
    // Only a row whose value is 'boom' sets the trigger off, so the creation fails on "P" while
    // "Q" by itself would be accepted.
    Sql("CREATE TRIGGER refuse BEFORE INSERT ON NormTuple WHEN NEW.Value = 'boom' BEGIN SELECT "
        "RAISE(ABORT, 'x'); END;");
    {
        auto transaction = Driver->Begin();
        const Common::Error failed =
            transaction->Create(Cafe(1), *Comp("P", Str(u"boom"), "Q", I32(1)));
        EXPECT_FALSE(failed.IsSuccess());
        const std::string text = Common::ToUtf8(failed.GetMessage()) + "|" +
                                 Common::ToUtf8(failed.GetSubError().GetMessage());
        EXPECT_NE(text.find('x'), std::string::npos) << text;
        ASSERT_TRUE(transaction->Rollback().IsSuccess());
    }
    auto transaction = Driver->Begin();
    bool found = true;
    ASSERT_TRUE(transaction->Store().HasSubject(Cafe(1), found).IsSuccess());
    EXPECT_FALSE(found);
    ASSERT_TRUE(transaction->Create(Cafe(1), *Comp("P", Str(u"fine"))).IsSuccess());
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    // ".P" was first used in the transaction that was rolled back. Had the registry kept it from
    // there, this creation could have left its Predicate row unwritten.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM Predicate WHERE value = '.P';"), "1\n");
    std::vector<Por::Unit> units;
    ASSERT_TRUE(FreshDriver()->Begin()->Read(Cafe(1), units).IsSuccess());
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(DumpUnit(units[0].GetUnit()), DumpUnit(*Comp("P", Str(u"fine"))));
}

TEST_F(SqliteTupleStoreTest, BadStoredRowsAreSkippedAndOnlyTheirObjectWithheld) {
    Fill();
    // The registry must refuse the name without a leading '.' or '^' and the subject that is no
    // GUID. Object 2 gets a tuple with an undefined predicate id, object 3 an extra tuple of
    // NULLs, and the last tuple stands under the refused subject.
    Sql("INSERT INTO Predicate VALUES (100, 'Name');"
        "INSERT INTO Subject VALUES (50, 'xyz');"
        "INSERT INTO NormTuple SELECT id, 999, 'v', 13 FROM Subject WHERE value LIKE 'CAFE0002%';"
        "INSERT INTO NormTuple SELECT s.id, p.id, NULL, NULL FROM Subject s, Predicate p WHERE "
        "s.value LIKE 'CAFE0003%' AND p.value = '.Title';"
        "INSERT INTO NormTuple VALUES (50, 1, 'Ghost', 13);");
    auto fresh = FreshDriver();
    fresh->Begin().reset();  // loads the registry
    EXPECT_EQ(fresh->Registry().FindPredicateById(100), nullptr);
    EXPECT_FALSE(fresh->Registry().FindSubjectById(50).has_value());
    std::vector<std::string> found;
    // All three sizes are above 0, so object 2 is left out only because of its undefined
    // predicate; the error comes beside the two objects delivered.
    const Common::Error result =
        Run(Comp("Size", WithTrait(I32(0), "Greater", I32(0))), found, fresh.get());
    EXPECT_EQ(result.GetCode(), 0x00FC0001u);
    EXPECT_EQ(Common::ToUtf8(result.GetMessage()), "Predicate with ID(999) not found in registry.");
    EXPECT_EQ(found, (std::vector<std::string>{Titled("one", 5, u"red"), Titled("three", 25)}));
    std::vector<Por::Unit> units;
    EXPECT_EQ(fresh->Begin()->Read(Cafe(2), units).GetCode(), 0x00FC0001u);
    EXPECT_TRUE(units.empty());
}

TEST_F(SqliteTupleStoreTest, TheFirstReportOnAPredicateIndexesItOnce) {
    Fill();
    // The triggers note each row that reaches a typed table, which tells a repeated copy from a
    // path that was already prepared.
    Sql("CREATE TABLE attempts (tbl text);"
        "CREATE TRIGGER n AFTER INSERT ON NumericTuple BEGIN INSERT INTO attempts VALUES "
        "('numeric'); END;"
        "CREATE TRIGGER s AFTER INSERT ON StringTuple BEGIN INSERT INTO attempts VALUES "
        "('string'); END;");
    std::vector<std::string> found;
    // A rolled-back report takes its indexing back: rows, names and registry alike.
    {
        auto transaction = Driver->Begin();
        std::vector<Por::Unit> units;
        ASSERT_TRUE(transaction->Report(Report(Comp("Size", WithTrait(I32(0), "Greater", I32(10)))), units)
                        .IsSuccess());
        EXPECT_EQ(units.size(), 2u);
        ASSERT_TRUE(transaction->Rollback().IsSuccess());
    }
    EXPECT_FALSE(Driver->Registry().IsIndexed(".Size"));
    // The notes are written in the report's own transaction, so the rollback removes them too;
    // zero shows that no copied row outlived it.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM attempts;"), "0\n");

    ASSERT_TRUE(Run(Comp("Size", WithTrait(I32(0), "Greater", I32(10))), found).IsSuccess());
    EXPECT_EQ(found, (std::vector<std::string>{Titled("two", 15, u"blue"), Titled("three", 25)}));
    // All three sizes are copied, also the 5 that the report did not select: the index covers the
    // path, not the answer.
    EXPECT_EQ(Sql("SELECT Value FROM HumanNumericTuple WHERE Predicate = '.Size' ORDER BY Value;"),
              "5\n15\n25\n");
    // A string comparison indexes and orders the path: hashes and texts.
    ASSERT_TRUE(Run(Comp("Color", WithTrait(Str(u""), "Greater", Str(u"c"))), found).IsSuccess());
    EXPECT_EQ(found, std::vector<std::string>{Titled("one", 5, u"red")});
    EXPECT_EQ(Sql("SELECT Value FROM HumanStringTuple WHERE Predicate = '.Color' ORDER BY Value;"),
              "blue\nred\n");
    // Only the path compared as a string has its texts kept for ordering; ".Size" is indexed but
    // not ordered.
    EXPECT_EQ(Sql("SELECT Predicate FROM IndexedPredicate WHERE Predicate IN ('.Size', '.Color') "
                  "ORDER BY 1; SELECT Predicate FROM OrderedPredicate;"),
              ".Color\n.Size\n.Color\n");
    const std::string copies = Sql("SELECT COUNT(*) FROM attempts;");
    EXPECT_EQ(copies, "7\n");  // 3 sizes; 2 color hashes and 2 color texts
    // New objects are written to the typed tables by the writer itself.
    Create(4, Comp("Title", Str(u"four"), "Size", I32(35), "Color", Str(u"green")));
    // Three more: one size, one color hash and one color text. ".Title" is not indexed and adds
    // none.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM attempts;"), "10\n");
    // Again, also through another registry: nothing more is copied.
    ASSERT_TRUE(Run(Comp("Size", WithTrait(I32(0), "Greater", I32(10))), found).IsSuccess());
    EXPECT_EQ(found.size(), 3u);
    auto fresh = FreshDriver();
    ASSERT_TRUE(Run(Comp("Color", WithTrait(Str(u""), "Greater", Str(u"c"))), found, fresh.get())
                    .IsSuccess());
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM attempts;"), "10\n");
    // Counting uses the same preparation.
    auto transaction = fresh->Begin();
    uint32_t counted = 0;
    ASSERT_TRUE(transaction->Store()
                    .Count(Report(Comp("Size", WithTrait(I32(0), "Greater", I32(10))),
                                  Comp("Counter", Comp())),
                           counted)
                    .IsSuccess());
    EXPECT_EQ(counted, 3u);
}

TEST_F(SqliteTupleStoreTest, ANameWithAnApostropheIsBoundNotPasted) {
    Create(1, Comp("O'Brien", Str(u"x")));
    Create(2, Comp("O'Brien", Str(u"y")));
    std::vector<std::string> found;
    ASSERT_TRUE(Run(Comp("O'Brien", Str(u"x")), found).IsSuccess());
    EXPECT_EQ(found, std::vector<std::string>{DumpUnit(*Comp("O'Brien", Str(u"x")))});
    // The pattern leaves out the apostrophe, so this query needs no quoting of its own.
    EXPECT_EQ(Sql("SELECT Predicate FROM IndexedPredicate WHERE Predicate LIKE '%Brien';"),
              ".O'Brien\n");
}

TEST_F(SqliteTupleStoreTest, AFailingCopyFailsTheReportAndLeavesThePathUnindexed) {
    Fill();
    Sql("CREATE TRIGGER refuse BEFORE INSERT ON NumericTuple BEGIN SELECT RAISE(ABORT, 'no'); END;");
    std::vector<std::string> found;
    EXPECT_FALSE(Run(Comp("Size", I32(15)), found).IsSuccess());
    EXPECT_FALSE(Driver->Registry().IsIndexed(".Size"));
    // Run has committed by now, so the absent row shows that the failed preparation undid its own
    // work without a rollback by the caller.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM IndexedPredicate WHERE Predicate = '.Size';"), "0\n");
    Sql("DROP TRIGGER refuse;");
    // The same driver tries again: a registry that remembered the failed attempt as done would
    // search a typed table that holds no sizes.
    ASSERT_TRUE(Run(Comp("Size", I32(15)), found).IsSuccess());
    EXPECT_EQ(found, std::vector<std::string>{Titled("two", 15, u"blue")});
}

TEST_F(SqliteTupleStoreTest, ACachedConnectionMakesQueriesWithoutRegisteringThem) {
    Fill();
    for (bool cache : {false, true}) {
        auto connection = Db->Connect();
        // The store is built directly on a connection, without the driver's transaction, once with
        // the last argument off and once on; the count must be the same.
        auto store = Dml::CreateDbTupleStore(*connection, Dml::TupleStoreNames(""), cache);
        store->SetPredicateRegistry(&Driver->Registry());
        uint32_t counted = 0;
        ASSERT_TRUE(store->Count(Report(Comp("Title", Str(u"two")), Comp("Counter", Comp())), counted)
                        .IsSuccess());
        EXPECT_EQ(counted, 1u) << cache;
        // The registry belongs to the fixture's driver and outlives this store, so the changes the
        // store made to it are settled before the store goes.
        store->GetRegistryChanges().Keep();
    }
}

}  // namespace

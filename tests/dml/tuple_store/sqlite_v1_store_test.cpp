#include "dml/relational/relational_store.h"
#include "por/diff/diff_builder.h"
#include "sqlite_v1_fixture.h"
#include "support/sqlite_file_swap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>

namespace {

using namespace PorTest;
using namespace SqliteV1;
using SqliteStore::Report;

Por::Unit V1Machine(uint32_t n, const char16_t* name, int32_t size) {
    return AsUnit(Keyed(n, u"Machine", Comp("Name", Str(name), "Size", I32(size))));
}

std::vector<std::string> V1Dumps(const std::vector<Por::Unit>& objects) {
    std::vector<std::string> dumps;
    for (const Por::Unit& object : objects)
        dumps.push_back(DumpObject(object));
    return dumps;
}

// The lines present in one text and not in the other, either way.
size_t V1ChangedLines(const std::string& a, const std::string& b) {
    auto lines = [](const std::string& text) {
        std::vector<std::string> all;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        std::sort(all.begin(), all.end());
        return all;
    };
    const auto x = lines(a), y = lines(b);
    std::vector<std::string> only;
    std::set_symmetric_difference(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(only));
    return only.size();
}

UnitPtr V1Machines() { return WithTrait(Comp(), "Is", Str(u"Machine")); }

using V1Store = V1StoreTest;

TEST_F(V1Store, CreateWritesRowsUnderTheRootSubjectAndOneImage) {
    const Por::Unit object = V1Machine(1, u"alpha", 5);
    ASSERT_TRUE(Create(object).IsSuccess());
    const std::string guid = GuidText(object);
    EXPECT_EQ(Sql("SELECT DISTINCT Subject FROM BusinessObjects;"), guid + "-0\n");
    EXPECT_EQ(Sql("SELECT Predicate, Value, ValueType, Type FROM BusinessObjects WHERE "
                  "Predicate IN ('.Name', '.Size', '^Is') ORDER BY Predicate;"),
              ".Name|alpha|13|3\n.Size|5|7|3\n^Is|Machine|13|2\n");
    EXPECT_EQ(Sql("SELECT ObjectID, typeof(ObjectImage) FROM BusinessObjectImage;"),
              guid + "|blob\n");

    const std::string rows = Rows();
    const std::string images = Sql("SELECT hex(ObjectImage) FROM BusinessObjectImage;");
    const Common::Error again = Create(V1Machine(1, u"other", 6));
    EXPECT_EQ(again.GetCode(), 0x00FC0020u);
    EXPECT_NE(Common::ToUtf8(again.GetMessage()).find("already exists."), std::string::npos);
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(Sql("SELECT hex(ObjectImage) FROM BusinessObjectImage;"), images);
}

TEST_F(V1Store, ObscuredPartsAndArrayContentsHaveNoRowsButStayInTheImage) {
    // An activity: a plain v1 store keeps all its rows all the same.
    const Por::Unit object = AsUnit(Keyed(
        2, u"Tol::History::Plain::Activity",
        Comp("Login", Str(u"ann"), "Secret", WithTrait(Comp("Pin", I32(1234)), "Obscured", Nil()),
             "Tags", WithTrait(Arr(Str(u"red"), Str(u"green")), "Kind", Str(u"k")), "Raw",
             Bytes({1, 2, 3}), "Failure",
             Err(Common::MakeTraceLevelError(0x00FA0001, u"broken", 1, COMMON_LINE_TAG)))));
    ASSERT_TRUE(Create(object).IsSuccess());
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjects WHERE Predicate LIKE '.Secret%';"), "0\n");
    // Arrays and blobs are Nil rows with nothing below them.
    EXPECT_EQ(Sql("SELECT Predicate, Value, ValueType FROM BusinessObjects WHERE Predicate IN "
                  "('.Tags', '.Raw', '.Failure', '.Login') ORDER BY Predicate;"),
              ".Failure||0\n.Login|ann|13\n.Raw||0\n.Tags||0\n");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjects WHERE Predicate LIKE '.Tags^%';"), "0\n");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjects WHERE Value IN ('red', 'green');"), "0\n");

    std::vector<Por::Unit> read;
    auto transaction = Begin();
    Dml::MultipleObjectConsumer consumer(read);
    ASSERT_TRUE(transaction->ReadObject(KeyOf(object), consumer).IsSuccess());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(DumpObject(read[0]), DumpObject(object));
}

TEST_F(V1Store, OneChangedScalarChangesOneRowAndTheImage) {
    const Por::Unit before = V1Machine(3, u"alpha", 5);
    ASSERT_TRUE(Create(before).IsSuccess());
    const std::string rows = Rows();
    const std::string image = Sql("SELECT hex(ObjectImage) FROM BusinessObjectImage;");
    const Por::Unit after = V1Machine(3, u"alpha", 6);
    ASSERT_TRUE(Update(before, after).IsSuccess());
    const std::string changed = Rows();
    EXPECT_EQ(V1ChangedLines(rows, changed), 2u) << rows << "---\n" << changed;  // old and new line
    EXPECT_NE(changed.find("|.Size|6|7|3"), std::string::npos);
    EXPECT_NE(Sql("SELECT hex(ObjectImage) FROM BusinessObjectImage;"), image);

    std::vector<Por::Unit> read;
    ASSERT_TRUE(Read(Report(Comp("Size", I32(6))), read).IsSuccess());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(DumpObject(read[0]), DumpObject(after));
}

TEST_F(V1Store, UpdatesLeaveExactlyTheRowsOfTheNewVersion) {
    struct Case {
        const char* name;
        std::function<UnitPtr()> before;
        std::function<UnitPtr()> after;
    };
    const std::vector<Case> cases{
        {"arrays grow and shrink",
         [] { return Comp("A", Arr(I32(1), I32(2)), "B", Arr(Str(u"x")), "N", I32(1)); },
         [] { return Comp("A", Arr(I32(2)), "B", Arr(Str(u"x"), Str(u"y"), Str(u"x")), "N", I32(2)); }},
        {"nested composites and traits",
         [] { return Comp("C", WithTrait(Comp("D", Str(u"d")), "Kind", Str(u"k")), "E", Nil()); },
         [] { return Comp("C", Comp("D", Str(u"d2"), "F", Bool(true)), "G", Dbl(0.5)); }},
        {"a property becomes obscured",
         [] { return Comp("P", Str(u"open"), "Q", I32(7)); },
         [] { return Comp("P", WithTrait(Str(u"hidden"), "Obscured", Nil()), "Q", I32(7)); }},
        {"nothing changes", [] { return Comp("S", Str(u"same")); },
         [] { return Comp("S", Str(u"same")); }},
    };
    uint32_t n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Por::Unit before = AsUnit(Keyed(n, u"Thing", c.before()));
        const Por::Unit after = AsUnit(Keyed(n, u"Thing", c.after()));
        ++n;
        ASSERT_TRUE(Create(before).IsSuccess());
        ASSERT_TRUE(Update(before, after).IsSuccess());
        const std::string query = "SELECT Subject, Predicate, Value, ValueType, Type FROM "
                                  "BusinessObjects WHERE Subject = '" + GuidText(before) +
                                  "-0' ORDER BY 1, 2, 3, 4, 5;";
        const std::string updated = Sql(query);
        {
            auto transaction = Begin();
            ASSERT_TRUE(transaction->DeleteObject(KeyOf(before), nullptr).IsSuccess());
            ASSERT_TRUE(transaction->CreateObject(after, nullptr).IsSuccess());
            ASSERT_TRUE(transaction->Commit().IsSuccess());
        }
        EXPECT_EQ(updated, Sql(query));
    }
}

TEST_F(V1Store, AFullObjectInPlaceOfAPatchThrowsAndWritesNothing) {
    const Por::Unit before = V1Machine(4, u"alpha", 5);
    ASSERT_TRUE(Create(before).IsSuccess());
    const std::string rows = Rows();
    auto transaction = Begin();
    const Por::Unit full = V1Machine(4, u"beta", 9);
    try {
        (void)transaction->UpdateObject(KeyOf(before), full, nullptr);
        ADD_FAILURE() << "no throw";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00FC001Bu);
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()).rfind(
                      "DML: Trying to update object with invalid patch.\nKey is '", 0),
                  0u);
    }
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    EXPECT_EQ(Rows(), rows);
}

TEST_F(V1Store, UpdatesAndDeletesOfMissingObjectsAndTheirReports) {
    const Por::Unit object = V1Machine(5, u"alpha", 5);
    auto transaction = Begin();
    Por::Unit diff(Por::MakePackedDiff(object.GetUnit(), V1Machine(5, u"b", 1).GetUnit(), Factory()));
    EXPECT_EQ(transaction->UpdateObject(KeyOf(object), diff, nullptr).GetCode(), 0x00FC001Bu);
    struct Recorder final : Dml::StoreModificationResult {
        void OnOldImage(const Por::Unit& o) override { Log.push_back(o.IsValid() ? DumpObject(o) : "-"); }
        void OnNewImage(const Por::Unit& o) override { Log.push_back(o.IsValid() ? DumpObject(o) : "-"); }
        std::vector<std::string> Log;
    };
    auto recorder = std::make_shared<Recorder>();
    EXPECT_EQ(transaction->DeleteObject(KeyOf(object), recorder).GetCode(), 0x00FC001Bu);
    EXPECT_TRUE(transaction->DeleteObject(KeyOf(object), nullptr).IsSuccess());
    ASSERT_TRUE(transaction->CreateObject(object, recorder).IsSuccess());
    ASSERT_TRUE(transaction->DeleteObject(KeyOf(object), recorder).IsSuccess());
    EXPECT_EQ(recorder->Log, (std::vector<std::string>{"-", DumpObject(object), DumpObject(object), "-"}));
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjects; SELECT COUNT(*) FROM BusinessObjectImage;"),
              "0\n0\n");
}

TEST_F(V1Store, ADestroyedOpenTransactionLeavesTheFileAsItWas) {
    ASSERT_TRUE(Create(V1Machine(6, u"alpha", 5)).IsSuccess());
    const std::string rows = Rows();
    {
        auto transaction = Begin();
        ASSERT_TRUE(transaction->CreateObject(V1Machine(7, u"beta", 6), nullptr).IsSuccess());
        ASSERT_TRUE(transaction->DeleteObject(KeyOf(V1Machine(6, u"alpha", 5)), nullptr).IsSuccess());
    }
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjectImage;"), "1\n");
}

// Another program deletes, damages or moves part of a stored object. An object is there when its
// image loads and its rows stand under its root subject beside it, for ReadObject and a creation
// alike: what is left of it otherwise (rows under any subject of its GUID included) is replaced
// whole by a creation, and a whole object is found there unchanged.
TEST_F(V1Store, CreationFindsAnObjectWhereReadObjectFindsIt) {
    struct Case {
        const char* Name;
        const char* Damage;  // run by the referee, %s the object's GUID text
        bool Found;
    };
    const Case cases[] = {
        {"the image deleted, the rows left", "DELETE FROM BusinessObjectImage WHERE ObjectID = '%s';",
         false},
        {"the image emptied, the rows left",
         "UPDATE BusinessObjectImage SET ObjectImage = NULL WHERE ObjectID = '%s';", false},
        {"the rows deleted, the image left", "DELETE FROM BusinessObjects WHERE Subject = '%s-0';",
         false},
        {"the image cut short, the rows left",
         "UPDATE BusinessObjectImage SET ObjectImage = substr(ObjectImage, 1, 20) WHERE "
         "ObjectID = '%s';",
         false},
        {"the image zero bytes, the rows left",
         "UPDATE BusinessObjectImage SET ObjectImage = zeroblob(10) WHERE ObjectID = '%s';", false},
        {"the image a text, the rows left",
         "UPDATE BusinessObjectImage SET ObjectImage = 'text' WHERE ObjectID = '%s';", false},
        {"the image other bytes, the rows left",
         "UPDATE BusinessObjectImage SET ObjectImage = X'8E3F0A5577C2D0019B' WHERE ObjectID = "
         "'%s';",
         false},
        {"the rows moved to another suffix",
         "UPDATE BusinessObjects SET Subject = '%s-1' WHERE Subject = '%s-0';", false},
        {"the rows moved to the subject in lower case",
         "UPDATE BusinessObjects SET Subject = lower(Subject) WHERE Subject = '%s-0';", false},
        {"some rows moved to another suffix, the image deleted",
         "UPDATE BusinessObjects SET Subject = '%s-7' WHERE Subject = '%s-0' AND Predicate = "
         "'.Size'; DELETE FROM BusinessObjectImage WHERE ObjectID = '%s';",
         false},
        {"the rows copied to another suffix",
         "INSERT INTO BusinessObjects SELECT '%s-1', Predicate, Value, ValueType, Type FROM "
         "BusinessObjects WHERE Subject = '%s-0';",
         true},
        {"the image replaced by another object's, the rows left",
         "UPDATE BusinessObjectImage SET ObjectImage = (SELECT ObjectImage FROM "
         "BusinessObjectImage WHERE ObjectID <> '%s' LIMIT 1) WHERE ObjectID = '%s';",
         false},
        {"a second image, another object's, before its own",
         "CREATE TEMP TABLE own AS SELECT * FROM BusinessObjectImage WHERE ObjectID = '%s'; "
         "DELETE FROM BusinessObjectImage WHERE ObjectID = '%s'; INSERT INTO BusinessObjectImage "
         "SELECT '%s', ObjectImage FROM BusinessObjectImage WHERE ObjectID <> '%s' LIMIT 1; "
         "INSERT INTO BusinessObjectImage SELECT * FROM own;",
         false},
        {"its image twice",
         "INSERT INTO BusinessObjectImage SELECT ObjectID, ObjectImage FROM BusinessObjectImage "
         "WHERE ObjectID = '%s';",
         false},
    };
    uint32_t n = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Por::Unit stored = V1Machine(n, u"alpha", 5);
        const Por::Unit again = V1Machine(n, u"beta", 6);
        ++n;
        ASSERT_TRUE(Create(stored).IsSuccess());
        const std::string guid = GuidText(stored);
        std::string damage = c.Damage;
        for (size_t at; (at = damage.find("%s")) != std::string::npos;)
            damage.replace(at, 2, guid);
        Sql(damage);
        const auto readBack = [&] {
            std::vector<Por::Unit> read;
            auto transaction = Begin();
            Dml::MultipleObjectConsumer consumer(read);
            EXPECT_TRUE(transaction->ReadObject(KeyOf(stored), consumer).IsSuccess());
            return V1Dumps(read);
        };
        const std::string rowsOf = "SELECT Predicate, Value, ValueType, Type FROM BusinessObjects "
                                   "WHERE Subject = '" + guid + "-0' ORDER BY 1, 2, 3, 4;";
        const std::string imagesOf =
            "SELECT hex(ObjectImage) FROM BusinessObjectImage WHERE ObjectID = '" + guid + "';";
        const std::string rows = Sql(rowsOf);
        const std::string images = Sql(imagesOf);
        EXPECT_EQ(readBack().size(), c.Found ? 1u : 0u);

        const Common::Error created = Create(again);
        if (c.Found) {
            EXPECT_EQ(created.GetCode(), 0x00FC0020u);
            EXPECT_EQ(Sql(rowsOf), rows);
            EXPECT_EQ(Sql(imagesOf), images);
            EXPECT_EQ(readBack(), V1Dumps({stored}));
            continue;
        }
        if (!created.IsSuccess()) {
            ADD_FAILURE() << Common::ToUtf8(created.GetMessage());
            continue;
        }
        EXPECT_EQ(readBack(), V1Dumps({again}));
        // Exactly the rows and the one image a creation of the object alone writes.
        const std::string written = Sql(rowsOf);
        EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjectImage WHERE ObjectID = '" + guid + "';"),
                  "1\n");
        // Nothing is left under another subject of the GUID.
        EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjects WHERE upper(substr(Subject, 1, 36)) = '" +
                      guid + "' AND Subject <> '" + guid + "-0';"),
                  "0\n");
        {
            auto transaction = Begin();
            ASSERT_TRUE(transaction->DeleteObject(KeyOf(again), nullptr).IsSuccess());
            ASSERT_TRUE(transaction->CreateObject(again, nullptr).IsSuccess());
            ASSERT_TRUE(transaction->Commit().IsSuccess());
        }
        EXPECT_EQ(written, Sql(rowsOf));
    }
}

class V1Reads : public V1StoreTest {
protected:
    void SetUp() override {
        V1StoreTest::SetUp();
        for (uint32_t i = 1; i <= 3; ++i)
            ASSERT_TRUE(Create(V1Machine(i, i == 2 ? u"two" : u"other", static_cast<int32_t>(10 * i)))
                            .IsSuccess());
    }
};

TEST_F(V1Reads, ReportOrderItsReverseCountsAndIteration) {
    std::vector<Por::Unit> read;
    ASSERT_TRUE(Read(Report(V1Machines(), Comp("SortingOptions", Arr(Comp("Size", I32(0))))),
                     read).IsSuccess());
    const std::vector<std::string> ascending{DumpObject(V1Machine(1, u"other", 10)),
                                             DumpObject(V1Machine(2, u"two", 20)),
                                             DumpObject(V1Machine(3, u"other", 30))};
    EXPECT_EQ(V1Dumps(read), ascending);
    ASSERT_TRUE(Read(Report(V1Machines(),
                            Comp("SortingOptions", Arr(Comp("Size", I32(0))), "ReverseReportOrder",
                                 Bool(true))),
                     read).IsSuccess());
    EXPECT_EQ(V1Dumps(read), std::vector<std::string>(ascending.rbegin(), ascending.rend()));

    ASSERT_TRUE(Read(Report(Comp("Name", Str(u"other")),
                            Comp("Counter", Comp("CounterObjectTemplate", Comp("Kind", Str(u"c"))))),
                     read).IsSuccess());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(DumpObject(read[0]), DumpObject(AsUnit(Comp("Kind", Str(u"c"), "CounterValue", U32(2)))));

    ASSERT_TRUE(Read(Report(Comp("Name", Str(u"none"))), read).IsSuccess());
    EXPECT_TRUE(read.empty());
    // A pattern without conditions selects nothing, as in the other tuple stores.
    ASSERT_TRUE(Read(Report(Comp()), read).IsSuccess());
    EXPECT_TRUE(read.empty());

    auto transaction = Begin();
    std::unique_ptr<Dml::ObjectIterator> iterator;
    ASSERT_TRUE(transaction
                    ->Iterate(Report(V1Machines(),
                                     Comp("SortingOptions", Arr(Comp("Size", I32(0))))),
                              iterator)
                    .IsSuccess());
    std::vector<std::string> iterated;
    while (iterator->IsValid()) {
        iterated.push_back(DumpObject(iterator->GetCurrent()));
        ASSERT_TRUE(iterator->MoveNext().IsSuccess());
    }
    EXPECT_EQ(iterated, ascending);
}

TEST_F(V1Reads, BadStoredDataIsSkippedWithAnError) {
    // A damaged image: the other objects arrive, the result is the loading error.
    Sql("UPDATE BusinessObjectImage SET ObjectImage = CAST('xyz' AS BLOB) WHERE ObjectID = '" +
        GuidText(V1Machine(2, u"", 0)) + "';");
    std::vector<Por::Unit> read;
    const Common::Error damaged = Read(Report(V1Machines()), read);
    EXPECT_FALSE(damaged.IsSuccess());
    EXPECT_EQ(read.size(), 2u);

    // A row whose subject names no object is skipped (it would stand for the zero GUID).
    Sql("INSERT INTO BusinessObjects VALUES('garbage', '.Name', 'other', 13, 3);"
        "INSERT INTO BusinessObjects VALUES('junk-0', '.Name', 'other', 13, 3);");
    ASSERT_TRUE(Read(Report(Comp("Name", Str(u"other"))), read).IsSuccess());
    EXPECT_EQ(read.size(), 2u);

    // Rows without an image fail the selection, which names the object by what its rows say.
    const std::string third = GuidText(V1Machine(3, u"", 0));
    Sql("DELETE FROM BusinessObjectImage WHERE ObjectID = '" + third + "';");
    const Common::Error missing = Read(Report(Comp("Name", Str(u"other"))), read);
    EXPECT_EQ(missing.GetCode(), 0x00FC001Bu);
    EXPECT_EQ(Common::ToUtf8(missing.GetMessage()),
              "DML: The object of 'Machine' with the key .Id=00000003-0000-0000-0000-000000000000 "
              "has rows under '" + third + "-0' but no image to read it from.");
    EXPECT_TRUE(read.empty());

    // A pattern the query translation refuses.
    const Common::Error invalid = Read(Report(Comp("Name", Arr(Str(u"a")))), read);
    EXPECT_FALSE(invalid.IsSuccess());
}

// Another program writes another object's image over an object's, or gives an object a second
// image (another object's or its own again, before or after its own): a selection reaching it
// leaves it out and fails naming it by what its rows say, the other objects arrive once each,
// and a creation of the object writes it whole so that it reads back.
TEST_F(V1Reads, AnImageThatIsNotTheOneOfItsObjectIsNamed) {
    struct Case {
        const char* Name;
        const char* Damage;  // %s the GUID text of object 2, %t that of object 3
        const char* Named;   // what follows "has rows under '<subject>' but "
    };
    const Case cases[] = {
        {"object 3's image written over object 2's",
         "UPDATE BusinessObjectImage SET ObjectImage = (SELECT ObjectImage FROM "
         "BusinessObjectImage WHERE ObjectID = '%t') WHERE ObjectID = '%s';",
         "an image of the object of 'Machine' with the key "},
        {"a second image, object 3's, before its own",
         "CREATE TEMP TABLE own AS SELECT * FROM BusinessObjectImage WHERE ObjectID = '%s'; "
         "DELETE FROM BusinessObjectImage WHERE ObjectID = '%s'; INSERT INTO BusinessObjectImage "
         "SELECT '%s', ObjectImage FROM BusinessObjectImage WHERE ObjectID = '%t'; "
         "INSERT INTO BusinessObjectImage SELECT * FROM own;",
         "2 images where it has one."},
        {"its own image twice",
         "INSERT INTO BusinessObjectImage SELECT ObjectID, ObjectImage FROM BusinessObjectImage "
         "WHERE ObjectID = '%s';",
         "2 images where it has one."},
    };
    const Por::Unit second = V1Machine(2, u"two", 20);
    const std::string guid = GuidText(second);
    const std::string third = GuidText(V1Machine(3, u"", 0));
    const auto sorted = Report(V1Machines(), Comp("SortingOptions", Arr(Comp("Size", I32(0)))));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string damage = c.Damage;
        for (size_t at; (at = damage.find("%s")) != std::string::npos;)
            damage.replace(at, 2, guid);
        for (size_t at; (at = damage.find("%t")) != std::string::npos;)
            damage.replace(at, 2, third);
        Sql(damage);

        std::vector<Por::Unit> read;
        const Common::Error named = Read(sorted, read);
        EXPECT_EQ(named.GetCode(), 0x00FC001Bu);
        const std::string message = Common::ToUtf8(named.GetMessage());
        const std::string head = "DML: The object of 'Machine' with the key "
                                 ".Id=00000002-0000-0000-0000-000000000000 has rows under '" +
                                 guid + "-0' but " + c.Named;
        EXPECT_EQ(message.substr(0, head.size()), head) << message;
        EXPECT_EQ(V1Dumps(read), V1Dumps({V1Machine(1, u"other", 10), V1Machine(3, u"other", 30)}));

        // Written again, the object reads back whole and once.
        ASSERT_TRUE(Create(second).IsSuccess());
        EXPECT_TRUE(Read(sorted, read).IsSuccess());
        EXPECT_EQ(V1Dumps(read), V1Dumps({V1Machine(1, u"other", 10), second,
                                          V1Machine(3, u"other", 30)}));
        EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjectImage WHERE ObjectID = '" + guid + "';"),
                  "1\n");
    }
}

// Another program deletes the rows of an object and leaves its image. No selection reaches the
// image, but the counts whose pattern its object matches count it, so that a reader comparing
// what it counted with what it read learns that something was not read.
TEST_F(V1Reads, AnImageWithoutItsRowsIsCountedWhereItsObjectMatches) {
    Sql("DELETE FROM BusinessObjects WHERE Subject = '" + GuidText(V1Machine(2, u"", 0)) + "-0';");
    const auto count = [&](UnitPtr pattern) {
        std::vector<Por::Unit> read;
        EXPECT_TRUE(Read(Report(std::move(pattern),
                                Comp("Counter", Comp("CounterObjectTemplate", Comp()))),
                         read)
                        .IsSuccess());
        EXPECT_EQ(read.size(), 1u);
        return read.empty() ? std::string() : DumpObject(read[0]);
    };
    const auto counted = [](uint32_t n) {
        return DumpObject(AsUnit(Comp("CounterValue", U32(n))));
    };
    EXPECT_EQ(count(V1Machines()), counted(3));
    EXPECT_EQ(count(WithTrait(Comp(), "AnyValue", Nil())), counted(3));
    EXPECT_EQ(count(Comp("Name", Str(u"two"))), counted(1));
    EXPECT_EQ(count(Comp("Name", Str(u"other"))), counted(2));
    EXPECT_EQ(count(Comp("Size", WithTrait(I32(0), "Greater", I32(15)))), counted(2));

    std::vector<Por::Unit> read;
    ASSERT_TRUE(Read(Report(V1Machines()), read).IsSuccess());
    EXPECT_EQ(read.size(), 2u);

    // An image under an id its object's key does not give (another program moved the row) is
    // no object's image: once the object is written again, the counts are what the reads find.
    Sql("UPDATE BusinessObjectImage SET ObjectID = 'AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE' WHERE "
        "ObjectID = '" + GuidText(V1Machine(2, u"", 0)) + "';");
    ASSERT_TRUE(Create(V1Machine(2, u"two", 20)).IsSuccess());
    EXPECT_EQ(count(V1Machines()), counted(3));
    EXPECT_EQ(count(Comp("Name", Str(u"two"))), counted(1));
    ASSERT_TRUE(Read(Report(V1Machines()), read).IsSuccess());
    EXPECT_EQ(read.size(), 3u);
}

// Another program moves or copies the rows of an object to another subject of its GUID (another
// suffix, the GUID in lower case). Only the rows under the root subject are the object's: every
// report, page and count finds each object once, and an object whose rows all left its root
// subject is an image without rows (counted, not read), as ReadObject finds it.
TEST_F(V1Reads, RowsUnderAnotherSubjectOfTheGuidAreNoObjectsRows) {
    struct Case {
        const char* Name;
        const char* Damage;  // %s the object's GUID text
        bool Stored;
    };
    const Case cases[] = {
        {"the rows moved to another suffix",
         "UPDATE BusinessObjects SET Subject = '%s-1' WHERE Subject = '%s-0';", false},
        {"the rows moved to the subject in lower case",
         "UPDATE BusinessObjects SET Subject = lower(Subject) WHERE Subject = '%s-0';", false},
        {"the rows copied to another suffix",
         "INSERT INTO BusinessObjects SELECT '%s-1', Predicate, Value, ValueType, Type FROM "
         "BusinessObjects WHERE Subject = '%s-0';",
         true},
        {"the rows copied to the subject in lower case",
         "INSERT INTO BusinessObjects SELECT lower(Subject), Predicate, Value, ValueType, Type "
         "FROM BusinessObjects WHERE Subject = '%s-0';",
         true},
        {"the rows copied to a subject without suffix",
         "INSERT INTO BusinessObjects SELECT '%s', Predicate, Value, ValueType, Type FROM "
         "BusinessObjects WHERE Subject = '%s-0';",
         true},
    };
    const auto sorted = [](UnitPtr options) {
        CompositeOf(*options).Set(Factory().CreateProperty(
            Por::Title("SortingOptions"), Arr(Comp("Size", I32(0)))));
        return Report(V1Machines(), std::move(options));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Sql("DELETE FROM BusinessObjects; DELETE FROM BusinessObjectImage;");
        std::vector<Por::Unit> all;
        for (uint32_t i = 1; i <= 3; ++i) {
            all.push_back(V1Machine(i, i == 2 ? u"two" : u"other", static_cast<int32_t>(10 * i)));
            ASSERT_TRUE(Create(all.back()).IsSuccess());
        }
        std::string damage = c.Damage;
        for (size_t at; (at = damage.find("%s")) != std::string::npos;)
            damage.replace(at, 2, GuidText(all[1]));
        Sql(damage);
        if (!c.Stored)
            all.erase(all.begin() + 1);

        std::vector<Por::Unit> read;
        ASSERT_TRUE(Read(sorted(Comp()), read).IsSuccess());
        EXPECT_EQ(V1Dumps(read), V1Dumps(all));
        // Pages of one and of two objects.
        for (uint32_t limit : {1u, 2u}) {
            std::vector<std::string> paged;
            for (uint32_t offset = 0; offset <= 3; offset += limit) {
                ASSERT_TRUE(Read(sorted(Comp("LimitOptions", U32(limit), "OffsetOptions",
                                             U32(offset))),
                                 read)
                                .IsSuccess());
                for (const std::string& dump : V1Dumps(read))
                    paged.push_back(dump);
            }
            EXPECT_EQ(paged, V1Dumps(all)) << limit;
        }
        ASSERT_TRUE(Read(Report(V1Machines(), Comp("Counter", Comp("CounterObjectTemplate", Comp()))),
                         read)
                        .IsSuccess());
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(DumpObject(read[0]), DumpObject(AsUnit(Comp("CounterValue", U32(3)))));
    }
}

// Reports on doubles, the signed zeros, both ends of the magnitudes, the infinities and NaN among
// the stored values, select and sort as the unit matcher does; a NaN or infinite pattern value
// fails the report.
TEST_F(V1Store, DoubleReportsSelectWhatTheUnitMatcherSelects) {
    const double inf = std::numeric_limits<double>::infinity();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double stored[] = {0.0, -0.0, 0.25, -1.5, 3.0, 1e300, -1e300, 1e-300, tiny, 1.5e308,
                             inf, -inf, std::nan("")};
    const double finite[] = {0.0, -0.0, 0.25, -1.5, 3.0, 1e300, -1e300, 1e-300, tiny, 1.5e308};
    // Distinct, growing with n, from -inf to NaN.
    const double order[] = {-inf, -1e300, -2.5, -tiny, 0.0, tiny, 0.5, 1e300, inf, std::nan("")};
    std::mt19937 random(20261214);
    std::vector<Por::Unit> objects;
    for (uint32_t n = 0; n < 40; ++n) {
        objects.push_back(AsUnit(Keyed(n + 1, u"Machine",
                                       Comp("Weight", Dbl(stored[random() % 13]), "Order",
                                            Dbl(order[n % 10]), "Rank", I32(int32_t(n))))));
        ASSERT_TRUE(Create(objects.back()).IsSuccess());
    }
    const char* const comparisons[] = {"Greater", "Less", "GreaterEqual", "LessEqual"};
    for (int round = 0; round < 40; ++round) {
        UnitPtr weight;
        switch (random() % 3) {
            case 0: weight = Dbl(finite[random() % 10]); break;
            case 1:
                weight = WithTrait(Dbl(0), comparisons[random() % 4], Dbl(finite[random() % 10]));
                break;
            default:
                weight = WithTrait(Dbl(0), "In",
                                   Arr(Dbl(finite[random() % 10]), Dbl(finite[random() % 10])));
        }
        const std::shared_ptr<const Por::View::Unit> pattern(Comp("Weight", std::move(weight)));
        SCOPED_TRACE(TestSupport::DumpUnit(*pattern));
        std::vector<std::string> expected;
        for (const Por::Unit& object : objects)
            if (Por::MatchConstUnit(Por::ConstUnit(object), Por::ConstUnit(pattern)))
                expected.push_back(GuidText(object));
        std::vector<Por::Unit> read;
        ASSERT_TRUE(Read(Dml::ReportSpecification{Por::ConstUnit(pattern), Por::ConstUnit()}, read)
                        .IsSuccess());
        std::vector<std::string> got;
        for (const Por::Unit& object : read)
            got.push_back(GuidText(object));
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
    }

    // Sorted by the double that grows with n: ties only between objects of the same n % 10.
    std::vector<Por::Unit> read;
    ASSERT_TRUE(Read(Report(V1Machines(), Comp("SortingOptions", Arr(Comp("Order", Dbl(0))))), read)
                    .IsSuccess());
    ASSERT_EQ(read.size(), objects.size());
    for (size_t i = 0; i < read.size(); ++i) {
        const int32_t rank = Por::Util::GetValue<int32_t>(Por::ConstUnit(read[i]).Child(".Rank"));
        EXPECT_EQ(static_cast<size_t>(rank % 10), i / 4) << i;
    }

    EXPECT_FALSE(Read(Report(Comp("Weight", Dbl(std::nan("")))), read).IsSuccess());
    EXPECT_FALSE(
        Read(Report(Comp("Weight", WithTrait(Dbl(0), "Less", Dbl(inf)))), read).IsSuccess());
}

// The file at the store's path replaced after its writes by a snapshot another program took of
// it (SQLite's backup moved over the path, its "-wal" and "-shm" removed), or removed, as for
// the v2 store: the reading back at the end of a copy that notes every store reads the file the
// path names now. Each object written after the snapshot is named by its key, none when the
// snapshot holds them all; a file that is gone is not made anew, and one line names it,
// counting every object. Only its "-wal" and "-shm" removed, nothing is named.
TEST_F(V1Store, TheReadingBackAtTheEndReadsTheFileThePathNamesNow) {
    for (const TestSupport::SqliteFileSwap& one : TestSupport::SqliteFileSwaps) {
        SCOPED_TRACE(one.Name);
        OpenEmpty();
        uint64_t failed = 0;
        std::string lines;
        {
            Dml::Relational::KeptObjects kept(true);
            const std::string snapshot = File + ".snapshot";
            for (uint32_t rank = 1; rank <= 3; ++rank) {
                ASSERT_TRUE(Create(V1Machine(rank, u"kept", 1)).IsSuccess());
                if (rank == one.Before)
                    TestSupport::SnapshotSqliteFile(File, snapshot);
            }
            TestSupport::SwapSqliteFile(File, snapshot, one.LogOnly, one.Before == 0);
            for (const std::string& line : kept.Check(failed))
                lines += line + "\n";
        }
        TestSupport::ExpectSqliteSwapReadBack(one, File, lines, failed, [](uint32_t rank) {
            return Common::ToUtf8(
                Dml::DescribeObjectKey(Por::ConstUnit(V1Machine(rank, u"kept", 1))));
        });
    }
}

// What another program does to an object after the copy's writes, in the file the path still
// names, applied to one the copy updated and to one it left as stored (an update equal to it):
// the reading back at the end names those two, by how they came back, and no other. An object
// the tables do not hold cannot be left as stored.
TEST_F(V1Store, TheReadingBackAtTheEndNamesWhatAnotherProgramChanged) {
    struct Case {
        const char* Name;
        const char* Sql;  // on each of objects 2 and 3, whose GUID text is '@'
        const char* Named;
    };
    const Case cases[] = {
        {"nothing", "", nullptr},
        {"its image replaced by another object's",
         "UPDATE BusinessObjectImage SET ObjectImage = (SELECT ObjectImage FROM "
         "BusinessObjectImage WHERE ObjectID <> '@' LIMIT 1) WHERE ObjectID = '@';",
         ": it did not come back"},
        {"its image an earlier one of it",
         "UPDATE BusinessObjectImage SET ObjectImage = (SELECT ObjectImage FROM Earlier WHERE "
         "ObjectID = '@') WHERE ObjectID = '@';",
         ": it came back as another object than was written"},
        {"its image removed", "DELETE FROM BusinessObjectImage WHERE ObjectID = '@';",
         ": it did not come back"},
        {"its rows removed", "DELETE FROM BusinessObjects WHERE Subject LIKE '@%';",
         ": it did not come back"},
        {"its image cut short",
         "UPDATE BusinessObjectImage SET ObjectImage = substr(ObjectImage, 1, 20) WHERE "
         "ObjectID = '@';",
         ": it did not come back"},
        {"a second image, another object's, before its own",
         "CREATE TEMP TABLE own AS SELECT * FROM BusinessObjectImage WHERE ObjectID = '@'; "
         "DELETE FROM BusinessObjectImage WHERE ObjectID = '@'; INSERT INTO BusinessObjectImage "
         "SELECT '@', ObjectImage FROM BusinessObjectImage WHERE ObjectID <> '@' LIMIT 1; "
         "INSERT INTO BusinessObjectImage SELECT * FROM own;",
         ": it did not come back"},
        {"its image twice",
         "INSERT INTO BusinessObjectImage SELECT ObjectID, ObjectImage FROM BusinessObjectImage "
         "WHERE ObjectID = '@';",
         ": it did not come back"}};
    for (const Case& one : cases) {
        SCOPED_TRACE(one.Name);
        OpenEmpty();
        // Images of objects 2 and 3 as they were once, kept aside in table "Earlier".
        for (uint32_t rank : {2u, 3u})
            ASSERT_TRUE(Create(V1Machine(rank, u"earlier", 7)).IsSuccess());
        Sql("CREATE TABLE Earlier AS SELECT * FROM BusinessObjectImage; DELETE FROM "
            "BusinessObjectImage; DELETE FROM BusinessObjects;");
        for (uint32_t rank = 1; rank <= 3; ++rank)
            ASSERT_TRUE(Create(V1Machine(rank, u"kept", 1)).IsSuccess());
        uint64_t failed = 0;
        std::string lines;
        {
            Dml::Relational::KeptObjects kept(true);
            ASSERT_TRUE(Create(V1Machine(4, u"kept", 1)).IsSuccess());
            ASSERT_TRUE(Update(V1Machine(2, u"kept", 1), V1Machine(2, u"updated", 2)).IsSuccess());
            {
                auto transaction = Begin();
                bool held = false;
                EXPECT_FALSE(
                    transaction->LeaveAsStored(KeyOf(V1Machine(5, u"kept", 1)), held).IsSuccess());
                ASSERT_TRUE(
                    transaction->LeaveAsStored(KeyOf(V1Machine(3, u"kept", 1)), held).IsSuccess());
                EXPECT_TRUE(held);
                ASSERT_TRUE(transaction->Commit().IsSuccess());
            }
            for (uint32_t rank : {2u, 3u}) {
                std::string sql = one.Sql;
                for (size_t at = sql.find('@'); at != std::string::npos; at = sql.find('@'))
                    sql.replace(at, 1, GuidText(V1Machine(rank, u"kept", 1)));
                if (!sql.empty()) {
                    EXPECT_EQ(Sql(sql), "");
                }
            }
            for (const std::string& line : kept.Check(failed))
                lines += line + "\n";
        }
        EXPECT_EQ(failed, one.Named ? 2u : 0u) << lines;
        for (uint32_t rank = 1; rank <= 4; ++rank) {
            SCOPED_TRACE("object " + std::to_string(rank));
            const std::string key = Common::ToUtf8(
                Dml::DescribeObjectKey(Por::ConstUnit(V1Machine(rank, u"kept", 1))));
            const std::string named = "did not keep the object of key " + key;
            const size_t at = lines.find(named);
            EXPECT_EQ(at != std::string::npos, one.Named && (rank == 2 || rank == 3)) << lines;
            if (at != std::string::npos) {
                EXPECT_EQ(lines.find(one.Named, at), at + named.size()) << lines;
            }
        }
    }
}

}  // namespace

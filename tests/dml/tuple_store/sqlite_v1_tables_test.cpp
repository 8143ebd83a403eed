/*
 * Checks the version 1 SQLite layout at two levels: first the image table, the tuple table and the
 * predicate filter called directly on a connection, then whole object stores built over the same
 * layout. Changes go in through the tested classes, while the Sql helper looks at the resulting
 * rows, and sometimes alters them, from outside. Steps inside a test build on the rows left by
 * earlier ones, so their order and the expected counts belong together. The purge tests steer the
 * store through a draw held by the fixture, and the last test starts from a database written
 * entirely as SQL text.
 */
#include "dml/api/options_accessors.h"
#include "dml/tuple_store/object_image_table.h"
#include "dml/tuple_store/tuple_store_v1.h"
#include "dml/tuples/query_recipient.h"
#include "dml/tuples/store_names.h"
#include "por/diff/diff_builder.h"
#include "sqlite_v1_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace PorTest;
using namespace SqliteV1;
using SqliteStore::Report;

// Puts the number into the first field and leaves the rest zero, so ImageId(2) has Data1
// 0xBEEF0002. Different small numbers therefore differ within the first eight characters of the
// text, which the filtering test relies on when it compares only substr(Subject, 1, 8).
Common::Guid ImageId(uint32_t n) {
    Common::Guid guid{};
    guid.Data1 = 0xBEEF0000u + n;
    return guid;
}

// Notes each delivered image as "id:size", which lets a test compare content length and delivery
// order in one vector. Returning false does not end the read: the tests below expect further calls
// after the first.
struct ImageLog final : Dml::ImageDataReader {
    bool OnImage(const Common::Guid& id, const std::vector<uint8_t>& image) override {
        Calls.push_back(Common::GuidToText(id) + ":" + std::to_string(image.size()));
        return false;
    }
    std::vector<std::string> Calls;
};

// The image table and the tuple table on a connection of their own.
class V1Tables : public V1StoreTest {
protected:
    // The base set-up has to come first, because File and Configuration are inherited and used
    // right after it. Both table objects then share one connection, separate from the one behind
    // Sql.
    void SetUp() override {
        V1StoreTest::SetUp();
        Database = Dml::OpenConfiguredSqliteDatabase(Common::FromUtf8(File), Configuration);
        Connection = Database->Connect();
        Images = Dml::CreateDbImageTable(*Connection, Names);
        Tuples = Dml::CreateDbTupleStoreV1(*Connection, Names);
    }
    // Releases in the reverse order of SetUp: the table objects were created from *Connection, and
    // the connection came from Database.
    void TearDown() override {
        Tuples.reset();
        Images.reset();
        Connection.reset();
        Database.reset();
    }

    Dml::V1TableNames Names{""};
    std::unique_ptr<Data::Database> Database;
    std::unique_ptr<Data::Connection> Connection;
    std::unique_ptr<Dml::ObjectImageTable> Images;
    std::unique_ptr<Dml::TupleStoreV1> Tuples;
};

TEST_F(V1Tables, ImageTableReadsWritesAndMultipleReads) {
    std::vector<uint8_t> image;
    // Reading an id without a row is a success with an empty image, not an error.
    ASSERT_TRUE(Images->Read(ImageId(1), image).IsSuccess());
    EXPECT_TRUE(image.empty());
    // Updating an id without a row also succeeds, and the count of 0 shows that it does not turn
    // into an insert.
    ASSERT_TRUE(Images->Update(ImageId(1), {1, 2}).IsSuccess());
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjectImage;"), "0\n");

    // An empty image is stored as SQL NULL rather than as a blob of length zero; the typeof query
    // below tells the two apart.
    ASSERT_TRUE(Images->Insert(ImageId(1), {}).IsSuccess());
    ASSERT_TRUE(Images->Insert(ImageId(2), {7, 8, 9}).IsSuccess());
    ASSERT_TRUE(Images->Insert(ImageId(3), {1}).IsSuccess());
    EXPECT_EQ(Sql("SELECT ObjectID, typeof(ObjectImage) FROM BusinessObjectImage ORDER BY 1;"),
              Common::GuidToText(ImageId(1)) + "|null\n" + Common::GuidToText(ImageId(2)) + "|blob\n" +
                  Common::GuidToText(ImageId(3)) + "|blob\n");
    // The vector starts with a byte in it, so the check fails if reading a NULL image leaves the
    // old content in place.
    image = {5};
    ASSERT_TRUE(Images->Read(ImageId(1), image).IsSuccess());
    EXPECT_TRUE(image.empty());
    // Image 3 grows from one byte to four, which is why the cases below expect ":4" for it.
    ASSERT_TRUE(Images->Update(ImageId(3), {4, 4, 4, 4}).IsSuccess());

    // One ReadMultiple call: the ids asked for, the expected error code, with 0 for success, and
    // the calls the reader should have received. The failing cases expect no calls, so an error
    // must be found before any image is handed out.
    struct Case {
        const char* name;
        std::vector<Common::Guid> ids;
        uint32_t code;
        std::vector<std::string> calls;
    };
    const std::string t2 = Common::GuidToText(ImageId(2)), t3 = Common::GuidToText(ImageId(3));
    const std::vector<Case> cases{
        {"no id", {}, 0, {}},
        {"asked order, not row order", {ImageId(3), ImageId(2)}, 0, {t3 + ":4", t2 + ":3"}},
        {"an id twice", {ImageId(2), ImageId(2)}, 0x00FC001Bu, {}},
        {"a missing id", {ImageId(2), ImageId(9)}, 0x00FC001Bu, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageLog log;
        const Common::Error result = Images->ReadMultiple(c.ids, log);
        EXPECT_EQ(result.GetCode(), c.code);
        if (c.code) {
            // The message carries the literal word 'multiple' in place of an id, so a repeated id
            // and a missing id give the same text.
            EXPECT_EQ(Common::ToUtf8(result.GetMessage()),
                      "DML: An object with ID 'multiple' cannot be found.");
        }
        EXPECT_EQ(log.Calls, c.calls);
    }
    // An id of two image rows (another program added one) is handed each of them.
    ASSERT_TRUE(Images->Insert(ImageId(2), {6, 6}).IsSuccess());
    {
        ImageLog log;
        ASSERT_TRUE(Images->ReadMultiple({ImageId(3), ImageId(2)}, log).IsSuccess());
        // Two ids were asked for and three images arrive. Rows of the same id follow each other at
        // that id's place in the request, here in the order they were inserted.
        EXPECT_EQ(log.Calls, (std::vector<std::string>{t3 + ":4", t2 + ":3", t2 + ":2"}));
    }
    // Delete removes every row of the id. The table held four rows, one each for ids 1 and 3 and
    // two for id 2, so two remain.
    ASSERT_TRUE(Images->Delete(ImageId(2)).IsSuccess());
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjectImage;"), "2\n");
}

TEST_F(V1Tables, TupleTableRecorderUpdaterAndSubjects) {
    const std::string s1 = Dml::MakeRootSubject(ImageId(1));
    auto recorder = Tuples->CreateRecorder();
    recorder->EnableFiltering(true);  // the plain table keeps every row
    recorder->Consume({s1, 3, u".A", u"x", 13});
    // An exact repeat of the previous tuple is stored as a row of its own, which makes the count
    // below 3 and not 2.
    recorder->Consume({s1, 3, u".A", u"x", 13});
    recorder->Consume({s1, 3, u".B", u"1", 7});
    ASSERT_TRUE(recorder->GetResult().IsSuccess());
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjects;"), "3\n");

    // Preset to the opposite of the expected answer, so the check fails if the call succeeds
    // without writing its result.
    bool exists = true;
    ASSERT_TRUE(Tuples->HasSubject(ImageId(2), exists).IsSuccess());
    EXPECT_FALSE(exists);
    ASSERT_TRUE(Tuples->HasSubject(ImageId(1), exists).IsSuccess());
    EXPECT_TRUE(exists);

    auto updater = Tuples->CreateUpdater();
    updater->Update({s1, 3, u".A", u"y", 13});  // every row of subject and predicate
    updater->Delete({s1, 3, u".B", u"1", 7});
    // No row has this predicate. The updater treats that as success and adds nothing, as the two
    // remaining rows show.
    updater->Update({s1, 3, u".None", u"z", 13});
    ASSERT_TRUE(updater->GetResult().IsSuccess());
    EXPECT_EQ(Sql("SELECT Predicate, Value FROM BusinessObjects ORDER BY rowid;"), ".A|y\n.A|y\n");

    // The vector already holds an id to show that SelectSubjects appends. It adds one entry per
    // result row without removing repeats: the two ".A" rows yield ImageId(1) twice.
    std::vector<Common::Guid> subjects{ImageId(7)};
    ASSERT_TRUE(Tuples->SelectSubjects(u"SELECT Subject FROM BusinessObjects", nullptr, subjects)
                    .IsSuccess());
    EXPECT_EQ(subjects, (std::vector<Common::Guid>{ImageId(7), ImageId(1), ImageId(1)}));
    // The first query returns no row at all, so the count keeps its earlier 42. A caller must
    // therefore set a starting value if its query can come back without rows.
    int32_t count = 42;
    ASSERT_TRUE(
        Tuples->CountSubjects(u"SELECT 5 FROM BusinessObjects WHERE 0", nullptr, count).IsSuccess());
    EXPECT_EQ(count, 42);
    ASSERT_TRUE(Tuples->CountSubjects(u"SELECT COUNT(*) FROM BusinessObjects", nullptr, count)
                    .IsSuccess());
    EXPECT_EQ(count, 2);
    // A text that cannot be prepared throws the connection's error.
    EXPECT_THROW(
        (void)Tuples->SelectSubjects(u"SELECT Nothing FROM BusinessObjects", nullptr, subjects),
        Common::Error);

    ASSERT_TRUE(Tuples->DeleteSubjectTuples(ImageId(1)).IsSuccess());
    // The second call finds nothing left to delete and still has to succeed.
    ASSERT_TRUE(Tuples->DeleteSubjectTuples(ImageId(1)).IsSuccess());
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjects;"), "0\n");
}

TEST_F(V1Tables, AWriterKeepsItsFirstFailureAndIgnoresLaterTuples) {
    const std::string s1 = Dml::MakeRootSubject(ImageId(1));
    auto recorder = Tuples->CreateRecorder();
    recorder->Consume({s1, 3, u".A", u"x", 13});
    // Dropping the table also discards the ".A" row written above, so the final count covers only
    // what is written after the table is created again.
    Sql("DROP TABLE BusinessObjects;");  // another connection: the next insert fails
    recorder->Consume({s1, 3, u".B", u"x", 13});
    const Common::Error first = recorder->GetResult();
    EXPECT_FALSE(first.IsSuccess());
    // With the table back, an insert could work again. The count of 0 then proves that the
    // recorder skipped ".C" because of its stored failure, not because of a new one.
    Sql("CREATE TABLE BusinessObjects (Subject, Predicate, Value, ValueType, Type);");
    recorder->Consume({s1, 3, u".C", u"x", 13});
    // Asking for the result does not clear it: the second call returns the same error as the
    // first.
    EXPECT_EQ(recorder->GetResult(), first);
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjects;"), "0\n");
}

TEST_F(V1Tables, TheFilteringStoreDropsUnknownPredicatesOfMarkedObjects) {
    // Two filters write to the same table through tuple stores of their own: one knows only
    // ".State", the other has an empty set of known predicates.
    auto known = std::make_shared<const Dml::KnownPredicates>(Dml::KnownPredicates{u".State"});
    Dml::UnknownPredicatesFilteringTupleStoreV1 filtering(Dml::CreateDbTupleStoreV1(*Connection, Names),
                                                          known);
    Dml::UnknownPredicatesFilteringTupleStoreV1 empty(Dml::CreateDbTupleStoreV1(*Connection, Names),
                                                      std::make_shared<const Dml::KnownPredicates>());
    const std::string s1 = Dml::MakeRootSubject(ImageId(1)), s2 = Dml::MakeRootSubject(ImageId(2)),
                      s3 = Dml::MakeRootSubject(ImageId(3));
    {
        auto marked = filtering.CreateRecorder();
        marked->EnableFiltering(true);
        marked->Consume({s1, 3, u".State", u"1", 7});
        marked->Consume({s1, 3, u".Other", u"x", 13});
        ASSERT_TRUE(marked->GetResult().IsSuccess());
        // This recorder never calls EnableFiltering, so both of its tuples get through although
        // ".Other" is unknown. Filtering is off until it is asked for.
        auto plain = filtering.CreateRecorder();
        plain->Consume({s2, 3, u".State", u"1", 7});
        plain->Consume({s2, 3, u".Other", u"x", 13});
        // With an empty set no predicate counts as known, so even ".State" is dropped and subject
        // 3 is missing from the rows below. Dropping a tuple is not an error.
        auto none = empty.CreateRecorder();
        none->EnableFiltering(true);
        none->Consume({s3, 3, u".State", u"1", 7});
        ASSERT_TRUE(none->GetResult().IsSuccess());
    }
    EXPECT_EQ(Sql("SELECT substr(Subject, 1, 8), Predicate FROM BusinessObjects ORDER BY rowid;"),
              Common::GuidToText(ImageId(1)).substr(0, 8) + "|.State\n" +
                  Common::GuidToText(ImageId(2)).substr(0, 8) + "|.State\n" +
                  Common::GuidToText(ImageId(2)).substr(0, 8) + "|.Other\n");
    // Puts an unknown predicate on subject 1 behind the filter's back, to give the update and the
    // delete below a row they could hit.
    Sql("INSERT INTO BusinessObjects VALUES('" + s1 + "', '.Other', 'kept', 13, 3);");
    auto updater = filtering.CreateUpdater();
    updater->EnableFiltering(false);
    updater->EnableFiltering(true);  // the last call stands
    // The update, delete and insert of unknown predicates are all dropped, so the row keeps its
    // value 'kept' and ".Else" does not appear. Only the ".State" update reaches the table.
    updater->Update({s1, 3, u".Other", u"changed", 13});
    updater->Delete({s1, 3, u".Other", u"kept", 13});
    updater->Insert({s1, 3, u".Else", u"new", 13});
    updater->Update({s1, 3, u".State", u"2", 7});
    ASSERT_TRUE(updater->GetResult().IsSuccess());
    EXPECT_EQ(Sql("SELECT Predicate, Value FROM BusinessObjects WHERE Subject = '" + s1 +
                  "' ORDER BY rowid;"),
              ".State|2\n.Other|kept\n");
    bool exists = false;
    // Subject queries pass through the wrapper to the store inside it.
    ASSERT_TRUE(filtering.HasSubject(ImageId(2), exists).IsSuccess());
    EXPECT_TRUE(exists);
}

// "filteredv1" with a purge whose draws the test decides.
class V1Filtered : public V1StoreTest {
protected:
    // The callback captures the fixture and reads Draw at each call, so a test can change the
    // outcome by assigning Draw, without opening the store again.
    void SetUp() override { Open(true, [this] { return Draw; }); }

    // Counts subjects, not rows: an object with several predicates outside IndexedPredicate counts
    // once. The result is sqlite's text, such as "3\n".
    std::string Surplus() const {
        return Sql("SELECT COUNT(DISTINCT Subject) FROM BusinessObjects WHERE Predicate NOT IN "
                   "(SELECT Predicate FROM IndexedPredicate);");
    }

    int Draw = 3;
};

TEST_F(V1Filtered, ActivitiesKeepOnlyIndexedPredicatesAndUpdatesStayInside) {
    const Por::Unit activity = AsUnit(Keyed(
        1, u"Tol::History::Plain::Activity", Comp("State", I32(1), "Note", Str(u"n"))));
    const Por::Unit machine = AsUnit(Keyed(2, u"Machine", Comp("State", I32(1), "Note", Str(u"n"))));
    ASSERT_TRUE(Create(activity).IsSuccess());
    ASSERT_TRUE(Create(machine).IsSuccess());
    const std::string a = GuidText(activity) + "-0", m = GuidText(machine) + "-0";
    // The activity loses its ".Note" and its id rows and keeps just two. The machine is of a kind
    // that is not filtered and keeps all five: "^Is", ".Id", ".Id^PrimaryKey", ".State" and
    // ".Note".
    EXPECT_EQ(Sql("SELECT Predicate FROM BusinessObjects WHERE Subject = '" + a + "' ORDER BY 1;"),
              ".State\n^Is\n");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM BusinessObjects WHERE Subject = '" + m + "';"), "5\n");

    // An older row outside the set stays as it is through an update.
    Sql("INSERT INTO BusinessObjects VALUES('" + a + "', '.Note', 'old', 13, 3);");
    // Changes Note and adds New, both outside the indexed set. Of the three differences only State
    // reaches the tuple rows.
    const Por::Unit changed = AsUnit(Keyed(
        1, u"Tol::History::Plain::Activity", Comp("State", I32(2), "Note", Str(u"m"), "New", I32(1))));
    ASSERT_TRUE(Update(activity, changed).IsSuccess());
    EXPECT_EQ(Sql("SELECT Predicate, Value FROM BusinessObjects WHERE Subject = '" + a +
                  "' ORDER BY 1;"),
              ".Note|old\n.State|2\n^Is|Tol::History::Plain::Activity\n");
    std::vector<Por::Unit> read;
    // The pattern is matched on the updated ".State" row, but the object comes from the image.
    // Were it put together from rows, Note would read "old" and New would be missing.
    ASSERT_TRUE(Read(Report(Comp("State", I32(2))), read).IsSuccess());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(DumpObject(read[0]), DumpObject(changed));  // the image is whole
}

TEST_F(V1Filtered, EachTransactionStartPurgesOneSubjectWhileTheDrawsAllow) {
    std::string rows;
    for (uint32_t n = 1; n <= 2; ++n) {
        const Por::Unit plan = AsUnit(Keyed(n, u"Dovo::Dto::ProtectionPlan", Comp("State", I32(1))));
        ASSERT_TRUE(Create(plan).IsSuccess());
        // The surplus rows are collected as SQL so that the same statements can be run twice, now
        // and again after the purge has ended.
        rows += "INSERT INTO BusinessObjects VALUES('" + GuidText(plan) + "-0', '.Extra', 'x', 13, 3);";
    }
    ASSERT_TRUE(Create(AsUnit(Keyed(3, u"Machine", Comp("Extra", I32(1))))).IsSuccess());
    Sql(rows);
    EXPECT_EQ(Surplus(), "3\n");  // two plans and the machine

    // A draw that is no multiple of 3 ends the purge of a new store at once.
    Draw = 4;
    Store = Type->CreateObjectStore(*Patterns, "");
    Begin();
    // Going back to a multiple of 3 does not revive a purge that has ended: the next start still
    // leaves all three subjects.
    Draw = 3;
    Begin();
    EXPECT_EQ(Surplus(), "3\n");

    // A new store begins a purge of its own, so the same rows are now removed one subject per
    // transaction start, from 3 to 2 to 1.
    Store = Type->CreateObjectStore(*Patterns, "");
    Begin();
    EXPECT_EQ(Surplus(), "2\n");
    Begin();
    EXPECT_EQ(Surplus(), "1\n");  // the machine keeps its rows
    Begin();                      // the probe finds nothing: the purge is over
    // Brings the two plans' surplus rows back. The count stays at 3 after another start, because
    // this store no longer looks for them.
    Sql(rows);
    Begin();
    EXPECT_EQ(Surplus(), "3\n");
}

// A v1 file written by sqlite3 alone, its images made by the blob writer.
TEST_F(V1StoreTest, AFileWrittenWithSqlite3IsReadCountedSearchedAndUpdated) {
    // Lets go of the fixture's own store before its type, since the rest of the test runs on
    // another database.
    Store.reset();
    Type.reset();
    const std::string file = Dir.File("handmade.db3");
    const Por::Unit alpha = AsUnit(Keyed(1, u"Machine", Comp("Name", Str(u"alpha"), "Size", I32(5))));
    const Por::Unit beta = AsUnit(Keyed(2, u"Machine", Comp("Name", Str(u"beta"), "Size", I32(7))));
    std::string script =
        "CREATE TABLE Info(Key TEXT UNIQUE NOT NULL, Value TEXT NOT NULL);"
        "INSERT INTO Info VALUES('version', '10000');"
        "INSERT INTO Info VALUES('personal_filter_applied', '1');"
        "CREATE TABLE BusinessObjects (Subject nvarchar(50), Predicate nvarchar(250), Value "
        "nvarchar(250), ValueType tinyint, Type tinyint);"
        "CREATE TABLE BusinessObjectImage (ObjectID uniqueidentifier NOT NULL, ObjectImage image);";
    // Each turn adds one object: five tuple rows and one image row. The number n becomes the key
    // text, so 1 gives "00000001-0000-0000-0000-000000000000", which has to agree with the key
    // passed to Keyed above.
    for (const auto& [object, name, size, n] :
         {std::tuple{&alpha, "alpha", "5", 1}, std::tuple{&beta, "beta", "7", 2}}) {
        const std::string s = GuidText(*object) + "-0";
        char id[64];
        std::snprintf(id, sizeof id, "%08X-0000-0000-0000-000000000000", n);
        script += "INSERT INTO BusinessObjects VALUES('" + s + "', '^Is', 'Machine', 13, 2);"
                  "INSERT INTO BusinessObjects VALUES('" + s + "', '.Id', '" + id + "', 12, 3);"
                  "INSERT INTO BusinessObjects VALUES('" + s + "', '.Id^PrimaryKey', '', 0, 2);"
                  "INSERT INTO BusinessObjects VALUES('" + s + "', '.Name', '" + name + "', 13, 3);"
                  "INSERT INTO BusinessObjects VALUES('" + s + "', '.Size', '" + size + "', 7, 3);";
        std::vector<uint8_t> blob;
        object->WriteBlob(blob);
        std::string hex;
        // Spells the blob as an SQL X'..' literal, two hex digits a byte: 10 becomes "0A". The
        // buffer's third char holds the terminator.
        for (uint8_t b : blob) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", b);
            hex += two;
        }
        script += "INSERT INTO BusinessObjectImage VALUES('" + GuidText(*object) + "', X'" + hex + "');";
    }
    // The script prints nothing when it works, so any output here is an error message.
    ASSERT_EQ(SqliteStore::RefereeSql(file, script), "");

    auto database = Dml::OpenSqliteDatabase(Common::FromUtf8(file));
    {
        // Detection runs on a handle of its own, which is closed at the end of the block before
        // the store is created.
        auto probe = Dml::ConfigureSqliteDatabase(Dml::OpenSqliteDatabase(Common::FromUtf8(file)),
                                                  std::make_shared<Dml::SqliteV1Configuration>());
        EXPECT_EQ(Dml::DetectSqliteProtocol(*probe), "sqlite-v1");
    }
    // The database and the store type are given the same configuration object.
    Configuration = std::make_shared<Dml::SqliteV1Configuration>();
    Type = Dml::CreateSqliteV1ObjectStoreType(
        Dml::ConfigureSqliteDatabase(std::move(database), Configuration), Configuration);
    Store = Type->CreateObjectStore(*Patterns, "");

    std::vector<Por::Unit> read;
    ASSERT_TRUE(Read(Report(Comp("Name", Str(u"beta"))), read).IsSuccess());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(DumpObject(read[0]), DumpObject(beta));
    // A counter report answers with a single unit that carries the number, here 2 for the two
    // machines, so the vector's size stays 1. That also shows that each read replaces what the
    // vector held.
    ASSERT_TRUE(Read(Report(WithTrait(Comp(), "Is", Str(u"Machine")),
                            Comp("Counter", Comp("CounterObjectTemplate", Comp()))),
                     read).IsSuccess());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(Dml::Query::GetCounterValue(read[0].GetUnit()), 2u);

    const Por::Unit grown = AsUnit(Keyed(1, u"Machine", Comp("Name", Str(u"alpha"), "Size", I32(50))));
    const std::string before = SqliteStore::RefereeSql(file, "SELECT * FROM BusinessObjects ORDER BY rowid;");
    ASSERT_TRUE(Update(alpha, grown).IsSuccess());
    const std::string after = SqliteStore::RefereeSql(file, "SELECT * FROM BusinessObjects ORDER BY rowid;");
    std::string expected = before;
    const std::string old = GuidText(alpha) + "-0|.Size|5|7|3";
    // The expected dump is the old one with a single line changed. Equality thus proves that the
    // other rows are untouched and that ".Size" was updated in place, since a row deleted and
    // inserted again would move to the end of the rowid order.
    expected.replace(expected.find(old), old.size(), GuidText(alpha) + "-0|.Size|50|7|3");
    EXPECT_EQ(after, expected);
    // Finding the object by its new size checks the tuple row, and comparing the dump checks that
    // the image was rewritten with it.
    ASSERT_TRUE(Read(Report(Comp("Size", I32(50))), read).IsSuccess());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(DumpObject(read[0]), DumpObject(grown));
}

}  // namespace

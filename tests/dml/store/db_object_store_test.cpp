#include "db_object_store_fixture.h"

#include "dml/api/options_accessors.h"
#include "dml/store/decorated_object_store.h"
#include "dml/store/object_store_batch.h"
#include "dml/store/operation_objects.h"
#include "dml/store/store_creation.h"
#include "dml/store/time_stamp_store.h"
#include "support/postgres.h"
#include "support/sqlite_file_swap.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_printer.h"
#include "dml/relational/relational_store.h"
#include "dml/store/tuple_ledger.h"

#include <sqlite3.h>

#if defined(__SANITIZE_ADDRESS__)
#define DB_STORE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DB_STORE_TEST_ASAN 1
#endif
#endif
#ifdef DB_STORE_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

#include <cstdio>
#include <filesystem>
#include <set>

namespace DbStoreTest {
namespace {

std::string Text(const Common::Error& error) {
    return Common::ToUtf8(error.GetMessage());
}

Por::Unit Rich(uint32_t rank) {
    return Object(rank, u"rich \U0001F600 \u00E9", "Size", I32(-5), "Big",
                  Factory().CreateUInt64(UINT64_MAX), "Ratio", Dbl(0.25), "Flag", Bool(true), "Raw",
                  Bytes({0, 1, 0xFF}), "Id", Guid(0x1234, 5, 6, 7), "Small", U8(200), "Nested",
                  Comp("Inner", Comp("Leaf", Str(u"x")), "List", Arr(I32(1), Str(u"two"))),
                  "Marked", WithTrait(Str(u"v"), "Note", Str(u"trait value")));
}

class DbObjectStore : public SqliteStore {
protected:
    // The store opened anew on the file, made empty.
    void OpenEmpty(const std::string& file) {
        Store.reset();
        Type.reset();
        for (const char* end : {"", "-wal", "-shm"})
            std::remove((file + end).c_str());
        Open();
    }

    // Writes three objects ("kept"), taking a snapshot of the file (file + ".snapshot") after
    // the object of rank before (none when 0). Returns the snapshot's path.
    std::string WriteThreeTakingASnapshot(const std::string& file, uint32_t before) {
        const std::string snapshot = file + ".snapshot";
        for (uint32_t rank = 1; rank <= 3; ++rank) {
            EXPECT_TRUE(CreateOne(Object(rank, u"kept")).IsSuccess());
            if (rank == before)
                TestSupport::SnapshotSqliteFile(file, snapshot);
        }
        return snapshot;
    }
};

TEST_F(DbObjectStore, EveryKindReadsBackEqualThroughANewStoreType) {
    const Por::Unit object = Rich(1);
    ASSERT_TRUE(CreateOne(object).IsSuccess());
    Open();
    const Por::Unit back = Read(KeyOf(1));
    ASSERT_TRUE(back.IsValid());
    EXPECT_TRUE(Por::Util::UnitsEqual(object.GetUnit(), back.GetUnit()))
        << Dump(object.GetUnit()) << "\n---\n"
        << Dump(back.GetUnit());
}

TEST_F(DbObjectStore, WriteErrorsCarryTheirTextsAndReportNothing) {
    ASSERT_TRUE(CreateOne(Object(1, u"a")).IsSuccess());
    auto transaction = Begin();
    auto log = std::make_shared<ImageLog>();

    Common::Error twice = transaction->CreateObject(Object(1, u"other"), log);
    EXPECT_EQ(twice.GetCode(), 0x00FC0020u);
    EXPECT_EQ(Text(twice).rfind("DML: Object '", 0), 0u) << Text(twice);

    Common::Error gone = transaction->DeleteObject(Por::ConstUnit(KeyOf(2)), log);
    EXPECT_EQ(gone.GetCode(), 0x00FC001Bu);
    EXPECT_EQ(Text(gone).rfind("DML: Trying to delete missing object.\nKey is '", 0), 0u);

    const Por::Unit patch = PatchOf(Object(2, u"a"), Object(2, u"b"));
    Common::Error missing = transaction->UpdateObject(Por::ConstUnit(KeyOf(2)), patch, log);
    EXPECT_EQ(missing.GetCode(), 0x00FC001Bu);
    EXPECT_EQ(Text(missing).rfind("DML: Trying to update missing object.\nSubject is '", 0), 0u);

    // A plain unit that would merge is still no patch.
    Common::Error plain =
        transaction->UpdateObject(Por::ConstUnit(KeyOf(1)), Object(1, u"plain"), log);
    EXPECT_EQ(plain.GetCode(), 0x00FC001Bu);
    EXPECT_EQ(Text(plain).rfind("DML: Trying to update object with invalid patch.\nKey is '", 0),
              0u);

    EXPECT_EQ(log->Text, "");
    EXPECT_EQ(NameOf(Por::ConstUnit(Read(*transaction, KeyOf(1)))), "a");
}

// Another program deletes an object's tuples and leaves its subject row: the store reads no
// object under the key, so a creation writes it whole again under that subject; a creation of
// an object that reads back is still refused.
TEST_F(DbObjectStore, AnObjectWhoseTuplesAreGoneIsCreatedAgain) {
    ASSERT_TRUE(CreateOne(Rich(1)).IsSuccess());
    ASSERT_TRUE(CreateOne(Object(2, u"kept")).IsSuccess());
    {
        auto transaction = Begin();
        Units units;
        const Common::Error ran = transaction->ReadObjects(
            Dml::ReportSpecification(
                Por::ConstUnit(RawSql(u"DELETE FROM NormTuple WHERE Subject = (SELECT Subject "
                                      u"FROM NormTuple WHERE Value = 'rich 😀 é')")),
                Por::ConstUnit()),
            units);
        ASSERT_TRUE(ran.IsSuccess()) << Text(ran);
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    // What a new run sees: the subject row is there, the object is not.
    Open();
    EXPECT_FALSE(Read(KeyOf(1)).IsValid());
    const Common::Error again = CreateOne(Rich(1));
    ASSERT_TRUE(again.IsSuccess()) << Text(again);
    Open();
    const Por::Unit back = Read(KeyOf(1));
    EXPECT_TRUE(Por::Util::UnitsEqual(Rich(1).GetUnit(), back.GetUnit())) << Dump(back.GetUnit());
    const Common::Error twice = CreateOne(Object(2, u"other"));
    EXPECT_EQ(twice.GetCode(), 0x00FC0020u) << Text(twice);
    EXPECT_EQ(NameOf(Por::ConstUnit(Read(KeyOf(2)))), "kept");
}

TEST_F(DbObjectStore, UpdatesWriteOnlyWhatDiffers) {
    Por::Unit stamped = Rich(1);
    stamped.Child("DmlTimeStamp").PutUnit(*std::make_unique<UnitPtr>(Factory().CreateInt64(1)));
    ASSERT_TRUE(CreateOne(stamped).IsSuccess());

    auto transaction = Begin();
    const int64_t start = Changes(*transaction);

    // Only the stamp differs: the stored object is both images and no row changes.
    Por::Unit restamped = Rich(1);
    restamped.Child("DmlTimeStamp").PutUnit(*std::make_unique<UnitPtr>(Factory().CreateInt64(2)));
    auto log = std::make_shared<ImageLog>();
    ASSERT_TRUE(
        transaction->UpdateObject(Por::ConstUnit(KeyOf(1)), PatchOf(stamped, restamped), log)
            .IsSuccess());
    EXPECT_EQ(log->Text, "old rich \U0001F600 \u00E9, new rich \U0001F600 \u00E9");
    EXPECT_EQ(Changes(*transaction), start);

    // An empty diff writes nothing either.
    ASSERT_TRUE(
        transaction->UpdateObject(Por::ConstUnit(KeyOf(1)), PatchOf(stamped, stamped), nullptr)
            .IsSuccess());
    EXPECT_EQ(Changes(*transaction), start);

    // One changed value of an object of many tuples changes a few rows only.
    Por::Unit changed = stamped;
    changed = Por::Unit(Factory().CreateComposite());
    changed.Assign(Por::ConstUnit(stamped));
    changed.Child("Size").PutUnit(*std::make_unique<UnitPtr>(I32(6)));
    ASSERT_TRUE(
        transaction->UpdateObject(Por::ConstUnit(KeyOf(1)), PatchOf(stamped, changed), nullptr)
            .IsSuccess());
    const int64_t written = Changes(*transaction) - start;
    EXPECT_GE(written, 1);
    EXPECT_LE(written, 3);
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    EXPECT_TRUE(Por::Util::UnitsEqual(Read(KeyOf(1)).GetUnit(), changed.GetUnit()));
}

TEST_F(DbObjectStore, RegistryFollowsHowTransactionsEnd) {
    // A commit that fails forgets the subject: it can be created again.
    Flags.FailCommit = true;
    EXPECT_EQ(CreateOne(Object(1, u"lost")).GetCode(), 0x00FC0099u);
    EXPECT_FALSE(Read(KeyOf(1)).IsValid());
    ASSERT_TRUE(CreateOne(Object(1, u"kept")).IsSuccess()) << "after a failed commit";

    // A transaction dropped by an exception without an end.
    try {
        auto transaction = Begin();
        ASSERT_TRUE(transaction->CreateObject(Object(2, u"dropped"), nullptr).IsSuccess());
        Common::ThrowError(Common::Error(0x00FC0098, u"caller failed", COMMON_LINE_TAG));
    } catch (const Common::Error&) {
    }
    ASSERT_TRUE(CreateOne(Object(2, u"again")).IsSuccess()) << "after a dropped transaction";

    // An explicit rollback, then a rollback after a good commit changes nothing.
    {
        auto transaction = Begin();
        ASSERT_TRUE(transaction->CreateObject(Object(3, u"rolled"), nullptr).IsSuccess());
        ASSERT_TRUE(transaction->Rollback().IsSuccess());
    }
    {
        auto transaction = Begin();
        ASSERT_TRUE(transaction->CreateObject(Object(3, u"three"), nullptr).IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
        EXPECT_TRUE(transaction->Rollback().IsSuccess());
    }
    EXPECT_EQ(CreateOne(Object(3, u"dup")).GetCode(), 0x00FC0020u);

    // Create, delete, create in one transaction.
    {
        auto transaction = Begin();
        ASSERT_TRUE(transaction->CreateObject(Object(4, u"x"), nullptr).IsSuccess());
        ASSERT_TRUE(transaction->DeleteObject(Por::ConstUnit(KeyOf(4)), nullptr).IsSuccess());
        ASSERT_TRUE(transaction->CreateObject(Object(4, u"y"), nullptr).IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    // A delete that is rolled back brings the subject back.
    {
        auto transaction = Begin();
        ASSERT_TRUE(transaction->DeleteObject(Por::ConstUnit(KeyOf(4)), nullptr).IsSuccess());
        ASSERT_TRUE(transaction->Rollback().IsSuccess());
    }
    EXPECT_EQ(CreateOne(Object(4, u"z")).GetCode(), 0x00FC0020u);

    Open();
    EXPECT_EQ(NameOf(Por::ConstUnit(Read(KeyOf(1)))), "kept");
    EXPECT_EQ(NameOf(Por::ConstUnit(Read(KeyOf(2)))), "again");
    EXPECT_EQ(NameOf(Por::ConstUnit(Read(KeyOf(3)))), "three");
    EXPECT_EQ(NameOf(Por::ConstUnit(Read(KeyOf(4)))), "y");
}

TEST_F(DbObjectStore, ReadsAndCounts) {
    ASSERT_TRUE(CreateOne(Object(1, u"a", "Size", I32(1))).IsSuccess());
    ASSERT_TRUE(CreateOne(Object(2, u"b", "Size", I32(2))).IsSuccess());
    auto transaction = Begin();

    NameCollector all;
    ASSERT_TRUE(transaction->ReadObjects(Specification(Comp("Size", I32(2))), all).IsSuccess());
    EXPECT_EQ(all.Names, "b");

    Units counted;
    auto options = Comp("Counter", Comp("CounterObjectTemplate", Comp("Kind", Str(u"count"))));
    ASSERT_TRUE(
        transaction->CountObjects(Specification(Comp("Size", I32(9)), std::move(options)), counted)
            .IsSuccess());
    ASSERT_EQ(counted.Objects.size(), 1u);
    EXPECT_EQ(Por::Util::GetValue<uint32_t>(
                  Por::ConstUnit(counted.Objects[0]).GetProperty(Por::Title("CounterValue"))),
              0u);

    Units none;
    ASSERT_TRUE(transaction->ReadObject(Por::ConstUnit(KeyOf(7)), none).IsSuccess());
    EXPECT_TRUE(none.Objects.empty());
}

struct RawCase {
    const char16_t* Sql;
    const char*
        Expected;  // lines of the row's dump, "|" between them (kinds as the dump names them)
};

TEST_F(DbObjectStore, RawSqlRowsBecomeUnits) {
    const RawCase cases[] = {
        {u"SELECT '42' AS value, 6 AS valuetype", "value (j) = 42|valuetype (x) = 6"},
        {u"SELECT 42 AS value", "value (x) = 42"},
        {u"SELECT '2.5' AS value, 10 AS valuetype", "value (Common::String) = 2.5"},
        {u"SELECT '300' AS value, 2 AS valuetype", "value (h) = 44"},
        {u"SELECT 'x1' AS value, 9 AS valuetype", "value (x) = 0"},
        {u"SELECT 'zz' AS value, 12 AS valuetype",
         "value (Common::Guid) = 00000000-0000-0000-0000-000000000000"},
        {u"SELECT NULL AS gone, 'a' AS kept", "kept (Common::String) = a"},
    };
    auto transaction = Begin();
    for (const RawCase& c : cases) {
        SCOPED_TRACE(Common::ToUtf8(c.Sql));
        Units rows;
        // The text runs as written: a limit in the options does not apply to it.
        auto options = Comp("Limit", U32(0));
        const Common::Error read = transaction->ReadObjects(
            Specification(Comp("__SQL_GENERAL_QUERY__", Str(c.Sql))), rows);
        ASSERT_TRUE(read.IsSuccess()) << Text(read);
        ASSERT_EQ(rows.Objects.size(), 1u);
        const std::string dump = Dump(rows.Objects[0].GetUnit());
        std::string expected = c.Expected;
        size_t start = 0;
        for (size_t bar; (bar = expected.find('|', start)) != std::string::npos;) {
            EXPECT_NE(dump.find(expected.substr(start, bar - start)), std::string::npos) << dump;
            start = bar + 1;
        }
        EXPECT_NE(dump.find(expected.substr(start)), std::string::npos) << dump;
        EXPECT_EQ(dump.find("gone"), std::string::npos) << dump;
    }

    // Bytes that are no packed unit give the reader's error, not a crash.
    Units rows;
    const Common::Error bad = transaction->ReadObjects(
        Specification(
            Comp("__SQL_GENERAL_QUERY__", Str(u"SELECT x'0102' AS value, 11 AS valuetype"))),
        rows);
    EXPECT_EQ(bad.GetCode(), 0x00FA0021u) << Text(bad);
}

TEST_F(DbObjectStore, FailedReadsAreWrappedWithTheRequest) {
    auto transaction = Begin();
    Units rows;
    const Common::Error failed = transaction->ReadObjects(
        Specification(Comp("__SQL_GENERAL_QUERY__", Str(u"SELECT * FROM NoSuchTable"))), rows);
    EXPECT_FALSE(failed.IsSuccess());

    const Common::Error stopped = Dml::MakeRequestStoppedError(
        COMMON_LINE_TAG, Dml::ViewSpec{std::shared_ptr<const Por::View::Unit>(Str(u"p")), nullptr});
    EXPECT_EQ(stopped.GetCode(), 0x00FC0001u);
    EXPECT_EQ(Text(stopped).rfind("DML request stopped with error.\nPattern: ", 0), 0u);
    EXPECT_NE(Text(stopped).find("p\n"), std::string::npos) << Text(stopped);
    EXPECT_TRUE(Text(stopped).ends_with("\nOptions: ")) << Text(stopped);
}

}  // namespace
}  // namespace DbStoreTest

namespace DbStoreTest {
namespace {

// Through the standard chain over a reopened file, the next creation is stamped after the
// highest stamp stored.
TEST_F(DbObjectStore, ChainOverAReopenedStoreStampsAfterTheHighestStored) {
    for (int64_t stamp : {7000, 41000, 9000}) {
        Por::Unit object = Object(static_cast<uint32_t>(stamp / 1000), u"stored");
        UnitPtr value = Factory().CreateInt64(stamp);
        object.Child("DmlTimeStamp").PutUnit(value);
        ASSERT_TRUE(CreateOne(object).IsSuccess());
    }
    Open();
    std::unique_ptr<Dml::ObjectStore> chain = Dml::CreateDecoratedObjectStore(std::move(Store));
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_TRUE(chain->BeginTransaction(transaction).IsSuccess());
    ASSERT_TRUE(transaction->CreateObject(Object(1, u"new"), nullptr).IsSuccess());
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    transaction.reset();
    chain.reset();

    Open();
    const Por::Unit created = Read(KeyOf(1));
    ASSERT_TRUE(created.IsValid());
    EXPECT_EQ(Por::Util::GetValue<int64_t>(
                  Por::ConstUnit(created).GetProperty(Por::Title("DmlTimeStamp"))),
              41001);
}

// Every layer of the standard chain leaves writes alone, so the chain keeps an object as the
// database store keeps it: a rerun's unchanged object is spared its patch.
TEST_F(DbObjectStore, ChainKeepsAnObjectAsTheStoreBelowKeepsIt) {
    const auto tagged = [](std::initializer_list<const char16_t*> items) {
        UnitPtr array = Arr();
        for (const char16_t* item : items)
            ArrayOf(*array).PushBack(Str(item));
        return Object(6, u"six", "Tags", WithTrait(std::move(array), "Searchable", Nil()));
    };
    std::unique_ptr<Dml::ObjectStore> chain = Dml::CreateDecoratedObjectStore(std::move(Store));
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_TRUE(chain->BeginTransaction(transaction).IsSuccess());
    ASSERT_TRUE(transaction->CreateObject(tagged({u"c", u"a", u"b"}), nullptr).IsSuccess());
    const Por::Unit stored = Read(*transaction, KeyOf(6));
    ASSERT_TRUE(stored.IsValid());
    EXPECT_TRUE(transaction->KeepsAsStored(stored, tagged({u"a", u"b", u"c"})));
    EXPECT_FALSE(transaction->KeepsAsStored(stored, tagged({u"a", u"b"})));
    EXPECT_TRUE(transaction->Rollback().IsSuccess());
}

}  // namespace
}  // namespace DbStoreTest

#include "support/postgres.h"
#include "support/run_command.h"

#include <random>

namespace DbStoreTest {
namespace {

// A registry that failed to load is not kept: the next transaction loads it again and knows
// the stored subjects.
TEST_F(DbObjectStore, AFailedRegistryLoadIsRetried) {
    ASSERT_TRUE(CreateOne(Object(1, u"a")).IsSuccess());
    Open();
    const std::string file = TestSupport::ShellQuote(Dir.File("s.db3"));
    int status = -1;
    TestSupport::RunCommand("sqlite3 " + file + " 'ALTER TABLE Subject RENAME TO Hidden'", &status);
    ASSERT_EQ(status, 0);
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    EXPECT_THROW(Store->BeginTransaction(transaction), Common::Error);
    transaction.reset();
    TestSupport::RunCommand("sqlite3 " + file + " 'ALTER TABLE Hidden RENAME TO Subject'", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(CreateOne(Object(1, u"again")).GetCode(), 0x00FC0020u);
}

// Rows of random names, kinds and bytes become units or errors, never a crash.
TEST_F(DbObjectStore, RandomRawSqlRowsNeverCrash) {
    std::mt19937 random(20261212);
    auto transaction = Begin();
    const char* names[] = {"value", "valuetype", "Value", "x", "", "a b", "\xC3\xA9"};
    int errors = 0;
    for (int round = 0; round < 300; ++round) {
        std::string select = "SELECT ";
        const int columns = 1 + int(random() % 4);
        for (int c = 0; c < columns; ++c) {
            if (c)
                select += ", ";
            switch (random() % 6) {
                case 0:
                    select += std::to_string(int64_t(random()) - 0x7FFFFFFF);
                    break;
                case 1:
                    select += "NULL";
                    break;
                case 2:
                    select += std::to_string(double(random()) / 7.0);
                    break;
                case 3:
                    select += "'" + std::to_string(random() % 40) + "x'";
                    break;
                default: {
                    select += "x'";
                    const int bytes = int(random() % 24);
                    for (int b = 0; b < bytes; ++b) {
                        char hex[3];
                        std::snprintf(hex, sizeof hex, "%02X", unsigned(random() % 256));
                        select += hex;
                    }
                    select += "'";
                }
            }
            select += std::string(" AS \"") + names[random() % std::size(names)] + "\"";
        }
        Units rows;
        const Common::Error read = transaction->ReadObjects(
            Specification(Comp("__SQL_GENERAL_QUERY__", Str(Common::FromUtf8(select).c_str()))),
            rows);
        if (!read.IsSuccess())
            ++errors;
        else
            EXPECT_EQ(rows.Objects.size(), 1u) << select;
    }
    EXPECT_LT(errors, 300);
}

}  // namespace
}  // namespace DbStoreTest

namespace DbStoreTest {
namespace {

// Reads and counts that the tuple store cannot run come back wrapped with the request.
TEST_F(DbObjectStore, FailingReadsAndCountsAreWrappedWithTheRequest) {
    ASSERT_TRUE(CreateOne(Object(1, u"a", "Size", I32(5))).IsSuccess());
    auto transaction = Begin();
    int status = -1;
    TestSupport::RunCommand("sqlite3 " + TestSupport::ShellQuote(Dir.File("s.db3")) +
                                " 'ALTER TABLE NumericTuple RENAME TO Hidden'",
                            &status);
    ASSERT_EQ(status, 0);
    NameCollector names;
    const Common::Error read = transaction->ReadObjects(Specification(Comp("Size", I32(5))), names);
    EXPECT_EQ(names.Names, "");
    Units counted;
    const Common::Error count = transaction->CountObjects(
        Specification(Comp("Size", I32(5)), Comp("Counter", Comp("CounterObjectTemplate", Comp()))),
        counted);
    EXPECT_TRUE(counted.Objects.empty());
    for (const Common::Error& error : {read, count}) {
        EXPECT_EQ(error.GetCode(), 0x00FC0001u) << Text(error);
        EXPECT_EQ(Text(error).rfind("DML request stopped with error.\nPattern: ", 0), 0u)
            << Text(error);
        EXPECT_NE(Text(error).find("Size"), std::string::npos) << Text(error);
        EXPECT_NE(Text(error).find("\nOptions: "), std::string::npos);
        EXPECT_FALSE(error.GetSubError().IsSuccess());
    }
}

}  // namespace
}  // namespace DbStoreTest

#include "support/child_process.h"

#include <csignal>

namespace DbStoreTest {
namespace {

// A process killed inside a transaction leaves the last commit, which a new store reads whole.
TEST_F(DbObjectStore, AKilledWriterLeavesTheLastCommit) {
    Store.reset();
    Type.reset();
    const std::string file = Dir.File("s.db3");
    const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
        TestSupport::CloseInheritedDescriptors();
        auto configuration = std::make_shared<Dml::SqliteConfiguration>(1);
        auto type = Dml::CreateSqliteV2ObjectStoreType(
            Dml::OpenConfiguredSqliteDatabase(Common::FromUtf8(file), configuration),
            configuration);
        auto store = type->CreateObjectStore(*Patterns, "");
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        if (!store->BeginTransaction(transaction).IsSuccess() ||
            !transaction->CreateObject(Rich(1), nullptr).IsSuccess() ||
            !transaction->Commit().IsSuccess())
            return 1;
        if (!store->BeginTransaction(transaction).IsSuccess() ||
            !transaction->CreateObject(Rich(2), nullptr).IsSuccess() ||
            !transaction->DeleteObject(Por::ConstUnit(KeyOf(1)), nullptr).IsSuccess())
            return 2;
        std::raise(SIGKILL);
        return 3;
    });
    ASSERT_FALSE(child.Exited) << child.ExitCode << child.Err;
    EXPECT_EQ(child.Signal, SIGKILL);
    Open();
    const Por::Unit kept = Read(KeyOf(1));
    EXPECT_TRUE(Por::Util::UnitsEqual(kept.GetUnit(), Rich(1).GetUnit())) << Dump(kept.GetUnit());
    EXPECT_FALSE(Read(KeyOf(2)).IsValid());
    EXPECT_TRUE(CreateOne(Rich(2)).IsSuccess());
}

// An operation object that creates each of the objects, one step each.
Por::Unit CreatingOperation(const std::vector<Por::Unit>& objects) {
    std::vector<std::shared_ptr<const Por::View::Unit>> steps;
    for (const Por::Unit& object : objects) {
        Dml::Operation::CreateObject step(Factory());
        Dml::Operation::SetUnitField(step, Por::Title("Object"), object.ShareUnit());
        steps.emplace_back(step.CopyBranch());
    }
    Dml::Operation::BatchOperation batch(Factory());
    batch.SetOperations(steps);
    return Por::Unit(batch.CopyBranch());
}

// A write the database refuses half way (a trigger refuses one of its tuple values) leaves
// nothing of itself: the commit stores the other writes and no row of the refused object, the
// registry does not know it, and a later create of it succeeds. The same holds for the refused
// step of an operation object. runSql runs a statement on the store's database.
void RefusedWritesLeaveNothing(std::unique_ptr<Dml::ObjectStore> store,
                               const std::function<std::string(const std::string&)>& runSql,
                               const std::string& refuseTrigger) {
    const auto begin = [&store] {
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        EXPECT_TRUE(store->BeginTransaction(transaction).IsSuccess());
        return transaction;
    };
    const auto names = [&begin](std::initializer_list<uint32_t> ranks) {
        auto transaction = begin();
        std::string text;
        for (const uint32_t rank : ranks) {
            NameCollector read;
            EXPECT_TRUE(transaction->ReadObject(Por::ConstUnit(KeyOf(rank)), read).IsSuccess());
            text += (text.empty() ? "" : " ") + (read.Names.empty() ? "-" : read.Names);
        }
        return text;
    };
    const auto refused = [](uint32_t rank) {
        return Object(rank, u"refused", "A", Str(u"before"), "Z", Str(u"refused me"));
    };
    const std::string subjects = runSql("SELECT count(*) AS n FROM Subject");
    runSql(refuseTrigger);

    // Refused as the first write of its transaction, and after another write.
    auto transaction = begin();
    EXPECT_FALSE(transaction->CreateObject(refused(2), nullptr).IsSuccess());
    ASSERT_TRUE(transaction->CreateObject(Object(1, u"one"), nullptr).IsSuccess());
    EXPECT_FALSE(transaction->CreateObject(refused(2), nullptr).IsSuccess());
    ASSERT_TRUE(transaction->CreateObject(Object(3, u"three"), nullptr).IsSuccess());
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    EXPECT_EQ(names({1, 2, 3}), "one - three");
    EXPECT_EQ(runSql("SELECT count(*) AS n FROM Subject"), std::to_string(std::stoi(subjects) + 2));
    EXPECT_EQ(runSql("SELECT count(*) AS n FROM NormTuple WHERE Subject NOT IN (SELECT id FROM Subject)"),
              "0");

    // Without savepoints (a store batch rolls back all of it after a failed write): the refusal
    // comes with the write or, where writes are queued, with the commit; a write after a refused
    // one is refused too, the commit fails, and nothing of the transaction stays.
    transaction = begin();
    transaction->ExpectWholeRollback();
    ASSERT_TRUE(transaction->CreateObject(Object(7, u"seven"), nullptr).IsSuccess());
    if (!transaction->CreateObject(refused(8), nullptr).IsSuccess())
        EXPECT_FALSE(transaction->CreateObject(Object(9, u"nine"), nullptr).IsSuccess());
    else
        EXPECT_TRUE(transaction->CreateObject(Object(9, u"nine"), nullptr).IsSuccess());
    EXPECT_FALSE(transaction->Commit().IsSuccess());
    EXPECT_TRUE(transaction->Rollback().IsSuccess());
    transaction.reset();
    EXPECT_EQ(names({7, 8, 9}), "- - -");
    EXPECT_EQ(runSql("SELECT count(*) AS n FROM Subject"), std::to_string(std::stoi(subjects) + 2));

    // Through the time-stamp store, whose operation objects trace a failed step and go on.
    Dml::TopLevelObjectStore top(std::move(store));
    std::unique_ptr<Dml::ObjectStoreTransaction> stamped;
    ASSERT_TRUE(top.BeginTransaction(stamped).IsSuccess());
    EXPECT_TRUE(stamped->CreateObject(CreatingOperation({Object(4, u"four"), refused(5),
                                                         Object(6, u"six")}),
                                      nullptr)
                    .IsSuccess());
    ASSERT_TRUE(stamped->Commit().IsSuccess());
    runSql("DROP TRIGGER refuse ON NormTuple");
    ASSERT_TRUE(top.BeginTransaction(stamped).IsSuccess());
    EXPECT_TRUE(stamped->CreateObject(refused(2), nullptr).IsSuccess());
    EXPECT_TRUE(stamped->CreateObject(refused(5), nullptr).IsSuccess());
    ASSERT_TRUE(stamped->Commit().IsSuccess());
    ASSERT_TRUE(top.BeginTransaction(stamped).IsSuccess());
    const auto read = [&](uint32_t rank) {
        NameCollector collected;
        EXPECT_TRUE(stamped->ReadObject(Por::ConstUnit(KeyOf(rank)), collected).IsSuccess());
        return collected.Names;
    };
    EXPECT_EQ(read(2) + " " + read(4) + " " + read(5) + " " + read(6), "refused four refused six");
    EXPECT_TRUE(stamped->Rollback().IsSuccess());
    EXPECT_EQ(runSql("SELECT count(*) AS n FROM Subject"), std::to_string(std::stoi(subjects) + 6));
}

// A batch of store-or-update operations over stored objects reads their stored copies together
// (statements counts how many reads of NormTuple the store sent, -1 where it cannot tell), writes
// only what differs, and a write in the batch is seen by a later operation on the same object.
void ABatchReadsItsStoredObjectsTogether(Dml::ObjectStore& store,
                                         const std::function<int()>& normTupleReads) {
    const auto run = [&store](std::vector<Por::Unit> objects) {
        Dml::ObjectStoreOperations operations;
        for (const Por::Unit& object : objects)
            operations.push_back(Dml::MakeStoreOrUpdateOperation(Por::ConstUnit(object)));
        return Dml::ExecuteObjectStoreBatch(operations, store);
    };
    const auto names = [&store](std::initializer_list<uint32_t> ranks) {
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        EXPECT_TRUE(store.BeginTransaction(transaction).IsSuccess());
        std::string text;
        for (const uint32_t rank : ranks) {
            NameCollector read;
            EXPECT_TRUE(transaction->ReadObject(Por::ConstUnit(KeyOf(rank)), read).IsSuccess());
            text += (text.empty() ? "" : " ") + (read.Names.empty() ? "-" : read.Names);
        }
        EXPECT_TRUE(transaction->Rollback().IsSuccess());
        return text;
    };
    // Objects with arrays of 0 to 4 items: an array that shrinks or grows changes rows.
    const auto list = [](uint32_t rank, const char16_t* name, int items) {
        switch (items) {
        case 1: return Object(rank, name, "List", Arr(I32(0)));
        case 2: return Object(rank, name, "List", Arr(I32(0), I32(1)));
        case 3: return Object(rank, name, "List", Arr(I32(0), I32(1), I32(2)));
        case 4: return Object(rank, name, "List", Arr(I32(0), I32(1), I32(2), I32(3)));
        default: return Object(rank, name);
        }
    };
    ASSERT_TRUE(run({list(1, u"one", 3), list(2, u"two", 2), list(3, u"three", 1)}).IsSuccess());
    const int before = normTupleReads();
    ASSERT_TRUE(run({list(1, u"one", 3), list(2, u"two", 2), list(3, u"three", 1)}).IsSuccess());
    if (before >= 0) {
        EXPECT_EQ(normTupleReads() - before, 1);
    }
    // Changed, unchanged, new, and the same object twice: the second write of 2 starts from the
    // first one's result.
    ASSERT_TRUE(run({list(2, u"TWO", 4), list(1, u"one", 3), list(4, u"four", 0),
                     list(2, u"again", 1), list(3, u"three", 2)})
                    .IsSuccess());
    EXPECT_EQ(names({1, 2, 3, 4}), "one again three four");
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_TRUE(store.BeginTransaction(transaction).IsSuccess());
    Units units;
    ASSERT_TRUE(transaction->ReadObject(Por::ConstUnit(KeyOf(2)), units).IsSuccess());
    ASSERT_EQ(units.Objects.size(), 1u);
    EXPECT_TRUE(Por::Util::UnitsEqual(list(2, u"again", 1).GetUnit(), units.Objects.front().GetUnit()))
        << Dump(units.Objects.front().GetUnit());
    EXPECT_TRUE(transaction->Rollback().IsSuccess());

    // Searchable items are stored without their order: the store keeps an object whose items
    // only come in another order (the stamp aside) as stored, and sees any other change.
    const auto tagged = [](const char16_t* tag, std::initializer_list<const char16_t*> items,
                           int64_t stamp) {
        UnitPtr array = Arr();
        for (const char16_t* item : items)
            ArrayOf(*array).PushBack(Str(item));
        return Object(5, tag, "Tags", WithTrait(std::move(array), "Searchable", Nil()),
                      "DmlTimeStamp", Factory().CreateInt64(stamp));
    };
    ASSERT_TRUE(run({tagged(u"five", {u"c", u"a", u"b"}, 1)}).IsSuccess());
    ASSERT_TRUE(store.BeginTransaction(transaction).IsSuccess());
    Units stored;
    ASSERT_TRUE(transaction->ReadObject(Por::ConstUnit(KeyOf(5)), stored).IsSuccess());
    ASSERT_EQ(stored.Objects.size(), 1u);
    const Por::ConstUnit copy(stored.Objects.front());
    EXPECT_TRUE(transaction->KeepsAsStored(copy, tagged(u"five", {u"a", u"b", u"c"}, 7)));
    EXPECT_FALSE(transaction->KeepsAsStored(copy, tagged(u"five", {u"a", u"b", u"d"}, 1)));
    EXPECT_FALSE(transaction->KeepsAsStored(copy, tagged(u"FIVE", {u"c", u"a", u"b"}, 1)));
    EXPECT_FALSE(transaction->KeepsAsStored(copy, tagged(u"five", {u"c", u"a"}, 1)));
    EXPECT_TRUE(transaction->Rollback().IsSuccess());
    ASSERT_TRUE(run({tagged(u"five", {u"b", u"c", u"a"}, 9), tagged(u"five", {u"a", u"d"}, 9)})
                    .IsSuccess());
    EXPECT_EQ(names({5}), "five");
    ASSERT_TRUE(store.BeginTransaction(transaction).IsSuccess());
    Units changed;
    ASSERT_TRUE(transaction->ReadObject(Por::ConstUnit(KeyOf(5)), changed).IsSuccess());
    ASSERT_EQ(changed.Objects.size(), 1u);
    EXPECT_TRUE(transaction->KeepsAsStored(Por::ConstUnit(changed.Objects.front()),
                                           tagged(u"five", {u"d", u"a"}, 1)))
        << Dump(changed.Objects.front().GetUnit());
    EXPECT_TRUE(transaction->Rollback().IsSuccess());
}

TEST_F(DbObjectStore, ABatchReadsItsStoredObjectsTogether) {
    ABatchReadsItsStoredObjectsTogether(*Type->CreateObjectStore(*Patterns, ""), [] { return -1; });
}

TEST_F(DbObjectStore, ARefusedWriteLeavesNothingOfItself) {
    // The SQLite trigger refuses through the store's own connection, in a transaction of its own.
    const auto runSql = [this](const std::string& sql) {
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        EXPECT_TRUE(Store->BeginTransaction(transaction).IsSuccess());
        Units units;
        const std::u16string text = Common::FromUtf8(sql);
        const Common::Error ran = transaction->ReadObjects(
            Dml::ReportSpecification(Por::ConstUnit(RawSql(text.c_str())), Por::ConstUnit()),
            units);
        EXPECT_TRUE(ran.IsSuccess()) << sql << ": " << Text(ran);
        EXPECT_TRUE(transaction->Commit().IsSuccess());
        if (units.Objects.size() != 1)
            return std::string();
        const Por::ConstUnit row(units.Objects.front());
        return std::to_string(Por::Util::GetValue<int64_t>(row.GetProperty(Por::Title("n"))));
    };
    std::unique_ptr<Dml::ObjectStore> store = Type->CreateObjectStore(*Patterns, "");
    RefusedWritesLeaveNothing(
        std::move(store),
        [&](const std::string& sql) {
            // SQLite names a trigger without its table when dropping it.
            const std::string drop = "DROP TRIGGER refuse ON NormTuple";
            return runSql(sql == drop ? "DROP TRIGGER refuse" : sql);
        },
        "CREATE TRIGGER refuse BEFORE INSERT ON NormTuple WHEN NEW.Value = 'refused me' "
        "BEGIN SELECT RAISE(ABORT, 'value refused'); END");
}

class PgDbObjectStore : public TestSupport::PostgresTest {
protected:
    // A store on the test's database, opened through its connection string.
    std::unique_ptr<Dml::ObjectStore> OpenStore() {
        const std::string text =
            "postgresql://" + Database() + "#host=" + Host() + "#port=" + Port() + "#user=" +
            [this] {
                const std::string& all = ConnectionString();
                const size_t at = all.find("user=");
                return all.substr(at + 5, all.find(' ', at) - at - 5);
            }();
        Type = Repository->CreateObjectStoreType(Common::FromUtf8(text), u"");
        return Type->CreateObjectStore(*Patterns, "");
    }

    std::unique_ptr<Dml::ProtocolsRepository> Repository = Dml::CreateStaticProtocolsRepository();
    std::unique_ptr<Dml::PatternFactory> Patterns = Dml::CreateUnitMatchPatternFactory();
    std::unique_ptr<Dml::ObjectStoreType> Type;
};

TEST_F(PgDbObjectStore, ARefusedWriteLeavesNothingOfItself) {
    const auto psql = [this](const std::string& sql) {
        std::string answer = Psql(sql);
        while (!answer.empty() && answer.back() == '\n')
            answer.pop_back();
        return answer;
    };
    RefusedWritesLeaveNothing(
        OpenStore(), psql,
        "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.Value = 'refused me' THEN "
        "RAISE EXCEPTION 'value refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql; "
        "CREATE TRIGGER refuse BEFORE INSERT ON NormTuple FOR EACH ROW EXECUTE FUNCTION refuse()");
}

TEST_F(PgDbObjectStore, ABatchReadsItsStoredObjectsTogether) {
    ABatchReadsItsStoredObjectsTogether(*OpenStore(), [this] {
        const std::vector<std::string> statements = Statements();
        return static_cast<int>(std::count_if(
            statements.begin(), statements.end(), [](const std::string& statement) {
                return statement.starts_with("SELECT") &&
                       statement.find("FROM NormTuple") != std::string::npos;
            }));
    });
}

}  // namespace
}  // namespace DbStoreTest

namespace DbStoreTest {
namespace {

// Ten objects created in rank order (so their subject ids rise with the rank) whose stamps fall
// as the rank rises; read back in pages of three with a limit and an offset and no sort key,
// under a stamp condition that an index by value answers. The pages follow the subjects, so
// together they hold every object once, in rank order, whatever order the plan scans.
void PagesWithoutSortKeysFollowTheSubjects(Dml::ObjectStore& store) {
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_TRUE(store.BeginTransaction(transaction).IsSuccess());
    std::string expected;
    for (uint32_t rank = 1; rank <= 10; ++rank) {
        const std::u16string name = u"n" + Common::FromUtf8(std::to_string(rank));
        Por::Unit object = Object(rank, name.c_str());
        UnitPtr stamp = Factory().CreateInt64(100 - int64_t(rank));
        object.Child("DmlTimeStamp").PutUnit(stamp);
        ASSERT_TRUE(transaction->CreateObject(object, nullptr).IsSuccess());
        expected += (expected.empty() ? "" : " ") + Common::ToUtf8(name);
    }
    ASSERT_TRUE(transaction->Commit().IsSuccess());

    ASSERT_TRUE(store.BeginTransaction(transaction).IsSuccess());
    std::string read;
    for (uint32_t offset = 0; offset < 12; offset += 3) {
        NameCollector page;
        const Common::Error error = transaction->ReadObjects(
            Specification(Comp("DmlTimeStamp",
                               WithTrait(Factory().CreateInt64(0), "GreaterEqual",
                                         Factory().CreateInt64(0))),
                          Comp("LimitOptions", U32(3), "OffsetOptions", U32(offset))),
            page);
        ASSERT_TRUE(error.IsSuccess()) << Common::ToUtf8(error.GetMessage());
        if (!page.Names.empty())
            read += (read.empty() ? "" : " ") + page.Names;
    }
    EXPECT_EQ(read, expected);
    EXPECT_TRUE(transaction->Rollback().IsSuccess());
}

TEST_F(DbObjectStore, PagesWithoutSortKeysFollowTheSubjects) {
    PagesWithoutSortKeysFollowTheSubjects(*Store);
}

TEST_F(PgDbObjectStore, PagesWithoutSortKeysFollowTheSubjects) {
    PagesWithoutSortKeysFollowTheSubjects(*OpenStore());
}

// The standard chain opens over a store whose newest object cannot be read (one of its values
// is damaged), and stamps its next creation after that object's stamp; the object itself stays
// for its readers to meet.
TEST_F(DbObjectStore, ChainOverAnUnreadableNewestObjectStampsAfterIt) {
    for (int64_t stamp : {7000, 41000, 9000}) {
        Por::Unit object = Object(static_cast<uint32_t>(stamp / 1000), u"stored");
        UnitPtr value = Factory().CreateInt64(stamp);
        object.Child("DmlTimeStamp").PutUnit(value);
        ASSERT_TRUE(CreateOne(object).IsSuccess());
    }
    Store.reset();
    Type.reset();
    int status = -1;
    TestSupport::RunCommand(
        "sqlite3 " + TestSupport::ShellQuote(Dir.File("s.db3")) +
            " \"UPDATE NormTuple SET ValueType = 17, Value = x'55' WHERE Predicate = (SELECT id "
            "FROM Predicate WHERE value = '.Name') AND Subject = (SELECT Subject FROM NumericTuple "
            "WHERE Predicate = (SELECT id FROM Predicate WHERE value = '.DmlTimeStamp') AND Value "
            "= 41000)\"",
        &status);
    ASSERT_EQ(status, 0);
    Open();
    {
        auto transaction = Begin();
        Units units;
        ASSERT_FALSE(transaction->ReadObject(Por::ConstUnit(KeyOf(41)), units).IsSuccess());
    }

    std::unique_ptr<Dml::ObjectStore> chain;
    try {
        chain = Dml::CreateDecoratedObjectStore(std::move(Store));
    } catch (const Common::Error& error) {
        FAIL() << Common::ToUtf8(error.GetMessage());
    }
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    ASSERT_TRUE(chain->BeginTransaction(transaction).IsSuccess());
    ASSERT_TRUE(transaction->CreateObject(Object(1, u"new"), nullptr).IsSuccess());
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    transaction.reset();
    chain.reset();

    Open();
    const Por::Unit created = Read(KeyOf(1));
    ASSERT_TRUE(created.IsValid());
    EXPECT_EQ(Por::Util::GetValue<int64_t>(
                  Por::ConstUnit(created).GetProperty(Por::Title("DmlTimeStamp"))),
              41001);
}

// The file at the store's path replaced after its writes by a snapshot another program took of
// it (SQLite's backup moved over the path, its "-wal" and "-shm" removed), or removed: the
// store's pooled connections still have the replaced file open, and the reading back at the end
// of a copy that notes every store reads the file the path names now. Each object written after
// the snapshot is named by its key, none when the snapshot holds them all; a file that is gone
// is not made anew, and one line names it, counting every object. Only its "-wal" and "-shm"
// removed, the path still names the file written into, whose writes the store's connections
// still hold in the removed log: nothing is named.
TEST_F(DbObjectStore, TheReadingBackAtTheEndReadsTheFileThePathNamesNow) {
    const std::string file = Dir.File("s.db3");
    for (const TestSupport::SqliteFileSwap& one : TestSupport::SqliteFileSwaps) {
        SCOPED_TRACE(one.Name);
        OpenEmpty(file);
        uint64_t failed = 0;
        std::string lines;
        {
            Dml::Relational::KeptObjects kept(true);
            const std::string snapshot = WriteThreeTakingASnapshot(file, one.Before);
            ASSERT_FALSE(HasFailure());
            TestSupport::SwapSqliteFile(file, snapshot, one.LogOnly, one.Before == 0);
            for (const std::string& line : kept.Check(failed))
                lines += line + "\n";
        }
        TestSupport::ExpectSqliteSwapReadBack(one, file, lines, failed, [&](uint32_t rank) {
            return Common::ToUtf8(Dml::DescribeObjectKey(Por::ConstUnit(Object(rank, u"kept"))));
        });
    }
}

// The same swaps made after the reading back found all three objects kept, while the store
// closes the file, or just after it closed: the reading back read the file the store wrote, but
// the path names another file once the store is closed (or none), so the look after the close
// names the file and counts the three objects as not known to be kept. Only the "-wal" and
// "-shm" removed, the path still names the file the store wrote and closed: nothing is named.
TEST_F(DbObjectStore, TheLookAfterTheCloseFindsTheFileThePathNamesThen) {
    const std::string file = Dir.File("s.db3");
    for (const TestSupport::SqliteFileSwap& one : TestSupport::SqliteFileSwaps) {
        for (const bool afterClose : {false, true}) {
            SCOPED_TRACE(std::string(one.Name) + (afterClose ? ", after the close" : ", before it"));
            OpenEmpty(file);
            Dml::Relational::KeptObjects kept(true);
            const std::string snapshot = WriteThreeTakingASnapshot(file, one.Before);
            ASSERT_FALSE(HasFailure());
            uint64_t failed = 0;
            EXPECT_TRUE(kept.Check(failed).empty());
            EXPECT_EQ(failed, 0u);
            if (!afterClose)
                TestSupport::SwapSqliteFile(file, snapshot, one.LogOnly, one.Before == 0);
            Store.reset();
            Type.reset();
            if (afterClose) {
                if (one.LogOnly)
                    std::remove(snapshot.c_str());
                else if (one.Before == 0)
                    EXPECT_EQ(std::remove(file.c_str()), 0);
                else
                    EXPECT_EQ(std::rename(snapshot.c_str(), file.c_str()), 0);
            }
            std::string lines;
            for (const std::string& line : kept.CheckClosed(failed))
                lines += line + "\n";
            if (one.LogOnly) {
                EXPECT_EQ(lines, "");
                EXPECT_EQ(failed, 0u);
                continue;
            }
            EXPECT_EQ(failed, 3u) << lines;
            EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
            EXPECT_NE(lines.find("'" + file + "'"), std::string::npos) << lines;
            EXPECT_NE(lines.find("its 3 objects written by the copy are not known to be kept"),
                      std::string::npos)
                << lines;
        }
    }
}

// Another session changes the store's dictionary between two groups of writes: it renames the
// predicate of "Name" in the Predicate table, or points the subject row of the first object at
// the key of the second and deletes the second's row. The store that writes keeps the
// dictionary it loaded and would read each object back as written; the reading back at the end
// reads the store afresh, as a later run opening it would, and names each object changed (with
// what came back) or lost, by its key. Read back through the writing store's memory instead
// (afresh off), nothing is named.
struct DictionaryChange {
    const char* Name;
    const char* Sql;
    bool Afresh;
    // The ranks of the objects named, and what each line says.
    std::vector<uint32_t> Named;
    const char* Says;
};

constexpr const char* RenamePredicate =
    "UPDATE Predicate SET value = replace(value, 'Name', 'Nome') WHERE value LIKE '%Name'";
// The two objects written so far are the store's last two subjects.
constexpr const char* RepointSubject =
    "UPDATE Subject SET value = (SELECT value FROM Subject WHERE id = (SELECT max(id) FROM "
    "Subject)) WHERE id = (SELECT id FROM Subject ORDER BY id DESC LIMIT 1 OFFSET 1); DELETE "
    "FROM Subject WHERE id = (SELECT max(id) FROM Subject)";

const DictionaryChange DictionaryChanges[] = {
    {"a predicate renamed", RenamePredicate, true, {1, 2, 3},
     "it came back stored as other tuples than were written: "},
    {"a predicate renamed, read back through the writing store", RenamePredicate, false, {}, ""},
    {"a subject repointed, the other's row deleted", RepointSubject, true, {1, 2},
     "it did not come back"},
    {"a subject repointed, read back through the writing store", RepointSubject, false, {}, ""},
};

TEST_F(DbObjectStore, TheReadingBackAtTheEndReadsTheStoreAfresh) {
    const std::string file = Dir.File("s.db3");
    for (const DictionaryChange& change : DictionaryChanges) {
        SCOPED_TRACE(change.Name);
        OpenEmpty(file);
        Dml::Relational::SetReadingBackAfresh(change.Afresh);
        uint64_t failed = 0;
        std::string lines;
        {
            Dml::Relational::KeptObjects kept(true);
            ASSERT_TRUE(CreateOne(Object(1, u"kept")).IsSuccess());
            ASSERT_TRUE(CreateOne(Object(2, u"kept")).IsSuccess());
            sqlite3* other = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(other, change.Sql, nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(other);
            sqlite3_close(other);
            ASSERT_TRUE(CreateOne(Object(3, u"kept")).IsSuccess());
            for (const std::string& line : kept.Check(failed))
                lines += line + "\n";
        }
        Dml::Relational::SetReadingBackAfresh(true);
        EXPECT_EQ(failed, change.Named.size()) << lines;
        EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')),
                  change.Named.size())
            << lines;
        for (const uint32_t rank : change.Named) {
            const std::string key =
                Common::ToUtf8(Dml::DescribeObjectKey(Por::ConstUnit(Object(rank, u"kept"))));
            const size_t at = lines.find("did not keep the object of key " + key + ": " +
                                         change.Says);
            EXPECT_NE(at, std::string::npos) << key << "\n" << lines;
            // What came back is shown: the renamed predicate.
            if (at != std::string::npos && change.Named.size() == 3) {
                EXPECT_NE(lines.substr(at, lines.find('\n', at) - at).find("Nome"),
                          std::string::npos)
                    << lines;
            }
        }
    }
}

// A GUID of its own for each number, none of them a RankedGuid.
Common::Guid NumberedGuid(uint32_t number) {
    Common::Guid guid{};
    guid.Data1 = number;
    guid.Data2 = 0x4E55;
    guid.Data3 = 0x4D42;
    return guid;
}

// The steps of the statements run on "s.db3" while Steps.Counting.
struct PassSteps {
    bool Counting = false;
    int Vm = 0;
    int FullScan = 0;
};
PassSteps Steps;

int CountPassSteps(unsigned, void*, void* statement, void*) {
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    const char* file = sqlite3_db_filename(sqlite3_db_handle(stmt), "main");
    if (Steps.Counting && file && std::string(file).ends_with("/s.db3")) {
        Steps.Vm += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
        Steps.FullScan += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
    }
    return 0;
}

int TracePassSteps(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, CountPassSteps, nullptr);
    return SQLITE_OK;
}

// A run writes three objects into a store that holds 20, or 2,000, objects of an earlier run.
// The reading back at the end reads afresh what the run wrote, looking each Subject and
// Predicate row up by its key: it takes the same steps whatever else the store holds, and scans
// no table.
TEST_F(DbObjectStore, TheReadingBackAtTheEndCostsWhatTheRunWrote) {
    const std::string file = Dir.File("s.db3");
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(TracePassSteps)), SQLITE_OK);
    const std::shared_ptr<void> cancel(nullptr, [](void*) {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(TracePassSteps));
        Steps = PassSteps();
    });
    std::vector<PassSteps> seen;
    for (const uint32_t others : {20u, 2000u}) {
        SCOPED_TRACE(others);
        OpenEmpty(file);
        {
            auto transaction = Begin();
            for (uint32_t number = 1; number <= others; ++number) {
                const Por::Unit other(WithTrait(Comp("Name", Str(u"other")), "PrimaryKey",
                                                Factory().CreateGuid(NumberedGuid(number))));
                ASSERT_TRUE(transaction->CreateObject(other, nullptr).IsSuccess());
            }
            ASSERT_TRUE(transaction->Commit().IsSuccess());
        }
        Open();
        uint64_t failed = 0;
        std::vector<std::string> lines;
        {
            Dml::Relational::KeptObjects kept(true);
            for (uint32_t rank = 1; rank <= 3; ++rank)
                ASSERT_TRUE(CreateOne(Object(rank, u"kept")).IsSuccess());
            Steps = PassSteps();
            Steps.Counting = true;
            lines = kept.Check(failed);
            Steps.Counting = false;
        }
        EXPECT_TRUE(lines.empty()) << lines.front();
        EXPECT_EQ(failed, 0u);
        seen.push_back(Steps);
    }
    EXPECT_GT(seen[0].Vm, 0);
    EXPECT_EQ(seen[1].Vm, seen[0].Vm);
    EXPECT_EQ(seen[0].FullScan + seen[1].FullScan, 0);
}

// The bytes the process has allocated and not freed.
size_t HeapInUse() {
#ifdef DB_STORE_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A store that answers each subject read back as kept, but those in Missing as gone and those
// in Changed as held otherwise, and counts how often each subject was asked for.
class AnsweringStore final : public Dml::LedgeredStore {
public:
    explicit AnsweringStore(std::function<std::unique_ptr<Dml::ObjectStoreTransaction>()> begin)
        : Begin(std::move(begin)) {}

    Common::Error BeginReadingBack(
        std::unique_ptr<Dml::ObjectStoreTransaction>& transaction) override {
        transaction = Begin();
        return Common::Success;
    }
    Common::Error ReadBackStored(
        const Dml::ObjectStoreTransaction&,
        const std::map<Common::Guid, Security::Sha256Digest>& written,
        std::map<Common::Guid, std::optional<std::string>>& found) override {
        EXPECT_LE(written.size(), Dml::KeptReadBatch);
        for (const auto& [subject, digest] : written) {
            ++Asked[subject];
            if (Missing.count(subject) != 0)
                continue;
            found.emplace(subject, Changed.count(subject) != 0
                                       ? std::optional<std::string>("something else")
                                       : std::nullopt);
        }
        return Common::Success;
    }

    std::set<Common::Guid> Missing;
    std::set<Common::Guid> Changed;
    std::map<Common::Guid, int> Asked;

private:
    std::function<std::unique_ptr<Dml::ObjectStoreTransaction>()> Begin;
};

// A ledger notes 20,000 objects in commits of 100, as a copy's transactions note them: what it
// holds of them is on disk, so the process's heap grows by far less than the 20,000 notes take
// (some 200 bytes each). Reading back asks for each object noted once, in batches, and not for
// the one deleted after it was written; one missing and one changed are named by class and key.
TEST_F(DbObjectStore, TheLedgerKeepsWhatItNotesOutOfMemory) {
    constexpr uint32_t Noted = 20000;
    AnsweringStore store([&] { return Begin(); });
    const auto keyOf = [](uint32_t rank) {
        return "{object key of rank " + std::to_string(rank) + " and some more text}";
    };
    Dml::TupleLedger ledger(store, "NormTuple", "it came back otherwise");
    const size_t before = HeapInUse();
    for (uint32_t first = 1; first <= Noted; first += 100) {
        Dml::NotedTuples noted;
        for (uint32_t rank = first; rank < first + 100; ++rank) {
            Dml::KeptTuples kept{"Class", keyOf(rank), {}};
            kept.Digest[0] = static_cast<uint8_t>(rank);
            noted.emplace(NumberedGuid(rank), std::move(kept));
        }
        ledger.Merge(noted);
    }
    const size_t grown = HeapInUse() - std::min(before, HeapInUse());
    EXPECT_LT(grown, size_t{2} << 20);
    Dml::NotedTuples deleted;
    deleted.emplace(NumberedGuid(7), std::nullopt);
    ledger.Merge(deleted);
    EXPECT_EQ(ledger.CountNoted(), Noted - 1);

    store.Missing = {NumberedGuid(5)};
    store.Changed = {NumberedGuid(Noted)};
    Dml::Relational::KeptReport report;
    ledger.ReadBack(report);
    uint64_t failed = 0;
    std::string lines;
    for (const std::string& line : report.End(failed))
        lines += line + "\n";
    EXPECT_EQ(failed, 2u) << lines;
    EXPECT_NE(lines.find("of class 'Class' did not keep the object of key " + keyOf(5) +
                         ": it did not come back"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("of class 'Class' did not keep the object of key " + keyOf(Noted) +
                         ": it came back otherwise: something else"),
              std::string::npos)
        << lines;
    EXPECT_EQ(store.Asked.size(), Noted - 1);
    EXPECT_EQ(store.Asked.count(NumberedGuid(7)), 0u);
    for (const auto& [subject, times] : store.Asked)
        ASSERT_EQ(times, 1);
}

}  // namespace
}  // namespace DbStoreTest

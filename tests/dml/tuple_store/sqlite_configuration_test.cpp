/*
 * Checks what opening an SQLite store file and creating its schema leave behind: tables, views,
 * indexes, builtin predicates and Info rows, under several configurations.
 * OpenConfiguredSqliteDatabase prepares the file, CreateSchema then adds the tables of one prefix,
 * and the sqlite3 command reads the result from a process of its own. Further tests cover
 * connection settings, lock waits and indexes that are built late for new files. Smaller checks
 * stand in a table of named functions, each run in a fresh directory.
 */
#include "db/service_table.h"
#include "dml/tuples/store_names.h"
#include "sqlite_store_fixture.h"
#include "support/sqlite_lock_wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using SqliteStore::RefereeSql;
using SqliteStore::SqliteStoreTest;

// The ten tables of a file with the empty prefix. Info and the two Builtin tables exist once per
// file, so a further prefix adds only seven.
const char* const V2Tables =
    "BuiltinIndexedPredicate\nBuiltinPredicate\nIndexedPredicate\nInfo\nNormTuple\n"
    "NumericTuple\nOrderedPredicate\nPredicate\nStringTuple\nSubject\n";

// Info takes no prefix because all stores in the file share it.
std::string Counts(const std::string& file, const std::string& prefix) {
    return RefereeSql(file, "SELECT (SELECT COUNT(*) FROM " + prefix +
                             "Predicate), (SELECT COUNT(*) FROM " + prefix +
                             "IndexedPredicate), (SELECT COUNT(*) FROM Info);");
}

TEST_F(SqliteStoreTest, V2FileHoldsItsSchemaOnceWhateverTheOpenings) {
    // WAL mode is stored in the file itself, which is why a separate sqlite3 process can see it.
    EXPECT_EQ(Sql("PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(Sql("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"), V2Tables);
    EXPECT_EQ(Sql("SELECT name FROM sqlite_master WHERE type = 'view' ORDER BY name;"),
              "HumanNumericTuple\nHumanStringTuple\nHumanTuple\n");
    EXPECT_EQ(Sql("SELECT Key, Value FROM Info ORDER BY Key;"),
              "personal_filter_applied|0\nprotocol|sqlite-v2\nversion|20000\n");
    EXPECT_EQ(Counts(File, ""), "41|40|3\n");
    EXPECT_EQ(Sql("SELECT id FROM Predicate WHERE value = '.Origin.ParentActivity' ORDER BY id;"),
              "34\n41\n");
    EXPECT_EQ(Sql("SELECT MIN(id), MAX(id) FROM Predicate;"), "1|41\n");

    // Opening the same prefix again must not insert the builtin rows a second time.
    Open();
    EXPECT_EQ(Counts(File, ""), "41|40|3\n");

    Open("x_");
    EXPECT_EQ(Counts(File, "x_"), "41|40|3\n");
    // An underscore matches any character in LIKE, so it is escaped to find only names that really
    // begin with "x_".
    EXPECT_EQ(Sql("SELECT name FROM sqlite_master WHERE name LIKE 'x\\_%' ESCAPE '\\' AND type = "
                  "'table' ORDER BY name;"),
              "x_IndexedPredicate\nx_NormTuple\nx_NumericTuple\nx_OrderedPredicate\n"
              "x_Predicate\nx_StringTuple\nx_Subject\n");
    // Indexes that SQLite makes by itself have names beginning with "sqlite_autoindex_", so this
    // counts only those the schema names.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'x\\_%' ESCAPE '\\' AND type "
                  "= 'index';"),
              "11\n");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM sqlite_master WHERE type = 'view';"), "3\n");
}

TEST_F(SqliteStoreTest, LargeConnectionsGetTheirCacheAndEveryV2ConnectionMurmur) {
    Close();
    const std::string large = Dir.File("large.db3");
    auto db = Dml::OpenConfiguredSqliteDatabase(
        Common::FromUtf8(large), std::make_shared<Dml::LargeSqliteDbConfiguration>(1));
    auto connection = db->Connect();
    // Cache size and synchronous mode are settings of a connection, so they are read on it and not
    // through sqlite3. A positive cache size counts pages.
    EXPECT_EQ(SqliteStore::ReadNumber(*connection, "PRAGMA cache_size;"), 1000000);
    EXPECT_EQ(SqliteStore::ReadNumber(*connection, "PRAGMA synchronous;"), 1);
    // The expected hash is above 2147483647, so it also shows that the function returns the 32
    // bits unsigned.
    EXPECT_EQ(SqliteStore::ReadNumber(*connection, "SELECT murmur('abc');"), 2859854335);
    // CreateSchema was not called here: opening the file alone writes the Info rows.
    EXPECT_EQ(RefereeSql(large, "SELECT Value FROM Info WHERE Key = 'version';"), "21000\n");
    EXPECT_EQ(Dml::SynchronousModeToString(1), "NORMAL");
}

// A connection made while another one holds a write transaction is configured without waiting
// for it (the checkpoint would otherwise sit out the whole lock wait) and waits for locks
// afterwards: its own write waits out the whole (shortened) wait for the writer's lock.
TEST_F(SqliteStoreTest, ANewConnectionBesideAWriterKeepsWaitingForLocks) {
    const TestSupport::ShortSqliteLockWait wait(100);
    auto writer = Db->Connect();
    ASSERT_TRUE(writer->BeginTransaction().IsSuccess());
    // The insert makes certain that the write lock is held, whichever way the transaction began.
    Dml::ExecuteSql(*writer, "INSERT INTO OrderedPredicate VALUES ('.Busy');");
    auto other = Db->Connect();
    EXPECT_EQ(wait.CountWholeWaits(), 0u);
    // In WAL mode a reader is not blocked by the writer and sees the last committed state, hence 0
    // rows.
    EXPECT_EQ(SqliteStore::ReadNumber(*other, "SELECT COUNT(*) FROM OrderedPredicate;"), 0);
    // Execute returns the failure as an error instead of throwing it.
    const Common::Error refused =
        other->CreateCommand("INSERT INTO OrderedPredicate VALUES ('.Other');")->Execute();
    EXPECT_FALSE(refused.IsSuccess());
    EXPECT_EQ(wait.CountWholeWaits(), 1u);
    ASSERT_TRUE(writer->Commit().IsSuccess());
    EXPECT_EQ(Sql("SELECT Predicate FROM OrderedPredicate;"), ".Busy\n");
}

// Everything sqlite3 lists of a file's schema; rows of sqlite_master in name order.
std::string Schema(const std::string& file) {
    // Leaves out the root page, which depends on the order of creation. With the sorting by name,
    // files whose indexes were built at different times can compare equal.
    return RefereeSql(file, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name;");
}

// The indexes of the reference schema that the file lacks.
std::string MissingIndexes(const std::string& file, const std::string& reference) {
    // EXCEPT works one way: additional indexes in the file go unnoticed. The reference must exist,
    // because ATTACH would otherwise make an empty database and nothing would seem to be missing.
    return RefereeSql(file, "ATTACH '" + reference +
                                "' AS r; SELECT name FROM r.sqlite_master WHERE type = 'index' "
                                "EXCEPT SELECT name FROM main.sqlite_master ORDER BY name;");
}

// The same five indexes for each of the two prefixes; capitals sort before the small x.
const char* const LateIndexes =
    "NormTupleP\nNumericTupleOPS\nNumericTuplePOS\nStringTuplePOS\nSubjectVI\nx_NormTupleP\n"
    "x_NumericTupleOPS\nx_NumericTuplePOS\nx_StringTuplePOS\nx_SubjectVI\n";

// Opens the file as a copy opens its target, makes the stores of two prefixes and writes objects
// of every kind to each. The database stays open.
std::unique_ptr<Data::Database> OpenDeferringAndWrite(const std::string& file) {
    auto configuration = std::make_shared<Dml::SqliteConfiguration>(1);
    std::unique_ptr<Data::Database> db;
    {
        // The guard lives only while the file is opened, yet the tables that CreateSchema makes
        // afterwards still lack their late indexes: the deferral stays with the opened database.
        Dml::DeferredIndexesForNewFiles deferred;
        db = Dml::OpenConfiguredSqliteDatabase(Common::FromUtf8(file), configuration);
    }
    for (const char* prefix : {"", "x_"}) {
        {
            // The block gives the connection back before the store transactions start.
            auto connection = db->Connect();
            configuration->CreateSchema(*connection, Dml::TupleStoreNames(prefix));
        }
        TestSupport::TupleTransactions driver(*db, &SqliteStore::MakeStore, prefix);
        auto transaction = driver.Begin();
        // Numbering restarts for each prefix, so both stores receive the same subjects.
        uint32_t n = 0;
        for (const auto& object : StoreTest::EveryKindObjects())
            EXPECT_TRUE(transaction->Create(StoreTest::NumberedGuid(0x500, ++n, 7), *object)
                            .IsSuccess());
        EXPECT_TRUE(transaction->Commit().IsSuccess());
    }
    // Handing the open database to the caller lets it decide when, or whether, closing builds the
    // indexes.
    return db;
}

// A new file opened for a copy takes its rows before the indexes whose keys arrive in random
// order: closing it builds them, and a file whose process ended first gets them from its next
// opening; either way it ends with exactly the schema of a normally made store. A file that
// exists is opened as always.
class DeferredIndexTest : public StoreTest::WithoutWarnings<SqliteStoreTest> {};

TEST_F(DeferredIndexTest, ANewFileForACopyGetsItsLateIndexesAtTheEndAndAnOldOneAtOnce) {
    // SetUp has already made the store without a prefix, so the reference file now holds both
    // prefixes, as the deferred files do.
    Open("x_");
    Close();
    const std::string reference = Schema(File);
    // Makes sure that the reference has a late index at all; without one the comparisons below
    // would prove little.
    ASSERT_NE(reference.find("x_NumericTupleOPS"), std::string::npos);

    const std::string closed = Dir.File("closed.db3");
    auto db = OpenDeferringAndWrite(closed);
    // Looks while the database is still open, before closing can build anything.
    EXPECT_EQ(MissingIndexes(closed, File), LateIndexes);
    db.reset();
    EXPECT_EQ(Schema(closed), reference);
    // The check also compares index entries with table rows, so it covers indexes built after the
    // rows were written.
    EXPECT_EQ(RefereeSql(closed, "PRAGMA integrity_check;"), "ok\n");

    const std::string killed = Dir.File("killed.db3");
    // Empties the output buffers before the fork, so that the child does not inherit pending text
    // and print it again.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        auto open = OpenDeferringAndWrite(killed);
        // Returning instead would run the fixture's TearDown and the remaining tests in the child
        // as well.
        _exit(0);  // the database is never closed
    }
    // The starting value does not read as an exit with code 0, so a waitpid that fails also fails
    // the assertion.
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(MissingIndexes(killed, File), LateIndexes);
    // The rows committed by the child are there even though its database was never closed.
    EXPECT_EQ(RefereeSql(killed, "SELECT COUNT(*) FROM x_Subject;"), "3\n");
    {
        // Deferral is requested again, but it applies to new files only. The check inside this
        // block runs before closing, so closing cannot be what made the indexes.
        Dml::DeferredIndexesForNewFiles deferred;
        auto configuration = std::make_shared<Dml::SqliteConfiguration>(1);
        auto reopened = Dml::OpenConfiguredSqliteDatabase(Common::FromUtf8(killed), configuration);
        auto connection = reopened->Connect();
        for (const char* prefix : {"", "x_"})
            configuration->CreateSchema(*connection, Dml::TupleStoreNames(prefix));
        // The file exists: the opening makes what is missing at once.
        EXPECT_EQ(MissingIndexes(killed, File), "");
    }
    EXPECT_EQ(Schema(killed), reference);
    EXPECT_EQ(RefereeSql(killed, "PRAGMA integrity_check;"), "ok\n");
}

// A named check that gets an empty directory and makes its own expectations.
struct ConfigurationCase {
    const char* Name;
    std::function<void(const TestSupport::TempDir&)> Check;
};

// A caller that ignores the result closes the database at once, which several cases use to open a
// file just for its effect.
std::unique_ptr<Data::Database> OpenAs(const std::string& path,
                                       std::shared_ptr<Dml::DbConfiguration> configuration) {
    return Dml::OpenConfiguredSqliteDatabase(Common::FromUtf8(path), std::move(configuration));
}

// Returns 0 when nothing was thrown, and then leaves the message untouched. Exceptions other than
// Common::Error pass through.
uint32_t ErrorCode(const std::function<void()>& action, std::string* message = nullptr) {
    try {
        action();
    } catch (const Common::Error& error) {
        if (message)
            *message = Common::ToUtf8(error.GetMessage());
        return error.GetCode();
    }
    return 0;
}

const ConfigurationCase CaseTable[] = {
    {"missing directories are created",
     [](const TestSupport::TempDir& dir) {
         OpenAs(dir.File("a/b/c.db3"), std::make_shared<Dml::SqliteV1Configuration>());
         // The word struct is needed because stat is also the name of the function called below.
         struct stat info {};
         EXPECT_EQ(stat(dir.File("a/b").c_str(), &info), 0);
         EXPECT_EQ(RefereeSql(dir.File("a/b/c.db3"), "SELECT Value FROM Info WHERE Key = 'protocol';"),
                   "sqlite-v1\n");
     }},
    {"the first opening's version and protocol stay",
     [](const TestSupport::TempDir& dir) {
         const std::string file = dir.File("v1.db3");
         OpenAs(file, std::make_shared<Dml::SqliteV1Configuration>());
         // The second opening would write sqlite-v2 and 20000 into a new file; here the rows of
         // the first one, sqlite-v1 and 10000, must survive.
         OpenAs(file, std::make_shared<Dml::SqliteConfiguration>(1));
         EXPECT_EQ(RefereeSql(file, "SELECT Key, Value FROM Info ORDER BY Key;"),
                   "personal_filter_applied|0\nprotocol|sqlite-v1\nversion|10000\n");
     }},
    {"an unknown synchronous mode",
     [](const TestSupport::TempDir&) {
         std::string message;
         // SQLite's synchronous modes run from 0 to 3, so 4 is the first value without a name.
         EXPECT_EQ(ErrorCode([] { Dml::SynchronousModeToString(4); }, &message), 0x00FC003Bu);
         EXPECT_EQ(message, "Unexpected value for enumeration SyncMode: 4.");
     }},
    {"a directory that cannot be made gives the file layer's error",
     [](const TestSupport::TempDir& dir) {
         // An ordinary file stands where a directory is needed. This stops even a privileged user,
         // whom missing permissions would not.
         const std::string blocker = dir.Write("blocker", "x");
         const uint32_t code = ErrorCode([&] {
             OpenAs(blocker + "/sub/x.db3", std::make_shared<Dml::SqliteConfiguration>(1));
         });
         EXPECT_NE(code, 0u);
         // Only the upper 16 bits, which tell the layer, are compared; the lower half may vary.
         EXPECT_EQ(code >> 16, 0x0004u) << std::hex << code;
         struct stat info {};
         EXPECT_NE(stat((blocker + "/sub").c_str(), &info), 0);
     }},
    {"a failing schema script leaves no transaction open",
     [](const TestSupport::TempDir& dir) {
         const std::string file = dir.File("view.db3");
         // The view occupies the name of a table that the schema script needs, which makes the
         // script fail.
         RefereeSql(file, "CREATE VIEW NormTuple AS SELECT 1 AS Subject, 2 AS Predicate;");
         auto configuration = std::make_shared<Dml::SqliteConfiguration>(1);
         auto db = OpenAs(file, configuration);
         auto connection = db->Connect();
         EXPECT_NE(ErrorCode([&] {
                       configuration->CreateSchema(*connection, Dml::TupleStoreNames(""));
                   }),
                   0u);
         // SQLite refuses to begin a transaction inside another, so success here shows that the
         // failed script left none open.
         ASSERT_TRUE(connection->BeginTransaction().IsSuccess());
         EXPECT_TRUE(connection->Rollback().IsSuccess());
         // Nothing of the failed script stayed.
         EXPECT_EQ(RefereeSql(file, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'Predicate';"),
                   "0\n");
     }},
    {"a v1 database is not wrapped",
     [](const TestSupport::TempDir& dir) {
         auto db = OpenAs(dir.File("plain.db3"), std::make_shared<Dml::SqliteV1Configuration>());
         auto connection = db->Connect();
         // Without the wrapping nobody registers murmur on the connection, and SQLite rejects the
         // unknown function.
         EXPECT_NE(ErrorCode([&] { Dml::ExecuteSql(*connection, "SELECT murmur('a');"); }), 0u);
     }},
    {"filteredv1 has its indexed predicates at once",
     [](const TestSupport::TempDir& dir) {
         const std::string file = dir.File("filtered.db3");
         auto db = OpenAs(file, std::make_shared<Dml::FilteredSqliteV1Configuration>());
         // The predicates are there although CreateSchema was not called.
         EXPECT_EQ(Dml::LoadIndexedPredicates(*db)->size(), 40u);
         EXPECT_EQ(RefereeSql(file, "SELECT Value FROM Info WHERE Key = 'version';"), "15000\n");
     }},
    {"the v1 purge of obscured rows runs once",
     [](const TestSupport::TempDir& dir) {
         const std::string file = dir.File("obscured.db3");
         // The purge goes by predicate and not by subject: '.P^Obscured' on A-0 removes the '.P'
         // rows of both A-0 and B-0 and the marker row itself, so only '.Q' is left.
         RefereeSql(file,
                 "CREATE TABLE BusinessObjects ( Subject nvarchar(50), Predicate nvarchar(250), "
                 "Value nvarchar(250), ValueType tinyint, Type tinyint);"
                 "INSERT INTO BusinessObjects VALUES ('A-0', '.P', 'secret', 13, 0), ('B-0', '.P', "
                 "'other', 13, 0), ('A-0', '.P^Obscured', '', 0, 0), ('A-0', '.Q', 'kept', 13, 0);");
         auto configuration = std::make_shared<Dml::SqliteV1Configuration>();
         auto db = OpenAs(file, configuration);
         {
             auto connection = db->Connect();
             configuration->CreateSchema(*connection, Dml::TupleStoreNames(""));
         }
         EXPECT_EQ(RefereeSql(file, "SELECT Subject, Predicate FROM BusinessObjects;"), "A-0|.Q\n");
         EXPECT_EQ(RefereeSql(file, "SELECT Value FROM Info WHERE Key = 'personal_filter_applied';"),
                   "1\n");
         // A new marker written after the purge shows whether it runs again: it would be deleted
         // if it did.
         RefereeSql(file, "INSERT INTO BusinessObjects VALUES ('C-0', '.R^Obscured', '', 0, 0);");
         {
             auto connection = db->Connect();
             // Another prefix is used, but the note that the purge was done is in Info, which
             // belongs to the whole file.
             configuration->CreateSchema(*connection, Dml::TupleStoreNames("x_"));
         }
         // The two rows are '.Q' and the new marker.
         EXPECT_EQ(RefereeSql(file, "SELECT COUNT(*) FROM BusinessObjects;"), "2\n");
         // A missing table would print an error text, so "0" also proves that the prefixed table
         // was made.
         EXPECT_EQ(RefereeSql(file, "SELECT COUNT(*) FROM x_BusinessObjectImage;"), "0\n");
     }},
};

TEST(SqliteConfigurationTest, Cases) {
    for (const ConfigurationCase& c : CaseTable) {
        // Adds the case name to failure messages. A failed ASSERT leaves only the function of its
        // case, so the remaining cases still run.
        SCOPED_TRACE(c.Name);
        TestSupport::TempDir dir;
        c.Check(dir);
    }
}

}  // namespace

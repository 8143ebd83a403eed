/*
 * Checks how the Dml routines recognise the protocol of an SQLite file and how they read and
 * update its Info table. The tests prepare files in the fixture's directory, mostly with the
 * sqlite3 program, run the routines on them and check the outcome by means that do not go through
 * those routines. Detection through a Database answers a protocol even for a file that names none,
 * while reading by path answers an empty string there and must leave the directory as it was.
 * DbTest::Thrown turns an exception into a Common::Error, which reports success when nothing was
 * thrown.
 */
#include "db/service_table.h"

#include "db/db_test_util.h"
#include "db/sqlite/sqlite_database.h"
#include "support/temp_dir.h"

#include "support/full_disk_wal.h"
#include "support/run_command.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <filesystem>
#include <map>

namespace {

class ServiceTableTest : public TestSupport::TempDirTest {
protected:
    // A new SQLite file made by the sqlite3 program from the script (empty: no file content).
    std::unique_ptr<Data::Database> Make(const std::string& name, const std::string& script) {
        const std::string path = Dir.File(name);
        // With an empty script the sqlite3 program is not run, so the Database gets a path at
        // which no file exists yet.
        if (!script.empty()) {
            int status = 0;
            DbTest::Sqlite3(path, script, &status);
            EXPECT_EQ(status, 0) << script;
        }
        return std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(path), true);
    }

    const std::string InfoTableSql = "CREATE TABLE Info (Key TEXT UNIQUE NOT NULL, Value TEXT NOT NULL);";
};

TEST_F(ServiceTableTest, DetectsTheProtocolOfAnExistingFile) {
    struct Case {
        const char* Script;
        const char* Expected;
    };
    const std::string info = InfoTableSql;
    // A protocol row that is not empty wins over the version: 10000 with 'sqlite-v2' gives
    // sqlite-v2. Otherwise the version decides, and an unlisted one such as 12345 gives sqlite-v2.
    // The BusinessObjects table counts only where there is no usable version: with '-1', which is
    // 0xFFFFFFFF as an unsigned 32-bit number, the answer is sqlite-v1 as for a file without Info,
    // while 'abc' still gives sqlite-v2.
    const Case cases[] = {
        {"", "sqlite-v2"},
        {"CREATE TABLE BusinessObjects (x);", "sqlite-v1"},
        {"CREATE TABLE Info (Key TEXT UNIQUE NOT NULL, Value TEXT NOT NULL);"
         "INSERT INTO Info VALUES('version','15000');INSERT INTO Info VALUES('protocol','x-y');",
         "x-y"},
        {"CREATE TABLE Info (Key TEXT UNIQUE NOT NULL, Value TEXT NOT NULL);"
         "INSERT INTO Info VALUES('version','15000');INSERT INTO Info VALUES('protocol','');",
         "filteredv1"},
        {"CREATE TABLE Info (Key TEXT, Value TEXT);INSERT INTO Info VALUES('version','10000');",
         "sqlite-v1"},
        {"CREATE TABLE Info (Key TEXT, Value TEXT);INSERT INTO Info VALUES('version','21000');",
         "large-sqlite-v2"},
        {"CREATE TABLE Info (Key TEXT, Value TEXT);INSERT INTO Info VALUES('version','15000');",
         "filteredv1"},
        {"CREATE TABLE Info (Key TEXT, Value TEXT);INSERT INTO Info VALUES('version','20000');"
         "CREATE TABLE BusinessObjects (x);",
         "sqlite-v2"},
        {"CREATE TABLE Info (Key TEXT, Value TEXT);INSERT INTO Info VALUES('version','10000');"
         "INSERT INTO Info VALUES('protocol','sqlite-v2');",
         "sqlite-v2"},
        {"CREATE TABLE Info (Key TEXT, Value TEXT);INSERT INTO Info VALUES('version','12345');",
         "sqlite-v2"},
        {"CREATE TABLE Info (Key TEXT, Value TEXT);INSERT INTO Info VALUES('version','abc');"
         "CREATE TABLE BusinessObjects (x);",
         "sqlite-v2"},
        {"CREATE TABLE Info (Key TEXT, Value TEXT);INSERT INTO Info VALUES('version','-1');"
         "CREATE TABLE BusinessObjects (x);",
         "sqlite-v1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The counter gives each case its own file; in a shared one, the second CREATE TABLE Info
        // would fail.
        auto database = Make("p" + std::to_string(n++) + ".db", c.Script);
        EXPECT_EQ(Dml::DetectSqliteProtocol(*database), c.Expected) << c.Script;
    }
}

// The protocol an existing file's Info table names, read without creating or changing a file;
// what is no database, or no file, throws.
TEST_F(ServiceTableTest, ReadsTheInfoOfAFileWithoutChangingIt) {
    // Where detection falls back to a default, this routine answers an empty string: a lone
    // BusinessObjects table or version 12345 names no protocol here. The WAL case matters because
    // an ordinary opening of such a file creates "-wal" and "-shm" files, which the directory
    // listing would show.
    const struct {
        const char* Script;
        const char* Expected;
    } cases[] = {
        {"CREATE TABLE t(x);", ""},
        {"CREATE TABLE BusinessObjects (x);", ""},
        {"CREATE TABLE Info (Key TEXT, Value TEXT);INSERT INTO Info VALUES('version','20000');"
         "INSERT INTO Info VALUES('protocol','sqlite-v1');",
         "sqlite-v1"},
        {"CREATE TABLE Info (Key TEXT, Value TEXT);INSERT INTO Info VALUES('version','21000');",
         "large-sqlite-v2"},
        {"CREATE TABLE Info (Key TEXT, Value TEXT);INSERT INTO Info VALUES('version','12345');", ""},
        {"PRAGMA journal_mode=WAL;CREATE TABLE Info (Key TEXT, Value TEXT);"
         "INSERT INTO Info VALUES('protocol','sqlite-v2');",
         "sqlite-v2"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Script);
        const std::string name = "r" + std::to_string(n++) + ".db";
        // The returned Database is dropped at the end of this statement, so it is gone before the
        // state of the file is recorded.
        Make(name, c.Script);
        // The dump is taken before the listing, and the second dump after the second listing, so
        // that whatever the sqlite3 program does to the directory is not counted against the
        // routine.
        const std::string before = DbTest::Sqlite3(Dir.File(name), ".dump");
        // Sizes and modification times down to the nanosecond are listed, so a rewrite with equal
        // content shows up as well as a new file.
        const std::string listing = TestSupport::RunCommand("ls -l --time-style=+%s.%N '" + Dir.Path() + "'");
        EXPECT_EQ(Dml::ReadSqliteFileProtocol(Common::FromUtf8(Dir.File(name))), c.Expected);
        EXPECT_EQ(TestSupport::RunCommand("ls -l --time-style=+%s.%N '" + Dir.Path() + "'"), listing);
        EXPECT_EQ(DbTest::Sqlite3(Dir.File(name), ".dump"), before);
    }
    const std::string text = Dir.Write("notes.txt", "not a database\n");
    const Common::Error notDatabase =
        DbTest::Thrown([&] { Dml::ReadSqliteFileProtocol(Common::FromUtf8(text)); });
    // The low byte of an extended SQLite code is its primary code; 26 is SQLITE_NOTADB.
    EXPECT_EQ(notDatabase.GetSubError().GetCode() & 0xFF, 26u);
    EXPECT_EQ(TestSupport::TempDir::Read(text), "not a database\n");
    const Common::Error missing = DbTest::Thrown(
        [&] { Dml::ReadSqliteFileProtocol(Common::FromUtf8(Dir.File("missing.db"))); });
    EXPECT_FALSE(missing.IsSuccess());
    // SQLite can create a missing file on opening, so the error alone would not prove that none
    // was left behind.
    EXPECT_NE(::access(Dir.File("missing.db").c_str(), F_OK), 0);
}

// A WAL file that a full disk left with a partly checkpointed file and a torn last frame is read
// as SQLite's own opening recovers it (its Info table is in the "-wal" alone), and neither the
// file nor its journal files change; the same file without its "-wal" is damaged and throws.
TEST_F(ServiceTableTest, AFileAFullDiskLeftIsReadAsItsOpeningRecoversIt) {
    const struct {
        const char* Name;
        bool KeepWal;
        const char* Expected;  // null: SQLite finds the file damaged
    } cases[] = {
        {"full.db", true, "sqlite-v2"},
        {"damaged.db", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = Dir.File(c.Name);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // With automatic checkpoints off, the tables stay in the "-wal" file, and the blob of
        // 20000 bytes makes the log span several pages.
        EXPECT_EQ(sqlite3_exec(db,
                               "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                               "CREATE TABLE Info (Key TEXT, Value TEXT);"
                               "INSERT INTO Info VALUES('protocol','sqlite-v2');"
                               "CREATE TABLE t(x); INSERT INTO t VALUES(randomblob(20000));",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Without this, closing the last connection would checkpoint the log into the file and
        // delete it, leaving nothing to build the full disk state from.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close(db);
        ASSERT_TRUE(TestSupport::LeaveFullDiskState(path));
        if (!c.KeepWal) {
            ::unlink((path + "-wal").c_str());
            ::unlink((path + "-shm").c_str());
        }
        // Maps each path in the directory to its bytes, so an added, removed or altered file makes
        // two snapshots differ.
        const auto files = [&] {
            std::map<std::string, std::string> contents;
            for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
                contents[entry.path().string()] = TestSupport::TempDir::Read(entry.path().string());
            return contents;
        };
        const auto before = files();
        std::string protocol;
        const Common::Error error = DbTest::Thrown(
            [&] { protocol = Dml::ReadSqliteFileProtocol(Common::FromUtf8(path)); });
        if (c.Expected != nullptr) {
            EXPECT_TRUE(error.IsSuccess()) << Common::ToUtf8(error.GetSubError().GetMessage());
            EXPECT_EQ(protocol, c.Expected);
        } else {
            // Only the primary code is compared, since SQLite may report a more specific extended
            // code for the damage.
            EXPECT_EQ(error.GetSubError().GetCode() & 0xFF, unsigned(SQLITE_CORRUPT));
        }
        EXPECT_TRUE(files() == before);
        // The snapshot covers the whole directory, so the next case has to start with an empty
        // one.
        for (const auto& [name, content] : before)
            ::unlink(name.c_str());
    }
}

// The version text ' +20000x' reads as 20000: the leading space and the sign are accepted and
// parsing stops at the 'x'. Updating leaves that row's text as it is.
TEST_F(ServiceTableTest, InfoRowsAreReadAndUpdatedButNeverAdded) {
    auto database = Make("info.db", InfoTableSql + "INSERT INTO Info VALUES('version',' +20000x');"
                                            "INSERT INTO Info VALUES('protocol','sqlite-v2');");
    auto connection = database->Connect();
    EXPECT_EQ(Dml::ReadInfoVersion(*connection), 20000u);
    EXPECT_EQ(Dml::ReadInfoValue(*connection, "protocol"), "sqlite-v2");
    Dml::WriteInfoValue(*connection, "protocol", "it's");
    // No row has this key, so the write changes nothing and reports no error; the read below then
    // gives an empty string, and the final dump still has two rows.
    Dml::WriteInfoValue(*connection, "personal_filter_applied", "1");
    EXPECT_EQ(Dml::ReadInfoProtocol(*connection), "it's");
    EXPECT_EQ(Dml::ReadInfoValue(*connection, "personal_filter_applied"), "");
    EXPECT_EQ(DbTest::Sqlite3(Dir.File("info.db"), "SELECT Key, Value FROM Info ORDER BY Key;"),
              "protocol|it's\nversion| +20000x\n");
}

// Uses a database without an Info table. A missing table makes ReadInfoValue and WriteInfoValue
// throw, unlike a missing key, whereas ReadInfoVersion answers 0xFFFFFFFF and ReadInfoProtocol an
// empty string.
TEST_F(ServiceTableTest, StrictRoutinesThrowAndTolerantOnesAnswerTheirDefaults) {
    auto database = Make("empty.db", "");
    auto connection = database->Connect();
    EXPECT_EQ(Dml::ReadInfoVersion(*connection), 0xFFFFFFFFu);
    EXPECT_EQ(Dml::ReadInfoProtocol(*connection), "");
    EXPECT_FALSE(DbTest::Thrown([&] { Dml::ReadInfoValue(*connection, "version"); }).IsSuccess());
    EXPECT_FALSE(DbTest::Thrown([&] { Dml::WriteInfoValue(*connection, "a", "b"); }).IsSuccess());
    EXPECT_FALSE(DbTest::Thrown([&] { Dml::ExecuteSql(*connection, "NOT SQL"); }).IsSuccess());
    // The same statement that threw above; an exception escaping here would fail the test.
    Dml::ExecuteSqlIgnoringErrors(*connection, "NOT SQL");
    EXPECT_FALSE(Dml::HasBusinessObjectsTable(*connection));

    Dml::ExecuteSql(*connection, "CREATE TABLE IndexedPredicate (Predicate TEXT)");
    // The query is valid but yields no row, so the answer is false rather than an error.
    EXPECT_FALSE(Dml::ExecuteExistsQuery(*connection, "SELECT * FROM IndexedPredicate"));
    Dml::ExecuteSql(*connection,
                    "INSERT INTO IndexedPredicate VALUES ('.b'), ('.a'), ('.b')");
    EXPECT_TRUE(Dml::ExecuteExistsQuery(*connection, "SELECT * FROM IndexedPredicate"));
    // Three rows were inserted, but the result is a set, so the repeated '.b' appears once.
    EXPECT_EQ(*Dml::LoadIndexedPredicates(*database), (Dml::StringSet{u".a", u".b"}));
}

TEST_F(ServiceTableTest, AFileThatIsNotSqliteFailsDetectionAndStaysUnchanged) {
    const std::string path = Dir.File("text.db");
    const std::string content(4096, 'x');
    {
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(content.data(), 1, content.size(), file);
        fclose(file);
    }
    Data::Sqlite::Database database(Common::FromUtf8(path), true);
    // An empty database is given a default protocol, but content that SQLite cannot read must
    // surface as an error instead.
    const Common::Error error = DbTest::Thrown([&] { Dml::DetectSqliteProtocol(database); });
    EXPECT_FALSE(error.IsSuccess());
    std::string chain;
    // The SQLite message may sit at any depth of the error chain, so the messages are joined
    // before the search.
    for (const DbTest::ChainRecord& record : DbTest::Chain(error))
        chain += record.Message + "\n";
    EXPECT_NE(chain.find("not a database"), std::string::npos) << chain;
    std::string after;
    {
        FILE* file = fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        // The buffer is twice the size of the written content, so bytes appended to the file would
        // be read too and make the comparison fail.
        char buffer[8192];
        after.assign(buffer, fread(buffer, 1, sizeof buffer, file));
        fclose(file);
    }
    EXPECT_EQ(after, content);
}

}  // namespace

// The check of a relational core's tables before a copy, on the tables a user would write: each
// shape passes or is refused with the one line that names what stands against it, in both
// relational kinds; a check that cannot be made refuses too.
#include "db/postgresql/connection.h"
#include "migration/copy/copy_tool_runner.h"
#include "migration/copy/judgement/relational_checks.h"
#include "support/postgres.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Dml::Migration::StoreUse;
using MigrationTest::ToolRun;

// The lines of a run's output that say ERROR.
size_t ErrorLineCount(const std::string& out) {
    size_t errors = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        errors += line.find("ERROR") != std::string::npos ? 1 : 0;
    return errors;
}

// One table shape: the script's statements, the use, a text of the refusing line (empty for
// none), and the column the mapping gives .Name.
struct TableShape {
    const char* Name;
    std::string Script;
    StoreUse Use;
    std::string Refusal;
    std::string Column = "name";
};

// The configuration of a core of the kind whose table "s" maps .ID, .Name (to column name) and
// .Size.
std::string Configure(TestSupport::TempDir& dir, const std::string& core,
                      const std::string& script, const std::string& name = "name") {
    dir.Write("s.sql", script);
    dir.Write("rel.config",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
              "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
              "  <core " + core + "<parameter name=\"path_to_script\">s.sql</parameter>\n"
              "    <schema table_name=\"s\">\n"
              "      <por is=\"Test::S\" primary_key=\".ID\"/>\n"
              "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n"
              "      <column path=\".Name\" type=\"String\" name=\"" + name + "\"/>\n"
              "      <column path=\".Size\" type=\"Double\" name=\"size\"/>\n"
              "    </schema>\n"
              "    <class_id object_id_path=\".ID\">Test::S</class_id>\n"
              "  </core>\n</dml>\n");
    return "config://" + dir.File("rel.config");
}

void RunShapes(TestSupport::TempDir& dir, const std::string& core,
               const std::vector<TableShape>& shapes, const std::function<void()>& clear) {
    for (const TableShape& shape : shapes) {
        SCOPED_TRACE(shape.Name);
        clear();
        const std::string line = Common::ToUtf8(Dml::Migration::CheckRelationalColumns(
            Dml::ConnectionStringValue(
                Common::FromUtf8(Configure(dir, core, shape.Script, shape.Column))),
            shape.Use));
        if (shape.Refusal.empty()) {
            EXPECT_EQ(line, "");
            continue;
        }
        EXPECT_NE(line.find(shape.Refusal), std::string::npos) << line;
        EXPECT_NE(line.find("Nothing was written."), std::string::npos) << line;
    }
}

// The table "s" of the core Configure gives, made by a PostgreSQL script.
const char* const PostgresTableS = "CREATE TABLE IF NOT EXISTS s(_oid_ uuid, _raw_data_ bytea, "
                                   "_stamp_ bigint, _source_ text, id uuid, name text, size "
                                   "double precision); ";
const char* const SqliteOwn = "_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, _source_ TEXT, ";
// The same columns of a full-text table, which declares no types.
const char* const FullTextOwn = "_oid_, _raw_data_, _stamp_, _source_, ";

std::string SqliteTable(const std::string& columns, const std::string& after = "") {
    return std::string("CREATE TABLE IF NOT EXISTS s(") + SqliteOwn + columns + ")" + after + ";";
}

class RelSqliteTablesCheck : public TestSupport::TempDirTest {};

TEST_F(RelSqliteTablesCheck, EachShapePassesOrIsRefusedWithItsLine) {
    const StoreUse target = StoreUse::Target;
    RunShapes(
        Dir, "db_name=\"cms.db\" protocol=\"rel-sqlite\">",
        {
            {"plain", SqliteTable("id TEXT, name TEXT, size REAL"), target, ""},
            {"types the reader did not know",
             SqliteTable("id CHAR(36), name Clob, size DOUBLE(16)"), target, ""},
            {"a column of no mapping",
             SqliteTable("id TEXT, name TEXT, size REAL, note TEXT"), target,
             "table 's' has column 'note', which neither the mapping nor the store names"},
            {"a generated column of no mapping",
             SqliteTable("id TEXT, name TEXT, size REAL, twice REAL AS (size * 2)"), target,
             "table 's' has column 'twice'"},
            {"a column of no mapping in a source", SqliteTable("id TEXT, name TEXT, size REAL, "
                                                               "note TEXT"),
             StoreUse::Source, ""},
            {"a generated mapped column",
             SqliteTable("id TEXT, size REAL, name TEXT GENERATED ALWAYS AS ('x') STORED"), target,
             "column 'name' of table 's' is generated"},
            {"a missing mapped column", SqliteTable("id TEXT, name TEXT"), target,
             "table 's' has no column 'size', which the mapping names for property '.Size'"},
            {"a default on a mapped column",
             SqliteTable("id TEXT, name TEXT DEFAULT 'none', size REAL"), target,
             "column 'name' of table 's' has a default"},
            {"a default on the key", SqliteTable("id TEXT DEFAULT 'k', name TEXT, size REAL"),
             target, ""},
            {"a type that does not keep the kind", SqliteTable("id TEXT, name TEXT, size INT"),
             target, "is declared 'INT', which does not give back every double value of "
                     "property '.Size' as it is written. Declare the column 'REAL'"},
            {"ANY of a STRICT table", SqliteTable("id TEXT, name TEXT, size ANY", " STRICT"),
             target, ""},
            {"ANY of another table", SqliteTable("id TEXT, name TEXT, size ANY"), target,
             "is declared 'ANY'"},
            {"a default on the store's own column",
             "CREATE TABLE s(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, _source_ TEXT DEFAULT "
             "'evil', id TEXT, name TEXT, size REAL);",
             target, "column '_source_' of table 's' is the store's own and has a default"},
            {"a default on the store's stamp column",
             "CREATE TABLE s(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER DEFAULT 7, _source_ "
             "TEXT, id TEXT, name TEXT, size REAL);",
             target, "column '_stamp_' of table 's' has a default"},
            {"columns spelled in another case", SqliteTable("ID TEXT, Name TEXT, size REAL"),
             target, "column 'ID' of table 's' is spelled 'id' in the mapping of property '.ID'"},
            // The store reads and writes its own columns in every mapped table, whatever the
            // blob pattern: a table another program changed is refused as a source too.
            {"a table without the store's raw data",
             "CREATE TABLE s(_oid_ TEXT, _stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT, "
             "size REAL);",
             target, "table 's' has no column '_raw_data_', one of the store's own"},
            {"a table without the store's raw data, in a source",
             "CREATE TABLE s(_oid_ TEXT, _stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT, "
             "size REAL);",
             StoreUse::Source, "table 's' has no column '_raw_data_', one of the store's own"},
            {"a table without the store's source, in a source",
             "CREATE TABLE s(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, id TEXT, name TEXT, "
             "size REAL);",
             StoreUse::Source, "table 's' has no column '_source_', one of the store's own"},
            {"a table without the store's key",
             "CREATE TABLE s(_raw_data_ BLOB, _stamp_ INTEGER, _source_ TEXT, id TEXT, name "
             "TEXT, size REAL);",
             target, "table 's' has no column '_oid_', one of the store's own"},
            {"a table without the store's stamp, in a source",
             "CREATE TABLE s(_oid_ TEXT, _raw_data_ BLOB, _source_ TEXT, id TEXT, name TEXT, "
             "size REAL);",
             StoreUse::Source, "table 's' has no column '_stamp_', one of the store's own"},
            {"the store's column spelled in another case, in a source",
             "CREATE TABLE s(_oid_ TEXT, _RAW_Data_ BLOB, _stamp_ INTEGER, _source_ TEXT, id "
             "TEXT, name TEXT, size REAL);",
             StoreUse::Source, "column '_RAW_Data_' of table 's' is the store's own '_raw_data_'"},
            // A property mapped to one of the store's own columns would be overwritten by what
            // the store keeps there, in any case of its letters.
            {"a property mapped to the store's source", SqliteTable("id TEXT, size REAL"), target,
             "column '_source_' of table 's' is the store's own", "_source_"},
            {"a property mapped to the store's raw data, in a source",
             SqliteTable("id TEXT, size REAL"), StoreUse::Source,
             "column '_raw_data_' of table 's' is the store's own", "_raw_data_"},
            {"a property mapped to the store's key", SqliteTable("id TEXT, size REAL"), target,
             "column '_oid_' of table 's' is the store's own", "_oid_"},
            {"a property mapped to the store's stamp", SqliteTable("id TEXT, size REAL"), target,
             "column '_stamp_' of table 's' is the store's own", "_stamp_"},
            {"a property mapped to the store's source in another case, in a source",
             SqliteTable("id TEXT, size REAL"), StoreUse::Source,
             "column '_Source_' of table 's' is the store's own", "_Source_"},
            // A temporary table lasts only for the connection that ran the script.
            {"a temporary table",
             std::string("CREATE TEMP TABLE IF NOT EXISTS s(") + SqliteOwn +
                 "id TEXT, name TEXT, size REAL);",
             StoreUse::Source, "its script makes table 's' temporary"},
            // The script runs on every opening: what the table kept would be lost.
            {"a script that drops its table",
             "DROP TABLE IF EXISTS s; " + SqliteTable("id TEXT, name TEXT, size REAL"), target,
             "s.sql' drops table 's'"},
            {"a script that drops another table",
             "DROP TABLE IF EXISTS old; " + SqliteTable("id TEXT, name TEXT, size REAL"), target,
             ""},
            {"columns spelled in another case in a source",
             SqliteTable("id TEXT, Name TEXT, size REAL"), StoreUse::Source,
             "column 'Name' of table 's' is spelled 'name'"},
            {"a script that fails", "CREATE TABLE broken(", target,
             "s.sql' fails on database '"},
            // The script runs on every opening: rows it changes or deletes again are lost.
            {"a script that deletes its rows",
             SqliteTable("id TEXT, name TEXT, size REAL") + " DELETE FROM s;", target,
             "s.sql' runs DELETE on the rows of table 's' each time it runs"},
            {"a script that changes its rows",
             SqliteTable("id TEXT, name TEXT, size REAL") + " UPDATE s SET name = 'x';", target,
             "s.sql' runs UPDATE on the rows of table 's' each time it runs"},
            {"a script whose trigger deletes rows of another table",
             SqliteTable("id TEXT, name TEXT, size REAL") +
                 " CREATE TABLE IF NOT EXISTS log(at TEXT); CREATE TRIGGER IF NOT EXISTS wipe "
                 "AFTER INSERT ON log BEGIN DELETE FROM s; END; INSERT INTO log VALUES ('x');",
             target, "runs DELETE on the rows of table 's'"},
            {"a script that seeds a table it makes",
             SqliteTable("id TEXT, name TEXT, size REAL") +
                 " CREATE TABLE IF NOT EXISTS seeds(k TEXT PRIMARY KEY); INSERT OR IGNORE INTO "
                 "seeds VALUES ('a');",
             target, ""},
            // The store's opening reads the mapped tables: one the scripts do not make is named.
            {"a script that does not make the table", "CREATE TABLE IF NOT EXISTS other(a);",
             target, "table 's' does not exist once its scripts have run"},
            {"a script that makes nothing", "SELECT 1;", StoreUse::Source,
             "table 's' does not exist once its scripts have run"},
            {"an empty script", "", target, "table 's' does not exist once its scripts have run"},
            // The store keeps its files in WAL mode and runs the scripts in a transaction, where
            // the mode cannot be left.
            {"a script that sets another journal mode",
             "PRAGMA journal_mode=DELETE; " + SqliteTable("id TEXT, name TEXT, size REAL"),
             StoreUse::Source, "s.sql' sets the journal mode ('DELETE')"},
            {"a script that sets the journal mode in its own schema",
             SqliteTable("id TEXT, name TEXT, size REAL") + " PRAGMA main.journal_mode = memory;",
             target, "s.sql' sets the journal mode ('memory')"},
            {"a script that sets the WAL journal mode",
             "PRAGMA journal_mode=WAL; " + SqliteTable("id TEXT, name TEXT, size REAL"), target,
             ""},
            {"a script that reads the journal mode",
             "PRAGMA journal_mode; " + SqliteTable("id TEXT, name TEXT, size REAL"), target, ""},
            // Each copy reads a table named exactly "Info" as the one in which a store file keeps
            // its own rows (its protocol and version).
            {"a script that makes a table named as the store's own",
             SqliteTable("id TEXT, name TEXT, size REAL") + " CREATE TABLE IF NOT EXISTS Info(a);",
             target, "table 'Info' of database"},
            {"a script that makes the store's own table in a source",
             SqliteTable("id TEXT, name TEXT, size REAL") + " CREATE TABLE IF NOT EXISTS Info(a);",
             StoreUse::Source, "table 'Info' of database"},
            {"a script that makes a table so named in another case",
             SqliteTable("id TEXT, name TEXT, size REAL") + " CREATE TABLE IF NOT EXISTS info(a);",
             target, ""},
            // What the table holds changed without a row's update or delete: its rows moved to
            // another table, a column's values dropped, two columns' names swapped.
            {"a script that moves its table away and makes it anew",
             SqliteTable("id TEXT, name TEXT, size REAL") +
                 " DROP TABLE IF EXISTS s_old; ALTER TABLE s RENAME TO s_old; CREATE TABLE s(" +
                 SqliteOwn + "id TEXT, name TEXT, size REAL);",
             target, "s.sql' changes what table 's' holds each time it runs"},
            {"a script that drops a mapped column and adds it anew",
             SqliteTable("id TEXT, name TEXT, size REAL") +
                 " ALTER TABLE s DROP COLUMN name; ALTER TABLE s ADD COLUMN name TEXT;",
             target, "s.sql' changes what table 's' holds each time it runs"},
            {"a script that swaps two columns' names",
             SqliteTable("id TEXT, name TEXT, size REAL") +
                 " ALTER TABLE s RENAME COLUMN name TO tmp_x; ALTER TABLE s RENAME COLUMN "
                 "_source_ TO name; ALTER TABLE s RENAME COLUMN tmp_x TO _source_;",
             target, "s.sql' changes what table 's' holds each time it runs"},
            {"a script that makes an index, a trigger and a view where they are missing",
             SqliteTable("id TEXT, name TEXT, size REAL") +
                 " CREATE UNIQUE INDEX IF NOT EXISTS s_oid ON s(_oid_); CREATE TRIGGER IF NOT "
                 "EXISTS s_log AFTER INSERT ON s BEGIN SELECT 1; END; CREATE VIEW IF NOT EXISTS "
                 "s_names AS SELECT name FROM s;",
             target, ""},
            // A full-text table reads its rows from its content table, which the store's
            // reads reach only through it.
            {"a full-text table over a content table that is missing",
             std::string("CREATE VIRTUAL TABLE IF NOT EXISTS s USING fts5(") + FullTextOwn +
                 "id, name, size, content='nosuch');",
             target, "table 's' cannot be read once its scripts have run (no such table: "
                     "main.nosuch)"},
            {"a full-text table over a content table without its columns",
             std::string("CREATE TABLE IF NOT EXISTS hx(a); CREATE VIRTUAL TABLE IF NOT EXISTS "
                         "s USING fts5(") +
                 FullTextOwn + "id, name, size, content='hx');",
             StoreUse::Source, "table 's' cannot be read once its scripts have run (no such "
                               "column: T._oid_)"},
            {"a full-text table whose content table is named with its schema",
             std::string("CREATE TABLE IF NOT EXISTS hx(") + SqliteOwn +
                 "id TEXT, name TEXT, size REAL); CREATE VIRTUAL TABLE IF NOT EXISTS s USING "
                 "fts5(" + FullTextOwn + "id, name, size, content='main.hx');",
             target, "table 's' cannot be read once its scripts have run (no such table: "
                     "main.main.hx)"},
            {"a full-text table over a content table with its columns",
             std::string("CREATE TABLE IF NOT EXISTS hx(") + SqliteOwn +
                 "id TEXT, name TEXT, size REAL); CREATE VIRTUAL TABLE IF NOT EXISTS s USING "
                 "fts5(" + FullTextOwn + "id, name, size, content='hx');",
             StoreUse::Source, ""},
            {"a script that renames its table away and back",
             SqliteTable("id TEXT, name TEXT, size REAL") +
                 " ALTER TABLE s RENAME TO s_x; ALTER TABLE s_x RENAME TO s;",
             target, ""},
        },
        [&] { Dir.Write("cms.db", ""); });
    // A file that is no database cannot be checked.
    Dir.Write("cms.db", std::string(4096, 'x'));
    const std::string line = Common::ToUtf8(Dml::Migration::CheckRelationalColumns(
        Dml::ConnectionStringValue(Common::FromUtf8(
            Configure(Dir, "db_name=\"cms.db\" protocol=\"rel-sqlite\">",
                      SqliteTable("id TEXT, name TEXT, size REAL")))),
        target));
    EXPECT_NE(line.find("its tables could not be checked before the copy"), std::string::npos)
        << line;
}

// A column named "rowid" takes the place of the row's id in the statements that name it, by which
// the store finds each row it wrote: a core writing such a column is refused with a line naming
// it, in any case of its letters; the row id's other names are columns like any other.
TEST_F(RelSqliteTablesCheck, AColumnNamedAsTheRowIdIsRefused) {
    const struct {
        const char* Column;
        bool Refused;
    } columns[] = {{"rowid", true}, {"RowId", true}, {"oid", false}, {"_rowid_", false}};
    for (const auto& column : columns) {
        SCOPED_TRACE(column.Column);
        Dir.Write("cms.db", "");
        const std::string script = SqliteTable(std::string("id TEXT, ") + column.Column +
                                               " TEXT, size REAL");
        for (const StoreUse use : {StoreUse::Target, StoreUse::Source}) {
            const std::string line = Common::ToUtf8(Dml::Migration::CheckRelationalColumns(
                Dml::ConnectionStringValue(Common::FromUtf8(
                    Configure(Dir, "db_name=\"cms.db\" protocol=\"rel-sqlite\">", script,
                              column.Column))),
                use));
            if (!column.Refused || use == StoreUse::Source) {
                EXPECT_EQ(line, "");
                continue;
            }
            EXPECT_NE(line.find("column '" + std::string(column.Column) +
                                "' of table 's' is named as the row id"),
                      std::string::npos)
                << line;
            EXPECT_NE(line.find("Nothing was written."), std::string::npos) << line;
        }
    }
}

class RelSqliteDryRun : public ::testing::Test, protected MigrationTest::CopyToolRunner {};

// A source core's file left with unfinished writes by a writer that crashed: the dry run reads
// it as its recovery would leave it, on a private copy under TMPDIR, without changing it; where
// no such copy can be made the check cannot run, and the copy is refused with one line naming
// the core and why, exit 2.
TEST_F(RelSqliteDryRun, AFileItCannotReadIsRefusedWithOneLine) {
    const std::string table = SqliteTable("id TEXT, name TEXT, size REAL");
    const std::string stores =
        Configure(Dir, "db_name=\"cms.db\" protocol=\"rel-sqlite\">", table);
    const std::string path = Dir.File("cms.db");
    Kit({"edges", Sqlite("t.db3")});
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, table.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // A writer whose cache spills its transaction into the file, and that dies before it ends.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* writer = nullptr;
        const bool done =
            sqlite3_open(path.c_str(), &writer) == SQLITE_OK &&
            sqlite3_exec(writer,
                         "PRAGMA cache_size = 1; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION "
                         "ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO s(id, name) SELECT "
                         "i, printf('%.3000c', 'x') FROM n;",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
        ::_exit(done ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(::access((path + "-journal").c_str(), F_OK), 0);
    const Dml::ConnectionStringValue connection(Common::FromUtf8(stores));
    EXPECT_EQ(Common::ToUtf8(Dml::Migration::CheckRelationalColumns(connection, StoreUse::Source)),
              "");
    const TestSupport::ChildResult run = TestSupport::ExecInChild(
        MERROWICK_TOOL_PATH, {"./merrowick", "copy", stores, Sqlite("out.db3")}, Dir.Path(),
        [&] {
            TestSupport::EnvChanges env = ToolEnvironment();
            env.push_back({"TMPDIR", Dir.File("no-such-directory")});
            return env;
        }());
    EXPECT_EQ(run.ExitCode, 2) << run.Out;
    EXPECT_EQ(ErrorLineCount(run.Out), 1u) << run.Out;
    EXPECT_NE(run.Out.find("Relational core '" + path + "': its tables could not be checked"),
              std::string::npos)
        << run.Out;
    EXPECT_NE(run.Out.find("TMPDIR"), std::string::npos) << run.Out;
    // The file and its journal are as the writer left them.
    EXPECT_EQ(::access((path + "-journal").c_str(), F_OK), 0);
}

// A script that changes or deletes rows each time it runs would lose what the core keeps at
// every opening: copying out of a core that holds rows, or into it, is refused (exit 2, one line
// naming the script and the statement's kind), and the rows are kept. So is one that updates
// and deletes no row but leaves the table holding other rows or columns after each run (moved
// away and made anew, a column dropped and added, two columns' names swapped, dropped and made
// anew): its line names the script and the table, whether the table is the script's own core's
// or another core's of the same file. So is one that turns on writable_schema, through which it
// could rewrite a table's columns unseen until the file is opened again, and so is another
// core's script that puts a trigger on core 2's table without making it: it fails on an empty
// database, and its line names the script and the database's reason. A script that changes
// rows, or what the table holds, only where it really runs (on the file, not on a copy of it) is
// refused by the opening itself, which undoes what the script did.
TEST_F(RelSqliteDryRun, AScriptThatChangesRowsAtEachOpeningIsRefused) {
    const std::string table = SqliteTable("id TEXT, name TEXT, size REAL");
    const std::string path = Dir.File("cms.db");
    Kit({"edges", Sqlite("t.db3")});
    Kit({"generate", Sqlite("src.db3"), "30", "3"});
    // The core's file holding table "s" with one row.
    const auto makeFile = [&] {
        for (const char* end : {"", "-wal", "-shm", "-journal"})
            ::unlink((path + end).c_str());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, (table + " INSERT INTO s(id, name) VALUES "
                                            "('3f1c2d4e-0000-4000-8000-000000000001', 'kept');")
                                       .c_str(),
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    };
    const auto rows = [&] {
        std::string names;
        sqlite3* reader = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_exec(
            reader,
            "SELECT type || ' ' || name FROM sqlite_master UNION ALL SELECT name FROM s",
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) += std::string(values[0] ? values[0] : "-") + ";";
                return 0;
            },
            &names, nullptr);
        sqlite3_close(reader);
        return names;
    };
    // True on the file, false on an in-memory copy of it.
    const std::string onTheFile = "(SELECT file FROM pragma_database_list WHERE name = 'main') <> ''";
    // Of core 2, which maps "s"; core 3 maps "j" and runs the script.
    const std::string jobs = "CREATE TABLE IF NOT EXISTS j(" + std::string(SqliteOwn) +
                             "id TEXT, name TEXT);";
    const std::string twoCores = "config://" + Dir.File("two.config");
    Dir.Write("s0.sql", table);
    Dir.Write("two.config",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
              "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
              "  <core db_name=\"cms.db\" protocol=\"rel-sqlite\"><parameter "
              "name=\"path_to_script\">s0.sql</parameter>\n"
              "    <schema table_name=\"s\"><por is=\"Test::S\" primary_key=\".ID\"/>"
              "<column path=\".ID\" type=\"Guid\" name=\"id\"/><column path=\".Name\" "
              "type=\"String\" name=\"name\"/><column path=\".Size\" type=\"Double\" "
              "name=\"size\"/></schema>\n"
              "    <class_id object_id_path=\".ID\">Test::S</class_id>\n  </core>\n"
              "  <core db_name=\"cms.db\" protocol=\"rel-sqlite\"><parameter "
              "name=\"path_to_script\">s.sql</parameter>\n"
              "    <schema table_name=\"j\"><por is=\"Test::J\" primary_key=\".ID\"/>"
              "<column path=\".ID\" type=\"Guid\" name=\"id\"/><column path=\".Name\" "
              "type=\"String\" name=\"name\"/></schema>\n"
              "    <class_id object_id_path=\".ID\">Test::J</class_id>\n  </core>\n</dml>\n");
    const std::string renamed = "DROP TABLE IF EXISTS s_old; ALTER TABLE s RENAME TO s_old; "
                                "CREATE TABLE s(" + std::string(SqliteOwn) +
                                "id TEXT, name TEXT, size REAL);";
    const std::string remade = "DROP TABLE IF EXISTS s; CREATE TABLE s(" +
                               std::string(SqliteOwn) + "id TEXT, name TEXT, size REAL);";
    const std::string columnAgain =
        "ALTER TABLE s DROP COLUMN name; ALTER TABLE s ADD COLUMN name TEXT;";
    const std::string swapped = "ALTER TABLE s RENAME COLUMN name TO tmp_x; ALTER TABLE s RENAME "
                                "COLUMN _source_ TO name; ALTER TABLE s RENAME COLUMN tmp_x TO "
                                "_source_;";
    // Swaps the names of columns "name" and "_source_" in the text the file keeps of the table.
    const std::string schemaSwapped =
        "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = CASE WHEN sql LIKE '%name "
        "TEXT, size REAL)' THEN 'CREATE TABLE s(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, "
        "name TEXT, id TEXT, _source_ TEXT, size REAL)' ELSE 'CREATE TABLE s(_oid_ TEXT, "
        "_raw_data_ BLOB, _stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT, size REAL)' END "
        "WHERE name = 's' AND type = 'table'; PRAGMA writable_schema=OFF;";
    const char* const drops = "drops table 's'";
    const char* const writesSchema = "turns on writable_schema";
    // Another core's script that puts a trigger on core 2's table, which it does not make.
    const std::string trigger = jobs + " CREATE TRIGGER IF NOT EXISTS th BEFORE INSERT ON s "
                                       "BEGIN SELECT RAISE(IGNORE); END;";
    const char* const failsAlone = "fails on an empty database: no such table: main.s";
    const struct {
        std::string Statement;
        const char* Kind;  // of the statement the line names; null: the line names no statement
        bool In;  // copied into the core, else out of it
        const char* Table = "s";  // whose rows the line names
        bool ByCore3 = false;  // run by core 3 (table "j") of the same file, not by core 2
        const char* Does = nullptr;  // what the line says the script does, if not the above
    } scripts[] = {
        {"DELETE FROM s;", "DELETE", false},
        {"DELETE FROM s WHERE name = 'kept';", "DELETE", false},
        {"UPDATE s SET name = 'gone';", "UPDATE", false},
        {"INSERT OR REPLACE INTO s(rowid, name) SELECT rowid, 'gone' FROM s;", "DELETE", false},
        // A table without rowids: its rows are watched the same way.
        {"CREATE TABLE IF NOT EXISTS w(k TEXT PRIMARY KEY) WITHOUT ROWID; INSERT OR IGNORE INTO w "
         "VALUES ('a'); DELETE FROM w;",
         "DELETE", false, "w"},
        {"DELETE FROM s WHERE " + onTheFile + ";", "DELETE", false},
        {"DELETE FROM s WHERE " + onTheFile + ";", "DELETE", true},
        {"CREATE TABLE IF NOT EXISTS log(at TEXT); CREATE TRIGGER IF NOT EXISTS wipe AFTER INSERT "
         "ON log BEGIN UPDATE s SET name = 'gone'; END; INSERT INTO log SELECT 'x' WHERE " +
             onTheFile + ";",
         "UPDATE", true},
        // No row updated or deleted, yet the table holds other rows after the run on the file.
        {"INSERT INTO s(name) SELECT 'added' WHERE " + onTheFile + ";", nullptr, false},
        {"INSERT INTO s(name) SELECT 'added' WHERE " + onTheFile + ";", nullptr, true},
        // No row updated or deleted, yet the table holds other rows or columns after each run.
        {"DROP TABLE IF EXISTS s_old; ALTER TABLE s RENAME TO s_old; CREATE TABLE s(" +
             std::string(SqliteOwn) + "id TEXT, name TEXT, size REAL);",
         nullptr, false},
        {"DROP TABLE IF EXISTS s_old; ALTER TABLE s RENAME TO s_old; CREATE TABLE s(" +
             std::string(SqliteOwn) + "id TEXT, name TEXT, size REAL);",
         nullptr, true},
        {"ALTER TABLE s DROP COLUMN name; ALTER TABLE s ADD COLUMN name TEXT;", nullptr, false},
        {"ALTER TABLE s DROP COLUMN name; ALTER TABLE s ADD COLUMN name TEXT;", nullptr, true},
        {swapped, nullptr, false},
        {remade, nullptr, false, "s", false, drops},
        // The same done by another core's script to the table core 2 maps.
        {jobs + " " + renamed, nullptr, false, "s", true},
        {jobs + " " + renamed, nullptr, true, "s", true},
        {jobs + " " + columnAgain, nullptr, false, "s", true},
        {jobs + " " + columnAgain, nullptr, true, "s", true},
        {jobs + " " + swapped, nullptr, false, "s", true},
        {jobs + " " + remade, nullptr, false, "s", true, drops},
        {jobs + " " + remade, nullptr, true, "s", true, drops},
        {jobs + " DELETE FROM s;", "DELETE", false, "s", true},
        // Another core's script that adds rows to core 2's table only where it really runs.
        {jobs + " " + table + " INSERT INTO s(name) SELECT 'added' WHERE " + onTheFile + ";",
         nullptr, false, "s", true},
        {jobs + " " + table + " INSERT INTO s(name) SELECT 'added' WHERE " + onTheFile + ";",
         nullptr, true, "s", true},
        // The table's columns rewritten in the file's schema, which SQLite reads again only at
        // the next opening.
        {schemaSwapped, nullptr, false, "s", false, writesSchema},
        {schemaSwapped, nullptr, true, "s", false, writesSchema},
        {jobs + " " + schemaSwapped, nullptr, false, "s", true, writesSchema},
        // Run alone, as on a new file, the script fails: its line names it and why.
        {trigger, nullptr, false, "s", true, failsAlone},
        {trigger, nullptr, true, "s", true, failsAlone},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.Statement + (script.In ? " (in)" : " (out)"));
        makeFile();
        std::string stores;
        if (script.ByCore3) {
            Dir.Write("s.sql", script.Statement);
            stores = twoCores;
        } else {
            stores = Configure(Dir, "db_name=\"cms.db\" protocol=\"rel-sqlite\">",
                               table + " " + script.Statement);
        }
        const ToolRun run = script.In ? Copy({Sqlite("src.db3"), stores})
                                      : Copy({stores, Sqlite("out.db3")});
        EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out;
        EXPECT_EQ(ErrorLineCount(run.Child.Out), 1u) << run.Child.Out;
        const std::string does =
            script.Does != nullptr ? std::string(script.Does)
            : script.Kind != nullptr
                ? "runs " + std::string(script.Kind) + " on the rows of table '" + script.Table +
                      "' each time it runs"
                : "changes what table '" + std::string(script.Table) + "' holds each time it runs";
        EXPECT_NE(run.Child.Out.find("its script '" + Dir.File("s.sql") + "' " + does),
                  std::string::npos)
            << run.Child.Out;
        EXPECT_EQ(rows(), "table s;kept;");
        ::unlink(Dir.File("out.db3").c_str());
    }
}

// A table that lacks one of the store's own columns (another program dropped it from a table
// holding a row, or the script never made it), and a mapping that gives a property one of them:
// a copy out of the core or into it ends 2 with one line naming the column, before any object is
// read or written.
TEST_F(RelSqliteDryRun, ATableWithoutTheStoresColumnsIsRefusedBeforeAnythingIsWritten) {
    Kit({"edges", Sqlite("t.db3")});
    Kit({"generate", Sqlite("src.db3"), "30", "3"});
    // The rows of the core's table: none where the file or the table was not made.
    const auto rows = [&] {
        std::string count = "0";
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(Dir.File("cms.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK) {
            sqlite3_close(db);
            return count;
        }
        sqlite3_exec(
            db, "SELECT count(*) FROM s",
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) = values[0] ? values[0] : "-";
                return 0;
            },
            &count, nullptr);
        sqlite3_close(db);
        return count;
    };
    const struct {
        const char* Dropped;  // the column dropped after a first copy in; null: none
        std::string Script;
        bool In;
        const char* Line;
        const char* Column = "name";  // the column of .Name
    } cases[] = {
        {"_raw_data_", SqliteTable("id TEXT, name TEXT, size REAL"), false,
         "table 's' has no column '_raw_data_'"},
        {"_source_", SqliteTable("id TEXT, name TEXT, size REAL"), false,
         "table 's' has no column '_source_'"},
        {"_raw_data_", SqliteTable("id TEXT, name TEXT, size REAL"), true,
         "table 's' has no column '_raw_data_'"},
        {nullptr,
         "CREATE TABLE IF NOT EXISTS s(_oid_ TEXT, _stamp_ INTEGER, _source_ TEXT, id TEXT, name "
         "TEXT, size REAL);",
         true, "table 's' has no column '_raw_data_'"},
        {nullptr, SqliteTable("id TEXT, size REAL"), true,
         "column '_source_' of table 's' is the store's own", "_source_"},
        {nullptr, SqliteTable("id TEXT, size REAL"), true,
         "column '_OID_' of table 's' is the store's own", "_OID_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Dropped ? c.Dropped : "-") + " " + c.Line +
                     (c.In ? " (in)" : " (out)"));
        ::unlink(Dir.File("cms.db").c_str());
        ::unlink(Dir.File("out.db3").c_str());
        std::string expected = "0";
        const std::string stores =
            Configure(Dir, "db_name=\"cms.db\" protocol=\"rel-sqlite\">", c.Script, c.Column);
        if (c.Dropped != nullptr) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(Dir.File("cms.db").c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db,
                                   (c.Script + " INSERT INTO s(id, name, _stamp_) VALUES "
                                               "('3f1c2d4e-0000-4000-8000-000000000001', 'kept', "
                                               "1); "
                                               "ALTER TABLE s DROP COLUMN " + c.Dropped + ";")
                                       .c_str(),
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
            expected = "1";
        }
        const ToolRun run =
            c.In ? Copy({Sqlite("src.db3"), stores}) : Copy({stores, Sqlite("out.db3")});
        EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out;
        EXPECT_EQ(ErrorLineCount(run.Child.Out), 1u) << run.Child.Out;
        EXPECT_NE(run.Child.Out.find(c.Line), std::string::npos) << run.Child.Out;
        EXPECT_NE(::access(Dir.File("out.db3").c_str(), F_OK), 0);
        if (c.In) {
            EXPECT_EQ(rows(), expected);
        }
    }
}

// Two relational cores that share one file: the store opens them in the configuration's order,
// and each opening reads its core's table once the core's scripts have run. A table made by the
// core's own script or by the script of a core opened before it is the run's own: on a file not
// made yet the copy and its rerun end 0, and so does the copy out. A table that no script makes
// by the time its core opens (none makes it, or only the script of a core opened after it) is
// refused for either use, exit 2 with one line naming the core and the table, before anything is
// written: the copy in makes neither file, the copy out no target.
TEST_F(RelSqliteDryRun, TwoCoresOnOneFileFindTheTablesTheirOpeningsMake) {
    Kit({"generate", Sqlite("src.db3"), "30", "3"});
    const std::string s = SqliteTable("id TEXT, name TEXT");
    const std::string t = "CREATE TABLE IF NOT EXISTS t(_oid_ TEXT, _raw_data_ BLOB, _stamp_ "
                          "INTEGER, _source_ TEXT, id TEXT, name TEXT);";
    const auto core = [](const std::string& script, const std::string& table,
                         const std::string& type) {
        return "  <core db_name=\"cms.db\" protocol=\"rel-sqlite\"><parameter "
               "name=\"path_to_script\">" + script + "</parameter>\n"
               "    <schema table_name=\"" + table + "\"><por is=\"" + type +
               "\" primary_key=\".ID\"/><column path=\".ID\" type=\"Guid\" name=\"id\"/>"
               "<column path=\".Name\" type=\"String\" name=\"name\"/></schema>\n"
               "    <class_id object_id_path=\".ID\">" + type + "</class_id>\n  </core>\n";
    };
    Dir.Write("two.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
                            "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n" +
                                core("a.sql", "s", "Test::S") + core("b.sql", "t", "Test::T") +
                                "</dml>\n");
    const std::string stores = "config://" + Dir.File("two.config");
    const struct {
        const char* Name;
        std::string A;  // the script of core 2, which maps "s"
        std::string B;  // the script of core 3, which maps "t"
        const char* Missing;  // the table refused; null: none
    } cases[] = {
        {"each makes its own", s, t, nullptr},
        {"the first makes both", s + " " + t, "-- nothing", nullptr},
        {"the first makes nothing", "-- nothing", t, "s"},
        {"the first makes another table", "CREATE TABLE IF NOT EXISTS x(a);", t, "s"},
        {"the second makes nothing", s, "-- nothing", "t"},
        {"only the second makes both", "-- nothing", s + " " + t, "s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const char* file : {"cms.db", "t.db3", "out.db3"})
            for (const char* end : {"", "-wal", "-shm", "-journal"})
                ::unlink(Dir.File(std::string(file) + end).c_str());
        Dir.Write("a.sql", c.A);
        Dir.Write("b.sql", c.B);
        if (c.Missing == nullptr) {
            for (int run = 0; run < 2; ++run) {
                const ToolRun copy = Copy({Sqlite("src.db3"), stores});
                EXPECT_EQ(copy.Child.ExitCode, 0) << "run " << run << "\n" << copy.Child.Out;
            }
            const ToolRun out = Copy({stores, Sqlite("out.db3")});
            EXPECT_EQ(out.Child.ExitCode, 0) << out.Child.Out;
            continue;
        }
        const std::string line = "Relational core '" + Dir.File("cms.db") + "': table '" +
                                 c.Missing + "' does not exist once its scripts have run";
        const auto refused = [&](const ToolRun& run) {
            EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out;
            EXPECT_EQ(ErrorLineCount(run.Child.Out), 1u) << run.Child.Out;
            EXPECT_NE(run.Child.Out.find(line), std::string::npos) << run.Child.Out;
        };
        refused(Copy({Sqlite("src.db3"), stores}));
        EXPECT_NE(::access(Dir.File("cms.db").c_str(), F_OK), 0);
        EXPECT_NE(::access(Dir.File("t.db3").c_str(), F_OK), 0);
        // A file holding the other core's table only.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Dir.File("cms.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, (std::string(c.Missing) == "s" ? t : s).c_str(), nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        Kit({"generate", Sqlite("t.db3"), "1", "1"});
        refused(Copy({stores, Sqlite("out.db3")}));
        EXPECT_NE(::access(Dir.File("out.db3").c_str(), F_OK), 0);
    }
}

// The tables "hosts" and "jobs" of a rel-sqlite core's file, made where they are missing.
const char* const HostsAndJobs =
    "CREATE TABLE IF NOT EXISTS hosts(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, _source_ "
    "TEXT, id TEXT, name TEXT); CREATE TABLE IF NOT EXISTS jobs(_oid_ TEXT, _raw_data_ BLOB, "
    "_stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT);";

// A rel-sqlite core on the file mapping each table given to its class (pairs "table:class").
std::string HostsCore(const std::string& file, const std::vector<std::string>& mappings,
                      const std::string& role = "") {
    std::string core = "  <core db_name=\"" + file + "\" protocol=\"rel-sqlite\"" + role +
                       "><parameter name=\"path_to_script\">hosts.sql</parameter>\n";
    std::string classes;
    for (const std::string& mapping : mappings) {
        const std::string table = mapping.substr(0, mapping.find(':'));
        const std::string type = mapping.substr(mapping.find(':') + 1);
        core += "    <schema table_name=\"" + table + "\"><por is=\"" + type +
                "\" primary_key=\".ID\"/><column path=\".ID\" type=\"Guid\" name=\"id\"/>"
                "<column path=\".Name\" type=\"String\" name=\"name\"/></schema>\n";
        if (classes.find(">" + type + "<") == std::string::npos)
            classes += "    <class_id object_id_path=\".ID\">" + type + "</class_id>\n";
    }
    return core + classes + "  </core>\n";
}

std::string HostsConfiguration(const std::string& cores) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
           "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n" +
           cores + "</dml>\n";
}

// One table mapped for two classes gives back each object under both: by two cores whose file
// is one (whatever name, path or link reaches it, and table names compared as SQLite compares
// them) or by two schemas of one core. Such a configuration is refused for either use with one
// line naming the table, both classes and both cores; tables of separate files or separate
// tables of one file pass, as does a disabled core, which is never opened.
TEST_F(RelSqliteTablesCheck, OneTableMappedForTwoClassesIsRefused) {
    Dir.Write("hosts.sql", HostsAndJobs);
    for (const char* file : {"cms.db", "other.db"}) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Dir.File(file).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, HostsAndJobs, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_EQ(::symlink(Dir.File("cms.db").c_str(), Dir.File("link.db").c_str()), 0);
    ASSERT_EQ(::mkdir(Dir.File("sub").c_str(), 0700), 0);
    const std::string host = "hosts:Test::Host";
    const std::string job = "hosts:Test::Job";
    const struct {
        const char* Name;
        std::string Cores;
        std::string Refusal;  // empty for none
    } configurations[] = {
        {"two cores, one file", HostsCore("cms.db", {host}) + HostsCore("cms.db", {job}),
         "core 3 ('" + Dir.File("cms.db") + "') maps table 'hosts' to class 'Test::Job', which "
         "core 2 ('" + Dir.File("cms.db") + "') maps to class 'Test::Host'"},
        {"one file by two paths",
         HostsCore("./cms.db", {host}) + HostsCore("sub/../cms.db", {job}),
         "maps table 'hosts' to class 'Test::Job'"},
        {"one file by a link", HostsCore("link.db", {host}) + HostsCore("cms.db", {job}),
         "maps table 'hosts' to class 'Test::Job'"},
        {"one table named in two cases",
         HostsCore("cms.db", {host}) + HostsCore("cms.db", {"HOSTS:Test::Job"}),
         "core 3 ('" + Dir.File("cms.db") + "') maps table 'HOSTS' to class 'Test::Job' and core "
         "2 ('" + Dir.File("cms.db") + "') maps table 'hosts' to class 'Test::Host', and both "
         "read the rows of table 'hosts' of file '" + Dir.File("cms.db") + "'"},
        {"two schemas of one core", HostsCore("cms.db", {host, job}),
         "core 2 ('" + Dir.File("cms.db") + "') maps table 'hosts' to class 'Test::Job' and to "
         "class 'Test::Host'"},
        {"two files", HostsCore("cms.db", {host}) + HostsCore("other.db", {job}), ""},
        {"two tables of one file",
         HostsCore("cms.db", {host}) + HostsCore("cms.db", {"jobs:Test::Job"}), ""},
        {"two tables of one core", HostsCore("cms.db", {host, "jobs:Test::Job"}), ""},
        {"a disabled core on the table",
         HostsCore("cms.db", {host}) + HostsCore("cms.db", {job}, " role=\"disabled\""), ""},
    };
    for (const auto& configuration : configurations) {
        SCOPED_TRACE(configuration.Name);
        Dir.Write("two.config", HostsConfiguration(configuration.Cores));
        for (const StoreUse use : {StoreUse::Target, StoreUse::Source}) {
            const std::string line = Common::ToUtf8(Dml::Migration::CheckRelationalColumns(
                Dml::ConnectionStringValue(
                    Common::FromUtf8("config://" + Dir.File("two.config"))),
                use));
            if (configuration.Refusal.empty()) {
                EXPECT_EQ(line, "");
                continue;
            }
            EXPECT_NE(line.find(configuration.Refusal), std::string::npos) << line;
            EXPECT_NE(line.find("Nothing was written."), std::string::npos) << line;
        }
    }
}

// Both ways of a copy through cores that map one table for two classes end 2 with the one line
// before anything is written: the target's file is not made, nor the copy out's target.
TEST_F(RelSqliteDryRun, OneTableOfTwoCoresIsRefusedBeforeAnythingIsWritten) {
    Kit({"generate", Sqlite("src.db3"), "20", "3"});
    Dir.Write("hosts.sql", HostsAndJobs);
    Dir.Write("two.config", HostsConfiguration(HostsCore("cms.db", {"hosts:Test::Host"}) +
                                               HostsCore("cms.db", {"hosts:Test::Job"})));
    const std::string stores = "config://" + Dir.File("two.config");
    const auto refused = [&](const ToolRun& run) {
        EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out;
        EXPECT_EQ(ErrorLineCount(run.Child.Out), 1u) << run.Child.Out;
        EXPECT_NE(run.Child.Out.find("maps table 'hosts' to class 'Test::Job'"), std::string::npos)
            << run.Child.Out;
    };
    refused(Copy({Sqlite("src.db3"), stores}));
    EXPECT_NE(::access(Dir.File("cms.db").c_str(), F_OK), 0);
    EXPECT_NE(::access(Dir.File("t.db3").c_str(), F_OK), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Dir.File("cms.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, HostsAndJobs, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    Kit({"generate", Sqlite("t.db3"), "1", "1"});
    refused(Copy({stores, Sqlite("out.db3")}));
    EXPECT_NE(::access(Dir.File("out.db3").c_str(), F_OK), 0);
}

// A table name as the user writes it in the configuration, and whether it is refused.
struct TableNameCase {
    const char* Table;  // the attribute's text, quotes included
    bool Refused;
};

class TableNameRunner : protected MigrationTest::CopyToolRunner {
protected:
    // Copies a source without objects of Test::S into a configuration whose relational core
    // (attributes and parameters given, its database at location) maps Test::S to each table
    // name: a name its store cannot write into its statements ends the copy with exit 2 and one
    // line naming the core, the table and the names the store takes, before anything is opened
    // (untouched answers true, and the default core's file is not made); a name it takes is
    // copied into. clear runs before each case.
    void CopyIntoTableNames(const std::string& core, const std::string& location,
                            const std::string& script, const std::vector<TableNameCase>& cases,
                            const std::function<void()>& clear,
                            const std::function<bool()>& untouched) {
        Kit({"generate", Sqlite("src.db3"), "20", "3"});
        Dir.Write("s.sql", script);
        for (const TableNameCase& c : cases) {
            SCOPED_TRACE(c.Table);
            clear();
            ::unlink(Dir.File("t.db3").c_str());
            Dir.Write("rel.config",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
                      "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
                      "  <core " + core + "<parameter name=\"path_to_script\">s.sql</parameter>\n"
                      "    <schema table_name='" + std::string(c.Table) + "'><por is=\"Test::S\" "
                      "primary_key=\".ID\"/><column path=\".ID\" type=\"Guid\" name=\"id\"/>"
                      "<column path=\".Name\" type=\"String\" name=\"name\"/></schema>\n"
                      "    <class_id object_id_path=\".ID\">Test::S</class_id>\n  </core>\n"
                      "</dml>\n");
            const MigrationTest::ToolRun run =
                Copy({Sqlite("src.db3"), "config://" + Dir.File("rel.config")});
            const std::string& out = run.Child.Out;
            if (!c.Refused) {
                EXPECT_EQ(run.Child.ExitCode, 0) << out;
                continue;
            }
            EXPECT_EQ(run.Child.ExitCode, 2) << out;
            std::vector<std::string> errors;
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);)
                if (line.find("ERROR") != std::string::npos)
                    errors.push_back(line);
            ASSERT_EQ(errors.size(), 1u) << out;
            EXPECT_NE(errors[0].find("Relational core '" + location + "': table name '" +
                                     c.Table + "' cannot be used"),
                      std::string::npos)
                << out;
            EXPECT_NE(errors[0].find("Nothing was written."), std::string::npos) << out;
            EXPECT_NE(::access(Dir.File("t.db3").c_str(), F_OK), 0) << "the default core was made";
            EXPECT_TRUE(untouched()) << "the relational core's database was written";
        }
    }
};

class RelSqliteTableNames : public ::testing::Test, protected TableNameRunner {};

// SQLite's statements cannot take a table qualified by a schema ("main.s.*"), and the store
// writes names unquoted: such names are refused, the plain name is copied into.
TEST_F(RelSqliteTableNames, NamesTheStoreCannotWriteAreRefusedBeforeAnythingIsOpened) {
    CopyIntoTableNames("db_name=\"cms.db\" protocol=\"rel-sqlite\">", Dir.File("cms.db"),
                       SqliteTable("id TEXT, name TEXT"),
                       {{"main.s", true},
                        {"temp.s", true},
                        {"\"s\"", true},
                        // A word SQLite takes as a table's name but not before ".*".
                        {"raise", true},
                        {"s", false}},
                       [&] { ::unlink(Dir.File("cms.db").c_str()); },
                       [&] { return ::access(Dir.File("cms.db").c_str(), F_OK) != 0; });
}

// Checks one copy (in: into the cores; else out of them) of cores whose tables share rows or
// not. The generated hosts and jobs hold properties the tables do not map, so a copy in that is
// not refused (refusal empty) names them and ends 3, and no copy mentions shared rows; a refused
// one ends 2 with one ERROR line holding each text of the refusal, and nothing is copied out
// (out: the file a copy out would make).
void ExpectSharedRowsRefusedOrNot(const ToolRun& run, bool in,
                                  const std::vector<std::string>& refusal,
                                  const std::string& out) {
    if (refusal.empty()) {
        EXPECT_EQ(run.Child.ExitCode, in ? 3 : 0) << run.Child.Out;
        EXPECT_EQ(run.Child.Out.find("each would read"), std::string::npos) << run.Child.Out;
        return;
    }
    EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out;
    EXPECT_EQ(ErrorLineCount(run.Child.Out), 1u) << run.Child.Out;
    for (const std::string& text : refusal)
        EXPECT_NE(run.Child.Out.find(text), std::string::npos) << run.Child.Out;
    EXPECT_NE(::access(out.c_str(), F_OK), 0);
}

// A view one core maps over a table another core (or the same core, for another class) maps
// reads that table's rows, as does a full-text table whose content is that table: with or
// without a trigger taking its writes into the table, a copy into the cores and a copy out of
// them end 2 with one line naming both, once the store is opened (the view is the scripts' own)
// and before any object is written. A view over a table of its own core that no other class
// maps, a full-text table of its own, and two tables, pass.
TEST_F(RelSqliteDryRun, AViewOverAnotherCoresTableIsRefusedBeforeObjectsAreWritten) {
    Kit({"generate", Sqlite("src.db3"), "20", "3"});
    const std::string hosts = "CREATE TABLE IF NOT EXISTS hosts(_oid_ TEXT, _raw_data_ BLOB, "
                              "_stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT);";
    const std::string view = hosts + " CREATE VIEW IF NOT EXISTS jobs AS SELECT * FROM hosts;";
    const std::string trigger =
        view + " CREATE TRIGGER IF NOT EXISTS jobs_in INSTEAD OF INSERT ON jobs BEGIN INSERT "
               "INTO hosts VALUES (NEW._oid_, NEW._raw_data_, NEW._stamp_, NEW._source_, NEW.id, "
               "NEW.name); END;";
    const std::string ownView =
        hosts + " CREATE TABLE IF NOT EXISTS job_rows(_oid_ TEXT, _raw_data_ BLOB, _stamp_ "
                "INTEGER, _source_ TEXT, id TEXT, name TEXT); CREATE VIEW IF NOT EXISTS jobs AS "
                "SELECT * FROM job_rows;";
    // A full-text table reads the rows of the table it names as its content only once a
    // statement over it runs.
    const std::string fts5 = hosts + " CREATE VIRTUAL TABLE IF NOT EXISTS jobs USING fts5(_oid_, "
                                     "_raw_data_, _stamp_, _source_, id, name, content='hosts', "
                                     "content_rowid='rowid');";
    const std::string fts4 = hosts + " CREATE VIRTUAL TABLE IF NOT EXISTS jobs USING fts4(_oid_, "
                                     "_raw_data_, _stamp_, _source_, id, name, content='hosts');";
    const std::string ownFts = hosts + " CREATE VIRTUAL TABLE IF NOT EXISTS jobs USING fts5(_oid_, "
                                       "_raw_data_, _stamp_, _source_, id, name);";
    const std::string host = "hosts:Test::Host";
    const std::string job = "jobs:Test::Job";
    const std::string jobsOverHosts =
        "core 3 ('" + Dir.File("cms.db") + "') maps table 'jobs' to class 'Test::Job' and core 2 "
        "('" + Dir.File("cms.db") + "') maps table 'hosts' to class 'Test::Host', and both read "
        "the rows of table 'hosts' of file '" + Dir.File("cms.db") + "'";
    const struct {
        const char* Name;
        std::string Script;
        std::string Cores;
        std::string Refusal;  // empty for none
    } configurations[] = {
        {"a view over the other core's table", view,
         HostsCore("cms.db", {host}) + HostsCore("cms.db", {job}), jobsOverHosts},
        {"a view writing into the other core's table", trigger,
         HostsCore("cms.db", {host}) + HostsCore("cms.db", {job}), jobsOverHosts},
        {"a view over the core's own table for another class", trigger,
         HostsCore("cms.db", {host, job}),
         "core 2 ('" + Dir.File("cms.db") + "') maps table 'jobs' to class 'Test::Job' and table "
         "'hosts' to class 'Test::Host', and both read the rows of table 'hosts' of file '" +
             Dir.File("cms.db") + "'"},
        {"a view over a table of its own", ownView,
         HostsCore("cms.db", {host}) + HostsCore("cms.db", {job}), ""},
        {"two tables", HostsAndJobs, HostsCore("cms.db", {host}) + HostsCore("cms.db", {job}),
         ""},
        {"a full-text table over the other core's table", fts5,
         HostsCore("cms.db", {host}) + HostsCore("cms.db", {job}), jobsOverHosts},
        {"an older full-text table over the other core's table", fts4,
         HostsCore("cms.db", {host}) + HostsCore("cms.db", {job}), jobsOverHosts},
        {"a full-text table of its own", ownFts,
         HostsCore("cms.db", {host}) + HostsCore("cms.db", {job}), ""},
    };
    for (const auto& configuration : configurations) {
        SCOPED_TRACE(configuration.Name);
        for (const char* file : {"cms.db", "t.db3", "out.db3"})
            ::unlink(Dir.File(file).c_str());
        Dir.Write("hosts.sql", configuration.Script);
        Dir.Write("two.config", HostsConfiguration(configuration.Cores));
        const std::string stores = "config://" + Dir.File("two.config");
        for (const bool in : {true, false}) {
            SCOPED_TRACE(in ? "copy in" : "copy out");
            const ToolRun run =
                Copy(in ? std::vector<std::string>{Sqlite("src.db3"), stores}
                        : std::vector<std::string>{stores, Sqlite("out.db3")});
            ExpectSharedRowsRefusedOrNot(
                run, in,
                configuration.Refusal.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{configuration.Refusal},
                Dir.File("out.db3"));
        }
    }
}

// A relational core cannot be the default core, which keeps the store's own objects: alone in
// its configuration, or of role "default", it is refused for either use; beside a default core
// of another kind it is checked as above.
TEST_F(RelSqliteTablesCheck, ARelationalDefaultCoreIsRefused) {
    Dir.Write("s.sql", SqliteTable("id TEXT, name TEXT, size REAL"));
    const std::string relational =
        "<core db_name=\"cms.db\" protocol=\"rel-sqlite\"{0}><parameter "
        "name=\"path_to_script\">s.sql</parameter><schema table_name=\"s\"><por "
        "is=\"Test::S\" primary_key=\".ID\"/><column path=\".ID\" type=\"Guid\" "
        "name=\"id\"/><column path=\".Name\" type=\"String\" name=\"name\"/><column "
        "path=\".Size\" type=\"Double\" name=\"size\"/></schema><class_id object_id_path=\".ID\">Test::S</class_id></core>";
    const auto with = [&](const std::string& role) {
        std::string core = relational;
        core.replace(core.find("{0}"), 3, role);
        return core;
    };
    const struct {
        const char* Name;
        std::string Cores;
        bool Refused;
    } configurations[] = {
        {"alone", with(""), true},
        {"alone, of role default", with(" role=\"default\""), true},
        {"of role default beside another core",
         "<core db_name=\"t.db3\" protocol=\"sqlite-v2\"/>" + with(" role=\"default\""), true},
        {"beside a default core",
         "<core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>" + with(""), false},
        // Without a core of role "default" the first core that is not disabled serves.
        {"first of two, neither of role default",
         with("") + "<core db_name=\"t.db3\" protocol=\"sqlite-v2\"/>", true},
        {"after a disabled core, neither of role default",
         "<core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"disabled\"/>" + with("") +
             "<core db_name=\"u.db3\" protocol=\"sqlite-v2\"/>",
         true},
        {"second of two, neither of role default",
         "<core db_name=\"t.db3\" protocol=\"sqlite-v2\"/>" + with(""), false},
    };
    for (const auto& configuration : configurations) {
        SCOPED_TRACE(configuration.Name);
        Dir.Write("one.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>" +
                                    configuration.Cores + "</dml>\n");
        for (const StoreUse use : {StoreUse::Target, StoreUse::Source}) {
            const std::string line = Common::ToUtf8(Dml::Migration::CheckRelationalColumns(
                Dml::ConnectionStringValue(
                    Common::FromUtf8("config://" + Dir.File("one.config"))),
                use));
            if (configuration.Refused)
                EXPECT_EQ(line, "Relational core '" + Dir.File("cms.db") +
                                    "' is the default core of the configuration, which keeps "
                                    "the store's own objects, and a relational core keeps only "
                                    "the objects its tables map. Add a core of another kind "
                                    "with role \"default\". Nothing was written.");
            else
                EXPECT_EQ(line, "");
        }
    }
}

class RelPostgresTablesCheck : public TestSupport::PostgresTest, protected TableNameRunner {
protected:
    // The attributes and parameters of a rel-postgres core of the test database.
    std::string Core() const { return CoreIn(Database()); }
    // The same for a core of another database of the server.
    std::string CoreIn(const std::string& database) const {
        return "db_path=\"\" db_name=\"" + database + "\" protocol=\"rel-postgres\">"
               "<parameter name=\"host\">" + Host() + "</parameter><parameter name=\"port\">" +
               Port() + "</parameter><parameter name=\"user\">" + User() + "</parameter>";
    }
    // The same for a core logging in as the role with its password.
    std::string RoleCore(const std::string& role, const std::string& password) const {
        return "db_path=\"\" db_name=\"" + Database() + "\" protocol=\"rel-postgres\">"
               "<parameter name=\"host\">" + Host() + "</parameter><parameter name=\"port\">" +
               Port() + "</parameter><parameter name=\"user\">" + role + "</parameter>"
               "<parameter name=\"password\">" + password + "</parameter>";
    }
};

TEST_F(RelPostgresTablesCheck, EachShapePassesOrIsRefusedWithItsLine) {
    const std::string core = Core();
    const auto table = [](const std::string& columns) {
        return "CREATE TABLE s(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, " +
               columns + ");";
    };
    // The table made only where it is missing, then the statement.
    const auto kept = [](const std::string& statement) {
        return "CREATE TABLE IF NOT EXISTS s(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, "
               "_source_ text, id uuid, name text, size double precision); " + statement;
    };
    const StoreUse target = StoreUse::Target;
    RunShapes(
        Dir, core,
        {
            {"plain", table("id uuid, name text, size double precision"), target, ""},
            {"domains over domains",
             "CREATE DOMAIN real1 AS double precision; CREATE DOMAIN real2 AS real1; " +
                 table("id uuid, name text, size real2"),
             target, ""},
            {"a domain over a domain that cuts",
             "CREATE DOMAIN short1 AS varchar(5); CREATE DOMAIN short2 AS short1; " +
                 table("id uuid, name short2, size double precision"),
             target, "is declared 'character varying(5)', which does not give back every string"},
            {"a domain's default", "CREATE DOMAIN named AS text DEFAULT 'none'; " +
                                       table("id uuid, name named, size double precision"),
             target, "column 'name' of table 's' has a default"},
            {"a generated column of no mapping",
             table("id uuid, name text, size double precision, twice double precision "
                   "GENERATED ALWAYS AS (size * 2) STORED"),
             target, "table 's' has column 'twice'"},
            {"a missing mapped column", table("id uuid, size double precision"), target,
             "table 's' has no column 'name'"},
            {"a default on the store's own column",
             "CREATE TABLE s(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text DEFAULT "
             "'evil', id uuid, name text, size double precision);",
             target, "column '_source_' of table 's' is the store's own and has a default"},
            {"a column spelled in another case",
             table("\"ID\" uuid, name text, size double precision"), target,
             "table 's' has no column 'id'"},
            {"a script that drops its table",
             "DROP TABLE IF EXISTS s; " + table("id uuid, name text, size double precision"),
             target, "s.sql' drops table 's'"},
            {"a temporary table",
             "CREATE TEMP TABLE s(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, "
             "id uuid, name text, size double precision);",
             target, "its script makes table 's' temporary"},
            {"a key that is not a uuid", table("id char(36), name text, size double precision"),
             target, "is declared 'character(36)', which does not give back every guid value of "
                     "property '.ID' as it is written. Declare the column 'uuid'"},
            // The script runs on every opening: rows it changes, deletes or empties again are
            // lost; rows it puts only into a table it makes are not.
            {"a script that empties its table",
             kept("TRUNCATE s;"), target, "s.sql' runs TRUNCATE on the rows of table 's'"},
            {"a script that deletes its rows",
             kept("DELETE FROM s;"), target, "s.sql' runs DELETE on the rows of table 's'"},
            {"a script that changes its rows",
             kept("UPDATE s SET name = 'x';"), target, "s.sql' runs UPDATE on the rows of table 's'"},
            {"a script that seeds a table it makes",
             kept("CREATE TABLE IF NOT EXISTS seeds(k text PRIMARY KEY); INSERT INTO seeds VALUES "
                  "('a') ON CONFLICT DO NOTHING;"),
             target, ""},
            // The store's opening reads a mapped table and its stamp, whichever way it copies.
            {"a script that does not make its table", "SELECT 1;", target,
             "table 's' does not exist"},
            {"a script that does not make its table, in a source", "SELECT 1;", StoreUse::Source,
             "table 's' does not exist"},
            {"a script of only a comment", "-- the table is made beforehand\n", StoreUse::Source,
             "table 's' does not exist"},
            {"a table without the store's columns, in a source",
             "CREATE TABLE s(id uuid, name text, size double precision);", StoreUse::Source,
             "table 's' has no column '_oid_', one of the store's own"},
            {"a table without the store's raw data, in a source",
             "CREATE TABLE s(_oid_ uuid, _stamp_ bigint, _source_ text, id uuid, name text, size "
             "double precision);",
             StoreUse::Source, "table 's' has no column '_raw_data_', one of the store's own"},
            {"a table without the store's source",
             "CREATE TABLE s(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, id uuid, name text, "
             "size double precision);",
             target, "table 's' has no column '_source_', one of the store's own"},
            {"the store's column spelled in another case, in a source",
             "CREATE TABLE s(\"_OID_\" uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, id "
             "uuid, name text, size double precision);",
             StoreUse::Source, "table 's' has no column '_oid_', one of the store's own"},
            // A property mapped to one of the store's own columns would be overwritten by what
            // the store keeps there, in any case of its letters.
            {"a property mapped to the store's source", table("id uuid, size double precision"),
             target, "column '_source_' of table 's' is the store's own", "_source_"},
            {"a property mapped to the store's raw data, in a source",
             table("id uuid, size double precision"), StoreUse::Source,
             "column '_raw_data_' of table 's' is the store's own", "_raw_data_"},
            {"a property mapped to the store's key in another case",
             table("id uuid, \"_OID_\" text, size double precision"), target,
             "column '_OID_' of table 's' is the store's own", "_OID_"},
            {"a table without a mapped column, in a source", table("id uuid, size double precision"),
             StoreUse::Source, "table 's' has no column 'name'"},
            // What the table holds changed without a row's update or delete: its rows moved to
            // another table, a column's values dropped, two columns' names swapped.
            {"a script that moves its table away and makes it anew",
             kept("DROP TABLE IF EXISTS s_old; ALTER TABLE s RENAME TO s_old; " +
                  table("id uuid, name text, size double precision")),
             target, "s.sql' changes what table 's' holds each time it runs"},
            {"a script that drops a mapped column and adds it anew",
             kept("ALTER TABLE s DROP COLUMN name; ALTER TABLE s ADD COLUMN name text;"), target,
             "s.sql' changes what table 's' holds each time it runs"},
            {"a script that swaps two columns' names",
             kept("ALTER TABLE s RENAME COLUMN name TO tmp_x; ALTER TABLE s RENAME COLUMN "
                  "_source_ TO name; ALTER TABLE s RENAME COLUMN tmp_x TO _source_;"),
             target, "s.sql' changes what table 's' holds each time it runs"},
            {"a script that makes an index, a trigger and a view where they are missing",
             kept("CREATE UNIQUE INDEX IF NOT EXISTS s_oid ON s(_oid_); CREATE OR REPLACE "
                  "FUNCTION s_log() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END "
                  "$$; CREATE OR REPLACE TRIGGER s_log AFTER INSERT ON s FOR EACH ROW EXECUTE "
                  "FUNCTION s_log(); CREATE OR REPLACE VIEW s_names AS SELECT name FROM s;"),
             target, ""},
        },
        [] {});
}

// A mapped foreign table of the PostgreSQL wrapper keeps its rows in the table it reads: a
// script that deletes, changes or empties them through it, or points it at another table (its
// options or its server's), changes what the mapped table holds at every opening and is refused
// as a local table's is; a foreign table whose remote table is missing cannot be read by the
// store's opening and is refused with the server's reason. A script that leaves it alone passes.
TEST_F(RelPostgresTablesCheck, AForeignTableIsJudgedByTheRowsItReads) {
    const std::string columns = "(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, "
                                "id uuid, name text, size double precision)";
    // The foreign table s reads remote.<read> through the server's own address; remote.r and
    // remote.e hold the same two rows.
    const auto foreign = [&](const std::string& read) {
        return [&, read] {
            int status = 0;
            Psql("DROP FOREIGN TABLE IF EXISTS s; DROP SERVER IF EXISTS loop CASCADE; DROP SCHEMA "
                 "IF EXISTS remote CASCADE; CREATE SCHEMA remote; CREATE TABLE remote.r" +
                     columns + "; INSERT INTO remote.r(_oid_, _stamp_, id, name, size) VALUES "
                     "(gen_random_uuid(), 1, gen_random_uuid(), 'a', 1), (gen_random_uuid(), 2, "
                     "gen_random_uuid(), 'b', 2); CREATE TABLE remote.e AS SELECT * FROM "
                     "remote.r; CREATE EXTENSION IF NOT EXISTS postgres_fdw; CREATE SERVER loop "
                     "FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '" + Host() + "', port '" +
                     Port() + "', dbname '" + Database() + "'); CREATE USER MAPPING FOR "
                     "CURRENT_USER SERVER loop OPTIONS (user '" + User() + "'); CREATE FOREIGN "
                     "TABLE s" + columns + " SERVER loop OPTIONS (schema_name 'remote', "
                     "table_name '" + read + "');",
                 &status);
            ASSERT_EQ(status, 0);
        };
    };
    const StoreUse source = StoreUse::Source;
    const std::string changes = "s.sql' changes what table 's' holds each time it runs";
    RunShapes(Dir, Core(),
              {
                  {"a script that leaves a foreign table alone", "SELECT 1;", source, ""},
                  {"a script that deletes through a foreign table",
                   "DELETE FROM s WHERE name = 'a';", source, changes},
                  {"a script that changes rows through a foreign table",
                   "UPDATE s SET name = 'x' WHERE name = 'a';", source, changes},
                  {"a script that empties a foreign table", "TRUNCATE s;", source, changes},
                  {"a script that points a foreign table at another table",
                   "ALTER FOREIGN TABLE s OPTIONS (SET table_name 'e');", source, changes},
                  {"a script that points a foreign table's server at another database",
                   "ALTER SERVER loop OPTIONS (SET dbname 'postgres');", source, changes},
              },
              foreign("r"));
    RunShapes(Dir, Core(),
              {
                  {"a foreign table over a missing table", "SELECT 1;", source,
                   "table 's' is a foreign table whose rows cannot be read (ERROR:  relation "
                   "\"remote.nowhere\" does not exist"},
                  {"a foreign table over a missing table, in a target", "SELECT 1;",
                   StoreUse::Target, "table 's' is a foreign table whose rows cannot be read"},
              },
              foreign("nowhere"));
    Psql("DROP FOREIGN TABLE IF EXISTS s; DROP SERVER IF EXISTS loop CASCADE; DROP SCHEMA IF "
         "EXISTS remote CASCADE;");
}

// A script that writes a mapped table's rows through another session (a foreign table over the
// same database, dblink) writes where the check's transaction cannot see it, and at the opening
// the write would stand. The check and the opening hold the mapped tables against other sessions'
// writes while the scripts run: a script that waits for such a write waits for its own
// transaction, a wait like any other: told at once with the waiting session named, and ended by
// its user (here the test ends the script's remote session, as an administrator would, once the
// wait was told), and the script is refused. Another program's session lives through it all. What a statement on a session the
// script opened does is that session's: the tool signals none but its own session and the dblink
// connections it holds by name (a statement left running on one is cancelled and the script
// refused). A dblink session the script let go of runs its write once the tables are let go, a
// foreign table's is cancelled with the statement that opened it, and an open remote transaction
// ends with the check's session.
TEST_F(RelPostgresTablesCheck, AScriptWritingThroughAnotherSessionWaitsForTheHeldTables) {
    const std::string role = User();
    // The script's remote sessions are named, for the test to end the one that waits.
    const std::string application = "script_remote_" + Database();
    const std::string self = "host=" + Host() + " port=" + Port() + " dbname=" + Database() +
                             " user=" + role + " application_name=" + application;
    const std::string table = PostgresTableS;
    // Until the delete sent waits for the held table.
    const std::string waited =
        "DO $$ BEGIN WHILE NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE datname = "
        "current_database() AND wait_event_type = "
        "'Lock' AND query LIKE 'DELETE FROM s %') LOOP PERFORM pg_stat_clear_snapshot(); END "
        "LOOP; END $$; ";
    const struct {
        TableShape Shape;
        // Whether the script waits for its own write, until the test ends the wait.
        bool Waits;
        // What s holds afterwards: its rows, and those named 'a' or 'b'.
        const char* Rows;
    } cases[] = {
        {{"a script deleting through a foreign table over the same database",
          table + "DELETE FROM s_loop WHERE name = 'a';", StoreUse::Source,
          "s.sql' fails on PostgreSQL database"},
         true, "2 2\n"},
        {{"a script deleting through dblink",
          table + "SELECT dblink_exec('" + self + "', 'DELETE FROM s WHERE name = ''a''');",
          StoreUse::Source, "s.sql' fails on PostgreSQL database"},
         true, "2 2\n"},
        {{"a script changing rows through dblink, in a target",
          table + "SELECT dblink_exec('" + self + "', 'UPDATE s SET name = ''x''');",
          StoreUse::Target, "s.sql' fails on PostgreSQL database"},
         true, "2 2\n"},
        // Nothing waits for the statement: it would run once the hold ends.
        {{"a script leaving a delete running on a dblink connection of its own",
          table + "SELECT dblink_connect('c1', '" + self + "'); SELECT dblink_send_query('c1', "
                  "'DELETE FROM s WHERE name = ''a''');",
          StoreUse::Source, "s.sql' leaves a statement running on dblink connection 'c1'"},
         false, "2 2\n"},
        // Closing the connection does not end the statement: its session runs it to its end
        // before it reads that its client went. That session is no longer the tool's.
        {{"a script letting go of a dblink connection with a delete running on it",
          table + "SELECT dblink_connect('c1', '" + self + "'); SELECT dblink_send_query('c1', "
                  "'DELETE FROM s WHERE name = ''a'''); " + waited + "SELECT "
                  "dblink_disconnect('c1');",
          StoreUse::Source, ""},
         false, "1 1\n"},
        {{"a script failing after it let go of a dblink connection with a delete running on it",
          table + "SELECT dblink_connect('c1', '" + self + "'); SELECT dblink_send_query('c1', "
                  "'DELETE FROM s WHERE name = ''a'''); " + waited + "SELECT "
                  "dblink_disconnect('c1'); SELECT 1 / 0;",
          StoreUse::Source, "s.sql' fails on PostgreSQL database"},
         false, "1 1\n"},
        // The statement sent is ended before the failure lets the tables go.
        {{"a script failing after it left a delete running",
          table + "SELECT dblink_connect('c1', '" + self + "'); SELECT dblink_send_query('c1', "
                  "'DELETE FROM s WHERE name = ''a'''); SELECT 1 / 0;",
          StoreUse::Source, "s.sql' fails on PostgreSQL database"},
         false, "2 2\n"},
        // dblink's unnamed connection runs only what is waited for: the delete waits for the
        // hold, and the script's statement for it; its transaction ends with the check's
        // session.
        {{"a script deleting through dblink's unnamed connection in a transaction of its own",
          table + "SELECT dblink_connect('" + self + "'); SELECT dblink_exec('BEGIN'); SELECT "
                  "dblink_exec('DELETE FROM s WHERE name = ''a''');",
          StoreUse::Source, "s.sql' fails on PostgreSQL database"},
         true, "2 2\n"},
    };
    // The waits the check tells.
    std::mutex toldLock;
    std::condition_variable toldChanged;
    std::string findings;
    CMSDB::PostgreSQL::SetServerWaitObserver([&](const CMSDB::PostgreSQL::ServerWait& wait) {
        std::lock_guard<std::mutex> hold(toldLock);
        findings += Common::ToUtf8(wait.Finding) + "\n";
        toldChanged.notify_all();
    });
    const std::string named = "application '" + application + "', client ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Shape.Name);
        {
            std::lock_guard<std::mutex> hold(toldLock);
            findings.clear();
        }
        // Another program's session, from the server's machine and naming no application.
        PGconn* other = PQconnectdb(("host=" + Host() + " port=" + Port() + " dbname=" +
                                     Database() + " user=" + role + " application_name=''")
                                        .c_str());
        // The user's end of the wait, once it was told with the waiting session named: the
        // script's remote session is ended.
        std::future<bool> ended;
        RunShapes(Dir, Core(), {c.Shape}, [&] {
            int status = 0;
            Psql("DROP FOREIGN TABLE IF EXISTS s_loop; DROP SERVER IF EXISTS loop CASCADE; DROP "
                 "TABLE IF EXISTS s; " + table + "INSERT INTO s(_oid_, _stamp_, id, name, size) "
                 "VALUES (gen_random_uuid(), 1, gen_random_uuid(), 'a', 1), (gen_random_uuid(), "
                 "2, gen_random_uuid(), 'b', 2); CREATE EXTENSION IF NOT EXISTS postgres_fdw; "
                 "CREATE EXTENSION IF NOT EXISTS dblink; CREATE SERVER loop FOREIGN DATA WRAPPER "
                 "postgres_fdw OPTIONS (host '" + Host() + "', port '" + Port() + "', dbname '" +
                 Database() + "', application_name '" + application + "'); CREATE USER MAPPING "
                 "FOR CURRENT_USER SERVER loop OPTIONS (user '" + role + "'); CREATE FOREIGN "
                 "TABLE s_loop(_oid_ uuid, name text) "
                 "SERVER loop OPTIONS (schema_name 'public', table_name 's');",
                 &status);
            ASSERT_EQ(status, 0);
            if (c.Waits)
                ended = std::async(std::launch::async, [&] {
                    bool told = false;
                    {
                        std::unique_lock<std::mutex> hold(toldLock);
                        told = toldChanged.wait_for(hold, std::chrono::minutes(3), [&] {
                            return findings.find(named) != std::string::npos &&
                                   findings.find("waits for a lock it holds: neither can end "
                                                 "until one of them is ended") !=
                                       std::string::npos;
                        });
                    }
                    Psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                         "application_name = '" + application + "'");
                    return told;
                });
        });
        if (ended.valid()) {
            EXPECT_TRUE(ended.get()) << "the wait was not told with its session named:\n"
                                     << findings;
        }
        // Until the sessions the script opened have ended: a write one was left waiting for
        // is done by then.
        while (Psql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND (query LIKE 'DELETE FROM s %' OR query LIKE 'UPDATE s %') AND state <> "
                    "'idle'") != "0\n") {
        }
        EXPECT_EQ(Psql("SELECT count(*) || ' ' || count(*) FILTER (WHERE name IN ('a', 'b')) "
                       "FROM s"),
                  c.Rows);
        PGresult* lives = PQexec(other, "SELECT 1");
        EXPECT_EQ(PQresultStatus(lives), PGRES_TUPLES_OK) << PQerrorMessage(other);
        PQclear(lives);
        PQfinish(other);
    }
    CMSDB::PostgreSQL::SetServerWaitObserver({});
    Psql("DROP FOREIGN TABLE IF EXISTS s_loop; DROP SERVER IF EXISTS loop CASCADE; DROP TABLE IF "
         "EXISTS s;");
}

// A script whose role is no superuser, but may see every session (pg_read_all_stats), lets go of
// a dblink session of another role whose delete waits for the held tables: that session is no
// longer the tool's, and is left alone whether or not the role may end it (pg_signal_backend).
// The script passes the check (its own transaction saw no change), and the delete is done once
// the tables are let go.
TEST_F(RelPostgresTablesCheck, AScriptLettingGoOfAnotherRolesSessionLeavesItAlone) {
    const std::string copier = CreatePasswordRole("copier", "cp");
    const std::string deleter = CreatePasswordRole("deleter", "dl");
    const std::string table = PostgresTableS;
    const std::string script =
        table + "SELECT dblink_connect('c1', 'host=" + Host() + " port=" + Port() +
        " dbname=" + Database() + " user=" + deleter + " password=dl'); SELECT "
        "dblink_send_query('c1', 'DELETE FROM s WHERE name = ''a'''); DO $$ BEGIN WHILE NOT "
        "EXISTS (SELECT 1 FROM pg_locks WHERE relation = 's'::regclass AND NOT granted) LOOP "
        "END LOOP; END $$; SELECT dblink_disconnect('c1');";
    const struct {
        const char* Name;
        bool Signals;
        const char* Refusal;
        const char* Rows;
    } cases[] = {
        {"the role may end it", true, "", "1 1\n"},
        {"the role may not end it", false, "", "1 1\n"},
    };
    for (const auto& c : cases) {
        RunShapes(Dir, RoleCore(copier, "cp"),
                  {{c.Name, script, StoreUse::Source, c.Refusal}}, [&] {
                      int status = 0;
                      Psql("DROP TABLE IF EXISTS s; " + table +
                               "INSERT INTO s(_oid_, _stamp_, id, name, size) VALUES "
                               "(gen_random_uuid(), 1, gen_random_uuid(), 'a', 1), "
                               "(gen_random_uuid(), 2, gen_random_uuid(), 'b', 2); CREATE "
                               "EXTENSION IF NOT EXISTS dblink; GRANT ALL ON SCHEMA public TO " +
                               copier + "; GRANT ALL ON s TO " + copier + ", " + deleter + "; " +
                               "GRANT pg_read_all_stats TO " + copier + "; " +
                               (c.Signals ? "GRANT" : "REVOKE") + " pg_signal_backend " +
                               (c.Signals ? "TO " : "FROM ") + copier,
                           &status);
                      ASSERT_EQ(status, 0);
                  });
        // Until the deleter's session has ended: a delete it was left waiting with is done by
        // then.
        while (Psql("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + deleter + "'") !=
               "0\n") {
        }
        EXPECT_EQ(Psql("SELECT count(*) || ' ' || count(*) FILTER (WHERE name IN ('a', 'b')) "
                       "FROM s"),
                  c.Rows)
            << c.Name;
    }
    Psql("DROP TABLE IF EXISTS s");
}

// Another program's session that begins a write to a mapped table while the scripts run waits
// for the held tables like the script's own would, and is left alone: its write is done once the
// trial lets the tables go. So whether it is of a role the core's role may not see, or of the
// core's own role from the server's machine without an application name, running exactly a
// statement the script writes as a literal: nothing tells it from a session the script let go
// of, and it is no session the tool opened. The core's role may end either (pg_signal_backend).
TEST_F(RelPostgresTablesCheck, AnotherProgramsWriteWaitingForTheHeldTablesIsLeftAlone) {
    const std::string copier = CreatePasswordRole("copier", "cp");
    const std::string writer = CreatePasswordRole("writer", "wr");
    const std::string table = PostgresTableS;
    // The script waits until the program's write waits for the held table.
    const std::string waits = "DO $$ BEGIN WHILE NOT EXISTS (SELECT 1 FROM pg_locks WHERE "
                              "relation = 's'::regclass AND NOT granted) LOOP END LOOP; END $$;";
    const struct {
        const char* Name;
        // The program's login: role and password.
        std::string Role;
        const char* Password;
        std::string Script;
    } cases[] = {
        {"a session of a role the core's role may not see", writer, "wr", table + waits},
        {"a session of the core's role running a statement the script writes", copier, "cp",
         table + "SELECT 'UPDATE s SET size = 2'; " + waits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        int status = 0;
        Psql("DROP TABLE IF EXISTS s; " + table + "INSERT INTO s(_oid_, _stamp_, id, name, size) "
             "VALUES (gen_random_uuid(), 1, gen_random_uuid(), 'a', 1); GRANT ALL ON SCHEMA "
             "public TO " + copier + "; GRANT ALL ON s TO " + copier + ", " + writer +
                 "; GRANT pg_signal_backend TO " + copier,
             &status);
        ASSERT_EQ(status, 0);
        // The program writes once the trial holds the table (from the server's machine, naming
        // no application), and the script waits until it waits.
        std::future<std::string> wrote = std::async(std::launch::async, [&] {
            while (Psql("SELECT count(*) FROM pg_locks WHERE relation = 's'::regclass AND mode "
                        "= 'ShareRowExclusiveLock' AND granted") != "1\n") {
            }
            PGconn* session = PQconnectdb(("host=" + Host() + " port=" + Port() + " dbname=" +
                                           Database() + " user=" + c.Role + " password=" +
                                           c.Password + " application_name=''")
                                              .c_str());
            PGresult* result = PQexec(session, "UPDATE s SET size = 2");
            std::string said = PQresultStatus(result) == PGRES_COMMAND_OK
                                   ? "updated"
                                   : std::string(PQresultErrorMessage(result));
            PQclear(result);
            PQfinish(session);
            return said;
        });
        RunShapes(Dir, RoleCore(copier, "cp"),
                  {{"another program's write", c.Script, StoreUse::Source, ""}}, [] {});
        EXPECT_EQ(wrote.get(), "updated");
        EXPECT_EQ(Psql("SELECT size FROM s"), "2\n");
    }
    Psql("DROP TABLE IF EXISTS s");
}

// A core's script that writes into the table another core maps in another database of the
// server, through dblink (its statement's quotes escaped or not) or a foreign table: the trial
// holds nothing in another database and signals no session there, so the write is done as the
// script's session does it. dblink's own session commits it (and one let go of commits it
// without the script waiting), while a foreign table's write is undone with the trial's
// transaction. Neither is seen by the trial of the script, which passes.
TEST_F(RelPostgresTablesCheck, AScriptWritingAnotherDatabasesCoreIsTriedWithoutHoldingIt) {
    const std::string second =
        "host=" + Host() + " port=" + Port() + " dbname=" + SecondDatabase() + " user=" + User();
    const auto table = [](const std::string& name) {
        return "CREATE TABLE IF NOT EXISTS " + name + "(_oid_ uuid, _raw_data_ bytea, _stamp_ "
               "bigint, _source_ text, id uuid, name text); ";
    };
    const auto core = [&](const std::string& database, const std::string& name,
                          const std::string& type, const std::string& script) {
        return "  <core " + CoreIn(database) + "<parameter name=\"path_to_script\">" + script +
               "</parameter>\n    <schema table_name=\"" + name + "\"><por is=\"" + type +
               "\" primary_key=\".ID\"/><column path=\".ID\" type=\"Guid\" name=\"id\"/>"
               "<column path=\".Name\" type=\"String\" name=\"name\"/></schema>\n"
               "    <class_id object_id_path=\".ID\">" + type + "</class_id>\n  </core>\n";
    };
    // Until the delete sent waits in the second database or has been done.
    const std::string waited =
        "DO $$ BEGIN WHILE NOT EXISTS (SELECT 1 FROM pg_locks l JOIN pg_database d ON d.oid = "
        "l.database WHERE d.datname = '" + SecondDatabase() + "' AND NOT l.granted) AND NOT "
        "EXISTS (SELECT 1 FROM pg_stat_activity WHERE datname = '" + SecondDatabase() + "' AND "
        "state = 'idle' AND query LIKE 'DELETE FROM s2 %') LOOP PERFORM "
        "pg_stat_clear_snapshot(); END LOOP; END $$; ";
    const struct {
        const char* Name;
        std::string Script;
        // The rows s2 holds afterwards.
        const char* Rows;
    } cases[] = {
        {"waiting for the write", table("s") + "SELECT dblink_exec('" + second +
                                      "', 'DELETE FROM s2 WHERE name = ''a''');",
         "1\n"},
        {"waiting for the write written with its quotes in octal",
         table("s") + "SELECT dblink_exec('" + second +
             "', E'DELETE FROM s2 WHERE name = \\047a\\047');",
         "1\n"},
        {"writing through a foreign table", table("s") + "DELETE FROM f2;", "2\n"},
        {"letting go of the write",
         table("s") + "SELECT dblink_connect('c1', '" + second + "'); SELECT "
                      "dblink_send_query('c1', 'DELETE FROM s2 WHERE name = ''a'''); " + waited +
             "SELECT dblink_disconnect('c1');",
         "1\n"},
    };
    int status = 0;
    Psql("CREATE EXTENSION IF NOT EXISTS dblink; CREATE EXTENSION IF NOT EXISTS postgres_fdw; "
         "CREATE SERVER second FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '" + Host() +
             "', port '" + Port() + "', dbname '" + SecondDatabase() + "'); CREATE USER MAPPING "
             "FOR CURRENT_USER SERVER second OPTIONS (user '" + User() + "'); CREATE FOREIGN TABLE "
             "f2(name text) SERVER second OPTIONS (table_name 's2')",
         &status);
    ASSERT_EQ(status, 0);
    Dir.Write("b.sql", table("s2"));
    Dir.Write("two.config", HostsConfiguration(core(Database(), "s", "Test::Host", "a.sql") +
                                               core(SecondDatabase(), "s2", "Test::Job", "b.sql")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        PsqlInSecond("DROP TABLE IF EXISTS s2; " + table("s2") + "INSERT INTO s2(_oid_, _stamp_, "
                     "id, name) VALUES (gen_random_uuid(), 1, gen_random_uuid(), 'a'), "
                     "(gen_random_uuid(), 2, gen_random_uuid(), 'b')",
                     &status);
        ASSERT_EQ(status, 0);
        Dir.Write("a.sql", c.Script);
        const std::string line = Common::ToUtf8(Dml::Migration::CheckRelationalColumns(
            Dml::ConnectionStringValue(Common::FromUtf8("config://" + Dir.File("two.config"))),
            StoreUse::Source));
        EXPECT_EQ(line, "");
        // Until the sessions the script opened have ended: a write one was left with is done
        // by then.
        while (PsqlInSecond("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                            "current_database() AND query LIKE 'DELETE FROM s2 %' AND state <> "
                            "'idle'") != "0\n") {
        }
        EXPECT_EQ(PsqlInSecond("SELECT count(*) FROM s2"), c.Rows);
    }
}

// PostgreSQL reads an unquoted name in lower case and the store writes names unquoted: a quoted
// name is refused, as is a table of the server's own schemas; a plain name, or one qualified by
// its schema, is copied into.
TEST_F(RelPostgresTablesCheck, NamesTheStoreCannotWriteAreRefusedBeforeAnythingIsOpened) {
    const std::string table = "(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, "
                              "id uuid, name text);";
    const auto tables = [&] {
        return Psql("SELECT count(*) FROM pg_class WHERE relname IN ('s', 'S') AND relkind = "
                    "'r'");
    };
    CopyIntoTableNames(
        Core(), Database(),
        "CREATE TABLE IF NOT EXISTS s" + table + " CREATE TABLE IF NOT EXISTS \"S\"" + table,
        {{"\"S\"", true},
         {"\"s\"", true},
         // The server's own schemas: their tables are not a core's to write.
         {"information_schema.s", true},
         {"pg_catalog.s", true},
         {"PG_TOAST.s", true},
         {"public.s", false},
         {"s", false}},
        [&] { Psql("DROP TABLE IF EXISTS s, \"S\""); },
        [&] { return tables().starts_with("0"); });
}

// A table named with its schema, of another schema than the server's first or of that one, and
// in another case than PostgreSQL keeps it: every statement of the core (the reads of a copy out
// as the writes and read-back of a copy in) names the table and its columns as it does, so that
// a copy in and a copy out end 0 and give back every object. So does a table made beforehand
// whose script holds only a comment, which runs as nothing.
TEST_F(RelPostgresTablesCheck, ATableNamedWithItsSchemaIsCopiedInAndOut) {
    Kit({"generate", Sqlite("src.db3"), "20", "3"});
    const auto made = [](const std::string& table) {
        return "CREATE SCHEMA IF NOT EXISTS s1; CREATE TABLE IF NOT EXISTS " + table +
               "(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, id uuid, name "
               "text);";
    };
    const struct {
        const char* Table;
        std::string Beforehand;  // run before the copy
        std::string Script;
    } cases[] = {
        {"s1.hosts", "", made("s1.hosts")},
        {"public.hosts", "", made("public.hosts")},
        {"S1.Hosts", "", made("S1.Hosts")},
        {"hosts", made("hosts"), "-- the table is made beforehand\n"},
    };
    for (const auto& c : cases) {
        const char* const table = c.Table;
        SCOPED_TRACE(table);
        int status = 0;
        Psql("DROP SCHEMA IF EXISTS s1 CASCADE; DROP TABLE IF EXISTS public.hosts;" + c.Beforehand,
             &status);
        ASSERT_EQ(status, 0);
        ::unlink(Dir.File("t.db3").c_str());
        ::unlink(Dir.File("back.db3").c_str());
        Dir.Write("s.sql", c.Script);
        Dir.Write("rel.config",
                  HostsConfiguration(
                      "  <core " + Core() + "<parameter name=\"path_to_script\">s.sql</parameter>"
                      "<schema table_name=\"" + table + "\"><por is=\"Test::Host\" "
                      "primary_key=\".ID\"/><column path=\".ID\" type=\"Guid\" name=\"id\"/>"
                      "<column path=\".Name\" type=\"String\" name=\"name\"/></schema>"
                      "<blob_pattern table_name=\"" + table + "\"><property name=\".Name\" "
                      "value=\"\" condition=\"not_equal\"/></blob_pattern>"
                      "<class_id object_id_path=\".ID\">Test::Host</class_id></core>\n"));
        const std::string stores = "config://" + Dir.File("rel.config");
        const ToolRun in = Copy({Sqlite("src.db3"), stores});
        EXPECT_EQ(in.Child.ExitCode, 0) << in.Child.Out;
        const ToolRun out = Copy({stores, Sqlite("back.db3")});
        EXPECT_EQ(out.Child.ExitCode, 0) << out.Child.Out;
        EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", Sqlite("back.db3")}),
                                            Kit({"dump", Sqlite("src.db3")})));
    }
}

// Two rel-postgres cores whose tables share rows (one table there already or made by their
// scripts, through each core's own search path, even where a later core's script makes the table
// an earlier core's search path then finds; a view or a materialized view one of them maps and
// the table it reads; a foreign table reading the other's table through the server's address,
// directly, through a view of it or through another foreign table, of this database or of
// another; a table and one inheriting from it, either way round; a partitioned table and its
// partition) are refused as rel-sqlite cores on one file are: a copy into them and a copy out of
// them end 2 with one line, once the store is opened and before any object is written. A view
// whose rows come from a function of the database's own (a user's, or an extension's such as
// dblink, which may read any table of any database) cannot be followed to the tables it reads
// and is refused the same way, with a line naming the function. Cores whose tables are apart
// pass: tables of two schemas, two tables inheriting from one parent, a view over a core's own
// table, with a built-in set-returning function too.
TEST_F(RelPostgresTablesCheck, OneTableOfTwoCoresIsRefused) {
    const auto table = [](const std::string& name, const std::string& after = "") {
        return "CREATE TABLE IF NOT EXISTS " + name + "(_oid_ uuid, _raw_data_ bytea, _stamp_ "
               "bigint, _source_ text, id uuid, name text)" + after + ";";
    };
    Dir.Write("s.sql", table("s"));
    Dir.Write("other.sql", "CREATE SCHEMA IF NOT EXISTS other; " + table("other.s"));
    // Schemas the database does not have before the scripts make them.
    Dir.Write("n1.sql", "CREATE SCHEMA IF NOT EXISTS n1; " + table("n1.s"));
    Dir.Write("n2.sql", "CREATE SCHEMA IF NOT EXISTS n2; " + table("n2.s"));
    Dir.Write("public.sql", table("public.s"));
    Dir.Write("view.sql", table("s") + " CREATE OR REPLACE VIEW v AS SELECT * FROM s;");
    Dir.Write("ownview.sql", table("t") + " CREATE OR REPLACE VIEW v AS SELECT * FROM t;");
    Dir.Write("mview.sql",
              table("s") + " CREATE MATERIALIZED VIEW IF NOT EXISTS mv AS SELECT * FROM s;");
    // Foreign tables reading, through the server's own address, the other core's table: directly,
    // through a view of it, through a foreign table reading it, and a view of it in another
    // database (whose core maps the table there).
    const std::string login = User();
    const auto server = [&](const std::string& database) {
        return " CREATE EXTENSION IF NOT EXISTS postgres_fdw; CREATE SERVER IF NOT EXISTS loop "
               "FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '" + Host() + "', port '" +
               Port() + "', dbname '" + database + "'); CREATE USER MAPPING IF NOT EXISTS FOR "
               "CURRENT_USER SERVER loop OPTIONS (user '" + login + "');";
    };
    const auto foreign = [](const std::string& name, const std::string& remote) {
        return " CREATE FOREIGN TABLE IF NOT EXISTS " + name + " (_oid_ uuid, _raw_data_ bytea, "
               "_stamp_ bigint, _source_ text, id uuid, name text) SERVER loop OPTIONS "
               "(table_name '" + remote + "');";
    };
    Dir.Write("foreign.sql", table("s") + server(Database()) + foreign("f", "s"));
    // The view made only where it is missing: replacing it would wait for the opening's own
    // session of the wrapper, which read it.
    Dir.Write("fview.sql", table("s") + " DO $$BEGIN IF to_regclass('vs') IS NULL THEN CREATE "
                                        "VIEW vs AS SELECT * FROM s; END IF; END$$;" +
                               server(Database()) + foreign("f", "vs"));
    Dir.Write("chain.sql",
              table("s") + server(Database()) + foreign("f", "s") + foreign("g", "f"));
    int made = 0;
    PsqlInSecond(table("s") + " CREATE OR REPLACE VIEW vs AS SELECT * FROM s;", &made);
    ASSERT_EQ(made, 0);
    Dir.Write("remote.sql", server(SecondDatabase()) + foreign("f", "vs"));
    // Views whose rows come from a function: one of the database's, one of an extension's, and
    // a built-in one.
    Dir.Write("function.sql", table("s") + " CREATE OR REPLACE FUNCTION rows_of_s() RETURNS "
                              "SETOF s LANGUAGE sql AS 'SELECT * FROM s'; CREATE OR REPLACE VIEW v "
                              "AS SELECT * FROM rows_of_s();");
    Dir.Write("dblink.sql",
              table("s") + " CREATE EXTENSION IF NOT EXISTS dblink; CREATE OR REPLACE VIEW v AS "
              "SELECT * FROM dblink('host=" + Host() + " port=" + Port() + " user=" + login +
              " dbname=" + Database() + "', 'SELECT * FROM s') AS t(_oid_ uuid, _raw_data_ "
              "bytea, _stamp_ bigint, _source_ text, id uuid, name text);");
    Dir.Write("series.sql", table("t") + " CREATE OR REPLACE VIEW v AS SELECT t.* FROM t CROSS "
                            "JOIN generate_series(1, 1);");
    Dir.Write("heir.sql", table("s") + " CREATE TABLE IF NOT EXISTS j () INHERITS (s);");
    Dir.Write("parent.sql", table("j") + " CREATE TABLE IF NOT EXISTS s () INHERITS (j);");
    Dir.Write("siblings.sql", table("base") + " CREATE TABLE IF NOT EXISTS s () INHERITS (base); "
                              "CREATE TABLE IF NOT EXISTS j () INHERITS (base);");
    Dir.Write("partition.sql", table("s", " PARTITION BY HASH (_oid_)") +
                                   " CREATE TABLE IF NOT EXISTS s_p0 PARTITION OF s FOR VALUES "
                                   "WITH (MODULUS 1, REMAINDER 0);");
    // Scripts doing to a sequence what the rollback of the scripts' trial does not undo by
    // itself: a sequence another core's view reads (setval), that a column default of another
    // core's table takes (nextval, setval), and the sequence of another core's identity column
    // (a row added). The sequence is set to 5 before t is given its row; the view shows it beside
    // each row of t.
    const auto sequenced = [&](const std::string& column, const std::string& view) {
        return "CREATE SEQUENCE q; SELECT setval('q', 5); CREATE TABLE t(_oid_ uuid, _raw_data_ "
               "bytea, _stamp_ bigint, _source_ text, id uuid, name text" + column + "); "
               "INSERT INTO t(_oid_, _stamp_, id, name) VALUES (gen_random_uuid(), 1, "
               "gen_random_uuid(), 'a');" + view;
    };
    const std::string seen = " CREATE VIEW v AS SELECT t.*, q.last_value AS seen FROM t, q;";
    Dir.Write("setq.sql", table("s") + " SELECT setval('q', 1);");
    Dir.Write("takeq.sql", table("s") + " SELECT nextval('q'); SELECT setval('q', 1); UPDATE t "
                           "SET name = 'x';");
    Dir.Write("addt.sql", table("s") + " INSERT INTO t(name) VALUES ('x');");
    // The same view read by a role that may set the sequence but does not own it, whose script
    // moves it back by one on every run.
    Dir.Write("jq.sql", table("j") + " SELECT setval('q', (SELECT last_value FROM q) - 1);");
    // A role of its own for a core, which may neither read the superuser's tables nor take its
    // role.
    const std::string role = CreatePasswordRole("jobs", "jobs");
    Dir.Write("j.sql", table("j"));
    // A core logging in as login gives it (CoreIn, RoleCore).
    const auto coreAs = [&](const std::string& login, const std::string& name,
                            const std::string& type, const std::string& options,
                            const std::string& script) {
        return "  <core " + login + options + "<parameter name=\"path_to_script\">" + script +
               "</parameter>\n"
               "    <schema table_name=\"" + name + "\"><por is=\"" + type +
               "\" primary_key=\".ID\"/><column path=\".ID\" type=\"Guid\" name=\"id\"/>"
               "<column path=\".Name\" type=\"String\" name=\"name\"/></schema>\n"
               "    <class_id object_id_path=\".ID\">" + type + "</class_id>\n  </core>\n";
    };
    const auto core = [&](const std::string& name, const std::string& type,
                          const std::string& options, const std::string& script = "s.sql") {
        return coreAs(Core(), name, type, options, script);
    };
    const auto searching = [](const std::string& schemas) {
        return "<parameter name=\"options\">-csearch_path=" + schemas + "</parameter>";
    };
    const std::string elsewhere = searching("other");
    // Where both tables read core 2's table: the line names each core's own table.
    const auto reading = [&](const std::string& table, const std::string& shared,
                             const std::string& database = "") {
        return std::vector<std::string>{
            "core 3 ('", "maps table '" + table + "' to class 'Test::Job' and core 2 ('",
            "maps table '" + shared + "' to class 'Test::Host', and both read the rows of table '" +
                (shared.find('.') == std::string::npos ? "public." + shared : shared) +
                "' of database '" + (database.empty() ? Database() : database) + "'"};
    };
    // Where core 3's view reads rows through a function: the line names it, and no other core.
    const auto through = [&](const std::string& function) {
        return std::vector<std::string>{
            "core 3 ('", "maps table 'v' to class 'Test::Job'",
            "view 'public.v' of database '" + Database() + "' reads rows through function '" +
                function + "', which is not the server's own"};
    };
    const struct {
        const char* Name;
        std::string Cores;
        bool Refused;
        std::vector<std::string> Names = {};  // texts the line holds besides the common ones
        bool NamesOther = true;  // the line names core 2 too
        // Made beforehand: what another session (dblink's) must see while the scripts are tried.
        std::string Before = "";
        // The refusal's own words, where a script is refused rather than the cores' tables.
        std::string Script = "";
        // A sequence each run leaves holding what it held before (last_value, is_called)...
        std::string Sequence = "";
        // ... unless the trial cannot undo what a script does to it: then the run's output holds
        // these words, and the sequence stays as the script left it.
        std::string Told = "";
    } configurations[] = {
        {"one table made by the scripts",
         core("s", "Test::Host", "") + core("S", "Test::Job", ""), true},
        {"one table by a path and a name",
         core("other.s", "Test::Host", "", "other.sql") + core("s", "Test::Job", elsewhere,
                                                              "other.sql"),
         true, reading("s", "other.s")},
        {"tables of two schemas",
         core("s", "Test::Host", "") + core("s", "Test::Job", elsewhere, "other.sql"), false},
        // The second core's role may not read the first core's table, nor use its schema: its
        // opening watches what the role may read, and both copies pass.
        {"tables of two roles, one the other may not read",
         core("s", "Test::Host", "") +
             coreAs(RoleCore(role, "jobs"), "j", "Test::Job", "", "j.sql"),
         false, {}, true, "GRANT ALL ON SCHEMA public TO " + role + ";"},
        {"tables of two roles, one in a schema the other may not use",
         core("other.s", "Test::Host", "", "other.sql") +
             coreAs(RoleCore(role, "jobs"), "j", "Test::Job", "", "j.sql"),
         false, {}, true, "GRANT ALL ON SCHEMA public TO " + role + ";"},
        {"one new table by a search path and a path",
         core("s", "Test::Host", searching("n1"), "n1.sql") +
             core("n1.s", "Test::Job", "", "n1.sql"),
         true},
        {"new tables of two schemas by two search paths",
         core("s", "Test::Host", searching("n1"), "n1.sql") +
             core("s", "Test::Job", searching("n2"), "n2.sql"),
         false},
        // The first core's script makes public.s, which its search path finds alone; the second
        // core's script then makes n1.s, which that search path would find first from then on:
        // the opening of the second core reads 's' as the first core's sessions do, and refuses
        // its script.
        {"a table a later core's script puts first in the search path",
         core("s", "Test::Host", searching("n1,public"), "public.sql") +
             core("n1.s", "Test::Job", "", "n1.sql"),
         true, {}, true, "", "n1.sql' changes what table 's' holds each time it runs"},
        {"a view over the other core's table",
         core("s", "Test::Host", "") + core("v", "Test::Job", "", "view.sql"), true,
         reading("v", "s")},
        {"a materialized view over the other core's table",
         core("s", "Test::Host", "") + core("mv", "Test::Job", "", "mview.sql"), true},
        {"a foreign table reading the other core's table",
         core("s", "Test::Host", "") + core("f", "Test::Job", "", "foreign.sql"), true,
         reading("f", "s")},
        {"a foreign table reading a view of the other core's table",
         core("s", "Test::Host", "") + core("f", "Test::Job", "", "fview.sql"), true,
         reading("f", "s")},
        {"a foreign table reading a foreign table over the other core's table",
         core("s", "Test::Host", "") + core("g", "Test::Job", "", "chain.sql"), true,
         reading("g", "s")},
        {"a foreign table reading a view of the other core's table in another database",
         coreAs(CoreIn(SecondDatabase()), "s", "Test::Host", "", "s.sql") +
             core("f", "Test::Job", "", "remote.sql"),
         true, reading("f", "s", SecondDatabase())},
        {"a view over a function of the database's reading the other core's table",
         core("s", "Test::Host", "") + core("v", "Test::Job", "", "function.sql"), true,
         through("public.rows_of_s"), false},
        {"a view over dblink reading the other core's table",
         core("s", "Test::Host", "") + core("v", "Test::Job", "", "dblink.sql"), true,
         through("public.dblink"), false, table("s")},
        {"a view over the core's own table",
         core("s", "Test::Host", "") + core("v", "Test::Job", "", "ownview.sql"), false},
        {"a view over the core's own table and a built-in set-returning function",
         core("s", "Test::Host", "") + core("v", "Test::Job", "", "series.sql"), false},
        {"a table inheriting from the other core's",
         core("s", "Test::Host", "", "heir.sql") + core("j", "Test::Job", "", "heir.sql"), true},
        {"a table the other core's inherits from",
         core("s", "Test::Host", "", "parent.sql") + core("j", "Test::Job", "", "parent.sql"),
         true},
        {"a partition of the other core's table",
         core("s", "Test::Host", "", "partition.sql") +
             core("s_p0", "Test::Job", "", "partition.sql"),
         true},
        {"two tables inheriting from one parent",
         core("s", "Test::Host", "", "siblings.sql") + core("j", "Test::Job", "", "siblings.sql"),
         false},
        {"a script setting a sequence another core's view reads",
         core("s", "Test::Host", "", "setq.sql") + core("v", "Test::Job", ""), true, {}, true,
         sequenced("", seen), "setq.sql' changes what table 'v' holds each time it runs", "q"},
        {"a script taking values of a sequence another core's column default takes",
         core("s", "Test::Host", "", "takeq.sql") + core("t", "Test::Job", ""), true, {}, true,
         sequenced(", n bigint DEFAULT nextval('q')", ""),
         "takeq.sql' runs UPDATE on the rows of table 't'", "q"},
        {"a script adding a row to another core's table of an identity column",
         core("s", "Test::Host", "", "addt.sql") + core("t", "Test::Job", ""), true, {}, true,
         sequenced(", n bigint GENERATED ALWAYS AS IDENTITY", ""),
         "addt.sql' changes what table 't' holds each time it runs", "t_n_seq"},
        {"a script setting a sequence its role does not own, which another core's view reads",
         coreAs(RoleCore(role, "jobs"), "j", "Test::Host", "", "jq.sql") +
             core("v", "Test::Job", ""),
         true, {}, true,
         sequenced("", seen) + " GRANT ALL ON SCHEMA public TO " + role + "; GRANT SELECT ON v "
             "TO " + role + "; GRANT SELECT, UPDATE ON q TO " + role + ";",
         "jq.sql' changes what table 'v' holds each time it runs", "q",
         "sequence 'public.q'"},
    };
    Kit({"generate", Sqlite("src.db3"), "20", "3"});
    for (const auto& configuration : configurations) {
        SCOPED_TRACE(configuration.Name);
        int status = 0;
        Psql("DROP SCHEMA IF EXISTS public, other, n1, n2 CASCADE; CREATE SCHEMA public; " +
                 configuration.Before,
             &status);
        ASSERT_EQ(status, 0);
        ::unlink(Dir.File("t.db3").c_str());
        ::unlink(Dir.File("out.db3").c_str());
        Dir.Write("two.config", HostsConfiguration(configuration.Cores));
        const std::string stores = "config://" + Dir.File("two.config");
        for (const bool in : {true, false}) {
            SCOPED_TRACE(in ? "copy in" : "copy out");
            const auto held = [&] {
                return configuration.Sequence.empty()
                           ? std::string()
                           : Psql("SELECT last_value || ' ' || is_called FROM " +
                                  configuration.Sequence);
            };
            // A copy in refused before the store was opened leaves no file of the default core
            // for the copy out to read: the generated one serves.
            if (!in && !configuration.Sequence.empty() &&
                ::access(Dir.File("t.db3").c_str(), F_OK) != 0)
                std::filesystem::copy_file(Dir.File("src.db3"), Dir.File("t.db3"));
            const std::string before = held();
            const ToolRun run =
                Copy(in ? std::vector<std::string>{Sqlite("src.db3"), stores}
                        : std::vector<std::string>{stores, Sqlite("out.db3")});
            if (configuration.Told.empty()) {
                EXPECT_EQ(held(), before);
            } else {
                EXPECT_NE(held(), before);
                EXPECT_NE(run.Child.Out.find(configuration.Told), std::string::npos)
                    << run.Child.Out;
            }
            std::vector<std::string> refusal;
            if (!configuration.Script.empty()) {
                refusal = {configuration.Script, "Nothing was written."};
            } else if (configuration.Refused) {
                refusal = configuration.Names;
                refusal.insert(refusal.end(), {"to class 'Test::Job'", "Nothing was written."});
                if (configuration.NamesOther)
                    refusal.push_back("core 2 ('");
            }
            ExpectSharedRowsRefusedOrNot(run, in, refusal, Dir.File("out.db3"));
        }
    }
}

// The session's search path decides which table a mapped name that names no schema leads to. A
// script that changes it (SET, SET SESSION, SET LOCAL, set_config), or the role that its
// "$user" names (SET ROLE, SET SESSION AUTHORIZATION, the path's text unchanged), makes the name
// lead to one table before the scripts and to another after them, so that a new database and
// one a copy wrote would be judged apart; a script that changes what the store's later sessions
// get (ALTER ROLE or ALTER DATABASE ... SET, in this database or in every one) leaves its own
// session as it was and moves theirs. Such a core is refused on every run, copy in, rerun and
// copy out, with one line naming what changed, before anything is written. A search path the
// core's options name, a script setting the one the session has, or one setting and resetting
// it (or the role, or what new sessions get), passes, and the objects go where the name leads on
// every run.
TEST_F(RelPostgresTablesCheck, AScriptThatChangesTheSearchPathIsRefusedOnEveryRun) {
    const std::string columns = "(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, "
                                "id uuid, name text); ";
    const std::string tables = "CREATE SCHEMA IF NOT EXISTS s2; CREATE TABLE IF NOT EXISTS s2.s" +
                               columns + "CREATE TABLE IF NOT EXISTS public.s" + columns;
    const std::string onS2 = "<parameter name=\"options\">-csearch_path=s2</parameter>";
    // A role whose "$user" schema holds the mapped name.
    const std::string moved = CreatePasswordRole("moved", "unused");
    // The core's role where a script sets what its new sessions get in every database: one of
    // the test's own, so that nothing outside its database would be changed.
    const std::string runner = CreatePasswordRole("runner", "run");
    int made = 0;
    Psql("ALTER ROLE " + moved + " SUPERUSER; ALTER ROLE " + runner + " SUPERUSER", &made);
    ASSERT_EQ(made, 0);
    const std::string superuser = User();
    const std::string inDatabase = " IN DATABASE " + Database() + " SET ";
    const std::string newSessions = "settings new sessions get";
    const std::string movedTables = tables + "CREATE SCHEMA IF NOT EXISTS " + moved +
                                    "; CREATE TABLE IF NOT EXISTS " + moved + ".s" + columns;
    const struct {
        const char* Name;
        std::string Script;
        std::string Options;
        // The table the objects go to; none where the core is refused.
        std::string Table;
        // What the refusing line says the script changes.
        std::string Changed = "the session's search path";
        // The core's role: the test server's superuser where empty.
        std::string Role = std::string();
    } cases[] = {
        {"SET", tables + "SET search_path TO s2;", "", ""},
        {"SET SESSION", tables + "SET SESSION search_path = s2, public;", "", ""},
        {"SET LOCAL", tables + "SET LOCAL search_path TO s2;", "", ""},
        {"set_config", tables + "SELECT set_config('search_path', 's2', false);", "", ""},
        {"SET away from the options' path", tables + "SET search_path TO public;", onS2, ""},
        {"SET ROLE", movedTables + "SET ROLE " + moved + ";", "", "", "the session's role"},
        {"SET SESSION AUTHORIZATION", movedTables + "SET SESSION AUTHORIZATION " + moved + ";",
         "", "", "the session's role"},
        {"ALTER ROLE IN DATABASE SET search_path",
         tables + "ALTER ROLE " + superuser + inDatabase + "search_path = s2;", "", "",
         newSessions},
        {"ALTER ROLE IN DATABASE SET role",
         movedTables + "ALTER ROLE " + superuser + inDatabase + "role = " + moved + ";", "", "",
         newSessions},
        {"ALTER ROLE ALL IN DATABASE SET search_path",
         tables + "ALTER ROLE ALL" + inDatabase + "search_path = s2;", "", "", newSessions},
        {"ALTER DATABASE SET search_path",
         tables + "ALTER DATABASE " + Database() + " SET search_path = s2;", "", "",
         newSessions},
        {"ALTER ROLE SET search_path in every database",
         tables + "ALTER ROLE " + runner + " SET search_path = s2;", "", "", newSessions,
         runner},
        {"ALTER DATABASE SET then RESET",
         tables + "ALTER DATABASE " + Database() + " SET search_path = s2; ALTER DATABASE " +
             Database() + " RESET search_path;",
         "", "public.s"},
        {"the options' path", tables, onS2, "s2.s"},
        {"SET to the path the session has", tables + "SET search_path TO s2;", onS2, "s2.s"},
        {"SET then RESET", tables + "SET search_path TO s2; RESET search_path;", "", "public.s"},
        {"SET ROLE then RESET ROLE", movedTables + "SET ROLE " + moved + "; RESET ROLE;", "",
         "public.s"},
    };
    // The objects of each table (0 for a table the database lacks).
    const auto objects = [&](const std::string& table) {
        return Psql("SELECT CASE WHEN to_regclass('" + table + "') IS NULL THEN 0 ELSE (xpath("
                    "'/row/c/text()', query_to_xml('SELECT count(*) AS c FROM " + table +
                    "', false, true, '')))[1]::text::int END");
    };
    Kit({"generate", Sqlite("src.db3"), "20", "3"});
    for (const auto& shape : cases) {
        SCOPED_TRACE(shape.Name);
        int status = 0;
        Psql("ALTER ROLE " + superuser + " IN DATABASE " + Database() + " RESET ALL; ALTER ROLE "
             "ALL IN DATABASE " + Database() + " RESET ALL; ALTER DATABASE " + Database() +
             " RESET ALL; ALTER ROLE " + runner + " RESET ALL; DROP SCHEMA IF EXISTS public, "
             "s2, " + moved + " CASCADE; CREATE SCHEMA public;",
             &status);
        ASSERT_EQ(status, 0);
        ::unlink(Dir.File("t.db3").c_str());
        ::unlink(Dir.File("out.db3").c_str());
        Dir.Write("s.sql", shape.Script);
        const std::string core = shape.Role.empty() ? Core() : RoleCore(shape.Role, "run");
        Dir.Write("one.config",
                  HostsConfiguration("  <core " + core + shape.Options +
                                     "<parameter name=\"path_to_script\">s.sql</parameter>\n"
                                     "    <schema table_name=\"s\"><por is=\"Test::Host\" "
                                     "primary_key=\".ID\"/><column path=\".ID\" type=\"Guid\" "
                                     "name=\"id\"/><column path=\".Name\" type=\"String\" "
                                     "name=\"name\"/></schema>\n    <class_id object_id_path="
                                     "\".ID\">Test::Host</class_id>\n  </core>\n"));
        const std::string stores = "config://" + Dir.File("one.config");
        for (const char* step : {"copy in", "rerun", "copy out"}) {
            SCOPED_TRACE(step);
            const bool in = std::string(step) != "copy out";
            // A copy out reads the default core too: one the refused copies in did not make
            // is the source's.
            if (!in && ::access(Dir.File("t.db3").c_str(), F_OK) != 0) {
                std::filesystem::copy_file(Dir.File("src.db3"), Dir.File("t.db3"));
            }
            const ToolRun run =
                Copy(in ? std::vector<std::string>{Sqlite("src.db3"), stores}
                        : std::vector<std::string>{stores, Sqlite("out.db3")});
            if (!shape.Table.empty()) {
                // The generated hosts hold properties the table does not map: a copy in names
                // them and ends 3.
                EXPECT_EQ(run.Child.ExitCode, in ? 3 : 0) << run.Child.Out;
                EXPECT_EQ(run.Child.Out.find("search path"), std::string::npos) << run.Child.Out;
                EXPECT_NE(objects(shape.Table), "0\n");
                EXPECT_EQ(objects(shape.Table == "s2.s" ? "public.s" : "s2.s"), "0\n");
                EXPECT_EQ(objects(moved + ".s"), "0\n");
                continue;
            }
            EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out;
            EXPECT_EQ(ErrorLineCount(run.Child.Out), 1u) << run.Child.Out;
            EXPECT_NE(run.Child.Out.find("s.sql' changes " + shape.Changed), std::string::npos)
                << run.Child.Out;
            EXPECT_NE(run.Child.Out.find("Nothing was written."), std::string::npos)
                << run.Child.Out;
            EXPECT_EQ(objects("public.s"), "0\n");
            EXPECT_EQ(objects("s2.s"), "0\n");
            EXPECT_EQ(objects(moved + ".s"), "0\n");
            EXPECT_NE(::access(Dir.File("out.db3").c_str(), F_OK), 0);
        }
    }
}

// Row-level security on a mapped table hides the rows its policies do not pass from a role that
// does not bypass it (neither a superuser nor one with BYPASSRLS; the table's owner only where
// the table forces it): a copy out would end without them and a copy in could not write them.
// Such a core is refused, copy in and copy out, with one line naming the core and the table,
// before anything is written, as its scripts leave the database (one that turns it on is
// caught too). A role that bypasses it passes, and the copy goes through the table. A mapped
// view reads its tables with its owner's rights (the reader's where it is security_invoker), at
// each level of views over views: one reading a table whose security hides rows from that role
// is refused the same way, with a line naming the table, and one whose owner bypasses it passes.
TEST_F(RelPostgresTablesCheck, ATableWhoseRowsRowLevelSecurityHidesFromTheRoleIsRefused) {
    const std::string role = CreatePasswordRole("reader", "read");
    const std::string table = "CREATE TABLE IF NOT EXISTS s(_oid_ uuid, _raw_data_ bytea, "
                              "_stamp_ bigint, _source_ text, id uuid, name text); ";
    // The table under row-level security whose one policy passes no row.
    const std::string secured = table + "ALTER TABLE s ENABLE ROW LEVEL SECURITY; CREATE POLICY "
                                        "none ON s USING (false); ";
    const std::string granted = "GRANT ALL ON s TO " + role + "; ";
    const std::string owned = "ALTER TABLE s OWNER TO " + role + "; ";
    // Table b under the same security, another role's, which the role may read.
    const std::string base = "CREATE TABLE b(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, "
                             "_source_ text, id uuid, name text); ALTER TABLE b ENABLE ROW LEVEL "
                             "SECURITY; CREATE POLICY none ON b USING (false); GRANT ALL ON b TO " +
                             role + "; ";
    const std::string readsBase = "table 's' reads the rows of table 'public.b' with the rights "
                                  "of role '" + role + "', and row-level security on it hides "
                                  "rows from that role";
    const struct {
        const char* Name;
        std::string Before;  // run beforehand by the server's superuser
        std::string Script;
        bool Refused;
        bool Superuser = false;  // the core logs in as the superuser, else as the role
        std::string Line = "";   // what the line says of the table, where it is not s itself
    } cases[] = {
        {"another role's table", secured + granted, table, true},
        {"the role's own table, forced", secured + owned + "ALTER TABLE s FORCE ROW LEVEL "
                                                           "SECURITY;",
         table, true},
        {"a script that turns it on for its own table", "",
         table + "ALTER TABLE s ENABLE ROW LEVEL SECURITY; ALTER TABLE s FORCE ROW LEVEL "
                 "SECURITY;",
         true},
        {"the role's own table, not forced", secured + owned, table, false},
        {"a role with BYPASSRLS", secured + granted + "ALTER ROLE " + role + " BYPASSRLS;", table,
         false},
        {"a superuser, forced", secured + "ALTER TABLE s FORCE ROW LEVEL SECURITY;", table, false,
         true},
        {"without row-level security", table + granted, table, false},
        {"the role's view over another role's table",
         base + "CREATE VIEW s AS SELECT * FROM b; ALTER VIEW s OWNER TO " + role + ";", table,
         true, false, readsBase},
        {"a view with the reader's rights over another role's table",
         base + "CREATE VIEW s WITH (security_invoker = true) AS SELECT * FROM b; " + granted,
         table, true, false, readsBase},
        {"a superuser's view over the role's view over another role's table",
         base + "CREATE VIEW w AS SELECT * FROM b; ALTER VIEW w OWNER TO " + role +
             "; CREATE VIEW s AS SELECT * FROM w; " + granted,
         table, true, false, readsBase},
        {"a superuser's view over another role's table",
         base + "CREATE VIEW s AS SELECT * FROM b; " + granted, table, false},
    };
    // The rows of the table, as the superuser reads them (0 where the database lacks it).
    const auto rows = [&] {
        return Psql("SELECT CASE WHEN to_regclass('s') IS NULL THEN 0 ELSE (xpath('/row/c/text()', "
                    "query_to_xml('SELECT count(*) AS c FROM s', false, true, '')))[1]::text::int "
                    "END");
    };
    Kit({"generate", Sqlite("src.db3"), "20", "3"});
    for (const auto& shape : cases) {
        SCOPED_TRACE(shape.Name);
        int status = 0;
        Psql("ALTER ROLE " + role + " NOBYPASSRLS; DROP SCHEMA IF EXISTS public CASCADE; CREATE "
             "SCHEMA public; GRANT ALL ON SCHEMA public TO " + role + "; " + shape.Before,
             &status);
        ASSERT_EQ(status, 0);
        ::unlink(Dir.File("t.db3").c_str());
        ::unlink(Dir.File("out.db3").c_str());
        Dir.Write("s.sql", shape.Script);
        Dir.Write("one.config",
                  HostsConfiguration(
                      "  <core " + (shape.Superuser ? Core() : RoleCore(role, "read")) +
                      "<parameter name=\"path_to_script\">s.sql</parameter>\n"
                      "    <schema table_name=\"s\"><por is=\"Test::Host\" primary_key=\".ID\"/>"
                      "<column path=\".ID\" type=\"Guid\" name=\"id\"/><column path=\".Name\" "
                      "type=\"String\" name=\"name\"/></schema>\n    <class_id object_id_path="
                      "\".ID\">Test::Host</class_id>\n  </core>\n"));
        const std::string stores = "config://" + Dir.File("one.config");
        for (const bool in : {true, false}) {
            SCOPED_TRACE(in ? "copy in" : "copy out");
            // A copy out reads the default core too: one a refused copy in did not make is the
            // source's.
            if (!in && ::access(Dir.File("t.db3").c_str(), F_OK) != 0)
                std::filesystem::copy_file(Dir.File("src.db3"), Dir.File("t.db3"));
            const ToolRun run =
                Copy(in ? std::vector<std::string>{Sqlite("src.db3"), stores}
                        : std::vector<std::string>{stores, Sqlite("out.db3")});
            if (!shape.Refused) {
                // The generated hosts hold properties the table does not map: a copy in names
                // them and ends 3.
                EXPECT_EQ(run.Child.ExitCode, in ? 3 : 0) << run.Child.Out;
                EXPECT_EQ(run.Child.Out.find("row-level security"), std::string::npos)
                    << run.Child.Out;
                EXPECT_NE(rows(), "0\n");
                continue;
            }
            EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out;
            EXPECT_EQ(ErrorLineCount(run.Child.Out), 1u) << run.Child.Out;
            EXPECT_NE(run.Child.Out.find("Relational core '" + Database() + "': " +
                                         (shape.Line.empty()
                                              ? "table 's' is under row-level security, which "
                                                "hides rows from role '" + role + "'"
                                              : shape.Line)),
                      std::string::npos)
                << run.Child.Out;
            EXPECT_NE(run.Child.Out.find("Nothing was written."), std::string::npos)
                << run.Child.Out;
            EXPECT_EQ(rows(), "0\n");
            EXPECT_NE(::access(Dir.File("out.db3").c_str(), F_OK), 0);
        }
    }
}

// The script runs on every opening: one that drops a mapped table that exists and makes it anew
// would lose what the table kept, while one that makes it only where it is missing keeps it.
// The same holds of the script of another core of the database, run on the table core 2 maps
// (dropped and made anew, moved away, a column dropped and added): it is refused with one line
// naming the script and the table, while one making the table where it is missing passes.
TEST_F(RelPostgresTablesCheck, AScriptThatDropsAnExistingMappedTableIsRefused) {
    const std::string table = "CREATE TABLE IF NOT EXISTS s(_oid_ uuid, _raw_data_ bytea, _stamp_ "
                              "bigint, _source_ text, id uuid, name text, size double precision);";
    int status = 0;
    Psql(table, &status);
    ASSERT_EQ(status, 0);
    RunShapes(Dir, Core(),
              {
                  {"drops and makes its table", "DROP TABLE IF EXISTS s; " + table,
                   StoreUse::Source, "s.sql' drops table 's'"},
                  {"makes its table where it is missing", table, StoreUse::Target, ""},
              },
              [] {});
    const std::string jobs = "CREATE TABLE IF NOT EXISTS j(_oid_ uuid, _raw_data_ bytea, _stamp_ "
                             "bigint, _source_ text, id uuid, name text); ";
    const auto core = [&](const std::string& name, const std::string& type,
                          const std::string& script) {
        return "  <core " + Core() + "<parameter name=\"path_to_script\">" + script +
               "</parameter>\n"
               "    <schema table_name=\"" + name + "\"><por is=\"" + type +
               "\" primary_key=\".ID\"/><column path=\".ID\" type=\"Guid\" name=\"id\"/>"
               "<column path=\".Name\" type=\"String\" name=\"name\"/></schema>\n"
               "    <class_id object_id_path=\".ID\">" + type + "</class_id>\n  </core>\n";
    };
    // Core 2's table, as its mapping names its columns.
    const std::string hosts = "CREATE TABLE IF NOT EXISTS s(_oid_ uuid, _raw_data_ bytea, "
                              "_stamp_ bigint, _source_ text, id uuid, name text);";
    Psql("DROP TABLE s; " + hosts, &status);
    ASSERT_EQ(status, 0);
    Dir.Write("s0.sql", hosts);
    Dir.Write("two.config", HostsConfiguration(core("s", "Test::Host", "s0.sql") +
                                               core("j", "Test::Job", "j.sql")));
    const struct {
        const char* Name;
        std::string Script;  // core 3's
        std::string Refusal;  // empty for none
    } shapes[] = {
        {"drops and makes the other core's table", jobs + "DROP TABLE IF EXISTS s; " + hosts,
         "j.sql' drops table 's'"},
        {"moves the other core's table away",
         jobs + "DROP TABLE IF EXISTS s_old; ALTER TABLE s RENAME TO s_old; " + hosts,
         "j.sql' changes what table 's' holds"},
        {"drops and adds a column of the other core's table",
         jobs + "ALTER TABLE s DROP COLUMN name; ALTER TABLE s ADD COLUMN name text;",
         "j.sql' changes what table 's' holds"},
        {"makes the other core's table where it is missing", jobs + hosts, ""},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.Name);
        Dir.Write("j.sql", shape.Script);
        for (const StoreUse use : {StoreUse::Source, StoreUse::Target}) {
            const std::string line = Common::ToUtf8(Dml::Migration::CheckRelationalColumns(
                Dml::ConnectionStringValue(
                    Common::FromUtf8("config://" + Dir.File("two.config"))),
                use));
            if (shape.Refusal.empty()) {
                EXPECT_EQ(line, "");
                continue;
            }
            EXPECT_NE(line.find(shape.Refusal), std::string::npos) << line;
            EXPECT_NE(line.find("Nothing was written."), std::string::npos) << line;
        }
    }
}

}  // namespace

namespace {

// Another program writes into the mapped table while a script of the dry run waits (for a lock
// the test holds): the dry run holds the table against other sessions' writes, so the write
// waits for it and is not taken for the script's doing; both end.
TEST_F(RelPostgresTablesCheck, AnotherSessionsCommitDuringTheDryRunIsNotTheScripts) {
    const std::string table = "CREATE TABLE IF NOT EXISTS s(_oid_ uuid, _raw_data_ bytea, _stamp_ "
                              "bigint, _source_ text, id uuid, name text, size double precision);";
    int status = 0;
    Psql(table + " CREATE TABLE gate(a int);", &status);
    ASSERT_EQ(status, 0);
    PGconn* holder = PQconnectdb(ConnectionString().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    PQclear(PQexec(holder, "BEGIN; LOCK TABLE gate IN ACCESS EXCLUSIVE MODE"));
    const std::string stores =
        Configure(Dir, Core(), table + " LOCK TABLE gate IN ACCESS SHARE MODE;");
    std::future<std::string> judged = std::async(std::launch::async, [&] {
        return Common::ToUtf8(Dml::Migration::CheckRelationalColumns(
            Dml::ConnectionStringValue(Common::FromUtf8(stores)), StoreUse::Target));
    });
    while (Psql("SELECT count(*) FROM pg_locks WHERE relation = 'gate'::regclass AND NOT "
                "granted") != "1\n")
        ASSERT_EQ(judged.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << judged.get();
    // Another session's write into the mapped table waits for the check to end.
    PGconn* writer = PQconnectdb(ConnectionString().c_str());
    ASSERT_EQ(PQstatus(writer), CONNECTION_OK) << PQerrorMessage(writer);
    ASSERT_EQ(PQsendQuery(writer, "INSERT INTO s(_oid_, _stamp_, id, name) VALUES "
                                  "(gen_random_uuid(), 1, gen_random_uuid(), 'other')"),
              1);
    while (Psql("SELECT count(*) FROM pg_locks WHERE relation = 's'::regclass AND NOT "
                "granted") != "1\n")
        ASSERT_EQ(judged.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << judged.get();
    PQclear(PQexec(holder, "COMMIT"));
    PQfinish(holder);
    EXPECT_EQ(judged.get(), "");
    PGresult* inserted = PQgetResult(writer);
    EXPECT_EQ(PQresultStatus(inserted), PGRES_COMMAND_OK) << PQerrorMessage(writer);
    PQclear(inserted);
    PQfinish(writer);
}

}  // namespace

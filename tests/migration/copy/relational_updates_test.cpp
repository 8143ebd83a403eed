// A rerun that changes objects a relational core already holds, in both relational kinds: each
// updated row is read back inside its transaction like a created one. A changed value and a
// removed property come back as the source holds them and a rerun of such updates ends 0; a
// table whose trigger rewrites a value on update has that object named with what came back, its
// update rolled back, and the rerun ends 3. A row another program wrote without a stamp is
// kept by a copy in and named by a copy out, in one line that says why.
//
// And the end state of a copy into user tables of many shapes, in one run per kind: every table
// reads back as the source holds it or its class is named (status 3); a table a trigger empties
// or a row another session deletes is never left silently, nor an object of the tuple store (the
// default core) that a relational core's trigger deletes through another session. A rerun reads
// back the objects it found equal and left as stored as well: one that another session deletes
// during the rerun is named (status 3), and a rerun that changes nothing ends 0. An object
// whose row another program changed between the runs so that it no longer holds what the copy
// writes (its stamp cleared, its source set, a mapped column beside an object kept whole
// rewritten) is written again: the rerun ends 0 with the row as the copy writes it.
#include "db/postgresql/connection.h"
#include "dml/api/object_consumers.h"
#include "dml/relational/relational_store.h"
#include "dml/store/tuple_ledger.h"
#include "migration/copy/copy_tool_runner.h"
#include "migration/testkit/testkit_objects.h"
#include "support/postgres.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace RelationalUpdatesTest {

using MigrationTest::CopyToolRunner;
using MigrationTest::ToolRun;

// One source object: its class, the seed of its key, and its name and size (none when negative).
struct Version {
    const char* Class;
    uint64_t Seed;
    const char16_t* Name;
    double Size;
};

// The first run writes these; the rerun changes each: a value, a removed property, and a value
// the "rewritten" table's trigger rewrites on update; the third run changes them again, the
// rewritten one to the value the trigger makes.
// An object of a class no relational core maps goes to the default core (the tuple store)
// and changes alike.
const Version First[] = {{"Test::Plain", 1, u"box", 1.5},
                         {"Test::Plain", 2, u"bag", 2.5},
                         {"Test::Rewritten", 3, u"cup", 3.5},
                         {"Test::Loose", 4, u"jar", 4.5}};
const Version Second[] = {{"Test::Plain", 1, u"crate", 1.5},
                          {"Test::Plain", 2, u"bag", -1},
                          {"Test::Rewritten", 3, u"mug", 3.5},
                          {"Test::Loose", 4, u"pot", -1}};
const Version Third[] = {{"Test::Plain", 1, u"chest", 1.5},
                         {"Test::Plain", 2, u"bag", 2.5},
                         {"Test::Rewritten", 3, u"CUP", 3.5},
                         {"Test::Loose", 4, u"pot", 4.5}};

Por::Unit ObjectOf(const Version& version) {
    std::mt19937_64 random(version.Seed);
    Por::Unit object;
    object.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>(version.Class).get());
    object.Child("ID").ApplyConstraint(std::make_unique<Por::Detail::PKMaker<Common::Guid>>(
                                           TestKit::TestKitGuid(random), version.Class)
                                           .get());
    Por::Construction::UnitFactory& factory = *object.GetFactory();
    object.Child("Name").Assign(Por::Unit(factory.CreateString(version.Name)));
    if (version.Size >= 0)
        object.Child("Size").Assign(Por::Unit(factory.CreateDouble(version.Size)));
    return object;
}

// One relational kind: its core element's attributes and parameters, and its tables' script
// (the store's own columns included).
struct UpdateKind {
    std::string Core;
    std::string Parameters;
    std::string Script;
};

class RelationalUpdatesRun : protected CopyToolRunner {
protected:
    std::string Configure(const UpdateKind& kind) {
        Dir.Write("tables.sql", kind.Script);
        std::string schemas;
        for (const char* table : {"plain", "rewritten"}) {
            const std::string name = table == std::string("plain") ? "Plain" : "Rewritten";
            schemas += "    <schema table_name=\"" + std::string(table) + "\">\n"
                       "      <por is=\"Test::" + name + "\" primary_key=\".ID\"/>\n"
                       "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n"
                       "      <column path=\".Name\" type=\"String\" name=\"name\"/>\n"
                       "      <column path=\".Size\" type=\"Double\" name=\"size\"/>\n"
                       "    </schema>\n"
                       "    <class_id object_id_path=\".ID\">Test::" + name + "</class_id>\n";
        }
        Dir.Write("rel.config",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
                  "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
                  "  <core " + kind.Core + ">\n" + kind.Parameters +
                  "    <parameter name=\"path_to_script\">tables.sql</parameter>\n" + schemas +
                  "  </core>\n</dml>\n");
        return "config://" + Dir.File("rel.config");
    }

    void Write(const Version (&versions)[4], bool update) {
        TestKit::TestKitStore store(Sqlite("src.db3"));
        const auto transaction = store.Begin();
        for (const Version& version : versions) {
            const Por::Unit object = ObjectOf(version);
            if (!update) {
                TestKit::TestKitStore::Check(transaction->CreateObject(object, nullptr));
                continue;
            }
            Dml::SingleObjectConsumer consumer;
            TestKit::TestKitStore::Check(transaction->ReadObject(object.Child("ID"), consumer));
            const Por::ConstUnit stored = consumer.GetObject();
            TestKit::TestKitStore::Check(
                transaction->UpdateObject(object.Child("ID"), stored.MakeDiff(object), nullptr));
        }
        TestKit::TestKitStore::Check(transaction->Commit());
    }

    // Runs the first copy and the rerun; rows answers the rows of each table as the database
    // holds them, "name|size" by name.
    void RunUpdates(const UpdateKind& kind, const std::function<std::string()>& rows) {
        const std::string stores = Configure(kind);
        Write(First, false);
        // What the tuple store keeps is read back too: its objects, created and updated, are
        // never named.
        const auto namesLoose = [](const ToolRun& run) {
            return run.Child.Out.find("Test::Loose") != std::string::npos;
        };
        const ToolRun first = Copy({Sqlite("src.db3"), stores});
        ASSERT_EQ(first.Child.ExitCode, 0) << first.Child.Out;
        EXPECT_FALSE(namesLoose(first)) << first.Child.Out;
        EXPECT_EQ(rows(), "plain: bag|2.5 box|1.5 rewritten: cup|3.5 ");
        Write(Second, true);
        const ToolRun rerun = Copy({Sqlite("src.db3"), stores});
        EXPECT_EQ(rerun.Child.ExitCode, 3) << rerun.Child.Out;
        EXPECT_NE(rerun.Child.Out.find(
                      "table 'rewritten' of class 'Test::Rewritten' did not keep property '.Name'"),
                  std::string::npos)
            << rerun.Child.Out;
        EXPECT_NE(rerun.Child.Out.find("came back as string 'MUG', written as string 'mug'"),
                  std::string::npos)
            << rerun.Child.Out;
        EXPECT_FALSE(namesLoose(rerun)) << rerun.Child.Out;
        // The changed value and the removed property are kept; the rewritten object's update
        // was rolled back.
        EXPECT_EQ(rows(), "plain: bag| crate|1.5 rewritten: cup|3.5 ");
        // Plain updates alone, the rewritten object's value as the table keeps it: exit 0.
        Write(Third, true);
        const ToolRun third = Copy({Sqlite("src.db3"), stores});
        EXPECT_EQ(third.Child.ExitCode, 0) << third.Child.Out;
        EXPECT_FALSE(namesLoose(third)) << third.Child.Out;
        EXPECT_EQ(rows(), "plain: bag|2.5 chest|1.5 rewritten: CUP|3.5 ");
    }

    // Rows another program wrote into a mapped table without a stamp of the store's (none, a
    // negative one, the largest bigint, or, where the column takes it, one that is no whole
    // number): a copy into the core keeps them and ends 0; a copy out gives back every other
    // object and names each such row in one line that says why, with no query or error chain on
    // the console, and ends 3. run runs SQL in the relational database.
    void RunStamplessRows(const UpdateKind& kind,
                          const std::function<void(const std::string&)>& run,
                          bool untypedStamps = false) {
        const std::string stores = Configure(kind);
        Write(First, false);
        ASSERT_EQ(Copy({Sqlite("src.db3"), stores}).Child.ExitCode, 0);
        const struct {
            const char* Name;
            const char* Stamp;
        } rows[] = {{"no stamp", "NULL"},
                    {"a negative stamp", "-5"},
                    {"the largest stamp", "9223372036854775807"},
                    {"a text stamp", "'abc'"}};
        const size_t written = untypedStamps ? std::size(rows) : 3;
        for (size_t row = 0; row < written; ++row) {
            const std::string key = "'00000000-0000-0000-0000-00000000000" +
                                    std::to_string(row + 1) + "'";
            run("INSERT INTO plain(_oid_, _stamp_, id, name) VALUES (" + key + ", " +
                rows[row].Stamp + ", " + key + ", '" + rows[row].Name + "')");
        }
        const ToolRun in = Copy({Sqlite("src.db3"), stores});
        EXPECT_EQ(in.Child.ExitCode, 0) << in.Child.Out;
        const ToolRun out = Copy({stores, Sqlite("back.db3")});
        EXPECT_EQ(out.Child.ExitCode, 3) << out.Child.Out;
        std::vector<std::string> errors;
        std::istringstream lines(out.Child.Out);
        for (std::string line; std::getline(lines, line);)
            if (line.find("ERROR") != std::string::npos)
                errors.push_back(line);
        EXPECT_EQ(errors.size(), written) << out.Child.Out;
        for (size_t row = 0; row < errors.size(); ++row) {
            EXPECT_NE(errors[row].find("ERROR: Object " + std::to_string(row + 1) +
                                       " of the objects of 'Test::Plain' without a usable "
                                       "'DmlTimeStamp' cannot be read; it was not copied. "
                                       "Relational protocol: rows of table 'plain' whose stamp "
                                       "('_stamp_') is empty, negative, not a whole number "
                                       "or above 2^62 are not read."),
                      std::string::npos)
                << errors[row];
        }
        for (const char* internal : {"GreaterEqual", "Root (", "file: ", "function: "}) {
            EXPECT_EQ(out.Child.Out.find(internal), std::string::npos) << out.Child.Out;
        }
        for (const char* type : {"Test::Plain", "Test::Rewritten", "Test::Loose"}) {
            EXPECT_EQ(Kit({"count", Sqlite("back.db3"), type}),
                      Kit({"count", Sqlite("src.db3"), type}))
                << type;
        }
    }
};

// The rows of both tables, as the query's lines give them ("name|size").
std::string TableRows(const std::function<std::string(const std::string&)>& query) {
    std::string text;
    for (const char* table : {"plain", "rewritten"}) {
        text += std::string(table) + ": ";
        std::istringstream lines(query("SELECT name, size FROM " + std::string(table) +
                                       " ORDER BY name"));
        for (std::string line; std::getline(lines, line);)
            text += line + " ";
    }
    return text;
}

class RelSqliteUpdatesTest : public ::testing::Test, protected RelationalUpdatesRun {};

TEST_F(RelSqliteUpdatesTest, AnUpdatedRowReadsBackOrIsNamed) {
    const std::string columns =
        "(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT, "
        "size REAL);\n";
    RunUpdates({"db_name=\"cms.db\" protocol=\"rel-sqlite\"", "",
         "CREATE TABLE IF NOT EXISTS plain" + columns + "CREATE TABLE IF NOT EXISTS rewritten" +
             columns +
             "CREATE TRIGGER IF NOT EXISTS rewrite AFTER UPDATE ON rewritten BEGIN UPDATE "
             "rewritten SET name = upper(name) WHERE rowid = new.rowid; END;\n"},
               [&] {
                   return TableRows([&](const std::string& sql) {
                       std::string out;
                       sqlite3* database = nullptr;
                       EXPECT_EQ(sqlite3_open_v2(Dir.File("cms.db").c_str(), &database,
                                                 SQLITE_OPEN_READONLY, nullptr),
                                 SQLITE_OK);
                       sqlite3_exec(
                           database, sql.c_str(),
                           [](void* text, int, char** values, char**) {
                               *static_cast<std::string*>(text) += std::string(values[0]) + "|" +
                                                                   (values[1] ? values[1] : "") +
                                                                   "\n";
                               return 0;
                           },
                           &out, nullptr);
                       sqlite3_close(database);
                       return out;
                   });
               });
}

TEST_F(RelSqliteUpdatesTest, ARowWithoutAStampIsNamedOnTheWayOut) {
    RunStamplessRows({"db_name=\"cms.db\" protocol=\"rel-sqlite\"", "",
                      "CREATE TABLE IF NOT EXISTS plain(_oid_ TEXT, _raw_data_ BLOB, _stamp_ "
                      "INTEGER, _source_ TEXT, id TEXT, name TEXT, size REAL); CREATE TABLE IF "
                      "NOT EXISTS rewritten(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, "
                      "_source_ TEXT, id TEXT, name TEXT, size REAL);\n"},
                     [&](const std::string& sql) {
                         sqlite3* database = nullptr;
                         ASSERT_EQ(sqlite3_open(Dir.File("cms.db").c_str(), &database),
                                   SQLITE_OK);
                         const int rc = sqlite3_exec(database, sql.c_str(), nullptr, nullptr,
                                                     nullptr);
                         sqlite3_close(database);
                         ASSERT_EQ(rc, SQLITE_OK) << sql;
                     },
                     true);
}

class RelPostgresUpdatesTest : public TestSupport::PostgresTest,
                               protected RelationalUpdatesRun {};

TEST_F(RelPostgresUpdatesTest, AnUpdatedRowReadsBackOrIsNamed) {
    const std::string& libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    const std::string columns =
        "(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, id uuid, name text, "
        "size double precision);\n";
    RunUpdates({"db_path=\"\" db_name=\"" + Database() + "\" protocol=\"rel-postgres\"",
         "    <parameter name=\"host\">" + Host() + "</parameter>\n"
         "    <parameter name=\"port\">" + Port() + "</parameter>\n"
         "    <parameter name=\"user\">" + libpq.substr(user, libpq.find(' ', user) - user) +
             "</parameter>\n",
         "CREATE TABLE IF NOT EXISTS plain" + columns + "CREATE TABLE IF NOT EXISTS rewritten" +
             columns +
             "CREATE OR REPLACE FUNCTION rewrite() RETURNS trigger AS $$ BEGIN NEW.name := "
             "upper(NEW.name); RETURN NEW; END $$ LANGUAGE plpgsql;\n"
             "CREATE OR REPLACE TRIGGER rewrite BEFORE UPDATE ON rewritten FOR EACH ROW EXECUTE "
             "FUNCTION rewrite();\n"},
               [&] { return TableRows([&](const std::string& sql) { return Psql(sql); }); });
}

TEST_F(RelPostgresUpdatesTest, ARowWithoutAStampIsNamedOnTheWayOut) {
    const std::string& libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    const std::string columns =
        "(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, id uuid, name text, "
        "size double precision);\n";
    RunStamplessRows(
        {"db_path=\"\" db_name=\"" + Database() + "\" protocol=\"rel-postgres\"",
         "    <parameter name=\"host\">" + Host() + "</parameter>\n"
         "    <parameter name=\"port\">" + Port() + "</parameter>\n"
         "    <parameter name=\"user\">" + libpq.substr(user, libpq.find(' ', user) - user) +
             "</parameter>\n",
         "CREATE TABLE IF NOT EXISTS plain" + columns + "CREATE TABLE IF NOT EXISTS rewritten" +
             columns},
        [&](const std::string& sql) {
            int status = 0;
            Psql(sql, &status);
            ASSERT_EQ(status, 0) << sql;
        });
}

// States of a test's targets as a run left them, kept aside so that each case starting from one
// gets it back by a copy instead of again by the run that made it (the same run each time): the
// SQLite files of the test's directory whose names begin with one of the given names (with their
// journals), copied into a folder of their own, and the test's PostgreSQL database where one is
// given, copied into a database of its own (CREATE DATABASE ... TEMPLATE) and made again under
// its own name, which the configurations and the scripts' connections hold. The kept databases
// are dropped with the object.
class KeptTargets {
public:
    KeptTargets(const TestSupport::TempDir& dir, std::vector<std::string> files)
        : Dir(dir), Files(std::move(files)) {}
    KeptTargets(const TestSupport::TempDir& dir, std::vector<std::string> files,
                const std::string& connection, std::string database)
        : Dir(dir), Files(std::move(files)), Admin(connection + " dbname=postgres"),
          Database(std::move(database)) {}
    KeptTargets(const KeptTargets&) = delete;
    KeptTargets& operator=(const KeptTargets&) = delete;
    ~KeptTargets() {
        for (const std::string& kept : Databases)
            Run("DROP DATABASE IF EXISTS " + kept + " WITH (FORCE)");
    }

    // Keeps the targets as they are now as the given state.
    void Keep(size_t state) {
        const std::filesystem::path folder = Folder(state);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        for (const std::filesystem::path& file : TargetFiles())
            std::filesystem::copy_file(file, folder / file.filename());
        if (Database.empty())
            return;
        const std::string kept = KeptDatabase(state);
        Run("DROP DATABASE IF EXISTS " + kept);
        Run("CREATE DATABASE " + kept + " TEMPLATE " + Database);
        if (std::find(Databases.begin(), Databases.end(), kept) == Databases.end())
            Databases.push_back(kept);
    }

    // Makes the targets the given state again.
    void Restore(size_t state) {
        for (const std::filesystem::path& file : TargetFiles())
            std::filesystem::remove(file);
        for (const auto& entry : std::filesystem::directory_iterator(Folder(state)))
            std::filesystem::copy_file(entry.path(),
                                       std::filesystem::path(Dir.Path()) /
                                           entry.path().filename());
        if (Database.empty())
            return;
        Run("DROP DATABASE " + Database + " WITH (FORCE)");
        Run("CREATE DATABASE " + Database + " TEMPLATE " + KeptDatabase(state));
    }

private:
    std::filesystem::path Folder(size_t state) const {
        return Dir.File("kept-" + std::to_string(state));
    }

    std::string KeptDatabase(size_t state) const {
        return Database + "_kept_" + std::to_string(state);
    }

    std::vector<std::filesystem::path> TargetFiles() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(Dir.Path())) {
            const std::string name = entry.path().filename().string();
            for (const std::string& file : Files)
                if (entry.is_regular_file() && name.compare(0, file.size(), file) == 0)
                    found.push_back(entry.path());
        }
        return found;
    }

    // Runs a statement on the server outside the test's database.
    void Run(const std::string& sql) const { TestSupport::RunStatement(Admin, sql); }

    const TestSupport::TempDir& Dir;
    const std::vector<std::string> Files;
    const std::string Admin;
    const std::string Database;
    std::vector<std::string> Databases;
};

// A copy out of a relational core whose table holds the object of one key in two rows, the
// second with another name: the copy names that key, as a copy in names a key it finds in two
// rows, and ends 3; every other object is copied. The second row has the first's stamp (the
// copy reads both in one read) or a later one than every other row (it comes in a read of its
// own, after a full batch), and the table keeps its objects in columns or whole. (A row kept
// whole whose stamp is not its raw data's cannot be read at all, and is named so.) The second
// row's "_oid_" is the first's (no unique index on "_oid_"), the same key spelled otherwise
// (which a unique index on the text lets in), or another one: the row gives the same key all
// the same, by its key column or its raw data.
struct TwoRowsCase {
    const char* Name;
    bool Whole;
    bool LaterStamp;
    // The second row's "_oid_", made of the first row's.
    const char* Oid = "_oid_";
    // Whether Oid needs a text "_oid_" column (PostgreSQL's uuid keeps one spelling).
    bool Text = false;
};

// The first row's "_oid_" in the other letter case.
constexpr const char* OtherCase =
    "CASE WHEN _oid_ = lower(_oid_) THEN upper(_oid_) ELSE lower(_oid_) END";
// Another "_oid_" than the key's.
constexpr const char* OtherOid = "'AAAAAAAA' || substr(_oid_, 9)";

const TwoRowsCase TwoRowsCases[] = {
    {"columns, one stamp", false, false},
    {"columns, a later stamp", false, true},
    {"kept whole, one stamp", true, false},
    {"columns, _oid_ in the other case", false, false, OtherCase, true},
    {"columns, _oid_ in braces", false, false, "'{' || _oid_ || '}'", true},
    {"columns, _oid_ with a trailing space", false, false, "_oid_ || ' '", true},
    {"kept whole, _oid_ in the other case", true, false, OtherCase, true},
    {"columns, another _oid_", false, false, OtherOid, true},
    {"columns, another _oid_, a later stamp", false, true, OtherOid, true},
    {"kept whole, another _oid_", true, false, OtherOid, true},
};

// More objects than the copy reads in one batch.
constexpr uint64_t TwoRowsObjects = 1001;

class TwoRowsCopyOutRun : protected CopyToolRunner {
protected:
    // The core over the table "plain" of the script (columns _oid_, _raw_data_, _stamp_,
    // _source_, id, name, size, in that order), its objects kept whole or not.
    std::string Configure(const UpdateKind& kind, bool whole) {
        Dir.Write("tables.sql", kind.Script);
        Dir.Write("rel.config",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
                  "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
                  "  <core " + kind.Core + ">\n" + kind.Parameters +
                  "    <parameter name=\"path_to_script\">tables.sql</parameter>\n"
                  "    <schema table_name=\"plain\">\n"
                  "      <por is=\"Test::Plain\" primary_key=\".ID\"/>\n"
                  "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n"
                  "      <column path=\".Name\" type=\"String\" name=\"name\"/>\n"
                  "      <column path=\".Size\" type=\"Double\" name=\"size\"/>\n"
                  "    </schema>\n"
                  "    <class_id object_id_path=\".ID\">Test::Plain</class_id>\n" +
                      (whole ? "    <blob_pattern table_name=\"plain\">\n"
                               "      <property name=\".Name\" value=\"\" "
                               "condition=\"not_equal\"/>\n"
                               "    </blob_pattern>\n"
                             : "") +
                      "  </core>\n</dml>\n");
        return "config://" + Dir.File("rel.config");
    }

    // The source: the object named "box" first, then the others.
    void WriteSource() {
        TestKit::TestKitStore store(Sqlite("src.db3"));
        const auto transaction = store.Begin();
        for (uint64_t seed = 1; seed <= TwoRowsObjects; ++seed) {
            const std::u16string name =
                seed == 1 ? u"box" : u"n" + Common::FromUtf8(std::to_string(seed));
            TestKit::TestKitStore::Check(transaction->CreateObject(
                ObjectOf({"Test::Plain", seed, name.c_str(), 1.5}), nullptr));
        }
        TestKit::TestKitStore::Check(transaction->Commit());
    }

    // Each case: a copy in (exit 0), a second row of the key of "box" named "other" (sql runs
    // a statement in the core's database; clear empties it), then a copy out. A case whose
    // second row needs a text "_oid_" runs over textScript: the kind's tables with one, and a
    // unique index on it. The copy in depends only on the tables and on whether the objects are
    // kept whole: it runs once for each such set-up, and the set-up's next cases start from the
    // targets it left (states keeps them).
    void RunTwoRows(const UpdateKind& kind, const std::string& textScript,
                    const std::function<void()>& clear,
                    const std::function<std::string(const std::string&)>& sql,
                    KeptTargets& states) {
        WriteSource();
        std::vector<size_t> copiedIn;
        for (const TwoRowsCase& one : TwoRowsCases) {
            SCOPED_TRACE(one.Name);
            ::unlink(Dir.File("back.db3").c_str());
            UpdateKind tables = kind;
            if (one.Text)
                tables.Script = textScript;
            const std::string stores = Configure(tables, one.Whole);
            const size_t setUp = (one.Text ? 2 : 0) + (one.Whole ? 1 : 0);
            if (std::find(copiedIn.begin(), copiedIn.end(), setUp) != copiedIn.end()) {
                states.Restore(setUp);
            } else {
                clear();
                ::unlink(Dir.File("t.db3").c_str());
                const ToolRun in = Copy({Sqlite("src.db3"), stores});
                ASSERT_EQ(in.Child.ExitCode, 0) << in.Child.Out;
                states.Keep(setUp);
                copiedIn.push_back(setUp);
            }
            sql("INSERT INTO plain SELECT " + std::string(one.Oid) + ", _raw_data_, " +
                (one.LaterStamp ? "(SELECT max(_stamp_) + 1 FROM plain)" : "_stamp_") +
                ", _source_, id, 'other', size FROM plain WHERE name = 'box'");
            std::string key = sql("SELECT id, name FROM plain WHERE name = 'box'");
            key = key.substr(0, key.find('|'));
            ASSERT_FALSE(key.empty());
            const ToolRun out = Copy({stores, Sqlite("back.db3")});
            EXPECT_EQ(out.Child.ExitCode, 3) << out.Child.Out;
            // One line names the key, its table and class.
            std::vector<std::string> named;
            std::istringstream lines(out.Child.Out);
            for (std::string line; std::getline(lines, line);)
                if (line.find("in more than one row") != std::string::npos)
                    named.push_back(line);
            ASSERT_EQ(named.size(), 1u) << out.Child.Out;
            EXPECT_NE(named[0].find("table 'plain' of class 'Test::Plain' holds the object of key "),
                      std::string::npos)
                << named[0];
            const auto lower = [](std::string text) {
                std::string kept;
                for (const char c : text)
                    if (std::isxdigit(static_cast<unsigned char>(c)))
                        kept += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return kept;
            };
            EXPECT_NE(lower(named[0]).find(lower(key)), std::string::npos)
                << key << ": " << named[0];
            // Every object is copied, the key's one among them.
            EXPECT_EQ(Kit({"count", Sqlite("back.db3"), "Test::Plain"}),
                      std::to_string(TwoRowsObjects) + "\n");
        }
    }
};

class RelSqliteTwoRowsTest : public ::testing::Test, protected TwoRowsCopyOutRun {};

TEST_F(RelSqliteTwoRowsTest, ACopyOutNamesAKeyHeldByTwoRows) {
    KeptTargets states(Dir, {"cms.db", "t.db3"});
    const std::string script =
        "CREATE TABLE IF NOT EXISTS plain(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, "
        "_source_ TEXT, id TEXT, name TEXT, size REAL);\n";
    RunTwoRows({"db_name=\"cms.db\" protocol=\"rel-sqlite\"", "", script},
               script + "CREATE UNIQUE INDEX IF NOT EXISTS plain_oid ON plain(_oid_);\n",
               [&] { ::unlink(Dir.File("cms.db").c_str()); },
               [&](const std::string& statement) {
                   std::string out;
                   sqlite3* database = nullptr;
                   EXPECT_EQ(sqlite3_open_v2(Dir.File("cms.db").c_str(), &database,
                                             SQLITE_OPEN_READWRITE, nullptr),
                             SQLITE_OK);
                   EXPECT_EQ(sqlite3_exec(
                                 database, statement.c_str(),
                                 [](void* text, int, char** values, char**) {
                                     *static_cast<std::string*>(text) +=
                                         std::string(values[0]) + "|" +
                                         (values[1] ? values[1] : "") + "\n";
                                     return 0;
                                 },
                                 &out, nullptr),
                             SQLITE_OK)
                       << statement;
                   sqlite3_close(database);
                   return out;
               },
               states);
}

class RelPostgresTwoRowsTest : public TestSupport::PostgresTest, protected TwoRowsCopyOutRun {};

TEST_F(RelPostgresTwoRowsTest, ACopyOutNamesAKeyHeldByTwoRows) {
    // The default core is a SQLite file beside the relational core's database.
    KeptTargets states(Dir, {"t.db3"}, ConnectionString(), Database());
    const std::string& libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    RunTwoRows({"db_path=\"\" db_name=\"" + Database() + "\" protocol=\"rel-postgres\"",
                "    <parameter name=\"host\">" + Host() + "</parameter>\n"
                "    <parameter name=\"port\">" + Port() + "</parameter>\n"
                "    <parameter name=\"user\">" +
                    libpq.substr(user, libpq.find(' ', user) - user) + "</parameter>\n",
                "CREATE TABLE IF NOT EXISTS plain(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, "
                "_source_ text, id uuid, name text, size double precision);\n"},
               "CREATE TABLE IF NOT EXISTS plain(_oid_ text, _raw_data_ bytea, _stamp_ bigint, "
               "_source_ text, id uuid, name text, size double precision);\n"
               "CREATE UNIQUE INDEX IF NOT EXISTS plain_oid ON plain(_oid_);\n",
               [&] { Psql("DROP SCHEMA public CASCADE; CREATE SCHEMA public;"); },
               [&](const std::string& statement) {
                   int status = 0;
                   const std::string out = Psql(statement, &status);
                   EXPECT_EQ(status, 0) << statement;
                   return out;
               },
               states);
}

// One user-table shape of the end-state run: its tables (each mapping the class "Test::<table>"
// with the columns id, name and size), its script in each kind ("@" stands for the store's own
// columns; null: not for that kind), and the class the run must name, "Test::<Named>": one of
// its tables', or "Loose" where the shape harms the objects the tuple store keeps (null: every
// table reads back as written). Objects are written in the order of the shapes and of their
// tables, so that a table another one's trigger harms holds its objects first. A shape whose
// tables keep their objects whole has them carry a blob pattern every object matches.
struct EndShape {
    const char* Name;
    std::vector<std::string> Tables;
    const char* Sqlite;
    const char* Postgres;
    const char* Named;
    // Seen only inside the writing transaction (its effect is outside every mapped table).
    bool InsideOnly = false;
    bool Whole = false;
};

const EndShape EndShapes[] = {
    {"a key index", {"keyed"},
     "CREATE TABLE IF NOT EXISTS keyed(@, id TEXT, name TEXT, size REAL); CREATE UNIQUE INDEX IF "
     "NOT EXISTS keyed_oid ON keyed(_oid_);",
     "CREATE TABLE IF NOT EXISTS keyed(@, id uuid, name text, size double precision); CREATE "
     "UNIQUE INDEX IF NOT EXISTS keyed_oid ON keyed(_oid_);",
     nullptr},
    {"a view with INSTEAD OF triggers", {"viewed"},
     "CREATE TABLE IF NOT EXISTS viewed_rows(@, id TEXT, name TEXT, size REAL); CREATE VIEW IF "
     "NOT EXISTS viewed AS SELECT * FROM viewed_rows; CREATE TRIGGER IF NOT EXISTS viewed_ins "
     "INSTEAD OF INSERT ON viewed BEGIN INSERT INTO viewed_rows VALUES (new._oid_, new._raw_data_, "
     "new._stamp_, new._source_, new.id, new.name, new.size); END; CREATE TRIGGER IF NOT EXISTS "
     "viewed_upd INSTEAD OF UPDATE ON viewed BEGIN UPDATE viewed_rows SET _raw_data_ = "
     "new._raw_data_, _stamp_ = new._stamp_, _source_ = new._source_, name = new.name, size = "
     "new.size WHERE _oid_ = old._oid_; END; CREATE TRIGGER IF NOT EXISTS viewed_del INSTEAD OF "
     "DELETE ON viewed BEGIN DELETE FROM viewed_rows WHERE _oid_ = old._oid_; END;",
     "CREATE TABLE IF NOT EXISTS viewed_rows(@, id uuid, name text, size double precision); "
     "CREATE OR REPLACE VIEW viewed AS SELECT * FROM viewed_rows; CREATE OR REPLACE FUNCTION "
     "viewed_f() RETURNS trigger AS $$ BEGIN IF TG_OP = 'INSERT' THEN INSERT INTO viewed_rows "
     "VALUES (NEW.*); RETURN NEW; ELSIF TG_OP = 'UPDATE' THEN UPDATE viewed_rows SET _raw_data_ "
     "= NEW._raw_data_, _stamp_ = NEW._stamp_, _source_ = NEW._source_, name = NEW.name, size = "
     "NEW.size WHERE _oid_ = OLD._oid_; RETURN NEW; END IF; DELETE FROM viewed_rows WHERE _oid_ "
     "= OLD._oid_; RETURN OLD; END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER viewed_t "
     "INSTEAD OF INSERT OR UPDATE OR DELETE ON viewed FOR EACH ROW EXECUTE FUNCTION viewed_f();",
     nullptr},
    {"partitions", {"parted"}, nullptr,
     "CREATE TABLE IF NOT EXISTS parted(@, id uuid, name text, size double precision) PARTITION "
     "BY HASH (id); CREATE TABLE IF NOT EXISTS parted_0 PARTITION OF parted FOR VALUES WITH "
     "(MODULUS 2, REMAINDER 0); CREATE TABLE IF NOT EXISTS parted_1 PARTITION OF parted FOR "
     "VALUES WITH (MODULUS 2, REMAINDER 1);",
     nullptr},
    {"a trigger truncating another mapped table", {"victim", "truncator"},
     "CREATE TABLE IF NOT EXISTS victim(@, id TEXT, name TEXT, size REAL); CREATE TABLE IF NOT "
     "EXISTS truncator(@, id TEXT, name TEXT, size REAL); CREATE TRIGGER IF NOT EXISTS "
     "truncator_t AFTER INSERT ON truncator BEGIN DELETE FROM victim; END;",
     "CREATE TABLE IF NOT EXISTS victim(@, id uuid, name text, size double precision); CREATE "
     "TABLE IF NOT EXISTS truncator(@, id uuid, name text, size double precision); CREATE OR "
     "REPLACE FUNCTION truncator_f() RETURNS trigger AS $$ BEGIN TRUNCATE victim; RETURN NULL; "
     "END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER truncator_t AFTER INSERT ON truncator "
     "FOR EACH ROW EXECUTE FUNCTION truncator_f();",
     "truncator"},
    {"a trigger truncating a table of the tuple store", {"tupler"}, nullptr,
     "CREATE TABLE IF NOT EXISTS tupler(@, id uuid, name text, size double precision); CREATE OR "
     "REPLACE FUNCTION tupler_f() RETURNS trigger AS $$ BEGIN TRUNCATE normtuple; RETURN NULL; "
     "END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER tupler_t AFTER INSERT ON tupler FOR EACH "
     "ROW EXECUTE FUNCTION tupler_f();",
     "tupler", true},
    // Locks and rows of the writing session that neither change nor lose a row of the stores: a
    // table of its own that goes with the transaction, and the statistics of a mapped table.
    {"a trigger filling a temporary table", {"scratcher"}, nullptr,
     "CREATE TABLE IF NOT EXISTS scratcher(@, id uuid, name text, size double precision); CREATE "
     "OR REPLACE FUNCTION scratcher_f() RETURNS trigger AS $$ BEGIN CREATE TEMP TABLE IF NOT "
     "EXISTS scratch(note text PRIMARY KEY) ON COMMIT DROP; INSERT INTO scratch VALUES "
     "(new._oid_::text) ON CONFLICT DO NOTHING; RETURN NULL; END $$ LANGUAGE plpgsql; "
     "CREATE OR REPLACE TRIGGER scratcher_t AFTER INSERT ON scratcher FOR EACH ROW EXECUTE "
     "FUNCTION scratcher_f();",
     nullptr},
    {"a trigger running ANALYZE", {"analyzed"}, nullptr,
     "CREATE TABLE IF NOT EXISTS analyzed(@, id uuid, name text, size double precision); CREATE "
     "OR REPLACE FUNCTION analyzed_f() RETURNS trigger AS $$ BEGIN ANALYZE analyzed; RETURN NULL; "
     "END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER analyzed_t AFTER INSERT ON analyzed FOR "
     "EACH ROW EXECUTE FUNCTION analyzed_f();",
     nullptr},
    // A table of the database's that no core maps and no tuple store keeps holds no store's
    // rows: its truncation by a trigger is the user's own business.
    {"a trigger truncating a table outside the mapping", {"outsider"}, nullptr,
     "CREATE TABLE IF NOT EXISTS outsider(@, id uuid, name text, size double precision); CREATE "
     "TABLE IF NOT EXISTS outsider_log(note text); CREATE OR REPLACE FUNCTION outsider_f() "
     "RETURNS trigger AS $$ BEGIN TRUNCATE outsider_log; RETURN NULL; END $$ LANGUAGE plpgsql; "
     "CREATE OR REPLACE TRIGGER outsider_t AFTER INSERT ON outsider FOR EACH ROW EXECUTE "
     "FUNCTION outsider_f();",
     nullptr},
    {"a trigger setting _stamp_", {"stamped"},
     "CREATE TABLE IF NOT EXISTS stamped(@, id TEXT, name TEXT, size REAL); CREATE TRIGGER IF NOT "
     "EXISTS stamped_t AFTER INSERT ON stamped BEGIN UPDATE stamped SET _stamp_ = 42 WHERE rowid "
     "= new.rowid; END;",
     "CREATE TABLE IF NOT EXISTS stamped(@, id uuid, name text, size double precision); CREATE OR "
     "REPLACE FUNCTION stamped_f() RETURNS trigger AS $$ BEGIN NEW._stamp_ := 42; RETURN NEW; END "
     "$$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER stamped_t BEFORE INSERT ON stamped FOR EACH "
     "ROW EXECUTE FUNCTION stamped_f();",
     "stamped"},
    {"a trigger setting _source_", {"sourced"},
     "CREATE TABLE IF NOT EXISTS sourced(@, id TEXT, name TEXT, size REAL); CREATE TRIGGER IF NOT "
     "EXISTS sourced_t AFTER INSERT ON sourced BEGIN UPDATE sourced SET _source_ = 'elsewhere' "
     "WHERE rowid = new.rowid; END;",
     "CREATE TABLE IF NOT EXISTS sourced(@, id uuid, name text, size double precision); CREATE OR "
     "REPLACE FUNCTION sourced_f() RETURNS trigger AS $$ BEGIN NEW._source_ := 'elsewhere'; "
     "RETURN NEW; END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER sourced_t BEFORE INSERT ON "
     "sourced FOR EACH ROW EXECUTE FUNCTION sourced_f();",
     "sourced"},
    {"a trigger setting _oid_", {"oided"},
     "CREATE TABLE IF NOT EXISTS oided(@, id TEXT, name TEXT, size REAL); CREATE TRIGGER IF NOT "
     "EXISTS oided_t AFTER INSERT ON oided BEGIN UPDATE oided SET _oid_ = "
     "'00000000-0000-0000-0000-0000000000aa' WHERE rowid = new.rowid; END;",
     "CREATE TABLE IF NOT EXISTS oided(@, id uuid, name text, size double precision); CREATE OR "
     "REPLACE FUNCTION oided_f() RETURNS trigger AS $$ BEGIN NEW._oid_ := gen_random_uuid(); "
     "RETURN NEW; END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER oided_t BEFORE INSERT ON "
     "oided FOR EACH ROW EXECUTE FUNCTION oided_f();",
     "oided"},
    // An "_oid_" column whose type or collation takes another spelling for the same (blank
    // padding, letter case, an ignorable character): the store's look-ups find the row, and
    // nothing is named.
    {"an _oid_ column comparing its spellings alike", {"alike"},
     "CREATE TABLE IF NOT EXISTS alike(_oid_ TEXT COLLATE NOCASE, _raw_data_ BLOB, _stamp_ "
     "INTEGER, _source_ TEXT, id TEXT, name TEXT, size REAL); CREATE TRIGGER IF NOT EXISTS "
     "alike_t AFTER INSERT ON alike BEGIN UPDATE alike SET _oid_ = lower(_oid_) WHERE rowid = "
     "new.rowid; END;",
     "CREATE TABLE IF NOT EXISTS alike(_oid_ char(40), _raw_data_ bytea, _stamp_ bigint, "
     "_source_ text, id uuid, name text, size double precision);",
     nullptr},
    {"an _oid_ column whose collation ignores a soft hyphen, a trigger adding one", {"ignored"},
     nullptr,
     "CREATE COLLATION IF NOT EXISTS ignoring (provider = icu, locale = 'und-u-ks-level3', "
     "deterministic = false); CREATE TABLE IF NOT EXISTS ignored(_oid_ text COLLATE ignoring, "
     "_raw_data_ bytea, _stamp_ bigint, _source_ text, id uuid, name text, size double "
     "precision); CREATE OR REPLACE FUNCTION ignored_f() RETURNS trigger AS $$ BEGIN NEW._oid_ "
     ":= chr(173) || NEW._oid_; RETURN NEW; END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER "
     "ignored_t BEFORE INSERT ON ignored FOR EACH ROW EXECUTE FUNCTION ignored_f();",
     nullptr},
    {"a trigger setting _oid_ to its lower case", {"lowered"},
     "CREATE TABLE IF NOT EXISTS lowered(@, id TEXT, name TEXT, size REAL); CREATE TRIGGER IF NOT "
     "EXISTS lowered_t AFTER INSERT ON lowered BEGIN UPDATE lowered SET _oid_ = lower(_oid_) "
     "WHERE rowid = new.rowid; END;",
     "CREATE TABLE IF NOT EXISTS lowered(_oid_ text, _raw_data_ bytea, _stamp_ bigint, _source_ "
     "text, id uuid, name text, size double precision); CREATE OR REPLACE FUNCTION lowered_f() "
     "RETURNS trigger AS $$ BEGIN NEW._oid_ := lower(NEW._oid_); RETURN NEW; END $$ LANGUAGE "
     "plpgsql; CREATE OR REPLACE TRIGGER lowered_t BEFORE INSERT ON lowered FOR EACH ROW EXECUTE "
     "FUNCTION lowered_f();",
     "lowered"},
    {"a dblink delete of another object's row", {"prey", "killer"}, nullptr,
     "CREATE TABLE IF NOT EXISTS prey(@, id uuid, name text, size double precision); CREATE TABLE "
     "IF NOT EXISTS killer(@, id uuid, name text, size double precision); CREATE OR REPLACE "
     "FUNCTION killer_f() RETURNS trigger AS $$ BEGIN PERFORM ext.dblink_exec(%, 'DELETE FROM "
     "prey'); RETURN NULL; END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER killer_t AFTER "
     "INSERT ON killer FOR EACH ROW EXECUTE FUNCTION killer_f();",
     "prey"},
    {"a dblink delete of an object of the tuple store", {"looter"}, nullptr,
     "CREATE TABLE IF NOT EXISTS looter(@, id uuid, name text, size double precision); CREATE OR "
     "REPLACE FUNCTION looter_f() RETURNS trigger AS $$ BEGIN PERFORM ext.dblink_exec(%, 'DELETE "
     "FROM normtuple WHERE subject IN (SELECT subject FROM normtuple WHERE value = "
     "''Test::Loose'') AND subject IN (SELECT subject FROM normtuple WHERE value = ''a'')'); "
     "RETURN NULL; END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER looter_t AFTER INSERT ON "
     "looter FOR EACH ROW EXECUTE FUNCTION looter_f();",
     "Loose"},
    {"a trigger rewriting the row after its insert", {"afterward"}, nullptr,
     "CREATE TABLE IF NOT EXISTS afterward(@, id uuid, name text, size double precision); "
     "CREATE OR REPLACE FUNCTION afterward_f() RETURNS trigger AS $$ BEGIN UPDATE afterward SET "
     "name = 'x' WHERE _oid_ = NEW._oid_; RETURN NULL; END $$ LANGUAGE plpgsql; CREATE OR "
     "REPLACE TRIGGER afterward_t AFTER INSERT ON afterward FOR EACH ROW EXECUTE FUNCTION "
     "afterward_f();",
     "afterward"},
    {"a table keeping objects whole", {"whole"},
     "CREATE TABLE IF NOT EXISTS whole(@, id TEXT, name TEXT, size REAL);",
     "CREATE TABLE IF NOT EXISTS whole(@, id uuid, name text, size double precision);", nullptr,
     false, true},
    {"a trigger rewriting a mapped column of a table keeping objects whole", {"wholenamed"},
     "CREATE TABLE IF NOT EXISTS wholenamed(@, id TEXT, name TEXT, size REAL); CREATE TRIGGER IF "
     "NOT EXISTS wholenamed_t AFTER INSERT ON wholenamed BEGIN UPDATE wholenamed SET name = 'x' "
     "WHERE rowid = new.rowid; END;",
     "CREATE TABLE IF NOT EXISTS wholenamed(@, id uuid, name text, size double precision); CREATE "
     "OR REPLACE FUNCTION wholenamed_f() RETURNS trigger AS $$ BEGIN NEW.name := 'x'; RETURN NEW; "
     "END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER wholenamed_t BEFORE INSERT ON wholenamed "
     "FOR EACH ROW EXECUTE FUNCTION wholenamed_f();",
     "wholenamed", false, true},
    {"a trigger setting _source_ of a table keeping objects whole", {"wholesourced"},
     "CREATE TABLE IF NOT EXISTS wholesourced(@, id TEXT, name TEXT, size REAL); CREATE TRIGGER "
     "IF NOT EXISTS wholesourced_t AFTER INSERT ON wholesourced BEGIN UPDATE wholesourced SET "
     "_source_ = 'elsewhere' WHERE rowid = new.rowid; END;",
     "CREATE TABLE IF NOT EXISTS wholesourced(@, id uuid, name text, size double precision); "
     "CREATE OR REPLACE FUNCTION wholesourced_f() RETURNS trigger AS $$ BEGIN NEW._source_ := "
     "'elsewhere'; RETURN NEW; END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER wholesourced_t "
     "BEFORE INSERT ON wholesourced FOR EACH ROW EXECUTE FUNCTION wholesourced_f();",
     "wholesourced", false, true},
    {"a view keeping objects whole whose INSTEAD OF trigger rewrites a column", {"wholeviewed"},
     "CREATE TABLE IF NOT EXISTS wholeviewed_rows(@, id TEXT, name TEXT, size REAL); CREATE VIEW "
     "IF NOT EXISTS wholeviewed AS SELECT * FROM wholeviewed_rows; CREATE TRIGGER IF NOT EXISTS "
     "wholeviewed_ins INSTEAD OF INSERT ON wholeviewed BEGIN INSERT INTO wholeviewed_rows VALUES "
     "(new._oid_, new._raw_data_, new._stamp_, new._source_, new.id, 'x', new.size); END;",
     "CREATE TABLE IF NOT EXISTS wholeviewed_rows(@, id uuid, name text, size double precision); "
     "CREATE OR REPLACE VIEW wholeviewed AS SELECT * FROM wholeviewed_rows; CREATE OR REPLACE "
     "FUNCTION wholeviewed_f() RETURNS trigger AS $$ BEGIN INSERT INTO wholeviewed_rows VALUES "
     "(NEW._oid_, NEW._raw_data_, NEW._stamp_, NEW._source_, NEW.id, 'x', NEW.size); RETURN NEW; "
     "END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER wholeviewed_t INSTEAD OF INSERT ON "
     "wholeviewed FOR EACH ROW EXECUTE FUNCTION wholeviewed_f();",
     "wholeviewed", false, true},
};

// The class a table maps.
std::string EndClass(const std::string& table) {
    return "Test::" + table;
}

// How a run ended: its exit status, its console, and the rows of each table ("name|size", by
// name); the tuple store's rows and its objects of the class "Test::Loose" where it has one
// (-1: none).
struct EndRun {
    int Code = -1;
    std::string Out;
    std::map<std::string, std::string> Rows;
    long TupleRows = -1;
    long LooseObjects = -1;
    // The transactions that wrote the rows of the "keyed" table where the kind tells (-1: not).
    long KeyedTransactions = -1;
    // Of each table, its rows whose own columns hold what the copy never writes for an object
    // of the source: no stamp the copy out reads, or a source (UnwrittenRows).
    std::map<std::string, long> Unwritten = {};
};

// Whether an error line of the console names the table's class.
bool NamesClass(const std::string& out, const std::string& table) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" ERROR: ") != std::string::npos &&
            (line.find("of class '" + EndClass(table) + "'") != std::string::npos ||
             line.find("the object of '" + EndClass(table) + "' with the key") !=
                 std::string::npos))
            return true;
    return false;
}

// The console's lines that start with what names an object (from the first character of the
// text on), each of which must also say says: how many there are.
size_t NamedObjectLines(const std::string& out, const std::string& line, const std::string& says) {
    size_t lines = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
        ++lines;
        const std::string one = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(one.find(says), std::string::npos) << one;
    }
    return lines;
}

// Whether the shape's tables hold the class it must name.
bool NamesOwnTable(const EndShape& shape) {
    return shape.Named != nullptr &&
           std::find(shape.Tables.begin(), shape.Tables.end(), shape.Named) != shape.Tables.end();
}

// What must hold of each shape's table: the class is named, or the table holds what the source
// holds; of the tuple store, where a shape harms it: the class is named, or the store holds both
// objects of the class. Answers the first table that fails (empty when none), of the shapes
// applying to the kind, leaving out those seen only inside the writing transaction when so asked.
std::string FirstSilentLoss(const EndRun& run, const std::string& expected, bool postgres,
                            bool skipInsideOnly, std::span<const EndShape> shapes = EndShapes) {
    for (const EndShape& shape : shapes) {
        if ((postgres ? shape.Postgres : shape.Sqlite) == nullptr ||
            (skipInsideOnly && shape.InsideOnly))
            continue;
        for (const std::string& table : shape.Tables) {
            if (!NamesClass(run.Out, table) && run.Rows.at(table) != expected)
                return table + " (" + shape.Name + "): " + run.Rows.at(table);
            const auto unwritten = run.Unwritten.find(table);
            if (!NamesClass(run.Out, table) && unwritten != run.Unwritten.end() &&
                unwritten->second != 0)
                return table + " (" + shape.Name + "): " + std::to_string(unwritten->second) +
                       " rows no write of the copy makes";
        }
        if (shape.InsideOnly && run.TupleRows == 0 && !NamesClass(run.Out, shape.Tables[0]))
            return std::string("the tuple store (") + shape.Name + ")";
        if (shape.Named != nullptr && !NamesOwnTable(shape) && run.LooseObjects >= 0 &&
            run.LooseObjects != 2 && !NamesClass(run.Out, shape.Named))
            return "the tuple store's " + EndClass(shape.Named) + " (" + shape.Name + "): " +
                   std::to_string(run.LooseObjects) + " objects";
    }
    if (run.Code == 0 && run.Out.find(" ERROR: ") != std::string::npos)
        return "exit 0 with an error line";
    return "";
}

// The tables of the reruns: each maps its class as an end shape does; the harm comes from a
// trigger made between the runs (RerunEnds), so that the first run keeps every object.
const EndShape RerunShapes[] = {
    {"a table and another one whose insert will harm it", {"prey", "killer"},
     "CREATE TABLE IF NOT EXISTS prey(@, id TEXT, name TEXT, size REAL); CREATE TABLE IF NOT "
     "EXISTS killer(@, id TEXT, name TEXT, size REAL);",
     "CREATE TABLE IF NOT EXISTS prey(@, id uuid, name text, size double precision); CREATE "
     "TABLE IF NOT EXISTS killer(@, id uuid, name text, size double precision);",
     nullptr},
    {"a table whose insert will harm the tuple store", {"looter"}, nullptr,
     "CREATE TABLE IF NOT EXISTS looter(@, id uuid, name text, size double precision);", "Loose"},
    {"a table keeping objects whole", {"whole"},
     "CREATE TABLE IF NOT EXISTS whole(@, id TEXT, name TEXT, size REAL);",
     "CREATE TABLE IF NOT EXISTS whole(@, id uuid, name text, size double precision);", nullptr,
     false, true},
};

// A rerun of the same source into the target the first run filled, which judges every object
// unchanged but the one it writes again: the object "b" of the table Recreated (nullptr: none),
// deleted between the runs. Before the rerun the trigger of the kind joins the script of the
// tables ("%" stands for the database's connection for dblink; empty: none; nullptr: not for
// that kind). The rerun ends with Code, naming the class "Test::<Named>" (nullptr: none).
struct RerunEnd {
    const char* Name;
    const char* Sqlite;
    const char* Postgres;
    const char* Recreated;
    int Code;
    const char* Named;
    // Only where each object is written alone: written in groups, the harmed objects come after
    // the insert that harms them, and the rerun makes them anew.
    bool AloneOnly = false;
    // Run in the target between the runs (nullptr: nothing): another program changes a row the
    // rerun finds holding its object, so that the row is not what the copy writes for it.
    const char* Changed = nullptr;
};

const RerunEnd RerunEnds[] = {
    {"nothing changed", "", "", nullptr, 0, nullptr},
    // The writing transaction itself deletes the other rows: its own proof rolls it back.
    {"a trigger deletes an unchanged object's row",
     "CREATE TRIGGER IF NOT EXISTS killer_t AFTER INSERT ON killer BEGIN DELETE FROM prey; END;",
     "CREATE OR REPLACE FUNCTION killer_f() RETURNS trigger AS $$ BEGIN DELETE FROM prey; RETURN "
     "NULL; END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER killer_t AFTER INSERT ON killer FOR "
     "EACH ROW EXECUTE FUNCTION killer_f();",
     "killer", 3, "killer"},
    // Another session deletes them: only the reading back at the end sees it.
    {"another session deletes an unchanged object's row", nullptr,
     "CREATE OR REPLACE FUNCTION killer_f() RETURNS trigger AS $$ BEGIN PERFORM "
     "ext.dblink_exec(%, 'DELETE FROM prey'); RETURN NULL; END $$ LANGUAGE plpgsql; CREATE OR "
     "REPLACE TRIGGER killer_t AFTER INSERT ON killer FOR EACH ROW EXECUTE FUNCTION killer_f();",
     "killer", 3, "prey"},
    {"another session deletes an unchanged object of the tuple store", nullptr,
     "CREATE OR REPLACE FUNCTION looter_f() RETURNS trigger AS $$ BEGIN PERFORM "
     "ext.dblink_exec(%, 'DELETE FROM normtuple WHERE subject IN (SELECT subject FROM "
     "normtuple WHERE value = ''Test::Loose'') AND subject IN (SELECT subject FROM normtuple "
     "WHERE value = ''a'')'); RETURN NULL; END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER "
     "looter_t AFTER INSERT ON looter FOR EACH ROW EXECUTE FUNCTION looter_f();",
     "looter", 3, "Loose"},
    {"another session deletes an unchanged object kept whole", nullptr,
     "CREATE OR REPLACE FUNCTION killer_f() RETURNS trigger AS $$ BEGIN PERFORM "
     "ext.dblink_exec(%, 'DELETE FROM whole'); RETURN NULL; END $$ LANGUAGE plpgsql; CREATE OR "
     "REPLACE TRIGGER killer_t AFTER INSERT ON killer FOR EACH ROW EXECUTE FUNCTION killer_f();",
     "killer", 3, "whole", true},
    // The row of an unchanged object holds what no write of the copy makes: the rerun writes it
    // again, whether or not it keeps the object whole.
    {"another program clears an unchanged object's stamp", "", "", nullptr, 0, nullptr, false,
     "UPDATE prey SET _stamp_ = NULL WHERE name = 'a'"},
    {"another program sets an unchanged object's source", "", "", nullptr, 0, nullptr, false,
     "UPDATE prey SET _source_ = 'x' WHERE name = 'a'"},
    {"another program clears the stamp of an unchanged object kept whole", "", "", nullptr, 0,
     nullptr, false, "UPDATE whole SET _stamp_ = NULL WHERE name = 'a'"},
    {"another program sets the source of an unchanged object kept whole", "", "", nullptr, 0,
     nullptr, false, "UPDATE whole SET _source_ = 'x' WHERE name = 'a'"},
    {"another program changes a mapped column of an unchanged object kept whole", "", "",
     nullptr, 0, nullptr, false, "UPDATE whole SET name = 'chg' WHERE name = 'a'"},
    // A stamp the copy out does not read (negative, or not a whole number) or a column of a
    // type no write makes: the rerun has the object and writes its row again.
    {"another program makes an unchanged object's stamp negative", "", "", nullptr, 0, nullptr,
     false, "UPDATE prey SET _stamp_ = -5 WHERE name = 'a'"},
    {"another program makes the stamp of an unchanged object kept whole negative", "", "",
     nullptr, 0, nullptr, false, "UPDATE whole SET _stamp_ = -5 WHERE name = 'a'"},
    {"another program sets the stamp of an unchanged object kept whole to 0", "", "", nullptr, 0,
     nullptr, false, "UPDATE whole SET _stamp_ = 0 WHERE name = 'a'"},
    {"another program makes an unchanged object's stamp text", "", nullptr, nullptr, 0, nullptr,
     false, "UPDATE prey SET _stamp_ = 'abc' WHERE name = 'a'"},
    {"another program makes an unchanged object's stamp a fraction", "", nullptr, nullptr, 0,
     nullptr, false, "UPDATE prey SET _stamp_ = 1.5 WHERE name = 'a'"},
    {"another program makes an unchanged object's stamp a blob", "", nullptr, nullptr, 0, nullptr,
     false, "UPDATE prey SET _stamp_ = X'3531' WHERE name = 'a'"},
    // The largest bigint leaves no stamp to issue after it: the rerun writes that row again
    // and the object deleted between the runs anew, with stamps of the store's own.
    {"another program sets an unchanged object's stamp to the largest bigint", "", "", "prey", 0,
     nullptr, false, "UPDATE prey SET _stamp_ = 9223372036854775807 WHERE name = 'a'"},
    {"another program sets the stamp of an unchanged object kept whole to the largest bigint", "",
     "", "whole", 0, nullptr, false,
     "UPDATE whole SET _stamp_ = 9223372036854775807 WHERE name = 'a'"},
    {"another program sets an unchanged object's stamp just below the largest bigint", "", "",
     "prey", 0, nullptr, false, "UPDATE prey SET _stamp_ = 9223372036854775806 WHERE name = 'a'"},
    // SQLite orders text above every number: the stamps the store issues go on from the
    // highest whole-number stamp, not from the text.
    {"another program makes the stamp of an unchanged object kept whole text", "", nullptr,
     nullptr, 0, nullptr, false, "UPDATE whole SET _stamp_ = 'abc' WHERE name = 'a'"},
    // Kept whole, the object reads back from its raw data and the copy finds it unchanged; the
    // column beside it that no write makes is named, not rewritten over the key alone.
    {"another program stores a mapped column of an unchanged object kept whole as a blob", "",
     nullptr, nullptr, 3, "whole", true,
     "UPDATE whole SET name = CAST(name AS BLOB) WHERE name = 'a'"},
    // Another program gives the row of an unchanged object another "_oid_" (its key's
    // column's): the rerun writes the object into a row of its own, and the table then holds
    // its key in two rows, which is named (once: the grouping changes nothing it reads back).
    {"another program gives an unchanged object's row another _oid_", "", "", nullptr, 3,
     "prey", true, "UPDATE prey SET _oid_ = id, name = 'moved' WHERE name = 'a'"},
};

class RelationalEndStateRun : protected CopyToolRunner {
protected:
    // The objects: two per table, of the names a and b, in the shapes' order; two of a class no
    // relational core maps ("Test::Loose") before them. Interleaved: every class's "a" before
    // any "b", so that no two objects of a class follow each other and each is written alone.
    void WriteSource(bool postgres, std::span<const EndShape> shapes = EndShapes,
                     bool interleaved = false) {
        TestKit::TestKitStore store(Sqlite("src.db3"));
        const auto transaction = store.Begin();
        uint64_t seed = 100;
        std::vector<std::string> classes = {"Test::Loose"};
        for (const EndShape& shape : shapes)
            if ((postgres ? shape.Postgres : shape.Sqlite) != nullptr)
                for (const std::string& table : shape.Tables)
                    classes.push_back(EndClass(table));
        for (size_t index = 0; index < 2 * classes.size(); ++index) {
            const size_t one = interleaved ? index % classes.size() : index / 2;
            const char16_t* object = (interleaved ? index / classes.size() : index % 2) == 0
                                         ? u"a"
                                         : u"b";
            const Version version{classes[one].c_str(), ++seed, object, 1.5};
            TestKit::TestKitStore::Check(transaction->CreateObject(ObjectOf(version), nullptr));
        }
        TestKit::TestKitStore::Check(transaction->Commit());
    }

    // The configuration: the default core given, then the relational core over every shape's
    // tables but those keeping objects whole; script is every such shape's script of the kind,
    // "@" replaced by the store's columns. A core has one blob pattern: each shape keeping
    // objects whole has a core of its own, of the same attributes and database.
    std::string ConfigureEnd(const std::string& defaultCore, const std::string& core,
                             const std::string& parameters, bool postgres,
                             const std::string& dblink,
                             std::span<const EndShape> shapes = EndShapes) {
        std::string cores;
        const auto addCore = [&](const std::string& file, const std::string& script,
                                 const std::string& schemas) {
            Dir.Write(file, script);
            cores += "\n  <core " + core + ">\n" + parameters +
                     "    <parameter name=\"path_to_script\">" + file + "</parameter>\n" +
                     schemas + "  </core>";
        };
        std::string script;
        std::string schemas;
        for (const EndShape& shape : shapes) {
            const char* text = postgres ? shape.Postgres : shape.Sqlite;
            if (text == nullptr)
                continue;
            std::string own;
            for (const char c : std::string(text)) {
                if (c == '@')
                    own += postgres ? "_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, "
                                      "_source_ text"
                                    : "_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, "
                                      "_source_ TEXT";
                else if (c == '%')
                    own += "'" + dblink + "'";
                else
                    own += c;
            }
            std::string mapped;
            for (const std::string& table : shape.Tables) {
                mapped += "    <schema table_name=\"" + table + "\">\n"
                          "      <por is=\"" + EndClass(table) + "\" primary_key=\".ID\"/>\n"
                          "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n"
                          "      <column path=\".Name\" type=\"String\" name=\"name\"/>\n"
                          "      <column path=\".Size\" type=\"Double\" name=\"size\"/>\n"
                          "    </schema>\n"
                          "    <class_id object_id_path=\".ID\">" + EndClass(table) +
                          "</class_id>\n";
                if (shape.Whole)
                    mapped += "    <blob_pattern table_name=\"" + table + "\">\n"
                              "      <property name=\".Name\" value=\"\" "
                              "condition=\"not_equal\"/>\n"
                              "    </blob_pattern>\n";
            }
            if (shape.Whole) {
                addCore(shape.Tables.front() + ".sql", own + "\n", mapped);
                continue;
            }
            script += own + "\n";
            schemas += mapped;
        }
        addCore("shapes.sql", script, schemas);
        Dir.Write("end.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n  " +
                                    defaultCore + cores + "\n</dml>\n");
        return "config://" + Dir.File("end.config");
    }

    // The copy in a forked child of the test, the proof inside each transaction and the reading
    // back at the end each on or off: its exit status and console.
    // afresh: whether the stores are read back afresh (Dml::Relational::SetReadingBackAfresh);
    // atReadingBack runs in the copy as its reading back at the end begins.
    std::pair<int, std::string> CopyWith(const std::string& target, bool proving, bool atEnd,
                                         bool afresh = true,
                                         const std::function<void()>& atReadingBack = {}) {
        const pid_t copy = MigrationTest::StartCopyInProcess(
            Dir.File("logs"), Sqlite("src.db3"), target, {1, 0, 0},
            [this, proving, atEnd, afresh, atReadingBack] {
                for (const auto& [name, value] : ToolEnvironment())
                    if (value)
                        ::setenv(name.c_str(), value->c_str(), 1);
                Dml::Relational::SetProvingWrites(proving);
                Dml::Relational::SetCheckingKeptObjects(atEnd);
                Dml::Relational::SetReadingBackAfresh(afresh);
                if (atReadingBack)
                    Dml::Relational::Detail::SetReadingBackSeam(atReadingBack);
            },
            {}, Dir.File("console.out"));
        const int code = MigrationTest::WaitOrKill(copy, std::chrono::seconds(300));
        for (const std::string& name : MigrationTest::ListDirectory(Dir.File("logs")))
            ::unlink(Dir.File("logs/" + name).c_str());
        return {code, TestSupport::TempDir::Read(Dir.File("console.out"))};
    }

    // Three runs into fresh targets (reset makes them; read answers a run's rows): as the tool
    // runs, every shape ends as its row says; with only the reading back at the end, every
    // shape but those seen inside the transaction alone is still named or kept; with neither,
    // some table loses objects silently.
    void RunEndShapes(bool postgres, const std::string& target, const std::function<void()>& reset,
                      const std::function<EndRun(int, std::string)>& read) {
        WriteSource(postgres);
        const std::string expected = "a|1.5 b|1.5 ";
        {
            SCOPED_TRACE("as the tool runs");
            reset();
            const auto [code, out] = CopyWith(target, true, true);
            const EndRun run = read(code, out);
            EXPECT_EQ(run.Code, 3) << run.Out;
            EXPECT_EQ(FirstSilentLoss(run, expected, postgres, false), "") << run.Out;
            for (const EndShape& shape : EndShapes) {
                if ((postgres ? shape.Postgres : shape.Sqlite) == nullptr)
                    continue;
                SCOPED_TRACE(shape.Name);
                if (shape.Named != nullptr) {
                    EXPECT_TRUE(NamesClass(run.Out, shape.Named)) << run.Out;
                } else {
                    for (const std::string& table : shape.Tables)
                        EXPECT_FALSE(NamesClass(run.Out, table)) << run.Out;
                }
                for (const std::string& table : shape.Tables)
                    if (shape.Named == nullptr || table != shape.Named) {
                        EXPECT_EQ(run.Rows.at(table), expected) << run.Out;
                    }
            }
            EXPECT_NE(run.TupleRows, 0);
            // Said once for a table without an index on what objects are found by; not for
            // one with it.
            const auto told = [&](const std::string& table) {
                const std::string line = "Table '" + table + "' of class '" + EndClass(table) +
                                         "' has no index on '_oid_'";
                const size_t first = run.Out.find(line);
                return first == std::string::npos           ? 0
                       : run.Out.find(line, first + 1) == std::string::npos ? 1
                                                                           : 2;
            };
            EXPECT_EQ(told("victim"), 1) << run.Out;
            EXPECT_EQ(told("keyed"), 0) << run.Out;
            // A class of the relational core is written in groups, one transaction each, as
            // into any other target: its two objects, read one right after the other, share one.
            if (run.KeyedTransactions >= 0) {
                EXPECT_EQ(run.KeyedTransactions, 1) << run.Out;
            }
        }
        {
            SCOPED_TRACE("the reading back at the end alone");
            reset();
            const auto [code, out] = CopyWith(target, false, true);
            const EndRun run = read(code, out);
            EXPECT_EQ(run.Code, 3) << run.Out;
            EXPECT_EQ(FirstSilentLoss(run, expected, postgres, true), "") << run.Out;
            // A row whose "_oid_" a trigger spelled otherwise, or changed to another, is not
            // found by the store's look-up by key, which the reading back reads through, as a
            // later run would: its object did not come back.
            for (const std::string table : {"lowered", "oided"}) {
                const size_t at = run.Out.find("of class '" + EndClass(table) +
                                               "' did not keep the object of key ");
                ASSERT_NE(at, std::string::npos) << run.Out;
                const std::string line = run.Out.substr(at, run.Out.find('\n', at) - at);
                EXPECT_NE(line.find(": it did not come back"), std::string::npos) << line;
            }
            // The columns beside an object kept whole are read back too, the store's own
            // among them, which the rows compared above do not show.
            for (const EndShape& shape : EndShapes)
                if (shape.Whole && shape.Named != nullptr &&
                    (postgres ? shape.Postgres : shape.Sqlite) != nullptr) {
                    EXPECT_TRUE(NamesClass(run.Out, shape.Named)) << shape.Name << run.Out;
                }
        }
        {
            SCOPED_TRACE("neither");
            reset();
            const auto [code, out] = CopyWith(target, false, false);
            const EndRun run = read(code, out);
            EXPECT_NE(FirstSilentLoss(run, expected, postgres, false), "") << run.Out;
        }
        Dml::Relational::SetProvingWrites(true);
        Dml::Relational::SetCheckingKeptObjects(true);
    }

    // Each rerun case of the kind into the target a first run filled (reset empties it before
    // that run; run runs SQL in it; read answers a run's rows; dblink is the database's connection
    // for dblink): the first run keeps every object and ends 0; the rerun ends as the case says,
    // and no object is lost without its class named.
    // The objects of a class in groups, or each alone (the copy writes a group in one batch, an
    // object alone by itself): the two are tests of their own, each a long row of copies.
    // The first run is the same for every case: it runs once, and each case starts from the
    // target it left (states keeps it).
    void RunReruns(bool postgres, bool alone, const std::string& target, const std::string& dblink,
                   const std::function<void()>& reset,
                   const std::function<void(const std::string&)>& run,
                   const std::function<EndRun(int, std::string)>& read, KeptTargets& states) {
        const std::string script = TestSupport::TempDir::Read(Dir.File("shapes.sql"));
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(Dir.File(std::string("src.db3") + suffix));
        WriteSource(postgres, RerunShapes, alone);
        RunRerunsOfSource(postgres, alone, target, dblink, script, reset, run, read, states);
    }

    // The rerun cases over the source written (each object alone or in groups).
    void RunRerunsOfSource(bool postgres, bool alone, const std::string& target,
                           const std::string& dblink, const std::string& script,
                           const std::function<void()>& reset,
                           const std::function<void(const std::string&)>& run,
                           const std::function<EndRun(int, std::string)>& read,
                           KeptTargets& states) {
        const std::string expected = "a|1.5 b|1.5 ";
        {
            SCOPED_TRACE(alone ? "the first run, each object alone" : "the first run, in groups");
            reset();
            Dir.Write("shapes.sql", script);
            const auto [firstCode, firstOut] = CopyWith(target, true, true);
            ASSERT_EQ(firstCode, 0) << firstOut;
            states.Keep(0);
        }
        for (const RerunEnd& rerun : RerunEnds) {
            const char* trigger = postgres ? rerun.Postgres : rerun.Sqlite;
            if (trigger == nullptr || (rerun.AloneOnly && !alone))
                continue;
            SCOPED_TRACE(std::string(rerun.Name) + (alone ? ", each object alone" : ", in groups"));
            states.Restore(0);
            std::string added;
            for (const char c : std::string(trigger))
                added += c == '%' ? "'" + dblink + "'" : std::string(1, c);
            Dir.Write("shapes.sql", script + added + "\n");
            if (rerun.Recreated != nullptr)
                run("DELETE FROM " + std::string(rerun.Recreated) + " WHERE name = 'b'");
            if (rerun.Changed != nullptr)
                run(rerun.Changed);
            const auto [code, out] = CopyWith(target, true, true);
            const EndRun end = read(code, out);
            EXPECT_EQ(end.Code, rerun.Code) << end.Out;
            if (rerun.Named != nullptr) {
                EXPECT_TRUE(NamesClass(end.Out, rerun.Named)) << end.Out;
            } else {
                EXPECT_EQ(end.Out.find(" ERROR: "), std::string::npos) << end.Out;
            }
            EXPECT_EQ(FirstSilentLoss(end, expected, postgres, false, RerunShapes), "")
                << end.Out;
        }
    }
};

// The rows of each shape's table of the kind through the query, "name|size " each.
std::map<std::string, std::string> EndRows(
    bool postgres, const std::function<std::string(const std::string&)>& query,
    std::span<const EndShape> shapes = EndShapes) {
    std::map<std::string, std::string> rows;
    for (const EndShape& shape : shapes) {
        if ((postgres ? shape.Postgres : shape.Sqlite) == nullptr)
            continue;
        for (const std::string& table : shape.Tables) {
            std::istringstream lines(query("SELECT name, size FROM " + table + " ORDER BY name"));
            std::string text;
            for (std::string line; std::getline(lines, line);)
                text += line + " ";
            rows[table] = text;
        }
    }
    return rows;
}

// Of each shape's table of the kind, through the query, its rows that no write of an object of
// the source makes: without a stamp the copy out reads (none, negative, above 2^62, or,
// in SQLite, not a whole number), with a source, or, in SQLite, with a name not stored as text.
std::map<std::string, long> UnwrittenRows(
    bool postgres, const std::function<std::string(const std::string&)>& query,
    std::span<const EndShape> shapes) {
    const std::string unwritten =
        postgres ? " WHERE _stamp_ IS NULL OR _stamp_ < 0 OR _stamp_ >= 4611686018427387904 OR "
                   "_source_ IS NOT NULL"
                 : " WHERE typeof(_stamp_) <> 'integer' OR _stamp_ < 0 OR "
                   "_stamp_ >= 4611686018427387904 OR _source_ IS NOT NULL OR "
                   "typeof(name) <> 'text'";
    std::map<std::string, long> rows;
    for (const EndShape& shape : shapes) {
        if ((postgres ? shape.Postgres : shape.Sqlite) == nullptr)
            continue;
        for (const std::string& table : shape.Tables)
            rows[table] =
                std::atol(query("SELECT count(*), 0 FROM " + table + unwritten).c_str());
    }
    return rows;
}

class RelSqliteEndStateTest : public ::testing::Test, protected RelationalEndStateRun {
protected:
    std::string Configure(std::span<const EndShape> shapes = EndShapes) {
        return ConfigureEnd("<core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>",
                            "db_name=\"cms.db\" protocol=\"rel-sqlite\"", "", false, "", shapes);
    }

    // No file of the tuple store or of the relational cores.
    void Reset() {
        for (const char* file : {"cms.db", "t.db3"})
            ::unlink(Dir.File(file).c_str());
    }

    // Runs the statements in the relational cores' file; the rows they give, "a|b" a line.
    std::string Sql(const std::string& sql, int flags = SQLITE_OPEN_READONLY) {
        std::string text;
        sqlite3* database = nullptr;
        EXPECT_EQ(sqlite3_open_v2(Dir.File("cms.db").c_str(), &database, flags, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(
                      database, sql.c_str(),
                      [](void* into, int, char** values, char**) {
                          *static_cast<std::string*>(into) +=
                              std::string(values[0] ? values[0] : "") + "|" +
                              (values[1] ? values[1] : "") + "\n";
                          return 0;
                      },
                      &text, nullptr),
                  SQLITE_OK)
            << sql;
        sqlite3_close(database);
        return text;
    }

    EndRun Read(int code, std::string out, std::span<const EndShape> shapes = EndShapes) {
        EndRun run{code, std::move(out), {}, -1};
        run.Rows = EndRows(false, [&](const std::string& sql) { return Sql(sql); }, shapes);
        return run;
    }
};

TEST_F(RelSqliteEndStateTest, EveryShapeReadsBackOrIsNamed) {
    RunEndShapes(
        false, Configure(), [&] { Reset(); },
        [&](int code, std::string out) { return Read(code, std::move(out)); });
}

TEST_F(RelSqliteEndStateTest, ARerunReadsBackWhatItJudgedUnchanged) {
    KeptTargets states(Dir, {"cms.db", "t.db3"});
    for (const bool alone : {false, true}) {
        RunReruns(
            false, alone, Configure(RerunShapes), "", [&] { Reset(); },
            [&](const std::string& sql) { Sql(sql, SQLITE_OPEN_READWRITE); },
            [&](int code, std::string out) {
                EndRun run = Read(code, std::move(out), RerunShapes);
                run.Unwritten = UnwrittenRows(
                    false, [&](const std::string& sql) { return Sql(sql); }, RerunShapes);
                return run;
            },
            states);
    }
}

// SIGINT while the copy reads back what it wrote: every group was committed before, so the line
// says so and that the check was not finished; the process ends by the signal, and the same
// command run again reads every object back equal and ends 0.
TEST_F(RelSqliteEndStateTest, AnInterruptWhileReadingBackSaysEveryGroupWasCommitted) {
    const std::span<const EndShape> shapes(EndShapes, 1);
    ASSERT_EQ(std::string(shapes.front().Name), "a key index");
    WriteSource(false, shapes);
    const std::string target = Configure(shapes);
    const pid_t copy = MigrationTest::StartCopyInProcess(
        Dir.File("logs"), Sqlite("src.db3"), target, {1, 0, 0},
        [] {
            Dml::Relational::Detail::SetReadingBackSeam([] {
                ::kill(::getpid(), SIGINT);
                for (;;)
                    ::pause();
            });
        },
        {}, Dir.File("console.out"));
    int status = 0;
    ASSERT_EQ(::waitpid(copy, &status, 0), copy);
    const std::string out = TestSupport::TempDir::Read(Dir.File("console.out"));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << out;
    EXPECT_NE(out.find("ERROR: Interrupted while reading back what the copy wrote: every group "
                       "it wrote was committed, but the check that the target kept them was not "
                       "finished; run the same command again to complete it."),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("nothing of the interrupted group was kept"), std::string::npos) << out;
    const auto [code, again] = CopyWith(target, true, true);
    const EndRun run = Read(code, again, shapes);
    EXPECT_EQ(run.Code, 0) << run.Out;
    EXPECT_EQ(run.Rows.at("keyed"), "a|1.5 b|1.5 ") << run.Out;
}

// The machines core of the user documents, fed machines whose "Source" trait is made of
// properties, which its "_source_" column (text) cannot keep: each such machine, kept whole or
// only in its columns, is named with its class and key, the trait, the column and the table, in
// the store's words, and is not written; the run ends with status 3, the other machines copied.
TEST_F(RelSqliteEndStateTest, ACompositeSourceTraitIsNamedWithItsColumn) {
    for (const char* file : {"src.db3", "src.db3-wal", "src.db3-shm", "cms.db", "t.db3"})
        ::unlink(Dir.File(file).c_str());
    {
        TestKit::TestKitStore store(Sqlite("src.db3"));
        const auto transaction = store.Begin();
        for (uint64_t seed = 1; seed <= 6; ++seed) {
            // An empty name keeps the machine in its columns alone, any other whole too.
            Por::Unit object =
                ObjectOf({"MachineManagement::Machine", 300 + seed, seed % 3 == 0 ? u"" : u"m", -1});
            if (seed % 2 == 1) {
                Por::Unit source(Por::CompositeUnit);
                source.Child("Host").Assign(
                    Por::Unit(Por::GetDefaultUnitFactory()->CreateString(u"h")));
                object.GetTrait(Por::Title("Source")).AssignUnit(source);
            }
            TestKit::TestKitStore::Check(transaction->CreateObject(object, nullptr));
        }
        TestKit::TestKitStore::Check(transaction->Commit());
    }
    Dir.Write("cms.sql",
              "CREATE TABLE IF NOT EXISTS machines(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, "
              "_source_ TEXT, id TEXT, name TEXT); CREATE UNIQUE INDEX IF NOT EXISTS "
              "machines_oid ON machines(_oid_);");
    Dir.Write("machines.config",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
              "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
              "  <core db_name=\"cms.db\" protocol=\"rel-sqlite\">\n"
              "    <parameter name=\"path_to_script\">cms.sql</parameter>\n"
              "    <schema table_name=\"machines\">\n"
              "      <por is=\"MachineManagement::Machine\" primary_key=\".ID\"/>\n"
              "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n"
              "      <column path=\".Name\" type=\"String\" name=\"name\"/>\n"
              "    </schema>\n"
              "    <blob_pattern table_name=\"machines\">\n"
              "      <property name=\".Name\" value=\"\" condition=\"not_equal\"/>\n"
              "    </blob_pattern>\n"
              "    <class_id object_id_path=\".ID\">MachineManagement::Machine</class_id>\n"
              "  </core>\n</dml>\n");
    const auto [code, out] = CopyWith("config://" + Dir.File("machines.config"), true, true);
    EXPECT_EQ(code, 3) << out;
    size_t named = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("column '_source_' of table 'machines' keeps string values and cannot "
                      "keep trait '^Source' of the object, which is a composite") !=
            std::string::npos) {
            ++named;
            EXPECT_NE(line.find("MachineManagement::Machine"), std::string::npos) << line;
        }
    EXPECT_EQ(named, 3u) << out;
    EXPECT_EQ(out.find("mismatch in object internal structure"), std::string::npos) << out;
    EXPECT_EQ(Sql("SELECT count(*), count(_raw_data_) FROM machines"), "3|2\n") << out;
}

// A session on the test's PostgreSQL database for the many queries that read a run's end, in
// place of a psql process each: a query answers its rows as psql prints them unaligned without
// headers ("a|b" a line, NULL as nothing), and nothing when it fails, as psql prints then.
class ReadingSession {
public:
    explicit ReadingSession(const std::string& connection)
        : Connection(PQconnectdb(connection.c_str())) {
        if (PQstatus(Connection) != CONNECTION_OK)
            ADD_FAILURE() << PQerrorMessage(Connection);
    }
    ReadingSession(const ReadingSession&) = delete;
    ReadingSession& operator=(const ReadingSession&) = delete;
    ~ReadingSession() { PQfinish(Connection); }

    std::string operator()(const std::string& sql) const {
        std::string text;
        PGresult* result = PQexec(Connection, sql.c_str());
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            for (int row = 0; row < PQntuples(result); ++row) {
                for (int column = 0; column < PQnfields(result); ++column)
                    text += (column == 0 ? "" : "|") +
                            std::string(PQgetvalue(result, row, column));
                text += "\n";
            }
        }
        PQclear(result);
        return text;
    }

private:
    PGconn* Connection;
};

class RelPostgresEndStateTest : public TestSupport::PostgresTest,
                                protected RelationalEndStateRun {
protected:
    // The configuration of the shapes: the default core and the relational cores in the test's
    // database, whose dblink extension the shapes' scripts reach it through.
    std::string ConfigurePostgres(std::span<const EndShape> shapes = EndShapes) {
        const std::string user = User();
        const std::string server = "db_path=\"\" db_name=\"" + Database() +
                                   "\"><parameter name=\"host\">" + Host() +
                                   "</parameter><parameter name=\"port\">" + Port() +
                                   "</parameter><parameter name=\"user\">" + user +
                                   "</parameter>";
        if (!Linked) {
            int status = 0;
            Psql("CREATE SCHEMA ext; CREATE EXTENSION dblink SCHEMA ext;", &status);
            EXPECT_EQ(status, 0);
            Linked = true;
        }
        return ConfigureEnd(
            "<core protocol=\"postgresql\" role=\"default\" " + server + "</core>",
            "protocol=\"rel-postgres\" " + server.substr(0, server.find('>')),
            server.substr(server.find('>') + 1) + "\n", true, Dblink(), shapes);
    }

    void RunPostgresReruns(bool alone) {
        KeptTargets states(Dir, {}, ConnectionString(), Database());
        RunReruns(
            true, alone, ConfigurePostgres(RerunShapes), Dblink(), [&] { Reset(); },
            [&](const std::string& sql) {
                int status = 0;
                Psql(sql, &status);
                EXPECT_EQ(status, 0) << sql;
            },
            [&](int code, std::string out) {
                return Read(code, std::move(out), RerunShapes, true);
            },
            states);
    }

    // The test database's connection as dblink takes it.
    std::string Dblink() const {
        return "host=" + Host() + " port=" + Port() + " user=" + User() + " dbname=" + Database();
    }

    // An empty public schema: no table of the tuple store or of a shape.
    void Reset() {
        int reset = 0;
        Psql("DROP SCHEMA public CASCADE; CREATE SCHEMA public;", &reset);
        EXPECT_EQ(reset, 0);
    }

    // A run's end: its rows and counts, and with unwritten the rows no write of the copy makes,
    // all read over one session.
    EndRun Read(int code, std::string out, std::span<const EndShape> shapes = EndShapes,
                bool unwritten = false) {
        const ReadingSession session(ConnectionString());
        const auto query = [&](const std::string& sql) { return session(sql); };
        EndRun run{code, std::move(out), {}, -1};
        run.Rows = EndRows(true, query, shapes);
        run.TupleRows = std::atol(query("SELECT count(*) FROM normtuple").c_str());
        run.LooseObjects = std::atol(
            query("SELECT count(DISTINCT subject) FROM normtuple WHERE value = 'Test::Loose'")
                .c_str());
        run.KeyedTransactions =
            NamesTable(shapes, "keyed")
                ? std::atol(query("SELECT count(DISTINCT xmin::text) FROM keyed").c_str())
                : -1;
        if (unwritten)
            run.Unwritten = UnwrittenRows(true, query, shapes);
        return run;
    }

private:
    static bool NamesTable(std::span<const EndShape> shapes, const std::string& table) {
        return std::any_of(shapes.begin(), shapes.end(), [&](const EndShape& shape) {
            return std::find(shape.Tables.begin(), shape.Tables.end(), table) !=
                   shape.Tables.end();
        });
    }

    bool Linked = false;
};

TEST_F(RelPostgresEndStateTest, EveryShapeReadsBackOrIsNamed) {
    const std::string target = ConfigurePostgres();
    RunEndShapes(
        true, target, [&] { Reset(); },
        [&](int code, std::string out) { return Read(code, std::move(out)); });
}

// A rerun of the objects written in groups, and (the next test) of each written alone.
TEST_F(RelPostgresEndStateTest, ARerunReadsBackWhatItJudgedUnchanged) {
    RunPostgresReruns(false);
}

TEST_F(RelPostgresEndStateTest, ARerunOfObjectsWrittenAloneReadsBackWhatItJudgedUnchanged) {
    RunPostgresReruns(true);
}

// Shapes whose triggers change, through another session, the tuple store's dictionary, which
// the store that writes loaded at its start: the Predicate row of "Name" renamed, or the Subject
// row of the tuple store's object "a" pointed at the key of "b", whose own row is deleted.
const EndShape DictionaryShapes[] = {
    {"a dblink rename of a predicate of the tuple store", {"renamer"}, nullptr,
     "CREATE TABLE IF NOT EXISTS renamer(@, id uuid, name text, size double precision); CREATE OR "
     "REPLACE FUNCTION renamer_f() RETURNS trigger AS $$ BEGIN PERFORM ext.dblink_exec(%, 'UPDATE "
     "predicate SET value = replace(value, ''Name'', ''Nome'') WHERE right(value, 4) = "
     "''Name'''); RETURN NULL; END $$ LANGUAGE plpgsql; CREATE OR REPLACE TRIGGER renamer_t "
     "AFTER INSERT ON renamer FOR EACH ROW EXECUTE FUNCTION renamer_f();",
     "Loose"},
    {"a dblink repointing of a subject of the tuple store", {"repointer"}, nullptr,
     "CREATE TABLE IF NOT EXISTS repointer(@, id uuid, name text, size double precision); CREATE "
     "OR REPLACE FUNCTION repointer_f() RETURNS trigger AS $$ BEGIN PERFORM ext.dblink_exec(%, "
     "'WITH loose AS (SELECT subject FROM normtuple WHERE value = ''Test::Loose''), a AS (SELECT "
     "min(subject) AS id FROM normtuple WHERE value = ''a'' AND subject IN (SELECT subject FROM "
     "loose)), b AS (SELECT min(subject) AS id FROM normtuple WHERE value = ''b'' AND subject IN "
     "(SELECT subject FROM loose)), moved AS (UPDATE subject SET value = (SELECT value FROM "
     "subject WHERE id = (SELECT id FROM b)) WHERE id = (SELECT id FROM a) AND EXISTS (SELECT 1 "
     "FROM subject WHERE id = (SELECT id FROM b)) RETURNING id) DELETE FROM subject WHERE id = "
     "(SELECT id FROM b) AND EXISTS (SELECT 1 FROM moved)'); RETURN NULL; END $$ LANGUAGE "
     "plpgsql; CREATE OR REPLACE TRIGGER repointer_t AFTER INSERT ON repointer FOR EACH ROW "
     "EXECUTE FUNCTION repointer_f();",
     "Loose"},
};

// One copy of the objects of one shape and of the tuple store's class, into a target holding
// only that shape's tables: its exit status, how many objects of the tuple store's class it
// names and what each line says, and how many of that class's two objects the tuple store holds
// after it.
struct TupleStoreEnd {
    const char* Name;
    const char* Shape;
    // The reading back at the end on, and reading the tuple store afresh.
    bool Checking;
    bool Afresh;
    int Code;
    size_t NamedLoose;
    const char* Says;
    long LooseLeft;
};

const TupleStoreEnd TupleStoreEnds[] = {
    {"nothing harms an object", "a key index", true, true, 0, 0, nullptr, 2},
    {"a trigger truncates a table of the user's outside the mapping",
     "a trigger truncating a table outside the mapping", true, true, 0, 0, nullptr, 2},
    {"another session deletes an object", "a dblink delete of an object of the tuple store", true,
     true, 3, 1, ": it did not come back, read back after the copy's last write.", 1},
    // What the reading back at the end catches: the loss is otherwise silent.
    {"another session deletes an object, unread at the end",
     "a dblink delete of an object of the tuple store", false, true, 0, 0, nullptr, 1},
    {"another session renames a predicate", "a dblink rename of a predicate of the tuple store",
     true, true, 3, 2, ": it came back stored as other tuples than were written: ", 2},
    // Read back through the writing store's dictionary, the objects read as written.
    {"another session renames a predicate, read through the writing store",
     "a dblink rename of a predicate of the tuple store", true, false, 0, 0, nullptr, 2},
    {"another session repoints a subject",
     "a dblink repointing of a subject of the tuple store", true, true, 3, 2,
     ": it did not come back, read back after the copy's last write.", 2},
    {"another session repoints a subject, read through the writing store",
     "a dblink repointing of a subject of the tuple store", true, false, 0, 0, nullptr, 2},
};

TEST_F(RelPostgresEndStateTest, TheTupleStoreReadsBackOrIsNamed) {
    for (const TupleStoreEnd& end : TupleStoreEnds) {
        SCOPED_TRACE(end.Name);
        const auto named = [&](const EndShape& one) { return std::string(one.Name) == end.Shape; };
        const EndShape* shape = std::find_if(std::begin(EndShapes), std::end(EndShapes), named);
        if (shape == std::end(EndShapes))
            shape = std::find_if(std::begin(DictionaryShapes), std::end(DictionaryShapes), named);
        ASSERT_NE(shape, std::end(DictionaryShapes));
        const std::span<const EndShape> shapes(shape, 1);
        Reset();
        for (const char* file : {"src.db3", "src.db3-wal", "src.db3-shm"})
            ::unlink(Dir.File(file).c_str());
        WriteSource(true, shapes);
        const std::string target = ConfigurePostgres(shapes);
        const auto [code, out] = CopyWith(target, true, end.Checking, end.Afresh);
        const EndRun run = Read(code, out, shapes);
        EXPECT_EQ(run.Code, end.Code) << run.Out;
        EXPECT_EQ(NamesClass(run.Out, "Loose"), end.NamedLoose != 0) << run.Out;
        // Each object changed or lost named by its class and key, and how it came back.
        const std::string line = "tuple table 'NormTuple' of class 'Test::Loose' did not keep "
                                 "the object of key ";
        EXPECT_EQ(NamedObjectLines(run.Out, line, end.Says != nullptr ? end.Says : "-"),
                  end.NamedLoose)
            << run.Out;
        EXPECT_EQ(run.LooseObjects, end.LooseLeft) << run.Out;
        EXPECT_EQ(run.Rows.at(shape->Tables.front()), "a|1.5 b|1.5 ") << run.Out;
        if (end.Code == 0) {
            EXPECT_EQ(run.Out.find(" ERROR: "), std::string::npos) << run.Out;
        }
    }
}

// A shape whose deferred trigger leaves, in the session that wrote, a temporary table of the
// mapped table's name holding the rows as written: a statement of that session reads it in the
// mapped table's place, so that what another session changes there later hides from it.
const EndShape ShadowedShape = {
    "a temporary table of the mapped table's name left in the writing session", {"shadowed"},
    nullptr,
    "CREATE TABLE IF NOT EXISTS shadowed(@, id uuid, name text, size double precision); CREATE OR "
    "REPLACE FUNCTION shadowed_f() RETURNS trigger AS $$ BEGIN CREATE TEMP TABLE IF NOT EXISTS "
    "shadowed (LIKE public.shadowed); INSERT INTO pg_temp.shadowed SELECT NEW.*; RETURN NULL; END "
    "$$ LANGUAGE plpgsql; DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = "
    "'shadowed_t') THEN CREATE CONSTRAINT TRIGGER shadowed_t AFTER INSERT ON shadowed DEFERRABLE "
    "INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION shadowed_f(); END IF; END $$;",
    "shadowed"};

// Another session changes the rows of a relational core after the copy's last write, before its
// reading back at the end. Read afresh, as a later run opening the core reads it, each object
// changed is named with what came back and the copy ends with status 3; read through the
// sessions the writing store left idle (the fresh opening switched off), the session's temporary
// table of the mapped table's name hides the change and the copy ends 0.
TEST_F(RelPostgresEndStateTest, TheRelationalCoreReadsBackAfresh) {
    const std::span<const EndShape> shapes(&ShadowedShape, 1);
    for (const bool afresh : {true, false}) {
        SCOPED_TRACE(afresh ? "read afresh" : "read through the writing store's sessions");
        Reset();
        for (const char* file : {"src.db3", "src.db3-wal", "src.db3-shm"})
            ::unlink(Dir.File(file).c_str());
        WriteSource(true, shapes);
        const std::string target = ConfigurePostgres(shapes);
        const std::string other = ConnectionString();
        const auto [code, out] = CopyWith(target, true, true, afresh, [other] {
            const ReadingSession session(other);
            session("UPDATE public.shadowed SET name = name || '!'");
        });
        const EndRun run = Read(code, out, shapes);
        EXPECT_EQ(run.Rows.at("shadowed"), "a!|1.5 b!|1.5 ") << run.Out;
        const std::string line = "table 'shadowed' of class '" + EndClass("shadowed") +
                                 "' did not keep the object of key ";
        EXPECT_EQ(run.Code, afresh ? 3 : 0) << run.Out;
        EXPECT_EQ(NamedObjectLines(run.Out, line, "!"), afresh ? 2u : 0u) << run.Out;
    }
}

// Another session's lock on a table of the target, a mapped one or one of the default core's tuple
// store, taken as the copy begins to read back what it wrote: the reading waits for it as the
// writers wait, and says at once which session holds it; once that session is gone the copy ends
// 0, and the same command run again ends 0 with the rows equal. The answer bound is long, so that
// only the early line can name the holder in time.
TEST_F(RelPostgresEndStateTest, ALockHeldWhileReadingBackIsToldAndWaitedFor) {
    const std::span<const EndShape> shapes(EndShapes, 1);
    ASSERT_EQ(std::string(shapes.front().Name), "a key index");
    for (const std::string table : {"keyed", "normtuple"}) {
        SCOPED_TRACE(table);
        Reset();
        for (const char* file : {"src.db3", "src.db3-wal", "src.db3-shm"})
            ::unlink(Dir.File(file).c_str());
        WriteSource(true, shapes);
        const std::string target = ConfigurePostgres(shapes);
        const std::string holding = ConnectionString() + " application_name=holder";
        const pid_t copy = MigrationTest::StartCopyInProcess(
            Dir.File("logs"), Sqlite("src.db3"), target, {1, 0, 0},
            [this, holding, table] {
                for (const auto& [name, value] : ToolEnvironment())
                    if (value)
                        ::setenv(name.c_str(), value->c_str(), 1);
                CMSDB::PostgreSQL::Detail::SetAnswerBoundMs(600000);
                Dml::Relational::Detail::SetReadingBackSeam([holding, table] {
                    // Held until the test ends the session; reachable, as the process ends
                    // with it.
                    static PGconn* holder = PQconnectdb(holding.c_str());
                    PQclear(PQexec(holder, ("BEGIN; LOCK TABLE " + table +
                                            " IN ACCESS EXCLUSIVE MODE")
                                               .c_str()));
                });
            },
            {}, Dir.File("console.out"));
        // The line that names the holder, as the copy's console shows it.
        std::string told;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
             told.empty() && std::chrono::steady_clock::now() < until;) {
            const std::string out = TestSupport::TempDir::Read(Dir.File("console.out"));
            const size_t at = out.find("waits for a lock on ");
            const size_t end = at == std::string::npos ? at : out.find('\n', at);
            if (end != std::string::npos)
                told = out.substr(at, end - at);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const ReadingSession session(ConnectionString());
        session("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
                "'holder'");
        const int code = MigrationTest::WaitOrKill(copy, std::chrono::seconds(300));
        const std::string out = TestSupport::TempDir::Read(Dir.File("console.out"));
        EXPECT_NE(told.find(table + " held by process "), std::string::npos) << out;
        EXPECT_NE(told.find("(application 'holder'"), std::string::npos) << out;
        EXPECT_EQ(code, 0) << out;
        const auto [again, rerun] = CopyWith(target, true, true);
        const EndRun run = Read(again, rerun, shapes);
        EXPECT_EQ(run.Code, 0) << run.Out;
        EXPECT_EQ(run.Rows.at("keyed"), "a|1.5 b|1.5 ") << run.Out;
        EXPECT_EQ(run.LooseObjects, 2) << run.Out;
    }
}

}  // namespace RelationalUpdatesTest

// A rerun that changes objects a relational core already holds, in both relational kinds: each
// updated row is read back inside its transaction like a created one. A changed value and a
// removed property come back as the source holds them and a rerun of such updates ends 0; a
// table whose trigger rewrites a value on update has that object named with what came back, its
// update rolled back, and the rerun ends 3.
#include "dml/api/object_consumers.h"
#include "migration/copy/copy_tool_runner.h"
#include "migration/testkit/testkit_objects.h"
#include "support/postgres.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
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
const Version First[] = {{"Test::Plain", 1, u"box", 1.5},
                         {"Test::Plain", 2, u"bag", 2.5},
                         {"Test::Rewritten", 3, u"cup", 3.5}};
const Version Second[] = {{"Test::Plain", 1, u"crate", 1.5},
                          {"Test::Plain", 2, u"bag", -1},
                          {"Test::Rewritten", 3, u"mug", 3.5}};
const Version Third[] = {{"Test::Plain", 1, u"chest", 1.5},
                         {"Test::Plain", 2, u"bag", 2.5},
                         {"Test::Rewritten", 3, u"CUP", 3.5}};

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

    void Write(const Version (&versions)[3], bool update) {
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
        const ToolRun first = Copy({Sqlite("src.db3"), stores});
        ASSERT_EQ(first.Child.ExitCode, 0) << first.Child.Out;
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
        // The changed value and the removed property are kept; the rewritten object's update
        // was rolled back.
        EXPECT_EQ(rows(), "plain: bag| crate|1.5 rewritten: cup|3.5 ");
        // Plain updates alone, the rewritten object's value as the table keeps it: exit 0.
        Write(Third, true);
        const ToolRun third = Copy({Sqlite("src.db3"), stores});
        EXPECT_EQ(third.Child.ExitCode, 0) << third.Child.Out;
        EXPECT_EQ(rows(), "plain: bag|2.5 chest|1.5 rewritten: CUP|3.5 ");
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

}  // namespace RelationalUpdatesTest

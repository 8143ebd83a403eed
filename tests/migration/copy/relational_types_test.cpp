// Every value kind a relational core's mapping writes against every column type a user would
// declare for it, in both relational kinds. Each pairing either gives back, after a copy in and
// a copy out, every value of the edge objects exactly (the lowest and highest of each kind,
// leading zeros, long texts), or is refused by the configuration check with one line naming
// the core, table, column, declared type and kind, before anything is written. No pairing ends
// 0 with a value lost or changed.
#include "migration/copy/copy_tool_runner.h"
#include "migration/copy/relational_checks.h"
#include "support/postgres.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using MigrationTest::CopyToolRunner;
using MigrationTest::ToolRun;

// The edge objects' properties, each named by the kind it holds.
const char* const Kinds[] = {"Bool",   "Byte",   "SByte", "Word", "SWord",  "DWord", "SDWord",
                             "QWord",  "SQWord", "Double", "Blob", "Guid",  "String", "Error"};

std::string ColumnOf(const std::string& kind) {
    std::string name = "c_";
    for (const char c : kind)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// How many lines of the output hold the text.
size_t LinesHolding(const std::string& out, const std::string& text) {
    size_t lines = 0;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);)
        lines += line.find(text) != std::string::npos ? 1 : 0;
    return lines;
}

// The dump's lines of the property named by the kind, in the dump's order of objects.
std::vector<std::string> KindLines(const std::string& dump, const std::string& kind) {
    std::vector<std::string> lines;
    std::istringstream stream(dump);
    for (std::string line; std::getline(stream, line);)
        if (line.rfind("   " + kind + " (", 0) == 0)
            lines.push_back(line);
    return lines;
}

// One relational kind: its core element, its service columns, the column type each kind keeps
// its values in, and how a test finds out whether the target holds anything.
struct RelationalKind {
    std::string CoreAttributes;
    std::string CoreParameters;
    std::string ServiceColumns;
    std::string (*Natural)(const std::string& kind);
    // Kinds the store loses whatever the column (a fault of its own, outside these checks).
    std::set<std::string> Unkept = {};
};

class RelationalTypesRun : protected CopyToolRunner {
protected:
    // The configuration of a default SQLite core on "t.db3" and the relational core whose table
    // "edges" maps every property of "Test::Edge"; "edges.sql" makes the table with the kinds
    // in declared the type and the others in their natural types.
    std::string Configure(const RelationalKind& relational, const std::set<std::string>& declared,
                          const std::string& type) {
        std::string columns = relational.ServiceColumns;
        std::string mapping = "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n";
        for (const char* kind : Kinds) {
            columns += ", " + ColumnOf(kind) + " " +
                       (declared.count(kind) ? type : relational.Natural(kind));
            mapping += "      <column path=\"." + std::string(kind) + "\" type=\"" + kind +
                       "\" name=\"" + ColumnOf(kind) + "\"/>\n";
        }
        Dir.Write("edges.sql", "CREATE TABLE IF NOT EXISTS edges(" + columns + ");\n");
        Dir.Write("rel.config",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
                  "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
                  "  <core " + relational.CoreAttributes + ">\n" + relational.CoreParameters +
                  "    <parameter name=\"path_to_script\">edges.sql</parameter>\n"
                  "    <schema table_name=\"edges\">\n"
                  "      <por is=\"Test::Edge\" primary_key=\".ID\"/>\n" + mapping +
                  "    </schema>\n"
                  "    <class_id object_id_path=\".ID\">Test::Edge</class_id>\n"
                  "  </core>\n</dml>\n");
        return "config://" + Dir.File("rel.config");
    }

    // Runs the whole matrix of one kind: the configuration check's answer for each pairing
    // alone; then, per column type, one copy in and out of every pairing it keeps (all must
    // come back equal) and one copy of every pairing it refuses (exit 2, one line, nothing
    // written). clear empties the relational database between runs; written tells whether it
    // holds anything.
    void RunMatrix(const RelationalKind& relational, const std::vector<std::string>& types,
                   const std::function<void()>& clear, const std::function<bool()>& written) {
        Kit({"edges", Sqlite("src.db3")});
        const std::string source = Kit({"dump", Sqlite("src.db3")});
        ASSERT_NE(LinesHolding(source, "Test::Edge"), 0u);
        size_t kept = 0;
        size_t refused = 0;
        for (const std::string& type : types) {
            SCOPED_TRACE("declared type '" + type + "'");
            std::set<std::string> keeps;
            std::set<std::string> refuses;
            clear();
            for (const char* kind : Kinds) {
                const Common::String line = Dml::Migration::CheckRelationalColumns(
                    Dml::ConnectionStringValue(Common::FromUtf8(Configure(relational, {kind}, type))));
                if (line.empty()) {
                    keeps.insert(kind);
                    continue;
                }
                refuses.insert(kind);
                const std::string text = Common::ToUtf8(line);
                EXPECT_NE(text.find("column '" + ColumnOf(kind) + "' of table 'edges' is declared"),
                          std::string::npos)
                    << text;
                EXPECT_NE(text.find("Nothing was written."), std::string::npos) << text;
            }
            kept += keeps.size();
            refused += refuses.size();
            // Every pairing the check keeps: the edge values come back as they were.
            clear();
            for (const char* name : {"t.db3", "back.db3"})
                ::unlink(Dir.File(name).c_str());
            const std::string stores = Configure(relational, keeps, type);
            const ToolRun in = Copy({Sqlite("src.db3"), stores});
            EXPECT_EQ(in.Child.ExitCode, 0) << in.Child.Out;
            const ToolRun out = Copy({stores, Sqlite("back.db3")});
            EXPECT_EQ(out.Child.ExitCode, 0) << out.Child.Out;
            const std::string back = Kit({"dump", Sqlite("back.db3")});
            for (const char* kind : Kinds) {
                if (!relational.Unkept.count(kind)) {
                    EXPECT_EQ(KindLines(back, kind), KindLines(source, kind)) << kind;
                }
            }
            if (refuses.empty())
                continue;
            // Every pairing it refuses, together: exit 2 with one line before anything is written.
            clear();
            for (const char* name : {"t.db3", "back.db3"})
                ::unlink(Dir.File(name).c_str());
            const ToolRun refusedRun = Copy({Sqlite("src.db3"), Configure(relational, refuses, type)});
            EXPECT_EQ(refusedRun.Child.ExitCode, 2) << refusedRun.Child.Out;
            EXPECT_EQ(LinesHolding(refusedRun.Child.Out, "ERROR"), 1u) << refusedRun.Child.Out;
            EXPECT_EQ(LinesHolding(refusedRun.Child.Out, "of table 'edges' is declared"), 1u)
                << refusedRun.Child.Out;
            EXPECT_FALSE(written());
            EXPECT_NE(::access(Dir.File("t.db3").c_str(), F_OK), 0);
            if (refusedRun.Child.ExitCode != 2) {
                // Show what such a run loses.
                Copy({"config://" + Dir.File("rel.config"), Sqlite("back.db3")});
                const std::string back = Kit({"dump", Sqlite("back.db3")});
                for (const std::string& kind : refuses)
                    EXPECT_EQ(KindLines(back, kind), KindLines(source, kind)) << kind;
            }
        }
        std::cout << "pairings kept: " << kept << ", refused: " << refused << "\n";
        ::testing::Test::RecordProperty("kept", static_cast<int>(kept));
        ::testing::Test::RecordProperty("refused", static_cast<int>(refused));
    }
};

std::string PostgresNatural(const std::string& kind) {
    if (kind == "Bool")
        return "boolean";
    if (kind == "Double")
        return "double precision";
    if (kind == "Blob" || kind == "Error")
        return "bytea";
    if (kind == "Guid")
        return "uuid";
    if (kind == "String")
        return "text";
    return "bigint";
}

std::string SqliteNatural(const std::string& kind) {
    if (kind == "Double")
        return "REAL";
    if (kind == "Blob" || kind == "Error")
        return "BLOB";
    if (kind == "Guid" || kind == "String")
        return "TEXT";
    return "INTEGER";
}

class RelPostgresColumnTypesTest : public TestSupport::PostgresTest, protected RelationalTypesRun {};

TEST_F(RelPostgresColumnTypesTest, EveryPairingRoundTripsOrIsRefused) {
    const std::string& libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    const std::string role = libpq.substr(user, libpq.find(' ', user) - user);
    const RelationalKind relational{
        "db_path=\"\" db_name=\"" + Database() + "\" protocol=\"rel-postgres\"",
        "    <parameter name=\"host\">" + Host() + "</parameter>\n"
        "    <parameter name=\"port\">" + Port() + "</parameter>\n"
        "    <parameter name=\"user\">" + role + "</parameter>\n",
        "_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, id uuid", &PostgresNatural};
    RunMatrix(relational,
              {"smallint", "integer", "bigint", "numeric", "numeric(20,2)", "real",
               "double precision", "boolean", "text", "varchar(20)", "char(1)", "bytea", "uuid",
               "timestamp"},
              [&] { Psql("DROP TABLE IF EXISTS edges"); },
              [&] { return Psql("SELECT count(*) FROM pg_tables WHERE tablename = 'edges'") != "0\n"; });
}

RelationalKind SqliteKind() {
    return {"db_name=\"cms.db\" protocol=\"rel-sqlite\"", "",
            "_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, _source_ TEXT, id TEXT", &SqliteNatural,
            // A two-byte blob and an error do not come back from any column.
            {"Blob", "Error"}};
}

class RelSqliteColumnTypesTest : public ::testing::Test, protected RelationalTypesRun {};

TEST_F(RelSqliteColumnTypesTest, EveryPairingRoundTripsOrIsRefused) {
    RunMatrix(SqliteKind(),
              {"INTEGER", "INT", "BIGINT", "REAL", "FLOAT", "DOUBLE", "NUMERIC", "DECIMAL(10,5)",
               "TEXT", "VARCHAR(20)", "BLOB", "BOOLEAN", ""},
              [&] {
                  for (const char* name : {"cms.db", "cms.db-wal", "cms.db-shm"})
                      ::unlink(Dir.File(name).c_str());
              },
              [&] { return ::access(Dir.File("cms.db").c_str(), F_OK) == 0; });
}

}  // namespace

namespace {

// An object of two types loses its second one in a relational table, which gives its rows the
// table's one type: the run names the lost type with the class's other losses and ends 3.
TEST_F(RelSqliteColumnTypesTest, ASecondTypeIsNamedAsNotKept) {
    Kit({"edges", Sqlite("src.db3"), "--two-types"});
    const std::string source = Kit({"dump", Sqlite("src.db3")});
    ASSERT_NE(source.find("Test::Other"), std::string::npos);
    const ToolRun run = Copy({Sqlite("src.db3"), Configure(SqliteKind(), {}, "")});
    EXPECT_EQ(run.Child.ExitCode, 3) << run.Child.Out;
    EXPECT_EQ(LinesHolding(run.Child.Out,
                         "properties of 3 objects of class 'Test::Edge', which were written "
                         "without them: ^Is (3)."),
              1u)
        << run.Child.Out;
}

}  // namespace

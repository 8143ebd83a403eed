// Every value kind a relational core's mapping writes against every column type a user would
// declare for it, in both relational kinds. Each pairing either gives back, after a copy in and
// a copy out, every value of the edge objects exactly (the lowest and highest of each kind,
// leading zeros, long texts, blobs byte for byte), or is refused by the configuration check
// with one line naming the core, table, column, declared type and kind, before anything is
// written. No pairing ends 0 with a value lost or changed. And every value kind in a property
// mapped as every kind: the value comes back equal, or is named as not kept and the run ends 3.
// A source table with a column no mapping names cannot be read, whatever the column's type.
#include "migration/copy/copy_tool_runner.h"
#include "migration/copy/judgement/relational_checks.h"
#include "support/postgres.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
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

// The dump's objects by key: each object's lines.
using Dump = std::map<std::string, std::vector<std::string>>;

// The objects of the test's classes: a copy's target keeps objects of its own too.
Dump ReadDump(const std::string& text) {
    Dump dump;
    std::vector<std::string>* object = nullptr;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (line.empty())
            continue;
        if (line[0] != ' ')
            object = &dump[line];
        else if (object)
            object->push_back(line);
    }
    std::erase_if(dump, [](const auto& object) {
        return std::none_of(object.second.begin(), object.second.end(), [](const std::string& line) {
            return line.rfind("   [Is (Common::String) = Test::", 0) == 0;
        });
    });
    return dump;
}

// An object's lines of the property named by the kind: its printed value and its bytes.
std::vector<std::string> KindLines(const std::vector<std::string>& object, const std::string& kind) {
    std::vector<std::string> lines;
    for (const std::string& line : object)
        if (line.rfind("   " + kind + " (", 0) == 0 || line.rfind("   ." + kind + " bytes", 0) == 0)
            lines.push_back(line);
    return lines;
}

// The text of the object's line that holds the text.
std::string LineHolding(const std::vector<std::string>& object, const std::string& text) {
    for (const std::string& line : object)
        if (line.find(text) != std::string::npos)
            return line;
    return std::string();
}

// The name of a class's table: its name after "Test::", in lower case.
std::string TableOf(const std::string& className) {
    std::string table;
    for (const char c : className.substr(6))
        table += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return table;
}

// One relational kind: its core element, its service columns, the column type each kind keeps
// its values in, and how a test empties its database and finds out whether it holds anything.
struct RelationalKind {
    std::string CoreAttributes;
    std::string CoreParameters;
    std::string ServiceColumns;
    std::string (*Natural)(const std::string& kind);
};

// A table of the relational core: the class of its rows (the table is named after it), and
// the declared type of the columns of the kinds named; the other kinds are in their natural
// types.
struct EdgeTable {
    std::string Class;
    std::set<std::string> Declared;
    std::string Type;
};

class RelationalTypesRun : protected CopyToolRunner {
protected:
    // The configuration of a default SQLite core on "t.db3" and one relational core with a
    // table per class, each mapping every kind's property (and ".Actual"); its script makes
    // the tables.
    std::string Configure(const RelationalKind& relational, const std::vector<EdgeTable>& tables) {
        std::string script;
        std::string schemas;
        std::string classes;
        for (const EdgeTable& table : tables) {
            std::string columns = relational.ServiceColumns + ", actual " +
                                  relational.Natural("String");
            std::string mapping = "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n"
                                  "      <column path=\".Actual\" type=\"String\" name=\"actual\"/>\n";
            for (const char* kind : Kinds) {
                columns += ", " + ColumnOf(kind) + " " +
                           (table.Declared.count(kind) ? table.Type : relational.Natural(kind));
                mapping += "      <column path=\"." + std::string(kind) + "\" type=\"" + kind +
                           "\" name=\"" + ColumnOf(kind) + "\"/>\n";
            }
            // With the index the README asks for, so that no table is named for lacking it.
            script += "CREATE TABLE IF NOT EXISTS " + TableOf(table.Class) + "(" + columns +
                      ");\nCREATE UNIQUE INDEX IF NOT EXISTS " + TableOf(table.Class) + "_oid ON " +
                      TableOf(table.Class) + "(_oid_);\n";
            schemas += "    <schema table_name=\"" + TableOf(table.Class) + "\">\n"
                       "      <por is=\"" + table.Class + "\" primary_key=\".ID\"/>\n" + mapping +
                       "    </schema>\n";
            classes += "    <class_id object_id_path=\".ID\">" + table.Class + "</class_id>\n";
        }
        Dir.Write("edges.sql", script);
        Dir.Write("rel.config",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
                  "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
                  "  <core " + relational.CoreAttributes + ">\n" + relational.CoreParameters +
                  "    <parameter name=\"path_to_script\">edges.sql</parameter>\n" + schemas +
                  classes + "  </core>\n</dml>\n");
        return "config://" + Dir.File("rel.config");
    }

    void ClearTargets(const std::function<void()>& clear) {
        clear();
        for (const char* name : {"t.db3", "back.db3"})
            ::unlink(Dir.File(name).c_str());
    }

    // Runs the whole matrix of one kind. The configuration check answers for every pairing of
    // a kind and a declared type at once, in process: each declared type has a table of its own
    // (with a class of its own) whose columns of every kind are declared that type, and the check
    // names each column that does not keep its kind, so that one dry run of the core (one
    // session of a server) serves the matrix. Then one copy in and one copy out carry every
    // pairing it keeps: every value of every object must come back equal. Then the pairings it
    // refuses, all together and the last type's alone, are copied: exit 2 with one line before
    // anything is written. clear empties the relational database; written tells whether it
    // holds anything.
    void RunMatrix(const RelationalKind& relational, const std::vector<std::string>& types,
                   const std::function<void()>& clear, const std::function<bool()>& written) {
        Kit({"edges", Sqlite("src.db3"), "--classes", std::to_string(types.size())});
        const Dump source = ReadDump(Kit({"dump", Sqlite("src.db3"), "--bytes"}));
        ASSERT_EQ(source.size(), 3 * types.size());
        std::vector<EdgeTable> all;
        for (size_t number = 0; number < types.size(); ++number)
            all.push_back({"Test::Edge" + std::to_string(number),
                           std::set<std::string>(std::begin(Kinds), std::end(Kinds)),
                           types[number]});
        ClearTargets(clear);
        // The refused columns by table, as the lines name them.
        std::map<std::string, std::set<std::string>> named;
        for (const Common::String& refusal : Dml::Migration::RelationalColumnRefusals(
                 Dml::ConnectionStringValue(Common::FromUtf8(Configure(relational, all))),
                 Dml::Migration::StoreUse::Target)) {
            const std::string text = Common::ToUtf8(refusal);
            const size_t column = text.find("column '");
            const size_t table = text.find("' of table '");
            const size_t declared = text.find("' is declared");
            ASSERT_TRUE(column != std::string::npos && table != std::string::npos &&
                        declared != std::string::npos)
                << text;
            EXPECT_NE(text.find("Nothing was written."), std::string::npos) << text;
            EXPECT_TRUE(named[text.substr(table + 12, declared - table - 12)]
                            .insert(text.substr(column + 8, table - column - 8))
                            .second)
                << text;
        }
        size_t kept = 0;
        size_t refused = 0;
        std::vector<EdgeTable> keeping;
        std::vector<EdgeTable> refusing;
        for (const EdgeTable& table : all) {
            EdgeTable keeps{table.Class, {}, table.Type};
            EdgeTable refuses = keeps;
            const std::set<std::string>& columns = named[TableOf(table.Class)];
            for (const char* kind : Kinds)
                (columns.count(ColumnOf(kind)) ? refuses : keeps).Declared.insert(kind);
            EXPECT_EQ(refuses.Declared.size(), columns.size()) << table.Type;
            kept += keeps.Declared.size();
            refused += refuses.Declared.size();
            keeping.push_back(keeps);
            if (!refuses.Declared.empty())
                refusing.push_back(refuses);
        }
        // Every pairing the check keeps: the edge values come back as they were.
        ClearTargets(clear);
        const std::string stores = Configure(relational, keeping);
        const ToolRun in = Copy({Sqlite("src.db3"), stores});
        EXPECT_EQ(in.Child.ExitCode, 0) << in.Child.Out;
        const ToolRun out = Copy({stores, Sqlite("back.db3")});
        EXPECT_EQ(out.Child.ExitCode, 0) << out.Child.Out;
        Dump back = ReadDump(Kit({"dump", Sqlite("back.db3"), "--bytes"}));
        EXPECT_EQ(back.size(), source.size());
        for (const auto& [key, object] : source) {
            const std::string label = LineHolding(object, "[Is (");
            const size_t at = label.find("Test::Edge");
            ASSERT_NE(at, std::string::npos) << key;
            const size_t number = std::stoul(label.substr(at + 10));
            for (const char* kind : Kinds)
                EXPECT_EQ(KindLines(back[key], kind), KindLines(object, kind))
                    << kind << " in a column declared '"
                    << (keeping[number].Declared.count(kind) ? types[number]
                                                             : relational.Natural(kind))
                    << "'";
        }
        // Every pairing it refuses, together, and the last type's alone: exit 2 with one line
        // before anything is written.
        ASSERT_FALSE(refusing.empty());
        for (const std::vector<EdgeTable>& tables :
             {refusing, std::vector<EdgeTable>{refusing.back()}}) {
            ClearTargets(clear);
            const ToolRun run = Copy({Sqlite("src.db3"), Configure(relational, tables)});
            EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out;
            EXPECT_EQ(LinesHolding(run.Child.Out, "ERROR"), 1u) << run.Child.Out;
            EXPECT_EQ(LinesHolding(run.Child.Out, "' is declared"), 1u) << run.Child.Out;
            EXPECT_FALSE(written());
            EXPECT_NE(::access(Dir.File("t.db3").c_str(), F_OK), 0);
        }
        std::cout << "pairings kept: " << kept << ", refused: " << refused << "\n";
        ::testing::Test::RecordProperty("kept", static_cast<int>(kept));
        ::testing::Test::RecordProperty("refused", static_cast<int>(refused));
    }

    // Every value kind in a property mapped to every kind, in natural columns: the objects of
    // "Test::Kinds" hold one kind's edge value (or a Nil, or a composite) in a property of
    // every kind's name. A value of its property's mapped kind comes back equal; any other is
    // not written and is named on the class's WARNING line, and the copy ends 3.
    void RunKinds(const RelationalKind& relational, const std::function<void()>& clear) {
        Kit({"kinds", Sqlite("src.db3")});
        const Dump source = ReadDump(Kit({"dump", Sqlite("src.db3"), "--bytes"}));
        // Three edge values of each kind, a Nil and two composites.
        const size_t kinds = std::size(Kinds);
        ASSERT_EQ(source.size(), 3 * kinds + 3);
        ClearTargets(clear);
        const std::string stores = Configure(relational, {{"Test::Kinds", {}, ""}});
        const ToolRun in = Copy({Sqlite("src.db3"), stores});
        EXPECT_EQ(in.Child.ExitCode, 3) << in.Child.Out;
        std::set<std::string> sorted;
        for (const char* kind : Kinds)
            sorted.insert("." + std::string(kind) + " (" + std::to_string(3 * kinds) + ")");
        std::string named;
        for (const std::string& path : sorted)
            named += (named.empty() ? "" : ", ") + path;
        EXPECT_EQ(LinesHolding(in.Child.Out, "WARNING"), 1u) << in.Child.Out;
        EXPECT_EQ(LinesHolding(in.Child.Out, "properties of " + std::to_string(3 * kinds + 3) +
                                                 " objects of class 'Test::Kinds', which were "
                                                 "written without them: " + named + "."),
                  1u)
            << in.Child.Out;
        const ToolRun out = Copy({stores, Sqlite("back.db3")});
        EXPECT_EQ(out.Child.ExitCode, 0) << out.Child.Out;
        Dump back = ReadDump(Kit({"dump", Sqlite("back.db3"), "--bytes"}));
        EXPECT_EQ(back.size(), source.size());
        size_t cells = 0;
        for (const auto& [key, object] : source) {
            const std::string actual = LineHolding(object, "   Actual (");
            ASSERT_FALSE(actual.empty()) << key;
            EXPECT_EQ(LineHolding(back[key], "   Actual ("), actual);
            for (const char* kind : Kinds) {
                ++cells;
                const bool same = actual.substr(actual.rfind(' ') + 1) == kind;
                EXPECT_EQ(KindLines(back[key], kind),
                          same ? KindLines(object, kind) : std::vector<std::string>())
                    << "a value of " << actual << " in a property mapped as " << kind;
            }
        }
        std::cout << "cells: " << cells << "\n";
    }

    // Source tables copied into, then given a column "note" that neither the mapping nor the
    // store names, of the declared type and holding the value (an SQL literal): such a table
    // cannot be read, whatever the column's type or value, so each of its objects is named as
    // not copied and the copy ends 3. The tables of `mapped` (the first classes) hold only
    // mapped columns, those of its kinds declared its type: their objects come back equal.
    // run runs a statement on the relational database.
    void RunUnmappedColumns(const RelationalKind& relational, const std::vector<EdgeTable>& mapped,
                            const std::vector<std::pair<std::string, std::string>>& notes,
                            const std::function<void()>& clear,
                            const std::function<void(const std::string&)>& run) {
        const size_t classes = mapped.size() + notes.size();
        Kit({"edges", Sqlite("src.db3"), "--classes", std::to_string(classes)});
        const Dump source = ReadDump(Kit({"dump", Sqlite("src.db3"), "--bytes"}));
        ASSERT_EQ(source.size(), 3 * classes);
        std::vector<EdgeTable> tables = mapped;
        for (size_t number = mapped.size(); number < classes; ++number)
            tables.push_back({"Test::Edge" + std::to_string(number), {}, ""});
        ClearTargets(clear);
        const std::string stores = Configure(relational, tables);
        const ToolRun in = Copy({Sqlite("src.db3"), stores});
        ASSERT_EQ(in.Child.ExitCode, 0) << in.Child.Out;
        for (size_t note = 0; note < notes.size(); ++note) {
            const std::string table = TableOf(tables[mapped.size() + note].Class);
            run("ALTER TABLE " + table + " ADD COLUMN note " + notes[note].first + "; UPDATE " +
                table + " SET note = " + notes[note].second + ";");
        }
        const ToolRun out = Copy({stores, Sqlite("back.db3")});
        EXPECT_EQ(out.Child.ExitCode, 3) << out.Child.Out;
        Dump back = ReadDump(Kit({"dump", Sqlite("back.db3"), "--bytes"}));
        for (const auto& [key, object] : source) {
            const std::string label = LineHolding(object, "[Is (");
            const size_t number = std::stoul(label.substr(label.find("Test::Edge") + 10));
            if (number >= mapped.size()) {
                EXPECT_EQ(back.count(key), 0u) << "note " << notes[number - mapped.size()].first
                                               << " = " << notes[number - mapped.size()].second;
                continue;
            }
            for (const char* kind : Kinds)
                EXPECT_EQ(KindLines(back[key], kind), KindLines(object, kind))
                    << kind << " in a column declared '"
                    << (mapped[number].Declared.count(kind) ? mapped[number].Type
                                                            : relational.Natural(kind))
                    << "'";
        }
        for (size_t number = mapped.size(); number < classes; ++number) {
            const std::string& table = tables[number].Class;
            EXPECT_EQ(LinesHolding(out.Child.Out,
                                   "in '" + table + "' cannot be read; it was not copied. "
                                   "Relational protocol: wrong name 'note' specified for table '" +
                                       TableOf(table) + "'"),
                      3u)
                << "note " << notes[number - mapped.size()].first << " = "
                << notes[number - mapped.size()].second << "\n"
                << out.Child.Out;
        }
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

class RelPostgresColumnTypesTest : public TestSupport::PostgresTest, protected RelationalTypesRun {
protected:
    RelationalKind PostgresKind() const {
        const std::string& libpq = ConnectionString();
        const size_t user = libpq.find("user=") + 5;
        const std::string role = libpq.substr(user, libpq.find(' ', user) - user);
        return {"db_path=\"\" db_name=\"" + Database() + "\" protocol=\"rel-postgres\"",
                "    <parameter name=\"host\">" + Host() + "</parameter>\n"
                "    <parameter name=\"port\">" + Port() + "</parameter>\n"
                "    <parameter name=\"user\">" + role + "</parameter>\n",
                "_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, id uuid",
                &PostgresNatural};
    }
    void Clear() { Psql("DROP SCHEMA public CASCADE; CREATE SCHEMA public"); }
};

TEST_F(RelPostgresColumnTypesTest, EveryPairingRoundTripsOrIsRefused) {
    RunMatrix(PostgresKind(),
              {"smallint", "integer", "bigint", "numeric", "numeric(20,2)", "real",
               "double precision", "boolean", "text", "varchar(20)", "char(1)", "bytea", "uuid",
               "timestamp"},
              [&] { Clear(); },
              [&] { return Psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'") != "0\n"; });
}

TEST_F(RelPostgresColumnTypesTest, AValueOfAnotherKindIsNamedAsNotKept) {
    RunKinds(PostgresKind(), [&] { Clear(); });
}

TEST_F(RelPostgresColumnTypesTest, ATableWithAnUnmappedColumnCannotBeReadWhateverItsType) {
    Clear();
    int status = 0;
    Psql("CREATE DOMAIN measure AS double precision; CREATE DOMAIN words AS character varying;",
         &status);
    ASSERT_EQ(status, 0);
    RunUnmappedColumns(PostgresKind(),
                       {{"Test::Edge0", {}, ""},
                        {"Test::Edge1", {"Double"}, "measure"},
                        {"Test::Edge2", {"String"}, "words"}},
                       {{"text", "'x'"},
                        {"jsonb", "'{\"a\": 1}'"},
                        {"json", "NULL"},
                        {"numeric", "1.5"},
                        {"integer[]", "'{1,2}'"}},
                       [] {}, [&](const std::string& sql) {
                           int ran = 0;
                           Psql(sql, &ran);
                           ASSERT_EQ(ran, 0) << sql;
                       });
}

RelationalKind SqliteKind() {
    return {"db_name=\"cms.db\" protocol=\"rel-sqlite\"", "",
            "_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, _source_ TEXT, id TEXT", &SqliteNatural};
}

class RelSqliteColumnTypesTest : public ::testing::Test, protected RelationalTypesRun {
protected:
    void Clear() {
        for (const char* name : {"cms.db", "cms.db-wal", "cms.db-shm"})
            ::unlink(Dir.File(name).c_str());
    }
};

TEST_F(RelSqliteColumnTypesTest, EveryPairingRoundTripsOrIsRefused) {
    RunMatrix(SqliteKind(),
              {"INTEGER", "INT", "BIGINT", "REAL", "FLOAT", "DOUBLE", "NUMERIC", "DECIMAL(10,5)",
               "TEXT", "VARCHAR(20)", "BLOB", "BOOLEAN", ""},
              [&] { Clear(); }, [&] { return ::access(Dir.File("cms.db").c_str(), F_OK) == 0; });
}

TEST_F(RelSqliteColumnTypesTest, AValueOfAnotherKindIsNamedAsNotKept) {
    RunKinds(SqliteKind(), [&] { Clear(); });
}

TEST_F(RelSqliteColumnTypesTest, ATableWithAnUnmappedColumnCannotBeReadWhateverItsType) {
    RunUnmappedColumns(SqliteKind(),
                       {{"Test::Edge0", {}, ""},
                        {"Test::Edge1", {"Guid", "Blob", "Error"}, "JSON"},
                        {"Test::Edge2", {"String"}, "CLOB"}},
                       {{"TEXT", "'x'"},
                        {"TEXT", "NULL"},
                        {"JSON", "'{\"a\": 1}'"},
                        {"JSON", "NULL"},
                        {"REAL", "'x'"},
                        {"", "NULL"},
                        {"", "X'00'"}},
                       [&] { Clear(); }, [&](const std::string& sql) {
                           sqlite3* db = nullptr;
                           ASSERT_EQ(sqlite3_open(Dir.File("cms.db").c_str(), &db), SQLITE_OK);
                           char* error = nullptr;
                           const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
                           const std::string why = error ? error : "";
                           sqlite3_free(error);
                           sqlite3_close(db);
                           ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << why;
                       });
}

// An object of two types loses its second one in a relational table, which gives its rows the
// table's one type: the run names the lost type with the class's other losses and ends 3.
TEST_F(RelSqliteColumnTypesTest, ASecondTypeIsNamedAsNotKept) {
    Kit({"edges", Sqlite("src.db3"), "--two-types"});
    const std::string source = Kit({"dump", Sqlite("src.db3")});
    ASSERT_NE(source.find("Test::Other"), std::string::npos);
    const ToolRun run = Copy({Sqlite("src.db3"), Configure(SqliteKind(), {{"Test::Edge", {}, ""}})});
    EXPECT_EQ(run.Child.ExitCode, 3) << run.Child.Out;
    EXPECT_EQ(LinesHolding(run.Child.Out,
                         "properties of 3 objects of class 'Test::Edge', which were written "
                         "without them: ^Is (3)."),
              1u)
        << run.Child.Out;
}

}  // namespace

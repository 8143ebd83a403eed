// An error kept as a value reads back whole through every store kind that keeps one: records of
// 61, 62, 64, 65 and 200 parameters with a raise site (whose file, function and line are entries
// of the record too) are copied into a configuration holding a core of each kind and back out,
// and each value's bytes come back as they were written.
#include "common/error_text.h"
#include "migration/copy/copy_tool_runner.h"
#include "migration/testkit/testkit_objects.h"
#include "support/postgres.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace StoredErrorsTest {

using MigrationTest::CopyToolRunner;
using MigrationTest::ToolRun;

// The byte form of a chain of two records: one raised at a site with the number of text
// parameters given, then a plain one.
std::vector<uint8_t> RaisedWithParameters(size_t count) {
    std::vector<uint8_t> out;
    const auto byte = [&](uint8_t b) { out.push_back(b); };
    const auto le = [&](uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            byte(static_cast<uint8_t>(value >> (8 * i)));
    };
    const auto str = [&](const std::string& text) {
        out.insert(out.end(), text.begin(), text.end());
        byte(0);
    };
    const auto text = [&](const std::string& name, const std::string& value) {
        str(name);
        byte('A');
        str(value);
    };
    byte(1);
    le(0x00AD0003, 4);
    le(5, 8);
    str("raised");
    for (size_t i = 0; i < count; ++i)
        text("p" + std::to_string(i), "value " + std::to_string(i));
    text("$file", "src/dml/store.cpp");
    text("$func", "Open");
    str("$line");
    byte('N');
    le(17, 8);
    byte(0);
    le(0x00AD0004, 4);
    le(6, 8);
    str("after");
    byte(0);
    return out;
}

const size_t Counts[] = {61, 62, 64, 65, 200};

// Each store kind: its class ("Test::" and the name) and its core's attributes and inner
// elements, where "@" stands for the class's name.
struct Kind {
    const char* Name;
    std::string Attributes;
    std::string Inner;
};

class StoredErrorsTest : public TestSupport::PostgresTest, protected CopyToolRunner {
protected:
    std::vector<Kind> Kinds() const {
        const std::string& libpq = ConnectionString();
        const size_t user = libpq.find("user=") + 5;
        const std::string server =
            "<parameter name=\"host\">" + Host() + "</parameter><parameter name=\"port\">" +
            Port() + "</parameter><parameter name=\"user\">" +
            libpq.substr(user, libpq.find(' ', user) - user) + "</parameter>";
        const auto mapping = [](const std::string& script) {
            return "<parameter name=\"path_to_script\">" + script +
                   "</parameter><schema table_name=\"errors\"><por is=\"Test::@\" "
                   "primary_key=\".ID\"/><column path=\".ID\" type=\"Guid\" name=\"id\"/>"
                   "<column path=\".E\" type=\"Error\" name=\"e\"/></schema>";
        };
        const std::string postgres = "db_path=\"\" db_name=\"" + Database() + "\" ";
        return {
            {"SqliteV2", "db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"", ""},
            {"LargeV2", "db_name=\"large.db3\" protocol=\"large-sqlite-v2\"", ""},
            {"V1", "db_name=\"v1.db3\" protocol=\"sqlite-v1\"", ""},
            {"Postgres", postgres + "protocol=\"postgresql\"", server},
            {"RelSqlite", "db_name=\"cms.db\" protocol=\"rel-sqlite\"", mapping("tables.sql")},
            {"RelPostgres", postgres + "protocol=\"rel-postgres\"", server + mapping("pg.sql")},
        };
    }

    // The configuration of a core of each kind, each serving its class (the default core the
    // rest).
    std::string Configure() {
        Dir.Write("tables.sql", "CREATE TABLE IF NOT EXISTS errors(_oid_ TEXT, _raw_data_ BLOB, "
                                "_stamp_ INTEGER, _source_ TEXT, id TEXT, e BLOB);\n");
        Dir.Write("pg.sql", "CREATE TABLE IF NOT EXISTS errors(_oid_ uuid, _raw_data_ bytea, "
                            "_stamp_ bigint, _source_ text, id uuid, e bytea);\n");
        std::string cores;
        for (const Kind& kind : Kinds()) {
            std::string inner = kind.Inner;
            for (size_t at; (at = inner.find('@')) != std::string::npos;)
                inner.replace(at, 1, kind.Name);
            if (kind.Attributes.find("role=") == std::string::npos)
                inner += "<class_id object_id_path=\".ID\">Test::" + std::string(kind.Name) +
                         "</class_id>";
            cores += "  <core " + kind.Attributes + ">" + inner + "</core>\n";
        }
        Dir.Write("stores.config",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n" + cores + "</dml>\n");
        return "config://" + Dir.File("stores.config");
    }

    // An object of each kind's class per parameter count, its ".E" the chain of that count.
    void WriteSource() {
        TestKit::TestKitStore store(Sqlite("src.db3"));
        const auto transaction = store.Begin();
        uint64_t seed = 1;
        for (const Kind& kind : Kinds())
            for (const size_t count : Counts) {
                const std::string className = "Test::" + std::string(kind.Name);
                std::mt19937_64 random(seed++);
                Por::Unit object;
                object.ApplyConstraint(
                    std::make_unique<Por::Detail::IsConstraint>(className.c_str()).get());
                object.Child("ID").ApplyConstraint(
                    std::make_unique<Por::Detail::PKMaker<Common::Guid>>(
                        TestKit::TestKitGuid(random), className.c_str())
                        .get());
                std::vector<uint8_t> bytes = RaisedWithParameters(count);
                const Common::Error error = Common::DeserializeStoredError(
                    bytes.data(), static_cast<uint32_t>(bytes.size()));
                object.Child("E").Assign(Por::Unit(object.GetFactory()->CreateError(error)));
                TestKit::TestKitStore::Check(transaction->CreateObject(object, nullptr));
            }
        TestKit::TestKitStore::Check(transaction->Commit());
    }
};

// Each object's lines of its ".E" (its printed value and its bytes), by the object's first line,
// for the objects of the kinds' classes.
std::map<std::string, std::vector<std::string>> ErrorLines(const std::string& dump) {
    std::map<std::string, std::vector<std::string>> objects;
    std::string object;
    std::istringstream stream(dump);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line[0] != ' ')
            object = line;
        else if (line.rfind("   E (", 0) == 0 || line.rfind("   .E bytes", 0) == 0)
            objects[object].push_back(line);
    }
    return objects;
}

TEST_F(StoredErrorsTest, ChainsOfManyParametersReadBackWholeThroughEveryStoreKind) {
    WriteSource();
    const std::string stores = Configure();
    const auto source = ErrorLines(Kit({"dump", Sqlite("src.db3"), "--bytes"}));
    ASSERT_EQ(source.size(), Kinds().size() * std::size(Counts));
    const ToolRun in = Copy({Sqlite("src.db3"), stores});
    ASSERT_EQ(in.Child.ExitCode, 0) << in.Child.Out;
    // Each core holds its class's objects.
    const std::string& libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    const std::string objects = std::to_string(std::size(Counts));
    EXPECT_EQ(Kit({"count", "large-sqlite-v2://" + Dir.File("large.db3"), "Test::LargeV2"}),
              objects + "\n");
    EXPECT_EQ(Kit({"count", "sqlite-v1://" + Dir.File("v1.db3"), "Test::V1"}), objects + "\n");
    EXPECT_EQ(Kit({"count",
                   "postgresql://" + Database() + "#host=" + Host() + "#port=" + Port() +
                       "#user=" + libpq.substr(user, libpq.find(' ', user) - user),
                   "Test::Postgres"}),
              objects + "\n");
    EXPECT_EQ(Psql("SELECT count(*) FROM errors WHERE e IS NOT NULL"), objects + "\n");
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open_v2(Dir.File("cms.db").c_str(), &database, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    std::string rows;
    sqlite3_exec(
        database, "SELECT count(*) FROM errors WHERE e IS NOT NULL",
        [](void* text, int, char** values, char**) {
            *static_cast<std::string*>(text) = values[0];
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(database);
    EXPECT_EQ(rows, objects);
    const ToolRun out = Copy({stores, Sqlite("back.db3")});
    ASSERT_EQ(out.Child.ExitCode, 0) << out.Child.Out;
    const auto back = ErrorLines(Kit({"dump", Sqlite("back.db3"), "--bytes"}));
    for (const auto& [object, lines] : source) {
        const auto found = back.find(object);
        ASSERT_NE(found, back.end()) << object;
        EXPECT_EQ(found->second, lines) << object;
    }
}

}  // namespace StoredErrorsTest

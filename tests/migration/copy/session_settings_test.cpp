// What the server, the database, the role or the environment sets for new sessions changes no
// value a copy carries: every session the tool opens sets what its statements read, write and
// prove by for itself. A copy into a default PostgreSQL core and a "rel-postgres" core in one
// database, then out of them again, with doubles that need 17 digits, texts beyond Latin-1 and
// blobs, ends 0 with every value as it was, whatever odd setting the database, the role in the
// database or PGOPTIONS gives its sessions.
#include "migration/copy/copy_tool_runner.h"
#include "support/pooler.h"
#include "support/postgres.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using MigrationTest::ToolRun;

// The dump's objects of the test's classes by key, each with its lines: a target keeps objects
// of its own too.
std::map<std::string, std::vector<std::string>> TestObjects(const std::string& dump) {
    std::map<std::string, std::vector<std::string>> objects;
    std::vector<std::string>* object = nullptr;
    std::istringstream stream(dump);
    for (std::string line; std::getline(stream, line);) {
        if (line.empty())
            continue;
        if (line[0] != ' ')
            object = &objects[line];
        else if (object)
            object->push_back(line);
    }
    std::erase_if(objects, [](const auto& entry) {
        return std::none_of(entry.second.begin(), entry.second.end(), [](const std::string& line) {
            return line.rfind("   [Is (Common::String) = Test::", 0) == 0;
        });
    });
    return objects;
}

// Where a row's settings are given to the tool's sessions.
enum class Place { Database, RoleInDatabase, Options };

// Odd values of the settings that change what a session reads, writes or proves: each differs
// from what the tool's sessions set for themselves.
const std::vector<std::pair<std::string, std::string>> OddSettings = {
    {"extra_float_digits", "0"},
    {"default_transaction_isolation", "serializable"},
    {"DateStyle", "SQL, MDY"},
    {"IntervalStyle", "sql_standard"},
    {"TimeZone", "Pacific/Chatham"},
    {"client_encoding", "LATIN1"},
    {"standard_conforming_strings", "off"},
    {"bytea_output", "hex"},
    {"quote_all_identifiers", "on"},
    {"exit_on_error", "on"},
};

class SessionSettingsTest : public TestSupport::PostgresTest,
                            protected MigrationTest::CopyToolRunner {
protected:
    void SetUp() override {
        TestSupport::PostgresTest::SetUp();
        if (IsSkipped())
            return;
        // Two classes: the relational core maps "Test::Edge0", the default core keeps
        // "Test::Edge1".
        Kit({"edges", Sqlite("src.db3"), "--classes", "2"});
        Source = TestObjects(Kit({"dump", Sqlite("src.db3"), "--bytes"}));
        ASSERT_EQ(Source.size(), 6u);
        std::string columns = "_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, "
                              "id uuid";
        Mapping = "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n";
        const std::pair<const char*, const char*> kinds[] = {
            {"Bool", "boolean"}, {"Byte", "bigint"},  {"SByte", "bigint"},
            {"Word", "bigint"},  {"SWord", "bigint"}, {"DWord", "bigint"},
            {"SDWord", "bigint"}, {"QWord", "bigint"}, {"SQWord", "bigint"},
            {"Double", "double precision"}, {"Blob", "bytea"}, {"Guid", "uuid"},
            {"String", "text"}, {"Error", "bytea"}};
        for (const auto& [kind, type] : kinds) {
            std::string column = "c_" + std::string(kind);
            std::transform(column.begin(), column.end(), column.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            columns += ", " + column + " " + type;
            Mapping += "      <column path=\"." + std::string(kind) + "\" type=\"" + kind +
                       "\" name=\"" + column + "\"/>\n";
        }
        Dir.Write("edges.sql", "CREATE TABLE IF NOT EXISTS edge0(" + columns +
                                   ");\nCREATE UNIQUE INDEX IF NOT EXISTS edge0_oid ON "
                                   "edge0(_oid_);\n");
        Stores = StoresAt(Host(), Port(), Database(), "stores.config");
    }

    // The two cores in the test's database, reached at the host and port given (the server's,
    // or a pooler's in front of it, under the name given), as the configuration file of that
    // name.
    std::string StoresAt(const std::string& host, const std::string& port,
                         const std::string& database, const std::string& file) {
        const std::string server = "db_path=\"\" db_name=\"" + database + "\"";
        const std::string parameters = "    <parameter name=\"host\">" + host +
                                       "</parameter>\n    <parameter name=\"port\">" + port +
                                       "</parameter>\n    <parameter name=\"user\">" + User() +
                                       "</parameter>\n";
        Dir.Write(file,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
                  "  <core protocol=\"postgresql\" role=\"default\" " + server + ">\n" +
                      parameters + "  </core>\n  <core protocol=\"rel-postgres\" " + server +
                      ">\n" + parameters +
                      "    <parameter name=\"path_to_script\">edges.sql</parameter>\n"
                      "    <schema table_name=\"edge0\">\n"
                      "      <por is=\"Test::Edge0\" primary_key=\".ID\"/>\n" + Mapping +
                      "    </schema>\n"
                      "    <class_id object_id_path=\".ID\">Test::Edge0</class_id>\n"
                      "  </core>\n</dml>\n");
        return "config://" + Dir.File(file);
    }

    // The tool's copy with the environment's PGOPTIONS.
    ToolRun CopyWithOptions(const std::string& from, const std::string& to,
                            const std::string& options) {
        TestSupport::EnvChanges env = ToolEnvironment();
        env.emplace_back("PGOPTIONS", options);
        ToolRun run;
        run.Child = TestSupport::ExecInChild(MERROWICK_TOOL_PATH,
                                             {"./merrowick", "copy", from, to}, Dir.Path(), env);
        return run;
    }

    // Empties the test's database and gives the settings to new sessions at the place: the
    // database, the role in the database, or the options returned for PGOPTIONS.
    std::string Give(Place place, const std::vector<std::pair<std::string, std::string>>& settings) {
        int status = 0;
        Psql("DROP SCHEMA public CASCADE; CREATE SCHEMA public; ALTER DATABASE \"" + Database() +
                 "\" RESET ALL; ALTER ROLE \"" + User() + "\" IN DATABASE \"" + Database() +
                 "\" RESET ALL;",
             &status);
        EXPECT_EQ(status, 0);
        ::unlink(Dir.File("back.db3").c_str());
        std::string options;
        for (const auto& [name, value] : settings) {
            if (place == Place::Options) {
                std::string escaped;
                for (const char c : value)
                    escaped += c == ' ' ? std::string("\\ ") : std::string(1, c);
                options += " -c " + name + "=" + escaped;
                continue;
            }
            const std::string target =
                place == Place::Database
                    ? "DATABASE \"" + Database() + "\""
                    : "ROLE \"" + User() + "\" IN DATABASE \"" + Database() + "\"";
            Psql("ALTER " + target + " SET " + name + " = '" + value + "'", &status);
            EXPECT_EQ(status, 0) << name;
        }
        return options;
    }

    // Copies the source into the stores and out of them again with the settings given at the
    // place: both runs end 0, and every object comes back as it was.
    void RunRow(Place place, const std::vector<std::pair<std::string, std::string>>& settings,
                const std::string& stores) {
        const std::string options = Give(place, settings);
        const ToolRun in = CopyWithOptions(Sqlite("src.db3"), stores, options);
        EXPECT_EQ(in.Child.ExitCode, 0) << in.Child.Out;
        const ToolRun out = CopyWithOptions(stores, Sqlite("back.db3"), options);
        EXPECT_EQ(out.Child.ExitCode, 0) << out.Child.Out;
        auto back = TestObjects(Kit({"dump", Sqlite("back.db3"), "--bytes"}));
        EXPECT_EQ(back.size(), Source.size());
        for (const auto& [key, object] : Source)
            EXPECT_EQ(back[key], object) << key;
    }

    std::map<std::string, std::vector<std::string>> Source;
    std::string Mapping;
    std::string Stores;
};

// Each setting the reading of a double or the check of a write depended on, alone, then every
// odd setting together, at each place a session takes its settings from.
TEST_F(SessionSettingsTest, NoSettingOfTheServersSessionsChangesAValue) {
    const struct {
        const char* Name;
        Place Where;
        std::vector<std::pair<std::string, std::string>> Settings;
    } rows[] = {
        {"float digits of the database", Place::Database, {{"extra_float_digits", "0"}}},
        {"float digits in PGOPTIONS", Place::Options, {{"extra_float_digits", "0"}}},
        {"quoted identifiers of the database", Place::Database, {{"quote_all_identifiers", "on"}}},
        {"quoted identifiers in PGOPTIONS", Place::Options, {{"quote_all_identifiers", "on"}}},
        {"serializable for the role", Place::RoleInDatabase,
         {{"default_transaction_isolation", "serializable"}}},
        {"every odd setting of the database", Place::Database, OddSettings},
        {"every odd setting of the role", Place::RoleInDatabase, OddSettings},
        {"every odd setting in PGOPTIONS", Place::Options, OddSettings},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        RunRow(row.Where, row.Settings, Stores);
    }
}

// Through a pooler a session's later transactions may run on server connections that never got
// the settings the session made (here a transaction pool that resets each server connection
// after every transaction): those start with what the server, the database and the role give
// new sessions. Each row has a pool of its own, whose server connections start after its
// settings are given. A default that would change what the tool's statements read or prove refuses a
// copy in and a copy out before anything is written, with one line naming the setting; a
// default of the same meaning (any extra_float_digits of 1 or more on a server of version 12 or
// later reads doubles with every digit) lets both end 0 with every value as it was.
TEST_F(SessionSettingsTest, APooledPathIsRefusedOnlyForADefaultThatChangesAValue) {
    const std::string server = " = host=127.0.0.1 port=" + Port() + " dbname=";
    std::string pools = "postgres" + server + "postgres";
    for (const char* row : {"row0", "row1", "row2", "row3", "row4"})
        pools += "\n" + std::string(row) + server + Database();
    const TestSupport::Pooler pooler(pools, User(), "postgres",
                                     "pool_mode = transaction\ndefault_pool_size = 20\n"
                                     "server_reset_query = RESET ALL\n"
                                     "server_reset_query_always = 1\n");
    ASSERT_FALSE(pooler.Port.empty()) << "pgbouncer did not start";
    int number = 0;
    const struct {
        const char* Name;
        Place Where;
        std::vector<std::pair<std::string, std::string>> Settings;
        const char* Refused;  // the setting the line names; nullptr: the copies end 0
    } rows[] = {
        {"float digits 0 of the database", Place::Database, {{"extra_float_digits", "0"}},
         "extra_float_digits"},
        {"serializable for the role", Place::RoleInDatabase,
         {{"default_transaction_isolation", "serializable"}}, "default_transaction_isolation"},
        {"float digits 2 of the database", Place::Database, {{"extra_float_digits", "2"}},
         nullptr},
        {"quoted identifiers of the database", Place::Database,
         {{"quote_all_identifiers", "on"}}, "quote_all_identifiers"},
        {"exit on error for the role", Place::RoleInDatabase, {{"exit_on_error", "on"}},
         "exit_on_error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string pool = "row" + std::to_string(number++);
        const std::string pooled = StoresAt("127.0.0.1", pooler.Port, pool, pool + ".config");
        if (!row.Refused) {
            RunRow(row.Where, row.Settings, pooled);
            continue;
        }
        Give(row.Where, row.Settings);
        for (const bool into : {true, false}) {
            SCOPED_TRACE(into ? "copy in" : "copy out");
            const ToolRun run = into ? CopyWithOptions(Sqlite("src.db3"), pooled, "")
                                     : CopyWithOptions(pooled, Sqlite("back.db3"), "");
            EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out;
            std::vector<std::string> errors;
            std::istringstream lines(run.Child.Out);
            for (std::string line; std::getline(lines, line);)
                if (line.find("ERROR") != std::string::npos)
                    errors.push_back(line);
            ASSERT_EQ(errors.size(), 1u) << run.Child.Out;
            EXPECT_NE(errors[0].find(std::string(row.Refused) + " "), std::string::npos)
                << errors[0];
            EXPECT_EQ(Psql("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = "
                           "c.relnamespace WHERE n.nspname = 'public'"),
                      "0\n");
        }
    }
}

}  // namespace

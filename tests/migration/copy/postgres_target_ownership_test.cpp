// A PostgreSQL target is written only when the schema its store writes is new or empty, or holds
// exactly the layout the tool makes, and no event trigger fires in its database. Other programs'
// databases (their tables or types, a relation of another schema that the set-up would take for
// its own, an event trigger) and the tool's layout with one change
// each, generated from the layout's catalog (each in a schema of its own, which the target's
// search path names), are refused before anything is written, every database's whole dump
// (schema and rows) unchanged; the tool's own layouts (after ANALYZE and VACUUM, with storage
// parameters on a table and an index, with a table prefix, after a copy killed midway) stay
// targets and copy equal.
#include "common/string.h"
#include "db/data_connection.h"
#include "db/postgresql/pg_database.h"
#include "db/service_table.h"
#include "dml/api/connection_string_parser.h"
#include "dml/tuple_store/pg_configuration.h"
#include "dml/tuples/store_names.h"
#include "migration/copy/copy_tool_runner.h"
#include "migration/copy/judgement/postgres_target.h"
#include "migration/isolated_checks.h"
#include "migration/migration_test_util.h"
#include "support/pooler.h"
#include "support/postgres.h"
#include "support/run_command.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <signal.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using MigrationTest::CopyToolRunner;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

class PostgresTargetOwnershipTest : public TestSupport::PostgresTest, protected CopyToolRunner {
protected:
    void TearDown() override {
        for (const auto& [name, session] : sessions_)
            PQfinish(session);
        sessions_.clear();
        for (const std::string& name : made_)
            Sql(Database(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
        Close(Database());
        PostgresTest::TearDown();
    }

    std::string Libpq(const std::string& database) const {
        return ConnectionString() + " dbname=" + database;
    }

    // Runs the SQL on the database in a session kept for it until Close; the first column of
    // each row, one a line; "ERROR: ..." when it fails.
    std::string Sql(const std::string& database, const std::string& sql) {
        PGconn*& connection = sessions_[database];
        if (connection == nullptr)
            connection = PQconnectdb(Libpq(database).c_str());
        PGresult* result = PQexec(connection, sql.c_str());
        std::string out;
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            out = std::string("ERROR: ") + PQerrorMessage(connection);
        else
            for (int row = 0; row < PQntuples(result); ++row)
                out += std::string(PQgetvalue(result, row, 0)) + "\n";
        PQclear(result);
        return out;
    }

    // Ends the kept session of the database.
    void Close(const std::string& database) {
        const auto found = sessions_.find(database);
        if (found == sessions_.end())
            return;
        PQfinish(found->second);
        sessions_.erase(found);
    }

    // A new database of the test: "<test database>_<n>", n counting from 0.
    std::string MakeDatabase() {
        const std::string name = Database() + "_" + std::to_string(made_.size());
        const std::string made = Sql(Database(), "CREATE DATABASE " + name);
        EXPECT_EQ(made, "") << name;
        made_.push_back(name);
        return name;
    }

    // The target string of the database, on the server's port or another (a pooler's).
    std::string Target(const std::string& database, const std::string& port = "") const {
        return "postgresql://" + database + "#host=127.0.0.1#port=" +
               (port.empty() ? Port() : port) + "#user=" + User();
    }

    // The whole dump of the database: its schema and every table's rows.
    std::string Dump(const std::string& database) const {
        int status = -1;
        const std::string dump = TestSupport::RunCommand(
            "pg_dump --no-owner " + TestSupport::ShellQuote(Libpq(database)) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << dump;
        // pg_dump fences its script with a key of its own making, new each time.
        std::string kept;
        for (const std::string& line : Lines(dump))
            if (line.rfind("\\restrict ", 0) != 0 && line.rfind("\\unrestrict ", 0) != 0)
                kept += line + "\n";
        return kept;
    }

    // Lays the tool's layout of the default store, with its "Info" rows, into each database, by
    // the store's own set-up steps (in a child: the layouts are laid once per process).
    void LayOut(const std::vector<std::string>& databases) {
        MigrationTest::RunChecksInChild([&] {
            for (const std::string& database : databases) {
                const Dml::ConnectionStringValue target(Common::FromUtf8(Target(database)));
                Data::PostgreSQL::Database server(target.GetLocation(), target.GetParameters());
                const std::unique_ptr<Data::Connection> connection = server.Connect();
                Dml::ExecuteSql(*connection, "BEGIN");
                Dml::PostgreSQL::Configuration::LayOut(*connection, true, {""});
                Dml::ExecuteSql(*connection, "COMMIT");
                connection->Close();
            }
        });
    }

    // The copy of the source into the target, whose database holds the tool's layout without
    // objects, with the change made while the copy waits to write its first subject: that
    // subject, inserted by another session, is rolled back once the change is committed. The
    // copy's exit status and console.
    std::pair<int, std::string> CopyWithChangeMeanwhile(const std::string& source,
                                                        const std::string& target,
                                                        const std::string& database,
                                                        const std::string& change) {
        PGconn* holder = PQconnectdb(Libpq(database).c_str());
        PGresult* held = PQexec(holder, "BEGIN; INSERT INTO Subject (id) VALUES (1)");
        EXPECT_EQ(PQresultStatus(held), PGRES_COMMAND_OK) << PQerrorMessage(holder);
        PQclear(held);
        const pid_t copy = StartCopy(source, target);
        int status = 0;
        bool ended = false;
        for (bool waiting = false; !waiting && !ended;) {
            ended = ::waitpid(copy, &status, WNOHANG) == copy;
            waiting = Sql(database, "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                    "current_database() AND wait_event = 'transactionid' AND "
                                    "query LIKE 'COPY Subject%'") == "1\n";
        }
        EXPECT_FALSE(ended) << "the copy ended before its first write waited";
        // Made in a session that no table of the copy's waits for: the copy holds no lock on
        // NormTuple while its first write waits.
        PGconn* other = PQconnectdb(Libpq(database).c_str());
        PGresult* made = PQexec(other, change.c_str());
        EXPECT_EQ(PQresultStatus(made), PGRES_COMMAND_OK) << PQerrorMessage(other);
        PQclear(made);
        PQfinish(other);
        PQclear(PQexec(holder, "ROLLBACK"));
        PQfinish(holder);
        Close(database);
        if (ended) {
            ::unlink(Dir.File("console.out").c_str());
            return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, "ended early"};
        }
        return EndCopy(copy);
    }

    // The copy started in a forked child of the test.
    pid_t StartCopy(const std::string& source, const std::string& target) {
        return MigrationTest::StartCopyInProcess(
            Dir.File("logs"), source, target, {1, 0, 0},
            [this] {
                for (const auto& [name, value] : ToolEnvironment())
                    if (value)
                        ::setenv(name.c_str(), value->c_str(), 1);
            },
            {}, Dir.File("console.out"));
    }

    // The started copy's exit status and console, once it ended.
    std::pair<int, std::string> EndCopy(pid_t pid) {
        const int code = MigrationTest::WaitOrKill(pid, std::chrono::seconds(120));
        for (const std::string& name : MigrationTest::ListDirectory(Dir.File("logs")))
            ::unlink(Dir.File("logs/" + name).c_str());
        return {code, TestSupport::TempDir::Read(Dir.File("console.out"))};
    }

    // The copy in a forked child of the test: its exit status and console.
    std::pair<int, std::string> CopyInChild(const std::string& source, const std::string& target) {
        return EndCopy(StartCopy(source, target));
    }

    std::vector<std::string> made_;
    std::map<std::string, PGconn*> sessions_;
};


// Each single change of the tool's layout, generated from the layout database's catalog: every
// column's type (views on the table made again over the changed column; a column a rule reads
// cannot change type), a default on each table's first column, each plain index made unique,
// each constraint dropped, and a CHECK constraint, a trigger, a view, a rule, a table and types
// of each kind made on their own added; the "Info" table's rows taken away. Each as (what
// changed, its SQL).
std::vector<std::pair<std::string, std::string>> SingleChanges(
    const std::function<std::string(const std::string&)>& query) {
    std::vector<std::pair<std::string, std::string>> changes;
    const std::string columns = query(
        "SELECT c.table_name || ' ' || c.column_name || ' ' || c.data_type || ' ' || "
        "c.ordinal_position FROM information_schema.columns c JOIN information_schema.tables t "
        "USING (table_schema, table_name) WHERE c.table_schema = 'public' AND t.table_type = "
        "'BASE TABLE' AND c.table_name NOT IN (SELECT tablename FROM pg_rules WHERE schemaname "
        "= 'public') ORDER BY 1");
    const char* const remakeViews =
        "DO $$ DECLARE v record; names text[] := '{}'; defs text[] := '{}'; BEGIN FOR v IN "
        "SELECT c.relname, pg_get_viewdef(c.oid) AS d FROM pg_class c WHERE c.relkind = 'v' AND "
        "c.relnamespace = current_schema()::regnamespace LOOP names := names || v.relname::text; defs "
        ":= defs || v.d; EXECUTE 'DROP VIEW ' || v.relname; END LOOP; EXECUTE '{0}'; FOR i IN "
        "1 .. coalesce(array_length(names, 1), 0) LOOP EXECUTE 'CREATE VIEW ' || names[i] || ' "
        "AS ' || defs[i]; END LOOP; END $$";
    for (const std::string& line : Lines(columns)) {
        std::istringstream words(line);
        std::string table, column, type, position;
        words >> table >> column >> type;
        const std::string other = type == "text" ? "varchar(300)" : "text";
        std::string alter = "ALTER TABLE " + table + " ALTER COLUMN " + column + " TYPE " + other +
                            " USING " + column + "::text::" + other;
        std::string sql = remakeViews;
        sql.replace(sql.find("{0}"), 3, alter);
        changes.emplace_back(table + "." + column + ": a type", sql);
    }
    for (const std::string& table :
         Lines(query("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1"))) {
        changes.emplace_back(table + ": a default",
                             "ALTER TABLE " + table + " ALTER COLUMN " +
                                 Lines(query("SELECT column_name FROM information_schema.columns "
                                             "WHERE table_schema = 'public' AND table_name = '" +
                                             table + "' AND ordinal_position = 1"))
                                     .front() +
                                 " SET DEFAULT 7");
    }
    for (const std::string& line :
         Lines(query("SELECT indexname || '|' || indexdef FROM pg_indexes WHERE schemaname = "
                     "'public' AND indexdef LIKE 'CREATE INDEX%' ORDER BY 1"))) {
        const size_t bar = line.find('|');
        changes.emplace_back(line.substr(0, bar) + ": made unique",
                             "DROP INDEX " + line.substr(0, bar) + "; CREATE UNIQUE" +
                                 std::regex_replace(line.substr(bar + 7),
                                                    std::regex(" ON public\\."), " ON "));
    }
    for (const std::string& line :
         Lines(query("SELECT conrelid::regclass::text || ' ' || conname FROM pg_constraint WHERE "
                     "connamespace = 'public'::regnamespace ORDER BY 1"))) {
        const size_t space = line.find(' ');
        changes.emplace_back(line + ": dropped", "ALTER TABLE " + line.substr(0, space) +
                                                     " DROP CONSTRAINT " + line.substr(space + 1));
    }
    changes.emplace_back("a CHECK constraint",
                         "ALTER TABLE NormTuple ADD CHECK (ValueType IS NOT NULL)");
    changes.emplace_back("a trigger",
                         "CREATE FUNCTION keep() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                         "RETURN NEW; END $$; CREATE TRIGGER keep BEFORE INSERT ON Subject FOR "
                         "EACH ROW EXECUTE FUNCTION keep()");
    changes.emplace_back("a reporting index", "CREATE INDEX my_report_idx ON NormTuple (ValueType)");
    changes.emplace_back("an unlogged table", "ALTER TABLE Subject SET UNLOGGED");
    changes.emplace_back("a view", "CREATE VIEW Things AS SELECT * FROM Subject");
    changes.emplace_back("a rule", "CREATE RULE quiet AS ON DELETE TO Subject DO INSTEAD NOTHING");
    changes.emplace_back("a table beside", "CREATE TABLE Subject2 (id BIGINT, value TEXT)");
    changes.emplace_back("a composite type", "CREATE TYPE pair AS (a integer, b text)");
    changes.emplace_back("an enum type", "CREATE TYPE mood AS ENUM ('sad', 'ok')");
    changes.emplace_back("a domain", "CREATE DOMAIN positive AS integer CHECK (VALUE > 0)");
    changes.emplace_back("a range type", "CREATE TYPE span AS RANGE (subtype = float8)");
    changes.emplace_back("no Info rows", "DELETE FROM Info");
    changes.emplace_back("an Info row beside", "INSERT INTO Info VALUES ('owner', 'them')");
    changes.emplace_back("another version", "UPDATE Info SET Value = Value || '0' WHERE Key = "
                                            "'version'");
    return changes;
}

TEST_F(PostgresTargetOwnershipTest, OnlyANewEmptyOrOwnSchemaIsWritten) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "300", "5"});
    const std::string empty = Sqlite("empty.db3");
    Kit({"generate", empty, "0", "1"});
    const std::string layout = MakeDatabase();
    {
        const auto [code, out] = CopyInChild(empty, Target(layout));
        ASSERT_EQ(code, 0) << out;
    }

    // Other programs' databases, each a database of its own.
    const std::vector<std::pair<std::string, std::string>> others = {
        {"another program's subject and info",
         "CREATE TABLE subject (id BIGINT PRIMARY KEY, value TEXT, email TEXT); CREATE TABLE info "
         "(key TEXT, value TEXT); INSERT INTO subject VALUES (1, 'a', 'a@example.org'); INSERT "
         "INTO info VALUES ('owner', 'them')"},
        {"only rows of another program's normtuple",
         "CREATE TABLE NormTuple (Subject BIGINT, Predicate BIGINT, Value TEXT, ValueType "
         "smallint); INSERT INTO NormTuple VALUES (1, 1, 'theirs', 1)"},
        {"another schema's normtuple",
         "CREATE SCHEMA other; CREATE TABLE other.NormTuple (Subject BIGINT, Predicate BIGINT, "
         "Value TEXT, ValueType smallint); INSERT INTO other.NormTuple VALUES (1, 1, 'x', 1)"},
        {"only another program's type", "CREATE TYPE mood AS ENUM ('sad', 'ok')"},
        // It would fire on every statement of the store's set-up, whatever schema it writes.
        {"an event trigger, its function and table in another schema",
         "CREATE SCHEMA audit; CREATE TABLE audit.log (tag TEXT); CREATE FUNCTION audit.note() "
         "RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO audit.log VALUES "
         "(tg_tag); END $$; CREATE EVENT TRIGGER note ON ddl_command_end EXECUTE FUNCTION "
         "audit.note()"},
        // The schema the store writes, as the server reads the database's search path.
        {"a table in a mixed-case schema first on the search path",
         "CREATE SCHEMA \"App\"; CREATE TABLE \"App\".users (id INT PRIMARY KEY, email TEXT); "
         "INSERT INTO \"App\".users VALUES (1, 'a@example.org'); DO $$ BEGIN EXECUTE "
         "format('ALTER DATABASE %I SET search_path = \"App\", public', current_database()); "
         "END $$"},
        {"a table in a schema whose name needs quotes, first on the search path",
         "CREATE SCHEMA \"a b\"; CREATE TABLE \"a b\".users (id INT PRIMARY KEY); INSERT INTO "
         "\"a b\".users VALUES (1); DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET "
         "search_path = \"a b\"', current_database()); END $$"},
        // An extension's members named as the store's tables: the set-up would write them.
        {"another program's subject and info made members of an extension",
         "CREATE TABLE subject (id BIGINT PRIMARY KEY, value VARCHAR(40), email TEXT); CREATE "
         "TABLE info (key TEXT NOT NULL UNIQUE, value TEXT NOT NULL); INSERT INTO subject VALUES "
         "(1, 'a', 'a@example.org'); INSERT INTO info VALUES ('owner', 'them'); ALTER EXTENSION "
         "plpgsql ADD TABLE subject; ALTER EXTENSION plpgsql ADD TABLE info"},
    };
    std::vector<std::pair<std::string, std::string>> targets;  // what it holds, the target
    std::vector<std::string> databases;  // of the other programs, then of the changed layouts
    for (const auto& [what, sql] : others) {
        databases.push_back(MakeDatabase());
        ASSERT_EQ(Sql(databases.back(), sql), "") << what;
        Close(databases.back());
        targets.emplace_back(what, Target(databases.back()));
    }
    // A reporting schema's view of the store's table, the schema named before the store's on
    // the search path: the remedy is the search path's, not the view's.
    databases.push_back(MakeDatabase());
    {
        const auto [code, out] = CopyInChild(empty, Target(databases.back()));
        ASSERT_EQ(code, 0) << out;
    }
    ASSERT_EQ(Sql(databases.back(),
                  "CREATE SCHEMA reporting; CREATE VIEW reporting.objects AS SELECT subject FROM "
                  "public.normtuple; DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET "
                  "search_path = reporting, public', current_database()); END $$"),
              "");
    Close(databases.back());
    targets.emplace_back("a reporting schema first on the search path, the store after it",
                         Target(databases.back()));
    // A search path whose first schema is the session's temporary one: the store would go with
    // its session.
    databases.push_back(MakeDatabase());
    const std::string temporary =
        Target(databases.back()) + "#options={-csearch_path=pg_temp,public}";
    // The tool's layout with one change each, every one in a schema of its own of one database
    // (the store writes the first schema of its search path): the layout laid by the store's
    // own set-up steps, then changed.
    auto changes = SingleChanges([&](const std::string& sql) { return Sql(layout, sql); });
    changes.emplace_back("a trigger that drops rows",
                         "CREATE FUNCTION drop_rows() RETURNS trigger LANGUAGE plpgsql AS $$ "
                         "BEGIN RETURN NULL; END $$; CREATE TRIGGER drop_rows BEFORE INSERT ON "
                         "NormTuple FOR EACH ROW EXECUTE FUNCTION drop_rows()");
    const std::string changed = MakeDatabase();
    databases.push_back(changed);
    MigrationTest::RunChecksInChild([&] {
        const Dml::ConnectionStringValue target(Common::FromUtf8(Target(changed)));
        Data::PostgreSQL::Database database(target.GetLocation(), target.GetParameters());
        const std::unique_ptr<Data::Connection> connection = database.Connect();
        // One more schema keeps the layout unchanged.
        for (size_t index = 0; index <= changes.size(); ++index) {
            const std::string schema = "change" + std::to_string(index);
            Dml::ExecuteSql(*connection, "BEGIN; CREATE SCHEMA " + schema +
                                             "; SET LOCAL search_path TO " + schema);
            Dml::PostgreSQL::Configuration::LayOut(*connection, true, {""});
            Dml::ExecuteSql(*connection, "COMMIT");
        }
        connection->Close();
    });
    for (size_t index = 0; index < changes.size(); ++index) {
        const std::string schema = "change" + std::to_string(index);
        const std::string applied = Sql(changed, "BEGIN; SET LOCAL search_path TO " + schema +
                                                     "; " + changes[index].second + "; COMMIT");
        if (applied.rfind("ERROR:", 0) == 0)
            Sql(changed, "ROLLBACK");
        // A change the server refuses for this object is left out.
        if (applied.rfind("ERROR:", 0) != 0)
            targets.emplace_back(changes[index].first,
                                 Target(changed) + "#options={-csearch_path=" + schema + "}");
    }
    // The unchanged layout beside an extension's members (a table, a function) that no store
    // makes: the database's equipment, left out.
    const std::string unchanged = "change" + std::to_string(changes.size());
    ASSERT_EQ(Sql(changed, "CREATE TABLE " + unchanged + ".equipment (id INT); CREATE FUNCTION " +
                               unchanged + ".equip() RETURNS int LANGUAGE sql AS 'SELECT 1'; "
                               "ALTER EXTENSION plpgsql ADD TABLE " + unchanged +
                               ".equipment; ALTER EXTENSION plpgsql ADD FUNCTION " + unchanged +
                               ".equip()"),
              "");
    Close(layout);
    Close(changed);
    EXPECT_GT(targets.size(), 40u);
    for (const std::string needed : {"a reporting index", "an unlogged table", "a trigger"})
        EXPECT_TRUE(std::any_of(targets.begin(), targets.end(),
                                [&](const auto& target) { return target.first == needed; }))
            << needed;
    std::vector<std::string> dumps;
    for (const std::string& database : databases)
        dumps.push_back(Dump(database));
    MigrationTest::RunChecksInChild([&] {
        for (const auto& [what, target] : targets) {
            SCOPED_TRACE(what);
            const std::string line = Common::ToUtf8(Dml::Migration::CheckPostgresTargetOwnership(
                Dml::ConnectionStringValue(Common::FromUtf8(target))));
            EXPECT_NE(line.find("is not a store of this tool"), std::string::npos) << line;
            // The object that differs is named with what undoes the difference.
            const std::map<std::string, std::string> remedies = {
                {"a reporting index", "('normtuple' (table)): index 'my_report_idx' of table "
                                      "'normtuple' is none of the store's: drop index "
                                      "'my_report_idx'."},
                {"an unlogged table", "('subject' (table)): table 'subject' is UNLOGGED, a store's "
                                      "tables are not: set it LOGGED again (ALTER TABLE \"subject\" "
                                      "SET LOGGED)."},
                {"a trigger", "trigger 'keep' of table 'subject' is none of the store's: drop "
                              "trigger 'keep'"},
                {"a view", "drop view 'things' or move it to another schema"},
                {"a table in a mixed-case schema first on the search path",
                 "in schema 'App', the first schema of the search_path ('\"App\", public'), it "
                 "holds objects that no store makes ('users' (table)) and none of a store's, "
                 "beside which the set-up would make a new store: name a schema that is new or "
                 "empty first in the search_path"},
                {"a reporting schema first on the search path, the store after it",
                 "in schema 'reporting', the first schema of the search_path ('reporting, "
                 "public'), it holds objects that no store makes ('objects' (view)) and none of a "
                 "store's, beside which the set-up would make a new store; the store in schema "
                 "'public' comes after it on the search_path: name 'public' first in the "
                 "search_path (the role's, the database's, or '#options=-csearch_path=public' in "
                 "the target)"},
            };
            if (remedies.count(what) != 0) {
                EXPECT_NE(line.find(remedies.at(what)), std::string::npos) << line;
            }
            // A schema named first on the search path is never advised away by dropping what
            // it holds.
            if (what.find("first on the search path") != std::string::npos) {
                EXPECT_EQ(line.find("drop "), std::string::npos) << line;
            }
            if (what.find("event trigger") != std::string::npos) {
                EXPECT_NE(line.find("it holds event triggers ('note' (on ddl_command_end)), "
                                    "which fire on the statements of the store's set-up"),
                          std::string::npos)
                    << line;
            }
        }
        EXPECT_EQ(Common::ToUtf8(Dml::Migration::CheckPostgresTargetOwnership(
                      Dml::ConnectionStringValue(Common::FromUtf8(
                          Target(changed) + "#options={-csearch_path=" + unchanged + "}")))),
                  "");
        EXPECT_NE(Common::ToUtf8(Dml::Migration::CheckPostgresTargetOwnership(
                      Dml::ConnectionStringValue(Common::FromUtf8(temporary))))
                      .find("the first schema of its search_path is the session's temporary "
                            "schema (pg_temp)"),
                  std::string::npos);
    });
    // The copy itself: exit 2 with one line, into another program's database and into a
    // changed layout.
    for (size_t index : {size_t(0), targets.size() - 1}) {
        SCOPED_TRACE(targets[index].first);
        const auto [code, out] = CopyInChild(source, targets[index].second);
        EXPECT_EQ(code, 2) << out;
        size_t errors = 0;
        for (const std::string& line : Lines(out))
            errors += line.find("ERROR:") != std::string::npos;
        EXPECT_EQ(errors, 1u) << out;
        EXPECT_NE(out.find("is not a store of this tool"), std::string::npos) << out;
    }
    for (size_t index = 0; index < databases.size(); ++index)
        EXPECT_TRUE(MigrationTest::SameDump(Dump(databases[index]), dumps[index]))
            << databases[index];

    // The tool's own layouts: after ANALYZE and VACUUM, with an administrator's storage
    // parameters on a table and an index, in a database with a disabled event trigger (which
    // fires on nothing); with a table prefix (the store's own set-up, beside the default store
    // the copy adds); after a copy killed midway.
    Sql(layout, "ANALYZE");
    Sql(layout, "VACUUM");
    ASSERT_EQ(Sql(layout, "ALTER INDEX normtuplesp SET (fillfactor = 80, deduplicate_items = "
                          "off); ALTER TABLE normtuple SET (fillfactor = 70)"),
              "");
    ASSERT_EQ(Sql(layout, "CREATE SCHEMA audit; CREATE FUNCTION audit.refuse() RETURNS "
                          "event_trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'no'; END "
                          "$$; CREATE EVENT TRIGGER refuse ON ddl_command_start EXECUTE FUNCTION "
                          "audit.refuse(); ALTER EVENT TRIGGER refuse DISABLE"),
              "");
    const std::string prefixed = MakeDatabase();
    MigrationTest::RunChecksInChild([&] {
        const Dml::ConnectionStringValue target(Common::FromUtf8(Target(prefixed)));
        try {
            Data::PostgreSQL::Database database(target.GetLocation(), target.GetParameters());
            const std::unique_ptr<Data::Connection> connection = database.Connect();
            Dml::PostgreSQL::Configuration configuration;
            configuration.CreateCommonSchema(*connection);
            configuration.CreateSchema(*connection, Dml::TupleStoreNames("Acme"));
            connection->Close();
        } catch (const Common::Error& error) {
            ADD_FAILURE() << Common::ToUtf8(error.GetMessage());
        }
    });
    ASSERT_EQ(Sql(prefixed, "SELECT count(*) > 0 FROM AcmeIndexedPredicate"), "t\n");
    const std::string killed = MakeDatabase();
    {
        const pid_t copy = MigrationTest::StartCopyInProcess(
            Dir.File("logs"), source, Target(killed), {1, 0, 0}, [this] {
                for (const auto& [name, value] : ToolEnvironment())
                    if (value)
                        ::setenv(name.c_str(), value->c_str(), 1);
            });
        PGconn* watch = PQconnectdb(Libpq(killed).c_str());
        // Killed once its set-up has begun to commit (what it left is whatever it reached).
        for (bool begun = false; !begun;) {
            PGresult* result = PQexec(watch, "SELECT to_regclass('info') IS NOT NULL");
            begun = std::string(PQgetvalue(result, 0, 0)) == "t";
            PQclear(result);
            if (!begun && ::waitpid(copy, nullptr, WNOHANG) != 0)
                break;
        }
        ::kill(copy, SIGKILL);
        ::waitpid(copy, nullptr, 0);
        // Until the server has ended the killed copy's sessions.
        for (bool gone = false; !gone;) {
            PGresult* result = PQexec(watch,
                                      "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                      "current_database() AND pid <> pg_backend_pid() AND backend_type = "
                                      "'client backend'");
            gone = std::string(PQgetvalue(result, 0, 0)) == "0";
            PQclear(result);
        }
        PQfinish(watch);
    }
    for (const std::string& own : {layout, prefixed, killed}) {
        SCOPED_TRACE(own);
        const auto [code, out] = CopyInChild(source, Target(own));
        EXPECT_EQ(code, 0) << out;
    }
    // Opening the source wrote its counter object: the source is dumped after the copies.
    const std::string expected = Kit({"dump", source});
    for (const std::string& own : {layout, prefixed, killed})
        EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", Target(own)}), expected)) << own;
}

// Another session's change of the catalog that it has not committed when the check reads it (a
// trigger that drops rows, added to a store's table; another program's table made in an empty
// database, of a name no store uses and of a store's table's name) is not waited for: the check
// judges what was committed and ends while the change is still open. The trigger, committed
// while the copy's first write waits for its lock, is found by the judgement after the copy,
// which ends the copy with 3. A step of the store's set-up that the server refuses (such a table
// made after the check) gives a line that names the server's reason and what the set-up's
// committed steps left.
TEST_F(PostgresTargetOwnershipTest, AnUncommittedChangeIsNotWaitedForAndIsJudgedOnceCommitted) {
    const std::string own = MakeDatabase();
    LayOut({own});
    const std::string dropRows =
        "CREATE FUNCTION drop_rows() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; "
        "END $$; CREATE TRIGGER drop_rows BEFORE INSERT ON NormTuple FOR EACH ROW EXECUTE "
        "FUNCTION drop_rows()";
    const struct {
        const char* Name;
        std::string Database;
        std::string Sql;
    } rows[] = {
        {"a trigger that drops rows", own, dropRows},
        {"another program's table", MakeDatabase(),
         "CREATE TABLE users (id INT PRIMARY KEY, email TEXT); INSERT INTO users VALUES (1, 'a')"},
        {"another program's table of a store's name", MakeDatabase(),
         "CREATE TABLE subject (id BIGINT PRIMARY KEY, value VARCHAR(40), email TEXT)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        PGconn* other = PQconnectdb(Libpq(row.Database).c_str());
        PGresult* begun = PQexec(other, ("BEGIN; " + row.Sql).c_str());
        ASSERT_EQ(PQresultStatus(begun), PGRES_COMMAND_OK) << PQerrorMessage(other);
        PQclear(begun);
        // The check in a child of its own, ended while the other session's change is open.
        MigrationTest::RunChecksInChild([&] {
            const std::string line = Common::ToUtf8(Dml::Migration::CheckPostgresTargetOwnership(
                Dml::ConnectionStringValue(Common::FromUtf8(Target(row.Database)))));
            if (!line.empty())
                std::fprintf(stderr, "%s: %s\n", row.Name, line.c_str());
            EXPECT_EQ(line, "");
        });
        PQclear(PQexec(other, "COMMIT"));
        PQfinish(other);
    }
    ASSERT_EQ(Sql(own, "DROP TRIGGER drop_rows ON NormTuple; DROP FUNCTION drop_rows()"), "");
    Close(own);

    // Begun before the copy, committed once a session of the copy waits for its lock.
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "30", "3"});
    PGconn* other = PQconnectdb(Libpq(own).c_str());
    // Of one value type only: every object still reads back, a part of its values gone.
    PGresult* begun = PQexec(
        other, ("BEGIN; " + std::regex_replace(dropRows, std::regex("FOR EACH ROW"),
                                               "FOR EACH ROW WHEN (NEW.ValueType = 13)"))
                   .c_str());
    ASSERT_EQ(PQresultStatus(begun), PGRES_COMMAND_OK) << PQerrorMessage(other);
    PQclear(begun);
    const pid_t copy = StartCopy(source, Target(own));
    int status = 0;
    bool ended = false;
    for (bool waiting = false; !waiting && !ended;) {
        ended = ::waitpid(copy, &status, WNOHANG) == copy;
        waiting = Sql(own, "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                           "current_database() AND wait_event_type = 'Lock' AND pid <> " +
                               std::to_string(PQbackendPID(other))) != "0\n";
    }
    Close(own);
    PQclear(PQexec(other, "COMMIT"));
    PQfinish(other);
    ASSERT_FALSE(ended) << "the copy ended before it waited for the change";
    const auto [code, out] = EndCopy(copy);
    EXPECT_EQ(code, 3) << out;
    EXPECT_NE(out.find("Target database '" + own +
                       "' was changed by another program during the copy: in schema 'public', "
                       "it holds objects that no store makes or that differ from a store's own "
                       "('drop_rows' (function), 'normtuple' (table))"),
              std::string::npos)
        << out;

    const std::string failed = rows[2].Database;
    ASSERT_EQ(Sql(failed, "ALTER TABLE subject DROP COLUMN value"), "");
    Close(failed);
    MigrationTest::RunChecksInChild([&] {
        const Dml::ConnectionStringValue target(Common::FromUtf8(Target(failed)));
        Data::PostgreSQL::Database database(target.GetLocation(), target.GetParameters());
        const std::unique_ptr<Data::Connection> connection = database.Connect();
        try {
            Dml::PostgreSQL::Configuration configuration;
            configuration.CreateCommonSchema(*connection);
            configuration.CreateSchema(*connection, Dml::TupleStoreNames(""));
            ADD_FAILURE() << "the set-up went through";
        } catch (const Common::Error& error) {
            const std::string line =
                Common::ToUtf8(Dml::Migration::DescribeFailedSetUp(target, error));
            EXPECT_NE(line.find("Setting up the store in target database '" + failed +
                                "' failed: the server refused a step (ERROR:  column \"value\" "
                                "does not exist"),
                      std::string::npos)
                << line;
            EXPECT_NE(line.find("schema 'public' holds"), std::string::npos) << line;
            EXPECT_NE(line.find("'info' (table)"), std::string::npos) << line;
        }
        connection->Close();
    });
}

// Another session's lock or unfinished work never refuses a rerun on a timer: a LOCK TABLE of a
// store's table in ACCESS EXCLUSIVE mode, held from before the rerun, is waited for as the
// writers wait for it, however long it is held (here longer than a minute after the rerun
// waits for it), directly and through a session pooler, and the rerun says at once, on one line,
// which session holds it; another session's temporary table, named as a store's table, in a
// transaction left open is no part of the store, and the rerun ends while it is open. Nor is
// another session's committed temporary table or index named as a store's table or index, its
// session left open, where the first copy into an empty database makes the store: the set-up
// makes the store's own, and a rerun ends 0 too. Each run ends 0 with the target equal to the
// source.
TEST_F(PostgresTargetOwnershipTest, AnotherSessionsLockOrTemporaryTableIsNoRefusal) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "30", "3"});
    const TestSupport::Pooler pooler = TestSupport::PoolerInMode(Port(), User(), "session");
    ASSERT_FALSE(pooler.Port.empty()) << "pgbouncer did not start";
    enum class Hold {
        Open,     // left open until the rerun ended
        Told,     // until the rerun said it waits for it
        Outlast,  // until the rerun said so, and then longer than a minute
    };
    const struct {
        const char* Name;
        const char* Sql;
        Hold Held;
        bool Pooled;     // the rerun reaches the server through the session pooler
        bool Committed;  // on an empty database, before the first copy, outside a transaction
    } rows[] = {
        {"a table locked", "LOCK TABLE subject IN ACCESS EXCLUSIVE MODE", Hold::Outlast, false,
         false},
        {"a table locked, the rerun through a session pooler",
         "LOCK TABLE subject IN ACCESS EXCLUSIVE MODE", Hold::Told, true, false},
        {"a temporary table", "CREATE TEMP TABLE subject (id BIGINT, value TEXT)", Hold::Open,
         false, false},
        {"a temporary table named as a table", "CREATE TEMP TABLE subject (x int)", Hold::Open,
         false, true},
        {"a temporary table named as an index", "CREATE TEMP TABLE subjectvi (x int)",
         Hold::Open, false, true},
        {"a temporary table named as a tuple index", "CREATE TEMP TABLE numerictuplespo (x int)",
         Hold::Open, false, true},
        {"a temporary index", "CREATE TEMP TABLE t (x int); CREATE INDEX predicatevi ON t (x)",
         Hold::Open, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string database = MakeDatabase();
        if (!row.Committed) {
            ASSERT_EQ(CopyInChild(source, Target(database)).first, 0);
        }
        PGconn* other =
            PQconnectdb((Libpq(database) + " application_name=report_locker").c_str());
        PGresult* begun =
            PQexec(other, ((row.Committed ? "" : "BEGIN; ") + std::string(row.Sql)).c_str());
        ASSERT_EQ(PQresultStatus(begun), PGRES_COMMAND_OK) << PQerrorMessage(other);
        PQclear(begun);
        const std::string told = "the server says it waits for a lock on subject held by process " +
                                 std::to_string(PQbackendPID(other)) +
                                 " (application 'report_locker'";
        const pid_t rerun =
            StartCopy(source, row.Pooled ? Target(database, pooler.Port) : Target(database));
        if (row.Held != Hold::Open) {
            int status = 0;
            bool ended = false;
            for (bool waiting = false; !waiting && !ended;) {
                ended = ::waitpid(rerun, &status, WNOHANG) == rerun;
                waiting = Sql(database,
                              "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = "
                              "'subject'::regclass") != "0\n";
            }
            Close(database);
            ASSERT_FALSE(ended) << "the rerun ended before it waited for the lock: "
                                << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            // Said within about a second; a bound far longer guards a run that never says it,
            // and far shorter than the minute after which a link asks its server anyway.
            const auto said = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (TestSupport::TempDir::Read(Dir.File("console.out")).find(told) ==
                       std::string::npos &&
                   std::chrono::steady_clock::now() < said)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_NE(TestSupport::TempDir::Read(Dir.File("console.out")).find(told),
                      std::string::npos)
                << "the rerun did not say at once that it waits";
            if (row.Held == Hold::Outlast) {
                // Longer than any wait of the rerun's own could last.
                std::this_thread::sleep_for(std::chrono::seconds(65));
                ASSERT_NE(::waitpid(rerun, &status, WNOHANG), rerun)
                    << "the rerun gave up waiting";
            }
            PQclear(PQexec(other, "COMMIT"));
        }
        const auto [code, out] = EndCopy(rerun);
        if (row.Committed) {
            const auto [again, againOut] = CopyInChild(source, Target(database));
            EXPECT_EQ(again, 0) << againOut;
        } else {
            PQclear(PQexec(other, "ROLLBACK"));
        }
        PQfinish(other);
        EXPECT_EQ(code, 0) << out;
        size_t lines = 0;
        for (const std::string& line : Lines(out))
            lines += line.find(told) != std::string::npos ? 1 : 0;
        EXPECT_EQ(lines, row.Held == Hold::Open ? 0u : 1u) << out;
        EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", Target(database)}),
                                            Kit({"dump", source})));
    }
}

// The hold of the target lost while a judgement reads (its session ended by an administrator as
// the judgement begins) ends the copy with 3 and the hold's line, never 0: after the copy, and
// before it, where the run then ends before the target's opening writes anything.
TEST_F(PostgresTargetOwnershipTest, AHoldLostDuringAJudgementFailsIt) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "30", "3"});
    for (const bool after : {true, false}) {
        SCOPED_TRACE(after ? "after the copy" : "before the copy");
        const std::string database = MakeDatabase();
        const std::string libpq = Libpq(database);
        const pid_t copy = MigrationTest::StartCopyInProcess(
            Dir.File("logs"), source, Target(database), {1, 0, 0},
            [this, libpq, after] {
                for (const auto& [name, value] : ToolEnvironment())
                    if (value)
                        ::setenv(name.c_str(), value->c_str(), 1);
                Dml::Migration::Detail::SetJudgementSeam([libpq, after](bool copied) {
                    if (copied != after)
                        return;
                    // The hold's session is the one holding the copy's advisory lock in the
                    // database.
                    PGconn* admin = PQconnectdb(libpq.c_str());
                    const std::string held =
                        "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND classid = 19799 "
                        "AND objid = 1129271385 AND granted AND database = (SELECT oid FROM "
                        "pg_database WHERE datname = current_database())";
                    PQclear(PQexec(admin, ("SELECT pg_terminate_backend(pid) FROM (" + held +
                                           ") h").c_str()));
                    for (bool gone = false; !gone;) {
                        PGresult* result =
                            PQexec(admin, ("SELECT count(*) FROM pg_stat_activity WHERE pid IN (" +
                                           held + ")").c_str());
                        gone = PQresultStatus(result) == PGRES_TUPLES_OK &&
                               std::string(PQgetvalue(result, 0, 0)) == "0";
                        PQclear(result);
                    }
                    PQfinish(admin);
                });
            },
            {}, Dir.File("console.out"));
        const auto [code, out] = EndCopy(copy);
        EXPECT_EQ(code, 3) << out;
        size_t errors = 0;
        for (const std::string& line : Lines(out))
            errors += line.find("ERROR: ") != std::string::npos ? 1 : 0;
        EXPECT_EQ(errors, 1u) << out;
        EXPECT_NE(out.find("ERROR: The hold on database '" + Target(database) + "' was lost: "),
                  std::string::npos)
            << out;
        if (!after) {
            EXPECT_EQ(Sql(database, "SELECT count(*) FROM pg_class WHERE relnamespace = "
                                    "'public'::regnamespace"),
                      "0\n")
                << "the target's opening wrote while its hold was lost";
        }
    }
}

// Another program's change of the store's schema made while the copy writes, after the check
// judged it (a trigger that drops rows, a table of its own, a view, an event trigger): the copy
// is held at its first write by a row of the same key that another session inserted and has not
// committed, the change is committed meanwhile, and the copy ends with status 3 and a line that
// names it, never 0.
TEST_F(PostgresTargetOwnershipTest, AChangeMadeDuringTheCopyFailsIt) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "30", "3"});
    const struct {
        const char* Name;
        const char* Sql;
        const char* Named;  // what the line names
    } rows[] = {
        // Of one value type only: every object still reads back, a part of its values gone.
        {"a trigger that drops rows",
         "CREATE FUNCTION drop_rows() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; "
         "END $$; CREATE TRIGGER drop_rows BEFORE INSERT ON NormTuple FOR EACH ROW WHEN "
         "(NEW.ValueType = 13) EXECUTE FUNCTION drop_rows()",
         "'normtuple' (table)"},
        {"another program's table",
         "CREATE TABLE users (id INT PRIMARY KEY, email TEXT); INSERT INTO users VALUES (1, 'a')",
         "'users' (table)"},
        {"a view", "CREATE VIEW things AS SELECT id FROM Subject", "'things' (view)"},
        {"an event trigger",
         "CREATE FUNCTION note() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN END $$; "
         "CREATE EVENT TRIGGER note ON ddl_command_end EXECUTE FUNCTION note()",
         "event triggers ('note' (on ddl_command_end))"},
        // The store is where the copy wrote it; the judgement follows the search path.
        {"an empty schema made first on the search path",
         "CREATE SCHEMA app; DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET search_path = app, "
         "public', current_database()); END $$",
         "in schema 'app', it holds none of the store's objects, which the copy wrote"},
    };
    // A database of the tool's layout for each, laid before any copy runs.
    std::vector<std::string> databases;
    for (size_t index = 0; index < std::size(rows); ++index)
        databases.push_back(MakeDatabase());
    LayOut(databases);
    for (size_t index = 0; index < std::size(rows); ++index) {
        const auto& row = rows[index];
        const std::string& database = databases[index];
        SCOPED_TRACE(row.Name);
        const auto [code, out] = CopyWithChangeMeanwhile(source, Target(database), database,
                                                         row.Sql);
        EXPECT_EQ(code, 3) << out;
        EXPECT_NE(out.find("Target database '" + database +
                           "' was changed by another program during the copy: "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(row.Named), std::string::npos) << out;
        Sql(database, "DROP EVENT TRIGGER IF EXISTS note");
        Close(database);
    }
}

// A "rel-postgres" core of the target in the tuple store's own database and schema keeps what it
// makes there (its mapped table, its helpers' function) beside the store's layout: the copy, and
// a rerun, write it; one that writes another schema keeps nothing in the store's; another
// program's table or function made meanwhile fails the copy.
TEST_F(PostgresTargetOwnershipTest, ARelationalCoresTableBesideTheStoreIsTheRunsOwn) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "30", "3"});
    const std::string database = MakeDatabase();
    LayOut({database});
    const std::string& libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    const std::string core =
        "db_path=\"\" db_name=\"" + database + "\"><parameter name=\"host\">127.0.0.1</parameter>"
        "<parameter name=\"port\">" + Port() + "</parameter><parameter name=\"user\">" +
        libpq.substr(user, libpq.find(' ', user) - user) + "</parameter>";
    Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ uuid, _raw_data_ bytea, "
                           "_stamp_ bigint, _source_ text, id uuid, name text);\n");
    // The helpers every opening of a relational core runs first: an object beside its tables.
    Dir.Write("dml_helpers.sql", "CREATE OR REPLACE FUNCTION hosts_helper() RETURNS int "
                                 "LANGUAGE sql AS 'SELECT 1';\n");
    const auto config = [&](const std::string& name, const std::string& relational) {
        Dir.Write(name, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml><core "
                        "protocol=\"postgresql\" role=\"default\" " + core + "</core><core "
                        "protocol=\"rel-postgres\" " + core + relational +
                            MigrationTest::HostsCoreMapping("hosts.sql") + "</dml>\n");
        return "config://" + Dir.File(name);
    };
    const std::string target = config("both.config", "");
    for (int run = 0; run < 2; ++run) {
        const auto [code, out] = CopyInChild(source, target);
        EXPECT_EQ(code, 0) << "run " << run << "\n" << out;
    }
    // A relational core of the database that writes another schema makes nothing in the store's:
    // another program's table there, named as the core's, is refused.
    {
        const std::string other = MakeDatabase();
        ASSERT_EQ(Sql(other, "CREATE SCHEMA rel; CREATE TABLE hosts (id INT PRIMARY KEY); INSERT "
                             "INTO hosts VALUES (1)"),
                  "");
        const std::string before = Dump(other);
        Close(other);
        std::string elsewhere = core;
        elsewhere.replace(elsewhere.find(database), database.size(), other);
        Dir.Write("elsewhere.config",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml><core protocol=\"postgresql\" "
                  "role=\"default\" " + elsewhere + "</core><core protocol=\"rel-postgres\" " +
                      elsewhere + "<parameter name=\"options\">-csearch_path=rel</parameter>" +
                      MigrationTest::HostsCoreMapping("hosts.sql") + "</dml>\n");
        const auto [code, out] = CopyInChild(source, "config://" + Dir.File("elsewhere.config"));
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find("'hosts' (table)"), std::string::npos) << out;
        EXPECT_TRUE(MigrationTest::SameDump(Dump(other), before));
    }
    ASSERT_EQ(Sql(database, "TRUNCATE Subject, NormTuple, NumericTuple, StringTuple"), "");
    const struct {
        const char* Name;
        const char* Sql;
        const char* Named;
    } rows[] = {
        {"another program's table", "CREATE TABLE users (id INT PRIMARY KEY)", "'users' (table)"},
        {"a trigger on the relational core's table, its function in the store's schema",
         "CREATE FUNCTION keep() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$; "
         "CREATE TRIGGER keep BEFORE INSERT ON hosts FOR EACH ROW EXECUTE FUNCTION keep()",
         "'keep' (function)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto [code, out] = CopyWithChangeMeanwhile(source, target, database, row.Sql);
        EXPECT_EQ(code, 3) << out;
        EXPECT_NE(out.find("' was changed by another program during the copy: "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(row.Named), std::string::npos) << out;
        ASSERT_EQ(Sql(database, "DROP TABLE IF EXISTS users; DROP TRIGGER IF EXISTS keep ON hosts; "
                                "DROP FUNCTION IF EXISTS keep(); TRUNCATE Subject, NormTuple, "
                                "NumericTuple, StringTuple"),
                  "");
    }
}

// What a relational core's scripts make is theirs wherever and however they name it: a table,
// function, sequence and type of the store's schema named with the schema, and a schema of their
// own; the copy and its rerun end 0. A script that adds a trigger to the store's own table, or
// makes a table the core maps named as one of the store's own, is named as the configuration's
// own, not as another program, and refused alike where the configuration is the source (whose
// opening runs the script too): exit 2, nothing written.
TEST_F(PostgresTargetOwnershipTest, WhatARelationalCoresScriptsMakeIsObserved) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "30", "3"});
    const std::string database = MakeDatabase();
    const std::string& libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    const std::string core =
        "db_path=\"\" db_name=\"" + database + "\"><parameter name=\"host\">127.0.0.1</parameter>"
        "<parameter name=\"port\">" + Port() + "</parameter><parameter name=\"user\">" +
        libpq.substr(user, libpq.find(' ', user) - user) + "</parameter>";
    const std::string hosts =
        "CREATE TABLE IF NOT EXISTS public.hosts(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, "
        "_source_ text, id uuid, name text);\n"
        "CREATE INDEX IF NOT EXISTS hosts_by_id ON public.hosts(id);\n"
        "CREATE OR REPLACE FUNCTION public.hosts_helper() RETURNS int LANGUAGE sql AS "
        "'SELECT 1';\n"
        "CREATE SEQUENCE IF NOT EXISTS public.hosts_numbers;\n"
        "DO $$ BEGIN CREATE TYPE public.hosts_kind AS ENUM ('a', 'b'); EXCEPTION WHEN "
        "duplicate_object THEN NULL; END $$;\n"
        "CREATE SCHEMA IF NOT EXISTS hosts_own;\n"
        "CREATE TABLE IF NOT EXISTS hosts_own.notes(id int);\n";
    Dir.Write("hosts.sql", hosts);
    Dir.Write("both.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml><core "
                             "protocol=\"postgresql\" role=\"default\" " + core + "</core><core "
                             "protocol=\"rel-postgres\" " + core +
                                 MigrationTest::HostsCoreMapping("hosts.sql") + "</dml>\n");
    const std::string target = "config://" + Dir.File("both.config");
    for (int run = 0; run < 2; ++run) {
        const auto [code, out] = CopyInChild(source, target);
        EXPECT_EQ(code, 0) << "run " << run << "\n" << out;
    }
    // Each opening adds a trigger to the store's own table.
    Dir.Write("hosts.sql",
              hosts + "CREATE OR REPLACE FUNCTION public.stamp() RETURNS trigger LANGUAGE "
                      "plpgsql AS $$ BEGIN RETURN NEW; END $$;\nDROP TRIGGER IF EXISTS stamp ON "
                      "normtuple;\nCREATE TRIGGER stamp BEFORE INSERT ON normtuple FOR EACH ROW "
                      "EXECUTE FUNCTION public.stamp();\n");
    // As a target and as a source (whose opening runs the script as well): refused alike.
    const auto refusedForScript = [&](const std::string& written, const std::string& table,
                                      bool in) {
        SCOPED_TRACE(table + (in ? " (copy in)" : " (copy out)"));
        ::unlink(Dir.File("out.db3").c_str());
        const std::string before = Dump(written);
        const auto [code, out] =
            in ? CopyInChild(source, target) : CopyInChild(target, Sqlite("out.db3"));
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find("the configuration's own script '" + Dir.File("hosts.sql") +
                           "' of relational core '"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("'" + table + "' (table)"), std::string::npos) << out;
        EXPECT_EQ(out.find("another program"), std::string::npos) << out;
        EXPECT_EQ(out.find("Internal error"), std::string::npos) << out;
        EXPECT_TRUE(MigrationTest::SameDump(Dump(written), before));
        EXPECT_NE(::access(Dir.File("out.db3").c_str(), F_OK), 0);
    };
    for (const bool in : {true, false})
        refusedForScript(database, "normtuple", in);
    // Made by the script meanwhile, as a store opened before the judgement would have: the line
    // after the copy names the script too.
    ASSERT_EQ(Sql(database, "CREATE OR REPLACE FUNCTION public.stamp() RETURNS trigger LANGUAGE "
                            "plpgsql AS $$ BEGIN RETURN NEW; END $$; CREATE TRIGGER stamp BEFORE "
                            "INSERT ON normtuple FOR EACH ROW EXECUTE FUNCTION public.stamp()"),
              "");
    Close(database);
    const auto [again, said] = CopyInChild(source, target);
    EXPECT_NE(again, 0) << said;
    EXPECT_NE(said.find("the configuration's own script '" + Dir.File("hosts.sql") + "'"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("another program"), std::string::npos) << said;
    // A script that makes, on a new database, a table named as one of the store's own, which
    // the core maps.
    const std::string fresh = MakeDatabase();
    Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS info(_oid_ uuid, _raw_data_ bytea, _stamp_ "
                           "bigint, _source_ text, id uuid, name text);\n");
    std::string mapping = MigrationTest::HostsCoreMapping("hosts.sql");
    for (size_t at = mapping.find("\"hosts\""); at != std::string::npos;
         at = mapping.find("\"hosts\""))
        mapping.replace(at, 7, "\"info\"");
    std::string cores = "<core protocol=\"postgresql\" role=\"default\" " + core +
                        "</core><core protocol=\"rel-postgres\" " + core + mapping;
    for (size_t at = cores.find(database); at != std::string::npos; at = cores.find(database))
        cores.replace(at, database.size(), fresh);
    Dir.Write("both.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>" + cores +
                             "</dml>\n");
    for (const bool in : {true, false})
        refusedForScript(fresh, "info", in);
    // A core whose script does not make its table, or whose table is the store's own one
    // (without the store's columns for a core's rows), on a database a store's copy wrote:
    // refused alike as target and as source, with one line naming the core and the table,
    // before anything is written.
    const std::string store = MakeDatabase();
    std::string storeCore = core;
    storeCore.replace(storeCore.find(database), database.size(), store);
    Dir.Write("store.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml><core "
                              "protocol=\"postgresql\" role=\"default\" " + storeCore +
                                  "</core></dml>\n");
    {
        const auto [code, out] = CopyInChild(source, "config://" + Dir.File("store.config"));
        ASSERT_EQ(code, 0) << out;
    }
    const struct {
        const char* Table;
        const char* Refusal;
    } unready[] = {
        {"nowhere", "table 'nowhere' does not exist"},
        {"info", "table 'info' has no column '_oid_', one of the store's own"},
    };
    Dir.Write("none.sql", "SELECT 1;\n");
    for (const auto& u : unready) {
        std::string named = MigrationTest::HostsCoreMapping("none.sql");
        for (size_t at = named.find("\"hosts\""); at != std::string::npos;
             at = named.find("\"hosts\""))
            named.replace(at, 7, "\"" + std::string(u.Table) + "\"");
        Dir.Write("unready.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml><core "
                                    "protocol=\"postgresql\" role=\"default\" " +
                                        storeCore + "</core><core protocol=\"rel-postgres\" " +
                                        storeCore + named + "</dml>\n");
        const std::string stores = "config://" + Dir.File("unready.config");
        for (const bool in : {true, false}) {
            SCOPED_TRACE(std::string(u.Table) + (in ? " (copy in)" : " (copy out)"));
            ::unlink(Dir.File("out.db3").c_str());
            const std::string before = Dump(store);
            const auto [code, out] =
                in ? CopyInChild(source, stores) : CopyInChild(stores, Sqlite("out.db3"));
            EXPECT_EQ(code, 2) << out;
            size_t errors = 0;
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);)
                errors += line.find("ERROR") != std::string::npos ? 1 : 0;
            EXPECT_EQ(errors, 1u) << out;
            EXPECT_NE(out.find("Relational core '" + store + "': " + u.Refusal),
                      std::string::npos)
                << out;
            EXPECT_EQ(out.find("Internal error"), std::string::npos) << out;
            EXPECT_TRUE(MigrationTest::SameDump(Dump(store), before));
            EXPECT_NE(::access(Dir.File("out.db3").c_str(), F_OK), 0);
        }
    }
}

// A script that changes, deletes or empties rows each time it runs would lose what the core
// keeps at every opening: copying out of the core is refused (exit 2, one line
// naming the script and the statement's kind) and the core's rows are kept. So is one that
// updates and deletes no row but leaves the table holding other rows or columns after each run
// (moved away and made anew, a column dropped and added, two columns' names swapped), copied out
// of or into the core: its line names the script and the table. A script that
// changes rows only where it really runs (a sequence keeps its value through the trial's
// rollback, so the script can tell the runs apart), or changes what the table holds only there,
// is refused by the opening itself, which undoes what the script did. Copied into the core, whose table holds a row another program
// wrote (no stamp): one that changes rows only in a run that is undone (the judgement's before
// and after the copy) lets the copy end 0, that row kept beside the copied ones.
TEST_F(PostgresTargetOwnershipTest, AScriptThatChangesRowsAtEachOpeningIsRefused) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "30", "3"});
    const std::string database = MakeDatabase();
    const std::string& libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    const std::string login = libpq.substr(user, libpq.find(' ', user) - user);
    const std::string core =
        "db_path=\"\" db_name=\"" + database + "\"><parameter name=\"host\">127.0.0.1</parameter>"
        "<parameter name=\"port\">" + Port() + "</parameter><parameter name=\"user\">" +
        login + "</parameter>";
    const std::string table = "CREATE TABLE IF NOT EXISTS hosts(_oid_ uuid, _raw_data_ bytea, "
                              "_stamp_ bigint, _source_ text, id uuid, name text);\n";
    Dir.Write("hosts.sql", table);
    Dir.Write("both.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml><core "
                             "protocol=\"postgresql\" role=\"default\" " + core + "</core><core "
                             "protocol=\"rel-postgres\" " + core +
                                 MigrationTest::HostsCoreMapping("hosts.sql") + "</dml>\n");
    const std::string stores = "config://" + Dir.File("both.config");
    ASSERT_EQ(Sql(database, "CREATE TABLE hosts(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, "
                            "_source_ text, id uuid, name text); CREATE SCHEMA ext; CREATE "
                            "EXTENSION dblink SCHEMA ext"),
              "");
    // The number of the script's run in the sequence "runs", which the test makes anew for
    // each script (the trial's runs take the first numbers), in a schema of its own.
    const std::string run =
        "SELECT set_config('test.run', nextval('aside.runs')::text, true);\n";
    const struct {
        std::string Statement;
        // Of the statement the refusing line names; empty: the line names none but the table;
        // null: not refused, the copy ends 0.
        const char* Kind;
        bool In = false;   // copied into the core, else out of it
        std::string Says = std::string();  // the refusing line's words, where it names no
        // statement or table
        // The script waits for a write of a session of its own that waits for the opening's
        // hold: a wait like any other, told with that session named, which the test ends as an
        // administrator would, ending that session. Its write is then not done.
        bool Waits = false;
        // The statement another program (from the server's machine, naming no application, of
        // the core's role) runs once the opening holds the table, which waits for the hold: it
        // lives through the run, and is done once the hold is let go.
        std::string Other = std::string();
    } scripts[] = {
        {"TRUNCATE hosts;", "TRUNCATE"},
        // No row updated or deleted, yet the table holds other rows or columns after each run.
        {"DROP TABLE IF EXISTS hosts_old; ALTER TABLE hosts RENAME TO hosts_old;\n" + table, ""},
        {"ALTER TABLE hosts DROP COLUMN name; ALTER TABLE hosts ADD COLUMN name text;", ""},
        {"ALTER TABLE hosts DROP COLUMN name; ALTER TABLE hosts ADD COLUMN name text;", "", true},
        {"ALTER TABLE hosts RENAME COLUMN name TO tmp_x; ALTER TABLE hosts RENAME COLUMN _source_ "
         "TO name; ALTER TABLE hosts RENAME COLUMN tmp_x TO _source_;",
         ""},
        {"DELETE FROM hosts;", "DELETE"},
        {"UPDATE hosts SET name = 'gone';", "UPDATE"},
        {"CREATE OR REPLACE FUNCTION wipe() RETURNS void LANGUAGE sql AS 'DELETE FROM hosts'; "
         "SELECT wipe();",
         "DELETE"},
        // A copy out tries the script twice and the source's judgement runs it (rolled back;
        // its run with every schema set aside finds no sequence and fails) before the
        // opening's run, the fourth.
        {run + "DELETE FROM hosts WHERE current_setting('test.run')::int = 4;", "DELETE"},
        {run + "DO $$ BEGIN IF current_setting('test.run')::int = 4 THEN TRUNCATE hosts; END "
               "IF; END $$;",
         "TRUNCATE"},
        {run + "UPDATE hosts SET name = 'gone' WHERE current_setting('test.run')::int = 4;",
         "UPDATE"},
        // No row updated or deleted at the opening alone, yet the table holds other rows or
        // columns after its run.
        {run + "DO $$ BEGIN IF current_setting('test.run')::int = 4 THEN DROP TABLE IF EXISTS "
               "hosts_old; ALTER TABLE hosts RENAME TO hosts_old; " + table + " END IF; END $$;",
         ""},
        {run + "DO $$ BEGIN IF current_setting('test.run')::int = 4 THEN ALTER TABLE hosts DROP "
               "COLUMN name; ALTER TABLE hosts ADD COLUMN name text; END IF; END $$;",
         ""},
        {run + "DO $$ BEGIN IF current_setting('test.run')::int = 4 THEN ALTER TABLE hosts "
               "RENAME COLUMN name TO tmp_x; ALTER TABLE hosts RENAME COLUMN _source_ TO name; "
               "ALTER TABLE hosts RENAME COLUMN tmp_x TO _source_; END IF; END $$;",
         ""},
        // At the opening alone: a script that fails, one that changes the settings the store's
        // later sessions get, and one that changes another table of the store (a table that
        // carries the store's own columns, which another core may map).
        {run + "DO $$ BEGIN IF current_setting('test.run')::int = 4 THEN RAISE EXCEPTION 'only "
               "at the opening'; END IF; END $$;",
         "", false, "' fails on PostgreSQL database '" + database + "': ERROR:  only at the "
         "opening"},
        {run + "DO $$ BEGIN IF current_setting('test.run')::int = 4 THEN EXECUTE 'ALTER "
               "DATABASE ' || quote_ident(current_database()) || ' SET search_path = aside'; "
               "END IF; END $$;",
         "", false, "' changes settings new sessions get in the database"},
        {run + "DO $$ BEGIN IF current_setting('test.run')::int = 4 THEN ALTER TABLE aside.jobs "
               "RENAME COLUMN name TO tmp_x; ALTER TABLE aside.jobs RENAME COLUMN _source_ TO "
               "name; ALTER TABLE aside.jobs RENAME COLUMN tmp_x TO _source_; END IF; END $$;",
         "", false, "' changes what table 'aside.jobs' holds each time it runs"},
        // At the opening alone, a statement that writes through a session of its own, which
        // waits for the opening's hold of the table: the tool signals no session it did not
        // open, the wait lasts until its user ends it, and the script fails with that end.
        {run + "DO $$ BEGIN IF current_setting('test.run')::int = 4 THEN PERFORM "
               "ext.dblink_exec('host=127.0.0.1 port=" + Port() + " dbname=" + database +
               " user=" + login + " application_name=script_remote_" + database + "', 'DELETE "
               "FROM hosts'); END "
               "IF; END $$;",
         "", false, "' fails on PostgreSQL database '" + database + "': ", true},
        // At the opening alone, a delete sent through a session of its own and not waited for,
        // which waits for the opening's hold: it is ended before the hold is let go, whether
        // the script ends there or fails after it.
        {run + "DO $$ BEGIN IF current_setting('test.run')::int = 4 THEN PERFORM "
               "ext.dblink_connect('c1', 'host=127.0.0.1 port=" + Port() + " dbname=" +
               database + " user=" + login + "'); PERFORM ext.dblink_send_query('c1', 'DELETE "
               "FROM hosts'); END IF; END $$;",
         "", false, "' leaves a statement running on dblink connection 'c1'"},
        {run + "DO $$ BEGIN IF current_setting('test.run')::int = 4 THEN PERFORM "
               "ext.dblink_connect('c1', 'host=127.0.0.1 port=" + Port() + " dbname=" +
               database + " user=" + login + "'); PERFORM ext.dblink_send_query('c1', 'DELETE "
               "FROM hosts'); RAISE EXCEPTION 'after the delete sent'; END IF; END $$;",
         "", false, "' fails on PostgreSQL database '" + database + "': ERROR:  after the "
         "delete sent"},
        // A copy in tries the script twice, then the target's judgement runs it (rolled back;
        // its run with every schema set aside finds no sequence and fails), then the opening
        // runs it, the fourth; the judgement after the copy runs it again (rolled back).
        {run + "DELETE FROM hosts WHERE current_setting('test.run')::int = 3;", nullptr, true},
        {run + "DELETE FROM hosts WHERE current_setting('test.run')::int = 4;", "DELETE", true},
        {run + "DO $$ BEGIN IF current_setting('test.run')::int = 4 THEN ALTER TABLE hosts DROP "
               "COLUMN name; ALTER TABLE hosts ADD COLUMN name text; END IF; END $$;",
         "", true},
        {run + "UPDATE hosts SET name = 'gone' WHERE current_setting('test.run')::int = 5;",
         nullptr, true},
        // At the opening alone, the script writes the program's statement as a literal and
        // waits until the program's session waits for the hold.
        {run + "DO $$ BEGIN IF current_setting('test.run')::int = 4 THEN PERFORM 'UPDATE hosts "
               "SET id = id WHERE false'; WHILE NOT EXISTS (SELECT 1 FROM pg_locks WHERE "
               "relation = 'hosts'::regclass AND NOT granted) LOOP END LOOP; END IF; END $$;",
         nullptr, true, "", false, "UPDATE hosts SET id = id WHERE false"},
    };
    // The sequence's value is no row: it is left out of the dumps compared. A script refused
    // at the opening is refused once the other cores have opened (and laid what they lay): the
    // core's table is compared then.
    const auto dump = [&](bool opening) {
        std::string kept;
        const std::string whole =
            opening ? TestSupport::RunCommand("pg_dump --no-owner --data-only -t hosts " +
                                              TestSupport::ShellQuote(Libpq(database)) + " 2>&1")
                    : Dump(database);
        for (const std::string& line : Lines(whole))
            if (line.rfind("SELECT pg_catalog.setval('aside.runs'", 0) != 0 &&
                line.rfind("\\restrict ", 0) != 0 && line.rfind("\\unrestrict ", 0) != 0)
                kept += line + "\n";
        return kept;
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.Statement + (script.In ? " (in)" : " (out)"));
        Dir.Write("hosts.sql", table + script.Statement + "\n");
        ASSERT_EQ(Sql(database, "DO $$ BEGIN EXECUTE 'ALTER DATABASE ' || "
                                "quote_ident(current_database()) || ' RESET ALL'; END $$"),
                  "");
        ASSERT_EQ(Sql(database, "DELETE FROM hosts; INSERT INTO hosts(_oid_, id, name) SELECT "
                                "u, u, 'kept' FROM gen_random_uuid() u; DROP SCHEMA IF EXISTS aside "
                                "CASCADE; CREATE SCHEMA aside; CREATE SEQUENCE aside.runs; CREATE "
                                "TABLE aside.jobs AS SELECT * FROM hosts"),
                  "");
        const bool opening = script.Statement.rfind(run, 0) == 0;
        const std::string before = dump(opening);
        Close(database);
        // Another program's session, from the server's machine and naming no application.
        PGconn* other = PQconnectdb((Libpq(database) + " application_name=''").c_str());
        // The copy is forked before the test's threads start, which it would not survive.
        const pid_t copy = script.In ? StartCopy(source, stores)
                                     : StartCopy(stores, Sqlite("out.db3"));
        // The user's end of the wait, once the run told it with the waiting session named: the
        // script's remote session is ended.
        std::atomic<bool> done = false;
        std::future<bool> ended;
        if (script.Waits)
            ended = std::async(std::launch::async, [&] {
                while (!done && TestSupport::TempDir::Read(Dir.File("console.out"))
                                        .find("application 'script_remote_" + database +
                                              "', client ") ==
                                    std::string::npos) {
                }
                Sql(database, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                              "application_name = 'script_remote_" + database + "'");
                return !done;
            });
        std::future<std::string> wrote;
        if (!script.Other.empty())
            wrote = std::async(std::launch::async, [&] {
                while (Sql(database, "SELECT (SELECT last_value >= 4 FROM aside.runs) AND EXISTS "
                                     "(SELECT 1 FROM pg_locks WHERE relation = "
                                     "'hosts'::regclass AND mode = 'ShareRowExclusiveLock' AND "
                                     "granted)") != "t\n") {
                    if (done)
                        return std::string("the opening never held the table");
                }
                PGconn* program = PQconnectdb((Libpq(database) + " application_name=''").c_str());
                PGresult* result = PQexec(program, script.Other.c_str());
                const std::string said = PQresultStatus(result) == PGRES_COMMAND_OK
                                             ? "updated"
                                             : std::string(PQresultErrorMessage(result));
                PQclear(result);
                PQfinish(program);
                return said;
            });
        const auto [code, out] = EndCopy(copy);
        done = true;
        if (wrote.valid()) {
            EXPECT_EQ(wrote.get(), "updated");
        }
        if (ended.valid()) {
            EXPECT_TRUE(ended.get()) << "the wait was not told with its session named";
        }
        PGresult* lives = PQexec(other, "SELECT 1");
        EXPECT_EQ(PQresultStatus(lives), PGRES_TUPLES_OK) << PQerrorMessage(other);
        PQclear(lives);
        PQfinish(other);
        if (script.Kind == nullptr) {
            EXPECT_EQ(code, 0) << out;
            EXPECT_EQ(Sql(database, "SELECT count(*) FROM hosts WHERE name = 'kept'"), "1\n");
            EXPECT_EQ(Sql(database, "SELECT count(*) > 1 FROM hosts"), "t\n");
            continue;
        }
        EXPECT_EQ(code, 2) << out;
        const std::string said = !script.Says.empty() ? script.Says
                                 : *script.Kind != '\0'
                                     ? "' runs " + std::string(script.Kind) +
                                           " on the rows of table 'hosts' each time it runs"
                                     : "' changes what table 'hosts' holds each time it runs";
        EXPECT_NE(out.find("its script '" + Dir.File("hosts.sql") + said), std::string::npos)
            << out;
        EXPECT_EQ(out.find("Internal error"), std::string::npos) << out;
        // Until the sessions the script opened have ended: a delete one was left waiting for
        // would be done by then.
        while (Sql(database, "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                             "current_database() AND query LIKE 'DELETE FROM hosts%'") != "0\n") {
        }
        EXPECT_EQ(Sql(database, "SELECT count(*) FROM pg_db_role_setting WHERE setdatabase = "
                                "(SELECT oid FROM pg_database WHERE datname = current_database())"),
                  "0\n");
        ::unlink(Dir.File("out.db3").c_str());
        EXPECT_TRUE(MigrationTest::SameDump(dump(opening), before));
        EXPECT_EQ(Sql(database, "SELECT name FROM hosts"), "kept\n");
    }
    // Core 'hosts's script changes what core 'jobs' reads without touching a row of its: the
    // rows its view gives, the table its name leads to by the search path's "$user", or the rows
    // row-level security leaves to its role, a plain role owning the table. Each time, the
    // trial refuses it, reading 'jobs' as core 'jobs' reads it; at the opening alone, the opening
    // refuses it the same way, the change undone.
    const std::string role = CreatePasswordRole("jobs_reader", "jobs-secret");
    const std::string jobs = "CREATE TABLE IF NOT EXISTS jobs(_oid_ uuid, _raw_data_ bytea, "
                             "_stamp_ bigint, _source_ text, id uuid, name text);\n";
    Dir.Write("jobs.sql", jobs);
    const auto atOpening = [&](const std::string& statements) {
        return run + "DO $$ BEGIN IF current_setting('test.run')::int = 4 THEN " + statements +
               " END IF; END $$;";
    };
    // The role owns 'jobs' and reads the tables of the others.
    const std::string readable = "ALTER TABLE jobs OWNER TO " + role +
                                 "; GRANT USAGE, CREATE ON SCHEMA public TO " + role +
                                 "; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role +
                                 "; ALTER DEFAULT PRIVILEGES GRANT SELECT ON TABLES TO " + role +
                                 ";";
    const struct {
        const char* Name;
        std::string Layout;  // what another program made of 'jobs' beforehand
        std::string Script;
        bool Role;           // core 'jobs' logs in as the plain role, else as the superuser
        std::string Undone;  // true once the script's change is undone
    } others[] = {
        {"a view's hidden rows, each time",
         "ALTER TABLE jobs RENAME TO jb; CREATE TABLE hide(id uuid); CREATE VIEW jobs AS SELECT * "
         "FROM jb WHERE NOT EXISTS (SELECT FROM hide WHERE hide.id = jb.id);",
         "INSERT INTO hide SELECT id FROM jb;", false, "SELECT NOT EXISTS (SELECT FROM hide)"},
        {"a view's hidden rows",
         "ALTER TABLE jobs RENAME TO jb; CREATE TABLE hide(id uuid); CREATE VIEW jobs AS SELECT * "
         "FROM jb WHERE NOT EXISTS (SELECT FROM hide WHERE hide.id = jb.id);",
         atOpening("INSERT INTO hide SELECT id FROM jb;"), false,
         "SELECT NOT EXISTS (SELECT FROM hide)"},
        {"a table of the role's schema",
         "SELECT 1;",
         atOpening("EXECUTE format('CREATE SCHEMA IF NOT EXISTS %I; CREATE TABLE IF NOT EXISTS "
                   "%I.jobs(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, _source_ text, id uuid, "
                   "name text)', current_user, current_user);"),
         false, "SELECT NOT EXISTS (SELECT FROM pg_namespace WHERE nspname = current_user)"},
        {"row-level security forced on the role's table, each time", readable,
         "ALTER TABLE jobs ENABLE ROW LEVEL SECURITY; ALTER TABLE jobs FORCE ROW LEVEL SECURITY;",
         true,
         "SELECT NOT relrowsecurity AND NOT relforcerowsecurity FROM pg_class WHERE oid = "
         "'public.jobs'::regclass"},
        {"row-level security forced on the role's table", readable,
         atOpening("ALTER TABLE jobs ENABLE ROW LEVEL SECURITY; ALTER TABLE jobs FORCE ROW LEVEL "
                   "SECURITY;"),
         true,
         "SELECT NOT relrowsecurity AND NOT relforcerowsecurity FROM pg_class WHERE oid = "
         "'public.jobs'::regclass"},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.Name);
        const std::string shared = MakeDatabase();
        std::string coreOf = core;
        coreOf.replace(coreOf.find(database), database.size(), shared);
        std::string jobsCore = coreOf;
        if (other.Role)
            jobsCore.replace(jobsCore.find("<parameter name=\"user\">"), std::string::npos,
                             "<parameter name=\"user\">" + role +
                                 "</parameter><parameter name=\"password\">jobs-secret"
                                 "</parameter>");
        std::string jobsMapping = MigrationTest::HostsCoreMapping("jobs.sql");
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"hosts\"", "\"jobs\""},
                                       {"Test::Host", "Test::Job"}})
            for (size_t at = jobsMapping.find(from); at != std::string::npos;
                 at = jobsMapping.find(from))
                jobsMapping.replace(at, from.size(), to);
        Dir.Write("jobs.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml><core "
                                 "protocol=\"postgresql\" role=\"default\" " + coreOf +
                                     "</core><core protocol=\"rel-postgres\" " + coreOf +
                                     MigrationTest::HostsCoreMapping("hosts.sql") +
                                     "<core protocol=\"rel-postgres\" " + jobsCore + jobsMapping +
                                     "</dml>\n");
        ASSERT_EQ(Sql(shared, table + jobs + "INSERT INTO jobs(_oid_, id, name) SELECT u, u, "
                                             "'kept' FROM gen_random_uuid() u; " + other.Layout +
                                             " CREATE SCHEMA aside; CREATE SEQUENCE aside.runs;"),
                  "");
        Close(shared);
        Dir.Write("hosts.sql", table + other.Script + "\n");
        const auto [code, out] =
            CopyInChild("config://" + Dir.File("jobs.config"), Sqlite("out.db3"));
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find("its script '" + Dir.File("hosts.sql") +
                           "' changes what table 'jobs' holds each time it runs"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Internal error"), std::string::npos) << out;
        EXPECT_EQ(Sql(shared, other.Undone), "t\n");
        EXPECT_EQ(Sql(shared, "SELECT name FROM public.jobs"), "kept\n");
        Close(shared);
        ::unlink(Dir.File("out.db3").c_str());
    }
}

// The row the dry run gives a mapped table its scripts make runs none of the user's code on the
// table (a trigger, ALWAYS-enabled too, a rule, a column's default): code that writes through
// another session (dblink) is not undone by the dry run's rollback, and would empty a table
// outside the mapping and the tuple store. A copy into the core refused for another reason (a
// column too narrow) and a copy out of it leave both untouched, the copy out ending 0 with every
// object of the store. The row is given all the same, the table's triggers back as they were for
// the scripts' second run: a script that deletes rows at each opening is still refused where the
// table it makes has a trigger, and one whose updates a trigger holds back is not.
TEST_F(PostgresTargetOwnershipTest, TheDryRunsRowInANewTableRunsNoUserCode) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "30", "3"});
    const std::string database = MakeDatabase();
    const std::string core =
        "db_path=\"\" db_name=\"" + database + "\"><parameter name=\"host\">127.0.0.1</parameter>"
        "<parameter name=\"port\">" + Port() + "</parameter><parameter name=\"user\">" + User() +
        "</parameter>";
    Dir.Write("both.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml><core "
                             "protocol=\"postgresql\" role=\"default\" " + core + "</core><core "
                             "protocol=\"rel-postgres\" " + core +
                                 MigrationTest::HostsCoreMapping("hosts.sql") + "</dml>\n");
    const std::string stores = "config://" + Dir.File("both.config");
    // The table the script makes, its name column of the given type.
    const auto table = [](const std::string& name) {
        return "CREATE TABLE IF NOT EXISTS hosts(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, "
               "_source_ text, id uuid, name " + name + ");\n";
    };
    Dir.Write("hosts.sql", table("text"));
    ASSERT_EQ(Sql(database, "CREATE SCHEMA ext; CREATE EXTENSION dblink SCHEMA ext; CREATE SCHEMA "
                            "aside; CREATE TABLE aside.precious(v int)"),
              "");
    {
        const auto [code, out] = CopyInChild(source, stores);
        ASSERT_EQ(code, 0) << out;
    }
    // The store's objects without the relational core's, which each case's script makes anew.
    ASSERT_EQ(Sql(database, "DROP TABLE hosts"), "");
    Close(database);
    {
        const auto [code, out] = CopyInChild(stores, Sqlite("out.db3"));
        ASSERT_EQ(code, 0) << out;
    }
    const std::string objects = Kit({"count", Sqlite("out.db3")});
    ::unlink(Dir.File("out.db3").c_str());
    const std::string stored = Sql(database, "SELECT count(*) FROM normtuple");
    // Another session's statement, committed on its own.
    const std::string wipe = "ext.dblink_exec('" + Libpq(database) +
                             "', 'DELETE FROM aside.precious; DELETE FROM normtuple')";
    const std::string function = "CREATE OR REPLACE FUNCTION wipe() RETURNS trigger LANGUAGE "
                                 "plpgsql AS $$ BEGIN PERFORM " + wipe + "; RETURN NULL; END $$;\n";
    const std::string trigger = "CREATE OR REPLACE TRIGGER wipe AFTER INSERT ON hosts FOR EACH ROW "
                                "EXECUTE FUNCTION wipe();\n";
    const struct {
        const char* Name;
        std::string Script;  // after the table's
        const char* Kind = nullptr;  // of the line refusing the copy out; null: it ends 0
    } cases[] = {
        {"an AFTER INSERT trigger", function + trigger},
        {"an ALWAYS-enabled trigger",
         function + trigger + "ALTER TABLE hosts ENABLE ALWAYS TRIGGER wipe;\n"},
        {"an ON INSERT DO ALSO rule",
         "CREATE OR REPLACE RULE wipe AS ON INSERT TO hosts DO ALSO SELECT " + wipe + ";\n"},
        {"a column default", "ALTER TABLE hosts ALTER COLUMN _source_ SET DEFAULT " + wipe + ";\n"},
        // Back on for the script's second run, as it was: the row is not updated.
        {"an ALWAYS-enabled trigger holding back the script's updates",
         "CREATE OR REPLACE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN "
         "NULL; END $$;\nDO $$ BEGIN CREATE TRIGGER hold BEFORE UPDATE ON hosts FOR EACH ROW "
         "EXECUTE FUNCTION hold(); ALTER TABLE hosts ENABLE ALWAYS TRIGGER hold; EXCEPTION WHEN "
         "duplicate_object THEN NULL; END $$;\nUPDATE hosts SET name = 'gone';\n"},
        {"a trigger keeping the row, the script deleting rows",
         "CREATE OR REPLACE FUNCTION keep() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN "
         "NEW; END $$;\nCREATE OR REPLACE TRIGGER keep BEFORE INSERT ON hosts FOR EACH ROW "
         "EXECUTE FUNCTION keep();\nDELETE FROM hosts;\n",
         "DELETE"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        ASSERT_EQ(Sql(database, "DROP TABLE IF EXISTS hosts; INSERT INTO aside.precious VALUES "
                                "(1), (2), (3)"),
                  "");
        Close(database);
        Dir.Write("hosts.sql", table("varchar(10)") + row.Script);
        {
            const auto [code, out] = CopyInChild(source, stores);
            EXPECT_EQ(code, 2) << out;
            EXPECT_NE(out.find("Nothing was written."), std::string::npos) << out;
        }
        EXPECT_EQ(Sql(database, "SELECT count(*) FROM aside.precious"), "3\n");
        EXPECT_EQ(Sql(database, "SELECT count(*) FROM normtuple"), stored);
        Close(database);
        Dir.Write("hosts.sql", table("text") + row.Script);
        const auto [code, out] = CopyInChild(stores, Sqlite("out.db3"));
        if (row.Kind == nullptr) {
            EXPECT_EQ(code, 0) << out;
            EXPECT_EQ(Kit({"count", Sqlite("out.db3")}), objects);
        } else {
            EXPECT_EQ(code, 2) << out;
            EXPECT_NE(out.find("its script '" + Dir.File("hosts.sql") + "' runs " + row.Kind +
                               " on the rows of table 'hosts' each time it runs"),
                      std::string::npos)
                << out;
        }
        EXPECT_EQ(Sql(database, "SELECT count(*) FROM aside.precious"), "3\n");
        EXPECT_EQ(Sql(database, "SELECT count(*) FROM normtuple"), stored);
        ASSERT_EQ(Sql(database, "DELETE FROM aside.precious"), "");
        ::unlink(Dir.File("out.db3").c_str());
    }
}

// The scripts' statements tried before the copy fire none of the database's event triggers
// (on ddl_command_start, ddl_command_end, sql_drop; ALWAYS-enabled too): what one writes through
// another session (dblink) commits on its own, untouched by the trial's rollback. A copy into
// the core refused for another reason (a column too narrow) leaves the table the event triggers
// empty intact, nothing having fired; a copy out of the core ends 0, its opening having fired
// them as they were set up, and every firing belongs to a transaction that committed. A role
// that may not turn an event trigger off (neither its owner nor a superuser), an extension's
// among them, is refused before any script runs, with a line naming it. A script that makes an
// event trigger is refused by the trial that runs it, before anything is written, with a line
// naming the script. Another session turning one off too is waited for.
TEST_F(PostgresTargetOwnershipTest, TheDryRunFiresNoEventTrigger) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "30", "3"});
    const std::string database = MakeDatabase();
    const std::string server = "db_path=\"\" db_name=\"" + database + "\"><parameter name=\"host\">"
                               "127.0.0.1</parameter><parameter name=\"port\">" + Port() +
                               "</parameter>";
    const std::string core = server + "<parameter name=\"user\">" + User() + "</parameter>";
    const std::string limited = CreatePasswordRole("limited", "s3cret");
    const std::string limitedCore = server + "<parameter name=\"user\">" + limited +
                                    "</parameter><parameter name=\"password\">s3cret</parameter>";
    const auto config = [&](const std::string& name, const std::string& relational) {
        Dir.Write(name, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml><core protocol="
                        "\"postgresql\" role=\"default\" " + core + "</core><core protocol=\"rel-"
                        "postgres\" " + relational + MigrationTest::HostsCoreMapping("hosts.sql") +
                            "</dml>\n");
        return "config://" + Dir.File(name);
    };
    const std::string stores = config("both.config", core);
    const std::string limitedStores = config("limited.config", limitedCore);
    const auto table = [](const std::string& name) {
        return "CREATE TABLE IF NOT EXISTS hosts(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, "
               "_source_ text, id uuid, name " + name + ");\n";
    };
    Dir.Write("hosts.sql", table("text"));
    {
        const auto [code, out] = CopyInChild(source, stores);
        ASSERT_EQ(code, 0) << out;
    }
    // Each firing is noted with its transaction and empties aside.precious, both through
    // another session; as its owner, whichever role fires it.
    const std::string outside = "ext.dblink_exec('" + Libpq(database) + "', format('INSERT INTO "
                                "aside.fired VALUES (%L, %L); DELETE FROM aside.precious', "
                                "tg_event, pg_current_xact_id()))";
    ASSERT_EQ(Sql(database, "DROP TABLE hosts; CREATE SCHEMA ext; CREATE EXTENSION dblink SCHEMA "
                            "ext; CREATE SCHEMA aside; CREATE TABLE aside.precious(v int); CREATE "
                            "TABLE aside.fired(event text, xact xid8); GRANT CREATE ON SCHEMA "
                            "public TO " + limited + "; CREATE FUNCTION aside.outside() RETURNS "
                            "event_trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN PERFORM " +
                            outside +
                            "; END $$; CREATE EVENT TRIGGER outside_start ON ddl_command_start "
                            "EXECUTE FUNCTION aside.outside(); CREATE EVENT TRIGGER outside_end "
                            "ON ddl_command_end EXECUTE FUNCTION aside.outside(); CREATE EVENT "
                            "TRIGGER outside_drop ON sql_drop EXECUTE FUNCTION aside.outside(); "
                            "ALTER EVENT TRIGGER outside_drop ENABLE ALWAYS"),
              "");
    // The index is dropped at each run after the first, firing sql_drop.
    const std::string index = "DROP INDEX IF EXISTS hosts_name;\nCREATE INDEX hosts_name ON "
                              "hosts(name);\n";
    // The three event triggers, each given to the statement's end.
    const auto eachTrigger = [](const std::string& statement, const std::string& end) {
        std::string statements;
        for (const char* trigger : {"outside_start", "outside_end", "outside_drop"})
            statements += statement + trigger + end + "; ";
        return statements;
    };
    const std::string extensions = eachTrigger("ALTER EXTENSION dblink ADD EVENT TRIGGER ", "");
    const std::string noExtension = eachTrigger("ALTER EXTENSION dblink DROP EVENT TRIGGER ", "");
    const std::string disabled = eachTrigger("ALTER EVENT TRIGGER ", " DISABLE");
    const std::string enabled = "DROP EVENT TRIGGER IF EXISTS made; " +
                                eachTrigger("ALTER EVENT TRIGGER ", " ENABLE") +
                                "ALTER EVENT TRIGGER outside_drop ENABLE ALWAYS";
    // The database's event triggers all disabled, the script makes one (where it is missing).
    const std::string makes = "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_event_trigger WHERE "
                              "evtname = 'made') THEN CREATE EVENT TRIGGER made ON "
                              "ddl_command_start EXECUTE FUNCTION aside.outside(); END IF; END "
                              "$$;\n";
    const struct {
        const char* Name;
        std::string Column;  // the type of the script's name column
        bool Out;            // copied out of the core, else into it
        const std::string* Stores;
        std::string Line;  // a part of the refusing line; empty: the copy ends 0
        std::string Arranged = "";  // run on the database before the row
        std::string Undone = "";    // and after it
        std::string Script = "";    // the end of the core's script
    } cases[] = {
        {"a copy in refused for a narrow column", "varchar(10)", false, &stores,
         "Nothing was written."},
        {"a copy out", "text", true, &stores, ""},
        {"a role that may not turn the event triggers off", "text", false, &limitedStores,
         "'outside_drop'"},
        {"a role that may not turn an extension's event triggers off", "text", false,
         &limitedStores, "'outside_drop'", extensions, noExtension},
        {"a script that makes an event trigger", "text", false, &stores,
         "its script '" + Dir.File("hosts.sql") + "' makes or enables event triggers ('made' "
         "(on ddl_command_start))",
         disabled, enabled, makes},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        // Arranged first: its statements fire the event triggers too.
        ASSERT_EQ(Sql(database, row.Arranged + "DROP TABLE IF EXISTS hosts; DELETE FROM "
                                               "aside.fired; DELETE FROM aside.precious; INSERT "
                                               "INTO aside.precious VALUES (1), (2), (3)"),
                  "");
        Close(database);
        Dir.Write("hosts.sql", table(row.Column) + index + row.Script);
        const auto [code, out] = row.Out ? CopyInChild(*row.Stores, Sqlite("out.db3"))
                                         : CopyInChild(source, *row.Stores);
        // No firing in a transaction that was rolled back.
        EXPECT_EQ(Sql(database, "SELECT count(*) FROM aside.fired WHERE pg_xact_status(xact) <> "
                                "'committed'"),
                  "0\n");
        if (row.Line.empty()) {
            EXPECT_EQ(code, 0) << out;
            EXPECT_NE(Sql(database, "SELECT count(*) FROM aside.fired"), "0\n");
        } else {
            EXPECT_EQ(code, 2) << out;
            EXPECT_NE(out.find(row.Line), std::string::npos) << out;
            EXPECT_EQ(Sql(database, "SELECT count(*) FROM aside.fired"), "0\n");
            EXPECT_EQ(Sql(database, "SELECT count(*) FROM aside.precious"), "3\n");
        }
        if (!row.Undone.empty()) {
            EXPECT_EQ(Sql(database, row.Undone), "");
        }
        ::unlink(Dir.File("out.db3").c_str());
    }
    // Another session turning one of them off too, its transaction open: the copy out's dry
    // run waits for it to end, saying at once which session it waits for, and goes on after.
    ASSERT_EQ(Sql(database, "DROP TABLE IF EXISTS hosts; DELETE FROM aside.fired"), "");
    Close(database);
    Dir.Write("hosts.sql", table("text") + index);
    PGconn* other =
        PQconnectdb((Libpq(database) + " application_name=trigger_switcher").c_str());
    PGresult* begun = PQexec(other, "BEGIN; ALTER EVENT TRIGGER outside_end DISABLE");
    ASSERT_EQ(PQresultStatus(begun), PGRES_COMMAND_OK) << PQerrorMessage(other);
    PQclear(begun);
    const std::string told = "waits for a lock held by process " +
                             std::to_string(PQbackendPID(other)) +
                             " (application 'trigger_switcher'";
    const pid_t copy = StartCopy(stores, Sqlite("out.db3"));
    int status = 0;
    bool ended = false;
    while (!ended &&
           TestSupport::TempDir::Read(Dir.File("console.out")).find(told) == std::string::npos) {
        ended = ::waitpid(copy, &status, WNOHANG) == copy;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    PQclear(PQexec(other, "ROLLBACK"));
    PQfinish(other);
    ASSERT_FALSE(ended) << TestSupport::TempDir::Read(Dir.File("console.out"));
    const auto [code, out] = EndCopy(copy);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(Sql(database, "SELECT count(*) FROM aside.fired WHERE pg_xact_status(xact) <> "
                            "'committed'"),
              "0\n");
}

}  // namespace

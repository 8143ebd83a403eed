// The copy action of the built executable: a sample copied between SQLite files and into
// PostgreSQL, reruns, refusals and failures, checked with dml-testkit, sqlite3 and psql.
#include "db/postgresql/connection.h"
#include "migration/tool/startup.h"
#include "db/postgresql/stable_connection.h"
#include "migration/copy/copy_tool_runner.h"
#include "migration/migration_test_util.h"
#include "support/child_process.h"
#include "support/postgres.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>


namespace {

using MigrationTest::CopyToolRunner;
using MigrationTest::SameDump;
using MigrationTest::ToolRun;

// The subjects of the PostgreSQL tuple store whose "Is" is "Test::Thing".
const std::string PostgresThingCountSql =
    "SELECT count(DISTINCT t.subject) FROM NormTuple t JOIN Predicate p ON p.id = t.predicate "
    "WHERE p.value = '^Is' AND t.value = 'Test::Thing'";

class CopyActionTest : public ::testing::Test, protected CopyToolRunner {};

TEST_F(CopyActionTest, SqliteToSqliteCopiesEverythingAndRerunsWithoutChange) {
    const std::string source = Sqlite("src.db3");
    const std::string target = Sqlite("dst.db3");
    // More than one group of objects (a group holds up to 1,000).
    Kit({"generate", source, "1100", "1"});

    const ToolRun first = Copy({source, target});
    EXPECT_TRUE(first.Child.Exited);
    EXPECT_EQ(first.Child.ExitCode, 0);
    EXPECT_EQ(first.Child.Err, "");
    std::string count = Kit({"count", source});
    count.pop_back();
    EXPECT_EQ(NormaliseCopyOutput(first.Child.Out),
              ExpectedCopyOutput(count, source, target, true));
    EXPECT_NE(first.Log.find("(Count: '" + count + "')"), std::string::npos);
    EXPECT_NE(first.Log.find("Elapsed '"), std::string::npos);
    EXPECT_EQ(first.Log.find("[---"), std::string::npos) << "no bars in the log";

    const std::string dump = Kit({"dump", source});
    EXPECT_TRUE(SameDump(Kit({"dump", target}), dump));
    EXPECT_EQ(
        TestSupport::RunCommand("sqlite3 '" + Dir.File("dst.db3") + "' 'PRAGMA integrity_check'"),
        "ok\n");

    const std::string stamped = Kit({"dump", target, "--with-stamps"});
    const ToolRun again = Copy({source, target});
    EXPECT_EQ(again.Child.ExitCode, 0);
    EXPECT_EQ(again.Child.Err, "");
    EXPECT_TRUE(SameDump(Kit({"dump", target, "--with-stamps"}), stamped));
}

// A new SQLite target takes the copy's rows before its value indexes, which its closing builds:
// it ends with exactly the schema of a store made the ordinary way, and consistent indexes.
TEST_F(CopyActionTest, ANewSqliteTargetEndsWithTheSchemaOfAnOrdinaryStore) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "200", "13"});
    Kit({"count", Sqlite("ordinary.db3")});
    EXPECT_EQ(Copy({source, Sqlite("dst.db3")}).Child.ExitCode, 0);
    auto schema = [&](const std::string& name) {
        return TestSupport::RunCommand("sqlite3 '" + Dir.File(name) +
                                       "' 'SELECT type, name, tbl_name, sql FROM sqlite_master "
                                       "ORDER BY name'");
    };
    EXPECT_NE(schema("ordinary.db3").find("NumericTupleOPS"), std::string::npos);
    EXPECT_EQ(schema("dst.db3"), schema("ordinary.db3"));
    EXPECT_EQ(
        TestSupport::RunCommand("sqlite3 '" + Dir.File("dst.db3") + "' 'PRAGMA integrity_check'"),
        "ok\n");
    EXPECT_TRUE(SameDump(Kit({"dump", Sqlite("dst.db3")}), Kit({"dump", source})));
}

TEST_F(CopyActionTest, RefusalsCreateNothing) {
    const std::string target = Sqlite("d.db3");
    {
        const ToolRun run = Copy({"127.0.0.1", "u", "p", "KRV", target});
        EXPECT_EQ(run.Child.ExitCode, 2);
        const std::string out = MigrationTest::Normalise(run.Child.Out);
        EXPECT_NE(out.find("[T] INFO: Trying to connect to KRV.\n"), std::string::npos);
        // The registry root's port, where nothing listens.
        EXPECT_NE(out.find("[T] ERROR: Failed to connect to KRV at 127.0.0.1:" +
                           std::to_string(NothingListening.Port()) +
                           ". Reason: The connection failed: Connection refused.\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find(": Starting"), std::string::npos);
    }
    for (const std::string& missing :
         {Sqlite("missing.db3"), "sqlite-v1://" + Dir.File("missing1.db3"),
          "large-sqlite-v2://" + Dir.File("missing2.db3"), Dir.File("missing3.db3")}) {
        SCOPED_TRACE(missing);
        const ToolRun run = Copy({missing, target});
        EXPECT_EQ(run.Child.ExitCode, 2);
        EXPECT_EQ(run.Child.Err, "");
        EXPECT_NE(MigrationTest::Normalise(run.Child.Out).find("[T] ERROR: Source database '"),
                  std::string::npos);
        EXPECT_NE(run.Child.Out.find("' does not exist.\n"), std::string::npos);
        EXPECT_EQ(run.Child.Out.find(": Starting"), std::string::npos);
    }
    EXPECT_EQ(MigrationTest::ListDirectory(Dir.Path()), std::vector<std::string>{"logs"});
}

TEST_F(CopyActionTest, BadInputFailsClearly) {
    const std::string target = Sqlite("t.db3");
    // An unknown protocol, a bare path that is no SQLite file and a store whose file is damaged
    // (a page of the table its opening reads) are refused, untouched.
    Dir.Write("notes.txt", "not a database\n");
    Kit({"generate", Sqlite("damaged.db3"), "10", "3"});
    ASSERT_TRUE(MigrationTest::DamageRootPage(Dir.File("damaged.db3"), "Predicate"));
    const std::string damaged = TestSupport::TempDir::Read(Dir.File("damaged.db3"));
    const struct {
        std::string Source;
        std::string Line;
    } cases[] = {
        {"nosuch://x", "[T] ERROR: Protocol 'nosuch' is not supported: no store can be opened for it.\n"},
        {Dir.File("notes.txt"),
         "[T] ERROR: Database '" + Dir.File("notes.txt") + "' is not an SQLite database.\n"},
        {Sqlite("damaged.db3"), "[T] ERROR: Database '" + Dir.File("damaged.db3") +
                                    "' cannot be read: database disk image is malformed.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Source);
        const ToolRun run = Copy({c.Source, target});
        EXPECT_TRUE(run.Child.Exited);
        EXPECT_EQ(run.Child.ExitCode, 2);
        EXPECT_EQ(run.Child.Err, "");
        EXPECT_NE(MigrationTest::Normalise(run.Child.Out).find(c.Line), std::string::npos)
            << run.Child.Out;
    }
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("notes.txt")), "not a database\n");
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("damaged.db3")), damaged);
    EXPECT_NE(::access(Dir.File("t.db3").c_str(), F_OK), 0) << "the target is not created";
}

class CopyPostgresTest : public TestSupport::PostgresTest, protected CopyToolRunner {};

// The objects of a read are written as one transaction: one object the target refuses (a
// trigger added once the checks have passed, which would have refused a target that carried it
// before) rolls the group back, and the group is written again one object at a time, so that every other object
// arrives and only the refused one is named; without the trigger a rerun completes the copy.
// So too where the database or the role ends a session on its first failed statement
// (exit_on_error): the tool's sessions set it off for themselves.
TEST_F(CopyPostgresTest, ARefusedObjectCostsOnlyItselfNotItsGroup) {
    const std::string libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    const std::string role = libpq.substr(user, libpq.find(' ', user) - user);
    const std::string target =
        "postgresql://" + Database() + "#host=127.0.0.1#port=" + Port() + "#user=" + role;
    const std::string empty = Sqlite("empty.db3");
    Kit({"generate", empty, "0", "1"});
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "40", "7"});
    const struct {
        const char* Name;
        std::string Setting;  // what the database's new sessions are given
    } rows[] = {
        {"as the server starts sessions", ""},
        {"exit_on_error of the database",
         "ALTER DATABASE \"" + Database() + "\" SET exit_on_error = on"},
        {"exit_on_error of the role",
         "ALTER ROLE \"" + role + "\" IN DATABASE \"" + Database() + "\" SET exit_on_error = on"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Psql("DROP SCHEMA public CASCADE; CREATE SCHEMA public; ALTER DATABASE \"" + Database() +
             "\" RESET ALL; ALTER ROLE \"" + role + "\" IN DATABASE \"" + Database() +
             "\" RESET ALL;");
        ASSERT_EQ(Copy({empty, target}).Child.ExitCode, 0);
        if (!row.Setting.empty())
            Psql(row.Setting);

        // A target with a trigger is not the tool's own: the trigger comes once the checks have
        // passed, before the copy's first write.
        const std::string trigger =
            "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "IF NEW.value = 'Thing-12' THEN RAISE EXCEPTION 'refused by the test'; END IF; "
            "RETURN NEW; END $$; CREATE TRIGGER refuse BEFORE INSERT ON NormTuple FOR EACH ROW "
            "EXECUTE FUNCTION refuse()";
        for (const std::string& name : MigrationTest::ListDirectory(Dir.File("logs")))
            unlink(Dir.File("logs/" + name).c_str());
        const std::string console = Dir.File("console.out");
        const pid_t pid = MigrationTest::StartCopyInProcess(
            Dir.File("logs"), source, target, {1, 0, 0},
            [&] {
                for (const auto& [name, value] : ToolEnvironment())
                    if (value)
                        ::setenv(name.c_str(), value->c_str(), 1);
                CMSDB::PostgreSQL::Detail::SetWriteSeam(
                    [&](CMSDB::PostgreSQL::Detail::WriteMoment moment, uint64_t count) {
                        if (moment == CMSDB::PostgreSQL::Detail::WriteMoment::Send && count == 1)
                            Psql(trigger);
                        return false;
                    });
            },
            {}, console);
        ToolRun refused;
        refused.Child.Exited = true;
        refused.Child.ExitCode = MigrationTest::WaitOrKill(pid, std::chrono::seconds(120));
        refused.Child.Out = Dir.Read(console);
        if (const auto logs = MigrationTest::ListDirectory(Dir.File("logs")); logs.size() == 1)
            refused.Log = Dir.Read(Dir.File("logs/" + logs[0]));
        EXPECT_EQ(refused.Child.ExitCode, 3) << refused.Child.Out;
        const std::string out = MigrationTest::Normalise(refused.Child.Out);
        EXPECT_NE(refused.Log.find("The target refused a group of "), std::string::npos);
        // One line names the refused object and gives the trigger's reason; its text is in the
        // verbose log.
        const size_t named = out.find("ERROR: Failed to migrate the object of ");
        ASSERT_NE(named, std::string::npos) << out;
        const size_t lineEnd = out.find('\n', named);
        EXPECT_NE(out.substr(named, lineEnd - named).find("refused by the test"), std::string::npos)
            << out;
        EXPECT_EQ(out.find("Failed to migrate ", lineEnd), std::string::npos)
            << "only the refused object is named";
        const size_t logged = refused.Log.find("Failed to migrate the object of ");
        ASSERT_NE(logged, std::string::npos) << refused.Log;
        EXPECT_NE(refused.Log.find("Thing-12", logged), std::string::npos);
        const int sourceCount = std::stoi(Kit({"count", source}));
        EXPECT_EQ(std::stoi(Kit({"count", target})), sourceCount - 1);

        Psql("DROP TRIGGER refuse ON NormTuple; DROP FUNCTION refuse()");
        EXPECT_EQ(Copy({source, target}).Child.ExitCode, 0);
        EXPECT_TRUE(SameDump(Kit({"dump", target}), Kit({"dump", source})));
    }
    Psql("ALTER DATABASE \"" + Database() + "\" RESET ALL; ALTER ROLE \"" + role +
         "\" IN DATABASE \"" + Database() + "\" RESET ALL;");
}

TEST_F(CopyPostgresTest, SqliteIntoPostgresAndBack) {
    const std::string password = "s3cr#t pw";
    const std::string role = CreatePasswordRole("mw_copy", password);
    Psql("ALTER ROLE " + role + " SUPERUSER");
    const std::string server = "#host=127.0.0.1#port=" + Port() + "#user=" + role;
    const std::string shown = "postgresql://" + Database() + server;
    const std::string target = shown + "#password={" + password + "}";
    const std::string source = Sqlite("src.db3");
    // More than one group of objects (a group holds up to 1,000).
    Kit({"generate", source, "1100", "1"});
    const std::string things = Kit({"count", source, "Test::Thing"});
    ASSERT_EQ(things, "275\n");

    const ToolRun first = Copy({source, target});
    EXPECT_EQ(first.Child.ExitCode, 0);
    EXPECT_EQ(first.Child.Err, "");
    std::string count = Kit({"count", source});
    count.pop_back();
    EXPECT_EQ(NormaliseCopyOutput(first.Child.Out),
              ExpectedCopyOutput(count, source, shown, false));
    EXPECT_EQ(Psql(PostgresThingCountSql), things);
    EXPECT_EQ(Psql("SELECT value FROM Info WHERE key = 'version'"), "20000\n");

    // Back into SQLite: the same objects.
    const ToolRun back = Copy({target, Sqlite("back.db3")});
    EXPECT_EQ(back.Child.ExitCode, 0) << back.Child.Out;
    EXPECT_TRUE(SameDump(Kit({"dump", Sqlite("back.db3")}), Kit({"dump", source})));

    // The same database as the one core of a "config" file: a rerun adds nothing.
    Dir.Write("cores.config",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml><core protocol=\"postgresql\" "
              "db_path=\"\" db_name=\"" +
                  Database() +
                  "\"><parameter name=\"host\">127.0.0.1"
                  "</parameter><parameter name=\"port\">" +
                  Port() +
                  "</parameter><parameter "
                  "name=\"user\">" +
                  role + "</parameter><parameter name=\"password\">" + password +
                  "</parameter></core></dml>\n");
    const ToolRun config = Copy({source, "config://" + Dir.File("cores.config")});
    EXPECT_EQ(config.Child.ExitCode, 0) << config.Child.Out;
    EXPECT_EQ(Psql(PostgresThingCountSql), things);

    // A wrong password: the run is refused with the server's reason in one ERROR line (and the
    // whole chain in the verbose log). The run goes through the tool's start-up in a child
    // process with one connection attempt.
    ToolRun refused;
    refused.Child = TestSupport::RunInChild(
        [&] {
            CMSDB::PostgreSQL::Detail::SetOpenSettings({1, 0, 0});
            std::vector<std::string> arguments = {"./merrowick", "copy", source,
                                                  shown + "#password={wrong}"};
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            return Dml::Migration::RunTool(int(argv.size()), argv.data(),
                                           Dml::Migration::MakeStartupServices(COMMON_LINE_TAG));
        },
        {{"CORVANE_UPGRADE_LOG", Dir.File("logs")}, {"TZ", "UTC"}, {"LANG", "C.UTF-8"}});
    for (const std::string& name : MigrationTest::ListDirectory(Dir.File("logs")))
        refused.Log += Dir.Read(Dir.File("logs/" + name));
    EXPECT_EQ(refused.Child.ExitCode, 2);
    EXPECT_EQ(refused.Child.Err, "");
    EXPECT_NE(refused.Child.Out.find("ERROR: PostgreSQL server 127.0.0.1:" + Port() +
                                     " refused database '" + Database() + "' to user '" + role +
                                     "': password authentication failed for user \"" + role +
                                     "\".\n"),
              std::string::npos)
        << refused.Child.Out;
    EXPECT_NE(refused.Log.find("Can not open PostgreSQL connection 1 times"), std::string::npos)
        << refused.Log;

    for (const ToolRun* run : std::vector<const ToolRun*>{&first, &back, &config, &refused}) {
        EXPECT_EQ(run->Child.Out.find(password), std::string::npos);
        EXPECT_EQ(run->Child.Err.find(password), std::string::npos);
        EXPECT_EQ(run->Log.find(password), std::string::npos);
    }
}

}  // namespace

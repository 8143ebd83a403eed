// Copies through "config://" files whose cores cannot carry every object as it is: a core's
// database that holds classes the core does not serve, and a relational core whose table maps
// only some properties of its class. Each road is run on the built tool; what it cannot carry
// is named on a WARNING line and the run ends with status 3, and the files that must not change
// keep their bytes.
#include "file/file_utils.h"
#include "migration/copy/copy_action.h"
#include "migration/copy/copy_tool_runner.h"
#include "migration/import/recording_tracer.h"
#include "migration/tool/run_outcome.h"
#include "support/child_process.h"
#include "support/postgres.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using MigrationTest::CopyToolRunner;
using MigrationTest::SameDump;
using MigrationTest::ToolRun;

// The texts of the WARNING lines of a run's standard output, in order.
std::vector<std::string> WarningLines(const std::string& out) {
    std::vector<std::string> lines;
    const std::string text = MigrationTest::Normalise(out);
    const std::string mark = "[T] WARNING: ";
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.rfind(mark, 0) == 0)
            lines.push_back(line.substr(mark.size()));
        start = end + 1;
    }
    return lines;
}

// The property paths of a generated object that a table mapping ".ID" and ".Name" leaves out.
const char* const UnmappedPaths =
    ".Bias (2), .Created (2), .Delta (2), .Description (2), .Enabled (2), .LastError (2), "
    ".Offset (2), .Owner (2), .Parent (2), .Payload (2), .Port (2), .Priority (2), .Ratio (2), "
    ".Reserved (2), .Retries (2), .Settings.Limits.High (2), .Settings.Limits.Low (2), "
    ".Settings.Mode (2), .Settings.Path (2), .Size (2), .Tags (2)";

// What a file the tool reads whole (a script, a configuration file) can be instead of a regular
// file of at most 64 MiB: a FIFO no one writes, a symbolic link to an endless device, a
// directory and a larger file. Each is refused at once with the words the tool names it by.
struct NoFile {
    const char* Kind;
    const char* Words;  // after "cannot be read: " / "cannot be used: "
};
const NoFile NoFiles[] = {
    {"fifo", "not a regular file but a FIFO"},
    {"zero", "not a regular file but a device"},
    {"directory", "not a regular file but a directory"},
    {"large", "larger than 64 MiB (67108865 bytes)"},
};

// Puts the kind of NoFile at the path, whatever was there.
void MakeNoFile(const std::string& path, const std::string& kind) {
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    if (kind == "fifo")
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    else if (kind == "zero")
        ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path;
    else if (kind == "large")  // sparse: it takes no room
        ASSERT_EQ(::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0600)) == 0 &&
                      ::truncate(path.c_str(), (64 << 20) + 1) == 0,
                  true)
            << path;
    else
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
}

class ConfigRoadsTest : public ::testing::Test, protected CopyToolRunner {
protected:
    // A relational core on "cms.db" serving "Test::Host" from the table "hosts" (".ID" and
    // ".Name" mapped, an index on "_oid_"), next to a default SQLite core on "t.db3".
    std::string WriteRelationalConfig(const std::string& name, bool script, bool blob) {
        Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ TEXT, _raw_data_ BLOB, "
                               "_stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT);\n"
                               "CREATE UNIQUE INDEX IF NOT EXISTS hosts_oid ON hosts(_oid_);\n");
        Dir.Write(name,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
                  "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
                  "  <core db_name=\"cms.db\" protocol=\"rel-sqlite\">\n" +
                      std::string(script ? "    <parameter name=\"path_to_script\">hosts.sql"
                                           "</parameter>\n"
                                         : "") +
                      "    <schema table_name=\"hosts\">\n"
                      "      <por is=\"Test::Host\" primary_key=\".ID\"/>\n"
                      "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n"
                      "      <column path=\".Name\" type=\"String\" name=\"name\"/>\n"
                      "    </schema>\n" +
                      std::string(blob ? "    <blob_pattern table_name=\"hosts\"><property "
                                         "name=\".Name\" value=\"\" condition=\"not_equal\"/>"
                                         "</blob_pattern>\n"
                                       : "") +
                      "    <class_id object_id_path=\".ID\">Test::Host</class_id>\n"
                      "  </core>\n</dml>\n");
        return "config://" + Dir.File(name);
    }

    // A checksum of each file's bytes, "<absent>" for a missing one.
    std::map<std::string, std::string> Snapshot(const std::vector<std::string>& names) {
        std::map<std::string, std::string> sums;
        for (const std::string& name : names)
            sums[name] = ::access(Dir.File(name).c_str(), F_OK) == 0
                             ? std::to_string(std::hash<std::string>()(
                                   TestSupport::TempDir::Read(Dir.File(name))))
                             : std::string("<absent>");
        return sums;
    }
};

// Each road: how the files are made (answering the copy's arguments), the copy's status, the
// WARNING lines it must print (in any order), the ERROR text it must print, the files whose bytes
// a rerun must leave as they were, and what the target must hold afterwards.
TEST_F(ConfigRoadsTest, EveryObjectIsCarriedOrNamed) {
    struct Road {
        std::string Name;
        std::function<std::vector<std::string>()> Prepare;  // the copy's arguments
        int Status;
        std::set<std::string> Warnings;
        std::string Error;
        std::vector<std::string> Unchanged;    // files whose bytes stay as they were
        std::vector<std::string> SameObjects;  // sources whose objects a rerun leaves alone
        std::function<void()> Check;
    };
    const std::string d = Dir.Path();
    const auto leftover = [&](const std::string& cls) {
        return "Database 'sqlite-v2://" + d + "/b.db3' holds 10 objects of class '" + cls +
               "', which its configuration does not give to it (no 'class_id' of its core "
               "names the class): they were not copied.";
    };
    // The first core is the default one, by its role or (without) as the first core.
    const auto cores = [&](const std::string& served, const std::string& role = "default") {
        std::string classes;
        for (const char* cls : {"Test::Thing", "Test::Host", "Test::Job", "Test::Volume"})
            if (served.find(cls) != std::string::npos)
                classes += "<class_id object_id_path=\".ID\">" + std::string(cls) + "</class_id>";
        Dir.Write("src.config", "<dml><core db_name=\"a.db3\" protocol=\"sqlite-v2\"" +
                                    (role.empty() ? std::string() : " role=\"" + role + "\"") +
                                    "/><core db_name=\"b.db3\" protocol=\"sqlite-v2\">" +
                                    classes + "</core></dml>\n");
        Kit({"generate", Sqlite("a.db3"), "8", "1"});
        Kit({"generate", Sqlite("b.db3"), "40", "2"});
        return std::vector<std::string>{"config://" + Dir.File("src.config"), Sqlite("t.db3")};
    };
    // A configuration copied into once, then one of its files damaged (the root page of a
    // table its opening reads); the arguments of a copy into it (or out of it).
    const auto damaged = [&](const std::string& file, const std::string& table, bool into) {
        Kit({"generate", Sqlite("src.db3"), "40", "3"});
        const std::string config = WriteRelationalConfig("rel.config", true, true);
        EXPECT_EQ(Copy({Sqlite("src.db3"), config}).Child.ExitCode, 0);
        EXPECT_TRUE(MigrationTest::DamageRootPage(Dir.File(file), table));
        return into ? std::vector<std::string>{Sqlite("src.db3"), config}
                    : std::vector<std::string>{config, Sqlite("back.db3")};
    };
    const auto malformed = [&](const std::string& file) {
        return "[T] ERROR: Database '" + d + "/" + file +
               "' cannot be read: database disk image is malformed.\n";
    };
    const auto nothingCopiedOut = [&] { EXPECT_NE(::access(Dir.File("back.db3").c_str(), F_OK), 0); };
    const std::vector<Road> roads = {
        {"a relational core's damaged file, copied into",
         [&] { return damaged("cms.db", "hosts", true); }, 2, {}, malformed("cms.db"),
         {"cms.db", "t.db3"}, {"src.db3"}, [] {}},
        {"a relational core's damaged file, copied out of",
         [&] { return damaged("cms.db", "hosts", false); }, 2, {}, malformed("cms.db"),
         {"cms.db", "t.db3"}, {}, nothingCopiedOut},
        {"the default core's damaged file, copied into",
         [&] { return damaged("t.db3", "Predicate", true); }, 2, {}, malformed("t.db3"),
         {"cms.db", "t.db3"}, {"src.db3"}, [] {}},
        {"the default core's damaged file, copied out of",
         [&] { return damaged("t.db3", "Predicate", false); }, 2, {}, malformed("t.db3"),
         {"cms.db", "t.db3"}, {}, nothingCopiedOut},
        {"a core file with classes its core does not serve",
         [&] { return cores("Test::Job"); },
         3,
         {leftover("Test::Thing"), leftover("Test::Host"), leftover("Test::Volume")},
         "",
         {"src.config"},
         {"a.db3", "b.db3"},
         [&] {
             // The default core's objects and the served class reach the target.
             EXPECT_EQ(Kit({"count", Sqlite("t.db3"), "Test::Job"}), "12\n");
             EXPECT_EQ(Kit({"count", Sqlite("t.db3"), "Test::Thing"}), "2\n");
         }},
        {"a core file whose classes its core serves",
         [&] { return cores("Test::Thing Test::Host Test::Job Test::Volume"); },
         0,
         {},
         "",
         {"src.config"},
         {"a.db3", "b.db3"},
         [&] { EXPECT_EQ(Kit({"count", Sqlite("t.db3"), "Test::Thing"}), "12\n"); }},
        {"a core file whose classes its core serves, beside a first core without a role",
         [&] { return cores("Test::Thing Test::Host Test::Job Test::Volume", ""); },
         0,
         {},
         "",
         {"src.config"},
         {"a.db3", "b.db3"},
         [&] {
             // The first core is the default one: its objects are copied too.
             EXPECT_EQ(Kit({"count", Sqlite("t.db3"), "Test::Thing"}), "12\n");
             EXPECT_EQ(Kit({"count", Sqlite("t.db3"), "Test::Job"}), "12\n");
         }},
        {"a core file with classes its core does not serve, beside a first core without a role",
         [&] { return cores("Test::Job", ""); },
         3,
         {leftover("Test::Thing"), leftover("Test::Host"), leftover("Test::Volume")},
         "",
         {"src.config"},
         {"a.db3", "b.db3"},
         [&] {
             EXPECT_EQ(Kit({"count", Sqlite("t.db3"), "Test::Job"}), "12\n");
             EXPECT_EQ(Kit({"count", Sqlite("t.db3"), "Test::Thing"}), "2\n");
         }},
        {"a relational core that maps two properties",
         [&] {
             Kit({"generate", Sqlite("src.db3"), "8", "3"});
             return std::vector<std::string>{Sqlite("src.db3"),
                                             WriteRelationalConfig("rel.config", true, false)};
         },
         3,
         {"Database 'rel-sqlite://" + d +
          "/cms.db' has no column of their kind for these properties of 2 "
          "objects of class 'Test::Host', which were written without them: " +
          std::string(UnmappedPaths) + "."},
         "",
         {"rel.config", "hosts.sql"},
         {"src.db3"},
         [&] {
             // The hosts went to the relational core, the rest to the default one.
             EXPECT_EQ(Kit({"count", Sqlite("t.db3"), "Test::Host"}), "0\n");
             EXPECT_EQ(Kit({"count", Sqlite("t.db3"), "Test::Thing"}), "2\n");
         }},
        {"a relational core whose blob pattern keeps whole objects",
         [&] {
             Kit({"generate", Sqlite("src.db3"), "8", "3"});
             return std::vector<std::string>{Sqlite("src.db3"),
                                             WriteRelationalConfig("rel.config", true, true)};
         },
         0,
         {},
         "",
         {"rel.config", "hosts.sql"},
         {"src.db3"},
         [&] {
             // Read back, the objects are the source's, every property included.
             const ToolRun back = Copy({"config://" + Dir.File("rel.config"), Sqlite("back.db3")});
             EXPECT_EQ(back.Child.ExitCode, 0) << back.Child.Out;
             EXPECT_EQ(WarningLines(back.Child.Out), std::vector<std::string>{});
             EXPECT_TRUE(
                 SameDump(Kit({"dump", Sqlite("back.db3")}), Kit({"dump", Sqlite("src.db3")})));
         }},
        {"a relational core without its script parameter",
         [&] {
             Kit({"generate", Sqlite("src.db3"), "8", "3"});
             return std::vector<std::string>{Sqlite("src.db3"),
                                             WriteRelationalConfig("rel.config", false, false)};
         },
         2,
         {},
         "[T] ERROR: Configuration '" + d + "/rel.config', core 2 ('" + d +
             "/cms.db'): Relational core '" + d +
             "/cms.db' has no parameter 'path_to_script' (the SQL script, next to its database "
             "file, that prepares its tables).\n",
         {"src.db3", "rel.config"},
         {},
         [&] {
             EXPECT_NE(::access(Dir.File("t.db3").c_str(), F_OK), 0);
             EXPECT_NE(::access(Dir.File("cms.db").c_str(), F_OK), 0);
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.Name);
        for (const std::string& name : MigrationTest::ListDirectory(Dir.Path()))
            if (name != "logs")
                unlink(Dir.File(name).c_str());
        const std::vector<std::string> arguments = road.Prepare();
        // Opening a source gives it its counter object when it has none: its objects are
        // taken after a first run, and a rerun names the same again and changes none of them.
        const std::map<std::string, std::string> bytes = Snapshot(road.Unchanged);
        std::map<std::string, std::string> objects;
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "first run" : "rerun");
            const ToolRun run = Copy(arguments);
            EXPECT_TRUE(run.Child.Exited);
            EXPECT_EQ(run.Child.ExitCode, road.Status) << run.Child.Out;
            EXPECT_EQ(run.Child.Err, "");
            const std::vector<std::string> warnings = WarningLines(run.Child.Out);
            EXPECT_EQ(std::set<std::string>(warnings.begin(), warnings.end()), road.Warnings)
                << run.Child.Out;
            EXPECT_EQ(warnings.size(), road.Warnings.size()) << "each is named once";
            for (const std::string& warning : road.Warnings)
                EXPECT_NE(run.Log.find("WARNING: " + warning), std::string::npos) << run.Log;
            if (!road.Error.empty()) {
                EXPECT_NE(MigrationTest::Normalise(run.Child.Out).find(road.Error),
                          std::string::npos)
                    << run.Child.Out;
            }
            EXPECT_EQ(run.Child.Out.find("in use"), std::string::npos) << run.Child.Out;
            EXPECT_EQ(Snapshot(road.Unchanged), bytes);
            for (const std::string& name : road.SameObjects) {
                const std::string dump = Kit({"dump", Sqlite(name)});
                if (pass == 0)
                    objects[name] = dump;
                else
                    EXPECT_TRUE(SameDump(dump, objects[name])) << name;
            }
        }
        road.Check();
    }
}

// The copy with the arguments after "copy", run in this program in a child of its own (opening
// stores reads the working directory once for the whole process), where every opening of a
// file to be read whole is counted: its exit status, and each file opened with its count, as
// "<path> <count>" in the order of the paths.
struct CountedRun {
    int Status = -1;
    std::vector<std::string> Opened;
    std::string Out;
};
CountedRun RunCountingOpens(const std::vector<std::string>& copyArguments,
                            const TestSupport::EnvChanges& env) {
    const TestSupport::ChildResult child = TestSupport::RunInChild(
        [&] {
            std::map<std::string, int> opens;
            FileUtils::Detail::SetUserFileOpenSeam(
                [&opens](const std::string& path) { ++opens[path]; });
            std::vector<std::string> arguments = {"merrowick", "copy"};
            arguments.insert(arguments.end(), copyArguments.begin(), copyArguments.end());
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            Dml::Migration::RunOutcome outcome;
            const std::shared_ptr<Dml::Migration::LiveServiceAccess> services;
            Dml::Migration::ActionContext context{outcome, services};
            const auto tracer = std::make_shared<UpgradeTest::RecordingTracer>();
            Dml::Migration::RunCopyAction(int(argv.size()), argv.data(), tracer, context);
            FileUtils::Detail::SetUserFileOpenSeam({});
            for (const std::string& line : tracer->Lines)
                std::printf("%s\n", line.c_str());
            for (const auto& [path, count] : opens)
                std::printf("opened %s %d\n", path.c_str(), count);
            std::fflush(stdout);
            return outcome.GetExitStatus();
        },
        env);
    CountedRun run;
    run.Out = child.Out + child.Err;
    if (!child.Exited)
        return run;
    run.Status = child.ExitCode;
    std::istringstream lines(child.Out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("opened ", 0) == 0)
            run.Opened.push_back(line.substr(7));
    return run;
}

// A run reads each file of the user's once, however many of its steps read it: the
// configuration (the checks before the copy and the store's opening each read it) and a
// relational core's script (its trial before the copy and its opening run it).
TEST_F(ConfigRoadsTest, ARunOpensItsConfigurationAndScriptsOnce) {
    Kit({"generate", Sqlite("src.db3"), "8", "3"});
    const std::string config = WriteRelationalConfig("rel.config", true, true);
    struct Case {
        const char* Name;
        std::vector<std::string> Arguments;
    };
    const Case cases[] = {
        {"into the configuration", {Sqlite("src.db3"), config}},
        {"out of the configuration", {config, Sqlite("back.db3")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const CountedRun run = RunCountingOpens(c.Arguments, ToolEnvironment());
        EXPECT_EQ(run.Status, 0) << run.Out;
        EXPECT_EQ(run.Opened, (std::vector<std::string>{Dir.File("hosts.sql") + " 1",
                                                        Dir.File("rel.config") + " 1"}))
            << run.Out;
    }
}

// The values of one property in a dump, in the dump's order of objects.
std::vector<std::string> PropertyLines(const std::string& dump, const std::string& property) {
    std::vector<std::string> lines;
    std::istringstream stream(dump);
    for (std::string line; std::getline(stream, line);)
        if (line.find(property) != std::string::npos)
            lines.push_back(line);
    return lines;
}

// A configuration with a default SQLite core on "t.db3" and a relational core (its protocol,
// database and server parameters given) serving "Test::Host" from the table "hosts", whose
// ".ID", ".Name" and ".Enabled" columns are mapped; "hosts.sql" is its script.
std::string HostsConfiguration(const std::string& core, const std::string& parameters) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
           "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
           "  <core " + core + ">\n" + parameters +
           "    <parameter name=\"path_to_script\">hosts.sql</parameter>\n"
           "    <schema table_name=\"hosts\">\n"
           "      <por is=\"Test::Host\" primary_key=\".ID\"/>\n"
           "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n"
           "      <column path=\".Name\" type=\"String\" name=\"name\"/>\n"
           "      <column path=\".Enabled\" type=\"Bool\" name=\"enabled\"/>\n"
           "    </schema>\n"
           "    <class_id object_id_path=\".ID\">Test::Host</class_id>\n"
           "  </core>\n</dml>\n";
}

// A run's output with the time prefixes taken away.
bool HasLine(const ToolRun& run, const std::string& line) {
    return MigrationTest::Normalise(run.Child.Out).find(line) != std::string::npos;
}

class ConfigRoadsPostgresTest : public TestSupport::PostgresTest,
                                protected CopyToolRunner {};

// Two tuple-store cores of one configuration in one database, by the server's identity (one
// string twice, or two spellings of the server): the configuration check refuses the second
// core, naming the file and both cores, with status 2 before anything is written, as target and
// as source. A tuple core and a relational core share a database (see target_roads_test).
TEST_F(ConfigRoadsPostgresTest, TwoTupleCoresInOneDatabaseAreRefused) {
    const std::string& libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    const std::string role = libpq.substr(user, libpq.find(' ', user) - user);
    const auto core = [&](const std::string& host, const std::string& extra) {
        return "  <core protocol=\"postgresql\" db_path=\"\" db_name=\"" + Database() + "\"" +
               extra + "><parameter name=\"host\">" + host +
               "</parameter><parameter name=\"port\">" + Port() +
               "</parameter><parameter name=\"user\">" + role + "</parameter>" +
               (extra.empty() ? "<class_id object_id_path=\".ID\">Test::Host</class_id>" : "") + "</core>\n";
    };
    const auto config = [&](const std::string& name, const std::string& second) {
        Dir.Write(name, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n" +
                            core("127.0.0.1", " role=\"default\"") + core(second, "") +
                            "</dml>\n");
        return Dir.File(name);
    };
    Kit({"generate", Sqlite("src.db3"), "40", "44"});
    const struct {
        const char* Name;
        std::string File;
        bool AsSource;
    } rows[] = {
        {"one string twice", config("same.config", "127.0.0.1"), false},
        {"an address and a host name", config("spelled.config", "localhost"), false},
        {"an address and a host name, as source", Dir.File("spelled.config"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string stores = "config://" + row.File;
        const ToolRun run = row.AsSource ? Copy({stores, Sqlite("out.db3")})
                                         : Copy({Sqlite("src.db3"), stores});
        EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out << run.Child.Err;
        const auto count = [&](const std::string& part) {
            size_t lines = 0;
            std::istringstream stream(run.Child.Out);
            for (std::string line; std::getline(stream, line);)
                lines += line.find(part) != std::string::npos ? 1 : 0;
            return lines;
        };
        EXPECT_EQ(count("ERROR"), 1u) << run.Child.Out;
        EXPECT_EQ(count("ERROR: Configuration '" + row.File + "', core 2 ('" + Database() +
                        "'): Its database is used by core 1 too."),
                  1u)
            << run.Child.Out;
        EXPECT_EQ(Psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n");
        EXPECT_EQ(::access(Dir.File("out.db3").c_str(), F_OK), -1);
    }
}

// A relational PostgreSQL core whose table keeps ".Enabled" in a boolean column: the hosts'
// true and false values are written as the server's booleans and read back as they were.
TEST_F(ConfigRoadsPostgresTest, BooleanColumnsReadBackAsWritten) {
    const std::string& libpq = ConnectionString();
    const size_t user = libpq.find("user=") + 5;
    const std::string role = libpq.substr(user, libpq.find(' ', user) - user);
    Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ uuid, _raw_data_ bytea, "
                           "_stamp_ bigint, _source_ text, id uuid, name text, "
                           "enabled boolean);\n");
    Dir.Write("dml_helpers.sql", "SELECT 1;\n");
    Dir.Write("rel.config",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
              "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
              "  <core db_path=\"\" db_name=\"" + Database() + "\" protocol=\"rel-postgres\">\n"
              "    <parameter name=\"host\">" + Host() + "</parameter>\n"
              "    <parameter name=\"port\">" + Port() + "</parameter>\n"
              "    <parameter name=\"user\">" + role + "</parameter>\n"
              "    <parameter name=\"path_to_script\">hosts.sql</parameter>\n"
              "    <schema table_name=\"hosts\">\n"
              "      <por is=\"Test::Host\" primary_key=\".ID\"/>\n"
              "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n"
              "      <column path=\".Name\" type=\"String\" name=\"name\"/>\n"
              "      <column path=\".Enabled\" type=\"Bool\" name=\"enabled\"/>\n"
              "    </schema>\n"
              "    <class_id object_id_path=\".ID\">Test::Host</class_id>\n"
              "  </core>\n</dml>\n");
    const std::string stores = "config://" + Dir.File("rel.config");
    Kit({"generate", Sqlite("src.db3"), "40", "39"});
    // The hosts keep only the mapped properties: the copy names the others and ends with 3.
    const ToolRun there = Copy({Sqlite("src.db3"), stores});
    EXPECT_EQ(there.Child.ExitCode, 3) << there.Child.Out;
    EXPECT_EQ(Psql("SELECT DISTINCT enabled FROM hosts ORDER BY enabled"), "f\nt\n");
    const ToolRun back = Copy({stores, Sqlite("back.db3")});
    EXPECT_EQ(back.Child.ExitCode, 0) << back.Child.Out;
    const std::vector<std::string> written =
        PropertyLines(Kit({"dump", Sqlite("src.db3")}), "Enabled");
    EXPECT_EQ(written.size(), 40u);
    EXPECT_EQ(PropertyLines(Kit({"dump", Sqlite("back.db3")}), "Enabled"), written);
}

}  // namespace

namespace {

// The "rel-postgres" core of HostsConfiguration on the test server.
class RelPostgresHostsTest : public TestSupport::PostgresTest, protected CopyToolRunner {
protected:
    std::string WriteConfiguration() {
        const std::string& libpq = ConnectionString();
        const size_t user = libpq.find("user=") + 5;
        const std::string role = libpq.substr(user, libpq.find(' ', user) - user);
        Dir.Write("rel.config",
                  HostsConfiguration("db_path=\"\" db_name=\"" + Database() +
                                         "\" protocol=\"rel-postgres\"",
                                     "    <parameter name=\"host\">" + Host() + "</parameter>\n"
                                     "    <parameter name=\"port\">" + Port() + "</parameter>\n"
                                     "    <parameter name=\"user\">" + role + "</parameter>\n"));
        return "config://" + Dir.File("rel.config");
    }
};

// A "rel-postgres" core's helpers and script are opened once by a run, as its configuration is:
// the trial before the copy, the watch of the sessions they leave and the opening take the
// texts read then.
TEST_F(RelPostgresHostsTest, ARunOpensItsConfigurationAndScriptsOnce) {
    Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ uuid, _raw_data_ bytea, "
                           "_stamp_ bigint, _source_ text, id uuid, name text, enabled "
                           "boolean);\n");
    Dir.Write("dml_helpers.sql", "SELECT 1;\n");
    Kit({"generate", Sqlite("src.db3"), "8", "3"});
    const CountedRun run = RunCountingOpens({Sqlite("src.db3"), WriteConfiguration()},
                                            ToolEnvironment());
    // The hosts keep only the mapped properties: the copy names the others and ends with 3.
    EXPECT_EQ(run.Status, 3) << run.Out;
    EXPECT_EQ(run.Opened, (std::vector<std::string>{Dir.File("dml_helpers.sql") + " 1",
                                                    Dir.File("hosts.sql") + " 1",
                                                    Dir.File("rel.config") + " 1"}))
        << run.Out;
}

// A truth property mapped to an integer column is written as 0 and 1 and read back as it was
// written, from each integer type of the server.
TEST_F(RelPostgresHostsTest, TruthPropertiesReadBackFromIntegerColumns) {
    Kit({"generate", Sqlite("src.db3"), "40", "39"});
    Dir.Write("dml_helpers.sql", "SELECT 1;\n");
    const std::string stores = WriteConfiguration();
    const std::vector<std::string> written =
        PropertyLines(Kit({"dump", Sqlite("src.db3")}), "Enabled");
    ASSERT_EQ(written.size(), 40u);
    for (const char* type : {"smallint", "integer", "bigint"}) {
        SCOPED_TRACE(type);
        Psql("DROP TABLE IF EXISTS hosts");
        ::unlink(Dir.File("t.db3").c_str());
        ::unlink(Dir.File("back.db3").c_str());
        Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ uuid, _raw_data_ bytea, "
                               "_stamp_ bigint, _source_ text, id uuid, name text, enabled " +
                                   std::string(type) + ");\n");
        const ToolRun there = Copy({Sqlite("src.db3"), stores});
        EXPECT_EQ(there.Child.ExitCode, 3) << there.Child.Out;
        EXPECT_EQ(Psql("SELECT DISTINCT enabled FROM hosts ORDER BY enabled"), "0\n1\n");
        const ToolRun back = Copy({stores, Sqlite("back.db3")});
        EXPECT_EQ(back.Child.ExitCode, 0) << back.Child.Out;
        EXPECT_EQ(PropertyLines(Kit({"dump", Sqlite("back.db3")}), "Enabled"), written);
    }
}

// The scripts of a relational PostgreSQL core: a home without "dml_helpers.sql" (as the README
// sets a core up) opens; a script that fails, a script that is missing and a script or helpers
// that are no regular file (a FIFO, a link to /dev/zero, a directory) are refused with one line
// naming the core, the script and the reason, before anything is written.
TEST_F(RelPostgresHostsTest, ScriptsAreCheckedBeforeAnythingIsWritten) {
    Kit({"generate", Sqlite("src.db3"), "20", "39"});
    const std::string stores = WriteConfiguration();
    const std::string table =
        "CREATE TABLE IF NOT EXISTS hosts(_oid_ uuid, _raw_data_ bytea, _stamp_ bigint, "
        "_source_ text, id uuid, name text, enabled boolean);\n";
    const std::string core = "Relational core '" + Database() + "': its script '" + Dir.Path();
    struct Road {
        std::string Name;
        std::string Script;   // hosts.sql; none when empty
        std::string Helpers;  // dml_helpers.sql; none when empty
        int Exit;
        std::string Line;  // a piece of the ERROR line
        std::string NoFile = {};  // hosts.sql or dml_helpers.sql made a NoFile of its kind
        const char* Kind = nullptr;
    };
    std::vector<Road> roads = {
        {"no helpers", table, "", 3, ""},
        {"a script with an SQL error", table + "CREAT TABLE broken(x int);\n", "", 2,
         "/hosts.sql' fails on PostgreSQL database '" + Database() +
             "': ERROR:  syntax error at or near \"CREAT\""},
        {"helpers with an SQL error", table, "SELECT * FROM no_such_table;\n", 2,
         "/dml_helpers.sql' fails on PostgreSQL database '" + Database() +
             "': ERROR:  relation \"no_such_table\" does not exist"},
        {"a missing script", "", "", 2,
         "/hosts.sql' cannot be read: No such file or directory. Nothing was written."},
        {"a script that commits", table + "COMMIT;\n", "", 2,
         "/hosts.sql' ends the transaction it runs in (COMMIT), so it cannot be tried"},
        {"helpers that roll back", table, "ROLLBACK;\n", 2,
         "/dml_helpers.sql' ends the transaction it runs in (ROLLBACK), so it cannot be tried"},
    };
    // A script or helpers that are no regular file are refused at once, never waited on or
    // read without end.
    for (const NoFile& kind : NoFiles)
        for (const char* name : {"hosts.sql", "dml_helpers.sql"})
            roads.push_back({std::string(name) + " that is " + kind.Kind, table, "", 2,
                             "/" + std::string(name) + "' cannot be read: it is " + kind.Words +
                                 ". Nothing was written.",
                             name, kind.Kind});
    for (const auto& road : roads) {
        SCOPED_TRACE(road.Name);
        Psql("DROP TABLE IF EXISTS hosts, broken");
        for (const char* name : {"t.db3", "back.db3", "hosts.sql", "dml_helpers.sql"}) {
            ::unlink(Dir.File(name).c_str());
            ::rmdir(Dir.File(name).c_str());
        }
        if (!road.Script.empty())
            Dir.Write("hosts.sql", road.Script);
        if (!road.Helpers.empty())
            Dir.Write("dml_helpers.sql", road.Helpers);
        if (road.Kind != nullptr)
            MakeNoFile(Dir.File(road.NoFile), road.Kind);
        const std::string source = TestSupport::TempDir::Read(Dir.File("src.db3"));
        const ToolRun there = Copy({Sqlite("src.db3"), stores});
        EXPECT_EQ(there.Child.ExitCode, road.Exit) << there.Child.Out;
        EXPECT_EQ(there.Child.Out.find("Internal error"), std::string::npos) << there.Child.Out;
        if (road.Exit != 2)
            continue;
        EXPECT_TRUE(HasLine(there, "ERROR: " + core)) << there.Child.Out;
        EXPECT_TRUE(HasLine(there, road.Line)) << road.Line << "\n" << there.Child.Out;
        // The source and the database are as they were; the target's files were not made.
        EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("src.db3")), source);
        EXPECT_EQ(Psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n");
        EXPECT_NE(::access(Dir.File("t.db3").c_str(), F_OK), 0);
        // As a source the core is refused the same way.
        Kit({"generate", Sqlite("t.db3"), "4", "39"});
        const ToolRun back = Copy({stores, Sqlite("back.db3")});
        EXPECT_EQ(back.Child.ExitCode, 2) << back.Child.Out;
        EXPECT_TRUE(HasLine(back, road.Line)) << back.Child.Out;
        EXPECT_NE(::access(Dir.File("back.db3").c_str(), F_OK), 0);
        EXPECT_EQ(Psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n");
    }
}

// The "rel-sqlite" core of HostsConfiguration on "cms.db".
class RelSqliteHostsTest : public ::testing::Test, protected CopyToolRunner {
protected:
    std::string WriteConfiguration() {
        Dir.Write("rel.config",
                  HostsConfiguration("db_name=\"cms.db\" protocol=\"rel-sqlite\"", ""));
        return "config://" + Dir.File("rel.config");
    }
};

// A truth property is read back from the column it was written to, whatever integer or
// truth type the column is declared with.
TEST_F(RelSqliteHostsTest, TruthPropertiesReadBackFromIntegerColumns) {
    Kit({"generate", Sqlite("src.db3"), "40", "39"});
    const std::string stores = WriteConfiguration();
    const std::vector<std::string> written =
        PropertyLines(Kit({"dump", Sqlite("src.db3")}), "Enabled");
    ASSERT_EQ(written.size(), 40u);
    for (const char* type : {"smallint", "integer", "boolean", "int2", "mediumint"}) {
        SCOPED_TRACE(type);
        for (const char* name : {"t.db3", "back.db3", "cms.db"})
            ::unlink(Dir.File(name).c_str());
        Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ TEXT, _raw_data_ BLOB, "
                               "_stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT, enabled " +
                                   std::string(type) + ");\n");
        const ToolRun there = Copy({Sqlite("src.db3"), stores});
        EXPECT_EQ(there.Child.ExitCode, 3) << there.Child.Out;
        const ToolRun back = Copy({stores, Sqlite("back.db3")});
        EXPECT_EQ(back.Child.ExitCode, 0) << back.Child.Out;
        EXPECT_EQ(PropertyLines(Kit({"dump", Sqlite("back.db3")}), "Enabled"), written);
    }
}

// A script that fails is refused with one line naming the core, the script and SQLite's
// reason, as a target and as a source, before anything is written.
TEST_F(RelSqliteHostsTest, AFailingScriptIsRefusedBeforeAnythingIsWritten) {
    Kit({"generate", Sqlite("src.db3"), "20", "39"});
    const std::string stores = WriteConfiguration();
    Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ TEXT, _raw_data_ BLOB, "
                           "_stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT, enabled "
                           "INTEGER);\n");
    // The core's file exists, written by a first run; then its script goes wrong.
    ASSERT_EQ(Copy({Sqlite("src.db3"), stores}).Child.ExitCode, 3);
    Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ TEXT, _raw_data_ BLOB, "
                           "_stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT, enabled "
                           "INTEGER);\nINSERT INTO missing_table VALUES (1);\n");
    const std::string line = "ERROR: Relational core '" + Dir.File("cms.db") + "': ";
    const std::string reason =
        "its script '" + Dir.File("hosts.sql") + "' fails on database '" + Dir.File("cms.db") +
        "': no such table: missing_table. Nothing was written.";
    const std::map<std::string, std::string> files = {
        {"src.db3", TestSupport::TempDir::Read(Dir.File("src.db3"))},
        {"cms.db", TestSupport::TempDir::Read(Dir.File("cms.db"))},
        {"t.db3", TestSupport::TempDir::Read(Dir.File("t.db3"))}};
    const ToolRun into = Copy({Sqlite("src.db3"), stores});
    EXPECT_EQ(into.Child.ExitCode, 2) << into.Child.Out;
    EXPECT_TRUE(HasLine(into, line)) << into.Child.Out;
    EXPECT_TRUE(HasLine(into, reason)) << into.Child.Out;
    const ToolRun from = Copy({stores, Sqlite("back.db3")});
    EXPECT_EQ(from.Child.ExitCode, 2) << from.Child.Out;
    EXPECT_TRUE(HasLine(from, reason)) << from.Child.Out;
    EXPECT_NE(::access(Dir.File("back.db3").c_str(), F_OK), 0);
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(TestSupport::TempDir::Read(Dir.File(name)), bytes) << name;
}

// A configuration file or a "rel-sqlite" core's script that is no regular file (a FIFO no one
// writes, a link to /dev/zero, a directory) is refused at once with exit status 2 and a line
// naming it, as a target and as a source, and nothing is written.
TEST_F(RelSqliteHostsTest, AConfigurationOrScriptThatIsNoFileIsRefused) {
    Kit({"generate", Sqlite("src.db3"), "4", "39"});
    const std::string stores = WriteConfiguration();
    // The core's files exist, written by a first run.
    Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ TEXT, _raw_data_ BLOB, "
                           "_stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT, enabled "
                           "INTEGER);\n");
    ASSERT_EQ(Copy({Sqlite("src.db3"), stores}).Child.ExitCode, 3);
    const std::map<std::string, std::string> files = {
        {"src.db3", TestSupport::TempDir::Read(Dir.File("src.db3"))},
        {"cms.db", TestSupport::TempDir::Read(Dir.File("cms.db"))},
        {"t.db3", TestSupport::TempDir::Read(Dir.File("t.db3"))}};
    for (const NoFile& kind : NoFiles) {
        SCOPED_TRACE(kind.Kind);
        MakeNoFile(Dir.File("hosts.sql"), kind.Kind);
        MakeNoFile(Dir.File("other.config"), kind.Kind);
        const std::string script = "Relational core '" + Dir.File("cms.db") + "': its script '" +
                                   Dir.File("hosts.sql") + "' cannot be read: it is " +
                                   kind.Words + ". Nothing was written.";
        const std::string config =
            "Configuration '" + Dir.File("other.config") + "' cannot be used: It is " + kind.Words + ".";
        const struct {
            const char* Name;
            std::vector<std::string> Arguments;
            std::string Line;
        } roads[] = {
            {"script of a target core", {Sqlite("src.db3"), stores}, script},
            {"script of a source core", {stores, Sqlite("back.db3")}, script},
            {"configuration as target", {Sqlite("src.db3"), "config://" + Dir.File("other.config")},
             config},
            {"configuration as source", {"config://" + Dir.File("other.config"), Sqlite("back.db3")},
             config},
        };
        for (const auto& road : roads) {
            SCOPED_TRACE(road.Name);
            const ToolRun run = Copy(road.Arguments);
            EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out;
            EXPECT_TRUE(HasLine(run, "ERROR: " + road.Line)) << road.Line << "\n" << run.Child.Out;
            EXPECT_NE(::access(Dir.File("back.db3").c_str(), F_OK), 0);
            for (const auto& [name, bytes] : files)
                EXPECT_EQ(TestSupport::TempDir::Read(Dir.File(name)), bytes) << name;
        }
    }
}

}  // namespace

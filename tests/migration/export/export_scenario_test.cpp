// The export action end to end: the built executable over the databases of a stopped server.
#include "migration/export/export_fixture.h"
#include "migration/file_core.h"
#include "migration/full_file_system.h"
#include "migration/isolated_checks.h"
#include "migration/live_service_util.h"
#include "migration/copy/copy_engine.h"
#include "migration/export/data_package.h"
#include "migration/copy/value_constraints.h"
#include "migration/migration_test_util.h"
#include "support/child_process.h"
#include "support/run_command.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <regex>
#include <sstream>
#include <string>
#include <vector>


namespace {

using namespace MigrationTest;

// Gives each test a directory of its own with the server's database, the working directory, the
// package directory, the registry and the logs side by side. WriteServer fills it, Export runs the
// built tool in it, and the remaining helpers look at what the tool left behind.
class ExportScenarioTest : public TestSupport::TempDirTest {
protected:
    // Runs before each test body, so a test that wants another port or registry value overwrites
    // what is set here.
    void SetUp() override {
        for (const char* sub : {"/krv", "/work", "/out", "/reg", "/logs"})
            ::mkdir((Dir.Path() + sub).c_str(), 0700);
        // The running-server check finds nothing listening: the server is stopped.
        WriteServerTcpPort(Path("reg"), NothingListening.Port());
    }
    // A member, so it exists before SetUp asks for its port and lasts until the test is over.
    UnlistenedPort NothingListening;
    // Gives absolute paths, which hold in the test and in the tool although the tool runs in
    // another directory.
    std::string Path(const std::string& relative) const { return Dir.Path() + "/" + relative; }
    // The directory and the file name both matter: the export reads "dml_objects.db3" and takes
    // its location from the registry value.
    std::string KrvDatabase() const { return "sqlite-v2://" + Path("krv/dml_objects.db3"); }

    // Writes the server's databases and its registry value.
    void WriteServer(const std::string& registryValue) {
        // The stores are opened in a child process, so the test process itself holds no connection
        // to the databases the tool will read.
        RunChecksInChild([&] {
            std::string failure;
            EXPECT_TRUE(WriteExportObjects(Common::FromUtf8(KrvDatabase()), ScenarioPlans(), &failure))
                << failure;
            EXPECT_TRUE(WriteExportObjects(Common::FromUtf8("sqlite-v1://" + Path("work/corvane_cms")),
                                           ScenarioCmsObjects(), &failure))
                << failure;
        });
        // The value is separate from the databases just written, so a test can make the registry
        // name something else than what exists.
        WriteKrvRegistryValue(Path("reg"), registryValue);
    }

    // Runs the tool in $T/work with the relocated registry and log directory.
    TestSupport::ChildResult Export(std::vector<std::string> arguments) {
        // The tool's own name and the action come first, followed by the arguments of the case.
        arguments.insert(arguments.begin(), {"./merrowick", "export"});
        // The working directory is part of the input: "corvane_cms" is looked up there, and the
        // temporary configuration is unpacked there. The two variables keep the registry and the
        // logs inside the test's directory.
        return TestSupport::ExecInChild(
            MERROWICK_TOOL_PATH, std::move(arguments), Path("work"),
            {{"CORVANE_UPGRADE_LOG", Path("logs")}, {"CORVANE_REGISTRY_ROOT", Path("reg")}});
    }

    // The statement stands in double quotes for the shell and the file in single quotes, so sql
    // must contain no double quote and file no single quote. Errors are merged into the result, so
    // a failing query shows up in the comparison.
    std::string Sqlite(const std::string& file, const std::string& sql) {
        return TestSupport::RunCommand("sqlite3 '" + file + "' \"" + sql + "\" 2>&1");
    }
    // The result keeps the newline sqlite3 prints: three objects give "3\n", and callers compare
    // with that.
    std::string CountClass(const std::string& file, const std::string& className) {
        return Sqlite(file, "SELECT count(DISTINCT Subject) FROM HumanTuple WHERE Predicate = '^Is' "
                            "AND Value = '" + className + "'");
    }
    std::string VerboseLog() {
        // The log is returned only if the directory holds exactly one file. Call this after a
        // single run of the tool; a second run's log would make the choice unclear.
        const std::vector<std::string> logs = ListDirectory(Path("logs"));
        return logs.size() == 1 ? Normalise(TestSupport::TempDir::Read(Path("logs/" + logs[0]))) : "";
    }
};

// The lines appear in the text in this order (other lines may come between them).
void ExpectLinesInOrder(const std::string& text, const std::vector<std::string>& lines) {
    // The position from which the next line is searched. It only moves forward, which is what
    // enforces the order.
    size_t at = 0;
    for (const std::string& line : lines) {
        // The added newline means that a match must reach the end of its line but may begin inside
        // one. "3 objects." at the end of a progress line is thus found whatever precedes the
        // given text.
        const size_t found = text.find(line + "\n", at);
        // A fatal assertion in a helper leaves only the helper: the test that called it goes on
        // with its next statement.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        // Skips the text just matched, so a line listed several times needs as many occurrences.
        // The "3 objects." line, for example, is required separately after the plans, the machines
        // and the groups.
        at = found + line.size();
    }
}

// The order fixes the layout of the golden dump and also the meaning of the counts array below,
// which is read by the same index. A class added here needs an entry in both.
constexpr const char* ScenarioClasses[] = {
    "Vornic11::KRV::Data", "Dovo::Dto::ProtectionPlan", "InstanceManagement::Instance",
    "InstanceManagement::InstanceAspect", "MachineManagement::Machine", "GroupManagement::Group",
    "LocationManagement::CentralizedLocation"};

// The objects of the package, class by class in the order above, each dumped without its time
// stamp (the package's own).
std::string DumpScenarioPackage(const std::string& path) {
    std::string dump;
    // The package is opened in a child process, whose variables the parent cannot see, so the text
    // comes back through a file beside the package.
    RunChecksInChild([&] {
        // The package is an object store itself, reached through a connection string derived from
        // its path.
        FileCore package(Dml::Migration::MakeDataPackageConnectionString(Common::FromUtf8(path)));
        std::string text;
        for (const char* className : ScenarioClasses)
            text += DumpExportClass(package.Data(), className);
        // The temporary stream is flushed and closed at the end of this statement, before the
        // child ends and the parent reads the file.
        std::ofstream(path + ".dump") << text;
    });
    // Read after the child has finished. The file is removed afterwards so that it does not stay
    // among the entries of the package directory.
    dump = TestSupport::TempDir::Read(path + ".dump");
    ::unlink((path + ".dump").c_str());
    return dump;
}

// The complete successful run: first the messages and their order, then the files left behind,
// then the contents of the package, by count and by comparison with the golden dump.
TEST_F(ExportScenarioTest, StoppedServerIsExportedIntoANewPackage) {
    WriteServer(KrvDatabase());
    const std::string package = Path("out/data.package");
    const TestSupport::ChildResult run = Export({package});
    EXPECT_TRUE(run.Exited);
    EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    // A successful export writes nothing to standard error.
    EXPECT_EQ(run.Err, "");
    const std::string out = Normalise(run.Out);
    EXPECT_EQ(out.find("ERROR:"), std::string::npos) << out;
    // The counts in these lines are those of objects read from the source. The package can hold
    // fewer: four instances are announced here, and three are counted in the package below.
    ExpectLinesInOrder(out, {
        "[T] INFO: Checking input for action 'export'.",
        "[T] INFO: Checking specified destination: '" + package + "'.",
        "[T] INFO: Checking if KRV is shut down.",
        "[T] INFO: Detecting KRV databases configuration...",
        "[T] INFO: Original dml-connection-string: '" + KrvDatabase() + "'.",
        "[T] INFO: Unpacking temporary configuration file: 'dml_ext_upgrade.config'.",
        "[T] INFO: Fixing upgrade config according to Vornic11 KRV settings. Applying 'sqlite-v2' protocol.",
        "[T] INFO: Fixing upgrade config according to Vornic11 KRV settings. Applying default "
        "database location '" + Path("krv/") + "'.",
        "[T] INFO: Exporting data from 'config://dml_ext_upgrade.config' to 'sqlite-v2://" + package + "'.",
        "[T] INFO: Starting to copy 'Dovo::Dto::ProtectionPlan'.",
        "[--------------------------------------------------] 3 objects.",
        "[T] INFO: Starting to copy 'InstanceManagement::Instance'.",
        "[--------------------------------------------------] 4 objects.",
        "[T] INFO: Starting to copy 'InstanceManagement::InstanceAspect'.",
        "[--------------------------------------------------] 2 objects.",
        "[T] INFO: Starting to copy 'MachineManagement::Machine'.",
        "[--------------------------------------------------] 3 objects.",
        "[T] INFO: Starting to copy 'GroupManagement::Group'.",
        "[--------------------------------------------------] 3 objects.",
        "[T] INFO: Starting to copy 'LocationManagement::CentralizedLocation'.",
        "[--------------------------------------------------] 2 objects.",
        "[T] INFO: Cleaning up temporary files...",
        "[T] INFO: Validating data package...",
        "[T] INFO: Configuration exported successfully to '" + package + "'.",
    });
    // The list above allows other lines in between; this one also demands that nothing follows the
    // success message.
    EXPECT_TRUE(out.ends_with("[T] INFO: Configuration exported successfully to '" + package + "'.\n"));
    // The log puts the count into the line that starts a class, where standard output shows it in
    // the progress line.
    ExpectLinesInOrder(VerboseLog(), {
        "[T] INFO: Starting to copy 'Dovo::Dto::ProtectionPlan' (Count: '3').",
        "[T] INFO: Starting to copy 'InstanceManagement::Instance' (Count: '4').",
        "[T] INFO: Starting to copy 'InstanceManagement::InstanceAspect' (Count: '2').",
        "[T] INFO: Starting to copy 'MachineManagement::Machine' (Count: '3').",
        "[T] INFO: Starting to copy 'GroupManagement::Group' (Count: '3').",
        "[T] INFO: Starting to copy 'LocationManagement::CentralizedLocation' (Count: '2').",
    });
    // A missing archives database is named, its cores are left out, and it is not created.
    EXPECT_NE(out.find("[T] INFO: Database 'corvane_cms_archives' is missing from the working "
                       "directory '" + Path("work") + "': groups are exported without archives.\n"),
              std::string::npos);
    // "corvane_cms" alone means that the temporary configuration was cleaned up, besides no
    // archives database being made.
    EXPECT_EQ(ListDirectory(Path("work")), std::vector<std::string>{"corvane_cms"});
    // One entry also rules out journal files of SQLite left next to the package.
    EXPECT_EQ(ListDirectory(Path("out")), std::vector<std::string>{"data.package"});
    // Matches ScenarioClasses by position: one Vornic11::KRV::Data, three plans, three instances,
    // two aspects, three machines, three groups and two locations.
    const char* const counts[] = {"1", "3", "3", "2", "3", "3", "2"};
    for (size_t i = 0; i < std::size(ScenarioClasses); ++i)
        EXPECT_EQ(CountClass(package, ScenarioClasses[i]), std::string(counts[i]) + "\n")
            << ScenarioClasses[i];
    const std::string dump = DumpScenarioPackage(package);
    // Counts would miss a changed property, so the whole text is compared. DumpExportClass has
    // sorted it and dropped the time stamps, which makes the comparison repeatable.
    EXPECT_EQ(dump, TestSupport::TempDir::Read(MERROWICK_EXPORT_GOLDEN));
    // On a mismatch the new dump is stored as a file and also printed, so it can be compared with
    // the golden text from the test's output.
    if (dump != TestSupport::TempDir::Read(MERROWICK_EXPORT_GOLDEN))
        std::ofstream(Path("actual.golden")) << dump, std::cerr << dump;
}

}  // namespace

namespace {

// Runs the tool over a series of bad inputs, then over two good ones. The cases work on the same
// directories in turn and each starts from what the one before it left, so their order is part of
// the test.
TEST_F(ExportScenarioTest, ErrorRoadsAndTheirExitStatuses) {
    WriteServer(KrvDatabase());
    const std::string package = Path("out/data.package");
    // One run: what is changed beforehand, the arguments, and what must be seen afterwards on both
    // streams and on disk.
    struct Case {
        const char* Name;
        std::function<void()> Prepare;
        std::vector<std::string> Arguments;
        int Status;
        std::string Line;             // a line of standard output (after the time prefix)
        std::vector<std::string> Out;  // the entries of $T/out afterwards
        std::string Err = "";         // the start of standard error
        bool ConfigStays = false;     // "dml_ext_upgrade.config" is left in $T/work
    };
    // A plain path without a protocol. The last case gives it to the registry to show that the
    // export detects the kind of store from the file.
    const std::string bareV1 = Path("krv1/dml_objects.db3");
    // Examples of the carried state: one case deletes the registry file and the next writes a new
    // one; the directory made in the way of the journal is removed by the case after it; the last
    // case deletes the link left in the working directory.
    Case cases[] = {
        {"hash in the path", [] {}, {Path("out/data#x.package")}, 2,
         "ERROR: Package path '" + Path("out/data#x.package") + "' must not contain '#'.", {}},
        // SQLite's own names and a connection string are no package file.
        {"in-memory name as the package", [] {}, {":memory:"}, 2,
         "ERROR: Package ':memory:' keeps nothing after the run (SQLite keeps ':memory:' in "
         "memory): an export needs a package file that keeps what is written.",
         {}},
        {"connection string without a location as the package", [] {}, {"sqlite-v2://"}, 2,
         "ERROR: Package path 'sqlite-v2://' is a connection string: an export writes its "
         "package to the file a path names.",
         {}},
        {"URI name as the package", [] {}, {"file:" + package}, 2,
         "ERROR: Package path 'file:" + package +
             "' is an SQLite URI name: name the package file by its path.",
         {}},
        {"no registry value", [&] { ::unlink(Path("reg/etc/Corvane/KRV.config").c_str()); }, {package}, 2,
         "ERROR: Databases configuration can't be found. Is KRV installed here?", {}},
        {"current generation in the registry",
         [&] { WriteKrvRegistryValue(Path("reg"), "config://" + Path("krv/dml.config")); }, {package}, 2,
         "INFO: Data export from Pellanor12 KRV isn't supported.", {}},
        {"six arguments", [&] { WriteKrvRegistryValue(Path("reg"), KrvDatabase()); },
         {"127.0.0.1", "admin", "secret", package}, 2,
         "ERROR: Failed to connect to KRV at 127.0.0.1:" + std::to_string(NothingListening.Port()) +
             ". Reason: The connection failed: Connection refused.",
         {}},
        {"missing database file, password hidden",
         [&] {
             // The part after "#" must not reach the message. The expected line ends at the file's
             // path, and the loop searches both streams for the password as well.
             WriteKrvRegistryValue(Path("reg"),
                                   "sqlite-v2://" + Path("gone/dml_objects.db3") + "#password=secret");
         },
         {package}, 2,
         "ERROR: Source database '" + Path("gone/dml_objects.db3") + "' does not exist.", {}},
        // SQLite would fail at the package's opening, after the server was read.
        {"package's -wal a directory", [&] { ::mkdir((package + "-wal").c_str(), 0700); },
         {package}, 2,
         "ERROR: Database '" + package + "' cannot be used: its journal file '" + package +
             "-wal' is a directory, not a file of the database's own, which SQLite reads, "
             "writes and removes. Move '" + package + "-wal' elsewhere and run again.",
         {"data.package-wal"}},
        {"second export",
         [&] {
             ::rmdir((package + "-wal").c_str());
             // A file at the package's path is enough for the refusal. The registry still names
             // the database that does not exist, so this case and the one before it also show that
             // the destination is reported before the source.
             Dir.Write("out/data.package", "");
         },
         {package}, 2,
         "ERROR: File '" + package + "' already exists. Specify path to new file.", {"data.package"}},
        {"linked temporary file",
         [&] {
             ::unlink(package.c_str());
             ::unlink(Path("work/dml_ext_upgrade.config").c_str());
             // This case has to get past the checks of the source and reach the unpacking step, so
             // the registry must name the existing database again.
             WriteKrvRegistryValue(Path("reg"), KrvDatabase());
             // The link in the working directory leads to this file. If the tool wrote through the
             // link, the text would change, which is checked after the loop.
             Dir.Write("precious", "keep");
             ::symlink(Path("precious").c_str(), Path("work/dml_ext_upgrade.config").c_str());
         },
         {package}, 1, "INFO: Unpacking temporary configuration file: 'dml_ext_upgrade.config'.",
         {}, "Internal error '", true},
        {"bare path of a first-generation database",
         [&] {
             ::unlink(package.c_str());
             ::unlink(Path("work/dml_ext_upgrade.config").c_str());
             ::mkdir(Path("krv1").c_str(), 0700);
             // The first-generation store is written in a child, like the other databases. It
             // holds the plans, while the other classes still come from "corvane_cms" in the
             // working directory.
             RunChecksInChild([&] {
                 std::string failure;
                 EXPECT_TRUE(WriteExportObjects(Common::FromUtf8("sqlite-v1://" + bareV1), ScenarioPlans(), &failure))
                     << failure;
             });
             // Only the path is written, so the tool has to settle the protocol itself; the
             // expected line names the one it chose.
             WriteKrvRegistryValue(Path("reg"), bareV1);
         },
         {package}, 0, "INFO: Got empty dml-protocol from string '" + bareV1 + "' (sqlite-v1).",
         {"data.package"}},
    };
    // Prepare runs just before its own tool run, and the files are inspected before the next case
    // changes them.
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Prepare();
        const TestSupport::ChildResult run = Export(c.Arguments);
        EXPECT_TRUE(run.Exited);
        EXPECT_EQ(run.ExitCode, c.Status) << run.Out << run.Err;
        // Only the beginning is compared, since the rest of an internal error's text is not fixed
        // by the case.
        EXPECT_TRUE(run.Err.starts_with(c.Err)) << run.Err;
        const std::string out = Normalise(run.Out);
        EXPECT_NE(out.find("[T] " + c.Line + "\n"), std::string::npos) << out;
        // The success message and status 0 must come together: a run that ends with 2 but claims
        // success fails here, and so does a silent success.
        EXPECT_EQ(out.find("exported successfully") != std::string::npos, c.Status == 0) << out;
        // The full listing is compared, so a refused run may neither create a package nor remove
        // what the case placed there.
        EXPECT_EQ(ListDirectory(Path("out")), c.Out);
        // "secret" is the password both in the argument list and in the registry value, so one
        // search over both streams covers the two ways it could be shown.
        EXPECT_EQ((run.Out + run.Err).find("secret"), std::string::npos);
        const std::vector<std::string> work = ListDirectory(Path("work"));
        // The temporary configuration is gone after each run except in the linked case, where the
        // entry is the link the test itself made and the tool must leave it in place.
        EXPECT_EQ(std::count(work.begin(), work.end(), "dml_ext_upgrade.config"), c.ConfigStays ? 1 : 0);
    }
    // The file behind the link kept its text through that run and the one after it.
    EXPECT_EQ(TestSupport::TempDir::Read(Path("precious")), "keep");
    // This is the package of the last case, so these plans were read from the first-generation
    // store.
    EXPECT_EQ(CountClass(package, "Dovo::Dto::ProtectionPlan"), "3\n");
    EXPECT_EQ(CountClass(package, "Vornic11::KRV::Data"), "1\n");

    // Once the package is removed, a rerun over the server writes the package a first run does.
    ::unlink(package.c_str());
    // The last case left the bare path in the registry; the golden dump belongs to the database
    // that is named here.
    WriteKrvRegistryValue(Path("reg"), KrvDatabase());
    // An existing package would be refused, hence the removal above. Matching the golden dump
    // shows that the failed runs left nothing behind that alters a later one.
    const TestSupport::ChildResult rerun = Export({package});
    EXPECT_EQ(rerun.ExitCode, 0) << rerun.Out << rerun.Err;
    EXPECT_EQ(DumpScenarioPackage(package), TestSupport::TempDir::Read(MERROWICK_EXPORT_GOLDEN));
}

}  // namespace

namespace {

// A server database holding an object that cannot be read gives a package without it: the
// export names the object, ends with 3, says the package is incomplete and removes it with the
// temporary configuration, so an import never takes it for whole. Over the intact database a
// rerun writes the package a first run does.
TEST_F(ExportScenarioTest, AnIncompletePackageIsRemoved) {
    // The intact database is written first. Only a copy of it gets damaged, so that the rerun at
    // the end has good input.
    WriteServer(KrvDatabase());
    ::mkdir(Path("damaged").c_str(), 0700);
    // Copied under the same file name in another directory, because the export accepts a server
    // database only under the name "dml_objects.db3".
    std::filesystem::copy_file(Path("krv/dml_objects.db3"), Path("damaged/dml_objects.db3"));
    // Spoils a single row, so exactly one object becomes unreadable. The limit stands in a
    // subquery because SQLite accepts LIMIT directly on UPDATE only when built with that option.
    Sqlite(Path("damaged/dml_objects.db3"),
           "UPDATE NormTuple SET ValueType = 17, Value = x'55' WHERE rowid IN (SELECT rowid FROM "
           "NormTuple LIMIT 1)");
    WriteKrvRegistryValue(Path("reg"), "sqlite-v2://" + Path("damaged/dml_objects.db3"));
    const std::string package = Path("out/data.package");
    const TestSupport::ChildResult run = Export({package});
    // Status 3 tells a run that started copying and could not finish from the refusals with 2,
    // which happen before anything is created.
    EXPECT_EQ(run.ExitCode, 3) << run.Out << run.Err;
    const std::string out = Normalise(run.Out);
    EXPECT_NE(out.find(" cannot be read; it was not copied. "), std::string::npos) << out;
    // The two counts are separate: a class that fails as a whole would count as a group, while the
    // one damaged row costs one single object.
    EXPECT_NE(out.find("[T] ERROR: The data package is incomplete: 0 group(s) of objects and 1 "
                       "single object(s) could not be exported. It is removed.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("exported successfully"), std::string::npos) << out;
    // Removing the package also frees its path, which is why the rerun can use the same one
    // without deleting anything.
    EXPECT_EQ(ListDirectory(Path("out")), std::vector<std::string>{});
    const std::vector<std::string> work = ListDirectory(Path("work"));
    EXPECT_EQ(std::count(work.begin(), work.end(), "dml_ext_upgrade.config"), 0);

    // Points back to the undamaged original; the damaged copy stays where it is and plays no
    // further part.
    WriteKrvRegistryValue(Path("reg"), KrvDatabase());
    const TestSupport::ChildResult rerun = Export({package});
    EXPECT_EQ(rerun.ExitCode, 0) << rerun.Out << rerun.Err;
    EXPECT_EQ(DumpScenarioPackage(package), TestSupport::TempDir::Read(MERROWICK_EXPORT_GOLDEN));
}

// Exports that cannot be complete are refused before the package or the temporary
// configuration exists, and nothing is created in the directories they would read.
TEST_F(ExportScenarioTest, WhatTheExportReadsIsCheckedFirst) {
    WriteServer(KrvDatabase());
    ::mkdir(Path("krv2").c_str(), 0700);
    // The content is good and only the name differs, so the refusal of this file can come from
    // nothing but its name.
    TestSupport::RunCommand("cp '" + Path("krv/dml_objects.db3") + "' '" + Path("krv2/objects.db3") + "'");
    const std::string package = Path("out/data.package");
    // Besides the registry value, a case chooses the directory the tool runs in, since a wrong
    // working directory is one of the refusals.
    const struct {
        const char* Name;
        std::string Registry;
        std::string Directory;  // the working directory
        std::string Line;
    } cases[] = {
        {"working directory without the server's files", KrvDatabase(), Path("krv"),
         "ERROR: Database 'corvane_cms' is missing from the working directory '" + Path("krv") +
             "': instances, machines and groups are read from it. Run the export in the "
             "directory that holds it."},
        {"registry naming another database file", "sqlite-v2://" + Path("krv2/objects.db3"),
         Path("work"),
         "ERROR: Server database '" + Path("krv2/objects.db3") +
             "' cannot be exported: the upgrade configuration reads 'dml_objects.db3' in its "
             "directory."},
        {"registry naming a PostgreSQL database", "postgresql://dml#host=127.0.0.1", Path("work"),
         "ERROR: The server database is a 'postgresql' database: this build exports only from "
         "SQLite databases."},
        {"registry protocol against the file", "sqlite-v1://" + Path("krv/dml_objects.db3"),
         Path("work"),
         "ERROR: Database '" + Path("krv/dml_objects.db3") +
             "' is a 'sqlite-v2' store, not 'sqlite-v1'."},
    };
    // The cases are independent: each writes its own registry value and none of them may leave a
    // file, so the same listings hold after every run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteKrvRegistryValue(Path("reg"), c.Registry);
        // Runs the tool directly because Export is tied to the "work" directory. The environment
        // is the same as there.
        const TestSupport::ChildResult run = TestSupport::ExecInChild(
            MERROWICK_TOOL_PATH, {"./merrowick", "export", package}, c.Directory,
            {{"CORVANE_UPGRADE_LOG", Path("logs")}, {"CORVANE_REGISTRY_ROOT", Path("reg")}});
        EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
        const std::string out = Normalise(run.Out);
        EXPECT_NE(out.find("[T] " + c.Line + "\n"), std::string::npos) << out;
        // The check has to come before the package is opened, because opening a missing SQLite
        // database for writing creates the file.
        EXPECT_EQ(ListDirectory(Path("out")), std::vector<std::string>{});
        // The first case runs in this directory, where "corvane_cms" is missing. An attempt to
        // open it there could leave an empty database, and the exact listing would show it.
        EXPECT_EQ(ListDirectory(Path("krv")), std::vector<std::string>{"dml_objects.db3"});
        EXPECT_EQ(ListDirectory(Path("krv2")), std::vector<std::string>{"objects.db3"});
        // No temporary configuration either: the refusal precedes its unpacking.
        EXPECT_EQ(ListDirectory(Path("work")), std::vector<std::string>{"corvane_cms"});
    }
}

// SIGINT while the export waits for "corvane_cms", which another connection is writing: the
// package and the temporary configuration go with the process, and a rerun writes the package
// an uninterrupted export writes.
TEST_F(ExportScenarioTest, InterruptedExportLeavesNothingAndARerunCompletes) {
    WriteServer(KrvDatabase());
    const std::string package = Path("out/data.package");
    sqlite3* writer = nullptr;
    // The test opens the database itself, so it decides how long the lock lasts.
    ASSERT_EQ(sqlite3_open(Path("work/corvane_cms").c_str(), &writer), SQLITE_OK);
    // IMMEDIATE takes the write lock now; a plain BEGIN would wait for the first statement and
    // lock nothing yet.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    // Empties the stdio buffers so that the child does not start with a copy of output still
    // pending in the parent.
    std::fflush(nullptr);
    // Export waits until the tool has ended. Here the process identifier is needed while the tool
    // is still running, so the fork and the exec are done by hand.
    const pid_t pid = fork();
    if (pid == 0) {
        // Keeps the test's open files, the database connection among them, out of the tool.
        // SQLite's locks on Unix belong to the process that took them, so closing the child's
        // copies does not release the parent's lock.
        TestSupport::CloseInheritedDescriptors();
        if (chdir(Path("work").c_str()) != 0)
            _exit(126);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // Set after the fork, so the variables reach the tool but do not change the test process.
        setenv("CORVANE_UPGRADE_LOG", Path("logs").c_str(), 1);
        setenv("CORVANE_REGISTRY_ROOT", Path("reg").c_str(), 1);
        // argv takes pointers to writable characters, so the words are held in strings that live
        // until execv replaces the process.
        std::string program = "./merrowick", action = "export", target = package;
        char* argv[] = {program.data(), action.data(), target.data(), nullptr};
        execv(MERROWICK_TOOL_PATH, argv);
        // Reached only if execv failed. _exit ends the child without running the exit handlers
        // inherited from the test program.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The export has made both files and is about to open the locked database (or waits there).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    const std::string config = Path("work/dml_ext_upgrade.config");
    // Waits until both files exist, looking every 10 milliseconds for at most 50 seconds. A signal
    // sent earlier could find nothing to clean up, and the checks below would then pass without
    // having tested the removal.
    while (std::chrono::steady_clock::now() < deadline &&
           (::access(package.c_str(), F_OK) != 0 || ::access(config.c_str(), F_OK) != 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGINT);
    // Filled by waitpid, which also reaps the child, so it has ended before the directories are
    // listed.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The tool must die of the signal itself. An ordinary exit after the cleanup, with whatever
    // status, would not satisfy this, and the caller could not tell that the run was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_EQ(ListDirectory(Path("out")), std::vector<std::string>{});
    EXPECT_NE(::access(config.c_str(), F_OK), 0);
    // Ends the transaction and closes the connection, because the rerun has to open the same
    // database. Nothing was written, so the rollback leaves its contents as they were.
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);

    const TestSupport::ChildResult rerun = Export({package});
    EXPECT_EQ(rerun.ExitCode, 0) << rerun.Out << rerun.Err;
    EXPECT_EQ(DumpScenarioPackage(package), TestSupport::TempDir::Read(MERROWICK_EXPORT_GOLDEN));
    // With the writer gone, the full listing shows that neither the interrupted run nor the rerun
    // left a file beside the database.
    EXPECT_EQ(ListDirectory(Path("work")), std::vector<std::string>{"corvane_cms"});
}

// A listener on loopback that takes every connection and closes it at once, as a program that is
// not the server would, until it is destroyed.
class HangingUpListener {
public:
    // Port is copied from Listener, which is declared before it and therefore initialised first;
    // swapping the two declarations would read a port that is not set yet. The thread starts in
    // the body, when the flags it uses exist.
    HangingUpListener() : Port(Listener.Port) {
        // Port 0 means that no listener could be set up. No thread is started then, and the test
        // checks the port before it relies on the object.
        if (Port == 0)
            return;
        Worker = std::thread([this] {
            while (!Stopping) {
                // The wait ends after 50 milliseconds even without a connection, so the loop looks
                // at Stopping regularly and the destructor is not held up for long.
                pollfd wait{Listener.Fd, POLLIN, 0};
                if (::poll(&wait, 1, 50) == 1)
                    Accepted += Listener.Accepted();
            }
        });
    }
    ~HangingUpListener() {
        // The flag has to be set before the join; otherwise the worker would never leave its loop
        // and the join would not return.
        Stopping = true;
        // Without a port there is no thread, and joining a std::thread that was never started
        // throws.
        if (Worker.joinable())
            Worker.join();
    }
    // The worker holds a pointer to this very object, so a copy could not take over its thread.
    HangingUpListener(const HangingUpListener&) = delete;
    HangingUpListener& operator=(const HangingUpListener&) = delete;

private:
    // Declared first, so that Port can be taken from it and so that it is destroyed last, after
    // the thread that uses its descriptor is gone.
    TestSupport::SilentListener Listener;

public:
    const uint16_t Port;
    // Written by the worker and read by the test while both run, hence atomic.
    std::atomic<int> Accepted{0};

private:
    // Set by the destructor in one thread and read by the loop in the other.
    std::atomic<bool> Stopping{false};
    std::thread Worker;
};

// Something other than the server that answers on the server's port (it takes the connection and
// hangs up) is no stopped server: the export is refused, naming the port, and creates nothing.
TEST_F(ExportScenarioTest, AnythingAnsweringOnTheServerPortIsNoStoppedServer) {
    WriteServer(KrvDatabase());
    HangingUpListener listener;
    // A port of 0 would mean there is no listener, and the run below would then test something
    // else.
    ASSERT_NE(listener.Port, 0);
    // Replaces the port from SetUp, on which nothing listens, before the tool reads the registry.
    WriteServerTcpPort(Path("reg"), listener.Port);
    const std::string package = Path("out/data.package");
    const TestSupport::ChildResult run = Export({package});
    EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
    const std::string out = Normalise(run.Out);
    EXPECT_NE(out.find("[T] ERROR: Something answers on port " + std::to_string(listener.Port) +
                       ": stop it or set ServerTCPPort.\n"),
              std::string::npos)
        << out;
    // At least one connection arrived, so the refusal rests on the tool having reached the
    // listener and not on some other fault.
    EXPECT_GT(listener.Accepted.load(), 0);
    // The refusal comes before the package and the temporary configuration are made, so both
    // directories are as they were before the run.
    EXPECT_EQ(ListDirectory(Path("out")), std::vector<std::string>{});
    EXPECT_EQ(ListDirectory(Path("work")), std::vector<std::string>{"corvane_cms"});
}

// Free room on the package's file system: enough for the package's tables, not for its objects.
constexpr size_t PackageTablesRoom = 256 << 10;

// A package that runs out of room while the objects are copied into it: the one no-room line
// names the package and says it was removed (nothing that was written stays), status 3.
TEST_F(ExportScenarioTest, NoRoomForThePackageSaysItIsRemoved) {
    // The databases are written before the small file system is mounted and lie outside its
    // directory, so the lack of room concerns the package alone.
    WriteServer(KrvDatabase());
    const std::string package = Path("out/data.package");
    // The mount is made inside the child and the tool then replaces that child, so the tool sees
    // the full file system while the test process keeps the ordinary directory. The sizes given
    // are 4 MiB in total (4 << 20) and 262144 bytes left free (256 << 10).
    const TestSupport::ChildResult run = TestSupport::RunInChild(
        [&] {
            // Room for the package's tables, not for its objects.
            if (!MountFullFileSystem(Path("out"), 4 << 20, {}, PackageTablesRoom))
                return NoFileSystemExitCode;
            // Follows the mount; the database and the logs are found from here as in the other
            // tests.
            if (::chdir(Path("work").c_str()) != 0)
                return 127;
            std::string program = "./merrowick", action = "export", target = package;
            char* argv[] = {program.data(), action.data(), target.data(), nullptr};
            ::execv(MERROWICK_TOOL_PATH, argv);
            // Reached only when execv fails, since a successful call does not return. 127 matches
            // neither the expected 3 nor the code for a refused mount.
            return 127;
        },
        {{"CORVANE_UPGRADE_LOG", Path("logs")}, {"CORVANE_REGISTRY_ROOT", Path("reg")}});
    // Mounting needs rights that not every system grants. That is no failure of the export, so the
    // test is skipped.
    if (run.Exited && run.ExitCode == NoFileSystemExitCode)
        GTEST_SKIP() << "the system refuses a mount namespace with a tmpfs of its own";
    EXPECT_EQ(run.ExitCode, 3) << run.Out << run.Err;
    const std::string out = Normalise(run.Out);
    // The expected line is built by the same function the tool's library provides, with the ending
    // for a removed package, so a change of its wording does not need a second edit here.
    const std::string line =
        "[T] ERROR: " +
        Common::ToUtf8(Dml::Migration::DescribeNoRoom(
            Dml::Migration::MakeDataPackageConnectionString(Common::FromUtf8(package)),
            Dml::Migration::NoRoomEnding::PackageRemoved));
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
    // Checks the expected line itself: since it is generated, a wrong ending would otherwise
    // appear on both sides and go unnoticed.
    EXPECT_NE(line.find("its data package is removed"), std::string::npos);
    // The ending for data that stays in place must not appear, as it would contradict the removal.
    // The package directory is not listed here because the child had its own file system mounted
    // over it.
    EXPECT_EQ(out.find("What was written before stays"), std::string::npos) << out;
    EXPECT_EQ(out.find("Internal error"), std::string::npos) << out;
}

}  // namespace

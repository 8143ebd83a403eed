// The import action: its refusals and its test run through the built executable, and the
// writable road into a stand-in live service of either generation.
#include "migration/import/import_action.h"

#include "common/error_text.h"
#include "ipc/binding/access/binder.h"
#include "migration/file_core.h"
#include "migration/full_file_system.h"
#include "migration/isolated_checks.h"
#include "migration/copy/connection_store.h"
#include "migration/export/data_package.h"
#include "migration/tool/live_service_access.h"
#include "migration/tool/run_outcome.h"
#include "migration/copy/value_constraints.h"
#include "migration/live_service_util.h"
#include "migration/migration_test_util.h"
#include "por/unit/unit_builders.h"
#include "migration/import/recording_tracer.h"
#include "support/child_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>


namespace ImportActionTest {

using namespace PorTest;

// Objects of each upgrade class: machines 3 (one the previous server), instances 2, groups 2
// (one fixed), plans 2 (one local), one vault.
std::vector<UnitPtr> ImportPackageObjects() {
    const auto object = [](const char16_t* className, uint32_t n, int64_t stamp, UnitPtr body) {
        Common::Guid id{};
        id.Data1 = 0x7B000000u + n;
        CompositeOf(*body).Set(Factory().CreateProperty(
            Por::Title("ID"), WithTrait(WithTrait(Factory().CreateGuid(id), "PrimaryKey", Nil()),
                                        "Type", Str(className))));
        CompositeOf(*body).Set(
            Factory().CreateProperty(Por::Title("DmlTimeStamp"), Factory().CreateInt64(stamp)));
        return WithTrait(std::move(body), "Is", Str(className));
    };
    const auto host = [](uint32_t n) {
        Common::Guid id{};
        id.Data1 = 0x7B000000u + n;
        return Factory().CreateGuid(id);
    };
    std::vector<UnitPtr> objects;
    objects.push_back(object(u"MachineManagement::Machine", 1, 10,
                             Comp("Info", Comp("Role", U32(1), "Name", Str(u"server")))));
    objects.push_back(
        object(u"MachineManagement::Machine", 2, 11,
               Comp("Info", Comp("Name", Str(u"a"), "Agents", Arr(Comp("Id", Str(u"x"))),
                                 "ResidentialAddresses", Arr(Str(u"10.0.0.1"))))));
    objects.push_back(object(u"InstanceManagement::Instance", 3, 20,
                             Comp("HostID", host(2), "FullPath", Str(u"/a"), "Type", U32(4))));
    objects.push_back(object(u"GroupManagement::Group", 4, 30, Comp("Name", Str(u"g"))));
    objects.push_back(object(u"Dovo::Dto::ProtectionPlan", 5, 40, Comp("Origin", U32(2))));
    objects.push_back(object(u"Dovo::Dto::ProtectionPlan", 6, 41, Comp("Origin", U32(0))));
    objects.push_back(
        object(u"LocationManagement::CentralizedLocation", 7, 50, Comp("Name", Str(u"v"))));
    return objects;
}

class ImportActionFiles : public TestSupport::TempDirTest {
protected:
    std::string Path(const std::string& name) const { return Dir.File(name); }

    // A package (with its marker) or, unmarked, a plain database of the same objects, written
    // through a migration store as an export writes it.
    void WritePackage(const std::string& name, bool marked, bool withObjects = true) {
        MigrationTest::RunChecksInChild([&] {
            const std::shared_ptr<Dml::Migration::Store> package = Dml::Migration::CreateStore(
                Dml::ConnectionStringValue("sqlite-v2://" + Path(name)));
            const Dml::SynchronousDataStore data = package->GetDataStore();
            if (withObjects)
                for (const UnitPtr& object : ImportPackageObjects())
                    data.Create(*object);
            if (marked)
                Dml::Migration::WritePackageMarker(data);
        });
    }

    // The registry root's "ServerTCPPort" is a loopback port where nothing listens.
    TestSupport::ChildResult Import(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"merrowick", "import"});
        ::mkdir(Path("logs").c_str(), 0700);
        ::mkdir(Path("reg").c_str(), 0700);
        MigrationTest::WriteServerTcpPort(Path("reg"), NothingListening.Port());
        return TestSupport::ExecInChild(
            MERROWICK_TOOL_PATH, std::move(arguments), "",
            {{"CORVANE_UPGRADE_LOG", Path("logs")}, {"CORVANE_REGISTRY_ROOT", Path("reg")}});
    }
    MigrationTest::UnlistenedPort NothingListening;

    // Every tuple of the database, in order (opening a file may rewrite its fixed tables).
    std::string Dump(const std::string& name) {
        return TestSupport::RunCommand(
            "sqlite3 '" + Path(name) +
            "' 'SELECT Subject, Predicate, quote(Value), ValueType FROM HumanTuple "
            "ORDER BY 1, 2, 3' 2>&1");
    }
};

TEST_F(ImportActionFiles, RefusesWhatIsNoPackageAndUnknownOptions) {
    WritePackage("data.package", true);
    WritePackage("plain.db", false);
    const std::string text = Dir.Write("notes.txt", "not a database, just text\n");
    struct Case {
        const char* Name;
        std::vector<std::string> Arguments;
        int Exit;
        std::string OutLine;  // a line of standard output (time prefix normalised)
        std::string ErrPart;  // found in standard error
    };
    const std::vector<Case> cases = {
        {"missing package",
         {Path("absent.package"), "test"},
         2,
         "[T] ERROR: Package '" + Path("absent.package") + "' does not exist.",
         ""},
        {"plain database",
         {Path("plain.db"), "test"},
         2,
         "[T] ERROR: Provided source data package isn't valid Vornic11 KRV data package.",
         ""},
        {"option in capitals",
         {Path("data.package"), "TEST"},
         2,
         "[T] ERROR: Unknown option 'TEST': an import is given 'test' or <krv-address> "
         "<username> <password> after the package.",
         ""},
        {"nothing listening",
         {Path("data.package"), "127.0.0.1", "admin", "pw"},
         2,
         "[T] ERROR: Failed to connect to KRV at 127.0.0.1:" +
             std::to_string(NothingListening.Port()) +
             ". Reason: The connection failed: Connection refused.",
         ""},
        {"path with #",
         {Path("data#package"), "test"},
         2,
         "[T] ERROR: Package path '" + Path("data#package") + "' must not contain '#'.",
         ""},
        {"text file", {text, "test"}, 2,
         "[T] ERROR: Database '" + text + "' is not an SQLite database.", ""},
    };
    const std::string packageBefore = Dump("data.package");
    ASSERT_NE(packageBefore.find("Vornic11::KRV::Data"), std::string::npos) << packageBefore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TestSupport::ChildResult result = Import(c.Arguments);
        EXPECT_TRUE(result.Exited);
        EXPECT_EQ(result.ExitCode, c.Exit) << result.Out << result.Err;
        if (!c.OutLine.empty()) {
            EXPECT_NE(MigrationTest::Normalise(result.Out).find(c.OutLine + "\n"),
                      std::string::npos)
                << result.Out;
        }
        if (!c.ErrPart.empty()) {
            EXPECT_NE(result.Err.find("Internal error '"), std::string::npos) << result.Err;
            EXPECT_NE(result.Err.find(c.ErrPart), std::string::npos) << result.Err;
        }
        // Nothing was written after the refusal.
        EXPECT_EQ(MigrationTest::Normalise(result.Out).find("Importing Vornic11"),
                  std::string::npos);
    }
    EXPECT_EQ(Dump("data.package"), packageBefore);
}

// What lies beside a package is read only when it is a regular file of its own: a FIFO, a link
// to a device, a directory or a symbolic link as its "-wal", "-shm" or "-journal" ends the
// import's test run at once with exit 2 and a line naming that file, and nothing is written to
// TMPDIR (where the import copies the package).
TEST_F(ImportActionFiles, ACompanionFileThatIsNoFileOfItsOwnIsRefusedAtOnce) {
    WritePackage("data.package", true);
    const std::string other = Dir.Write("other.txt", "another file\n");
    const struct {
        const char* Name;
        const char* What;  // as the line says it
        std::function<int(const std::string&)> Make;
    } shapes[] = {
        {"a FIFO", "a special file", [](const std::string& at) { return ::mkfifo(at.c_str(), 0644); }},
        {"a link to a device", "a symbolic link",
         [](const std::string& at) { return ::symlink("/dev/zero", at.c_str()); }},
        {"a directory", "a directory", [](const std::string& at) { return ::mkdir(at.c_str(), 0755); }},
        {"a symbolic link", "a symbolic link",
         [&](const std::string& at) { return ::symlink(other.c_str(), at.c_str()); }},
    };
    const std::string package = Path("data.package");
    const std::string temporary = Path("tmp");
    ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
    ::mkdir(Path("logs").c_str(), 0700);
    for (const auto& shape : shapes)
        for (const std::string ending : {"-wal", "-shm", "-journal"}) {
            SCOPED_TRACE(std::string(shape.Name) + " as " + ending);
            const std::string at = package + ending;
            ASSERT_EQ(shape.Make(at), 0);
            const auto started = std::chrono::steady_clock::now();
            auto child = TestSupport::RunningChild::Start(
                "/usr/bin/env", {"env", "TMPDIR=" + temporary,
                                 "CORVANE_UPGRADE_LOG=" + Path("logs"), MERROWICK_TOOL_PATH,
                                 "import", package, "test"});
            ASSERT_TRUE(child);
            // A bound that fails the case rather than a pause: a run that hangs is killed.
            const TestSupport::ChildResult result = child->Wait(20000);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
            EXPECT_TRUE(result.Exited);
            EXPECT_EQ(result.ExitCode, 2) << result.Out << result.Err;
            EXPECT_NE(result.Out.find("ERROR: Database '" + package +
                                      "' cannot be used: its journal file '" + at + "' is " +
                                      shape.What),
                      std::string::npos)
                << result.Out;
            EXPECT_TRUE(std::filesystem::is_empty(temporary));
            std::error_code ignored;
            std::filesystem::remove(at, ignored);
        }
}

// An import copies its package (and the package's "-wal") into TMPDIR: where TMPDIR has less
// room than the sizes the files have, the import is refused at once with exit 2 and a line
// naming the room needed and the room free, and nothing is written there. Both files are
// sparse here, so that they take no room where they lie.
TEST_F(ImportActionFiles, ATmpdirWithoutRoomForTheCopyIsRefusedBeforeAnythingIsWritten) {
    WritePackage("data.package", true);
    const uint64_t large = uint64_t(64) << 20;
    ASSERT_EQ(::truncate(Dir.Write("sparse.package", "").c_str(), off_t(large)), 0);
    const std::string temporary = Path("tmp");
    ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
    ::mkdir(Path("logs").c_str(), 0700);
    const struct {
        const char* Name;
        std::string Package;
        bool SparseLog;  // a sparse "-wal" beside it
    } roads[] = {
        {"a sparse -wal beside the package", Path("data.package"), true},
        {"a sparse package", Path("sparse.package"), false},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.Name);
        const std::string log = road.Package + "-wal";
        if (road.SparseLog) {
            ASSERT_EQ(::truncate(Dir.Write(road.Package.substr(Dir.Path().size() + 1) + "-wal",
                                           "").c_str(),
                                 off_t(large)),
                      0);
        }
        struct stat package {};
        ASSERT_EQ(::stat(road.Package.c_str(), &package), 0);
        const uint64_t needed = uint64_t(package.st_size) + (road.SparseLog ? large : 0);
        // TMPDIR is a small file system of the child's own with 2 MiB free; the child lists
        // what TMPDIR holds after the tool ended.
        const TestSupport::ChildResult result = TestSupport::RunInChild(
            [&] {
                if (!MigrationTest::MountFullFileSystem(temporary, 4 << 20, {}, 2 << 20))
                    return MigrationTest::NoFileSystemExitCode;
                const std::string command = "\"$0\" import \"$1\" test; status=$?; echo; "
                                            "echo \"held: $(ls -A \"$TMPDIR\")\"; exit $status";
                ::execl("/bin/sh", "sh", "-c", command.c_str(), MERROWICK_TOOL_PATH,
                        road.Package.c_str(), nullptr);
                return 127;
            },
            {{"TMPDIR", temporary}, {"CORVANE_UPGRADE_LOG", Path("logs")}});
        if (result.Exited && result.ExitCode == MigrationTest::NoFileSystemExitCode)
            GTEST_SKIP() << "this system refuses a mount namespace";
        EXPECT_TRUE(result.Exited);
        EXPECT_EQ(result.ExitCode, 2) << result.Out << result.Err;
        EXPECT_NE(result.Out.find("ERROR: Source data package '" + road.Package +
                                  "' is read through a copy of its own, and it needs " +
                                  std::to_string(needed) + " bytes in '" + temporary +
                                  "', where "),
                  std::string::npos)
            << result.Out;
        EXPECT_NE(result.Out.find("\nheld: filler\n"), std::string::npos) << result.Out;
        ::unlink(log.c_str());
    }
}

// TMPDIR with room for the package's copy but not for the "-shm" SQLite makes beside it to read
// a WAL package: the import is refused with exit 2 and a line that names TMPDIR and its lack of
// room, never one that calls the package damaged, and nothing is left there.
TEST_F(ImportActionFiles, ATmpdirWithoutRoomForSqlitesFilesBesideTheCopyIsToldAsRoom) {
    WritePackage("data.package", true);
    const std::string package = Path("data.package");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(package.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_FALSE(std::filesystem::exists(package + "-wal"));
    const std::string temporary = Path("tmp");
    ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
    ::mkdir(Path("logs").c_str(), 0700);
    // Room for the copy and one page more: a "-shm" takes 32 KiB.
    const size_t keep = (std::filesystem::file_size(package) + 4095) / 4096 * 4096 + 4096;
    const TestSupport::ChildResult result = TestSupport::RunInChild(
        [&] {
            if (!MigrationTest::MountFullFileSystem(temporary, 4 << 20, {}, keep))
                return MigrationTest::NoFileSystemExitCode;
            const std::string command = "\"$0\" import \"$1\" test; status=$?; echo; "
                                        "echo \"held: $(ls -A \"$TMPDIR\")\"; exit $status";
            ::execl("/bin/sh", "sh", "-c", command.c_str(), MERROWICK_TOOL_PATH, package.c_str(),
                    nullptr);
            return 127;
        },
        {{"TMPDIR", temporary}, {"CORVANE_UPGRADE_LOG", Path("logs")}});
    if (result.Exited && result.ExitCode == MigrationTest::NoFileSystemExitCode)
        GTEST_SKIP() << "this system refuses a mount namespace";
    EXPECT_TRUE(result.Exited);
    EXPECT_EQ(result.ExitCode, 2) << result.Out << result.Err;
    EXPECT_NE(result.Out.find("ERROR: Source data package '" + package +
                              "' is read through a copy of its own, and no room is left in '" +
                              temporary + "' for the files SQLite makes beside it. Set TMPDIR to "
                              "a directory with room for them."),
              std::string::npos)
        << result.Out;
    EXPECT_EQ(result.Out.find("damaged"), std::string::npos) << result.Out;
    EXPECT_NE(result.Out.find("\nheld: filler\n"), std::string::npos) << result.Out;
}

// SQLite reads the journal files of a package named through a symbolic link beside the file the
// link leads to. What a writer committed to that file's "-wal" and left there is imported with
// the rest (every object, as from the package by its own path); a symbolic link, a directory, a
// FIFO or a file with a second name there ends the import's test run at once with exit 2 and a
// line naming that journal file, and nothing is written to TMPDIR or taken away.
TEST_F(ImportActionFiles, APackageNamedThroughALinkIsReadWithTheJournalOfItsRealFile) {
    WritePackage("full.package", true);
    WritePackage("empty.package", true, false);
    ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
    // The package's file holds the marker only; every object is in its "-wal", committed by a
    // writer that ended without moving it into the file.
    std::filesystem::copy_file(Path("empty.package"), Path("real/data.package"));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path("real/data.package").c_str(), &db), SQLITE_OK);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        const std::string moved = TestSupport::RunCommand(
            "sqlite3 '" + Path("full.package") +
            "' \"SELECT group_concat(name, ' ') FROM sqlite_master WHERE type = 'table'\"");
        std::string script = "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                             "ATTACH '" + Path("full.package") + "' AS s; BEGIN;";
        std::istringstream names(moved);
        for (std::string table; names >> table;)
            script += " DELETE FROM main.\"" + table + "\"; INSERT INTO main.\"" + table +
                      "\" SELECT * FROM s.\"" + table + "\";";
        script += " COMMIT; DETACH s;";
        EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    ASSERT_GT(std::filesystem::file_size(Path("real/data.package-wal")), 0u);
    ASSERT_EQ(::symlink("real/data.package", Path("data.lnk").c_str()), 0);
    const std::string temporary = Path("tmp");
    ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
    ::mkdir(Path("logs").c_str(), 0700);
    const auto importTest = [&](const std::string& package) {
        for (const std::string& name : MigrationTest::ListDirectory(Path("logs")))
            ::unlink(Path("logs/" + name).c_str());
        auto child = TestSupport::RunningChild::Start(
            "/usr/bin/env", {"env", "TMPDIR=" + temporary, "CORVANE_UPGRADE_LOG=" + Path("logs"),
                             MERROWICK_TOOL_PATH, "import", package, "test"});
        EXPECT_TRUE(child);
        // A bound that fails the case rather than a pause: a run that hangs is killed.
        return child ? child->Wait(20000) : TestSupport::ChildResult();
    };
    const auto created = [&] {
        const std::vector<std::string> logs = MigrationTest::ListDirectory(Path("logs"));
        const std::string log =
            logs.size() == 1 ? TestSupport::TempDir::Read(Path("logs/" + logs[0])) : "";
        size_t count = 0;
        for (size_t at = log.find("Object successfully created."); at != std::string::npos;
             at = log.find("Object successfully created.", at + 1))
            ++count;
        return count;
    };
    {
        SCOPED_TRACE("committed writes in the real file's -wal");
        const TestSupport::ChildResult result = importTest(Path("data.lnk"));
        EXPECT_TRUE(result.Exited && result.ExitCode == 0) << result.Out << result.Err;
        EXPECT_NE(result.Out.find("ERROR: Skipping KRV machine: '7B000001"), std::string::npos)
            << result.Out;
        EXPECT_EQ(created(), 5u) << result.Out;
        EXPECT_TRUE(std::filesystem::is_empty(temporary));
    }
    // That "-wal" as a link to the file holding the writes, or as a second name of it: the
    // refusal's remedy, followed as the line gives it, keeps every committed write.
    const std::string wal =
        (std::filesystem::canonical(Path("real")) / "data.package-wal").string();
    const std::string kept = Path("kept-wal");
    const struct {
        const char* What;
        int (*Make)(const char* from, const char* at);
    } names[] = {{"a symbolic link", &::symlink}, {"a file with 2 names", &::link}};
    for (const auto& name : names) {
        SCOPED_TRACE(std::string(name.What) + " as the real file's -wal, which holds the writes");
        ASSERT_EQ(::rename(wal.c_str(), kept.c_str()), 0);
        ASSERT_EQ(name.Make(kept.c_str(), wal.c_str()), 0);
        const TestSupport::ChildResult refused = importTest(Path("data.lnk"));
        EXPECT_TRUE(refused.Exited && refused.ExitCode == 2) << refused.Out << refused.Err;
        const std::string as = "(as in: ";
        const size_t from = refused.Out.find(as);
        const size_t to = refused.Out.find("), and run again.", from);
        ASSERT_NE(to, std::string::npos) << refused.Out;
        EXPECT_EQ(refused.Out.find("Remove"), std::string::npos) << refused.Out;
        int status = -1;
        TestSupport::RunCommand(refused.Out.substr(from + as.size(), to - from - as.size()),
                                &status);
        EXPECT_EQ(status, 0);
        const TestSupport::ChildResult result = importTest(Path("data.lnk"));
        EXPECT_TRUE(result.Exited && result.ExitCode == 0) << result.Out << result.Err;
        EXPECT_EQ(created(), 5u) << result.Out;
        EXPECT_TRUE(std::filesystem::is_empty(temporary));
        ::unlink(kept.c_str());
    }
    // The journal files of a plain package, named through a link.
    std::filesystem::copy_file(Path("full.package"), Path("real/plain.package"));
    ASSERT_EQ(::symlink("real/plain.package", Path("plain.lnk").c_str()), 0);
    const std::string other = Dir.Write("other.txt", "another file\n");
    const std::vector<MigrationTest::JournalShape> shapes =
        MigrationTest::JournalShapesThatAreNoFileOfTheirOwn(other);
    const std::string journal =
        (std::filesystem::canonical(Path("real")) / "plain.package-wal").string();
    for (const auto& shape : shapes) {
        SCOPED_TRACE(std::string(shape.What) + " as the real file's -wal");
        ASSERT_EQ(shape.Make(journal), 0);
        const TestSupport::ChildResult result = importTest(Path("plain.lnk"));
        EXPECT_TRUE(result.Exited);
        EXPECT_EQ(result.ExitCode, 2) << result.Out << result.Err;
        EXPECT_NE(result.Out.find("ERROR: Database '" + Path("plain.lnk") +
                                  "' cannot be used: its journal file '" + journal + "' is " +
                                  shape.What),
                  std::string::npos)
            << result.Out;
        EXPECT_TRUE(std::filesystem::is_empty(temporary));
        struct stat status {};
        EXPECT_EQ(::lstat(journal.c_str(), &status), 0);
        std::error_code ignored;
        std::filesystem::remove(journal, ignored);
    }
}

// SIGINT or SIGTERM while an import to a live server is still connecting (the server took the
// connection and never answers): the process ends by the signal, the import's copy of the
// package goes, and the last line says that no write to the server was in flight, as for every
// interruption of an import between writes, never that a group was not kept.
TEST_F(ImportActionFiles, AnImportInterruptedWhileItConnectsSaysNoWriteWasInFlight) {
    WritePackage("data.package", true);
    // A loopback port that takes connections and never answers.
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listening, 8), 0);
    ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string temporary = Path("tmp");
    for (const std::string& directory : {temporary, Path("logs"), Path("reg")})
        ::mkdir(directory.c_str(), 0700);
    MigrationTest::WriteServerTcpPort(Path("reg"), ntohs(address.sin_port));
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto child = TestSupport::RunningChild::Start(
            "/usr/bin/env",
            {"env", "TMPDIR=" + temporary, "CORVANE_UPGRADE_LOG=" + Path("logs"),
             "CORVANE_REGISTRY_ROOT=" + Path("reg"), MERROWICK_TOOL_PATH, "import",
             Path("data.package"), "127.0.0.1", "admin", "pw"});
        ASSERT_TRUE(child);
        // The line the import writes just before it connects.
        std::string out;
        while (const std::optional<std::string> line = child->ReadLine(20000)) {
            out += *line + "\n";
            if (line->find("INFO: Connecting to KRV") != std::string::npos)
                break;
        }
        ASSERT_NE(out.find("INFO: Connecting to KRV"), std::string::npos) << out;
        child->Kill(signal);
        const TestSupport::ChildResult result = child->Wait(20000);
        out += result.Out;
        EXPECT_FALSE(result.Exited);
        EXPECT_EQ(result.Signal, signal) << out;
        EXPECT_TRUE(MigrationTest::Normalise(out).ends_with(
            "\n[T] ERROR: Interrupted; no write to the server was in flight; run the same "
            "command again to complete.\n"))
            << out;
        EXPECT_TRUE(std::filesystem::is_empty(temporary));
    }
    ::close(listening);
}

// The lines appear in the text in this order (other lines may come between them).
void ExpectLinesInOrder(const std::string& text, const std::vector<std::string>& lines) {
    size_t position = 0;
    for (const std::string& line : lines) {
        const size_t found = text.find(line, position);
        ASSERT_NE(found, std::string::npos)
            << "missing after offset " << position << ": " << line << "\n"
            << text;
        position = found + line.size();
    }
}

TEST_F(ImportActionFiles, TestRunImportsIntoTheNullTargetAndChangesNothing) {
    WritePackage("data.package", true);
    const std::string packageBefore = Dump("data.package");
    const TestSupport::ChildResult result = Import({Path("data.package"), "test"});
    EXPECT_TRUE(result.Exited && result.ExitCode == 0) << result.ExitCode << result.Err;
    EXPECT_EQ(result.Err, "");
    const std::string id = "-0000-0000-0000-000000000000";
    ExpectLinesInOrder(
        MigrationTest::Normalise(result.Out),
        {"[T] INFO: Checking source data package: '" + Path("data.package") + "'.\n",
         "[T] INFO: Validating source data package: '" + Path("data.package") + "'.\n",
         "[T] INFO: Test data importing.\n",
         "[T] INFO: Starting to copy 'MachineManagement::Machine'.\n",
         "[T] ERROR: Skipping KRV machine: '7B000001" + id + "'\n",
         "[T] INFO: Starting to copy 'InstanceManagement::Instance'.\n",
         "[T] INFO: Starting to copy 'GroupManagement::Group'.\n",
         "[T] INFO: Starting to copy 'Dovo::Dto::ProtectionPlan'.\n",
         "[T] INFO: Starting to copy 'LocationManagement::CentralizedLocation'.\n",
         "[T] INFO: Updating groups data format...\n",
         "[T] INFO: Updating protection plans data format...\n",
         "[T] INFO: Importing Vornic11 KRV data successfully finished.\n"});
    // The verbose log tells each decision, in handler order; the null target has nothing, so
    // every accepted object is created.
    const std::vector<std::string> logs = MigrationTest::ListDirectory(Path("logs"));
    ASSERT_EQ(logs.size(), 1u);
    const std::string log =
        MigrationTest::Normalise(TestSupport::TempDir::Read(Path("logs/" + logs[0])));
    ExpectLinesInOrder(
        log, {"Importing agent: 'a', '7B000002" + id + "'", "Object successfully created.",
              "Resolving agent for instance '/a' ('7B000003" + id + "'): '7B000002" + id + "'",
              "Importing instance: '/a' (Type: 4)", "Object successfully created.",
              "Importing group: 'g' (Type: 0)", "Object successfully created.",
              "Importing protection plan: '', '7B000005" + id + "'", "Object successfully created.",
              "Skipping non-centralized protection plan: '7B000006" + id + "'",
              "Importing centralized vault: 'v' (Type: 0)", "Object successfully created."});
    size_t created = 0;
    for (size_t at = log.find("Object successfully created."); at != std::string::npos;
         at = log.find("Object successfully created.", at + 1))
        ++created;
    EXPECT_EQ(created, 5u);
    EXPECT_EQ(Dump("data.package"), packageBefore);
}

// A live service over a migration store of an SQLite file, reached at one host with one user
// name and password only.
class ImportStandInService final : public Dml::Migration::LiveServiceAccess {
public:
    explicit ImportStandInService(std::shared_ptr<Dml::Migration::Store> database)
        : Database(std::move(database)) {}

    std::shared_ptr<Binding::AccessPoint> ConnectAccessPoint(const std::string& host,
                                                             const Common::String& userName,
                                                             const Common::String& password,
                                                             int32_t) override {
        if (host != "127.0.0.1" || userName != u"operator" || password != u"right")
            Common::ThrowError(Common::Error(0x00B90005, u"Access denied.", COMMON_LINE_TAG));
        // Only handed back to this service: any non-null pointer stands for the access point.
        return std::shared_ptr<Binding::AccessPoint>(
            Database, reinterpret_cast<Binding::AccessPoint*>(Database.get()));
    }
    std::shared_ptr<Dml::PostOffice> CreateRemotePostOffice(
        const std::shared_ptr<Binding::AccessPoint>&) override {
        return std::shared_ptr<Dml::PostOffice>(Database, &Database->GetPostOffice());
    }
    std::shared_ptr<Dml::ObjectRegistry> CreateRemoteObjectRegistry(
        const std::shared_ptr<Binding::AccessPoint>&,
        const std::shared_ptr<Por::Construction::UnitFactory>&) override {
        return std::shared_ptr<Dml::ObjectRegistry>(Database, &Database->GetObjectRegistry());
    }

private:
    std::shared_ptr<Dml::Migration::Store> Database;
};

TEST_F(ImportActionFiles, LiveImportReachesOnlyACurrentGenerationService) {
    WritePackage("data.package", true);
    struct Case {
        const char* Name;
        bool Current;
        const char* Password;
        int Exit;
        std::string Line;  // the last line traced
    };
    const std::vector<Case> cases = {
        {"current generation", true, "right", Dml::Migration::ExitSucceeded,
         "INFO: Importing Vornic11 KRV data successfully finished."},
        {"previous generation", false, "right", Dml::Migration::ExitRejected,
         "ERROR: Vornic11 KRV data package can be imported to Pellanor12 KRV only."},
        {"wrong password", true, "wrong", Dml::Migration::ExitRejected,
         "ERROR: Failed to connect to KRV at 127.0.0.1:<port>. Reason: Access denied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string service = Path(std::string("service-") + c.Name + ".db");
        MigrationTest::RunChecksInChild([&] {
            const std::shared_ptr<Dml::Migration::Store> database =
                Dml::Migration::CreateStore(Dml::ConnectionStringValue("sqlite-v2://" + service));
            if (c.Current) {
                const Por::Unit marker =
                    Dml::Migration::MakeFixedObject(Dml::Migration::CurrentGenerationClass);
                database->GetDataStore().Create(marker.GetUnit());
            }
            std::shared_ptr<Dml::Migration::LiveServiceAccess> access =
                std::make_shared<ImportStandInService>(database);
            // Twice: the second run creates nothing and overwrites the signal objects.
            for (int run = 0; run < 2; ++run) {
                Dml::Migration::RunOutcome outcome;
                Dml::Migration::ActionContext context{outcome, access};
                auto tracer = std::make_shared<UpgradeTest::RecordingTracer>();
                std::vector<std::string> arguments = {"merrowick", "import",   Path("data.package"),
                                                      "127.0.0.1", "operator", c.Password};
                std::vector<char*> argv;
                for (std::string& argument : arguments)
                    argv.push_back(argument.data());
                Dml::Migration::RunImportAction(6, argv.data(), tracer, context);
                EXPECT_EQ(outcome.GetExitStatus(), c.Exit);
                ASSERT_FALSE(tracer->Lines.empty());
                // Without a port in the host, the line names the service's default port.
                EXPECT_EQ(tracer->Lines.back(),
                          std::regex_replace(c.Line, std::regex("<port>"),
                                             std::to_string(Binding::GetBrowserConfig().ServerTCPPort)));
            }
        });
        const auto count = [&](const char* className) {
            return TestSupport::RunCommand("sqlite3 '" + service +
                                           "' \"SELECT count(DISTINCT Subject) FROM HumanTuple "
                                           "WHERE Predicate = '^Is' AND Value = '" +
                                           className + "'\" 2>&1");
        };
        const bool imported = c.Current && c.Exit == Dml::Migration::ExitSucceeded;
        const std::string one = imported ? "1\n" : "0\n";
        EXPECT_EQ(count("MachineManagement::Machine"), one);
        EXPECT_EQ(count("InstanceManagement::Instance"), one);
        EXPECT_EQ(count("GroupFromKrvForUpgradeFromVornic11"), one);
        EXPECT_EQ(count("PlanFromKrvForUpgradeFromVornic11"), one);
        EXPECT_EQ(count("LocationManagement::CentralizedLocation"), one);
        EXPECT_EQ(count("RequestForGroupUpgradeFromVornic11"), one);
        EXPECT_EQ(count("PingForUpgradeFromVornic11"), one);
        if (imported) {
            // The instance carries its machine's address.
            EXPECT_NE(TestSupport::RunCommand("sqlite3 '" + service +
                                              "' \"SELECT Predicate FROM HumanTuple WHERE "
                                              "Predicate LIKE '%ResidentialAddressV4%'\" 2>&1")
                          .find("ResidentialAddressV4"),
                      std::string::npos);
        }
    }
}

}  // namespace ImportActionTest

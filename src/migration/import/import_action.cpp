#include "migration/import/import_action.h"

#include "common/format.h"
#include "db/data_errors.h"
#include "db/service_table.h"
#include "db/sqlite/sqlite_existing_file.h"
#include "file/file_utils.h"
#include "migration/copy/connection_store.h"
#include "migration/copy/copy_action.h"
#include "migration/copy/copy_engine.h"
#include "migration/copy/judgement/store_checks.h"
#include "migration/export/data_package.h"
#include "migration/import/upgrade_import.h"
#include "migration/tool/ending_signals.h"
#include "migration/tool/live_arguments.h"
#include "migration/tool/live_failure.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace Dml::Migration {
namespace {

// The files SQLite may keep beside the copy, and the copy's directory last: the paths the
// signal handler removes, each pointing into a string the copy owns and keeps unchanged while
// the handler is installed.
constexpr const char* CopyFileEndings[] = {"", "-wal", "-shm", "-journal"};
constexpr size_t CopySignalPathCount = std::size(CopyFileEndings) + 1;
std::atomic<const char*> CopySignalPaths[CopySignalPathCount];

// A signal that ends an import (EndingSignals): the copy goes (unlink and rmdir are safe in a
// signal handler), then the signal ends the process as it would have without the handler.
void RemovePackageCopyAndEnd(int signalNumber) {
    for (size_t i = 0; i + 1 < CopySignalPathCount; ++i)
        if (const char* text = CopySignalPaths[i].load())
            ::unlink(text);
    if (const char* directory = CopySignalPaths[CopySignalPathCount - 1].load())
        ::rmdir(directory);
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

// The import's own copy of the data package (with its write-ahead log, when one lies beside it).
// Opening a store writes to its file (SQLite's journal files, the store's service tables, its
// counter object), so the import's checks and its store open this copy and the package is only
// read, once, to make it: it is never opened for writing, and may be read-only. The
// copy lives in a new directory (mode 0700) under TMPDIR (else /tmp) and goes with the files
// SQLite made beside it when the import ends, or when a signal ends the process
// (EndingSignals).
class PackageCopy {
public:
    // On failure GetPath() is empty and failure says what could not be done.
    PackageCopy(const std::string& package, Common::String& failure) {
        const char* base = std::getenv("TMPDIR");
        Parent = base && *base ? base : "/tmp";
        const std::string& parent = Parent;
        // The package and its write-ahead log are judged before anything is made (only a
        // regular file is read, and of the log only one with one name: the import refused any
        // other before), and the copy is made only where the room of their sizes then is free.
        // Transactions a writer committed to the log and did not yet move into the file are
        // part of what the package holds: the log is copied beside the copy, where SQLite reads
        // it when the copy opens. The log is the one beside the file the package's name leads
        // to, where SQLite keeps it.
        Data::Sqlite::FileToCopy file;
        Data::Sqlite::FileToCopy log;
        const std::string logPath = Data::Sqlite::CompanionFileOf(package, "-wal");
        struct stat logStatus {};
        const bool hasLog = ::lstat(logPath.c_str(), &logStatus) == 0;
        int unreadable = file.Open(package, false);
        std::string unreadablePath = package;
        if (unreadable == 0 && hasLog) {
            unreadable = log.Open(logPath, true);
            unreadablePath = logPath;
        }
        if (unreadable != 0) {
            Unreadable = true;
            failure = Common::FormatPlaceholders(
                u"'{0}' cannot be read: {1}", Common::FromUtf8(unreadablePath),
                Common::FromUtf8(unreadable == ELOOP ? "it is a symbolic link"
                                                     : std::strerror(unreadable)));
            return;
        }
        const uint64_t needed = file.Size() + log.Size();
        uint64_t room = 0;
        if (Data::Sqlite::RoomIn(parent, room) && room < needed) {
            failure = Common::FormatPlaceholders(
                u"it needs {0} bytes in '{1}', where {2} bytes are free",
                Common::FromUtf8(std::to_string(needed)), Common::FromUtf8(parent),
                Common::FromUtf8(std::to_string(room)));
            return;
        }
        std::string pattern = parent + "/merrowick-import-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            failure = Common::FormatPlaceholders(u"no directory can be made in '{0}': {1}",
                                                 Common::FromUtf8(parent),
                                                 Common::FromUtf8(std::strerror(errno)));
            return;
        }
        Directory = pattern;
        for (size_t i = 0; i < std::size(CopyFileEndings); ++i)
            Files[i] = Directory + "/package" + CopyFileEndings[i];
        for (size_t i = 0; i < std::size(CopyFileEndings); ++i)
            CopySignalPaths[i].store(Files[i].c_str());
        CopySignalPaths[CopySignalPathCount - 1].store(Directory.c_str());
        Handler.emplace(&RemovePackageCopyAndEnd);

        const auto copyInto = [](Data::Sqlite::FileToCopy& from, const std::string& to) {
            const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            int error = target < 0 ? errno : from.CopyTo(target);
            if (target >= 0 && ::close(target) != 0 && error == 0)
                error = errno;
            return error;
        };
        int error = copyInto(file, Files[0]);
        if (error == 0 && hasLog)
            error = copyInto(log, Files[1]);
        if (error != 0)
            failure = Common::FormatPlaceholders(u"it cannot be copied to '{0}': {1}",
                                                 Common::FromUtf8(Directory),
                                                 Common::FromUtf8(std::strerror(error)));
        else
            Path = Files[0];
    }

    // Whether the package or its log could not be read (what lies there changed after it was
    // judged), rather than copied.
    bool IsUnreadable() const { return Unreadable; }

    ~PackageCopy() {
        for (const std::string& file : Files)
            if (!file.empty())
                ::unlink(file.c_str());
        if (!Directory.empty())
            ::rmdir(Directory.c_str());
        Handler.reset();
        for (std::atomic<const char*>& path : CopySignalPaths)
            path.store(nullptr);
    }

    PackageCopy(const PackageCopy&) = delete;
    PackageCopy& operator=(const PackageCopy&) = delete;

    const std::string& GetPath() const { return Path; }
    // The directory the copy is made under (TMPDIR, else /tmp).
    const std::string& GetParent() const { return Parent; }

private:
    std::string Parent;
    std::string Directory;
    std::string Files[std::size(CopyFileEndings)];
    std::string Path;
    bool Unreadable = false;
    std::optional<EndingSignalHandler> Handler;
};

}  // namespace

void RunImportAction(int argumentCount, char** arguments, const std::shared_ptr<Tracer>& tracer,
                     ActionContext& context) {
    // An import to a live server is interrupted as a live server's run from its start: no
    // write of it is in flight before it connects.
    std::optional<LiveServerRun> live;
    if (argumentCount == 6)
        live.emplace();
    const Common::String packagePath = Common::FromUtf8(arguments[2]);
    // A mistyped option is refused before the package is opened (opening writes to it).
    if (argumentCount != 6 && std::string_view(arguments[3]) != "test") {
        tracer->TraceError(Common::FormatPlaceholders(
            u"Unknown option '{0}': an import is given 'test' or <krv-address> <username> "
            u"<password> after the package.",
            Common::FromUtf8(arguments[3])));
        context.Outcome.Refuse();
        return;
    }
    tracer->TraceInfo(
        Common::FormatPlaceholders(u"Checking source data package: '{0}'.", packagePath));
    // The connection-string grammar ends a location at "#": the package would be read from (and
    // opening writes to) another file.
    if (packagePath.find(u'#') != Common::String::npos) {
        tracer->TraceError(
            Common::FormatPlaceholders(u"Package path '{0}' must not contain '#'.", packagePath));
        context.Outcome.Refuse();
        return;
    }
    if (!FileUtils::FileExist(packagePath)) {
        tracer->TraceError(
            Common::FormatPlaceholders(u"Package '{0}' does not exist.", packagePath));
        context.Outcome.Refuse();
        return;
    }
    // An empty file would become a new SQLite database when opened.
    struct stat packageStatus {};
    if (::stat(arguments[2], &packageStatus) == 0 && S_ISREG(packageStatus.st_mode) &&
        packageStatus.st_size == 0) {
        tracer->TraceError(Common::FormatPlaceholders(
            u"Package '{0}' is an empty file, not a data package.", packagePath));
        context.Outcome.Refuse();
        return;
    }
    // The package is only read, once, to make the import's copy: a directory or a file of
    // another kind is refused before that.
    if (::stat(arguments[2], &packageStatus) == 0 && !S_ISREG(packageStatus.st_mode)) {
        tracer->TraceError(
            Common::FormatPlaceholders(u"Database '{0}' is not a file.", packagePath));
        context.Outcome.Refuse();
        return;
    }
    // What lies beside the package is read only when it is a file of its own: a FIFO would hang
    // the copy, a link to a device fill TMPDIR.
    const Common::String companion = CheckCompanionFiles(packagePath, arguments[2]);
    if (!companion.empty()) {
        tracer->TraceError(companion);
        context.Outcome.Refuse();
        return;
    }
    // Declared before the stores, so that they are closed before their files go.
    Common::String copyFailure;
    const PackageCopy copy(Common::ToUtf8(packagePath), copyFailure);
    if (copy.IsUnreadable()) {
        tracer->TraceError(Common::FormatPlaceholders(u"Source data package '{0}': {1}.",
                                                      packagePath, copyFailure));
        context.Outcome.Refuse();
        return;
    }
    if (copy.GetPath().empty()) {
        tracer->TraceError(Common::FormatPlaceholders(
            u"Source data package '{0}' is read through a copy of its own, and {1}. Set TMPDIR "
            u"to a directory with room for it.",
            packagePath, copyFailure));
        context.Outcome.Refuse();
        return;
    }
    // Every check that opens a database opens the copy (opening writes), and its line names
    // the package.
    const Common::String copyPath = Common::FromUtf8(copy.GetPath());
    const auto naming = [&](Common::String line) {
        for (size_t at = line.find(copyPath); at != Common::String::npos;
             at = line.find(copyPath, at + packagePath.size()))
            line.replace(at, copyPath.size(), packagePath);
        return line;
    };
    const Dml::ConnectionStringValue package(MakeDataPackageConnectionString(copyPath));
    const Common::String reason = CheckStoreConnectionString(package, StoreUse::Source);
    if (!reason.empty()) {
        tracer->TraceError(naming(reason));
        context.Outcome.Refuse();
        return;
    }
    // Damaged pages would be read in part, or not at all, and the import would pass: the whole
    // file is checked first, by reading only.
    Common::String problem;
    try {
        problem = Common::FromUtf8(ReadSqliteFileFirstProblem(copyPath));
    } catch (const Common::Error& error) {
        // No room in TMPDIR for the files SQLite makes beside the copy is no damage.
        if (Data::IsNoRoomError(error)) {
            tracer->TraceError(Common::FormatPlaceholders(
                u"Source data package '{0}' is read through a copy of its own, and no room is "
                u"left in '{1}' for the files SQLite makes beside it. Set TMPDIR to a directory "
                u"with room for them.",
                packagePath, Common::FromUtf8(copy.GetParent())));
            context.Outcome.Refuse();
            return;
        }
        problem = error.GetSubError().IsSuccess() ? error.GetMessage()
                                                  : error.GetSubError().GetMessage();
    }
    if (!problem.empty()) {
        tracer->TraceError(Common::FormatPlaceholders(
            u"Source data package '{0}' is damaged: {1}", packagePath, naming(problem)));
        context.Outcome.Refuse();
        return;
    }
    const std::shared_ptr<Store> source = CreateReadOnlyStore(package);
    tracer->TraceInfo(
        Common::FormatPlaceholders(u"Validating source data package: '{0}'.", packagePath));
    if (!IsValidDataPackage(source->GetDataStore())) {
        tracer->TraceError(u"Provided source data package isn't valid Vornic11 KRV data package.");
        context.Outcome.Refuse();
        return;
    }

    std::shared_ptr<Store> target;
    if (argumentCount == 6) {
        // Start-up refuses these before the action runs; a direct caller is refused here.
        const Common::String refusal = CheckLiveArguments(u"import", argumentCount, arguments);
        if (!refusal.empty()) {
            tracer->TraceError(refusal);
            context.Outcome.Refuse();
            return;
        }
        const std::string host = arguments[3];
        const Common::String user = Common::FromUtf8(arguments[4]);
        const Common::String password = Common::FromUtf8(arguments[5]);
        tracer->TraceInfo(Common::FormatPlaceholders(u"Connecting to KRV '{0}@{1}'.", user,
                                                     Common::FromUtf8(host)));
        Common::Error failure;
        target = ConnectLiveStore(*context.LiveServices, host, user, password, tracer, false,
                                 &failure);
        if (!target) {
            TraceLiveFailure(*tracer, u"KRV", host, user, failure);
            context.Outcome.Refuse();
            return;
        }
        bool previous = false;
        if (!RunLiveStep(u"Reading the generation of the server", false,
                         [&] { previous = IsPreviousGenerationServer(target->GetDataStore()); },
                         *tracer, context.Outcome))
            return;
        if (previous) {
            tracer->TraceError(u"Vornic11 KRV data package can be imported to Pellanor12 KRV only.");
            context.Outcome.Refuse();
            return;
        }
        tracer->TraceInfo(Common::FormatPlaceholders(u"Importing data to KRV '{0}@{1}'.",
                                                     Common::FromUtf8(host), user));
    } else {
        target = CreateNullStore();
        tracer->TraceInfo(u"Test data importing.");
    }

    try {
        ImportUpgradeObjects(source, target, tracer, &context.Outcome);
    } catch (const Common::Error& error) {
        // The server stalled too often (or the like): named and counted already, and every
        // further write would meet the same.
        if (!EndsTheCopies(error))
            throw;
        return;
    }
    // What a peer or the network does to these writes fails them as groups of the run, named
    // with what became of each write.
    tracer->TraceInfo(u"Updating groups data format...");
    RunLiveStep(u"Writing the request to update the groups' data format", true,
                [&] { WriteGroupUpgradeRequest(target->GetDataStore()); }, *tracer,
                context.Outcome);
    tracer->TraceInfo(u"Updating protection plans data format...");
    RunLiveStep(u"Writing the request to update the protection plans' data format", true,
                [&] { WriteUpgradePing(target->GetDataStore()); }, *tracer, context.Outcome);
    // With failed steps start-up ends the run with the count of failures instead.
    if (context.Outcome.GetExitStatus() == ExitSucceeded)
        tracer->TraceInfo(u"Importing Vornic11 KRV data successfully finished.");
}

}  // namespace Dml::Migration

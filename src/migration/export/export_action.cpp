#include "migration/export/export_action.h"

#include "common/format.h"
#include "db/data_errors.h"
#include "dml/api/connection_string_parser.h"
#include "dml/store/store_creation.h"
#include "file/file_utils.h"
#include "ipc/binding/access/access_point_reconnect.h"
#include "ipc/binding/access/binder.h"
#include "migration/copy/connection_store.h"
#include "migration/copy/copy_action.h"
#include "migration/copy/copy_engine.h"
#include "migration/copy/judgement/store_checks.h"
#include "migration/copy/objects_handler.h"
#include "migration/export/class_handlers.h"
#include "migration/export/data_package.h"
#include "migration/export/upgrade_config.h"
#include "migration/tool/ending_signals.h"
#include "migration/tool/live_arguments.h"
#include "migration/tool/live_failure.h"
#include "migration/tool/live_service_access.h"
#include "xml/registry/registry_helpers.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <array>
#include <atomic>
#include <functional>
#include <iterator>
#include <optional>

namespace Dml::Migration {
namespace {

// The export's copies: batches of 100, each object stored or updated, the source left as it is.
constexpr uint32_t ExportBatchSize = 100;

const Common::String ExportProtectionPlanClass = u"Dovo::Dto::ProtectionPlan";
// The file the template's default core opens in the server's database directory.
const Common::String ServerDatabaseName = u"dml_objects.db3";

void RunExportCopy(const std::shared_ptr<Store>& source, const std::shared_ptr<Store>& target,
                   const std::shared_ptr<ObjectsHandler>& handler,
                   const std::shared_ptr<Tracer>& tracer, RunOutcome& outcome) {
    RunObjectsHandler(source, target, handler, tracer, ExportBatchSize, true, false, &outcome,
                      NoRoomEnding::PackageRemoved);
}

// Paths the signal handler removes, each pointing into a string that ExportFiles owns and keeps
// unchanged while the handler is installed.
constexpr size_t ExportSignalPathCount = 5;
// The temporary configuration's slot: it is listed before it is written, so it is removed only
// while it is a regular file (a link of that name refuses the write and stays).
constexpr size_t ExportConfigSlot = 4;
std::atomic<const char*> ExportSignalPaths[ExportSignalPathCount];

// A signal that ends an export (EndingSignals): the files the run created go (unlink is safe in
// a signal handler), then the signal ends the process as it would have without the handler.
void RemoveExportFilesAndEnd(int signalNumber) {
    for (size_t i = 0; i < ExportSignalPathCount; ++i) {
        const char* text = ExportSignalPaths[i].load();
        if (!text)
            continue;
        if (i == ExportConfigSlot)
            RemoveUpgradeConfigForGood(text);
        else
            ::unlink(text);
    }
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

// The files an export creates, from the package store's making until the marker is written:
// unless Keep is called, the package (with the files SQLite keeps beside it) and the temporary
// configuration this run wrote are removed when the export ends, whether it returns, an error
// leaves it or a signal ends the process (EndingSignals). Owns the package and live stores so
// that they are released before their files go.
class ExportFiles {
public:
    explicit ExportFiles(const Common::String& packagePath) : Handler(&RemoveExportFilesAndEnd) {
        const std::string package = Common::ToUtf8(packagePath);
        const char* const suffixes[] = {"", "-wal", "-shm", "-journal"};
        for (size_t i = 0; i < std::size(suffixes); ++i)
            Paths[i] = package + suffixes[i];
        for (size_t i = 0; i < std::size(suffixes); ++i)
            ExportSignalPaths[i].store(Paths[i].c_str());
    }

    ~ExportFiles() {
        Live.reset();
        Package.reset();
        if (!Kept)
            for (const std::string& path : Paths)
                if (!path.empty())
                    ::unlink(path.c_str());
        for (std::atomic<const char*>& path : ExportSignalPaths)
            path.store(nullptr);
    }

    ExportFiles(const ExportFiles&) = delete;
    ExportFiles& operator=(const ExportFiles&) = delete;

    // The temporary configuration is being written by this run; until ConfigRemoved it goes
    // with the package.
    void ConfigWritten(const Common::String& path) {
        ExportSignalPaths[ConfigSlot].store(nullptr);
        Paths[ConfigSlot] = Common::ToUtf8(path);
        ExportSignalPaths[ConfigSlot].store(Paths[ConfigSlot].c_str());
    }
    void ConfigRemoved() {
        ExportSignalPaths[ConfigSlot].store(nullptr);
        Paths[ConfigSlot].clear();
    }
    // The package is complete: it stays.
    void Keep() {
        Kept = true;
        for (size_t i = 0; i < ConfigSlot; ++i)
            ExportSignalPaths[i].store(nullptr);
    }

    std::shared_ptr<Store> Package;
    std::shared_ptr<Store> Live;

private:
    static constexpr size_t ConfigSlot = ExportConfigSlot;
    EndingSignalHandler Handler;
    std::array<std::string, ExportSignalPathCount> Paths;
    bool Kept = false;
};

// The working directory, for the lines that name it.
Common::String WorkingDirectory() {
    std::array<char, 4096> buffer{};
    return ::getcwd(buffer.data(), buffer.size()) ? Common::FromUtf8(buffer.data())
                                                  : Common::String(u".");
}

// The "external-sql" cores read "corvane_cms" (instances, machines, groups, locations) and
// "corvane_cms_archives" from the working directory, and opening a missing one would create it
// empty. Without "corvane_cms" there is nothing to export: false, traced. Without the archives
// the groups are exported without them: withoutArchives is set and an information line says so.
bool CheckWorkingDirectoryDatabases(Tracer& tracer, bool& withoutArchives) {
    withoutArchives = false;
    for (const char16_t* name : {CmsDatabaseName, CmsArchivesDatabaseName}) {
        struct stat status {};
        if (::lstat(Common::ToUtf8(name).c_str(), &status) != 0) {
            if (name == CmsArchivesDatabaseName) {
                tracer.TraceInfo(Common::FormatPlaceholders(
                    u"Database '{0}' is missing from the working directory '{1}': groups are "
                    u"exported without archives.",
                    name, WorkingDirectory()));
                withoutArchives = true;
                continue;
            }
            tracer.TraceError(Common::FormatPlaceholders(
                u"Database '{0}' is missing from the working directory '{1}': instances, machines "
                u"and groups are read from it. Run the export in the directory that holds it.",
                name, WorkingDirectory()));
            return false;
        }
        const Common::String reason = CheckStoreConnectionString(
            ConnectionStringValue(Common::String(u"external-sql://") + name), StoreUse::Source);
        if (!reason.empty()) {
            tracer.TraceError(reason);
            return false;
        }
    }
    return true;
}

// What the registry says of the stopped server's object database, checked.
struct KrvDatabasesPlan {
    Common::String Protocol;
    Common::String Directory;
    bool WithoutArchives = false;
};

// Reads the registry value and checks everything the export will open, tracing as it goes;
// nothing is created. Empty when the export cannot go on (the reason is traced).
std::optional<KrvDatabasesPlan> PlanKrvDatabasesExport(Tracer& tracer) {
    tracer.TraceInfo(u"Detecting KRV databases configuration...");
    const ConnectionStringValue value(ReadKrvDbProtocol());
    if (value.GetText().empty()) {
        tracer.TraceError(u"Databases configuration can't be found. Is KRV installed here?");
        return std::nullopt;
    }
    tracer.TraceInfo(Common::FormatPlaceholders(u"Original dml-connection-string: '{0}'.",
                                                value.GetHiddenText()));
    KrvDatabasesPlan plan;
    plan.Protocol = value.GetProtocol();
    if (plan.Protocol.empty()) {
        tracer.TraceInfo(Common::FormatPlaceholders(
            u"Got empty dml-protocol from string '{0}' (sqlite-v1).", value.GetHiddenText()));
        plan.Protocol = u"sqlite-v1";
    }
    if (plan.Protocol == u"config") {
        tracer.TraceInfo(Common::FormatPlaceholders(
            u"Got '{0}' dml-protocol from string '{1}', but value '{2}' is not expected. Seems "
            u"like KRV12 already installed here.",
            plan.Protocol, value.GetHiddenText(), u"config"));
        tracer.TraceInfo(u"Data export from Pellanor12 KRV isn't supported.");
        return std::nullopt;
    }
    if (SqliteStoreProtocolOf(plan.Protocol).empty()) {
        tracer.TraceError(Common::FormatPlaceholders(
            u"The server database is a '{0}' database: this build exports only from SQLite "
            u"databases.",
            plan.Protocol));
        return std::nullopt;
    }
    // The database as the export opens it: the registry's location under the protocol found.
    const Common::String& location = value.GetLocation();
    const Common::String reason = CheckStoreConnectionString(
        ConnectionStringValue(plan.Protocol + u"://" + location), StoreUse::Source);
    if (!reason.empty()) {
        tracer.TraceError(reason);
        return std::nullopt;
    }
    // The template's default core names the database file; only its directory is patched in.
    const FileUtils::PathParts file = FileUtils::StatFile(location);
    if (FileUtils::GetFileName(location) != ServerDatabaseName) {
        tracer.TraceError(Common::FormatPlaceholders(
            u"Server database '{0}' cannot be exported: the upgrade configuration reads '{1}' in "
            u"its directory.",
            location, ServerDatabaseName));
        return std::nullopt;
    }
    plan.Directory = file.Directory;
    if (!CheckWorkingDirectoryDatabases(tracer, plan.WithoutArchives))
        return std::nullopt;
    return plan;
}

// Writes the temporary configuration from the template, then the patches of the road, and runs
// the copies out of the databases it describes; the file lives only while they run. False when
// the configuration was refused (traced).
bool ExportThroughTemporaryConfig(ExportFiles& files, bool withoutArchives, bool skipPlans,
                                  const std::function<void(const Common::String&)>& patch,
                                  const std::shared_ptr<Tracer>& tracer, RunOutcome& outcome) {
    const Common::String file = UpgradeConfigFileName;
    tracer->TraceInfo(
        Common::FormatPlaceholders(u"Unpacking temporary configuration file: '{0}'.", file));
    // Listed for removal before it is made: an interrupt between the two would leave it behind.
    // When it cannot be created (a link of that name), nothing was made and nothing goes.
    files.ConfigWritten(file);
    try {
        WriteUpgradeConfigTemplate(file);
    } catch (const Common::Error& error) {
        if (error.GetCode() == FileUtils::ErrorCreateFile)
            files.ConfigRemoved();
        throw;
    }
    patch(file);
    if (withoutArchives)
        DisableUpgradeConfigArchivesCores(file);
    const bool exported = ExportFromUpgradeConfig(file, files.Package, tracer, skipPlans, outcome);
    tracer->TraceInfo(u"Cleaning up temporary files...");
    FileUtils::DeleteFile(file);
    files.ConfigRemoved();
    return exported;
}

bool ExportFromKrvDatabases(const KrvDatabasesPlan& plan, ExportFiles& files,
                            const std::shared_ptr<Tracer>& tracer, RunOutcome& outcome) {
    const auto patch = [&](const Common::String& file) {
        tracer->TraceInfo(Common::FormatPlaceholders(
            u"Fixing upgrade config according to Vornic11 KRV settings. Applying '{0}' protocol.",
            plan.Protocol));
        SetUpgradeConfigProtocol(file, plan.Protocol);
        tracer->TraceInfo(Common::FormatPlaceholders(
            u"Fixing upgrade config according to Vornic11 KRV settings. Applying default database "
            u"location '{0}'.",
            plan.Directory));
        SetUpgradeConfigDbPath(file, plan.Directory);
    };
    return ExportThroughTemporaryConfig(files, plan.WithoutArchives, false, patch, tracer, outcome);
}

bool ExportFromLiveServer(ExportFiles& files, bool withoutArchives,
                          const std::shared_ptr<Tracer>& tracer, RunOutcome& outcome) {
    ExportProtectionPlans(files.Live, files.Package, tracer, outcome);
    const auto patch = [&](const Common::String& file) {
        tracer->TraceInfo(Common::FormatPlaceholders(u"Disabling Vornic11 KRV DB in '{0}'.", file));
        DisableUpgradeConfigDefaultCore(file);
        tracer->TraceInfo(
            Common::FormatPlaceholders(u"Fixing Vornic11 KRV DB path in '{0}'.", file));
        SetUpgradeConfigDbPath(file, Common::String());
    };
    return ExportThroughTemporaryConfig(files, withoutArchives, true, patch, tracer, outcome);
}

}  // namespace

bool AnswersOnLocalPort(uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, &::freeaddrinfo);
    for (const addrinfo* address = found; address; address = address->ai_next) {
        const int fd = ::socket(address->ai_family,
                                address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                address->ai_protocol);
        if (fd < 0)
            continue;
        bool answered = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
        if (!answered && errno == EINPROGRESS) {
            // A local port answers at once or refuses at once; the bound only keeps a port
            // whose packets are dropped from holding the check.
            pollfd wait{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            answered = ::poll(&wait, 1, 10000) == 1 &&
                       ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        ::close(fd);
        if (answered)
            return true;
    }
    return false;
}

bool IsServerStopped(LiveServiceAccess& liveServices) {
    try {
        // The access point is released at once.
        ConnectAccessPoint(liveServices, "localhost", Common::String(), Common::String(),
                           KrvServiceId);
        return false;
    } catch (const Common::Error& error) {
        // Only a service that could not be reached is stopped: one that refuses the empty login
        // or fails otherwise is running, and its databases must not be read under it.
        return Binding::IsConnectivityError(error);
    }
}

Common::String ReadKrvDbProtocol() {
    bool exists = false;
    Common::Error error =
        RegistryValueExists(Common::HiveLocalMachine, KrvSettingsKey, KrvDbProtocolValue, exists);
    if (!error.IsSuccess())
        Common::ThrowError(error);
    Common::String value;
    if (!exists)
        return value;
    error = RegistryReadValue(Common::HiveLocalMachine, KrvSettingsKey, KrvDbProtocolValue, value,
                              false);
    if (!error.IsSuccess())
        Common::ThrowError(error);
    return value;
}

void ExportProtectionPlans(const std::shared_ptr<Store>& source,
                           const std::shared_ptr<Store>& target,
                           const std::shared_ptr<Tracer>& tracer, RunOutcome& outcome) {
    RunExportCopy(source, target, std::make_shared<ObjectsHandler>(ExportProtectionPlanClass), tracer,
                  outcome);
}

bool ExportFromUpgradeConfig(const Common::String& path, const std::shared_ptr<Store>& target,
                             const std::shared_ptr<Tracer>& tracer, bool skipPlans,
                             RunOutcome& outcome) {
    const ConnectionStringValue sourceConnection(u"config://" + path);
    const Common::String reason = CheckStoreConnectionString(sourceConnection, StoreUse::Source);
    if (!reason.empty()) {
        tracer->TraceError(reason);
        outcome.Refuse();
        return false;
    }
    const std::shared_ptr<Store> source = CreateStore(sourceConnection);
    tracer->TraceInfo(Common::FormatPlaceholders(u"Exporting data from '{0}' to '{1}'.",
                                                 source->GetName(), target->GetName()));
    if (!skipPlans)
        ExportProtectionPlans(source, target, tracer, outcome);
    const std::shared_ptr<ObjectsHandler> handlers[] = {
        std::make_shared<InstancesHandler>(), std::make_shared<InstancesAspectsHandler>(),
        std::make_shared<MachinesHandler>(), std::make_shared<GroupsHandler>(),
        std::make_shared<LocationsHandler>()};
    for (const std::shared_ptr<ObjectsHandler>& handler : handlers)
        RunExportCopy(source, target, handler, tracer, outcome);
    return true;
}

void RunExportAction(int argumentCount, char** arguments, const std::shared_ptr<Tracer>& tracer,
                     ActionContext& context) {
    const bool live = argumentCount == 6;
    const Common::String packagePath = Common::FromUtf8(arguments[live ? 5 : 2]);
    tracer->TraceInfo(
        Common::FormatPlaceholders(u"Checking specified destination: '{0}'.", packagePath));
    // The connection-string grammar ends a location at "#": such a path would name another file.
    if (packagePath.find(u'#') != Common::String::npos) {
        tracer->TraceError(Common::FormatPlaceholders(
            u"Package path '{0}' must not contain '#'.", packagePath));
        context.Outcome.Refuse();
        return;
    }
    const Common::String unusable = CheckPackagePath(packagePath);
    if (!unusable.empty()) {
        tracer->TraceError(unusable);
        context.Outcome.Refuse();
        return;
    }
    // SQLite would write through a link beside the package, or fail at a directory there after
    // the server was read.
    const Common::String companion = CheckCompanionFiles(packagePath, arguments[live ? 5 : 2]);
    if (!companion.empty()) {
        tracer->TraceError(companion);
        context.Outcome.Refuse();
        return;
    }
    if (FileUtils::FileExist(packagePath)) {
        tracer->TraceError(Common::FormatPlaceholders(
            u"File '{0}' already exists. Specify path to new file.", packagePath));
        context.Outcome.Refuse();
        return;
    }

    // Everything the export reads is checked before the package is made; nothing is created by
    // a refused run.
    std::optional<KrvDatabasesPlan> plan;
    std::shared_ptr<Store> liveStore;
    bool withoutArchives = false;
    if (!live) {
        tracer->TraceInfo(u"Checking if KRV is shut down.");
        if (!IsServerStopped(*context.LiveServices)) {
            tracer->TraceInfo(
                u"To export data directly from KRV databases, please, turn off KRV service. If "
                u"you want to export data from running service you have to specify address of "
                u"KRV and access credentials.");
            context.Outcome.Refuse();
            return;
        }
        // The server could not be spoken to; it is stopped only when nothing at all answers on
        // its port (a server that hangs up, or anything else there, may be the server).
        const uint16_t serverPort = uint16_t(Binding::GetBrowserConfig().ServerTCPPort);
        if (AnswersOnLocalPort(serverPort)) {
            tracer->TraceError(Common::FormatPlaceholders(
                u"Something answers on port {0}: stop it or set ServerTCPPort.",
                Common::FromUtf8(std::to_string(serverPort))));
            context.Outcome.Refuse();
            return;
        }
        plan = PlanKrvDatabasesExport(*tracer);
        if (!plan) {
            context.Outcome.Refuse();
            return;
        }
    } else {
        // Start-up refuses these before the action runs; a direct caller is refused here.
        const Common::String refusal = CheckLiveArguments(u"export", argumentCount, arguments);
        if (!refusal.empty()) {
            tracer->TraceError(refusal);
            context.Outcome.Refuse();
            return;
        }
        const std::string host = arguments[2];
        const Common::String user = Common::FromUtf8(arguments[3]);
        const Common::String password = Common::FromUtf8(arguments[4]);
        tracer->TraceInfo(Common::FormatPlaceholders(u"Connecting to KRV '{0}@{1}'.", user,
                                                     Common::FromUtf8(host)));
        Common::Error failure;
        liveStore = ConnectLiveStore(*context.LiveServices, host, user, password, tracer, true,
                                 &failure);
        if (!liveStore) {
            TraceLiveFailure(*tracer, u"KRV", host, user, failure);
            context.Outcome.Refuse();
            return;
        }
        bool previous = false;
        if (!RunLiveStep(u"Reading the generation of the server", false,
                         [&] { previous = IsPreviousGenerationServer(liveStore); }, *tracer,
                         context.Outcome))
            return;
        if (!previous) {
            tracer->TraceError(u"Data export from Pellanor12 KRV isn't supported.");
            context.Outcome.Refuse();
            return;
        }
        if (!CheckWorkingDirectoryDatabases(*tracer, withoutArchives)) {
            context.Outcome.Refuse();
            return;
        }
    }

    ExportFiles files(packagePath);
    files.Live = std::move(liveStore);
    files.Package =
        CreateStore(ConnectionStringValue(MakeDataPackageConnectionString(packagePath)));
    bool exported = false;
    try {
        exported = live ? ExportFromLiveServer(files, withoutArchives, tracer, context.Outcome)
                        : ExportFromKrvDatabases(*plan, files, tracer, context.Outcome);
    } catch (const Common::Error& error) {
        // The package had no room, or the service stalled too often: the copy engine named it
        // and counted the group. A call the peer or the network failed is named here. The
        // package and the temporary configuration go with the files.
        if (!EndsTheCopies(error) &&
            !TraceFailedLiveStep(u"Exporting from the server", false, error, *tracer,
                                 context.Outcome))
            throw;
        return;
    }
    if (!exported)
        return;
    // An incomplete package would pass the import's check once marked: it is not kept, whether
    // whole groups or single objects (each named above) could not be exported.
    const uint64_t failedGroups = context.Outcome.GetFailedGroups();
    const uint64_t failedObjects = context.Outcome.GetFailedObjects();
    if (failedGroups != 0 || failedObjects != 0) {
        tracer->TraceError(Common::FormatPlaceholders(
            u"The data package is incomplete: {0} group(s) of objects and {1} single object(s) "
            u"could not be exported. It is removed.",
            Common::FromUtf8(std::to_string(failedGroups)),
            Common::FromUtf8(std::to_string(failedObjects))));
        return;
    }
    tracer->TraceInfo(u"Validating data package...");
    WritePackageMarker(files.Package);
    files.Keep();
    // Every connection to the package and the server is closed before success is reported.
    files.Package.reset();
    files.Live.reset();
    tracer->TraceInfo(
        Common::FormatPlaceholders(u"Configuration exported successfully to '{0}'.", packagePath));
}

}  // namespace Dml::Migration

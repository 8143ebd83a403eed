/*
 * Runs the export from the command line arguments to the finished package. RunExportAction checks
 * the destination and the server, creates the package store and hands it to one of two paths, for
 * a stopped or a running server. Both paths unpack and patch the temporary configuration, open it
 * as a source store and run the class handlers through the same copy helper. Refusals are recorded
 * in the outcome of the context, while failures travel as exceptions. The package marker is
 * written after the copies, and the stores are released after that.
 */
#include "migration/export_action.h"

#include "common/format.h"
#include "dml/api/connection_string_parser.h"
#include "file/file_utils.h"
#include "migration/class_handlers.h"
#include "migration/connection_store.h"
#include "migration/copy_action.h"
#include "migration/data_package.h"
#include "migration/logic.h"
#include "migration/objects_handler.h"
#include "migration/upgrade_config.h"
#include "xml/registry/registry_helpers.h"

namespace Dml::Migration {
namespace {

// The export's copies: batches of 100, each object stored or updated, the source left as it is.
constexpr uint32_t ExportBatchSize = 100;

// This class has no handler of its own; its name is given to the general ObjectsHandler.
const Common::String ExportProtectionPlanClass = u"Dovo::Dto::ProtectionPlan";

// Every copy of the export goes through here, so all classes share the batch size and the flags
// and report into the same outcome.
void RunExportCopy(const std::shared_ptr<Store>& source, const std::shared_ptr<Store>& target,
                   const std::shared_ptr<ObjectsHandler>& handler,
                   const std::shared_ptr<Tracer>& tracer, RunOutcome& outcome) {
    RunObjectsHandler(source, target, handler, tracer, ExportBatchSize, true, false, &outcome);
}

// Removes the package file this run created and the files SQLite keeps beside it.
void RemoveUnexportedPackage(const Common::String& path) {
    // For a package "a.pkg" this covers "a.pkg", "a.pkg-wal", "a.pkg-shm" and "a.pkg-journal". The
    // store must be released first, as an open SQLite connection still uses these files.
    for (const char16_t* suffix : {u"", u"-wal", u"-shm", u"-journal"})
        FileUtils::DeleteFile(path + suffix);
}

}  // namespace

bool IsServerStopped(LiveServiceAccess& liveServices) {
    try {
        // The access point is released at once.
        ConnectAccessPoint(liveServices, "localhost", Common::String(), Common::String(),
                           KrvServiceId);
        return false;
    } catch (const Common::Error&) {
        return true;
    }
}

// An absent value and one that exists but is empty both come back as an empty string, and the
// caller treats both as no configuration.
Common::String ReadKrvDbProtocol() {
    bool exists = false;
    // Existence is asked first, so that a missing value can be told from a registry failure: the
    // first returns empty, the second throws.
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

// The source can be either kind of store: the running server, or the databases behind the
// temporary configuration when the server is stopped.
void ExportProtectionPlans(const std::shared_ptr<Store>& source,
                           const std::shared_ptr<Store>& target,
                           const std::shared_ptr<Tracer>& tracer, RunOutcome& outcome) {
    RunExportCopy(source, target, std::make_shared<ObjectsHandler>(ExportProtectionPlanClass), tracer,
                  outcome);
}

// The configuration file must be completely patched before this call, since the store is created
// from it here, and it must stay until the call returns.
void ExportFromUpgradeConfig(const Common::String& path, const std::shared_ptr<Store>& target,
                             const std::shared_ptr<Tracer>& tracer, bool skipPlans,
                             RunOutcome& outcome) {
    const std::shared_ptr<Store> source = CreateStore(u"config://" + path);
    tracer->TraceInfo(Common::FormatPlaceholders(u"Exporting data from '{0}' to '{1}'.",
                                                 source->GetName(), target->GetName()));
    // Skipped for a running server, whose plans were already copied through its own connection and
    // whose default core is disabled in the file.
    if (!skipPlans)
        ExportProtectionPlans(source, target, tracer, outcome);
    // One handler per class, run in this order, each finishing its copy before the next one
    // starts.
    const std::shared_ptr<ObjectsHandler> handlers[] = {
        std::make_shared<InstancesHandler>(), std::make_shared<InstancesAspectsHandler>(),
        std::make_shared<MachinesHandler>(), std::make_shared<GroupsHandler>(),
        std::make_shared<LocationsHandler>()};
    for (const std::shared_ptr<ObjectsHandler>& handler : handlers)
        RunExportCopy(source, target, handler, tracer, outcome);
}

// Returns false when there is nothing it can export, having written no temporary file; the caller
// then removes the new package. Database errors are thrown instead.
bool ExportFromKrvDatabases(const std::shared_ptr<Store>& target,
                            const std::shared_ptr<Tracer>& tracer, RunOutcome& outcome) {
    tracer->TraceInfo(u"Detecting KRV databases configuration...");
    const Common::String value = ReadKrvDbProtocol();
    if (value.empty()) {
        tracer->TraceError(u"Databases configuration can't be found. Is KRV installed here?");
        return false;
    }
    // The string can carry a password, so each trace of it goes through HidePassword. Only its
    // protocol and location are used further on.
    tracer->TraceInfo(Common::FormatPlaceholders(u"Original dml-connection-string: '{0}'.",
                                                 Dml::HidePassword(value)));
    const ParsedConnectionString parsed = ConnectionStringParser::Parse(value);
    Common::String protocol = parsed.Protocol;
    if (protocol.empty()) {
        tracer->TraceInfo(Common::FormatPlaceholders(
            u"Got empty dml-protocol from string '{0}' (sqlite-v1).", Dml::HidePassword(value)));
        // A string without a protocol is read as the older SQLite format. It must be named
        // explicitly, because the template's own value is "sqlite-v2" and would otherwise stay in
        // force.
        protocol = u"sqlite-v1";
    }
    // A "config" protocol marks a server of the current generation, which this export does not
    // read. The check stands before the template is unpacked, so there is nothing to clean up.
    if (protocol == u"config") {
        tracer->TraceInfo(Common::FormatPlaceholders(
            u"Got '{0}' dml-protocol from string '{1}', but value '{2}' is not expected. Seems "
            u"like KRV12 already installed here.",
            protocol, Dml::HidePassword(value), u"config"));
        tracer->TraceInfo(u"Data export from Pellanor12 KRV isn't supported.");
        return false;
    }
    const Common::String file = UpgradeConfigFileName;
    tracer->TraceInfo(
        Common::FormatPlaceholders(u"Unpacking temporary configuration file: '{0}'.", file));
    // Has to come before both patches, which search for the template's original values. It also
    // replaces whatever an earlier run left in the file.
    WriteUpgradeConfigTemplate(file);
    tracer->TraceInfo(Common::FormatPlaceholders(
        u"Fixing upgrade config according to Vornic11 KRV settings. Applying '{0}' protocol.",
        protocol));
    SetUpgradeConfigProtocol(file, protocol);
    // Only the directory is taken over; the file name in the configuration stays the template's
    // "dml_objects.db3".
    const Common::String directory = FileUtils::StatFile(parsed.DatabaseLocation).Directory;
    tracer->TraceInfo(Common::FormatPlaceholders(
        u"Fixing upgrade config according to Vornic11 KRV settings. Applying default database "
        u"location '{0}'.",
        directory));
    SetUpgradeConfigDbPath(file, directory);
    // Plans are included here: with the server stopped, its object database is the only place to
    // read them from.
    ExportFromUpgradeConfig(file, target, tracer, false, outcome);
    tracer->TraceInfo(u"Cleaning up temporary files...");
    // Comes after the copies, when the function that opened the file as a store has returned and
    // given up its own reference.
    FileUtils::DeleteFile(file);
    return true;
}

// Splits the sources: plans come over the server connection, the other classes from the database
// files in the working directory.
void ExportFromLiveServer(const std::shared_ptr<Store>& live, const std::shared_ptr<Store>& target,
                          const std::shared_ptr<Tracer>& tracer, RunOutcome& outcome) {
    ExportProtectionPlans(live, target, tracer, outcome);
    const Common::String file = UpgradeConfigFileName;
    tracer->TraceInfo(
        Common::FormatPlaceholders(u"Unpacking temporary configuration file: '{0}'.", file));
    WriteUpgradeConfigTemplate(file);
    tracer->TraceInfo(Common::FormatPlaceholders(u"Disabling Vornic11 KRV DB in '{0}'.", file));
    // The running server is still using its object database, so the core that describes it is
    // switched off and not opened a second time.
    DisableUpgradeConfigDefaultCore(file);
    tracer->TraceInfo(Common::FormatPlaceholders(u"Fixing Vornic11 KRV DB path in '{0}'.", file));
    // The empty directory removes the default core's db_path attribute, so the placeholder
    // location does not stay in the file.
    SetUpgradeConfigDbPath(file, Common::String());
    ExportFromUpgradeConfig(file, target, tracer, true, outcome);
    tracer->TraceInfo(u"Cleaning up temporary files...");
    FileUtils::DeleteFile(file);
}

void RunExportAction(int argumentCount, char** arguments, const std::shared_ptr<Tracer>& tracer,
                     ActionContext& context) {
    // The caller has to have checked the count: anything other than 6 is taken as the short form,
    // which reads arguments[2].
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
    // Besides protecting an existing file, this makes the later removal legitimate: whatever
    // stands at the path by then was created by this run.
    if (FileUtils::FileExist(packagePath)) {
        tracer->TraceError(Common::FormatPlaceholders(
            u"File '{0}' already exists. Specify path to new file.", packagePath));
        context.Outcome.Refuse();
        return;
    }

    // Both stay null until the checks of their branch have passed, so a refusal on the server's
    // state leaves no package file behind.
    std::shared_ptr<Store> liveStore;
    std::shared_ptr<Store> package;
    if (!live) {
        tracer->TraceInfo(u"Checking if KRV is shut down.");
        // The databases are read directly from their files in this form, so the server must not be
        // working on them at the same time.
        if (!IsServerStopped(*context.LiveServices)) {
            tracer->TraceInfo(
                u"To export data directly from KRV databases, please, turn off KRV service. If "
                u"you want to export data from running service you have to specify address of "
                u"KRV and access credentials.");
            context.Outcome.Refuse();
            return;
        }
        package = CreateStore(MakeDataPackageConnectionString(packagePath));
        if (!ExportFromKrvDatabases(package, tracer, context.Outcome)) {
            // Nothing was exported: no package, so that a rerun starts afresh.
            package.reset();
            // Follows the release of the store above, so the files are no longer held open by it
            // when they are deleted. Left in place, the file would make the next run stop at the
            // existence check.
            RemoveUnexportedPackage(packagePath);
            context.Outcome.Refuse();
            return;
        }
    } else {
        const std::string host = arguments[2];
        const Common::String user = Common::FromUtf8(arguments[3]);
        const Common::String password = Common::FromUtf8(arguments[4]);
        tracer->TraceInfo(Common::FormatPlaceholders(u"Connecting to KRV '{0}@{1}'.", user,
                                                     Common::FromUtf8(host)));
        // A null store is the answer to a failed connection and is turned into a refusal below.
        liveStore = ConnectLiveStore(*context.LiveServices, host, user, password, tracer, true);
        if (!liveStore) {
            tracer->TraceError(Common::FormatPlaceholders(u"Failed to connect to KRV '{0}@{1}'.",
                                                          Common::FromUtf8(host), user));
            context.Outcome.Refuse();
            return;
        }
        // Needs the connection, so it can only run now, but still before the package is created.
        if (!IsPreviousGenerationServer(liveStore)) {
            tracer->TraceError(u"Data export from Pellanor12 KRV isn't supported.");
            context.Outcome.Refuse();
            return;
        }
        package = CreateStore(MakeDataPackageConnectionString(packagePath));
        ExportFromLiveServer(liveStore, package, tracer, context.Outcome);
    }
    tracer->TraceInfo(u"Validating data package...");
    // Must stay behind all copies. An exception or a refusal in either branch leaves the function
    // earlier, so the package then has no marker.
    WritePackageMarker(package);
    // Every connection to the package and the server is closed before success is reported.
    package.reset();
    // Null in the short form, where the reset does nothing.
    liveStore.reset();
    tracer->TraceInfo(
        Common::FormatPlaceholders(u"Configuration exported successfully to '{0}'.", packagePath));
}

}  // namespace Dml::Migration

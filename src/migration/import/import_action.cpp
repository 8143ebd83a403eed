#include "migration/import/import_action.h"

#include "common/format.h"
#include "db/service_table.h"
#include "file/file_utils.h"
#include "migration/copy/connection_store.h"
#include "migration/copy/copy_action.h"
#include "migration/export/data_package.h"
#include "migration/copy/store_checks.h"
#include "migration/tool/live_arguments.h"
#include "migration/tool/live_failure.h"
#include "migration/import/upgrade_import.h"

#include <sys/stat.h>

#include <string_view>

namespace Dml::Migration {

void RunImportAction(int argumentCount, char** arguments, const std::shared_ptr<Tracer>& tracer,
                     ActionContext& context) {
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
    // Opening a store writes to it: a directory or a file of another kind is refused untouched.
    const Dml::ConnectionStringValue package(MakeDataPackageConnectionString(packagePath));
    const Common::String reason = CheckStoreConnectionString(package, StoreUse::Source);
    if (!reason.empty()) {
        tracer->TraceError(reason);
        context.Outcome.Refuse();
        return;
    }
    // Damaged pages would be read in part, or not at all, and the import would pass: the whole
    // file is checked first, by reading only.
    Common::String problem;
    try {
        problem = Common::FromUtf8(ReadSqliteFileFirstProblem(packagePath));
    } catch (const Common::Error& error) {
        problem = error.GetSubError().IsSuccess() ? error.GetMessage()
                                                  : error.GetSubError().GetMessage();
    }
    if (!problem.empty()) {
        tracer->TraceError(Common::FormatPlaceholders(
            u"Source data package '{0}' is damaged: {1}", packagePath, problem));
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
        if (IsPreviousGenerationServer(target->GetDataStore())) {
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

    ImportUpgradeObjects(source, target, tracer, &context.Outcome);
    tracer->TraceInfo(u"Updating groups data format...");
    WriteGroupUpgradeRequest(target->GetDataStore());
    tracer->TraceInfo(u"Updating protection plans data format...");
    WriteUpgradePing(target->GetDataStore());
    // With failed steps start-up ends the run with the count of failures instead.
    if (context.Outcome.GetExitStatus() == ExitSucceeded)
        tracer->TraceInfo(u"Importing Vornic11 KRV data successfully finished.");
}

}  // namespace Dml::Migration

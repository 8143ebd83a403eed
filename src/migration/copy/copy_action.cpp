#include "migration/copy/copy_action.h"

#include "common/error_text.h"
#include "common/format.h"
#include "common/trace.h"
#include "db/data_errors.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/stable_connection.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/connection_string_parser.h"
#include "dml/relational/relational_errors.h"
#include "dml/relational/relational_store.h"
#include "dml/store/store_creation.h"
#include "dml/store/time_stamp_store.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "file/file_utils.h"
#include "migration/copy/connection_store.h"
#include "migration/copy/copy_engine.h"
#include "migration/copy/database_walker.h"
#include "migration/copy/judgement/postgres_rights.h"
#include "migration/copy/judgement/postgres_target.h"
#include "migration/copy/judgement/relational_checks.h"
#include "migration/copy/judgement/store_checks.h"
#include "migration/tool/database_connect_report.h"
#include "migration/tool/live_arguments.h"
#include "migration/tool/live_failure.h"
#include "migration/tool/run_outcome.h"
#include "por/unit/vocabulary_unit_factory.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>

namespace Dml::Migration {

namespace {

std::mutex TargetCloseSeamLock;  // guards TargetCloseSeam
std::function<void()> TargetCloseSeam;

void AtTargetCloseSeam() {
    std::function<void()> seam;
    {
        const std::lock_guard<std::mutex> hold(TargetCloseSeamLock);
        seam = TargetCloseSeam;
    }
    if (seam)
        seam();
}

// The live server's service: "KRV".
constexpr int32_t LiveServerServiceId = 33;

void WriteCopyFrameLine(const std::string& text) {
    const std::string line = GetTimePrefix() + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// True, with the line traced and the run refused, when a check gave a line.
bool Refused(const Common::String& line, Tracer& tracer, RunOutcome& outcome) {
    if (line.empty())
        return false;
    tracer.TraceError(line);
    outcome.Refuse();
    return true;
}

// False, with the reason traced and the run refused, when the store must not be opened.
bool RefuseUnopenableStore(const Dml::ConnectionStringValue& connection, StoreUse use,
                           Tracer& tracer, RunOutcome& outcome) {
    return !Refused(CheckStoreConnectionString(connection, use), tracer, outcome);
}

// False, with the line traced and the run refused, when a PostgreSQL role of the store lacks a
// right its opening needs, when a script of a relational core of the store cannot be read or
// fails (found on a copy or in a rolled-back transaction, before the store's opening runs it),
// or when a column of a relational core would not give back what is written into it; what a
// core's trial of its scripts could not undo is warned of first.
// A link broken meanwhile (its server lost) is no refusal: status 3, and a rerun checks the
// store anew.
bool RefuseUnreadyStore(const Dml::ConnectionStringValue& connection, StoreUse use,
                        Tracer& tracer, RunOutcome& outcome) {
    try {
        if (Refused(CheckPostgresRights(connection), tracer, outcome))
            return false;
        std::vector<Common::String> told;
        const Common::String line = CheckRelationalColumns(connection, use, &told);
        for (const Common::String& warning : told)
            tracer.TraceWarning(warning);
        return !Refused(line, tracer, outcome);
    } catch (const Common::Error& error) {
        if (!CMSDB::PostgreSQL::IsLinkBroken(error))
            throw;
        tracer.TraceVerbose(Common::ErrorToText16(error));
        tracer.TraceError(DescribeLostScriptTrial(connection, error));
        outcome.CountFailedGroup();
        return false;
    }
}

// The line of a run during which a PostgreSQL link was lost: what it wrote may be missing.
constexpr char16_t LostConnectionLine[] =
    u"The connection to a PostgreSQL database was lost during the copy; objects it "
    u"acknowledged may not have been stored. Run the copy again.";

// The line of a store whose PostgreSQL server was lost while it opened, before any object was
// copied: it names the store's database and what the link found.
Common::String DescribeLostOpening(const Dml::ConnectionStringValue& connection,
                                   const Common::Error& error) {
    Common::String found = CMSDB::PostgreSQL::FindServerLost(error).GetMessage();
    found = found.substr(0, found.find_first_of(u"\r\n"));
    while (!found.empty() && (found.back() == u'.' || found.back() == u' '))
        found.pop_back();
    return Common::FormatPlaceholders(
        u"The connection to a PostgreSQL database of '{0}' was lost while it opened{1}; no "
        u"object was copied. Run the copy again.",
        connection.GetHiddenLocation(), found.empty() ? Common::String() : u" (" + found + u")");
}

// The link of the error's chain of causes with the code; success when none has it.
Common::Error FindInChain(const Common::Error& error, uint32_t code) {
    for (Common::Error link = error; !link.IsSuccess(); link = link.GetSubError())
        if (link.GetCode() == code)
            return link;
    return Common::Error();
}

// The store, or null when its database stayed in use by another program or another run's
// opening, was changed by another program since it was checked, is a file SQLite finds damaged
// (refused), could not be opened by SQLite
// (its file or a journal file of it; refused, or counted as a failed group when this run had
// written to it before), or has issued its largest time
// stamp (traced, the run refused), or when making its
// tables found no room or its server was lost while it opened (traced, counted as a failed
// group: a rerun completes it); any other failure leaves as it came.
std::shared_ptr<Store> OpenStoreUnlessInUse(const Dml::ConnectionStringValue& connection,
                                            Tracer& tracer, RunOutcome& outcome) {
    try {
        return CreateStore(connection, &tracer);
    } catch (const Common::Error& error) {
        // A write of the opening found the target's hold lost: nothing of it was committed.
        if (const Common::Error lost = Common::FindOwnRecord(error, ErrorTargetHoldLost);
            !lost.IsSuccess()) {
            tracer.TraceVerbose(Common::ErrorToText16(error));
            tracer.TraceError(lost.GetMessage());
            outcome.CountFailedGroup();
            return nullptr;
        }
        if (Data::IsNoRoomError(error)) {
            tracer.TraceVerbose(Common::ErrorToText16(error));
            tracer.TraceError(DescribeNoRoom(connection.GetText(), NoRoomEnding::WrittenStays));
            outcome.CountFailedGroup();
            return nullptr;
        }
        // SQLite could not open the file or a journal file of it (a name another program made
        // a directory or a link after the checks passed it): the failed statement wrote
        // nothing, and the store is refused unless an earlier one of this run may have written.
        const Common::Error unopened = Data::FindCannotOpenFile(error);
        if (!unopened.IsSuccess()) {
            tracer.TraceVerbose(Common::ErrorToText16(error));
            const Common::ErrorInfo* record = unopened.GetInfo();
            if (record && record->Ops->GetNumberParameter(record, Data::CannotOpenAfterWrites)) {
                tracer.TraceError(unopened.GetMessage() +
                                  u" What this run wrote to it before stays; run the copy again "
                                  u"once its journal files are files of its own.");
                outcome.CountFailedGroup();
            } else {
                tracer.TraceError(unopened.GetMessage() + u" Nothing was written to it.");
                outcome.Refuse();
            }
            return nullptr;
        }
        // A server lost after this run had reached it (a broken link, or one that could not be
        // opened again), anywhere while the store opens (its set-up, a relational core's
        // script, which the check before ran well): no fault of the store's; one that was not
        // reached within all the attempts keeps the start-up's line of that attempt.
        if (CMSDB::PostgreSQL::IsServerLost(error) &&
            DescribeDatabaseConnectFailure(error).empty()) {
            tracer.TraceVerbose(Common::ErrorToText16(error));
            tracer.TraceError(DescribeLostOpening(connection, error));
            outcome.CountFailedGroup();
            return nullptr;
        }
        Common::Error changed = FindInChain(error, Dml::ErrorChangedSinceJudged);
        // A relational core whose script changed the rows already there: the opening undid it.
        if (changed.IsSuccess())
            changed = FindInChain(error, Dml::Relational::ErrorScriptChangesRows);
        Common::String line = error.GetCode() == ErrorOpeningWaitEnded ||
                                      error.GetCode() == ErrorPathCannotHold
                                  ? error.GetMessage()
                              : !changed.IsSuccess() ? changed.GetMessage()
                                                     : DescribeDatabaseInUse(error, connection);
        // A file SQLite finds damaged where the checks did not read (a table's pages).
        if (line.empty())
            line = DescribeDamagedDatabase(error, connection);
        if (line.empty() && IsNoTimeStampLeft(error))
            line = Common::FormatPlaceholders(
                u"Database '{0}' has issued its largest time stamp: opening it would need a later "
                u"one, and no object can be written to it.",
                connection.GetHiddenText());
        // A script that failed at the opening alone (the check before the copy ran it well),
        // a limit of the server's or a wait the tool ended included: named as the check names
        // a failing script.
        if (const Common::Error failed = FindInChain(error, Dml::Relational::ErrorScriptFails);
            line.empty() && !failed.IsSuccess())
            line = failed.GetMessage();
        const Common::Error limit = Data::FindServerLimit(error);
        if (line.empty() && !limit.IsSuccess()) {
            tracer.TraceVerbose(Common::ErrorToText16(error));
            tracer.TraceError(DescribeServerLimit(limit));
            outcome.CountFailedGroup();
            return nullptr;
        }
        if (line.empty())
            throw;
        tracer.TraceError(line);
        outcome.Refuse();
        return nullptr;
    }
}

// Whether what the copy writes into every core of the store is read back at the end: the store
// holds a relational core that is not disabled, whose scripts' triggers may reach the store's
// other cores (through another session, which no transaction of the copy sees), or a core on an
// SQLite file of either format, which another program may remove or replace while the store's
// connections keep writing into the file they opened.
bool ReadsEveryCoreBack(const Store& store) {
    for (const std::shared_ptr<Dml::CoreConfig>& config : store.GetCoreConfigs()) {
        if (config->Role == Dml::CoreRole::Disabled)
            continue;
        if (Dml::IsRelationalConnectionString(config->ConnectionString) ||
            !Dml::SqliteStoreProtocolOf(config->Protocol).empty())
            return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<Binding::AccessPoint> ConnectAccessPoint(LiveServiceAccess& access,
                                                         const std::string& host,
                                                         const Common::String& userName,
                                                         const Common::String& password,
                                                         int32_t serviceId) {
    return access.ConnectAccessPoint(host, userName, password, serviceId);
}

std::shared_ptr<Store> ConnectLiveStore(LiveServiceAccess& access, const std::string& host,
                                        const Common::String& userName,
                                        const Common::String& password,
                                        const std::shared_ptr<Tracer>&, bool readOnly,
                                        Common::Error* failure) {
    try {
        std::shared_ptr<Binding::AccessPoint> accessPoint =
            ConnectAccessPoint(access, host, userName, password, LiveServerServiceId);
        if (readOnly)
            return CreateLiveReadOnlyStore(access.CreateRemotePostOffice(accessPoint),
                                           LivePageCall);
        std::shared_ptr<Por::Construction::UnitFactory> factory(
            Por::Construction::CreateVocabularyUnitFactory());
        std::shared_ptr<Dml::ObjectRegistry> registry =
            access.CreateRemoteObjectRegistry(accessPoint, factory);
        std::shared_ptr<Dml::PostOffice> postOffice = access.CreateRemotePostOffice(accessPoint);
        return CreateLiveStore(std::move(registry), std::move(postOffice), std::move(factory),
                               LivePageCall);
    } catch (const Common::Error& error) {
        if (failure)
            *failure = error;
        return nullptr;
    }
}

namespace {

// The copy (see RunCopyAction); a target's hold found lost may end it with ErrorTargetHoldLost
// from any step that uses the target, whose line the caller tells.
void CopyAndJudge(int argumentCount, char** arguments, const std::shared_ptr<Tracer>& tracer,
                  ActionContext& context) {
    // Each connection string is read here, once; every later step takes the value. A live
    // source's host stands in the source's place, where only the frame line names it.
    const Dml::ConnectionStringValue target(
        Common::FromUtf8(arguments[argumentCount == 7 ? 6 : 3]));
    // Start-up refuses a live source's mistakes before the action runs; a direct caller is
    // refused here.
    if (Refused(CheckLiveArguments(u"copy", argumentCount, arguments), *tracer, context.Outcome))
        return;
    // Nothing is opened before both ends are known to be usable: opening writes.
    if (!RefuseUnopenableStore(target, StoreUse::Target, *tracer, context.Outcome))
        return;
    const Dml::ConnectionStringValue sourceConnection(Common::FromUtf8(arguments[2]));
    // The target is this run's alone until its store is closed: the hold is taken before either
    // store opens (a refused run writes nothing) and released after both are closed.
    std::shared_ptr<void> targetHold;
    // The hold's clock, from the hold on until the run ends (released before the hold): a hold
    // it finds lost that the run's own road has not ended the run for within one more check's
    // bound has the run's statements to the target ended, which then fail with the hold's line,
    // so that the run's sessions do not wait on connections that froze with the hold's, and the
    // run ends at its next step with status 3, that one line and its clean-up. What was written
    // stays; a rerun completes the target.
    std::shared_ptr<void> holdClock;
    // The checks that ask a server before anything is opened: a statement the server cancelled
    // at a limit set on it (a statement_timeout of the database or role, which may meet any of
    // their statements) refuses the run with its line, nothing written.
    const auto withinLimits = [&](const auto& check) {
        try {
            return check();
        } catch (const Common::Error& error) {
            const Common::Error limit = Data::FindServerLimit(error);
            if (limit.IsSuccess())
                throw;
            tracer->TraceVerbose(Common::ErrorToText16(error));
            tracer->TraceError(limit.GetMessage() + u" Nothing was written.");
            context.Outcome.Refuse();
            return false;
        }
    };
    const auto holdTarget = [&] {
        // The source's opening writes: the target's role is asked first.
        if (!RefuseUnreadyStore(target, StoreUse::Target, *tracer, context.Outcome))
            return false;
        Common::String inUse;
        targetHold = HoldCopyTarget(target, inUse, tracer.get());
        if (targetHold)
            holdClock = WatchCopyTargetHolds();
        // Whether a PostgreSQL target's schema is the run's to write is judged under the hold:
        // a run that holds it, busy in the schema's tables, is waited for, never judged.
        if (targetHold) {
            // A server lost while it judges is no refusal of the target: status 3, and a rerun
            // judges it anew.
            bool lost = false;
            Common::String refusal;
            try {
                refusal = CheckPostgresTargetOwnership(target);
            } catch (const Common::Error& error) {
                if (!CMSDB::PostgreSQL::IsServerLost(error))
                    throw;
                tracer->TraceVerbose(Common::ErrorToText16(error));
                tracer->TraceError(DescribeLostJudgement(target, error, false));
                context.Outcome.CountFailedGroup();
                lost = true;
            }
            if (lost || Refused(refusal, *tracer, context.Outcome)) {
                holdClock.reset();
                targetHold.reset();
                return false;
            }
            // The judgement may have waited long (another session's lock): a hold lost
            // meanwhile ends the run before the target's opening writes anything.
            const Common::String unheld = CheckCopyTargetHolds(true);
            if (!unheld.empty()) {
                tracer->TraceError(unheld);
                context.Outcome.CountFailedGroup();
                holdClock.reset();
                targetHold.reset();
                return false;
            }
        }
        if (targetHold)
            return true;
        tracer->TraceError(inUse);
        context.Outcome.Refuse();
        return false;
    };
    std::shared_ptr<Store> source;
    if (argumentCount == 7) {
        const int32_t serviceId = ParseServiceType(arguments[5]);
        tracer->TraceInfo(Common::FormatPlaceholders(u"Trying to connect to {0}.", arguments[5]));
        try {
            std::shared_ptr<Binding::AccessPoint> accessPoint = ConnectAccessPoint(
                *context.LiveServices, arguments[2], Common::FromUtf8(arguments[3]),
                Common::FromUtf8(arguments[4]), serviceId);
            source = CreateLiveReadOnlyStore(
                context.LiveServices->CreateRemotePostOffice(accessPoint), LivePageCall);
        } catch (const Common::Error& error) {
            TraceLiveFailure(*tracer, Common::FromUtf8(arguments[5]), arguments[2],
                             Common::FromUtf8(arguments[3]), error);
            context.Outcome.Refuse();
            return;
        }
        if (!withinLimits(holdTarget))
            return;
    } else {
        if (!RefuseUnopenableStore(sourceConnection, StoreUse::Source, *tracer, context.Outcome))
            return;
        if (Refused(CheckSourceAndTarget(sourceConnection, target), *tracer, context.Outcome) ||
            !withinLimits(holdTarget) || !withinLimits([&] {
                return RefuseUnreadyStore(sourceConnection, StoreUse::Source, *tracer,
                                          context.Outcome) &&
                       !Refused(CheckPostgresSourceScripts(sourceConnection), *tracer,
                                context.Outcome);
            }))
            return;
        source = OpenStoreUnlessInUse(sourceConnection, *tracer, context.Outcome);
        // Tables of two relational cores that share rows are told only by the opened databases,
        // after every core's scripts ran: nothing is read before.
        if (!source ||
            Refused(CheckOpenedTablesMappedOnce(sourceConnection), *tracer, context.Outcome))
            return;
    }
    // PostgreSQL commits are acknowledged before they are on disk: a link replaced during the
    // copy may have taken acknowledged writes with it.
    const uint64_t replacedLinks = CMSDB::PostgreSQL::ReplacedLinkCount();
    std::shared_ptr<Store> targetStore;
    {
        // A new SQLite file takes the copy's rows before its value indexes, which are built
        // when the target is closed.
        Dml::DeferredIndexesForNewFiles deferred;
        try {
            targetStore = OpenStoreUnlessInUse(target, *tracer, context.Outcome);
        } catch (const Common::Error& error) {
            const Common::String line = DescribeFailedSetUp(target, error);
            if (line.empty())
                throw;
            tracer->TraceVerbose(Common::ErrorToText16(error));
            tracer->TraceError(line);
            context.Outcome.Refuse();
            return;
        }
    }
    // As the source's: nothing is written before.
    if (!targetStore || Refused(CheckOpenedTablesMappedOnce(target), *tracer, context.Outcome))
        return;
    bool holdLostTold = false;
    // What the relational cores of the target keep is read back once the copy has written its
    // last object: whatever changed it since its own transaction (a later trigger, another
    // session) fails the run. So is what its other cores keep where ReadsEveryCoreBack.
    Dml::Relational::KeptObjects kept(ReadsEveryCoreBack(*targetStore));
    {
        DatabaseWalker walker(source, targetStore);
        WriteCopyFrameLine(": Starting to copy data from " +
                           Common::ToUtf8(sourceConnection.GetHiddenText()) + " to " +
                           Common::ToUtf8(target.GetHiddenText()));
        try {
            walker.Run(tracer, true, &context.Outcome);
        } catch (const Common::Error& error) {
            holdLostTold = IsTargetHoldLost(error);
            // The target had no room, the server cancelled a statement at its limit, the
            // service stalled too often, or the target's hold was lost: the copy engine named
            // it and counted the group.
            if (!EndsTheCopies(error))
                throw;
        }
    }
    for (const std::string& line : kept.FindUnindexedTables())
        tracer->TraceWarning(Common::FromUtf8(line));
    uint64_t notKept = 0;
    // The reading back is told as a group of the copy is: a line, then its progress bar.
    const uint64_t readingBack = kept.CountNoted();
    if (readingBack > 0) {
        tracer->TraceInfo(Common::FromUtf8("Reading back the " + std::to_string(readingBack) +
                                           " objects the copy wrote, as a later run reads them."));
        tracer->SetObjectsCount(static_cast<uint32_t>(
            std::min<uint64_t>(readingBack, std::numeric_limits<uint32_t>::max())));
        tracer->StartProgress();
    }
    const std::vector<std::string> notKeptLines = kept.Check(notKept, [&](uint64_t read) {
        if (readingBack > 0)
            tracer->UpdateProgress(static_cast<uint32_t>(
                std::min<uint64_t>(read, std::numeric_limits<uint32_t>::max())));
    });
    if (readingBack > 0)
        tracer->FinishProgress();
    for (const std::string& line : notKeptLines)
        tracer->TraceError(Common::FromUtf8(line));
    for (uint64_t object = 0; object < notKept; ++object)
        context.Outcome.CountFailedObject();
    // The last writes too were made while the target was held: a hold lost since the engine's
    // last check may have let another copy in beside them.
    if (!holdLostTold) {
        const Common::String lost = CheckCopyTargetHolds(true);
        if (!lost.empty()) {
            tracer->TraceError(lost);
            context.Outcome.CountFailedGroup();
            holdLostTold = true;
        }
    }
    // Every PostgreSQL link of every core makes its commits durable, within a bound, before the
    // run's outcome is decided: a link that cannot (or was replaced during the copy) may have
    // lost writes the server acknowledged.
    const bool durable = CMSDB::PostgreSQL::MakeCommitsDurable();
    source.reset();
    AtTargetCloseSeam();
    targetStore.reset();
    // Closing the target writes (its checkpoint, its deferred indexes) after the reading back:
    // a file moved over an SQLite path, or removed, meanwhile took what was read back with it.
    // The hold still has each file open, so an inode compared is not one used again.
    for (const std::string& line : kept.CheckClosed(notKept))
        tracer->TraceError(Common::FromUtf8(line));
    for (uint64_t object = 0; object < notKept; ++object)
        context.Outcome.CountFailedObject();
    // Links the hold's clock ended failed as the hold's line tells.
    if ((!durable || CMSDB::PostgreSQL::ReplacedLinkCount() != replacedLinks) &&
        !TargetHoldEndedStatements()) {
        tracer->TraceError(LostConnectionLine);
        context.Outcome.CountFailedGroup();
    }
    // Another program may have changed a PostgreSQL target's schema after it was judged (a
    // trigger that drops or changes rows, a table of its own): a run that would end without a
    // failure judges it again, its writes committed and durable and the target still held, and
    // a change fails the run.
    if (context.Outcome.GetFailedGroups() == 0 && context.Outcome.GetFailedObjects() == 0) {
        const Common::String changed = CheckPostgresTargetUnchanged(target);
        if (!changed.empty()) {
            tracer->TraceError(changed);
            context.Outcome.CountFailedGroup();
        }
    }
    // The judgement too read under the hold: a hold lost while it read may have let another copy
    // change what it judged.
    if (!holdLostTold) {
        const Common::String lost = CheckCopyTargetHolds(true);
        if (!lost.empty()) {
            tracer->TraceError(lost);
            context.Outcome.CountFailedGroup();
        }
    }
    WriteCopyFrameLine(": Finish");
}

}  // namespace

void RunCopyAction(int argumentCount, char** arguments, const std::shared_ptr<Tracer>& tracer,
                   ActionContext& context) {
    // Each file of the user's (a configuration, a relational core's script) is read once for
    // the whole run: the checks and the openings read the same configuration and scripts, and
    // a configuration is parsed once however many steps read it.
    const FileUtils::UserFileReadings readings;
    try {
        CopyAndJudge(argumentCount, arguments, tracer, context);
    } catch (const Common::Error& error) {
        // A step the hold's clock ended, outside the steps that tell it themselves: the stores
        // and the hold are closed by now.
        const Common::Error lost = Common::FindOwnRecord(error, ErrorTargetHoldLost);
        if (lost.IsSuccess())
            throw;
        tracer->TraceVerbose(Common::ErrorToText16(error));
        tracer->TraceError(lost.GetMessage());
        context.Outcome.CountFailedGroup();
    }
}

void Detail::SetTargetCloseSeam(std::function<void()> seam) {
    const std::lock_guard<std::mutex> hold(TargetCloseSeamLock);
    TargetCloseSeam = std::move(seam);
}

}  // namespace Dml::Migration

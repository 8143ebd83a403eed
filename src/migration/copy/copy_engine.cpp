#include "migration/copy/copy_engine.h"

#include "async/thread_environment_scope.h"
#include "common/error_text.h"
#include "common/format.h"
#include "common/peer_text.h"
#include "dml/api/connection_string_parser.h"
#include "dml/api/entry_point.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "db/data_errors.h"
#include "db/postgresql/errors.h"
#include "dml/server/core/core_config.h"
#include "dml/store/operation_batch_builder.h"
#include "ipc/binding/access/answer_watch.h"
#include "migration/tool/live_failure.h"
#include "migration/copy/connection_store.h"
#include "por/unit/unit_blob.h"
#include "por/utilities/unit_printer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>

namespace Dml::Migration {

namespace {

const Por::Title LogicTimeStampName("DmlTimeStamp");

// The bounds of one write group: it is written when it holds this many objects or when its
// first object has waited this long, whichever comes first.
constexpr size_t MaxGroupObjects = 1000;
constexpr std::chrono::milliseconds MaxGroupWait(1000);
// The groups that may wait for the writer: the reader runs at most this far ahead of it.
constexpr size_t MaxQueuedGroups = 2;

struct LogicGuidHash {
    size_t operator()(const Common::Guid& guid) const {
        // Copied out: a key identity need not be aligned for 64-bit loads.
        static_assert(sizeof(Common::Guid) == 2 * sizeof(uint64_t));
        uint64_t words[2];
        std::memcpy(words, &guid, sizeof words);
        return std::hash<uint64_t>()(words[0] ^ (words[1] * 0x9E3779B97F4A7C15ull));
    }
};

using LogicGuidSet = std::unordered_set<Common::Guid, LogicGuidHash>;

// The failure of a group as a whole: its line names the group and what ended it (the most
// specific message of the cause's chain), which is not an object's failure named before it.
Common::Error MakeDmlCopyError(const Common::Error& cause, const Common::String& group) {
    Common::Error error(1,
                        Common::FormatPlaceholders(u"Dml Copy error in '{0}': {1}", group,
                                                   DescribeLiveFailure(cause, Common::String())),
                        COMMON_LINE_TAG);
    error.SetSubError(cause);
    return error;
}

Common::String LogicPatternText(const Dml::ViewSpec& spec) {
    return spec.Pattern ? Por::Util::UnitToString(*spec.Pattern) : Common::String();
}

// The stamp of an object as read, or nothing (absent or not a signed 64-bit scalar).
std::optional<int64_t> PeekLogicStamp(const Por::View::Unit& object) {
    try {
        Por::ConstUnit stamp = Por::ConstUnit(object).GetProperty(LogicTimeStampName);
        if (!stamp.IsValid() || stamp.GetValueType() != Por::KindInt64)
            return std::nullopt;
        return Por::Util::GetValue<int64_t>(stamp);
    } catch (const Common::Error&) {
        return std::nullopt;
    }
}

std::optional<Common::Guid> PeekLogicKeyIdentity(const Por::View::Unit& object) {
    try {
        return Dml::ComputeObjectKeyGuid(Por::ConstUnit(object));
    } catch (const Common::Error&) {
        return std::nullopt;
    }
}

// The text of an object for a trace line; one nested too deep to print is named by its key.
Common::String LogicObjectText(const Por::Unit& object) {
    try {
        Por::Util::CheckUnitNesting(object.GetUnit());
        return object.ToText();
    } catch (const Common::Error&) {
        if (std::optional<Common::Guid> identity = PeekLogicKeyIdentity(object.GetUnit()))
            return u"The object with the key identity " +
                   Common::FromUtf8(Common::GuidToText(*identity));
        return u"An object without a readable key";
    }
}

// The object as a line names it: "the object of '<class>' with the key <key>", the class being
// its first "Is" (the group's name when it has none), a GUID or text key shown as itself and
// any other by its key identity. One whose key cannot be read (a damaged store lost it) is
// "an object of '<class>' stamped <stamp>, whose key cannot be read": its stamp tells it apart
// in the source; "an object of '<class>'" when it has no stamp either.
Common::String NameLogicObject(const Por::Unit& object, const Common::String& groupName) {
    Common::String className = ReadObjectClassName(Por::ConstUnit(object.GetUnit()));
    if (className.empty())
        className = groupName;
    Common::String key;
    try {
        key = Dml::DescribeObjectKey(Por::ConstUnit(object.GetUnit()));
    } catch (const Common::Error&) {
        if (const std::optional<int64_t> stamp = PeekLogicStamp(object.GetUnit()))
            return Common::FormatPlaceholders(u"an object of '{0}' stamped {1}, whose key cannot "
                                              u"be read",
                                              className, Common::FromUtf8(std::to_string(*stamp)));
        return Common::FormatPlaceholders(u"an object of '{0}'", className);
    }
    return Common::FormatPlaceholders(u"the object of '{0}' with the key {1}", className, key);
}

// What made one object fail, in one line: what became of the write where a call to a peer
// failed, otherwise the most specific message of the error's chain.
Common::String DescribeFailedObject(const Common::Error& error) {
    return IsFailedCall(error) ? DescribeFailedWrite(error)
                               : DescribeLiveFailure(error, Common::String());
}

// The spec with a copy of its options (an empty composite when none) changed by the edit.
template <typename Edit>
Dml::ViewSpec WithLogicOptions(const Dml::ViewSpec& spec, Edit edit) {
    Por::Unit options(Por::CompositeUnit);
    if (spec.Options)
        options = Por::Unit(*spec.Options);
    edit(options);
    Dml::ViewSpec result;
    result.Pattern = spec.Pattern;
    result.Options = options.ShareUnit();
    return result;
}

void PutLogicUInt32Option(Por::Unit& options, const Por::Title& name, uint32_t value) {
    Por::Construction::UnitPtr unit = options.GetFactory()->CreateUInt32(value);
    options.GetProperty(name).PutUnit(unit);
}

// Whether every further statement meets the same end: no room, or a limit the server set on
// its statements (statement_timeout, lock_timeout); or the copy's target is no longer its own.
// Such a failure ends the copies.
bool EndsTheRun(const Common::Error& error) {
    return EndsTheCopies(error);
}

// A read that found no room (the source's own writes, or its temporary files), or that the
// server cancelled at its limit, fails the same way when tried again or object by object: it
// ends the group.
void ThrowIfNoRoom(const Common::Error& error) {
    if (EndsTheRun(error))
        Common::ThrowError(error);
}

}  // namespace

struct Logic::DeliveredKeys : LogicGuidSet {};

bool PeerStalledTooOften(const Common::Error& error) {
    return !Common::FindOwnRecord(error, ErrorPeerStalls).IsSuccess();
}

bool EndsTheCopies(const Common::Error& error) {
    return Data::IsNoRoomError(error) || !Data::FindServerLimit(error).IsSuccess() ||
           PeerStalledTooOften(error) || IsTargetHoldLost(error);
}

Common::String DescribePeerStalls(const Common::Error& stalls, NoRoomEnding ending) {
    const Common::Error link = Common::FindOwnRecord(stalls, ErrorPeerStalls);
    if (!link.IsSuccess())
        return link.GetMessage() +
                   (ending == NoRoomEnding::PackageRemoved
                        ? u" The export stops and its data package is removed; run it again when "
                          u"the service answers."
                        : u" The copy stops; what was copied stays. Run it again when the "
                          u"service answers to copy the rest.");
    return Common::String();
}

Common::String DescribeServerLimit(const Common::Error& limit) {
    const Common::ErrorInfo* record = limit.GetInfo();
    if (record && record->Ops->GetNumberParameter(record, Data::ServerLimitRequested) == 1)
        return limit.GetMessage() + u" The copy stops; what was written before stays. Run it "
                                    u"again to copy the rest.";
    return limit.GetMessage() + u" The copy stops; what was written before stays. Run it again "
                                u"with a longer limit, or none.";
}

Common::String DescribeNoRoom(const Common::String& storeName, NoRoomEnding ending) {
    return Common::FormatPlaceholders(
        ending == NoRoomEnding::PackageRemoved
            ? u"No room is left to write to '{0}' (a full disk, disk quota or database, or the "
              u"file-size limit): the export stops and its data package is removed; run it again "
              u"with room."
            : u"No room is left to write to '{0}' (a full disk, disk quota or database, or the "
              u"file-size limit): the copy stops. What was written before stays; run it again "
              u"with room.",
        Dml::HidePassword(storeName));
}

void RunObjectsHandler(const std::shared_ptr<Store>& source, const std::shared_ptr<Store>& target,
                       const std::shared_ptr<ObjectsHandler>& handler,
                       const std::shared_ptr<Tracer>& tracer, uint32_t batchSize, bool overwrite,
                       bool removeFromSource, RunOutcome* outcome, NoRoomEnding noRoomEnding) {
    const Dml::SynchronousDataStore sourceStore = source->GetDataStore();
    const Dml::SynchronousDataStore targetStore = target->GetDataStore();
    Logic logic(sourceStore, targetStore, handler, tracer, batchSize);
    logic.SetOverwrite(overwrite);
    logic.SetRemoveFromSource(removeFromSource);
    logic.SetPageCall(source->GetPageCall());
    logic.SetOutcome(outcome);
    if (target->TakesWriteGroups()) {
        std::set<Common::String> separate;
        const std::vector<std::shared_ptr<Dml::CoreConfig>> configs = target->GetCoreConfigs();
        const std::shared_ptr<Dml::CoreConfig> defaultCore = Dml::FindDefaultCore(configs);
        for (const std::shared_ptr<Dml::CoreConfig>& config : configs)
            if (config && config != defaultCore)
                for (const std::shared_ptr<Dml::ObjectIdentification>& classId : config->ClassIds)
                    if (classId)
                        separate.insert(classId->GetClassName());
        logic.SetWriteGroups(true, std::move(separate),
                             [target](const Por::ConstUnit& batch,
                                      const std::vector<Por::Unit>& objects) {
                                 return target->RoutesAsItsObjects(batch, objects);
                             });
    }
    const Common::Error result = logic.Perform();
    if (result.IsSuccess())
        return;
    // The objects the group did not reach are the run's failures, not the one read that ended
    // the group.
    const auto countFailedGroup = [&] {
        if (!outcome)
            return;
        const uint64_t unreached = logic.GetObjectsUnreached();
        if (unreached == 0)
            outcome->CountFailedGroup();
        for (uint64_t object = 0; object < unreached; ++object)
            outcome->CountFailedObject();
    };
    if (logic.ToldGivenUpLink() && CMSDB::PostgreSQL::IsServerLost(result)) {
        // The write whose link was given up said what happened and what to do in its own
        // line; the group's chain goes to the verbose log only.
        tracer->TraceVerbose(Common::ErrorToText16(result));
        countFailedGroup();
        return;
    }
    if (Data::IsNoRoomError(result)) {
        // Every further write would fail the same way: one line, and the caller's copies end.
        tracer->TraceError(DescribeNoRoom(
            logic.HadNoRoomInSource() ? source->GetName() : target->GetName(), noRoomEnding));
        countFailedGroup();
        Common::ThrowError(result);
    }
    if (PeerStalledTooOften(result)) {
        // The peer stopped answering in time again and again: asking on would only add bounds.
        tracer->TraceVerbose(Common::ErrorToText16(result));
        tracer->TraceError(DescribePeerStalls(result, noRoomEnding));
        countFailedGroup();
        Common::ThrowError(result);
    }
    if (IsTargetHoldLost(result)) {
        // Another copy may write the target now: one line, and the caller's copies end.
        Common::Error lost = result;
        while (lost.GetCode() != ErrorTargetHoldLost)
            lost = lost.GetSubError();
        tracer->TraceError(lost.GetMessage());
        countFailedGroup();
        Common::ThrowError(result);
    }
    const Common::Error limit = Data::FindServerLimit(result);
    if (!limit.IsSuccess()) {
        // The server's own limit: one line naming it, the chain in the verbose log, and the
        // caller's copies end.
        tracer->TraceVerbose(Common::ErrorToText16(result));
        tracer->TraceError(DescribeServerLimit(limit));
        countFailedGroup();
        Common::ThrowError(result);
    }
    tracer->TraceError(result);
    countFailedGroup();
}

Logic::Logic(const Dml::SynchronousDataStore& source, const Dml::SynchronousDataStore& target,
             const std::shared_ptr<ObjectsHandler>& handler, std::shared_ptr<Tracer> tracer,
             uint32_t batchSize)
    : Source(source),
      Target(target),
      Handler(handler),
      // The engine's reader and writer threads both trace; a tracer is used by one thread at a
      // time.
      Trace(CreateSerialTracer(std::move(tracer))),
      BatchSize(batchSize),
      FullBatchSize(batchSize),
      Delivered(std::make_unique<DeliveredKeys>()) {}

Logic::~Logic() {
    StopWriter(true);
}

Common::Error Logic::Perform() {
    try {
        const Por::ConstUnit pattern = Handler->GetPattern();
        ObjectsCounted = CountInSource(pattern.ShareUnit());
        Trace->SetObjectsCount(static_cast<uint32_t>(ObjectsCounted));
        Trace->StartCopying(Handler->GetName());
        if (ObjectsCounted == 0) {
            Trace->TraceInfo(u"No objects were found.");
        } else {
            Trace->StartProgress();
            CopyAllObjects();
            Trace->FinishProgress();
        }
        // A failed write ends the group before its accounting, as on one thread.
        FinishWrites();
        AccountForGroup();
        WriteGroup();
        FinishWrites();
        Trace->FinishCopying();
        PassFailedObjects();
        return Common::Error();
    } catch (const Common::Error& error) {
        // The objects handled before the failure are written as they would have been alone
        // (unless the writer's failure ended the group).
        try {
            WriteGroup();
        } catch (const Common::Error&) {
        }
        StopWriter(false);
        PassFailedObjects();
        return MakeDmlCopyError(error, Handler->GetName());
    }
}

namespace {

Common::String StallText(const Common::Error& error) { return FindStall(error).GetMessage(); }

// What made a batch read fail, in words and without its final full stop.
Common::String BatchFailureText(const Common::Error& error) {
    Common::String reason = DescribeLiveFailure(error, Common::String());
    while (!reason.empty() && reason.back() == u'.')
        reason.pop_back();
    return reason;
}

// The reason an object could not be read, as the sentence that follows its line's first.
Common::String UnreadReason(const Common::String& reason) {
    return reason.empty() ? Common::String() : u" " + reason + u".";
}

}  // namespace

Common::Error Logic::HandleError(const Common::Error& result) {
    if (result.IsSuccess())
        return Common::Error();
    Trace->TraceError(MakeDmlCopyError(result, Handler->GetName()));
    return Common::Error();
}

uint32_t Logic::CountInSource(const std::shared_ptr<const Por::View::Unit>& pattern) {
    uint32_t count = 0;
    try {
        count = Source.Count(Core::EntryPoint(COMMON_LINE_TAG), pattern);
    } catch (const Common::Error& error) {
        NoteSourceFailure(error);
        NoteSourceCall(error);
        throw;
    }
    NoteSourceCall(Common::Error());
    return count;
}

void Logic::NoteSourceCall(const Common::Error& error) { NotePeerCall(error, true); }

void Logic::NotePeerCall(const Common::Error& error, bool readAgain) {
    RunOutcome& stalls = Outcome ? *Outcome : OwnStalls;
    if (!IsStalledCall(error)) {
        if (error.IsSuccess())
            stalls.CountAnswer();
        return;
    }
    stalls.CountStall();
    // Only a failed read is made again, so only reads stall twice in a row.
    const bool inARow = readAgain && stalls.GetStallsInARow() >= MaxStallsInARow;
    if (!inARow && stalls.GetStalls() < MaxStallsInRun)
        return;
    Common::Error ended(
        ErrorPeerStalls,
        Common::FormatPlaceholders(
            inARow ? u"The service stalled {0} calls in a row, the last one a retry of the "
                     u"one before ({1})."
                   : u"The service stalled {0} calls of this run, the last one at '{2}' ({1}).",
            Common::FromUtf8(std::to_string(inARow ? stalls.GetStallsInARow()
                                                   : stalls.GetStalls())),
            StallText(error), Handler->GetName()),
        COMMON_LINE_TAG);
    ended.SetSubError(error);
    Common::ThrowError(ended);
}

void Logic::NoteSourceFailure(const Common::Error& error) {
    if (Data::IsNoRoomError(error))
        NoRoomInSource.store(true);
}

void Logic::Accumulate(uint32_t, const Common::Error& result) {
    HandleError(result);
}

void Logic::CountDelivered(const Por::View::Unit& object) {
    const std::optional<Common::Guid> identity = PeekLogicKeyIdentity(object);
    if (!identity || Delivered->insert(*identity).second)
        ++ObjectsDelivered;
}

uint64_t Logic::GetObjectsUnreached() const {
    const uint64_t settled = ObjectsSettled.load();
    return ObjectsCounted > settled ? ObjectsCounted - settled : 0;
}

void Logic::CountFailedObjects(uint64_t count) {
    FailedObjects += count;
    ObjectsSettled += count;
}

void Logic::PassFailedObjects() {
    const uint64_t count = FailedObjects.exchange(0);
    if (Outcome)
        for (uint64_t i = 0; i < count; ++i)
            Outcome->CountFailedObject();
}

Dml::ViewSpec Logic::MakeBatchSpec() const {
    return Dml::Query::MakeViewSpecWithLimit(Handler->GetReadSpec(), BatchSize,
                                             Source.GetObjectsFactory());
}

Logic::ReadResult Logic::ReadBatch(Batch& batch) {
    batch.clear();
    ReadResult result;
    result.Limit = BatchSize;
    const Dml::ViewSpec spec = MakeBatchSpec();
    result.Position = LogicPatternText(spec);
    try {
        ReportObjects(spec, batch);
        ObjectsRead += batch.size();
        RegrowBatch();
    } catch (const Common::Error& error) {
        ThrowIfNoRoom(error);
        // What follows a failed read usually recovers: the one-object reads after a batch (a
        // stalled or cut connection, a reply that could not be read), the reads of a failed
        // object's position after a one-object read. So this is a warning, its chain for the
        // verbose log only; an object that stays unreadable is named in an error line of its
        // own, and one that is read after all needs none.
        Trace->TraceVerbose(u"Failed to read objects by pattern:\n" + result.Position);
        Trace->TraceVerbose(Common::ErrorToText16(error));
        const Common::String what = BatchSize >= 2 ? u"a batch of objects" : u"one object";
        const Common::String next = BatchSize >= 2
                                        ? u"trying to read by one object."
                                        : u"reading the objects of its position one at a time.";
        Trace->TraceWarning(IsStalledCall(error)
                                ? u"Reading " + what + u" stalled (" + StallText(error) + u"); " +
                                      next
                                : u"Reading " + what + u" failed (" + BatchFailureText(error) +
                                      u"); " + next);
        if (BatchSize >= 2) {
            Trace->TraceInfo(u"Trying to read by one object");
            // A transient fault (a cut connection) costs one read of one object before the full
            // batches return. A batch that fails again straight after its return comes back at
            // half the size next time, so reads close in on an object that fails every batch
            // around it instead of re-reading full batches before each one-object step.
            ResumeSize = Resumed ? std::max<uint32_t>(2, BatchSize / 2) : FullBatchSize;
            Resumed = false;
            BatchSize = 1;
        } else {
            Trace->TraceInfo(u"Skipping object...");
        }
        result.Failed = true;
        result.Failure = error;
    }
    return result;
}

void Logic::RegrowBatch() {
    if (BatchSize == 1 && ResumeSize > 1) {
        // The failed position was read one object at a time: the next range gets a batch again.
        BatchSize = ResumeSize;
        ResumeSize = 0;
        Resumed = true;
    } else if (BatchSize > 1) {
        Resumed = false;
        BatchSize = static_cast<uint32_t>(std::min<uint64_t>(FullBatchSize, uint64_t{BatchSize} * 2));
    }
}

void Logic::ReportObjects(const Dml::ViewSpec& spec, Batch& batch) {
    Dml::ObjectsReader reader(Source.GetObjectsFactory(), batch);
    try {
        Source.Report(Core::EntryPoint(COMMON_LINE_TAG), spec, reader);
    } catch (const Common::Error& error) {
        Dml::ObjectsReader::OwnObjects(batch, Source.GetObjectsFactory());
        NoteSourceFailure(error);
        NoteSourceCall(error);
        throw;
    }
    Dml::ObjectsReader::OwnObjects(batch, Source.GetObjectsFactory());
    NoteSourceCall(Common::Error());
}

void Logic::CopyAllObjects() {
    Batch batch;
    std::vector<std::optional<int64_t>> stamps;
    std::vector<std::optional<Common::Guid>> lastStampIdentities;
    // The key identities of the last page's objects. A source that selects an object by another
    // stamp than the one it carries (another program changed only the stamp it searches by)
    // delivers it again on the next page, below that page's position: there it is passed over.
    LogicGuidSet lastPage;
    const bool pagedByStamp = Handler->GetStampRangeSpec(0, 0).has_value();
    bool first = true;
    while (!Handler->IsExhausted()) {
        CheckWriter();
        const std::optional<int64_t> position =
            pagedByStamp ? Handler->GetNextStamp() : std::optional<int64_t>();
        const bool paged = position.has_value();
        const int64_t from = position.value_or(0);
        const ReadResult read = ReadBatch(batch);
        const size_t delivered = batch.size();
        // A peer's empty first page is told with the group's accounting, as what it is.
        if (first && batch.empty() && !read.Failed && PageCall.empty())
            Trace->TraceInfo(u"No objects found");
        first = false;

        // An object stamped below the page's position, or below an object before it, came in
        // another order than its stamp and does not move the position; one the last page
        // delivered is not copied again.
        std::optional<int64_t> lastStamp;
        // The identities of the objects out of their stamps' order (read again by the stamp
        // they were selected by, they are not copied twice).
        std::vector<std::optional<Common::Guid>> passed;
        if (paged && !read.Failed) {
            Batch kept;
            LogicGuidSet page;
            int64_t floor = from;
            for (auto& element : batch) {
                const std::optional<int64_t> stamp = PeekLogicStamp(*element);
                const std::optional<Common::Guid> identity = PeekLogicKeyIdentity(*element);
                if (identity)
                    page.insert(*identity);
                if (stamp && *stamp < floor) {
                    passed.push_back(identity);
                    if (identity && lastPage.count(*identity))
                        continue;
                } else if (stamp) {
                    floor = *stamp;
                    lastStamp = stamp;
                }
                kept.push_back(std::move(element));
            }
            batch.swap(kept);
            lastPage.swap(page);
        } else {
            lastPage.clear();
        }

        for (const auto& element : batch)
            CountDelivered(*element);
        ObjectsRead -= delivered - batch.size();
        stamps.clear();
        for (const auto& element : batch)
            stamps.push_back(PeekLogicStamp(*element));
        if (!paged || read.Failed)
            lastStamp = stamps.empty() ? std::nullopt : stamps.back();
        // The objects of the last stamp are known by their keys before the writer gets them.
        lastStampIdentities.clear();
        if (lastStamp && (read.Failed || delivered >= read.Limit)) {
            for (size_t i = 0; i < batch.size(); ++i)
                if (stamps[i] == lastStamp)
                    lastStampIdentities.push_back(PeekLogicKeyIdentity(*batch[i]));
            lastStampIdentities.insert(lastStampIdentities.end(), passed.begin(), passed.end());
        }
        for (const auto& element : batch)
            CopyObject(element);

        if (read.Failed) {
            // A read that failed after delivering objects goes on after them, once the other
            // objects of their last stamp are read; a one-object read that delivered nothing
            // passes its object over.
            if (!batch.empty()) {
                CopySameStampObjects(lastStamp, lastStampIdentities);
            } else if (read.Limit <= 1 && !SkipUnreadableObject(read)) {
                break;
            }
            WriteGroup();
            Trace->UpdateProgress(static_cast<uint32_t>(ObjectsRead));
            continue;
        }
        if (delivered == 0) {
            if (ObjectsDelivered + ObjectsSkipped < ObjectsCounted)
                EmptyPageLimit = read.Limit;
            break;
        }
        const std::optional<int64_t> next = Handler->GetNextStamp();
        if (paged && next && *next <= from) {
            // No object of the page moved the position: it goes past the stamps the page was
            // selected by, found by counting, with the other objects of the last of them.
            const std::optional<int64_t> reached = FindStampReaching(delivered);
            const int64_t past = reached ? *reached : std::numeric_limits<int64_t>::max();
            Handler->MovePastStamp(past);
            for (size_t i = 0; i < batch.size(); ++i)
                if (!stamps[i])
                    passed.push_back(PeekLogicKeyIdentity(*batch[i]));
            if (reached)
                CopySameStampObjects(reached, passed);
        } else if (delivered >= read.Limit) {
            CopySameStampObjects(lastStamp, lastStampIdentities);
        }
        WriteGroup();
        Trace->UpdateProgress(static_cast<uint32_t>(ObjectsRead));
    }
    WriteGroup();
    Trace->UpdateProgress(static_cast<uint32_t>(ObjectsRead));
}

bool Logic::SkipUnreadableObject(const ReadResult& failed) {
    // The object's position through a read of the paging properties only.
    Batch masked;
    try {
        const Dml::ViewSpec spec = WithLogicOptions(MakeBatchSpec(), [&](Por::Unit& options) {
            PutLogicUInt32Option(options, Dml::Query::OptionNames::LimitOptions, 1);
            options.GetProperty(Dml::Query::OptionNames::Mask).Assign(Handler->GetPagingMask());
        });
        ReportObjects(spec, masked);
    } catch (const Common::Error& error) {
        ThrowIfNoRoom(error);
        Trace->TraceVerbose(Common::ErrorToText16(error));
        masked.clear();
    }
    std::optional<int64_t> stamp;
    if (!masked.empty()) {
        stamp = PeekLogicStamp(*masked.front());
        if (!stamp) {
            // A handler paged by key: its position moves past the one object.
            if (!SkippedPositions.insert(failed.Position).second)
                Common::ThrowError(failed.Failure);
            const uint64_t moves = Handler->GetPositionMoves();
            Por::Unit object(masked.front());
            Handler->MovePast(object);
            if (Handler->GetPositionMoves() == moves)
                Common::ThrowError(failed.Failure);
            CountFailedObjects(1);
            ++ObjectsSkipped;
            Trace->TraceError(Common::FormatPlaceholders(
                u"Object of '{0}' cannot be read; it was not copied:\n{1}", Handler->GetName(),
                Por::Util::UnitToString(object.GetUnit())));
            return true;
        }
    }
    if (!stamp) {
        if (!Handler->GetNextStamp() || !Handler->GetStampRangeSpec(0, 0))
            Common::ThrowError(failed.Failure);
        stamp = FindStampReaching(1);
        // Nothing is left at or after the position: the group is complete.
        if (!stamp)
            return false;
    }
    const uint64_t moves = Handler->GetPositionMoves();
    Handler->MovePastStamp(*stamp);
    if (Handler->GetPositionMoves() == moves)
        Common::ThrowError(failed.Failure);
    // Every object of that stamp: the readable ones are copied, the others named.
    CopySameStampObjects(*stamp, {});
    return true;
}

std::optional<int64_t> Logic::FindStampReaching(uint64_t objects) {
    const std::optional<int64_t> next = Handler->GetNextStamp();
    if (!next || !Handler->GetStampRangeSpec(*next, *next))
        return std::nullopt;
    auto count = [&](int64_t low, int64_t high) {
        const std::optional<Dml::ViewSpec> spec = Handler->GetStampRangeSpec(low, high);
        return CountInSource(spec->Pattern);
    };
    int64_t low = *next;
    int64_t high = std::numeric_limits<int64_t>::max();
    if (count(low, high) < objects)
        return std::nullopt;
    // The smallest stamp whose range from the position holds that many objects (at most 64
    // counts).
    while (low < high) {
        const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
        const int64_t middle = low + static_cast<int64_t>(span / 2);
        if (count(*next, middle) >= objects)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

void Logic::CopySameStampObjects(std::optional<int64_t> at,
                                 const std::vector<std::optional<Common::Guid>>& identities) {
    if (!at)
        return;
    const int64_t stamp = *at;
    const std::optional<Dml::ViewSpec> tieSpec = Handler->GetSamePositionSpec(stamp);
    if (!tieSpec)
        return;
    LogicGuidSet handled;
    // The objects of the stamp the batch delivered; a failed read of the stamp may be a retry of
    // one of them, which was copied already and is neither named nor counted again.
    const uint32_t delivered = static_cast<uint32_t>(identities.size());
    for (const std::optional<Common::Guid>& identity : identities)
        if (identity)
            handled.insert(*identity);

    // The whole run of equal stamps at once; when that read fails, one object at a time by
    // offset, so that only the unreadable ones are lost.
    Batch ties;
    try {
        ReportObjects(*tieSpec, ties);
    } catch (const Common::Error& error) {
        ThrowIfNoRoom(error);
        // The objects are read one at a time next, so only the unreadable ones are named: a
        // warning, its chain for the verbose log.
        Trace->TraceVerbose(u"Failed to read objects by pattern:\n" + LogicPatternText(*tieSpec));
        Trace->TraceVerbose(Common::ErrorToText16(error));
        Trace->TraceWarning(u"Reading the objects of one stamp at once failed (" +
                            BatchFailureText(error) + u"); reading them one at a time.");
        const Common::String stampText = Common::FromUtf8(std::to_string(stamp));
        uint32_t total = 0;
        try {
            total = CountInSource(tieSpec->Pattern);
        } catch (const Common::Error& countError) {
            ThrowIfNoRoom(countError);
            Trace->TraceError(countError);
            // Objects of the stamp the batch did not deliver are left to the group's accounting.
            if (delivered != 0)
                return;
            Trace->TraceError(Common::FormatPlaceholders(
                u"The objects stamped {0} in '{1}' cannot be read or counted; they were not "
                u"copied.",
                stampText, Handler->GetName()));
            CountFailedObjects(1);
            ++ObjectsSkipped;
            return;
        }
        // One line per object, with the reason its read gave; the chain is in the verbose log.
        std::map<uint32_t, Common::String> reasons;
        auto nameUnread = [&](uint32_t offset) {
            Trace->TraceError(Common::FormatPlaceholders(
                u"Object {0} of the {1} objects stamped {2} in '{3}' cannot be read; it was "
                u"not copied.{4}",
                Common::FromUtf8(std::to_string(offset + 1)),
                Common::FromUtf8(std::to_string(total)), stampText, Handler->GetName(),
                UnreadReason(reasons[offset])));
        };
        ties.clear();
        // Where the batch delivered objects of the stamp, the offsets whose read failed are
        // named once it is known how many of the stamp no read delivered.
        std::vector<uint32_t> failed;
        for (uint32_t offset = 0; offset < total; ++offset) {
            const Dml::ViewSpec one = WithLogicOptions(*tieSpec, [&](Por::Unit& options) {
                PutLogicUInt32Option(options, Dml::Query::OptionNames::LimitOptions, 1);
                PutLogicUInt32Option(options, Dml::Query::OptionNames::OffsetOptions, offset);
            });
            const size_t before = ties.size();
            try {
                ReportObjects(one, ties);
            } catch (const Common::Error& oneError) {
                ThrowIfNoRoom(oneError);
                Trace->TraceVerbose(Common::ErrorToText16(oneError));
                reasons[offset] = BatchFailureText(oneError);
                // A read that failed after delivering its object has read it all the same.
                if (ties.size() > before)
                    continue;
                if (delivered != 0) {
                    failed.push_back(offset);
                    continue;
                }
                Trace->TraceInfo(u"Skipping object...");
                nameUnread(offset);
                CountFailedObjects(1);
                ++ObjectsSkipped;
            }
        }
        if (!failed.empty()) {
            LogicGuidSet reached = handled;
            uint64_t known = delivered;
            for (const auto& element : ties) {
                const std::optional<Common::Guid> identity = PeekLogicKeyIdentity(*element);
                if (!identity || reached.insert(*identity).second)
                    ++known;
            }
            const uint64_t unread =
                std::min<uint64_t>(failed.size(), total - std::min<uint64_t>(total, known));
            if (unread == failed.size()) {
                for (uint32_t offset : failed)
                    nameUnread(offset);
            } else if (unread != 0) {
                Trace->TraceError(Common::FormatPlaceholders(
                    u"{0} of the {1} objects stamped {2} in '{3}' cannot be read; they were not "
                    u"copied.",
                    Common::FromUtf8(std::to_string(unread)),
                    Common::FromUtf8(std::to_string(total)), stampText, Handler->GetName()));
            }
            CountFailedObjects(unread);
            ObjectsSkipped += unread;
        }
    }
    for (const auto& element : ties) {
        std::optional<Common::Guid> identity = PeekLogicKeyIdentity(*element);
        if (identity && handled.count(*identity))
            continue;
        if (identity)
            handled.insert(*identity);
        ++ObjectsRead;
        CountDelivered(*element);
        CopyObject(element);
    }
}

void Logic::ReportUnreadObjects() {
    // The stamped reads of a source that did not change while it was read deliver every object
    // counted; those missing could not be selected by their stamp (a stamp of another kind).
    const uint64_t reached = ObjectsDelivered + ObjectsSkipped;
    if (reached >= ObjectsCounted)
        return;
    const uint64_t missing = ObjectsCounted - reached;
    const Common::String shortPages = DescribeShortPages(ObjectsCounted, reached);
    Trace->TraceError(
        !shortPages.empty()
            ? shortPages
            : Common::FormatPlaceholders(
                  u"{0} of the {1} objects counted in '{2}' could not be read in stamp order; "
                  u"they were not copied.",
                  Common::FromUtf8(std::to_string(missing)),
                  Common::FromUtf8(std::to_string(ObjectsCounted)), Handler->GetName()));
    CountFailedObjects(missing);
}

Common::String Logic::DescribeShortPages(uint64_t counted, uint64_t reached) const {
    if (PageCall.empty() || EmptyPageLimit == 0 || reached >= counted)
        return Common::String();
    return Common::FormatPlaceholders(
        u"The peer counted {0} objects of '{1}', but its pages held {2}: it answered {3} with no "
        u"object where up to {4} were asked for. {5} objects were not copied.",
        Common::FromUtf8(std::to_string(counted)), Handler->GetName(),
        Common::FromUtf8(std::to_string(reached)), PageCall,
        Common::FromUtf8(std::to_string(EmptyPageLimit)),
        Common::FromUtf8(std::to_string(counted - reached)));
}

void Logic::AccountForGroup() {
    const std::optional<Por::ConstUnit> accounting = Handler->GetAccountingPattern();
    const std::optional<Dml::ViewSpec> unstamped = Handler->GetUnstampedSpec();
    if (!accounting || !unstamped) {
        if (ObjectsCounted != 0)
            ReportUnreadObjects();
        return;
    }
    const uint64_t all = CountInSource(accounting->ShareUnit());
    const uint64_t stamped = ObjectsDelivered + ObjectsSkipped;
    uint64_t reached = stamped;
    // Only when objects are missing: a group whose objects all carry a usable stamp costs one
    // count.
    if (all > stamped)
        reached += CopyUnstampedObjects(*unstamped, all - stamped);
    if (const uint64_t definitions = Handler->GetDefinitionsLeftOut())
        Trace->TraceInfo(Common::FormatPlaceholders(
            u"Definitions of DML operations in '{1}', which are not copied: {0}.",
            Common::FromUtf8(std::to_string(definitions)), Handler->GetName()));
    if (all == reached)
        return;
    const Common::String shortPages = DescribeShortPages(all, reached);
    Trace->TraceError(!shortPages.empty()
                          ? shortPages
                          : Common::FormatPlaceholders(
                                u"The source holds {0} objects of '{1}', but {2} were copied, "
                                u"found unchanged, left out or named.",
                                Common::FromUtf8(std::to_string(all)), Handler->GetName(),
                                Common::FromUtf8(std::to_string(reached))));
    if (all > reached)
        CountFailedObjects(all - reached);
    else if (Outcome)
        Outcome->CountFailedGroup();
}

uint64_t Logic::CopyUnstampedObjects(const Dml::ViewSpec& spec, uint64_t expected) {
    const uint32_t page = std::max<uint32_t>(BatchSize, 1);
    auto paged = [&](uint64_t offset, uint32_t limit) {
        return WithLogicOptions(spec, [&](Por::Unit& options) {
            PutLogicUInt32Option(options, Dml::Query::OptionNames::LimitOptions, limit);
            PutLogicUInt32Option(options, Dml::Query::OptionNames::OffsetOptions,
                                 static_cast<uint32_t>(offset));
        });
    };
    auto copy = [&](const std::shared_ptr<Por::Construction::Unit>& element) {
        Por::Unit object(element);
        if (RefuseTooDeep(object, false))
            return;
        bool keep = false;
        try {
            keep = Handler->HandleUnstampedObject(object);
        } catch (const Common::Error& error) {
            TraceFailedObject(object, error);
            return;
        }
        if (keep)
            WriteObject(object);
        else
            ++ObjectsSettled;
    };
    // Pages by offset until a short page: a read with a limit and no sort keys follows the
    // store's subject order, and the source does not change while it is copied. Each object
    // counts once by its key identity, so a page that met objects of an earlier one neither
    // writes nor counts them twice.
    LogicGuidSet seen;
    uint64_t reached = 0;
    auto take = [&](const std::shared_ptr<Por::Construction::Unit>& element) {
        const std::optional<Common::Guid> identity = PeekLogicKeyIdentity(*element);
        if (identity && !seen.insert(*identity).second)
            return;
        ++reached;
        copy(element);
    };
    for (uint64_t offset = 0; offset <= std::numeric_limits<uint32_t>::max(); offset += page) {
        Batch batch;
        const Dml::ViewSpec pageSpec = paged(offset, page);
        try {
            ReportObjects(pageSpec, batch);
        } catch (const Common::Error& error) {
            ThrowIfNoRoom(error);
            // The page's pattern and chain for the verbose log only: each object the reads
            // one at a time cannot read is named in an error line of its own, with the reason.
            Trace->TraceVerbose(u"Failed to read objects by pattern:\n" +
                                LogicPatternText(pageSpec));
            Trace->TraceVerbose(Common::ErrorToText16(error));
            // One at a time, so that only the unreadable ones are lost; beyond the objects
            // counted a failed read names nothing more.
            for (uint64_t at = offset; at < offset + page; ++at) {
                Batch one;
                try {
                    ReportObjects(paged(at, 1), one);
                } catch (const Common::Error& oneError) {
                    ThrowIfNoRoom(oneError);
                    Trace->TraceVerbose(Common::ErrorToText16(oneError));
                    if (at >= expected)
                        return reached;
                    Trace->TraceError(Common::FormatPlaceholders(
                        u"Object {0} of the objects of '{1}' without a usable 'DmlTimeStamp' "
                        u"cannot be read; it was not copied.{2}",
                        Common::FromUtf8(std::to_string(at + 1)), Handler->GetName(),
                        UnreadReason(BatchFailureText(oneError))));
                    CountFailedObjects(1);
                    ++reached;
                    continue;
                }
                if (one.empty())
                    return reached;
                take(one.front());
            }
            continue;
        }
        for (const auto& element : batch)
            take(element);
        if (batch.size() < page)
            break;
    }
    return reached;
}

void Logic::TraceFailedObject(const Por::Unit& object, const Common::Error& error) {
    // One console line per object, however many fail; its text and the whole chain go to the
    // verbose log under the same name.
    const Common::String named = TraceUnwrittenObject(object, error);
    Trace->TraceError(Common::FormatPlaceholders(u"Failed to migrate {0}: {1}", named,
                                                 DescribeFailedObject(error)));
    CountFailedObjects(1);
}

void Logic::TraceGivenUpLink(const Por::Unit& object, const Common::Error& error) {
    const Common::String named = TraceUnwrittenObject(object, error);
    // What the link found, in its own words: the first line of the link that gave up.
    Common::String found = CMSDB::PostgreSQL::FindServerLost(error).GetMessage();
    found = found.substr(0, found.find_first_of(u"\r\n"));
    while (!found.empty() && (found.back() == u'.' || found.back() == u' '))
        found.pop_back();
    // A link that broke before its COMMIT went took the transaction with it; one that broke
    // while the COMMIT's answer was awaited leaves the write's fate unknown.
    const bool commitSent =
        !Common::FindOwnRecord(error, CMSDB::PostgreSQL::ErrorCode::CommitFateUnknown)
             .IsSuccess();
    const Common::String fate =
        commitSent ? Common::FormatPlaceholders(u"the write of {0} failed; {1}", named,
                                                DescribeWriteFate(true))
                   : named + u" was not stored";
    Trace->TraceError(Common::FormatPlaceholders(
        u"The connection to a PostgreSQL database was lost during the copy{0}; {1}, and objects "
        u"the link acknowledged may not have been stored either. Run the copy again.",
        found.empty() ? Common::String() : u" (" + found + u")", fate));
    CountFailedObjects(1);
    GivenUpLinkTold = true;
}

bool Logic::RefuseTooDeep(Por::Unit& object, bool movePosition) {
    try {
        Por::Util::CheckUnitNesting(object.GetUnit());
        return false;
    } catch (const Common::Error& error) {
        // No walk of the write road sees the object; the position still moves past it.
        if (movePosition) {
            try {
                Handler->MovePast(object);
            } catch (const Common::Error&) {
            }
        }
        TraceFailedObject(object, error);
        return true;
    }
}

void Logic::CopyObject(const std::shared_ptr<Por::Construction::Unit>& element) {
    Por::Unit object(element);
    if (RefuseTooDeep(object, true))
        return;
    const uint64_t moves = Handler->GetPositionMoves();
    bool keep = false;
    try {
        keep = Handler->HandleObject(object);
    } catch (const Common::Error& error) {
        if (Handler->GetPositionMoves() == moves)
            throw;
        TraceFailedObject(object, error);
        return;
    }
    if (keep)
        WriteObject(object);
    else
        ++ObjectsSettled;
}

void Logic::WriteObject(Por::Unit& object) {
    if (!WriteGroups || !Overwrite || RemoveFromSource) {
        WriteOneObject(object);
        return;
    }
    // The target routes a group as a whole by the classes it names: objects of the classes that
    // have a core of their own go in groups of their own, so each object goes where it would
    // go alone.
    std::set<Common::String> types;
    if (!SeparateClasses.empty())
        for (const Common::String& type : Dml::Operation::GetRoutingTypeNames(object.GetUnit()))
            if (SeparateClasses.count(type))
                types.insert(type);
    if (!Pending.empty() && types != PendingTypes)
        WriteGroup();
    const auto now = std::chrono::steady_clock::now();
    if (Pending.empty()) {
        PendingSince = now;
        PendingTypes = std::move(types);
    }
    Pending.push_back(object);
    if (Pending.size() >= MaxGroupObjects || now - PendingSince >= MaxGroupWait)
        WriteGroup();
}

void Logic::WriteGroup() {
    if (Pending.empty())
        return;
    WriteBatch group;
    group.Objects.swap(Pending);
    // The batch operation is made here, so that the writer's thread only writes.
    if (group.Objects.size() > 1) {
        try {
            const std::vector<Por::ConstUnit> objects(group.Objects.begin(), group.Objects.end());
            group.Operations =
                Dml::Operation::MakeStoreOrUpdateBatch(objects, *Por::GetDefaultUnitFactory());
            if (Routes && !Routes(Por::ConstUnit(group.Operations), group.Objects)) {
                group.Operations.reset();
                group.Apart = true;
            }
        } catch (const Common::Error& error) {
            group.Refusal = error;
        }
    }
    std::unique_lock<std::mutex> lock(WriterLock);
    if (!WriterThread.joinable() && !WriterFailure) {
        // The writer works inside the reader's thread environment, as work moved between
        // threads does.
        Async::ThreadEnvironmentAccessor& accessor = Async::GetThreadEnvironmentAccessor();
        WriterThread = std::thread([this, &accessor, environment = accessor.Capture()] {
            const Async::ThreadEnvironmentScope scope(accessor, environment);
            WriterLoop();
        });
    }
    ReaderWake.wait(lock, [&] { return WriterFailure || QueuedGroups.size() < MaxQueuedGroups; });
    if (WriterFailure)
        std::rethrow_exception(WriterFailure);
    QueuedGroups.push_back(std::move(group));
    WriterWake.notify_one();
}

void Logic::WriterLoop() {
    std::unique_lock<std::mutex> lock(WriterLock);
    for (;;) {
        WriterWake.wait(lock, [&] { return WriterStopping || !QueuedGroups.empty(); });
        if (QueuedGroups.empty())
            return;
        WriteBatch group = std::move(QueuedGroups.front());
        QueuedGroups.pop_front();
        lock.unlock();
        ReaderWake.notify_one();
        std::exception_ptr failure;
        try {
            WriteGroupNow(group);
        } catch (...) {
            failure = std::current_exception();
        }
        group = WriteBatch();
        lock.lock();
        if (failure) {
            // The group ends: what waits is not written, as nothing after a failed write is.
            WriterFailure = failure;
            QueuedGroups.clear();
            ReaderWake.notify_all();
            return;
        }
    }
}

void Logic::CheckWriter() {
    const std::lock_guard<std::mutex> guard(WriterLock);
    if (WriterFailure)
        std::rethrow_exception(WriterFailure);
}

void Logic::FinishWrites() {
    StopWriter(false);
    if (WriterFailure)
        std::rethrow_exception(WriterFailure);
}

void Logic::StopWriter(bool discard) {
    if (!WriterThread.joinable())
        return;
    {
        const std::lock_guard<std::mutex> guard(WriterLock);
        WriterStopping = true;
        if (discard)
            QueuedGroups.clear();
    }
    WriterWake.notify_one();
    WriterThread.join();
    WriterStopping = false;
}

void Logic::WriteGroupNow(WriteBatch& group) {
    // Nothing is written into a target another copy may hold by now.
    ThrowIfTargetHoldLost();
    if (group.Operations) {
        try {
            Target.RegisterUnit(Por::Unit(std::move(group.Operations)));
            ObjectsSettled += group.Objects.size();
            return;
        } catch (const Common::Error& error) {
            // Each further write would wait through the same connection attempts.
            if (CMSDB::PostgreSQL::IsServerLost(error)) {
                TraceGivenUpLink(group.Objects.front(), error);
                throw;
            }
            // Nor would one object find the room the group did not, or pass the server's limit.
            if (EndsTheRun(error)) {
                TraceUnwrittenObject(group.Objects.front(), error);
                throw;
            }
            group.Refusal = error;
        }
    }
    if (group.Objects.size() > 1 && !group.Apart) {
        // The group was rolled back as a whole: its objects are written again one at a time,
        // so that only those the target refuses are named and counted.
        Trace->TraceVerbose(Common::FormatPlaceholders(
            u"The target refused a group of {0} objects ({1}); writing them one at a time.",
            Common::FromUtf8(std::to_string(group.Objects.size())),
            Common::ErrorToText16(group.Refusal)));
    }
    for (Por::Unit& object : group.Objects)
        WriteOneObject(object);
}

void Logic::WriteOneObject(Por::Unit& object) {
    try {
        ThrowIfTargetHoldLost();
        if (Overwrite) {
            Target.StoreOrUpdate(Core::EntryPoint(COMMON_LINE_TAG), object.GetUnit());
        } else {
            const Por::View::Unit& key = Dml::GetObjectKey(object.GetUnit());
            if (Target.Find(Core::EntryPoint(COMMON_LINE_TAG), key)) {
                Trace->TraceVerbose(u"Object already exists. Skipping.");
            } else {
                Target.Create(object.GetUnit());
                Trace->TraceVerbose(u"Object successfully created.");
            }
        }
        if (RemoveFromSource) {
            try {
                Source.Delete(Dml::GetObjectKey(object.GetUnit()));
            } catch (const Common::Error& error) {
                NoteSourceFailure(error);
                throw;
            }
        }
        ++ObjectsSettled;
    } catch (const Common::Error& error) {
        if (EndsTheRun(error)) {
            TraceUnwrittenObject(object, error);
            throw;
        }
        if (CMSDB::PostgreSQL::IsServerLost(error)) {
            TraceGivenUpLink(object, error);
            throw;
        }
        TraceFailedObject(object, error);
        // A live target's stalls count in the run's as a live source's do (a target of the
        // writer's thread is a database, whose failures are no stalls).
        NotePeerCall(error, false);
    }
}

Common::String Logic::TraceUnwrittenObject(const Por::Unit& object, const Common::Error& error) {
    const Common::String named = NameLogicObject(object, Handler->GetName());
    Trace->TraceVerbose(Common::FormatPlaceholders(u"Failed to migrate {0}:\n{1}\nReason: {2}.",
                                                   named, LogicObjectText(object),
                                                   Common::ErrorToText16(error)));
    return named;
}

}  // namespace Dml::Migration

/*
 * Copies the objects of one handler from a source store to a target store, page by page in stamp
 * order. The handler holds the reading position and moves it as it sees each object; the loop
 * depends on that movement and ends the run when it stops. Failed reads shrink the page to one
 * object so that just the unreadable ones are passed over, and full pages are followed by a read
 * for objects sharing the last stamp. Counters gathered on the way are compared with the initial
 * count at the end, so that objects never reached are reported.
 */
#include "migration/logic.h"

#include "common/error_text.h"
#include "common/format.h"
#include "dml/api/entry_point.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "por/unit_printer.h"

#include <string>
#include <unordered_set>

namespace Dml::Migration {

namespace {

const Por::Title LogicTimeStampName("DmlTimeStamp");

struct LogicGuidHash {
    size_t operator()(const Common::Guid& guid) const {
        // Reads the GUID as two 64-bit words. Multiplying the second one keeps equal halves from
        // cancelling out: with a plain XOR every GUID whose halves are the same would hash the
        // value 0.
        const auto* bytes = reinterpret_cast<const uint64_t*>(&guid);
        return std::hash<uint64_t>()(bytes[0] ^ (bytes[1] * 0x9E3779B97F4A7C15ull));
    }
};

using LogicGuidSet = std::unordered_set<Common::Guid, LogicGuidHash>;

Common::Error MakeDmlCopyError(const Common::Error& cause) {
    Common::Error error(1, u"Dml Copy error", COMMON_LINE_TAG);
    error.SetSubError(cause);
    return error;
}

// The text is more than trace output: ReadBatch stores it as the position, and
// SkipUnreadableObject recognises a repeated position by it.
Common::String LogicPatternText(const Dml::ViewSpec& spec) {
    return spec.Pattern ? Por::Util::UnitToString(*spec.Pattern) : Common::String();
}

// The stamp of an object as read, or nothing (absent or not a signed 64-bit scalar).
std::optional<int64_t> PeekLogicStamp(const Por::View::Unit& object) {
    // A stamp of another kind and a failing read both give nothing, so callers treat such an
    // object like one without a stamp.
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
    // An object whose key cannot be computed gives nothing instead of ending the run;
    // CopySameStampObjects then copies it without a duplicate check.
    try {
        return Dml::ComputeObjectKeyGuid(Por::ConstUnit(object));
    } catch (const Common::Error&) {
        return std::nullopt;
    }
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

}  // namespace

void RunObjectsHandler(const std::shared_ptr<Store>& source, const std::shared_ptr<Store>& target,
                       const std::shared_ptr<ObjectsHandler>& handler,
                       const std::shared_ptr<Tracer>& tracer, uint32_t batchSize, bool overwrite,
                       bool removeFromSource, RunOutcome* outcome) {
    const Dml::SynchronousDataStore sourceStore = source->GetDataStore();
    const Dml::SynchronousDataStore targetStore = target->GetDataStore();
    Logic logic(sourceStore, targetStore, handler, tracer, batchSize);
    logic.SetOverwrite(overwrite);
    logic.SetRemoveFromSource(removeFromSource);
    logic.SetOutcome(outcome);
    // Perform hands a Common::Error back as its result instead of throwing it. Such a run counts
    // as one failed group, in addition to the single objects it may have counted as failed before.
    const Common::Error result = logic.Perform();
    if (!result.IsSuccess()) {
        tracer->TraceError(result);
        if (outcome)
            outcome->CountFailedGroup();
    }
}

Logic::Logic(const Dml::SynchronousDataStore& source, const Dml::SynchronousDataStore& target,
             const std::shared_ptr<ObjectsHandler>& handler, std::shared_ptr<Tracer> tracer,
             uint32_t batchSize)
    : Source(source),
      Target(target),
      Handler(handler),
      Trace(std::move(tracer)),
      BatchSize(batchSize) {}

Logic::~Logic() = default;

Common::Error Logic::Perform() {
    try {
        const Por::ConstUnit pattern = Handler->GetPattern();
        ObjectsCounted = Source.Count(Core::EntryPoint(COMMON_LINE_TAG), pattern.ShareUnit());
        Trace->SetObjectsCount(static_cast<uint32_t>(ObjectsCounted));
        Trace->StartCopying(Handler->GetName());
        // An empty count skips the paging only. The pass for unstamped objects below still runs,
        // because this count does not include them.
        if (ObjectsCounted == 0) {
            Trace->TraceInfo(u"No objects were found.");
        } else {
            Trace->StartProgress();
            CopyAllObjects();
            Trace->FinishProgress();
            ReportUnreadObjects();
        }
        CopyUnstampedObjects();
        Trace->FinishCopying();
        return Common::Error();
    } catch (const Common::Error& error) {
        // Reached from any step above, so after an error neither the finishing trace calls nor the
        // later passes take place.
        return MakeDmlCopyError(error);
    }
}

Common::Error Logic::HandleError(const Common::Error& result) {
    if (result.IsSuccess())
        return Common::Error();
    // The failure ends here as a trace line: the answer is success in both cases, so the caller
    // carries on.
    Trace->TraceError(MakeDmlCopyError(result));
    return Common::Error();
}

void Logic::Accumulate(uint32_t, const Common::Error& result) {
    HandleError(result);
}

void Logic::CountFailedObjects(uint64_t count) {
    // The outcome takes one object per call, hence the loop; without an outcome the failures are
    // traced only.
    if (Outcome)
        for (uint64_t i = 0; i < count; ++i)
            Outcome->CountFailedObject();
}

Dml::ViewSpec Logic::MakeBatchSpec() const {
    // Built anew for every read, because the handler's spec follows its position and BatchSize may
    // have dropped to 1 since the last one.
    return Dml::Query::MakeViewSpecWithLimit(Handler->GetReadSpec(), BatchSize,
                                             Source.GetObjectsFactory());
}

Logic::ReadResult Logic::ReadBatch(Batch& batch) {
    batch.clear();
    ReadResult result;
    // Kept before the read, since the error branch may lower BatchSize. After a failed read of 100
    // the result says 100 while the next read uses 1, and the caller needs the limit that was
    // really applied.
    result.Limit = BatchSize;
    const Dml::ViewSpec spec = MakeBatchSpec();
    result.Position = LogicPatternText(spec);
    Dml::ObjectsReader reader(Source.GetObjectsFactory(), batch);
    try {
        Source.Report(Core::EntryPoint(COMMON_LINE_TAG), spec, reader);
        ObjectsRead += batch.size();
    } catch (const Common::Error& error) {
        Trace->TraceInfo(u"Failed to read objects by pattern:\n" + result.Position);
        Trace->TraceError(error);
        // The first failure switches to single objects for the rest of the run; the size is not
        // raised again. The same position is then read once more, so nothing is given up yet.
        if (BatchSize >= 2) {
            Trace->TraceInfo(u"Tyring to read by one object");
            BatchSize = 1;
        } else {
            Trace->TraceInfo(u"Skipping object...");
        }
        result.Failed = true;
        result.Failure = error;
    }
    return result;
}

void Logic::CopyAllObjects() {
    Batch batch;
    std::vector<std::optional<int64_t>> stamps;
    bool first = true;
    while (!Handler->IsExhausted()) {
        const ReadResult read = ReadBatch(batch);
        if (first && batch.empty() && !read.Failed)
            Trace->TraceInfo(u"No objects found");
        first = false;

        ObjectsDelivered += batch.size();
        // The stamps are taken before any object is copied, because the handler may change the
        // objects in place and the search for equal stamps needs the values as read.
        stamps.clear();
        for (const auto& element : batch)
            stamps.push_back(PeekLogicStamp(*element));
        for (const auto& element : batch)
            CopyObject(element);

        // A failed read of 100 that delivered nothing just repeats with limit 1. If that fails as
        // well, the object at this position is skipped and the loop goes on behind it.
        if (read.Failed) {
            // A read that failed after delivering objects goes on after them; a one-object
            // read that delivered nothing passes its object over.
            if (batch.empty() && read.Limit <= 1)
                SkipUnreadableObject(read);
            Trace->UpdateProgress(static_cast<uint32_t>(ObjectsRead));
            continue;
        }
        if (batch.empty())
            break;
        Trace->UpdateProgress(static_cast<uint32_t>(ObjectsRead));
        // A full page may have cut through objects with the same stamp, and the next page starts
        // after that stamp. With limit 100 and objects 99 to 102 all stamped 7, the last two would
        // be lost without this extra read. A shorter page has reached the end, so it needs none.
        if (batch.size() >= read.Limit)
            CopySameStampObjects(batch, stamps);
    }
    Trace->UpdateProgress(static_cast<uint32_t>(ObjectsRead));
}

void Logic::SkipUnreadableObject(const ReadResult& failed) {
    // Meeting the same position twice means that the earlier skip did not help, so the original
    // error is thrown and ends the run.
    if (!SkippedPositions.insert(failed.Position).second)
        Common::ThrowError(failed.Failure);
    // Reads the object again with just the properties the handler needs for paging, in the
    // expectation that the unreadable part lies elsewhere in it. If this read fails too, its error
    // ends the run.
    const Dml::ViewSpec spec = WithLogicOptions(MakeBatchSpec(), [&](Por::Unit& options) {
        PutLogicUInt32Option(options, Dml::Query::OptionNames::LimitOptions, 1);
        options.GetProperty(Dml::Query::OptionNames::Mask).Assign(Handler->GetPagingMask());
    });
    Batch masked;
    Dml::ObjectsReader reader(Source.GetObjectsFactory(), masked);
    Source.Report(Core::EntryPoint(COMMON_LINE_TAG), spec, reader);
    if (masked.empty())
        Common::ThrowError(failed.Failure);
    // MovePast has to change the position; otherwise the loop would meet the same object forever,
    // so the unchanged counter leads to the original error.
    const uint64_t moves = Handler->GetPositionMoves();
    Por::Unit object(masked.front());
    Handler->MovePast(object);
    if (Handler->GetPositionMoves() == moves)
        Common::ThrowError(failed.Failure);
    CountFailedObjects(1);
    ++ObjectsSkipped;
    Trace->TraceVerbose(u"Skipped object:\n" + Por::Util::UnitToString(object.GetUnit()));
}

void Logic::CopySameStampObjects(const Batch& batch,
                                 const std::vector<std::optional<int64_t>>& stamps) {
    // Without a stamp on the last object there is no value to look for further objects by.
    if (stamps.empty() || !stamps.back())
        return;
    const int64_t stamp = *stamps.back();
    const std::optional<Dml::ViewSpec> tieSpec = Handler->GetSamePositionSpec(stamp);
    if (!tieSpec)
        return;
    // Remembers what the page has already copied, because the read by stamp delivers those objects
    // again.
    LogicGuidSet handled;
    for (size_t i = 0; i < batch.size(); ++i)
        if (stamps[i] == stamp)
            if (std::optional<Common::Guid> identity = PeekLogicKeyIdentity(*batch[i]))
                handled.insert(*identity);

    // The whole run of equal stamps at once; when that read fails, one object at a time by
    // offset, so that only the unreadable ones are lost.
    Batch ties;
    try {
        Dml::ObjectsReader reader(Source.GetObjectsFactory(), ties);
        Source.Report(Core::EntryPoint(COMMON_LINE_TAG), *tieSpec, reader);
    } catch (const Common::Error& error) {
        Trace->TraceInfo(u"Failed to read objects by pattern:\n" + LogicPatternText(*tieSpec));
        Trace->TraceError(error);
        // If even the count fails, the number of lost objects is unknown and one failure stands
        // for all of them.
        uint32_t total = 0;
        try {
            total = Source.Count(Core::EntryPoint(COMMON_LINE_TAG), tieSpec->Pattern);
        } catch (const Common::Error& countError) {
            Trace->TraceError(countError);
            CountFailedObjects(1);
            return;
        }
        // Whatever the failed read had delivered is dropped, since the loop starts again at offset
        // 0 and would collect it twice.
        ties.clear();
        for (uint32_t offset = 0; offset < total; ++offset) {
            const Dml::ViewSpec one = WithLogicOptions(*tieSpec, [&](Por::Unit& options) {
                PutLogicUInt32Option(options, Dml::Query::OptionNames::LimitOptions, 1);
                PutLogicUInt32Option(options, Dml::Query::OptionNames::OffsetOptions, offset);
            });
            // Each offset fails on its own: with a total of 3 and an error at offset 1, the
            // objects at 0 and 2 are still collected and one failure is counted.
            try {
                Dml::ObjectsReader reader(Source.GetObjectsFactory(), ties);
                Source.Report(Core::EntryPoint(COMMON_LINE_TAG), one, reader);
            } catch (const Common::Error& oneError) {
                Trace->TraceError(oneError);
                Trace->TraceInfo(u"Skipping object...");
                CountFailedObjects(1);
                ++ObjectsSkipped;
            }
        }
    }
    for (const auto& element : ties) {
        std::optional<Common::Guid> identity = PeekLogicKeyIdentity(*element);
        if (identity && handled.count(*identity))
            continue;
        if (identity)
            handled.insert(*identity);
        // These objects did not come through ReadBatch, so both counters are raised here;
        // otherwise ReportUnreadObjects would report them as missing.
        ++ObjectsRead;
        ++ObjectsDelivered;
        CopyObject(element);
    }
}

void Logic::ReportUnreadObjects() {
    // The stamped reads of a source that did not change while it was read deliver every object
    // counted; those missing could not be selected by their stamp (a stamp of another kind).
    const uint64_t reached = ObjectsDelivered + ObjectsSkipped;
    // A source that grew during the run can deliver more than was counted, and the unsigned
    // subtraction below would then wrap. With 1000 counted, 990 delivered and 3 skipped, 7 are
    // reported.
    if (reached >= ObjectsCounted)
        return;
    const uint64_t missing = ObjectsCounted - reached;
    Trace->TraceError(Common::FormatPlaceholders(
        u"{0} of the {1} objects counted in '{2}' could not be read in stamp order; they were not "
        u"copied.",
        Common::FromUtf8(std::to_string(missing)), Common::FromUtf8(std::to_string(ObjectsCounted)),
        Handler->GetName()));
    CountFailedObjects(missing);
}

void Logic::CopyUnstampedObjects() {
    const std::optional<Dml::ViewSpec> spec = Handler->GetUnstampedSpec();
    if (!spec)
        return;
    // Where the source selects objects lacking the stamp, they are read and copied.
    Batch unstamped;
    // A source that rejects this query is no error: the list stays empty and the comparison of
    // counts below takes over.
    try {
        Dml::ObjectsReader reader(Source.GetObjectsFactory(), unstamped);
        Source.Report(Core::EntryPoint(COMMON_LINE_TAG), *spec, reader);
    } catch (const Common::Error&) {
        unstamped.clear();
    }
    uint64_t copied = 0;
    for (const auto& element : unstamped) {
        // An object that does carry a readable stamp belongs to the paging pass, so it is not
        // copied a second time here.
        if (PeekLogicStamp(*element))
            continue;
        CopyObject(element);
        ++copied;
    }
    // Where it can only count them: the whole group against its stamped part.
    const Por::ConstUnit stored = Handler->GetStoredPattern();
    // A pattern with neither properties nor traits puts no condition on the count, so the
    // comparison would say nothing about this group.
    if (!stored.IsValid() || (!stored.HasProperties() && !stored.HasTraits()))
        return;
    uint64_t all = 0;
    try {
        all = Source.Count(Core::EntryPoint(COMMON_LINE_TAG), stored.ShareUnit());
    } catch (const Common::Error&) {
        return;
    }
    const uint64_t stamped = ObjectsCounted;
    // With 50 stored, 40 stamped and 6 copied here, 4 are reported. Comparing against the sum
    // first keeps the unsigned subtraction from wrapping.
    if (all > stamped + copied) {
        const uint64_t missing = all - stamped - copied;
        Trace->TraceError(Common::FormatPlaceholders(
            u"{0} objects of '{1}' carry no 'DmlTimeStamp' and cannot be read by this source; "
            u"they were not copied.",
            Common::FromUtf8(std::to_string(missing)), Handler->GetName()));
        CountFailedObjects(missing);
    }
}

void Logic::CopyObject(const std::shared_ptr<Por::Construction::Unit>& element) {
    Por::Unit object(element);
    const uint64_t moves = Handler->GetPositionMoves();
    bool keep = false;
    try {
        keep = Handler->HandleObject(object);
    } catch (const Common::Error& error) {
        // If the handler threw before moving its position, the next read would start at the same
        // place again, so the error is passed on and ends the run. Once the position has moved,
        // only this object is lost.
        if (Handler->GetPositionMoves() == moves)
            throw;
        Trace->TraceError(
            Common::FormatPlaceholders(u"Failed to migrate object:\n{0}\nReason: {1}.",
                                       object.ToText(), Common::ErrorToText16(error)));
        CountFailedObjects(1);
        return;
    }
    // An object the handler refuses is neither written nor deleted from the source, and it is not
    // counted as failed.
    if (!keep)
        return;
    try {
        if (Overwrite) {
            Target.StoreOrUpdate(Core::EntryPoint(COMMON_LINE_TAG), object.GetUnit());
        } else {
            // The key is taken after the handler has run, so the existence check uses the identity
            // of the converted object.
            const Por::View::Unit& key = Dml::GetObjectKey(object.GetUnit());
            if (Target.Find(Core::EntryPoint(COMMON_LINE_TAG), key)) {
                Trace->TraceVerbose(u"Object already exists. Skipping.");
            } else {
                Target.Create(object.GetUnit());
                Trace->TraceVerbose(u"Object successfully created.");
            }
        }
        // Reached only when the steps above raised nothing, so a failed write leaves the object in
        // the source.
        if (RemoveFromSource)
            Source.Delete(Dml::GetObjectKey(object.GetUnit()));
    } catch (const Common::Error& error) {
        // Store errors stop at this object; the caller's loop goes on with the next one.
        Trace->TraceError(
            Common::FormatPlaceholders(u"Failed to migrate object:\n{0}\nReason: {1}.",
                                       object.ToText(), Common::ErrorToText16(error)));
        CountFailedObjects(1);
    }
}

}  // namespace Dml::Migration

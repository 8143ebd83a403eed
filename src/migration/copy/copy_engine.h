#pragma once
// The copy engine: moves the objects of one handler's group from a source store to a target
// store. It counts the group, reads it in batches of a fixed size through the handler's read
// request, lets the handler convert each object and writes it to the target, either always
// (store-or-update) or only when the target lacks it. Every step goes to the tracer; the run's
// outcome learns of every object and group that failed.
//
// What keeps a copy whole where stamps are not unique, reads fail or objects misbehave:
// - after a full batch whose last stamp is S, the objects stamped S are read again (no limit)
//   and those the batch did not hold (by key identity) are copied, so that a limit falling
//   inside a run of equal stamps loses nothing; the same after a failed read that delivered
//   objects ending at S, and after an object stamped S was passed over;
// - a failed read drops the batch size to 1; when a one-object read fails too, the position
//   of its object is read with "LimitOptions" 1 and a mask naming only the paging properties,
//   or, when that fails as well, found by counting the objects of ranges of stamps (which
//   loads no object); the objects at that stamp are read one at a time, the unreadable ones
//   are named and counted, and the engine moves past the stamp. The group ends when no
//   position can be found;
// - an error while the handler converts one object ends only that object when the handler's
//   position has already moved past it, and the group otherwise (so nothing loops);
// - a store that takes write groups gets the store-or-update writes of up to 1000 objects (or
//   of one second; the classes a core of their own takes kept apart) as one batch, one
//   transaction; a batch the target refuses is rolled back and its objects are written again
//   one at a time, so each failure is still one object's;
// - the group ends when the handler's position cannot move further (the largest stamp), and
//   when a write finds the database unreachable after all of its connection attempts (each
//   further object would wait through them again), and when a write finds no room (a full disk
//   or database, the file-size limit): a group refused for lack of room is not written again
//   one object at a time;
// - accounting: where the handler counts its whole group whatever the stamps, that count is
//   taken after the stamped reads; when it exceeds what they reached, one more pass reads, in
//   pages, the objects the stamped reads never select (no signed 64-bit stamp, or a negative
//   one) and copies them. Any difference left between the count and the objects copied, found
//   unchanged, left out by design or named is reported and counted as failed.
// The engine reads, converts and accounts on the caller's thread and blocks in every data-store
// call there. Store-or-update groups are written by a writer thread of its own, so that the
// source's reads and the target's writes overlap: the caller's thread hands each finished group
// to a bounded queue (it waits while the queue is full), and the writer writes the groups in
// the order they were handed over, each as above. A failure that ends the group in the writer
// (an unreachable database) drops the groups still queued and ends the group at the caller's
// next hand-over or at its end; a failure on the caller's thread lets the writer write what
// was handed over before it. Trace calls of both threads are serialised; failed objects reach
// the outcome when Perform returns.
#include "async/full_barrier.h"
#include "common/error.h"
#include "common/guid.h"
#include "dml/api/synchronous_data_store.h"
#include "migration/copy/objects_handler.h"
#include "migration/tool/run_outcome.h"
#include "migration/copy/store.h"
#include "migration/tool/tracer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace Dml::Migration {

// What the line of a run that found no room says of what the run leaves: a copy keeps what it
// wrote, an export removes its data package.
enum class NoRoomEnding { WrittenStays, PackageRemoved };

// "No room is left to write to '<store>' (...): ...": the store that had no room, named
// without its password, and what is left of the run.
Common::String DescribeNoRoom(const Common::String& storeName, NoRoomEnding ending);

// The line of a statement the server cancelled at its own limit (the ErrorServerLimit record):
// its message, then that the copy stops and what a rerun needs.
Common::String DescribeServerLimit(const Common::Error& limit);

// The copies of a run ended because the peer stalled that often; its cause is the last stall.
inline constexpr uint32_t ErrorPeerStalls = 0x02AD0022;

// Whether the error's chain holds ErrorPeerStalls.
bool PeerStalledTooOften(const Common::Error& error);

// "The service stalled N calls ... (<the last stall>). The copy stops; ...": the line of a run
// whose peer stalled too often, and what is left of the run.
Common::String DescribePeerStalls(const Common::Error& stalls, NoRoomEnding ending);

// Whether the error ends every further copy of the run (no room, a server's limit, a peer that
// stalls too often): RunObjectsHandler has named it in one line and counted its group.
bool EndsTheCopies(const Common::Error& error);

// Copies the handler's group. A failure of the group as a whole is traced as "Dml Copy error in
// '<group>': <what ended it>" with its cause and counted in the outcome (when given): each
// object it counted and no read reached as a failed object, or, where there is none (every
// object was read, or none could be counted), the group as one; failed objects are counted
// there too.
// A write or read that failed for lack of room (Data::IsNoRoomError) ends the group with one
// line naming the store that had no room (the source when one of its own reads or writes found
// none, else the target), counts it and is thrown on: the caller's further copies would fail
// the same way. So does a source that stalled too often (the outcome counts the stalls of the
// whole run).
void RunObjectsHandler(const std::shared_ptr<Store>& source, const std::shared_ptr<Store>& target,
                       const std::shared_ptr<ObjectsHandler>& handler,
                       const std::shared_ptr<Tracer>& tracer, uint32_t batchSize, bool overwrite,
                       bool removeFromSource, RunOutcome* outcome,
                       NoRoomEnding noRoomEnding = NoRoomEnding::WrittenStays);

class Logic : public Async::ResultAccumulator {
public:
    using Batch = std::vector<std::shared_ptr<Por::Construction::Unit>>;

    Logic(const Dml::SynchronousDataStore& source, const Dml::SynchronousDataStore& target,
          const std::shared_ptr<ObjectsHandler>& handler, std::shared_ptr<Tracer> tracer,
          uint32_t batchSize);
    ~Logic() override;

    void SetOverwrite(bool overwrite) { Overwrite = overwrite; }
    void SetRemoveFromSource(bool remove) { RemoveFromSource = remove; }
    // The remote call that reads a page of a source that is a peer (empty for a store): a group
    // whose reads ended at a page with no object while the source's count left objects unread
    // is told as the peer's answer to that call.
    void SetPageCall(Common::String call) { PageCall = std::move(call); }
    // Where failed objects are counted; none by default.
    void SetOutcome(RunOutcome* outcome) { Outcome = outcome; }
    // Store-or-update writes go to the target in groups, one transaction each; off by default.
    // Objects of the separate classes (those a core other than the default one takes) are kept
    // apart from the others and from each other's classes. Given routes, a group goes as one
    // batch only when routes answers that the target hands the batch to the core each of its
    // objects would go to on its own; otherwise its objects go one at a time.
    using GroupRoutes =
        std::function<bool(const Por::ConstUnit& batch, const std::vector<Por::Unit>& objects)>;
    void SetWriteGroups(bool groups, std::set<Common::String> separateClasses = {},
                        GroupRoutes routes = {}) {
        WriteGroups = groups;
        SeparateClasses = std::move(separateClasses);
        Routes = std::move(routes);
    }

    // Success, or the failure of the group: code 1 "Dml Copy error in '<group>': …" with the
    // cause.
    Common::Error Perform();
    // Traces a failure as the group's failure (Perform's) with its cause; always answers success.
    Common::Error HandleError(const Common::Error& result);
    void Accumulate(uint32_t id, const Common::Error& result) override;

    uint64_t GetObjectsRead() const { return ObjectsRead; }
    // The objects the group counted in the source whose fate it did not settle (neither
    // written, left out nor counted as failed): after a failure that ended the group, those it
    // did not copy.
    uint64_t GetObjectsUnreached() const;
    // Whether a call to the source failed for lack of room in the source's own files.
    bool HadNoRoomInSource() const { return NoRoomInSource.load(); }
    // Whether a write whose PostgreSQL link was given up has told it in its own line.
    bool ToldGivenUpLink() const { return GivenUpLinkTold.load(); }
    uint32_t GetBatchSize() const { return BatchSize; }

private:
    struct ReadResult {
        bool Failed = false;
        Common::Error Failure;
        // The text of the request's pattern: what identifies the position read.
        Common::String Position;
        uint32_t Limit = 0;
    };

    void CopyAllObjects();
    // Counts an object the stamped reads delivered in ObjectsDelivered once by its key identity
    // (one without a readable key each time it comes): a source that hands one object twice
    // (another program wrote its stored copy over another's) does not make up for another it
    // never handed.
    void CountDelivered(const Por::View::Unit& object);
    // Notes how a call to the source ended (success: answered) in the run's stall count; a stall
    // that makes too many is thrown as ErrorPeerStalls with the stall as its cause.
    void NoteSourceCall(const Common::Error& error);
    // The same for any call to a live peer, the source's or the target's: a stall counts in
    // the run's stalls, and one that makes MaxStallsInRun, or (where a failed call is made again,
    // readAgain) MaxStallsInARow in a row, is thrown as ErrorPeerStalls.
    void NotePeerCall(const Common::Error& error, bool readAgain);
    // Source.Count over the pattern; a failure for lack of room is noted as the source's.
    uint32_t CountInSource(const std::shared_ptr<const Por::View::Unit>& pattern);
    void NoteSourceFailure(const Common::Error& error);
    // Appends the objects the view selects to the batch; they are the engine's own afterwards
    // (shared with no one), also when the read fails after delivering some.
    void ReportObjects(const Dml::ViewSpec& spec, Batch& batch);
    // A failed read of two or more objects makes the next read take one object; a successful
    // read then gives the batch size back (RegrowBatch).
    ReadResult ReadBatch(Batch& batch);
    void RegrowBatch();
    // Copies one object; the handler's conversion error ends the group unless the handler's
    // position had moved past the object.
    void CopyObject(const std::shared_ptr<Por::Construction::Unit>& element);
    Dml::ViewSpec MakeBatchSpec() const;
    // The object of a failed one-object read is passed over with every object of its stamp
    // that cannot be read; false when no object is left at or after the position; throws what
    // ends the group.
    bool SkipUnreadableObject(const ReadResult& failed);
    // The smallest stamp of the group up to which the stamps from the handler's position hold
    // at least that many objects, found by counting; nothing when fewer are left.
    std::optional<int64_t> FindStampReaching(uint64_t objects);
    // Copies the objects stamped as given (none: nothing to do) that the batch did not hold;
    // delivered holds the key identities of the batch's objects of that stamp (none where the
    // key cannot be read), taken before the objects went to the writer.
    void CopySameStampObjects(std::optional<int64_t> stamp,
                              const std::vector<std::optional<Common::Guid>>& delivered);
    // Compares the group's whole count with what the run reached; copies the objects the
    // stamped reads never select.
    void AccountForGroup();
    // Returns the number of distinct objects copied, left out or named; expected (the objects
    // counted) bounds only the naming of reads that fail.
    uint64_t CopyUnstampedObjects(const Dml::ViewSpec& spec, uint64_t expected);
    // Counted objects that no read delivered are reported and counted as failed.
    void ReportUnreadObjects();
    // "The peer counted N objects of '<group>', but its pages held M: it answered <call> with no
    // object where up to L were asked for. K objects were not copied.": the line of a group
    // whose reads ended at a peer's page with no object before its count was reached; empty
    // when the source is no peer or the reads ended otherwise.
    Common::String DescribeShortPages(uint64_t counted, uint64_t reached) const;
    // Counts failed objects (either thread); PassFailedObjects hands them to the outcome on the
    // caller's thread once the writer has ended.
    void CountFailedObjects(uint64_t count);
    void PassFailedObjects();
    // Writes an object the handler kept, or adds it to the pending group; failures are traced
    // and counted.
    void WriteObject(Por::Unit& object);
    // Hands the pending group to the writer thread (started on first use); waits while the
    // queue is full and throws the writer's failure, dropping the group, once it has one.
    void WriteGroup();
    // A group handed to the writer: its objects and the batch operation that writes them (none
    // for one object, or when it could not be made: Refusal says why).
    struct WriteBatch {
        std::vector<Por::Unit> Objects;
        std::shared_ptr<Por::Construction::Unit> Operations;
        Common::Error Refusal;
        // The batch would not reach the core its objects go to: they go one at a time.
        bool Apart = false;
    };

    // Writes a group as one batch; when the target refuses it, one object at a time.
    void WriteGroupNow(WriteBatch& group);
    void WriterLoop();
    // Ends the writer thread once it has written the queued groups (or, with discard, none
    // more); its failure stays in WriterFailure.
    void StopWriter(bool discard);
    // Throws the writer's failure, if it has one (CheckWriter without waiting, FinishWrites
    // once every queued group is written).
    void CheckWriter();
    void FinishWrites();
    void WriteOneObject(Por::Unit& object);
    // An object the target refused: one error line naming its class, key and reason; its text
    // and the error's chain go to the verbose log.
    void TraceFailedObject(const Por::Unit& object, const Common::Error& error);
    // An object whose write met a PostgreSQL link given up: one line that says what happened
    // and what to do, naming the object in flight by its key; its dump goes to the verbose log.
    void TraceGivenUpLink(const Por::Unit& object, const Common::Error& error);
    // The object's text and the error's chain for the verbose log only, headed by the object's
    // name for a line, which is answered (an object whose write found no room is named by the
    // caller's line about the target).
    Common::String TraceUnwrittenObject(const Por::Unit& object, const Common::Error& error);
    // A unit nested deeper than the unit model allows is traced, counted and passed over.
    bool RefuseTooDeep(Por::Unit& object, bool movePosition);

    const Dml::SynchronousDataStore& Source;
    const Dml::SynchronousDataStore& Target;
    const std::shared_ptr<ObjectsHandler>& Handler;
    std::shared_ptr<Tracer> Trace;
    uint32_t BatchSize;
    const uint32_t FullBatchSize;
    // The size a successful one-object read after a failure returns to (0: none pending), and
    // whether the current size came back that way and has not had a successful read since.
    uint32_t ResumeSize = 0;
    bool Resumed = false;
    uint64_t ObjectsRead = 0;
    uint64_t ObjectsCounted = 0;
    // Every object handed to CopyObject by the stamped reads, each once (CountDelivered), and
    // those passed over.
    uint64_t ObjectsDelivered = 0;
    // The key identities of the objects counted in ObjectsDelivered.
    struct DeliveredKeys;
    std::unique_ptr<DeliveredKeys> Delivered;
    uint64_t ObjectsSkipped = 0;
    // The objects whose fate is known (either thread): written (or found there), left out by
    // the handler, or counted as failed (CountFailedObjects).
    std::atomic<uint64_t> ObjectsSettled{0};
    bool Overwrite = true;
    bool RemoveFromSource = false;
    // Set by either thread when a call to the source found no room.
    std::atomic<bool> NoRoomInSource{false};
    std::atomic<bool> GivenUpLinkTold{false};
    RunOutcome* Outcome = nullptr;
    // Counts the stalls when no outcome was given.
    RunOutcome OwnStalls;
    bool WriteGroups = false;
    // The objects handled but not yet written, and since when the first of them waits.
    std::vector<Por::Unit> Pending;
    std::chrono::steady_clock::time_point PendingSince;
    std::set<Common::String> SeparateClasses;
    GroupRoutes Routes;
    // The separate classes the pending objects name.
    std::set<Common::String> PendingTypes;
    // The positions whose object was passed over.
    std::set<Common::String> SkippedPositions;
    Common::String PageCall;
    // The limit of the read that answered no object and ended the stamped reads while the
    // count left objects unread (0: none did).
    uint32_t EmptyPageLimit = 0;
    // Failed objects, counted by both threads; they reach the outcome when Perform returns.
    std::atomic<uint64_t> FailedObjects{0};

    // The writer thread and its queue of groups, guarded by WriterLock.
    std::mutex WriterLock;
    std::condition_variable WriterWake;
    std::condition_variable ReaderWake;
    std::deque<WriteBatch> QueuedGroups;
    bool WriterStopping = false;
    std::exception_ptr WriterFailure;
    std::thread WriterThread;
};

}  // namespace Dml::Migration

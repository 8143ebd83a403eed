#pragma once
// The engine of the action hive. It keeps the hive's action records in two sets, pending and
// active: a push starts every pending record (in ascending key order); the end of each run goes
// to a consumer of completion results and decides whether the record waits for the next push
// (cyclic) or leaves (run once). A push that finds nothing pending adds a waiting record that
// completes when the next record is registered. StopAll stops every record and completes when
// each run in progress has ended and been reported. Registration, removal, pushes and run ends
// may come from different threads; the driver's recursive lock is held only around changes to
// its sets, never while a record runs or the consumer is called.
#include "async/action_record.h"
#include "async/event.h"
#include "async/job.h"
#include "async/object_queue.h"
#include "common/error.h"
#include "common/mutex.h"

#include <map>
#include <memory>

namespace Async {
namespace ActionHive {

class RecordsDriver : public CompletionHandler {
public:
    // The consumer receives every run's result; it must outlive the driver.
    explicit RecordsDriver(ObjectConsumer<Common::Error>& consumer);
    // Drops the records without waiting for their runs (StopAll is for that); a waiting record
    // still running is ended first, without reporting to the consumer.
    ~RecordsDriver() override;

    void AddRunOnceAction(std::unique_ptr<Action> action);
    // Answers the record's key, valid until the action is removed.
    void* AddCyclicAction(std::unique_ptr<Action> action);
    // A pending record is dropped at once; a running one is stopped (its run cancelled) and a
    // run-once action that waits for the end of that run is registered. Unknown keys change
    // nothing.
    void RemoveCyclicAction(void* key);
    void Push();
    // Stops every record; the handler completes when every run in progress has ended and no
    // report of a run's end is still under way (at once when nothing runs).
    std::shared_ptr<Job> StopAll(ActionHandler& handler);

    void RecordCompleted(ActionRecord& record, const Common::Error& result) override;

private:
    class RecordRecycler;
    class Waiting;
    class ReportTracker;
    using RecordMap = std::map<const void*, std::shared_ptr<ActionRecord>>;

    const void* Register(std::unique_ptr<ActionRecord> record);

    // The driver's lock, with what a report touches after its result has gone to the consumer.
    // Shared with the reports in progress: the consumer's reader may destroy the driver (its
    // hive) inside the report, when the result completes its push.
    struct SharedState {
        ::Mutex Lock;
        // Released records whose run's end is still being reported.
        RecordMap Reporting;
        // Set while the driver is being destroyed: run results no longer reach the consumer.
        bool Closing = false;
    };

    ObjectConsumer<Common::Error>& Consumer;
    std::shared_ptr<Async::Event> RegistrationEvent;
    const std::shared_ptr<SharedState> State;
    RecordMap Active;
    RecordMap Pending;
    // Counts the reports in progress. A requeued record may be started again (and stopped) while
    // the report of its previous run is still going on, so waiting for each record's current run
    // is not enough: StopAll also waits until no report is left, and so the consumer and the
    // driver outlive every report.
    const std::shared_ptr<ReportTracker> Reports;
};

}  // namespace ActionHive
}  // namespace Async

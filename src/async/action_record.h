#pragma once
// Action records: one action registered with the action hive, run on behalf of its records
// driver. A record starts one run per Perform, reports the end of the run to the driver's
// completion handler, tells the driver through Recycle whether it runs again at the next push
// (cyclic) or leaves (run once), and stops: Stop cancels the run in progress and yields an
// action that completes once that run has ended and been reported. Perform is called by the
// pushing thread, the run's end arrives in any thread, Stop in the thread that removes or stops;
// the record's lock is never held while the action, the driver or the job control runs.
#include "async/job.h"
#include "async/job_control.h"
#include "async/wait_completion.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/non_copyable.h"

#include <atomic>
#include <memory>

namespace Async {
namespace ActionHive {

class ActionRecord;

// Receives the end of every run; implemented by the records driver.
class CompletionHandler : public Common::NonCopyable {
public:
    virtual ~CompletionHandler() = default;
    virtual void RecordCompleted(ActionRecord& record, const Common::Error& result) = 0;
};

// What the driver does with a record after a run; Recycle calls exactly one of the two.
class RecyclePolicy : public Common::NonCopyable {
public:
    virtual ~RecyclePolicy() = default;
    // Keep the record: it runs again at the next push.
    virtual void Requeue() = 0;
    // Drop the record.
    virtual void Release() = 0;
};

class ActionRecord : public Common::NonCopyable {
public:
    virtual ~ActionRecord() = default;
    // The record's address: the same for its whole life.
    virtual const void* GetKey() const = 0;
    // Starts one run (a stopped record reports a cancelled run at once instead).
    virtual void Perform(CompletionHandler& handler) = 0;
    virtual void Recycle(RecyclePolicy& policy) = 0;
    // Stops the record and cancels its run; true when the record has run, and then the
    // out-parameter holds an action that completes when its last run has ended and been
    // reported (at once when that has happened already).
    virtual bool Stop(std::unique_ptr<Action>& removeAction) = 0;
};

class BaseActionRecord : public ActionRecord, public ActionHandler {
public:
    class RemoveAction;

    explicit BaseActionRecord(std::unique_ptr<Action> action);
    ~BaseActionRecord() override;

    const void* GetKey() const override { return this; }
    void Perform(CompletionHandler& handler) override;
    bool Stop(std::unique_ptr<Action>& removeAction) override;
    // The end of a run, from the job control through the run's wait-completion handler.
    void Completed(const Common::Error& result) override;

protected:
    virtual void OnStop() {}

private:
    std::atomic<CompletionHandler*> Handler{nullptr};
    const std::shared_ptr<Action> RecordAction;
    JobControl Control;
    ::Mutex Lock;
    bool Stopping = false;
    std::shared_ptr<WaitCompletionHandler> CurrentRun;
};

// Runs again at every push until it is stopped.
class CyclicActionRecord : public BaseActionRecord {
public:
    using BaseActionRecord::BaseActionRecord;
    void Recycle(RecyclePolicy& policy) override;

protected:
    void OnStop() override;

private:
    std::atomic<bool> Removed{false};
};

// Runs once and leaves.
class RunOnceActionRecord : public BaseActionRecord {
public:
    using BaseActionRecord::BaseActionRecord;
    void Recycle(RecyclePolicy& policy) override;
};

class ActionRecordFactory : public Common::NonCopyable {
public:
    virtual ~ActionRecordFactory() = default;
    std::unique_ptr<ActionRecord> CreateCyclic(std::unique_ptr<Action> action) const;
    std::unique_ptr<ActionRecord> CreateRunOnce(std::unique_ptr<Action> action) const;
};

}  // namespace ActionHive
}  // namespace Async

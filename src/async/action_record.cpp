#include "async/action_record.h"

#include "async/error.h"
#include "async/life_cycle_completion.h"
#include "common/assertion.h"

#include <utility>

namespace Async {
namespace ActionHive {

namespace {
}  // namespace

// Waits for the end of the run that was in progress when it was made.
class BaseActionRecord::RemoveAction final : public Action {
public:
    explicit RemoveAction(std::shared_ptr<WaitCompletionHandler> run) : Run(std::move(run)) {}

    std::shared_ptr<Job> Perform(ActionHandler& handler) override {
        std::shared_ptr<Job> job = Run->Wait(handler);
        return Detail::BindLifeCycle(job, Run);
    }

private:
    const std::shared_ptr<WaitCompletionHandler> Run;
};

BaseActionRecord::BaseActionRecord(std::unique_ptr<Action> action)
    : RecordAction(std::move(action)) {}

BaseActionRecord::~BaseActionRecord() = default;

void BaseActionRecord::Perform(CompletionHandler& handler) {
    if (Handler.load(std::memory_order_acquire))
        Common::ReportAssertion(
            "!Handler && \"Hive action record completion handler logic broken.\"", __FILE__,
            __LINE__);
    Handler.store(&handler, std::memory_order_release);
    std::shared_ptr<WaitCompletionHandler> run;
    {
        MutexLock guard(Lock);
        if (!Stopping) {
            CurrentRun = std::make_shared<WaitCompletionHandler>(*this);
            run = CurrentRun;
        }
    }
    if (run) {
        Control.Perform(*RecordAction, run.get(), nullptr);
        return;
    }
    // A stopped record does not run again; its run ends at once as cancelled.
    if (CompletionHandler* taken = Handler.exchange(nullptr, std::memory_order_acq_rel))
        taken->RecordCompleted(*this, CanceledError::Make(COMMON_LINE_TAG));
}

void BaseActionRecord::Completed(const Common::Error& result) {
    // The run stays recorded after its end: a Stop arriving while the end is being reported
    // must still yield an action that waits for the report to finish. Kept until this call
    // ends: the run's handler is the caller.
    std::shared_ptr<WaitCompletionHandler> run;
    {
        MutexLock guard(Lock);
        run = CurrentRun;
    }
    CompletionHandler* handler = Handler.exchange(nullptr, std::memory_order_acq_rel);
    if (!handler) {
        Common::ReportAssertion(
            "handler && \"Hive action record completion handler logic broken.\"", __FILE__,
            __LINE__);
        return;
    }
    // The driver may release this record here; nothing of it is touched afterwards.
    handler->RecordCompleted(*this, Common::Error(result));
}

bool BaseActionRecord::Stop(std::unique_ptr<Action>& removeAction) {
    std::unique_ptr<Action> made;
    {
        MutexLock guard(Lock);
        Stopping = true;
        if (CurrentRun)
            made = std::make_unique<RemoveAction>(CurrentRun);
    }
    removeAction = std::move(made);
    OnStop();
    Control.Cancel();
    return removeAction != nullptr;
}

void CyclicActionRecord::Recycle(RecyclePolicy& policy) {
    if (Removed.load(std::memory_order_acquire))
        policy.Release();
    else
        policy.Requeue();
}

void CyclicActionRecord::OnStop() {
    Removed.store(true, std::memory_order_release);
}

void RunOnceActionRecord::Recycle(RecyclePolicy& policy) {
    policy.Release();
}

std::unique_ptr<ActionRecord> ActionRecordFactory::CreateCyclic(
    std::unique_ptr<Action> action) const {
    return std::make_unique<CyclicActionRecord>(std::move(action));
}

std::unique_ptr<ActionRecord> ActionRecordFactory::CreateRunOnce(
    std::unique_ptr<Action> action) const {
    return std::make_unique<RunOnceActionRecord>(std::move(action));
}

}  // namespace ActionHive
}  // namespace Async

/*
 * Runs actions on a work pool or through a job registry. Schedule wraps the action in a task that
 * is at once the pool's work item, the cancellable job and the handler of the action's result.
 * Execute goes through the registry instead of the pool. Detach queues nothing by itself: the
 * scheduling happens when the returned action is performed.
 */
#include "async/execution_service.h"

#include "async/action_adaptor.h"
#include "async/detach_controller.h"
#include "async/error.h"
#include "async/job_control.h"
#include "async/lazy_barrier.h"
#include "async/thread_pool.h"
#include "common/mutex.h"

namespace Async::Detail {

namespace {

// Performs a scheduled action on the pool thread, or completes it as cancelled if it is
// abandoned or cancelled first: exactly one of Run, Abandon and Cancel takes the action.
class PerformActionTask : public ThreadTask, public BaseJob, public ActionHandler {
public:
    PerformActionTask(std::unique_ptr<Action> action, ActionHandler& client)
        : Owned(std::move(action)), Client(&client) {}

    void Run() override {
        std::unique_ptr<Action> action = Take();
        // Null means that Abandon or Cancel took the action first and has taken over completing
        // the client.
        if (!action)
            return;
        // The action object is destroyed when Run returns, even if its job completes later; this
        // task then receives the result and forwards it.
        Control.Perform(*action, this);
    }
    void Abandon() override {
        // If the action is still here, it is destroyed unperformed and the client gets 0xF90002.
        // If Run has already taken it, the cancellation goes to the control, and the client hears
        // of the outcome through Completed.
        if (std::unique_ptr<Action> action = Take()) {
            Client->Completed(CanceledError::Make(COMMON_LINE_TAG));
            return;
        }
        Control.Cancel();
    }
    void Cancel() override { Abandon(); }
    void Completed(const Common::Error& result) override { Client->Completed(result); }

private:
    // The first caller gets the action and later ones get null. The lock covers only the move, so
    // neither the action nor the client is called while it is held.
    std::unique_ptr<Action> Take() {
        Lock.Lock();
        std::unique_ptr<Action> action = std::move(Owned);
        Lock.Unlock();
        return action;
    }

    Mutex Lock;
    std::unique_ptr<Action> Owned;
    ActionHandler* Client;
    JobControl Control;
};

class ScheduleAction : public Action {
public:
    explicit ScheduleAction(std::unique_ptr<Action> action) : Owned(std::move(action)) {}
    std::shared_ptr<Job> Perform(ActionHandler& handler) override {
        // Only creates the task; the handler is completed once the task has run or been cancelled.
        // The action moves out, so this can be performed once.
        Task = std::make_shared<PerformActionTask>(std::move(Owned), handler);
        return std::static_pointer_cast<BaseJob>(Task);
    }
    std::shared_ptr<PerformActionTask> Task;

private:
    std::unique_ptr<Action> Owned;
};

// Lets a shared action go where Schedule wants sole ownership: destroying the wrapper drops one
// reference, not necessarily the action.
class ActionWrapper : public Action {
public:
    explicit ActionWrapper(std::shared_ptr<Action> inner) : Inner(std::move(inner)) {}
    std::shared_ptr<Job> Perform(ActionHandler& handler) override { return Inner->Perform(handler); }

private:
    std::shared_ptr<Action> Inner;
};

class DetachedAction : public Action {
public:
    DetachedAction(std::unique_ptr<ActionWrapper> wrapped, ExecutionService& service)
        : Wrapped(std::move(wrapped)), Service(&service) {}
    std::shared_ptr<Job> Perform(ActionHandler& handler) override {
        // The wrapper moves out, so a detached action can be performed only once, and the service
        // must still exist then.
        return Service->Schedule(std::move(Wrapped), handler);
    }

private:
    std::unique_ptr<ActionWrapper> Wrapped;
    ExecutionService* Service;
};

}  // namespace

ExecutionService::ExecutionService(ThreadPool& workPool)
    : WorkPool(&workPool),
      Description(
          WorkDescription(COMMON_LINE_TAG, u"Async::JobRegistryBasedExecutionService")),
      Registry(Description) {}

std::shared_ptr<Job> ExecutionService::Schedule(std::unique_ptr<Action> action,
                                                ActionHandler& handler) {
    // The order matters: the first perform creates the task, which the second hands to the pool.
    // Both report to handlers supplied by the barrier, and the caller's handler is attached only
    // in Wait.
    LazyBarrier barrier;
    ScheduleAction schedule(std::move(action));
    barrier.Perform(schedule);
    std::shared_ptr<ThreadTask> task = std::move(schedule.Task);
    auto toPool = [this, task](ActionHandler& poolHandler) {
        return WorkPool->Perform(task, poolHandler);
    };
    ActionRefAdaptor<decltype(toPool)> move(toPool);
    barrier.Perform(move);
    return barrier.Wait(handler);
}

std::shared_ptr<Job> ExecutionService::Execute(Action& action, std::shared_ptr<ActionHandler> handler) {
    // The tracing action catches the job on its way through the registry; the answer is null when
    // the action returned none.
    JobTracingAction tracing(action);
    Registry.Perform(tracing, std::move(handler), *this);
    return tracing.GetLastJob();
}

std::unique_ptr<Action> ExecutionService::Detach(std::shared_ptr<Action> action) {
    return std::make_unique<DetachedAction>(std::make_unique<ActionWrapper>(std::move(action)), *this);
}

void ExecutionService::OnCompleted(const Common::Error& result,
                                   std::shared_ptr<ActionHandler>& handler) {
    // The handler is optional; without one the result ends here.
    if (handler)
        handler->Completed(result);
}

std::shared_ptr<Job> ExecutionService::Shutdown(ActionHandler& handler) {
    return Registry.Shutdown(handler, true);
}

}  // namespace Async::Detail

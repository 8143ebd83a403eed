#pragma once
// The execution service decides on which thread an action runs. Schedule has the action's Perform
// called on a thread of the service's work pool; the caller's handler is completed once both the
// move to the pool and the action have completed. Execute performs the action on the caller's
// thread but registers it, so the service's shutdown can cancel it. Detach turns a shared action
// into one that schedules itself when performed. All operations may be called from any thread.
#include "async/job.h"
#include "async/job_registry.h"
#include "common/non_copyable.h"

#include <memory>

namespace Async {

class ExecutionService : public Common::NonCopyable {
public:
    virtual ~ExecutionService() = default;
    // The action stays the caller's and must live until its Perform has returned. Answers the
    // job the action's own Perform returned. A failure reaches the handler as 0xF90004
    // "Async::JobRegistryBasedExecutionService" caused by it.
    virtual std::shared_ptr<Job> Execute(Action& action, std::shared_ptr<ActionHandler> handler) = 0;
    // Takes the action over. Cancelling the returned job cancels the move and the action.
    virtual std::shared_ptr<Job> Schedule(std::unique_ptr<Action> action, ActionHandler& handler) = 0;
    // An action that, performed once, schedules the shared action.
    virtual std::unique_ptr<Action> Detach(std::shared_ptr<Action> action) = 0;
};

namespace Detail {

class ThreadPool;

class ExecutionService : public Async::ExecutionService,
                         public JobRegistry<std::shared_ptr<ActionHandler>>::CompletionHandler {
public:
    explicit ExecutionService(ThreadPool& workPool);

    std::shared_ptr<Job> Execute(Action& action, std::shared_ptr<ActionHandler> handler) override;
    std::shared_ptr<Job> Schedule(std::unique_ptr<Action> action, ActionHandler& handler) override;
    std::unique_ptr<Action> Detach(std::shared_ptr<Action> action) override;
    void OnCompleted(const Common::Error& result, std::shared_ptr<ActionHandler>& handler) override;
    // The hard shutdown of the registry of executions.
    std::shared_ptr<Job> Shutdown(ActionHandler& handler);

private:
    ThreadPool* WorkPool;
    CommonDescriptiveEntity Description;
    JobRegistry<std::shared_ptr<ActionHandler>> Registry;
};

}  // namespace Detail
}  // namespace Async

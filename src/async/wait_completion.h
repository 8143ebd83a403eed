#pragma once
// Letting other parties wait, asynchronously, for the completion of an action somebody else
// performs. A waiter is completed with success once the awaited action has completed, whatever
// its result (that goes to the action's own client), or at once when it already has; a waiter
// that cancels while waiting gets 0xF90002.
// - WaitCompletionJob: a one-step job with room for one waiter, completed before the job's own
//   client, in the thread that completes the action. Hold it in a std::shared_ptr.
// - WaitCompletionHandler: a delegating handler through which an action is performed; any number
//   of waiters, completed right after the target, in the completing thread. A waiter keeps the
//   job it receives until its handler has been completed (or cancels it).
// Registration, completion and cancellation may race from any threads.
#include "async/delegating_handler.h"
#include "async/gateway.h"
#include "async/one_step_job.h"
#include "common/mutex.h"

#include <atomic>
#include <memory>

namespace Async {

class WaitCompletionJob : public OneStepJob,
                          public std::enable_shared_from_this<WaitCompletionJob> {
public:
    WaitCompletionJob() = default;

    // The job through which the waiter may cancel, or the empty job when the action has
    // completed already (the handler was then completed before the call returned).
    std::shared_ptr<Job> WaitCompletion(ActionHandler& handler);

protected:
    // Completes the waiter, then passes the result on unchanged.
    Common::Error CombineResult(const Common::Error& result) override;

private:
    class CompletionJob;

    ::Mutex Lock;
    bool Done = false;
    std::atomic<ActionHandler*> PendingHandler{nullptr};
};

class WaitCompletionHandler : public DelegatingActionHandler {
public:
    explicit WaitCompletionHandler(ActionHandler& target);
    ~WaitCompletionHandler() override;

    // The returned job keeps the waiter's passage; the handler is completed with success when the
    // awaited completion has happened (before this call returns if it already has).
    std::shared_ptr<Job> Wait(ActionHandler& handler);

    void Completed(const Common::Error& result) override;

private:
    class Logic;

    std::shared_ptr<Logic> SharedState;
    std::weak_ptr<Logic> WeakState;
    ::Mutex Lock;
};

}  // namespace Async

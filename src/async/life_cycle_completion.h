#pragma once
// Tying the life of extra data to a job handle. Some actions run through a handler made on the
// heap for that one run; the job handle returned to the caller must own it. LifeCycleCompletion
// is the deleter that holds the data and the inner job: when the last copy of the returned handle
// goes, the inner job is released first and the data second. The handle may be empty as a
// pointer (the action completed inside Perform) and still own the data. The operations run in
// the caller's thread; the handler's target is set before the inner action is performed.
#include "async/delegating_handler.h"
#include "async/job.h"

#include <memory>
#include <new>
#include <utility>

namespace Async {
namespace Detail {

// The inner action (not owned) and the decorating handler it runs through (never empty).
struct HandledAction {
    HandledAction(Async::Action* action, std::shared_ptr<DelegatingActionHandler> handler)
        : Action(action), Handler(std::move(handler)) {}
    Async::Action* Action;
    std::shared_ptr<DelegatingActionHandler> Handler;
};

template <typename T, typename D>
class LifeCycleCompletion {
public:
    LifeCycleCompletion(std::shared_ptr<D> data, std::shared_ptr<T> job)
        : Data(std::move(data)), Job(std::move(job)) {}
    // Never deletes the wrapped pointer itself; it belongs to the inner job.
    void operator()(T*) {
        Job.reset();
        Data.reset();
    }

private:
    std::shared_ptr<D> Data;
    std::shared_ptr<T> Job;
};

// Ends the process with a message on standard error: a handler that a running action will still
// call cannot be bound to its job, and freeing it would let that call reach freed memory.
[[noreturn]] void LifeCycleAllocationExhausted();

// Allocations of the binding made to fail, for tests: the next count attempts of the calling
// thread throw std::bad_alloc.
void FailLifeCycleAllocations(unsigned count);
bool ConsumeLifeCycleAllocationFailure();

// Runs make (an allocation that may throw std::bad_alloc) up to 8 times; when every attempt
// fails the process ends (LifeCycleAllocationExhausted).
template <typename Make>
auto RetryLifeCycleAllocation(Make make) -> decltype(make()) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        try {
            if (ConsumeLifeCycleAllocationFailure())
                throw std::bad_alloc();
            return make();
        } catch (const std::bad_alloc&) {
        }
    }
    LifeCycleAllocationExhausted();
}

// The handle: the inner job's pointer, owning the data and the inner job.
template <typename T, typename D>
std::shared_ptr<T> BindLifeCycle(const std::shared_ptr<T>& job, const std::shared_ptr<D>& data) {
    return RetryLifeCycleAllocation(
        [&] { return std::shared_ptr<T>(job.get(), LifeCycleCompletion<T, D>(data, job)); });
}

// Performs the inner action through the handled action's handler, whose target becomes the
// client; the returned handle keeps the handler alive.
std::shared_ptr<Job> PerformWithLifeCycleCompletion(const HandledAction& handled,
                                                    ActionHandler& client);
// Performs the action with the handler; the handle keeps a non-empty handler alive. With an
// empty handler pointer the action runs with a handler that drops its result, and its job is
// returned unchanged.
std::shared_ptr<Job> PerformWithLifeCycleCompletion(Action& action,
                                                    const std::shared_ptr<ActionHandler>& handler);

}  // namespace Detail
}  // namespace Async

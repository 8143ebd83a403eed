/*
 * Performs an action and returns a job handle that also owns the handler the action reports to.
 * When a handler is given, the action is performed first and Bind then makes the handle, retrying
 * the allocation because the started action may still call that handler. A per-thread counter can
 * make those attempts fail on purpose.
 */
#include "async/life_cycle_completion.h"

#include <cstdio>
#include <cstdlib>

namespace Async {
namespace Detail {
namespace {
thread_local unsigned t_failingAllocations = 0;

// Stands in for a missing handler: nobody asked for the result.
class DroppingHandler final : public ActionHandler {
public:
    void Completed(const Common::Error&) override {}
};

template <typename H>
std::shared_ptr<Job> Bind(const std::shared_ptr<Job>& job, const std::shared_ptr<H>& handler) {
    return RetryLifeCycleAllocation([&] {
        // Made anew in each attempt. If building the returned shared_ptr throws, its deleter drops
        // only this attempt's copies; job and handler still hold theirs, so another attempt can
        // follow.
        auto kept = std::make_shared<std::shared_ptr<H>>(handler);
        return std::shared_ptr<Job>(job.get(),
                                    LifeCycleCompletion<Job, std::shared_ptr<H>>(kept, job));
    });
}
}  // namespace

// A count of 3 lets the fourth attempt go ahead; 8 uses up every attempt of one binding.
void FailLifeCycleAllocations(unsigned count) { t_failingAllocations = count; }

bool ConsumeLifeCycleAllocationFailure() {
    if (t_failingAllocations == 0)
        return false;
    --t_failingAllocations;
    return true;
}

void LifeCycleAllocationExhausted() {
    std::fputs("ASYNC: Out of memory: a completion handler could not be bound to its job after 8 "
               "attempts; the process stops, since the pending action would still call it.\n",
               stderr);
    std::fflush(stderr);
    std::abort();
}

std::shared_ptr<Job> PerformWithLifeCycleCompletion(const HandledAction& handled,
                                                    ActionHandler& client) {
    const std::shared_ptr<DelegatingActionHandler> handler = handled.Handler;
    // Set first, because the action may complete before Perform returns.
    handler->SetHandler(&client);
    return Bind(handled.Action->Perform(*handler), handler);
}

std::shared_ptr<Job> PerformWithLifeCycleCompletion(
    Action& action, const std::shared_ptr<ActionHandler>& handler) {
    if (!handler) {
        // Never destroyed: the action may complete during process exit.
        static DroppingHandler* const dropping = new DroppingHandler();
        return action.Perform(*dropping);
    }
    return Bind(action.Perform(*handler), handler);
}

}  // namespace Detail
}  // namespace Async

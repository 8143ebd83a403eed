#pragma once
// Async::LazyBarrier runs any number of actions side by side and lets one handler wait until all
// have completed. Its barrier job is made when the first action is added; more actions may be
// added while earlier ones run. The first failure becomes the barrier's result and cancels every
// other running action. The barrier object belongs to one owner at a time (Perform, Wait,
// CancelAndWait and its destruction are not concurrent); the barrier job is guarded by its own
// mutex, never held while an action is performed or cancelled or a handler called.
#include "async/job.h"
#include "common/error.h"
#include "common/non_copyable.h"

#include <memory>

namespace Async {

class LazyBarrier : public Common::NonCopyable {
public:
    class BarrierJob;

    LazyBarrier() = default;
    // With a barrier job still held, cancels its actions and blocks until all have completed.
    ~LazyBarrier();

    // Adds the action and starts it. Answers Common::Success as a rule; once the barrier has
    // failed the action is not started and the failure is answered when nothing runs any more.
    Common::Error Perform(Action& action);
    // Hands the barrier job over: the handler is completed when every action has completed, with
    // the first failure or Common::Success. Without any action, at once and with the empty job.
    std::shared_ptr<Job> Wait(ActionHandler& handler);
    // Cancels every running action and waits for them; the handler gets Common::Success when the
    // last one completes later, or the stored result when nothing runs any more.
    std::shared_ptr<Job> CancelAndWait(ActionHandler& handler);

private:
    std::shared_ptr<BarrierJob> Current;
};

}  // namespace Async

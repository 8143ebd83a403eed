#pragma once
// Running an action in the background with nobody waiting for it. Async::DetachController::Detach
// starts the action through a controller that owns itself until the action completes, keeps a set
// of objects alive until then, and traces a failure (other than an interruption) at the debug
// level, since no client will see it. The completion may run in any thread, also inside Detach.
#include "async/job.h"

#include <memory>
#include <vector>

namespace Async {

// Performs another action and remembers the job it returned.
class JobTracingAction : public Action {
public:
    explicit JobTracingAction(Action& inner) : Inner(&inner) {}
    std::shared_ptr<Job> Perform(ActionHandler& handler) override;
    const std::shared_ptr<Job>& GetLastJob() const { return LastJob; }

private:
    Action* Inner;
    std::shared_ptr<Job> LastJob;
};

namespace DetachController {

using KeepAliveList = std::vector<std::shared_ptr<void>>;

// Starts the action in the background. The objects of keepAlive move into the controller (the
// caller's vector is left empty) and are released when the action completes. The action must
// live until Detach returns. Answers the action's job, through which the caller may cancel it,
// or a null job when the action returned none.
std::shared_ptr<Job> Detach(KeepAliveList& keepAlive, Action& action);

}  // namespace DetachController
}  // namespace Async

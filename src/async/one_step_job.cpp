/*
 * Routes an action's completion through CombineResult to the client that Perform stored.
 */
#include "async/one_step_job.h"

namespace Async {

void OneStepJob::Perform(Action& action, ActionHandler& client) {
    // Set before the action starts, since the action may complete inside Perform and reach
    // Completed at once.
    Client = &client;
    Control.Perform(action, this, this);
}

void OneStepJob::Cancel() { Control.Cancel(); }

Common::Error OneStepJob::ProcessResult() { return Common::Success; }

Common::Error OneStepJob::CombineResult(const Common::Error& result) {
    if (result != Common::Success)
        return result;
    return ProcessResult();
}

void OneStepJob::Completed(const Common::Error& result) { Client->Completed(CombineResult(result)); }

}  // namespace Async

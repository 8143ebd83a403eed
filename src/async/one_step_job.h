#pragma once
// Async::OneStepJob is the smallest job that wraps one action: it performs the action through its
// own job control, lets a derived class turn the action's result into the job's result
// (CombineResult, ProcessResult) and hands that to its client exactly once, in the thread that
// completes the action. Perform is called once; Cancel may come from any thread. The creator holds
// the job in a std::shared_ptr and must not destroy it while the action is in progress.
#include "async/job.h"
#include "async/job_control.h"
#include "common/error.h"

namespace Async {

class OneStepJob : public BaseJob, public ActionHandler {
public:
    OneStepJob() = default;

    // Stores the client and performs the action with this job as handler and describer.
    void Perform(Action& action, ActionHandler& client);
    // Cancels the action in progress, or makes the coming Perform complete at once with 0xF90002.
    void Cancel() override;

    // The action's completion: the client receives CombineResult of it.
    void Completed(const Common::Error& result) override;

protected:
    // The job's own result after the action succeeded; success by default.
    virtual Common::Error ProcessResult();
    // A failure of the action is kept; on success, ProcessResult decides.
    virtual Common::Error CombineResult(const Common::Error& result);

private:
    ActionHandler* Client = nullptr;
    JobControl Control;
};

}  // namespace Async

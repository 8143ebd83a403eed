/*
 * Runs an action without a client by giving it a heap-allocated controller that acts as its
 * handler and owns itself. Start moves the kept objects in, performs the action through the
 * controller's job control and answers the action's own job. Completed releases everything and
 * then traces a failure. It may run before Start has returned, so after the perform Start reads
 * only its local tracing action.
 */
#include "async/detach_controller.h"
#include "async/trace_levels.h"

#include "async/error.h"
#include "async/job_control.h"
#include "common/trace.h"

#include <utility>

namespace Async {

std::shared_ptr<Job> JobTracingAction::Perform(ActionHandler& handler) {
    LastJob = Inner->Perform(handler);
    return LastJob;
}

namespace DetachController {
namespace {


class Controller : public ActionHandler {
public:
    static std::shared_ptr<Job> Start(KeepAliveList& keepAlive, Action& action) {
        auto* controller = new Controller;
        controller->Self.reset(controller);
        controller->KeepAlive.swap(keepAlive);
        JobTracingAction tracing(action);
        // A synchronous completion destroys the controller (and its control) inside this call;
        // the control touches nothing after it has called its client.
        controller->Control.Perform(tracing, controller, nullptr);
        if (tracing.GetLastJob())
            return tracing.GetLastJob();
        return std::make_shared<Detail::NullJob>();
    }

    void Completed(const Common::Error& result) override {
        // Copied first, because the deletion below may also destroy the object that the reference
        // names.
        const Common::Error outcome(result);
        KeepAlive.clear();
        // Taking Self out ends the self-ownership, and the reset deletes this controller. After it
        // only locals and static functions may be used.
        std::unique_ptr<Controller> self = std::move(Self);
        self.reset();
        TraceResult(outcome);
    }

private:
    static void TraceResult(const Common::Error& result) {
        // A failure with 0xF90002 anywhere in its cause chain stays silent; one without an
        // interruption code is traced as 0xF90009 with the original as its cause.
        if (result == Common::Success || IsInterruption(result))
            return;
        Common::Error failed(ErrorCode::DetachedJobFailed,
                             Common::LocalizeMessage(ErrorText::DetachedJobFailed), COMMON_LINE_TAG);
        failed.SetSubError(result);
        Common::TraceError(Detail::TraceLevelDebug, failed);
    }

    KeepAliveList KeepAlive;
    JobControl Control;
    std::unique_ptr<Controller> Self;
};

}  // namespace

std::shared_ptr<Job> Detach(KeepAliveList& keepAlive, Action& action) {
    return Controller::Start(keepAlive, action);
}

}  // namespace DetachController
}  // namespace Async

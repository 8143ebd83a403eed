#include "async/cyclic_runner.h"

#include "async/job_control.h"

#include <atomic>
#include <utility>

namespace Async {

namespace CyclicRunnerImpl {
namespace {

class CyclicRunner : public BaseJob, public ActionHandler {
public:
    CyclicRunner(std::shared_ptr<Action> action, ActionHandler& client)
        : InnerAction(std::move(action)), Client(&client) {}

    // Runs cycles until one does not complete before its Perform returns.
    static void RunCycles(const std::shared_ptr<CyclicRunner>& runner) {
        for (;;) {
            runner->Stage.store(RUNNING, std::memory_order_release);
            runner->Control.Perform(*runner->InnerAction, runner.get(), runner.get());
            int expected = RUNNING;
            // Still RUNNING: the cycle completes later, and that completion starts the next one.
            // REPEAT: it succeeded meanwhile (here or in another thread) and left the next cycle
            // to this loop.
            if (runner->Stage.compare_exchange_strong(expected, IDLE, std::memory_order_acq_rel,
                                                      std::memory_order_acquire))
                return;
        }
    }

    WorkDescription Describe() const override {
        return WorkDescription(COMMON_LINE_TAG,
                               Common::LocalizeMessage(u"ASYNC: Cyclic action execution job."));
    }
    void Cancel() override { Control.Cancel(); }

    void Completed(const Common::Error& result) override {
        if (result != Common::Success) {
            // The loop ends; the client may release the runner.
            Client->Completed(result);
            return;
        }
        int expected = RUNNING;
        if (Stage.compare_exchange_strong(expected, REPEAT, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            return;
        // The cycle completed after the loop had let go: continue it in this thread. The
        // reference keeps the runner alive even if its holder lets go during the next cycle.
        if (std::shared_ptr<CyclicRunner> self = Self.lock())
            RunCycles(self);
    }

    std::weak_ptr<CyclicRunner> Self;

private:
    enum : int { IDLE, RUNNING, REPEAT };

    const std::shared_ptr<Action> InnerAction;
    ActionHandler* const Client;
    JobControl Control;
    std::atomic<int> Stage{IDLE};
};

class CyclicRunAction : public Async::Action {
public:
    explicit CyclicRunAction(std::unique_ptr<Async::Action> inner) : Inner(std::move(inner)) {}

    std::shared_ptr<Job> Perform(ActionHandler& handler) override {
        auto runner = std::make_shared<CyclicRunner>(Inner, handler);
        runner->Self = runner;
        CyclicRunner::RunCycles(runner);
        return runner;
    }

private:
    const std::shared_ptr<Async::Action> Inner;
};

}  // namespace
}  // namespace CyclicRunnerImpl

std::unique_ptr<Action> CreateCyclicRunAction(std::unique_ptr<Action> inner) {
    return std::make_unique<CyclicRunnerImpl::CyclicRunAction>(std::move(inner));
}

}  // namespace Async

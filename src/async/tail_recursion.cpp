#include "async/tail_recursion.h"

#include "async/service.h"
#include "async/synchronization_fork.h"
#include "common/mutex.h"
#include "common/thread_id.h"

namespace Async {

// Built on the loop's stack for every iteration: while the iteration runs, a requested next
// iteration is handed to a pool thread when the thread is about to block or the tick fires.
class TailRecursionController::ProcessingDetachment final : public SynchronizationFork {
public:
    explicit ProcessingDetachment(TailRecursionController& controller) : Controller(controller) {}
    ~ProcessingDetachment() override {
        Controller.ForgetDetachment(this);
        // A running tick calls IsForkNeeded and CreateForkWork of this object: it must have
        // ended before this part is gone.
        StopTick();
    }

protected:
    bool IsForkNeeded() override { return Controller.IsIterationRequested(); }
    std::unique_ptr<Work> CreateForkWork() override {
        TailRecursionController* controller = &Controller;
        auto run = [controller] { controller->ProcessIterations(); };
        return std::make_unique<SilentWorkAdaptor<decltype(run), std::shared_ptr<void>>>(
            run, Controller.GetLifetimeGuard());
    }

private:
    TailRecursionController& Controller;
};

bool TailRecursionController::TryEnterIteration(bool afterIteration,
                                                ProcessingDetachment* detachment) {
    const uint64_t self = Common::GetCurrentThreadId();
    MutexLock guard(Lock);
    if (IterationRequested) {
        IterationRequested = false;
        LoopThread = self;
        Detachment = detachment;
        return true;
    }
    if (afterIteration && LoopThread == self)
        LoopThread = 0;
    return false;
}

bool TailRecursionController::RequestIteration(ProcessingDetachment*& detachment) {
    const uint64_t self = Common::GetCurrentThreadId();
    MutexLock guard(Lock);
    detachment = Detachment;
    Detachment = nullptr;
    IterationRequested = true;
    return LoopThread != self;
}

bool TailRecursionController::IsIterationRequested() {
    MutexLock guard(Lock);
    return IterationRequested;
}

void TailRecursionController::ForgetDetachment(ProcessingDetachment* detachment) {
    MutexLock guard(Lock);
    if (Detachment == detachment)
        Detachment = nullptr;
}

bool TailRecursionController::Proceed() {
    const std::shared_ptr<void> guard = GetLifetimeGuard();
    ProcessingDetachment* detachment = nullptr;
    const bool runLoop = RequestIteration(detachment);
    if (runLoop)
        ProcessIterations();
    else if (detachment)
        // The detachment belongs to the iteration running on this very thread, below us on
        // the stack, so it is alive.
        detachment->ArmTick();
    return runLoop;
}

void TailRecursionController::ProcessIterations() {
    // Declared before the detachments, so that it is released after the last one is gone.
    std::shared_ptr<void> guard;
    bool afterIteration = false;
    for (;;) {
        ProcessingDetachment detachment(*this);
        if (!TryEnterIteration(afterIteration, &detachment))
            return;
        if (!guard)
            guard = GetLifetimeGuard();
        Iterate();
        afterIteration = true;
    }
}

}  // namespace Async

#include "async/semaphore.h"

#include "async/error.h"
#include "async/thread_environment_scope.h"
#include "common/assertion.h"
#include "common/thread_id.h"

#include <utility>

namespace Async {
namespace Detail {

namespace {
}  // namespace

// One performed bound action: waiting in the queue, running through its job control, or done.
// Whoever exchanges Pending with null (the starter or a cancel) owns the decision about it.
class SemaphoreLogic::SemaphoreJob final : public BaseJob, public ActionHandler {
public:
    SemaphoreJob(std::shared_ptr<SemaphoreLogic> logic, std::unique_ptr<Action> action,
                 ActionHandler& client)
        : LogicOwner(std::move(logic)), InnerAction(std::move(action)), Pending(&client) {}

    WorkDescription Describe() const override {
        return WorkDescription(
            COMMON_LINE_TAG, Common::LocalizeMessage(u"ASYNC: Action sequence pending action job."));
    }

    void Cancel() override {
        if (ActionHandler* client = Pending.exchange(nullptr)) {
            // Still queued: it never runs and never takes a slot; the queue skips it later.
            InnerAction.reset();
            client->Completed(CanceledError::Make(COMMON_LINE_TAG));
            return;
        }
        Control.Cancel();
    }

    // Takes the job for starting; false when a cancel took it first.
    bool Claim() {
        ActionHandler* client = Pending.exchange(nullptr);
        if (!client)
            return false;
        Client = client;
        return true;
    }

    // Runs the inner action. The caller holds a strong reference for the duration; while the
    // action runs, the job keeps itself alive until its completion.
    void Start(std::shared_ptr<SemaphoreJob> self) {
        Self.Keep(std::move(self));
        Starter.store(Common::GetCurrentThreadId(), std::memory_order_relaxed);
        // The action stays with the job: a running action may use itself until it completes.
        Control.Perform(*InnerAction, this, this);
        Starter.store(0, std::memory_order_relaxed);
    }

    void Completed(const Common::Error& result) override {
        // The client may drop its handle to this job; everything needed afterwards is copied
        // before it is called.
        const std::shared_ptr<SemaphoreJob> self = Self.Release();
        std::shared_ptr<SemaphoreLogic> logic = LogicOwner;
        const bool insideStart =
            Starter.load(std::memory_order_relaxed) == Common::GetCurrentThreadId();
        Client->Completed(result);
        logic->ReleaseSlot();
        if (insideStart)
            return;  // the starting loop goes on with the queue itself
        while (logic->StartNext()) {
        }
    }

    std::shared_ptr<ThreadEnvironment> Environment;

private:
    const std::shared_ptr<SemaphoreLogic> LogicOwner;
    std::unique_ptr<Action> InnerAction;
    std::atomic<ActionHandler*> Pending;
    ActionHandler* Client = nullptr;
    JobControl Control;
    std::atomic<uint64_t> Starter{0};
    SelfReference<SemaphoreJob> Self;
};

SemaphoreLogic::SemaphoreLogic(uint32_t count)
    : Count(count), Environments(GetThreadEnvironmentAccessor()) {}

SemaphoreLogic::~SemaphoreLogic() {
    if (RunningCount != 0)
        Common::ReportAssertion(
            "!RunningCount && \"Don't destroy semaphore until all jobs has finished.\"", __FILE__,
            __LINE__);
}

std::shared_ptr<Job> SemaphoreLogic::Perform(std::unique_ptr<Action> action,
                                             ActionHandler& client) {
    std::shared_ptr<SemaphoreLogic> self = shared_from_this();
    auto job = std::make_shared<SemaphoreJob>(self, std::move(action), client);
    job->Environment = Environments.Capture();
    bool startNow = false;
    {
        MutexLock guard(Lock);
        // A free slot goes to the queue first: a job that has just finished frees its slot
        // before its thread starts the next queued job, and an action arriving in between must
        // not overtake the queue (callers rely on first-in, first-out starts).
        if (Queue.empty() && (Count == 0 || RunningCount < static_cast<int32_t>(Count))) {
            ++RunningCount;
            startNow = true;
        } else {
            Queue.push_back(job);
        }
    }
    if (startNow) {
        // Starts in the caller's own environment.
        job->Environment.reset();
        if (!job->Claim())
            Common::ReportAssertion("prepareResult && \"State logic broken.\"", __FILE__, __LINE__);
        else
            job->Start(job);
    }
    // Whatever the queue holds and the slots allow starts now, in order.
    while (StartNext()) {
    }
    return job;
}

bool SemaphoreLogic::StartNext() {
    std::shared_ptr<SemaphoreJob> next;
    {
        MutexLock guard(Lock);
        while (!Queue.empty() && (Count == 0 || RunningCount < static_cast<int32_t>(Count))) {
            std::shared_ptr<SemaphoreJob> front = std::move(Queue.front());
            Queue.pop_front();
            if (front->Claim()) {
                ++RunningCount;
                next = std::move(front);
                break;
            }
        }
    }
    if (!next)
        return false;
    std::shared_ptr<ThreadEnvironment> environment = std::move(next->Environment);
    const ThreadEnvironmentScope scope(Environments, std::move(environment));
    next->Start(next);
    return true;
}

void SemaphoreLogic::ReleaseSlot() {
    MutexLock guard(Lock);
    --RunningCount;
}

}  // namespace Detail

namespace {

// A bound action: performing it hands the inner action to the semaphore.
class BoundAction final : public Action {
public:
    BoundAction(std::shared_ptr<Detail::SemaphoreLogic> logic, std::unique_ptr<Action> inner)
        : Logic(std::move(logic)), Inner(std::move(inner)) {}

    std::shared_ptr<Job> Perform(ActionHandler& handler) override {
        if (!Inner) {
            Common::ReportAssertion("Inner && \"A bound action is performed only once.\"",
                                    __FILE__, __LINE__);
            return ReportCompletion(InvalidResultError::Make(COMMON_LINE_TAG), handler);
        }
        return Logic->Perform(std::move(Inner), handler);
    }

private:
    const std::shared_ptr<Detail::SemaphoreLogic> Logic;
    std::unique_ptr<Action> Inner;
};

}  // namespace

Semaphore::Semaphore(uint32_t count) : Logic(std::make_shared<Detail::SemaphoreLogic>(count)) {}

Semaphore::~Semaphore() = default;

std::unique_ptr<Action> Semaphore::BindAction(std::unique_ptr<Action> action) {
    return std::make_unique<BoundAction>(Logic, std::move(action));
}

}  // namespace Async

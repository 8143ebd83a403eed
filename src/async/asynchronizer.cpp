/*
 * Performs actions while a reader is still producing them, and ends as one job. Begin calls the
 * reader, which hands actions back through Consume; each is wrapped in an ActionJob and given to
 * Dispatch, which the derived classes route to a lazy barrier, directly or through a semaphore.
 * ReadCompleted or Rollback then closes the intake and waits on the barrier, cancelling first if
 * something failed. Accepting, Finishing and FailReason carry the outcome between these steps.
 */
#include "async/asynchronizer.h"
#include "async/trace_levels.h"

#include "async/action_adaptor.h"
#include "async/error.h"
#include "async/gateway.h"
#include "async/lazy_barrier.h"
#include "async/semaphore.h"
#include "async/step_control.h"
#include "common/assertion.h"

#include <utility>

namespace Async {
namespace AsynchronizerImpl {

namespace {
}  // namespace

// Runs one consumed action once the ordering gateway's exclusive passage is granted; the passage
// is held until the action has been started, so consumed actions start in the order their
// passages were requested.
class ActionJob final : public JobComposition<ActionJob> {
public:
    ActionJob(std::shared_ptr<Action> action, Gateway& ordering)
        : ConsumedAction(std::move(action)), Ordering(ordering) {}

    WorkDescription Describe() const override {
        return WorkDescription(COMMON_LINE_TAG, Common::LocalizeMessage(
                                                    u"ASYNC: Consume and perform action ordering job."));
    }

    void Begin(ActionHandler& client) {
        auto request = [this](ActionHandler& handler) {
            return Ordering.GetExclusivePassage(Passage, handler);
        };
        ActionRefAdaptor<decltype(request)> adaptor(request);
        Start(client, adaptor, &ActionJob::StartAction);
    }

private:
    void StartAction() {
        // Moved to a local so that the passage is returned when this method ends. Left in the
        // member, it would be held as long as the job exists and would block the next action's
        // start.
        Gateway::FlagHolder held = std::move(Passage);
        std::shared_ptr<Action> action = ConsumedAction;
        Perform(*action);
        // The passage goes back here, after the action has been started.
    }

    const std::shared_ptr<Action> ConsumedAction;
    Gateway& Ordering;
    Gateway::FlagHolder Passage;
};

class BaseAsynchronizerJob : public JobComposition<BaseAsynchronizerJob>, public ActionConsumer {
public:
    explicit BaseAsynchronizerJob(std::unique_ptr<ActionReader> reader)
        : Reader(std::move(reader)) {}

    WorkDescription Describe() const override {
        return WorkDescription(
            COMMON_LINE_TAG,
            Common::LocalizeMessage(u"ASYNC: Consume and perform action dispatching job."));
    }

    void Begin(ActionHandler& client) {
        // Set before Start, so that a read failing straight away already finds the rollback in
        // place.
        SetRollback(&BaseAsynchronizerJob::Rollback);
        auto read = [this](ActionHandler& handler) { return Reader->Read(*this, handler); };
        ActionRefAdaptor<decltype(read)> adaptor(read);
        Start(client, adaptor, &BaseAsynchronizerJob::ReadCompleted);
    }

    // Leaves the caller's pointer empty whether the action is accepted or refused. Once the intake
    // is closed, the action is destroyed without running and the reader gets AsynchronizerClosed.
    Common::Error Consume(std::unique_ptr<Action>& action) override {
        if (!FailReason.IsSuccess())
            Common::ReportAssertion("FailReason == Common::Success && \"Top-level logic broken.\"",
                                    __FILE__, __LINE__);
        if (!Accepting) {
            action.reset();
            return Common::MakeTraceLevelError(
                ErrorCode::AsynchronizerClosed,
                Common::String(Common::LocalizeMessage(ErrorText::AsynchronizerClosed)),
                Detail::TraceLevelDebug, COMMON_LINE_TAG);
        }
        // Shared ownership keeps the lambda copyable, which the adaptor below needs, and lets the
        // action live on in the ActionJob. The gateway is captured as a plain pointer, so this job
        // must outlive the start of each consumed action.
        std::shared_ptr<Action> consumed(std::move(action));
        Gateway* ordering = &Ordering;
        auto start = [consumed, ordering](ActionHandler& handler) -> std::shared_ptr<Job> {
            auto job = std::make_shared<ActionJob>(consumed, *ordering);
            job->Begin(handler);
            return job;
        };
        const Common::Error failure =
            Dispatch(std::make_unique<Detail::ActionAdaptor<decltype(start)>>(start));
        // The failure is stored as well as returned, so it counts even if the reader then reports
        // success. If A is running and dispatching B fails, ReadCompleted cancels A, waits for it
        // and ends the job with B's failure.
        if (!failure.IsSuccess()) {
            Accepting = false;
            FailReason = failure;
            return failure;
        }
        return Common::Success;
    }

protected:
    virtual Common::Error Dispatch(std::unique_ptr<Action> action) = 0;
    virtual std::unique_ptr<Action> CreateWaitAction() = 0;
    virtual std::unique_ptr<Action> CreateCancelAndWaitAction() = 0;

private:
    // Reached when reading succeeded. Finishing is set before the wait begins, so a failure of the
    // wait itself makes Rollback return that failure instead of starting a second wait.
    void ReadCompleted() {
        Accepting = false;
        Finishing = true;
        if (FailReason.IsSuccess()) {
            std::unique_ptr<Action> wait = CreateWaitAction();
            Perform(*wait);
            return;
        }
        std::unique_ptr<Action> cancel = CreateCancelAndWaitAction();
        Perform(*cancel, &BaseAsynchronizerJob::ReturnFailReason);
    }

    // Keeps the first failure and starts the cancelling wait at most once. If reading fails with
    // E, E is stored, the running actions are cancelled and awaited, and ReturnFailReason yields
    // E. If that wait fails as well, Finishing is already true and E is returned unchanged.
    // Success here means that the cleanup step has been started, not that the job succeeded.
    Common::Error Rollback(const Common::Error& failure) {
        if (FailReason.IsSuccess())
            FailReason = failure;
        if (Finishing)
            return FailReason;
        Accepting = false;
        Finishing = true;
        std::unique_ptr<Action> cancel = CreateCancelAndWaitAction();
        Perform(*cancel, &BaseAsynchronizerJob::ReturnFailReason);
        return Common::Success;
    }

    Common::Error ReturnFailReason() { return FailReason; }

    const std::unique_ptr<ActionReader> Reader;
    Gateway Ordering;
    bool Accepting = true;
    bool Finishing = false;
    Common::Error FailReason;
};

class LazyBarrierAsynchronizerJob : public BaseAsynchronizerJob {
public:
    using BaseAsynchronizerJob::BaseAsynchronizerJob;

protected:
    Common::Error Dispatch(std::unique_ptr<Action> action) override {
        return Barrier.Perform(*action);
    }
    std::unique_ptr<Action> CreateWaitAction() override {
        // Captures the job by plain pointer, so the action must not be performed after the job is
        // gone.
        auto wait = [this](ActionHandler& handler) { return Barrier.Wait(handler); };
        return std::make_unique<Detail::ActionAdaptor<decltype(wait)>>(wait);
    }
    std::unique_ptr<Action> CreateCancelAndWaitAction() override {
        auto wait = [this](ActionHandler& handler) { return Barrier.CancelAndWait(handler); };
        return std::make_unique<Detail::ActionAdaptor<decltype(wait)>>(wait);
    }

    LazyBarrier Barrier;
};

class SequenceAsynchronizerJob final : public LazyBarrierAsynchronizerJob {
public:
    using LazyBarrierAsynchronizerJob::LazyBarrierAsynchronizerJob;

protected:
    Common::Error Dispatch(std::unique_ptr<Action> action) override {
        // The action is bound to the semaphore before the barrier performs it, so the barrier also
        // counts actions still queued for the slot, and its wait covers them.
        std::unique_ptr<Action> bound = Sequence.BindAction(std::move(action));
        return Barrier.Perform(*bound);
    }

private:
    // With one slot, B starts only after A has ended. With two they could overlap, since the
    // ordering gateway is held only while an action is being started.
    Semaphore Sequence{1};
};

}  // namespace AsynchronizerImpl

std::shared_ptr<Job> StartSequenceAsynchronizer(std::unique_ptr<ActionReader> reader,
                                                ActionHandler& client) {
    // Begin calls Read before it returns, so actions may be consumed, and the client even
    // completed, before the caller has the job.
    auto job = std::make_shared<AsynchronizerImpl::SequenceAsynchronizerJob>(std::move(reader));
    job->Begin(client);
    return job;
}

}  // namespace Async

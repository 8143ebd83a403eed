#include "async/full_barrier.h"
#include "async/trace_levels.h"

#include "async/error.h"
#include "async/job_control.h"
#include "common/mutex.h"
#include "common/trace.h"

#include <list>
#include <utility>
#include <vector>

namespace Async {

namespace {



}  // namespace

void BarrierDebugTracer::Accumulate(uint32_t, const Common::Error& result) {
    if (!result.IsSuccess())
        Common::TraceError(Detail::TraceLevelDebug, result);
}

void BarrierErrorTracer::Accumulate(uint32_t, const Common::Error& result) {
    if (result.IsSuccess())
        return;
    Common::TraceError(
        IsInterruption(result) ? Detail::TraceLevelDebug : Detail::TraceLevelError, result);
}

class FullBarrier::BarrierJob final : public BaseJob,
                                      public std::enable_shared_from_this<BarrierJob> {
public:
    explicit BarrierJob(ResultAccumulator& accumulator) : Accumulator(accumulator) {}

    WorkDescription Describe() const override {
        return WorkDescription(COMMON_LINE_TAG,
                               Common::LocalizeMessage(u"ASYNC: Full barrier action job."));
    }

    void Cancel() override;
    void Add(Action& action);
    std::shared_ptr<Job> Wait(ActionHandler& handler);

private:
    class OneActionHandler;
    using HandlerList = std::list<std::shared_ptr<OneActionHandler>>;

    void HandlerCompleted(OneActionHandler& handler, const Common::Error& result);

    ::Mutex Lock;
    uint32_t Running = 0;
    uint32_t NextId = 0;
    // The handlers of running actions that no Cancel has reached yet.
    HandlerList Handlers;
    // The handlers a Cancel has taken out of Handlers; each stays alive here until its action
    // has completed, however many cancels follow.
    HandlerList Cancelled;
    Common::Error Result;
    ResultAccumulator& Accumulator;
    ActionHandler* Waiter = nullptr;
};

// The handler of one action. It lives in one of its barrier job's two lists and leaves it when
// its action completes; the list it is in is known under the barrier job's lock.
class FullBarrier::BarrierJob::OneActionHandler final : public ActionHandler {
public:
    OneActionHandler(BarrierJob& barrier, uint32_t id) : Barrier(barrier), Id(id) {}
    void Completed(const Common::Error& result) override {
        Barrier.HandlerCompleted(*this, result);
    }

    BarrierJob& Barrier;
    const uint32_t Id;
    JobControl Control;
    // Its position in Handlers (Live) or in Cancelled; splicing keeps it valid.
    HandlerList::iterator Self;
    bool Live = true;
};

void FullBarrier::BarrierJob::Add(Action& action) {
    std::shared_ptr<OneActionHandler> handler;
    {
        MutexLock guard(Lock);
        handler = std::make_shared<OneActionHandler>(*this, NextId);
        handler->Self = Handlers.insert(Handlers.end(), handler);
        ++NextId;
        ++Running;
    }
    // The local reference keeps the handler alive while Perform returns, even when the action
    // completed inside it.
    handler->Control.Perform(action, handler.get(), this);
}

void FullBarrier::BarrierJob::HandlerCompleted(OneActionHandler& handler,
                                               const Common::Error& result) {
    // The barrier job stays alive for this call even if its holder lets go meanwhile.
    std::shared_ptr<BarrierJob> self = shared_from_this();
    const uint32_t id = handler.Id;
    std::shared_ptr<OneActionHandler> finished;
    ActionHandler* waiter = nullptr;
    Common::Error waiterResult;
    // Accumulated before the action counts as ended: once the last one has, the waiter may
    // release the accumulator, while another completing thread would still be on its way to it.
    Accumulator.Accumulate(id, result);
    {
        MutexLock guard(Lock);
        HandlerList& holder = handler.Live ? Handlers : Cancelled;
        finished = std::move(*handler.Self);
        holder.erase(handler.Self);
        if (!result.IsSuccess() && Result.IsSuccess())
            Result = result;
        if (--Running == 0 && Waiter) {
            waiter = Waiter;
            waiterResult = Result;
        }
    }
    if (waiter)
        waiter->Completed(waiterResult);
    // The handler (and its job control, which touches nothing after calling it) goes here
    // unless a Cancel in progress still holds it.
}

void FullBarrier::BarrierJob::Cancel() {
    std::vector<std::shared_ptr<OneActionHandler>> cancelling;
    {
        MutexLock guard(Lock);
        if (Handlers.empty())
            return;
        cancelling.reserve(Handlers.size());
        for (const std::shared_ptr<OneActionHandler>& handler : Handlers) {
            handler->Live = false;
            cancelling.push_back(handler);
        }
        Cancelled.splice(Cancelled.end(), Handlers);
        if (Result.IsSuccess())
            Result = CanceledError::Make(COMMON_LINE_TAG);
    }
    for (const std::shared_ptr<OneActionHandler>& handler : cancelling)
        handler->Control.Cancel();
}

std::shared_ptr<Job> FullBarrier::BarrierJob::Wait(ActionHandler& handler) {
    uint32_t running;
    Common::Error result;
    {
        MutexLock guard(Lock);
        Waiter = &handler;
        running = Running;
        result = Result;
    }
    if (running == 0)
        handler.Completed(result);
    return shared_from_this();
}

FullBarrier::FullBarrier(ResultAccumulator& accumulator)
    : Accumulator(&accumulator), CurrentJob(std::make_shared<BarrierJob>(accumulator)) {}

FullBarrier::~FullBarrier() = default;

void FullBarrier::Perform(Action& action) {
    if (!CurrentJob)
        CurrentJob = std::make_shared<BarrierJob>(*Accumulator);
    CurrentJob->Add(action);
}

std::shared_ptr<Job> FullBarrier::Wait(ActionHandler& handler) {
    std::shared_ptr<BarrierJob> job = std::move(CurrentJob);
    if (!job)
        return ReportSuccess(handler);
    return job->Wait(handler);
}

std::shared_ptr<Job> PeekBarrierJobForTesting(const FullBarrier& barrier) {
    return barrier.CurrentJob;
}

}  // namespace Async

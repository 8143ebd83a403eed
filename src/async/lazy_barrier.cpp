/*
 * Counts the running actions in a shared barrier job and completes one waiter when the count
 * reaches zero. Perform passes actions to BarrierJob::Add, which gives each its own handler; the
 * handlers report to ActionCompleted, where the first failure is stored and the rest are
 * cancelled. Wait and CancelAndWait empty Current and pass the job to HandOver, so a later Perform
 * starts a fresh barrier job. Running, Result and the waiter pointers change only under Lock,
 * which settles whether HandOver or the last completion calls the waiter.
 */
#include "async/lazy_barrier.h"

#include "async/action_adaptor.h"
#include "async/error.h"
#include "async/job_control.h"
#include "async/waiting_handler.h"
#include "common/mutex.h"

#include <list>

namespace Async {

class LazyBarrier::BarrierJob : public BaseJob, public std::enable_shared_from_this<BarrierJob> {
public:
    class OneActionHandler;
    using HandlerList = std::list<std::unique_ptr<OneActionHandler>>;

    class OneActionHandler : public ActionHandler {
    public:
        explicit OneActionHandler(BarrierJob& barrier) : Barrier(&barrier) {}
        void Completed(const Common::Error& result) override { Barrier->ActionCompleted(*this, result); }
        void Cancel() { Control.Cancel(); }

        BarrierJob* Barrier;
        JobControl Control;
        // Own position in the list, so a completion erases its handler without a search; std::list
        // keeps it valid while others come and go.
        HandlerList::iterator Self;
        bool Moved = false;  // a cancellation took it into the Cancelled list
    };

    WorkDescription Describe() const override {
        return WorkDescription(COMMON_LINE_TAG,
                               Common::LocalizeMessage(u"ASYNC: Lazy barrier action job."));
    }
    void Cancel() override;

    Common::Error Add(Action& action);
    std::shared_ptr<Job> HandOver(const std::shared_ptr<BarrierJob>& self, ActionHandler& handler,
                                  bool cancel);

private:
    void ActionCompleted(OneActionHandler& handler, const Common::Error& result);

    Mutex Lock;
    // Counts moved handlers too, so it can be above zero while Handlers is empty.
    uint32_t Running = 0;
    HandlerList Handlers;
    // Keeps cancelled handlers alive, since their actions may still call Completed on them.
    std::shared_ptr<HandlerList> Cancelled;
    Common::Error Result = Common::Success;
    ActionHandler* Waiter = nullptr;
    ActionHandler* CancelWaiter = nullptr;
    // Set at the hand-over while actions still run, released by the last completion: a holder
    // that drops the barrier job early (a caller ignoring the job) must not destroy the handlers
    // of running actions.
    std::shared_ptr<BarrierJob> KeepAlive;
};

Common::Error LazyBarrier::BarrierJob::Add(Action& action) {
    OneActionHandler* handler;
    Lock.Lock();
    if (!Result.IsSuccess()) {
        // The action is not started in either case; while others still run, the failure is left
        // for a later call or the waiter.
        const Common::Error answer = Running == 0 ? Result : Common::Success;
        Lock.Unlock();
        return answer;
    }
    Handlers.push_back(std::make_unique<OneActionHandler>(*this));
    handler = Handlers.back().get();
    handler->Self = std::prev(Handlers.end());
    // Counted before the action starts: a synchronous completion inside Perform would otherwise
    // wrap Running from 0 to its maximum.
    ++Running;
    Lock.Unlock();
    // The handler may be gone once this returns: a synchronous completion destroys it.
    handler->Control.Perform(action, handler, this);
    // Result is read afresh, so a failure stored while the action was being started is answered by
    // this same call.
    Lock.Lock();
    const Common::Error copy = Result;
    Lock.Unlock();
    return copy;
}

void LazyBarrier::BarrierJob::ActionCompleted(OneActionHandler& handler, const Common::Error& result) {
    // Keeps the job and its mutex alive to the end of this call, even if the waiter drops the last
    // other reference.
    const std::shared_ptr<BarrierJob> self = shared_from_this();
    bool cancelOthers = false;
    Lock.Lock();
    if (!handler.Moved)
        Handlers.erase(handler.Self);  // destroys the handler; its control touches nothing more
    // With A and B running, A's failure is stored and takes Running from 2 to 1, then B is
    // cancelled. B's own error finds Result already failed and changes nothing, so a handler given
    // to Wait gets A's error.
    if (!result.IsSuccess() && Result.IsSuccess()) {
        Result = result;
        cancelOthers = true;
    }
    std::shared_ptr<BarrierJob> release;
    if (--Running != 0) {
        Lock.Unlock();
        if (cancelOthers)
            Cancel();
        return;
    }
    // Ends the job's ownership of itself; the reference taken out is dropped on return, after Lock
    // is released.
    release = std::move(KeepAlive);
    if (ActionHandler* waiter = CancelWaiter) {
        Lock.Unlock();
        waiter->Completed(Common::Success);
        return;
    }
    if (ActionHandler* waiter = Waiter) {
        const Common::Error copy = Result;
        Lock.Unlock();
        waiter->Completed(copy);
        return;
    }
    Lock.Unlock();
}

void LazyBarrier::BarrierJob::Cancel() {
    Lock.Lock();
    if (Handlers.empty()) {
        Lock.Unlock();
        return;
    }
    auto moved = std::make_shared<HandlerList>();
    // Splicing keeps the handlers and their Self iterators valid but in another list, so Moved
    // must stop ActionCompleted from erasing them through Handlers.
    moved->splice(moved->end(), Handlers);
    for (auto& handler : *moved)
        handler->Moved = true;
    Cancelled = moved;
    if (Result.IsSuccess())
        Result = CanceledError::Make(COMMON_LINE_TAG);
    // A second owner keeps the list while its handlers are cancelled, even if a later
    // cancellation replaces Cancelled meanwhile.
    std::shared_ptr<HandlerList> held = moved;
    // Released first because an action may complete inside Cancel and enter ActionCompleted, which
    // takes Lock.
    Lock.Unlock();
    for (auto& handler : *held)
        handler->Cancel();
}

std::shared_ptr<Job> LazyBarrier::BarrierJob::HandOver(const std::shared_ptr<BarrierJob>& self,
                                                       ActionHandler& handler, bool cancel) {
    if (cancel)
        Cancel();
    Lock.Lock();
    // Read under the same lock that sets the waiter: at 0 no completion is left to call it, so
    // this method does.
    const uint32_t running = Running;
    const Common::Error copy = Result;
    if (cancel)
        CancelWaiter = &handler;
    else
        Waiter = &handler;
    if (running != 0)
        KeepAlive = self;
    Lock.Unlock();
    if (running == 0)
        handler.Completed(copy);
    return self;
}

LazyBarrier::~LazyBarrier() {
    if (!Current)
        return;
    // Wraps CancelAndWait as an action, so that its completion reaches the handler this thread
    // blocks on.
    auto cancelAndWait = [this](ActionHandler& handler) { return CancelAndWait(handler); };
    ActionRefAdaptor<decltype(cancelAndWait)> action(cancelAndWait);
    JobControl control;
    WaitingHandler waiter(1);
    control.Perform(action, &waiter);
    waiter.Wait(nullptr);
    Current.reset();
}

Common::Error LazyBarrier::Perform(Action& action) {
    if (!Current)
        Current = std::make_shared<BarrierJob>();
    return Current->Add(action);
}

std::shared_ptr<Job> LazyBarrier::Wait(ActionHandler& handler) {
    std::shared_ptr<BarrierJob> job = std::move(Current);
    Current.reset();
    if (!job)
        return ReportSuccess(handler);
    return job->HandOver(job, handler, false);
}

std::shared_ptr<Job> LazyBarrier::CancelAndWait(ActionHandler& handler) {
    std::shared_ptr<BarrierJob> job = std::move(Current);
    Current.reset();
    if (!job)
        return ReportSuccess(handler);
    return job->HandOver(job, handler, true);
}

}  // namespace Async

#include "async/wait_completion.h"

#include "async/error.h"
#include "async/life_cycle_completion.h"
#include "common/mutex.h"

namespace Async {

// The waiter's job. It shares ownership of its wait-completion job when that one is held by a
// std::shared_ptr, so a Cancel can never reach a destroyed job.
class WaitCompletionJob::CompletionJob final : public BaseJob {
public:
    explicit CompletionJob(WaitCompletionJob& owner)
        : Owner(&owner), KeptOwner(owner.weak_from_this().lock()) {}

    WorkDescription Describe() const override {
        return WorkDescription(COMMON_LINE_TAG,
                               Common::LocalizeMessage(u"ASYNC: Action completion awaiting job."));
    }

    void Cancel() override {
        if (ActionHandler* handler = Owner->PendingHandler.exchange(nullptr))
            handler->Completed(CanceledError::Make(COMMON_LINE_TAG));
    }

private:
    WaitCompletionJob* const Owner;
    const std::shared_ptr<WaitCompletionJob> KeptOwner;
};

std::shared_ptr<Job> WaitCompletionJob::WaitCompletion(ActionHandler& handler) {
    bool stored = false;
    {
        MutexLock guard(Lock);
        if (!Done) {
            PendingHandler.exchange(&handler);
            stored = true;
        }
    }
    if (stored)
        return std::make_shared<CompletionJob>(*this);
    return ReportSuccess(handler);
}

Common::Error WaitCompletionJob::CombineResult(const Common::Error& result) {
    bool waiting;
    {
        MutexLock guard(Lock);
        Done = true;
        waiting = PendingHandler.load() != nullptr;
    }
    if (waiting)
        if (ActionHandler* handler = PendingHandler.exchange(nullptr))
            handler->Completed(Common::Success);
    return result;
}

// Holds the exclusive passage of a gateway until the awaited completion; waiters queue shared
// requests behind it.
class WaitCompletionHandler::Logic final : public ActionHandler {
public:
    void Completed(const Common::Error&) override { Flag.reset(); }
    Gateway& GetGateway() { return Gate; }

private:
    // Declared first: the gateway puts its exclusive flag into it while being built.
    Gateway::FlagHolder Flag;
    Gateway Gate{Flag};
};

WaitCompletionHandler::WaitCompletionHandler(ActionHandler& target)
    : DelegatingActionHandler(target), SharedState(std::make_shared<Logic>()),
      WeakState(SharedState) {}

WaitCompletionHandler::~WaitCompletionHandler() = default;

std::shared_ptr<Job> WaitCompletionHandler::Wait(ActionHandler& handler) {
    std::shared_ptr<Logic> logic;
    {
        MutexLock guard(Lock);
        logic = WeakState.lock();
    }
    if (!logic)
        return ReportSuccess(handler);
    auto holder = std::make_shared<Gateway::FlagHolder>();
    std::shared_ptr<Job> job = logic->GetGateway().GetSharedPassage(*holder, handler);
    // The state is bound inside, the holder outside, so the state goes first when the last
    // handle goes. Releasing the state of a handler that was never completed grants the waiting
    // passage, and the grant writes into the holder: the holder must still be there.
    job = Detail::BindLifeCycle(job, logic);
    return Detail::BindLifeCycle(job, holder);
}

void WaitCompletionHandler::Completed(const Common::Error& result) {
    std::shared_ptr<Logic> logic = std::move(SharedState);
    const Common::Error copy(result);
    DelegatingActionHandler::Completed(copy);
    if (logic)
        logic->Completed(copy);
}

}  // namespace Async

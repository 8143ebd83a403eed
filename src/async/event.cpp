#include "async/event.h"

#include "async/error.h"

#include <algorithm>

namespace Async {

struct Event::State {
    // True when the job was still listed; it is then no longer.
    bool TakeWaiter(Waiting* job) {
        MutexLock guard(Lock);
        auto found = std::find_if(Waiters.begin(), Waiters.end(),
                                  [job](const std::shared_ptr<Waiting>& w) { return w.get() == job; });
        if (found == Waiters.end())
            return false;
        Waiters.erase(found);
        return true;
    }

    ::Mutex Lock;
    bool Signaled = false;
    std::vector<std::shared_ptr<Waiting>> Waiters;
};

class Event::Waiting final : public BaseJob {
public:
    Waiting(std::shared_ptr<State> state, ActionHandler& handler)
        : Owner(std::move(state)), Handler(handler) {}

    void Cancel() override {
        // A job leaves the list exactly once (signal, cancel or the event's destruction), so a
        // completed job is never completed again; the shared state outlives the event.
        if (Owner->TakeWaiter(this))
            Handler.Completed(CanceledError::Get());
    }

private:
    friend class Event;
    const std::shared_ptr<State> Owner;
    ActionHandler& Handler;
};

Event::Event(int signaled) : Shared(std::make_shared<State>()) { Shared->Signaled = signaled != 0; }

Event::~Event() {
    Signal(CanceledError::Make(COMMON_LINE_TAG));
}

void Event::Set() {
    Signal(Common::Success);
}

void Event::Signal(const Common::Error& result) {
    std::vector<std::shared_ptr<Waiting>> current;
    {
        MutexLock guard(Shared->Lock);
        if (result.IsSuccess())
            Shared->Signaled = true;
        current = Shared->Waiters;
    }
    for (const std::shared_ptr<Waiting>& job : current)
        if (Shared->TakeWaiter(job.get()))
            job->Handler.Completed(result);
}

void Event::Reset() {
    MutexLock guard(Shared->Lock);
    Shared->Signaled = false;
}

std::shared_ptr<Job> Event::Wait(ActionHandler& handler) {
    {
        MutexLock guard(Shared->Lock);
        if (!Shared->Signaled) {
            auto job = std::make_shared<Waiting>(Shared, handler);
            Shared->Waiters.push_back(job);
            return job;
        }
    }
    return ReportSuccess(handler);
}

}  // namespace Async

#include "async/event.h"

#include "async/error.h"

#include <algorithm>

namespace Async {

namespace {
}  // namespace

class Event::Waiting final : public BaseJob {
public:
    Waiting(Event& event, ActionHandler& handler) : Owner(&event), Handler(handler) {}

    void Cancel() override {
        // The event forgets its pointer when the job leaves its list, so a job that has been
        // completed (also by the event's destruction) never reaches the event again.
        Event* event = Owner.load(std::memory_order_acquire);
        if (event && event->TakeWaiter(this))
            Handler.Completed(CanceledError::Get());
    }

private:
    friend class Event;
    std::atomic<Event*> Owner;
    ActionHandler& Handler;
};

Event::Event(int signaled) : Signaled(signaled != 0) {}

Event::~Event() {
    Signal(CanceledError::Make(COMMON_LINE_TAG));
}

bool Event::TakeWaiter(Waiting* job) {
    MutexLock guard(Lock);
    auto found = std::find_if(Waiters.begin(), Waiters.end(),
                              [job](const std::shared_ptr<Waiting>& w) { return w.get() == job; });
    if (found == Waiters.end())
        return false;
    job->Owner.store(nullptr, std::memory_order_release);
    Waiters.erase(found);
    return true;
}

void Event::Set() {
    Signal(Common::Success);
}

void Event::Signal(const Common::Error& result) {
    std::vector<std::shared_ptr<Waiting>> current;
    {
        MutexLock guard(Lock);
        if (result.IsSuccess())
            Signaled = true;
        current = Waiters;
    }
    for (const std::shared_ptr<Waiting>& job : current)
        if (TakeWaiter(job.get()))
            job->Handler.Completed(result);
}

void Event::Reset() {
    MutexLock guard(Lock);
    Signaled = false;
}

std::shared_ptr<Job> Event::Wait(ActionHandler& handler) {
    {
        MutexLock guard(Lock);
        if (!Signaled) {
            auto job = std::make_shared<Waiting>(*this, handler);
            Waiters.push_back(job);
            return job;
        }
    }
    return ReportSuccess(handler);
}

}  // namespace Async

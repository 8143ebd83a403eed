/*
 * Runs a loop that sleeps on WakeEvent until the earliest NextCheck in Data, picks the due
 * sessions under Lock and sends their keep-alives after releasing it. Register sets the event so
 * that a new entry can shorten a sleep already begun. The destructor empties Data and sets
 * Stopping in one locked step, then wakes the loop and waits for it to end.
 */
#include "network/session/dead_session_aborter.h"

#include "common/assertion.h"
#include "common/thread.h"
#include "file/system_time.h"

#include <vector>

namespace Network {

namespace {

class SystemClock : public AborterClock {
public:
    int64_t NowMs() override { return GetCurrentTimeMs(); }
    void Wait(Event& wake, uint32_t timeoutMs) override { wake.TimedWait(timeoutMs); }
};

}  // namespace

std::shared_ptr<DeadSessionAborter> CreateDeadSessionAborter(std::unique_ptr<AborterClock> clock) {
    if (!clock)
        clock = std::make_unique<SystemClock>();
    return std::shared_ptr<DeadSessionAborter>(new DeadSessionAborter(std::move(clock)));
}

DeadSessionAborter::DeadSessionAborter(std::unique_ptr<AborterClock> clock)
    : Clock(std::move(clock)) {
    // Started in the body, once the other members are initialised, because Run may use them at
    // once.
    Thread = Common::CreateImpersonatedThread(&DeadSessionAborter::ThreadRoutine, this, 2);
}

DeadSessionAborter::~DeadSessionAborter() {
    {
        std::lock_guard<std::recursive_mutex> held(Lock);
        Data.clear();
        Stopping = true;
    }
    WakeEvent.Set();
    if (Thread)
        Thread->Wait();
    Thread.reset();
}

void DeadSessionAborter::Register(const void* key, std::weak_ptr<Session> session,
                                  uint32_t interval) {
    std::lock_guard<std::recursive_mutex> held(Lock);
    if (Stopping || interval == 0 || key == nullptr)
        return;
    // A key registered again overwrites its entry, and the next check falls one full interval from
    // now.
    Entry& entry = Data[key];
    entry.Interval = interval;
    entry.NextCheck = Clock->NowMs() + interval;
    entry.SessionRef = std::move(session);
    WakeEvent.Set();  // the thread recomputes its wait
}

void DeadSessionAborter::Unregister(const void* key) {
    std::lock_guard<std::recursive_mutex> held(Lock);
    // Returning once Stopping is set also keeps the Reset below from swallowing the destructor's
    // wake-up.
    if (Stopping || key == nullptr)
        return;
    Data.erase(key);
    if (Data.empty())
        WakeEvent.Reset();
}

int DeadSessionAborter::ThreadRoutine(void* argument) {
    static_cast<DeadSessionAborter*>(argument)->Run();
    return 0;
}

void DeadSessionAborter::Run() {
    uint32_t timeout = 0xFFFFFFFFu;
    for (;;) {
        Clock->Wait(WakeEvent, timeout);
        std::vector<std::weak_ptr<Session>> due;
        {
            std::lock_guard<std::recursive_mutex> held(Lock);
            // Reset under Lock and before the scan: a Register that comes later sets the event
            // again, so the next wait returns at once.
            WakeEvent.Reset();
            if (Stopping) {
                const bool empty = Data.empty();
                COMMON_ASSERT(empty && "Data.empty()");
                return;
            }
            const int64_t now = Clock->NowMs();
            timeout = 0xFFFFFFFFu;
            for (auto& [key, entry] : Data) {
                if (entry.NextCheck <= now) {
                    due.push_back(entry.SessionRef);
                    // The next check is the first due time, a whole number of intervals on, that
                    // lies after now: a long pause gives one keep-alive, not one per interval.
                    const int64_t behind = now - entry.NextCheck;
                    // With Interval 1000, NextCheck 5000 and now 7300, behind is 2300 and
                    // NextCheck moves 3 intervals to 8000, leaving a wait of 700.
                    entry.NextCheck += (behind / entry.Interval + 1) * int64_t{entry.Interval};
                }
                timeout = std::min(timeout, static_cast<uint32_t>(entry.NextCheck - now));
            }
        }
        // Done without Lock and outside the loop over Data, because closing a session can call
        // Unregister, which erases its entry.
        for (const std::weak_ptr<Session>& weak : due) {
            std::shared_ptr<Session> session = weak.lock();
            if (session && !session->KeepAlive()) {
                session->Close();
                session->InterruptTransport();
            }
        }
    }
}

}  // namespace Network

#include "common/timeout.h"

#include "common/assertion.h"
#include "common/event.h"
#include "common/mutex.h"
#include "common/thread.h"

#include <algorithm>
#include <ctime>
#include <set>

namespace Common {

namespace Detail {

uint64_t MonotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

std::atomic<MillisecondClock> TimeoutClock{&MonotonicMilliseconds};

}  // namespace Detail

namespace {

constexpr int MonitorPriority = 2;  // the platform's normal level

uint64_t Now() { return Detail::TimeoutClock.load(std::memory_order_acquire)(); }

}  // namespace

// The shared record of one timeout. Lock guards the fields below it and is held while Callback
// runs; lock order: a record's Lock before the monitor data's Lock.
class TimeoutImpl : public std::enable_shared_from_this<TimeoutImpl> {
public:
    TimeoutImpl(TimeoutCallback callback, void* context, bool ownThread)
        : Callback(callback), Context(context), Monitor(TimeoutMonitor::Get()),
          OwnThread(ownThread) {}

    ~TimeoutImpl() { COMMON_ASSERT(!Started); }

    void Start(uint32_t period) {
        MutexLock locked(Lock);
        COMMON_ASSERT(!Started);
        Started = true;
        Deadline = Now() + period;
        Monitor->Add(shared_from_this());
    }

    void Stop() {
        MutexLock locked(Lock);  // waits for a running callback
        if (Started) {
            Started = false;
            // A non-owning pointer: Stop also runs from the deleter, when no owner is left.
            Monitor->Remove(std::shared_ptr<TimeoutImpl>(std::shared_ptr<TimeoutImpl>(), this));
            Completed.Set();
        }
    }

    // Runs the callback (on this thread, or, in own-thread mode when called by the monitor, on a
    // pool thread of its own).
    void Fire(bool callbackThread) {
        MutexLock locked(Lock);
        if (!Started)
            return;  // stopped meanwhile
        if (callbackThread || !OwnThread) {
            FiringThread.store(GetCurrentThreadId(), std::memory_order_relaxed);
            Callback(Context);
            FiringThread.store(0, std::memory_order_relaxed);
            Started = false;
            Completed.Set();
            return;
        }
        auto* reference = new std::shared_ptr<TimeoutImpl>(shared_from_this());
        try {
            CallbackThread = CreateThread(&RunOnOwnThread, reference, MonitorPriority);
        } catch (...) {
            // No thread can be had: run the callback here rather than never.
            delete reference;
            FiringThread.store(GetCurrentThreadId(), std::memory_order_relaxed);
            Callback(Context);
            FiringThread.store(0, std::memory_order_relaxed);
            Started = false;
            Completed.Set();
        }
    }

    void WaitForCallback() {
        if (FiringThread.load(std::memory_order_relaxed) == GetCurrentThreadId())
            return;  // a callback dealing with its own timeout
        Completed.Wait();
        ThreadAccessor* thread;
        {
            MutexLock locked(Lock);
            thread = CallbackThread.get();
        }
        if (thread != nullptr && !pthread_equal(thread->GetHandle(), pthread_self()))
            thread->Wait();
    }

    uint64_t GetDeadline() const { return Deadline; }

private:
    static int RunOnOwnThread(void* argument) {
        auto* reference = static_cast<std::shared_ptr<TimeoutImpl>*>(argument);
        (*reference)->Fire(true);
        delete reference;  // may be the last reference: the record then goes here
        return 0;
    }

    const TimeoutCallback Callback;
    void* const Context;
    const std::shared_ptr<TimeoutMonitor> Monitor;
    std::unique_ptr<ThreadAccessor> CallbackThread;
    Event Completed{true, false};
    Mutex Lock;
    uint64_t Deadline = 0;  // fixed while the record is queued
    std::atomic<uint64_t> FiringThread{0};
    const bool OwnThread;
    bool Started = false;
};

namespace {

struct ByDeadline {
    bool operator()(const std::shared_ptr<TimeoutImpl>& a,
                    const std::shared_ptr<TimeoutImpl>& b) const {
        if (a->GetDeadline() != b->GetDeadline())
            return a->GetDeadline() < b->GetDeadline();
        return std::less<TimeoutImpl*>()(a.get(), b.get());
    }
};

}  // namespace

struct TimeoutMonitor::Data {
    Mutex Lock;  // guards Queue
    Event Wakeup{false, false};
    std::set<std::shared_ptr<TimeoutImpl>, ByDeadline> Queue;
    std::atomic<bool> Stopping{false};
    std::unique_ptr<ThreadAccessor> Thread;  // the monitor thread, set once it is started
};

namespace {

Mutex g_monitorLock;
std::weak_ptr<TimeoutMonitor> g_currentMonitor;

int RunMonitor(void* argument) {
    auto* reference = static_cast<std::shared_ptr<TimeoutMonitor::Data>*>(argument);
    TimeoutMonitor::Data& data = **reference;
    data.Wakeup.Wait();  // the first Add or the shut-down
    while (!data.Stopping.load(std::memory_order_acquire)) {
        uint64_t now = Now();
        for (;;) {
            MutexLock locked(data.Lock);
            if (data.Queue.empty()) {
                locked.Unlock();
                if (!data.Stopping.load(std::memory_order_acquire))
                    data.Wakeup.Wait();
                break;
            }
            std::shared_ptr<TimeoutImpl> earliest = *data.Queue.begin();
            if (earliest->GetDeadline() <= now) {
                // Everything due at this instant fires, in queue order, before the next wait.
                data.Queue.erase(data.Queue.begin());
                locked.Unlock();
                earliest->Fire(false);
                continue;
            }
            // 0xFFFFFFFF would mean no limit.
            uint64_t wait = std::min<uint64_t>(earliest->GetDeadline() - now, 0xFFFFFFFEu);
            locked.Unlock();
            // Holds no reference while it sleeps: a stopped timeout goes away at once.
            earliest.reset();
            if (data.Stopping.load(std::memory_order_acquire))
                break;
            data.Wakeup.TimedWait(static_cast<uint32_t>(wait));
            break;
        }
    }
    delete reference;  // may free the data, and with it this thread's own accessor
    return 0;
}

}  // namespace

TimeoutMonitor::TimeoutMonitor(std::shared_ptr<Data> data) : Shared(std::move(data)) {}

TimeoutMonitor::~TimeoutMonitor() {
    Shared->Stopping.store(true, std::memory_order_release);
    Shared->Wakeup.Set();
    ThreadAccessor* thread = Shared->Thread.get();
    if (thread != nullptr && !pthread_equal(thread->GetHandle(), pthread_self()))
        thread->Wait();
}

std::shared_ptr<TimeoutMonitor> TimeoutMonitor::Get() {
    MutexLock locked(g_monitorLock);
    if (std::shared_ptr<TimeoutMonitor> current = g_currentMonitor.lock())
        return current;
    auto data = std::make_shared<Data>();
    auto monitor = std::make_shared<TimeoutMonitor>(data);
    auto* threadReference = new std::shared_ptr<Data>(data);
    try {
        data->Thread = CreateThread(&RunMonitor, threadReference, MonitorPriority);
    } catch (...) {
        delete threadReference;
        throw;
    }
    g_currentMonitor = monitor;
    return monitor;
}

void TimeoutMonitor::Add(const std::shared_ptr<TimeoutImpl>& record) {
    MutexLock locked(Shared->Lock);
    auto inserted = Shared->Queue.insert(record).first;
    if (inserted == Shared->Queue.begin())
        Shared->Wakeup.Set();  // the monitor re-plans its wait
}

void TimeoutMonitor::Remove(const std::shared_ptr<TimeoutImpl>& record) {
    MutexLock locked(Shared->Lock);
    Shared->Queue.erase(record);
}

Timeout::Timeout(TimeoutCallback callback, void* context, uint32_t period, bool ownThread)
    : Impl(new TimeoutImpl(callback, context, ownThread), [](TimeoutImpl* record) {
          record->Stop();
          record->WaitForCallback();
          delete record;
      }) {
    Impl->Start(period);
}

Timeout::~Timeout() {
    Impl->Stop();
    Impl->WaitForCallback();
}

void Timeout::Stop() { Impl->Stop(); }

void Timeout::WaitForCallback() { Impl->WaitForCallback(); }

}  // namespace Common

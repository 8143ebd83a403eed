#pragma once
// One-shot timers. A Common::Timeout calls callback(context) once its period has passed on the
// monotonic clock, unless it is stopped first; the callback runs on the monitor thread or on a
// pool thread of its own. One monitor thread (Common::TimeoutMonitor) serves every pending
// timeout of the process; it exists while at least one timeout exists. The callback runs with
// the timeout's lock held, so Stop from another thread waits for a running callback, and a
// callback may stop or destroy its own timeout. A handle is owned by one thread at a time.
#include "common/non_copyable.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Common {

using TimeoutCallback = int (*)(void* context);  // the result is not used

class TimeoutImpl;

class Timeout : public NonCopyable {
public:
    // Starts at once. ownThread: the callback runs on a pool thread of its own (otherwise on the
    // monitor thread, delaying every later timeout while it runs).
    Timeout(TimeoutCallback callback, void* context, uint32_t period, bool ownThread);
    // Stop, then WaitForCallback (unless called from the callback itself).
    ~Timeout();

    // Cancels the timeout if it is still pending; waits while its callback runs.
    void Stop();
    // Waits until the timeout has fired or been stopped, and for the callback's own thread.
    void WaitForCallback();

private:
    std::shared_ptr<TimeoutImpl> Impl;
};

class TimeoutMonitor : public NonCopyable {
public:
    struct Data;

    // The current monitor, made with its thread when there is none.
    static std::shared_ptr<TimeoutMonitor> Get();

    explicit TimeoutMonitor(std::shared_ptr<Data> data);
    // Stops the monitor thread and, unless called on it, waits for it to leave.
    ~TimeoutMonitor();

    // Queues the record by deadline (then address); wakes the thread when it is the earliest.
    void Add(const std::shared_ptr<TimeoutImpl>& record);
    void Remove(const std::shared_ptr<TimeoutImpl>& record);

private:
    std::shared_ptr<Data> Shared;
};

namespace Detail {
// The monotonic clock in milliseconds that deadlines are measured on; tests replace it.
using MillisecondClock = uint64_t (*)();
uint64_t MonotonicMilliseconds();
extern std::atomic<MillisecondClock> TimeoutClock;
}  // namespace Detail

}  // namespace Common

#pragma once
// Event is the system's Windows-style event: manual-reset (once set, it releases every waiter
// and stays set until Reset) or auto-reset (each Set releases the oldest free waiter and clears
// itself, or stays set while nobody waits). Every waiting call brings its own wait record, so
// one thread can wait for the first of several events (Common::WaitForAnyEvent). Any thread may
// set, reset and wait; the event must outlive its waiters. The name is global by design.
#include "common/non_copyable.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace Common::Detail {
struct EventWaiter;
// One registration of a waiting call in an event's list; lives in the waiting call's frame.
struct EventLink {
    EventLink* Prev = nullptr;
    EventLink* Next = nullptr;
    EventWaiter* Waiter = nullptr;
};
struct EventAccess;
}  // namespace Common::Detail

class Event {
public:
    Event(bool manualReset, bool initiallySignaled);
    // Reports an assertion when a thread still waits.
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // True when the event was obtained within millisec; 0xFFFFFFFF waits without limit, 0 only
    // tests (and consumes a set auto-reset event).
    bool TimedWait(uint32_t millisec);
    bool Wait() { return TimedWait(0xFFFFFFFFu); }

private:
    friend struct Common::Detail::EventAccess;

    pthread_mutex_t Guard;  // recursive; protects the fields below
    // Waiting calls in arrival order.
    Common::Detail::EventLink* First = nullptr;
    Common::Detail::EventLink* Last = nullptr;
    size_t WaiterCount = 0;
    const bool ManualReset;
    bool Signaled;
};

namespace Common {

// Names one event for Common::WaitForAnyEvent, which deletes the helpers it is given.
class WaitForAnyEventHelper : public NonCopyable {
public:
    virtual ~WaitForAnyEventHelper() = default;
    virtual ::Event* GetEvent() = 0;
};

// A helper for the event (not owned); the caller owns the helper until it passes it on.
WaitForAnyEventHelper* CreateWaitForAnyEventHelper(::Event& event);

// Waits until one of the events is obtained (consuming it when auto-reset) and answers its index
// in the array, or -1 on time-out, for count 0, or for millisec 0 with nothing set. Deletes every
// helper of the array (not for count 0). millisec as for Event::TimedWait.
int WaitForAnyEvent(WaitForAnyEventHelper** helpers, unsigned count, uint32_t millisec);

}  // namespace Common

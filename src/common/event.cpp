#include "common/event.h"

#include "common/assertion.h"

#include <cerrno>
#include <ctime>
#include <memory>

namespace Common::Detail {

// The wait record of one waiting call, on the waiting thread's stack. SignaledBy changes only
// under Guard, from null to the event that released the waiter or to TimedOut, never back; so a
// setter either hands its event to the waiter or finds it gone and moves on.
struct EventWaiter {
    EventWaiter() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&Guard, &attributes);
        pthread_mutexattr_destroy(&attributes);
        // Deadlines are taken on the monotonic clock, so setting the wall clock does not
        // lengthen or cut short a wait.
        pthread_condattr_t conditionAttributes;
        pthread_condattr_init(&conditionAttributes);
        pthread_condattr_setclock(&conditionAttributes, CLOCK_MONOTONIC);
        pthread_cond_init(&Condition, &conditionAttributes);
        pthread_condattr_destroy(&conditionAttributes);
    }
    ~EventWaiter() {
        pthread_cond_destroy(&Condition);
        pthread_mutex_destroy(&Guard);
    }
    EventWaiter(const EventWaiter&) = delete;
    EventWaiter& operator=(const EventWaiter&) = delete;

    pthread_cond_t Condition;
    pthread_mutex_t Guard;
    const Event* SignaledBy = nullptr;
};

namespace {

const Event* const TimedOut = reinterpret_cast<const Event*>(~uintptr_t(0));
constexpr uint32_t Infinite = 0xFFFFFFFFu;

class GuardLock {
public:
    explicit GuardLock(pthread_mutex_t& mutex) : Target(mutex) { pthread_mutex_lock(&Target); }
    ~GuardLock() { pthread_mutex_unlock(&Target); }
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;

private:
    pthread_mutex_t& Target;
};

// Waits until an event hands itself to the waiter or the time is up; answers the event, or null
// on time-out (and then no event can take the waiter any more). millisec is not 0.
const Event* WaitOn(EventWaiter& waiter, uint32_t millisec) {
    GuardLock locked(waiter.Guard);
    if (waiter.SignaledBy != nullptr)
        return waiter.SignaledBy;
    if (millisec == Infinite) {
        while (waiter.SignaledBy == nullptr) {
            int res = pthread_cond_wait(&waiter.Condition, &waiter.Guard);
            COMMON_ASSERT(res == 0 || !"pthread_cond_wait() failed");
        }
        return waiter.SignaledBy;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t micro = (millisec % 1000) * 1000ull + static_cast<uint64_t>(now.tv_nsec) / 1000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + millisec / 1000 + static_cast<time_t>(micro / 1000000);
    deadline.tv_nsec = static_cast<long>((micro % 1000000) * 1000);
    while (waiter.SignaledBy == nullptr) {
        if (pthread_cond_timedwait(&waiter.Condition, &waiter.Guard, &deadline) == ETIMEDOUT)
            break;
    }
    if (waiter.SignaledBy == nullptr) {
        waiter.SignaledBy = TimedOut;
        return nullptr;
    }
    return waiter.SignaledBy;
}

}  // namespace

struct EventAccess {
    static void Append(Event& event, EventLink& link) {
        link.Prev = event.Last;
        link.Next = nullptr;
        if (event.Last != nullptr)
            event.Last->Next = &link;
        else
            event.First = &link;
        event.Last = &link;
        ++event.WaiterCount;
    }
    static void Unlink(Event& event, EventLink& link) {
        (link.Prev != nullptr ? link.Prev->Next : event.First) = link.Next;
        (link.Next != nullptr ? link.Next->Prev : event.Last) = link.Prev;
        link.Prev = link.Next = nullptr;
        --event.WaiterCount;
    }

    static pthread_mutex_t& GuardOf(Event& event) { return event.Guard; }
    static bool IsSignaled(const Event& event) { return event.Signaled; }
    // Takes the set state: an auto-reset event is cleared, a manual-reset one stays set.
    static void Consume(Event& event) { event.Signaled = event.ManualReset; }

    // The registrations of one waiting call: removed from their events when the call ends,
    // also when it ends by an exception or by thread cancellation inside the wait. One or two
    // events need no allocation.
    class Registrations {
    public:
        Registrations(EventWaiter& waiter, size_t capacity) {
            if (capacity > InlineCapacity) {
                HeapLinks.reset(new EventLink[capacity]);
                HeapEvents.reset(new Event*[capacity]);
                Links = HeapLinks.get();
                Events = HeapEvents.get();
            }
            for (size_t i = 0; i < capacity; ++i)
                Links[i].Waiter = &waiter;
        }
        ~Registrations() { RemoveAll(nullptr); }
        Registrations(const Registrations&) = delete;
        Registrations& operator=(const Registrations&) = delete;

        // Appends the next link to the event; the caller holds the event's guard.
        void Add(Event& event) {
            Events[Count] = &event;
            Append(event, Links[Count]);
            ++Count;
        }
        // Removes every registration in order; answers the last index whose event is result
        // (when an event occurs twice, the later index wins), or -1.
        int RemoveAll(const Event* result) {
            int index = -1;
            for (size_t i = 0; i < Count; ++i) {
                Event& event = *Events[i];
                GuardLock locked(event.Guard);
                Unlink(event, Links[i]);
                if (&event == result)
                    index = static_cast<int>(i);
            }
            Count = 0;
            return index;
        }

    private:
        static constexpr size_t InlineCapacity = 2;
        EventLink InlineLinks[InlineCapacity];
        Event* InlineEvents[InlineCapacity] = {};
        std::unique_ptr<EventLink[]> HeapLinks;
        std::unique_ptr<Event*[]> HeapEvents;
        EventLink* Links = InlineLinks;
        Event** Events = InlineEvents;
        size_t Count = 0;
    };
};

}  // namespace Common::Detail

using Common::Detail::EventAccess;
using Common::Detail::EventLink;
using Common::Detail::EventWaiter;
using Common::Detail::GuardLock;

Event::Event(bool manualReset, bool initiallySignaled)
    : ManualReset(manualReset), Signaled(initiallySignaled) {
    // The static initialiser makes the same recursive mutex as pthread_mutex_init with a
    // recursive attribute, without the attribute calls: events are made for every blocking call.
    const pthread_mutex_t recursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    Guard = recursive;
}

Event::~Event() {
    {
        GuardLock locked(Guard);
        if (WaiterCount != 0) {
            Common::ReportAssertion(
                "EVENT_DATA.Waiters->empty() || !\"Destroying Event which is being Wait()'ed for\"",
                __FILE__, __LINE__);
        }
        // The waiting calls' links live in their own frames; forget them.
        First = Last = nullptr;
        WaiterCount = 0;
    }
    pthread_mutex_destroy(&Guard);
}

void Event::Set() {
    GuardLock locked(Guard);
    if (Signaled)
        return;
    Signaled = true;
    for (EventLink* link = First; link != nullptr; link = link->Next) {
        EventWaiter* waiter = link->Waiter;
        if (!COMMON_ASSERT(waiter))
            continue;
        {
            GuardLock waiterLocked(waiter->Guard);
            if (waiter->SignaledBy != nullptr)
                continue;  // timed out, or released by another event
            waiter->SignaledBy = this;
        }
        // Signalled after the waiter's guard is free, so that the woken thread does not block on
        // it at once. The record stays valid: its thread must take this event's guard (held
        // here) to leave the wait.
        pthread_cond_signal(&waiter->Condition);
        if (!ManualReset) {
            Signaled = false;
            return;
        }
    }
}

void Event::Reset() {
    GuardLock locked(Guard);
    Signaled = false;
}

bool Event::TimedWait(uint32_t millisec) {
    // Most waits find the event set already; the wait record is built only for a real wait.
    {
        GuardLock locked(Guard);
        if (Signaled) {
            Signaled = ManualReset;  // an auto-reset event is consumed
            return true;
        }
        if (millisec == 0)
            return false;
    }
    EventWaiter waiter;
    EventAccess::Registrations registrations(waiter, 1);
    {
        GuardLock locked(Guard);
        if (Signaled) {
            Signaled = ManualReset;
            return true;
        }
        registrations.Add(*this);
    }
    bool result = Common::Detail::WaitOn(waiter, millisec) == this;
    COMMON_ASSERT(millisec != ~0U || result);
    registrations.RemoveAll(nullptr);
    return result;
}

namespace Common {

namespace {

class WaitForAnyEventHelperImpl : public WaitForAnyEventHelper {
public:
    explicit WaitForAnyEventHelperImpl(::Event& event) : Target(&event) {}
    ::Event* GetEvent() override { return Target; }

private:
    ::Event* Target;
};

}  // namespace

WaitForAnyEventHelper* CreateWaitForAnyEventHelper(::Event& event) {
    return new WaitForAnyEventHelperImpl(event);
}

int WaitForAnyEvent(WaitForAnyEventHelper** helpers, unsigned count, uint32_t millisec) {
    if (count == 0)
        return -1;
    struct DeleteHelpers {
        WaitForAnyEventHelper** Helpers;
        unsigned Count;
        ~DeleteHelpers() {
            for (unsigned i = 0; i < Count; ++i)
                delete Helpers[i];
        }
    } deleteHelpers{helpers, count};

    EventWaiter waiter;
    EventAccess::Registrations registrations(waiter, count);
    const ::Event* result = nullptr;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
        ::Event& event = *helpers[i]->GetEvent();
        GuardLock locked(EventAccess::GuardOf(event));
        registrations.Add(event);
        if (EventAccess::IsSignaled(event)) {
            GuardLock waiterLocked(waiter.Guard);
            if (waiter.SignaledBy == nullptr) {
                waiter.SignaledBy = &event;
                EventAccess::Consume(event);
            }
            // An event registered earlier may have taken the waiter meanwhile; then this one
            // stays set.
            result = waiter.SignaledBy;
            found = true;
        }
    }
    if (!found && millisec != 0) {
        result = Detail::WaitOn(waiter, millisec);
    } else if (!found) {
        // Nothing was set and there is no waiting. An event set since its registration may
        // already have handed itself over (an auto-reset one is then consumed): report it rather
        // than lose it, and close the waiter against later sets.
        GuardLock waiterLocked(waiter.Guard);
        if (waiter.SignaledBy == nullptr)
            waiter.SignaledBy = Detail::TimedOut;
        else
            result = waiter.SignaledBy;
    }
    return registrations.RemoveAll(result);
}

}  // namespace Common

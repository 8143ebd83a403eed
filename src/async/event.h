#pragma once
// Async::Event is a manual-reset event waited on asynchronously: Wait has the form of an action's
// Perform and completes its handler when the event is signalled instead of blocking a thread.
// Set signals with success and leaves the event signalled until Reset; Signal with a failure
// completes the current waiters with it and leaves the event as it was. Destroying the event
// completes the waiters still listed with 0xF90002. Any thread may wait, signal, reset and
// cancel; handlers are called without the event's lock held. Each waiter is completed once.
#include "async/job.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/non_copyable.h"

#include <atomic>
#include <memory>
#include <vector>

namespace Async {

class Event : public Common::NonCopyable {
public:
    // One pending wait; cancelling it completes its handler with 0xF90002 unless a signal came
    // first.
    class Waiting;

    // Nonzero: the event starts signalled.
    explicit Event(int signaled = 0);
    virtual ~Event();

    void Set();
    // Completes every current waiter with the result; a success also leaves the event signalled.
    void Signal(const Common::Error& result);
    void Reset();
    // Completes the handler at once with success while the event is signalled (answering the
    // empty job); otherwise answers the waiting job.
    std::shared_ptr<Job> Wait(ActionHandler& handler);

private:
    // The lock, the flag and the waiters' list; shared with the waiting jobs, so a job's Cancel
    // never reaches a destroyed event.
    struct State;
    const std::shared_ptr<State> Shared;
};

}  // namespace Async

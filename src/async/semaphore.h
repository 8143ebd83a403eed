#pragma once
// Async::Semaphore limits how many of the actions bound to it run at once, without blocking a
// thread: a performed bound action starts at once while a slot is free and otherwise joins a
// first-in, first-out queue; the thread that frees a slot starts the next queued action, inside
// the thread environment captured when that action was performed. With a count of 1 the bound
// actions run strictly one after another in the order they were performed. A queued action
// that is cancelled completes with 0xF90002 at once and is skipped. Any thread may perform,
// complete and cancel; no lock is held while an action starts or a client is called. Bound
// actions and their jobs keep the semaphore's logic alive, so the Semaphore object itself may go
// first; the logic must not be destroyed while an action still runs (reported).
#include "async/job.h"
#include "async/job_control.h"
#include "async/thread_environment.h"
#include "common/mutex.h"
#include "common/non_copyable.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

namespace Async {

namespace Detail {

class SemaphoreLogic : public std::enable_shared_from_this<SemaphoreLogic>,
                       public Common::NonCopyable {
public:
    class SemaphoreJob;

    // 0 means no limit.
    explicit SemaphoreLogic(uint32_t count);
    ~SemaphoreLogic();

    // Starts the action at once or queues it; answers the semaphore job. Throws
    // std::bad_weak_ptr when the logic is not held by a std::shared_ptr.
    std::shared_ptr<Job> Perform(std::unique_ptr<Action> action, ActionHandler& client);

private:
    friend class SemaphoreJob;

    // Starts the first queued job that can start now; false when none could.
    bool StartNext();
    void ReleaseSlot();

    const uint32_t Count;
    ThreadEnvironmentAccessor& Environments;
    ::Mutex Lock;
    int32_t RunningCount = 0;
    std::deque<std::shared_ptr<SemaphoreJob>> Queue;
};

}  // namespace Detail

class Semaphore : public Common::NonCopyable {
public:
    // 0 means no limit.
    explicit Semaphore(uint32_t count);
    ~Semaphore();

    // Wraps the action into one that waits for a slot of this semaphore before it runs. A bound
    // action is performed at most once.
    std::unique_ptr<Action> BindAction(std::unique_ptr<Action> action);

private:
    std::shared_ptr<Detail::SemaphoreLogic> Logic;
};

}  // namespace Async

#pragma once
// The pool of worker threads behind Common::CreateThread. Every request runs one routine on one
// worker: the most recently parked idle worker is reused, otherwise a new worker with its own
// Common::Thread is made. Busy workers are unlimited and nothing is queued; up to 16 idle
// workers stay parked and any further worker that becomes idle is ended. A worker returns to the
// pool when both its routine and the caller's handle have let go, in either order. All
// operations may be called from any thread.
#include "common/non_copyable.h"
#include "common/thread.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Common {

namespace Detail {
struct PoolImpl;
struct PoolWorker;
}  // namespace Detail

// The caller's hold on a worker running its routine; destroying it gives the hold back.
class PoolThreadHandle : public NonCopyable {
public:
    explicit PoolThreadHandle(Detail::PoolWorker* impl) : Impl(impl) {}
    ~PoolThreadHandle();

    // Waits for the routine to finish.
    void Wait();
    bool TimedWait(uint32_t millisec);
    // The POSIX handle of the worker's thread.
    pthread_t GetHandle() const;
    // The level the routine was started with.
    int GetPriority() const;
    // The routine's result, -1 until it has returned.
    int GetExitCode() const;

private:
    Detail::PoolWorker* Impl;
};

class ThreadPoolImpl : public NonCopyable {
public:
    ThreadPoolImpl();
    // Waits up to ReturnWaitLimitMs (or until the exit deadline, when one is set and earlier) for
    // workers still handed out to come back, then ends every idle worker; workers still handed
    // out after that keep the pool state alive until they are given back.
    virtual ~ThreadPoolImpl();

    static constexpr uint32_t ReturnWaitLimitMs = 2000;

    // Runs routine(argument) on a worker at the priority level. Null when a new worker's thread
    // could not start (the worker is discarded; nothing hangs).
    std::unique_ptr<PoolThreadHandle> Run(ThreadRoutine routine, void* argument, int priority);
    // Ends every idle worker.
    void Clear();
    // Routines handed out and not yet given back (by both the routine and the caller's handle).
    uint32_t CountActiveThreads() const;

    // Bounds the destructor's wait by a point on the monotonic clock (milliseconds of
    // Common::Detail::MonotonicMilliseconds) shared with the rest of process exit. Workers still
    // handed out at that point have been given up on by their owner: the destructor leaves them
    // running without an assertion report, and the pool state they use is never freed.
    void SetExitDeadline(uint64_t deadlineMs);

private:
    std::shared_ptr<Detail::PoolImpl> Pool;
    std::atomic<uint64_t> ExitDeadlineMs{0};  // 0: none
};

// The process-wide pool, made on first use and destroyed among the static destructors; using
// it after that ends the process.
class DefaultThreadPool : public ThreadPoolImpl {
public:
    static DefaultThreadPool& Get();
    ~DefaultThreadPool() override;

private:
    DefaultThreadPool() = default;
};

}  // namespace Common

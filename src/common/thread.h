#pragma once
// Threads. Common::ThreadAccessor is the owning handle through which a caller waits for a
// thread, reads its exit code and adjusts its priority. Common::Thread runs a routine on one
// dedicated POSIX thread; Common::CreateThread runs it on a worker of the process-wide default
// pool instead. Routines start with every signal blocked. Priority levels: 0 lowest, 1 below
// normal, 2 normal (what every caller asks for), 3 highest. An accessor is used by its owner's
// thread; the running routine may use its own Common::Thread (Terminate).
#include "common/non_copyable.h"
#include "common/thread_id.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>

namespace Common {

using ThreadRoutine = int (*)(void* argument);

class ThreadAccessor : public NonCopyable {
public:
    virtual ~ThreadAccessor() = default;
    // Blocks until the routine has finished.
    virtual void Wait() = 0;
    // True when the routine finished within millisec.
    virtual bool TimedWait(uint32_t millisec) = 0;
    // Ends the thread: at once when called from the thread itself, otherwise at the routine's
    // next cancellation point (blocking system calls and waits), then joins it.
    virtual void Terminate() = 0;
    virtual pthread_t GetHandle() const = 0;
    virtual void SetPriority(int level) = 0;
    virtual int GetPriority() const = 0;
    // The routine's result, -1 until it has returned.
    virtual int GetExitCode() const = 0;
};

// One dedicated thread, started by the constructor. The owner calls Wait (or a successful
// TimedWait) before destroying it; otherwise the destructor reports an assertion and detaches
// the thread, which frees the shared state itself when it ends.
class Thread : public ThreadAccessor {
public:
    Thread(ThreadRoutine routine, void* argument);
    ~Thread() override;

    void Wait() override;
    bool TimedWait(uint32_t millisec) override;
    void Terminate() override;
    pthread_t GetHandle() const override;
    void SetPriority(int level) override;
    int GetPriority() const override;
    int GetExitCode() const override;

    struct Data;

private:
    Data* Shared;
};

// Runs routine(argument) on a worker of the default thread pool at the priority level. Raises
// code 7 when no worker can be obtained (its thread cannot start).
std::unique_ptr<ThreadAccessor> CreateThread(ThreadRoutine routine, void* argument, int priority);
// The same: no security token passes to the worker.
std::unique_ptr<ThreadAccessor> CreateImpersonatedThread(ThreadRoutine routine, void* argument,
                                                         int priority);

// Sleeps for millisec, resuming after interruptions by signals until the time is up.
void Sleep(uint32_t millisec);

// Holds a thread's impersonation token; on this platform it is always null.
class ThreadToken : public NonCopyable {
public:
    ThreadToken() = default;
    virtual ~ThreadToken() = default;
};

// Scope guard that would run its scope without the thread's impersonation; nothing to undo on
// this platform, so construction and destruction do nothing.
class ImpersonationRemover : public NonCopyable {
public:
    ImpersonationRemover() = default;
    virtual ~ImpersonationRemover() = default;

private:
    ThreadToken Token;
};

namespace Detail {
// The thread-creation call behind Common::Thread; tests replace it to make creation fail.
using ThreadCreateFunction = int (*)(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*entry)(void*), void* argument);
extern std::atomic<ThreadCreateFunction> ThreadCreateCall;
}  // namespace Detail

}  // namespace Common

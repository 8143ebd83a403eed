#include "common/thread.h"

#include "common/assertion.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sched.h>

namespace Common {

namespace Detail {
std::atomic<ThreadCreateFunction> ThreadCreateCall{&pthread_create};
}  // namespace Detail

// Shared by the Thread object and its running thread; the last of the two to let go frees it.
struct Thread::Data {
    pthread_t Handle = 0;  // 0: not started, or already joined
    pthread_mutex_t Guard = PTHREAD_MUTEX_INITIALIZER;  // Finished, the handle's use
    pthread_cond_t Done;                                // broadcast when Finished is set
    std::atomic<uint64_t> References{2};
    ThreadRoutine Routine = nullptr;
    void* Argument = nullptr;
    std::atomic<int> ExitCode{-1};
    // Changed under Guard; atomic as well because the cancelled thread's unwinding sets it, and
    // race detectors do not follow locks taken during cancellation.
    std::atomic<bool> Finished{false};

    Data() {
        // Timed waits measure on the monotonic clock, immune to wall-clock changes.
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&Done, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    ~Data() {
        pthread_cond_destroy(&Done);
        pthread_mutex_destroy(&Guard);
    }

    void Release() {
        if (References.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
};

namespace {

class GuardLock {
public:
    explicit GuardLock(pthread_mutex_t& mutex) : Target(mutex) { pthread_mutex_lock(&Target); }
    ~GuardLock() { Unlock(); }
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;
    void Unlock() {
        if (Held) {
            Held = false;
            pthread_mutex_unlock(&Target);
        }
    }

private:
    pthread_mutex_t& Target;
    bool Held = true;
};

// Marks the routine finished and drops the thread's reference when the entry is left: by the
// routine's return, by Terminate from inside, or by cancellation (which unwinds the stack).
struct FinishOnExit {
    Thread::Data* Shared;
    ~FinishOnExit() {
        {
            GuardLock locked(Shared->Guard);
            Shared->Finished = true;
            pthread_cond_broadcast(&Shared->Done);
        }
        Shared->Release();
    }
};

void* ThreadEntry(void* argument) {
    auto* shared = static_cast<Thread::Data*>(argument);
    // Deferred cancellation: Terminate from another thread takes effect at the routine's next
    // cancellation point, where the stack unwinds cleanly (no lock is left half-taken).
    {
        GuardLock locked(shared->Guard);
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    }
    FinishOnExit finish{shared};
    int result = shared->Routine(shared->Argument);
    // A cancellation request that comes after the routine returned is not acted on.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    shared->ExitCode.store(result, std::memory_order_release);
    return nullptr;
}

// Absolute deadline on the monotonic clock, millisec from now.
timespec DeadlineAfter(uint32_t millisec) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t micro = (millisec % 1000) * 1000ull + static_cast<uint64_t>(now.tv_nsec) / 1000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + millisec / 1000 + static_cast<time_t>(micro / 1000000);
    deadline.tv_nsec = static_cast<long>((micro % 1000000) * 1000);
    return deadline;
}

}  // namespace

Thread::Thread(ThreadRoutine routine, void* argument) : Shared(new Data) {
    Shared->Routine = routine;
    Shared->Argument = argument;
    // The new thread inherits the creator's signal mask: block everything around the creation
    // so that it starts (and stays) with every signal blocked.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t handle = 0;
    int res = Detail::ThreadCreateCall.load(std::memory_order_acquire)(&handle, nullptr,
                                                                        &ThreadEntry, Shared);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (res != 0) {
        COMMON_ASSERT(!"pthread_create failed");
        Shared->References.fetch_sub(1, std::memory_order_acq_rel);  // the thread's reference
        return;
    }
    GuardLock locked(Shared->Guard);
    Shared->Handle = handle;
}

Thread::~Thread() {
    {
        GuardLock locked(Shared->Guard);
        if (Shared->Handle != 0) {
            COMMON_ASSERT(!Shared->Handle && "Wait() not called for destroying thread.");
            pthread_detach(Shared->Handle);
            Shared->Handle = 0;
        }
    }
    Shared->Release();
}

void Thread::Wait() {
    pthread_t handle;
    {
        GuardLock locked(Shared->Guard);
        handle = Shared->Handle;
    }
    if (handle != 0 && pthread_equal(handle, pthread_self())) {
        ReportAssertion("Data->Handle != pthread_self()", __FILE__, __LINE__);
        return;
    }
    if (handle == 0)
        return;
    pthread_join(handle, nullptr);
    GuardLock locked(Shared->Guard);
    Shared->Handle = 0;
}

bool Thread::TimedWait(uint32_t millisec) {
    GuardLock locked(Shared->Guard);
    if (!Shared->Finished) {
        timespec deadline = DeadlineAfter(millisec);
        int res = 0;
        while (!Shared->Finished) {
            res = pthread_cond_timedwait(&Shared->Done, &Shared->Guard, &deadline);
            if (res != 0 && res != EINTR)
                break;
        }
        if (!Shared->Finished)
            return false;
    }
    locked.Unlock();
    Wait();
    return true;
}

void Thread::Terminate() {
    GuardLock locked(Shared->Guard);
    if (Shared->Finished)
        return;
    if (Shared->Handle != 0 && pthread_equal(Shared->Handle, pthread_self())) {
        // Ends the calling thread; the entry's unwinding marks it finished and drops its
        // reference. The owner's later Wait joins a thread that has already ended.
        locked.Unlock();
        pthread_exit(nullptr);
    }
    pthread_t handle = Shared->Handle;
    if (handle == 0)
        return;  // never started
    locked.Unlock();
    pthread_cancel(handle);
    pthread_join(handle, nullptr);
    GuardLock relocked(Shared->Guard);
    Shared->Handle = 0;
    Shared->Finished = true;
    pthread_cond_broadcast(&Shared->Done);
}

pthread_t Thread::GetHandle() const {
    GuardLock locked(Shared->Guard);
    return Shared->Handle;
}

int Thread::GetExitCode() const { return Shared->ExitCode.load(std::memory_order_acquire); }

void Thread::SetPriority(int level) {
    GuardLock locked(Shared->Guard);
    Data* Data = Shared;  // the reported expression names the shared record
    COMMON_ASSERT(Data->Handle);
    if (Shared->Finished || Shared->Handle == 0)
        return;
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(Shared->Handle, &policy, &param) != 0) {
        COMMON_ASSERT(false);
        return;
    }
    int min = sched_get_priority_min(policy);
    int max = sched_get_priority_max(policy);
    int mid = (min + max) / 2;
    switch (level) {
        case 0: param.sched_priority = min; break;
        case 1: param.sched_priority = mid - 1; break;
        case 2: param.sched_priority = mid; break;
        case 3: param.sched_priority = max; break;
        default: break;
    }
    pthread_setschedparam(Shared->Handle, policy, &param);
}

int Thread::GetPriority() const {
    GuardLock locked(Shared->Guard);
    Data* Data = Shared;  // the reported expression names the shared record
    COMMON_ASSERT(Data->Handle);
    if (Shared->Finished || Shared->Handle == 0)
        return 2;
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(Shared->Handle, &policy, &param) != 0) {
        COMMON_ASSERT(false);
        return 2;
    }
    int min = sched_get_priority_min(policy);
    int max = sched_get_priority_max(policy);
    int mid = (min + max) / 2;
    int p = param.sched_priority;
    if (p <= min)
        return 0;
    if (p < mid)
        return 1;
    if (p >= max)
        return 3;
    return 2;
}

void Sleep(uint32_t millisec) {
    timespec request{static_cast<time_t>(millisec / 1000),
                     static_cast<long>((millisec % 1000) * 1000000L)};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

}  // namespace Common

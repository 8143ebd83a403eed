#pragma once
// Common::CriticalSection is a recursive lock for process-wide state kept in static storage.
// All-zero is its initial state, so static instances work before any constructor has run; an
// uncontended Enter/Leave pair costs one atomic increment and one decrement, and a semaphore is
// created only on first contention. The exit-time destructor frees the semaphore but leaves the
// lock usable for threads that still run during exit. Enter and Leave pair on one thread.
#include <atomic>
#include <cstdint>
#include <semaphore.h>

namespace Common {

class CriticalSection {
public:
    constexpr CriticalSection() noexcept = default;
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter();
    void Leave();

private:
    sem_t* GetSemaphore(bool mayWait);
    void ReleaseSemaphoreIfIdle();

    // Outstanding Enter calls of all threads: the owner's recursive entries plus one for each
    // thread that announced itself and waits (or is about to).
    std::atomic<int64_t> LockCount{0};
    // The owner's entry depth; written only by the owner.
    int64_t RecursionCount = 0;
    // The owner's thread id, 0 when free. Other threads read it only to recognise themselves.
    std::atomic<uint64_t> OwningThread{0};
    // Null until first contention; all-ones while the owner releases it.
    std::atomic<sem_t*> LockSemaphore{nullptr};
    // Set by the exit-time destructor: every acquisition without waiters frees the semaphore.
    bool ReleaseWhenIdle = false;
};

// Holds a critical section for a scope (Enter on construction, Leave on destruction).
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& section) : Held(section) { Held.Enter(); }
    ~CriticalSectionLock() { Held.Leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection& Held;
};

}  // namespace Common

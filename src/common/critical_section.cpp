#include "common/critical_section.h"

#include "common/semaphore.h"
#include "common/thread_id.h"

#include <thread>

namespace Common {

namespace {

sem_t* const Releasing = reinterpret_cast<sem_t*>(~uintptr_t(0));

sem_t* NewSemaphore() {
    sem_t* semaphore = new sem_t;
    // A creation failure is not reported: waits on the semaphore then fail and are repeated,
    // which degrades to spinning rather than losing the lock.
    Detail::SemaphoreSystemCalls.Init(semaphore, 0, 0);
    return semaphore;
}

void DeleteSemaphore(sem_t* semaphore) {
    Detail::SemaphoreSystemCalls.Destroy(semaphore);
    delete semaphore;
}

}  // namespace

CriticalSection::~CriticalSection() {
    // Runs at exit for static instances while other threads may still use the lock: free the
    // semaphore now if nobody waits, and let every later idle acquisition free a new one.
    Enter();
    ReleaseWhenIdle = true;
    ReleaseSemaphoreIfIdle();
    Leave();
}

void CriticalSection::Enter() {
    uint64_t id = GetCurrentThreadId();
    int64_t previous = LockCount.fetch_add(1, std::memory_order_seq_cst);
    if (previous == 0) {
        RecursionCount = 1;
        OwningThread.store(id, std::memory_order_seq_cst);
    } else if (OwningThread.load(std::memory_order_relaxed) == id) {
        ++RecursionCount;  // LockCount keeps the extra unit
    } else {
        // Counted in above: the releasing owner posts exactly once for us, and ownership passes
        // to the woken thread without a further test (no barging).
        sem_t* semaphore = GetSemaphore(true);
        while (Detail::SemaphoreSystemCalls.Wait(semaphore) != 0) {
        }
        RecursionCount = 1;
        OwningThread.store(id, std::memory_order_seq_cst);
    }
    if (ReleaseWhenIdle)
        ReleaseSemaphoreIfIdle();
}

void CriticalSection::Leave() {
    if (--RecursionCount > 0) {
        LockCount.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    // Sequentially consistent store and decrement: full barriers around the hand-over.
    OwningThread.store(0, std::memory_order_seq_cst);
    if (LockCount.fetch_sub(1, std::memory_order_seq_cst) - 1 > 0)
        Detail::SemaphoreSystemCalls.Post(GetSemaphore(false));
}

sem_t* CriticalSection::GetSemaphore(bool mayWait) {
    sem_t* current = LockSemaphore.load(std::memory_order_acquire);
    // The all-ones mark lasts only while the owner runs one idle release.
    while (current == Releasing && mayWait) {
        std::this_thread::yield();
        current = LockSemaphore.load(std::memory_order_acquire);
    }
    if (current != nullptr)
        return current;
    sem_t* created = NewSemaphore();
    sem_t* expected = nullptr;
    if (LockSemaphore.compare_exchange_strong(expected, created, std::memory_order_acq_rel))
        return created;
    DeleteSemaphore(created);
    while (expected == Releasing && mayWait) {
        std::this_thread::yield();
        expected = LockSemaphore.load(std::memory_order_acquire);
    }
    // After the release finished the slot may be empty again: start over.
    if (expected == nullptr)
        return GetSemaphore(mayWait);
    return expected;
}

void CriticalSection::ReleaseSemaphoreIfIdle() {
    sem_t* old = LockSemaphore.exchange(Releasing, std::memory_order_acq_rel);
    if (RecursionCount < LockCount.load(std::memory_order_seq_cst)) {
        // Some thread announced itself and may be about to wait on this semaphore.
        LockSemaphore.store(old, std::memory_order_seq_cst);
        return;
    }
    LockSemaphore.store(nullptr, std::memory_order_seq_cst);
    if (old != nullptr)
        DeleteSemaphore(old);
}

}  // namespace Common

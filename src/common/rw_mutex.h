#pragma once
// Common::RWMutex is a reader/writer lock with a recursive writer. Readers are admitted whenever
// no other thread writes, even while writers wait (readers have preference); the writer may also
// take shared locks, and the only reader may upgrade to the write lock. Every release that can
// admit others wakes all waiting threads, which re-test their condition. Failures of the wait
// semaphore propagate as its Common::Error values (codes 20 to 22).
#include "common/mutex.h"
#include "common/semaphore.h"

#include <atomic>
#include <cstdint>

namespace Common {

class RWMutex {
public:
    RWMutex();
    // Reports an assertion when a writer or a waiting thread remains, then frees everything.
    ~RWMutex();
    RWMutex(const RWMutex&) = delete;
    RWMutex& operator=(const RWMutex&) = delete;

    void LockShared();
    void UnlockShared();
    void LockExclusive();
    void UnlockExclusive();

private:
    struct Node {
        Node* Next;
        uint64_t ThreadId;
    };

    // Everything below is guarded by Lock, except the ownership assertions (which read WrOwnerId
    // without it) and UnlockExclusive's decrement of RecursionCount (owner only).
    int64_t RecursionCount = 0;           // depth of the write lock held by WrOwnerId
    int64_t ReaderCount = 0;              // shared locks held, all threads, with repetitions
    int64_t WaitCount = 0;                // threads blocked (or about to block) on WaitSemaphore
    std::atomic<uint64_t> WrOwnerId{0};   // write owner, 0 when none
    Node* Readers = nullptr;              // one node per shared lock held, newest first
    Node* FreeNodes = nullptr;            // recycled nodes
    Semaphore WaitSemaphore;
    Mutex Lock;
};

}  // namespace Common

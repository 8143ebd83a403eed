/*
 * Tracks shared holders as a list of nodes carrying thread ids, and the writer as an owner id with
 * a depth. A thread that cannot enter counts itself in WaitCount under Lock, drops Lock, sleeps on
 * the semaphore and tests again from the start. Releases turn the whole WaitCount into semaphore
 * permits, so the woken threads compete anew and the losers count themselves again.
 */
#include "common/rw_mutex.h"

#include "common/assertion.h"

namespace Common {

namespace {

// Holds a Mutex for a scope, so that an error raised while it is held releases it first.
class Locked {
public:
    explicit Locked(Mutex& lock) : Lock(lock) { Lock.Lock(); }
    ~Locked() {
        if (Held)
            Lock.Unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    // Clearing Held keeps the destructor from unlocking a second time.
    void Release() {
        Held = false;
        Lock.Unlock();
    }

private:
    Mutex& Lock;
    bool Held = true;
};

}  // namespace

RWMutex::RWMutex() : WaitSemaphore(0) {}

RWMutex::~RWMutex() {
    if (!(WrOwnerId.load(std::memory_order_relaxed) == 0 && RecursionCount == 0 && WaitCount == 0))
        ReportAssertion("WrOwnerId == 0 && RecursionCount == 0 && WaitCount == 0", __FILE__,
                        __LINE__);
    for (Node* list : {FreeNodes, Readers}) {
        while (list != nullptr) {
            Node* next = list->Next;
            delete list;
            list = next;
        }
    }
}

void RWMutex::LockShared() {
    uint64_t id = GetCurrentThreadId();
    COMMON_ASSERT(id != 0);
    for (;;) {
        Locked locked(Lock);
        uint64_t owner = WrOwnerId.load(std::memory_order_relaxed);
        if (owner != 0 && owner != id) {
            // Counting before Lock is dropped prevents a lost wake-up: a release that comes before
            // Wait has already left a permit for this thread.
            ++WaitCount;
            locked.Release();
            WaitSemaphore.Wait();
            continue;
        }
        Node* node = FreeNodes;
        if (node != nullptr)
            FreeNodes = node->Next;
        else
            node = new Node;
        // Reached only once a node exists, so a failed allocation leaves the count and the list
        // unchanged.
        ++ReaderCount;
        node->ThreadId = id;
        node->Next = Readers;
        Readers = node;
        return;
    }
}

void RWMutex::LockExclusive() {
    uint64_t id = GetCurrentThreadId();
    COMMON_ASSERT(id != 0);
    for (;;) {
        Locked locked(Lock);
        uint64_t owner = WrOwnerId.load(std::memory_order_relaxed);
        if (owner == id) {
            ++RecursionCount;
            return;
        }
        if (owner == 0) {
            // Stays true for an empty list, and when a thread with two shared locks finds both
            // nodes its own.
            bool onlyCaller = true;
            for (Node* node = Readers; node != nullptr && onlyCaller; node = node->Next)
                onlyCaller = node->ThreadId == id;
            if (onlyCaller) {
                // Free, or an upgrade by the only reader: its reader nodes stay in Readers.
                WrOwnerId.store(id, std::memory_order_relaxed);
                RecursionCount = 1;
                return;
            }
            // Nodes of other threads can outlast the count, because UnlockShared lowers it even
            // when the caller has no node. They are recycled here; Readers cannot be null, since
            // onlyCaller was false.
            if (ReaderCount == 0) {
                WrOwnerId.store(id, std::memory_order_relaxed);
                RecursionCount = 1;
                Node* last = Readers;
                while (last->Next != nullptr)
                    last = last->Next;
                last->Next = FreeNodes;
                FreeNodes = Readers;
                Readers = nullptr;
                return;
            }
        }
        ++WaitCount;
        locked.Release();
        WaitSemaphore.Wait();
    }
}

void RWMutex::UnlockShared() {
    uint64_t id = GetCurrentThreadId();
    COMMON_ASSERT(id != 0);
    if (const uint64_t owner = WrOwnerId.load(std::memory_order_relaxed); owner != 0 && owner != id)
        ReportAssertion("WrOwnerId == 0 || WrOwnerId == id", __FILE__, __LINE__);
    Locked locked(Lock);
    for (Node** link = &Readers; *link != nullptr; link = &(*link)->Next) {
        if ((*link)->ThreadId == id) {
            Node* node = *link;
            *link = node->Next;
            node->Next = FreeNodes;
            FreeNodes = node;
            break;
        }
    }
    // Wakes waiters even while readers remain, as the last one may be waiting to upgrade. They
    // cannot test the state before Lock is released, after the decrement below.
    if (WaitCount > 0) {
        int64_t waiting = WaitCount;
        WaitCount = 0;
        WaitSemaphore.Signal(static_cast<unsigned>(waiting));
    }
    --ReaderCount;
}

void RWMutex::UnlockExclusive() {
    if (const uint64_t owner = WrOwnerId.load(std::memory_order_relaxed);
        owner != 0 && owner != GetCurrentThreadId())
        ReportAssertion("WrOwnerId == 0 || WrOwnerId == Common::GetCurrentThreadId()", __FILE__,
                        __LINE__);
    // With a depth of 3, the first two calls leave 2 and 1 and return; the third reaches 0 and
    // frees the lock.
    if (--RecursionCount > 0)
        return;
    Locked locked(Lock);
    WrOwnerId.store(0, std::memory_order_relaxed);
    if (WaitCount > 0) {
        int64_t waiting = WaitCount;
        WaitCount = 0;
        WaitSemaphore.Signal(static_cast<unsigned>(waiting));
    }
}

}  // namespace Common

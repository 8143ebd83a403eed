// Locks under contention: recursive critical sections, their lazily made semaphore, the
// reader/writer lock's admission rules, and errors raised while threads wait.
#include "common/concurrency_helpers.h"
#include "common/critical_section.h"
#include "common/mutex.h"
#include "common/rw_mutex.h"
#include "common/semaphore.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <new>
#include <thread>
#include <vector>

namespace {

using TestSupport::WaitUntil;

std::atomic<int> g_created{0};
std::atomic<int> g_destroyed{0};

// Counts the semaphores that exist, through the system-call seam.
class CountedSemaphores : public ::testing::Test {
protected:
    void SetUp() override {
        Saved = Common::Detail::SemaphoreSystemCalls;
        g_created = 0;
        g_destroyed = 0;
        Common::Detail::SemaphoreSystemCalls.Init = [](sem_t* s, int shared, unsigned value) {
            ++g_created;
            return sem_init(s, shared, value);
        };
        Common::Detail::SemaphoreSystemCalls.Destroy = [](sem_t* s) {
            ++g_destroyed;
            return sem_destroy(s);
        };
    }
    void TearDown() override { Common::Detail::SemaphoreSystemCalls = Saved; }
    static int Live() { return g_created - g_destroyed; }
    Common::Detail::SemaphoreCalls Saved{};
};

TEST(MutexMtTest, OtherThreadsTryLockFailsAtOnce) {
    Mutex mutex;
    mutex.Lock();
    mutex.Lock();
    bool taken = true;
    std::thread([&] { taken = mutex.TryLock(); }).join();
    EXPECT_FALSE(taken);
    mutex.Unlock();
    mutex.Unlock();
    std::thread([&] {
        taken = mutex.TryLock();
        if (taken)
            mutex.Unlock();
    }).join();
    EXPECT_TRUE(taken);
}

// Runs body on another thread; Done() tells whether it has finished. Joined when destroyed.
class Background {
public:
    explicit Background(std::function<void()> body)
        : Thread([this, body = std::move(body)] {
              body();
              Finished = true;
          }) {}
    ~Background() { Thread.join(); }
    bool Done() const { return Finished; }
    // True when the body has not finished after a short while (it is blocked).
    bool StaysBlocked() const {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !Finished;
    }
    bool Finishes() const { return WaitUntil([this] { return Finished.load(); }); }

private:
    std::atomic<bool> Finished{false};
    std::thread Thread;
};

TEST(SemaphoreMtTest, CountsSignalsBeforeWaits) {
    Common::Semaphore semaphore(1);
    semaphore.Signal(2);
    semaphore.Signal(0);
    for (int i = 0; i < 3; ++i)
        semaphore.Wait();
    // The count is back at 0: another thread's wait blocks until exactly one more signal.
    Background waiter([&] { semaphore.Wait(); });
    EXPECT_TRUE(waiter.StaysBlocked());
    semaphore.Signal();
    EXPECT_TRUE(waiter.Finishes());
}

TEST(CriticalSectionMtTest, StaticSectionNestsOnItsOwner) {
    static Common::CriticalSection section;  // all-zero static storage, no constructor
    section.Enter();
    section.Enter();
    Background other([&] {
        section.Enter();
        section.Leave();
    });
    section.Leave();
    EXPECT_TRUE(other.StaysBlocked()) << "after one of two leaves";
    section.Leave();
    EXPECT_TRUE(other.Finishes());
}

TEST(RWMutexMtTest, NestedWriterWithSharedLocksExcludesReadersUntilItsLastRelease) {
    Common::RWMutex lock;
    lock.LockExclusive();
    lock.LockExclusive();
    lock.LockShared();  // the writer's own shared lock does not block
    lock.UnlockShared();
    Background reader([&] {
        lock.LockShared();
        lock.UnlockShared();
    });
    lock.UnlockExclusive();
    EXPECT_TRUE(reader.StaysBlocked()) << "after one of two write releases";
    lock.UnlockExclusive();
    EXPECT_TRUE(reader.Finishes());
}

TEST(CriticalSectionMtTest, RecursiveOwnerMustLeaveAsOftenAsItEntered) {
    Common::CriticalSection section;
    std::atomic<int> waiterEntries{0};
    section.Enter();
    section.Enter();
    section.Enter();
    std::thread waiter([&] {
        section.Enter();
        ++waiterEntries;
        section.Leave();
    });
    for (int leaves = 0; leaves < 2; ++leaves) {
        section.Leave();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(waiterEntries, 0) << "after " << leaves + 1 << " of 3 leaves";
    }
    section.Leave();
    waiter.join();
    EXPECT_EQ(waiterEntries, 1);
}

TEST_F(CountedSemaphores, CriticalSectionMakesOneSemaphoreAndExcludesOthers) {
    Common::CriticalSection section;
    section.Enter();
    section.Leave();
    EXPECT_EQ(g_created, 0) << "an uncontended section needs no semaphore";

    constexpr int Threads = 6;
    constexpr int Rounds = 2000;
    long counter = 0;  // guarded by the section; ThreadSanitizer checks the hand-offs
    std::vector<std::thread> threads;
    section.Enter();  // every thread starts by contending
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i) {
                section.Enter();
                section.Enter();
                ++counter;
                section.Leave();
                section.Leave();
            }
        });
    }
    // Released only once some thread contended and made the semaphore (the others keep
    // arriving meanwhile).
    EXPECT_TRUE(WaitUntil([] { return g_created >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    section.Leave();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, Threads * Rounds);
    // Threads racing to create it may each make one, but exactly one is installed and kept.
    EXPECT_EQ(Live(), 1);
    EXPECT_LE(g_created, Threads);
}

TEST_F(CountedSemaphores, CriticalSectionStaysUsableAfterItsExitTimeDestructor) {
    alignas(Common::CriticalSection) unsigned char storage[sizeof(Common::CriticalSection)];
    auto* section = new (storage) Common::CriticalSection;
    auto contend = [section] {
        section->Enter();
        std::thread other([section] {
            section->Enter();
            section->Leave();
        });
        // The other thread makes the semaphore when it finds the section taken.
        EXPECT_TRUE(WaitUntil([] { return Live() == 1; }));
        section->Leave();
        other.join();
    };
    contend();
    EXPECT_EQ(Live(), 1);
    // Static instances are destroyed at exit while other threads may still use them.
    section->~CriticalSection();
    EXPECT_EQ(Live(), 0);
    contend();
    // Contention made a new one; the next acquisition without waiters frees it again.
    section->Enter();
    section->Leave();
    EXPECT_EQ(Live(), 0);
    // A second was made after the destructor freed the first (the releasing owner may race the
    // waiter to make it; the loser frees its own at once).
    EXPECT_GE(g_created, 2);
}

TEST(RWMutexMtTest, OnlyReaderUpgradesAtOnceAndThenExcludesReaders) {
    Common::RWMutex lock;
    lock.LockShared();
    lock.LockExclusive();  // must not block
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        lock.LockShared();
        readerIn = true;
        lock.UnlockShared();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(readerIn);
    lock.UnlockExclusive();
    lock.UnlockShared();
    reader.join();
    EXPECT_TRUE(readerIn);
}

TEST(RWMutexMtTest, ReadersAreAdmittedWhileAWriterWaits) {
    Common::RWMutex lock;
    lock.LockShared();
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        lock.LockExclusive();
        writerIn = true;
        lock.UnlockExclusive();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writerIn);
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        lock.LockShared();
        readerIn = true;
        lock.UnlockShared();
    });
    reader.join();  // readers have preference: it never waits for the writer
    EXPECT_TRUE(readerIn);
    EXPECT_FALSE(writerIn);
    lock.UnlockShared();
    writer.join();
    EXPECT_TRUE(writerIn);
}

TEST(RWMutexMtTest, ReleasingAnotherThreadsSharedLockWhileOneWritesIsReported) {
    Common::RWMutex lock;
    lock.LockExclusive();
    lock.LockShared();
    lock.UnlockShared();  // the writer's own shared lock: nothing to report
    EXPECT_EQ(TestSupport::AssertionLog(), "");
    TestSupport::ExpectAssertions();
    std::thread([&] { lock.UnlockShared(); }).join();
    EXPECT_NE(TestSupport::AssertionLog().find("WrOwnerId == 0 || WrOwnerId == id"),
              std::string::npos);
    lock.UnlockExclusive();
}

TEST(RWMutexMtTest, ExclusionHoldsUnderMixedLoad) {
    Common::RWMutex lock;
    long value = 0;  // written under the write lock, read under shared locks
    std::atomic<int> writersInside{0};
    std::atomic<bool> violated{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                if ((i + t) % 3 == 0) {
                    lock.LockExclusive();
                    lock.LockExclusive();
                    if (++writersInside != 1)
                        violated = true;
                    ++value;
                    --writersInside;
                    lock.UnlockExclusive();
                    lock.UnlockExclusive();
                } else {
                    lock.LockShared();
                    if (writersInside != 0)
                        violated = true;
                    volatile long seen = value;
                    (void)seen;
                    lock.UnlockShared();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(violated);
    lock.LockExclusive();
    EXPECT_GT(value, 0);
    lock.UnlockExclusive();
}

TEST(RWMutexMtTest, AFailingWaitRaisesItsErrorWithTheGuardReleased) {
    Common::Detail::SemaphoreCalls saved = Common::Detail::SemaphoreSystemCalls;
    Common::Detail::SemaphoreSystemCalls.Wait = [](sem_t*) {
        errno = EINVAL;
        return -1;
    };
    Common::RWMutex lock;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread writer([&] {
        lock.LockExclusive();
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.UnlockExclusive();  // needs the guard: hangs if the failed wait kept it
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
    uint32_t code = 0;
    try {
        lock.LockShared();
    } catch (const Common::Error& error) {
        code = error.GetCode();
        EXPECT_EQ(error.GetSubError().GetCode(), 0xFFF1u);
    }
    EXPECT_EQ(code, 22u);
    release = true;
    writer.join();
    Common::Detail::SemaphoreSystemCalls = saved;
    lock.LockShared();
    lock.UnlockShared();
}

}  // namespace

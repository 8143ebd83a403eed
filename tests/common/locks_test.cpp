// Single-thread behaviour of the locks: assertion reports and the errors of the semaphore.
#include "common/critical_section.h"
#include "common/mutex.h"
#include "common/rw_mutex.h"
#include "common/semaphore.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>

namespace {

// Replaces the semaphore system calls for one test and puts them back afterwards.
class SemaphoreFaults : public ::testing::Test {
protected:
    void SetUp() override { Saved = Common::Detail::SemaphoreSystemCalls; }
    void TearDown() override { Common::Detail::SemaphoreSystemCalls = Saved; }
    Common::Detail::SemaphoreCalls Saved{};
};

void ExpectPosixError(const Common::Error& error, uint32_t code, int err) {
    EXPECT_EQ(error.GetCode(), code);
    EXPECT_EQ(error.GetMessage(), u"");
    Common::Error cause = error.GetSubError();
    ASSERT_EQ(cause.GetCode(), 0xFFF1u);
    EXPECT_EQ(cause.GetInfo()->Ops->GetNumberParameter(cause.GetInfo(), "code"),
              static_cast<uint64_t>(err));
}

template <typename Body>
Common::Error Caught(Body body) {
    try {
        body();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

TEST(MutexTest, OwnerNestsAndUnlocksAsOften) {
    Mutex mutex;
    mutex.Lock();
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
    mutex.Unlock();
    // Free again: a fresh TryLock takes it.
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
}

TEST(MutexTest, UnlockWithoutOwningReportsAndReturns) {
    TestSupport::ExpectAssertions();
    static Mutex mutex;  // constant-initialised, like every static instance
    mutex.Unlock();
    EXPECT_NE(TestSupport::AssertionLog().find("Probably unlock from non-owner thread!"),
              std::string::npos);
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
}

// Threads that still run while the process exits may use a static instance after its destructor
// has run; it must still exclude and release without reports. Heap instances are destroyed.
TEST(MutexTest, StaticInstanceStillLocksAfterItsDestructor) {
    alignas(Mutex) static unsigned char storage[sizeof(Mutex)];
    auto* mutex = new (storage) Mutex;
    mutex->Lock();
    mutex->Unlock();
    mutex->~Mutex();
    mutex->Lock();
    EXPECT_TRUE(mutex->TryLock());
    mutex->Unlock();
    mutex->Unlock();
    EXPECT_TRUE(mutex->TryLock());
    mutex->Unlock();
    EXPECT_EQ(TestSupport::AssertionLog(), "");

    auto* onHeap = new Mutex;
    onHeap->Lock();
    onHeap->Unlock();
    delete onHeap;
}

TEST_F(SemaphoreFaults, EachFailureCarriesItsCodeAndThePosixCause) {
    Common::Detail::SemaphoreSystemCalls.Init = [](sem_t*, int, unsigned) {
        errno = ENOSPC;
        return -1;
    };
    ExpectPosixError(Caught([] { Common::Semaphore semaphore(0); }), 20, ENOSPC);
    // A reader/writer lock cannot be made without its semaphore either.
    ExpectPosixError(Caught([] { Common::RWMutex lock; }), 20, ENOSPC);
    Common::Detail::SemaphoreSystemCalls.Init = Saved.Init;

    Common::Semaphore semaphore(0);
    Common::Detail::SemaphoreSystemCalls.Post = [](sem_t*) {
        errno = EOVERFLOW;
        return -1;
    };
    ExpectPosixError(Caught([&] { semaphore.Signal(3); }), 21, EOVERFLOW);
    Common::Detail::SemaphoreSystemCalls.Post = Saved.Post;

    Common::Detail::SemaphoreSystemCalls.Wait = [](sem_t*) {
        errno = EINVAL;
        return -1;
    };
    ExpectPosixError(Caught([&] { semaphore.Wait(); }), 22, EINVAL);
}

TEST_F(SemaphoreFaults, WaitResumesAfterInterruption) {
    static int calls;
    calls = 0;
    Common::Detail::SemaphoreSystemCalls.Wait = [](sem_t* handle) {
        if (++calls < 3) {
            errno = EINTR;
            return -1;
        }
        return sem_wait(handle);
    };
    Common::Semaphore semaphore(1);
    semaphore.Wait();
    EXPECT_EQ(calls, 3);
}

TEST(RWMutexTest, DestroyingAHeldLockReportsAndFreesAll) {
    TestSupport::ExpectAssertions();
    {
        Common::RWMutex lock;
        lock.LockShared();
        lock.LockExclusive();
        lock.LockExclusive();
    }
    EXPECT_NE(TestSupport::AssertionLog().find(
                  "WrOwnerId == 0 && RecursionCount == 0 && WaitCount == 0"),
              std::string::npos);
}

}  // namespace

// The thread pool: parking up to 16 idle workers, reuse, and the caller's hold on a worker.
#include "common/concurrency_helpers.h"
#include "common/event.h"
#include "common/thread_pool.h"
#include "common/timeout.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using TestSupport::WaitUntil;

int CountTasks() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

struct Gate {
    Event Open{true, false};
    std::atomic<int> Arrived{0};
};

int WaitAtGate(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    ++gate->Arrived;
    gate->Open.Wait();
    return 3;
}

TEST(ThreadPoolMtTest, SeventeenConcurrentRoutinesLeaveSixteenParkedWorkers) {
    // Counted relative to the moment all workers run: sanitizers may add threads of their own
    // when the first thread starts.
    int busy = 0;
    {
        Common::ThreadPoolImpl pool;
        Gate gate;
        std::vector<std::unique_ptr<Common::PoolThreadHandle>> handles;
        for (int i = 0; i < 17; ++i)
            handles.push_back(pool.Run(&WaitAtGate, &gate, 2));
        ASSERT_TRUE(WaitUntil([&] { return gate.Arrived == 17; }));
        busy = CountTasks();
        gate.Open.Set();
        for (auto& handle : handles) {
            handle->Wait();
            EXPECT_EQ(handle->GetExitCode(), 3);
        }
        handles.clear();  // the seventeenth worker to park pushes one out, which ends
        EXPECT_TRUE(WaitUntil([&] { return CountTasks() == busy - 1; }))
            << busy - CountTasks() << " workers ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(CountTasks(), busy - 1) << "16 workers stay parked";
    }
    // The pool's destruction ends the parked workers.
    EXPECT_TRUE(WaitUntil([&] { return CountTasks() == busy - 17; }));
}

int ReportThread(void* argument) {
    *static_cast<pthread_t*>(argument) = pthread_self();
    return 0;
}

TEST(ThreadPoolMtTest, AParkedWorkerIsReusedLastInFirstOut) {
    Common::ThreadPoolImpl pool;
    pthread_t first{}, second{}, third{};
    auto a = pool.Run(&ReportThread, &first, 2);
    auto b = pool.Run(&ReportThread, &second, 2);
    a->Wait();
    b->Wait();
    EXPECT_FALSE(pthread_equal(first, second));
    a.reset();
    b.reset();  // parked last: reused first
    auto c = pool.Run(&ReportThread, &third, 2);
    c->Wait();
    EXPECT_TRUE(pthread_equal(third, second));
    EXPECT_TRUE(pthread_equal(c->GetHandle(), second));
}

struct GateWithThread : Gate {
    pthread_t Thread{};
    std::atomic<bool> Returning{false};
};

int ReportThreadAtGate(void* argument) {
    auto* gate = static_cast<GateWithThread*>(argument);
    gate->Thread = pthread_self();
    WaitAtGate(gate);
    gate->Returning = true;
    return 3;
}

TEST(ThreadPoolMtTest, HandleReleasedBeforeTheRoutineEndsReturnsTheWorkerAfterwards) {
    Common::ThreadPoolImpl pool;
    GateWithThread gate;
    auto handle = pool.Run(&ReportThreadAtGate, &gate, 2);
    ASSERT_TRUE(WaitUntil([&] { return gate.Arrived == 1; }));
    handle.reset();  // the routine keeps running
    gate.Open.Set();
    ASSERT_TRUE(WaitUntil([&] { return pool.CountActiveThreads() == 0; }));
    // The routine's end parked the worker: the next routine runs on the same thread.
    pthread_t reused{};
    pool.Run(&ReportThread, &reused, 2)->Wait();
    EXPECT_TRUE(pthread_equal(reused, gate.Thread));
}

// The owner commonly learns a routine's result before the routine returns; tearing the pool down
// at that moment waits for the worker to come back instead of reporting it as still active.
TEST(ThreadPoolMtTest, DestructionRightAfterTheResultWaitsForTheWorkerToReturn) {
    struct Late {
        Event Reported{true, false};
        std::atomic<bool> Returned{false};
    } late;
    {
        Common::ThreadPoolImpl pool;
        pool.Run(
            [](void* raw) -> int {
                auto* state = static_cast<Late*>(raw);
                state->Reported.Set();
                // Short against the pool's wait for returning workers, even on a loaded machine.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                state->Returned = true;
                return 0;
            },
            &late, 2);  // the handle is let go at once
        late.Reported.Wait();
    }
    EXPECT_TRUE(late.Returned.load());
}

// At process exit the owner may give up on a worker; the pool then neither waits past the shared
// deadline nor reports the worker, and the worker still finds the pool state when it returns.
TEST(ThreadPoolMtTest, AWorkerStillOutAtTheExitDeadlineIsLeftRunningUnreported) {
    static Gate gate;  // outlives the worker, which stays parked in the kept pool state
    std::unique_ptr<Common::PoolThreadHandle> handle;
    {
        Common::ThreadPoolImpl pool;
        handle = pool.Run(&WaitAtGate, &gate, 2);
        ASSERT_TRUE(WaitUntil([&] { return gate.Arrived == 1; }));
        pool.SetExitDeadline(Common::Detail::MonotonicMilliseconds());
    }
    gate.Open.Set();
    handle->Wait();
    EXPECT_EQ(handle->GetExitCode(), 3);
    handle.reset();
}

TEST(ThreadPoolMtTest, ClearWithARunningRoutineReportsAndEndsOnlyIdleWorkers) {
    Common::ThreadPoolImpl pool;
    Gate gate;
    pthread_t idleThread{};
    pool.Run(&ReportThread, &idleThread, 2)->Wait();  // one parked worker
    auto busy = pool.Run(&WaitAtGate, &gate, 2);
    auto second = pool.Run(&WaitAtGate, &gate, 2);
    ASSERT_TRUE(WaitUntil([&] { return gate.Arrived == 2; }));
    TestSupport::ExpectAssertions();
    pool.Clear();
    EXPECT_NE(TestSupport::AssertionLog().find("All active threads must be finished"),
              std::string::npos);
    gate.Open.Set();
    busy->Wait();
    second->Wait();
    EXPECT_EQ(busy->GetExitCode(), 3);
    EXPECT_EQ(second->GetExitCode(), 3);
}

TEST(ThreadPoolMtTest, PriorityIsRecordedForTheRoutine) {
    Common::ThreadPoolImpl pool;
    pthread_t thread{};
    auto handle = pool.Run(&ReportThread, &thread, 2);
    handle->Wait();
    EXPECT_EQ(handle->GetPriority(), 2);
    auto low = pool.Run(&ReportThread, &thread, 0);
    low->Wait();
    EXPECT_EQ(low->GetPriority(), 0);
}

int ReturnFive(void*) { return 5; }

// A child forked while the pool has a parked worker and a routine out: their threads stayed in
// the parent. The child's pool runs routines on workers of its own and clears and ends without
// joining the parent's threads or waiting for the parent's routine.
// g++ names ThreadSanitizer by a macro, clang by a feature.
#if defined(__SANITIZE_THREAD__)
#define THREAD_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THREAD_SANITIZER_BUILD 1
#endif
#endif

TEST(ThreadPoolMtTest, AForkedChildLeavesTheParentsWorkersAlone) {
#if defined(THREAD_SANITIZER_BUILD)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a process that "
                    "has threads; the other passes run this test.";
#endif
    Common::ThreadPoolImpl pool;
    {
        auto parked = pool.Run(&ReturnFive, nullptr, 2);
        parked->Wait();
    }
    ASSERT_TRUE(WaitUntil([&] { return pool.CountActiveThreads() == 0; }));
    Gate gate;
    auto busy = pool.Run(&WaitAtGate, &gate, 2);
    ASSERT_TRUE(WaitUntil([&] { return gate.Arrived == 1; }));
    const pid_t child = fork();
    if (child == 0) {
        int code = 0;
        {
            auto own = pool.Run(&ReturnFive, nullptr, 2);
            if (!own->TimedWait(5000) || own->GetExitCode() != 5)
                code = 1;
        }
        if (code == 0 && !WaitUntil([&] { return pool.CountActiveThreads() == 0; }))
            code = 2;
        pool.Clear();
        _exit(code);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    // A child that hangs on a worker of the parent's is ended after 20 s.
    const bool ended = WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                                 std::chrono::seconds(20));
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    gate.Open.Set();
    busy->Wait();
    EXPECT_EQ(busy->GetExitCode(), 3);
}

}  // namespace

// Threads: exit codes, waits, the blocked signal mask, termination, priorities, sleeping, and
// routines run through the default pool.
#include "common/concurrency_helpers.h"
#include "common/error.h"
#include "common/event.h"
#include "common/thread.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sched.h>
#include <thread>

namespace {

using TestSupport::ElapsedMs;
using Clock = std::chrono::steady_clock;

// Stays blocked until the event is set, so the test decides when the thread ends. The event has to
// outlive the thread.
int ReturnFiveAfterEvent(void* argument) {
    static_cast<Event*>(argument)->Wait();
    return 5;
}

TEST(ThreadMtTest, ExitCodeAppearsWhenTheRoutineReturns) {
    Event release(true, false);
    Common::Thread thread(&ReturnFiveAfterEvent, &release);
    EXPECT_NE(thread.GetHandle(), pthread_t{});
    // -1 stands for no result yet; a terminated thread reports it too.
    EXPECT_EQ(thread.GetExitCode(), -1);
    EXPECT_FALSE(thread.TimedWait(0)) << "a running thread is not finished";
    EXPECT_FALSE(thread.TimedWait(30));
    release.Set();
    thread.Wait();
    EXPECT_EQ(thread.GetExitCode(), 5);
    EXPECT_EQ(thread.GetHandle(), pthread_t{}) << "joined";
    thread.Wait();  // a second wait does nothing
    EXPECT_TRUE(thread.TimedWait(0));
}

TEST(ThreadMtTest, TimedWaitOnAFinishedThreadJoinsIt) {
    // The event starts out set, so the routine returns without a Set call. A TimedWait that
    // succeeds must join just as Wait does, which resets the handle to zero.
    Event release(true, true);
    Common::Thread thread(&ReturnFiveAfterEvent, &release);
    ASSERT_TRUE(thread.TimedWait(60000));
    EXPECT_EQ(thread.GetHandle(), pthread_t{});
    EXPECT_EQ(thread.GetExitCode(), 5);
}

int ReportBlockedSignals(void*) {
    sigset_t mask;
    // With a null set the call only reads the mask, whatever its first argument says. The number
    // of blocked signals travels back as the exit code, 8 when every listed one is blocked.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    int blocked = 0;
    for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGALRM, SIGCHLD, SIGPIPE})
        blocked += sigismember(&mask, signal) == 1;
    return blocked;
}

TEST(ThreadMtTest, RoutinesRunWithEverySignalBlocked) {
    Common::Thread thread(&ReportBlockedSignals, nullptr);
    thread.Wait();
    EXPECT_EQ(thread.GetExitCode(), 8);
    // The creator's own mask is as before.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGUSR1));

    auto pooled = Common::CreateThread(&ReportBlockedSignals, nullptr, 2);
    pooled->Wait();
    EXPECT_EQ(pooled->GetExitCode(), 8);
}

// Shared by the test and a thread that ends itself. Self is filled in after the thread has
// started, and Ready tells the routine that it may read the pointer. AfterTerminate would show
// that Terminate had come back to its caller, which must not happen.
struct SelfTerminating {
    Common::Thread* Self = nullptr;
    Event Ready{true, false};
    std::atomic<bool> AfterTerminate{false};
};

int TerminateSelf(void* argument) {
    auto* state = static_cast<SelfTerminating*>(argument);
    state->Ready.Wait();
    state->Self->Terminate();
    state->AfterTerminate = true;
    return 1;
}

TEST(ThreadMtTest, TerminateFromInsideEndsTheThread) {
    SelfTerminating state;
    auto start = Clock::now();
    {
        Common::Thread thread(&TerminateSelf, &state);
        // The pointer has to be stored before Ready is set, or the routine could call Terminate
        // through null.
        state.Self = &thread;
        state.Ready.Set();
        EXPECT_TRUE(thread.TimedWait(60000));
        thread.Wait();
        EXPECT_EQ(thread.GetExitCode(), -1);
    }
    EXPECT_FALSE(state.AfterTerminate);
    EXPECT_LT(ElapsedMs(start), 30000);
}

int SleepLong(void* argument) {
    static_cast<Event*>(argument)->Set();
    Common::Sleep(60000);
    return 1;
}

TEST(ThreadMtTest, TerminateFromOutsideStopsABlockedRoutine) {
    Event started(true, false);
    auto start = Clock::now();
    Common::Thread thread(&SleepLong, &started);
    started.Wait();
    thread.Terminate();
    // A wait of zero must succeed at once, so Terminate itself has to see the thread finished
    // before it returns. The 30 s limit below is half the routine's sleep and tells a stopped
    // sleep from one that ran out.
    EXPECT_TRUE(thread.TimedWait(0));
    EXPECT_EQ(thread.GetExitCode(), -1);
    EXPECT_LT(ElapsedMs(start), 30000);
    thread.Terminate();  // finished: nothing
}

TEST(ThreadMtTest, PriorityLevelsMapOntoThePolicyRange) {
    Event release(true, false);
    Common::Thread thread(&ReturnFiveAfterEvent, &release);
    // The default policy's range is 0..0: every level reads back as 0.
    for (int level = 0; level <= 3; ++level) {
        thread.SetPriority(level);
        EXPECT_EQ(thread.GetPriority(), 0) << level;
    }
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    // Switching to a real-time policy commonly needs a privilege, so this half is skipped when the
    // system refuses. Where it is granted, the four levels must read back unchanged.
    if (pthread_setschedparam(thread.GetHandle(), SCHED_RR, &param) == 0) {
        for (int level = 0; level <= 3; ++level) {
            thread.SetPriority(level);
            EXPECT_EQ(thread.GetPriority(), level) << level;
        }
    }
    release.Set();
    thread.Wait();
}

// An empty handler is needed: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt the sleep.
void IgnoreSignal(int) {}

TEST(ThreadMtTest, SleepResumesAfterSignalsUntilItsTimeIsUp) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = &IgnoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    // The signals must hit the thread that sleeps, so its id is taken here and not inside the
    // interrupter. At one signal every 20 ms the 1500 ms sleep is interrupted up to about 75
    // times.
    pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto start = Clock::now();
    Common::Sleep(1500);
    long long elapsed = ElapsedMs(start);
    // The flag must be set before the join, or the loop would not end. The previous action is
    // restored only after the join, because a late SIGUSR1 could otherwise meet the default action
    // and end the process.
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(elapsed, 1500);
    // A sleep that started over at each signal would not end at all.
    EXPECT_LT(elapsed, 15000);
}

int Return7(void*) { return 7; }

TEST(ThreadMtTest, PoolThreadsReportTheirResultAndRefuseTerminateAndPriority) {
    auto thread = Common::CreateThread(&Return7, nullptr, 2);
    thread->Wait();
    EXPECT_EQ(thread->GetExitCode(), 7);
    EXPECT_EQ(thread->GetPriority(), 2);
    // Unlike a joined Common::Thread, a pool thread still reports its handle after Wait.
    EXPECT_NE(thread->GetHandle(), pthread_t{});
    EXPECT_TRUE(thread->TimedWait(0));
    TestSupport::ExpectAssertions();
    thread->Terminate();
    thread->SetPriority(3);
    std::string log = TestSupport::AssertionLog();
    // Terminate and SetPriority report the same text, so a second search from past the first hit
    // shows that both did.
    size_t first = log.find("not supported for a pool thread");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("not supported for a pool thread", first + 1), std::string::npos);

    auto impersonated = Common::CreateImpersonatedThread(&Return7, nullptr, 2);
    impersonated->Wait();
    EXPECT_EQ(impersonated->GetExitCode(), 7);
}

TEST(ThreadMtTest, CreateThreadRaisesCode7WhenNoThreadCanStart) {
    TestSupport::ExpectAssertions();
    // Replaces the thread creation call with one that fails with EAGAIN, as pthread_create does
    // when resources run out. The saved call is put back before the final CreateThread, which
    // needs a working one.
    auto saved = Common::Detail::ThreadCreateCall.exchange(
        [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
    uint32_t codes[2] = {};
    auto start = Clock::now();
    int attempts = 0;
    for (auto create : {&Common::CreateThread, &Common::CreateImpersonatedThread}) {
        // Up to 16 parked workers may be handed out before a new one is needed.
        std::vector<std::unique_ptr<Common::ThreadAccessor>> held;
        // Holding the handles keeps the workers from being parked and reused, so the 17th request
        // at the latest needs a new thread. They are released at the end of each round, before the
        // second function is tried.
        try {
            for (int i = 0; i < 17; ++i)
                held.push_back(create(&Return7, nullptr, 2));
        } catch (const Common::Error& error) {
            codes[attempts] = error.GetCode();
        }
        ++attempts;
    }
    Common::Detail::ThreadCreateCall = saved;
    EXPECT_EQ(codes[0], 7u);
    EXPECT_EQ(codes[1], 7u);
    EXPECT_LT(ElapsedMs(start), 30000) << "a failed start must not hang";
    EXPECT_NE(TestSupport::AssertionLog().find("pthread_create failed"), std::string::npos);
    // Thread creation works again afterwards.
    auto thread = Common::CreateThread(&Return7, nullptr, 2);
    thread->Wait();
    EXPECT_EQ(thread->GetExitCode(), 7);
}

TEST(ThreadMtTest, ThreadIdsAreNonZeroAndDistinct) {
    uint64_t mine = Common::GetCurrentThreadId();
    uint64_t other = 0;
    std::thread([&] { other = Common::GetCurrentThreadId(); }).join();
    EXPECT_NE(mine, 0u);
    EXPECT_NE(other, 0u);
    EXPECT_NE(mine, other);
    EXPECT_EQ(Common::GetCurrentProcessId(), getpid());
}

}  // namespace

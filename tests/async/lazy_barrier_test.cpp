/*
 * Exercises a barrier that starts actions through Perform, gathers their outcomes and hands one
 * result to the client passed to Wait or CancelAndWait. The actions finish either inside Perform
 * or when the test calls Complete, and a recording client shows when and with what the barrier
 * answered. Some local action types ignore Cancel, which keeps the barrier in the state between a
 * failure and the last completion. Where the barrier is declared before its actions it is
 * destroyed after them, so they must have completed by the end of the scope.
 */
#include "async/error.h"
#include "async/lazy_barrier.h"

#include "chain_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using AsyncTest::ImmediateAction;
using AsyncTest::LaterAction;
using AsyncTest::RecordingClient;

Common::Error MakeBarrierFailure() { return Common::Error(0x00AC0001, u"broken", COMMON_LINE_TAG); }

TEST(LazyBarrier, WaitWithoutActionsCompletesAtOnce) {
    Async::LazyBarrier barrier;
    RecordingClient waiter;
    // With nothing performed the answer arrives inside Wait and there is no job to return. After a
    // Perform, Wait returns a job even if the result was already delivered.
    EXPECT_EQ(barrier.Wait(waiter), nullptr);
    EXPECT_EQ(waiter.Calls.load(), 1);
    EXPECT_EQ(waiter.Result(), Common::Success);
}

TEST(LazyBarrier, FirstFailureCancelsTheOthersAndIsDelivered) {
    // The failure must reach a waiter registered before it as well as one that comes afterwards
    // and finds it stored.
    for (const bool waitFirst : {true, false}) {
        SCOPED_TRACE(waitFirst);
        Async::LazyBarrier barrier;
        LaterAction first, second;
        RecordingClient waiter;
        barrier.Perform(first);
        barrier.Perform(second);
        std::shared_ptr<Async::Job> job;
        if (waitFirst)
            job = barrier.Wait(waiter);
        first.Complete(MakeBarrierFailure());
        // The cancel happens inside first.Complete. It also ends the second action, since the
        // waiter is answered although the test never completes that one.
        EXPECT_EQ(second.Cancels.load(), 1);
        if (!waitFirst)
            job = barrier.Wait(waiter);
        ASSERT_EQ(waiter.Calls.load(), 1);
        EXPECT_EQ(waiter.Result().GetMessage(), u"broken");
    }
}

TEST(LazyBarrier, SynchronousActionsFinishBeforeWait) {
    Async::LazyBarrier barrier;
    ImmediateAction a, b;
    EXPECT_EQ(barrier.Perform(a), Common::Success);
    EXPECT_EQ(barrier.Perform(b), Common::Success);
    RecordingClient waiter;
    EXPECT_NE(barrier.Wait(waiter), nullptr);
    EXPECT_EQ(waiter.Calls.load(), 1);
    EXPECT_EQ(waiter.Result(), Common::Success);
}

TEST(LazyBarrier, SynchronousFailureIsWrappedWithTheBarrierDescription) {
    Async::LazyBarrier barrier;
    ImmediateAction failing(MakeBarrierFailure());
    const Common::Error answer = barrier.Perform(failing);
    // Perform answers a synchronous failure with the barrier's own error and keeps the original as
    // its sub-error, unlike Wait, which delivers the original itself.
    EXPECT_EQ(answer.GetCode(), Async::ErrorCode::JobFailed);
    EXPECT_EQ(answer.GetMessage(), u"ASYNC: Lazy barrier action job.");
    EXPECT_EQ(answer.GetSubError().GetMessage(), u"broken");
}

// Counts cancellations and completes only when the test says so.
struct Stubborn : LaterAction {
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        // The base call registers the handler so that Complete works later; the job it returns is
        // dropped in favour of one whose Cancel only counts.
        LaterAction::Perform(handler);
        struct Job : Async::BaseJob {
            explicit Job(Stubborn& owner) : Owner(owner) {}
            void Cancel() override { Owner.Cancels.fetch_add(1); }
            Stubborn& Owner;
        };
        return std::make_shared<Job>(*this);
    }
};

TEST(LazyBarrier, CancelAndWaitCases) {
    {
        // Running actions: cancelled, and success once the last completes.
        Async::LazyBarrier barrier;
        Stubborn a, b;
        barrier.Perform(a);
        barrier.Perform(b);
        RecordingClient waiter;
        barrier.CancelAndWait(waiter);
        EXPECT_EQ(a.Cancels.load() + b.Cancels.load(), 2);
        a.Complete(Async::CanceledError::Get());
        // One of two actions is still running, so the waiter must not hear anything yet.
        EXPECT_EQ(waiter.Calls.load(), 0);
        b.Complete(Async::CanceledError::Get());
        EXPECT_EQ(waiter.Calls.load(), 1);
        // The Canceled results that the barrier caused itself do not count as failures.
        EXPECT_EQ(waiter.Result(), Common::Success);
    }
    {
        // Everything done, one failed: the stored failure at once.
        Async::LazyBarrier barrier;
        LaterAction a;
        ImmediateAction ok;
        barrier.Perform(a);
        barrier.Perform(ok);
        a.Complete(MakeBarrierFailure());
        RecordingClient waiter;
        barrier.CancelAndWait(waiter);
        EXPECT_EQ(waiter.Calls.load(), 1);
        EXPECT_EQ(waiter.Result().GetMessage(), u"broken");
    }
}

TEST(LazyBarrier, PerformAfterFailureStartsNothing) {
    Async::LazyBarrier barrier;
    LaterAction failing, running;
    barrier.Perform(running);
    // A job that ignores cancellation keeps "running" alive after the failure.
    struct Stubborn : LaterAction {
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            LaterAction::Perform(handler);
            return std::make_shared<Async::Detail::NullJob>();
        }
    } stubborn;
    barrier.Perform(stubborn);
    barrier.Perform(failing);
    // This cancels the other two actions, but stubborn stays pending, so the barrier has failed
    // without being finished.
    failing.Complete(MakeBarrierFailure());
    ImmediateAction late;
    // Success here does not mean that the action ran; Performed tells.
    EXPECT_EQ(barrier.Perform(late), Common::Success);
    EXPECT_EQ(late.Performed, 0);
    stubborn.Complete(Common::Success);
    // With the last running action gone, Perform answers with the stored failure instead.
    EXPECT_EQ(barrier.Perform(late).GetMessage(), u"broken");
    EXPECT_EQ(late.Performed, 0);
    RecordingClient waiter;
    // Wait hands out the failure and clears it, which lets the next Perform start an action again.
    barrier.Wait(waiter);
    EXPECT_EQ(waiter.Result().GetMessage(), u"broken");
    // A new barrier job after Wait.
    ImmediateAction fresh;
    EXPECT_EQ(barrier.Perform(fresh), Common::Success);
    EXPECT_EQ(fresh.Performed, 1);
}

TEST(LazyBarrier, DestructionWaitsForRunningActions) {
    struct Stubborn : LaterAction {
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            LaterAction::Perform(handler);
            return std::make_shared<Async::Detail::NullJob>();
        }
    } action;
    std::atomic<bool> destroyed{false};
    std::thread completer;
    {
        Async::LazyBarrier barrier;
        barrier.Perform(action);
        completer = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The flag is set right after the barrier's scope ends. A destructor that did not wait
            // would let it become true during the 50 ms sleep.
            EXPECT_FALSE(destroyed.load());
            action.Complete(Common::Success);
        });
    }
    destroyed = true;
    completer.join();
    EXPECT_FALSE(action.IsPending());
}

}  // namespace

// The full barrier: every action runs to its end, every result is accumulated with the action's
// number, and the waiter receives the first failure (or the cancellation) once all have ended.
#include "async/chain_support.h"
#include "async/error.h"
#include "async/full_barrier.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using AsyncTest::ImmediateAction;
using AsyncTest::LaterAction;
using AsyncTest::RecordingClient;

struct Recorder : Async::ResultAccumulator {
    void Accumulate(uint32_t id, const Common::Error& result) override {
        std::lock_guard<std::mutex> guard(Lock);
        Seen.emplace_back(id, result.GetCode());
    }
    std::mutex Lock;
    std::vector<std::pair<uint32_t, uint32_t>> Seen;
};

using Seen = std::vector<std::pair<uint32_t, uint32_t>>;

Common::Error Failure(uint32_t code) {
    return Common::Error(code, u"failed", COMMON_LINE_TAG);
}

TEST(FullBarrier, WaitWithoutActionsSucceedsAtOnceAndAnswersTheBarrierJob) {
    Recorder recorder;
    Async::FullBarrier barrier(recorder);
    RecordingClient waiter;
    auto job = barrier.Wait(waiter);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Describe().Text, u"ASYNC: Full barrier action job.");
    EXPECT_EQ(waiter.Calls.load(), 1);
    EXPECT_EQ(waiter.Result().GetCode(), 0u);
    // Nothing performed since: success again, with the empty job.
    RecordingClient second;
    EXPECT_EQ(barrier.Wait(second), nullptr);
    EXPECT_EQ(second.Calls.load(), 1);
    EXPECT_EQ(second.Result().GetCode(), 0u);
}

TEST(FullBarrier, FailuresDoNotStopOtherActionsAndTheFirstOneWins) {
    Recorder recorder;
    Async::FullBarrier barrier(recorder);
    LaterAction a, b, c;
    barrier.Perform(a);
    barrier.Perform(b);
    barrier.Perform(c);
    RecordingClient waiter;
    auto job = barrier.Wait(waiter);
    b.Complete(Failure(0x00AB0001));
    c.Complete(Failure(0x00AB0002));
    EXPECT_EQ(waiter.Calls.load(), 0);
    EXPECT_EQ(a.Cancels.load(), 0);
    a.Complete(Common::Success);
    EXPECT_EQ(waiter.Calls.load(), 1);
    EXPECT_EQ(waiter.Result().GetCode(), 0x00AB0001u);
    EXPECT_EQ(recorder.Seen, (Seen{{1, 0x00AB0001}, {2, 0x00AB0002}, {0, 0}}));
}

// The waiter may release the accumulator: every result has been accumulated by the time the
// waiter is completed, also a result whose accumulation lets the last action complete.
TEST(FullBarrier, EveryResultIsAccumulatedBeforeTheWaiterIsCompleted) {
    struct CompletingRecorder : Async::ResultAccumulator {
        void Accumulate(uint32_t id, const Common::Error&) override {
            if (id == 0)
                Next->Complete(Common::Success);
            ++Returned;
        }
        LaterAction* Next = nullptr;
        int Returned = 0;
    };
    struct Waiter : Async::ActionHandler {
        void Completed(const Common::Error&) override { ReturnedAtCompletion = Owner->Returned; }
        CompletingRecorder* Owner = nullptr;
        int ReturnedAtCompletion = -1;
    };
    CompletingRecorder recorder;
    Async::FullBarrier barrier(recorder);
    LaterAction first, second;
    recorder.Next = &second;
    barrier.Perform(first);
    barrier.Perform(second);
    Waiter waiter;
    waiter.Owner = &recorder;
    auto job = barrier.Wait(waiter);
    first.Complete(Common::Success);
    EXPECT_EQ(waiter.ReturnedAtCompletion, 2);
}

TEST(FullBarrier, SynchronousFailureIsDeliveredByALaterWait) {
    Recorder recorder;
    Async::FullBarrier barrier(recorder);
    ImmediateAction ok, failing(Failure(0x00AB0003));
    barrier.Perform(ok);
    barrier.Perform(failing);
    barrier.Perform(ok);
    RecordingClient waiter;
    auto job = barrier.Wait(waiter);
    ASSERT_EQ(waiter.Calls.load(), 1);
    // Completed inside Perform: the job control names the barrier job around the failure.
    const Common::Error result = waiter.Result();
    EXPECT_EQ(result.GetCode(), Async::ErrorCode::JobFailed);
    EXPECT_EQ(result.GetMessage(), u"ASYNC: Full barrier action job.");
    EXPECT_EQ(result.GetSubError().GetCode(), 0x00AB0003u);
    EXPECT_EQ(recorder.Seen.size(), 3u);
}

TEST(FullBarrier, CancelCancelsEveryRunningActionAndTheWaiterGetsCanceled) {
    Recorder recorder;
    Async::FullBarrier barrier(recorder);
    LaterAction a, b;
    barrier.Perform(a);
    barrier.Perform(b);
    RecordingClient waiter;
    auto job = barrier.Wait(waiter);
    job->Cancel();
    EXPECT_EQ(a.Cancels.load(), 1);
    EXPECT_EQ(b.Cancels.load(), 1);
    EXPECT_EQ(waiter.Calls.load(), 1);
    EXPECT_EQ(waiter.Result().GetCode(), Async::ErrorCode::Canceled);
    // The actions answered their cancel inside it, so their job controls name the barrier job
    // around the cancellation.
    EXPECT_EQ(recorder.Seen,
              (Seen{{0, Async::ErrorCode::JobFailed}, {1, Async::ErrorCode::JobFailed}}));
    job->Cancel();  // nothing left to cancel
    EXPECT_EQ(waiter.Calls.load(), 1);
}

TEST(FullBarrier, FailureBeforeCancelStaysTheResult) {
    Recorder recorder;
    Async::FullBarrier barrier(recorder);
    LaterAction a, b;
    barrier.Perform(a);
    barrier.Perform(b);
    RecordingClient waiter;
    auto job = barrier.Wait(waiter);
    a.Complete(Failure(0x00AB0004));
    job->Cancel();
    EXPECT_EQ(waiter.Result().GetCode(), 0x00AB0004u);
}

TEST(FullBarrier, PerformAfterWaitStartsANewJobNumberedFromZero) {
    Recorder recorder;
    Async::FullBarrier barrier(recorder);
    ImmediateAction ok;
    barrier.Perform(ok);
    barrier.Perform(ok);
    RecordingClient first;
    auto firstJob = barrier.Wait(first);
    barrier.Perform(ok);
    RecordingClient second;
    auto secondJob = barrier.Wait(second);
    EXPECT_NE(firstJob, secondJob);
    EXPECT_EQ(recorder.Seen, (Seen{{0, 0}, {1, 0}, {0, 0}}));
    EXPECT_EQ(second.Calls.load(), 1);
}

// Cancels, adds an action to the same job, cancels again, then completes the actions of both
// cancels in an order that makes each completion leave a list another cancel emptied.
TEST(FullBarrier, ActionsOfEarlierCancelsStayAliveUntilTheyComplete) {
    Recorder recorder;
    Async::FullBarrier barrier(recorder);
    // Actions that ignore cancellation and complete only when told.
    struct StubbornAction : Async::Action {
        struct NoCancelJob : Async::BaseJob {
            void Cancel() override {}
        };
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            Handler = &handler;
            return std::make_shared<NoCancelJob>();
        }
        void Complete(const Common::Error& result) { Handler->Completed(result); }
        Async::ActionHandler* Handler = nullptr;
    } a, b, c;
    barrier.Perform(a);
    auto job = Async::PeekBarrierJobForTesting(barrier);
    job->Cancel();
    barrier.Perform(b);
    job->Cancel();
    barrier.Perform(c);
    RecordingClient waiter;
    auto waited = barrier.Wait(waiter);
    EXPECT_EQ(waited, job);
    a.Complete(Common::Success);
    c.Complete(Common::Success);
    job->Cancel();
    b.Complete(Common::Success);
    EXPECT_EQ(waiter.Calls.load(), 1);
    EXPECT_EQ(waiter.Result().GetCode(), Async::ErrorCode::Canceled);
    EXPECT_EQ(recorder.Seen, (Seen{{0, 0}, {2, 0}, {1, 0}}));
}

}  // namespace

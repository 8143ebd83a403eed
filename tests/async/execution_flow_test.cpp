// Gateway jobs: the operation runs while the passage is held, and the passage is given back
// exactly once before the client hears of the outcome.
#include "async/chain_support.h"
#include "async/error.h"
#include "async/execution_flow.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using AsyncTest::LaterAction;

Common::Error MakeFailure() { return Common::Error(0x00F90042, u"failure", COMMON_LINE_TAG); }

// Records, when the client is told, whether the gateway is free again.
struct ProbingClient : Async::ActionHandler {
    void Completed(const Common::Error& result) override {
        ++Calls;
        Code = result.GetCode();
        Cause = result.GetSubError().GetCode();
        Async::Gateway::FlagHolder probe;
        struct Plain : Async::ActionHandler {
            void Completed(const Common::Error&) override {}
        } plain;
        // A free gateway grants the passage during this call and fills the probe. Otherwise the
        // request is queued, the probe stays null and the job stands for the waiting request.
        auto job = Gate->GetExclusivePassage(probe, plain);
        GatewayFree = probe != nullptr;
        // The queued request refers to the local probe and handler, so it must be withdrawn before
        // they go out of scope.
        if (!GatewayFree)
            job->Cancel();
    }
    // Must be set before the job starts: Completed uses it unchecked and may run before StartJob
    // returns.
    Async::Gateway* Gate = nullptr;
    int Calls = 0;
    uint32_t Code = 0xFFFFFFFF;
    uint32_t Cause = 0;
    bool GatewayFree = false;
};

// Starts a gateway job whose operation is the given action.
std::shared_ptr<Async::Job> StartJob(Async::Gateway& gateway, Async::Action& operation,
                                     Async::ActionHandler& client) {
    // Captured by reference, so the action has to outlive the job.
    auto bound = [&operation](Async::ActionHandler& handler) { return operation.Perform(handler); };
    auto job = std::make_shared<Async::Detail::GatewayJob<decltype(bound)>>(bound);
    // The member pointer selects which kind of passage the job asks for. With a free gateway the
    // operation starts within this call, and the client may even be told before it returns.
    job->Perform(&gateway, &Async::Gateway::GetExclusivePassage, client);
    return job;
}

TEST(GatewayJob, ReleasesThePassageBeforeTheClientHearsOfTheOutcome) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "operation fails" : "operation succeeds");
        Async::Gateway gateway;
        LaterAction operation;
        ProbingClient client;
        client.Gate = &gateway;
        auto job = StartJob(gateway, operation, client);
        ASSERT_EQ(operation.Performed.load(), 1);
        operation.Complete(fails ? MakeFailure() : Common::Success);
        EXPECT_EQ(client.Calls, 1);
        // An outcome that arrives after the operation's Perform has returned reaches the client
        // with its own code, not wrapped in JobFailed.
        EXPECT_EQ(client.Code, fails ? 0x00F90042u : 0u);
        EXPECT_TRUE(client.GatewayFree);
    }
}

TEST(GatewayJob, OperationFailingInsideItsPerformArrivesWrappedWithTheDescription) {
    Async::Gateway gateway;
    AsyncTest::ImmediateAction operation(MakeFailure());
    ProbingClient client;
    client.Gate = &gateway;
    auto job = StartJob(gateway, operation, client);
    // Here the failure arrives while the operation's Perform is still running, so it is wrapped:
    // JobFailed outside, 0x00F90042 as the cause.
    EXPECT_EQ(client.Code, Async::ErrorCode::JobFailed);
    EXPECT_EQ(client.Cause, 0x00F90042u);
    EXPECT_TRUE(client.GatewayFree);
    EXPECT_EQ(job->Describe().Text, u"ASYNC: Execution flow control job.");
}

TEST(GatewayJob, SecondJobRunsAfterTheFirstReleased) {
    Async::Gateway gateway;
    LaterAction first, second;
    AsyncTest::RecordingClient firstClient, secondClient;
    auto job1 = StartJob(gateway, first, firstClient);
    auto job2 = StartJob(gateway, second, secondClient);
    EXPECT_EQ(first.Performed.load(), 1);
    // The second job is only queued, since the first still holds the exclusive passage.
    EXPECT_EQ(second.Performed.load(), 0);
    first.Complete(Common::Success);
    EXPECT_EQ(firstClient.Calls.load(), 1);
    // Completing the first operation gives the passage back and starts the second within the same
    // call, so no waiting is needed here.
    EXPECT_EQ(second.Performed.load(), 1);
    second.Complete(Common::Success);
    EXPECT_EQ(secondClient.Calls.load(), 1);
}

TEST(GatewayJob, CancelledWhileWaitingNeverRunsItsOperation) {
    Async::Gateway gateway;
    LaterAction first, second;
    AsyncTest::RecordingClient firstClient, secondClient;
    auto job1 = StartJob(gateway, first, firstClient);
    auto job2 = StartJob(gateway, second, secondClient);
    job2->Cancel();
    // The cancelled request completes at once, although the first job still holds the passage.
    EXPECT_EQ(secondClient.Calls.load(), 1);
    EXPECT_TRUE(Async::IsInterruption(secondClient.Result()));
    first.Complete(Common::Success);
    // The release by the first job is the moment when a request left in the queue would have
    // started this operation.
    EXPECT_EQ(second.Performed.load(), 0);
    // The gateway is free again: the cancelled request was passed over.
    LaterAction third;
    AsyncTest::RecordingClient thirdClient;
    auto job3 = StartJob(gateway, third, thirdClient);
    EXPECT_EQ(third.Performed.load(), 1);
    third.Complete(Common::Success);
}

TEST(GatewayJob, CancelWhileRunningCancelsTheOperation) {
    Async::Gateway gateway;
    LaterAction operation;
    ProbingClient client;
    client.Gate = &gateway;
    auto job = StartJob(gateway, operation, client);
    job->Cancel();
    EXPECT_EQ(operation.Cancels.load(), 1);
    // The test never completes the operation itself, so the cancel alone must bring the client its
    // one completion, with the passage already given back.
    EXPECT_EQ(client.Calls, 1);
    EXPECT_TRUE(client.GatewayFree);
}

}  // namespace

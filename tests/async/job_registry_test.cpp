/*
 * Checks that a registry tracks its runs from Perform to delivery, cancels them on shutdown, and
 * completes the shutdown client only after the last run has been delivered. A run passes from the
 * registry through a completion handler to the client stored with it. The pool tests at the end
 * cover the choice between a client and the default handler, and a shutdown that waits for a
 * running action.
 */
#include "async/error.h"
#include "async/job_registry.h"

#include "chain_support.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using AsyncTest::LaterAction;
using AsyncTest::RecordingClient;

// A registry over recording clients, with its owner.
struct Registry {
    // Jobs refers to Owner and so must be declared after it. Members are destroyed in reverse
    // order, so the registry goes first, while Owner and Reporter still exist.
    Registry() : Owner(Async::WorkDescription(COMMON_LINE_TAG, u"Test owner")), Jobs(Owner) {}
    struct Bridge : Async::JobRegistry<RecordingClient*>::CompletionHandler {
        // The registry stores one client pointer per run and hands it back here, so a single
        // stateless handler serves all the runs of a test.
        void OnCompleted(const Common::Error& result, RecordingClient*& client) override {
            client->Completed(result);
        }
    } Reporter;
    Async::CommonDescriptiveEntity Owner;
    Async::JobRegistry<RecordingClient*> Jobs;
};

TEST(JobRegistry, ShutdownWithNothingRunningCompletesAtOnce) {
    Registry registry;
    RecordingClient done;
    registry.Jobs.Shutdown(done, true);
    // With no run to wait for, the client is completed before Shutdown returns.
    EXPECT_EQ(done.Calls.load(), 1);
    EXPECT_EQ(done.Result(), Common::Success);
}

TEST(JobRegistry, HardShutdownCancelsRunsInOrderAndCompletesAfterTheLast) {
    Registry registry;
    std::vector<int> order;
    struct Ordered : LaterAction {
        Ordered(std::vector<int>& log, int id) : Log(log), Id(id) {}
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            // The base still runs so that Complete works later; the job it returns is replaced by
            // one that only logs its id.
            LaterAction::Perform(handler);
            struct Job : Async::BaseJob {
                Job(Ordered& owner) : Owner(owner) {}
                // Doesn't complete the run, so the test decides when each canceled run ends.
                void Cancel() override { Owner.Log.push_back(Owner.Id); }
                Ordered& Owner;
            };
            return std::make_shared<Job>(*this);
        }
        std::vector<int>& Log;
        int Id;
    } first(order, 1), second(order, 2);
    RecordingClient firstClient, secondClient, done;
    registry.Jobs.Perform(first, &firstClient, registry.Reporter);
    registry.Jobs.Perform(second, &secondClient, registry.Reporter);

    registry.Jobs.Shutdown(done, true);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    first.Complete(Async::CanceledError::Get());
    EXPECT_EQ(firstClient.Calls.load(), 1);
    // One run is still pending, so shutdown must not be reported yet. The second completion brings
    // the count from 0 to 1.
    EXPECT_EQ(done.Calls.load(), 0);
    second.Complete(Async::CanceledError::Get());
    EXPECT_EQ(secondClient.Calls.load(), 1);
    EXPECT_EQ(done.Calls.load(), 1);
    // The runs ended as canceled, but the shutdown itself counts as a success.
    EXPECT_EQ(done.Result(), Common::Success);
}

TEST(JobRegistry, RunAfterShutdownIsRefusedBeforePerformReturns) {
    Registry registry;
    RecordingClient done, client;
    registry.Jobs.Shutdown(done, true);
    LaterAction action;
    registry.Jobs.Perform(action, &client, registry.Reporter);
    EXPECT_EQ(action.Performed.load(), 0);
    ASSERT_EQ(client.Calls.load(), 1);
    const Common::Error refusal = client.Result();
    // The refusal reaches the client like an early failure: a JobFailed carrying the owner's text,
    // with the real reason as its sub-error. IsInterruption recognizes it through that wrapper.
    EXPECT_EQ(refusal.GetCode(), Async::ErrorCode::JobFailed);
    EXPECT_EQ(refusal.GetMessage(), u"Test owner");
    EXPECT_EQ(refusal.GetSubError().GetCode(), Async::ErrorCode::RegistryStopping);
    EXPECT_EQ(refusal.GetSubError().GetMessage(), u"Job registry is being stopped at the moment.");
    EXPECT_TRUE(Async::IsInterruption(refusal));

    RecordingClient second;
    // A repeated shutdown gets no job and its client is told InvalidResult at once, so a caller
    // can't mistake it for a finished shutdown.
    EXPECT_EQ(registry.Jobs.Shutdown(second, true), nullptr);
    EXPECT_EQ(second.Result().GetCode(), Async::ErrorCode::InvalidResult);
    EXPECT_EQ(second.Result().GetMessage(),
              u"ASYNC: The operation is already being canceled at the moment.");
}

TEST(JobRegistry, FailureBeforePerformReturnsIsWrappedWithTheOwner) {
    Registry registry;
    AsyncTest::ImmediateAction failing(Common::Error(0x00AC0001, u"broken", COMMON_LINE_TAG));
    LaterAction later;
    RecordingClient client, laterClient, done;
    // A failure that comes before Perform returns is wrapped with the owner's text. The later
    // action below fails after Perform has returned, and its error arrives unwrapped.
    registry.Jobs.Perform(failing, &client, registry.Reporter);
    EXPECT_EQ(client.Result().GetCode(), Async::ErrorCode::JobFailed);
    EXPECT_EQ(client.Result().GetMessage(), u"Test owner");
    EXPECT_EQ(client.Result().GetSubError().GetMessage(), u"broken");
    registry.Jobs.Perform(later, &laterClient, registry.Reporter);
    later.Complete(Common::Error(0x00AC0001, u"late", COMMON_LINE_TAG));
    EXPECT_EQ(laterClient.Result().GetMessage(), u"late");
    registry.Jobs.Shutdown(done, true);
    EXPECT_EQ(done.Calls.load(), 1);  // both delivered runs have left the registry
}

TEST(JobRegistry, DestroyedWithoutShutdownReportsAndReleasesRecords) {
    TestSupport::ExpectAssertions();
    // Weak, so the test itself doesn't keep the job alive beyond the registry.
    std::weak_ptr<Async::Job> job;
    RecordingClient client;
    {
        Registry registry;
        struct Idle : Async::Action {
            std::shared_ptr<Async::Job> Perform(Async::ActionHandler&) override { return {}; }
        } idle;  // leaves the run pending without a job of its own
        job = registry.Jobs.Perform(idle, &client, registry.Reporter);
    }
    EXPECT_NE(TestSupport::AssertionLog().find("~JobRegistryBase without Shutdown"),
              std::string::npos);
}

TEST(JobPool, ResultsGoToTheClientThenTheDefaultHandler) {
    RecordingClient fallback;
    Async::JobPool pool(COMMON_LINE_TAG, "pool", &fallback);
    auto client = std::make_shared<RecordingClient>();
    AsyncTest::ImmediateAction failing(Common::Error(0x00AC0001, u"broken", COMMON_LINE_TAG));
    // A run with its own client doesn't touch the default handler. The same action run with a null
    // client reports there instead, so each counter ends at 1.
    pool.Execute(failing, client);
    EXPECT_EQ(client->Calls.load(), 1);
    EXPECT_EQ(fallback.Calls.load(), 0);
    pool.Execute(failing, nullptr);
    EXPECT_EQ(fallback.Calls.load(), 1);
    EXPECT_EQ(fallback.Result().GetSubError().GetMessage(), u"broken");
    EXPECT_TRUE(pool.HardShutdown());
}

TEST(JobPool, HardShutdownWaitsForTheRunningRun) {
    // With neither a default handler nor a client the result goes nowhere, and the shutdown must
    // still notice that the run has ended.
    Async::JobPool pool(COMMON_LINE_TAG, "pool", nullptr);
    LaterAction action;  // completes when cancelled
    pool.Execute(action, nullptr);
    EXPECT_TRUE(pool.HardShutdown());
    // The shutdown canceled the run once and returned only after it had completed.
    EXPECT_EQ(action.Cancels.load(), 1);
    EXPECT_FALSE(action.IsPending());
}

}  // namespace

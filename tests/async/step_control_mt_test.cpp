// Step chains across threads: a completion on another thread takes the chain with it, and a
// pending step is rescued onto a pool thread when the step's own thread blocks or runs long.
#include "async/chain_support.h"
#include "async/test_service.h"
#include "async/waiting_handler.h"
#include "common/concurrency_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using AsyncTest::ImmediateAction;
using AsyncTest::LaterAction;
using AsyncTest::RecordingClient;
using AsyncTest::ScriptedJob;
using Clock = std::chrono::steady_clock;

TEST(StepChainThreads, CompletionOnAnotherThreadContinuesThereAndTheOldLoopLeaves) {
    AsyncTest::InstalledService installed;
    auto job = std::make_shared<ScriptedJob>();
    LaterAction second;
    std::atomic<int> steps{0};
    std::atomic<bool> secondStepDone{false};
    std::thread::id secondStepThread;
    job->OnVoid = [&](ScriptedJob& self) {
        if (steps.fetch_add(1) == 0) {
            self.Perform(second, &ScriptedJob::VoidStep);
            // Still inside the first step: the completion arrives on another thread, which
            // runs the next step while this one has not returned yet.
            std::thread completer([&] { second.Complete(Common::Success); });
            EXPECT_TRUE(TestSupport::WaitUntil([&] { return secondStepDone.load(); }));
            completer.join();
            return;
        }
        secondStepThread = std::this_thread::get_id();
        secondStepDone.store(true);
    };
    ImmediateAction first;
    RecordingClient client;
    job->Start(client, first, &ScriptedJob::VoidStep);
    EXPECT_EQ(steps.load(), 2);
    EXPECT_NE(secondStepThread, std::this_thread::get_id());
    EXPECT_EQ(client.Calls.load(), 1);
}

TEST(StepChainThreads, BlockedStepHandsItsSuccessorToThePool) {
    AsyncTest::InstalledService installed;
    auto job = std::make_shared<ScriptedJob>();
    ImmediateAction next;
    Async::WaitingHandler* waiting = nullptr;
    std::thread::id successorThread;
    int steps = 0;
    job->OnVoid = [&](ScriptedJob& self) {
        if (steps++ == 0) {
            Async::WaitingHandler handler(1);
            waiting = &handler;
            // The successor is pending now; only it completes the handler below.
            self.Perform(next, &ScriptedJob::VoidStep);
            const auto start = Clock::now();
            EXPECT_TRUE(handler.Wait(nullptr).IsSuccess());
            // Rescued when the thread blocks: no tick needed; the bound only catches a hang.
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
            return;
        }
        successorThread = std::this_thread::get_id();
        waiting->Completed(Common::Success);
    };
    ImmediateAction first;
    RecordingClient client;
    job->Start(client, first, &ScriptedJob::VoidStep);
    installed.Service.JoinWorkers();
    EXPECT_EQ(steps, 2);
    EXPECT_NE(successorThread, std::this_thread::get_id());
    EXPECT_GE(installed.Service.WorkCount(), 1);
    EXPECT_EQ(client.Calls.load(), 1);
}

TEST(StepChainThreads, LongStepHandsItsSuccessorToThePoolAtTheTick) {
    AsyncTest::InstalledService installed;
    auto job = std::make_shared<ScriptedJob>();
    ImmediateAction next;
    std::atomic<bool> successorRan{false};
    std::thread::id successorThread;
    std::atomic<int> steps{0};
    job->OnVoid = [&](ScriptedJob& self) {
        if (steps.fetch_add(1) == 0) {
            self.Perform(next, &ScriptedJob::VoidStep);
            // Busy without blocking: the tick (one to two 60 ms periods) forks the successor.
            EXPECT_TRUE(TestSupport::WaitUntil([&] { return successorRan.load(); }, std::chrono::seconds(30)));
            return;
        }
        successorThread = std::this_thread::get_id();
        successorRan.store(true);
    };
    ImmediateAction first;
    RecordingClient client;
    job->Start(client, first, &ScriptedJob::VoidStep);
    installed.Service.JoinWorkers();
    EXPECT_EQ(steps.load(), 2);
    EXPECT_NE(successorThread, std::this_thread::get_id());
    EXPECT_EQ(client.Calls.load(), 1);
}

TEST(StepChainThreads, CancelRacingTheCompletionEndsTheChainOnce) {
    for (int round = 0; round < 500; ++round) {
        auto job = std::make_shared<ScriptedJob>();
        LaterAction action;
        job->OnResult = [](ScriptedJob&, const Common::Error& previous) { return previous; };
        RecordingClient client;
        job->Start(client, action, &ScriptedJob::ResultStep);
        std::thread canceller([&] { job->Cancel(); });
        action.Complete(Common::Success);
        canceller.join();
        ASSERT_EQ(client.Calls.load(), 1);
    }
}

}  // namespace

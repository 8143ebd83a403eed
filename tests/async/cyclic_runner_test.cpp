/*
 * Tests the action made by CreateCyclicRunAction, which performs an inner action again after each
 * success until a cycle fails or the job is cancelled. A script decides for each cycle whether it
 * completes inside Perform or later, through a handler the test has saved. The tests then compare
 * the number of cycles begun with the single result the client should get.
 */
#include "async/cyclic_runner.h"
#include "async/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t FailureCode = 0x00AC0001;

struct CyclicClient : Async::ActionHandler {
    void Completed(const Common::Error& result) override { Results.push_back(result); }
    std::vector<Common::Error> Results;
};

// The inner action: each Perform runs the script with the cycle number (from 1).
class CountingAction : public Async::Action {
public:
    explicit CountingAction(std::function<std::shared_ptr<Async::Job>(int, Async::ActionHandler&)> script)
        : Script(std::move(script)) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        // The count goes up before the script runs, so the first cycle is number 1 and the count
        // is right even if the script completes the handler at once and that leads to another
        // cycle.
        return Script(++*Performs, handler);
    }
    // Held by shared pointer because the action itself is moved into the cyclic action; a test
    // copies the pointer first and can read the count afterwards.
    std::shared_ptr<int> Performs = std::make_shared<int>(0);

private:
    std::function<std::shared_ptr<Async::Job>(int, Async::ActionHandler&)> Script;
};

TEST(CyclicRunner, RepeatsUntilTheFirstFailure) {
    const Common::Error failure(FailureCode, u"end of data", COMMON_LINE_TAG);
    Async::ActionHandler* pending = nullptr;
    auto inner = std::make_unique<CountingAction>([&](int cycle, Async::ActionHandler& handler) {
        pending = &handler;
        if (cycle == 1)
            return Async::ReportSuccess(handler);  // at once
        return std::shared_ptr<Async::Job>(std::make_shared<Async::Detail::NullJob>());  // later
    });
    std::shared_ptr<int> performs = inner->Performs;
    std::unique_ptr<Async::Action> cyclic = Async::CreateCyclicRunAction(std::move(inner));
    CyclicClient client;
    std::shared_ptr<Async::Job> job = cyclic->Perform(client);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Describe().Text, u"ASYNC: Cyclic action execution job.");
    // Cycle 1 succeeded at once, so cycle 2 began within the same outer Perform and is now waiting
    // on the saved handler.
    EXPECT_EQ(*performs, 2);
    pending->Completed(Common::Success);
    EXPECT_EQ(*performs, 3);
    pending->Completed(failure);  // after Perform returned: delivered as it is
    EXPECT_EQ(*performs, 3);
    ASSERT_EQ(client.Results.size(), 1u);
    // The same info record means the client got the failure itself, not a new error wrapped around
    // it.
    EXPECT_EQ(client.Results[0].GetInfo(), failure.GetInfo());
}

TEST(CyclicRunner, EarlyFailureIsWrappedWithTheRunnersDescription) {
    auto inner = std::make_unique<CountingAction>([](int cycle, Async::ActionHandler& handler) {
        if (cycle < 3)
            return Async::ReportSuccess(handler);
        return Async::ReportCompletion(Common::Error(FailureCode, u"failed", COMMON_LINE_TAG),
                                       handler);
    });
    std::shared_ptr<int> performs = inner->Performs;
    std::unique_ptr<Async::Action> cyclic = Async::CreateCyclicRunAction(std::move(inner));
    CyclicClient client;
    std::shared_ptr<Async::Job> job = cyclic->Perform(client);
    EXPECT_EQ(*performs, 3);
    ASSERT_EQ(client.Results.size(), 1u);
    // Cycle 3 fails while the outer Perform is still running, so the client gets JobFailed with
    // the job's description as its message and the original failure as sub-error.
    EXPECT_EQ(client.Results[0].GetCode(), Async::ErrorCode::JobFailed);
    EXPECT_EQ(client.Results[0].GetMessage(), u"ASYNC: Cyclic action execution job.");
    EXPECT_EQ(client.Results[0].GetSubError().GetCode(), FailureCode);
}

TEST(CyclicRunner, CancelEndsTheLoop) {
    struct Pending : Async::BaseJob {
        // Only counts and does not complete the handler, which leaves the test free to report
        // success after the cancel.
        void Cancel() override { ++Cancels; }
        int Cancels = 0;
    };
    auto pendingJob = std::make_shared<Pending>();
    Async::ActionHandler* pending = nullptr;
    auto inner = std::make_unique<CountingAction>([&](int, Async::ActionHandler& handler) {
        pending = &handler;
        return std::shared_ptr<Async::Job>(pendingJob);
    });
    std::shared_ptr<int> performs = inner->Performs;
    std::unique_ptr<Async::Action> cyclic = Async::CreateCyclicRunAction(std::move(inner));
    CyclicClient client;
    std::shared_ptr<Async::Job> job = cyclic->Perform(client);
    job->Cancel();
    EXPECT_EQ(pendingJob->Cancels, 1);
    // The inner action finishes its cycle anyway: the pending cancellation stops the next one.
    pending->Completed(Common::Success);
    EXPECT_EQ(*performs, 1);
    ASSERT_EQ(client.Results.size(), 1u);
    // The cycle itself reported success, yet the client must hear Canceled, since the cancel is
    // what ended the loop.
    EXPECT_EQ(client.Results[0].GetCode(), Async::ErrorCode::Canceled);
}

TEST(CyclicRunner, AMillionSynchronousCyclesDoNotGrowTheStack) {
    constexpr int Cycles = 1'000'000;
    uintptr_t firstFrame = 0;
    uintptr_t deepest = 0;
    auto inner = std::make_unique<CountingAction>([&](int cycle, Async::ActionHandler& handler) {
        const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if (cycle == 1)
            firstFrame = deepest = frame;
        deepest = std::min(deepest, frame);  // the stack grows downwards
        if (cycle < Cycles)
            return Async::ReportSuccess(handler);
        // Only a failure ends an uncancelled loop, so the last cycle has to fail.
        return Async::ReportCompletion(Common::Error(FailureCode, COMMON_LINE_TAG), handler);
    });
    std::shared_ptr<int> performs = inner->Performs;
    std::unique_ptr<Async::Action> cyclic = Async::CreateCyclicRunAction(std::move(inner));
    CyclicClient client;
    std::shared_ptr<Async::Job> job = cyclic->Perform(client);
    EXPECT_EQ(*performs, Cycles);
    EXPECT_EQ(client.Results.size(), 1u);
    // The minimum can't exceed the first address, so the unsigned difference doesn't wrap. Zero
    // means no cycle ran deeper than the first; starting each cycle from inside the previous
    // completion would make it grow.
    EXPECT_EQ(firstFrame - deepest, 0u);
}

}  // namespace

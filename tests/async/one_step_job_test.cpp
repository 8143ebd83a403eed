/*
 * Checks how a one-step job turns the outcome of a single action into the one result its client
 * gets. CountingJob is the job under test: its ProcessResult counts its calls and returns a preset
 * Outcome. The two actions differ in when they complete. SyncAction reports success inside
 * Perform, while OneStepLaterAction keeps the handler so that a test can complete it by hand once
 * Perform has returned.
 */
#include "async/error.h"
#include "async/one_step_job.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t FailureCode = 0x00AC0001;

struct OneStepClient : Async::ActionHandler {
    void Completed(const Common::Error& result) override { Results.push_back(result); }
    std::vector<Common::Error> Results;
};

class OneStepLaterAction : public Async::Action {
public:
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        ++Performs;
        // Kept as a bare address, so the job must still be alive when the test calls it; each test
        // holds the job in a shared_ptr to its end.
        Handler = &handler;
        return std::make_shared<Async::Detail::NullJob>();
    }
    Async::ActionHandler* Handler = nullptr;
    int Performs = 0;
};

class SyncAction : public Async::Action {
public:
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        return Async::ReportSuccess(handler);
    }
};

class CountingJob : public Async::OneStepJob {
public:
    int Processed = 0;
    Common::Error Outcome;

protected:
    Common::Error ProcessResult() override {
        ++Processed;
        return Outcome;
    }
};

TEST(OneStepJob, SynchronousSuccessCompletesInsidePerform) {
    auto job = std::make_shared<CountingJob>();
    OneStepClient client;
    SyncAction action;
    job->Perform(action, client);
    ASSERT_EQ(client.Results.size(), 1u);
    EXPECT_EQ(client.Results[0], Common::Success);
    EXPECT_EQ(job->Processed, 1);
}

TEST(OneStepJob, LaterFailureSkipsProcessResult) {
    auto job = std::make_shared<CountingJob>();
    OneStepClient client;
    OneStepLaterAction action;
    job->Perform(action, client);
    EXPECT_TRUE(client.Results.empty());
    const Common::Error failure(FailureCode, u"failed", COMMON_LINE_TAG);
    action.Handler->Completed(failure);
    ASSERT_EQ(client.Results.size(), 1u);
    // Comparing the info pointers shows that the failure itself came through, not a new error with
    // the same text.
    EXPECT_EQ(client.Results[0].GetInfo(), failure.GetInfo());
    EXPECT_EQ(job->Processed, 0);
}

TEST(OneStepJob, ProcessResultCanTurnSuccessIntoFailure) {
    auto job = std::make_shared<CountingJob>();
    job->Outcome = Common::Error(FailureCode, u"nothing found", COMMON_LINE_TAG);
    OneStepClient client;
    OneStepLaterAction action;
    job->Perform(action, client);
    action.Handler->Completed(Common::Success);
    ASSERT_EQ(client.Results.size(), 1u);
    EXPECT_EQ(client.Results[0].GetMessage(), u"nothing found");
}

TEST(OneStepJob, CancelBeforePerformCompletesAtOnce) {
    auto job = std::make_shared<CountingJob>();
    OneStepClient client;
    OneStepLaterAction action;
    // No action exists yet, so the job has to remember the request: Perform must then leave the
    // action alone and still deliver one result.
    job->Cancel();
    job->Perform(action, client);
    EXPECT_EQ(action.Performs, 0);
    ASSERT_EQ(client.Results.size(), 1u);
    EXPECT_EQ(client.Results[0].GetCode(), Async::ErrorCode::Canceled);
    EXPECT_EQ(job->Describe().Text, u"ASYNC: Unidentified job.");
}

}  // namespace

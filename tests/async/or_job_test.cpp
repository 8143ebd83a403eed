/*
 * Checks a job that races two actions and gives its client the result of the one that completes
 * first. StartOrJob performs the first action, then the second unless the first has already
 * completed. Once one has a result the other is cancelled, and the client is told only after both
 * have finished. Contestant plays either side, and the tests complete it by hand through its
 * stored handler.
 */
#include "async/error.h"
#include "async/or_job.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr uint32_t OrFailureCode = 0x00AC0001;

struct OrClient : Async::ActionHandler {
    void Completed(const Common::Error& result) override { Results.push_back(result); }
    std::vector<Common::Error> Results;
};

// Completes at once with a fixed result, or later through its handler; its job answers Cancel
// by completing with the canceled error.
class Contestant : public Async::Action {
public:
    explicit Contestant(bool atOnce, Common::Error result = Common::Success)
        : AtOnce(atOnce), Result(std::move(result)) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        ++Performs;
        if (AtOnce)
            return Async::ReportCompletion(Result, handler);
        Handler = &handler;
        // The job refers back to this action, so the Contestant must outlive it; the tests declare
        // the job last, which destroys it first.
        return std::make_shared<CancelJob>(*this);
    }
    struct CancelJob : Async::BaseJob {
        explicit CancelJob(Contestant& owner) : Owner(owner) {}
        void Cancel() override {
            ++Owner.Cancels;
            if (Owner.Handler && Owner.HonourCancel) {
                // The handler is cleared before the call, so another Cancel, even one made from
                // inside Completed, can't complete the action twice.
                Async::ActionHandler* handler = std::exchange(Owner.Handler, nullptr);
                handler->Completed(Async::CanceledError::Get());
            }
        }
        Contestant& Owner;
    };
    const bool AtOnce;
    const Common::Error Result;
    // When false, a Cancel is only counted and the action stays pending until the test completes
    // it.
    bool HonourCancel = true;
    Async::ActionHandler* Handler = nullptr;
    int Performs = 0;
    int Cancels = 0;
};

TEST(OrJob, FirstCompletingAtOnceNeverStartsTheSecond) {
    Contestant first(true, Common::Error(OrFailureCode, u"first", COMMON_LINE_TAG));
    Contestant second(false);
    OrClient client;
    std::shared_ptr<Async::Job> job = Async::Detail::StartOrJob(first, second, client);
    EXPECT_EQ(second.Performs, 0);
    ASSERT_EQ(client.Results.size(), 1u);
    EXPECT_EQ(client.Results[0].GetMessage(), u"first");
}

TEST(OrJob, SecondFailingFirstCancelsTheFirstAndWaitsForIt) {
    Contestant first(false);
    first.HonourCancel = false;  // the first one takes its time to finish
    Contestant second(false);
    OrClient client;
    std::shared_ptr<Async::Job> job = Async::Detail::StartOrJob(first, second, client);
    // Taken out first, as in CancelJob, so that a cancel reaching the second can't complete it
    // again.
    Async::ActionHandler* secondHandler = std::exchange(second.Handler, nullptr);
    secondHandler->Completed(Common::Error(OrFailureCode, u"second failed", COMMON_LINE_TAG));
    EXPECT_EQ(first.Cancels, 1);
    EXPECT_TRUE(client.Results.empty());  // the first is still running
    first.Handler->Completed(Common::Success);
    ASSERT_EQ(client.Results.size(), 1u);
    // The later success of the first does not replace the failure that came before it.
    EXPECT_EQ(client.Results[0].GetMessage(), u"second failed");
}

TEST(OrJob, CancelCancelsBoth) {
    Contestant first(false);
    Contestant second(false);
    OrClient client;
    std::shared_ptr<Async::Job> job = Async::Detail::StartOrJob(first, second, client);
    job->Cancel();
    EXPECT_EQ(first.Cancels, 1);
    EXPECT_EQ(second.Cancels, 1);
    ASSERT_EQ(client.Results.size(), 1u);
    EXPECT_EQ(client.Results[0].GetCode(), Async::ErrorCode::Canceled);
}

}  // namespace

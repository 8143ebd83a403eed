/*
 * Tests DetachController::Detach, which performs an action and keeps a list of objects alive until
 * that action completes. The scripted action completes either inside Perform or when the test
 * calls the saved handler. A weak pointer to a listed object shows when the object is released.
 */
#include "async/detach_controller.h"
#include "async/error.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Completes synchronously with a fixed result, or keeps the handler for later.
class ScriptedAction : public Async::Action {
public:
    explicit ScriptedAction(bool later, Common::Error result = Common::Success)
        : Later(later), Result(std::move(result)) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        if (!Later)
            return Async::ReportCompletion(Result, handler);
        Handler = &handler;
        return Job;
    }
    struct CancelCountingJob : Async::BaseJob {
        void Cancel() override { ++Cancels; }
        int Cancels = 0;
    };
    const bool Later;
    const Common::Error Result;
    Async::ActionHandler* Handler = nullptr;
    std::shared_ptr<CancelCountingJob> Job = std::make_shared<CancelCountingJob>();
};

TEST(DetachController, SynchronousCompletionReleasesEverythingBeforeReturning) {
    const struct {
        const char* Name;
        Common::Error Result;
    } cases[] = {
        {"success", Common::Success},
        {"canceled", Async::CanceledError::Get()},
        {"failure", Common::Error(0x00AC0001, u"lost", COMMON_LINE_TAG)},
    };
    for (const auto& c : cases) {
        auto kept = std::make_shared<int>(1);
        std::weak_ptr<int> watch = kept;
        Async::DetachController::KeepAliveList keepAlive{kept};
        // Leaves the list as the only owner, so the weak pointer expires as soon as the list's
        // reference is dropped.
        kept.reset();
        ScriptedAction action(false, c.Result);
        std::shared_ptr<Async::Job> job = Async::DetachController::Detach(keepAlive, action);
        EXPECT_TRUE(keepAlive.empty()) << c.Name;
        EXPECT_TRUE(watch.expired()) << c.Name;
        ASSERT_NE(job, nullptr) << c.Name;
        // Nothing is left to cancel, but the caller still gets a job it can use without a null
        // check, whatever the result was.
        EXPECT_NE(dynamic_cast<Async::Detail::NullJob*>(job.get()), nullptr) << c.Name;
    }
}

TEST(DetachController, BackgroundActionKeepsObjectsAliveUntilItCompletes) {
    auto kept = std::make_shared<int>(1);
    std::weak_ptr<int> watch = kept;
    Async::DetachController::KeepAliveList keepAlive{std::move(kept)};
    ScriptedAction action(true);
    std::shared_ptr<Async::Job> job = Async::DetachController::Detach(keepAlive, action);
    EXPECT_EQ(job, action.Job);  // the caller can cancel the background action
    EXPECT_FALSE(watch.expired());
    // This job's Cancel only counts, so the action is still unfinished until the handler is called
    // below.
    job->Cancel();
    EXPECT_EQ(action.Job->Cancels, 1);
    action.Handler->Completed(Async::CanceledError::Get());
    // The local list is still in scope here, so expiry also shows that Detach took the reference
    // out of it.
    EXPECT_TRUE(watch.expired());
}

}  // namespace

/*
 * Checks the basic pieces that jobs are built from: serial numbers, descriptions, reporting a
 * result straight to a handler, and adaptors that turn a callable into an action. The serial test
 * depends on an initializer that runs before main, and on nothing else drawing serials while it
 * runs.
 */
#include "async/action_adaptor.h"
#include "async/job.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Made while the program starts, before any test creates a job: the first serial of the process.
// (No other static object of this test program makes jobs or descriptive entities.)
const uint64_t g_firstSerial = Async::Detail::NullJob().GetID();

// Keeps each error as received, so tests can check both the number of completions and whether the
// record is shared with the sender.
struct RecordingHandler : Async::ActionHandler {
    void Completed(const Common::Error& result) override { Results.push_back(result); }
    std::vector<Common::Error> Results;
};

class Entity : public Async::DescriptiveEntityBase {
public:
    Async::WorkDescription Describe() const override { return Async::WorkDescription(); }
};

TEST(Job, SerialsStartAtOneAndAreSharedByJobsAndEntities) {
    EXPECT_EQ(g_firstSerial, 1u);
    // Declaration order matters, as each object takes the next serial from one shared counter: if
    // job gets 5, entity gets 6 and common gets 7.
    Async::Detail::NullJob job;
    Entity entity;
    Async::CommonDescriptiveEntity common(Async::WorkDescription(COMMON_LINE_TAG, u"pool"));
    // Only compared as greater, because tests that ran earlier may have taken serials in between.
    EXPECT_GT(job.GetID(), g_firstSerial);
    EXPECT_EQ(entity.GetID(), job.GetID() + 1);
    EXPECT_EQ(common.GetID(), entity.GetID() + 1);
}

TEST(Job, Descriptions) {
    Async::Detail::NullJob job;
    EXPECT_EQ(job.Describe().Text, u"ASYNC: Unidentified job.");
    // The location is that of Describe itself, since a job without a description has no creation
    // place to show.
    EXPECT_STREQ(job.Describe().Location.Function, "Describe");
    EXPECT_EQ(Async::WorkDescription().Text, u"Undefined job");

    const Common::LineTag here = COMMON_LINE_TAG;
    Async::CommonDescriptiveEntity common(Async::WorkDescription(here, u"Async::Detail::ThreadPool"));
    EXPECT_EQ(common.Describe().Text, u"Async::Detail::ThreadPool");
    EXPECT_EQ(common.Describe().Location.Tag, here.Tag);

    job.Cancel();  // a null job has nothing to cancel
}

TEST(Job, ReportCompletionCompletesInTheCallingThread) {
    RecordingHandler handler;
    // The handler has been completed by the time the call returns, so there is no job to cancel
    // and the result is null. An action can return this value directly from its Perform.
    EXPECT_EQ(Async::ReportSuccess(handler), nullptr);
    ASSERT_EQ(handler.Results.size(), 1u);
    EXPECT_EQ(handler.Results[0], Common::Success);

    Common::Error cause(0x00AC0002, u"cause", COMMON_LINE_TAG);
    Common::Error failure(0x00AC0001, u"failure", COMMON_LINE_TAG);
    failure.SetSubError(cause);
    EXPECT_EQ(Async::ReportCompletion(failure, handler), nullptr);
    ASSERT_EQ(handler.Results.size(), 2u);
    EXPECT_EQ(handler.Results[1].GetInfo(), failure.GetInfo());  // the same record, shared
    EXPECT_EQ(handler.Results[1].GetSubError().GetInfo(), cause.GetInfo());
}

TEST(Job, ReportCompletionLetsTheHandlersExceptionPass) {
    struct Throwing : Async::ActionHandler {
        void Completed(const Common::Error&) override {
            Common::ThrowError(Common::Error(0x00AC0001, COMMON_LINE_TAG));
        }
    } handler;
    // The helper doesn't catch anything, so the caller has to deal with a throwing handler.
    EXPECT_THROW(Async::ReportSuccess(handler), Common::Error);
}

TEST(ActionAdaptor, PerformCallsTheCallableWithTheHandler) {
    RecordingHandler handler;
    auto job = std::make_shared<Async::Detail::NullJob>();
    int calls = 0;
    // The return type is spelled out because job is a shared_ptr to NullJob, while the action
    // interface returns a shared_ptr to Job.
    auto callable = [&](Async::ActionHandler& h) -> std::shared_ptr<Async::Job> {
        // Captured by reference, so calls made through a copy of the lambda count here too, and
        // both adaptors together give 2.
        ++calls;
        EXPECT_EQ(&h, &handler);
        return job;
    };
    Async::ActionRefAdaptor<decltype(callable)> byReference(callable);
    EXPECT_EQ(byReference.Perform(handler), job);

    // The owning adaptor keeps its data alive as long as the action lives.
    auto kept = std::make_shared<int>(7);
    // Taken before kept is moved into the adaptor. From then on the adaptor holds the only strong
    // reference, so watch expires exactly when the adaptor releases it.
    std::weak_ptr<int> watch = kept;
    std::shared_ptr<Async::Action> owning = std::make_shared<
        Async::Detail::ActionAdaptor<decltype(callable), std::shared_ptr<int>>>(callable,
                                                                                std::move(kept));
    EXPECT_EQ(owning->Perform(handler), job);
    EXPECT_FALSE(watch.expired());
    owning.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(calls, 2);
}

}  // namespace

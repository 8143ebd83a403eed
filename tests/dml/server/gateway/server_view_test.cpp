/*
 * Checks on one thread how a server view delivers news and how it ends. The fixture is used
 * without detached dispatch, so a Publish has delivered by the time it returns and handlers are
 * checked without waiting. A view ends either by Dispose, through the address taken from the
 * manager, or by its destruction; both complete a waiting read with Canceled.
 */
#include "dml/server/gateway/server_view.h"

#include "dml/server/gateway/server_view_fixture.h"

namespace ServerViewTests {

using namespace ServerTest;

constexpr uint32_t Canceled = 0xF90002;

// An error without an info record gives 0, so the test that expects 1 also proves that a record is
// attached.
uint64_t TraceLevelOf(const Common::Error& error) {
    Common::ErrorInfo* record = error.GetInfo();
    return record ? record->Ops->GetNumberParameter(record, "TraceLevel") : 0;
}

TEST(ServerViewTest, ReadNewsDeliversBufferedNewsAtOnceAndOtherwiseWaits) {
    SubscriptionFixture f;
    EXPECT_EQ(f.Manager.Count(), 1u);
    f.Publish(1);
    f.Publish(2);
    f.Publish(3);
    CountingSubscriber subscriber;
    ResultHandler first;
    auto job = f.View->ReadNews(subscriber, first);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(first.Code(), 0u) << "completed before ReadNews returned";
    EXPECT_EQ(subscriber.Created.load(), 3);

    // The first read took all three objects, so this one finds nothing and stays open until
    // Publish(4) completes it and raises the count from 3 to 4.
    ResultHandler second;
    auto waiting = f.View->ReadNews(subscriber, second);
    EXPECT_FALSE(second.Code().has_value());
    f.Publish(4);
    EXPECT_EQ(second.Code(), 0u);
    EXPECT_EQ(subscriber.Created.load(), 4);
}

TEST(ServerViewTest, DisposeEndsAWaitingReadAndRefusesLaterReads) {
    SubscriptionFixture f;
    CountingSubscriber subscriber;
    ResultHandler read;
    auto job = f.View->ReadNews(subscriber, read);
    ASSERT_FALSE(read.Code().has_value());

    Dml::Disposable* disposable = f.Manager.TakeOne();
    ASSERT_NE(disposable, nullptr);
    ResultHandler disposed;
    auto disposeJob = disposable->Dispose(disposed);
    EXPECT_EQ(read.Code(), Canceled);
    EXPECT_EQ(disposed.Code(), 0u);
    EXPECT_EQ(disposeJob->Describe().Text, u"DML view shutdown job.");

    ResultHandler later;
    // A refused read returns no job, yet its handler is still completed; callers must not take a
    // null job for a missing result.
    EXPECT_EQ(f.View->ReadNews(subscriber, later), nullptr);
    EXPECT_EQ(later.Code(), Dml::DisposedObjectAccess);
    f.Publish(1);
    EXPECT_EQ(subscriber.Created.load(), 0);

    // Disposing twice is allowed and succeeds again.
    ResultHandler again;
    disposable->Dispose(again);
    EXPECT_EQ(again.Code(), 0u);
    f.View.reset();
    EXPECT_EQ(f.Manager.Unregistrations.load(), 0) << "a disposed view does not call the manager";
}

TEST(ServerViewTest, TheDisposedErrorCarriesItsTraceLevel) {
    SubscriptionFixture f;
    ResultHandler disposed;
    f.Manager.TakeOne()->Dispose(disposed);
    EXPECT_EQ(disposed.Code(), 0u) << "no read: done at once";
    CountingSubscriber subscriber;
    // Keeps the whole error, since the message and the trace level are checked besides the code.
    struct Capture final : Async::ActionHandler {
        Common::Error Result;
        void Completed(const Common::Error& result) override { Result = result; }
    } capture;
    f.View->ReadNews(subscriber, capture);
    EXPECT_EQ(capture.Result.GetCode(), Dml::DisposedObjectAccess);
    EXPECT_EQ(capture.Result.GetMessage(), u"DML: Cannot access a disposed object.");
    EXPECT_EQ(TraceLevelOf(capture.Result), 1u);
}

TEST(ServerViewTest, DestroyingAViewThatWasNeverDisposedUnregistersIt) {
    SubscriptionFixture f;
    // The address was not taken out of the manager here, so the view itself has to remove it, with
    // exactly one call.
    f.View.reset();
    EXPECT_EQ(f.Manager.Unregistrations.load(), 1);
    EXPECT_EQ(f.Manager.Count(), 0u);
}

// A view destroyed while a read waits ends that read with the canceled error, quietly: the
// caller's job, released or not, never refers to a queue that is gone.
TEST(ServerViewTest, DestroyingAViewEndsItsWaitingRead) {
    for (const bool keepJob : {true, false}) {
        SubscriptionFixture f;
        CountingSubscriber subscriber;
        ResultHandler read;
        auto job = f.View->ReadNews(subscriber, read);
        if (!keepJob)
            job.reset();
        // Letting go of the job does not cancel the read: it is still open in both rounds, and
        // only the reset of the view ends it.
        EXPECT_FALSE(read.Code().has_value());
        f.View.reset();
        EXPECT_EQ(read.Code(), Canceled) << "job kept: " << keepJob;
        f.Publish(1);
        EXPECT_EQ(subscriber.Created.load(), 0);
    }
}

}  // namespace ServerViewTests

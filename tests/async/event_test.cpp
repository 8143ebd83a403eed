// The asynchronous event: waits complete when the event is signalled, in the order they were
// made, once each, also when cancelled or when the event goes away first.
#include "async/error.h"
#include "async/event.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Records the codes it receives into a shared list, tagged with its own number.
struct Waiter : Async::ActionHandler {
    Waiter(int number, std::vector<int>* order) : Number(number), Order(order) {}
    void Completed(const Common::Error& result) override {
        ++Calls;
        Code = result.GetCode();
        if (Order)
            Order->push_back(Number);
    }
    int Number;
    std::vector<int>* Order;
    int Calls = 0;
    uint32_t Code = 0xFFFFFFFF;
};

TEST(AsyncEvent, WaitOnSignalledEventCompletesAtOnce) {
    Async::Event event(1);
    Waiter waiter(0, nullptr);
    EXPECT_EQ(event.Wait(waiter), nullptr);
    EXPECT_EQ(waiter.Calls, 1);
    EXPECT_EQ(waiter.Code, 0u);
}

TEST(AsyncEvent, SetCompletesWaitersInOrderAndStaysSignalledUntilReset) {
    std::vector<int> order;
    Async::Event event;
    Waiter first(1, &order), second(2, &order);
    auto job1 = event.Wait(first);
    auto job2 = event.Wait(second);
    ASSERT_NE(job1, nullptr);
    ASSERT_NE(job2, nullptr);
    EXPECT_EQ(first.Calls, 0);
    event.Set();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(first.Code, 0u);
    EXPECT_EQ(second.Code, 0u);

    Waiter later(3, nullptr);
    EXPECT_EQ(event.Wait(later), nullptr);
    EXPECT_EQ(later.Calls, 1);

    event.Reset();
    Waiter afterReset(4, nullptr);
    auto job4 = event.Wait(afterReset);
    EXPECT_NE(job4, nullptr);
    EXPECT_EQ(afterReset.Calls, 0);
    event.Set();
    EXPECT_EQ(afterReset.Calls, 1);
    // A completed waiting job ignores a cancel.
    job4->Cancel();
    EXPECT_EQ(afterReset.Calls, 1);
}

TEST(AsyncEvent, CancelledWaitCompletesOnceWithCanceled) {
    Async::Event event;
    Waiter cancelled(1, nullptr), kept(2, nullptr);
    auto job = event.Wait(cancelled);
    auto other = event.Wait(kept);
    job->Cancel();
    EXPECT_EQ(cancelled.Calls, 1);
    EXPECT_EQ(cancelled.Code, Async::ErrorCode::Canceled);
    job->Cancel();
    event.Set();
    EXPECT_EQ(cancelled.Calls, 1);
    EXPECT_EQ(kept.Calls, 1);
    EXPECT_EQ(kept.Code, 0u);
}

TEST(AsyncEvent, FailureSignalCompletesWaitersAndLeavesEventUnsignalled) {
    Async::Event event;
    Waiter waiter(1, nullptr);
    auto job = event.Wait(waiter);
    event.Signal(Common::Error(0x00AB0001, u"failed", COMMON_LINE_TAG));
    EXPECT_EQ(waiter.Code, 0x00AB0001u);
    Waiter next(2, nullptr);
    auto nextJob = event.Wait(next);
    EXPECT_NE(nextJob, nullptr);
    EXPECT_EQ(next.Calls, 0);
    event.Set();
    EXPECT_EQ(next.Code, 0u);
}

TEST(AsyncEvent, DestructionCompletesPendingWaitsWithCanceled) {
    Waiter waiter(1, nullptr);
    std::shared_ptr<Async::Job> job;
    {
        Async::Event event;
        job = event.Wait(waiter);
    }
    EXPECT_EQ(waiter.Calls, 1);
    EXPECT_EQ(waiter.Code, Async::ErrorCode::Canceled);
    // The event is gone; the job the waiter still holds must not reach it.
    job->Cancel();
    EXPECT_EQ(waiter.Calls, 1);
}

// A waiter's handler that waits again on the same event from inside its completion: the
// signal in progress does not complete the new wait, the next one does.
TEST(AsyncEvent, WaitFromInsideCompletionAfterFailureWaitsForNextSignal) {
    Async::Event event;
    struct Rewaiter : Async::ActionHandler {
        explicit Rewaiter(Async::Event& e) : Ev(e) {}
        void Completed(const Common::Error&) override {
            if (++Calls == 1)
                Job = Ev.Wait(*this);
        }
        Async::Event& Ev;
        std::shared_ptr<Async::Job> Job;
        int Calls = 0;
    } rewaiter(event);
    auto job = event.Wait(rewaiter);
    event.Signal(Common::Error(0x00AB0002, u"failed", COMMON_LINE_TAG));
    EXPECT_EQ(rewaiter.Calls, 1);
    event.Set();
    EXPECT_EQ(rewaiter.Calls, 2);
}

}  // namespace

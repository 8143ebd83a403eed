// The object queue: values wait while no read does, a waiting read takes the next value in the
// producer's thread, one read at a time, and every reader's handler is completed exactly once.
#include "async/error.h"
#include "async/object_queue.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using IntQueue = Async::Detail::Queue<int>;

// Collects values; answers true (stop) for the value StopAt.
struct Collector : Async::ObjectConsumer<int> {
    explicit Collector(int stopAt = -1) : StopAt(stopAt) {}
    bool Consume(const int& value) override {
        Values.push_back(value);
        Threads.push_back(std::this_thread::get_id());
        return value == StopAt;
    }
    int StopAt;
    std::vector<int> Values;
    std::vector<std::thread::id> Threads;
};

struct Handler : Async::ActionHandler {
    void Completed(const Common::Error& result) override {
        ++Calls;
        Code = result.GetCode();
    }
    int Calls = 0;
    uint32_t Code = 0xFFFFFFFF;
};

Async::WorkDescription DescribeReads() {
    return Async::WorkDescription(COMMON_LINE_TAG, u"test reads");
}

TEST(ObjectQueue, ReadTakesQueuedValuesInOrderAndCompletesBeforeReturning) {
    IntQueue queue;
    for (int v : {1, 2, 3})
        EXPECT_FALSE(queue.Consume(v));
    Collector collector;
    Handler handler;
    EXPECT_EQ(queue.Read(collector, handler), nullptr);
    EXPECT_EQ(collector.Values, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(handler.Calls, 1);
    EXPECT_EQ(handler.Code, 0u);
}

TEST(ObjectQueue, StopWhileTakingQueuedValuesDropsTheRestAndAllLaterValues) {
    IntQueue queue;
    for (int v : {1, 2, 3})
        queue.Consume(v);
    Collector collector(2);
    Handler handler;
    queue.Read(collector, handler);
    EXPECT_EQ(collector.Values, (std::vector<int>{1, 2}));
    EXPECT_EQ(handler.Code, 0u);
    EXPECT_TRUE(queue.Consume(4));
    // Nothing was stored: a new read waits.
    Collector next;
    Handler nextHandler;
    auto job = queue.Read(next, nextHandler);
    EXPECT_NE(job, nullptr);
    EXPECT_EQ(nextHandler.Calls, 0);
    job->Cancel();
    EXPECT_EQ(nextHandler.Code, Async::ErrorCode::Canceled);
}

TEST(ObjectQueue, WaitingReadReceivesOneValueInTheProducersThread) {
    IntQueue queue(&DescribeReads);
    Collector collector(7);
    Handler handler;
    auto job = queue.Read(collector, handler);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Describe().Text, u"test reads");
    std::thread::id producer;
    bool answer = false;
    std::thread([&] {
        producer = std::this_thread::get_id();
        answer = queue.Consume(7);
    }).join();
    EXPECT_TRUE(answer);  // what the consumer answered
    ASSERT_EQ(collector.Values, (std::vector<int>{7}));
    EXPECT_EQ(collector.Threads[0], producer);
    EXPECT_EQ(handler.Calls, 1);
    EXPECT_EQ(handler.Code, 0u);
    // The read has ended: the next value is stored.
    EXPECT_FALSE(queue.Consume(8));
    EXPECT_EQ(collector.Values.size(), 1u);
    // A read job describes itself with the default text when the queue has no describer.
    IntQueue plain;
    Collector c;
    Handler h;
    auto plainJob = plain.Read(c, h);
    EXPECT_EQ(plainJob->Describe().Text, u"Undefined job");
    plainJob->Cancel();
}

TEST(ObjectQueue, SecondReadFailsAtOnceAndLeavesTheFirstWaiting) {
    IntQueue queue;
    Collector first, second;
    Handler firstHandler, secondHandler;
    auto job = queue.Read(first, firstHandler);
    EXPECT_EQ(queue.Read(second, secondHandler), nullptr);
    EXPECT_EQ(secondHandler.Calls, 1);
    EXPECT_EQ(secondHandler.Code, Async::ErrorCode::InvalidResult);
    queue.Consume(5);
    EXPECT_EQ(first.Values, (std::vector<int>{5}));
    EXPECT_EQ(firstHandler.Code, 0u);
    EXPECT_TRUE(second.Values.empty());
}

TEST(ObjectQueue, CancelledReadCompletesOnceAndLaterValuesAreStored) {
    IntQueue queue;
    Collector collector;
    Handler handler;
    auto job = queue.Read(collector, handler);
    job->Cancel();
    EXPECT_EQ(handler.Calls, 1);
    EXPECT_EQ(handler.Code, Async::ErrorCode::Canceled);
    EXPECT_FALSE(queue.Consume(9));
    job->Cancel();
    EXPECT_EQ(handler.Calls, 1);
    EXPECT_TRUE(collector.Values.empty());

    // Cancelling a finished read leaves the next waiting read alone.
    Collector next;
    Handler nextHandler;
    EXPECT_EQ(queue.Read(next, nextHandler), nullptr);  // takes the stored 9
    EXPECT_EQ(next.Values, (std::vector<int>{9}));
    Collector third;
    Handler thirdHandler;
    auto waiting = queue.Read(third, thirdHandler);
    job->Cancel();
    EXPECT_EQ(thirdHandler.Calls, 0);
    queue.Consume(10);
    EXPECT_EQ(third.Values, (std::vector<int>{10}));
    EXPECT_EQ(thirdHandler.Code, 0u);
}

// The reader cancels while its consumer takes the value: the value has been delivered, the
// read completes as cancelled and the producer is told to stop.
TEST(ObjectQueue, CancelDuringDeliveryCompletesReadAsCancelled) {
    IntQueue queue;
    struct CancellingConsumer : Async::ObjectConsumer<int> {
        bool Consume(const int& value) override {
            Values.push_back(value);
            Job->Cancel();
            return false;
        }
        std::shared_ptr<Async::Job> Job;
        std::vector<int> Values;
    } consumer;
    Handler handler;
    consumer.Job = queue.Read(consumer, handler);
    EXPECT_TRUE(queue.Consume(3));
    EXPECT_EQ(consumer.Values, (std::vector<int>{3}));
    EXPECT_EQ(handler.Calls, 1);
    EXPECT_EQ(handler.Code, Async::ErrorCode::Canceled);
}

TEST(ObjectQueue, DestroyingWithAWaitingReadReportsAndCancelsIt) {
    TestSupport::ExpectAssertions();
    Collector collector;
    Handler handler;
    std::shared_ptr<Async::Job> job;
    {
        IntQueue queue;
        job = queue.Read(collector, handler);
    }
    EXPECT_NE(TestSupport::AssertionLog().find("Premature async queue destruction."),
              std::string::npos);
    EXPECT_EQ(handler.Calls, 1);
    EXPECT_EQ(handler.Code, Async::ErrorCode::Canceled);
    job->Cancel();  // the queue is gone; a completed read does not touch it
    EXPECT_EQ(handler.Calls, 1);
}

// A queue that keeps only the largest value while no read waits, through its hooks.
class MaxQueue : public IntQueue {
protected:
    int PrepareItem(const int& value) override { return value * 10; }
    void StoreBehind(Items& items, int&& value) override {
        if (value > items.front())
            items.front() = value;
    }
};

TEST(ObjectQueue, HooksPrepareAndMergeStoredValues) {
    MaxQueue queue;
    for (int v : {3, 9, 4})
        queue.Consume(v);
    Collector collector;
    Handler handler;
    queue.Read(collector, handler);
    EXPECT_EQ(collector.Values, (std::vector<int>{90}));
}

TEST(ObjectQueue, ConcurrentReadErrorIsTheInvalidResultError) {
    const Common::Error error = Async::MakeConcurrentReadError();
    EXPECT_EQ(error.GetCode(), Async::ErrorCode::InvalidResult);
    EXPECT_EQ(error.GetMessage(), u"ASYNC: The operation result is invalid.");
}

}  // namespace

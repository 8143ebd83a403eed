/*
 * Feeds before/after pairs into a filtering queue and checks what reaches a reader. The fixture's
 * even numbered units match the pattern and odd ones do not, so the numbers decide whether a
 * message is kept, reduced or dropped. Publish is the producing end and Drain the reading end; a
 * read completes at once when something is buffered and otherwise waits behind a job until a
 * matching message, a cancel or the destruction of the queue. A true answer from Publish tells the
 * producer that the queue has ended.
 */
#include "dml/server/gateway/filtering_queue.h"

#include "dml/server/gateway/server_test_util.h"
#include "support/assertion_guard.h"

namespace FilteringQueueTests {

using namespace ServerTest;

constexpr uint32_t Canceled = 0xF90002;
constexpr uint32_t ConcurrentRead = 0xF90001;

struct Fixture {
    UnitPool Pool;
    // Not owned: Create takes the pattern over, and this pointer is kept for changing it
    // afterwards.
    ChosenUnitsPattern* Pattern = nullptr;
    std::shared_ptr<Async::ObjectConsumer<Dml::Message>> In;
    std::shared_ptr<Async::ObjectReader<Dml::Message>> Out;

    Fixture() {
        auto pattern = std::make_unique<ChosenUnitsPattern>();
        Pattern = pattern.get();
        Dml::FilteringQueue::Create(std::move(pattern), In, Out);
    }
    // A unit numbered n; matching when n is even.
    SharedUnit Unit(int n) {
        SharedUnit unit = Pool.Make(n);
        if (n % 2 == 0)
            Pattern->Chosen.insert(unit.get());
        return unit;
    }
    // A negative number becomes a missing unit, so (-1, 5) is a creation and (7, -1) a deletion.
    bool Publish(int before, int after) {
        return In->Consume(Dml::Message{before < 0 ? nullptr : Unit(before),
                                        after < 0 ? nullptr : Unit(after)});
    }
    std::vector<std::string> Drain() {
        RecordingConsumer consumer(Pool);
        ResultHandler handler;
        // A null job means the read has already finished and the handler holds its result.
        auto job = Out->Read(consumer, handler);
        if (job) {  // nothing buffered: the read waits, so cancel it
            job->Cancel();
            EXPECT_EQ(handler.Code(), Canceled);
            return {};
        }
        EXPECT_EQ(handler.Code(), 0u);
        return consumer.Received();
    }
};

TEST(FilteringQueueTest, KeepsOnlyTheMatchingUnitsOfEachMessage) {
    // Even numbers match; -1 stands for no unit.
    struct Case {
        // A unit that does not match counts as missing: 2 to 3 turns into the deletion of 2, 3 to
        // 4 into the creation of 4, and 1 to 3 leaves nothing to buffer.
        int Before, After;
        std::vector<std::string> Buffered;
    } cases[] = {
        {1, 3, {}},        {-1, 5, {}},       {7, -1, {}},       {2, 4, {"2>4"}},
        {2, 3, {"-2"}},    {3, 4, {"+4"}},    {-1, 6, {"+6"}},   {8, -1, {"-8"}},
    };
    for (const Case& c : cases) {
        Fixture queue;
        EXPECT_FALSE(queue.Publish(c.Before, c.After));
        EXPECT_EQ(queue.Drain(), c.Buffered) << c.Before << " " << c.After;
    }
}

TEST(FilteringQueueTest, ReadTakesEveryBufferedMessageAtOnce) {
    Fixture queue;
    queue.Publish(-1, 2);
    queue.Publish(2, 4);
    queue.Publish(4, -1);
    RecordingConsumer consumer(queue.Pool);
    ResultHandler handler;
    EXPECT_EQ(queue.Out->Read(consumer, handler), nullptr);
    EXPECT_EQ(handler.Code(), 0u);
    EXPECT_EQ(consumer.Received(), (std::vector<std::string>{"+2", "2>4", "-4"}));
    EXPECT_TRUE(queue.Drain().empty());
}

TEST(FilteringQueueTest, AWaitingReadGetsTheNextMessageAndRejectsASecondRead) {
    Fixture queue;
    RecordingConsumer consumer(queue.Pool);
    ResultHandler handler;
    auto job = queue.Out->Read(consumer, handler);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Describe().Text, u"DML data message queue pending read queue.");

    RecordingConsumer second(queue.Pool);
    ResultHandler secondHandler;
    // The refusal goes to the second handler; the first read goes on waiting.
    EXPECT_EQ(queue.Out->Read(second, secondHandler), nullptr);
    EXPECT_EQ(secondHandler.Code(), ConcurrentRead);
    EXPECT_FALSE(handler.Code().has_value());

    queue.Publish(1, 3);  // filtered out: the read goes on waiting
    EXPECT_FALSE(handler.Code().has_value());
    EXPECT_FALSE(queue.Publish(-1, 10));
    EXPECT_EQ(handler.Code(), 0u);
    EXPECT_EQ(consumer.Received(), std::vector<std::string>{"+10"});
    EXPECT_TRUE(second.Received().empty());
    // Message 10 went straight to the waiting read, so it must not be in the buffer as well.
    EXPECT_TRUE(queue.Drain().empty());
}

TEST(FilteringQueueTest, CancelEndsAWaitingReadAndNewsAreBufferedAgain) {
    Fixture queue;
    RecordingConsumer consumer(queue.Pool);
    ResultHandler handler;
    auto job = queue.Out->Read(consumer, handler);
    ASSERT_NE(job, nullptr);
    job->Cancel();
    EXPECT_EQ(handler.Code(), Canceled);
    job->Cancel();  // a second cancel completes nothing
    EXPECT_FALSE(queue.Publish(-1, 2));
    EXPECT_TRUE(consumer.Received().empty());
    EXPECT_EQ(queue.Drain(), std::vector<std::string>{"+2"});
}

TEST(FilteringQueueTest, AConsumerThatStopsEndsTheQueue) {
    Fixture queue;
    for (int n : {2, 4, 6, 8})
        queue.Publish(-1, n);
    RecordingConsumer consumer(queue.Pool);
    // The consumer answers true at +4. The read still ends with success, but 6 and 8 are given up
    // and a later message is refused.
    consumer.StopAt = 2;
    ResultHandler handler;
    EXPECT_EQ(queue.Out->Read(consumer, handler), nullptr);
    EXPECT_EQ(handler.Code(), 0u);
    EXPECT_EQ(consumer.Received(), (std::vector<std::string>{"+2", "+4"}));
    EXPECT_TRUE(queue.Publish(-1, 10));
    EXPECT_TRUE(queue.Drain().empty());
}

TEST(FilteringQueueTest, APatternThatThrowsLosesOnlyThatMessage) {
    Fixture queue;
    // 12 is even and would match, so its loss comes from the throw alone.
    SharedUnit poison = queue.Unit(12);
    queue.Pattern->Poison = poison.get();
    EXPECT_FALSE(queue.In->Consume(Dml::Message{nullptr, poison}));
    EXPECT_FALSE(queue.Publish(-1, 14));
    EXPECT_EQ(queue.Drain(), std::vector<std::string>{"+14"});
}

TEST(FilteringQueueTest, DestroyingTheQueueCancelsAWaitingRead) {
    TestSupport::ExpectAssertions();
    UnitPool pool;
    RecordingConsumer consumer(pool);
    ResultHandler handler;
    // The job, consumer and handler are declared outside the block because the cancel is delivered
    // while the queue is being destroyed, and they must outlive it.
    std::shared_ptr<Async::Job> job;
    {
        Fixture queue;
        job = queue.Out->Read(consumer, handler);
        ASSERT_NE(job, nullptr);
    }
    EXPECT_EQ(handler.Code(), Canceled);
    EXPECT_NE(TestSupport::AssertionLog().find("Premature async queue destruction."),
              std::string::npos);

    Fixture idle;  // buffered news are simply dropped
    idle.Publish(-1, 2);
}

}  // namespace FilteringQueueTests

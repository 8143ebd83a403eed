/*
 * Drives a dispatcher in immediate mode, where messages stay queued until a call runs the queue,
 * so the order of delivery can be checked exactly. Consume and AddConsumer queue their work;
 * DispatchIfImmediate, or a RemoveConsumer called from outside a dispatch, then carries it out in
 * order. The place of an addition or removal in that queue, not the moment of dispatch, decides
 * which messages a consumer gets.
 */
#include "dml/server/gateway/message_dispatcher.h"

#include "dml/server/gateway/server_test_util.h"

#include <new>

namespace MessageDispatcherTests {

using namespace ServerTest;
using Strings = std::vector<std::string>;

Dml::CoreConfig ImmediateConfig() {
    Dml::CoreConfig config;
    config.AsyncDispatch = false;
    return config;
}

struct Fixture {
    // Declared before the dispatcher and so destroyed after it; the recording consumers hold a
    // reference to this pool.
    UnitPool Pool;
    Dml::MessageDispatcher Dispatcher{ImmediateConfig()};

    void Publish(int number) { Dispatcher.Consume(Dml::Message{nullptr, Pool.Make(number)}); }
    std::shared_ptr<RecordingConsumer> Consumer() {
        return std::make_shared<RecordingConsumer>(Pool);
    }
};

// Throws on every message: a Common::Error, or std::bad_alloc.
class ThrowingConsumer final : public Async::ObjectConsumer<Dml::Message> {
public:
    explicit ThrowingConsumer(bool outOfMemory) : OutOfMemory(outOfMemory) {}
    bool Consume(const Dml::Message&) override {
        if (OutOfMemory)
            throw std::bad_alloc();
        throw Common::Error(0x00FC7702, u"consumer fails", Common::LineTag());
    }

private:
    bool OutOfMemory;
};

// Removes itself from the dispatcher when it gets its first message.
class SelfRemovingConsumer final : public Async::ObjectConsumer<Dml::Message> {
public:
    Dml::MessageDispatcher* Dispatcher = nullptr;
    uint64_t Identity = 0;
    int Count = 0;
    bool Consume(const Dml::Message&) override {
        if (++Count == 1)
            Dispatcher->RemoveConsumer(Identity, 7);
        return false;
    }
};

TEST(MessageDispatcherTest, AConsumerGetsWhatIsQueuedBetweenItsAdditionAndRemoval) {
    Fixture f;
    EXPECT_EQ(f.Dispatcher.GetMode(), Dml::MessageDispatcher::Immediately);
    // Queued ahead of the addition, so the consumer does not get it although nothing has been
    // dispatched yet.
    f.Publish(1);
    auto consumer = f.Consumer();
    const uint64_t identity = f.Dispatcher.AddConsumer(consumer, 42);
    EXPECT_EQ(identity, reinterpret_cast<uint64_t>(consumer.get()));
    f.Publish(2);
    f.Publish(3);
    EXPECT_TRUE(consumer->Received().empty()) << "nothing is dispatched before the write ends";
    f.Dispatcher.RemoveConsumer(identity, 42);  // executes the queue before it returns
    f.Publish(4);
    f.Dispatcher.DispatchIfImmediate();
    EXPECT_EQ(consumer->Received(), (Strings{"+2", "+3"}));
}

TEST(MessageDispatcherTest, AConsumerAddedTwiceGetsEachMessageTwiceUntilOneRemoval) {
    Fixture f;
    auto consumer = f.Consumer();
    f.Dispatcher.AddConsumer(consumer, 1);
    const uint64_t identity = f.Dispatcher.AddConsumer(consumer, 2);
    f.Publish(1);
    // Both additions have the same identity, the consumer's address, so one removal ends both and
    // message 2 does not arrive even once.
    f.Dispatcher.RemoveConsumer(identity, 2);
    f.Publish(2);
    f.Dispatcher.RemoveConsumer(0xDEAD, 3);  // unknown: nothing happens
    f.Dispatcher.DispatchIfImmediate();
    EXPECT_EQ(consumer->Received(), (Strings{"+1", "+1"}));
}

TEST(MessageDispatcherTest, ARemovalFromInsideAConsumerTakesEffectInTheSameLoop) {
    Fixture f;
    auto self = std::make_shared<SelfRemovingConsumer>();
    self->Dispatcher = &f.Dispatcher;
    // Set before the first dispatch, because the consumer uses it from inside Consume.
    self->Identity = f.Dispatcher.AddConsumer(self, 7);
    auto witness = f.Consumer();
    f.Dispatcher.AddConsumer(witness, 8);
    f.Publish(1);
    f.Publish(2);
    f.Dispatcher.DispatchIfImmediate();
    f.Publish(3);
    f.Dispatcher.DispatchIfImmediate();
    // Its removal was queued behind message 2, so it still gets that one.
    EXPECT_EQ(self->Count, 2);
    // The witness sees 1 before 2. That order could be lost if the removal called during message 1
    // ran the rest of the queue on the spot.
    EXPECT_EQ(witness->Received(), (Strings{"+1", "+2", "+3"}));
}

TEST(MessageDispatcherTest, ThrowingConsumersDoNotStopTheDispatch) {
    for (bool outOfMemory : {false, true}) {
        Fixture f;
        // Added ahead of the recording consumer, so that a throw that ended the loop would keep
        // messages from it.
        f.Dispatcher.AddConsumer(std::make_shared<ThrowingConsumer>(outOfMemory), 1);
        auto consumer = f.Consumer();
        f.Dispatcher.AddConsumer(consumer, 2);
        f.Publish(1);
        f.Publish(2);
        f.Dispatcher.DispatchIfImmediate();
        f.Publish(3);
        f.Dispatcher.DispatchIfImmediate();  // the first loop let go of the dispatch
        EXPECT_EQ(consumer->Received(), (Strings{"+1", "+2", "+3"})) << outOfMemory;
    }
}

TEST(MessageDispatcherTest, ShutdownDropsWhatIsQueuedAndLaterCommandsStillRun) {
    Fixture f;
    auto consumer = f.Consumer();
    f.Dispatcher.AddConsumer(consumer, 1);
    // Carries out the addition now, so that just the three messages are queued when Shutdown
    // comes.
    f.Dispatcher.DispatchIfImmediate();
    f.Publish(1);
    f.Publish(2);
    f.Publish(3);
    f.Dispatcher.Shutdown();
    f.Dispatcher.Shutdown();
    f.Dispatcher.DispatchIfImmediate();
    EXPECT_TRUE(consumer->Received().empty());
    // Unlike detached mode, immediate mode goes on taking and delivering messages after Shutdown.
    f.Publish(4);
    f.Dispatcher.DispatchIfImmediate();
    EXPECT_EQ(consumer->Received(), Strings{"+4"});
}

}  // namespace MessageDispatcherTests

/*
 * Runs a dispatcher in its default, detached mode, where queued commands are carried out apart
 * from the calling thread. The tests queue additions, removals and messages, then wait on a
 * recording consumer before they compare what came, since delivery may lag behind the call.
 */
#include "dml/server/gateway/message_dispatcher.h"

#include "dml/server/gateway/server_test_util.h"

#include <new>
#include <thread>

namespace MessageDispatcherMtTests {

using namespace ServerTest;
using Strings = std::vector<std::string>;

class FailingConsumer final : public Async::ObjectConsumer<Dml::Message> {
public:
    std::atomic<int> Calls{0};
    bool Consume(const Dml::Message&) override {
        // Calls 1, 3, 5 throw std::bad_alloc and calls 2, 4, 6 a Common::Error, so both kinds are
        // met in one run.
        if (++Calls % 2)
            throw std::bad_alloc();
        throw Common::Error(0x00FC7703, u"consumer fails", Common::LineTag());
    }
};

Strings Creations(int from, int to) {
    Strings names;
    for (int n = from; n <= to; ++n)
        names.push_back("+" + std::to_string(n));
    return names;
}

TEST(MessageDispatcherMtTest, DetachedModeKeepsTheOrderOfAdditionsRemovalsAndMessages) {
    UnitPool pool;
    Dml::MessageDispatcher dispatcher{Dml::CoreConfig{}};
    ASSERT_EQ(dispatcher.GetMode(), Dml::MessageDispatcher::Detached);
    auto failing = std::make_shared<FailingConsumer>();
    auto first = std::make_shared<RecordingConsumer>(pool);
    auto last = std::make_shared<RecordingConsumer>(pool);
    dispatcher.AddConsumer(failing, 1);
    const uint64_t identity = dispatcher.AddConsumer(first, 2);

    std::thread writer([&] {
        for (int n = 1; n <= 50; ++n)
            dispatcher.Consume(Dml::Message{nullptr, pool.Make(n)});
    });
    // Joined first, so messages 1 to 50 are queued ahead of the removal and 51 behind it.
    writer.join();
    dispatcher.RemoveConsumer(identity, 2);
    dispatcher.Consume(Dml::Message{nullptr, pool.Make(51)});
    dispatcher.AddConsumer(last, 3);
    dispatcher.Consume(Dml::Message{nullptr, pool.Make(52)});

    ASSERT_TRUE(last->WaitFor(1));
    EXPECT_EQ(first->Received(), Creations(1, 50));
    EXPECT_EQ(last->Received(), Strings{"+52"});
    // 50 + 1 + 1 messages, though every one of its calls threw. The failing consumer was added
    // before last, and is expected to have had message 52 by the time last got it.
    EXPECT_EQ(failing->Calls.load(), 52);
}

TEST(MessageDispatcherMtTest, ShutdownJoinsTheThreadAndDropsLaterMessages) {
    UnitPool pool;
    auto consumer = std::make_shared<RecordingConsumer>(pool);
    {
        Dml::MessageDispatcher dispatcher{Dml::CoreConfig{}};
        dispatcher.AddConsumer(consumer, 1);
        for (int n = 1; n <= 3; ++n)
            dispatcher.Consume(Dml::Message{nullptr, pool.Make(n)});
        // Delivery of 1 to 3 has to be over before Shutdown, or messages dropped by it would be
        // missing below.
        ASSERT_TRUE(consumer->WaitFor(3));
        dispatcher.Shutdown();
        dispatcher.Consume(Dml::Message{nullptr, pool.Make(4)});
        dispatcher.DispatchIfImmediate();  // nothing in detached mode
    }
    EXPECT_EQ(consumer->Received(), Creations(1, 3));
}

}  // namespace MessageDispatcherMtTests

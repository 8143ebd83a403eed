#include "dml/server/gateway/filtering_queue.h"

#include "dml/server/gateway/server_test_util.h"

#include <thread>

namespace FilteringQueueMtTests {

using namespace ServerTest;

// A cancel racing with the delivery of a message to the waiting read: the message reaches the
// read or stays buffered, never both and never neither, and the read completes exactly once
// (with the canceled error when the cancel came while its consumer ran).
TEST(FilteringQueueMtTest, ACancelRacingADeliveryLosesNoMessage) {
    UnitPool pool;
    for (int round = 0; round < 300; ++round) {
        auto pattern = std::make_unique<ChosenUnitsPattern>();
        SharedUnit unit = pool.Make(round);
        pattern->Chosen.insert(unit.get());
        std::shared_ptr<Async::ObjectConsumer<Dml::Message>> in;
        std::shared_ptr<Async::ObjectReader<Dml::Message>> out;
        Dml::FilteringQueue::Create(std::move(pattern), in, out);

        RecordingConsumer consumer(pool);
        ResultHandler handler;
        auto job = out->Read(consumer, handler);
        ASSERT_NE(job, nullptr);
        std::thread producer([&] { in->Consume(Dml::Message{nullptr, unit}); });
        job->Cancel();
        producer.join();
        ASSERT_TRUE(handler.Wait());

        RecordingConsumer later(pool);
        ResultHandler laterHandler;
        auto again = out->Read(later, laterHandler);
        if (again) {
            again->Cancel();
            ASSERT_TRUE(laterHandler.Wait());
        }
        const size_t delivered = consumer.Received().size() + later.Received().size();
        ASSERT_EQ(delivered, 1u) << "round " << round;
    }
}

}  // namespace FilteringQueueMtTests

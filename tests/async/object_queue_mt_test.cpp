// Readers that keep cancelling their reads while producers push: no value is lost or delivered
// twice, and each producer's values arrive in the order it pushed them.
#include "async/object_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Collector : Async::ObjectConsumer<int> {
    bool Consume(const int& value) override {
        std::lock_guard<std::mutex> guard(Lock);
        Values.push_back(value);
        return false;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(Lock);
        return Values.size();
    }
    std::mutex Lock;
    std::vector<int> Values;
};

struct Handler : Async::ActionHandler {
    void Completed(const Common::Error&) override { Done.store(true, std::memory_order_release); }
    std::atomic<bool> Done{false};
};

TEST(ObjectQueueConcurrency, CancelRacingDeliveryLosesNoValue) {
    constexpr int Producers = 3;
    constexpr int PerProducer = 20000;
    constexpr size_t Total = Producers * PerProducer;
    Async::Detail::Queue<int> queue;
    Collector collector;
    std::atomic<int> running{Producers};
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p)
        producers.emplace_back([&, p] {
            for (int v = 0; v < PerProducer; ++v) {
                queue.Consume(p * PerProducer + v);
                std::this_thread::yield();
            }
            running.fetch_sub(1);
        });
    unsigned round = 0;
    while (collector.Count() < Total) {
        Handler handler;
        auto job = queue.Read(collector, handler);
        // Most reads are cancelled at once, racing the producers' deliveries.
        if (job && (++round % 4 != 0))
            job->Cancel();
        // A read left waiting is cancelled once no producer is left to serve it.
        while (job && !handler.Done.load(std::memory_order_acquire)) {
            if (running.load() == 0)
                job->Cancel();
            std::this_thread::yield();
        }
    }
    for (auto& producer : producers)
        producer.join();
    ASSERT_EQ(collector.Values.size(), Total);
    std::vector<int> next(Producers);
    for (int p = 0; p < Producers; ++p)
        next[p] = p * PerProducer;
    for (int value : collector.Values) {
        const int p = value / PerProducer;
        ASSERT_EQ(value, next[p]);
        ++next[p];
    }
}


struct CancelCountingReader : Async::ActionHandler {
    void Completed(const Common::Error&) override { Calls.fetch_add(1); }
    std::atomic<int> Calls{0};
};

// A read's Cancel may race with the value that ends it and with the queue's destruction right
// after; the job still finds what it locks, and the reader is completed once.
TEST(ObjectQueueConcurrency, CancelRacingDeliveryAndTheQueuesDestruction) {
    for (int round = 0; round < 2000; ++round) {
        auto queue = std::make_unique<Async::Detail::Queue<int>>();
        Collector collector;
        CancelCountingReader handler;
        std::shared_ptr<Async::Job> read = queue->Read(collector, handler);
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            while (!go.load()) {
            }
            read->Cancel();
        });
        go = true;
        queue->Consume(round);
        queue.reset();
        canceller.join();
        ASSERT_EQ(handler.Calls.load(), 1) << round;
    }
}

}  // namespace

// The gateway between threads: exclusive passages serialise, shared passages overlap.
#include "async/gateway.h"
#include "async/test_service.h"
#include "async/waiting_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Runs the gateway between real threads: many exclusive passages around an unguarded counter, two
// shared ones that must be held at the same moment, and a granted handler that blocks until the
// next grant. A request takes a holder for the flag and a handler for the outcome; after success
// the caller is inside, and resetting the holder lets others in.
TEST(GatewayThreads, ExclusivePassagesLoseNoUpdate) {
    AsyncTest::InstalledService installed;
    Async::Gateway gateway;
    constexpr int Threads = 16;
    constexpr int Rounds = 300;
    long counter = 0;  // plain: only the exclusive passage guards it
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < Rounds; ++round) {
                Async::Gateway::FlagHolder flag;
                Async::WaitingHandler handler(1);
                auto job = gateway.GetExclusivePassage(flag, handler);
                ASSERT_TRUE(handler.Wait(nullptr).IsSuccess());
                const long seen = counter;
                // Yields between the read and the write in rounds 0, 16, up to 288, so that two
                // threads inside together would probably lose an update and leave the sum below 16
                // * 300 = 4800.
                if (round % 16 == 0)
                    std::this_thread::yield();
                counter = seen + 1;
                flag.reset();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, Threads * Rounds);
}

TEST(GatewayThreads, SharedPassagesOverlap) {
    Async::Gateway gateway;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped[2] = {false, false};
    auto reader = [&](int index) {
        Async::Gateway::FlagHolder flag;
        Async::WaitingHandler handler(1);
        auto job = gateway.GetSharedPassage(flag, handler);
        ASSERT_TRUE(handler.Wait(nullptr).IsSuccess());
        inside.fetch_add(1);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The count is never lowered, so the slower reader still finds 2 after the faster one has
        // left. If the passages took turns, the first reader would time out and store false while
        // the second stored true, hence the check of both entries.
        while (inside.load() < 2 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        overlapped[index].store(inside.load() == 2);
        flag.reset();
    };
    std::thread a(reader, 0), b(reader, 1);
    a.join();
    b.join();
    EXPECT_TRUE(overlapped[0].load());
    EXPECT_TRUE(overlapped[1].load());
}

TEST(GatewayThreads, BlockedGrantedHandlerLetsThePoolServeTheQueue) {
    AsyncTest::InstalledService installed;
    Async::Gateway gateway;
    Async::Gateway::FlagHolder first;
    struct Plain : Async::ActionHandler {
        void Completed(const Common::Error&) override {}
    } plain;
    auto firstJob = gateway.GetExclusivePassage(first, plain);
    // A shared grant whose handler blocks until a second shared grant has happened: only a
    // pool thread can make that grant while the granting thread is blocked.
    struct SecondReader : Async::ActionHandler {
        void Completed(const Common::Error&) override { Granted.Completed(Common::Success); }
        Async::WaitingHandler Granted{0};
    } second;
    struct FirstReader : Async::ActionHandler {
        // Starts as a failure, so that the final success check also fails if this handler never
        // ran.
        FirstReader() : Result(0x00F90042, COMMON_LINE_TAG) {}
        void Completed(const Common::Error&) override {
            Result = Second->Granted.Wait(nullptr);
        }
        SecondReader* Second = nullptr;
        Common::Error Result;
    } firstReader;
    firstReader.Second = &second;
    Async::Gateway::FlagHolder firstFlag, secondFlag;
    auto job1 = gateway.GetSharedPassage(firstFlag, firstReader);
    auto job2 = gateway.GetSharedPassage(secondFlag, second);
    first.reset();
    // A pool thread may still be finishing the second grant when the reset returns, so the flags
    // are read only after this.
    installed.Service.JoinWorkers();
    EXPECT_TRUE(firstReader.Result.IsSuccess());
    EXPECT_NE(secondFlag, nullptr);
    firstFlag.reset();
    secondFlag.reset();
}

}  // namespace

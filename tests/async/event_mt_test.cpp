// The asynchronous event with a wait cancelled on another thread while the event is signalled
// and destroyed: the waiter is completed once and the cancel never reaches a destroyed event.
#include "async/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

struct CancelCountingWaiter : Async::ActionHandler {
    void Completed(const Common::Error&) override { Calls.fetch_add(1); }
    std::atomic<int> Calls{0};
};

TEST(AsyncEventConcurrency, CancelRacingTheSignalAndTheEventsDestruction) {
    for (int round = 0; round < 2000; ++round) {
        auto event = std::make_unique<Async::Event>();
        CancelCountingWaiter handler;
        std::shared_ptr<Async::Job> wait = event->Wait(handler);
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            while (!go.load()) {
            }
            wait->Cancel();
        });
        go = true;
        if (round % 2 == 0)
            event->Set();
        event.reset();  // completes a wait still listed with the cancellation
        canceller.join();
        ASSERT_EQ(handler.Calls.load(), 1) << round;
    }
}

}  // namespace

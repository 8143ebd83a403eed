/*
 * Checks how waiting behaves across threads: a completion posted by one thread releases a Wait
 * blocked in another, and synchronization callbacks registered on one thread stay out of sight of
 * the rest.
 */
#include "async/synchronization_callback.h"
#include "async/waiting_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

constexpr uint32_t FailureCode = 0x00AC0001;

TEST(WaitingHandlerThreads, AutoResetWaitBlocksUntilTheNextCompletion) {
    Async::WaitingHandler waiter(1);
    waiter.Completed(Common::Error(FailureCode, u"first", COMMON_LINE_TAG));
    waiter.Completed(Common::Error(FailureCode, u"second", COMMON_LINE_TAG));
    EXPECT_EQ(waiter.Wait(nullptr).GetMessage(), u"second");  // the last one stored wins

    const auto start = std::chrono::steady_clock::now();
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        waiter.Completed(Common::Error(FailureCode, u"third", COMMON_LINE_TAG));
    });
    // The first Wait used up the release left by both earlier completions, so this one has to
    // block for the other thread's result.
    EXPECT_EQ(waiter.Wait(nullptr).GetMessage(), u"third");
    // The bound is 10 ms below the 50 ms sleep, and still far above what a Wait returning at once
    // would take.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    late.join();
}

class StopCallback : public Async::ScopedSynchronizationCallback {
public:
    bool Synchronize(void*) override {
        ++Calls;
        return true;
    }
    int Calls = 0;
};

TEST(WaitingHandlerThreads, CallbackChainsArePerThread) {
    StopCallback mine;
    std::thread([] {
        EXPECT_EQ(Async::GetSynchronizationCallbackStorage()->GetTop(), nullptr);
        Async::WaitingHandler waiter(1);
        waiter.Completed(Common::Success);
        waiter.Wait(nullptr);
    }).join();
    // Wait ran on a thread whose own chain was empty, so the callback linked on this thread was
    // not called.
    EXPECT_EQ(mine.Calls, 0);
    EXPECT_EQ(Async::GetSynchronizationCallbackStorage()->GetTop(), &mine);
}

}  // namespace

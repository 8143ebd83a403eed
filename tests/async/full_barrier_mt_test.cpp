// The full barrier under cancels that race completions on other threads: cancel, add more
// actions, cancel again while the earlier cancelled actions are still completing.
#include "async/error.h"
#include "async/full_barrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Counter : Async::ResultAccumulator {
    void Accumulate(uint32_t, const Common::Error&) override { Calls.fetch_add(1); }
    std::atomic<int> Calls{0};
};

struct Waiter : Async::ActionHandler {
    void Completed(const Common::Error& result) override {
        Code.store(result.GetCode());
        Calls.fetch_add(1);
    }
    std::atomic<uint32_t> Code{0xFFFFFFFF};
    std::atomic<int> Calls{0};
};

// Completes on a thread of its own after a short while, cancelled or not; a cancel only makes
// it hurry. With UntilCancelled set, a run waits for its cancel.
class BarrierAction : public Async::Action {
public:
    struct CancelJob : Async::BaseJob {
        explicit CancelJob(std::shared_ptr<std::atomic<bool>> flag) : Flag(std::move(flag)) {}
        void Cancel() override { Flag->store(true); }
        std::shared_ptr<std::atomic<bool>> Flag;
    };

    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        const unsigned delay = Spins++ % 5;
        const bool untilCancelled = UntilCancelled;
        Threads.emplace_back([&handler, cancelled, delay, untilCancelled] {
            for (unsigned i = 0; (untilCancelled || i < delay * 50) && !cancelled->load(); ++i)
                std::this_thread::yield();
            handler.Completed(cancelled->load() ? Async::CanceledError::Get() : Common::Success);
        });
        return std::make_shared<CancelJob>(cancelled);
    }
    void Join() {
        for (auto& thread : Threads)
            thread.join();
        Threads.clear();
    }

    bool UntilCancelled = false;

private:
    unsigned Spins = 0;
    std::vector<std::thread> Threads;
};

TEST(FullBarrierConcurrency, RepeatedCancelsWhileActionsCompleteElsewhere) {
    for (int round = 0; round < 50; ++round) {
        Counter counter;
        BarrierAction action;
        Waiter waiter;
        std::shared_ptr<Async::Job> waited;
        {
            Async::FullBarrier barrier(counter);
            auto job = Async::PeekBarrierJobForTesting(barrier);
            for (int batch = 0; batch < 3; ++batch) {
                for (int i = 0; i < 4; ++i)
                    barrier.Perform(action);
                job->Cancel();
            }
            // Still running at the last cancel however slowly this thread goes, so the barrier
            // ends cancelled even when every earlier action had completed before its cancel.
            action.UntilCancelled = true;
            barrier.Perform(action);
            waited = barrier.Wait(waiter);
            ASSERT_EQ(waited, job);
            job->Cancel();
        }
        action.Join();
        EXPECT_EQ(counter.Calls.load(), 13);
        EXPECT_EQ(waiter.Calls.load(), 1);
        EXPECT_EQ(waiter.Code.load(), Async::ErrorCode::Canceled);
    }
}

}  // namespace

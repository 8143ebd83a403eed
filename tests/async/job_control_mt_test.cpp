// Concurrency tests of the job control and the waiting handler: runs whose Perform returning,
// completion and cancellations race on several threads must each reach the client exactly once.
#include "async/error.h"
#include "async/job_control.h"
#include "async/waiting_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using Async::JobControl;

constexpr int RunsPerThread = 12500;  // 100,000 runs on 8 threads
constexpr int Threads = 8;
constexpr uint32_t FailureCode = 0x00AC0001;

// A job completed at most once, by whichever comes first: the thread that picks it from the
// queue or its own Cancel, which honours the request, ignores it or finishes the work anyway.
class RaceJob : public Async::BaseJob {
public:
    enum OnCancel { CompleteCanceled, Ignore, CompleteSuccess };
    RaceJob(Async::ActionHandler& handler, OnCancel onCancel) : Handler(handler), Behaviour(onCancel) {}
    void Complete(const Common::Error& result) {
        if (!Done.exchange(true, std::memory_order_acq_rel))
            Handler.Completed(result);
    }
    void Cancel() override {
        if (Behaviour == CompleteCanceled)
            Complete(Async::CanceledError::Get());
        else if (Behaviour == CompleteSuccess)
            Complete(Common::Success);
    }

private:
    Async::ActionHandler& Handler;
    const OnCancel Behaviour;
    std::atomic<bool> Done{false};
};

class PendingQueue {
public:
    void Push(std::shared_ptr<RaceJob> job) {
        std::lock_guard<std::mutex> lock(Guard);
        Jobs.push_back(std::move(job));
    }
    std::shared_ptr<RaceJob> Pop() {
        std::lock_guard<std::mutex> lock(Guard);
        if (Jobs.empty())
            return nullptr;
        std::shared_ptr<RaceJob> job = std::move(Jobs.front());
        Jobs.pop_front();
        return job;
    }
    bool Empty() {
        std::lock_guard<std::mutex> lock(Guard);
        return Jobs.empty();
    }

private:
    std::mutex Guard;
    std::deque<std::shared_ptr<RaceJob>> Jobs;
};

// Completes the job it is handed at once, or leaves it to another thread, by a script chosen per
// run.
class RaceAction : public Async::Action {
public:
    enum Mode {
        SyncSuccess,
        SyncFailure,
        ThrowAfterSync,
        Async,                // the job honours Cancel
        AsyncIgnoringCancel,  // the job ignores Cancel
        AsyncFinishingOnCancel,  // the job's Cancel completes it with success
        AsyncSlowReturn,      // Perform returns late, often after the completion
        AsyncWithoutJob,      // completes later but returns the empty job
        ModeCount
    };
    RaceAction(PendingQueue& queue) : Queue(queue) {}
    Mode Next = SyncSuccess;

    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        switch (Next) {
        case SyncSuccess:
            return Async::ReportSuccess(handler);
        case SyncFailure:
            return Async::ReportCompletion(Common::Error(FailureCode, COMMON_LINE_TAG), handler);
        case ThrowAfterSync:
            Async::ReportSuccess(handler);
            Common::ThrowError(Common::Error(FailureCode, COMMON_LINE_TAG));
        default:
            break;
        }
        auto job = std::make_shared<RaceJob>(
            handler, Next == AsyncIgnoringCancel      ? RaceJob::Ignore
                     : Next == AsyncFinishingOnCancel ? RaceJob::CompleteSuccess
                                                      : RaceJob::CompleteCanceled);
        Queue.Push(job);
        if (Next == AsyncSlowReturn)
            for (int i = 0; i < 200; ++i)
                std::this_thread::yield();
        if (Next == AsyncWithoutJob)
            return nullptr;
        return job;
    }

private:
    PendingQueue& Queue;
};

class CountingJobClient : public Async::ActionHandler {
public:
    void Completed(const Common::Error& result) override {
        const uint32_t code = result.GetCode();
        if (code == 0 || code == FailureCode || code == Async::ErrorCode::Canceled ||
            code == Async::ErrorCode::JobFailed || code == Async::ErrorCode::OperationException)
            Count.fetch_add(1, std::memory_order_acq_rel);
        else
            Unexpected.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<int> Count{0};
    std::atomic<int> Unexpected{0};
};

bool CompleteOnePending(PendingQueue& queue, std::mt19937& random) {
    std::shared_ptr<RaceJob> job = queue.Pop();
    if (!job)
        return false;
    const unsigned dice = random() % 8;
    job->Complete(dice == 0   ? Common::Error(FailureCode, COMMON_LINE_TAG)
                  : dice == 1 ? Async::CanceledError::Get()
                              : Common::Success);
    return true;
}

TEST(JobControlStress, EveryRunReachesItsClientExactlyOnce) {
    PendingQueue queue;
    std::vector<std::unique_ptr<JobControl>> controls;
    std::vector<std::unique_ptr<CountingJobClient>> clients;
    for (int i = 0; i < Threads; ++i) {
        controls.push_back(std::make_unique<JobControl>());
        clients.push_back(std::make_unique<CountingJobClient>());
    }
    Async::CommonDescriptiveEntity describer(Async::WorkDescription(COMMON_LINE_TAG, u"stress"));
    std::atomic<bool> stuck{false};

    auto owner = [&](int index) {
        std::mt19937 random(1234 + index);
        JobControl& control = *controls[index];
        CountingJobClient& client = *clients[index];
        RaceAction action(queue);
        for (int run = 0; run < RunsPerThread && !stuck.load(); ++run) {
            action.Next = static_cast<RaceAction::Mode>(random() % RaceAction::ModeCount);
            const unsigned dice = random() % 16;
            if (dice == 0)
                control.Cancel();
            control.Perform(action, &client, dice % 2 ? &describer : nullptr);
            if (dice < 5)
                control.Cancel();
            // Wait for this run's completion, meanwhile completing other runs and cancelling
            // other threads' controls at random moments (also between their runs).
            for (long spins = 0; client.Count.load(std::memory_order_acquire) <= run; ++spins) {
                if (random() % 4 == 0)
                    controls[random() % Threads]->Cancel();
                if (!CompleteOnePending(queue, random))
                    std::this_thread::yield();
                if (spins > 50'000'000) {
                    stuck.store(true);
                    return;
                }
            }
            EXPECT_EQ(client.Count.load(), run + 1) << "thread " << index << ", run " << run;
        }
        // Help the others finish.
        while (!stuck.load() && CompleteOnePending(queue, random)) {
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i)
        threads.emplace_back(owner, i);
    for (auto& thread : threads)
        thread.join();

    ASSERT_FALSE(stuck.load()) << "a run never reached its client";
    std::mt19937 random(7);
    while (CompleteOnePending(queue, random)) {
    }
    for (int i = 0; i < Threads; ++i) {
        EXPECT_EQ(clients[i]->Count.load(), RunsPerThread) << "thread " << i;
        EXPECT_EQ(clients[i]->Unexpected.load(), 0) << "thread " << i;
        const uint64_t state = controls[i]->State();
        EXPECT_TRUE(state == JobControl::STATE_BEGIN ||
                    state == JobControl::STATE_CANCEL_SCHEDULED_WAIT_ALL);
    }
}

// The synchronous data store's pattern: a control and a waiting handler on the stack per call,
// destroyed as soon as the wait returns, while completions and cancellations come from other
// threads.
TEST(WaitingHandlerStress, BlockingCallsSeeTheirOwnResult) {
    PendingQueue queue;
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    constexpr int Callers = 4;
    constexpr int Calls = RunsPerThread / 2;

    std::vector<std::thread> completers;
    for (int i = 0; i < 3; ++i)
        completers.emplace_back([&, i] {
            std::mt19937 random(99 + i);
            while (!stop.load()) {
                std::shared_ptr<RaceJob> job = queue.Pop();
                if (!job) {
                    std::this_thread::yield();
                    continue;
                }
                if (random() % 3 == 0)
                    job->Cancel();
                job->Complete(Common::Success);
            }
        });

    std::vector<std::thread> callers;
    for (int c = 0; c < Callers; ++c)
        callers.emplace_back([&, c] {
            std::mt19937 random(5 + c);
            RaceAction action(queue);
            for (int call = 0; call < Calls; ++call) {
                action.Next = random() % 2 ? RaceAction::Async : RaceAction::SyncSuccess;
                JobControl control;
                Async::WaitingHandler waiter(1);
                control.Perform(action, &waiter, nullptr);
                const Common::Error result = waiter.Wait(nullptr);
                const uint32_t code = result.GetCode();
                EXPECT_TRUE(code == 0 || code == Async::ErrorCode::Canceled) << std::hex << code;
            }
            done.fetch_add(1);
        });
    for (auto& thread : callers)
        thread.join();
    stop.store(true);
    for (auto& thread : completers)
        thread.join();
    EXPECT_EQ(done.load(), Callers);
    EXPECT_TRUE(queue.Empty());
}

}  // namespace

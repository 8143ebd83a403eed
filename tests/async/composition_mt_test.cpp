// Concurrency tests of the small compositions: or-job, cyclic runner, cancellation control,
// detach controller and the shared errors.
#include "async/cancellation_control.h"
#include "async/cyclic_runner.h"
#include "async/detach_controller.h"
#include "async/error.h"
#include "async/or_job.h"
#include "common/concurrency_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int Rounds = 5000;

// A thread kept for the whole test that runs one function per round, released at the moment the
// caller goes on with its own part, so both race without paying for a new thread each round.
class Partner {
public:
    Partner() : Thread([this] { Loop(); }) {}
    // Each started round needs its Finish before this point: Loop may see Stop and return without
    // running a round that was only just started.
    ~Partner() {
        Stop.store(true, std::memory_order_release);
        Thread.join();
    }
    void Start(std::function<void()> work) {
        // Work is a plain member, written before the release increment of Round and read after the
        // acquire load in Loop. Start must not be called again until Finish has returned, or it
        // would replace a function still in use.
        Work = std::move(work);
        Round.fetch_add(1, std::memory_order_release);
    }
    void Finish() {
        // Round changes only on the calling thread, so a relaxed load is enough. The acquire load
        // of Done makes what Work wrote visible here.
        while (Done.load(std::memory_order_acquire) != Round.load(std::memory_order_relaxed))
            std::this_thread::yield();
    }

private:
    void Loop() {
        int seen = 0;
        for (;;) {
            while (Round.load(std::memory_order_acquire) == seen) {
                if (Stop.load(std::memory_order_acquire))
                    return;
                std::this_thread::yield();
            }
            // In the first round Round is 1 and seen 0, so the wait ends, seen becomes 1, and
            // storing 1 in Done lets Finish return.
            ++seen;
            Work();
            Done.store(seen, std::memory_order_release);
        }
    }

    std::function<void()> Work;
    std::atomic<int> Round{0};
    std::atomic<int> Done{0};
    std::atomic<bool> Stop{false};
    // The last member, so the counters and Work exist before Loop starts to read them.
    std::thread Thread;
};

class HandOffAction : public Async::Action {
public:
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        Handler = &handler;
        return std::make_shared<Async::Detail::NullJob>();  // ignores Cancel
    }
    Async::ActionHandler* Handler = nullptr;
};

struct CountingClient : Async::ActionHandler {
    void Completed(const Common::Error& result) override {
        // Last is not atomic. It is written before Count is raised, so a thread that has read the
        // new count may read it.
        Last = result;
        Count.fetch_add(1, std::memory_order_acq_rel);
    }
    std::atomic<int> Count{0};
    Common::Error Last;
};

TEST(OrJobThreads, SimultaneousCompletionsReachTheClientOnce) {
    Partner partner;
    const Common::Error firstResult(0x00AC0001, u"first", COMMON_LINE_TAG);
    const Common::Error secondResult(0x00AC0002, u"second", COMMON_LINE_TAG);
    for (int round = 0; round < Rounds; ++round) {
        HandOffAction first;
        HandOffAction second;
        CountingClient client;
        std::shared_ptr<Async::Job> job = Async::Detail::StartOrJob(first, second, client);
        // The partner completes second while this thread completes first. The lambda refers to
        // locals of this round, so Finish must return before they go.
        partner.Start([&] { second.Handler->Completed(secondResult); });
        first.Handler->Completed(firstResult);
        partner.Finish();
        ASSERT_EQ(client.Count.load(), 1) << "round " << round;
        const uint32_t code = client.Last.GetCode();
        EXPECT_TRUE(code == 0x00AC0001 || code == 0x00AC0002);
    }
}

TEST(CyclicRunnerThreads, CyclesCompletedOnOtherThreadsAndCancelled) {
    // Every cycle hands its completion to a new thread; the owner cancels after a while. The
    // client hears exactly one result, and no cycle starts after it.
    struct ThreadedAction : Async::Action {
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            Performs.fetch_add(1);
            auto job = std::make_shared<Async::Detail::NullJob>();
            // The new thread may complete at once and bring the next Perform here before
            // emplace_back has returned; the lock keeps the two from changing Threads together.
            std::lock_guard<std::mutex> guard(Lock);
            Threads.emplace_back([&handler] { handler.Completed(Common::Success); });
            return job;
        }
        // Joins every completing thread, so none still runs in the runner when it goes.
        void JoinAll() {
            TestSupport::JoinUntilEmpty(Lock, Threads);
        }
        std::atomic<int> Performs{0};
        std::mutex Lock;
        std::vector<std::thread> Threads;
    };
    auto inner = std::make_unique<ThreadedAction>();
    ThreadedAction* action = inner.get();
    std::unique_ptr<Async::Action> cyclic = Async::CreateCyclicRunAction(std::move(inner));
    CountingClient client;
    std::shared_ptr<Async::Job> job = cyclic->Perform(client);
    // Waiting for 200 cycles shows that the runner keeps restarting the action before the cancel
    // arrives.
    while (action->Performs.load() < 200)
        std::this_thread::yield();
    job->Cancel();
    while (client.Count.load() == 0)
        std::this_thread::yield();
    const int performs = action->Performs.load();
    // No cycle may start once the client has its result; the pause gives a wrongly started one
    // time to raise Performs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(action->Performs.load(), performs);
    EXPECT_EQ(client.Count.load(), 1);
    EXPECT_EQ(client.Last.GetCode(), Async::ErrorCode::Canceled);
    action->JoinAll();
}

class CountingWork : public Async::CancellationControl {
public:
    std::atomic<int> Runs{0}, WhileRunning{0}, BeforeRun{0};

protected:
    void Run() override { Runs.fetch_add(1); }
    void CancelWhileRunning() override { WhileRunning.fetch_add(1); }
    void CancelBeforeRun() override { BeforeRun.fetch_add(1); }
};

TEST(CancellationControlThreads, ExactlyOneOfRunAndCancelBeforeRun) {
    Partner partner;
    for (int round = 0; round < Rounds; ++round) {
        CountingWork work;
        partner.Start([&] {
            work.Cancel();
            work.Cancel();
        });
        work.TryPerform();
        partner.Finish();
        EXPECT_EQ(work.Runs.load() + work.BeforeRun.load(), 1);
        // A cancel counts as made while running even if Run has already returned. When Run wins,
        // both counts are 1; when Cancel wins, both are 0. The second Cancel adds nothing.
        EXPECT_EQ(work.WhileRunning.load(), work.Runs.load());
    }
}

TEST(DetachControllerThreads, CompletionOnAnotherThreadReleasesTheObjects) {
    HandOffAction action;
    auto kept = std::make_shared<int>(3);
    std::weak_ptr<int> watch = kept;
    Async::DetachController::KeepAliveList keepAlive{std::move(kept)};
    // Perform has to run inside Detach, because the next line uses the handler it stores.
    std::shared_ptr<Async::Job> job = Async::DetachController::Detach(keepAlive, action);
    std::thread([&] { action.Handler->Completed(Common::Success); }).join();
    // keepAlive is still in scope here, so expiry also shows that Detach took the contents out of
    // it.
    EXPECT_TRUE(watch.expired());
}

TEST(SharedErrorThreads, ConcurrentFirstCallsGetOneObject) {
    std::vector<const Common::Error*> seen(8);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // The threads wait until all eight are created, so that their calls to Get overlap.
            // Each writes its own element of a vector sized in advance, so seen needs no lock.
            while (!go.load())
                std::this_thread::yield();
            seen[i] = &Async::StepChainEndError::Get();
        });
    go.store(true);
    for (auto& thread : threads)
        thread.join();
    for (const Common::Error* error : seen)
        EXPECT_EQ(error, seen[0]);
}

}  // namespace

// The action hive with runs that end on other threads: pushes, removals and a detach while runs
// are still in progress; the keep-alive object goes only after every run has ended and been
// reported.
#include "async/action_hive.h"
#include "async/chain_support.h"
#include "async/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the condition with a generous bound; false when the bound passed first.
template <typename Condition>
bool WaitFor(Condition condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Ends runs on a few threads of its own: each run goes round the queue a given number of times
// before it completes, or completes at its next turn once cancelled.
class Completer {
public:
    explicit Completer(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i)
            Workers.emplace_back([this] { Work(); });
    }
    ~Completer() {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Stopping = true;
        }
        Wake.notify_all();
        for (auto& worker : Workers)
            worker.join();
    }

    struct Run {
        Async::ActionHandler* Handler;
        std::shared_ptr<std::atomic<bool>> Cancelled;
        unsigned Turns;
        std::atomic<int>* Ended;
    };

    void Post(Run run) {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Runs.push_back(std::move(run));
        }
        Wake.notify_one();
    }

private:
    void Work() {
        for (;;) {
            Run run;
            {
                std::unique_lock<std::mutex> guard(Lock);
                Wake.wait(guard, [this] { return Stopping || !Runs.empty(); });
                if (Runs.empty())
                    return;
                run = std::move(Runs.front());
                Runs.pop_front();
                if (run.Turns > 0 && !run.Cancelled->load()) {
                    --run.Turns;
                    Runs.push_back(std::move(run));
                    guard.unlock();
                    std::this_thread::yield();
                    continue;
                }
            }
            run.Ended->fetch_add(1);
            run.Handler->Completed(run.Cancelled->load() ? Async::CanceledError::Get()
                                                          : Common::Success);
        }
    }

    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<Run> Runs;
    bool Stopping = false;
    std::vector<std::thread> Workers;
};

struct Counters {
    std::atomic<int> Started{0};
    std::atomic<int> Ended{0};
    // Actions not yet destroyed: they belong to the records, which belong to the driver.
    std::atomic<int> Alive{0};
};

class ThreadedAction : public Async::Action {
public:
    ThreadedAction(Completer& completer, Counters& counters)
        : Runs(completer), Count(counters) {
        Count.Alive.fetch_add(1);
    }
    ~ThreadedAction() override { Count.Alive.fetch_sub(1); }

    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        Count.Started.fetch_add(1);
        Runs.Post({&handler, cancelled, Performed++ % 7 * 3, &Count.Ended});
        return std::make_shared<CancelJob>(cancelled);
    }

private:
    struct CancelJob : Async::BaseJob {
        explicit CancelJob(std::shared_ptr<std::atomic<bool>> flag) : Flag(std::move(flag)) {}
        void Cancel() override { Flag->store(true); }
        std::shared_ptr<std::atomic<bool>> Flag;
    };

    Completer& Runs;
    Counters& Count;
    unsigned Performed = 0;
};

struct PushWaiter : Async::ActionHandler {
    void Completed(const Common::Error& result) override {
        Code.store(result.GetCode());
        Done.store(true);
    }
    bool Await() {
        return WaitFor([this] { return Done.load(); });
    }
    std::atomic<uint32_t> Code{0xFFFFFFFF};
    std::atomic<bool> Done{false};
};

// A cyclic record is requeued before its result is handed on, so the next push may start it
// again while the report of its previous run is still under way on another thread; the detach
// must wait for that report too before it releases the driver.
TEST(ActionHiveConcurrency, PushesRemovalsAndDetachWhileRunsEndElsewhere) {
    Completer completer(3);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Counters counters;
        auto hive = Async::ActionHive::CreateDetachableHive();
        std::vector<void*> keys;
        for (int i = 0; i < 4; ++i)
            keys.push_back(
                hive->AddCyclicAction(std::make_unique<ThreadedAction>(completer, counters)));
        std::vector<std::unique_ptr<PushWaiter>> waiters;
        for (int push = 0; push < 6; ++push) {
            waiters.push_back(std::make_unique<PushWaiter>());
            auto job = hive->Push(*waiters.back());
            if (push == 2)
                hive->RemoveCyclicAction(keys[round % 4]);
            if (push == 3)
                hive->AddRunOnceAction(std::make_unique<ThreadedAction>(completer, counters));
            ASSERT_TRUE(waiters.back()->Await());
            EXPECT_EQ(waiters.back()->Code.load(), 0u);
        }
        waiters.push_back(std::make_unique<PushWaiter>());
        auto lastPush = hive->Push(*waiters.back());
        // Released once every run has ended: all of them ended before.
        std::atomic<bool> released{false};
        std::atomic<bool> endedBeforeRelease{false};
        std::shared_ptr<void> keepAlive(new int(round), [&](void* kept) {
            endedBeforeRelease.store(counters.Ended.load() == counters.Started.load());
            delete static_cast<int*>(kept);
            released.store(true);
        });
        hive->Detach(std::move(keepAlive));
        hive.reset();
        ASSERT_TRUE(WaitFor([&] { return released.load(); }));
        EXPECT_TRUE(endedBeforeRelease.load());
        // The driver goes after the keep-alive object; with it the records and their actions.
        ASSERT_TRUE(WaitFor([&] { return counters.Alive.load() == 0; }));
        ASSERT_TRUE(waiters.back()->Await());
        EXPECT_GT(counters.Started.load(), 0);
    }
}

// A push completes inside the registration that ended its wait; its client may hand work to
// another thread that registers an action and wait for it, since no lock of the hive is held.
TEST(ActionHiveConcurrency, APushClientMayWaitForARegistrationMadeOnAnotherThread) {
    auto hive = Async::ActionHive::CreateDetachableHive();
    struct Client : Async::ActionHandler {
        void Completed(const Common::Error&) override {
            if (Calls++ != 0)
                return;
            std::thread helper([this] {
                Hive->AddRunOnceAction(std::make_unique<AsyncTest::ImmediateAction>());
                Added = true;
            });
            AddedInTime = WaitFor([this] { return Added.load(); });
            if (AddedInTime)
                helper.join();
            else
                helper.detach();  // blocked for good: the test fails and leaves it
        }
        Async::ActionHive::Hive* Hive = nullptr;
        std::atomic<int> Calls{0};
        std::atomic<bool> Added{false};
        bool AddedInTime = false;
    } client;
    client.Hive = hive.get();
    auto push = hive->Push(client);  // nothing is registered: the push waits
    hive->AddRunOnceAction(std::make_unique<AsyncTest::ImmediateAction>());
    ASSERT_EQ(client.Calls.load(), 1);
    EXPECT_TRUE(client.AddedInTime);
    if (!client.AddedInTime)
        (void)hive.release();  // its lock is still held by the blocked registration
}

// The pusher lets go of each push job at once while the runs end on other threads, and of the
// last one before a detach: every push still completes its handler once, and the jobs go.
TEST(ActionHiveConcurrency, ReleasedPushJobsCompleteWhileRunsEndElsewhere) {
    Completer completer(3);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Counters counters;
        auto hive = Async::ActionHive::CreateDetachableHive();
        for (int i = 0; i < 3; ++i)
            hive->AddCyclicAction(std::make_unique<ThreadedAction>(completer, counters));
        std::vector<std::unique_ptr<PushWaiter>> waiters;
        std::vector<std::weak_ptr<Async::Job>> jobs;
        for (int push = 0; push < 6; ++push) {
            waiters.push_back(std::make_unique<PushWaiter>());
            jobs.push_back(hive->Push(*waiters.back()));
            ASSERT_TRUE(waiters.back()->Await());
            EXPECT_EQ(waiters.back()->Code.load(), 0u);
        }
        // A push racing with a registration made on another thread.
        waiters.push_back(std::make_unique<PushWaiter>());
        jobs.push_back(hive->Push(*waiters.back()));
        std::thread registering([&] {
            hive->AddRunOnceAction(std::make_unique<ThreadedAction>(completer, counters));
        });
        registering.join();
        ASSERT_TRUE(waiters.back()->Await());
        // The last push is released and the hive detached while its runs are under way.
        waiters.push_back(std::make_unique<PushWaiter>());
        jobs.push_back(hive->Push(*waiters.back()));
        std::atomic<bool> released{false};
        std::shared_ptr<void> keepAlive(new int(round), [&](void* kept) {
            delete static_cast<int*>(kept);
            released.store(true);
        });
        hive->Detach(std::move(keepAlive));
        hive.reset();
        ASSERT_TRUE(WaitFor([&] { return released.load(); }));
        ASSERT_TRUE(WaitFor([&] { return counters.Alive.load() == 0; }));
        for (const auto& waiter : waiters)
            ASSERT_TRUE(waiter->Await());
        for (const auto& job : jobs)
            ASSERT_TRUE(WaitFor([&] { return job.expired(); }));
    }
}

}  // namespace

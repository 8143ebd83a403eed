// The two-phase metronome and its listener: when waits complete, cancellation, stop, and the
// provider's ownership of the metronome threads.
#include "async/error.h"
#include "async/metronome.h"
#include "async/metronome_listener.h"
#include "support/assertion_guard.h"
#include "common/concurrency_helpers.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int Period = 100;

struct CountingHandler : Async::ActionHandler {
    void Completed(const Common::Error& result) override {
        Code.store(result.GetCode());
        At.store(Clock::now().time_since_epoch().count());
        Calls.fetch_add(1);
    }
    std::atomic<uint32_t> Code{0xFFFFFFFF};
    std::atomic<Clock::rep> At{0};
    std::atomic<int> Calls{0};
};

// The ids of the process's threads.
std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ids.insert(entry->d_name);
        closedir(dir);
    }
    return ids;
}

// The threads of now that were not there before.
std::set<std::string> NewThreads(const std::set<std::string>& before) {
    std::set<std::string> added;
    for (const std::string& id : ThreadIds())
        if (!before.count(id))
            added.insert(id);
    return added;
}

TEST(Metronome, WaitRegisteredRightAfterATickCompletesAboutTwoPeriodsLater) {
    // Long periods, so that a loaded machine's delays stay well below the one period that
    // tells the second tick from the third.
    constexpr int period = 1000;
    auto provider = Async::Detail::CreateTwoPhaseMetronomeProvider();
    Async::Metronome& metronome = *provider->GetMetronome(period);
    CountingHandler second;
    std::atomic<Clock::rep> registeredAt{0};
    std::shared_ptr<Async::Job> secondJob;
    // Completed at a tick, on the metronome's thread: the next wait starts right after it.
    struct Chainer : Async::ActionHandler {
        void Completed(const Common::Error&) override {
            *RegisteredAt = Clock::now().time_since_epoch().count();
            *Job = Metronome->WaitTick(*Next);
        }
        Async::Metronome* Metronome;
        Async::ActionHandler* Next;
        std::atomic<Clock::rep>* RegisteredAt;
        std::shared_ptr<Async::Job>* Job;
    } chainer;
    chainer.Metronome = &metronome;
    chainer.Next = &second;
    chainer.RegisteredAt = &registeredAt;
    chainer.Job = &secondJob;
    auto firstJob = metronome.WaitTick(chainer);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return second.Calls.load() == 1; }, milliseconds(60000)));
    EXPECT_EQ(second.Code.load(), 0u);
    const auto elapsed = Clock::duration(second.At.load() - registeredAt.load());
    // Never at the next tick (one period), at the second one (the third comes after at least
    // three periods).
    EXPECT_GE(elapsed, milliseconds(period * 3 / 2));
    EXPECT_LT(elapsed, milliseconds(period * 3));
}

TEST(Metronome, CancelCompletesOnceWithCanceled) {
    auto provider = Async::Detail::CreateTwoPhaseMetronomeProvider();
    CountingHandler handler;
    auto job = provider->GetMetronome(Period)->WaitTick(handler);
    job->Cancel();
    const auto after = Clock::now();
    EXPECT_EQ(handler.Calls.load(), 1);
    EXPECT_EQ(handler.Code.load(), Async::ErrorCode::Canceled);
    job->Cancel();
    // A wait registered after the cancel completes at a tick no earlier than the cancelled one
    // was due: once it has, a stray tick would have reached the handler.
    CountingHandler witness;
    auto witnessJob = provider->GetMetronome(Period)->WaitTick(witness);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return witness.Calls.load() == 1; }, milliseconds(60000)));
    EXPECT_EQ(handler.Calls.load(), 1);
    // Completed by the cancel itself (the code says so), not by a tick afterwards.
    EXPECT_LE(handler.At.load(), after.time_since_epoch().count());
}

TEST(Metronome, ProviderSharesOnePerPeriodAndJoinsThemWhenDestroyed) {
    // A thread started and joined first lets a sanitizer start its own helper thread now.
    std::thread([] {}).join();
    // Threads are told apart by id and counts are polled with a bound: other threads of the
    // process (a worker that a pool is still ending, a sanitizer's helper) may come and go.
    const std::set<std::string> before = ThreadIds();
    auto provider = Async::Detail::CreateTwoPhaseMetronomeProvider();
    Async::Metronome* sixty = provider->GetMetronome(60);
    EXPECT_EQ(provider->GetMetronome(60), sixty);
    Async::Metronome* other = provider->GetMetronome(Period);
    EXPECT_NE(other, sixty);
    std::set<std::string> metronomeThreads;
    EXPECT_TRUE(TestSupport::WaitUntil([&] {
        metronomeThreads = NewThreads(before);
        return metronomeThreads.size() == 2;
    })) << metronomeThreads.size() << " new threads";
    CountingHandler pending[3];
    std::shared_ptr<Async::Job> jobs[3];
    for (auto& handler : pending)
        jobs[&handler - pending] = sixty->WaitTick(handler);
    provider.reset();
    EXPECT_TRUE(TestSupport::WaitUntil([&] {
        const std::set<std::string> now = ThreadIds();
        for (const std::string& id : metronomeThreads)
            if (now.count(id))
                return false;
        return true;
    })) << "the metronome threads are joined";
    for (auto& handler : pending) {
        EXPECT_EQ(handler.Calls.load(), 1);
        EXPECT_EQ(handler.Code.load(), Async::ErrorCode::Canceled);
    }
}

TEST(Metronome, ThrowingWaiterDoesNotStopTheOthers) {
    auto provider = Async::Detail::CreateTwoPhaseMetronomeProvider();
    Async::Metronome& metronome = *provider->GetMetronome(20);
    struct Thrower : Async::ActionHandler {
        void Completed(const Common::Error&) override { throw std::runtime_error("waiter"); }
    } thrower;
    CountingHandler after;
    auto first = metronome.WaitTick(thrower);
    auto second = metronome.WaitTick(after);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return after.Calls.load() == 1; }));
    EXPECT_EQ(after.Code.load(), 0u);
    CountingHandler later;
    auto third = metronome.WaitTick(later);
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return later.Calls.load() == 1; }));
}

class Listener : public Async::MetronomeListener {
public:
    std::function<void()> Body;
    std::atomic<int> Ticks{0};

protected:
    void OnTick() override {
        if (Body)
            Body();
        Ticks.fetch_add(1);
    }
};

TEST(MetronomeListener, StopWithoutStartReturnsAtOnce) {
    Listener listener;
    listener.Stop();
    EXPECT_EQ(listener.Ticks.load(), 0);
}

TEST(MetronomeListener, StopWhileWaitingCancelsWithoutTick) {
    auto provider = Async::Detail::CreateTwoPhaseMetronomeProvider();
    Listener listener;
    ASSERT_TRUE(listener.Start(*provider->GetMetronome(20)));
    listener.Stop();
    // A wait registered after the stop completes no earlier than the listener's tick was due.
    CountingHandler witness;
    auto witnessJob = provider->GetMetronome(20)->WaitTick(witness);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return witness.Calls.load() == 1; }));
    EXPECT_EQ(listener.Ticks.load(), 0);
}

TEST(MetronomeListener, TickThenStopReturnsAtOnceAndSecondStartIsRefused) {
    TestSupport::ExpectAssertions();
    auto provider = Async::Detail::CreateTwoPhaseMetronomeProvider();
    Listener listener;
    ASSERT_TRUE(listener.Start(*provider->GetMetronome(20)));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return listener.Ticks.load() == 1; }));
    listener.Stop();
    EXPECT_FALSE(listener.Start(*provider->GetMetronome(20)));
    EXPECT_NE(TestSupport::AssertionLog().find("!\"Metronome logic broken.\""), std::string::npos);
    EXPECT_EQ(listener.Ticks.load(), 1);
}

TEST(MetronomeListener, StopDuringTheTickWaitsForIt) {
    auto provider = Async::Detail::CreateTwoPhaseMetronomeProvider();
    Listener listener;
    std::atomic<bool> inTick{false};
    std::atomic<bool> stopCalled{false};
    std::atomic<bool> tickDone{false};
    listener.Body = [&] {
        inTick.store(true);
        // The tick goes on only once Stop has been called, so the two surely overlap.
        TestSupport::WaitUntil([&] { return stopCalled.load(); });
        std::this_thread::sleep_for(milliseconds(50));
        tickDone.store(true);
    };
    ASSERT_TRUE(listener.Start(*provider->GetMetronome(20)));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return inTick.load(); }));
    stopCalled.store(true);
    listener.Stop();
    EXPECT_TRUE(tickDone.load());
}

}  // namespace

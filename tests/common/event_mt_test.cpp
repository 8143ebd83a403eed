// Events: hand-off order of auto-reset events, manual-reset release, time-outs, and waiting for
// the first of several events.
#include "common/concurrency_helpers.h"
#include "common/event.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using TestSupport::ElapsedMs;
using TestSupport::WaitUntil;
using Clock = std::chrono::steady_clock;

// The event's fields as laid out in the class (no virtual functions, fields in declaration
// order): lets a test see how many calls wait, under the event's own guard.
struct EventLayout {
    pthread_mutex_t Guard;
    void* First;
    void* Last;
    size_t WaiterCount;
    bool ManualReset;
    bool Signaled;
};
static_assert(sizeof(EventLayout) == sizeof(Event));

size_t WaitingCalls(Event& event) {
    auto& layout = reinterpret_cast<EventLayout&>(event);
    pthread_mutex_lock(&layout.Guard);
    size_t count = layout.WaiterCount;
    pthread_mutex_unlock(&layout.Guard);
    return count;
}

// Threads that wait on one event, started one after another so that their arrival order is
// known; records the order in which they are released.
class Waiters {
public:
    explicit Waiters(Event& event) : Target(event) {}
    ~Waiters() { Join(); }

    void Start(int count) {
        for (int i = 0; i < count; ++i) {
            Threads.emplace_back([this, i] {
                if (Target.Wait()) {
                    std::lock_guard<std::mutex> locked(Guard);
                    Order.push_back(i);
                }
            });
            // The next waiter arrives only once this one is registered.
            EXPECT_TRUE(WaitUntil([&] { return WaitingCalls(Target) == static_cast<size_t>(i) + 1; }))
                << "waiter " << i << " never waited";
        }
    }
    size_t Released() {
        std::lock_guard<std::mutex> locked(Guard);
        return Order.size();
    }
    std::vector<int> ReleaseOrder() {
        std::lock_guard<std::mutex> locked(Guard);
        return Order;
    }
    void Join() {
        for (auto& thread : Threads)
            thread.join();
        Threads.clear();
    }

private:
    Event& Target;
    std::mutex Guard;
    std::vector<int> Order;
    std::vector<std::thread> Threads;
};

TEST(EventMtTest, AutoResetReleasesOneWaiterPerSetInArrivalOrder) {
    Event event(false, false);
    Waiters waiters(event);
    waiters.Start(3);
    for (size_t released = 1; released <= 3; ++released) {
        event.Set();
        ASSERT_TRUE(WaitUntil([&] { return waiters.Released() == released; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(waiters.Released(), released) << "one set released more than one waiter";
    }
    waiters.Join();
    EXPECT_EQ(waiters.ReleaseOrder(), (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(event.TimedWait(0)) << "each set was consumed by its waiter";
}

TEST(EventMtTest, ManualResetReleasesEveryWaiterAndStaysSet) {
    Event event(true, false);
    Waiters waiters(event);
    waiters.Start(3);
    event.Set();
    waiters.Join();
    EXPECT_EQ(waiters.Released(), 3u);
    EXPECT_TRUE(event.TimedWait(0));
    EXPECT_TRUE(event.Wait());
    event.Reset();
    EXPECT_FALSE(event.TimedWait(0));
}

TEST(EventMtTest, AutoResetSetWithoutWaitersIsKeptForOneWait) {
    Event event(false, false);
    event.Set();
    event.Set();  // already set: changes nothing
    EXPECT_TRUE(event.TimedWait(0));
    EXPECT_FALSE(event.TimedWait(0));
    Event initially(false, true);
    EXPECT_TRUE(initially.Wait());
    EXPECT_FALSE(initially.TimedWait(0));
}

TEST(EventMtTest, TimedWaitEndsAfterItsLimitAndIsSkippedAfterwards) {
    Event event(false, false);
    auto start = Clock::now();
    EXPECT_FALSE(event.TimedWait(120));
    long long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 120);
    EXPECT_LT(elapsed, 30000);

    // A waiter that timed out is gone: the next set stays for the next wait.
    std::thread([&] { EXPECT_FALSE(event.TimedWait(20)); }).join();
    event.Set();
    EXPECT_TRUE(event.TimedWait(0));
}

TEST(EventMtTest, SetWakesATimedWaiterBeforeItsLimit) {
    Event event(false, false);
    std::atomic<bool> result{false};
    auto start = Clock::now();
    std::thread waiter([&] { result = event.TimedWait(60000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    event.Set();
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_LT(ElapsedMs(start), 30000);
}

TEST(EventMtTest, ZeroTimeoutAnswersAtOnce) {
    Event event(false, false);
    auto start = Clock::now();
    EXPECT_FALSE(event.TimedWait(0));
    Common::WaitForAnyEventHelper* helpers[] = {Common::CreateWaitForAnyEventHelper(event)};
    EXPECT_EQ(Common::WaitForAnyEvent(helpers, 1, 0), -1);
    // Neither call waits; the bound leaves room for a loaded machine pausing the thread.
    EXPECT_LT(ElapsedMs(start), 30000);
    EXPECT_EQ(Common::WaitForAnyEvent(nullptr, 0, 1000), -1);
}

TEST(WaitForAnyEventMtTest, ASetEventIsTakenWithoutWaitingAndConsumed) {
    Event first(false, false);
    Event second(false, true);
    Common::WaitForAnyEventHelper* helpers[] = {Common::CreateWaitForAnyEventHelper(first),
                                                Common::CreateWaitForAnyEventHelper(second)};
    EXPECT_EQ(Common::WaitForAnyEvent(helpers, 2, 0xFFFFFFFFu), 1);
    EXPECT_FALSE(second.TimedWait(0)) << "the auto-reset event was consumed";
    // The waiter left the first event's list: a set now stays for the next wait.
    first.Set();
    EXPECT_TRUE(first.TimedWait(0));
}

TEST(WaitForAnyEventMtTest, WakesForTheEventSetLaterAndConsumesOnlyThatOne) {
    Event first(false, false);
    Event second(false, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        second.Set();
    });
    Common::WaitForAnyEventHelper* helpers[] = {Common::CreateWaitForAnyEventHelper(first),
                                                Common::CreateWaitForAnyEventHelper(second)};
    EXPECT_EQ(Common::WaitForAnyEvent(helpers, 2, 60000), 1);
    setter.join();
    EXPECT_FALSE(second.TimedWait(0));
    first.Set();
    EXPECT_TRUE(first.TimedWait(0)) << "the first event was not consumed";
}

TEST(WaitForAnyEventMtTest, TimesOutWithMinusOne) {
    Event first(true, false);
    Event second(false, false);
    Common::WaitForAnyEventHelper* helpers[] = {Common::CreateWaitForAnyEventHelper(first),
                                                Common::CreateWaitForAnyEventHelper(second)};
    auto start = Clock::now();
    EXPECT_EQ(Common::WaitForAnyEvent(helpers, 2, 60), -1);
    EXPECT_GE(ElapsedMs(start), 60);
}

TEST(WaitForAnyEventMtTest, SameEventTwiceAnswersTheLaterIndex) {
    Event event(true, false);
    Event other(false, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        event.Set();
    });
    Common::WaitForAnyEventHelper* helpers[] = {Common::CreateWaitForAnyEventHelper(event),
                                                Common::CreateWaitForAnyEventHelper(other),
                                                Common::CreateWaitForAnyEventHelper(event)};
    EXPECT_EQ(Common::WaitForAnyEvent(helpers, 3, 60000), 2);
    setter.join();
}

// Many setters and many single and multi-event waiters: every auto-reset set is consumed by
// exactly one wait, none is lost and none counted twice.
TEST(WaitForAnyEventMtTest, NoSetIsLostOrTakenTwiceUnderLoad) {
    constexpr int Sets = 400;
    Event a(false, false);
    Event b(false, false);
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t) {
        waiters.emplace_back([&, t] {
            while (!done) {
                if (t % 2 == 0) {
                    Common::WaitForAnyEventHelper* helpers[] = {
                        Common::CreateWaitForAnyEventHelper(a),
                        Common::CreateWaitForAnyEventHelper(b)};
                    if (Common::WaitForAnyEvent(helpers, 2, t == 0 ? 0 : 5) >= 0)
                        ++taken;
                } else if ((t == 1 ? a : b).TimedWait(5)) {
                    ++taken;
                }
            }
        });
    }
    struct StopWaiters {
        std::atomic<bool>& Done;
        std::vector<std::thread>& Threads;
        ~StopWaiters() {
            Done = true;
            for (auto& thread : Threads)
                if (thread.joinable())
                    thread.join();
        }
    } stop{done, waiters};
    for (int i = 0; i < Sets; ++i) {
        Event& target = i % 2 == 0 ? a : b;
        target.Set();
        // The next set only once this one is consumed, so that no set merges into a pending
        // one; a lost set shows as a consumption that never comes.
        ASSERT_TRUE(WaitUntil([&] { return taken >= i + 1; })) << "set " << i << " was lost";
    }
    done = true;
    for (auto& thread : waiters)
        thread.join();
    EXPECT_EQ(taken, Sets) << "a set was consumed twice";
    EXPECT_FALSE(a.TimedWait(0));
    EXPECT_FALSE(b.TimedWait(0));
}

}  // namespace

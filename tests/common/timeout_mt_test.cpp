// Timeouts: firing order, stopping before and during the callback, callbacks that destroy their
// own handle, and the monitor thread's life.
#include "common/concurrency_helpers.h"
#include "common/event.h"
#include "common/thread.h"
#include "common/timeout.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <chrono>
#include <mutex>
#include <vector>

namespace {

using TestSupport::ElapsedMs;
using TestSupport::WaitUntil;
using Clock = std::chrono::steady_clock;

// A fake clock for the deadlines; tests move it forward by hand.
std::atomic<uint64_t> g_fakeNow{1000000};

class FakeClock : public ::testing::Test {
protected:
    void SetUp() override {
        g_fakeNow = 1000000;
        Saved = Common::Detail::TimeoutClock.exchange([] { return g_fakeNow.load(); });
    }
    void TearDown() override { Common::Detail::TimeoutClock = Saved; }
    Common::Detail::MillisecondClock Saved = nullptr;
};

struct Log {
    std::mutex Guard;
    std::vector<int> Fired;
    void Add(int id) {
        std::lock_guard<std::mutex> locked(Guard);
        Fired.push_back(id);
    }
    std::vector<int> Get() {
        std::lock_guard<std::mutex> locked(Guard);
        return Fired;
    }
};

struct Tagged {
    Log* Target;
    int Id;
};

// The address of a handle's shared record: the handle holds nothing but the shared pointer
// (after the virtual table pointer of its base).
struct HandleLayout {
    virtual ~HandleLayout() = default;
    std::shared_ptr<void> Record;
};
static_assert(sizeof(HandleLayout) == sizeof(Common::Timeout));

// Read as bytes: the handle is no HandleLayout object, only laid out as one; its shared pointer
// follows the virtual table pointer, and a shared pointer's first word is the address it holds.
const void* RecordOf(const Common::Timeout& timeout) {
    const void* record = nullptr;
    std::memcpy(&record, reinterpret_cast<const char*>(&timeout) + sizeof(void*), sizeof record);
    return record;
}

int RecordFiring(void* context) {
    auto* tagged = static_cast<Tagged*>(context);
    tagged->Target->Add(tagged->Id);
    return 0;
}

TEST_F(FakeClock, DueTimeoutsFireTogetherEarliestFirst) {
    Log log;
    Tagged tags[4] = {{&log, 0}, {&log, 1}, {&log, 2}, {&log, 3}};
    std::vector<std::unique_ptr<Common::Timeout>> timeouts;
    // Records made and freed first leave blocks that allocators tend to hand out again in
    // reverse order, so that address order and creation order differ.
    for (auto& tag : tags)
        timeouts.push_back(std::make_unique<Common::Timeout>(&RecordFiring, &tag, 100000, false));
    timeouts.clear();
    for (auto& tag : tags)
        timeouts.push_back(std::make_unique<Common::Timeout>(&RecordFiring, &tag, 50, false));
    // An earlier deadline added later wakes the monitor and goes first.
    Tagged early{&log, 9};
    Common::Timeout first(&RecordFiring, &early, 10, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(log.Get().empty()) << "nothing is due while the clock stands still";
    g_fakeNow += 10;
    ASSERT_TRUE(WaitUntil([&] { return log.Get().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.Get(), (std::vector<int>{9}));
    // The four equal deadlines fire together, ordered by the addresses of their records.
    g_fakeNow += 40;
    ASSERT_TRUE(WaitUntil([&] { return log.Get().size() == 5; }));
    std::vector<int> byAddress = {0, 1, 2, 3};
    std::sort(byAddress.begin(), byAddress.end(), [&](int a, int b) {
        return std::less<const void*>()(RecordOf(*timeouts[a]), RecordOf(*timeouts[b]));
    });
    byAddress.insert(byAddress.begin(), 9);
    EXPECT_EQ(log.Get(), byAddress);
}

TEST(TimeoutMtTest, FiresOnceAfterItsPeriodOnEitherThread) {
    for (bool ownThread : {false, true}) {
        Log log;
        Tagged tag{&log, 1};
        auto start = Clock::now();
        Common::Timeout timeout(&RecordFiring, &tag, 80, ownThread);
        timeout.WaitForCallback();
        // Deadlines are whole milliseconds of the monotonic clock: the period may end up to one
        // millisecond before 80 have passed since the moment taken here.
        EXPECT_GE(ElapsedMs(start), 79) << ownThread;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(log.Get(), (std::vector<int>{1})) << ownThread;
    }
}

TEST(TimeoutMtTest, PeriodZeroFiresWithoutWaiting) {
    Log log;
    Tagged tag{&log, 1};
    auto start = Clock::now();
    Common::Timeout timeout(&RecordFiring, &tag, 0, false);
    timeout.WaitForCallback();
    EXPECT_EQ(log.Get().size(), 1u);
    EXPECT_LT(ElapsedMs(start), 30000);
}

TEST(TimeoutMtTest, StopBeforeFiringPreventsTheCallback) {
    Log log;
    Tagged tag{&log, 1};
    for (bool ownThread : {false, true}) {
        Common::Timeout timeout(&RecordFiring, &tag, 100, ownThread);
        timeout.Stop();
        timeout.Stop();  // nothing the second time
        timeout.WaitForCallback();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(log.Get().empty());
}

struct Blocking {
    Event Entered{true, false};
    Event Release{true, false};
    std::atomic<bool> Returned{false};
};

int BlockInCallback(void* context) {
    auto* blocking = static_cast<Blocking*>(context);
    blocking->Entered.Set();
    blocking->Release.Wait();
    blocking->Returned = true;
    return 0;
}

TEST(TimeoutMtTest, StopDuringTheCallbackWaitsForIt) {
    for (bool ownThread : {false, true}) {
        Blocking blocking;
        Common::Timeout timeout(&BlockInCallback, &blocking, 0, ownThread);
        ASSERT_TRUE(blocking.Entered.TimedWait(60000));
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            blocking.Release.Set();
        });
        timeout.Stop();
        EXPECT_TRUE(blocking.Returned) << ownThread;
        releaser.join();
    }
}

// A timeout that is due while the monitor thread is busy with another callback can still be
// stopped, and then never fires.
TEST(TimeoutMtTest, StopWhileTheMonitorIsBusyPreventsTheCallback) {
    Blocking blocking;
    Log log;
    Tagged tag{&log, 1};
    // In-thread callback that holds the monitor thread, so the second timeout becomes due.
    Common::Timeout holder(&BlockInCallback, &blocking, 0, false);
    ASSERT_TRUE(blocking.Entered.TimedWait(60000));
    Common::Timeout second(&RecordFiring, &tag, 0, true);
    second.Stop();  // before the monitor even got to it
    blocking.Release.Set();
    holder.WaitForCallback();
    second.WaitForCallback();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(log.Get().empty());
}

struct SelfDestroying {
    Common::Timeout* Handle = nullptr;
    Event Created{true, false};
    Event Done{true, false};
};

int DestroyOwnHandle(void* context) {
    auto* state = static_cast<SelfDestroying*>(context);
    state->Created.Wait();
    delete state->Handle;  // must not wait for itself
    state->Done.Set();
    return 0;
}

TEST(TimeoutMtTest, ACallbackMayDestroyItsOwnHandle) {
    for (bool ownThread : {false, true}) {
        SelfDestroying state;
        state.Handle = new Common::Timeout(&DestroyOwnHandle, &state, 0, ownThread);
        // Every record holds the monitor: it goes once the last record is gone, including one
        // still referenced by a callback thread that is returning.
        std::weak_ptr<Common::TimeoutMonitor> monitor = Common::TimeoutMonitor::Get();
        state.Created.Set();
        EXPECT_TRUE(state.Done.TimedWait(60000)) << ownThread;
        EXPECT_TRUE(WaitUntil([&] { return monitor.expired(); })) << ownThread;
    }
}

TEST(TimeoutMtTest, TheMonitorEndsWithTheLastTimeoutAndANewOneStarts) {
    Log log;
    Tagged tag{&log, 1};
    std::weak_ptr<Common::TimeoutMonitor> first;
    {
        Common::Timeout timeout(&RecordFiring, &tag, 100000, false);
        first = Common::TimeoutMonitor::Get();
        EXPECT_FALSE(first.expired());
    }
    // The monitor thread may still hold the record for a moment while it plans its wait; the
    // record's last reference then takes the monitor with it on that thread.
    EXPECT_TRUE(WaitUntil([&] { return first.expired(); }))
        << "the last timeout takes the monitor with it";
    {
        Common::Timeout timeout(&RecordFiring, &tag, 0, false);
        timeout.WaitForCallback();
        std::shared_ptr<Common::TimeoutMonitor> second = Common::TimeoutMonitor::Get();
        EXPECT_TRUE(first.expired());
        EXPECT_NE(second, nullptr);
    }
    EXPECT_EQ(log.Get(), (std::vector<int>{1}));
}

TEST(TimeoutMtTest, ManyTimeoutsFromManyThreadsEachFireOrStopExactlyOnce) {
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                Common::Timeout timeout(
                    [](void* context) {
                        ++*static_cast<std::atomic<int>*>(context);
                        return 0;
                    },
                    &fired, static_cast<uint32_t>(i % 3), (i + t) % 2 == 0);
                if (i % 4 == 0)
                    timeout.Stop();
                else
                    timeout.WaitForCallback();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Every waited-for timeout fired; stopped ones may or may not have fired before the stop.
    EXPECT_GE(fired, 4 * 18);
    EXPECT_LE(fired, 4 * 25);
}

}  // namespace

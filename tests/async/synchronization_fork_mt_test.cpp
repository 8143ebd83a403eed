// Synchronization forks: pending work leaves a thread that is about to block, or whose tick
// fires while it is busy; without a service it runs in place.
#include "async/synchronization_fork.h"
#include "async/test_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Thread is a plain field written before Runs is incremented, so read it only after the work has
// been joined or has run on the reading thread.
struct Record {
    std::atomic<int> Runs{0};
    std::thread::id Thread;
};

class TestFork final : public Async::SynchronizationFork {
public:
    TestFork(bool needed, Record& record) : Needed(needed), Runs(record) {}
    // The tick has to stop while this class's overrides and the members they read still exist; in
    // the base destructor they would already be gone.
    ~TestFork() override { StopTick(); }

protected:
    bool IsForkNeeded() override { return Needed; }
    std::unique_ptr<Async::Work> CreateForkWork() override {
        // The work holds a pointer to the record and not to the fork, so it may run after the fork
        // is destroyed. The record must outlive the work.
        Record* record = &Runs;
        auto run = [record] {
            record->Thread = std::this_thread::get_id();
            record->Runs.fetch_add(1);
        };
        return std::make_unique<Async::SilentWorkAdaptor<decltype(run)>>(run);
    }

private:
    const bool Needed;
    Record& Runs;
};

TEST(SynchronizationFork, OuterForkRunsWhenTheInnerOneNeedsNone) {
    AsyncTest::InstalledService installed;
    Record outerRecord, innerRecord;
    {
        TestFork outer(true, outerRecord);
        TestFork inner(false, innerRecord);
        // The inner fork answers false, which must not end the walk: the outer fork still gets its
        // turn and hands its work to another thread.
        Async::RunSynchronizationCallbacks(nullptr);
    }
    installed.Service.JoinWorkers();
    EXPECT_EQ(innerRecord.Runs.load(), 0);
    EXPECT_EQ(outerRecord.Runs.load(), 1);
    EXPECT_NE(outerRecord.Thread, std::this_thread::get_id());
}

TEST(SynchronizationFork, WithoutServiceTheWorkRunsInPlace) {
    // A guard object resets the flag even when the test is left early, so later tests can find a
    // service again.
    struct NoService {
        NoService() { Async::Detail::SetNoServiceForTesting(true); }
        ~NoService() { Async::Detail::SetNoServiceForTesting(false); }
    } noService;
    Record record;
    {
        TestFork fork(true, record);
        fork.ArmTick();  // nothing to arm without a service
        Async::RunSynchronizationCallbacks(nullptr);
    }
    EXPECT_EQ(record.Runs.load(), 1);
    EXPECT_EQ(record.Thread, std::this_thread::get_id());
}

TEST(SynchronizationFork, ArmedTickForksAfterAPeriod) {
    AsyncTest::InstalledService installed;
    Record record;
    const auto start = Clock::now();
    {
        TestFork fork(true, record);
        fork.ArmTick();
        while (record.Runs.load() == 0 && Clock::now() - start < std::chrono::seconds(30))
            std::this_thread::sleep_for(milliseconds(1));
        // The clock was read before ArmTick, so the elapsed time covers the whole wait. Only a
        // lower bound is checked, which a slow machine cannot break.
        EXPECT_GE(Clock::now() - start, milliseconds(60));
    }
    installed.Service.JoinWorkers();
    EXPECT_EQ(record.Runs.load(), 1);
}

TEST(SynchronizationFork, DestroyedForkNeverForksAfterwards) {
    AsyncTest::InstalledService installed;
    Record record;
    {
        TestFork fork(true, record);
        fork.ArmTick();
    }
    // A fork armed afterwards ticks no earlier than the destroyed one would have.
    Record witnessRecord;
    {
        TestFork witness(true, witnessRecord);
        witness.ArmTick();
        const auto start = Clock::now();
        while (witnessRecord.Runs.load() == 0 && Clock::now() - start < std::chrono::seconds(30))
            std::this_thread::sleep_for(milliseconds(1));
    }
    installed.Service.JoinWorkers();
    // The witness must have run, or the zero below would prove nothing about the destroyed fork's
    // tick.
    ASSERT_EQ(witnessRecord.Runs.load(), 1);
    EXPECT_EQ(record.Runs.load(), 0);
}

}  // namespace

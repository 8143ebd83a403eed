/*
 * Exercises a handler that stores an action's result until Wait collects it, and the per-thread
 * chain of callbacks that Wait runs first. Callbacks link themselves in when constructed and leave
 * at the end of their scope, so nesting decides the order of the walk. The recording callback logs
 * its name and picks by its return value whether the walk goes on.
 */
#include "async/job_control.h"
#include "async/synchronization_callback.h"
#include "async/waiting_handler.h"

#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t FailureCode = 0x00AC0001;

TEST(WaitingHandler, CompletionBeforeWaitReturnsAtOnce) {
    // The synchronous data store's pattern, with an action that completes inside Perform.
    struct Sync : Async::Action {
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            return Async::ReportSuccess(handler);
        }
    } action;
    Async::JobControl control;
    Async::WaitingHandler waiter(1);
    // Perform completes the handler before it returns, so the result must be kept for a Wait that
    // starts only afterwards.
    control.Perform(action, &waiter, nullptr);
    EXPECT_EQ(waiter.Wait(nullptr), Common::Success);
}

TEST(WaitingHandler, FailureKeepsItsChain) {
    Async::WaitingHandler waiter(1);
    Common::Error failure(FailureCode, u"outer", COMMON_LINE_TAG);
    failure.SetSubError(Common::Error(0x00AC0002, u"inner", COMMON_LINE_TAG));
    waiter.Completed(failure);
    const Common::Error result = waiter.Wait(nullptr);
    EXPECT_EQ(result.GetInfo(), failure.GetInfo());
    // The sub-error must survive being stored and handed back, not just the outer code and
    // message.
    EXPECT_EQ(result.GetSubError().GetMessage(), u"inner");
}

TEST(WaitingHandler, ManualResetStaysReleased) {
    // Built with 0, the handler stays released after a Wait, so the second call returns the same
    // stored error. Built with 1, it would block there forever, as nothing completes it again.
    Async::WaitingHandler waiter(0);
    waiter.Completed(Common::Error(FailureCode, u"done", COMMON_LINE_TAG));
    EXPECT_EQ(waiter.Wait(nullptr).GetMessage(), u"done");
    EXPECT_EQ(waiter.Wait(nullptr).GetMessage(), u"done");
}

class RecordingCallback : public Async::ScopedSynchronizationCallback {
public:
    RecordingCallback(std::vector<const char*>& log, const char* name, bool stop)
        : Log(log), Name(name), Stop(stop) {}
    bool Synchronize(void* context) override {
        Log.push_back(Name);
        LastContext = context;
        // True ends the walk at this callback; false passes it on to the next outer one.
        return Stop;
    }
    void* LastContext = nullptr;

private:
    std::vector<const char*>& Log;
    const char* Name;
    const bool Stop;
};

TEST(WaitingHandler, TellsTheThreadsCallbacksBeforeBlocking) {
    std::vector<const char*> log;
    Async::WaitingHandler waiter(1);
    RecordingCallback callback(log, "callback", false);
    int context = 0;
    // The result is already there and Wait need not block, yet the callback must still run,
    // exactly once, with the pointer given to Wait.
    waiter.Completed(Common::Success);
    waiter.Wait(&context);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(callback.LastContext, &context);
}

TEST(SynchronizationCallbacks, ChainIsWalkedInnermostFirstUntilOneStops) {
    std::vector<const char*> log;
    Async::RunSynchronizationCallbacks(nullptr);  // no callbacks: nothing happens
    {
        RecordingCallback outer(log, "outer", false);
        {
            RecordingCallback middle(log, "middle", true);
            RecordingCallback inner(log, "inner", false);
            EXPECT_EQ(Async::GetSynchronizationCallbackStorage()->GetTop(), &inner);
            Async::RunSynchronizationCallbacks(nullptr);
            // The walk starts at inner, which returns false, and ends at middle, which returns
            // true, so outer is not reached.
            EXPECT_EQ(log, (std::vector<const char*>{"inner", "middle"}));
        }
        log.clear();
        Async::RunSynchronizationCallbacks(nullptr);
        // Leaving the block unlinked inner and middle, which makes outer the top again.
        EXPECT_EQ(log, (std::vector<const char*>{"outer"}));
    }
    EXPECT_EQ(Async::GetSynchronizationCallbackStorage()->GetTop(), nullptr);
}

TEST(SynchronizationCallbacks, PushingALinkedCallbackIsReported) {
    TestSupport::ExpectAssertions();
    std::vector<const char*> log;
    RecordingCallback outer(log, "outer", false);
    RecordingCallback inner(log, "inner", false);
    Async::TlsSynchronizationCallbackStorage other;
    other.Push(inner);  // inner already links to outer
    // The push reports the broken precondition and then goes ahead anyway, which is why Pop can
    // return inner.
    EXPECT_NE(TestSupport::AssertionLog().find("Assertion failed: Next == 0"), std::string::npos);
    EXPECT_EQ(other.Pop(), &inner);
    EXPECT_EQ(other.GetTop(), nullptr);  // inner's link was overwritten with the empty chain
}

}  // namespace

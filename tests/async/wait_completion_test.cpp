// Waiting for the completion of an action somebody else performs.
#include "async/chain_support.h"
#include "async/error.h"
#include "async/wait_completion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using AsyncTest::LaterAction;
using AsyncTest::RecordingClient;

// The code 0x00F90042 is what the logs below show as F90042.
Common::Error MakeFailure() { return Common::Error(0x00F90042, u"failure", COMMON_LINE_TAG); }

// Appends its name to a shared log when completed.
struct NamedHandler : Async::ActionHandler {
    NamedHandler(std::string name, std::vector<std::string>& log) : Name(std::move(name)), Log(log) {}
    void Completed(const Common::Error& result) override {
        char code[16];
        // %X drops leading zeros and adds no prefix, so 0x00F90042 is logged as "F90042" and
        // success as "0".
        std::snprintf(code, sizeof code, "%X", result.GetCode());
        Log.push_back(Name + ":" + code);
    }
    std::string Name;
    // Held by reference, so the vector must outlive each handler. Sharing one log is what lets the
    // tests compare the order of completions across handlers.
    std::vector<std::string>& Log;
};

TEST(WaitCompletionJob, WaiterIsToldBeforeTheClientWhateverTheResult) {
    std::vector<std::string> log;
    auto job = std::make_shared<Async::WaitCompletionJob>();
    LaterAction action;
    NamedHandler client("client", log), waiter("waiter", log);
    job->Perform(action, client);
    auto wait = job->WaitCompletion(waiter);
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->Describe().Text, u"ASYNC: Action completion awaiting job.");
    action.Complete(MakeFailure());
    // A waiter learns only that the action has ended, so it gets 0 although the action failed; the
    // error itself goes to the client alone.
    EXPECT_EQ(log, (std::vector<std::string>{"waiter:0", "client:F90042"}));

    // After the completion a waiter is told at once and gets no job.
    NamedHandler late("late", log);
    EXPECT_EQ(job->WaitCompletion(late), nullptr);
    EXPECT_EQ(log.back(), "late:0");
}

TEST(WaitCompletionJob, CancelledWaiterGetsCanceledAndIsNotToldAgain) {
    std::vector<std::string> log;
    auto job = std::make_shared<Async::WaitCompletionJob>();
    LaterAction action;
    NamedHandler client("client", log), waiter("waiter", log);
    job->Perform(action, client);
    auto wait = job->WaitCompletion(waiter);
    wait->Cancel();
    // The second Cancel must change nothing, and neither may the later completion: either one
    // telling the waiter again would add an entry to the log.
    wait->Cancel();
    action.Complete(Common::Success);
    EXPECT_EQ(log, (std::vector<std::string>{"waiter:F90002", "client:0"}));
}

TEST(WaitCompletionJob, WaiterJobKeepsTheAwaitedJobAlive) {
    std::vector<std::string> log;
    NamedHandler waiter("waiter", log), client("client", log);
    LaterAction action;
    std::shared_ptr<Async::Job> wait;
    std::weak_ptr<Async::WaitCompletionJob> watch;
    {
        auto job = std::make_shared<Async::WaitCompletionJob>();
        watch = job;
        job->Perform(action, client);
        wait = job->WaitCompletion(waiter);
    }
    // The local pointer went out of scope with the block, so the job now lives only through
    // references held elsewhere.
    EXPECT_FALSE(watch.expired());
    action.Complete(Common::Success);
    wait->Cancel();  // after the completion: nothing
    // With the action completed, releasing this handle must free the awaited job; a reference
    // cycle between the two jobs would keep the weak pointer from expiring.
    wait.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(log, (std::vector<std::string>{"waiter:0", "client:0"}));
}

TEST(WaitCompletionHandler, AllWaitersAreToldRightAfterTheTarget) {
    std::vector<std::string> log;
    NamedHandler target("target", log);
    auto handler = std::make_unique<Async::WaitCompletionHandler>(target);
    NamedHandler a("a", log), b("b", log), c("c", log);
    auto ja = handler->Wait(a), jb = handler->Wait(b), jc = handler->Wait(c);
    EXPECT_TRUE(log.empty());
    handler->Completed(MakeFailure());
    // The order is the reverse of WaitCompletionJob's: here the target hears the result first,
    // then the waiters get 0 in the order they registered.
    EXPECT_EQ(log, (std::vector<std::string>{"target:F90042", "a:0", "b:0", "c:0"}));

    // While an earlier waiter still holds its job the state lives: granted at once.
    NamedHandler d("d", log);
    auto jd = handler->Wait(d);
    EXPECT_NE(jd, nullptr);
    EXPECT_EQ(log.back(), "d:0");

    // Once nobody holds a job, a waiter is told at once through an empty job.
    ja.reset(), jb.reset(), jc.reset(), jd.reset();
    NamedHandler e("e", log);
    EXPECT_EQ(handler->Wait(e), nullptr);
    EXPECT_EQ(log.back(), "e:0");
}

TEST(WaitCompletionHandler, CancelledWaiterIsPassedOver) {
    std::vector<std::string> log;
    NamedHandler target("target", log);
    Async::WaitCompletionHandler handler(target);
    NamedHandler a("a", log), b("b", log);
    auto ja = handler.Wait(a), jb = handler.Wait(b);
    ja->Cancel();
    handler.Completed(Common::Success);
    // Cancelling tells a at once, so its F90002 comes before the target's entry, and the
    // completion then reaches b only.
    EXPECT_EQ(log, (std::vector<std::string>{"a:F90002", "target:0", "b:0"}));
}

TEST(WaitCompletionHandler, DestroyedUncompletedHandlerLetsWaitersGo) {
    std::vector<std::string> log;
    NamedHandler target("target", log), waiter("waiter", log);
    std::shared_ptr<Async::Job> job;
    {
        Async::WaitCompletionHandler handler(target);
        job = handler.Wait(waiter);
    }
    // Destroying the handler does not tell the waiter by itself, since the job obtained from Wait
    // is still held.
    EXPECT_TRUE(log.empty());
    job.reset();
    // Releasing the job is what lets the waiter go, with code 0. The target gets no entry, because
    // the action's result never arrived.
    EXPECT_EQ(log, (std::vector<std::string>{"waiter:0"}));
}

}  // namespace

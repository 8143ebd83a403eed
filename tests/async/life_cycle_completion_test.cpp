// Life-cycle completion: the returned job handle owns the handler the action runs through, and
// allocation failures of the binding are retried, then end the process rather than free a
// handler a running action will still call.
#include "async/chain_support.h"
#include "async/life_cycle_completion.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using AsyncTest::ImmediateAction;
using AsyncTest::LaterAction;
using AsyncTest::RecordingClient;

// A decorating handler that logs its destruction.
struct LoggedHandler : Async::DelegatingActionHandler {
    // The log is held by reference and written on destruction, so it must outlive the handler.
    explicit LoggedHandler(std::vector<std::string>& log) : Log(log) {}
    ~LoggedHandler() override { Log.push_back("handler"); }
    std::vector<std::string>& Log;
};

// Writes to the same log as LoggedHandler, so the order of the two entries shows which was
// destroyed first.
struct LoggedJob : Async::BaseJob {
    explicit LoggedJob(std::vector<std::string>& log) : Log(log) {}
    ~LoggedJob() override { Log.push_back("job"); }
    void Cancel() override {}
    std::vector<std::string>& Log;
};

struct LoggedAction : Async::Action {
    explicit LoggedAction(std::vector<std::string>& log) : Log(log) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        // A plain pointer without ownership: it may be called only while something else, here the
        // returned job handle, keeps the handler alive.
        Handler = &handler;
        return std::make_shared<LoggedJob>(Log);
    }
    std::vector<std::string>& Log;
    Async::ActionHandler* Handler = nullptr;
};

TEST(LifeCycleCompletion, SynchronousCompletionLeavesAnEmptyHandleThatOwnsTheHandler) {
    std::vector<std::string> log;
    auto handler = std::make_shared<LoggedHandler>(log);
    // The handler is moved into the call below, so this weak pointer can tell whether the returned
    // handle keeps it alive.
    std::weak_ptr<LoggedHandler> watch = handler;
    ImmediateAction action;
    RecordingClient client;
    std::shared_ptr<Async::Job> job =
        Async::Detail::PerformWithLifeCycleCompletion({&action, std::move(handler)}, client);
    EXPECT_EQ(client.Calls.load(), 1);
    // The handle points to no job yet still owns the handler. A null check on it therefore says
    // nothing about ownership, and only reset releases the handler.
    EXPECT_EQ(job.get(), nullptr);
    EXPECT_FALSE(watch.expired());
    job.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(LifeCycleCompletion, LastHandleReleasesTheJobBeforeTheHandler) {
    std::vector<std::string> log;
    LoggedAction action(log);
    RecordingClient client;
    std::shared_ptr<Async::Job> job = Async::Detail::PerformWithLifeCycleCompletion(
        {&action, std::make_shared<LoggedHandler>(log)}, client);
    ASSERT_NE(job, nullptr);
    // Copies share the ownership: dropping the first handle must destroy neither the job nor the
    // handler.
    auto copy = job;
    job.reset();
    EXPECT_TRUE(log.empty());
    // This has to come before the last handle is reset, because the handler is destroyed with it.
    action.Handler->Completed(Common::Success);
    EXPECT_EQ(client.Calls.load(), 1);
    copy.reset();
    EXPECT_EQ(log, (std::vector<std::string>{"job", "handler"}));
}

TEST(LifeCycleCompletion, PlainHandlerIsKeptAndAnEmptyOneChangesNothing) {
    std::vector<std::string> log;
    LaterAction action;
    auto handler = std::make_shared<RecordingClient>();
    std::weak_ptr<RecordingClient> watch = handler;
    // This form takes no separate client; the shared handler itself receives the result.
    auto job = Async::Detail::PerformWithLifeCycleCompletion(
        action, std::shared_ptr<Async::ActionHandler>(std::move(handler)));
    EXPECT_FALSE(watch.expired());
    action.Complete(Common::Success);
    job.reset();
    EXPECT_TRUE(watch.expired());

    LoggedAction bare(log);
    auto unchanged =
        Async::Detail::PerformWithLifeCycleCompletion(bare, std::shared_ptr<Async::ActionHandler>());
    EXPECT_EQ(unchanged.use_count(), 1);  // the action's own job, not wrapped
    // The action was still given a handler to call, although an empty pointer was passed in.
    bare.Handler->Completed(Common::Success);  // nobody asked: dropped
}

TEST(LifeCycleCompletion, AllocationFailuresAreRetried) {
    LaterAction action;
    auto handler = std::make_shared<Async::DelegatingActionHandler>();
    RecordingClient client;
    // Seven failures leave the eighth and last attempt to succeed; with eight, as in the next
    // test, none is left.
    Async::Detail::FailLifeCycleAllocations(7);
    auto job = Async::Detail::PerformWithLifeCycleCompletion({&action, handler}, client);
    EXPECT_NE(job, nullptr);
    // One reference is the test's own, so a higher count shows that the job handle holds the
    // handler too.
    EXPECT_GT(handler.use_count(), 1);
    action.Complete(Common::Success);
    EXPECT_EQ(client.Calls.load(), 1);
}

TEST(LifeCycleCompletion, ExhaustedRetriesEndTheProcessInsteadOfFreeingAPendingHandler) {
    // The abort would end the test program itself, so it has to happen in a child process.
    const auto result = TestSupport::RunInChild([] {
        LaterAction action;
        RecordingClient client;
        Async::Detail::FailLifeCycleAllocations(8);
        auto job = Async::Detail::PerformWithLifeCycleCompletion(
            {&action, std::make_shared<Async::DelegatingActionHandler>()}, client);
        // Reached only if the process survives the failed binding; the child would then exit
        // normally and the checks below would fail.
        return 0;
    });
    EXPECT_FALSE(result.Exited);
    EXPECT_EQ(result.Signal, SIGABRT);
    EXPECT_NE(result.Err.find("could not be bound to its job after 8 attempts"), std::string::npos);
}

}  // namespace

// Step chains: how a step's result and the action's outcome decide between going on, ending and
// rolling back, and that synchronous completions run at constant stack depth.
#include "async/chain_support.h"
#include "async/error.h"
#include "async/step_control.h"
#include "async/test_service.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

namespace {

using AsyncTest::ImmediateAction;
using AsyncTest::LaterAction;
using AsyncTest::RecordingClient;
using AsyncTest::ScriptedJob;

Common::Error MakeFailure() { return Common::Error(0x00F90042, u"failure", COMMON_LINE_TAG); }
const Common::Error FailedResult = MakeFailure();

// One chain: the first action (completed after Perform has returned) with the given outcome,
// followed by a step of the given kind; the log names what ran.
struct RuleCase {
    const char* Name;
    Common::Error Outcome;
    // Void and Plain steps take no input, so they can only follow a success; a Result step is
    // handed the outcome, failures included.
    enum { Void, Plain, Result } NextKind;
    bool WithRollback;
    // Supplies the return value of Plain and Result steps; the Void callback never calls it.
    std::function<Common::Error(std::vector<std::string>&, const Common::Error&)> StepBody;
    uint32_t ExpectedCode;
    std::vector<std::string> ExpectedLog;
};

TEST(StepControl, StepResultsAndOutcomesDecideTheChain) {
    auto returns = [](Common::Error result) {
        // Captured by value because the closure is called long after this parameter is gone.
        return [result](std::vector<std::string>&, const Common::Error&) { return result; };
    };
    // The rows tell two failures apart. One that comes from the action skips a Void or Plain step
    // and runs the rollback if there is one. One returned by the step itself ends the chain
    // directly, even with a rollback set, so that row logs only the step.
    const RuleCase cases[] = {
        {"failure before a void step runs the rollback", FailedResult, RuleCase::Void, true,
         returns(Common::Success), 0x00F90042, {"rollback:00F90042"}},
        {"failure before a void step without rollback", FailedResult, RuleCase::Void, false,
         returns(Common::Success), 0x00F90042, {}},
        {"failure before a plain step", FailedResult, RuleCase::Plain, true, returns(Common::Success),
         0x00F90042, {"rollback:00F90042"}},
        {"a result step receives the failure and decides", FailedResult, RuleCase::Result, true,
         returns(Common::Success), 0, {"step:00F90042"}},
        {"a step's failure ends the chain without rollback", Common::Success, RuleCase::Plain, true,
         returns(FailedResult), 0x00F90042, {"step:00000000"}},
        {"the chain-end error becomes success", Common::Success, RuleCase::Plain, false,
         returns(Async::StepChainEndError::Get()), 0, {"step:00000000"}},
        {"a void step that returns ends with success", Common::Success, RuleCase::Void, true,
         returns(Common::Success), 0, {"step:00000000"}},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> log;
        auto record = [&log](const char* what, const Common::Error& input) {
            char code[16];
            // Eight hex digits and the terminator take 9 of the 16 bytes; a success is logged as
            // 00000000.
            std::snprintf(code, sizeof code, "%08X", input.GetCode());
            log.push_back(std::string(what) + ":" + code);
        };
        auto job = std::make_shared<ScriptedJob>();
        job->OnResult = [&](ScriptedJob&, const Common::Error& input) {
            record("step", input);
            return c.StepBody(log, input);
        };
        job->OnPlain = [&](ScriptedJob&) {
            record("step", Common::Success);
            return c.StepBody(log, Common::Success);
        };
        job->OnVoid = [&](ScriptedJob&) { record("step", Common::Success); };
        job->OnRollback = [&](ScriptedJob&, const Common::Error& input) {
            record("rollback", input);
            // Handing the input back keeps the action's failure as the result of the chain, which
            // is why the rollback rows still expect 0x00F90042.
            return input;
        };
        if (c.WithRollback)
            job->SetRollback(&ScriptedJob::RollbackStep);
        // Still pending when Start returns, so its outcome arrives after Perform and is not
        // wrapped: the failure rows expect the bare code rather than JobFailed.
        LaterAction first;
        RecordingClient client;
        switch (c.NextKind) {
        case RuleCase::Void: job->Start(client, first, &ScriptedJob::VoidStep); break;
        case RuleCase::Plain: job->Start(client, first, &ScriptedJob::PlainStep); break;
        case RuleCase::Result: job->Start(client, first, &ScriptedJob::ResultStep); break;
        }
        ASSERT_TRUE(first.Complete(c.Outcome));
        EXPECT_EQ(client.Calls.load(), 1);
        EXPECT_EQ(client.Result().GetCode(), c.ExpectedCode);
        EXPECT_EQ(log, c.ExpectedLog);
    }
}

TEST(StepControl, ThrownErrorBecomesTheChainResultWithItsCause) {
    auto job = std::make_shared<ScriptedJob>();
    job->OnVoid = [](ScriptedJob&) {
        Common::ThrowError(Common::Error(0x00F90042, u"thrown", COMMON_LINE_TAG));
    };
    // Completes inside Perform, so the step runs, throws and ends the chain before Start returns,
    // and the client can be checked right away.
    ImmediateAction first;
    RecordingClient client;
    job->Start(client, first, &ScriptedJob::VoidStep);
    ASSERT_EQ(client.Calls.load(), 1);
    const Common::Error result = client.Result();
    EXPECT_EQ(result.GetCode(), Async::ErrorCode::OperationException);
    EXPECT_EQ(result.GetMessage(), u"ASYNC: Exception has occurred during operation 'Step'.");
    // The thrown error is kept as the cause beneath the new error, which names the step.
    EXPECT_EQ(result.GetSubError().GetCode(), 0x00F90042u);
}

TEST(StepControl, FailureBeforePerformReturnedIsWrappedWithTheJobsDescription) {
    auto job = std::make_shared<ScriptedJob>();
    job->OnVoid = [](ScriptedJob&) {};
    // Fails while its own Perform is still running. The chain then puts the job's description on
    // top: JobFailed outside, 0x00F90042 as its cause.
    ImmediateAction first(FailedResult);
    RecordingClient client;
    job->Start(client, first, &ScriptedJob::VoidStep);
    const Common::Error result = client.Result();
    EXPECT_EQ(result.GetCode(), Async::ErrorCode::JobFailed);
    EXPECT_EQ(result.GetMessage(), u"ASYNC: Unidentified job.");
    EXPECT_EQ(result.GetSubError().GetCode(), 0x00F90042u);

    // Without a describer the failure arrives as it is.
    auto plain = std::make_shared<ScriptedJob>();
    plain->OnVoid = [](ScriptedJob&) {};
    RecordingClient plainClient;
    plain->StartUndescribed(plainClient, first, &ScriptedJob::VoidStep);
    EXPECT_EQ(plainClient.Result().GetCode(), 0x00F90042u);
}

TEST(StepControl, LastActionWithoutStepGivesItsResult) {
    for (const Common::Error& outcome : {Common::Success, FailedResult}) {
        auto job = std::make_shared<ScriptedJob>();
        LaterAction second;
        // Performed without a following step, so the result of second, success or failure, becomes
        // the result of the chain.
        job->OnVoid = [&second](ScriptedJob& self) { self.Perform(second); };
        ImmediateAction first;
        RecordingClient client;
        job->Start(client, first, &ScriptedJob::VoidStep);
        ASSERT_TRUE(second.Complete(outcome));
        EXPECT_EQ(client.Calls.load(), 1);
        EXPECT_EQ(client.Result().GetCode(), outcome.GetCode());
    }
}

TEST(StepControl, CancelReachesTheActionInProgress) {
    auto job = std::make_shared<ScriptedJob>();
    bool stepRan = false;
    job->OnVoid = [&stepRan](ScriptedJob&) { stepRan = true; };
    LaterAction first;
    RecordingClient client;
    job->Start(client, first, &ScriptedJob::VoidStep);
    // The chain is waiting for first, so the cancel goes to that action. Its canceled completion
    // is a failure, which a void step can't take, so the step is skipped and the chain ends.
    job->Cancel();
    EXPECT_EQ(first.Cancels.load(), 1);
    EXPECT_FALSE(stepRan);
    // Delivered while the job control's Cancel ran, so kept and wrapped with the description.
    EXPECT_TRUE(Async::ChainHasCode(client.Result(), Async::ErrorCode::Canceled));
    EXPECT_TRUE(Async::IsInterruption(client.Result()));
}

TEST(StepControl, CancelWhileAStepRunsStopsItsPerform) {
    auto job = std::make_shared<ScriptedJob>();
    LaterAction second;
    job->OnVoid = [&second](ScriptedJob& self) {
        // No action is in progress at this point, so the cancel has to be remembered. The Perform
        // that follows must not start second; the chain ends with the canceled error itself, not
        // wrapped as in the test above.
        self.Cancel();
        self.Perform(second, &ScriptedJob::VoidStep);
    };
    ImmediateAction first;
    RecordingClient client;
    job->Start(client, first, &ScriptedJob::VoidStep);
    EXPECT_EQ(second.Performed.load(), 0);
    EXPECT_EQ(client.Calls.load(), 1);
    EXPECT_EQ(client.Result().GetCode(), Async::ErrorCode::Canceled);
}

TEST(StepControl, StepSlotEdgeCases) {
    TestSupport::ExpectAssertions();
    ScriptedJob job;
    Async::Detail::ObjectMethodHandler<ScriptedJob> slot;
    // The slot has its object but no step yet; running it in that state yields the InvalidResult
    // error instead of calling anything.
    slot.Object = &job;
    const Common::Error none = slot.Step(Common::Success);
    EXPECT_EQ(none.GetCode(), Async::ErrorCode::InvalidResult);
    EXPECT_EQ(none.GetMessage(), u"ASYNC: The operation result is invalid.");
    EXPECT_FALSE(slot.AcceptsFailure());
    // A result step takes the outcome as its input, so setting one is what makes the slot accept
    // failures.
    slot.Set(&ScriptedJob::ResultStep);
    EXPECT_TRUE(slot.AcceptsFailure());

    // A slot without object passes its input on and reports.
    Async::Detail::ObjectMethodHandler<ScriptedJob> empty;
    EXPECT_EQ(empty.Step(FailedResult).GetCode(), 0x00F90042u);
    // The log is copied before the next call because the two inputs report differently: a failure
    // gives only the rollback message, while a success also trips the "result != Common::Success"
    // check.
    const std::string log = TestSupport::AssertionLog();
    EXPECT_NE(log.find("Don't think about rollback in the middle of action."), std::string::npos);
    EXPECT_EQ(log.find("result != Common::Success"), std::string::npos);
    EXPECT_TRUE(empty.Step(Common::Success).IsSuccess());
    EXPECT_NE(TestSupport::AssertionLog().find("result != Common::Success"), std::string::npos);
}

TEST(StepControl, StepThatHandedOnMustNotFail) {
    TestSupport::ExpectAssertions();
    auto job = std::make_shared<ScriptedJob>();
    LaterAction second;
    job->OnPlain = [&second](ScriptedJob& self) {
        // From here on the outcome of the chain belongs to second. The failure returned below is
        // reported by an assertion and dropped; passing it on as well would complete the client
        // twice.
        self.Perform(second);
        return FailedResult;
    };
    ImmediateAction first;
    RecordingClient client;
    job->Start(client, first, &ScriptedJob::PlainStep);
    EXPECT_NE(TestSupport::AssertionLog().find("stepResult == Common::Success && \"Logic broken\""),
              std::string::npos);
    EXPECT_EQ(client.Calls.load(), 0);
    second.Complete(Common::Success);
    EXPECT_EQ(client.Calls.load(), 1);
    EXPECT_TRUE(client.Result().IsSuccess());
}

// A million steps whose actions complete inside Perform, in a thread with a small stack.
struct CountdownJob : Async::JobComposition<CountdownJob> {
    // One action and one step serve every round, so the chain needs no new objects however long it
    // gets.
    void Begin(Async::ActionHandler& client) { Start(client, Action, &CountdownJob::Next); }
    void Next() {
        ++Steps;
        // Starting from 3, the rounds leave 2, 1 and 0: the first two perform again, the third
        // returns without a Perform, which ends the chain with success after 3 steps.
        if (--Remaining > 0)
            Perform(Action, &CountdownJob::Next);
    }
    ImmediateAction Action;
    int64_t Remaining = 0;
    int64_t Steps = 0;
};

TEST(StepControl, MillionSynchronousStepsRunAtConstantStackDepth) {
    AsyncTest::InstalledService installed;
    // pthread_create passes a single pointer to the thread, so the job and its client travel
    // together in one struct.
    struct Run {
        std::shared_ptr<CountdownJob> Job = std::make_shared<CountdownJob>();
        RecordingClient Client;
    } run;
    run.Job->Remaining = 1000000;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 256 KiB is 262144 bytes, about a quarter of a byte for each of the million steps, so even
    // the smallest stack growth per step would overflow it.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    // Captures nothing, since only such a lambda converts to the plain function pointer that
    // pthread_create takes.
    auto body = [](void* argument) -> void* {
        auto* r = static_cast<Run*>(argument);
        r->Job->Begin(r->Client);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, body, &run), 0);
    // The thread works on run, which lives in this function, so it has to end before the results
    // are read.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    // On a slow machine the loop may outlast a tick and go on on a pool thread.
    installed.Service.JoinWorkers();
    EXPECT_EQ(run.Job->Steps, 1000000);
    EXPECT_EQ(run.Client.Calls.load(), 1);
    EXPECT_TRUE(run.Client.Result().IsSuccess());
}

TEST(StepControl, CompletionAfterTheLoopEndedRunsOnTheCompletingThread) {
    auto job = std::make_shared<ScriptedJob>();
    LaterAction second;
    int secondSteps = 0;
    job->OnVoid = [&](ScriptedJob& self) {
        // The first step finds second not yet performed, hands over to it and returns, so the loop
        // ends with the action still pending and the client not called.
        if (second.Performed.load() == 0)
            self.Perform(second, &ScriptedJob::VoidStep);
        else
            ++secondSteps;
    };
    ImmediateAction first;
    RecordingClient client;
    job->Start(client, first, &ScriptedJob::VoidStep);
    EXPECT_EQ(client.Calls.load(), 0);
    // Runs the second step and the end of the chain inside this call, so both can be checked
    // straight after it without waiting.
    ASSERT_TRUE(second.Complete(Common::Success));
    EXPECT_EQ(secondSteps, 1);
    EXPECT_EQ(client.Calls.load(), 1);
}

}  // namespace

/*
 * Drives a JobControl through its state machine with scripted actions, jobs and clients, and
 * checks the results delivered, the state reached and the assertion text reported. The
 * table-driven test feeds each row's four scripts into the moments before Perform, inside it,
 * inside the job's Cancel and after it, so a completion or cancel can land at an exact point of
 * the run. Callbacks capture test locals by reference, so those locals must outlive the run. The
 * single tests cover what letters and state numbers can't show: message texts, shared error
 * records, object lifetime and exceptions.
 */
#include "async/error.h"
#include "async/job_control.h"

#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Async::JobControl;

constexpr uint32_t FailureCode = 0x00AC0001;  // an action's own failure
constexpr uint32_t ThrownCode = 0x00AC0002;   // what a throwing Perform throws

// Recurses into the sub-error for the two wrapping codes, so the nesting of an error can be read
// from the text: a JobFailed around FailureCode gives "W(F)", an OperationException around
// ThrownCode gives "E(T)". A code without a letter comes out in hex, so an unexpected error is
// still identifiable in a failed comparison.
std::string Letter(const Common::Error& error) {
    switch (error.GetCode()) {
    case 0:
        return "S";
    case FailureCode:
        return "F";
    case ThrownCode:
        return "T";
    case Async::ErrorCode::Canceled:
        return "X";
    case Async::ErrorCode::JobFailed:
        return "W(" + Letter(error.GetSubError()) + ")";
    case Async::ErrorCode::OperationException:
        return "E(" + Letter(error.GetSubError()) + ")";
    default: {
        std::ostringstream out;
        out << std::hex << error.GetCode();
        return out.str();
    }
    }
}

struct JobClient : Async::ActionHandler {
    void Completed(const Common::Error& result) override {
        // The result is stored before the callback runs, so a callback can tell from
        // Results.size() which completion it is in, and a result still counts when the callback
        // throws.
        Results.push_back(result);
        if (OnCompleted)
            OnCompleted(result);
    }
    // Joins the results in order of arrival, for example "X,S" for a canceled run followed by a
    // successful one. No results give an empty string.
    std::string Letters() const {
        std::string out;
        for (const auto& result : Results)
            out += (out.empty() ? "" : ",") + Letter(result);
        return out;
    }
    std::vector<Common::Error> Results;
    std::function<void(const Common::Error&)> OnCompleted;
};

struct ScriptJob : Async::BaseJob {
    void Cancel() override {
        ++Cancels;
        if (OnCancel)
            OnCancel();
    }
    int Cancels = 0;
    std::function<void()> OnCancel;
};

// An action that does nothing and completes later (never, unless someone completes it).
struct IdleAction : Async::Action {
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler&) override { return nullptr; }
};

// Throws before it could use its handler, so a result from this action can only come from the
// control turning the exception into one.
struct ThrowingAction : Async::Action {
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler&) override {
        Common::ThrowError(Common::Error(ThrownCode, u"thrown by Perform", COMMON_LINE_TAG));
    }
};

struct ScriptAction : Async::Action {
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        ++Performs;
        // Stored before Body runs because the scripts complete the run through this pointer. It
        // stays set after Perform returns, which lets a test complete the action later.
        Handler = &handler;
        InsidePerform = true;
        if (Body)
            Body();
        // Cleared before the throw below, so the flag is true only while Body runs, or after Body
        // itself has thrown.
        InsidePerform = false;
        if (Throws)
            Common::ThrowError(Common::Error(ThrownCode, u"thrown by Perform", COMMON_LINE_TAG));
        // With ReturnsJob false the control gets an empty job, so a later JobControl::Cancel has
        // no ScriptJob to call and OnCancel never runs.
        return ReturnsJob ? Job : nullptr;
    }
    int Performs = 0;
    bool InsidePerform = false;
    bool Throws = false;
    bool ReturnsJob = false;
    Async::ActionHandler* Handler = nullptr;
    std::function<void()> Body;
    std::shared_ptr<ScriptJob> Job = std::make_shared<ScriptJob>();
};

// The leading ! and the inner quotes are part of the text searched for. A and AQ, like C and CQ,
// differ only in the final mark, so a row also pins down which of the two variants was reported.
const char* const A = "!\"State logic broken. Second Perform() called.\"";
const char* const AQ = "!\"State logic broken. Second Perform() called?\"";
const char* const C = "!\"State logic broken. Second Completed() called.\"";
const char* const CQ = "!\"State logic broken. Second Completed() called?\"";

// One cell (or a short path of cells) of the state machine. Scripts are space-separated steps:
//   S F X   complete the running action with success, a failure, the canceled error
//   C       JobControl::Cancel
//   P T     a second JobControl::Perform on the busy control, returning / throwing
//   =N      the control must be in state N here
struct Row {
    const char* Name;
    // May hold only C and =N steps: the action has no handler until its Perform is entered, so S,
    // F or X here would go through a null pointer.
    const char* Before;      // before Perform
    const char* InPerform;   // inside the action's Perform
    bool ReturnsJob;         // Perform returns a job (else the empty job)
    bool Throws;             // Perform throws a Common::Error after its script
    // Empty in rows whose Perform returns no job, since the script hangs on the job. It runs
    // nested inside the C step that triggers it, or inside JobControl::Perform when the cancel was
    // already pending.
    const char* InCancel;    // inside the job's Cancel
    const char* After;       // after Perform has returned
    // In Letter notation. With the describer passed here, a failure during Perform arrives as W(F)
    // but one after Perform has returned arrives as a plain F. A cancellation reported by the
    // action arrives as W(X) in either case, while a preventive cancel gives a bare X and a throw
    // gives E(T).
    const char* Client;      // what the client received, in order
    // Must be 0 or 3, the two states in which a control may be destroyed without an assertion,
    // because each row's control dies at the end of the test.
    uint64_t FinalState;
    const char* Assertion;   // the assertion text reported, or null for none
};

// To read a row, take "8 completed -> 9, cancel canceled -> finish". Perform returns a job, then
// the After script runs C. That enters the job's Cancel with the control in state 8, where X
// completes the run and moves it to 9. When Cancel returns, the control finishes in state 0 and
// the client holds W(X).
const Row Rows[] = {
    // state 0
    {"0 returns -> 1, 1 completed -> raw result", "", "=0", true, false, "", "=1 F =0", "F", 0, nullptr},
    {"0 fails -> finish", "", "=0", false, true, "", "=0", "E(T)", 0, nullptr},
    {"0 completed -> 2, 2 returns -> finish", "", "S =2", false, false, "", "=0", "S", 0, nullptr},
    {"0 completed failure is wrapped", "", "F =2", false, false, "", "=0", "W(F)", 0, nullptr},
    {"0 cancel -> 3, preventive cancel", "C =3", "", false, false, "", "=0", "X", 0, nullptr},
    // state 1
    {"1 returns -> report", "", "", true, false, "", "=1 P =1 S", "S", 0, A},
    {"1 fails -> report", "", "", true, false, "", "=1 T =1 S", "S", 0, A},
    {"1 cancel -> 8 -> 4, canceled -> finish", "", "", true, false, "=8", "C =4 X", "W(X)", 0, nullptr},
    // state 4
    {"4 completed not canceled -> 3", "", "", true, false, "", "C =4 S", "S", 3, nullptr},
    {"4 returns -> report", "", "", true, false, "", "C =4 P =4 X", "W(X)", 0, A},
    {"4 fails -> report", "", "", true, false, "", "C =4 T =4 X", "W(X)", 0, A},
    {"4 cancel -> nothing", "", "", true, false, "", "C =4 C =4 X", "W(X)", 0, nullptr},
    // states 8 and 9
    {"8 completed -> 9, cancel canceled -> finish", "", "", true, false, "=8 X =9", "C =0", "W(X)", 0, nullptr},
    {"9 cancel not canceled -> 3", "", "", true, false, "=8 S =9", "C =3", "S", 3, nullptr},
    {"8 returns -> report", "", "", true, false, "=8 P =8", "C =4 X", "W(X)", 0, A},
    {"8 fails -> report", "", "", true, false, "=8 T =8", "C =4 X", "W(X)", 0, A},
    {"8 second cancel -> nothing", "", "", true, false, "=8 C =8", "C =4 X", "W(X)", 0, nullptr},
    {"9 completed -> report", "", "", true, false, "=8 S =9 S =9", "C =3", "S", 3, CQ},
    {"9 returns -> report", "", "", true, false, "=8 X =9 P =9", "C =0", "W(X)", 0, A},
    {"9 fails -> report", "", "", true, false, "=8 X =9 T =9", "C =0", "W(X)", 0, A},
    {"9 second cancel -> nothing", "", "", true, false, "=8 X =9 C =9", "C =0", "W(X)", 0, nullptr},
    // state 2
    {"2 fails -> finish with the throw", "", "S =2", false, true, "", "=0", "E(T)", 0, nullptr},
    {"2 completed -> report", "", "S =2 S =2", false, false, "", "=0", "S", 0, C},
    {"2 cancel -> 5, 5 returns -> 3", "", "S =2 C =5", false, false, "", "=3", "S", 3, nullptr},
    // state 3
    {"3 returns with job -> 6 -> 4", "", "C =3", true, false, "=6", "=4 X =0", "W(X)", 0, nullptr},
    {"3 returns without job -> 4", "", "C =3", false, false, "", "=4 X =0", "W(X)", 0, nullptr},
    {"3 fails -> finish", "", "C =3", false, true, "", "=0", "E(T)", 0, nullptr},
    {"3 completed -> 5, 5 returns -> 3", "", "C =3 F =5", false, false, "", "=3", "W(F)", 3, nullptr},
    {"3 cancel -> nothing", "", "C =3 C =3", false, false, "", "=4 X", "W(X)", 0, nullptr},
    // state 5
    {"5 fails -> finish", "", "C F =5", false, true, "", "=0", "E(T)", 0, nullptr},
    {"5 completed -> report", "", "C F =5 S =5", false, false, "", "=3", "W(F)", 3, C},
    {"5 cancel -> nothing", "", "C F =5 C =5", false, false, "", "=3", "W(F)", 3, nullptr},
    // states 6 and 7
    {"6 completed -> 7, 7 canceled -> finish", "", "C", true, false, "=6 X =7", "=0", "W(X)", 0, nullptr},
    {"7 not canceled -> 3", "", "C", true, false, "=6 S =7", "=3", "S", 3, nullptr},
    {"6 fails -> report", "", "C", true, false, "=6 T =6", "=4 X", "W(X)", 0, AQ},
    {"6 cancel -> nothing", "", "C", true, false, "=6 C =6", "=4 X", "W(X)", 0, nullptr},
    {"7 completed -> report", "", "C", true, false, "=6 S =7 S =7", "=3", "S", 3, C},
    {"7 cancel -> nothing", "", "C", true, false, "=6 S =7 C =7", "=3", "S", 3, nullptr},
};

class StateTable : public ::testing::TestWithParam<Row> {};

TEST_P(StateTable, DrivesTheControl) {
    // Called before anything can assert, since many rows provoke an assertion on purpose and must
    // go on running to check what follows it.
    TestSupport::ExpectAssertions();
    const Row& row = GetParam();
    JobControl control;
    JobClient client;
    Async::CommonDescriptiveEntity describer(
        Async::WorkDescription(COMMON_LINE_TAG, u"Scripted job"));
    ScriptAction action;
    IdleAction idle;
    ThrowingAction throwing;

    // Runs one script from left to right; an empty one does nothing. Calls may nest, as when a C
    // step makes the job's Cancel run its own script, and each call has its own stream, so the
    // outer script resumes where it stopped.
    auto run = [&](const char* script, const char* where) {
        std::istringstream steps(script);
        std::string step;
        while (steps >> step) {
            if (step[0] == '=') {
                // Uses EXPECT, not ASSERT, so the script goes on after a mismatch and the run
                // still gets completed.
                EXPECT_EQ(control.State(), std::stoull(step.substr(1)))
                    << where << ", before the steps after '" << step << "'";
            } else if (step == "S") {
                action.Handler->Completed(Common::Success);
            } else if (step == "F") {
                action.Handler->Completed(Common::Error(FailureCode, u"failed", COMMON_LINE_TAG));
            } else if (step == "X") {
                // Sends the canceled error itself, which the control treats differently from other
                // results: after a cancel, X ends in state 0, while S leaves the cancel scheduled
                // in state 3.
                action.Handler->Completed(Async::CanceledError::Get());
            } else if (step == "C") {
                control.Cancel();
            } else if (step == "P") {
                // Uses idle rather than the scripted action, so the second call can't overwrite
                // action.Handler or replay the scripts. The rows also expect no additional result
                // from it.
                control.Perform(idle, &client, &describer);
            } else if (step == "T") {
                control.Perform(throwing, &client, &describer);
            } else {
                // Fails the test on a typing error in the table, which would otherwise pass as a
                // step that does nothing.
                ADD_FAILURE() << "unknown step " << step;
            }
        }
    };

    action.ReturnsJob = row.ReturnsJob;
    action.Throws = row.Throws;
    // Both hooks are in place before any step runs, because the job's Cancel can be reached from
    // within Perform when a cancel was scheduled first.
    action.Body = [&] { run(row.InPerform, "in Perform"); };
    action.Job->OnCancel = [&] { run(row.InCancel, "in the job's Cancel"); };
    run(row.Before, "before Perform");
    control.Perform(action, &client, &describer);
    run(row.After, "after Perform");

    EXPECT_EQ(client.Letters(), row.Client);
    EXPECT_EQ(control.State(), row.FinalState);
    // Read while the control is still alive, so the log covers the run itself and not the
    // destructor.
    const std::string log = TestSupport::AssertionLog();
    if (row.Assertion)
        EXPECT_NE(log.find(std::string("Assertion failed: ") + row.Assertion + ", file "),
                  std::string::npos)
            << log;
    else
        EXPECT_EQ(log, "");
}

// Builds test names from the row names, as GoogleTest accepts only letters, digits and underscores
// there. The index keeps names unique. Row 0 becomes "cell0_0_returns_1_1_completed_raw_result".
INSTANTIATE_TEST_SUITE_P(JobControl, StateTable, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name = "cell" + std::to_string(info.index);
                             bool gap = true;
                             for (const char* c = info.param.Name; *c; ++c) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 const bool keep = std::isalnum(static_cast<unsigned char>(*c));
                                 // The underscore is written when the next kept character arrives,
                                 // so " -> " yields a single one and trailing punctuation yields
                                 // none.
                                 if (keep && gap)
                                     name += '_';
                                 if (keep)
                                     name += *c;
                                 gap = !keep;
                             }
                             return name;
                         });

TEST(JobControl, SynchronousSuccessReachesTheClientAfterPerformReturned) {
    JobControl control;
    JobClient client;
    ScriptAction action;
    // Both start values are wrong on purpose: if the client is never called, the checks at the end
    // fail.
    bool insideAtCompletion = true;
    uint64_t stateAtCompletion = 99;
    client.OnCompleted = [&](const Common::Error&) {
        insideAtCompletion = action.InsidePerform;
        stateAtCompletion = control.State();
    };
    action.Body = [&] {
        Async::ReportSuccess(*action.Handler);
        // The completion is only noted while Perform is on the stack. The client hears of it after
        // Perform has returned, when the control is already back in STATE_BEGIN and can be used
        // again.
        EXPECT_TRUE(client.Results.empty());
    };
    control.Perform(action, &client, nullptr);
    EXPECT_EQ(client.Letters(), "S");
    EXPECT_FALSE(insideAtCompletion);
    EXPECT_EQ(stateAtCompletion, JobControl::STATE_BEGIN);
}

TEST(JobControl, EarlyFailureIsWrappedWithTheDescription) {
    JobControl control;
    JobClient client;
    Async::CommonDescriptiveEntity describer(
        Async::WorkDescription(COMMON_LINE_TAG, u"Copying the objects"));
    ScriptAction action;
    const Common::Error failure(FailureCode, u"disk full", COMMON_LINE_TAG);
    action.Body = [&] { action.Handler->Completed(failure); };
    control.Perform(action, &client, &describer);
    ASSERT_EQ(client.Results.size(), 1u);
    // Refers into the Results vector, so it must not be used after the second run below, whose
    // result may move the elements.
    const Common::Error& result = client.Results[0];
    EXPECT_EQ(result.GetCode(), Async::ErrorCode::JobFailed);
    EXPECT_EQ(result.GetMessage(), u"Copying the objects");
    // Comparing the info pointers shows that the sub-error shares the original record and isn't a
    // rebuilt one with equal text.
    EXPECT_EQ(result.GetSubError().GetInfo(), failure.GetInfo());

    // Without a describer the failure arrives as it was.
    control.Perform(action, &client, nullptr);
    ASSERT_EQ(client.Results.size(), 2u);
    EXPECT_EQ(client.Results[1].GetInfo(), failure.GetInfo());
}

TEST(JobControl, PreventiveCancelDoesNotStartTheAction) {
    JobControl control;
    JobClient client;
    ScriptAction action;
    control.Cancel();
    control.Perform(action, &client, nullptr);
    EXPECT_EQ(action.Performs, 0);
    ASSERT_EQ(client.Results.size(), 1u);
    const Common::Error& result = client.Results[0];
    EXPECT_EQ(result.GetCode(), Async::ErrorCode::Canceled);
    EXPECT_EQ(result.GetMessage(), u"ASYNC: The operation has been canceled.");
    // The error's location names the function that made it, which tells this cancellation from one
    // passed on by an action.
    EXPECT_STREQ(result.GetInfo()->Function, "PreventiveCancel");
    EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);

    // The cancellation was consumed: the next run starts the action.
    action.Body = [&] { Async::ReportSuccess(*action.Handler); };
    control.Perform(action, &client, nullptr);
    EXPECT_EQ(action.Performs, 1);
    EXPECT_EQ(client.Letters(), "X,S");
}

TEST(JobControl, ThrowAfterCompletionDeliversTheExceptionOnce) {
    JobControl control;
    JobClient client;
    ScriptAction action;
    action.Body = [&] { Async::ReportSuccess(*action.Handler); };
    action.Throws = true;
    control.Perform(action, &client, nullptr);
    // The success reported inside Perform was still held back when the exception came, so the
    // exception replaces it and the client gets one result, not two.
    ASSERT_EQ(client.Results.size(), 1u);
    const Common::Error& result = client.Results[0];
    EXPECT_EQ(result.GetCode(), Async::ErrorCode::OperationException);
    EXPECT_EQ(result.GetMessage(), u"ASYNC: Exception has occurred during operation 'Perform'.");
    EXPECT_EQ(result.GetSubError().GetCode(), ThrownCode);
    EXPECT_EQ(result.GetInfo()->Ops->GetNumberParameter(result.GetInfo(), "TraceLevel"), 1u);
    EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);
}

TEST(JobControl, OtherExceptionsPassToTheCaller) {
    JobControl control;
    JobClient client;
    ScriptAction action;
    action.Body = [] { throw std::runtime_error("not an error value"); };
    // Only Common::Error is turned into a result. Another exception type leaves through Perform
    // with no call to the client, yet the control returns to STATE_BEGIN.
    EXPECT_THROW(control.Perform(action, &client, nullptr), std::runtime_error);
    EXPECT_TRUE(client.Results.empty());
    EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);
}

TEST(JobControl, CancelWhileRunningCallsTheJobOnce) {
    JobControl control;
    JobClient client;
    ScriptAction action;
    action.ReturnsJob = true;
    control.Perform(action, &client, nullptr);
    control.Cancel();
    control.Cancel();
    // The second Cancel finds one already under way and doesn't reach the job again.
    EXPECT_EQ(action.Job->Cancels, 1);
    action.Handler->Completed(Async::CanceledError::Get());
    EXPECT_EQ(client.Letters(), "X");
    EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);
}

TEST(JobControl, CancelAnsweredWithSuccessCancelsTheNextRun) {
    JobControl control;
    JobClient client;
    ScriptAction action;
    action.ReturnsJob = true;
    control.Perform(action, &client, nullptr);
    control.Cancel();
    // A success after Cancel means the cancel came too late for this run. It isn't dropped but
    // stays scheduled, so the next Perform ends with X without starting the action, and Performs
    // stays at 1.
    action.Handler->Completed(Common::Success);
    EXPECT_EQ(client.Letters(), "S");
    EXPECT_EQ(control.State(), JobControl::STATE_CANCEL_SCHEDULED_WAIT_ALL);
    control.Perform(action, &client, nullptr);
    EXPECT_EQ(action.Performs, 1);
    EXPECT_EQ(client.Letters(), "S,X");
}

TEST(JobControl, NextRunMayStartInsideCompleted) {
    JobControl control;
    JobClient client;
    ScriptAction action;
    action.ReturnsJob = true;
    std::weak_ptr<ScriptJob> firstJob = action.Job;
    bool firstJobAliveInHandler = false;
    client.OnCompleted = [&](const Common::Error&) {
        // The second run completes through this same callback; without the size check it would
        // start a third run, and so on.
        if (client.Results.size() != 1)
            return;
        firstJobAliveInHandler = !firstJob.expired();
        // This drops the action's reference to the first job, so the expired() check at the end
        // can pass only once the control has let go of it too.
        action.Job = std::make_shared<ScriptJob>();  // the action's next run returns a new job
        control.Perform(action, &client, nullptr);
        // The nested run is already waiting here. The outer completion must leave that state alone
        // when it unwinds, or the last Completed would not be accepted.
        EXPECT_EQ(control.State(), JobControl::STATE_WAIT_COMPLETION);
    };
    control.Perform(action, &client, nullptr);
    action.Handler->Completed(Common::Success);
    EXPECT_TRUE(firstJobAliveInHandler);
    EXPECT_TRUE(firstJob.expired());  // released once the handler returned
    EXPECT_EQ(action.Performs, 2);
    action.Handler->Completed(Common::Success);
    EXPECT_EQ(client.Letters(), "S,S");
}

TEST(JobControl, ThrowingClientIsContained) {
    JobControl control;
    JobClient client;
    client.OnCompleted = [](const Common::Error&) {
        Common::ThrowError(Common::Error(ThrownCode, u"client failed", COMMON_LINE_TAG));
    };
    ScriptAction action;
    action.Body = [&] { Async::ReportSuccess(*action.Handler); };
    // The client's exception stops inside the control. The result counts as delivered and isn't
    // sent a second time.
    EXPECT_NO_THROW(control.Perform(action, &client, nullptr));
    EXPECT_EQ(client.Results.size(), 1u);
    EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);
}

TEST(JobControl, RunWithoutClientEndsQuietly) {
    JobControl control;
    ScriptAction action;
    action.Body = [&] { Async::ReportSuccess(*action.Handler); };
    control.Perform(action, nullptr, nullptr);
    EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);
}

TEST(JobControl, DestroyingABusyControlIsReported) {
    TestSupport::ExpectAssertions();
    JobClient client;
    IdleAction idle;
    // Held by pointer so that the control can be destroyed before the log is read, while the
    // client and the action still exist.
    auto control = std::make_unique<JobControl>();
    // The idle action neither completes nor returns a job, so the control stays busy.
    control->Perform(idle, &client, nullptr);
    control.reset();
    EXPECT_NE(TestSupport::AssertionLog().find(
                  "(state == STATE_BEGIN || state == STATE_CANCEL_SCHEDULED_WAIT_ALL) && "
                  "\"Premature JobControl destruction.\""),
              std::string::npos);
}

TEST(JobControl, InstancesAreNumberedInOrder) {
    JobControl first;
    JobControl second;
    // Not compared with exactly 1, since controls made by earlier tests in the same process have
    // already taken numbers.
    EXPECT_GE(first.GetInstanceNumber(), 1u);
    EXPECT_EQ(second.GetInstanceNumber(), first.GetInstanceNumber() + 1);
}

}  // namespace

// Object method compositions: declared steps run in order, one action per step, synchronously as
// far as they can; a step's failure, a thrown error or a failed action ends the composition.
#include "async/chain_support.h"
#include "async/error.h"
#include "async/method_composition.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using AsyncTest::ImmediateAction;
using AsyncTest::LaterAction;
using AsyncTest::RecordingClient;
using Async::Detail::MethodStep;

Common::Error Failure(uint32_t code) {
    return Common::Error(code, u"failed", COMMON_LINE_TAG);
}

// A job whose three step methods answer what the test scripts; the actions they name are the
// job's own ImmediateActions or LaterAction.
class ScriptJob : public Async::BaseMethodComposition<ScriptJob> {
public:
    using Step = MethodStep<ScriptJob>;

    // The initial step names no action and has First as its next step, so Start calls First before
    // anything is performed.
    ScriptJob() : BaseMethodComposition(Step(Step::ActionMethodType(nullptr), &ScriptJob::First)) {}

    static std::shared_ptr<ScriptJob> Make(std::function<void(ScriptJob&)> setup,
                                           Async::ActionHandler& client) {
        auto job = std::make_shared<ScriptJob>();
        // The scripts must be in place before Start, which may run the whole composition before it
        // returns. A step whose script is unset would throw std::bad_function_call when called.
        setup(*job);
        job->Start(client);
        return job;
    }

    Step First() { return Call(0); }
    Step Second() { return Call(1); }
    Step Third() { return Call(2); }

    // Gives a step its action as a method of the job instead of a shared action object. The log
    // entry shows when the composition calls it.
    std::shared_ptr<Async::Job> PerformFirst(Async::ActionHandler& handler) {
        Log.push_back("perform first");
        return Immediate[0].Perform(handler);
    }

    std::function<Step(ScriptJob&)> Scripts[3];
    ImmediateAction Immediate[3];
    std::vector<std::string> Log;

private:
    Step Call(int index) {
        // Logged before the script runs, so a step that throws still leaves its entry.
        Log.push_back("step " + std::to_string(index));
        return Scripts[index](*this);
    }
};

// Wraps an action the job does not own into a shared pointer that does not delete it.
std::shared_ptr<Async::Action> Borrow(Async::Action& action) {
    // The borrowed action must outlive every copy of this pointer, since the pointer does not keep
    // it alive.
    return std::shared_ptr<Async::Action>(&action, [](Async::Action*) {});
}

TEST(MethodComposition, StepWithoutActionOrNextSucceedsInsideStart) {
    RecordingClient client;
    auto job = ScriptJob::Make([](ScriptJob& j) { j.Scripts[0] = [](ScriptJob&) { return ScriptJob::Step(); }; },
                               client);
    EXPECT_EQ(client.Calls.load(), 1);
    // A default step has no failure, no action and no next step, which ends the composition with
    // success.
    EXPECT_EQ(client.Result().GetCode(), 0u);
    EXPECT_EQ(job->Describe().Text, u"Undefined job");
}

TEST(MethodComposition, FailingOrThrowingStepEndsTheCompositionWithoutPerforming) {
    struct Case {
        const char* Name;
        std::function<ScriptJob::Step(ScriptJob&)> First;
    };
    const Case cases[] = {
        {"failure", [](ScriptJob&) { return ScriptJob::Step(Failure(0x00AB0001)); }},
        {"failure beside an action",
         [](ScriptJob& j) {
             ScriptJob::Step step(Borrow(j.Immediate[1]), &ScriptJob::Second);
             // The step now carries a failure, an action and a next step at once. The failure must
             // win: the action is not performed and Second is not called.
             step.Result = Failure(0x00AB0001);
             return step;
         }},
        {"thrown", [](ScriptJob&) -> ScriptJob::Step { throw Failure(0x00AB0001); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RecordingClient client;
        auto job = ScriptJob::Make([&](ScriptJob& j) { j.Scripts[0] = c.First; }, client);
        EXPECT_EQ(client.Calls.load(), 1);
        EXPECT_EQ(client.Result().GetCode(), 0x00AB0001u);
        // Only the middle case names this action, but none of the three may perform it.
        EXPECT_EQ(job->Immediate[1].Performed, 0);
        EXPECT_EQ(job->Log, (std::vector<std::string>{"step 0"}));
    }
}

TEST(MethodComposition, SynchronousActionsRunOneAfterAnotherInsideStart) {
    RecordingClient client;
    auto job = ScriptJob::Make(
        [](ScriptJob& j) {
            j.Scripts[0] = [](ScriptJob&) {
                // The action is given as a method here and as a shared object in the next two
                // steps, so both forms are covered in one run.
                return ScriptJob::Step(&ScriptJob::PerformFirst, &ScriptJob::Second);
            };
            j.Scripts[1] = [](ScriptJob& self) {
                return ScriptJob::Step(Borrow(self.Immediate[1]), &ScriptJob::Third);
            };
            j.Scripts[2] = [](ScriptJob& self) {
                self.Log.push_back("third names the last action");
                // Without a next step this action is the last one, and its completion ends the
                // composition.
                return ScriptJob::Step(Borrow(self.Immediate[2]), nullptr);
            };
        },
        client);
    EXPECT_EQ(client.Calls.load(), 1);
    EXPECT_EQ(client.Result().GetCode(), 0u);
    // "perform first" stands between steps 0 and 1 because a step's action runs before the next
    // step is called. The other two actions write no entry, so their Performed counts are checked
    // instead.
    EXPECT_EQ(job->Log, (std::vector<std::string>{"step 0", "perform first", "step 1", "step 2",
                                                  "third names the last action"}));
    EXPECT_EQ(job->Immediate[1].Performed, 1);
    EXPECT_EQ(job->Immediate[2].Performed, 1);
}

TEST(MethodComposition, LastActionsFailureIsTheResult) {
    RecordingClient client;
    LaterAction later;
    auto job = ScriptJob::Make(
        [&](ScriptJob& j) {
            // There is no next step to look at the action's result, so it goes to the client as it
            // is.
            j.Scripts[0] = [&](ScriptJob&) { return ScriptJob::Step(Borrow(later), nullptr); };
        },
        client);
    // Start has returned with the action still pending, so the client must not have been called.
    EXPECT_EQ(client.Calls.load(), 0);
    later.Complete(Failure(0x00AB0002));
    EXPECT_EQ(client.Calls.load(), 1);
    EXPECT_EQ(client.Result().GetCode(), 0x00AB0002u);
}

TEST(MethodComposition, LaterCompletionRunsTheNextStepAndAFailedActionEndsIt) {
    RecordingClient client;
    LaterAction later;
    auto job = ScriptJob::Make(
        [&](ScriptJob& j) {
            // Both steps use the same action, which works because only one is in progress at a
            // time. The first Complete runs Second and performs the action again before it
            // returns, so the second Complete belongs to step 1.
            j.Scripts[0] = [&](ScriptJob&) {
                return ScriptJob::Step(Borrow(later), &ScriptJob::Second);
            };
            j.Scripts[1] = [&](ScriptJob&) {
                return ScriptJob::Step(Borrow(later), &ScriptJob::Third);
            };
        },
        client);
    EXPECT_EQ(client.Calls.load(), 0);
    later.Complete(Common::Success);
    // Step 1 ran inside Complete, on the thread that completed the action.
    EXPECT_EQ(job->Log, (std::vector<std::string>{"step 0", "step 1"}));
    EXPECT_EQ(client.Calls.load(), 0);
    later.Complete(Failure(0x00AB0003));
    EXPECT_EQ(client.Calls.load(), 1);
    EXPECT_EQ(client.Result().GetCode(), 0x00AB0003u);
    // The log has not grown: after the failure Third is not called, and its script was never set.
    EXPECT_EQ(job->Log, (std::vector<std::string>{"step 0", "step 1"}));
}

TEST(MethodComposition, CancelReachesTheActionInProgress) {
    RecordingClient client;
    LaterAction later;
    auto job = ScriptJob::Make(
        [&](ScriptJob& j) {
            j.Scripts[0] = [&](ScriptJob&) {
                return ScriptJob::Step(Borrow(later), &ScriptJob::Second);
            };
        },
        client);
    job->Cancel();
    // The composition passes the cancel on to the action it waits for. The client gets its result
    // from that, as the test never completes the action itself.
    EXPECT_EQ(later.Cancels.load(), 1);
    EXPECT_TRUE(Async::ChainHasCode(client.Result(), Async::ErrorCode::Canceled));
}

// Steps of a separate object, with a describe function.
struct Steps {
    // Steps has no base class and knows nothing of the job; a method returning a MethodStep is
    // enough to take part in a composition.
    MethodStep<Steps> Begin() {
        ++Calls;
        return MethodStep<Steps>(Borrow(Action), nullptr);
    }
    // The step only borrows this action, so the Steps object must live until the composition has
    // ended.
    ImmediateAction Action;
    int Calls = 0;
};

Async::WorkDescription DescribeSteps() {
    return Async::WorkDescription(COMMON_LINE_TAG, u"steps of an object");
}

TEST(MethodComposition, StepsOfASeparateObject) {
    Steps steps;
    RecordingClient client;
    MethodStep<Steps> first;
    // Only the next step is set, so Start goes straight to Begin without performing an action, as
    // ScriptJob's constructor arranges for First.
    first.NextStep = &Steps::Begin;
    // The job gets a plain pointer to steps, which must stay valid while it runs.
    auto job = std::make_shared<Async::Detail::ObjectMethodComposition<Steps>>(
        &steps, &DescribeSteps, first);
    job->Start(client);
    EXPECT_EQ(steps.Calls, 1);
    EXPECT_EQ(steps.Action.Performed, 1);
    EXPECT_EQ(client.Calls.load(), 1);
    // The text comes from the function given to the constructor; ScriptJob gives none and shows
    // the default "Undefined job".
    EXPECT_EQ(job->Describe().Text, u"steps of an object");
}

}  // namespace

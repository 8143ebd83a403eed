/*
 * Runs a chain of asynchronous steps in which a step either starts another action or ends the
 * chain. SetUp comes first, since it supplies the client that receives the final result. Perform
 * starts an action and remembers the step to follow; Completed stores the action's result in Input
 * and goes on to that step or to Finish. Iterate calls the step and uses StepCounter to learn
 * whether the step passed the chain on or its return value is the final result.
 */
#include "async/step_control.h"
#include "async/trace_levels.h"

#include "async/error.h"
#include "common/format.h"

namespace Async {
namespace {
constexpr const char16_t* StepOperation = u"Step";

const StepControl::SafeStepCompletionDetails g_stepDescription;
}  // namespace

Common::Error Detail::InvalidStepResult() { return InvalidResultError::Get(); }

Common::Error StepControl::SafeStepCompletionDetails::DescribeException(
    const Common::Error& caught) const {
    const Common::String text = Common::FormatPlaceholders(
        Common::String(Common::LocalizeMessage(ErrorText::OperationException)),
        Common::String(StepOperation));
    Common::Error error = Common::MakeTraceLevelError(ErrorCode::OperationException, text,
                                                      Detail::TraceLevelDebug, COMMON_LINE_TAG);
    // The caught error is attached only when the new error has info of its own; with the fallback
    // info it is left out.
    if (error.GetInfo() != Common::ErrorInfo::GetFallback())
        error.SetSubError(caught);
    return error;
}

Common::Error StepControl::SafeStepCompletionDetails::DescribeStdException(
    const std::exception& caught) const {
    const Common::String text = Common::FormatPlaceholders(
        Common::String(Common::LocalizeMessage(ErrorText::OperationStdException)),
        Common::String(StepOperation), Common::FromUtf8(caught.what()));
    return Common::MakeTraceLevelError(ErrorCode::OperationStdException, text, Detail::TraceLevelDebug,
                                       COMMON_LINE_TAG);
}

Common::Error StepControl::SafeStepCompletionDetails::DescribeUnknownException() const {
    const Common::String text = Common::FormatPlaceholders(
        Common::String(Common::LocalizeMessage(ErrorText::OperationUnknownException)),
        Common::String(StepOperation));
    return Common::MakeTraceLevelError(ErrorCode::OperationUnknownException, text,
                                       Detail::TraceLevelDebug, COMMON_LINE_TAG);
}

// The counter is allocated separately so that Iterate can still read it after a step has led to
// the destruction of this object.
StepControl::StepControl() : StepCounter(std::make_shared<std::atomic<int64_t>>(0)) {}

StepControl::~StepControl() = default;

void StepControl::SetUp(ActionHandler& client, StepHandler* rollback, Job* describer) {
    Client = &client;
    Rollback = rollback;
    Describer = describer;
}

void StepControl::Perform(Action& action, StepHandler* next) {
    // Moves the counter past the ticket of an Iterate that is calling this, so that it does not
    // complete the client as well.
    StepCounter->fetch_add(1, std::memory_order_acq_rel);
    // Set before the action starts, because Completed reads Next and may run before
    // Control.Perform returns.
    Next = next;
    Control.Perform(action, this, Describer);
}

void StepControl::Finish() {
    StepCounter->fetch_add(1, std::memory_order_acq_rel);
    Client->Completed(Common::Success);
}

void StepControl::Finish(const Common::Error& result) {
    StepCounter->fetch_add(1, std::memory_order_acq_rel);
    // With a rollback step the failure does not go to the client yet; it becomes the input of that
    // step, which then decides how the chain ends.
    if (result != Common::Success && Rollback) {
        Input = result;
        Next = Rollback;
        Iterate();
        return;
    }
    Next = nullptr;
    Client->Completed(result);
}

void StepControl::Cancel() { Control.Cancel(); }

void StepControl::Completed(const Common::Error& result) {
    Input = result;
    if (Next && (result == Common::Success || Next->AcceptsFailure())) {
        Proceed();
        return;
    }
    Finish(result);
}

std::shared_ptr<void> StepControl::GetLifetimeGuard() { return shared_from_this(); }

void StepControl::Iterate() {
    const std::shared_ptr<std::atomic<int64_t>> counter = StepCounter;
    // With the counter at 4 the ticket is 5. A step that only returns leaves it at 5, and the
    // exchange below succeeds; a step that calls Perform makes it at least 6, and the exchange
    // fails.
    const int64_t ticket = counter->fetch_add(1, std::memory_order_acq_rel) + 1;
    StepHandler* const step = Next;
    // Next and Input are emptied before the step runs, since an action it performs may complete at
    // once and fill them again.
    Next = nullptr;
    const Common::Error input = std::move(Input);
    Input = Common::Success;

    Common::Error stepResult;
    if (!step) {
        stepResult = InvalidResultError::Get();
    } else {
        try {
            stepResult = step->Step(input);
        } catch (const Common::Error&) {
            stepResult = DescribeCurrentException(g_stepDescription);
        }
    }

    int64_t seen = ticket;
    // Stores the value it expects, so it serves purely as a check. After a mismatch only locals
    // are used.
    if (counter->compare_exchange_strong(seen, ticket, std::memory_order_acq_rel)) {
        // The step neither performed nor finished: its result ends the chain.
        Client->Completed(stepResult.GetCode() == ErrorCode::StepChainEnd ? Common::Success
                                                                          : stepResult);
        return;
    }
    // The chain was handed on; the continuation may already run elsewhere or have ended.
    if (stepResult != Common::Success)
        Common::ReportAssertion("stepResult == Common::Success && \"Logic broken\"", __FILE__,
                                __LINE__);
}

}  // namespace Async

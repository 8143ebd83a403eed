#pragma once
// Step chains. A job composition is a job written as a chain of steps, each a member function
// of the job: a step either performs one asynchronous action (naming the step that runs when it
// completes) or ends the chain. Async::StepControl is the engine: the step's result decides
// whether the chain goes on, ends or rolls back; synchronous completions are looped by the
// tail-recursion controller, so a chain of any length runs at constant stack depth; Cancel is
// forwarded to the action in progress; a Common::Error thrown by a step becomes the chain's
// result (0xF90006, cause attached). A step that performs an action touches nothing of its job
// afterwards: the next step may already run on the completing thread. The step control is owned
// by its job through a std::shared_ptr; the job is kept alive by whoever holds it (as a rule the
// job control that performed it) until its one completion.
#include "async/job.h"
#include "async/job_control.h"
#include "async/operation_description.h"
#include "async/tail_recursion.h"
#include "common/assertion.h"
#include "common/error.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Async {

class StepHandler : public Common::NonCopyable {
public:
    virtual ~StepHandler() = default;
    virtual Common::Error Step(const Common::Error& previous) = 0;
    // True when the step wants to run also after a failed action, with the failure as input.
    virtual bool AcceptsFailure() const = 0;
};

namespace Detail {

// One step bound to a member function of a T. At most one of the three forms is set; a job
// re-targets its slot before every Perform.
template <typename T>
class ObjectMethodHandler : public StepHandler {
public:
    using ResultStepFunction = Common::Error (T::*)(const Common::Error&);
    using PlainStepFunction = Common::Error (T::*)();
    using VoidStepFunction = void (T::*)();

    void Clear() {
        ResultStep = nullptr;
        PlainStep = nullptr;
        VoidStep = nullptr;
    }
    void Set(ResultStepFunction step) {
        Clear();
        ResultStep = step;
    }
    void Set(PlainStepFunction step) {
        Clear();
        PlainStep = step;
    }
    void Set(VoidStepFunction step) {
        Clear();
        VoidStep = step;
    }

    Common::Error Step(const Common::Error& input) override {
        if (!Object) {
            // A rollback slot that was never given a step.
            if (input == Common::Success)
                Common::ReportAssertion("result != Common::Success && \"Logic broken\"",
                                        __FILE__, __LINE__);
            Common::ReportAssertion(
                "!\"Don't think about rollback in the middle of action. Initialize it from the "
                "begining.\"",
                __FILE__, __LINE__);
            return input;
        }
        const int set = (ResultStep ? 1 : 0) + (PlainStep ? 1 : 0) + (VoidStep ? 1 : 0);
        if (set != 1)
            return InvalidResult();
        if (ResultStep)
            return (Object->*ResultStep)(input);
        if (PlainStep)
            return (Object->*PlainStep)();
        (Object->*VoidStep)();
        return Common::Success;
    }

    bool AcceptsFailure() const override { return ResultStep != nullptr; }

    ResultStepFunction ResultStep = nullptr;
    PlainStepFunction PlainStep = nullptr;
    VoidStepFunction VoidStep = nullptr;
    T* Object = nullptr;

private:
    static Common::Error InvalidResult();
};

// 0xF90001; out of line so that the template needs no error header of its own.
Common::Error InvalidStepResult();

template <typename T>
Common::Error ObjectMethodHandler<T>::InvalidResult() {
    return InvalidStepResult();
}

}  // namespace Detail

class StepControl : public ActionHandler,
                    public std::enable_shared_from_this<StepControl>,
                    public TailRecursionController {
public:
    // Words a Common::Error thrown by a step: 0xF90006 "ASYNC: Exception has occurred during
    // operation 'Step'." with the caught error as cause (0xF90007, 0xF90008 for the others).
    class SafeStepCompletionDetails : public OperationDescription {
    public:
        Common::Error DescribeException(const Common::Error& caught) const override;
        Common::Error DescribeStdException(const std::exception& caught) const override;
        Common::Error DescribeUnknownException() const override;
    };

    StepControl();
    ~StepControl() override;

    // Called once, before the first Perform. The rollback step and the describer may be null.
    void SetUp(ActionHandler& client, StepHandler* rollback, Job* describer);
    // Performs the action as the chain's next move; its completion runs the next step (or, with
    // none, becomes the chain's result). The action must live until Perform returns.
    void Perform(Action& action, StepHandler* next);
    // Ends the chain with success, at once, in the calling thread.
    void Finish();
    // Ends the chain with the result; a failure runs the rollback step if one is set.
    void Finish(const Common::Error& result);
    // Cancels the action in progress, or makes the chain's next Perform complete with 0xF90002.
    void Cancel();

    // The performed action's completion (any thread).
    void Completed(const Common::Error& result) override;

protected:
    std::shared_ptr<void> GetLifetimeGuard() override;
    void Iterate() override;

private:
    JobControl Control;
    ActionHandler* Client = nullptr;
    StepHandler* Rollback = nullptr;
    // The result the next step receives.
    Common::Error Input;
    // Moves whenever the chain is handed on; Iterate compares it with its ticket to learn,
    // without touching the step control again, whether the step handed the chain on. Shared,
    // so that a returning step can still read it after the step control is gone.
    std::shared_ptr<std::atomic<int64_t>> StepCounter;
    StepHandler* Next = nullptr;
    Job* Describer = nullptr;
};

// The base of step-driven jobs: T is the job class itself, its steps are member functions of T.
// The creating function holds the job in a std::shared_ptr, calls Start once and returns it.
template <typename T>
class JobComposition : public BaseJob {
public:
    using ResultStepFunction = typename Detail::ObjectMethodHandler<T>::ResultStepFunction;
    using PlainStepFunction = typename Detail::ObjectMethodHandler<T>::PlainStepFunction;
    using VoidStepFunction = typename Detail::ObjectMethodHandler<T>::VoidStepFunction;

    JobComposition() : Steps(std::make_shared<StepControl>()) {}

    void Cancel() override { Steps->Cancel(); }

protected:
    // Performs the action; the step runs when it completes.
    template <typename StepFunction>
    void Perform(Action& action, StepFunction step) {
        StepSlot.Object = Self();
        StepSlot.Set(step);
        Steps->Perform(action, &StepSlot);
    }
    // Performs the action as the chain's last move: its result is the chain's result (a failure
    // still passes the rollback step).
    void Perform(Action& action) { Steps->Perform(action, nullptr); }
    void Finish() { Steps->Finish(); }
    void SetRollback(ResultStepFunction step) {
        RollbackSlot.Set(step);
        RollbackSlot.Object = Self();
    }
    // Sets up the chain with the job as describer and performs the first action.
    template <typename StepFunction>
    void Start(ActionHandler& client, Action& first, StepFunction step) {
        Steps->SetUp(client, RollbackSlot.Object ? &RollbackSlot : nullptr, this);
        Perform(first, step);
    }
    // The same without describer: failures reach the client unwrapped.
    template <typename StepFunction>
    void StartUndescribed(ActionHandler& client, Action& first, StepFunction step) {
        Steps->SetUp(client, RollbackSlot.Object ? &RollbackSlot : nullptr, nullptr);
        Perform(first, step);
    }

    std::shared_ptr<StepControl> Steps;
    Detail::ObjectMethodHandler<T> StepSlot;
    Detail::ObjectMethodHandler<T> RollbackSlot;

private:
    // Only called once the job is fully built.
    T* Self() { return static_cast<T*>(this); }
};

}  // namespace Async

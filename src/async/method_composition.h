#pragma once
// Object method compositions: step-driven jobs whose steps are declared rather than written as
// continuation code. A step is a member function of an object answering a MethodStep: the
// action to perform now (a member function in the form of Perform, or an action object), the
// step that follows it, or a failure that ends the composition. The composition runs the steps
// in order, one action per step, skipping straight on when a step performs nothing; the first
// failure (a step's Result, a thrown Common::Error or an action's failure) ends it, and the last
// action's result is the composition's result. Step methods run in whichever thread completed
// the previous action (or in the starting thread), one after another. The object may be a
// separate one that keeps itself alive, or the job itself (BaseMethodComposition).
#include "async/action_adaptor.h"
#include "async/job.h"
#include "async/step_control.h"
#include "async/work_description.h"
#include "common/error.h"

#include <memory>
#include <utility>

namespace Async {
namespace Detail {

template <typename T>
struct MethodStep {
    using ActionMethodType = std::shared_ptr<Job> (T::*)(ActionHandler&);
    using NextStepType = MethodStep (T::*)();

    MethodStep() = default;
    MethodStep(ActionMethodType method, NextStepType next) : ActionMethod(method), NextStep(next) {}
    MethodStep(std::shared_ptr<::Async::Action> action, NextStepType next)
        : Action(std::move(action)), NextStep(next) {}
    // Ends the composition with the failure.
    explicit MethodStep(Common::Error result) : Result(std::move(result)) {}

    bool NamesAction() const { return ActionMethod != nullptr || Action != nullptr; }

    ActionMethodType ActionMethod = nullptr;
    std::shared_ptr<::Async::Action> Action;
    NextStepType NextStep = nullptr;
    Common::Error Result;
};

// Calls an action-form member function on its object.
template <typename T>
struct MethodActionFunctor {
    std::shared_ptr<Job> operator()(ActionHandler& handler) const {
        return (Object->*ActionMethod)(handler);
    }
    T* Object;
    typename MethodStep<T>::ActionMethodType ActionMethod;
};

template <typename T>
class ObjectMethodComposition : public JobComposition<ObjectMethodComposition<T>> {
public:
    using DescribeFunctionType = WorkDescription (*)();

    // The object whose members are the steps (not owned), an optional describe function and
    // the first step: an action in it directly, or only NextStep naming the first step method.
    ObjectMethodComposition(T* object, DescribeFunctionType describe, MethodStep<T> first)
        : Object(object), DescribeFunction(describe), Current(std::move(first)) {}

    WorkDescription Describe() const override {
        return DescribeFunction ? DescribeFunction() : WorkDescription();
    }

    // Called once, by the creating function, while it holds the job in a std::shared_ptr.
    // Runs the steps as far as they run synchronously; when no action was performed at all the
    // client receives the outcome before this returns.
    void Start(ActionHandler& client) {
        Object = ResolveObject();
        this->Steps->SetUp(client, nullptr, this);
        // Whether an action was handed on is told by Advance itself: once it is, the composition
        // may already continue (and count further actions) on the completing thread.
        bool handedOn = false;
        const Common::Error result = AdvanceTelling(&handedOn);
        if (!handedOn)
            client.Completed(result);
    }

    // Runs step methods until one names an action, performs it and answers success; answers the
    // failure that ends the composition, or success when the steps have ended.
    Common::Error Advance() { return AdvanceTelling(nullptr); }

    // Advance that also tells whether an action was handed on.
    Common::Error AdvanceTelling(bool* handedOn) {
        while (!Current.NamesAction() && Current.NextStep && Current.Result.IsSuccess()) {
            const typename MethodStep<T>::NextStepType next = Current.NextStep;
            try {
                Current = (Object->*next)();
            } catch (const Common::Error& error) {
                Current = MethodStep<T>(error);
            }
        }
        if (!Current.Result.IsSuccess())
            return Current.Result;
        if (!Current.NamesAction())
            return Common::Success;
        const typename MethodStep<T>::ActionMethodType method = Current.ActionMethod;
        std::shared_ptr<::Async::Action> action = std::move(Current.Action);
        const bool more = Current.NextStep != nullptr;
        Current.ActionMethod = nullptr;
        Current.Action.reset();
        Current.Result = Common::Success;
        if (handedOn)
            *handedOn = true;
        // Nothing of the job is touched after the action has been handed on: the next step may
        // already run in the completing thread.
        if (method) {
            MethodActionFunctor<T> functor{Object, method};
            ActionRefAdaptor<MethodActionFunctor<T>> adaptor(functor);
            PerformNext(adaptor, more);
        } else {
            PerformNext(*action, more);
        }
        return Common::Success;
    }

protected:
    // The object the steps are called on; resolved once the job is fully built.
    virtual T* ResolveObject() { return Object; }

private:
    void PerformNext(::Async::Action& action, bool more) {
        if (more)
            this->Perform(action, &ObjectMethodComposition::Advance);
        else
            this->Perform(action);
    }

    T* Object;
    const DescribeFunctionType DescribeFunction;
    MethodStep<T> Current;
};

}  // namespace Detail

// A composition whose steps are the derived job's own member functions.
template <typename T>
class BaseMethodComposition : public Detail::ObjectMethodComposition<T> {
public:
    explicit BaseMethodComposition(
        Detail::MethodStep<T> first,
        typename Detail::ObjectMethodComposition<T>::DescribeFunctionType describe = nullptr)
        : Detail::ObjectMethodComposition<T>(nullptr, describe, std::move(first)) {}

protected:
    T* ResolveObject() override { return static_cast<T*>(this); }
};

}  // namespace Async

#pragma once
// Handlers that stand between an action and the handler that finally receives its result.
// A delegating handler processes the result on its way (ProcessResult) and passes it on to its
// target in the same thread; a Common::Error thrown by ProcessResult becomes the passed-on result
// with the incoming one as its cause, so the target always gets exactly one result. An
// environment-preserving handler completes its target inside the thread environment that was
// current where it was made. Both are owned by whoever performs the action and must live until
// their Completed has returned; they add no locking.
#include "async/job.h"
#include "async/thread_environment.h"
#include "common/error.h"

#include <atomic>
#include <memory>
#include <utility>

namespace Async {

class DelegatingActionHandler : public ActionHandler {
public:
    DelegatingActionHandler() = default;
    explicit DelegatingActionHandler(ActionHandler& target) : Handler(&target) {}

    void Completed(const Common::Error& result) override;

    // Sets the target; its owner does this before the result can arrive.
    void SetHandler(ActionHandler* target) { Handler.store(target, std::memory_order_release); }
    ActionHandler* GetHandler() const { return Handler.load(std::memory_order_acquire); }

protected:
    // The result passed on; the base passes its input unchanged.
    virtual Common::Error ProcessResult(const Common::Error& result);

private:
    std::atomic<ActionHandler*> Handler{nullptr};
};

namespace Detail {

// Calls the callable when the result is a failure; passes the result on unchanged.
template <typename Callable>
class CustomActionFailureHandler : public DelegatingActionHandler {
public:
    explicit CustomActionFailureHandler(Callable callable) : Fn(std::move(callable)) {}
    CustomActionFailureHandler(ActionHandler& target, Callable callable)
        : DelegatingActionHandler(target), Fn(std::move(callable)) {}

protected:
    Common::Error ProcessResult(const Common::Error& result) override {
        if (result != Common::Success)
            Fn();
        return result;
    }

private:
    Callable Fn;
};

// Calls the callable when the result is success; passes the result on unchanged.
template <typename Callable>
class CustomActionSuccessHandler : public DelegatingActionHandler {
public:
    explicit CustomActionSuccessHandler(Callable callable) : Fn(std::move(callable)) {}
    CustomActionSuccessHandler(ActionHandler& target, Callable callable)
        : DelegatingActionHandler(target), Fn(std::move(callable)) {}

protected:
    Common::Error ProcessResult(const Common::Error& result) override {
        if (result == Common::Success)
            Fn();
        return result;
    }

private:
    Callable Fn;
};

// Passes on what the callable makes of the result.
template <typename Callable>
class ResultProcessingHandler : public DelegatingActionHandler {
public:
    explicit ResultProcessingHandler(Callable callable) : Fn(std::move(callable)) {}
    ResultProcessingHandler(ActionHandler& target, Callable callable)
        : DelegatingActionHandler(target), Fn(std::move(callable)) {}

protected:
    Common::Error ProcessResult(const Common::Error& result) override { return Fn(result); }

private:
    Callable Fn;
};

}  // namespace Detail

class EnvironmentPreservingHandler : public ActionHandler {
public:
    // Captures the calling thread's environment through the service's accessor.
    explicit EnvironmentPreservingHandler(ActionHandler& target);

    void Completed(const Common::Error& result) override;

private:
    ActionHandler* Handler;
    ThreadEnvironmentAccessor* Accessor;
    std::shared_ptr<ThreadEnvironment> Environment;
};

}  // namespace Async

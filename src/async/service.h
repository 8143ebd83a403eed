#pragma once
// Async::Service is the one process-wide object through which asynchronous work obtains threads
// and shared facilities: it runs synchronous work items on pool threads, delivers completions
// into a captured thread environment, and hands out the execution, timeout and call-stack
// services, the observer registry, the per-thread synchronization-callback storage and the
// metronomes. Async::GetService reaches it; the caller never owns it. The getters return members
// fixed at construction (never null, valid until the service is destroyed) and need no lock.
#include "async/job.h"
#include "common/error.h"
#include "common/non_copyable.h"

#include <memory>
#include <utility>

namespace Async {

class ThreadEnvironment;
class ThreadEnvironmentAccessor;
class TimeoutService;
class ExecutionService;
class StackService;
class ObserverRegistry;
class SynchronizationCallbackStorage;
class MetronomeProvider;

// A synchronous work item: Run is called at most once, on a pool thread; Abandon may be called
// from another thread while Run runs and asks it to finish early.
class Work : public Common::NonCopyable {
public:
    virtual ~Work() = default;
    virtual Common::Error Run() = 0;
    virtual void Abandon() = 0;
};

// Work that calls a bound callable and answers success; Abandon does nothing. The data value
// keeps objects alive for as long as the work lives.
template <typename Callable, typename Data = EmptyData>
class SilentWorkAdaptor : public Work {
public:
    explicit SilentWorkAdaptor(Callable callable, Data data = Data())
        : Fn(std::move(callable)), Kept(std::move(data)) {}
    Common::Error Run() override {
        Fn();
        return Common::Success;
    }
    void Abandon() override {}

private:
    Callable Fn;
    Data Kept;
};

class Service : public Common::NonCopyable {
public:
    virtual ~Service() = default;
    // Runs the work's Run on a thread of the work pool and completes the handler with its
    // result; the caller keeps the work alive until then.
    virtual std::shared_ptr<Job> PerformWork(Work& work, ActionHandler& handler) = 0;
    // The same, the running item sharing ownership of the work.
    virtual std::shared_ptr<Job> PerformWork(const std::shared_ptr<Work>& work,
                                             ActionHandler& handler) = 0;
    virtual void RegisterThreadEnvironment(std::unique_ptr<ThreadEnvironmentAccessor> accessor) = 0;
    virtual std::shared_ptr<ThreadEnvironment> CaptureThreadEnvironment() = 0;
    virtual ThreadEnvironmentAccessor& GetThreadEnvironmentAccessor() = 0;
    // Completes the handler with the error on a thread of the delivery pool, inside the
    // environment.
    virtual void DeliverCompletion(ActionHandler& handler, const Common::Error& result,
                                   const std::shared_ptr<ThreadEnvironment>& environment) = 0;
    virtual TimeoutService* GetTimeoutService() = 0;
    virtual ExecutionService* GetExecutionService() = 0;
    virtual StackService* GetStackService() = 0;
    virtual ObserverRegistry* GetObserverRegistry() = 0;
    virtual SynchronizationCallbackStorage* GetSynchronizationCallbackStorage() = 0;
    virtual MetronomeProvider* GetMetronomeProvider() = 0;
};

// The process-wide service, built on first use (building it starts no thread) and destroyed at
// process exit. Callers that get null - only while a test says so - fall back to defaults of
// their own (the default callback storage, running forked work inline). Callable from any thread.
Service* GetService();

namespace Detail {
// Testing seam: while a service is installed here, GetService answers it. Answers the one
// installed before. Tests install and remove it while no other thread uses the framework.
Service* SetServiceForTesting(Service* service);
// Testing seam: while set (and no service is installed), GetService answers null, as for a
// program without a service, so the callers' fallbacks can be tested. Answers the previous
// setting.
bool SetNoServiceForTesting(bool noService);
}  // namespace Detail

}  // namespace Async

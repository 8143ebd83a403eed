#pragma once
// The service's logical thread pools. A pool takes a thread task and the handler that wants its
// result, lists the execution in its job registry (so it can be cancelled and drained at
// shutdown), takes a thread from the system pool, runs the task there inside the submitter's
// thread environment and completes the handler inside the environment captured at submission.
// Pools set no limit of their own: each running task occupies one worker of the platform's
// default thread pool. Also here: the service's observer registry and the concurrency tracking
// through which a pool reports each new peak of simultaneously running tasks. Perform and
// PerformTask may be called from any thread.
#include "async/job.h"
#include "async/job_registry.h"
#include "async/thread_environment.h"
#include "common/non_copyable.h"
#include "common/thread.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

namespace Async {

namespace Detail {
class StackService;
}

// The unit of work a pool runs: Run at most once on a pool thread; Abandon, from any thread, asks
// a running task to give up.
class ThreadTask : public Common::NonCopyable {
public:
    virtual ~ThreadTask() = default;
    virtual void Run() = 0;
    virtual void Abandon() = 0;
};

// The source of threads: each call takes a worker of the platform's default thread pool.
class SystemThreadPool : public Common::NonCopyable {
public:
    // Makes sure the platform pool exists (it starts no thread), so it outlives the service.
    SystemThreadPool();
    virtual ~SystemThreadPool() = default;
    // Raises code 7 when no thread can be had.
    std::unique_ptr<Common::ThreadAccessor> CreateThread(Common::ThreadRoutine routine,
                                                         void* argument);
};

class ServiceObserver : public Common::NonCopyable {
public:
    virtual ~ServiceObserver() = default;
    virtual void Notify(uint64_t value) = 0;
    virtual void OnConcurrencyPeak(uint32_t peak) = 0;
};

class ObserverRegistry : public Common::NonCopyable {
public:
    virtual ~ObserverRegistry() = default;
    // Answers the key for RemoveObserver.
    virtual ServiceObserver* AddObserver(std::shared_ptr<ServiceObserver> observer) = 0;
    // Removes every entry holding the observer.
    virtual void RemoveObserver(ServiceObserver* observer) = 0;
    virtual bool HasObservers() const = 0;
    virtual ServiceObserver* GetServiceObserver() = 0;
};

namespace Detail {

// The service's observer registry and its fan-out. Observers are added and removed while no task
// runs; the list carries no lock.
class ServiceEventsDispatcher : public ObserverRegistry, public ServiceObserver {
public:
    ServiceObserver* AddObserver(std::shared_ptr<ServiceObserver> observer) override;
    void RemoveObserver(ServiceObserver* observer) override;
    bool HasObservers() const override { return !Entries.empty(); }
    ServiceObserver* GetServiceObserver() override { return this; }
    void Notify(uint64_t value) override;
    void OnConcurrencyPeak(uint32_t peak) override;

private:
    struct Entry {
        ServiceObserver* Observer;
        std::shared_ptr<ServiceObserver> Keep;
    };
    std::list<Entry> Entries;
};

// The client data of one registered execution.
struct CompletionRecord {
    ActionHandler* Handler = nullptr;
    ThreadEnvironmentAccessor* Accessor = nullptr;
    std::shared_ptr<ThreadEnvironment> Environment;
};

class ThreadPool : public Common::NonCopyable {
public:
    ThreadPool(SystemThreadPool& systemPool, ThreadEnvironmentAccessor& accessor,
               StackService& stacks, ServiceEventsDispatcher& observers);

    // Runs the task in the calling thread's environment.
    std::shared_ptr<Job> Perform(const std::shared_ptr<ThreadTask>& task, ActionHandler& handler);
    // Runs the task in the given environment; the handler is completed in the environment of the
    // calling thread, with a failure wrapped as 0xF90004 "Async::Detail::ThreadPool". Refused at
    // once, in the calling thread, while the pool is stopping.
    std::shared_ptr<Job> PerformTask(const std::shared_ptr<ThreadTask>& task,
                                     const std::shared_ptr<ThreadEnvironment>& environment,
                                     ActionHandler& handler);
    // The hard shutdown of the registry: refuses new tasks, cancels the listed ones.
    std::shared_ptr<Job> Shutdown(ActionHandler& handler);

    // Counts the running tasks while observers exist and reports each new peak.
    class ConcurrencyTracker : public ThreadTask {
    public:
        ConcurrencyTracker(ThreadPool& pool, std::shared_ptr<ThreadTask> inner)
            : Pool(&pool), Inner(std::move(inner)) {}
        void Run() override;
        void Abandon() override { Inner->Abandon(); }

    private:
        ThreadPool* Pool;
        std::shared_ptr<ThreadTask> Inner;
    };

    int64_t GetRunningTasks() const { return RunningTasks.load(); }
    int64_t GetPeakTasks() const { return PeakTasks.load(); }

private:
    SystemThreadPool* SystemPool;
    CommonDescriptiveEntity Description;
    JobRegistry<CompletionRecord> Registry;
    ThreadEnvironmentAccessor* EnvironmentAccessor;
    StackService* Stacks;
    ServiceEventsDispatcher* Observers;
    std::atomic<int64_t> RunningTasks{0};
    std::atomic<int64_t> PeakTasks{0};
};

// An action that runs a task in a pool inside a given environment (the completion delivery's).
std::unique_ptr<Action> MakePerformInThreadPool(ThreadPool& pool, std::shared_ptr<ThreadTask> task,
                                                std::shared_ptr<ThreadEnvironment> environment);

}  // namespace Detail
}  // namespace Async

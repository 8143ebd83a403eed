/*
 * Turns a submission into a registered job. PerformTask wraps the task for peak counting when
 * there are observers, then gives the job registry an action that starts a TaskExecutionJob on a
 * system pool thread, along with a record of whom to complete. When the execution ends, one bridge
 * shared by the pools completes the submitter's handler. Two environments travel with a
 * submission, one for the run and one for the completion. Running and peak counts belong to a
 * single pool, while the observer list is passed in and can serve several.
 */
#include "async/thread_pool.h"

#include "async/stack_service.h"
#include "async/task_execution_job.h"
#include "async/thread_environment_scope.h"
#include "common/thread_pool.h"

#include <algorithm>

namespace Async {

SystemThreadPool::SystemThreadPool() { Common::DefaultThreadPool::Get(); }

std::unique_ptr<Common::ThreadAccessor> SystemThreadPool::CreateThread(Common::ThreadRoutine routine,
                                                                       void* argument) {
    return Common::CreateImpersonatedThread(routine, argument, 2);
}

namespace Detail {

ServiceObserver* ServiceEventsDispatcher::AddObserver(std::shared_ptr<ServiceObserver> observer) {
    // Read before the move below, which leaves the parameter empty. An observer added twice gets
    // two entries and hears each event twice; one removal drops both.
    ServiceObserver* key = observer.get();
    Entries.push_back(Entry{key, std::move(observer)});
    return key;
}

void ServiceEventsDispatcher::RemoveObserver(ServiceObserver* observer) {
    Entries.remove_if([observer](const Entry& entry) { return entry.Observer == observer; });
}

void ServiceEventsDispatcher::Notify(uint64_t value) {
    for (const Entry& entry : Entries)
        entry.Observer->Notify(value);
}

void ServiceEventsDispatcher::OnConcurrencyPeak(uint32_t peak) {
    for (const Entry& entry : Entries)
        entry.Observer->OnConcurrencyPeak(peak);
}

namespace {

// Hands a finished execution's result to the submitter inside its captured environment.
class CompletionBridge : public JobRegistry<CompletionRecord>::CompletionHandler {
public:
    void OnCompleted(const Common::Error& result, CompletionRecord& record) override {
        // The scope holds its own reference to the environment, so it lives until Leave, which
        // runs after Completed returns.
        const ThreadEnvironmentScope scope(*record.Accessor, record.Environment);
        record.Handler->Completed(result);
    }
};

// Allocated once and never freed: work that the exit drain gave up on may still complete
// through it after the static destructors have run.
CompletionBridge& Bridge() {
    static CompletionBridge* const bridge = new CompletionBridge();
    return *bridge;
}

class PerformTaskBase : public Action {
public:
    PerformTaskBase(std::shared_ptr<ThreadTask> task, std::shared_ptr<ThreadEnvironment> environment)
        : Task(std::move(task)), Environment(std::move(environment)) {}

protected:
    std::shared_ptr<ThreadTask> Task;
    std::shared_ptr<ThreadEnvironment> Environment;
};

class PerformInSystemPool : public PerformTaskBase {
public:
    PerformInSystemPool(std::shared_ptr<ThreadTask> task,
                        std::shared_ptr<ThreadEnvironment> environment,
                        ThreadEnvironmentAccessor& accessor, SystemThreadPool& systemPool,
                        StackService& stacks)
        : PerformTaskBase(std::move(task), std::move(environment)),
          EnvironmentAccessor(&accessor),
          SystemPool(&systemPool),
          Stacks(&stacks) {}

    std::shared_ptr<Job> Perform(ActionHandler& handler) override {
        auto job = std::make_shared<TaskExecutionJob>(Task, *EnvironmentAccessor, Environment,
                                                      handler, *Stacks);
        job->Start(job, *SystemPool);
        return job;
    }

private:
    ThreadEnvironmentAccessor* EnvironmentAccessor;
    SystemThreadPool* SystemPool;
    StackService* Stacks;
};

// Routes through PerformTask, so the run is listed in that pool's registry and follows its
// shutdown. The stored environment serves the run; the handler gets the one captured on the thread
// that calls Perform.
class PerformInThreadPool : public PerformTaskBase {
public:
    PerformInThreadPool(ThreadPool& pool, std::shared_ptr<ThreadTask> task,
                        std::shared_ptr<ThreadEnvironment> environment)
        : PerformTaskBase(std::move(task), std::move(environment)), Pool(&pool) {}

    std::shared_ptr<Job> Perform(ActionHandler& handler) override {
        return Pool->PerformTask(Task, Environment, handler);
    }

private:
    ThreadPool* Pool;
};

}  // namespace

ThreadPool::ThreadPool(SystemThreadPool& systemPool, ThreadEnvironmentAccessor& accessor,
                       StackService& stacks, ServiceEventsDispatcher& observers)
    : SystemPool(&systemPool),
      Description(WorkDescription(COMMON_LINE_TAG, u"Async::Detail::ThreadPool")),
      Registry(Description),
      EnvironmentAccessor(&accessor),
      Stacks(&stacks),
      Observers(&observers) {
    // Creates the bridge along with the pool, so no later submission is the first to allocate it.
    Bridge();
}

std::shared_ptr<Job> ThreadPool::Perform(const std::shared_ptr<ThreadTask>& task,
                                         ActionHandler& handler) {
    return PerformTask(task, EnvironmentAccessor->Capture(), handler);
}

std::shared_ptr<Job> ThreadPool::PerformTask(const std::shared_ptr<ThreadTask>& task,
                                             const std::shared_ptr<ThreadEnvironment>& environment,
                                             ActionHandler& handler) {
    std::shared_ptr<ThreadTask> run = task;
    // Decided at submission: a task submitted while nobody observes is never counted, even if an
    // observer is added before it runs.
    if (Observers->HasObservers())
        run = std::make_shared<ConcurrencyTracker>(*this, task);
    // A local that ends with this call; the job it creates is given the task and environment to
    // carry on with.
    PerformInSystemPool action(run, environment, *EnvironmentAccessor, *SystemPool, *Stacks);
    // Captured here because completion may happen on another thread. The handler is held by
    // address and must stay alive until it is completed.
    CompletionRecord record{&handler, EnvironmentAccessor, EnvironmentAccessor->Capture()};
    return Registry.Perform(action, std::move(record), Bridge());
}

std::shared_ptr<Job> ThreadPool::Shutdown(ActionHandler& handler) {
    return Registry.Shutdown(handler, true);
}

void ThreadPool::ConcurrencyTracker::Run() {
    // fetch_add returns the old count, so adding 1 includes this task.
    const int64_t running = Pool->RunningTasks.fetch_add(1) + 1;
    // Raise the peak by compare-and-swap, so every raise reports the value it stored and a
    // lower value never replaces a higher one.
    int64_t peak = Pool->PeakTasks.load();
    while (running > peak) {
        // A failed exchange reloads peak. With running 3 and peak 1, success stores and reports 3;
        // if another thread has stored 4 meanwhile, peak becomes 4 and the loop ends without a
        // report.
        if (Pool->PeakTasks.compare_exchange_weak(peak, running)) {
            Pool->Observers->GetServiceObserver()->OnConcurrencyPeak(static_cast<uint32_t>(running));
            break;
        }
    }
    // Lowers the count when Run returns or throws, since the destructor runs either way. The peak
    // stays where it is.
    struct Lower {
        ~Lower() { Counter.fetch_sub(1); }
        std::atomic<int64_t>& Counter;
    } lower{Pool->RunningTasks};
    Inner->Run();
}

// The action keeps only a pointer to the pool, so the pool must outlive it.
std::unique_ptr<Action> MakePerformInThreadPool(ThreadPool& pool, std::shared_ptr<ThreadTask> task,
                                                std::shared_ptr<ThreadEnvironment> environment) {
    return std::make_unique<PerformInThreadPool>(pool, std::move(task), std::move(environment));
}

}  // namespace Detail
}  // namespace Async

#include "async/thread_pool_service.h"

#include "async/action_adaptor.h"
#include "async/error.h"
#include "async/execution_service.h"
#include "async/job_control.h"
#include "async/job_registry.h"
#include "async/metronome.h"
#include "async/stack_service.h"
#include "async/synchronization_callback.h"
#include "async/thread_environment.h"
#include "async/thread_environment_scope.h"
#include "async/thread_pool.h"
#include "async/timeout_service.h"
#include "common/thread_pool.h"
#include "common/timeout.h"
#include "common/trace.h"

#include <atomic>
#include <cstdlib>

namespace Async {

void ErrorDecoratingHandler::Completed(const Common::Error& result) {
    if (result.IsSuccess() || IsInterruption(result))
        return;
    ProcessError(Decorate ? Decorate(result) : result);
}

void DebugTracingHandler::ProcessError(const Common::Error& result) {
    if (!result.IsSuccess())
        Common::TraceError(1, result);
}

namespace Detail {
namespace {

// Runs an Async::Work on a work-pool thread and reports its result to the client; a failure of
// the execution itself (cancellation, refusal, a thrown exception) replaces the work's result.
class WorkTask : public ThreadTask, public ActionHandler {
public:
    WorkTask(Work& work, std::shared_ptr<Work> shared, ActionHandler& client)
        : TheWork(&work), SharedWork(std::move(shared)), Client(&client) {}

    void Run() override { Result = TheWork->Run(); }
    void Abandon() override { TheWork->Abandon(); }
    void Completed(const Common::Error& result) override {
        const std::shared_ptr<WorkTask> self = Self.Release();
        Client->Completed(result.IsSuccess() ? Result : result);
    }

    SelfReference<WorkTask> Self;

private:
    Work* TheWork;
    std::shared_ptr<Work> SharedWork;
    ActionHandler* Client;
    Common::Error Result = Common::Success;
};

// Completes a handler on a delivery-pool thread. Whoever takes the handler first completes it:
// the run, or - when the delivery never runs (refused while stopping, cancelled at exit) - the
// outcome below with the execution's failure, so the handler is never left waiting.
class DeliveryTask : public ThreadTask {
public:
    DeliveryTask(ActionHandler& handler, const Common::Error& result, StackService& stacks)
        : Handler(&handler), Result(result), Stacks(&stacks) {}

    void Run() override {
        ActionHandler* handler = Handler.exchange(nullptr);
        if (!handler)
            return;
        struct Mark {
            explicit Mark(StackService& stacks) : Stacks(stacks) { Stacks.BeginDelivery(); }
            ~Mark() { Stacks.EndDelivery(); }
            StackService& Stacks;
        } mark(*Stacks);
        handler->Completed(Result);
    }
    void Abandon() override {}

    bool CompleteUnrun(const Common::Error& failure) {
        ActionHandler* handler = Handler.exchange(nullptr);
        if (!handler)
            return false;
        handler->Completed(failure);
        return true;
    }

private:
    std::atomic<ActionHandler*> Handler;
    const Common::Error Result;
    StackService* Stacks;
};

// The service job pool's client for one delivery.
class DeliveryOutcome : public ActionHandler {
public:
    DeliveryOutcome(std::shared_ptr<DeliveryTask> task, ActionHandler& tracer)
        : Task(std::move(task)), Tracer(&tracer) {}
    void Completed(const Common::Error& result) override {
        if (!result.IsSuccess() && Task->CompleteUnrun(result))
            return;
        Tracer->Completed(result);
    }

private:
    std::shared_ptr<DeliveryTask> Task;
    ActionHandler* Tracer;
};

// A job pool that owns its completion handler; it runs the deliveries.
class ServiceJobPool : public JobPool {
public:
    ServiceJobPool()
        : JobPool(COMMON_LINE_TAG, "Async service job pool.", &Tracer),
          Tracer([](const Common::Error& error) { return error; }) {}
    ActionHandler& GetTracer() { return Tracer; }

private:
    DebugTracingHandler Tracer;
};

// Measured on the clock of the platform's timeouts, which the default thread pool shares.
uint64_t NowMs() { return Common::Detail::MonotonicMilliseconds(); }

// What is left of the limit; 0xFFFFFFFF stands for no limit.
class Deadline {
public:
    explicit Deadline(uint32_t limit)
        : Unlimited(limit == 0xFFFFFFFFu), End(NowMs() + limit) {}
    uint64_t EndMs() const { return End; }
    uint32_t Remaining() const {
        if (Unlimited)
            return 0xFFFFFFFFu;
        const uint64_t now = NowMs();
        return now >= End ? 0 : static_cast<uint32_t>(End - now);
    }

private:
    const bool Unlimited;
    const uint64_t End;
};

class ThreadPoolService final : public Service {
public:
    ThreadPoolService()
        : Stacks(),
          WorkPool(SystemPool, Registry, Stacks, Dispatcher),
          DeliveryPool(SystemPool, Registry, Stacks, Dispatcher),
          WorkPoolRef(&WorkPool),
          Execution(WorkPool),
          Timeouts(CreateTimeoutService(Registry)),
          Metronomes(CreateTwoPhaseMetronomeProvider()) {}

    ~ThreadPoolService() override {
        Stop(Deadline(0xFFFFFFFFu));
        Metronomes.reset();
        Timeouts.reset();
    }

    // Both stop phases, each run once. False when the limit passed while waiting; the service
    // must then not be destroyed, since work still running refers to it.
    bool Stop(const Deadline& deadline) {
        if (ExecutionRunning) {
            ExecutionRunning = false;
            if (!ShutDownAndWait([this](ActionHandler& h) { return Execution.Shutdown(h); }, deadline))
                return false;
            if (!ShutDownAndWait([this](ActionHandler& h) { return WorkPool.Shutdown(h); }, deadline))
                return false;
            if (!Timeouts->ShutdownWithin(deadline.Remaining()))
                return false;
        }
        if (PoolsRunning) {
            PoolsRunning = false;
            Timeouts.reset();
            if (!Jobs.HardShutdown(deadline.Remaining()))
                return false;
            if (!ShutDownAndWait([this](ActionHandler& h) { return DeliveryPool.Shutdown(h); },
                                 deadline))
                return false;
        }
        return true;
    }

    std::shared_ptr<Job> PerformWork(Work& work, ActionHandler& handler) override {
        return Submit(std::make_shared<WorkTask>(work, nullptr, handler));
    }
    std::shared_ptr<Job> PerformWork(const std::shared_ptr<Work>& work,
                                     ActionHandler& handler) override {
        return Submit(std::make_shared<WorkTask>(*work, work, handler));
    }
    void RegisterThreadEnvironment(std::unique_ptr<ThreadEnvironmentAccessor> accessor) override {
        Registry.Register(std::move(accessor));
    }
    std::shared_ptr<ThreadEnvironment> CaptureThreadEnvironment() override {
        return Registry.Capture();
    }
    ThreadEnvironmentAccessor& GetThreadEnvironmentAccessor() override { return Registry; }

    void DeliverCompletion(ActionHandler& handler, const Common::Error& result,
                           const std::shared_ptr<ThreadEnvironment>& environment) override {
        auto task = std::make_shared<DeliveryTask>(handler, result, Stacks);
        std::unique_ptr<Action> action = MakePerformInThreadPool(DeliveryPool, task, environment);
        Jobs.Execute(*action, std::make_shared<DeliveryOutcome>(task, Jobs.GetTracer()));
    }

    TimeoutService* GetTimeoutService() override { return Timeouts.get(); }
    ExecutionService* GetExecutionService() override { return &Execution; }
    Async::StackService* GetStackService() override { return &Stacks; }
    ObserverRegistry* GetObserverRegistry() override { return &Dispatcher; }
    SynchronizationCallbackStorage* GetSynchronizationCallbackStorage() override {
        return &Callbacks;
    }
    MetronomeProvider* GetMetronomeProvider() override { return Metronomes.get(); }

private:
    std::shared_ptr<Job> Submit(std::shared_ptr<WorkTask> task) {
        task->Self.Keep(task);
        WorkTask& handler = *task;
        return WorkPoolRef->Perform(task, handler);
    }

    template <typename Shutdown>
    static bool ShutDownAndWait(Shutdown shutdown, const Deadline& deadline) {
        ActionRefAdaptor<Shutdown> action(shutdown);
        Common::Error result;
        if (!PerformAndWait(action, deadline.Remaining(), result))
            return false;
        if (!result.IsSuccess())
            Common::TraceError(1, result);
        return true;
    }

    bool ExecutionRunning = true;
    bool PoolsRunning = true;
    SystemThreadPool SystemPool;
    ServiceJobPool Jobs;
    CompositeThreadEnvironmentRegistry Registry;
    StackService Stacks;
    ServiceEventsDispatcher Dispatcher;
    ThreadPool WorkPool;
    ThreadPool DeliveryPool;
    ThreadPool* WorkPoolRef;
    ExecutionService Execution;
    std::unique_ptr<TimeoutService> Timeouts;
    TlsSynchronizationCallbackStorage Callbacks;
    std::unique_ptr<MetronomeProvider> Metronomes;
};

std::atomic<ThreadPoolService*> g_processService{nullptr};
std::atomic<bool> g_exitDrainGaveUp{false};

// The exit handler: drains the process's service within the limit and destroys it. When work
// still runs at the limit, the service is left in place (never freed, like everything else such
// work can reach), and the process ends with that work unfinished. The default thread pool,
// destroyed later in the exit, waits for its workers only until the same deadline.
void DestroyProcessService() {
    ThreadPoolService* service = g_processService.load(std::memory_order_acquire);
    if (!service)
        return;
    const Deadline deadline(ExitDrainLimitMs);
    Common::DefaultThreadPool::Get().SetExitDeadline(deadline.EndMs());
    if (!service->Stop(deadline)) {
        g_exitDrainGaveUp.store(true, std::memory_order_release);
        Common::TraceError(4, Common::Error(ErrorCode::ShutdownFailed,
                                            u"ASYNC: Work still running at process exit was left "
                                            u"unfinished.",
                                            COMMON_LINE_TAG));
        return;
    }
    delete service;
    g_processService.store(nullptr, std::memory_order_release);
}

bool BuildProcessService() {
    auto* service = new ThreadPoolService();
    g_processService.store(service, std::memory_order_release);
    std::atexit(&DestroyProcessService);
    return true;
}

}  // namespace

std::unique_ptr<Service> CreateThreadPoolService() { return std::make_unique<ThreadPoolService>(); }

bool ExitDrainGaveUp() { return g_exitDrainGaveUp.load(std::memory_order_acquire); }

Service* ProcessService() {
    // A throwing construction leaves the guard unset; the next call tries again.
    static const bool built = BuildProcessService();
    (void)built;
    return g_processService.load(std::memory_order_acquire);
}

}  // namespace Detail
}  // namespace Async

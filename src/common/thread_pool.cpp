#include "common/thread_pool.h"

#include "common/assertion.h"
#include "common/error.h"
#include "common/event.h"
#include "common/mutex.h"
#include "common/timeout.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>

namespace Common {

namespace Detail {

inline constexpr uint32_t MaxFreeThreads = 16;
inline constexpr int NormalPriority = 2;

// Counts the forks this process came out of (in the child). A worker made before a fork belongs
// to the parent: its thread did not come along, so the child never joins, reuses or frees it.
// The hook is in place before the first worker exists (every pool asks on creation).
std::atomic<unsigned> g_forkGeneration{0};

unsigned ForkGeneration() {
    static const bool hooked =
        pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); }) == 0;
    (void)hooked;
    return g_forkGeneration.load(std::memory_order_relaxed);
}

struct PoolImpl : std::enable_shared_from_this<PoolImpl> {
    Mutex Lock;  // guards the fields below
    unsigned Generation = ForkGeneration();  // the process the fields below describe
    PoolWorker* FreeSlots[MaxFreeThreads] = {};  // idle workers in slots 0 .. FreeThreadCount - 1
    uint32_t FreeThreadCount = 0;
    uint32_t ActiveThreadCount = 0;  // routines handed out and not yet given back
    // Set exactly while ActiveThreadCount is 0; changed only under Lock, together with the count.
    Event NoActiveThreads{true, true};

    void AddActive() {
        if (ActiveThreadCount++ == 0)
            NoActiveThreads.Reset();
    }
    void RemoveActive() {
        if (--ActiveThreadCount == 0)
            NoActiveThreads.Set();
    }
    // Under Lock. In a forked child the parked workers and the routines out are the parent's:
    // the child forgets them (leaving the workers' memory alone) and starts from an empty pool.
    void AdoptAfterFork() {
        const unsigned now = ForkGeneration();
        if (Generation == now)
            return;
        Generation = now;
        for (uint32_t i = 0; i < FreeThreadCount; ++i)
            FreeSlots[i] = nullptr;
        FreeThreadCount = 0;
        ActiveThreadCount = 0;
        NoActiveThreads.Set();
    }

    ~PoolImpl() {
        COMMON_ASSERT(ActiveThreadCount == 0 || !"All active threads must be stopped");
        COMMON_ASSERT(FreeThreadCount == 0 || !"All free threads must be stopped");
    }
};

// Fields other than RefCount are written by Run only after IdleEvent shows the worker idle and
// read by the worker thread after StartEvent.
struct PoolWorker {
    std::shared_ptr<PoolImpl> Pool;  // held while handed out
    ThreadRoutine Routine = nullptr;
    void* Argument = nullptr;
    std::unique_ptr<Thread> SelfThread;
    Event IdleEvent{true, true};     // clear while a routine is assigned and not yet finished
    Event StartEvent{false, false};  // tells the loop to run the routine
    std::atomic<int64_t> RefCount{0};  // 2 when handed out: caller's handle and running routine
    int Priority = NormalPriority;
    std::atomic<int> ExitCode{-1};
    std::atomic<bool> StopRequested{false};
    unsigned Generation = ForkGeneration();  // the process whose thread runs the loop
};

// A worker whose thread is in another process (made before this process was forked).
bool Inherited(const PoolWorker* worker) { return worker->Generation != ForkGeneration(); }

}  // namespace Detail

namespace {

using Detail::MaxFreeThreads;
using Detail::NormalPriority;
using Detail::PoolImpl;
using Detail::PoolWorker;

void EndWorker(PoolWorker* worker) {
    if (Detail::Inherited(worker))
        return;  // the parent's: nothing here to stop or join
    worker->StopRequested.store(true, std::memory_order_release);
    worker->StartEvent.Set();
    if (worker->SelfThread) {
        worker->SelfThread->Wait();
        worker->SelfThread.reset();
    }
    delete worker;
}

// Gives back one hold; the last of the routine's and the caller's parks the worker, and when
// 16 are parked already, the most recently parked one is pushed out and ended.
void ReleaseHold(PoolWorker* worker) {
    // A handle to a routine of the parent's, let go in a forked child: the routine never ends
    // here, and the worker is not the child's to park.
    if (Detail::Inherited(worker))
        return;
    if (worker->RefCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    std::shared_ptr<PoolImpl> pool = std::move(worker->Pool);
    PoolWorker* pushedOut = nullptr;
    pool->Lock.Lock();
    pool->AdoptAfterFork();
    pool->RemoveActive();
    if (pool->FreeThreadCount < MaxFreeThreads) {
        pool->FreeSlots[pool->FreeThreadCount++] = worker;
    } else {
        pushedOut = pool->FreeSlots[MaxFreeThreads - 1];
        pool->FreeSlots[MaxFreeThreads - 1] = worker;
    }
    pool->Lock.Unlock();
    if (pushedOut != nullptr)
        EndWorker(pushedOut);  // joins outside the pool's lock
}

int WorkerLoop(void* argument) {
    auto* worker = static_cast<PoolWorker*>(argument);
    while (!worker->StopRequested.load(std::memory_order_acquire)) {
        worker->StartEvent.Wait();
        if (worker->StopRequested.load(std::memory_order_acquire))
            break;
        if (worker->Priority != NormalPriority)
            worker->SelfThread->SetPriority(worker->Priority);
        worker->ExitCode.store(worker->Routine(worker->Argument), std::memory_order_release);
        if (worker->Priority != NormalPriority)
            worker->SelfThread->SetPriority(NormalPriority);
        if (worker->StopRequested.load(std::memory_order_acquire))
            break;
        ReleaseHold(worker);
        worker->IdleEvent.Set();
    }
    worker->IdleEvent.Set();
    return 0;
}

// The accessor CreateThread hands out: the caller's hold on a pool worker.
class ThreadAccessorImpl : public ThreadAccessor {
public:
    explicit ThreadAccessorImpl(std::unique_ptr<PoolThreadHandle> handle)
        : Handle(std::move(handle)) {}

    void Wait() override { Handle->Wait(); }
    bool TimedWait(uint32_t millisec) override { return Handle->TimedWait(millisec); }
    void Terminate() override { COMMON_ASSERT(!"not supported for a pool thread"); }
    pthread_t GetHandle() const override { return Handle->GetHandle(); }
    void SetPriority(int) override { COMMON_ASSERT(!"not supported for a pool thread"); }
    int GetPriority() const override { return Handle->GetPriority(); }
    int GetExitCode() const override { return Handle->GetExitCode(); }

private:
    std::unique_ptr<PoolThreadHandle> Handle;
};

std::atomic<bool> g_defaultPoolDestroyed{false};
// The state of a pool whose exit gave up on workers still out; never freed.
std::atomic<std::shared_ptr<PoolImpl>*> g_keptPoolState{nullptr};

}  // namespace

PoolThreadHandle::~PoolThreadHandle() {
    if (COMMON_ASSERT(Impl != 0))
        ReleaseHold(Impl);
}

void PoolThreadHandle::Wait() {
    if (COMMON_ASSERT(Impl != 0))
        Impl->IdleEvent.Wait();
}

bool PoolThreadHandle::TimedWait(uint32_t millisec) {
    return COMMON_ASSERT(Impl != 0) && Impl->IdleEvent.TimedWait(millisec);
}

pthread_t PoolThreadHandle::GetHandle() const {
    if (!COMMON_ASSERT(Impl != 0) || !COMMON_ASSERT(Impl->SelfThread.get() != 0))
        return 0;
    return Impl->SelfThread->GetHandle();
}

int PoolThreadHandle::GetPriority() const {
    return COMMON_ASSERT(Impl != 0) ? Impl->Priority : NormalPriority;
}

int PoolThreadHandle::GetExitCode() const {
    return COMMON_ASSERT(Impl != 0) ? Impl->ExitCode.load(std::memory_order_acquire) : -1;
}

ThreadPoolImpl::ThreadPoolImpl() : Pool(std::make_shared<PoolImpl>()) {}

ThreadPoolImpl::~ThreadPoolImpl() {
    // A routine commonly reports its result before it returns, so its worker may still be on its
    // way back when the owner tears the pool down (the default pool at process exit, right after
    // the last result came in). Give such workers a bounded moment to park; a worker held for
    // longer is reported by Clear.
    if (Pool) {
        Pool->Lock.Lock();
        Pool->AdoptAfterFork();
        Pool->Lock.Unlock();
    }
    uint64_t limit = ReturnWaitLimitMs;
    const uint64_t deadline = ExitDeadlineMs.load(std::memory_order_acquire);
    if (deadline != 0) {
        const uint64_t now = Detail::MonotonicMilliseconds();
        limit = std::min<uint64_t>(limit, deadline > now ? deadline - now : 0);
    }
    if (Pool && !Pool->NoActiveThreads.TimedWait(static_cast<uint32_t>(limit)) && deadline != 0) {
        // The exit gave up on these workers: they may still run and give themselves back, so the
        // state they reach stays allocated for the rest of the process, and the idle workers are
        // left parked rather than joined under their feet.
        g_keptPoolState.store(new std::shared_ptr<PoolImpl>(std::move(Pool)),
                              std::memory_order_release);
        return;
    }
    Clear();
    Pool.reset();
}

void ThreadPoolImpl::SetExitDeadline(uint64_t deadlineMs) {
    ExitDeadlineMs.store(deadlineMs, std::memory_order_release);
}

uint32_t ThreadPoolImpl::CountActiveThreads() const {
    if (!Pool)
        return 0;
    Pool->Lock.Lock();
    Pool->AdoptAfterFork();
    const uint32_t count = Pool->ActiveThreadCount;
    Pool->Lock.Unlock();
    return count;
}

std::unique_ptr<PoolThreadHandle> ThreadPoolImpl::Run(ThreadRoutine routine, void* argument,
                                                      int priority) {
    if (!COMMON_ASSERT(Pool.get() != 0))
        return nullptr;
    PoolWorker* worker = nullptr;
    Pool->Lock.Lock();
    Pool->AdoptAfterFork();
    Pool->AddActive();
    if (Pool->FreeThreadCount > 0) {
        // Last in, first out: the most recently parked worker is the likeliest to be warm.
        worker = Pool->FreeSlots[--Pool->FreeThreadCount];
        Pool->FreeSlots[Pool->FreeThreadCount] = nullptr;
    }
    Pool->Lock.Unlock();

    if (worker == nullptr) {
        worker = new PoolWorker;
        worker->SelfThread = std::make_unique<Thread>(&WorkerLoop, worker);
        if (worker->SelfThread->GetHandle() == 0) {
            // The thread did not start (already reported): the loop would never run the routine,
            // so answer no worker rather than a handle nobody can wait for.
            worker->SelfThread.reset();
            delete worker;
            Pool->Lock.Lock();
            Pool->RemoveActive();
            Pool->Lock.Unlock();
            return nullptr;
        }
    }

    std::shared_ptr<PoolImpl> self = Pool->shared_from_this();
    // A reused worker may still be finishing its previous run.
    worker->IdleEvent.Wait();
    int64_t RefCount = worker->RefCount.load(std::memory_order_acquire);
    COMMON_ASSERT(RefCount == 0);
    worker->Pool = std::move(self);
    worker->Routine = routine;
    worker->Argument = argument;
    worker->ExitCode.store(-1, std::memory_order_relaxed);
    worker->RefCount.store(2, std::memory_order_release);
    worker->Priority = priority;
    worker->IdleEvent.Reset();
    worker->StartEvent.Set();
    return std::make_unique<PoolThreadHandle>(worker);
}

void ThreadPoolImpl::Clear() {
    if (!COMMON_ASSERT(Pool.get() != 0))
        return;
    PoolWorker* taken[MaxFreeThreads];
    uint32_t count;
    Pool->Lock.Lock();
    Pool->AdoptAfterFork();
    count = Pool->FreeThreadCount;
    for (uint32_t i = 0; i < count; ++i) {
        taken[i] = Pool->FreeSlots[i];
        Pool->FreeSlots[i] = nullptr;
    }
    Pool->FreeThreadCount = 0;
    uint32_t ActiveThreadCount = Pool->ActiveThreadCount;
    COMMON_ASSERT(ActiveThreadCount == 0 ||
                  !"All active threads must be finished before calling Clear()");
    Pool->Lock.Unlock();
    for (uint32_t i = 0; i < count; ++i)
        EndWorker(taken[i]);
}

DefaultThreadPool& DefaultThreadPool::Get() {
    if (g_defaultPoolDestroyed.load(std::memory_order_acquire)) {
        // Static destructors already ran: no thread can be started any more.
        COMMON_ASSERT(!"Default thread pool is already deinitialized");
        std::abort();
    }
    static DefaultThreadPool pool;
    return pool;
}

DefaultThreadPool::~DefaultThreadPool() {
    g_defaultPoolDestroyed.store(true, std::memory_order_release);
}

namespace {

std::unique_ptr<ThreadAccessor> Wrap(std::unique_ptr<PoolThreadHandle> handle) {
    return std::make_unique<ThreadAccessorImpl>(std::move(handle));
}

}  // namespace

std::unique_ptr<ThreadAccessor> CreateThread(ThreadRoutine routine, void* argument, int priority) {
    std::unique_ptr<PoolThreadHandle> handle =
        DefaultThreadPool::Get().Run(routine, argument, priority);
    if (!handle)
        ThrowError(Error(7, COMMON_LINE_TAG));
    return Wrap(std::move(handle));
}

std::unique_ptr<ThreadAccessor> CreateImpersonatedThread(ThreadRoutine routine, void* argument,
                                                         int priority) {
    std::unique_ptr<PoolThreadHandle> handle =
        DefaultThreadPool::Get().Run(routine, argument, priority);
    if (!handle)
        ThrowError(Error(7, COMMON_LINE_TAG));
    return Wrap(std::move(handle));
}

}  // namespace Common

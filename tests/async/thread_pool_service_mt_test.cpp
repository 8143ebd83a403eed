/*
 * Runs the thread-pool service with real threads and checks where actions, work, deliveries and
 * timers run, how often they complete and what cancelling, failing or shutting down reports. Most
 * tests submit something with a Probe as handler, block in Wait and then read the recorded result,
 * thread and tag. Other tests build a pool or timeout service by hand to shut it down or observe
 * it. DelayedThreadStart swaps a process-wide thread-creation hook, so tests using it must not
 * overlap with others in the same process.
 */
#include "async/error.h"
#include "async/execution_service.h"
#include "async/service.h"
#include "async/stack_service.h"
#include "async/thread_environment.h"
#include "async/thread_pool.h"
#include "async/thread_pool_service.h"
#include "async/timeout_service.h"
#include "common/thread.h"
#include "common/thread_pool.h"

#include "chain_support.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <dirent.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using AsyncTest::RecordingClient;
using namespace std::chrono_literals;

// Linux lists one directory per thread under /proc/self/task; names starting with a dot are the
// directory's own entries and are skipped. If the directory cannot be opened, the result is 0.
int CountThreads() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// Waits until the condition holds, at most thirty seconds.
template <typename Condition>
bool Eventually(Condition condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more check after the last sleep, so a change during that sleep still counts.
    return condition();
}

// A per-thread tag that travels with work as a thread environment.
thread_local int t_tag = 0;

// Leave resets the tag to 0, so a pool thread carries no tag from one piece of work into the next.
class TagEnvironment : public Async::ThreadEnvironment {
public:
    explicit TagEnvironment(int value) : Value(value) {}
    void Enter() override { t_tag = Value; }
    void Leave() override { t_tag = 0; }
    void Restore() override { t_tag = Value; }
    std::shared_ptr<Async::ThreadEnvironment> Clone() override {
        return std::make_shared<TagEnvironment>(Value);
    }
    const int Value;
};

class TagAccessor : public Async::ThreadEnvironmentAccessor {
public:
    std::shared_ptr<Async::ThreadEnvironment> Capture() override {
        return std::make_shared<TagEnvironment>(t_tag);
    }
};

// The failure inside the 0xF90004 wrappers a job control adds when a completion arrives before
// the submitting call has returned (a fast pool thread).
Common::Error Unwrapped(const Common::Error& result) {
    Common::Error error = result;
    // Peels wrappers from the outside in: JobFailed around JobFailed around X yields X. A
    // JobFailed without a sub-error is the failure itself and is kept, as is anything with another
    // code.
    while (error.GetCode() == Async::ErrorCode::JobFailed && error.GetSubError().GetCode() != 0)
        error = error.GetSubError();
    return error;
}

// Records the result and the thread and tag it arrived with; Wait blocks until it has.
struct Probe : Async::ActionHandler {
    // Notifying while the lock is held keeps a waiter from returning, and perhaps destroying the
    // probe, while notify_all is still using Done.
    void Completed(const Common::Error& result) override {
        std::lock_guard<std::mutex> guard(Lock);
        Result = result;
        Thread = std::this_thread::get_id();
        Tag = t_tag;
        ++Calls;
        Done.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> guard(Lock);
        // The predicate makes a completion that came before the call count at once. After 60
        // seconds without one the result is false, so callers assert on it.
        return Done.wait_for(guard, 60s, [this] { return Calls > 0; });
    }
    std::mutex Lock;
    std::condition_variable Done;
    Common::Error Result;
    std::thread::id Thread;
    // Starts at -1 so that a probe that was never completed differs from one completed on a thread
    // whose tag is 0.
    int Tag = -1;
    int Calls = 0;
};

// Holds every new thread before its routine while installed, until Open, so work given to a
// fresh worker is still waiting when the test cancels it.
struct DelayedThreadStart {
    // Every idle worker (at most 16) is taken first, so the next task needs a new one.
    DelayedThreadStart() {
        // With at most 16 idle workers, 17 blockers occupy all of them and need at least one fresh
        // thread, so no idle worker is left that could bypass the hook.
        for (int i = 0; i < 17; ++i)
            Blockers.push_back(Common::CreateThread(
                [](void* release) {
                    while (!static_cast<std::atomic<bool>*>(release)->load())
                        std::this_thread::sleep_for(1ms);
                    return 0;
                },
                &Release, 2));
        // The gate closes before the hook goes in, so no thread slips through a gate left open by
        // an earlier instance. Both come after the blockers, whose own threads must start
        // undelayed.
        Opened = false;
        Previous = Common::Detail::ThreadCreateCall.exchange(&Create);
    }
    ~DelayedThreadStart() {
        // The hook goes first so that new threads are created normally again, then held threads
        // and blockers are let go. The blockers read Release through a pointer into this object,
        // so each must finish before the members are destroyed.
        Common::Detail::ThreadCreateCall.store(Previous);
        Open();
        Release = true;
        for (auto& blocker : Blockers)
            blocker->Wait();
    }
    static int Create(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*),
                      void* argument) {
        struct Start {
            void* (*Entry)(void*);
            void* Argument;
        };
        // A thread routine receives a single pointer, so the real routine and its argument travel
        // in a heap object. The new thread takes ownership and frees it after the routine returns.
        auto* start = new Start{entry, argument};
        return pthread_create(thread, attributes,
                              [](void* raw) -> void* {
                                  std::unique_ptr<Start> start(static_cast<Start*>(raw));
                                  while (!Opened.load())
                                      std::this_thread::sleep_for(1ms);
                                  return start->Entry(start->Argument);
                              },
                              start);
    }
    // Lets the held threads and every later one run their routines.
    void Open() { Opened = true; }
    // Create is a plain function without an object to reach, so the gate is static. Two instances
    // at once would share it and open each other's threads.
    static inline std::atomic<bool> Opened{false};
    Common::Detail::ThreadCreateFunction Previous;
    std::atomic<bool> Release{false};
    std::vector<std::unique_ptr<Common::ThreadAccessor>> Blockers;
};

// Each test gets a service of its own, with the tag accessor registered before anything is
// submitted, so that captures include t_tag.
class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() : Service(Async::Detail::CreateThreadPoolService()) {
        Service->RegisterThreadEnvironment(std::make_unique<TagAccessor>());
    }
    // The test thread's tag outlives the fixture, so it is cleared for the next test.
    ~ServiceTest() override { t_tag = 0; }
    std::unique_ptr<Async::Service> Service;
};

TEST(ThreadPoolServiceProcess, FirstUseFromManyThreadsBuildsOneServiceAndNoThread) {
    // A child process gives a service that no earlier test has created and a thread count that
    // other tests' workers do not disturb. Exit codes 1 to 4 tell which check failed.
    const auto child = TestSupport::RunInChild([] {
        // A sanitizer may start a helper thread with the first thread the program makes.
        std::thread([] {}).join();
        const int before = CountThreads();
        std::vector<Async::Service*> seen(16);
        {
            std::vector<std::thread> threads;
            std::atomic<bool> go{false};
            for (int i = 0; i < 16; ++i)
                threads.emplace_back([&, i] {
                    // All threads spin until go is set, so that their first calls to GetService
                    // overlap as closely as possible.
                    while (!go.load()) {
                    }
                    seen[i] = Async::GetService();
                });
            go = true;
            for (auto& thread : threads)
                thread.join();
        }
        if (!seen[0])
            return 1;
        for (Async::Service* service : seen)
            if (service != seen[0])
                return 2;
        // The 16 callers have been joined by now, so any extra thread would have been started by
        // building the service.
        if (CountThreads() != before)
            return 3;
        Async::Service* service = seen[0];
        if (service->GetExecutionService() != service->GetExecutionService() ||
            !service->GetTimeoutService() || !service->GetStackService() ||
            !service->GetObserverRegistry() || !service->GetSynchronizationCallbackStorage() ||
            !service->GetMetronomeProvider())
            return 4;
        return 0;
    });
    EXPECT_TRUE(child.Exited) << child.Err;
    EXPECT_EQ(child.ExitCode, 0) << child.Err;
}

TEST_F(ServiceTest, ScheduleRunsTheActionOnAPoolThreadInTheCapturedEnvironment) {
    // The results live outside the action, which is already destroyed when the test reads them.
    struct Seen {
        std::thread::id Thread;
        int Tag = -1;
    } seen;
    // The action object is destroyed on the pool thread once its Perform has returned.
    struct Recording : Async::Action {
        explicit Recording(Seen& seen) : Out(seen) {}
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            Out.Thread = std::this_thread::get_id();
            Out.Tag = t_tag;
            return Async::ReportSuccess(handler);
        }
        Seen& Out;
    };
    // The tag is 7 only during Schedule and 0 right after it. An action that sees 7 therefore got
    // the environment captured at submission, not one read later.
    t_tag = 7;
    Probe client;
    Service->GetExecutionService()->Schedule(std::make_unique<Recording>(seen), client);
    t_tag = 0;
    ASSERT_TRUE(client.Wait());
    EXPECT_EQ(client.Result, Common::Success);
    EXPECT_NE(seen.Thread, std::this_thread::get_id());
    EXPECT_EQ(seen.Tag, 7);
    // Leaves time for a wrong second completion to arrive before the count is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(client.Calls, 1);
}

TEST_F(ServiceTest, ScheduledFailureReachesTheCaller) {
    Probe client;
    Service->GetExecutionService()->Schedule(
        std::make_unique<AsyncTest::ImmediateAction>(
            Common::Error(0x00AC0001, u"broken", COMMON_LINE_TAG)),
        client);
    ASSERT_TRUE(client.Wait());
    // The whole chain is searched, because a completion that overtakes the return of Schedule may
    // arrive inside a wrapper.
    EXPECT_TRUE(Async::ChainHasCode(client.Result, 0x00AC0001));
}

TEST_F(ServiceTest, CancelBeforeStartNeverPerforms) {
    DelayedThreadStart delayed;
    std::weak_ptr<int> alive;
    std::atomic<int> performed{0};
    struct Watched : Async::Action {
        explicit Watched(std::atomic<int>& performed) : Performed(performed) {}
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            Performed.fetch_add(1);
            return Async::ReportSuccess(handler);
        }
        std::atomic<int>& Performed;
        // The action holds the sole strong reference, so the weak pointer in the test expires
        // exactly when the action is destroyed.
        std::shared_ptr<int> Token = std::make_shared<int>(0);
    };
    auto watched = std::make_unique<Watched>(performed);
    alive = watched->Token;
    Probe client;
    auto job = Service->GetExecutionService()->Schedule(std::move(watched), client);
    ASSERT_NE(job, nullptr);
    // The worker is still held before its routine, so the cancel surely comes before the action
    // starts. Opening the gate first would turn this into a race.
    job->Cancel();
    delayed.Open();
    ASSERT_TRUE(client.Wait());
    EXPECT_TRUE(Async::ChainHasCode(client.Result, Async::ErrorCode::Canceled));
    EXPECT_TRUE(alive.expired());  // the action object was destroyed without being performed
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(performed.load(), 0);
}

TEST_F(ServiceTest, CancelWhileRunningCancelsTheActionsJob) {
    // The scheduled object is destroyed once its Perform returns; the state lives here.
    AsyncTest::LaterAction later;
    struct Forward : Async::Action {
        explicit Forward(Async::Action& target) : Target(target) {}
        std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
            return Target.Perform(handler);
        }
        Async::Action& Target;
    };
    Probe client;
    auto job = Service->GetExecutionService()->Schedule(std::make_unique<Forward>(later), client);
    // Cancelling before Perform was called would test the case of an action that never starts, so
    // the test waits until the action is running.
    ASSERT_TRUE(Eventually([&] { return later.Performed.load() == 1; }));
    job->Cancel();
    ASSERT_TRUE(client.Wait());
    EXPECT_EQ(later.Cancels.load(), 1);
    EXPECT_TRUE(Async::ChainHasCode(client.Result, Async::ErrorCode::Canceled));
}

TEST_F(ServiceTest, DetachedActionSchedulesItself) {
    // The test keeps a shared reference, so Performed can still be read after the detached action
    // has completed.
    auto shared = std::make_shared<AsyncTest::ImmediateAction>();
    auto detached = Service->GetExecutionService()->Detach(shared);
    Probe client;
    detached->Perform(client);
    ASSERT_TRUE(client.Wait());
    EXPECT_EQ(client.Result, Common::Success);
    EXPECT_EQ(shared->Performed, 1);
}

TEST_F(ServiceTest, ExecuteRunsOnTheCallersThread) {
    AsyncTest::ImmediateAction action;
    auto client = std::make_shared<RecordingClient>();
    // A null job means the action finished within the call, which is why the count is read next
    // without waiting.
    EXPECT_EQ(Service->GetExecutionService()->Execute(action, client), nullptr);
    EXPECT_EQ(client->Calls.load(), 1);
}

TEST(ExecutionService, ExecuteAfterShutdownIsRefused) {
    // The pool is built from these four objects, so they are declared before it and destroyed
    // after it.
    Async::SystemThreadPool system;
    Async::Detail::CompositeThreadEnvironmentRegistry registry;
    Async::Detail::StackService stacks;
    Async::Detail::ServiceEventsDispatcher dispatcher;
    Async::Detail::ThreadPool pool(system, registry, stacks, dispatcher);
    Async::Detail::ExecutionService execution(pool);
    RecordingClient stopped, poolStopped;
    execution.Shutdown(stopped);
    pool.Shutdown(poolStopped);
    EXPECT_EQ(stopped.Result(), Common::Success);

    AsyncTest::ImmediateAction action;
    auto client = std::make_shared<RecordingClient>();
    execution.Execute(action, client);
    EXPECT_EQ(action.Performed, 0);
    ASSERT_EQ(client->Calls.load(), 1);
    EXPECT_EQ(client->Result().GetCode(), Async::ErrorCode::JobFailed);
    // The outer error names the component that refused, and its sub-error gives the reason.
    // Execute must fail this way without performing the action.
    EXPECT_EQ(client->Result().GetMessage(), u"Async::JobRegistryBasedExecutionService");
    EXPECT_EQ(client->Result().GetSubError().GetCode(), Async::ErrorCode::RegistryStopping);

    // A scheduled action fails with the work pool's refusal.
    Probe scheduled;
    execution.Schedule(std::make_unique<AsyncTest::ImmediateAction>(), scheduled);
    ASSERT_TRUE(scheduled.Wait());
    EXPECT_EQ(scheduled.Result.GetCode(), Async::ErrorCode::JobFailed);
    EXPECT_TRUE(Async::ChainHasCode(scheduled.Result, Async::ErrorCode::RegistryStopping));
}

TEST_F(ServiceTest, WorkResultsAndFailures) {
    struct Returning : Async::Work {
        explicit Returning(Common::Error result) : Result(std::move(result)) {}
        Common::Error Run() override { return Result; }
        void Abandon() override {}
        Common::Error Result;
    };
    struct Throwing : Async::Work {
        Common::Error Run() override {
            Common::ThrowError(Common::Error(0x00AC0002, u"thrown", COMMON_LINE_TAG));
        }
        void Abandon() override {}
    };
    struct ThrowingStd : Async::Work {
        Common::Error Run() override { throw std::runtime_error("bad things"); }
        void Abandon() override {}
    };
    {
        Returning work(Common::Error(0x00AC0001, u"failed", COMMON_LINE_TAG));
        Probe client;
        // This overload takes the work by reference, so the work has to stay alive until the
        // client has been completed; the Wait below ensures that.
        Service->PerformWork(work, client);
        ASSERT_TRUE(client.Wait());
        EXPECT_EQ(Unwrapped(client.Result).GetMessage(), u"failed");  // the work's own failure
    }
    {
        Probe client;
        Service->PerformWork(std::make_shared<Throwing>(), client);
        ASSERT_TRUE(client.Wait());
        // Unwrapped peels only JobFailed, so it stops at WorkException. The error that was thrown
        // is kept as its sub-error.
        const Common::Error task = Unwrapped(client.Result);
        EXPECT_EQ(task.GetCode(), Async::ErrorCode::WorkException);
        EXPECT_EQ(task.GetMessage(), u"ASYNC: Exception has occurred during work execution.");
        EXPECT_EQ(task.GetSubError().GetMessage(), u"thrown");
    }
    {
        Probe client;
        Service->PerformWork(std::make_shared<ThrowingStd>(), client);
        ASSERT_TRUE(client.Wait());
        const Common::Error task = Unwrapped(client.Result);
        EXPECT_EQ(task.GetCode(), Async::ErrorCode::WorkException);
        // A standard exception carries no Common::Error, so its what() text is put into the
        // message instead.
        EXPECT_EQ(task.GetMessage(), u"ASYNC: STD exception 'bad things' has occurred during work execution.");
    }
}

TEST_F(ServiceTest, CancelledWorkBeforeItsThreadStartsNeverRuns) {
    DelayedThreadStart delayed;
    struct Counting : Async::Work {
        Common::Error Run() override {
            ++Runs;
            return Common::Success;
        }
        void Abandon() override {}
        std::atomic<int> Runs{0};
    } work;
    Probe client;
    // The only worker that could take the work is held at the gate, so the cancel below reaches
    // work that has not begun.
    auto job = Service->PerformWork(work, client);
    job->Cancel();
    delayed.Open();
    ASSERT_TRUE(client.Wait());
    // The result is checked without Unwrapped: the outer message names the pool and the sub-error
    // must be the cancellation.
    EXPECT_EQ(client.Result.GetMessage(), u"Async::Detail::ThreadPool");
    EXPECT_EQ(client.Result.GetSubError().GetCode(), Async::ErrorCode::Canceled);
    // Gives the released thread time to run the work by mistake before the counter is read.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(work.Runs.load(), 0);
}

TEST_F(ServiceTest, IdleWorkersAreCappedAfterManyTasks) {
    // A thread started and joined first lets a sanitizer start its own helper thread now, so it
    // is not counted as a worker.
    std::thread([] {}).join();
    const int before = CountThreads();
    struct Short : Async::Work {
        Common::Error Run() override {
            std::this_thread::sleep_for(10ms);
            return Common::Success;
        }
        void Abandon() override {}
    };
    std::vector<std::unique_ptr<Probe>> clients;
    for (int i = 0; i < 100; ++i) {
        // A Probe holds a mutex and cannot be moved, and the service keeps a reference to it.
        // Separate allocations keep the addresses fixed while the vector grows.
        clients.push_back(std::make_unique<Probe>());
        Service->PerformWork(std::make_shared<Short>(), *clients.back());
    }
    for (auto& client : clients) {
        ASSERT_TRUE(client->Wait());
        EXPECT_EQ(client->Result, Common::Success);
    }
    // Up to 100 workers may have been started, but no more than 16 may stay. Surplus threads need
    // a moment to exit after their last completion, so the count is polled.
    EXPECT_TRUE(Eventually([&] { return CountThreads() - before <= 16; }))
        << CountThreads() - before << " threads more than before";
}

TEST_F(ServiceTest, DeliveryRunsLaterInTheGivenEnvironment) {
    std::mutex gate;
    // The test holds the gate until it has seen that no call was recorded. Without it, a fast
    // delivery thread could complete the handler before that check.
    std::unique_lock<std::mutex> closed(gate);
    struct Gated : Probe {
        explicit Gated(std::mutex& gate) : Gate(gate) {}
        void Completed(const Common::Error& result) override {
            { std::lock_guard<std::mutex> wait(Gate); }
            Probe::Completed(result);
        }
        std::mutex& Gate;
    } handler(gate);
    // The caller's tag is 3 and the passed environment carries 9, so a handler that sees 9 ran in
    // the given environment and not in a captured one.
    t_tag = 3;
    auto environment = std::make_shared<TagEnvironment>(9);
    const Common::Error result(0x00AC0001, u"delivered", COMMON_LINE_TAG);
    Service->DeliverCompletion(handler, result, environment);
    t_tag = 0;
    EXPECT_EQ(handler.Calls, 0);  // not on the caller's stack
    closed.unlock();
    ASSERT_TRUE(handler.Wait());
    EXPECT_EQ(handler.Result.GetMessage(), u"delivered");
    EXPECT_EQ(handler.Tag, 9);
    EXPECT_NE(handler.Thread, std::this_thread::get_id());
}

TEST(ThreadPool, ObserversSeeEachNewPeak) {
    Async::SystemThreadPool system;
    Async::Detail::CompositeThreadEnvironmentRegistry registry;
    Async::Detail::StackService stacks;
    Async::Detail::ServiceEventsDispatcher dispatcher;
    Async::Detail::ThreadPool pool(system, registry, stacks, dispatcher);
    struct Peaks : Async::ServiceObserver {
        void Notify(uint64_t) override {}
        // Called from pool threads, hence the lock around the list.
        void OnConcurrencyPeak(uint32_t peak) override {
            std::lock_guard<std::mutex> guard(Lock);
            Seen.push_back(peak);
        }
        std::mutex Lock;
        std::vector<uint32_t> Seen;
    };
    auto observer = std::make_shared<Peaks>();
    dispatcher.AddObserver(observer);
    struct Blocking : Async::ThreadTask {
        void Run() override {
            Started = true;
            while (!Release.load())
                std::this_thread::sleep_for(1ms);
        }
        void Abandon() override {}
        std::atomic<bool> Started{false}, Release{false};
    };
    auto first = std::make_shared<Blocking>();
    auto second = std::make_shared<Blocking>();
    Probe a, b, c;
    pool.Perform(first, a);
    // The first task must be running before the second is submitted. This fixes the order of the
    // peaks, 1 and then 2, and makes the two tasks overlap.
    ASSERT_TRUE(Eventually([&] { return first->Started.load(); }));
    pool.Perform(second, b);
    ASSERT_TRUE(Eventually([&] { return second->Started.load(); }));
    first->Release = true;
    second->Release = true;
    ASSERT_TRUE(a.Wait() && b.Wait());
    auto third = std::make_shared<Blocking>();
    // Released in advance, so this task ends at once. It runs alone after the other two have
    // completed, and a count of 1 is no new peak, so the list stays at 1, 2.
    third->Release = true;
    pool.Perform(third, c);
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(observer->Seen, (std::vector<uint32_t>{1, 2}));
    // The completion can reach the client before the pool has lowered its running count, so the
    // count is polled.
    EXPECT_TRUE(Eventually([&] { return pool.GetRunningTasks() == 0; }));
    RecordingClient stopped;
    pool.Shutdown(stopped);
    // A worker that just finished may still be on its way out; the last one to leave completes
    // the shutdown.
    EXPECT_TRUE(Eventually([&] { return stopped.Calls.load() == 1; }));
}

TEST(TimeoutService, ShutdownCompletesPendingTimersWithServiceStopped) {
    Async::Detail::CompositeThreadEnvironmentRegistry registry;
    auto timeouts = Async::CreateTimeoutService(registry);
    RecordingClient timers[3];
    for (auto& timer : timers)
        timeouts->Delay(COMMON_LINE_TAG, 60000, timer);
    timeouts->Shutdown();
    for (auto& timer : timers) {
        // Read without waiting: Shutdown must have completed the pending timers by the time it
        // returns, each exactly once.
        EXPECT_EQ(timer.Calls.load(), 1);
        EXPECT_EQ(timer.Result().GetCode(), Async::ErrorCode::ServiceStopped);
    }
    // A second shutdown must be harmless. After it even a zero delay is refused, with a null job
    // and the result delivered within the call.
    timeouts->Shutdown();
    RecordingClient late;
    EXPECT_EQ(timeouts->Delay(COMMON_LINE_TAG, 0, late), nullptr);
    EXPECT_EQ(late.Result().GetCode(), Async::ErrorCode::ServiceStopped);
}

TEST(TimeoutService, FiresOnItsOwnThreadAndCancelsOnce) {
    Async::Detail::CompositeThreadEnvironmentRegistry registry;
    auto timeouts = Async::CreateTimeoutService(registry);
    Probe fired;
    timeouts->Delay(COMMON_LINE_TAG, 0, fired);
    ASSERT_TRUE(fired.Wait());
    EXPECT_EQ(fired.Result, Common::Success);
    EXPECT_NE(fired.Thread, std::this_thread::get_id());

    // Cancel and expiry race on purpose, and either may win. The result is therefore not checked,
    // only that exactly one of them completes the client.
    for (int i = 0; i < 50; ++i) {
        RecordingClient racing;
        auto job = timeouts->Delay(COMMON_LINE_TAG, 1, racing);
        job->Cancel();
        EXPECT_TRUE(Eventually([&] { return racing.Calls.load() == 1; }));
        // Sleeps past the timer's delay, so that a timer which lost the race but still fired would
        // show up as a second call.
        std::this_thread::sleep_for(2ms);
        EXPECT_EQ(racing.Calls.load(), 1);
    }

    // The action outlasts the limit: it is cancelled and the timeout's result is delivered. The
    // timer starts first, so on a busy machine it may fire before the action was started at all,
    // which is then never performed: the case is repeated until the action had started.
    const Common::Error expired(0x00AC0003, u"too slow", COMMON_LINE_TAG);
    // (Each attempt's action, handler and job live to the end of the test.)
    std::list<AsyncTest::LaterAction> actions;
    // List elements keep their address as more are added, which the references held by earlier
    // attempts rely on. A Probe could not be moved in any case.
    std::list<Probe> handlers;
    std::vector<std::shared_ptr<Async::Job>> jobs;
    bool started = false;
    for (int attempt = 0; attempt < 100 && !started; ++attempt) {
        AsyncTest::LaterAction& slow = actions.emplace_back();
        Probe& limited = handlers.emplace_back();
        jobs.push_back(timeouts->PerformWithTimeout(COMMON_LINE_TAG, slow, 10, expired, limited));
        ASSERT_TRUE(limited.Wait());
        // The chain must hold the caller's own timeout error, whether or not the action had
        // started by then.
        EXPECT_TRUE(Async::ChainHasCode(limited.Result, 0x00AC0003));
        // Zero means the timer won before the action began, so the loop tries again, up to 100
        // times.
        started = slow.Performed.load() == 1;
        // Performed or not, an action is cancelled exactly as often as it was performed.
        EXPECT_TRUE(Eventually([&] { return slow.Cancels.load() == slow.Performed.load(); }));
        EXPECT_LE(slow.Performed.load(), 1);
    }
    EXPECT_TRUE(started);
}

// An exception that leaves a thread's routine ends the process through std::terminate, so the
// service has to stop it on the timer thread.
TEST(TimeoutService, ThrowingHandlerDoesNotEndTheProcess) {
    Async::Detail::CompositeThreadEnvironmentRegistry registry;
    auto timeouts = Async::CreateTimeoutService(registry);
    struct Throwing : Async::ActionHandler {
        void Completed(const Common::Error&) override {
            Calls.fetch_add(1);
            throw std::runtime_error("handler failed");
        }
        std::atomic<int> Calls{0};
    } handler;
    timeouts->Delay(COMMON_LINE_TAG, 0, handler);
    EXPECT_TRUE(Eventually([&] { return handler.Calls.load() == 1; }));
    // The handler is declared after the service and so is destroyed first; shutting down here
    // stops the service while the handler still exists.
    timeouts->Shutdown();
}

}  // namespace

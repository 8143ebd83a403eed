// What a copy pays per object for blocking on an asynchronous DML call: a WaitingHandler wait
// through a JobControl (as the synchronous data store does it) on an action that completes
// inside Perform, on one that completes on a pool thread, and on a short step chain, each next
// to a bare std::mutex + std::condition_variable hand-off of the same shape, measured in the
// same run. The ratios are printed at the end.
#include "async/job_control.h"
#include "async/step_control.h"
#include "async/waiting_handler.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

// ---- synchronous completion ----------------------------------------------------------------

class ImmediateAction : public Async::Action {
public:
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        return Async::ReportSuccess(handler);
    }
};

// The bare hand-off when the result is ready before the wait: publish under the mutex, notify,
// then wait for it.
void BM_Baseline_Synchronous(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
        {
            std::lock_guard<std::mutex> guard(mutex);
            done = true;
        }
        ready.notify_one();
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return done; });
        benchmark::DoNotOptimize(done);
    }
}
BENCHMARK(BM_Baseline_Synchronous);

void BM_WaitingHandler_Synchronous(benchmark::State& state) {
    ImmediateAction action;
    for (auto _ : state) {
        Async::WaitingHandler handler(1);
        Async::JobControl control;
        control.Perform(action, &handler);
        benchmark::DoNotOptimize(handler.Wait(nullptr));
    }
}
BENCHMARK(BM_WaitingHandler_Synchronous);

// A job of three steps whose actions all complete inside Perform: the shape of a DML call that
// passes a few step chains.
class ThreeStepJob : public Async::JobComposition<ThreeStepJob> {
public:
    void Begin(Async::ActionHandler& client) { Start(client, Action, &ThreeStepJob::Second); }

private:
    void Second() { Perform(Action, &ThreeStepJob::Third); }
    void Third() { Perform(Action); }
    ImmediateAction Action;
};

class ThreeStepAction : public Async::Action {
public:
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        auto job = std::make_shared<ThreeStepJob>();
        job->Begin(handler);
        return job;
    }
};

void BM_WaitingHandler_ThreeSynchronousSteps(benchmark::State& state) {
    ThreeStepAction action;
    for (auto _ : state) {
        Async::WaitingHandler handler(1);
        Async::JobControl control;
        control.Perform(action, &handler);
        benchmark::DoNotOptimize(handler.Wait(nullptr));
    }
}
BENCHMARK(BM_WaitingHandler_ThreeSynchronousSteps);

// ---- completion on a pool thread -------------------------------------------------------------

// One worker thread that runs posted functions; both variants below post through it, so they
// differ only in how the waiting thread is woken.
class Worker {
public:
    Worker() : Thread([this] { Loop(); }) {}
    ~Worker() {
        Post(nullptr);
        Thread.join();
    }
    void Post(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Queue.push_back(std::move(work));
        }
        Ready.notify_one();
    }

private:
    void Loop() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> lock(Lock);
                Ready.wait(lock, [this] { return !Queue.empty(); });
                work = std::move(Queue.front());
                Queue.pop_front();
            }
            if (!work)
                return;
            work();
        }
    }

    std::mutex Lock;
    std::condition_variable Ready;
    std::deque<std::function<void()>> Queue;
    std::thread Thread;
};

Worker& SharedWorker() {
    static Worker worker;
    return worker;
}

void BM_Baseline_PoolThread(benchmark::State& state) {
    Worker& worker = SharedWorker();
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
        worker.Post([&] {
            {
                std::lock_guard<std::mutex> guard(mutex);
                done = true;
            }
            ready.notify_one();
        });
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return done; });
    }
}
BENCHMARK(BM_Baseline_PoolThread)->UseRealTime();

class PoolAction : public Async::Action {
public:
    explicit PoolAction(Worker& worker) : Target(worker) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        Target.Post([&handler] { handler.Completed(Common::Success); });
        return std::make_shared<Async::Detail::NullJob>();
    }

private:
    Worker& Target;
};

void BM_WaitingHandler_PoolThread(benchmark::State& state) {
    PoolAction action(SharedWorker());
    for (auto _ : state) {
        Async::WaitingHandler handler(1);
        Async::JobControl control;
        control.Perform(action, &handler);
        benchmark::DoNotOptimize(handler.Wait(nullptr));
    }
}
BENCHMARK(BM_WaitingHandler_PoolThread)->UseRealTime();


}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    std::printf("\nCost of a blocking wait against a bare mutex + condition variable hand-off:\n");
    reporter.PrintRatio("completes synchronously", "BM_WaitingHandler_Synchronous",
                        "BM_Baseline_Synchronous");
    reporter.PrintRatio("three synchronous steps", "BM_WaitingHandler_ThreeSynchronousSteps",
                        "BM_Baseline_Synchronous");
    reporter.PrintRatio("completes on a pool thread", "BM_WaitingHandler_PoolThread/real_time",
                        "BM_Baseline_PoolThread/real_time");
    return 0;
}

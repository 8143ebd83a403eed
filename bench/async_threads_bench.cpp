// How the job framework scales with threads: every benchmark thread runs its own independent
// stream of blocking asynchronous calls, as the copy's worker threads do against the store. Three
// shapes, each on 1, 2, 4 and 8 threads next to the same work done with a bare std::mutex +
// std::condition_variable hand-off:
//   - a synchronous wait: a WaitingHandler wait through a JobControl on an action that completes
//     inside Perform (the baseline publishes under a mutex, notifies and waits);
//   - a chain of 100 steps that all complete synchronously, waited on once (the baseline makes
//     100 such hand-offs);
//   - PerformWork on the process's service and a wait for the result (the baseline hands the
//     same work to a thread of its own and waits).
// The end of the run prints the total throughput of each, its ratio to one thread, and the cost
// of one synchronous step against the bare hand-off.
#include "async/job_control.h"
#include "async/service.h"
#include "async/step_control.h"
#include "async/waiting_handler.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int ChainLength = 100;

// Total operations per second over all threads.
void CountOperations(benchmark::State& state, int64_t perIteration) {
    state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations() * perIteration),
                                               benchmark::Counter::kIsRate);
}

// ---- the bare hand-off ------------------------------------------------------------------------

void BareHandOff() {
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

void BM_Bare_SynchronousWait(benchmark::State& state) {
    for (auto _ : state)
        BareHandOff();
    CountOperations(state, 1);
}

void BM_Bare_Chain(benchmark::State& state) {
    for (auto _ : state)
        for (int step = 0; step < ChainLength; ++step)
            BareHandOff();
    CountOperations(state, ChainLength);
}

// A thread of the benchmark thread's own that runs one function at a time.
class HandOffThread {
public:
    HandOffThread() : Thread([this] { Loop(); }) {}
    ~HandOffThread() {
        Run(nullptr);
        Thread.join();
    }
    // Hands the function over and returns once it has run (null ends the thread).
    void Run(std::function<void()> work) {
        std::unique_lock<std::mutex> lock(Lock);
        Work = std::move(work);
        Posted = true;
        Wake.notify_one();
        Wake.wait(lock, [this] { return !Posted; });
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(Lock);
        for (;;) {
            Wake.wait(lock, [this] { return Posted; });
            std::function<void()> work = std::move(Work);
            if (work)
                work();
            Posted = false;
            Wake.notify_one();
            if (!work)
                return;
        }
    }

    std::mutex Lock;
    std::condition_variable Wake;
    std::function<void()> Work;
    bool Posted = false;
    std::thread Thread;
};

void BM_Bare_PerformWork(benchmark::State& state) {
    HandOffThread thread;
    int64_t runs = 0;
    for (auto _ : state)
        thread.Run([&runs] { ++runs; });
    benchmark::DoNotOptimize(runs);
    CountOperations(state, 1);
}

// ---- the job framework ------------------------------------------------------------------------

class ImmediateAction : public Async::Action {
public:
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        return Async::ReportSuccess(handler);
    }
};

void BM_Async_SynchronousWait(benchmark::State& state) {
    ImmediateAction action;
    for (auto _ : state) {
        Async::WaitingHandler handler(1);
        Async::JobControl control;
        control.Perform(action, &handler);
        benchmark::DoNotOptimize(handler.Wait(nullptr));
    }
    CountOperations(state, 1);
}

class ChainJob : public Async::JobComposition<ChainJob> {
public:
    void Begin(Async::ActionHandler& client) { Start(client, Action, &ChainJob::Next); }

private:
    void Next() {
        if (++Done < ChainLength - 1)
            Perform(Action, &ChainJob::Next);
        else
            Perform(Action);
    }
    ImmediateAction Action;
    int Done = 0;
};

class ChainAction : public Async::Action {
public:
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        auto job = std::make_shared<ChainJob>();
        job->Begin(handler);
        return job;
    }
};

void BM_Async_Chain(benchmark::State& state) {
    ChainAction action;
    for (auto _ : state) {
        Async::WaitingHandler handler(1);
        Async::JobControl control;
        control.Perform(action, &handler);
        benchmark::DoNotOptimize(handler.Wait(nullptr));
    }
    CountOperations(state, ChainLength);
}

class CountingWork : public Async::Work {
public:
    Common::Error Run() override {
        ++Runs;
        return Common::Success;
    }
    void Abandon() override {}
    int64_t Runs = 0;
};

void BM_Async_PerformWork(benchmark::State& state) {
    Async::Service* service = Async::GetService();
    CountingWork work;
    for (auto _ : state) {
        Async::WaitingHandler handler(1);
        service->PerformWork(work, handler);
        benchmark::DoNotOptimize(handler.Wait(nullptr));
    }
    benchmark::DoNotOptimize(work.Runs);
    CountOperations(state, 1);
}

#define THREAD_COUNTS ->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()
BENCHMARK(BM_Bare_SynchronousWait) THREAD_COUNTS;
BENCHMARK(BM_Async_SynchronousWait) THREAD_COUNTS;
BENCHMARK(BM_Bare_Chain) THREAD_COUNTS;
BENCHMARK(BM_Async_Chain) THREAD_COUNTS;
BENCHMARK(BM_Bare_PerformWork) THREAD_COUNTS;
BENCHMARK(BM_Async_PerformWork) THREAD_COUNTS;

// Keeps each run's total throughput as well.
class ThroughputReporter : public RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        RatioReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto ops = run.counters.find("ops");
            if (run.error_occurred || ops == run.counters.end())
                continue;
            if (run.run_type == Run::RT_Iteration ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
                Throughput[{run.run_name.function_name, static_cast<int>(run.threads)}] = ops->second;
        }
    }

    void PrintScaling(const char* what, const std::string& async, const std::string& bare) const {
        std::printf("%-26s %8s %14s %8s %14s %8s\n", what, "threads", "async ops/s", "x 1 thr",
                    "bare ops/s", "x 1 thr");
        for (int threads : {1, 2, 4, 8}) {
            const double a = Get(async, threads), b = Get(bare, threads);
            const double a1 = Get(async, 1), b1 = Get(bare, 1);
            if (a <= 0 || b <= 0)
                continue;
            std::printf("%-26s %8d %14.0f %8.2f %14.0f %8.2f\n", "", threads, a,
                        a1 > 0 ? a / a1 : 0, b, b1 > 0 ? b / b1 : 0);
        }
    }

private:
    double Get(const std::string& name, int threads) const {
        auto found = Throughput.find({name, threads});
        return found != Throughput.end() ? found->second : 0;
    }

    std::map<std::pair<std::string, int>, double> Throughput;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ThroughputReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nTotal throughput by threads (%u hardware threads here):\n",
                std::thread::hardware_concurrency());
    reporter.PrintScaling("synchronous wait", "BM_Async_SynchronousWait", "BM_Bare_SynchronousWait");
    reporter.PrintScaling("100-step chain (steps)", "BM_Async_Chain", "BM_Bare_Chain");
    reporter.PrintScaling("PerformWork + wait", "BM_Async_PerformWork", "BM_Bare_PerformWork");
    std::printf("\nCost on one thread against the bare hand-off of the same work:\n");
    reporter.PrintRatio("one synchronous step (wait)", "BM_Async_SynchronousWait/real_time/threads:1",
                        "BM_Bare_SynchronousWait/real_time/threads:1");
    reporter.PrintRatio("one chain step", "BM_Async_Chain/real_time/threads:1",
                        "BM_Bare_Chain/real_time/threads:1");
    reporter.PrintRatio("PerformWork + wait", "BM_Async_PerformWork/real_time/threads:1",
                        "BM_Bare_PerformWork/real_time/threads:1");
    benchmark::Shutdown();
    return 0;
}

// The hand-off every synchronous call pays once per object: the calling thread blocks on an
// Event until a pool thread sets it. Measured as a round trip (request and reply) between the
// caller and one pool thread, against the same round trip through a bare std::mutex and
// std::condition_variable, in the same run; the ratio of the two is printed at the end.
#include "common/event.h"
#include "common/thread.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr int NormalPriority = 2;

struct EventPair {
    Event Request{false, false};
    Event Reply{false, false};
    std::atomic<bool> Stop{false};
};

int AnswerEvents(void* argument) {
    auto* pair = static_cast<EventPair*>(argument);
    for (;;) {
        pair->Request.Wait();
        if (pair->Stop.load(std::memory_order_acquire))
            return 0;
        pair->Reply.Set();
    }
}

void BM_EventHandOff(benchmark::State& state) {
    EventPair pair;
    auto responder = Common::CreateThread(&AnswerEvents, &pair, NormalPriority);
    for (auto _ : state) {
        pair.Request.Set();
        pair.Reply.Wait();
    }
    pair.Stop.store(true, std::memory_order_release);
    pair.Request.Set();
    responder->Wait();
}
BENCHMARK(BM_EventHandOff)->UseRealTime();

// One flag per direction, each under the mutex, as a hand-written hand-off would do it.
struct ConditionPair {
    std::mutex Guard;
    std::condition_variable Changed;
    bool Request = false;
    bool Reply = false;
    bool Stop = false;
};

int AnswerConditions(void* argument) {
    auto* pair = static_cast<ConditionPair*>(argument);
    std::unique_lock<std::mutex> locked(pair->Guard);
    for (;;) {
        pair->Changed.wait(locked, [pair] { return pair->Request || pair->Stop; });
        if (pair->Stop)
            return 0;
        pair->Request = false;
        pair->Reply = true;
        pair->Changed.notify_all();
    }
}

void BM_ConditionVariableHandOff(benchmark::State& state) {
    ConditionPair pair;
    auto responder = Common::CreateThread(&AnswerConditions, &pair, NormalPriority);
    for (auto _ : state) {
        std::unique_lock<std::mutex> locked(pair.Guard);
        pair.Request = true;
        pair.Changed.notify_all();
        pair.Changed.wait(locked, [&pair] { return pair.Reply; });
        pair.Reply = false;
    }
    {
        std::lock_guard<std::mutex> locked(pair.Guard);
        pair.Stop = true;
    }
    pair.Changed.notify_all();
    responder->Wait();
}
BENCHMARK(BM_ConditionVariableHandOff)->UseRealTime();


}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    double event = reporter.Get("BM_EventHandOff");
    double condition = reporter.Get("BM_ConditionVariableHandOff");
    std::fflush(stdout);
    if (event > 0 && condition > 0)
        std::printf("\nEvent hand-off / std::condition_variable hand-off: %.2f\n",
                    event / condition);
    return 0;
}

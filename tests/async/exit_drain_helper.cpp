// Exercises the exit of a process whose async service still has work. Without a mode: one task
// is running and one has been handed to a worker whose start is held back when the program calls
// exit(0). Modes beyond the drain limit: "stubborn" (work that ignores abandonment runs 5 s),
// "late" (such work completes only after the drain gave up, while the exit goes on) and "timer"
// (a timer handler sleeps 15 s). Writes marker files into the directory given as its argument.
#include "async/error.h"
#include "async/service.h"
#include "async/timeout_service.h"
#include "common/thread.h"
#include "common/trace.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// The program's argument: no destructor, since work may still mark files while the process exits.
const char* g_dir = "";
std::atomic<bool> g_started{false};
std::atomic<bool> g_delayStarts{false};

void Mark(const std::string& name, const std::string& text = "") {
    if (FILE* file = std::fopen((std::string(g_dir) + "/" + name).c_str(), "w")) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
}

bool Exists(const std::string& name) {
    return access((std::string(g_dir) + "/" + name).c_str(), F_OK) == 0;
}

int DelayedCreate(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*),
                  void* argument) {
    struct Start {
        void* (*Entry)(void*);
        void* Argument;
        bool Delay;
    };
    auto* start = new Start{entry, argument, g_delayStarts.load()};
    return pthread_create(thread, attributes,
                          [](void* raw) -> void* {
                              std::unique_ptr<Start> start(static_cast<Start*>(raw));
                              // Held until the exit drain has completed the queued work as
                              // cancelled (bounded, so that a drain that waits for this thread
                              // shows as a failure rather than a hang).
                              const auto end =
                                  std::chrono::steady_clock::now() + std::chrono::seconds(20);
                              while (start->Delay && !Exists("queued_result") &&
                                     std::chrono::steady_clock::now() < end)
                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              return start->Entry(start->Argument);
                          },
                          start);
}

struct RunningWork : Async::Work {
    Common::Error Run() override {
        g_started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        Mark("finished");
        return Common::Success;
    }
    void Abandon() override { Mark("abandoned"); }
};

struct QueuedWork : Async::Work {
    Common::Error Run() override {
        Mark("queued_ran");
        return Common::Success;
    }
    void Abandon() override {}
};

// Writes the codes of the result's chain, one per line.
struct ResultFile : Async::ActionHandler {
    explicit ResultFile(std::string name) : Name(std::move(name)) {}
    void Completed(const Common::Error& result) override {
        std::string codes;
        for (Common::Error error = result; error.GetCode() != 0; error = error.GetSubError()) {
            char line[16];
            std::snprintf(line, sizeof line, "%X\n", error.GetCode());
            codes += line;
        }
        Mark(Name, codes.empty() ? "0\n" : codes);
    }
    std::string Name;
};

// Kept reachable from globals: the exit drain completes them after main has left. Volatile, so
// that the stores stay although nothing in this file reads the globals again (the leak check
// at exit looks for them there).
ResultFile* volatile g_runningResult;
ResultFile* volatile g_queuedResult;

bool WaitFor(const std::atomic<bool>& flag, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

// Work that ignores abandonment: it runs for its time, or until released when Release is set.
struct StubbornWork : Async::Work {
    StubbornWork(std::chrono::milliseconds duration, std::atomic<bool>* release)
        : Duration(duration), Release(release) {}
    Common::Error Run() override {
        g_started = true;
        if (Release)
            WaitFor(*Release, std::chrono::seconds(30));
        else
            std::this_thread::sleep_for(Duration);
        Mark("finished");
        // Shared errors and tracing are what a completing job commonly reaches.
        return Async::CanceledError::Get();
    }
    void Abandon() override { Mark("abandoned"); }
    std::chrono::milliseconds Duration;
    std::atomic<bool>* Release;
};

std::atomic<bool> g_releaseLate{false};
std::atomic<bool> g_lateHandled{false};

struct LateResult : Async::ActionHandler {
    void Completed(const Common::Error& result) override {
        Common::TraceError(4, result);
        const bool canceled = Async::ChainHasCode(result, Async::ErrorCode::Canceled);
        Mark("late_result", canceled ? "canceled\n" : "other\n");
        g_lateHandled = true;
    }
};

// Registered before the service exists, so it runs after the service's exit handler and after
// the function-local statics built later (the default thread pool among them): the work given up
// on completes only now, and the exit waits for its handler.
void ReleaseLateWork() {
    g_releaseLate = true;
    WaitFor(g_lateHandled, std::chrono::seconds(20));
    // Lets the worker give itself back to the pool before the exit goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

struct SleepingTimerHandler : Async::ActionHandler {
    void Completed(const Common::Error&) override {
        g_started = true;
        std::this_thread::sleep_for(std::chrono::seconds(15));
        Mark("timer_finished");
    }
};

int RunBeyondTheLimit(const std::string& mode) {
    if (mode == "late")
        std::atexit(&ReleaseLateWork);
    Async::Service* service = Async::GetService();
    if (mode == "timer") {
        static SleepingTimerHandler* const handler = new SleepingTimerHandler();
        // The service keeps the pending timer.
        (void)service->GetTimeoutService()->Delay(COMMON_LINE_TAG, 1, *handler);
    } else {
        static LateResult* const result = new LateResult();
        std::atomic<bool>* release = mode == "late" ? &g_releaseLate : nullptr;
        service->PerformWork(std::make_shared<StubbornWork>(std::chrono::seconds(5), release),
                             *result);
    }
    if (!WaitFor(g_started, std::chrono::seconds(20)))
        return 3;
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3)
        return 2;
    g_dir = argv[1];
    if (argc == 3)
        return RunBeyondTheLimit(argv[2]);
    Common::Detail::ThreadCreateCall.store(&DelayedCreate);
    Async::Service* service = Async::GetService();
    g_runningResult = new ResultFile("running_result");
    g_queuedResult = new ResultFile("queued_result");
    service->PerformWork(std::make_shared<RunningWork>(), *g_runningResult);
    while (!g_started.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_delayStarts = true;
    service->PerformWork(std::make_shared<QueuedWork>(), *g_queuedResult);
    std::exit(0);
}

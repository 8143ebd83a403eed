// Exercises the exit drain of the process's async service: one task is running and one has been
// handed to a worker whose start is held back when the program calls exit(0). Writes marker
// files into the directory given as its argument.
#include "async/error.h"
#include "async/service.h"
#include "common/thread.h"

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

std::string g_dir;
std::atomic<bool> g_started{false};
std::atomic<bool> g_delayStarts{false};

void Mark(const std::string& name, const std::string& text = "") {
    if (FILE* file = std::fopen((g_dir + "/" + name).c_str(), "w")) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
}

bool Exists(const std::string& name) { return access((g_dir + "/" + name).c_str(), F_OK) == 0; }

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

// Kept reachable from globals: the exit drain completes them after main has left.
ResultFile* g_runningResult;
ResultFile* g_queuedResult;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    g_dir = argv[1];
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

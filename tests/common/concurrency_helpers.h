#pragma once
// Small helpers shared by the concurrency tests of the platform layer.
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace TestSupport {

// Polls the condition until it holds or the limit passes; answers its last value.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Joins the threads in the list, which the lock guards, until none is left (a thread being joined
// may add further threads).
inline void JoinUntilEmpty(std::mutex& lock, std::vector<std::thread>& list) {
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(lock);
            threads.swap(list);
        }
        if (threads.empty())
            return;
        for (auto& thread : threads)
            thread.join();
    }
}

inline long long ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

}  // namespace TestSupport

/*
 * Lets four threads race to register the same metric id in a fresh holder, round after round, and
 * checks that one registration wins and all threads get the same gauge.
 */
#include "common/counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(CountersConcurrencyTest, ThreadsEnsuringOneKeyStoreOneGauge) {
    for (int round = 0; round < 50; ++round) {
        Core::Counters::GaugesHolder holder("dml_perf", "DML internal performance metrics");
        std::atomic<int> created{0};
        std::atomic<bool> go{false};
        std::vector<std::shared_ptr<Core::Counters::Gauge>> seen(4);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < seen.size(); ++t)
            threads.emplace_back([&, t] {
                // Holds the threads back until all are started, which makes their calls overlap.
                while (!go.load())
                    std::this_thread::yield();
                if (holder.EnsureMetric({77, "file.cpp", 3, {}}))
                    ++created;
                // Each thread writes its own slot, so the vector needs no lock.
                seen[t] = holder.GetMetric(77);
                seen[t]->Add(1);
            });
        go = true;
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(created.load(), 1);
        for (const auto& gauge : seen)
            EXPECT_EQ(gauge, seen.front());
    }
}

}  // namespace

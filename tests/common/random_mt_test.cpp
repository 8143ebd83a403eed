// Random bytes requested from many threads at once, the first request included.
#include "common/random.h"

#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

// All rows are allocated before the first thread starts, so the data pointers stay valid, and each
// thread writes only its own row, which needs no lock.
TEST(RandomConcurrency, FirstRequestsFromManyThreads) {
    constexpr int Threads = 8;
    std::vector<std::vector<uint8_t>> results(Threads, std::vector<uint8_t>(64, 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&results, t] {
            // The strong pass overwrites the ordinary one, so the comparison below sees only the
            // strong bytes.
            for (bool strong : {false, true})
                EXPECT_TRUE(Common::GetRandomBytes(results[t].data(), 64, strong));
        });
    }
    for (auto& thread : threads)
        thread.join();
    // A set drops equal rows: if two threads got the same bytes, or two rows stayed all zero, its
    // size would be 7 instead of 8.
    std::set<std::vector<uint8_t>> distinct(results.begin(), results.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(Threads));
}

TEST(RandomConcurrency, FallbackFromManyThreads) {
    TestSupport::ExpectAssertions();
    constexpr int Threads = 8;
    std::vector<std::vector<uint8_t>> results(Threads, std::vector<uint8_t>(64, 0));
    std::vector<std::thread> threads;
    // The device path does not exist: each call reports an assertion and uses the fallback.
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&results, t] {
            EXPECT_TRUE(Common::Detail::GetRandomBytesFromDevice("/nonexistent/urandom",
                                                                 results[t].data(), 64, false));
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Distinct rows show that the fallback does not hand the same sequence to threads that start
    // together.
    std::set<std::vector<uint8_t>> distinct(results.begin(), results.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(Threads));
}

}  // namespace

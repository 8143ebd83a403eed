// Many jobs at once against the loopback peer while replies and cancels race: every handler
// hears started, then exactly one of succeeded or failed, then finished.
#include "job_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace {

TEST(JobMtTest, RepliesAndCancelsRace) {
    JobTest::Stand stand;
    constexpr int Threads = 8;
    constexpr int JobsPerThread = 100;
    std::vector<std::thread> threads;
    // Shared by the threads and checked once after they are joined. It counts jobs that did not
    // start, heard other events or failed in Run.
    std::atomic<int> bad{0};
    std::atomic<int> canceled{0};
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            // Each thread owns a generator, since std::mt19937 must not be used from several
            // threads unguarded.
            std::mt19937 random(1000 + t);
            for (int i = 0; i < JobsPerThread; ++i) {
                unsigned serviceID = 0;
                auto job = stand.Job(ServiceManagement::CreateGetServiceIDRequest(serviceID));
                JobTest::RecordingHandler handler;
                // 0 runs the job and waits, 1 starts it and cancels at once, 2 starts it and lets
                // it finish.
                const int way = static_cast<int>(random() % 3);
                Common::Error result;
                if (way == 0) {
                    result = job->Run(&handler);
                } else {
                    if (!job->RunAsync(&handler).IsSuccess()) {
                        ++bad;
                        continue;
                    }
                    // Cancel may come too late, so its failure is not counted as bad.
                    if (way == 1 && job->Cancel().IsSuccess())
                        ++canceled;
                    // The handler is local to this round, so it must have heard its last event
                    // before the round ends.
                    handler.WaitFor("finished");
                }
                const auto events = handler.Events();
                const bool shaped = events.size() == 3 && events[0] == "started" &&
                                    (events[1] == "succeeded" || events[1] == "failed") &&
                                    events[2] == "finished";
                if (!shaped || (way == 0 && !result.IsSuccess()))
                    ++bad;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(bad.load(), 0);
    // 8 * 100 = 800 requests, the canceled jobs' included.
    EXPECT_EQ(stand.Conversations.RequestsSeen(), size_t(Threads * JobsPerThread));
}

}  // namespace

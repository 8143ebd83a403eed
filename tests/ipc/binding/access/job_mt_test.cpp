// Many jobs at once against the loopback peer while replies, errors and cancels race: every
// handler hears started, then exactly one of succeeded or failed, then finished.
#include "ipc/binding/access/job_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace {

TEST(JobMtTest, RepliesAndCancelsRace) {
    JobTest::Stand stand;
    // A second peer drops every connection instead of answering.
    JobTest::Stand dropping;
    LoopbackPeer::ConversationKnobs knobs;
    knobs.Mode = LoopbackPeer::Misbehaviour::DropConnection;
    dropping.Conversations.SetKnobs(knobs);
    constexpr int Threads = 8;
    constexpr int JobsPerThread = 100;
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    std::atomic<int> canceled{0};
    std::atomic<size_t> answered{0};  // jobs sent to the answering peer
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(1000 + t);
            for (int i = 0; i < JobsPerThread; ++i) {
                unsigned serviceID = 0;
                const int way = static_cast<int>(random() % 4);
                auto job = (way == 3 ? dropping : stand)
                               .Job(ServiceManagement::CreateGetServiceIDRequest(serviceID));
                JobTest::RecordingHandler handler;
                if (way != 3)
                    ++answered;
                Common::Error result;
                if (way == 0) {
                    result = job->Run(&handler);
                } else {
                    const Common::Error started = job->RunAsync(&handler);
                    if (!started.IsSuccess()) {
                        // Only a dropped connection may end a call at its start, before its
                        // request left or while it was leaving.
                        if (way != 3 ||
                            (started.GetCode() != Binding::ErrorRequestNotSent &&
                             started.GetCode() != Binding::ErrorRequestFailed) ||
                            !handler.Events().empty())
                            ++bad;
                        continue;
                    }
                    if (way != 2 && job->Cancel().IsSuccess())
                        ++canceled;
                    handler.WaitFor("finished");
                }
                const auto events = handler.Events();
                const bool shaped = events.size() == 3 && events[0] == "started" &&
                                    (events[1] == "succeeded" || events[1] == "failed") &&
                                    events[2] == "finished";
                if (!shaped || (way == 0 && !result.IsSuccess()) ||
                    (way == 3 && events[1] != "failed"))
                    ++bad;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(bad.load(), 0);
    // A cancelled call's request may still be on its way to the peer.
    EXPECT_TRUE(stand.Conversations.WaitForRequests(answered.load()));
    EXPECT_GT(canceled.load(), 0);
}

}  // namespace

// Random conversation packets and reply messages from the peer's raw writer into a conversation
// and a running job: the client only ever fails with Common::Error, never crashes, and the job
// completes exactly once.
#include "ipc/binding/access/job_test_util.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::string RandomBytes(std::mt19937& random, size_t count) {
    std::string out(count, '\0');
    for (auto& c : out)
        c = static_cast<char>(random());
    return out;
}

TEST(JobFuzzTest, RandomPacketsIntoARunningJob) {
    TestSupport::ExpectAssertions();  // damaged XML packets are reported as they load
    std::mt19937 random(20261212);
    JobTest::Stand stand;
    LoopbackPeer::ConversationKnobs knobs;
    knobs.Mode = LoopbackPeer::Misbehaviour::NeverAnswer;
    stand.Conversations.SetKnobs(knobs);
    constexpr int Jobs = 12;
    constexpr int PacketsPerJob = 25;
    for (int j = 0; j < Jobs; ++j) {
        unsigned serviceID = 0;
        auto job = stand.Job(ServiceManagement::CreateGetServiceIDRequest(serviceID));
        JobTest::RecordingHandler handler;
        ASSERT_TRUE(job->RunAsync(&handler).IsSuccess());
        ASSERT_TRUE(stand.Conversations.WaitForRequests(size_t(j + 1)));
        LoopbackPeer::ConnectivityLayer* link = stand.Conversations.Latest();
        ASSERT_NE(link, nullptr);
        uint64_t requestPacket = 0;
        for (const auto& packet : link->Packets())
            if (packet.Type == 1)
                requestPacket = packet.Id;
        for (int p = 0; p < PacketsPerJob; ++p) {
            const uint8_t type = static_cast<uint8_t>(1 + random() % 4);
            const uint64_t id = random() % 2 ? requestPacket : random();
            std::string payload;
            switch (random() % 3) {
            case 0:
                payload = RandomBytes(random, random() % 80);
                break;
            case 1:
                payload = LoopbackPeer::ConversationPacket(random() % 4, 1, random() % 6,
                                                           RandomBytes(random, random() % 40));
                break;
            default: {
                // A reply message whose lengths may lie.
                std::string message = RandomBytes(random, 8 + random() % 40);
                const uint32_t body = random() % 2 ? static_cast<uint32_t>(message.size() - 8)
                                                   : static_cast<uint32_t>(random());
                memcpy(message.data(), &body, 4);
                const uint32_t none = 0;
                memcpy(message.data() + 4, &none, 4);
                payload = LoopbackPeer::ConversationPacket(0, 1, 1, message);
            }
            }
            if (!link->Send(type, id, payload))
                break;
        }
        // A job nobody answered ends by the test's cancel; one the noise ended is stopped.
        const Common::Error canceled = job->Cancel();
        EXPECT_TRUE(canceled.IsSuccess() || canceled.GetCode() == Binding::ErrorAlreadyStopped);
        ASSERT_TRUE(handler.WaitFor("finished"));
        const auto events = handler.Events();
        int outcomes = 0;
        for (const auto& event : events)
            outcomes += event == "succeeded" || event == "failed";
        EXPECT_EQ(outcomes, 1);
        EXPECT_EQ(events.back(), "finished");
    }
}

}  // namespace

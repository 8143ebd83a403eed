// Many senders on one connection while the peer answers in a shuffled order: every reply
// reaches its handler exactly once, and no packet is torn by concurrent sends.
#include "connectivity/connection.h"

#include "connectivity/packet_processor.h"
#include "packet_test_helpers.h"
#include "support/loopback_peer/connectivity_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <thread>

namespace {

// Records what arrives under the Lock it inherits. The counts, payloads and total change together,
// so a thread that holds the lock never sees a total ahead of its entries.
class CountingReplies : public Connectivity::ReplyHandler, public ConnectivityTest::Waitable {
public:
    void OnReply(Connectivity::Connection&, const uint64_t& id,
                 Connectivity::Packet& reply) override {
        std::lock_guard<std::mutex> held(Lock);
        ++PerId[id];
        Payloads.insert(std::string(static_cast<const char*>(reply.GetData()), reply.GetSize()));
        ++Total;
        Notify();
    }
    void OnRequestSent(Connectivity::Connection&, const uint64_t&, uint64_t) override {}

    std::map<uint64_t, int> PerId;
    // A multiset keeps repeats, so a payload delivered twice is counted as 2 and not merged into
    // one.
    std::multiset<std::string> Payloads;
    size_t Total = 0;
};

TEST(PacketConnectionConcurrency, EveryReplyReachesItsHandlerOnce) {
    constexpr int Threads = 8;
    constexpr int Requests = 200;
    constexpr size_t Total = size_t(Threads) * Requests;
    // Installed before the connection is created and removed only after it has been destroyed at
    // the end of the test.
    Connectivity::InstallPacketProcessorHolder();

    auto [stream, peerEnd] = ConnectivityTest::StreamPair();
    LoopbackPeer::ConnectivityLayer peer(peerEnd);

    // The peer queues each request; the answering thread takes what is queued, shuffles it and
    // answers, so replies overtake one another.
    std::mutex queueLock;
    std::condition_variable queued;
    std::deque<LoopbackPeer::PeerPacket> requests;
    size_t answered = 0;
    // Packets of other types are ignored, so just the requests are queued and counted towards the
    // 1600 answers.
    peer.SetPacketCallback([&](const LoopbackPeer::PeerPacket& packet) {
        if (packet.Type != 1)
            return;
        std::lock_guard<std::mutex> held(queueLock);
        requests.push_back(packet);
        queued.notify_one();
    });
    // Ends after 1600 answers, or when no request comes for 20 seconds, so lost requests cannot
    // make the later join wait forever.
    std::thread answering([&] {
        std::mt19937 random(20261212);
        while (answered < Total) {
            std::vector<LoopbackPeer::PeerPacket> batch;
            {
                // The lock is held just long enough to empty the queue. Shuffling and sending
                // happen without it, so the callback can go on queuing requests meanwhile.
                std::unique_lock<std::mutex> held(queueLock);
                if (!queued.wait_for(held, std::chrono::seconds(20),
                                     [&] { return !requests.empty(); }))
                    return;
                batch.assign(requests.begin(), requests.end());
                requests.clear();
            }
            std::shuffle(batch.begin(), batch.end(), random);
            for (const LoopbackPeer::PeerPacket& request : batch)
                peer.Send(3, request.Id, "re:" + request.Payload);
            // The counter needs no lock, because only this thread uses it.
            answered += batch.size();
        }
    });

    std::unique_ptr<Connectivity::Connection> connection;
    ASSERT_TRUE(Connectivity::CreateStreamSocketConnection(std::move(stream), {}, connection)
                    .IsSuccess());
    auto replies = std::make_shared<CountingReplies>();
    connection->StartReceiving();

    std::vector<std::thread> senders;
    std::atomic<int> failedSends{0};
    for (int t = 0; t < Threads; ++t) {
        // The sender's number is captured by value, since the loop changes t while earlier threads
        // are still running.
        senders.emplace_back([&, t] {
            for (int i = 0; i < Requests; ++i) {
                // Each payload is unique, such as "t3-17", and is answered as "re:t3-17". Bytes
                // mixed from two sends would give a text that the final count does not find.
                ConnectivityTest::BytesPacket request("t" + std::to_string(t) + "-" +
                                                      std::to_string(i));
                if (!connection->SendRequest(request, replies, 0))
                    ++failedSends;
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(failedSends.load(), 0);
    // Waiting for at least the total, not exactly it, lets surplus replies end the wait too; the
    // equality check below then reports them.
    EXPECT_TRUE(replies->WaitFor([&] { return replies->Total >= Total; }, 60000));
    answering.join();

    // The connection is still open here and could deliver another reply, so the results are read
    // under the handler's lock.
    std::lock_guard<std::mutex> held(replies->Lock);
    EXPECT_EQ(replies->Total, Total);
    // 1600 distinct ids, each with a count of 1, rule out one lost reply being hidden by another
    // delivered twice.
    EXPECT_EQ(replies->PerId.size(), Total);
    for (const auto& [id, count] : replies->PerId)
        EXPECT_EQ(count, 1) << id;
    for (int t = 0; t < Threads; ++t)
        for (int i = 0; i < Requests; ++i)
            EXPECT_EQ(replies->Payloads.count("re:t" + std::to_string(t) + "-" +
                                              std::to_string(i)),
                      1u);
    connection.reset();
    Connectivity::RemovePacketProcessorHolder();
}

}  // namespace

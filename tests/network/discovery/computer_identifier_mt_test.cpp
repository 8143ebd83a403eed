// Session groups under concurrent connects: threads connecting the same computer, credentials
// and protocol at once share one connection; connects racing with channels that close and
// sessions that die either get a channel or fail cleanly, and the group recovers.
#include "network/discovery/computer_identifier.h"

#include "connect_test_helpers.h"
#include "network/socket/network_test_helpers.h"
#include "network/session/session_test_helpers.h"
#include "support/loopback_peer/connect_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace {

TEST(ComputerIdentifierMt, ConcurrentConnectsShareOneConnection) {
    constexpr int Threads = 8;
    LoopbackPeer::ConnectPeerOptions options;
    options.AsSession = true;
    LoopbackPeer::ConnectPeer peer(options);
    ComputerIdentifier computer(
        NetworkTest::MakeComputer(NetworkTest::LoopbackAddress(peer.Port()), 1, 0, 0));
    NetworkTest::TokenProvider provider;
    std::vector<std::unique_ptr<Network::StreamSocket>> channels(Threads);
    std::barrier start(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread its own handle on the shared data, as callers hold them.
            std::unique_ptr<file_identifier> handle(computer.Clone());
            auto& own = static_cast<ComputerIdentifier&>(*handle);
            const ProtocolRequest request{33, 1, 5};
            uint16_t version = 0;
            start.arrive_and_wait();
            const Common::Error error =
                own.Connect(&request, version, &provider, channels[size_t(t)], nullptr);
            EXPECT_TRUE(error.IsSuccess()) << Common::ToUtf8(error.GetMessage());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(NetworkTest::Eventually([&] { return peer.Channels() == size_t(Threads); }));
    channels.clear();
    EXPECT_EQ(peer.Finish().size(), 1u);
}

TEST(ComputerIdentifierMt, ConnectsRaceWithClosingChannelsAndDyingSessions) {
    constexpr int Threads = 4;
    constexpr int Connects = 10;
    LoopbackPeer::ConnectPeerOptions options;
    options.AsSession = true;
    LoopbackPeer::ConnectPeer peer(options);
    auto data = NetworkTest::MakeComputer(NetworkTest::LoopbackAddress(peer.Port()), 1, 0, 0);
    ComputerIdentifier computer(data);
    NetworkTest::TokenProvider provider;
    std::atomic<int> connected{0};
    std::atomic<int> running{Threads};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            const ProtocolRequest request{33, 1, 5};
            for (int i = 0; i < Connects; ++i) {
                std::unique_ptr<Network::StreamSocket> channel;
                uint16_t version = 0;
                const Common::Error error =
                    computer.Connect(&request, version, &provider, channel, nullptr);
                // A connect meeting a session in the moment it dies may find no channel.
                if (error.IsSuccess()) {
                    ++connected;
                    const char byte = 'x';
                    (void)channel->Send(&byte, 1, nullptr, 0, nullptr, 0);
                } else {
                    EXPECT_EQ(error.GetCode(), 0x30003u) << Common::ToUtf8(error.GetMessage());
                }
            }
            --running;
        });
    }
    // After each new channel the peer closes the channels it holds or, every fourth time,
    // ends every session.
    size_t seen = 0;
    for (int round = 0; running > 0;) {
        const size_t now = peer.Channels();
        if (now == seen) {
            std::this_thread::yield();
            continue;
        }
        seen = now;
        if (++round % 4 == 0)
            peer.DropSessions();
        else
            peer.CloseChannels();
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_GT(connected.load(), 0);
    // The group recovers: once its dead session is let go, a connect gets a channel again.
    peer.DropSessions();
    EXPECT_TRUE(NetworkTest::Eventually([&] { return !NetworkTest::GroupSession(computer); }));
    const ProtocolRequest request{33, 1, 5};
    std::unique_ptr<Network::StreamSocket> channel;
    uint16_t version = 0;
    EXPECT_TRUE(computer.Connect(&request, version, &provider, channel, nullptr).IsSuccess());
    EXPECT_TRUE(NetworkTest::Eventually([&] { return peer.Channels() > seen; }));
    channel.reset();
    const size_t accepts = peer.Finish().size();
    EXPECT_GE(accepts, 1u);
    EXPECT_LE(accepts, size_t(Threads * Connects + 1));
}

}  // namespace

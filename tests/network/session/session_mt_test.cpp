// Many threads on one session: each opens, writes, reads back and closes its channels against
// a peer that echoes every channel. No byte may be lost or reordered within a channel.
#include "network/session/session.h"

#include "session_test_helpers.h"
#include "support/loopback_peer/session_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SessionMt, EightThreadsOfEchoedChannels) {
    constexpr int Threads = 8;
    constexpr int Channels = 50;
    auto [ours, theirs] = NetworkTest::UnixPair();
    LoopbackPeer::ChannelEcho echo;
    auto peer = std::make_unique<LoopbackPeer::SessionLayer>(NetworkTest::Stream(theirs),
                                                             echo.Handler());
    std::shared_ptr<Network::Session> session = NetworkTest::MakeSession(ours, nullptr);
    std::atomic<int> intact{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(7001 + t);
            for (int c = 0; c < Channels; ++c) {
                const std::string opening = "t" + std::to_string(t) + "c" + std::to_string(c);
                std::unique_ptr<Network::StreamSocket> channel =
                    session->OpenChannel(opening.data(), opening.size(), c % 2 == 0);
                if (!channel) {
                    ADD_FAILURE() << opening << ": not opened";
                    continue;
                }
                std::string sent = opening;
                bool ok = true;
                const int pieces = 1 + static_cast<int>(random() % 4);
                for (int p = 0; p < pieces && ok; ++p) {
                    std::string piece(1 + random() % 3000, '\0');
                    for (char& byte : piece)
                        byte = static_cast<char>(random());
                    ok = NetworkTest::SendText(*channel, piece);
                    sent += piece;
                }
                channel->Shutdown();
                const std::string echoed = NetworkTest::ReadAll(*channel);
                if (ok && echoed == sent)
                    ++intact;
                else
                    ADD_FAILURE() << opening << ": sent " << ok << ", " << sent.size()
                                  << " bytes, echoed " << echoed.size() << ", state "
                                  << NetworkTest::ChannelOf(channel).GetSystemState();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(intact.load(), Threads * Channels);
    session->Close();
    session.reset();
    peer.reset();
}

// Large frames on several channels at once, read while they arrive: the bodies go straight into
// waiting readers' space or into buffers, on both sessions, and each channel's bytes come back
// whole and in order.
TEST(SessionMt, LargeFramesOnFourChannelsAtOnce) {
    constexpr int Channels = 4;
    auto [ours, theirs] = NetworkTest::UnixPair();
    LoopbackPeer::ChannelEcho echo;
    auto peer = std::make_unique<LoopbackPeer::SessionLayer>(NetworkTest::Stream(theirs),
                                                             echo.Handler());
    std::shared_ptr<Network::Session> session = NetworkTest::MakeSession(ours, nullptr);
    std::vector<std::thread> threads;
    std::vector<std::string> sent(Channels), echoed(Channels);
    for (int c = 0; c < Channels; ++c) {
        threads.emplace_back([&, c] {
            std::unique_ptr<Network::StreamSocket> channel = session->OpenChannel(nullptr, 0, true);
            if (!channel) {
                ADD_FAILURE() << "channel " << c << " not opened";
                return;
            }
            std::thread reader([&] {
                std::vector<char> buffer(100 * 1024);
                for (;;) {
                    const size_t got =
                        channel->Receive(buffer.data(), buffer.size(), nullptr, 0, true);
                    if (got == 0)
                        return;
                    echoed[c].append(buffer.data(), got);
                }
            });
            std::mt19937 random(9100 + c);
            for (int f = 0; f < 4; ++f) {
                std::string frame(64 * 1024 + random() % (192 * 1024), '\0');
                for (char& byte : frame)
                    byte = static_cast<char>(random());
                if (!NetworkTest::SendText(*channel, frame))
                    break;
                sent[c] += frame;
            }
            channel->Shutdown();
            reader.join();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int c = 0; c < Channels; ++c)
        EXPECT_TRUE(!sent[c].empty() && echoed[c] == sent[c])
            << "channel " << c << ": sent " << sent[c].size() << ", echoed " << echoed[c].size();
    session->Close();
    session.reset();
    peer.reset();
}

// Sessions let go of while their receive threads handle frames. The last reference goes on the
// receive thread itself (in the acceptor, or in the empty callback of a refused channel), after
// a close there on another thread, or on another thread while the receive thread sends the data
// a channel queued before its confirmation. Each session still ends for its peer and is
// destroyed, and its receive thread touches nothing of it afterwards (the sanitizers report a
// use after the end).
TEST(SessionMt, SessionsLetGoWhileTheirReceiveThreadsRun) {
    enum Way { AcceptorLetsGo, EmptyCallbackLetsGo, ClosedThereLetGoHere, LetGoWhileFlushing };
    constexpr int Ways = 4;
    constexpr int Rounds = 25;  // per way
    struct Acceptor : Network::ChannelAcceptor {
        std::function<void(Network::Session&)> Body;
        void OnChannel(Network::Session& session, std::unique_ptr<Network::StreamSocket>& channel,
                       const void*, size_t) override {
            std::unique_ptr<Network::StreamSocket> taken = std::move(channel);
            Body(session);
        }
    };
    struct EmptyCallback : Network::Session::OnEmptyCallback {
        std::function<void()> Body;
        void OnEmpty() override { Body(); }
    };
    for (int round = 0; round < Ways * Rounds; ++round) {
        const Way way = static_cast<Way>(round % Ways);
        SCOPED_TRACE("round " + std::to_string(round));
        auto [ours, theirs] = NetworkTest::UnixPair();
        NetworkTest::KeepingAcceptor peerAcceptor;
        std::shared_ptr<Network::Session> peer = NetworkTest::MakeSession(theirs, &peerAcceptor);
        std::mutex ownerLock;
        std::shared_ptr<Network::Session> owner;
        // Drops the only outside reference, outside the lock.
        auto letGo = [&] {
            std::shared_ptr<Network::Session> last;
            {
                std::lock_guard<std::mutex> held(ownerLock);
                last = std::move(owner);
            }
        };
        std::atomic<bool> closedThere{false};
        Acceptor acceptor;
        acceptor.Body = [&](Network::Session& session) {
            if (way == ClosedThereLetGoHere) {
                session.Close();
                closedThere = true;
            } else {
                letGo();
            }
        };
        EmptyCallback empty;
        std::shared_ptr<Network::Session> session =
            NetworkTest::MakeSession(ours, way == EmptyCallbackLetsGo ? nullptr : &acceptor);
        empty.Body = [&, raw = session.get()] {
            raw->RemoveOnEmptyCallback(&empty);
            letGo();
        };
        if (way == EmptyCallbackLetsGo)
            session->AddOnEmptyCallback(&empty);
        const std::weak_ptr<Network::Session> watch = session;
        std::unique_ptr<Network::StreamSocket> ourChannel;
        if (way == LetGoWhileFlushing) {
            ourChannel = session->OpenChannel(nullptr, 0, false);
            ASSERT_TRUE(ourChannel);
            EXPECT_TRUE(NetworkTest::SendText(*ourChannel, "queued"));
        }
        {
            std::lock_guard<std::mutex> held(ownerLock);
            owner = std::move(session);
        }
        // The peer's channel may be refused or ended before its opener looks: then it is null.
        std::unique_ptr<Network::StreamSocket> peerChannel;
        if (way == LetGoWhileFlushing)
            letGo();
        else
            peerChannel = peer->OpenChannel("open", 4, true);
        if (way == ClosedThereLetGoHere) {
            EXPECT_TRUE(NetworkTest::Eventually([&] { return closedThere.load(); }));
            letGo();
        }
        if (peerChannel) {
            EXPECT_EQ(NetworkTest::ReadAll(*peerChannel), "");
        }
        EXPECT_TRUE(NetworkTest::Eventually([&] { return watch.expired(); }));
        // The session ended for the peer too: a new channel is refused.
        EXPECT_FALSE(peer->OpenChannel(nullptr, 0, true));
        ourChannel.reset();
        peerChannel.reset();
        peer->Close();
    }
}

}  // namespace

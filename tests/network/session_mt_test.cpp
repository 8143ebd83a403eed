// Many threads on one session: each opens, writes, reads back and closes its channels against
// a peer that echoes every channel. No byte may be lost or reordered within a channel.
#include "network/session.h"

#include "session_test_helpers.h"
#include "support/loopback_peer/session_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both tests join a session under test to a loopback peer over a Unix descriptor pair and let
// several threads share that session without a lock of their own. A thread opens a channel, sends
// pseudo-random bytes, shuts the channel down and reads until a receive returns zero, then the
// echo is compared with what was sent. The first test reads after sending; the second reads on a
// separate thread meanwhile. Worker threads are joined before results are checked and before the
// session is closed, which comes ahead of destroying the peer.
TEST(SessionMt, EightThreadsOfEchoedChannels) {
    constexpr int kThreads = 8;
    constexpr int kChannels = 50;
    auto [ours, theirs] = NetworkTest::UnixPair();
    LoopbackPeer::ChannelEcho echo;
    auto peer = std::make_unique<LoopbackPeer::SessionLayer>(NetworkTest::Stream(theirs),
                                                             echo.Handler());
    std::shared_ptr<Network::Session> session = NetworkTest::MakeSession(ours, nullptr);
    std::atomic<int> intact{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread repeats the same sizes and bytes on every run, while threads
            // still differ from one another.
            std::mt19937 random(7001 + t);
            for (int c = 0; c < kChannels; ++c) {
                const std::string opening = "t" + std::to_string(t) + "c" + std::to_string(c);
                std::unique_ptr<Network::StreamSocket> channel =
                    session->OpenChannel(opening.data(), opening.size(), c % 2 == 0);
                if (!channel) {
                    ADD_FAILURE() << opening << ": not opened";
                    continue;
                }
                // The expected echo starts with the opening data, so bytes passed to OpenChannel
                // must come back ahead of the pieces.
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
                // ReadAll returns only on a zero-length receive, so our sending side is ended
                // first to let the echo finish.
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
    // All 8 * 50 = 400 channels must match; one that failed to open leaves the count short.
    EXPECT_EQ(intact.load(), kThreads * kChannels);
    session->Close();
    session.reset();
    peer.reset();
}

// Large frames on several channels at once, read while they arrive: the bodies go straight into
// waiting readers' space or into buffers, on both sessions, and each channel's bytes come back
// whole and in order.
TEST(SessionMt, LargeFramesOnFourChannelsAtOnce) {
    constexpr int kChannels = 4;
    auto [ours, theirs] = NetworkTest::UnixPair();
    LoopbackPeer::ChannelEcho echo;
    auto peer = std::make_unique<LoopbackPeer::SessionLayer>(NetworkTest::Stream(theirs),
                                                             echo.Handler());
    std::shared_ptr<Network::Session> session = NetworkTest::MakeSession(ours, nullptr);
    std::vector<std::thread> threads;
    // Sized before the threads start, so no element moves and each channel's threads touch only
    // their own strings.
    std::vector<std::string> sent(kChannels), echoed(kChannels);
    for (int c = 0; c < kChannels; ++c) {
        threads.emplace_back([&, c] {
            std::unique_ptr<Network::StreamSocket> channel = session->OpenChannel(nullptr, 0, true);
            if (!channel) {
                ADD_FAILURE() << "channel " << c << " not opened";
                return;
            }
            std::thread reader([&] {
                // At 100 KiB the buffer is smaller than many frames, so one frame can take several
                // receives.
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
                // Sizes run from 64 KiB to one byte under 256 KiB.
                std::string frame(64 * 1024 + random() % (192 * 1024), '\0');
                for (char& byte : frame)
                    byte = static_cast<char>(random());
                if (!NetworkTest::SendText(*channel, frame))
                    break;
                sent[c] += frame;
            }
            channel->Shutdown();
            // The reader uses the channel by reference, so it must finish before the channel goes
            // out of scope.
            reader.join();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The emptiness check keeps an unopened channel from passing as two equal empty strings.
    for (int c = 0; c < kChannels; ++c)
        EXPECT_TRUE(!sent[c].empty() && echoed[c] == sent[c])
            << "channel " << c << ": sent " << sent[c].size() << ", echoed " << echoed[c].size();
    session->Close();
    session.reset();
    peer.reset();
}

}  // namespace

// Seeded random byte streams into a session's receive loop: the loop must end through its abort
// path, never crash, never allocate more than one chunk for a frame, and wake every reader.
#include "network/session/session.h"

#include "session_test_helpers.h"
#include "support/assertion_guard.h"
#include "support/loopback_peer/session_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

// The default allocator, recording the largest block asked for.
class MeasuringAllocator : public Network::ChannelBufferAllocator {
public:
    explicit MeasuringAllocator(std::atomic<size_t>& largest)
        : Largest(largest), Inner(Network::CreateDefaultBufferAllocator()) {}
    std::shared_ptr<Network::ChannelBuffer> Allocate(size_t length) override {
        size_t seen = Largest.load();
        while (length > seen && !Largest.compare_exchange_weak(seen, length)) {
        }
        return Inner->Allocate(length);
    }

private:
    std::atomic<size_t>& Largest;
    std::unique_ptr<Network::ChannelBufferAllocator> Inner;
};

// Accepts channels and blocks a reader on each.
class ReadingAcceptor : public Network::ChannelAcceptor {
public:
    void OnChannel(Network::Session&, std::unique_ptr<Network::StreamSocket>& channel,
                   const void*, size_t) override {
        std::shared_ptr<Network::StreamSocket> shared(std::move(channel));
        std::lock_guard<std::mutex> held(Lock);
        Readers.emplace_back([shared] { NetworkTest::ReadAll(*shared); });
    }
    std::mutex Lock;
    std::vector<std::thread> Readers;  // added on the receive thread, joined by the test
};

std::string RandomStream(std::mt19937& random) {
    std::string wire;
    const int frames = 1 + static_cast<int>(random() % 8);
    for (int f = 0; f < frames; ++f) {
        const uint16_t type = static_cast<uint16_t>(random() % 10);
        std::string body;
        switch (random() % 4) {
            case 0: body = LoopbackPeer::U32(random() % 4); break;
            case 1: body = LoopbackPeer::U32(random() % 4) + LoopbackPeer::U32(random() % 4); break;
            case 2: body = std::string(random() % 300, static_cast<char>(random())); break;
            default: body = LoopbackPeer::U32(random() % 4) + "data"; break;
        }
        if (random() % 8 == 0) {  // a length that lies
            wire += LoopbackPeer::SessionHeader(type, static_cast<uint32_t>(random())) + body;
        } else {
            wire += LoopbackPeer::SessionFrame(type, body);
        }
    }
    if (random() % 4 == 0)  // plain noise
        for (int i = static_cast<int>(random() % 64); i > 0; --i)
            wire.push_back(static_cast<char>(random()));
    return wire;
}

TEST(SessionFuzz, RandomStreamsEndTheSessionSafely) {
    TestSupport::ExpectAssertions();
    std::mt19937 random(20261212);
    std::atomic<size_t> largest{0};
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        auto [ours, theirs] = NetworkTest::UnixPair();
        ReadingAcceptor acceptor;
        std::shared_ptr<Network::Session> session = Network::CreateSession(
            NetworkTest::Stream(ours), &acceptor, nullptr,
            std::make_unique<MeasuringAllocator>(largest));
        // Channels opened by this side, some with data queued, each with a blocked reader.
        std::vector<std::thread> readers;
        std::vector<std::shared_ptr<Network::StreamSocket>> opened;
        for (int c = 0; c < 2; ++c) {
            std::shared_ptr<Network::StreamSocket> channel = session->OpenChannel(nullptr, 0, false);
            ASSERT_TRUE(channel);
            if (c == 1)
                NetworkTest::SendText(*channel, "queued");
            opened.push_back(channel);
            readers.emplace_back([channel] { NetworkTest::ReadAll(*channel); });
        }
        NetworkTest::WriteAll(theirs, RandomStream(random));
        close(theirs);
        // The end of the stream ends the session (if a frame did not end it first), which
        // wakes every reader.
        for (std::thread& reader : readers)
            reader.join();
        session->Close();
        std::lock_guard<std::mutex> held(acceptor.Lock);
        for (std::thread& reader : acceptor.Readers)
            reader.join();
        opened.clear();
        session.reset();
    }
    EXPECT_LE(largest.load(), Network::DataChunkSize);
}

}  // namespace

// The packet processor over unix socket pairs: what reaches the handler, how each failure closes
// it (one OnDisconnected whatever closes it first), the receive buffer's bounds and the holder.
#include "connectivity/packet_processor.h"

#include "connectivity/connection.h"

#include "common/trace.h"
#include "packet_test_helpers.h"
#include "support/assertion_guard.h"
#include "network/tls/ssl_socket.h"
#include "support/loopback_peer/connectivity_layer.h"
#include "support/loopback_peer/tls_layer.h"
#include "network/tls/tls_test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using ConnectivityTest::RecordingPacketHandler;
using ConnectivityTest::StreamPair;
using ConnectivityTest::WriteAll;
using LoopbackPeer::EncodePacket;

struct Running {
    std::shared_ptr<Connectivity::PacketProcessor> Processor;
    std::shared_ptr<RecordingPacketHandler> Handler;
    int Peer = -1;

    explicit Running(bool interruptible = false) {
        auto [stream, peer] = StreamPair(interruptible);
        Peer = peer;
        Processor = std::make_shared<Connectivity::PacketProcessor>(std::move(stream));
        Handler = std::make_shared<RecordingPacketHandler>();
        Processor->SetHandler(Handler);
        Processor->BeginReceive();
    }
    ~Running() {
        Processor.reset();
        if (Peer >= 0)
            close(Peer);
    }
    void ClosePeer() {
        close(Peer);
        Peer = -1;
    }
};

// What the peer writes: a packet's header and length, and the bytes that follow.
std::string Announce(uint32_t length) {
    std::string packet = EncodePacket(1, 9, "");
    packet.resize(15);
    for (int i = 0; i < 4; ++i)
        packet.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return packet;
}

TEST(PacketProcessor, PacketsReachTheHandlerAndSendsAreWholePackets) {
    Running run;
    EXPECT_EQ(run.Processor->NextID(), 1u);
    EXPECT_EQ(run.Processor->NextID(), 2u);
    run.Processor->BeginReceive();  // a second call starts nothing

    ASSERT_TRUE(WriteAll(run.Peer, EncodePacket(3, 0x1122334455667788ull, "") +
                                       EncodePacket(1, 7, "payload")));
    ASSERT_TRUE(run.Handler->WaitPackets(2));
    {
        std::lock_guard<std::mutex> held(run.Handler->Lock);
        EXPECT_EQ(run.Handler->Packets[0].Type, 3);
        EXPECT_EQ(run.Handler->Packets[0].Id, 0x1122334455667788ull);
        EXPECT_EQ(run.Handler->Packets[0].Payload, "");  // size 0 reaches the handler
        EXPECT_EQ(run.Handler->Packets[1].Payload, "payload");
    }

    const uint64_t id = 0x0102030405060708ull;
    ASSERT_TRUE(run.Processor->SendPacket(4, id, "ab", 2));
    const std::string golden("\x02\x00\x00\x00\x3b\x5f\x04\x08\x07\x06\x05\x04\x03\x02\x01"
                             "\x02\x00\x00\x00"
                             "ab",
                             21);
    std::string read(golden.size(), '\0');
    ASSERT_EQ(recv(run.Peer, read.data(), read.size(), MSG_WAITALL),
              static_cast<ssize_t>(read.size()));
    EXPECT_EQ(read, golden);
    EXPECT_EQ(run.Handler->Disconnects, 0);
}

// Packets reach the handler whole and in order however the bytes are split or merged on the
// way: over a stream read ahead (header and payload from one read, packets sharing a read, a
// payload larger than the read-ahead space or the first read step) and over one read exactly.
TEST(PacketProcessor, PacketsSurviveEverySplitOfTheBytes) {
    const size_t sizes[] = {0, 1, 18, 19, 4077, 4096, 5000, 3, 70000, 0, 2};
    std::string bytes;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string payload(sizes[i], '\0');
        for (size_t j = 0; j < payload.size(); ++j)
            payload[j] = static_cast<char>('a' + (i * 7 + j) % 26);
        payloads.push_back(payload);
        bytes += EncodePacket(1, i + 1, payload);
    }
    for (const bool interruptible : {false, true}) {
        SCOPED_TRACE(interruptible ? "read ahead" : "read exactly");
        Running run(interruptible);
        // Pieces of 1 to 6000 bytes from a fixed seed, each written on its own.
        std::thread writer([&] {
            uint32_t seed = 2718;
            for (size_t done = 0; done < bytes.size();) {
                seed = seed * 1103515245u + 12345u;
                const size_t piece = std::min<size_t>(bytes.size() - done, 1 + (seed >> 8) % 6000);
                if (!WriteAll(run.Peer, bytes.substr(done, piece)))
                    return;
                done += piece;
            }
        });
        ASSERT_TRUE(run.Handler->WaitPackets(payloads.size()));
        writer.join();
        std::lock_guard<std::mutex> held(run.Handler->Lock);
        ASSERT_EQ(run.Handler->Packets.size(), payloads.size());
        for (size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_EQ(run.Handler->Packets[i].Id, i + 1);
            EXPECT_EQ(run.Handler->Packets[i].Payload, payloads[i]) << "packet " << i + 1;
        }
    }
}

// Every way the stream ends or fails, wrong headers included, gives exactly one OnDisconnected
// and no data.
TEST(PacketProcessor, FailuresDisconnectOnce) {
    const std::pair<const char*, std::string> cutShort[] = {
        {"stream ends after 10 header bytes", EncodePacket(1, 1, "x").substr(0, 10)},
        {"payload cut short", Announce(100) + "only a part"},
    };
    for (const auto& [name, bytes] : cutShort) {
        for (const bool interruptible : {false, true}) {
            SCOPED_TRACE(std::string(name) + (interruptible ? ", read ahead" : ""));
            Running run(interruptible);
            ASSERT_TRUE(WriteAll(run.Peer, bytes));
            run.ClosePeer();
            ASSERT_TRUE(run.Handler->WaitDisconnected());
            run.Processor.reset();
            EXPECT_EQ(run.Handler->Disconnects, 1);
            EXPECT_TRUE(run.Handler->Packets.empty());
        }
    }
    {
        SCOPED_TRACE("send failure and read failure");
        Running run;
        run.ClosePeer();
        EXPECT_FALSE(run.Processor->SendPacket(1, 1, "x", 1));
        ASSERT_TRUE(run.Handler->WaitDisconnected());
        EXPECT_FALSE(run.Processor->SendPacket(1, 2, "y", 1));
        run.Processor.reset();
        EXPECT_EQ(run.Handler->Disconnects, 1);
        EXPECT_TRUE(run.Handler->Errors.empty());
    }
    {
        SCOPED_TRACE("Stop");
        Running run;
        run.Processor->Stop();
        EXPECT_TRUE(run.Processor->IsClosed());
        run.Processor.reset();
        EXPECT_EQ(run.Handler->Disconnects, 0);  // a local stop is not reported
    }
    // Wrong headers are traced at level 3 with code 0xAF0002 and close the processor.
    {
        struct Case {
            uint32_t Version;
            uint16_t Signature;
            const char* Text;
        };
        const Case cases[] = {
            {1, 0x1234, "Wrong Connectivity version!"},
            {0, 0x1234, "Wrong packet signature!"},
            {3, 0x5F3B, "Wrong Connectivity version!"},
            {2, 0x5F3C, "Wrong packet signature!"},
        };
        for (const Case& c : cases) {
            for (const bool interruptible : {false, true}) {
                SCOPED_TRACE(std::string(c.Text) + (interruptible ? ", read ahead" : ""));
                Common::TraceCapture traces;
                Running run(interruptible);
                ASSERT_TRUE(
                    WriteAll(run.Peer, EncodePacket(1, 1, "x", c.Version, c.Signature)));
                ASSERT_TRUE(run.Handler->WaitDisconnected());
                run.Processor.reset();
                EXPECT_EQ(run.Handler->Disconnects, 1);
                EXPECT_TRUE(run.Handler->Packets.empty());
                bool found = false;
                for (const Common::CapturedTrace& trace : traces.GetTraces())
                    if (trace.Code == Connectivity::ErrorConnectivity && trace.Level == 3 &&
                        trace.Text == Common::FromUtf8(c.Text))
                        found = true;
                EXPECT_TRUE(found);
            }
        }
    }
}

// The buffer holds what the peer really sent: announced lengths cost nothing until the bytes
// arrive, a length above what a packet received may carry (256 MiB) ends the connection with a
// named error before any allocation, and a buffer grown beyond 16 MiB is given back before the
// next packet.
TEST(PacketProcessor, ReceiveBufferBounds) {
    struct Case {
        const char* Name;
        uint32_t Announced;
        size_t Sent;
        bool Refused;
    };
    const Case cases[] = {
        {"1.5 GiB announced, then close", 0x60000000u, 0, true},
        {"4 GiB - 1 announced", 0xFFFFFFFFu, 10, true},
        {"1 GiB announced, 100 bytes sent", 0x40000000u, 100, true},
        {"one byte above the bound", Connectivity::MaxReceivedPayloadSize + 1, 100, true},
        {"the bound announced, 100 bytes sent", Connectivity::MaxReceivedPayloadSize, 100, false},
        {"200 MiB announced, 100 bytes sent", 200u << 20, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Running run;
        ASSERT_TRUE(WriteAll(run.Peer, Announce(c.Announced) + std::string(c.Sent, 'z')));
        run.ClosePeer();
        ASSERT_TRUE(run.Handler->WaitDisconnected());
        run.Processor->Stop();
        const size_t peak = run.Processor->GetReceiveBufferPeak();
        std::shared_ptr<RecordingPacketHandler> handler = run.Handler;
        run.Processor.reset();
        EXPECT_LE(peak, 128u * 1024) << "the buffer ran ahead of the bytes received";
        EXPECT_EQ(handler->Disconnects, 1);
        EXPECT_TRUE(handler->Packets.empty());
        if (c.Refused) {
            ASSERT_EQ(handler->Errors.size(), 1u);
            EXPECT_EQ(handler->Errors[0].GetCode(), Connectivity::ErrorConnectivity);
            const std::string expected = "The peer announced a packet of " +
                                         std::to_string(c.Announced) +
                                         " bytes, more than the 268435456 bytes a packet may "
                                         "carry.";
            EXPECT_EQ(Common::ToUtf8(handler->Errors[0].GetMessage()), expected);
        } else {
            EXPECT_TRUE(handler->Errors.empty());
        }
    }

    Running run;
    const size_t large = Connectivity::ReceiveBufferKeepLimit + 1024 * 1024;
    std::thread writer([&] {
        WriteAll(run.Peer, EncodePacket(1, 1, std::string(large, 'L')) +
                               EncodePacket(1, 2, std::string(10, 's')));
    });
    ASSERT_TRUE(run.Handler->WaitPackets(2));
    writer.join();
    {
        std::lock_guard<std::mutex> held(run.Handler->Lock);
        EXPECT_EQ(run.Handler->Packets[0].Payload.size(), large);
        EXPECT_EQ(run.Handler->Packets[1].Payload, std::string(10, 's'));
    }
    EXPECT_EQ(run.Processor->GetReceiveBufferPeak(), large);
    EXPECT_EQ(run.Processor->GetReceiveBufferSize(), 10u);
}

// Records on which thread each packet arrived.
struct ThreadRecordingHandler : RecordingPacketHandler {
    void OnDataReceived(uint8_t type, const uint64_t& id, const void* data, size_t size) override {
        {
            std::lock_guard<std::mutex> held(Lock);
            Threads.push_back(std::this_thread::get_id());
        }
        RecordingPacketHandler::OnDataReceived(type, id, data, size);
    }
    size_t Count() {
        std::lock_guard<std::mutex> held(Lock);
        return Packets.size();
    }
    std::vector<std::thread::id> Threads;
};

// A processor over an interruptible stream whose reading the test claimed before BeginReceive.
struct Claimed {
    Claimed() {
        auto [stream, peer] = StreamPair(true);
        Peer = peer;
        Processor = std::make_shared<Connectivity::PacketProcessor>(std::move(stream));
        Processor->SetHandler(Handler);
        Claim = Processor->DeferReceiving();
        Processor->BeginReceive();  // waits for the claim's end
    }
    std::shared_ptr<ThreadRecordingHandler> Handler = std::make_shared<ThreadRecordingHandler>();
    std::shared_ptr<Connectivity::PacketProcessor> Processor;
    std::unique_ptr<Connectivity::CallerReading> Claim;
    int Peer = -1;
};

// A caller reads in the receive thread's place while its claim lives: the packets reach the
// handler on its thread until its condition holds or another thread wakes it; the claim's end
// starts the receive thread that BeginReceive asked for. Only a stream read straight from its
// descriptor can be claimed, and only once.
TEST(PacketProcessor, ACallerReadsInTheReceiveThreadsPlace) {
    {
        auto [stream, peer] = StreamPair(false);  // a pipe stream fills whole buffers
        auto processor = std::make_shared<Connectivity::PacketProcessor>(std::move(stream));
        EXPECT_FALSE(processor->DeferReceiving());
        close(peer);
    }
    Claimed run;
    ASSERT_TRUE(run.Claim);
    EXPECT_FALSE(run.Processor->DeferReceiving());
    ASSERT_TRUE(WriteAll(run.Peer, EncodePacket(1, 1, "a") + EncodePacket(1, 2, "b")));
    run.Claim->Receive([&] { return run.Handler->Count() == 2; });
    // Woken from another thread while it waits between packets, the caller asks again.
    std::atomic<bool> woken{false};
    std::thread waker([&] {
        woken = true;
        run.Claim->Wake();
    });
    run.Claim->Receive([&] { return woken.load(); });
    waker.join();
    run.Claim.reset();
    ASSERT_TRUE(WriteAll(run.Peer, EncodePacket(1, 3, "c")));
    ASSERT_TRUE(run.Handler->WaitPackets(3));
    {
        std::lock_guard<std::mutex> held(run.Handler->Lock);
        EXPECT_EQ(run.Handler->Packets[1].Payload, "b");
        EXPECT_EQ(run.Handler->Threads[0], std::this_thread::get_id());
        EXPECT_EQ(run.Handler->Threads[1], std::this_thread::get_id());
        EXPECT_NE(run.Handler->Threads[2], std::this_thread::get_id());
    }
    close(run.Peer);
}

// A TLS stream keeps decrypted bytes its descriptor does not show, so no caller claims it: its
// packets reach the handler on the receive thread. A suite of its own, so a process of its own:
// the TLS library's per-thread state would count as a leak in the children that other cases of
// the processor's suite fork.
TEST(PacketProcessorTls, AStreamIsReadByItsReceiveThreadOnly) {
    LoopbackPeer::TlsPeer peer({LoopbackPeer::TlsMode::Certificate13,
                                TlsTest::Pem("localhost.pem"), LoopbackPeer::TlsBehaviour::Echo});
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(peer.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto processor = std::make_shared<Connectivity::PacketProcessor>(Network::CreateSSLClient(
        Network::SSLSettings(), Network::CreateInterruptibleSocket(descriptor)));
    auto handler = std::make_shared<ThreadRecordingHandler>();
    processor->SetHandler(handler);
    EXPECT_FALSE(processor->DeferReceiving());
    processor->BeginReceive();
    ASSERT_TRUE(processor->SendPacket(1, 1, "a", 1));
    ASSERT_TRUE(processor->SendPacket(1, 2, "b", 1));
    ASSERT_TRUE(handler->WaitPackets(2));
    {
        std::lock_guard<std::mutex> held(handler->Lock);
        EXPECT_EQ(handler->Packets[1].Payload, "b");
        EXPECT_NE(handler->Threads[0], std::this_thread::get_id());
    }
    // The receive thread holds the processor until it has seen the stop; the peer's connection
    // ends when the processor is gone.
    const std::weak_ptr<Connectivity::PacketProcessor> held = processor;
    processor->Stop();
    processor.reset();
    EXPECT_TRUE(peer.Wait());
    EXPECT_TRUE(held.expired());
}

// After a claim ends, what arrives starts the receive thread: the rest the caller already read
// ahead at once, later bytes when they come, the peer's end as one disconnect. A claim made
// before anything arrived reads it itself.
TEST(PacketProcessor, WhatArrivesAfterAClaimStartsTheReceiveThread) {
    enum Next { ReadAhead, ArrivesLater, PeerGoes, ClaimedAgain };
    for (const Next next : {ReadAhead, ArrivesLater, PeerGoes, ClaimedAgain}) {
        SCOPED_TRACE(static_cast<int>(next));
        Claimed run;
        ASSERT_TRUE(run.Claim);
        const std::string rest = next == ReadAhead ? EncodePacket(1, 2, "b") : std::string();
        ASSERT_TRUE(WriteAll(run.Peer, EncodePacket(1, 1, "a") + rest));
        run.Claim->Receive([&] { return run.Handler->Count() == 1; });
        run.Claim.reset();
        if (next == PeerGoes) {
            close(run.Peer);
            EXPECT_TRUE(run.Handler->WaitDisconnected());
            continue;
        }
        std::unique_ptr<Connectivity::CallerReading> again;
        if (next == ClaimedAgain) {
            again = run.Processor->DeferReceiving();
            ASSERT_TRUE(again);
        }
        if (next != ReadAhead) {
            ASSERT_TRUE(WriteAll(run.Peer, EncodePacket(1, 2, "b")));
        }
        if (again)
            again->Receive([&] { return run.Handler->Count() == 2; });
        ASSERT_TRUE(run.Handler->WaitPackets(2));
        {
            std::lock_guard<std::mutex> held(run.Handler->Lock);
            EXPECT_EQ(run.Handler->Packets[1].Payload, "b");
            EXPECT_EQ(run.Handler->Threads[1] == std::this_thread::get_id(),
                      next == ClaimedAgain);
        }
        again.reset();
        close(run.Peer);
    }
}

// A caller's read also ends when the processor stops or the peer goes, whatever its condition;
// a stopped processor starts no receive thread when the claim ends.
TEST(PacketProcessor, ACallersReadEndsWithTheProcessor) {
    for (const bool peerGoes : {false, true}) {
        SCOPED_TRACE(peerGoes ? "peer goes" : "stopped");
        Claimed run;
        ASSERT_TRUE(run.Claim);
        std::thread ender([&] {
            if (peerGoes)
                close(run.Peer);
            else
                run.Processor->Stop();
        });
        run.Claim->Receive([] { return false; });
        ender.join();
        run.Claim.reset();
        EXPECT_TRUE(run.Processor->IsClosed());
        std::lock_guard<std::mutex> held(run.Handler->Lock);
        EXPECT_EQ(run.Handler->Disconnects, peerGoes ? 1 : 0);
        if (!peerGoes)
            close(run.Peer);
    }
}

TEST(PacketProcessor, HolderStopsRegisteredProcessors) {
    Connectivity::InstallPacketProcessorHolder();
    Running first;
    Running second;
    Running unregistered;
    Connectivity::RegisterPacketProcessor(first.Processor);
    Connectivity::RegisterPacketProcessor(second.Processor);
    Connectivity::RegisterPacketProcessor(unregistered.Processor);
    Connectivity::UnregisterPacketProcessor(unregistered.Processor.get());
    Connectivity::RemovePacketProcessorHolder();
    EXPECT_TRUE(first.Processor->IsClosed());
    EXPECT_TRUE(second.Processor->IsClosed());
    EXPECT_FALSE(unregistered.Processor->IsClosed());

    TestSupport::ExpectAssertions();
    Running late;
    Connectivity::RegisterPacketProcessor(late.Processor);
    EXPECT_NE(TestSupport::AssertionLog().find("You either initiated a connection after IPC "
                                               "shutdown or using infrastructure in wrong binary."),
              std::string::npos);
    EXPECT_TRUE(late.Processor->SendPacket(1, 1, "still works", 11));
}

}  // namespace

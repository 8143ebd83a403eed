// Randomized byte streams into a packet processor and random client-information records into a
// connection: nothing crashes, the receive buffer never runs far ahead of the bytes that really
// arrived, and each stream ends in exactly one OnDisconnected. Fixed seeds and case counts.
#include "connectivity/connection.h"
#include "connectivity/packet_processor.h"

#include "packet_test_helpers.h"
#include "support/loopback_peer/connectivity_layer.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace {

// Feeds seeded random input to the receiving side and checks limits that hold whatever the bytes
// are. RandomStream joins one to four encoded packets and then damages them with up to three
// edits, so that much of the input gets past the first header check. One test writes such streams
// to a processor and closes the peer; the other sends one random client-information record to a
// connection and compares the result with a small model of the format.
std::string RandomStream(std::mt19937& random) {
    std::string stream;
    const int packets = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < packets; ++i) {
        std::string payload(random() % 300, '\0');
        for (char& c : payload)
            c = static_cast<char>(random());
        // Types 0 to 6 go beyond those in use, which the processor must hand on without judging
        // them.
        stream += LoopbackPeer::EncodePacket(static_cast<uint8_t>(random() % 7), random(),
                                             payload);
    }
    const int edits = static_cast<int>(random() % 4);
    for (int i = 0; i < edits && !stream.empty(); ++i) {
        const size_t at = random() % stream.size();
        switch (random() % 4) {
        case 0:
            stream[at] = static_cast<char>(random());
            break;
        case 1:
            stream.resize(at);
            break;
        case 2: {
            // A random length field, large ones included.
            const uint32_t length = random() % 2 ? random() : random() % 4096;
            std::string bytes(4, '\0');
            for (int b = 0; b < 4; ++b)
                bytes[b] = static_cast<char>((length >> (8 * b)) & 0xFF);
            // Near the end fewer than four bytes are replaced, so this edit can also lengthen the
            // stream.
            stream.replace(at, std::min<size_t>(4, stream.size() - at), bytes);
            break;
        }
        default:
            stream.insert(at, std::string(random() % 20, static_cast<char>(random())));
            break;
        }
    }
    return stream;
}

TEST(PacketFuzz, RandomStreamsIntoAProcessor) {
    std::mt19937 random(0xC0FFEE);
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        const std::string stream = RandomStream(random);
        auto [socket, peer] = ConnectivityTest::StreamPair();
        auto processor = std::make_shared<Connectivity::PacketProcessor>(std::move(socket));
        auto handler = std::make_shared<ConnectivityTest::RecordingPacketHandler>();
        processor->SetHandler(handler);
        processor->BeginReceive();
        // Writes on its own thread so that a full socket buffer cannot block the test. Closing the
        // peer ends even an undamaged stream, so each round gets its disconnect.
        std::thread writer([&, peer = peer] {
            ConnectivityTest::WriteAll(peer, stream);
            close(peer);
        });
        ASSERT_TRUE(handler->WaitDisconnected());
        writer.join();
        const size_t peak = processor->GetReceiveBufferPeak();
        processor.reset();
        EXPECT_EQ(handler->Disconnects, 1);
        // The bound depends on the bytes sent, not on announced lengths: a 1000-byte stream allows
        // 65536 + 2000 = 67536, even if a damaged header announces gigabytes.
        EXPECT_LE(peak, 64 * 1024 + 2 * stream.size());
        // Each delivered packet accounts for its 19 header bytes and its payload, so packets of
        // 100 and 0 bytes need 138 bytes of stream. A larger sum would mean data the peer did not
        // send.
        size_t delivered = 0;
        for (const ConnectivityTest::ReceivedPacket& packet : handler->Packets)
            delivered += 19 + packet.Payload.size();
        EXPECT_LE(delivered, stream.size());
        // The one error reported is an announcement beyond what a packet may carry.
        for (const Common::Error& error : handler->Errors)
            EXPECT_EQ(error.GetCode(), Connectivity::ErrorConnectivity);
    }
}

TEST(PacketFuzz, RandomClientInformation) {
    Connectivity::InstallPacketProcessorHolder();
    std::mt19937 random(0xBADC0DE);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // Two rounds in three use the proper 8 bytes, the others 0 to 12.
        std::string record(random() % 3 ? 8 : random() % 13, '\0');
        for (char& c : record)
            c = static_cast<char>(random());
        // Half of the records get a correct length prefix; four random bytes would hardly ever
        // match it, and the accepted path would go untested.
        if (record.size() >= 4 && random() % 2)
            record.replace(0, 4, std::string("\x08\0\0\0", 4));

        auto [socket, peerEnd] = ConnectivityTest::StreamPair();
        LoopbackPeer::ConnectivityKnobs knobs;
        // Keeps the peer's own record back, so the random one is the first to arrive.
        knobs.SendClientInfo = false;
        LoopbackPeer::ConnectivityLayer peer(peerEnd, knobs);
        ConnectivityTest::RecordingStatusHandler status;
        std::unique_ptr<Connectivity::Connection> connection;
        ASSERT_TRUE(
            Connectivity::CreateStreamSocketConnection(std::move(socket), {}, connection)
                .IsSuccess());
        connection->SetStatusHandler(&status);
        connection->StartReceiving();
        peer.Send(5, 1, record);
        // A rejected record must still produce the information callback, not a disconnect.
        ASSERT_TRUE(status.WaitInfo());
        peer.ShutdownWrite();
        ASSERT_TRUE(status.WaitDisconnected());
        connection.reset();

        const Connectivity::ConnectionInfo info = status.Infos[0];
        // Models the format: 08 00 00 00 03 00 05 07 gives privileged, minimum 5, version 7. With
        // flags 1 both versions are 1, and a rejected record gives false, 0 and 0. The casts keep
        // bytes above 127 from turning negative.
        const bool accepted = record.size() == 8 && record.compare(0, 4, "\x08\0\0\0", 4) == 0;
        const uint8_t flags = accepted ? static_cast<uint8_t>(record[4]) : 0;
        EXPECT_EQ(info.PrivilegedCaller, accepted && (flags & 1));
        const uint8_t min = !accepted ? 0 : (flags & 2) ? static_cast<uint8_t>(record[6]) : 1;
        const uint8_t version = !accepted ? 0 : (flags & 2) ? static_cast<uint8_t>(record[7]) : 1;
        EXPECT_EQ(info.RemoteMinVersion, min);
        EXPECT_EQ(info.RemoteVersion, version);
        EXPECT_EQ(status.Disconnects, 1);
        EXPECT_TRUE(status.Errors.empty());
    }
    Connectivity::RemovePacketProcessorHolder();
}

}  // namespace

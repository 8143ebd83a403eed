// Datagram sockets over loopback: what OnDatagram is handed (cut to 2048 bytes, with or without
// packet information), the source a SendFrom leaves from, Bind's refusals, and a socket served
// by the multiplexer.
#include "network/socket/multiplexer.h"
#include "network/socket/udp_socket.h"

#include "network/discovery/browser_test_helpers.h"
#include "common/event.h"
#include "network_test_helpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <fstream>
#include <mutex>
#include <vector>

namespace {

// The result of GetHostName is not checked; the zeroed buffer gives an empty string if nothing is
// written.
std::string HostText(const SocketAddress& address) {
    char text[64] = {};
    SocketAddress::GetHostName(address, text, sizeof(text), false);
    return text;
}

// The tests bind to port 0 and let the kernel choose, so the real port must be read back. Works
// for IPv4 sockets only, because the name is read into a sockaddr_in.
uint16_t BoundPort(int descriptor) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// Owns copies of everything OnDatagram was handed, so the checks can run after the callback has
// returned.
struct Arrival {
    std::vector<uint8_t> Data;
    SocketAddress Source;
    LocalAddressRecord Destination;
};

// Can be driven in two ways: ServeOne delivers on the test's own thread, so Arrivals may then be
// read without Lock, while under a multiplexer the test waits on Arrived and takes Lock before
// reading.
class RecordingUdpSocket : public UDPInterfaceSocket {
public:
    void OnDatagram(const void* data, size_t size, const SocketAddress& source,
                    const LocalAddressRecord& destination) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> guard(Lock);
        Arrivals.push_back({std::vector<uint8_t>(bytes, bytes + size), source, destination});
        // Set after the record is stored, so whoever is woken by the event finds the arrival in
        // the list.
        Arrived.Set();
    }
    // Waits for a datagram and hands it to OnDatagram, as the multiplexer would.
    bool ServeOne() {
        // The wait is bounded to 5 seconds so a lost datagram fails the test instead of hanging
        // it; a timeout (0) and an error (-1) both answer false.
        pollfd readable{SocketHandle, POLLIN, 0};
        if (poll(&readable, 1, 5000) != 1)
            return false;
        OnReadable();
        return true;
    }

    std::mutex Lock;
    std::vector<Arrival> Arrivals;
    Event Arrived{false, false};
};

class UdpServer : public AsyncMultiplexer {};

TEST(UdpSocket, ReceivesCutDatagramsWithOrWithoutPacketInformation) {
    // Linux publishes the loopback interface's index here. Reading it avoids assuming a number,
    // and 0 is no valid index, so it shows that the read failed.
    std::ifstream file("/sys/class/net/lo/ifindex");
    uint32_t loIndex = 0;
    file >> loIndex;
    ASSERT_NE(loIndex, 0u);

    for (const bool withInfo : {true, false}) {
        SCOPED_TRACE(withInfo ? "with packet information" : "without");
        RecordingUdpSocket receiver;
        const SocketAddress local = BrowserTest::Ipv4("127.0.0.1", 0);
        ASSERT_TRUE(withInfo ? receiver.BindWithPacketInfo(local, false)
                             : receiver.Bind(local, false));
        const uint16_t port = BoundPort(receiver.SocketHandle);
        UDPInterfaceSocket* sender = new RecordingUdpSocket();
        ASSERT_TRUE(sender->Bind(BrowserTest::Ipv4("127.0.0.1", 0), true));
        std::vector<uint8_t> big(3000);
        // The bytes repeat only every 256 positions, so shifted or misplaced data would show. Byte
        // 100, for example, is 700 mod 256 = 188.
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = uint8_t(i * 7);
        ASSERT_TRUE(sender->SendTo(big.data(), big.size(), BrowserTest::Ipv4("127.0.0.1", port)));
        ASSERT_TRUE(receiver.ServeOne());
        ASSERT_EQ(receiver.Arrivals.size(), 1u);
        const Arrival& got = receiver.Arrivals[0];
        // Of the 3000 bytes, the last 952 are lost: UDP drops what the receive buffer cannot take,
        // and they do not come as a second arrival.
        EXPECT_EQ(got.Data, std::vector<uint8_t>(big.begin(), big.begin() + 2048));
        EXPECT_EQ(HostText(got.Source), "127.0.0.1");
        EXPECT_EQ(got.Source.GetPort(), BoundPort(sender->SocketHandle));
        if (withInfo) {
            EXPECT_EQ(got.Destination.Address.Length, 16u);
            EXPECT_EQ(HostText(got.Destination.Address), "127.0.0.1");
            // Packet information names the local address and interface but carries no port, so the
            // port stays 0 although the receiver has one.
            EXPECT_EQ(got.Destination.Address.GetPort(), 0);
            EXPECT_EQ(got.Destination.InterfaceIndex, loIndex);
        } else {
            // Length 0 and index 0xFFFFFFFF together say that the destination is not known.
            EXPECT_EQ(got.Destination.Address.Length, 0u);
            EXPECT_EQ(got.Destination.InterfaceIndex, 0xFFFFFFFFu);
        }
        delete sender;
    }
}

// A known from address rides in the control message and becomes the datagram's source (and
// an address this machine does not have is refused); an unknown one adds no control message.
TEST(UdpSocket, SendFromLeavesFromTheRecordedAddressOnlyWhenKnown) {
    RecordingUdpSocket receiver;
    ASSERT_TRUE(receiver.Bind(BrowserTest::Ipv4("127.0.0.1", 0), false));
    const SocketAddress to = BrowserTest::Ipv4("127.0.0.1", BoundPort(receiver.SocketHandle));
    RecordingUdpSocket sender;
    ASSERT_TRUE(sender.BindWithPacketInfo(SocketAddress::MakeAnyIPv4(0), false));

    LocalAddressRecord unknown;
    ASSERT_TRUE(sender.SendFrom("a", 1, to, unknown));
    // Each datagram is served before the next is sent, so Arrivals[0] belongs to "a" and
    // Arrivals[1] to "b".
    ASSERT_TRUE(receiver.ServeOne());
    LocalAddressRecord other;
    other.Address = BrowserTest::Ipv4("127.0.0.2", 0);
    other.InterfaceIndex = 0;
    ASSERT_TRUE(sender.SendFrom("b", 1, to, other));
    ASSERT_TRUE(receiver.ServeOne());
    ASSERT_EQ(receiver.Arrivals.size(), 2u);
    EXPECT_EQ(HostText(receiver.Arrivals[0].Source), "127.0.0.1");
    EXPECT_EQ(HostText(receiver.Arrivals[1].Source), "127.0.0.2");

    LocalAddressRecord foreign;
    // This address comes from a range reserved for documentation, so no machine should own it.
    foreign.Address = BrowserTest::Ipv4("192.0.2.77", 0);
    foreign.InterfaceIndex = 0;
    EXPECT_FALSE(sender.SendFrom("c", 1, to, foreign));
}

TEST(UdpSocket, RefusalsWithoutOrWithADescriptor) {
    RecordingUdpSocket socket;
    // A proper multicast group, so the membership call below is refused for the missing descriptor
    // and not for its address.
    const SocketAddress group = BrowserTest::Ipv4("239.255.219.45", 0);
    // Without a descriptor every operation but Bind answers false.
    EXPECT_FALSE(socket.SendTo("x", 1, BrowserTest::Ipv4("127.0.0.1", 9)));
    EXPECT_FALSE(socket.SendFrom("x", 1, BrowserTest::Ipv4("127.0.0.1", 9), LocalAddressRecord()));
    EXPECT_FALSE(socket.SetMembershipV4(group, SocketAddress::MakeAnyIPv4(0), true));
    EXPECT_FALSE(socket.SetMulticastTtlV4(1));
    EXPECT_FALSE(socket.SetMulticastHopsV6(1));
    // An empty address has no family to open a socket for, so even Bind refuses and the handle
    // stays invalid.
    EXPECT_FALSE(socket.Bind(SocketAddress(), false));
    EXPECT_EQ(socket.SocketHandle, INVALID_SOCKET);

    ASSERT_TRUE(socket.Bind(BrowserTest::Ipv4("127.0.0.1", 0), false));
    const int descriptor = socket.SocketHandle;
    // A bound socket refuses a second Bind and must keep its first descriptor, which the rest of
    // the test still uses.
    EXPECT_FALSE(socket.Bind(BrowserTest::Ipv4("127.0.0.1", 0), false));
    EXPECT_EQ(socket.SocketHandle, descriptor);
    EXPECT_TRUE(socket.SetMulticastTtlV4(3));
    // IPv6 group options refuse an IPv4 group without asking the system.
    EXPECT_FALSE(socket.SetMembershipV6(group, nullptr, true));

    // A port in use fails the bind and leaves no descriptor behind.
    RecordingUdpSocket second;
    EXPECT_FALSE(second.Bind(BrowserTest::Ipv4("127.0.0.1", BoundPort(descriptor)), false));
    EXPECT_EQ(second.SocketHandle, INVALID_SOCKET);
}

TEST(UdpSocket, MultiplexerServesDatagrams) {
    RecordingUdpSocket receiver;
    // The receiver is declared before the server, so it is destroyed after it and outlives its
    // registration.
    ASSERT_TRUE(receiver.BindWithPacketInfo(BrowserTest::Ipv4("127.0.0.1", 0), false));
    UdpServer server;
    ASSERT_EQ(server.AddSocket(&receiver), 1);
    RecordingUdpSocket sender;
    ASSERT_TRUE(sender.Bind(BrowserTest::Ipv4("127.0.0.1", 0), false));
    ASSERT_TRUE(sender.SendTo("hello", 5, BrowserTest::Ipv4("127.0.0.1", BoundPort(receiver.SocketHandle))));
    // The datagram is served while this thread waits, so the event, and not ServeOne, tells when
    // it has arrived.
    ASSERT_TRUE(receiver.Arrived.TimedWait(5000));
    // Serving is stopped and the socket taken out before the results are read and the locals are
    // destroyed.
    server.Suspend();
    server.RemoveAllSockets();
    std::lock_guard<std::mutex> guard(receiver.Lock);
    ASSERT_EQ(receiver.Arrivals.size(), 1u);
    EXPECT_EQ(std::string(receiver.Arrivals[0].Data.begin(), receiver.Arrivals[0].Data.end()),
              "hello");
}

}  // namespace

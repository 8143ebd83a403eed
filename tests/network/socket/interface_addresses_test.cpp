// Interface addresses over netlink: synthetic dumps through the parser seam, and a real dump in
// a network namespace with veth links compared with what `ip -o addr` reports.
#include "network/socket/interface_addresses.h"

#include "network_test_helpers.h"
#include "support/child_process.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

// Builds netlink messages into one chunk.
class Dump {
public:
    // Lays out an ifinfomsg followed by the hardware address and name attributes. For "lo" with 6
    // address bytes the body is 16 + 12 + 8 = 36 bytes, and the whole message 52.
    void Link(int index, uint16_t type, const std::string& name, size_t hardwareBytes) {
        std::vector<uint8_t> body(sizeof(ifinfomsg));
        ifinfomsg info{};
        info.ifi_index = index;
        info.ifi_type = type;
        std::memcpy(body.data(), &info, sizeof(info));
        Attribute(body, IFLA_ADDRESS, std::vector<uint8_t>(hardwareBytes, 0xAB));
        std::vector<uint8_t> text(name.begin(), name.end());
        // The name travels with its terminating zero, which counts toward the attribute's length.
        text.push_back(0);
        Attribute(body, IFLA_IFNAME, text);
        Message(RTM_NEWLINK, body);
    }
    void Address(int index, int family, const std::string& text, uint8_t prefix) {
        std::vector<uint8_t> body(sizeof(ifaddrmsg));
        ifaddrmsg info{};
        info.ifa_family = uint8_t(family);
        info.ifa_prefixlen = prefix;
        info.ifa_index = uint32_t(index);
        std::memcpy(body.data(), &info, sizeof(info));
        // An IPv4 address takes 4 bytes and an IPv6 one 16; inet_pton fills them in network byte
        // order.
        std::vector<uint8_t> bytes(family == AF_INET ? 4 : 16);
        inet_pton(family, text.c_str(), bytes.data());
        Attribute(body, IFA_ADDRESS, bytes);
        Message(RTM_NEWADDR, body);
    }
    // Ends the dump: the parser is expected to return true for the chunk that holds this message.
    void Done() { Message(NLMSG_DONE, std::vector<uint8_t>(4)); }
    void Message(uint16_t type, const std::vector<uint8_t>& body) {
        nlmsghdr header{};
        // The length covers header and body but not the padding added after them.
        header.nlmsg_len = uint32_t(sizeof(header) + body.size());
        header.nlmsg_type = type;
        const auto* h = reinterpret_cast<const uint8_t*>(&header);
        Bytes.insert(Bytes.end(), h, h + sizeof(header));
        Bytes.insert(Bytes.end(), body.begin(), body.end());
        Bytes.resize((Bytes.size() + 3) & ~size_t(3));
    }
    // Appends one attribute: a 2-byte length and a 2-byte type, low byte first, then the payload.
    // The length includes these 4 bytes but not the padding, so a 6-byte payload is recorded as 10
    // and occupies 12.
    static void Attribute(std::vector<uint8_t>& body, uint16_t type,
                          const std::vector<uint8_t>& payload) {
        const uint16_t length = uint16_t(4 + payload.size());
        body.push_back(uint8_t(length));
        body.push_back(uint8_t(length >> 8));
        body.push_back(uint8_t(type));
        body.push_back(uint8_t(type >> 8));
        body.insert(body.end(), payload.begin(), payload.end());
        body.resize((body.size() + 3) & ~size_t(3));
    }

    // Messages back to back, each starting on a 4-byte boundary, ready to be handed over as one
    // chunk.
    std::vector<uint8_t> Bytes;
};

std::string Text(const SocketAddress& address) {
    char text[64] = {};
    EXPECT_TRUE(SocketAddress::GetHostName(address, text, sizeof(text), false));
    return text;
}

// Links arrive in one chunk and addresses in the next, so the parser must keep its records between
// calls and match addresses to them by interface index.
TEST(InterfaceAddresses, SyntheticDumps) {
    Dump links;
    links.Link(1, ARPHRD_LOOPBACK, "lo", 6);
    links.Link(2, ARPHRD_ETHER, "eth0", 6);
    // A second link message for index 2 must neither add a record nor replace the name "eth0".
    links.Link(2, ARPHRD_ETHER, "again", 6);
    // Sixteen letters plus the terminator exceed the 16 bytes Linux allows for an interface name,
    // and 9 hardware bytes are over the limit of 8. The record stays, with an empty name and a
    // hardware length of 0.
    links.Link(3, ARPHRD_ETHER, "sixteen-letters!", 9);
    Dump addresses;
    addresses.Address(1, AF_INET, "127.0.0.1", 8);
    addresses.Address(2, AF_INET, "10.1.2.3", 24);
    // The same address given twice must be listed once.
    addresses.Address(2, AF_INET, "10.1.2.3", 24);
    addresses.Address(2, AF_INET6, "fd00::5", 64);
    // No link has index 9, so this address has no record to join and is dropped.
    addresses.Address(9, AF_INET, "10.9.9.9", 24);
    addresses.Done();

    // Family 0 keeps both IPv4 and IPv6 addresses; AF_INET keeps only the first kind. The link
    // records are the same in both passes.
    for (int family : {0, AF_INET}) {
        SCOPED_TRACE(family);
        std::vector<InterfaceRecord> out;
        Network::Detail::InterfaceDumpParser parser(out, family);
        EXPECT_FALSE(parser.HandleChunk(links.Bytes.data(), links.Bytes.size()));
        EXPECT_TRUE(parser.HandleChunk(addresses.Bytes.data(), addresses.Bytes.size()));
        // Fatal on mismatch, because the lines below index into the list.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].Index, 2);
        EXPECT_STREQ(out[0].Name, "eth0");
        EXPECT_EQ(out[0].HardwareAddressLength, 6u);
        EXPECT_EQ(out[0].HardwareAddress[5], 0xAB);
        // Bytes past the reported hardware length stay zero.
        EXPECT_EQ(out[0].HardwareAddress[6], 0);
        EXPECT_EQ(out[1].Index, 3);
        EXPECT_STREQ(out[1].Name, "");
        EXPECT_EQ(out[1].HardwareAddressLength, 0u);
        EXPECT_TRUE(out[1].Addresses.empty());
        ASSERT_EQ(out[0].Addresses.size(), family == 0 ? 2u : 1u);
        EXPECT_EQ(Text(out[0].Addresses[0].Address), "10.1.2.3");
        // 16 is the size of sockaddr_in; the 28 expected for IPv6 is that of sockaddr_in6.
        EXPECT_EQ(out[0].Addresses[0].Address.Length, 16u);
        EXPECT_EQ(out[0].Addresses[0].Address.GetPort(), 0);
        EXPECT_EQ(out[0].Addresses[0].PrefixLength, 24u);
        if (family == 0) {
            EXPECT_EQ(Text(out[0].Addresses[1].Address), "fd00::5");
            EXPECT_EQ(out[0].Addresses[1].Address.Length, 28u);
            EXPECT_EQ(out[0].Addresses[1].PrefixLength, 64u);
        }
    }

    // A first message longer than the chunk drops the whole chunk.
    std::vector<uint8_t> cut(links.Bytes.begin(), links.Bytes.begin() + 20);
    // The first message claims 52 bytes and only 20 are passed on, so no record may come out and
    // the dump doesn't count as ended.
    std::vector<InterfaceRecord> out;
    Network::Detail::InterfaceDumpParser parser(out, 0);
    EXPECT_FALSE(parser.HandleChunk(cut.data(), cut.size()));
    EXPECT_TRUE(out.empty());
}

// The empty override suffices because the test polls the descriptor and calls Drain itself.
class ChangeSocket : public AddressListChangeSocket {
public:
    void OnReadable() override {}
};

// Inside a fresh network namespace: only the loopback link gives an empty list; then two veth
// links with chosen addresses are listed as `ip -o addr` shows them; the AF_INET filter drops
// the IPv6 ones; the change socket opens once and is told about a new address.
TEST(InterfaceAddresses, NamespaceMatchesIp) {
    // Read before entering the namespace, since the mapping needs the ids as seen outside it.
    const unsigned outerUid = ::getuid();
    const unsigned outerGid = ::getgid();
    TestSupport::ChildResult result = TestSupport::RunInNetworkNamespace([&] {
        NETWORK_CHECK(NetworkTest::MapToNamespaceRoot(outerUid, outerGid));
        // Starts with one stale record, so the emptiness check also proves that listing clears
        // earlier contents.
        std::vector<InterfaceRecord> list(1);
        NETWORK_CHECK(Network::ListInterfaceAddresses(list, 0));
        NETWORK_CHECK(list.empty());

        // Opened before the links are set up, so that their addresses arrive as changes.
        ChangeSocket changes;
        NETWORK_CHECK(changes.Open());
        const int first = changes.SocketHandle;
        // A second Open must return false and leave the first descriptor in place.
        NETWORK_CHECK(!changes.Open());
        NETWORK_CHECK(changes.SocketHandle == first);

        // Chained with && so that one failed command fails the whole setup. With nodad the IPv6
        // addresses skip duplicate address detection and are usable at once.
        const char* setup =
            "ip link add mwv0 type veth peer name mwv1 && "
            "ip addr add 10.77.0.1/24 dev mwv0 && ip addr add 10.77.1.1/16 dev mwv0 && "
            "ip addr add 10.78.0.2/30 dev mwv1 && "
            "ip -6 addr add fd00:77::1/64 dev mwv0 nodad && "
            "ip -6 addr add fd00:78::2/80 dev mwv1 nodad";
        NETWORK_CHECK(std::system(setup) == 0);
        // The change socket saw the new addresses; Drain never blocks.
        pollfd pending{first, POLLIN, 0};
        NETWORK_CHECK(::poll(&pending, 1, 5000) == 1);
        // Far more calls than there are changes, so later ones find nothing to read and would hang
        // here if Drain blocked.
        for (int i = 0; i < 64; ++i)
            changes.Drain();

        // Sets make the comparison independent of the order in which either side lists addresses.
        std::set<std::string> expected;
        FILE* ip = ::popen("ip -o addr show", "r");
        NETWORK_CHECK(ip != nullptr);
        char line[512];
        while (std::fgets(line, sizeof(line), ip)) {
            char name[64], kind[16], address[128];
            if (std::sscanf(line, "%*d: %63s %15s %127s", name, kind, address) == 3 &&
                std::string(name) != "lo")
                expected.insert(std::string(name) + " " + address);
        }
        NETWORK_CHECK(::pclose(ip) == 0);
        // The setup assigned three IPv4 and two IPv6 addresses; fewer entries would mean the
        // output was misread.
        NETWORK_CHECK(expected.size() >= 5);

        for (int family : {0, AF_INET}) {
            NETWORK_CHECK(Network::ListInterfaceAddresses(list, family));
            // Both veth ends are listed under either filter, since the family limits addresses and
            // not links.
            NETWORK_CHECK(list.size() == 2);
            std::set<std::string> listed;
            for (const InterfaceRecord& record : list) {
                NETWORK_CHECK(record.HardwareAddressLength == 6);
                for (const InterfaceAddress& address : record.Addresses) {
                    char text[64] = {};
                    NETWORK_CHECK(SocketAddress::GetHostName(address.Address, text,
                                                             sizeof(text), false));
                    listed.insert(std::string(record.Name) + " " + text + "/" +
                                  std::to_string(address.PrefixLength));
                }
            }
            // Only IPv6 entries contain a colon, so the AF_INET pass expects just the entries
            // without one.
            std::set<std::string> wanted;
            for (const std::string& entry : expected)
                if (family == 0 || entry.find(':') == std::string::npos)
                    wanted.insert(entry);
            // Both sets are printed before the child returns 1, to show which entries differ.
            if (listed != wanted) {
                for (const std::string& entry : listed)
                    std::printf("listed %s\n", entry.c_str());
                for (const std::string& entry : wanted)
                    std::printf("wanted %s\n", entry.c_str());
                return 1;
            }
        }
        return 0;
    });
    // Being unable to create the namespaces is a limit of the machine, so the test is skipped and
    // not failed.
    if (result.Exited && result.ExitCode == TestSupport::NoNamespaceExitCode)
        GTEST_SKIP() << "no user and network namespace can be made here";
    EXPECT_TRUE(result.Exited && result.ExitCode == 0) << result.Out << result.Err;
}

}  // namespace

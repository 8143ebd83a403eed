#pragma once
// The machine's own network links and their addresses from the kernel's routing netlink
// interface (one synchronous dump), and a socket subscribed to the kernel's address-change
// groups whose readability tells its owner that the address list changed. Nothing here throws:
// failures are false answers or empty lists.
#include "network/socket/stream_socket.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct InterfaceAddress {
    SocketAddress Address;  // family and address bytes only; Length 16 (IPv4) or 28 (IPv6)
    uint32_t PrefixLength = 0;
};

struct InterfaceRecord {
    std::vector<InterfaceAddress> Addresses;  // in the order reported, without duplicates
    uint8_t HardwareAddress[8] = {};
    uint32_t HardwareAddressLength = 0;
    int32_t Index = 0;
    char Name[16] = {};  // with its terminating NUL; empty when unknown
};

namespace Network {

// Replaces out with the Ethernet-type links (in the kernel's order) and their addresses; family
// 0 keeps every address, AF_INET or AF_INET6 only that family. False when the netlink socket
// cannot be used or a receive fails.
bool ListInterfaceAddresses(std::vector<InterfaceRecord>& out, int family);

namespace Detail {
// The parser of the two dumps, fed one received chunk at a time (the test seam for synthetic
// dumps). Every message and attribute is checked against the bytes that arrived.
class InterfaceDumpParser {
public:
    InterfaceDumpParser(std::vector<InterfaceRecord>& out, int family) : Out(out), Family(family) {}
    // Walks the messages of one chunk; true once the dump's end (NLMSG_DONE) was seen.
    bool HandleChunk(const uint8_t* data, size_t size);

private:
    // False when the message ends the dump.
    bool HandleMessage(const uint8_t* message, size_t length);
    void HandleLink(const uint8_t* message, size_t length);
    void HandleAddress(const uint8_t* message, size_t length);

    std::vector<InterfaceRecord>& Out;
    int Family;
};
}  // namespace Detail

}  // namespace Network

// A netlink socket in the groups of IPv4 and IPv6 address changes. The owner registers it with
// the multiplexer, and on each readability calls Drain and re-reads what it needs.
class AddressListChangeSocket : public Socket {
public:
    ~AddressListChangeSocket() override;
    // False when already open or when the socket cannot be set up.
    bool Open();
    // Reads and discards one pending notification; nothing when closed. Never blocks.
    void Drain();
};

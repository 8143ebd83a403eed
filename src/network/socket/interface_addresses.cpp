/*
 * Asks the kernel for its links and addresses over a route netlink socket and turns the binary
 * answers into InterfaceRecord entries. ListInterfaceAddresses sends the link dump, reads it to
 * its end, then does the same for the addresses, with one parser writing to one output list. Each
 * received chunk goes through HandleChunk to HandleMessage, which passes links and addresses to
 * their handlers, and these read the attributes with WalkAttributes. The links have to come first,
 * because an address is kept only when the record of its link is already in the list. The change
 * socket shares OpenRouteSocket but joins multicast groups and never parses what it receives.
 */
#include "network/socket/interface_addresses.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/safe_close.h"

#include <cstring>

namespace {

constexpr size_t HeaderSize = 16;  // nlmsghdr
constexpr size_t ChunkSize = 4096;

// Copies the bytes out instead of casting the pointer, so p needs no alignment; the value stays in
// host byte order, which netlink uses for its headers.
uint32_t ReadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint16_t ReadU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Rounds up to the next multiple of 4, the alignment of netlink messages and attributes: 5 becomes
// 8, and 8 stays 8.
size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }

// Calls visit(type, payload, payloadLength) for each attribute that fits in [begin, end); stops
// at the first one that does not.
template <typename Visit>
void WalkAttributes(const uint8_t* begin, const uint8_t* end, Visit visit) {
    const uint8_t* p = begin;
    while (end - p >= 4) {
        const uint16_t length = ReadU16(p);
        // The length counts the 4-byte attribute header too. A value below 4 would make the
        // payload size wrap around, and one beyond the remaining bytes would let visit read past
        // the end.
        if (length < 4 || length > end - p)
            return;
        visit(ReadU16(p + 2), p + 4, size_t(length) - 4);
        // The padding is not part of the length: an attribute of length 6 has 2 payload bytes, and
        // the next one starts 8 bytes on. The last attribute may lack its padding, so the step is
        // compared with what is left before p moves.
        const size_t step = Align4(length);
        if (step >= size_t(end - p))
            return;
        p += step;
    }
}

// A netlink route socket bound to the process; -1 when it cannot be made or bound.
int OpenRouteSocket(uint32_t groups) {
    const int handle = Network::CreateSocketHandle(AF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE);
    if (handle == INVALID_SOCKET)
        return INVALID_SOCKET;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // With 0 the socket joins no multicast group and receives just the answers to its own
    // requests; the change socket passes the address groups here.
    local.nl_groups = groups;
    if (::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        Common::SafeClose(handle);
        return INVALID_SOCKET;
    }
    return handle;
}

class NetlinkSocket : public Socket {
public:
    // A failed open is not reported here; the handle stays INVALID_SOCKET and SendDump then
    // answers false.
    NetlinkSocket() { SocketHandle = OpenRouteSocket(0); }
    ~NetlinkSocket() override { Close(); }
    void OnReadable() override {}

    bool SendDump(uint16_t type, uint32_t sequence) {
        if (SocketHandle == INVALID_SOCKET)
            return false;
        // The kernel expects a 16-byte header followed by the 1-byte rtgenmsg; 3 bytes of padding
        // bring the request to the 20 bytes that the assertion and nlmsg_len state.
        struct {
            nlmsghdr Header;
            rtgenmsg Message;
            uint8_t Padding[3];
        } request{};
        static_assert(sizeof(request) == 20);
        request.Header.nlmsg_len = 20;
        request.Header.nlmsg_type = type;
        request.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT;
        request.Header.nlmsg_seq = sequence;
        // Both dumps go out with this same family; the caller's choice of address family is
        // applied later, in HandleAddress.
        request.Message.rtgen_family = AF_PACKET;
        return ::send(SocketHandle, &request, sizeof(request), MSG_NOSIGNAL) == 20;
    }

    // Blocks in recv until the parser has seen the end of the dump, since one dump can span many
    // datagrams. It has to run to that end before the next SendDump, or the rest of the first dump
    // would mix with the second.
    bool ReadAnswers(Network::Detail::InterfaceDumpParser& parser) {
        uint8_t buffer[ChunkSize];
        for (;;) {
            const ssize_t received = ::recv(SocketHandle, buffer, sizeof(buffer), 0);
            if (received < 0)
                return false;
            if (received == 0)
                return true;
            if (parser.HandleChunk(buffer, size_t(received)))
                return true;
        }
    }
};

}  // namespace

namespace Network {

namespace Detail {

// Keeps offset below size whenever the loop goes on, so size - offset cannot wrap around. A false
// answer means that the dump's end was not in this chunk, and ReadAnswers then receives another.
bool InterfaceDumpParser::HandleChunk(const uint8_t* data, size_t size) {
    size_t offset = 0;
    while (size - offset >= HeaderSize) {
        const uint32_t length = ReadU32(data + offset);
        // Without a believable length the start of the next message is unknown, so the rest of the
        // chunk is dropped.
        if (length < HeaderSize || length > size - offset)
            return false;
        if (!HandleMessage(data + offset, length))
            return true;
        const size_t step = Align4(length);
        if (step >= size - offset)
            return false;
        offset += step;
    }
    return false;
}

bool InterfaceDumpParser::HandleMessage(const uint8_t* message, size_t length) {
    // The type is the 16-bit field after the 4-byte length. Types without a handler are passed
    // over and the walk goes on.
    switch (ReadU16(message + 4)) {
    case RTM_NEWLINK: HandleLink(message, length); return true;
    case RTM_NEWADDR: HandleAddress(message, length); return true;
    case NLMSG_DONE: return false;
    default: return true;
    }
}

void InterfaceDumpParser::HandleLink(const uint8_t* message, size_t length) {
    if (length < HeaderSize + sizeof(ifinfomsg))
        return;
    ifinfomsg info;
    std::memcpy(&info, message + HeaderSize, sizeof(info));
    // The mask looks at bits 0, 3 and 12 and wants only bit 0 set. Ethernet, type 1, passes;
    // loopback, type 772 (0x304), gives 0 and is skipped, so its addresses find no record later.
    if ((info.ifi_type & 0x1009) != 1)
        return;
    // The first record of an index wins, which keeps indexes unique for the lookup in
    // HandleAddress.
    for (const InterfaceRecord& record : Out)
        if (record.Index == info.ifi_index)
            return;
    InterfaceRecord record;
    record.Index = info.ifi_index;
    WalkAttributes(message + HeaderSize + sizeof(ifinfomsg), message + length,
                   [&](uint16_t type, const uint8_t* payload, size_t size) {
                       // A hardware address that does not fit the 8-byte field is left out whole,
                       // with its length still 0, not cut short.
                       if (type == IFLA_ADDRESS && size <= sizeof(record.HardwareAddress)) {
                           std::memcpy(record.HardwareAddress, payload, size);
                           record.HardwareAddressLength = uint32_t(size);
                       } else if (type == IFLA_IFNAME) {
                           // The name is taken only if its NUL lies within the payload and the
                           // text with the NUL fits the field: "eth0" copies 5 bytes. Otherwise
                           // Name stays empty.
                           const void* nul = std::memchr(payload, 0, size);
                           if (nul == nullptr)
                               return;
                           const size_t withNul =
                               size_t(static_cast<const uint8_t*>(nul) - payload) + 1;
                           if (withNul <= sizeof(record.Name))
                               std::memcpy(record.Name, payload, withNul);
                       }
                   });
    Out.push_back(std::move(record));
}

void InterfaceDumpParser::HandleAddress(const uint8_t* message, size_t length) {
    if (length < HeaderSize + sizeof(ifaddrmsg))
        return;
    ifaddrmsg info;
    std::memcpy(&info, message + HeaderSize, sizeof(info));
    InterfaceRecord* record = nullptr;
    // Indexes are unique in Out, so at most one candidate matches and the loop needs no early
    // exit.
    for (InterfaceRecord& candidate : Out)
        if (uint32_t(candidate.Index) == info.ifa_index)
            record = &candidate;
    // Addresses of links that HandleLink skipped end here.
    if (record == nullptr)
        return;
    WalkAttributes(message + HeaderSize + sizeof(ifaddrmsg), message + length,
                   [&](uint16_t type, const uint8_t* payload, size_t size) {
                       if (type != IFA_ADDRESS || (Family != 0 && Family != info.ifa_family))
                           return;
                       InterfaceAddress address;
                       // The payload size must match the family exactly, as the copy below takes a
                       // fixed 4 or 16 bytes. Port and other fields stay zero.
                       if (info.ifa_family == AF_INET && size == 4) {
                           sockaddr_in in{};
                           in.sin_family = AF_INET;
                           std::memcpy(&in.sin_addr, payload, 4);
                           std::memcpy(address.Address.Storage, &in, sizeof(in));
                           address.Address.Length = sizeof(in);
                       } else if (info.ifa_family == AF_INET6 && size == 16) {
                           sockaddr_in6 in6{};
                           in6.sin6_family = AF_INET6;
                           std::memcpy(&in6.sin6_addr, payload, 16);
                           std::memcpy(address.Address.Storage, &in6, sizeof(in6));
                           address.Address.Length = sizeof(in6);
                       } else {
                           return;
                       }
                       address.PrefixLength = info.ifa_prefixlen;
                       // A return here leaves only the visitor, so a duplicate is skipped and the
                       // walk goes on to the next attribute.
                       for (const InterfaceAddress& known : record->Addresses)
                           if (known.Address.IsEqual(address.Address))
                               return;
                       record->Addresses.push_back(address);
                   });
}

}  // namespace Detail

// The old content of out is gone even when this fails, and after a failed address dump out can
// hold links with few or no addresses, so a caller should not use it on false.
bool ListInterfaceAddresses(std::vector<InterfaceRecord>& out, int family) {
    NetlinkSocket socket;
    out.clear();
    Detail::InterfaceDumpParser parser(out, family);
    if (!socket.SendDump(RTM_GETLINK, 1) || !socket.ReadAnswers(parser))
        return false;
    return socket.SendDump(RTM_GETADDR, 2) && socket.ReadAnswers(parser);
}

}  // namespace Network

AddressListChangeSocket::~AddressListChangeSocket() { Close(); }

bool AddressListChangeSocket::Open() {
    // An open socket keeps its subscription; a second Open changes nothing and answers false.
    if (SocketHandle != INVALID_SOCKET)
        return false;
    SocketHandle = OpenRouteSocket(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    if (SocketHandle == INVALID_SOCKET)
        return false;
    // Drain relies on this mode: without it, a call with nothing pending would block the owner's
    // thread.
    if (!SetNonBlocking(true)) {
        Close();
        return false;
    }
    return true;
}

void AddressListChangeSocket::Drain() {
    if (SocketHandle == INVALID_SOCKET)
        return;
    // The content is thrown away, because the notification only says that something changed. One
    // call takes one datagram; if more are queued, the descriptor stays readable and the owner is
    // called again.
    uint8_t buffer[ChunkSize];
    (void)::recv(SocketHandle, buffer, sizeof(buffer), 0);
}

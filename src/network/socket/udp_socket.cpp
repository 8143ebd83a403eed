/*
 * Sends and receives datagrams on a non-blocking socket and carries packet information in both
 * directions. Bind creates the descriptor, so it comes before sends and option changes, which
 * answer false without one. OnReadable reads one datagram, turns its control message into a
 * LocalAddressRecord and passes both to OnDatagram; handing that record to SendFrom makes a reply
 * leave through the interface the request came in on.
 */
#include "network/socket/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// The packet-information option of RFC 2292 (level IPPROTO_IPV6), which the discovery protocol
// uses for both the request and the control message.
constexpr int IPv6PacketInfo = 2;

// Makes info the message's one control message, in control (large enough for it).
template <typename Info>
void AttachControl(msghdr& message, unsigned char* control, int level, int type,
                   const Info& info) {
    // The buffer and its length are set first because CMSG_FIRSTHDR reads them. CMSG_SPACE counts
    // the padding after the data, CMSG_LEN does not: on 64-bit Linux the 20-byte in6_pktinfo gives
    // 40 and 36, so SendFrom's 40-byte buffer is just large enough.
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(Info));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = level;
    header->cmsg_type = type;
    header->cmsg_len = CMSG_LEN(sizeof(Info));
    std::memcpy(CMSG_DATA(header), &info, sizeof(info));
}

// The local address (port 0) and interface of one packet-information message.
template <typename Record, auto FamilyField, auto AddressField, typename Address>
void SetDestination(LocalAddressRecord& destination, int family, const Address& address,
                    uint32_t index) {
    Record local{};
    local.*FamilyField = sa_family_t(family);
    local.*AddressField = address;
    std::memcpy(destination.Address.Storage, &local, sizeof(local));
    destination.Address.Length = sizeof(local);
    destination.InterfaceIndex = index;
}

}  // namespace

UDPSocketBase::~UDPSocketBase() { Close(); }

bool UDPSocketBase::Bind(const SocketAddress& local, bool reuseAddress) {
    // A second Bind would overwrite the descriptor and leak the first one; an empty address has no
    // family to create a socket for.
    if (SocketHandle != INVALID_SOCKET || local.Length == 0)
        return false;
    SocketHandle = Network::CreateSocketHandle(local.Family(), SOCK_DGRAM, 0);
    if (SocketHandle == INVALID_SOCKET)
        return false;
    // Stops at the first step that fails. SO_REUSEADDR has to be set before bind to affect it, and
    // non-blocking mode keeps OnReadable from stalling the multiplexer's thread when no datagram
    // is there.
    const bool bound = (!reuseAddress || SetOption(SOL_SOCKET, SO_REUSEADDR, 1)) &&
                       SetNonBlocking(true) &&
                       ::bind(SocketHandle, reinterpret_cast<const sockaddr*>(local.Storage),
                              local.Length) == 0;
    if (!bound)
        Close();
    return bound;
}

bool UDPSocketBase::SendTo(const void* data, size_t size, const SocketAddress& to) {
    if (SocketHandle == INVALID_SOCKET)
        return false;
    const ssize_t sent = ::sendto(SocketHandle, data, size, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(to.Storage), to.Length);
    return sent >= 0 && size_t(sent) == size;
}

bool UDPSocketBase::SendFrom(const void* data, size_t size, const SocketAddress& to,
                             const LocalAddressRecord& from) {
    if (SocketHandle == INVALID_SOCKET)
        return false;
    iovec piece{const_cast<void*>(data), size};
    msghdr message{};
    message.msg_name = const_cast<unsigned char*>(to.Storage);
    message.msg_namelen = to.Length;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[40] = {};
    // An empty address has no family to read; AF_UNSPEC then takes neither branch, and the kernel
    // picks the source address and interface itself.
    const int family = from.Address.Length ? from.Address.Family() : AF_UNSPEC;
    if (family == AF_INET) {
        in_pktinfo info{};
        info.ipi_ifindex = int(from.InterfaceIndex);
        // On sending, Linux takes the source address from ipi_spec_dst, the same field OnReadable
        // saves it from.
        std::memcpy(&info.ipi_spec_dst, from.Address.Storage + offsetof(sockaddr_in, sin_addr), 4);
        info.ipi_addr = info.ipi_spec_dst;
        AttachControl(message, control, IPPROTO_IP, IP_PKTINFO, info);
    } else if (family == AF_INET6) {
        // ipi6_addr stays zero, the unspecified address, so only the interface is fixed and the
        // kernel chooses the source address. The address in from may be a multicast group, which
        // cannot be a source.
        in6_pktinfo info{};
        info.ipi6_ifindex = from.InterfaceIndex;
        AttachControl(message, control, IPPROTO_IPV6, IPv6PacketInfo, info);
    }
    const ssize_t sent = ::sendmsg(SocketHandle, &message, MSG_NOSIGNAL);
    return sent >= 0 && size_t(sent) == size;
}

bool UDPSocketBase::SetMembershipV4(const SocketAddress& group,
                                    const SocketAddress& interfaceAddress, bool join) {
    if (SocketHandle == INVALID_SOCKET)
        return false;
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group.GetIPv4Address();
    request.imr_interface.s_addr = interfaceAddress.GetIPv4Address();
    return ::setsockopt(SocketHandle, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                        &request, sizeof(request)) == 0;
}

bool UDPSocketBase::SetMulticastInterfaceV4(const SocketAddress& interfaceAddress) {
    if (SocketHandle == INVALID_SOCKET)
        return false;
    const uint32_t address = interfaceAddress.GetIPv4Address();
    return ::setsockopt(SocketHandle, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address)) ==
           0;
}

bool UDPSocketBase::SetMulticastTtlV4(int ttl) {
    return SetOption(IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

bool UDPSocketBase::SetMembershipV6(const SocketAddress& group, const InterfaceRecord* record,
                                    bool join) {
    // The family matters because the copy below takes 16 bytes at the offset of the IPv6 address,
    // where an IPv4 address holds other data.
    if (SocketHandle == INVALID_SOCKET || group.Length == 0 || group.Family() != AF_INET6)
        return false;
    ipv6_mreq request{};
    std::memcpy(&request.ipv6mr_multiaddr, group.Storage + offsetof(sockaddr_in6, sin6_addr), 16);
    request.ipv6mr_interface = record ? unsigned(record->Index) : 0;
    return ::setsockopt(SocketHandle, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP,
                        &request, sizeof(request)) == 0;
}

bool UDPSocketBase::SetMulticastInterfaceV6(const InterfaceRecord* record) {
    return SetOption(IPPROTO_IPV6, IPV6_MULTICAST_IF, record ? record->Index : 0);
}

bool UDPSocketBase::SetMulticastHopsV6(int hops) {
    return SetOption(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
}

bool UDPInterfaceSocket::BindWithPacketInfo(const SocketAddress& local, bool reuseAddress) {
    if (!Bind(local, reuseAddress))
        return false;
    // Datagrams that arrive before the option is set, or after setting it failed, carry no packet
    // information and reach OnDatagram with an empty destination address.
    if (local.Family() == AF_INET)
        SetOption(IPPROTO_IP, IP_PKTINFO, 1);
    else if (local.Family() == AF_INET6)
        SetOption(IPPROTO_IPV6, IPv6PacketInfo, 1);
    return true;
}

void UDPInterfaceSocket::OnReadable() {
    unsigned char buffer[DatagramCapacity];
    SocketAddress source;
    alignas(cmsghdr) unsigned char control[1024];
    iovec piece{buffer, sizeof(buffer)};
    msghdr message{};
    message.msg_name = source.Storage;
    message.msg_namelen = SocketAddress::MaxLength;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t received = ::recvmsg(SocketHandle, &message, 0);
    if (received < 1)
        return;
    // The kernel reports the full length even when it cut the address to fit, so an oversized one
    // is marked empty instead of being passed on incomplete.
    source.Length = message.msg_namelen <= SocketAddress::MaxLength ? message.msg_namelen : 0;

    LocalAddressRecord destination;
    if (message.msg_controllen >= sizeof(cmsghdr)) {
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
                header->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(header), sizeof(info));
                // ipi_spec_dst is the local address, while ipi_addr is the destination in the
                // packet's header; for a multicast datagram that is the group, which a reply
                // cannot use as its source.
                SetDestination<sockaddr_in, &sockaddr_in::sin_family, &sockaddr_in::sin_addr>(
                    destination, AF_INET, info.ipi_spec_dst, uint32_t(info.ipi_ifindex));
                break;
            }
            if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPv6PacketInfo &&
                header->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(header), sizeof(info));
                SetDestination<sockaddr_in6, &sockaddr_in6::sin6_family, &sockaddr_in6::sin6_addr>(
                    destination, AF_INET6, info.ipi6_addr, info.ipi6_ifindex);
                break;
            }
        }
    }
    // The buffer lives in this stack frame, so the data is valid only during the call; an
    // OnDatagram that needs it later has to copy it.
    OnDatagram(buffer, size_t(received), source, destination);
}

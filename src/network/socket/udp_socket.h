#pragma once
// Datagram sockets of the computer browser's discovery: UDPSocketBase binds, sends and sets
// multicast options; UDPInterfaceSocket also receives each datagram with the local address and
// interface it arrived on (packet information), so a reply can leave through the same interface.
// The multiplexer calls OnReadable on its thread; sends and option changes may come from any
// thread and are single system calls. Nothing here throws: failures are false answers.
#include "network/socket/interface_addresses.h"
#include "network/socket/stream_socket.h"

#include <cstddef>
#include <cstdint>

// Where a datagram arrived: the local address (port 0) and the interface's index. Length 0 means
// unknown; InterfaceIndex is then 0xFFFFFFFF.
struct LocalAddressRecord {
    SocketAddress Address;
    uint32_t InterfaceIndex = 0xFFFFFFFF;
};

class UDPSocketBase : public Socket {
public:
    ~UDPSocketBase() override;

    // False when the socket already has a descriptor or the address is empty; otherwise a
    // non-blocking, close-on-exec datagram socket bound to local (closed again on failure).
    bool Bind(const SocketAddress& local, bool reuseAddress);
    // One send; true when every byte left.
    bool SendTo(const void* data, size_t size, const SocketAddress& to);
    // One send leaving from the local address and interface of from (packet information);
    // without a known from, no control message is attached.
    bool SendFrom(const void* data, size_t size, const SocketAddress& to,
                  const LocalAddressRecord& from);
    bool SetMembershipV4(const SocketAddress& group, const SocketAddress& interfaceAddress,
                         bool join);
    bool SetMulticastInterfaceV4(const SocketAddress& interfaceAddress);
    bool SetMulticastTtlV4(int ttl);
    // A null record means interface index 0 (the system's choice).
    bool SetMembershipV6(const SocketAddress& group, const InterfaceRecord* record, bool join);
    bool SetMulticastInterfaceV6(const InterfaceRecord* record);
    bool SetMulticastHopsV6(int hops);
};

class UDPInterfaceSocket : public UDPSocketBase {
public:
    static constexpr size_t DatagramCapacity = 2048;  // longer datagrams are cut to this

    // Bind, then ask for packet information (a failure of that last step is ignored).
    bool BindWithPacketInfo(const SocketAddress& local, bool reuseAddress);
    // Receives one datagram and hands it to OnDatagram; an empty one or an error is dropped.
    void OnReadable() override;
    virtual void OnDatagram(const void* data, size_t size, const SocketAddress& source,
                            const LocalAddressRecord& destination) = 0;
};

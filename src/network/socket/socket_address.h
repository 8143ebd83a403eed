#pragma once
// SocketAddress: a plain value holding one operating-system socket address (sockaddr_in,
// sockaddr_in6 or sockaddr_un, family first, ports and addresses in network byte order) and the
// number of meaningful bytes; Length 0 is the empty address. Its operations and the host-name
// resolution below keep no shared state and may be called from any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SocketAddress {
    static constexpr uint32_t MaxLength = 110;  // the size of sockaddr_un

    alignas(8) unsigned char Storage[112] = {};
    uint32_t Length = 0;

    bool IsIPv4() const;
    // The IPv4 address in network byte order, or 0xFFFFFFFF (INADDR_NONE) for anything else.
    uint32_t GetIPv4Address() const;
    // The port in host byte order of an IP address; 0 otherwise.
    uint16_t GetPort() const;
    // Stores the port into an IP address; other records stay unchanged.
    void SetPort(uint16_t port);
    // 127.0.0.1, ::1 and ::ffff:127.0.0.1.
    bool IsLoopback() const;
    // ::ffff:a.b.c.d becomes AF_INET a.b.c.d with the same port; true also for AF_INET.
    bool UnmapIPv4();
    // AF_INET a.b.c.d becomes ::ffff:a.b.c.d with the same port; true also for AF_INET6.
    bool MapToIPv6();
    static SocketAddress MakeAnyIPv4(uint16_t port);
    static SocketAddress MakeAnyIPv6(uint16_t port);
    // Empty equals only empty; IP addresses compare address and port (not flow or scope);
    // other families compare their bytes.
    bool IsEqual(const SocketAddress& other) const;
    int Family() const;
    // The path of an AF_UNIX address (an abstract name without its leading zero byte), or the
    // host as numeric text (names: as a name). False when it fails or does not fit capacity.
    static bool GetHostName(const SocketAddress& address, char* text, unsigned capacity,
                            bool names);
};

namespace Network {

// Fills list (cleared first) with the addresses of host in the resolver's order and answers
// whether there is one. AF_UNIX makes one record of the host text as a path cut to 107
// characters. When the resolver fails and noNetbios is false, the NetBIOS lookup is asked.
bool ResolveAddresses(std::vector<SocketAddress>& list, const char* host, int family,
                      int socketType, int protocol, unsigned port, bool noNetbios);
// The first address of host (socket type, protocol and port 0, NetBIOS allowed), or an empty
// address.
void ResolveAddress(SocketAddress& out, const char* host, int family);

namespace Detail {
// Test seam: while set, the NetBIOS lookup answers through this function instead (true and the
// dotted IPv4 text in answer); an empty function restores the lookup. Not for use while other
// threads resolve.
using NetbiosResolver = std::function<bool(const std::string& name, std::string& answer)>;
void SetNetbiosResolver(NetbiosResolver resolver);
}  // namespace Detail

}  // namespace Network

namespace LinuxEx {
// The NetBIOS name lookup. This system has no NetBIOS client, so it answers false (unless the
// test seam above answers).
bool ResolveNetbiosName(const std::string& name, std::string& answer);
}  // namespace LinuxEx

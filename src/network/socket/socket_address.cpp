/*
 * Reads, converts and compares socket addresses, and resolves host names into lists of them. The
 * family at the start of Storage selects the structure through which the bytes are read, and a
 * Length of 0 marks an address as empty. Conversions build a second address and then assign it, so
 * a refused one leaves the original unchanged. Resolution asks getaddrinfo first and turns to the
 * NetBIOS lookup only when that fails; the lookup calls a replaceable function kept behind a lock.
 */
#include "network/socket/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <mutex>

// Two bytes of family and 108 of path. ResolveAddresses uses this limit to decide which system
// records it may copy into Storage.
static_assert(sizeof(sockaddr_un) == SocketAddress::MaxLength, "sockaddr_un size");
static_assert(sizeof(sockaddr_in6) <= sizeof(SocketAddress::Storage), "sockaddr_in6 size");

namespace {

// These casts check nothing: callers test the family first or set it themselves on a fresh
// address.
sockaddr_in* AsIPv4(SocketAddress& address) {
    return reinterpret_cast<sockaddr_in*>(address.Storage);
}
const sockaddr_in* AsIPv4(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr_in*>(address.Storage);
}
sockaddr_in6* AsIPv6(SocketAddress& address) {
    return reinterpret_cast<sockaddr_in6*>(address.Storage);
}
const sockaddr_in6* AsIPv6(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr_in6*>(address.Storage);
}

bool IsIP(const SocketAddress& address) {
    const int family = address.Family();
    // 16 is the size of sockaddr_in and serves as the minimum for both families. Storage has room
    // for a whole sockaddr_in6, so reads stay inside it even when Length is shorter.
    return address.Length >= 16 && (family == AF_INET || family == AF_INET6);
}

// ::ffff:a.b.c.d: ten zero bytes, then two 0xFF.
bool IsMappedIPv4(const in6_addr& address) {
    static const unsigned char Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(address.s6_addr, Prefix, sizeof(Prefix)) == 0;
}

std::mutex g_netbiosLock;
// Used under g_netbiosLock and never destroyed, so a lookup during program exit still finds a
// valid object.
Network::Detail::NetbiosResolver& NetbiosOverride() {
    static auto* resolver = new Network::Detail::NetbiosResolver();
    return *resolver;
}

}  // namespace

int SocketAddress::Family() const {
    // Length is not considered; a default address has zeroed Storage and so reports 0, AF_UNSPEC.
    return reinterpret_cast<const sockaddr*>(Storage)->sa_family;
}

bool SocketAddress::IsIPv4() const {
    return Length >= 16 && Family() == AF_INET;
}

uint32_t SocketAddress::GetIPv4Address() const {
    return Length > 15 && Family() == AF_INET ? AsIPv4(*this)->sin_addr.s_addr : INADDR_NONE;
}

uint16_t SocketAddress::GetPort() const {
    if (!IsIP(*this))
        return 0;
    return ntohs(Family() == AF_INET ? AsIPv4(*this)->sin_port : AsIPv6(*this)->sin6_port);
}

void SocketAddress::SetPort(uint16_t port) {
    if (!IsIP(*this))
        return;
    if (Family() == AF_INET)
        AsIPv4(*this)->sin_port = htons(port);
    else
        AsIPv6(*this)->sin6_port = htons(port);
}

bool SocketAddress::IsLoopback() const {
    if (!IsIP(*this))
        return false;
    if (Family() == AF_INET)
        return AsIPv4(*this)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    const in6_addr& address = AsIPv6(*this)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&address))
        return true;
    // The four bytes after the 12-byte prefix are the IPv4 address in network order, so they
    // compare directly with 7F 00 00 01.
    return IsMappedIPv4(address) && std::memcmp(address.s6_addr + 12, "\x7f\0\0\x01", 4) == 0;
}

bool SocketAddress::UnmapIPv4() {
    if (Length < 16)
        return false;
    if (Family() == AF_INET)
        return true;
    if (Family() != AF_INET6 || !IsMappedIPv4(AsIPv6(*this)->sin6_addr))
        return false;
    const sockaddr_in6 mapped = *AsIPv6(*this);
    SocketAddress plain;
    sockaddr_in* target = AsIPv4(plain);
    target->sin_family = AF_INET;
    target->sin_port = mapped.sin6_port;
    std::memcpy(&target->sin_addr, mapped.sin6_addr.s6_addr + 12, 4);
    plain.Length = sizeof(sockaddr_in);
    *this = plain;
    return true;
}

bool SocketAddress::MapToIPv6() {
    if (Length < 16)
        return false;
    if (Family() == AF_INET6)
        return true;
    if (Family() != AF_INET)
        return false;
    const sockaddr_in plain = *AsIPv4(*this);
    SocketAddress mapped;
    sockaddr_in6* target = AsIPv6(mapped);
    target->sin6_family = AF_INET6;
    target->sin6_port = plain.sin_port;
    // A new address starts zeroed, so bytes 0 to 9 of the prefix are already in place.
    target->sin6_addr.s6_addr[10] = 0xFF;
    target->sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(target->sin6_addr.s6_addr + 12, &plain.sin_addr, 4);
    mapped.Length = sizeof(sockaddr_in6);
    *this = mapped;
    return true;
}

SocketAddress SocketAddress::MakeAnyIPv4(uint16_t port) {
    SocketAddress address;
    // The address field stays zero, which is the wildcard. SetPort would do nothing at this point
    // because Length is still 0.
    AsIPv4(address)->sin_family = AF_INET;
    AsIPv4(address)->sin_port = htons(port);
    address.Length = sizeof(sockaddr_in);
    return address;
}

SocketAddress SocketAddress::MakeAnyIPv6(uint16_t port) {
    SocketAddress address;
    AsIPv6(address)->sin6_family = AF_INET6;
    AsIPv6(address)->sin6_port = htons(port);
    address.Length = sizeof(sockaddr_in6);
    return address;
}

bool SocketAddress::IsEqual(const SocketAddress& other) const {
    if (Length == 0 || other.Length == 0)
        return Length == 0 && other.Length == 0;
    // An IPv4 address and its mapped IPv6 form are unequal; bring both to one family with
    // UnmapIPv4 or MapToIPv6 before comparing.
    if (Family() != other.Family())
        return false;
    if (Family() == AF_INET)
        return AsIPv4(*this)->sin_port == AsIPv4(other)->sin_port &&
               AsIPv4(*this)->sin_addr.s_addr == AsIPv4(other)->sin_addr.s_addr;
    if (Family() == AF_INET6)
        return AsIPv6(*this)->sin6_port == AsIPv6(other)->sin6_port &&
               std::memcmp(&AsIPv6(*this)->sin6_addr, &AsIPv6(other)->sin6_addr, 16) == 0;
    // Length takes part too: the same AF_UNIX path stored with Length 110 and with a shorter one
    // is not equal.
    return Length == other.Length && std::memcmp(Storage, other.Storage, Length) == 0;
}

bool SocketAddress::GetHostName(const SocketAddress& address, char* text, unsigned capacity,
                                bool names) {
    if (!text || capacity == 0 || address.Length == 0 || address.Length > MaxLength)
        return false;
    if (address.Family() == AF_UNIX) {
        const auto* path = reinterpret_cast<const sockaddr_un*>(address.Storage)->sun_path;
        // The path starts at byte 2, so Length 110 leaves room for 108 characters, and Length 2,
        // an unnamed socket, gives empty text.
        const size_t room = address.Length - offsetof(sockaddr_un, sun_path);
        // An abstract name begins with a zero byte, at which strnlen would stop at once. The bound
        // matters as well, since a path that fills its field has no terminating zero.
        size_t start = room > 0 && path[0] == '\0' ? 1 : 0;
        const size_t length = strnlen(path + start, room - start);
        if (length + 1 > capacity)
            return false;
        std::memcpy(text, path + start, length);
        text[length] = '\0';
        return true;
    }
    // With names the resolver may be asked, which can block; an address without a name still comes
    // back as numeric text.
    return getnameinfo(reinterpret_cast<const sockaddr*>(address.Storage), address.Length, text,
                       capacity, nullptr, 0, names ? 0 : NI_NUMERICHOST) == 0;
}

namespace Network {

namespace Detail {
void SetNetbiosResolver(NetbiosResolver resolver) {
    std::lock_guard<std::mutex> guard(g_netbiosLock);
    NetbiosOverride() = std::move(resolver);
}
}  // namespace Detail

bool ResolveAddresses(std::vector<SocketAddress>& list, const char* host, int family,
                      int socketType, int protocol, unsigned port, bool noNetbios) {
    list.clear();
    if (!host || !*host)
        return false;
    if (family == AF_UNIX) {
        SocketAddress address;
        auto* local = reinterpret_cast<sockaddr_un*>(address.Storage);
        local->sun_family = AF_UNIX;
        // Copies at most 107 characters; the last byte stays zero from the fresh Storage and ends
        // the path.
        std::strncpy(local->sun_path, host, sizeof(local->sun_path) - 1);
        address.Length = SocketAddress::MaxLength;
        list.push_back(address);
        return true;
    }
    addrinfo hints{};
    // Without hints getaddrinfo applies its own default flags, whereas a zeroed structure asks for
    // none, so the two calls differ. With socketType 0 one address can be listed several times,
    // once for each socket type.
    const bool withHints = family != 0 || socketType != 0 || protocol != 0;
    hints.ai_family = family;
    hints.ai_socktype = socketType;
    hints.ai_protocol = protocol;
    char service[16];
    if (port != 0)
        std::snprintf(service, sizeof(service), "%u", port);
    addrinfo* results = nullptr;
    if (getaddrinfo(host, port != 0 ? service : nullptr, withHints ? &hints : nullptr,
                    &results) == 0) {
        for (const addrinfo* entry = results; entry; entry = entry->ai_next) {
            // Tested before the copy, which could otherwise run past Storage.
            if (!entry->ai_addr || entry->ai_addrlen > SocketAddress::MaxLength)
                continue;
            SocketAddress address;
            std::memcpy(address.Storage, entry->ai_addr, entry->ai_addrlen);
            address.Length = entry->ai_addrlen;
            list.push_back(address);
        }
        freeaddrinfo(results);
        // A successful lookup is final: NetBIOS is not tried even if the records were all skipped.
        return !list.empty();
    }
    if (noNetbios)
        return false;
    std::string answer;
    if (!LinuxEx::ResolveNetbiosName(host, answer))
        return false;
    // The result is already in network order and is stored as it is, unlike the port, which needs
    // htons.
    const in_addr_t ip = inet_addr(answer.c_str());
    if (ip == INADDR_NONE)
        return false;
    SocketAddress address;
    sockaddr_in* target = AsIPv4(address);
    target->sin_family = AF_INET;
    target->sin_addr.s_addr = ip;
    target->sin_port = htons(static_cast<uint16_t>(port));
    address.Length = sizeof(sockaddr_in);
    list.push_back(address);
    return true;
}

void ResolveAddress(SocketAddress& out, const char* host, int family) {
    out.Length = 0;
    std::vector<SocketAddress> list;
    // A true answer means at least one entry, so front is valid; on failure out keeps the Length 0
    // set above.
    if (ResolveAddresses(list, host, family, 0, 0, 0, false))
        out = list.front();
}

}  // namespace Network

namespace LinuxEx {

bool ResolveNetbiosName(const std::string& name, std::string& answer) {
    Network::Detail::NetbiosResolver resolver;
    {
        // The function is copied under the lock and called outside it, so a slow resolver holds up
        // no other thread and may itself call SetNetbiosResolver without a deadlock.
        std::lock_guard<std::mutex> guard(g_netbiosLock);
        resolver = NetbiosOverride();
    }
    return resolver ? resolver(name, answer) : false;
}

}  // namespace LinuxEx

/*
 * Follows the awaited replies on one connection and can end that connection from another thread.
 * BeginPacket and EndPacket bracket each packet, and between them CountReceived credits arriving
 * bytes to an awaited reply. The mutex guards the bookkeeping, while the byte counters are atomics
 * so that counting needs no lock. The first abandonment shuts the socket down and records its
 * reason; later ones change nothing.
 */
#include "connectivity/peer_activity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Connectivity {

namespace {

std::string PeerText(int descriptor) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (!::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text))
            return {};
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        const std::string port = std::to_string(ntohs(v6.sin6_port));
        // A dual-stack socket reaches an IPv4 peer through a mapped address: named as IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            // The IPv4 address is the last four of the sixteen bytes of a mapped address.
            if (!::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text))
                return {};
            return std::string(text) + ":" + port;
        }
        if (!::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text))
            return {};
        // The brackets keep the colons of the address apart from the one before the port.
        return "[" + std::string(text) + "]:" + port;
    }
    // A local stream has no port to name.
    return "localhost";
}

}  // namespace

// Closes only the duplicate, so the transport's own descriptor is unaffected. No lock is taken: no
// other thread may still be using the object.
PeerActivity::~PeerActivity() {
    if (Descriptor >= 0)
        ::close(Descriptor);
}

bool PeerActivity::SetTransport(int descriptor) {
    std::lock_guard<std::mutex> held(Lock);
    // The first descriptor stays; a later call answers true whatever it passes.
    if (Descriptor >= 0)
        return true;
    if (descriptor < 0)
        return false;
    // The duplicate refers to the same socket, so a shutdown through it reaches the transport, yet
    // its number stays valid after the transport closes its own. The flag keeps it from being
    // inherited across exec.
    Descriptor = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (Descriptor < 0)
        return false;
    Peer = PeerText(Descriptor);
    // An abandonment that came before the transport could only set the flag, so the shutdown is
    // made up for here.
    if (Abandoned)
        ::shutdown(Descriptor, SHUT_RDWR);
    return true;
}

bool PeerActivity::HasTransport() const {
    std::lock_guard<std::mutex> held(Lock);
    return Descriptor >= 0;
}

std::string PeerActivity::GetPeer() const {
    std::lock_guard<std::mutex> held(Lock);
    return Peer;
}

void PeerActivity::AwaitReply(uint64_t id) {
    std::lock_guard<std::mutex> held(Lock);
    Awaited.insert(id);
}

void PeerActivity::ForgetReply(uint64_t id) {
    std::lock_guard<std::mutex> held(Lock);
    // Only BeginPacket consults this set, so a reply already being read is still counted until
    // EndPacket.
    Awaited.erase(id);
}

void PeerActivity::BeginPacket(bool isReply, uint64_t id, uint32_t length, size_t headerBytes,
                               size_t earlyBytes) {
    std::lock_guard<std::mutex> held(Lock);
    if (!isReply || Awaited.count(id) == 0)
        return;
    // The header counts as the reply's first bytes; its payload is counted from StartBytes,
    // the part that arrived with the header (counted before the reply was known) included.
    StartBytes = ReplyBytes.fetch_add(headerBytes + earlyBytes, std::memory_order_relaxed) +
                 headerBytes;
    Started = Clock::now();
    Announced = length;
    InReply.store(true, std::memory_order_relaxed);
}

void PeerActivity::EndPacket() {
    std::lock_guard<std::mutex> held(Lock);
    // Packets that were not awaited also end here and must not raise Finished.
    if (!InReply.load(std::memory_order_relaxed))
        return;
    InReply.store(false, std::memory_order_relaxed);
    ++Finished;
}

PeerActivity::ReplyProgress PeerActivity::GetReplyProgress() const {
    std::lock_guard<std::mutex> held(Lock);
    ReplyProgress progress;
    // CountReceived takes no lock, so this count may rise during the copy. StartBytes changes only
    // under the lock, so Bytes - StartBytes does not go below zero.
    progress.Bytes = ReplyBytes.load(std::memory_order_relaxed);
    progress.Finished = Finished;
    progress.Reading = InReply.load(std::memory_order_relaxed);
    progress.StartBytes = StartBytes;
    progress.Started = Started;
    progress.Announced = Announced;
    return progress;
}

// The caller must hold Lock, which is not recursive. True tells the caller that it came first and
// may record its reason.
bool PeerActivity::AbandonLocked() {
    if (Abandoned)
        return false;
    Abandoned = true;
    if (Descriptor >= 0)
        ::shutdown(Descriptor, SHUT_RDWR);
    return true;
}

void PeerActivity::Abandon(uint64_t silentMs) {
    std::lock_guard<std::mutex> held(Lock);
    if (AbandonLocked())
        SilentMs = silentMs;
}

void PeerActivity::AbandonSlowReply(uint64_t windowMs, uint64_t minBytes, uint64_t received,
                                    uint64_t announced) {
    std::lock_guard<std::mutex> held(Lock);
    // The 0 is WholeMs, which tells this case from a late reply.
    if (AbandonLocked())
        Slow = SlowReply{true, 0, windowMs, minBytes, received, announced};
}

void PeerActivity::AbandonLateReply(uint64_t wholeMs, uint64_t received, uint64_t announced) {
    std::lock_guard<std::mutex> held(Lock);
    if (AbandonLocked())
        Slow = SlowReply{true, wholeMs, 0, 0, received, announced};
}

PeerActivity::SlowReply PeerActivity::GetSlowReply() const {
    std::lock_guard<std::mutex> held(Lock);
    return Slow;
}

bool PeerActivity::IsAbandoned() const {
    std::lock_guard<std::mutex> held(Lock);
    return Abandoned;
}

// Stays 0 when one of the reply-related calls abandoned the transport first.
uint64_t PeerActivity::GetSilentMs() const {
    std::lock_guard<std::mutex> held(Lock);
    return SilentMs;
}

}  // namespace Connectivity

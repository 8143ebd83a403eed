#pragma once
// Connectivity::PeerActivity: what a watch over a waiting remote call sees of its connection. A
// count of the bytes the peer sent so far (it moves whenever anything arrives, so an unchanged
// count means a silent peer) and the end of the transport: Abandon shuts the transport's socket
// down both ways, so every read and write on it ends at once, also a session's other channels.
// The activity holds a duplicate of the transport's descriptor, so abandoning it is safe while
// the streams above it are being destroyed. Shared by the packet processor that counts and the
// watch that reads; any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Connectivity {

class PeerActivity {
public:
    PeerActivity() = default;
    ~PeerActivity();
    PeerActivity(const PeerActivity&) = delete;
    PeerActivity& operator=(const PeerActivity&) = delete;

    void CountReceived(size_t bytes) { Bytes.fetch_add(bytes, std::memory_order_relaxed); }
    uint64_t GetReceived() const { return Bytes.load(std::memory_order_relaxed); }

    // Keeps a duplicate of the transport's descriptor (once; later calls change nothing) and the
    // peer's address as "host:port" ("[v6]:port"); false when nothing could be kept.
    bool SetTransport(int descriptor);
    bool HasTransport() const;
    // "host:port" of the peer, empty when unknown.
    std::string GetPeer() const;

    // Shuts the transport down; silentMs is the silence the peer was allowed, kept for the
    // caller's error. Only the first call counts.
    void Abandon(uint64_t silentMs);
    bool IsAbandoned() const;
    uint64_t GetSilentMs() const;

private:
    std::atomic<uint64_t> Bytes{0};
    mutable std::mutex Lock;  // the fields below
    int Descriptor = -1;
    std::string Peer;
    bool Abandoned = false;
    uint64_t SilentMs = 0;
};

}  // namespace Connectivity

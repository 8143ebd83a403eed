#pragma once
// Connectivity::PeerActivity: what a watch over a waiting remote call sees of its connection. A
// count of the bytes the peer sent so far, and of those the bytes of awaited replies: the packet
// processor tells it where each packet begins and ends, and the connection which reply ids it
// awaits, so a watch tells the progress of the awaited reply from other traffic (replies nobody
// awaits, requests of the peer). And the end of the transport: Abandon shuts the transport's
// socket down both ways, so every read and write on it ends at once, also a session's other
// channels. The activity holds a duplicate of the transport's descriptor, so abandoning it is
// safe while the streams above it are being destroyed. Shared by the packet processor that
// counts and the watch that reads; any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace Connectivity {

class PeerActivity {
public:
    PeerActivity() = default;
    ~PeerActivity();
    PeerActivity(const PeerActivity&) = delete;
    PeerActivity& operator=(const PeerActivity&) = delete;

    // Bytes as they arrive; while an awaited reply is being read they count as its bytes too.
    void CountReceived(size_t bytes) {
        Bytes.fetch_add(bytes, std::memory_order_relaxed);
        if (InReply.load(std::memory_order_relaxed))
            ReplyBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    uint64_t GetReceived() const { return Bytes.load(std::memory_order_relaxed); }

    // The connection awaits the reply with this packet id from now on, or no longer.
    void AwaitReply(uint64_t id);
    void ForgetReply(uint64_t id);
    // The packet processor read a packet's header (headerBytes of it, and earlyBytes of its
    // payload that arrived with it in the same read): a reply with an awaited id is counted as
    // the awaited reply until EndPacket.
    void BeginPacket(bool isReply, uint64_t id, uint32_t length, size_t headerBytes,
                     size_t earlyBytes = 0);
    void EndPacket();

    using Clock = std::chrono::steady_clock;
    struct ReplyProgress {
        uint64_t Bytes = 0;        // bytes of awaited replies so far (headers included)
        uint64_t Finished = 0;     // awaited replies read whole so far
        bool Reading = false;      // an awaited reply is being read now
        uint64_t StartBytes = 0;   // Bytes when the payload of the one being read began
        Clock::time_point Started; // when it began
        uint32_t Announced = 0;    // its announced payload length
    };
    ReplyProgress GetReplyProgress() const;

    // Keeps a duplicate of the transport's descriptor (once; later calls change nothing) and the
    // peer's address as "host:port" ("[v6]:port"); false when nothing could be kept.
    bool SetTransport(int descriptor);
    bool HasTransport() const;
    // "host:port" of the peer, empty when unknown.
    std::string GetPeer() const;

    // Shuts the transport down; silentMs is the silence the peer was allowed, kept for the
    // caller's error. Only the first call (of either kind) counts.
    void Abandon(uint64_t silentMs);
    // Shuts the transport down because the awaited reply came too slowly: fewer than minBytes
    // in windowMs; received of announced bytes had come.
    void AbandonSlowReply(uint64_t windowMs, uint64_t minBytes, uint64_t received,
                          uint64_t announced);
    // Shuts the transport down because the awaited reply was not whole within wholeMs of the
    // request; received of announced bytes had come.
    void AbandonLateReply(uint64_t wholeMs, uint64_t received, uint64_t announced);
    bool IsAbandoned() const;
    uint64_t GetSilentMs() const;
    struct SlowReply {
        bool Slow = false;  // abandoned by AbandonSlowReply or AbandonLateReply
        uint64_t WholeMs = 0;  // not 0: by AbandonLateReply, the time the reply was given
        uint64_t WindowMs = 0;
        uint64_t MinBytes = 0;
        uint64_t Received = 0;
        uint64_t Announced = 0;
    };
    SlowReply GetSlowReply() const;

private:
    // Under Lock; false when it is abandoned already.
    bool AbandonLocked();

    std::atomic<uint64_t> Bytes{0};
    std::atomic<bool> InReply{false};
    std::atomic<uint64_t> ReplyBytes{0};
    mutable std::mutex Lock;  // the fields below
    std::set<uint64_t> Awaited;
    uint64_t Finished = 0;
    uint64_t StartBytes = 0;
    Clock::time_point Started;
    uint32_t Announced = 0;
    int Descriptor = -1;
    std::string Peer;
    bool Abandoned = false;
    uint64_t SilentMs = 0;
    SlowReply Slow;
};

}  // namespace Connectivity

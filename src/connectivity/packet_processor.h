#pragma once
// Connectivity packets over one byte stream and the processor that owns the stream.
//
// A packet on the wire (little-endian, packed):
//    offset  0  4 bytes  Version    always 2 when sent; only 2 is accepted
//    offset  4  2 bytes  Signature  0x5F3B (bytes 3B 5F)
//    offset  6  1 byte   Type       1 request, 2 request of the second kind, 3 reply,
//                                   4 cancellation, 5 client information
//    offset  7  8 bytes  ID         request identifier or sequence number of the sender
//    offset 15  4 bytes  payload length
//    offset 19           payload
//
// Connectivity::PacketProcessor is held by shared pointers. It writes packets from any thread
// (one gathered send per packet, packets never interleave) and reads them on a receive thread of
// its own, handing each to its Connectivity::PacketHandler without holding any processor lock.
// A caller that waits for a reply may read in the receive thread's place (DeferReceiving): it
// wakes on the reply itself, without a hand-over between threads.
// Whatever closes it first (Stop, a failed send, a failed or invalid read, an error in the loop)
// delivers OnDisconnected, exactly once per processor.
#include "common/error.h"
#include "common/mutex.h"
#include "common/non_copyable.h"
#include "common/thread.h"
#include "connectivity/packet.h"
#include "connectivity/peer_activity.h"
#include "network/socket/stream_socket.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Event;

namespace Connectivity {

class CallerReading;

#pragma pack(push, 1)
struct PacketHeader {
    uint32_t Version;
    uint16_t Signature;
    uint8_t Type;
    uint64_t ID;
};
#pragma pack(pop)
static_assert(sizeof(PacketHeader) == 15, "the packet header is 15 bytes on the wire");

inline constexpr uint32_t PacketVersion = 2;
inline constexpr uint16_t PacketSignature = 0x5F3B;

enum PacketType : uint8_t {
    PacketRequest = 1,
    PacketNotification = 2,
    PacketReply = 3,
    PacketCancel = 4,
    PacketClientInfo = 5,
};

// Error code of every packet-header and handshake failure.
inline constexpr uint32_t ErrorConnectivity = 0xAF0002;
// The largest payload a packet sent may have (the peer's limit).
inline constexpr uint32_t MaxPayloadSize = 1u << 30;
// The largest payload a packet received may announce; a larger announcement ends the
// connection with ErrorConnectivity before anything of it is allocated or read. What this side
// receives are replies, and the largest of them is a batch of objects read for a copy or an
// export: at most 1000 objects, each a unit blob carried as base64 (4 bytes of text per 3).
// 256 MiB admits a full batch of objects of up to about 190 KiB each, and one object of up to
// about 190 MiB read alone (the copy reads a batch that fails one object at a time); a reply
// costs about three times its size while it is decoded, so the bound also bounds that.
inline constexpr uint32_t MaxReceivedPayloadSize = 256u << 20;
// A receive buffer grown beyond this is given back before the next packet is read.
inline constexpr size_t ReceiveBufferKeepLimit = 0x1000000;

// The receiver of a processor's events. OnDataReceived comes from the receive thread and its
// data is valid only during the call; OnDisconnected comes from whichever thread closes the
// processor first.
class PacketHandler : public Common::NonCopyable {
public:
    virtual ~PacketHandler() = default;
    virtual void OnDataReceived(uint8_t type, const uint64_t& id, const void* data,
                                size_t size) = 0;
    virtual void OnDisconnected() = 0;
    virtual void OnError(const Common::Error& error) = 0;
};

class PacketProcessor : public Common::NonCopyable,
                        public std::enable_shared_from_this<PacketProcessor> {
public:
    // Takes sole ownership of the stream; no thread runs yet.
    explicit PacketProcessor(std::unique_ptr<Network::StreamSocket> stream);
    // Stops the processor when it is still open, waits until the receive thread has let go of
    // it and shuts the stream's sending direction down.
    ~PacketProcessor();

    // 1 for the first call; never the same value twice.
    uint64_t NextID();
    void SetHandler(std::weak_ptr<PacketHandler> handler);
    // True only when every byte of the packet was accepted by the stream. A failure closes the
    // processor.
    bool SendPacket(uint8_t type, const uint64_t& id, const void* payload, uint32_t size);
    // Starts the receive thread once. It returns without waiting for the thread to run: the
    // thread holds its own reference and reads whatever arrived meanwhile, so the caller goes on
    // (to its first send, say) without a round trip to the new thread. Throws std::bad_weak_ptr
    // when no shared pointer owns the processor, and the thread's creation error.
    void BeginReceive();
    // Marks the processor closed and interrupts its stream (a blocked read returns), and wakes
    // a caller reading in ReceiveOnCaller.
    void Stop();
    // A caller's claim to read in the receive thread's place (Connection::DeferReceiving):
    // while it lives BeginReceive starts no thread. When BeginReceive asked for one and the
    // processor is still open, the claim's end leaves the descriptor watched, and the first
    // bytes (or the stream's end) that arrive afterwards start the thread, which reads them; a
    // later claim ends the watch. Bytes the caller already read ahead start it at once. So a
    // connection whose every reply its caller read never makes a thread. Null, changing nothing, when
    // the receive thread already started, another claim lives, or the stream does not read
    // straight from its descriptor (only plain and interruptible TCP streams do). Throws
    // std::bad_weak_ptr when no shared pointer owns the processor.
    std::unique_ptr<CallerReading> DeferReceiving();
    // Called by the process's watch of idle descriptors when the watch with this key fired:
    // starts the receive thread unless the watch was ended meanwhile.
    void OnWatchFired(uint64_t key);

    // The count of bytes received and the way to abandon the transport, for a watch that bounds
    // how long a call waits for a silent peer. The transport is taken on the first call (a
    // duplicate of the descriptor the stream reads, for a session channel its session's); a
    // stream without a descriptor cannot be abandoned.
    std::shared_ptr<PeerActivity> GetPeerActivity();
    // The connection awaits the reply with this id from now on (or, false, no longer): only the
    // bytes of an awaited reply count as its progress (PeerActivity).
    void AwaitReply(uint64_t id, bool awaited);

    // Test seams: whether the processor is closed; the bytes its receive buffer holds now and
    // the most it ever held.
    bool IsClosed() const;
    size_t GetReceiveBufferSize() const { return ReceiveBufferBytes.load(); }
    size_t GetReceiveBufferPeak() const { return ReceiveBufferPeak.load(); }

    struct ThreadSafeMembers {
        Mutex Lock;
        bool Closed = false;
        std::shared_ptr<Network::StreamSocket> Stream;
        std::weak_ptr<PacketHandler> Handler;
        // While a caller reads: the descriptor that wakes its wait between packets, whether it
        // waits there, and whether a wake came (and was written to the descriptor).
        int CallerWake = -1;
        bool CallerWaiting = false;
        bool CallerWoken = false;
        bool CallerWakeWritten = false;
    };

private:
    static int ReceiveThread(void* argument);
    int ReceiveLoop();
    // Reads and dispatches one packet; false when the loop ends (the processor closed).
    // The payload space of packets read: grown as bytes arrive and never cleared, so the pages
    // of a large announcement cost nothing until bytes fill them. From 1 MiB on the space is
    // mapped pages of its own, grown by remapping, so growing copies nothing and holds no second
    // space, and what is released goes back to the system at once.
    class ReceiveBuffer {
    public:
        ReceiveBuffer() = default;
        explicit ReceiveBuffer(size_t size) { Grow(size, 0); }
        ~ReceiveBuffer() { Release(); }
        ReceiveBuffer(const ReceiveBuffer&) = delete;
        ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

        // Makes the space size bytes (more than now), keeping its first keep bytes; throws
        // std::bad_alloc.
        void Grow(size_t size, size_t keep);
        void Release();
        uint8_t* Data() const { return Bytes; }
        size_t Size() const { return Length; }

    private:
        uint8_t* Bytes = nullptr;
        size_t Length = 0;
        bool Mapped = false;
    };
    bool ReceiveOne(ReceiveBuffer& buffer);
    class Reader;
    // The claim's reading, wake and end (CallerReading).
    void ReceiveOnCaller(const std::function<bool()>& done);
    void WakeCaller();
    void EndDeferral();
    // Under StartLock: ends the watch of the descriptor, if any.
    void EndWatch();
    // Waits until the stream has bytes or the caller is woken; false when woken.
    bool WaitAsCaller(int descriptor, int wake);
    // Under StartLock: starts the receive thread; throws as BeginReceive does.
    void StartThread();
    bool ReadPacket(PacketHeader& header, ReceiveBuffer& buffer, uint32_t& length);
    // Fills size bytes at target (fewer only when the stream ends or fails), through the
    // staging buffer when readAhead.
    size_t ReceiveSome(Network::StreamSocket& stream, bool readAhead, void* target, size_t size);
    // Fills size bytes at target as they arrive, counting each piece.
    size_t ReceiveCounted(Network::StreamSocket& stream, void* target, size_t size);
    bool CheckPacketHeader(const PacketHeader& header);
    void NotifyDisconnected();
    void NotifyError(const Common::Error& error);
    void Dispatch(const PacketHeader& header, const void* data, size_t size);
    std::shared_ptr<PacketHandler> LockHandler();
    std::shared_ptr<Network::StreamSocket> LockStream();
    void SetBufferSize(const ReceiveBuffer& buffer);

    std::shared_ptr<ThreadSafeMembers> Members;
    std::atomic<uint64_t> IdCounter{0};
    Mutex StartLock;
    // Under StartLock: a caller's claim lives (DeferReceiving); BeginReceive was called; the key
    // of the watch that starts the thread when bytes arrive (0 when not watched).
    bool Deferred = false;
    bool ThreadWanted = false;
    uint64_t WatchKey = 0;
    Mutex SendLock;
    Mutex ReceiveLock;
    std::unique_ptr<Common::ThreadAccessor> Thread;
    // The receive thread sets Ended before it lets go of the processor; a signal of its own,
    // so the destructor never waits for one that cannot come.
    std::unique_ptr<::Event> Ended;
    // Bytes read ahead and not yet taken (Staged[StagedBegin, StagedEnd)); receive thread only.
    std::vector<uint8_t> Staged;
    size_t StagedBegin = 0;
    size_t StagedEnd = 0;
    const std::shared_ptr<PeerActivity> Activity = std::make_shared<PeerActivity>();
    std::atomic<size_t> ReceiveBufferBytes{0};
    std::atomic<size_t> ReceiveBufferPeak{0};
};

// The process-wide holder of weak references to every registered processor; its destruction
// (the last reference to it going) stops every processor still alive.
class PacketProcessorHolder : public Common::NonCopyable {
public:
    PacketProcessorHolder() = default;
    virtual ~PacketProcessorHolder();

    void Add(std::weak_ptr<PacketProcessor> processor);
    void Remove(const PacketProcessor* processor);

private:
    std::vector<std::weak_ptr<PacketProcessor>> Entries;
};

// IPC client start-up and shutdown install and remove the current holder.
void InstallPacketProcessorHolder();
void RemovePacketProcessorHolder();
// Adds the processor to the current holder; without one it reports an assertion and the
// processor stays registered nowhere.
void RegisterPacketProcessor(const std::shared_ptr<PacketProcessor>& processor);
void UnregisterPacketProcessor(const PacketProcessor* processor);

}  // namespace Connectivity

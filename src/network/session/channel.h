#pragma once
// One byte stream inside a session. A channel queues what its user writes before the peer has
// confirmed it, keeps the data frames the receive thread delivers until a reader takes them
// (the reader copies straight out of the frame buffers), supports a half-close in each direction
// and can be stopped while another thread is blocked in a read or a write. Two state words guard
// it, each moved only by compare-and-swap along a fixed table of allowed transitions.
// Thread contract: one reader and one writer at a time (a second one spins until the first has
// left); the session's receive thread calls SetRemoteId, CompleteOpen, OnData, OnRemoteShutdown
// and OnRemoteStop. Owned by its ChannelProxy; the session keeps weak pointers. A channel reaches
// its session only through the ChannelCarrier below, which the session implements.
#include "network/session/connection.h"
#include "network/socket/stream_socket.h"

#include "common/event.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace Network {

using ChannelID = uint32_t;
// The channel id that starts every data-frame body and every received buffer.
inline constexpr size_t ChannelPrefixSize = sizeof(ChannelID);
// A data frame is received into buffers of at most this many bytes (each starting with the
// frame's channel-id prefix), so memory follows the bytes that arrived, not the announced length.
inline constexpr size_t DataChunkSize = 1024 * 1024;

class Channel;

// What a channel needs of the session that carries it: sending its frames, leaving the session's
// tables, buffers for its queued data and the transport's socket and kind. The senders answer
// false once the session is closed. Held by the channel through a weak pointer.
class ChannelCarrier {
public:
    virtual ~ChannelCarrier() = default;
    virtual bool SendChannelData(Channel& channel, const void* data1, size_t size1,
                                 const void* data2, size_t size2, const void* data3,
                                 size_t size3) = 0;
    virtual bool SendChannelShutdown(Channel& channel) = 0;
    virtual bool SendChannelClosed(Channel& channel) = 0;
    virtual void RemoveChannel(Channel& channel) = 0;
    virtual std::shared_ptr<ChannelBuffer> AllocateBuffer(size_t size) = 0;
    virtual Socket* GetTransportSocket() = 0;
    virtual uint8_t GetTransportKind() = 0;
    // Why the session ended when the peer broke it; success otherwise.
    virtual Common::Error GetEndReason() = 0;
};

enum SystemStateValue : uint64_t {
    SYSTEM_STOPPED = 0,
    SYSTEM_STARTING = 1,
    SYSTEM_STARTING_NOT_EMPTY = 2,
    SYSTEM_STARTING_SEND_PENDING = 3,
    SYSTEM_STARTED = 4,
    SYSTEM_LOCAL_SHUTDOWN = 5,
    SYSTEM_REMOTE_SHUTDOWN = 6,
    SYSTEM_BOTH_SHUTDOWN = 7,
    SYSTEM_REMOTE_STOP = 8,
    SYSTEM_STOPPING = 9,
    SYSTEM_STOPPING_NOT_EMPTY = 10,
    SYSTEM_STOPPING_SEND_PENDING = 11,
    SYSTEM_STATE_COUNT = 12,
};

enum IoStateValue : uint64_t {
    IO_CLOSED = 0,
    IO_NOT_OPEN = 1,
    IO_IDLE = 2,
    IO_RECEIVING = 3,
    IO_SENDING = 4,
    IO_SENDING_RECEIVING = 5,
    IO_CLOSING_RECEIVING = 6,
    IO_CLOSING_SENDING = 7,
    IO_CLOSING_SENDING_RECEIVING = 8,
    IO_CLOSING_RECEIVE_DONE = 9,
    IO_CLOSING_SEND_DONE = 10,
    IO_STATE_COUNT = 11,
};

// A state word moved along one of the two process-wide transition tables (filled once).
class ChannelStateWord {
public:
    enum Kind { SystemTable, IoTable };
    ChannelStateWord(Kind kind, uint64_t initial);
    uint64_t Get() const { return Word.load(std::memory_order_acquire); }
    // True when from → to is allowed and the word held from.
    bool Move(uint64_t from, uint64_t to);

private:
    const Kind Table;
    std::atomic<uint64_t> Word;
};

class Channel {
public:
    Channel(ChannelID localId, std::weak_ptr<ChannelCarrier> session);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    ChannelID GetLocalId() const { return LocalId; }
    ChannelID GetRemoteId() const { return RemoteId.load(std::memory_order_acquire); }
    uint64_t GetSystemState() const { return SystemState.Get(); }
    uint64_t GetIoState() const { return IoState.Get(); }

    // Receive thread.
    bool SetRemoteId(ChannelID id);
    bool CompleteOpen(ChannelID id);
    void OnData(const std::shared_ptr<ChannelBuffer>& buffer, bool first, uint64_t received);
    // The next free piece of the space a waiting reader lent, when nothing is queued before it
    // and the channel takes data; the reader stays until ReturnReaderSpace, which counts the
    // bytes written there and wakes the reader when it has enough.
    bool BorrowReaderSpace(uint8_t*& target, size_t& space);
    void ReturnReaderSpace(size_t received);
    void OnRemoteShutdown();
    void OnRemoteStop();

    // The proxy's operations.
    bool Send(const void* data1, size_t size1, const void* data2, size_t size2,
              const void* data3, size_t size3);
    size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2, bool partial);
    bool Interrupt();
    void Shutdown();
    void OnProxyReleased();
    bool WaitOpen();
    bool Stop(bool notify);
    Socket* GetSocket();
    uint8_t GetKind();
    // The session's end reason (success when the session is gone or ended cleanly).
    Common::Error GetEndReason();

private:
    bool Start();
    bool FlushSendQueue();
    void FinishStop(bool notify);
    size_t TakeReceived(uint8_t*& buffer1, size_t& size1, uint8_t*& buffer2, size_t& size2);
    // Waits until the receive thread has queued or written the bytes the reader waits for (or
    // a wake-up batch of them), or a stop, half-close or interrupt sets DataEvent; returns at
    // once when bytes are queued. Meanwhile the reader's free space is lent to the receive
    // thread; the bytes written into it are counted, and the buffers advanced past them.
    size_t WaitForData(uint8_t*& buffer1, size_t& size1, uint8_t*& buffer2, size_t& size2,
                       bool partial);
    void LeaveIo(bool sending);
    std::shared_ptr<ChannelCarrier> LockSession();

    std::mutex SessionGuard;  // the session pointer, cleared by OnProxyReleased
    std::weak_ptr<ChannelCarrier> SessionRef;
    const ChannelID LocalId;
    std::atomic<ChannelID> RemoteId{0};
    std::atomic<bool> PreparedForDestroy{false};
    std::deque<std::shared_ptr<ChannelBuffer>> SendQueue;
    std::deque<std::shared_ptr<ChannelBuffer>> ReceiveQueue;
    // Under ReceiveLock: the queued bytes no reader has taken yet, and while the reader waits
    // for data, how many bytes it waits for (0 otherwise). The receive thread wakes it only
    // when enough have come (see OnData), not for every piece that arrives.
    uint64_t Unread = 0;
    uint64_t ReaderNeed = 0;
    // Under ReceiveLock: the free space of a reader that waits with an empty queue (Lending),
    // which the receive thread may fill with the body of a large frame; InUse while it does.
    struct LentSpace {
        uint8_t* Buffer1 = nullptr;
        size_t Size1 = 0;
        uint8_t* Buffer2 = nullptr;
        size_t Size2 = 0;
        bool Partial = false;
        size_t Filled = 0;
        bool InUse = false;
    };
    LentSpace Lent;
    bool Lending = false;
    std::condition_variable_any LentReturned;
    ChannelStateWord SystemState;
    ChannelStateWord IoState;
    std::atomic<bool> InterruptRequested{false};
    // A remote stop that arrived while the opening's thread sent the data queued before the
    // confirmation; whichever of the two claims it first applies it.
    std::atomic<bool> RemoteStopPending{false};
    std::recursive_mutex ReceiveLock;
    std::recursive_mutex SendLock;
    Event DataEvent{false, false};
    Event OpenEvent{true, false};
    Event IoDoneEvent{true, false};
    Event StoppedEvent{true, false};
};

}  // namespace Network

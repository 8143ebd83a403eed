#pragma once
// Sessions: many independent byte-stream channels over one transport stream. Each side of a
// connection owns one Network::SessionImpl (always held by a shared pointer); either side opens
// channels, and each channel reaches its user as a Network::ChannelProxy, itself a
// Network::StreamSocket. The session's receive thread reads frames and dispatches them; senders
// on any thread write whole frames under one send lock.
//
// Session frame, both directions (host byte order, little-endian here; no padding):
//    0  u16  Type    1 end of session (empty), 2 open request {opener id, opening data},
//                    3 open reply {acceptor id, opener id}, 4 channel shutdown {sender id},
//                    5 channel closed {sender id}, 6 channel data {sender id, bytes},
//                    7 keep-alive {0}
//    2  u32  Length  body bytes that follow; at most 256 for every type but 6, at least 4 for 6
//    6       body
// A frame about a channel carries the sender's own id for it; the receiver looks it up among
// the ids the peer gave (its remote ids).
//
// What a peer sends is input, not program logic: a malformed frame (an unknown type, a control
// body that is empty or over 256 bytes, a data body under 4 bytes, a body of the wrong size for
// its type, an id already in use) ends the session with a SessionProtocolError naming it, which
// is traced and kept as the session's end reason. An open reply for a channel that does not wait
// for one (an id never opened, a second reply, a channel closed meanwhile) is traced and dropped,
// and nothing of it is kept; past MaxStrayOpenReplies of them (beyond one per channel closed
// before its reply) the session ends.
#include "network/session/channel.h"
#include "network/session/connection.h"
#include "network/socket/stream_socket.h"

#include "common/error.h"
#include "common/thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace Network {

inline constexpr ChannelID MaxChannelID = 0xFFFFFFFFu;

class SessionImpl;
class ReceiveChunkPool;

enum SessionFrameType : uint16_t {
    FrameEndOfSession = 1,
    FrameOpenRequest = 2,
    FrameOpenReply = 3,
    FrameChannelShutdown = 4,
    FrameChannelClosed = 5,
    FrameChannelData = 6,
    FrameKeepAlive = 7,
};
inline constexpr size_t SessionHeaderSize = 6;
inline constexpr uint32_t MaxControlBody = 256;
// The code of the error that ends a session on a malformed frame from the peer.
inline constexpr uint32_t SessionProtocolError = 0x30002;
// Open replies that no channel waits for which a session drops before it ends.
inline constexpr uint32_t MaxStrayOpenReplies = 16;
// The body of a data frame at least this long goes straight into the space of a reader that
// waits with nothing queued, when there is one.
inline constexpr size_t DirectFrameSize = 64 * 1024;

class Session {
public:
    // Told when the session has no local channels left; the session does not own it.
    class OnEmptyCallback {
    public:
        virtual ~OnEmptyCallback() = default;
        virtual void OnEmpty() = 0;
    };

    virtual ~Session() = default;
    // Opens a channel, sending data (at most 252 bytes) with the request. With wait, blocks until
    // the peer accepted or refused it, or the session ended. Null on failure.
    virtual std::unique_ptr<StreamSocket> OpenChannel(const void* data, size_t size,
                                                      bool wait) = 0;
    virtual void AddOnEmptyCallback(OnEmptyCallback* callback) = 0;
    virtual void RemoveOnEmptyCallback(OnEmptyCallback* callback) = 0;
    virtual void InterruptTransport() = 0;
    // Sends the end-of-session frame, stops every channel and ends the receive thread.
    virtual void Close() = 0;
    // Sends a keep-alive frame; true without sending while another thread writes a frame.
    virtual bool KeepAlive() = 0;
    virtual SessionImpl* GetImpl() = 0;
};

// Receives the channels that the peer opens, with their opening data, on the receive thread;
// it takes a channel by moving it out of the pointer. The session does not own it.
class ChannelAcceptor {
public:
    virtual ~ChannelAcceptor() = default;
    virtual void OnChannel(Session& session, std::unique_ptr<StreamSocket>& channel,
                           const void* data, size_t size) = 0;
};

// Checks registered sessions (the dead-session aborter). The key is the SessionImpl's address.
class SessionChecker {
public:
    virtual void Register(const void* key, std::weak_ptr<Session> session, uint32_t interval) = 0;
    virtual void Unregister(const void* key) = 0;
    virtual ~SessionChecker() = default;
};

struct SessionCheckerSettings {
    std::shared_ptr<SessionChecker> Checker;
    uint32_t Interval = 0;  // milliseconds
};

// How sessions start their receive threads. A thread object whose GetHandle is 0 means that no
// thread runs. With DetachOnExit the receive thread deletes its own thread object when it ends.
struct SessionThreadFactory {
    std::function<std::unique_ptr<Common::ThreadAccessor>(Common::ThreadRoutine, void*)> Creator;
    bool DetachOnExit = false;
};
void SetSessionThreadFactory(SessionThreadFactory factory);
SessionThreadFactory GetSessionThreadFactory();

// Takes the transport and the allocator and starts the session's receive thread. Throws
// Common::Error code 2 "Not enough memory." when the thread object reports no thread, and
// passes on what the thread creator throws.
std::shared_ptr<Session> CreateSession(std::unique_ptr<StreamSocket> transport,
                                       ChannelAcceptor* acceptor,
                                       const SessionCheckerSettings* settings,
                                       std::unique_ptr<ChannelBufferAllocator> allocator);

// The session object behind every Network::Session; its channel operations are for
// Network::Channel. Thread contract: any thread; the receive thread is the session's own.
class SessionImpl : public Session,
                    public ChannelCarrier,
                    public std::enable_shared_from_this<SessionImpl> {
public:
    SessionImpl(std::unique_ptr<StreamSocket> transport, ChannelAcceptor* acceptor,
                const SessionCheckerSettings* settings,
                std::unique_ptr<ChannelBufferAllocator> allocator);
    ~SessionImpl() override;
    SessionImpl(const SessionImpl&) = delete;
    SessionImpl& operator=(const SessionImpl&) = delete;

    void Start();

    std::unique_ptr<StreamSocket> OpenChannel(const void* data, size_t size, bool wait) override;
    void AddOnEmptyCallback(OnEmptyCallback* callback) override;
    void RemoveOnEmptyCallback(OnEmptyCallback* callback) override;
    void InterruptTransport() override;
    void Close() override;
    bool KeepAlive() override;
    SessionImpl* GetImpl() override { return this; }

    // ChannelCarrier, for the channels.
    bool SendChannelData(Channel& channel, const void* data1, size_t size1, const void* data2,
                         size_t size2, const void* data3, size_t size3) override;
    bool SendChannelShutdown(Channel& channel) override;
    bool SendChannelClosed(Channel& channel) override;
    void RemoveChannel(Channel& channel) override;
    std::shared_ptr<ChannelBuffer> AllocateBuffer(size_t size) override;
    Socket* GetTransportSocket() override;
    uint8_t GetTransportKind() override;
    // Why the receive loop ended, when the peer broke the protocol or the loop failed, once the
    // session has ended; success while the session runs, after an end-of-session frame, the end
    // of the stream or Close.
    Common::Error GetEndReason() override;

private:
    static int ReceiveRoutine(void* argument);
    // Reads and handles frames until the stream ends or fails. Each control frame is handled
    // under hold, a reference locked from self; the loop returns at once, hold empty, when the
    // session's references are gone after a handling.
    void ReceiveLoop(const std::weak_ptr<SessionImpl>& self, std::shared_ptr<SessionImpl>& hold);
    // Traces why the loop ended and keeps the first such reason.
    void RecordEndReason(const Common::Error& error);
    bool ReceiveDataFrame(uint64_t length);
    // A buffer for size payload bytes; full-size chunks come from the chunk pool.
    std::shared_ptr<ChannelBuffer> AllocateChunk(size_t size);
    // The next frame header, part of which may have come with the previous body.
    bool ReceiveHeader(uint8_t* header);
    // Up to size bytes into buffer, at least one unless the stream failed (0). With
    // headerFollows the same system call also takes what has arrived of the next header.
    size_t ReceiveBody(void* buffer, size_t size, bool headerFollows);
    std::shared_ptr<Channel> FindRemoteChannel(ChannelID remoteId);
    // The transport, held, when it reads straight from its descriptor (plain and interruptible
    // TCP and local streams), so that bytes already arrived can be taken without waiting.
    std::shared_ptr<StreamSocket> DirectTransport();
    // The frame handlers throw a SessionProtocolError for a malformed frame, which ends the loop.
    void OnOpenRequest(const uint8_t* body, size_t size);
    void OnOpenReply(const uint8_t* body, size_t size);
    // Traces and drops an open reply no channel waits for; throws once there were too many.
    void DropStrayOpenReply(ChannelID remoteId, ChannelID id);
    void OnRemoteShutdown(const uint8_t* body, size_t size);
    void OnRemoteClose(const uint8_t* body, size_t size);
    size_t ReceiveExact(void* buffer, size_t size, bool partial);
    bool SendFrame(uint16_t type, const void* data1, size_t size1, const void* data2 = nullptr,
                   size_t size2 = 0, const void* data3 = nullptr, size_t size3 = 0,
                   const void* data4 = nullptr, size_t size4 = 0);
    // Allocates the next local id under ChannelsLock; 0 when the ids are used up.
    ChannelID NextChannelId();
    void StopAllChannels();
    void CheckEmpty();
    void Abort();
    void UnregisterFromChecker();
    void JoinReceiveThread();
    bool IsClosed();

    std::unique_ptr<ChannelBufferAllocator> Allocator;
    // Full-size receive chunks the channels have drained, kept for the next frames; shared with
    // the buffers in flight, which may outlive the session.
    std::shared_ptr<ReceiveChunkPool> ChunkPool;
    // Receive thread only: bytes of the next frame header read with the previous body.
    uint8_t NextHeader[SessionHeaderSize] = {};
    size_t NextHeaderBytes = 0;
    std::shared_ptr<StreamSocket> Transport;
    // Every transport operation locks this first, so Transport may be released while other
    // threads still use the stream.
    std::weak_ptr<StreamSocket> TransportView;
    std::map<ChannelID, std::weak_ptr<Channel>> LocalChannels;
    std::map<ChannelID, std::weak_ptr<Channel>> RemoteChannels;
    // Local ids of the channels this side opened whose open reply has not come yet.
    std::set<ChannelID> AwaitingReply;
    // Open replies dropped so far, and how many of them a well-behaved peer may send: one for
    // each channel that was closed while it waited for its reply.
    uint32_t StrayReplies = 0;
    uint32_t StrayAllowance = 0;
    Common::Error EndReason;
    int State = 0;  // 0 open, 1 closed (final)
    // LocalChannels, RemoteChannels, AwaitingReply, the stray counts, EndReason, State,
    // LastChannelID
    std::recursive_mutex ChannelsLock;
    std::recursive_mutex ThreadLock;    // ReceiveThread, Checker
    std::unique_ptr<Common::ThreadAccessor> ReceiveThread;
    std::recursive_mutex CallbacksLock;
    std::vector<OnEmptyCallback*> Callbacks;
    ChannelAcceptor* Acceptor = nullptr;
    ChannelID LastChannelID = 0;
    // Frames wait here in arrival order; one thread at a time writes (Writing), and it writes
    // frames of other threads too (SendFrame).
    struct PendingFrame;
    bool WriteFrame(const PendingFrame& frame);
    std::mutex SendQueueLock;
    std::deque<PendingFrame*> SendQueue;
    bool Writing = false;
    std::atomic<uint64_t> ReceiveThreadId{0};
    std::shared_ptr<SessionChecker> Checker;
    uint32_t CheckInterval = 0;
    bool DetachOnExit = false;
};

// The stream-socket face of one channel and its only lasting owner: destroying it stops the
// channel (telling the peer unless the peer closed it first).
class ChannelProxy : public StreamSocket {
public:
    explicit ChannelProxy(std::shared_ptr<Channel> channel);
    ~ChannelProxy() override;

    bool SetNoDelay(bool) override { return true; }
    bool SetKeepAlive() override { return true; }
    bool Send(const void* data1, size_t size1, const void* data2, size_t size2,
              const void* data3, size_t size3) override;
    size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2,
                   bool partial) override;
    bool Interrupt() override;
    void Shutdown() override;
    void Detach(std::vector<uint8_t>&, std::unique_ptr<SocketDescriptor>&) override {}
    Socket* GetSocket() override;
    uint8_t GetKind() override;
    Common::Error GetEndReason() override { return ChannelObject->GetEndReason(); }

    Channel* GetChannel() const { return ChannelObject; }

private:
    Channel* ChannelObject;
    std::shared_ptr<Channel> Owner;
};

}  // namespace Network

#include "network/session/session.h"

#include "network/session/channel.h"
#include "network/tls/ssl_socket.h"

#include "common/assertion.h"
#include "common/error.h"
#include "common/thread_id.h"
#include "common/trace.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace Network {

namespace {

// The receive threads run on workers of the default pool; each delete its own thread object
// when its loop ends, so a session that ended by itself holds no worker.
SessionThreadFactory PoolThreadFactory() {
    SessionThreadFactory factory;
    factory.Creator = [](Common::ThreadRoutine routine, void* argument) {
        return Common::CreateThread(routine, argument, 2);
    };
    factory.DetachOnExit = true;
    return factory;
}

std::mutex g_factoryLock;

SessionThreadFactory& FactoryRecord() {
    static SessionThreadFactory record = PoolThreadFactory();
    return record;
}

uint32_t ReadId(const uint8_t* bytes) {
    uint32_t id = 0;
    std::memcpy(&id, bytes, sizeof(id));
    return id;
}

// A local (AF_UNIX) stream has no automatic buffer sizing, and its default send buffer of a
// few hundred KiB makes a writer of large frames and the peer's receive thread take turns many
// times per megabyte. The buffer only bounds the bytes in flight; the kernel caps the request at
// its configured maximum. TCP streams keep their automatic sizing.
void EnlargeLocalSendBuffer(Socket& socket) {
    constexpr int LocalSendBuffer = 2 * 1024 * 1024;
    int domain = 0;
    socklen_t size = sizeof(domain);
    if (socket.SocketHandle != INVALID_SOCKET &&
        getsockopt(socket.SocketHandle, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
        domain == AF_UNIX)
        socket.SetOption(SOL_SOCKET, SO_SNDBUF, LocalSendBuffer);
}

Common::Error OutOfMemoryError() {
    return Common::Error(2, "Not enough memory.", COMMON_LINE_TAG);
}

// The error that ends a session on what the peer sent; the text says what was wrong.
Common::Error ProtocolError(Common::LineTag tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
Common::Error ProtocolError(Common::LineTag tag, const char* format, ...) {
    char text[200];
    const int prefix = std::snprintf(text, sizeof(text), "The peer sent a malformed frame: ");
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text + prefix, sizeof(text) - static_cast<size_t>(prefix), format, arguments);
    va_end(arguments);
    return Common::Error(SessionProtocolError, text, tag);
}

}  // namespace

// Full-size receive chunks that channels have drained. Reusing them spares zero-filling and
// faulting in a fresh megabyte for every chunk that arrives; only blocks that real bytes filled
// come back, and at most Keep of them are kept.
class ReceiveChunkPool {
public:
    static constexpr size_t Keep = 8;

    std::shared_ptr<ChannelBuffer> Take() {
        std::lock_guard<std::mutex> held(Lock);
        if (Free.empty())
            return nullptr;
        std::shared_ptr<ChannelBuffer> block = std::move(Free.back());
        Free.pop_back();
        return block;
    }
    // A block beyond Keep goes back to its allocator, outside the lock.
    void Give(std::shared_ptr<ChannelBuffer> block) {
        std::lock_guard<std::mutex> held(Lock);
        if (Free.size() < Keep)
            Free.push_back(std::move(block));
    }

private:
    std::mutex Lock;
    std::vector<std::shared_ptr<ChannelBuffer>> Free;
};

void SetSessionThreadFactory(SessionThreadFactory factory) {
    std::lock_guard<std::mutex> held(g_factoryLock);
    FactoryRecord() = factory.Creator ? std::move(factory) : PoolThreadFactory();
}

SessionThreadFactory GetSessionThreadFactory() {
    std::lock_guard<std::mutex> held(g_factoryLock);
    return FactoryRecord();
}

std::shared_ptr<Session> CreateSession(std::unique_ptr<StreamSocket> transport,
                                       ChannelAcceptor* acceptor,
                                       const SessionCheckerSettings* settings,
                                       std::unique_ptr<ChannelBufferAllocator> allocator) {
    auto session = std::make_shared<SessionImpl>(std::move(transport), acceptor, settings,
                                                 std::move(allocator));
    session->Start();
    return session;
}

SessionImpl::SessionImpl(std::unique_ptr<StreamSocket> transport, ChannelAcceptor* acceptor,
                         const SessionCheckerSettings* settings,
                         std::unique_ptr<ChannelBufferAllocator> allocator)
    : Allocator(std::move(allocator)),
      ChunkPool(std::make_shared<ReceiveChunkPool>()),
      Transport(std::move(transport)),
      TransportView(Transport),
      Acceptor(acceptor) {
    if (settings && settings->Checker) {
        Checker = settings->Checker;
        CheckInterval = settings->Interval;
    }
}

SessionImpl::~SessionImpl() {
    Close();
    InterruptTransport();
    JoinReceiveThread();
}

void SessionImpl::Start() {
    std::shared_ptr<StreamSocket> transport = TransportView.lock();
    if (!transport)
        return;
    if (!dynamic_cast<ChannelProxy*>(transport.get())) {
        transport->SetNoDelay(true);
        if (Socket* socket = transport->GetSocket())
            EnlargeLocalSendBuffer(*socket);
    }
    transport.reset();
    std::lock_guard<std::recursive_mutex> held(ThreadLock);
    if (State != 0)
        return;
    const SessionThreadFactory factory = GetSessionThreadFactory();
    DetachOnExit = factory.DetachOnExit;
    ReceiveThread.reset();
    ReceiveThread = factory.Creator(&SessionImpl::ReceiveRoutine, this);
    if (!ReceiveThread || ReceiveThread->GetHandle() == 0) {
        {
            std::lock_guard<std::recursive_mutex> channels(ChannelsLock);
            State = 1;
        }
        ReceiveThread.reset();
        const Common::Error error = OutOfMemoryError();
        Common::TraceError(3, error);
        Common::ThrowError(error);
    }
    if (Checker)
        Checker->Register(this, weak_from_this(), CheckInterval);
}

bool SessionImpl::IsClosed() {
    std::lock_guard<std::recursive_mutex> held(ChannelsLock);
    return State != 0;
}

ChannelID SessionImpl::NextChannelId() {
    const ChannelID id = ++LastChannelID;
    if (!COMMON_ASSERT(id != Network::MaxChannelID)) {
        --LastChannelID;
        return 0;
    }
    return id;
}

std::unique_ptr<StreamSocket> SessionImpl::OpenChannel(const void* data, size_t size,
                                                       bool wait) {
    std::shared_ptr<Channel> channel;
    std::unique_ptr<ChannelProxy> proxy;
    {
        std::lock_guard<std::recursive_mutex> held(ChannelsLock);
        if (State != 0)
            return nullptr;
        const ChannelID id = NextChannelId();
        if (id == 0)
            return nullptr;
        channel = std::make_shared<Channel>(id, weak_from_this());
        proxy = std::make_unique<ChannelProxy>(channel);
        const bool inserted = LocalChannels.emplace(id, channel).second;
        const bool p = inserted;
        COMMON_ASSERT(p);
        AwaitingReply.insert(id);
    }
    if (IsClosed()) {
        RemoveChannel(*channel);
        return nullptr;
    }
    const ChannelID id = channel->GetLocalId();
    if (!SendFrame(FrameOpenRequest, &id, sizeof(id), data, size) ||
        (wait && !channel->WaitOpen())) {
        RemoveChannel(*channel);
        return nullptr;
    }
    return proxy;
}

void SessionImpl::AddOnEmptyCallback(OnEmptyCallback* callback) {
    std::lock_guard<std::recursive_mutex> held(CallbacksLock);
    Callbacks.push_back(callback);
}

void SessionImpl::RemoveOnEmptyCallback(OnEmptyCallback* callback) {
    std::lock_guard<std::recursive_mutex> held(CallbacksLock);
    for (auto it = Callbacks.begin(); it != Callbacks.end(); ++it) {
        if (*it == callback) {
            Callbacks.erase(it);
            return;
        }
    }
}

void SessionImpl::InterruptTransport() {
    if (std::shared_ptr<StreamSocket> transport = TransportView.lock())
        transport->Interrupt();
}

void SessionImpl::Close() {
    {
        std::lock_guard<std::recursive_mutex> held(ChannelsLock);
        if (State != 0)
            return;
        State = 1;
    }
    UnregisterFromChecker();
    SendFrame(FrameEndOfSession, nullptr, 0);
    StopAllChannels();
    InterruptTransport();
    JoinReceiveThread();
}

bool SessionImpl::KeepAlive() {
    {
        std::lock_guard<std::mutex> held(SendQueueLock);
        if (Writing)
            return true;  // another thread is writing: the transport is in use
    }
    if (IsClosed())
        return false;
    const uint32_t zero = 0;
    return SendFrame(FrameKeepAlive, &zero, sizeof(zero));
}

bool SessionImpl::SendChannelData(Channel& channel, const void* data1, size_t size1,
                                  const void* data2, size_t size2, const void* data3,
                                  size_t size3) {
    if (IsClosed())
        return false;
    const ChannelID id = channel.GetLocalId();
    if (!COMMON_ASSERT(id))
        return false;
    return SendFrame(FrameChannelData, &id, sizeof(id), data1, size1, data2, size2, data3,
                     size3);
}

bool SessionImpl::SendChannelShutdown(Channel& channel) {
    if (IsClosed())
        return false;
    const ChannelID id = channel.GetLocalId();
    return SendFrame(FrameChannelShutdown, &id, sizeof(id));
}

bool SessionImpl::SendChannelClosed(Channel& channel) {
    if (IsClosed())
        return false;
    const ChannelID id = channel.GetLocalId();
    return SendFrame(FrameChannelClosed, &id, sizeof(id));
}

void SessionImpl::RemoveChannel(Channel& channel) {
    {
        std::lock_guard<std::recursive_mutex> held(ChannelsLock);
        LocalChannels.erase(channel.GetLocalId());
        if (const ChannelID remote = channel.GetRemoteId())
            RemoteChannels.erase(remote);
        // The peer may still answer an open it has seen: that reply finds no channel.
        if (AwaitingReply.erase(channel.GetLocalId()) != 0)
            ++StrayAllowance;
    }
    CheckEmpty();
}

Common::Error SessionImpl::GetEndReason() {
    // The receive loop records the reason before the session is marked ended: a reason is
    // reported only once the session refuses new channels too.
    std::lock_guard<std::recursive_mutex> held(ChannelsLock);
    return State != 0 ? EndReason : Common::Error();
}

std::shared_ptr<ChannelBuffer> SessionImpl::AllocateBuffer(size_t size) {
    return Allocator->Allocate(size);
}

Socket* SessionImpl::GetTransportSocket() {
    std::shared_ptr<StreamSocket> transport = TransportView.lock();
    return transport ? transport->GetSocket() : nullptr;
}

uint8_t SessionImpl::GetTransportKind() {
    std::shared_ptr<StreamSocket> transport = TransportView.lock();
    return transport ? transport->GetKind() : static_cast<uint8_t>(LostTransportStream);
}

// A frame waiting to be written, on the stack of the thread that sends it.
struct SessionImpl::PendingFrame {
    uint8_t Header[SessionHeaderSize] = {};
    const void* Data[4] = {};
    size_t Size[4] = {};
    bool Sent = false;
    bool Done = false;  // written or failed: its thread may return
    bool Lead = false;  // its thread takes over the writing
    std::condition_variable Changed;
};

bool SessionImpl::SendFrame(uint16_t type, const void* data1, size_t size1, const void* data2,
                            size_t size2, const void* data3, size_t size3, const void* data4,
                            size_t size4) {
    // After its own frame, a writer writes at most this many frames that others queued, then
    // hands the writing on; the receive thread writes only its own, so that it never waits on
    // a full stream for other threads' data.
    constexpr size_t MaxWrittenForOthers = 8;
    const uint64_t length = uint64_t{size1} + size2 + size3 + size4;
    if (!COMMON_ASSERT(length <= 0xFFFFFFFFu))
        return false;
    PendingFrame frame;
    const uint32_t length32 = static_cast<uint32_t>(length);
    std::memcpy(frame.Header, &type, sizeof(type));
    std::memcpy(frame.Header + 2, &length32, sizeof(length32));
    const void* data[4] = {data1, data2, data3, data4};
    const size_t sizes[4] = {size1, size2, size3, size4};
    std::copy(data, data + 4, frame.Data);
    std::copy(sizes, sizes + 4, frame.Size);
    std::unique_lock<std::mutex> held(SendQueueLock);
    SendQueue.push_back(&frame);
    if (Writing) {
        frame.Changed.wait(held, [&frame] { return frame.Done || frame.Lead; });
        if (frame.Done)
            return frame.Sent;
    }
    // This thread writes now: its own frame is the first queued, and the frames that other
    // threads queue meanwhile follow in arrival order without waiting for their threads to
    // wake, which keeps the stream busy and gives every channel its turn.
    Writing = true;
    const size_t limit =
        ReceiveThreadId.load() == Common::GetCurrentThreadId() ? 0 : MaxWrittenForOthers;
    for (size_t others = 0; !SendQueue.empty();) {
        PendingFrame* next = SendQueue.front();
        if (frame.Done && others++ == limit) {
            next->Lead = true;
            next->Changed.notify_one();
            return frame.Sent;
        }
        SendQueue.pop_front();
        held.unlock();
        bool sent = false;
        try {
            sent = WriteFrame(*next);
        } catch (...) {
            // Streams report by their result; should one throw all the same, the frame counts
            // as not sent and the writing goes on, so no queued thread waits forever.
        }
        held.lock();
        next->Sent = sent;
        next->Done = true;
        // Notified under the lock: the waiting thread cannot leave (and take its frame with
        // it) before this call is done.
        if (next != &frame)
            next->Changed.notify_one();
    }
    Writing = false;
    return frame.Sent;
}

bool SessionImpl::WriteFrame(const PendingFrame& frame) {
    std::shared_ptr<StreamSocket> transport = TransportView.lock();
    if (!transport)
        return false;
    bool sent = transport->Send(frame.Header, sizeof(frame.Header), frame.Data[0], frame.Size[0],
                                frame.Data[1], frame.Size[1]);
    if (sent && (frame.Size[2] != 0 || frame.Size[3] != 0))
        sent = transport->Send(frame.Data[2], frame.Size[2], frame.Data[3], frame.Size[3],
                               nullptr, 0);
    return sent;
}

size_t SessionImpl::ReceiveExact(void* buffer, size_t size, bool partial) {
    if (!COMMON_ASSERT(buffer && size && "data && size"))
        return 0;
    if (IsClosed())
        return 0;
    std::shared_ptr<StreamSocket> transport = TransportView.lock();
    return transport ? transport->Receive(buffer, size, nullptr, 0, partial) : 0;
}

bool SessionImpl::ReceiveHeader(uint8_t* header) {
    while (NextHeaderBytes < SessionHeaderSize) {
        const size_t got = ReceiveExact(NextHeader + NextHeaderBytes,
                                        SessionHeaderSize - NextHeaderBytes, false);
        if (got == 0)
            return false;
        NextHeaderBytes += got;
    }
    std::memcpy(header, NextHeader, SessionHeaderSize);
    NextHeaderBytes = 0;
    return true;
}

size_t SessionImpl::ReceiveBody(void* buffer, size_t size, bool headerFollows) {
    if (!COMMON_ASSERT(buffer && size && "data && size") || IsClosed())
        return 0;
    std::shared_ptr<StreamSocket> transport = TransportView.lock();
    if (!transport)
        return 0;
    if (!headerFollows || NextHeaderBytes != 0)
        return transport->Receive(buffer, size, nullptr, 0, true);
    // The stash is empty here (the current header was taken from it), so whatever the call
    // puts there is the start of the next header.
    const size_t got =
        transport->Receive(buffer, size, NextHeader, SessionHeaderSize, true);
    if (got > size)
        NextHeaderBytes = got - size;
    return std::min(got, size);
}

std::shared_ptr<ChannelBuffer> SessionImpl::AllocateChunk(size_t size) {
    // Small buffers come from the allocator; the pool's full-size blocks also take the large
    // rests of frames whose first part went straight to a reader.
    if (size < DirectFrameSize || size > DataChunkSize)
        return Allocator->Allocate(size);
    std::shared_ptr<ChannelBuffer> block = ChunkPool->Take();
    if (block) {
        // Only the header is reset: the channel reads no byte beyond what was received into it.
        const uint64_t blockSize = block->BlockSize;
        std::memset(block.get(), 0, sizeof(ChannelBuffer));
        block->BlockSize = blockSize;
    } else {
        block = Allocator->Allocate(DataChunkSize);
    }
    block->Length = size;
    ChannelBuffer* header = block.get();
    // When the last holder lets go, the block returns to the pool (or to its allocator when the
    // pool is full).
    return std::shared_ptr<ChannelBuffer>(
        header, [pool = ChunkPool, block = std::move(block)](ChannelBuffer*) mutable {
            pool->Give(std::move(block));
        });
}

int SessionImpl::ReceiveRoutine(void* argument) {
    auto* session = static_cast<SessionImpl*>(argument);
    if (!COMMON_ASSERT(session))
        return 0;
    // Handling a frame runs channel and user code on this thread, which may let go of the last
    // other reference to the session: the routine holds one of its own meanwhile. Once every
    // reference is gone the routine touches nothing of the session: either the routine's own
    // was the last (the session was destroyed right here), or the destructor runs on another
    // thread, waits for this routine to end and does the ending itself.
    const std::weak_ptr<SessionImpl> self = session->weak_from_this();
    std::shared_ptr<SessionImpl> hold;
    session->ReceiveLoop(self, hold);
    if (!hold)
        hold = self.lock();
    if (!hold)
        return 0;
    session->Abort();
    std::unique_ptr<Common::ThreadAccessor> thread;
    if (session->DetachOnExit) {
        std::lock_guard<std::recursive_mutex> held(session->ThreadLock);
        thread = std::move(session->ReceiveThread);
    }
    // The session may be destroyed from here on; only the thread object is touched.
    hold.reset();
    thread.reset();
    return 0;
}

void SessionImpl::ReceiveLoop(const std::weak_ptr<SessionImpl>& self,
                              std::shared_ptr<SessionImpl>& hold) {
    ReceiveThreadId.store(Common::GetCurrentThreadId());
    try {
        for (;;) {
            uint8_t header[SessionHeaderSize];
            if (!ReceiveHeader(header))
                return;
            uint16_t type = 0;
            uint32_t length = 0;
            std::memcpy(&type, header, sizeof(type));
            std::memcpy(&length, header + 2, sizeof(length));
            if (type == FrameEndOfSession)
                return;
            if (type == FrameChannelData) {
                if (!ReceiveDataFrame(length))
                    return;
                continue;
            }
            if (type < FrameOpenRequest || type > FrameKeepAlive)
                throw ProtocolError(COMMON_LINE_TAG, "frame of unknown type %u (%u body bytes).",
                                    unsigned{type}, length);
            uint8_t body[MaxControlBody];
            if (length > sizeof(body))
                throw ProtocolError(COMMON_LINE_TAG,
                                    "control frame of type %u announces %u body bytes (at most "
                                    "%u).",
                                    unsigned{type}, length, MaxControlBody);
            if (length == 0)
                throw ProtocolError(COMMON_LINE_TAG, "control frame of type %u with an empty body.",
                                    unsigned{type});
            for (size_t count = 0; count < length;) {
                const size_t got = ReceiveBody(body + count, length - count, true);
                if (got == 0)
                    return;
                count += got;
            }
            hold = self.lock();
            if (!hold)
                return;
            switch (type) {
                case FrameOpenRequest: OnOpenRequest(body, length); break;
                case FrameOpenReply: OnOpenReply(body, length); break;
                case FrameChannelShutdown: OnRemoteShutdown(body, length); break;
                case FrameChannelClosed: OnRemoteClose(body, length); break;
                default: break;  // keep-alive
            }
            hold.reset();
            if (self.expired())
                return;
        }
    } catch (const Common::Error& error) {
        RecordEndReason(error);
    } catch (const std::bad_alloc&) {
        RecordEndReason(OutOfMemoryError());
    }
}

void SessionImpl::RecordEndReason(const Common::Error& error) {
    Common::TraceError(3, error);
    std::lock_guard<std::recursive_mutex> held(ChannelsLock);
    if (EndReason.IsSuccess())
        EndReason = error;
}

// A data frame's body is read into buffers of at most DataChunkSize bytes, each starting with
// the frame's channel id, so a peer's announced length (up to 4 GiB) never decides how much is
// allocated before the bytes arrive. The channel sees one large frame as consecutive buffers.
bool SessionImpl::ReceiveDataFrame(uint64_t length) {
    if (length < ChannelPrefixSize)
        throw ProtocolError(COMMON_LINE_TAG, "data frame of %u body bytes (at least %zu).",
                            static_cast<unsigned>(length), ChannelPrefixSize);
    uint8_t prefix[ChannelPrefixSize];
    uint64_t remaining = length;  // body bytes of the frame not read yet
    bool abandoned = false;
    bool firstChunk = true;
    std::shared_ptr<ChannelBuffer> scratch;  // takes the rest of an abandoned frame
    // A large frame's channel id is read alone, so that its body can go straight into the
    // space of a reader that waits with nothing queued, without a buffer and a second copy.
    // Only bytes that have already arrived are read so (from the descriptor, without waiting),
    // so the reader is never held while the peer is slow; the rest takes the usual way.
    std::shared_ptr<Channel> lender;
    std::shared_ptr<StreamSocket> direct;
    if (length >= DirectFrameSize) {
        for (size_t count = 0; count < sizeof(prefix);) {
            const size_t got = ReceiveBody(prefix + count, sizeof(prefix) - count, false);
            if (got == 0)
                return false;
            count += got;
        }
        remaining -= sizeof(prefix);
        firstChunk = false;
        lender = FindRemoteChannel(ReadId(prefix));
        abandoned = !lender;
        direct = DirectTransport();
    }
    // Body bytes read through the transport while waiting for the peer, not delivered yet.
    uint8_t stash[4096];
    size_t stashed = 0;
    while (remaining != 0 || firstChunk) {
        uint8_t* target = nullptr;
        size_t space = 0;
        while (lender && direct && (remaining != 0 || stashed != 0) && !IsClosed() &&
               lender->BorrowReaderSpace(target, space)) {
            size_t got = 0;
            bool nothingYet = false;
            if (stashed != 0) {
                got = std::min(stashed, space);
                std::memcpy(target, stash, got);
                std::memmove(stash, stash + got, stashed - got);
                stashed -= got;
            } else {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(space, remaining));
                const ssize_t read =
                    recv(direct->GetSocket()->SocketHandle, target, want, MSG_DONTWAIT);
                if (read > 0) {
                    got = static_cast<size_t>(read);
                    remaining -= got;
                } else {
                    nothingYet = read < 0 && (errno == EAGAIN || errno == EWOULDBLOCK ||
                                              errno == EINTR);
                }
            }
            lender->ReturnReaderSpace(got);
            if (got != 0)
                continue;
            // The end or a failure of the stream is left to the transport to report.
            if (!nothingYet)
                break;
            // Nothing has arrived: the next bytes are waited for through the transport (which
            // a stop interrupts), holding no reader's space.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(stash), remaining));
            stashed = ReceiveBody(stash, want, want == remaining);
            if (stashed == 0)
                return false;
            remaining -= stashed;
        }
        if (remaining == 0 && stashed == 0 && !firstChunk)
            break;
        // The first chunk reads the prefix from the wire; later ones repeat it, followed by the
        // stashed bytes.
        const uint64_t head = firstChunk ? 0 : ChannelPrefixSize + stashed;
        const uint64_t wireBytes = std::min<uint64_t>(remaining, DataChunkSize - head);
        std::shared_ptr<ChannelBuffer> buffer;
        if (abandoned) {
            if (!scratch)
                scratch = AllocateChunk(DataChunkSize);
            buffer = scratch;
        } else {
            buffer = AllocateChunk(head + wireBytes);
        }
        uint8_t* payload = buffer->Data();
        uint64_t count = 0;
        if (!firstChunk) {
            std::memcpy(payload, prefix, sizeof(prefix));
            std::memcpy(payload + ChannelPrefixSize, stash, stashed);
            count = head;
            stashed = 0;
        }
        const uint64_t end = count + wireBytes;
        bool delivered = false;
        // Bytes are handed to the channel as they arrive, so its reader works while the rest of
        // the chunk comes in; the last read of the frame also takes the next header.
        const bool lastChunk = remaining == wireBytes;
        for (bool stashedIn = count > ChannelPrefixSize; count < end || stashedIn;
             stashedIn = false) {
            if (!stashedIn) {
                const size_t got = ReceiveBody(payload + count, end - count, lastChunk);
                if (got == 0)
                    return false;
                count += got;
            }
            if (count <= ChannelPrefixSize || abandoned)
                continue;
            std::shared_ptr<Channel> channel = FindRemoteChannel(ReadId(payload));
            if (!channel) {
                abandoned = true;
                continue;
            }
            channel->OnData(buffer, !delivered, count);
            delivered = true;
        }
        if (firstChunk)
            std::memcpy(prefix, payload, sizeof(prefix));
        remaining -= wireBytes;
        firstChunk = false;
    }
    return true;
}

std::shared_ptr<StreamSocket> SessionImpl::DirectTransport() {
    std::shared_ptr<StreamSocket> transport = TransportView.lock();
    if (!transport)
        return nullptr;
    const uint8_t kind = transport->GetKind();
    const Socket* socket = transport->GetSocket();
    // A TLS transport answers its inner socket's kind and descriptor, whose bytes are records.
    if ((kind != InterruptibleStream && kind != TcpStream) || !socket ||
        socket->SocketHandle == INVALID_SOCKET ||
        dynamic_cast<SSLSocket*>(transport.get()) != nullptr)
        return nullptr;
    return transport;
}

std::shared_ptr<Channel> SessionImpl::FindRemoteChannel(ChannelID remoteId) {
    std::lock_guard<std::recursive_mutex> held(ChannelsLock);
    auto it = RemoteChannels.find(remoteId);
    return it != RemoteChannels.end() ? it->second.lock() : nullptr;
}

void SessionImpl::OnOpenRequest(const uint8_t* body, size_t size) {
    if (size < sizeof(ChannelID))
        throw ProtocolError(COMMON_LINE_TAG, "open request of %zu body bytes (at least 4).", size);
    const ChannelID remoteId = ReadId(body);
    if (remoteId == 0)
        throw ProtocolError(COMMON_LINE_TAG, "open request for channel id 0.");
    std::shared_ptr<Channel> channel;
    std::unique_ptr<StreamSocket> proxy;
    ChannelID localId = 0;
    {
        std::lock_guard<std::recursive_mutex> held(ChannelsLock);
        if (State != 0)
            return;
        if (RemoteChannels.count(remoteId) != 0)
            throw ProtocolError(COMMON_LINE_TAG,
                                "open request for channel id %u, which is already open.",
                                remoteId);
        localId = NextChannelId();
        if (localId == 0)
            return;
        channel = std::make_shared<Channel>(localId, weak_from_this());
        proxy = std::make_unique<ChannelProxy>(channel);
        LocalChannels[localId] = channel;
        RemoteChannels[remoteId] = channel;
    }
    channel->SetRemoteId(remoteId);
    const ChannelID reply[2] = {localId, remoteId};
    if (IsClosed() || !SendFrame(FrameOpenReply, reply, sizeof(reply))) {
        RemoveChannel(*channel);
        return;  // the proxy goes with the channel; the session sends nothing more
    }
    if (Acceptor)
        Acceptor->OnChannel(*this, proxy, body + sizeof(ChannelID), size - sizeof(ChannelID));
    // A channel nobody took is closed at once, which tells the peer.
}

// Only a channel this side opened that still waits for its reply takes one; the acceptor's id is
// recorded for it alone, so what a peer sends beyond that costs no memory.
void SessionImpl::OnOpenReply(const uint8_t* body, size_t size) {
    if (size != 2 * sizeof(ChannelID))
        throw ProtocolError(COMMON_LINE_TAG, "open reply of %zu body bytes (8 expected).", size);
    const ChannelID remoteId = ReadId(body);
    const ChannelID id = ReadId(body + sizeof(ChannelID));
    if (remoteId == 0)
        throw ProtocolError(COMMON_LINE_TAG, "open reply for channel %u gives channel id 0.", id);
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard<std::recursive_mutex> held(ChannelsLock);
        if (AwaitingReply.count(id) == 0) {
            DropStrayOpenReply(remoteId, id);
            return;
        }
        if (RemoteChannels.count(remoteId) != 0)
            throw ProtocolError(COMMON_LINE_TAG,
                                "open reply for channel %u gives channel id %u, which is already "
                                "in use.",
                                id, remoteId);
        AwaitingReply.erase(id);
        auto local = LocalChannels.find(id);
        if (local != LocalChannels.end())
            channel = local->second.lock();
        if (!channel)
            return;
        RemoteChannels.emplace(remoteId, channel);
    }
    channel->CompleteOpen(remoteId);
    // A channel stopped meanwhile does not take the id; the peer learns of the stop from the
    // channel-closed frame, and the entry goes.
    if (channel->GetRemoteId() != remoteId) {
        std::lock_guard<std::recursive_mutex> held(ChannelsLock);
        auto entry = RemoteChannels.find(remoteId);
        if (entry != RemoteChannels.end() && entry->second.lock() == channel)
            RemoteChannels.erase(entry);
    }
}

void SessionImpl::DropStrayOpenReply(ChannelID remoteId, ChannelID id) {
    ++StrayReplies;
    if (StrayReplies > MaxStrayOpenReplies + StrayAllowance)
        throw ProtocolError(COMMON_LINE_TAG,
                            "%u open replies for channels that wait for none (the last for "
                            "channel %u).",
                            StrayReplies, id);
    char text[120];
    std::snprintf(text, sizeof(text),
                  "Dropped an open reply for channel %u (peer's id %u): no channel waits for it.",
                  id, remoteId);
    Common::TraceError(3, Common::Error(SessionProtocolError, text, COMMON_LINE_TAG));
}

void SessionImpl::OnRemoteShutdown(const uint8_t* body, size_t size) {
    if (size != sizeof(ChannelID))
        throw ProtocolError(COMMON_LINE_TAG, "channel shutdown of %zu body bytes (4 expected).",
                            size);
    if (std::shared_ptr<Channel> channel = FindRemoteChannel(ReadId(body)))
        channel->OnRemoteShutdown();
}

void SessionImpl::OnRemoteClose(const uint8_t* body, size_t size) {
    if (size != sizeof(ChannelID))
        throw ProtocolError(COMMON_LINE_TAG, "channel closed of %zu body bytes (4 expected).",
                            size);
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard<std::recursive_mutex> held(ChannelsLock);
        auto it = RemoteChannels.find(ReadId(body));
        if (it == RemoteChannels.end())
            return;
        channel = it->second.lock();
        if (channel)
            LocalChannels.erase(channel->GetLocalId());
        RemoteChannels.erase(it);
    }
    if (!channel)
        return;
    channel->OnRemoteStop();
    CheckEmpty();
}

void SessionImpl::StopAllChannels() {
    std::unique_lock<std::recursive_mutex> held(ChannelsLock);
    while (!LocalChannels.empty()) {
        std::shared_ptr<Channel> channel = LocalChannels.begin()->second.lock();
        LocalChannels.erase(LocalChannels.begin());
        held.unlock();
        if (channel)
            channel->OnRemoteStop();
        channel.reset();
        held.lock();
    }
    RemoteChannels.clear();
    AwaitingReply.clear();
    held.unlock();
    CheckEmpty();
}

void SessionImpl::CheckEmpty() {
    std::unique_lock<std::recursive_mutex> held(ChannelsLock);
    if (!LocalChannels.empty())
        return;
    std::lock_guard<std::recursive_mutex> callbacks(CallbacksLock);
    const std::vector<OnEmptyCallback*> copy = Callbacks;
    held.unlock();
    for (OnEmptyCallback* callback : copy)
        callback->OnEmpty();
}

void SessionImpl::Abort() {
    {
        std::lock_guard<std::recursive_mutex> held(ChannelsLock);
        if (State != 0)
            return;
        State = 1;
    }
    UnregisterFromChecker();
    StopAllChannels();
    // The last owner closes the stream; a thread inside a transport call still holds it.
    Transport.reset();
}

void SessionImpl::UnregisterFromChecker() {
    std::shared_ptr<SessionChecker> checker;
    {
        std::lock_guard<std::recursive_mutex> held(ThreadLock);
        checker = std::move(Checker);
    }
    if (checker)
        checker->Unregister(this);
}

void SessionImpl::JoinReceiveThread() {
    // On the receive thread itself (a close or the destruction from a frame's handling) there
    // is nothing to wait for, and the thread object stays for the routine's end or a later
    // destruction on another thread, which must still wait for the routine.
    std::unique_ptr<Common::ThreadAccessor> thread;
    {
        std::lock_guard<std::recursive_mutex> held(ThreadLock);
        if (!ReceiveThread ||
            static_cast<uint64_t>(ReceiveThread->GetHandle()) == Common::GetCurrentThreadId())
            return;
        thread = std::move(ReceiveThread);
    }
    if (thread->GetHandle() != 0)
        thread->Wait();
}

ChannelProxy::ChannelProxy(std::shared_ptr<Channel> channel)
    : ChannelObject(channel.get()), Owner(std::move(channel)) {}

ChannelProxy::~ChannelProxy() {
    ChannelObject->OnProxyReleased();
}

bool ChannelProxy::Send(const void* data1, size_t size1, const void* data2, size_t size2,
                        const void* data3, size_t size3) {
    return ChannelObject->Send(data1, size1, data2, size2, data3, size3);
}

size_t ChannelProxy::Receive(void* buffer1, size_t size1, void* buffer2, size_t size2,
                             bool partial) {
    return ChannelObject->Receive(buffer1, size1, buffer2, size2, partial);
}

bool ChannelProxy::Interrupt() { return ChannelObject->Interrupt(); }
void ChannelProxy::Shutdown() { ChannelObject->Shutdown(); }
Socket* ChannelProxy::GetSocket() { return ChannelObject->GetSocket(); }
uint8_t ChannelProxy::GetKind() { return ChannelObject->GetKind(); }

}  // namespace Network

#include "connectivity/packet_processor.h"

#include "connectivity/connection.h"
#include "network/session/session.h"
#include "network/tls/ssl_socket.h"

#include "common/assertion.h"
#include "common/event.h"
#include "common/trace.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

namespace Connectivity {

namespace {

// The payload is read in steps that at most double what has arrived, starting with this many
// bytes, so the buffer never runs far ahead of the bytes the peer really sent.
constexpr size_t FirstReadStep = 64 * 1024;
// The staging space of a stream read ahead.
constexpr size_t ReadAheadBytes = 4096;
// A receive buffer this large or larger is mapped pages of its own.
constexpr size_t MappedReceiveSize = 1024 * 1024;

Common::Error NotEnoughMemory(Common::LineTag tag) {
    return Common::Error(2, "Not enough memory.", tag);
}

// Counts the forks this process came out of (in the child), so per-process descriptors made
// before a fork are made anew in the child instead of being shared with the parent.
std::atomic<unsigned> g_forkGeneration{0};

void CountForkInChild() { g_forkGeneration.fetch_add(1); }

unsigned ForkGeneration() {
    static const bool hooked = pthread_atfork(nullptr, nullptr, &CountForkInChild) == 0;
    (void)hooked;
    return g_forkGeneration.load(std::memory_order_relaxed);
}

// The descriptor that wakes a thread reading as a caller from its wait between packets: one
// per such thread, made on its first read and kept until the thread ends; a forked child makes
// its own, so no wake passes between processes.
class CallerWakeDescriptor {
public:
    ~CallerWakeDescriptor() {
        if (Descriptor >= 0)
            close(Descriptor);
    }
    int Get() {
        const unsigned generation = ForkGeneration();
        if (Descriptor >= 0 && Generation != generation) {
            close(Descriptor);
            Descriptor = -1;
        }
        if (Descriptor < 0) {
            Descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            Generation = generation;
        }
        return Descriptor;
    }

private:
    int Descriptor = -1;
    unsigned Generation = 0;
};

thread_local CallerWakeDescriptor t_callerWake;

// Watches the descriptors of processors whose caller has stopped reading while no receive
// thread runs: the first bytes (or the end of the stream) that arrive start the processor's
// receive thread, which reads them. One epoll descriptor and one thread for the process, made
// by the first watch (and anew in a forked child); each watch fires at most once. Its lock is
// never held while a processor is called.
class ReadableWatch {
public:
    static ReadableWatch& Get() {
        static Mutex lock;
        static ReadableWatch* current = nullptr;
        static unsigned generation = 0;
        MutexLock held(lock);
        const unsigned now = ForkGeneration();
        if (!current || generation != now) {
            // A child's copy of the parent's watch is let go: its thread did not come along.
            current = new ReadableWatch();
            generation = now;
        }
        return *current;
    }

    // Answers the key of the watch, 0 when nothing watches (the caller reads otherwise).
    uint64_t Add(int descriptor, std::weak_ptr<PacketProcessor> processor) {
        MutexLock held(Lock);
        if (!Start())
            return 0;
        // Keys are unique across the watches of forked children too.
        static std::atomic<uint64_t> lastKey{0};
        const uint64_t key = ++lastKey;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        event.data.u64 = key;
        if (epoll_ctl(Epoll, EPOLL_CTL_ADD, descriptor, &event) != 0)
            return 0;
        Entries.emplace(key, Entry{descriptor, std::move(processor)});
        return key;
    }

    // The watch ends unless it already fired; the descriptor is no longer used afterwards.
    void Remove(uint64_t key) {
        std::weak_ptr<PacketProcessor> released;
        MutexLock held(Lock);
        auto found = Entries.find(key);
        if (found == Entries.end())
            return;
        epoll_ctl(Epoll, EPOLL_CTL_DEL, found->second.Descriptor, nullptr);
        released = std::move(found->second.Processor);
        Entries.erase(found);
        held.Unlock();
    }

private:
    struct Entry {
        int Descriptor;
        std::weak_ptr<PacketProcessor> Processor;
    };

    // Under Lock.
    bool Start() {
        if (Started)
            return Epoll >= 0;
        Started = true;
        Epoll = epoll_create1(EPOLL_CLOEXEC);
        if (Epoll < 0)
            return false;
        sigset_t every;
        sigset_t previous;
        sigfillset(&every);
        pthread_sigmask(SIG_SETMASK, &every, &previous);
        pthread_t thread{};
        const bool started = pthread_create(&thread, nullptr, &ReadableWatch::Run, this) == 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!started) {
            close(Epoll);
            Epoll = -1;
            return false;
        }
        pthread_detach(thread);
        return true;
    }

    static void* Run(void* argument) {
        auto& self = *static_cast<ReadableWatch*>(argument);
        epoll_event events[16];
        for (;;) {
            const int count = epoll_wait(self.Epoll, events, 16, -1);
            for (int i = 0; i < count; ++i) {
                const uint64_t key = events[i].data.u64;
                std::weak_ptr<PacketProcessor> processor;
                {
                    MutexLock held(self.Lock);
                    auto found = self.Entries.find(key);
                    if (found == self.Entries.end())
                        continue;
                    epoll_ctl(self.Epoll, EPOLL_CTL_DEL, found->second.Descriptor, nullptr);
                    processor = std::move(found->second.Processor);
                    self.Entries.erase(found);
                }
                if (std::shared_ptr<PacketProcessor> alive = processor.lock())
                    alive->OnWatchFired(key);
            }
        }
        return nullptr;
    }

    Mutex Lock;
    bool Started = false;
    int Epoll = -1;
    std::unordered_map<uint64_t, Entry> Entries;
};

// Under the members' lock: a caller waiting between packets is woken through its descriptor,
// once until it looks.
void WakeCallerLocked(PacketProcessor::ThreadSafeMembers& members) {
    members.CallerWoken = true;
    if (!members.CallerWaiting || members.CallerWakeWritten || members.CallerWake < 0)
        return;
    const uint64_t one = 1;
    members.CallerWakeWritten = write(members.CallerWake, &one, sizeof one) == sizeof one;
}

}  // namespace

PacketProcessor::PacketProcessor(std::unique_ptr<Network::StreamSocket> stream)
    : Members(std::make_shared<ThreadSafeMembers>()),
      Ended(std::make_unique<::Event>(true, false)) {
    Members->Stream = std::shared_ptr<Network::StreamSocket>(std::move(stream));
}

PacketProcessor::~PacketProcessor() {
    {
        MutexLock held(StartLock);
        EndWatch();
    }
    bool closed;
    {
        MutexLock held(Members->Lock);
        closed = Members->Closed;
    }
    if (!closed)
        Stop();
    // The thread sets Ended before it lets go of its reference, and the destructor only runs
    // after every reference is gone (possibly on the receive thread itself): the wait ends.
    if (Thread)
        Ended->Wait();
    std::shared_ptr<Network::StreamSocket> stream;
    {
        MutexLock held(Members->Lock);
        stream.swap(Members->Stream);
    }
    if (stream)
        stream->Shutdown();
    Thread.reset();
}

uint64_t PacketProcessor::NextID() { return ++IdCounter; }

void PacketProcessor::SetHandler(std::weak_ptr<PacketHandler> handler) {
    {
        MutexLock held(Members->Lock);
        Members->Handler.swap(handler);
    }
    // The previous handler reference is released here, outside the mutex.
}

std::shared_ptr<PacketHandler> PacketProcessor::LockHandler() {
    MutexLock held(Members->Lock);
    return Members->Handler.lock();
}

std::shared_ptr<Network::StreamSocket> PacketProcessor::LockStream() {
    MutexLock held(Members->Lock);
    return Members->Stream;
}

bool PacketProcessor::SendPacket(uint8_t type, const uint64_t& id, const void* payload,
                                 uint32_t size) {
    const PacketHeader header{PacketVersion, PacketSignature, type, id};
    const uint32_t length = size;
    if (std::shared_ptr<Network::StreamSocket> stream = LockStream()) {
        bool sent;
        {
            MutexLock held(SendLock);
            sent = stream->Send(&header, sizeof(header), &length, sizeof(length), payload, size);
        }
        if (sent)
            return true;
    }
    if (std::shared_ptr<PacketHandler> handler = LockHandler()) {
        bool wasClosed;
        {
            MutexLock held(Members->Lock);
            wasClosed = Members->Closed;
            Members->Closed = true;
        }
        if (!wasClosed) {
            Stop();
            handler->OnDisconnected();
        }
    } else {
        Stop();
    }
    return false;
}

void PacketProcessor::Stop() {
    std::shared_ptr<Network::StreamSocket> stream;
    {
        MutexLock held(Members->Lock);
        Members->Closed = true;
        stream = Members->Stream;
        WakeCallerLocked(*Members);
    }
    if (stream)
        stream->Interrupt();
}

void PacketProcessor::NotifyDisconnected() {
    {
        MutexLock held(Members->Lock);
        if (Members->Closed)
            return;
        Members->Closed = true;
    }
    std::shared_ptr<PacketHandler> handler = LockHandler();
    if (!handler)
        return;
    // A transport that knows why it ended (a session the peer broke) tells it first, so that
    // the end is reported as what the peer did, not as a bare disconnection.
    if (std::shared_ptr<Network::StreamSocket> stream = LockStream()) {
        const Common::Error reason = stream->GetEndReason();
        if (!reason.IsSuccess())
            handler->OnError(reason);
    }
    handler->OnDisconnected();
}

void PacketProcessor::NotifyError(const Common::Error& error) {
    if (std::shared_ptr<PacketHandler> handler = LockHandler())
        handler->OnError(error);
}

void PacketProcessor::Dispatch(const PacketHeader& header, const void* data, size_t size) {
    if (std::shared_ptr<PacketHandler> handler = LockHandler()) {
        const uint64_t id = header.ID;
        handler->OnDataReceived(header.Type, id, data, size);
    }
}

bool PacketProcessor::CheckPacketHeader(const PacketHeader& header) {
    if (header.Version == PacketVersion && header.Signature == PacketSignature)
        return true;
    // A version-1 header is a version mismatch whatever its signature.
    const char* text = header.Signature == PacketSignature || header.Version == 1
                           ? "Wrong Connectivity version!"
                           : "Wrong packet signature!";
    Common::TraceError(3, Common::Error(ErrorConnectivity, text, COMMON_LINE_TAG));
    NotifyDisconnected();
    return false;
}

void PacketProcessor::SetBufferSize(const ReceiveBuffer& buffer) {
    ReceiveBufferBytes.store(buffer.Size());
    if (buffer.Size() > ReceiveBufferPeak.load())
        ReceiveBufferPeak.store(buffer.Size());
}

void PacketProcessor::ReceiveBuffer::Grow(size_t size, size_t keep) {
    if (size >= MappedReceiveSize) {
        void* grown = MAP_FAILED;
        if (Mapped) {
            grown = mremap(Bytes, Length, size, MREMAP_MAYMOVE);
        } else {
            grown = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (grown != MAP_FAILED) {
                if (keep != 0)
                    std::memcpy(grown, Bytes, keep);
                Release();
            }
        }
        if (grown == MAP_FAILED)
            throw std::bad_alloc();
        Bytes = static_cast<uint8_t*>(grown);
        Length = size;
        Mapped = true;
        return;
    }
    auto* grown = new uint8_t[size];
    if (keep != 0)
        std::memcpy(grown, Bytes, keep);
    Release();
    Bytes = grown;
    Length = size;
}

void PacketProcessor::ReceiveBuffer::Release() {
    if (Mapped)
        munmap(Bytes, Length);
    else
        delete[] Bytes;
    Bytes = nullptr;
    Length = 0;
    Mapped = false;
}

std::shared_ptr<PeerActivity> PacketProcessor::GetPeerActivity() {
    if (!Activity->HasTransport()) {
        std::shared_ptr<Network::StreamSocket> stream = LockStream();
        const ::Socket* socket = stream ? stream->GetSocket() : nullptr;
        if (socket && socket->SocketHandle != INVALID_SOCKET)
            Activity->SetTransport(static_cast<int>(socket->SocketHandle));
    }
    return Activity;
}

void PacketProcessor::AwaitReply(uint64_t id, bool awaited) {
    if (awaited)
        Activity->AwaitReply(id);
    else
        Activity->ForgetReply(id);
}

bool PacketProcessor::IsClosed() const {
    MutexLock held(Members->Lock);
    return Members->Closed;
}

size_t PacketProcessor::ReceiveCounted(Network::StreamSocket& stream, void* target, size_t size) {
    // What has arrived, piece by piece: a watch of a waiting call sees each piece move the count,
    // so a slow peer that keeps sending is told from a silent one.
    auto* next = static_cast<uint8_t*>(target);
    size_t got = 0;
    while (got < size) {
        const size_t piece = stream.Receive(next + got, size - got, nullptr, 0, true);
        if (piece == 0)
            break;
        got += piece;
        Activity->CountReceived(piece);
    }
    return got;
}

size_t PacketProcessor::ReceiveSome(Network::StreamSocket& stream, bool readAhead, void* target,
                                    size_t size) {
    if (!readAhead)
        return ReceiveCounted(stream, target, size);
    if (Staged.empty())
        Staged.resize(ReadAheadBytes);
    size_t copied = 0;
    auto* next = static_cast<uint8_t*>(target);
    while (copied < size) {
        if (StagedBegin == StagedEnd) {
            // A remainder as large as the staging space goes straight to its place.
            if (size - copied >= Staged.size())
                return copied + ReceiveCounted(stream, next + copied, size - copied);
            // Otherwise what arrived, up to the staging space; the stream is asked again only
            // when the bytes wanted are not all in.
            StagedBegin = 0;
            StagedEnd = stream.Receive(Staged.data(), Staged.size(), nullptr, 0, true);
            if (StagedEnd == 0)
                break;
            Activity->CountReceived(StagedEnd);
        }
        const size_t piece = std::min(size - copied, StagedEnd - StagedBegin);
        std::memcpy(next + copied, Staged.data() + StagedBegin, piece);
        StagedBegin += piece;
        copied += piece;
    }
    return copied;
}

bool PacketProcessor::ReadPacket(PacketHeader& header, ReceiveBuffer& buffer,
                                 uint32_t& length) {
    MutexLock held(ReceiveLock);
    std::shared_ptr<Network::StreamSocket> stream = LockStream();
    if (!stream)
        return false;
    // A stream that hands over whatever has arrived is read ahead into a small staging buffer,
    // so a packet that arrived whole costs one read, not one for its header and one for its
    // payload. Other streams (a local pipe fills every buffer it is given) are read exactly.
    const uint8_t kind = stream->GetKind();
    const bool readAhead = kind == Network::InterruptibleStream || kind == Network::TcpStream ||
                           kind == Network::TlsStream;
    // Header and length in one read: a header that fails its check closes the processor
    // whatever follows it, so reading the length with it changes no outcome.
    uint8_t start[sizeof(header) + sizeof(length)];
    const size_t got = ReceiveSome(*stream, readAhead, start, sizeof start);
    std::memcpy(&header, start, std::min(got, sizeof(header)));
    if (got >= sizeof(header) && !CheckPacketHeader(header))
        return false;
    if (got < sizeof start) {
        NotifyDisconnected();
        return false;
    }
    std::memcpy(&length, start + sizeof(header), sizeof(length));
    if (length > MaxReceivedPayloadSize) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "The peer announced a packet of %u bytes, more than the %u bytes a packet "
                      "may carry.",
                      length, MaxReceivedPayloadSize);
        Common::ThrowError(Common::Error(ErrorConnectivity, text, COMMON_LINE_TAG));
    }
    // From here the payload's bytes are those of this packet: a watch of a waiting call counts
    // them as its reply's when the connection awaits this reply.
    // Payload bytes read ahead with the header were counted before the reply was known.
    const size_t early = readAhead ? std::min<size_t>(StagedEnd - StagedBegin, length) : 0;
    Activity->BeginPacket(header.Type == PacketReply, header.ID, length, sizeof start, early);
    // Read the payload as it arrives: each step at most doubles the bytes received so far, and
    // the space is not cleared, so a peer that announces much and sends little costs little
    // memory. Growing copies the bytes received into the larger space and frees the old one.
    size_t received = 0;
    while (received < length) {
        const size_t target =
            std::min<size_t>(length, std::max(received + FirstReadStep, 2 * received));
        if (buffer.Size() < target) {
            buffer.Grow(target, received);
            SetBufferSize(buffer);
        }
        const size_t want = std::min<size_t>(buffer.Size(), length) - received;
        const size_t read = ReceiveSome(*stream, readAhead, buffer.Data() + received, want);
        received += read;
        if (read < want) {
            NotifyDisconnected();
            return false;
        }
    }
    Activity->EndPacket();
    return true;
}

bool PacketProcessor::ReceiveOne(ReceiveBuffer& buffer) {
    {
        MutexLock held(Members->Lock);
        if (Members->Closed)
            return false;
    }
    try {
        // One large packet must not pin its memory for the life of the connection.
        if (buffer.Size() > ReceiveBufferKeepLimit) {
            buffer.Release();
            SetBufferSize(buffer);
        }
        PacketHeader header{};
        uint32_t length = 0;
        if (ReadPacket(header, buffer, length))
            Dispatch(header, buffer.Data(), length);
        else
            NotifyDisconnected();
    } catch (const Common::Error& error) {
        NotifyError(error);
        NotifyDisconnected();
        return false;
    } catch (const std::bad_alloc&) {
        NotifyError(NotEnoughMemory(COMMON_LINE_TAG));
        NotifyDisconnected();
        return false;
    }
    return true;
}

int PacketProcessor::ReceiveLoop() {
    ReceiveBuffer buffer(1024);
    SetBufferSize(buffer);
    while (ReceiveOne(buffer)) {
    }
    buffer.Release();
    SetBufferSize(buffer);
    return 0;
}

class PacketProcessor::Reader final : public CallerReading {
public:
    explicit Reader(std::shared_ptr<PacketProcessor> processor) : Processor(std::move(processor)) {}
    ~Reader() override {
        if (!Claimed)
            return;
        try {
            Processor->EndDeferral();
        } catch (const Common::Error& error) {
            // The thread could not start: the processor is stopped, its sends fail from now on.
            Common::TraceError(3, error);
        }
    }
    void Receive(const std::function<bool()>& done) override { Processor->ReceiveOnCaller(done); }
    void Wake() override { Processor->WakeCaller(); }

    bool Claimed = false;  // the deferral this reader ends

private:
    std::shared_ptr<PacketProcessor> Processor;
};

std::unique_ptr<CallerReading> PacketProcessor::DeferReceiving() {
    std::shared_ptr<Network::StreamSocket> stream = LockStream();
    if (!stream)
        return nullptr;
    // A session channel reports its session's stream, whose bytes the session's own thread
    // reads: only a stream reading its own descriptor can be waited for here. A TLS stream
    // reports its transport's kind and descriptor, but it keeps bytes it has decrypted and not
    // yet handed out, which the descriptor does not show: a caller waiting on the descriptor
    // would wait for a reply that is already there.
    const uint8_t kind = stream->GetKind();
    const ::Socket* socket = stream->GetSocket();
    if ((kind != Network::InterruptibleStream && kind != Network::TcpStream) || !socket ||
        socket->SocketHandle == INVALID_SOCKET ||
        dynamic_cast<Network::ChannelProxy*>(stream.get()) != nullptr ||
        dynamic_cast<Network::SSLSocket*>(stream.get()) != nullptr)
        return nullptr;
    auto reader = std::make_unique<Reader>(shared_from_this());
    MutexLock held(StartLock);
    if (Thread || Deferred)
        return nullptr;
    EndWatch();
    Deferred = true;
    reader->Claimed = true;
    return reader;
}

bool PacketProcessor::WaitAsCaller(int descriptor, int wake) {
    // Bytes read ahead are the start of the next packet: nothing to wait for.
    if (StagedBegin != StagedEnd)
        return true;
    {
        MutexLock held(Members->Lock);
        if (Members->CallerWoken || Members->Closed) {
            Members->CallerWoken = false;
            return false;
        }
        Members->CallerWaiting = true;
    }
    pollfd waits[2] = {{descriptor, POLLIN, 0}, {wake, POLLIN, 0}};
    while (poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
    bool written = false;
    bool woken = false;
    {
        MutexLock held(Members->Lock);
        Members->CallerWaiting = false;
        written = Members->CallerWakeWritten;
        Members->CallerWakeWritten = false;
        woken = Members->CallerWoken || Members->Closed;
        Members->CallerWoken = false;
    }
    // A wake written is read back, so the descriptor is quiet for the next wait.
    uint64_t count = 0;
    if (written && read(wake, &count, sizeof count) < 0)
        Common::TraceError(3, Common::Error(ErrorConnectivity, "Reading the wake failed",
                                            COMMON_LINE_TAG));
    // A failed poll leaves the wait to the stream's own read.
    return !woken;
}

void PacketProcessor::ReceiveOnCaller(const std::function<bool()>& done) {
    std::shared_ptr<Network::StreamSocket> stream = LockStream();
    const ::Socket* socket = stream ? stream->GetSocket() : nullptr;
    const int descriptor = socket ? static_cast<int>(socket->SocketHandle) : -1;
    const int wake = t_callerWake.Get();
    if (descriptor < 0 || wake < 0)
        return;  // the receive thread reads once the claim ends
    {
        MutexLock held(Members->Lock);
        Members->CallerWake = wake;
        Members->CallerWoken = false;
    }
    ReceiveBuffer buffer(1024);
    while (!done()) {
        if (!WaitAsCaller(descriptor, wake)) {
            if (IsClosed())
                break;
            continue;
        }
        if (!ReceiveOne(buffer))
            break;
    }
    MutexLock held(Members->Lock);
    Members->CallerWake = -1;
}

void PacketProcessor::EndDeferral() {
    MutexLock held(StartLock);
    Deferred = false;
    if (!ThreadWanted || Thread || IsClosed())
        return;
    // Bytes read ahead begin a packet nobody waits for now: the thread reads it at once.
    if (StagedBegin == StagedEnd) {
        std::shared_ptr<Network::StreamSocket> stream = LockStream();
        const ::Socket* socket = stream ? stream->GetSocket() : nullptr;
        if (socket && socket->SocketHandle != INVALID_SOCKET) {
            WatchKey = ReadableWatch::Get().Add(static_cast<int>(socket->SocketHandle),
                                                weak_from_this());
            if (WatchKey != 0)
                return;
        }
    }
    StartThread();
}

void PacketProcessor::EndWatch() {
    if (WatchKey == 0)
        return;
    ReadableWatch::Get().Remove(WatchKey);
    WatchKey = 0;
}

void PacketProcessor::OnWatchFired(uint64_t key) {
    MutexLock held(StartLock);
    if (key == 0 || key != WatchKey)
        return;
    WatchKey = 0;
    if (Thread || Deferred || IsClosed())
        return;
    try {
        StartThread();
    } catch (const Common::Error& error) {
        // The processor is stopped: its sends fail from now on.
        Common::TraceError(3, error);
    }
}

void PacketProcessor::WakeCaller() {
    MutexLock held(Members->Lock);
    WakeCallerLocked(*Members);
}

int PacketProcessor::ReceiveThread(void* argument) {
    if (!argument) {
        Common::ReportAssertion("params", __FILE__, __LINE__);
        return 0;
    }
    std::shared_ptr<PacketProcessor> self;
    {
        std::unique_ptr<std::shared_ptr<PacketProcessor>> handed(
            static_cast<std::shared_ptr<PacketProcessor>*>(argument));
        self = std::move(*handed);
    }
    const int result = self->ReceiveLoop();
    self->Ended->Set();
    self.reset();
    return result;
}

void PacketProcessor::BeginReceive() {
    MutexLock held(StartLock);
    if (Thread)
        return;
    if (Deferred) {
        ThreadWanted = true;
        return;
    }
    StartThread();
}

void PacketProcessor::StartThread() {
    auto argument = std::make_unique<std::shared_ptr<PacketProcessor>>(shared_from_this());
    Thread = Common::CreateImpersonatedThread(&PacketProcessor::ReceiveThread, argument.get(), 2);
    argument.release();  // the thread owns it now
    if (Thread->GetHandle() == 0) {
        Stop();
        Thread.reset();
        Common::ThrowError(NotEnoughMemory(COMMON_LINE_TAG));
    }
}

// --- The holder -------------------------------------------------------------------------------

namespace {

// Guards the current holder pointer and the entries of every holder. Static: usable before main
// and during exit.
Mutex g_holderLock;
std::shared_ptr<PacketProcessorHolder>* g_currentHolder = nullptr;

std::shared_ptr<PacketProcessorHolder>& CurrentHolder() {
    // Never destroyed: a holder still installed at exit is released by the exit handler below,
    // while the lock still works.
    if (!g_currentHolder)
        g_currentHolder = new std::shared_ptr<PacketProcessorHolder>();
    return *g_currentHolder;
}

void ReleaseHolderAtExit() { RemovePacketProcessorHolder(); }

}  // namespace

PacketProcessorHolder::~PacketProcessorHolder() {
    for (;;) {
        std::weak_ptr<PacketProcessor> entry;
        {
            MutexLock held(g_holderLock);
            if (Entries.empty())
                break;
            entry = std::move(Entries.front());
            Entries.erase(Entries.begin());
        }
        if (std::shared_ptr<PacketProcessor> processor = entry.lock()) {
            try {
                processor->Stop();
            } catch (...) {
                // Stopping is best effort while the client shuts down.
            }
        }
    }
}

void PacketProcessorHolder::Add(std::weak_ptr<PacketProcessor> processor) {
    MutexLock held(g_holderLock);
    Entries.erase(std::remove_if(Entries.begin(), Entries.end(),
                                 [](const std::weak_ptr<PacketProcessor>& entry) {
                                     return entry.expired();
                                 }),
                  Entries.end());
    Entries.push_back(std::move(processor));
}

void PacketProcessorHolder::Remove(const PacketProcessor* processor) {
    MutexLock held(g_holderLock);
    Entries.erase(std::remove_if(Entries.begin(), Entries.end(),
                                 [processor](const std::weak_ptr<PacketProcessor>& entry) {
                                     return entry.lock().get() == processor;
                                 }),
                  Entries.end());
}

void InstallPacketProcessorHolder() {
    auto fresh = std::make_shared<PacketProcessorHolder>();
    {
        MutexLock held(g_holderLock);
        static const bool registered = std::atexit(&ReleaseHolderAtExit) == 0;
        (void)registered;
        CurrentHolder().swap(fresh);
    }
    // The replaced holder (now in fresh) goes here, outside the lock.
}

void RemovePacketProcessorHolder() {
    std::shared_ptr<PacketProcessorHolder> old;
    {
        MutexLock held(g_holderLock);
        CurrentHolder().swap(old);
    }
}

void RegisterPacketProcessor(const std::shared_ptr<PacketProcessor>& processor) {
    std::shared_ptr<PacketProcessorHolder> holder;
    {
        MutexLock held(g_holderLock);
        holder = CurrentHolder();
    }
    if (!holder) {
        Common::ReportAssertion(
            "!\"You either initiated a connection after IPC shutdown or using infrastructure in "
            "wrong binary.\"",
            __FILE__, __LINE__);
        return;
    }
    holder->Add(processor);
}

void UnregisterPacketProcessor(const PacketProcessor* processor) {
    std::shared_ptr<PacketProcessorHolder> holder;
    {
        MutexLock held(g_holderLock);
        holder = CurrentHolder();
    }
    if (holder)
        holder->Remove(processor);
}

}  // namespace Connectivity

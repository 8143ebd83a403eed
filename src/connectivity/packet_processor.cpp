#include "connectivity/packet_processor.h"

#include "common/assertion.h"
#include "common/event.h"
#include "common/trace.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Connectivity {

namespace {

// The payload is read in steps that at most double what has arrived, starting with this many
// bytes, so the buffer never runs far ahead of the bytes the peer really sent.
constexpr size_t FirstReadStep = 64 * 1024;
// The staging space of a stream read ahead.
constexpr size_t ReadAheadBytes = 4096;

Common::Error NotEnoughMemory(Common::LineTag tag) {
    return Common::Error(2, "Not enough memory.", tag);
}

}  // namespace

PacketProcessor::PacketProcessor(std::unique_ptr<Network::StreamSocket> stream)
    : Members(std::make_shared<ThreadSafeMembers>()),
      Ended(std::make_unique<::Event>(true, false)) {
    Members->Stream = std::shared_ptr<Network::StreamSocket>(std::move(stream));
}

PacketProcessor::~PacketProcessor() {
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
    if (std::shared_ptr<PacketHandler> handler = LockHandler())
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

void PacketProcessor::SetBufferSize(const std::vector<uint8_t>& buffer) {
    ReceiveBufferBytes.store(buffer.capacity());
    if (buffer.capacity() > ReceiveBufferPeak.load())
        ReceiveBufferPeak.store(buffer.capacity());
}

bool PacketProcessor::IsClosed() const {
    MutexLock held(Members->Lock);
    return Members->Closed;
}

size_t PacketProcessor::ReceiveSome(Network::StreamSocket& stream, bool readAhead, void* target,
                                    size_t size) {
    if (!readAhead)
        return stream.Receive(target, size, nullptr, 0, false);
    if (Staged.empty())
        Staged.resize(ReadAheadBytes);
    size_t copied = 0;
    auto* next = static_cast<uint8_t*>(target);
    while (copied < size) {
        if (StagedBegin == StagedEnd) {
            // A remainder as large as the staging space goes straight to its place.
            if (size - copied >= Staged.size())
                return copied + stream.Receive(next + copied, size - copied, nullptr, 0, false);
            // Otherwise what arrived, up to the staging space; the stream is asked again only
            // when the bytes wanted are not all in.
            StagedBegin = 0;
            StagedEnd = stream.Receive(Staged.data(), Staged.size(), nullptr, 0, true);
            if (StagedEnd == 0)
                break;
        }
        const size_t piece = std::min(size - copied, StagedEnd - StagedBegin);
        std::memcpy(next + copied, Staged.data() + StagedBegin, piece);
        StagedBegin += piece;
        copied += piece;
    }
    return copied;
}

bool PacketProcessor::ReadPacket(PacketHeader& header, std::vector<uint8_t>& buffer,
                                 uint32_t& length) {
    MutexLock held(ReceiveLock);
    std::shared_ptr<Network::StreamSocket> stream = LockStream();
    if (!stream)
        return false;
    // A stream that hands over whatever has arrived is read ahead into a small staging buffer,
    // so a packet that arrived whole costs one read, not one for its header and one for its
    // payload. Other streams (a local pipe fills every buffer it is given) are read exactly.
    const uint8_t kind = stream->GetKind();
    const bool readAhead = kind == Network::kInterruptibleStream || kind == Network::kTcpStream ||
                           kind == Network::kTlsStream;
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
    if (length > MaxPayloadSize)
        throw std::bad_alloc();
    // Read the payload as it arrives: each step at most doubles the bytes received so far, so a
    // peer that announces much and sends little costs little memory.
    size_t received = 0;
    while (received < length) {
        const size_t target =
            std::min<size_t>(length, std::max(received + FirstReadStep, 2 * received));
        if (buffer.size() < target) {
            buffer.reserve(target);
            buffer.resize(target);
            SetBufferSize(buffer);
        }
        const size_t want = std::min<size_t>(buffer.size(), length) - received;
        const size_t read = ReceiveSome(*stream, readAhead, buffer.data() + received, want);
        received += read;
        if (read < want) {
            NotifyDisconnected();
            return false;
        }
    }
    return true;
}

int PacketProcessor::ReceiveLoop() {
    std::shared_ptr<ThreadSafeMembers> members = Members;
    std::vector<uint8_t> buffer(1024);
    SetBufferSize(buffer);
    for (;;) {
        {
            MutexLock held(members->Lock);
            if (members->Closed)
                break;
        }
        try {
            // One large packet must not pin its memory for the life of the connection.
            if (buffer.size() > ReceiveBufferKeepLimit) {
                std::vector<uint8_t>().swap(buffer);
                SetBufferSize(buffer);
            }
            PacketHeader header{};
            uint32_t length = 0;
            if (ReadPacket(header, buffer, length))
                Dispatch(header, buffer.data(), length);
            else
                NotifyDisconnected();
        } catch (const Common::Error& error) {
            NotifyError(error);
            NotifyDisconnected();
            break;
        } catch (const std::bad_alloc&) {
            NotifyError(NotEnoughMemory(COMMON_LINE_TAG));
            NotifyDisconnected();
            break;
        }
    }
    std::vector<uint8_t>().swap(buffer);
    SetBufferSize(buffer);
    return 0;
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

// Connectivity::StreamSocketConnection: the packet connection over one stream, its handshake and
// its table of awaited replies; the local-pipe greeting of CreateLocalConnection.
#include "common/mutex.h"
#include "common/trace.h"
#include "connectivity/connection.h"
#include "connectivity/message.h"
#include "connectivity/packet_processor.h"
#include "connectivity/service_table.h"
#include "network/socket/pipe.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <unistd.h>

namespace Connectivity {

namespace {

// UpdateConnectionInfo compares this for equality, so a record with a lower or a higher version is
// refused alike.
constexpr uint32_t ClientInfoVersion = 8;
constexpr uint16_t ClientInfoPrivileged = 1;
// Says that the two version bytes of the record carry values; a record without this bit is read as
// version 1 for both.
constexpr uint16_t ClientInfoHasVersions = 2;

#pragma pack(push, 1)
// Copied to and from the wire as raw memory, so the field order, the widths and the packing are
// the format itself: 4 + 2 + 1 + 1 = 8 bytes, in the byte order of the host.
struct ClientInfoRecord {
    uint32_t Version;
    uint16_t Flags;
    uint8_t MinVersion;
    uint8_t CurrentVersion;
};
#pragma pack(pop)
static_assert(sizeof(ClientInfoRecord) == 8, "the client-information record is 8 bytes");

// Answers identity questions from its own token member and two flags fixed at construction. Client
// information that reaches the connection later does not change an object already made.
class UserInfoExt : public Core::UserInfo {
public:
    UserInfoExt(const Security::Token& token, bool localFlag, bool privilegedCaller)
        : Token(token), LocalFlag(localFlag), PrivilegedCaller(privilegedCaller) {}

    Common::Error GetIdentity(Common::String& identity) const override {
        identity = Token.GetIdentity();
        return {};
    }
    Common::Error GetName(Common::String& name) const override {
        name = Token.GetName();
        return {};
    }
    Common::Error GetTokenFlag1(bool& value) const override {
        // Tests one bit: flags of 3 give 3 & 2 = 2, so true; flags of 1 give 0, so false.
        value = (Token.GetFlags() & 2u) != 0;
        return {};
    }
    Common::Error GetAccessFlag3(bool& value) const override {
        // A set LocalFlag grants this whatever the token holds; the privilege bit is asked only
        // when it is clear.
        value = LocalFlag || Token.HasPrivilegeBit3();
        return {};
    }
    Common::Error IsPrivilegedCaller(bool& value) const override {
        value = PrivilegedCaller;
        return {};
    }
    Common::Error GetAccessFlag5(bool& value) const override {
        value = LocalFlag || Token.HasPrivilegeBit5();
        return {};
    }
    Common::Error IsMemberOf(const Common::String& group, bool& member) const override {
        try {
            // Only a result of exactly 1 counts as membership. When the check throws, the
            // assignment never happens and the caller's value stays as it was.
            member = Token.CheckGroupMembership(group) == 1;
        } catch (const Common::Error& error) {
            return error;
        }
        return {};
    }
    Common::Error GetToken(Security::TokenSource& token) const override {
        token.Assign(Token);
        return {};
    }
    Common::Error Clone(std::unique_ptr<Core::UserInfo>& copy) const override {
        copy = std::make_unique<UserInfoExt>(Token, LocalFlag, PrivilegedCaller);
        return {};
    }

private:
    Security::Token Token;
    bool LocalFlag;
    bool PrivilegedCaller;
};

class StreamSocketConnection : public Connection,
                               public PacketHandler,
                               public std::enable_shared_from_this<StreamSocketConnection> {
public:
    // The object must be owned by a shared_ptr before StartReceiving is called, because that
    // method relies on shared_from_this.
    StreamSocketConnection(std::unique_ptr<Network::StreamSocket> stream, bool clientSide,
                           const ConnectionInfo& info, const Security::TokenSource& token,
                           uint64_t tag)
        : Processor(std::make_shared<PacketProcessor>(std::move(stream))),
          ClientSide(clientSide),
          Info(info),
          Token(token),
          Tag(tag) {
        // The client information goes out while the object is being built, ahead of any request
        // sent through it. Nothing is received until StartReceiving.
        RegisterPacketProcessor(Processor);
        DoHandshake();
    }

    ~StreamSocketConnection() override;

    // The proxy is read only under the status lock (for OnConnectionInfo), so a proxy that goes
    // away clears itself here first.
    void SetProxy(Connection* proxy) {
        MutexLock held(StatusLock);
        Proxy = proxy;
    }

    // Connection
    void SetStatusHandler(ConnectionStatusHandler* handler) override {
        // Status callbacks run with this lock held, so once the new pointer is stored no other
        // thread is still inside the previous handler, and its owner may destroy it.
        MutexLock held(StatusLock);
        StatusHandler = handler;
    }
    void SetRequestHandler(ConnectionRequestHandler* handler) override {
        // The same rule as for the status handler: OnRequest, OnNotification and OnCancel run
        // under this lock.
        MutexLock held(RequestLock);
        RequestHandler = handler;
    }
    void StartReceiving() override;
    std::unique_ptr<CallerReading> DeferReceiving() override {
        std::shared_ptr<PacketProcessor> processor = CurrentProcessor();
        return processor ? processor->DeferReceiving() : nullptr;
    }
    std::shared_ptr<PeerActivity> GetPeerActivity() override {
        std::shared_ptr<PacketProcessor> processor = CurrentProcessor();
        return processor ? processor->GetPeerActivity() : nullptr;
    }
    void Close() override;
    bool IsConnected() override {
        MutexLock held(StateLock);
        // Reports the local state only, which changes in Close or OnDisconnected; nothing is
        // probed on the stream.
        return State != Closed;
    }
    bool SendRequest(Packet& request, std::weak_ptr<ReplyHandler> handler,
                     uint64_t argument) override;
    // Ends the wait on this side: a reply that comes later finds no entry in Route and is dropped.
    // An unknown id also gives true, so the result does not tell whether anything was pending.
    bool CancelRequest(const uint64_t& id) override {
        std::shared_ptr<PacketProcessor> processor;
        {
            MutexLock held(PendingLock);
            auto found = Pending.find(id);
            if (found == Pending.end())
                return true;
            // Moved out of the entry so that the processor is called after PendingLock is
            // released. Between this method and Route, the one that finds and erases the entry is
            // the one that ends the wait.
            processor = std::move(found->second.Processor);
            Pending.erase(found);
        }
        if (processor)
            processor->AwaitReply(id, false);
        return true;
    }
    // The id must be that of the request being answered, since the peer matches on it. An oversize
    // reply gives false here, whereas an oversize request throws.
    bool SendReply(const uint64_t& id, Packet& reply) override {
        return Send(PacketReply, id, reply);
    }
    ConnectionInfo GetInfo() override { return Info; }
    std::unique_ptr<Core::UserInfo> CreateUserInfo() override {
        // Takes the flags as they stand now: before the peer's client information has arrived,
        // PrivilegedCaller is still the value given by the creator.
        return std::make_unique<UserInfoExt>(Token.GetToken(), Info.LocalFlag,
                                             Info.PrivilegedCaller);
    }
    uint64_t GetTag() override { return Tag; }

    // PacketHandler
    void OnDataReceived(uint8_t type, const uint64_t& id, const void* data, size_t size) override;
    void OnDisconnected() override;
    void OnError(const Common::Error& error) override {
        MutexLock held(StatusLock);
        if (StatusHandler)
            StatusHandler->OnError(*this, error);
    }

private:
    enum : int { Open = 0, Closed = 1 };

    // The handler is held weakly, so waiting for a reply does not keep its receiver alive; the
    // processor is held strongly, so the wait can be ended on the one that carried the request.
    struct PendingRequest {
        std::shared_ptr<PacketProcessor> Processor;
        uint64_t Id;
        std::weak_ptr<ReplyHandler> Handler;
    };

    // Hands out a share, so callers can use the processor after StateLock is released and do not
    // block state changes during a send.
    std::shared_ptr<PacketProcessor> CurrentProcessor() {
        MutexLock held(StateLock);
        return Processor;
    }
    bool Send(uint8_t type, uint64_t id, const Packet& packet);
    void DoHandshake();
    void UpdateConnectionInfo(const void* data, size_t size);
    void Route(uint8_t type, const uint64_t& id, const void* data, size_t size);

    // Guarded by StateLock once the object is built. Close stops the processor but leaves the
    // pointer; only the destructor empties it.
    std::shared_ptr<PacketProcessor> Processor;
    const bool ClientSide;
    std::map<uint64_t, PendingRequest> Pending;
    // Goes from Open to Closed once and never back, which lets Close and OnDisconnected agree on
    // who acts on the end of the connection.
    int State = Open;
    Mutex StateLock;
    Mutex PendingLock;
    Mutex RequestLock;
    Mutex StatusLock;
    ConnectionRequestHandler* RequestHandler = nullptr;
    ConnectionStatusHandler* StatusHandler = nullptr;
    // Starts as the creator's values; a valid client-information packet then replaces
    // PrivilegedCaller and the two remote versions.
    ConnectionInfo Info;
    Security::TokenSource Token;
    const uint64_t Tag;
    Connection* Proxy = nullptr;
};

StreamSocketConnection::~StreamSocketConnection() {
    // The handlers go first, so nothing that happens during the sends and the stop below can call
    // into them.
    SetRequestHandler(nullptr);
    SetStatusHandler(nullptr);
    SetProxy(nullptr);
    // The peer stops waiting for the answers to requests nobody awaits any more, oldest first,
    // while the stream still carries them.
    std::map<uint64_t, PendingRequest> pending;
    {
        MutexLock held(PendingLock);
        // Taking the whole table out lets the cancel packets be sent without holding PendingLock.
        pending.swap(Pending);
    }
    for (const auto& [id, entry] : pending)
        if (entry.Processor)
            entry.Processor->SendPacket(PacketCancel, entry.Id, nullptr, 0);
    pending.clear();
    std::shared_ptr<PacketProcessor> processor;
    {
        MutexLock held(StateLock);
        processor.swap(Processor);
    }
    if (processor) {
        UnregisterPacketProcessor(processor.get());
        // Detached before the stop, so that the processor has no handler left to report the stop
        // to.
        processor->SetHandler(std::weak_ptr<PacketHandler>());
        processor->Stop();
    }
}

// Both sides send this record, but only a client may set the privileged bit: a privileged client
// sends flags 2 | 1 = 3, everyone else sends 2. A failed send is only traced, and construction
// goes on.
void StreamSocketConnection::DoHandshake() {
    ClientInfoRecord record{ClientInfoVersion, ClientInfoHasVersions,
                            LowestConnectivityVersion, CurrentConnectivityVersion};
    if (ClientSide && Info.PrivilegedCaller)
        record.Flags |= ClientInfoPrivileged;
    // Drawn from the same sequence as request ids; the receiving branch in Route makes no use of
    // it.
    const uint64_t id = Processor->NextID();
    if (!Processor->SendPacket(PacketClientInfo, id, &record, sizeof(record)))
        Common::TraceError(1, Common::Error(ErrorConnectivity, "Failed to send client info",
                                            COMMON_LINE_TAG));
}

void StreamSocketConnection::StartReceiving() {
    MutexLock held(StateLock);
    std::shared_ptr<PacketHandler> self(shared_from_this());
    if (!Processor)
        return;
    // Set before receiving begins, since otherwise the first packet could arrive with no handler
    // to take it.
    Processor->SetHandler(self);
    Processor->BeginReceive();
}

// Only the first call does anything. A Close by this side is not reported through OnDisconnect,
// because OnDisconnected returns early once the state is Closed.
void StreamSocketConnection::Close() {
    std::shared_ptr<PacketProcessor> processor;
    {
        MutexLock held(StateLock);
        if (State == Closed)
            return;
        State = Closed;
        // Stop runs outside StateLock, which OnDisconnected also takes.
        processor = Processor;
    }
    if (processor)
        processor->Stop();
}

// The peer reads no payload above MaxPayloadSize, and the length field holds 32 bits: a larger
// packet is refused whole before any byte of it is written, never sent cut short.
Common::Error OversizePacketError(size_t size, Common::LineTag tag) {
    // Large enough for the longest text: 70 fixed characters, a size of 20 digits and a limit of
    // 10 make 100.
    char text[160];
    std::snprintf(text, sizeof(text),
                  "The packet of %zu bytes is larger than the peer accepts (at most %u bytes).",
                  size, MaxPayloadSize);
    return Common::Error(ErrorConnectivity, text, tag);
}

bool StreamSocketConnection::Send(uint8_t type, uint64_t id, const Packet& packet) {
    // A packet of exactly MaxPayloadSize still passes. This check also makes the cast to 32 bits
    // below lossless.
    if (packet.GetSize() > MaxPayloadSize) {
        Common::TraceError(3, OversizePacketError(packet.GetSize(), COMMON_LINE_TAG));
        return false;
    }
    std::shared_ptr<PacketProcessor> processor = CurrentProcessor();
    return processor && processor->SendPacket(type, id, packet.GetData(),
                                              static_cast<uint32_t>(packet.GetSize()));
}

// Throws for an oversize request, but returns false when there is no processor or the send fails.
// With an empty or expired handler the request still goes out, and its reply is dropped in Route
// for want of an entry.
bool StreamSocketConnection::SendRequest(Packet& request, std::weak_ptr<ReplyHandler> handler,
                                         uint64_t argument) {
    if (request.GetSize() > MaxPayloadSize)
        Common::ThrowError(OversizePacketError(request.GetSize(), COMMON_LINE_TAG));
    std::shared_ptr<PacketProcessor> processor = CurrentProcessor();
    if (!processor)
        return false;
    const uint64_t id = processor->NextID();
    // The entry goes in before the send: the reply may arrive before the send returns.
    const bool awaited = !handler.expired();
    if (awaited) {
        // Announced before the entry is stored and the packet sent, so the processor already knows
        // of the wait when the reply comes.
        processor->AwaitReply(id, true);
        MutexLock held(PendingLock);
        Pending[id] = PendingRequest{processor, id, handler};
    }
    const bool sent = Send(PacketRequest, id, request);
    if (sent) {
        // The handler may have gone since the check above, hence the second lock. As the reply can
        // overtake the return of the send, OnRequestSent may run after OnReply for the same id.
        if (std::shared_ptr<ReplyHandler> live = handler.lock())
            live->OnRequestSent(*this, id, argument);
    } else if (awaited) {
        {
            // Undoes the registration, as no reply can be expected. Erasing by key does nothing if
            // CancelRequest removed the entry first.
            MutexLock held(PendingLock);
            Pending.erase(id);
        }
        processor->AwaitReply(id, false);
    }
    return sent;
}

// A record of the wrong size or version is traced and leaves Info untouched; the connection stays
// open, and Route still passes the unchanged info to the status handler.
void StreamSocketConnection::UpdateConnectionInfo(const void* data, size_t size) {
    ClientInfoRecord record{};
    // Copied rather than cast, since the payload need not be aligned. Only exactly 8 bytes are
    // accepted: 7 or 9 leave the record zeroed and fail the test below.
    if (size == sizeof(record))
        std::memcpy(&record, data, sizeof(record));
    if (size != sizeof(record) || record.Version != ClientInfoVersion) {
        Common::TraceError(1, Common::Error(ErrorConnectivity, "Wrong ClientInfo version!",
                                            COMMON_LINE_TAG));
        return;
    }
    // From here on the peer's own statement replaces the creator's value. Flags of 3 mean
    // privileged with versions, 2 means versions only.
    Info.PrivilegedCaller = (record.Flags & ClientInfoPrivileged) != 0;
    if (record.Flags & ClientInfoHasVersions) {
        Info.RemoteMinVersion = record.MinVersion;
        Info.RemoteVersion = record.CurrentVersion;
    } else {
        Info.RemoteMinVersion = 1;
        Info.RemoteVersion = 1;
    }
}

// Dispatches one received packet. Errors thrown here or by a handler travel to OnDataReceived,
// which ends the connection.
void StreamSocketConnection::Route(uint8_t type, const uint64_t& id, const void* data,
                                   size_t size) {
    switch (type) {
    case PacketRequest:
    case PacketNotification: {
        // Held for the whole callback, so SetRequestHandler waits until it is over. Without a
        // handler the packet is dropped and no reply is sent.
        MutexLock held(RequestLock);
        if (!RequestHandler)
            return;
        Communication::PacketImpl packet(static_cast<const uint8_t*>(data), size);
        if (type == PacketRequest)
            RequestHandler->OnRequest(*this, id, packet);
        else
            RequestHandler->OnNotification(*this, id, packet);
        return;
    }
    case PacketReply: {
        std::weak_ptr<ReplyHandler> waiting;
        std::shared_ptr<PacketProcessor> processor;
        {
            // The entry is removed before the handler runs, so a second reply with the same id is
            // dropped. The lock is released by then too, and the handler may send further
            // requests, which need it.
            MutexLock held(PendingLock);
            auto found = Pending.find(id);
            if (found == Pending.end())
                return;  // not awaited (any more): dropped
            waiting = found->second.Handler;
            processor = std::move(found->second.Processor);
            Pending.erase(found);
        }
        if (processor)
            processor->AwaitReply(id, false);
        // Empty when the receiver was destroyed while waiting; the reply is then discarded
        // silently.
        if (std::shared_ptr<ReplyHandler> handler = waiting.lock()) {
            // Lent, not copied: a large reply is held once while it is handled.
            Communication::PacketImpl reply(static_cast<const uint8_t*>(data), size);
            handler->OnReply(*this, id, reply);
        }
        return;
    }
    case PacketCancel: {
        MutexLock held(RequestLock);
        if (RequestHandler)
            RequestHandler->OnCancel(*this, id);
        return;
    }
    case PacketClientInfo: {
        // A copy is taken under RequestLock and reported under StatusLock, so the two locks are
        // never held together here.
        ConnectionInfo info;
        {
            MutexLock held(RequestLock);
            UpdateConnectionInfo(data, size);
            info = Info;
        }
        MutexLock held(StatusLock);
        // The handler is given the proxy where one is set, so that it sees the same object the
        // creator holds.
        if (StatusHandler)
            StatusHandler->OnConnectionInfo(Proxy ? *Proxy : *this, info);
        return;
    }
    default: {
        // Only the five types exist: a peer that sends another breaks the protocol, and the
        // connection ends with that reason (OnDataReceived reports it and closes).
        char text[80];
        std::snprintf(text, sizeof(text), "The peer sent a packet of unknown type %u.",
                      unsigned{type});
        Common::ThrowError(Common::Error(ErrorConnectivity, text, COMMON_LINE_TAG));
    }
    }
}

void StreamSocketConnection::OnDataReceived(uint8_t type, const uint64_t& id, const void* data,
                                            size_t size) {
    try {
        Route(type, id, data, size);
    } catch (const Common::Error& error) {
        // Reported before closing, so the status handler learns the reason; after Close,
        // OnDisconnected stays silent. Exceptions other than these two kinds pass on to the
        // caller.
        OnError(error);
        Close();
    } catch (const std::bad_alloc&) {
        OnError(Common::Error(2, "Not enough memory.", COMMON_LINE_TAG));
        Close();
    }
}

// Tells the status handler of an end this side did not ask for, at most once. StateLock is
// released before the callback, so the handler can call IsConnected.
void StreamSocketConnection::OnDisconnected() {
    {
        MutexLock held(StateLock);
        if (State == Closed)
            return;
        State = Closed;
    }
    MutexLock held(StatusLock);
    if (StatusHandler)
        StatusHandler->OnDisconnect(*this);
}

// What creators receive: normally the only strong owner of the connection.
class StreamSocketConnectionProxy : public Connection {
public:
    explicit StreamSocketConnectionProxy(std::shared_ptr<StreamSocketConnection> connection)
        : Target(std::move(connection)) {}
    // Runs before Target is released, so the connection cannot hand a dead proxy to
    // OnConnectionInfo; SetProxy waits for such a callback on another thread to finish.
    ~StreamSocketConnectionProxy() override { Target->SetProxy(nullptr); }

    void SetStatusHandler(ConnectionStatusHandler* handler) override {
        Target->SetStatusHandler(handler);
    }
    void SetRequestHandler(ConnectionRequestHandler* handler) override {
        Target->SetRequestHandler(handler);
    }
    void StartReceiving() override { Target->StartReceiving(); }
    std::unique_ptr<CallerReading> DeferReceiving() override {
        return Target->DeferReceiving();
    }
    std::shared_ptr<PeerActivity> GetPeerActivity() override { return Target->GetPeerActivity(); }
    void Close() override { Target->Close(); }
    bool IsConnected() override { return Target->IsConnected(); }
    bool SendRequest(Packet& request, std::weak_ptr<ReplyHandler> handler,
                     uint64_t argument) override {
        return Target->SendRequest(request, std::move(handler), argument);
    }
    bool CancelRequest(const uint64_t& id) override { return Target->CancelRequest(id); }
    bool SendReply(const uint64_t& id, Packet& reply) override {
        return Target->SendReply(id, reply);
    }
    ConnectionInfo GetInfo() override { return Target->GetInfo(); }
    std::unique_ptr<Core::UserInfo> CreateUserInfo() override { return Target->CreateUserInfo(); }
    uint64_t GetTag() override { return Target->GetTag(); }

private:
    // Must not be empty: every method and the destructor use it unchecked.
    std::shared_ptr<StreamSocketConnection> Target;
};

}  // namespace

// Makes the client side, with a default token source and a tag of all ones (18446744073709551615).
// The client information has been sent, or its failure traced, on return; the caller sets its
// handlers and then calls StartReceiving.
Common::Error CreateStreamSocketConnection(std::unique_ptr<Network::StreamSocket> stream,
                                           const ConnectionInfo& info,
                                           std::unique_ptr<Connection>& out) {
    auto connection = std::make_shared<StreamSocketConnection>(
        std::move(stream), true, info, Security::TokenSource(), ~uint64_t(0));
    auto proxy = std::make_unique<StreamSocketConnectionProxy>(connection);
    connection->SetProxy(proxy.get());
    out = std::move(proxy);
    return Common::Error();
}

// Sends the greeting in a fixed order: version, mode byte where the version has one, then the
// identity. The caller's pointer is assigned only after all of it went out, so on failure it keeps
// its value and the pipe is released.
Common::Error CreateLocalConnection(const char* pipeName, const Security::Token& token,
                                    std::unique_ptr<Network::StreamSocket>& out) {
    try {
        std::unique_ptr<Network::Pipe> pipe = Network::ConnectToNamedPipe(pipeName, 2);
        uint16_t version = 0;
        const Common::Error lookup = GetPipeVersion(pipeName, version);
        if (!lookup.IsSuccess())
            return Common::Error(ErrorPipeVersion, COMMON_LINE_TAG).SetSubError(lookup);
        Network::SendOverNamedPipe(
            *pipe, std::vector<uint8_t>{static_cast<uint8_t>(version & 0xFF),
                                        static_cast<uint8_t>(version >> 8)});
        const bool external = (token.GetFlags() & 1u) != 0;
        // The mode byte and the token type go unchecked: a broken pipe fails the next send.
        if (version > 2) {
            // Versions up to 2 have no mode byte; there the identity follows the version directly.
            const uint8_t mode = external ? 2 : 1;
            pipe->Write(&mode, 1);
        }
        if (external) {
            // An external token sends its type as one byte, then its view; the other branch sends
            // credentials without a type byte.
            const uint8_t type = token.GetType();
            pipe->Write(&type, 1);
            const Security::ExternalView view = Security::GetExternalView(token);
            Network::SendOverNamedPipe(*pipe,
                                       std::vector<uint8_t>(view.data, view.data + view.size));
        } else {
            const Security::PosixView view = Security::GetPosixView(token);
            // The process id is that of the running process, while the user and group ids come
            // from the token and may differ from the process's own.
            Network::SendOverNamedPipe(
                *pipe, Network::PipeCredentials{static_cast<uint32_t>(getpid()), view.uid,
                                                view.gid});
        }
        out = Network::CreatePipeSocket(std::move(pipe));
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

}  // namespace Connectivity

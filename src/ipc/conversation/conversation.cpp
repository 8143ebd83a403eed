/*
 * Runs request and reply exchanges over one connection, matching each answer to its question in
 * both directions. An outgoing request registers a RequestHandlerCrutch under a new id, is framed
 * behind the header and sent; the connection later hands the reply to that crutch, which calls the
 * sender and unregisters itself. An incoming request is noted with the connection's own id for it,
 * passed to the handler, and answered through that note. The state machine gates sending and
 * closing. Callbacks first take a shared reference to the conversation, because user code they
 * call may release its owner.
 */
#include "ipc/conversation/conversation.h"

#include "common/assertion.h"
#include "common/event.h"
#include "common/format.h"
#include "common/mutex.h"
#include "common/trace.h"
#include "ipc/binding/calls/job_request.h"
#include "network/session/multithread_framework.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace Communication {

// Fields are copied one by one because the struct has padding: on common ABIs Kind sits at offset
// 56 in memory but at 53 on the wire, so copying the whole struct would shift it. The integers
// keep the host's byte order, so the little-endian layout relies on a little-endian host.
void WriteConversationHeader(const ConversationHeader& header, uint8_t* out) {
    std::memcpy(out, &header.RequestID, 8);
    std::memcpy(out + 8, &header.ParentRequestID, 8);
    std::memcpy(out + 16, header.ConversationID, 37);
    std::memcpy(out + 53, &header.Kind, 4);
}

bool ReadConversationHeader(const void* data, size_t size, ConversationHeader& header) {
    if (data == nullptr || size < ConversationHeaderSize)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::memcpy(&header.RequestID, bytes, 8);
    std::memcpy(&header.ParentRequestID, bytes + 8, 8);
    std::memcpy(header.ConversationID, bytes + 16, 37);
    // The peer's 37 bytes need not end in zero; forcing the last one keeps the array a terminated
    // string.
    header.ConversationID[36] = 0;
    std::memcpy(&header.Kind, bytes + 53, 4);
    return true;
}

namespace {

// A packet owning its bytes.
class BufferPacket final : public Connectivity::Packet {
public:
    size_t GetSize() const override { return Bytes.size(); }
    const void* GetData() const override { return Bytes.data(); }
    std::vector<uint8_t> Bytes;
};

// Splits a received conversation packet; a packet shorter than the header is traced (level 3)
// and refused.
bool SplitPacket(const Connectivity::Packet& packet, ConversationHeader& header,
                 PacketImpl& message) {
    if (!ReadConversationHeader(packet.GetData(), packet.GetSize(), header)) {
        Common::TraceError(3, Common::Error(ErrorTruncatedMessage, COMMON_LINE_TAG));
        return false;
    }
    // The header check has passed, so the subtraction cannot wrap: a packet of exactly 57 bytes
    // yields an empty message.
    message.Set(static_cast<const uint8_t*>(packet.GetData()) + ConversationHeaderSize,
                packet.GetSize() - ConversationHeaderSize);
    return true;
}

// Declared early because the crutch keeps a weak pointer to it; the crutch's OnReply and Fail are
// defined after ConversationImpl, where its members are known.
class ConversationImpl;

// One sent request or cancel awaiting its reply: turns the connection's reply into a call of
// the sender's request handler.
class RequestHandlerCrutch final : public Connectivity::ReplyHandler,
                                   public Network::MultithreadFramework,
                                   public std::enable_shared_from_this<RequestHandlerCrutch> {
public:
    RequestHandlerCrutch(std::weak_ptr<RequestHandler> handler,
                         std::weak_ptr<ConversationImpl> conversation, uint64_t requestID)
        : Handler(std::move(handler)), Owner(std::move(conversation)),
          Factory(CreateMessageFactory()), RequestID(requestID) {}
    ~RequestHandlerCrutch() override { Stop(0); }

    uint64_t GetRequestID() const { return RequestID; }
    void OnReply(Connectivity::Connection& connection, const uint64_t& id,
                 Connectivity::Packet& reply) override;
    void OnRequestSent(Connectivity::Connection&, const uint64_t&, uint64_t) override {}

private:
    // Ends the wait with the error instead of a reply (when the wait still runs).
    void Fail(const Common::Error& error);

    std::weak_ptr<RequestHandler> Handler;
    // Weak, because the conversation's RequestHandlers map owns the crutch; a strong pointer back
    // would form a cycle and neither would be destroyed.
    std::weak_ptr<ConversationImpl> Owner;
    std::unique_ptr<MessageFactory> Factory;
    // The conversation's own id for the request, not the connection's id that OnReply receives as
    // its second argument.
    const uint64_t RequestID;
};

// Receive holds HandlerLock while the handler runs, and a handler that sends or replies then takes
// IdLock, RequestHandlersLock or IncomingLock. Those three are released before a handler, a Stop
// or the connection is called. Keep that order: calling a handler with one of them held could
// deadlock two threads.
class ConversationImpl final : public ConversationInner,
                               public Connectivity::ConnectionStatusHandler,
                               public Connectivity::ConnectionRequestHandler,
                               public Connectivity::ReplyHandler,
                               public Network::MultithreadFramework,
                               public std::enable_shared_from_this<ConversationImpl> {
public:
    ConversationImpl(const Common::Guid& id, std::unique_ptr<Connectivity::Connection> connection,
                     ConversationHandler* handler, uint8_t remoteVersion)
        : Connection(std::move(connection)), Factory(CreateMessageFactory()),
          RemoteVersion(remoteVersion), Handler(handler), Id(id) {
        Common::GuidToChars(IdText, Id);
        HandlerReady.Set();
    }

    ~ConversationImpl() override {
        // Stop comes first because AfterStop still uses Connection. It must also run in this
        // destructor: once a base destructor runs, the AfterStop override is no longer reached.
        Stop(0);
        // Members are destroyed in reverse order of declaration, so HandlerLock and Incoming would
        // go before Connection. Resetting it here ends the connection while everything its
        // callbacks use still exists.
        Connection.reset();
    }

    // Conversation
    void Close() override { DoClose(false, 0); }
    const Common::Guid& GetID() override { return Id; }
    uint64_t GetTag() override { return Connection->GetTag(); }
    void SetHandler(ConversationHandler* handler) override {
        {
            ::MutexLock held(HandlerLock);
            Handler = handler;
        }
        HandlerReady.Set();
    }
    uint64_t SendRequest(Binding::Request& request, const std::weak_ptr<RequestHandler>& handler,
                         const uint64_t& parentRequestID) override;
    void SendReply(ReplyMessage& reply, const uint64_t& requestID) override;
    bool SendCancel(const uint64_t& requestID,
                    const std::weak_ptr<RequestHandler>& handler) override;
    bool Start() override { return MultithreadFramework::Start(0); }
    uint64_t GetState() override { return MultithreadFramework::GetState(); }
    size_t GetPendingRequestCount() override {
        ::MutexLock held(RequestHandlersLock);
        return RequestHandlers.size();
    }

    // ReplyHandler: the answer to this conversation's close request.
    void OnReply(Connectivity::Connection&, const uint64_t&, Connectivity::Packet& reply) override {
        ConversationHeader header;
        PacketImpl message;
        // Only a close reply counts, and ChangeState accepts Closed only from Closing, so a close
        // reply that arrives in another state changes nothing.
        if (SplitPacket(reply, header, message) && header.Kind == KindClose)
            ChangeState(&MultithreadFramework::CompareExchangeState, StateClosed);
    }
    void OnRequestSent(Connectivity::Connection&, const uint64_t&, uint64_t) override {}

    // ConnectionStatusHandler
    void OnDisconnect(Connectivity::Connection&) override {
        std::shared_ptr<ConversationImpl> self;
        if (!HoldThis(self))
            return;
        {
            ::MutexLock held(HandlerLock);
            if (Handler)
                Handler->OnError(Common::Error(
                    ErrorDisconnected,
                    u"The connection to the peer was closed.",
                    COMMON_LINE_TAG));
        }
        // Runs after HandlerLock is released; the local self keeps the object alive through
        // AfterStop even if the handler dropped the proxy in OnError.
        Stop(0);
    }
    void OnError(Connectivity::Connection&, const Common::Error& error) override {
        // Declared before the lock so that it is destroyed after it: if this is the last
        // reference, the conversation and its HandlerLock must not go while the lock is still
        // held.
        std::shared_ptr<ConversationImpl> self;
        if (!HoldThis(self))
            return;
        HandlerReady.Wait();
        ::MutexLock held(HandlerLock);
        if (Handler)
            Handler->OnError(error);
    }
    void OnConnectionInfo(Connectivity::Connection&,
                          const Connectivity::ConnectionInfo& info) override {
        // The version comes from the peer's bytes: one that changes (or turns unknown) while
        // the conversation runs breaks the protocol, and the connection ends with that reason
        // (the connection turns the thrown error into its error and closes).
        const uint8_t current = RemoteVersion.load();
        if (current != Connectivity::CONNECTIVITY_VERSION_UNKNOWN && current != info.RemoteVersion)
            Common::ThrowError(Common::Error(
                ErrorProtocol,
                Common::FormatPlaceholders(
                    u"Protocol error: the peer changed its connectivity version from {0} to {1} "
                    u"during the conversation.",
                    std::to_string(current), std::to_string(info.RemoteVersion)),
                COMMON_LINE_TAG));
        // Reached only when the version was unknown or is unchanged, so a new value is stored only
        // while none is known.
        RemoteVersion = info.RemoteVersion;
    }

    // ConnectionRequestHandler
    void OnRequest(Connectivity::Connection&, const uint64_t& id,
                   Connectivity::Packet& request) override {
        // The last argument tells Receive whether to note the id for a reply. An ordinary
        // notification is not noted, so a SendReply to its id finds no entry and sends nothing.
        Receive(id, request, true);
    }
    void OnNotification(Connectivity::Connection&, const uint64_t& id,
                        Connectivity::Packet& request) override {
        Receive(id, request, false);
    }
    void OnCancel(Connectivity::Connection&, const uint64_t&) override {}

    void RemoveRequestHandler(uint64_t requestID) {
        std::shared_ptr<RequestHandlerCrutch> crutch;
        {
            ::MutexLock held(RequestHandlersLock);
            auto found = RequestHandlers.find(requestID);
            // An id that is already gone is accepted, so the sending and replying paths need not
            // agree on who removes it.
            if (found == RequestHandlers.end())
                return;
            crutch = std::move(found->second);
            RequestHandlers.erase(found);
        }
        // The entry is moved out under the lock and stopped after it, so Stop runs without
        // RequestHandlersLock, while the local pointer keeps the crutch alive.
        crutch->Stop(0);
    }

protected:
    bool ChangeState(Transition transition, uint64_t desired) override {
        const uint64_t current = MultithreadFramework::GetState();
        // The normal path is Open, Closing, Closed; every state but Stopped may go to Stopped, and
        // Open can be entered from Stopped or Closed. A second Close finds Closing, and Closing to
        // Closing is not listed, so it returns false. The transition gets the same current value
        // that was checked, so that a compare-exchange fails if another thread changed the state
        // in between.
        const bool allowed = (current == StateStopped && desired == StateOpen) ||
                             (current != StateStopped && desired == StateStopped) ||
                             (current == StateOpen && desired == StateClosing) ||
                             (current == StateClosing && desired == StateClosed) ||
                             (current == StateClosed && desired == StateOpen);
        return allowed && (this->*transition)(current, desired);
    }
    bool AfterStart(uint64_t) override {
        if (!Connection->IsConnected())
            return false;
        // Both handlers are set before receiving starts, so the first packet or status change
        // already has a receiver.
        Connection->SetStatusHandler(this);
        Connection->SetRequestHandler(this);
        Connection->StartReceiving();
        return true;
    }
    bool AfterStop(uint64_t) override {
        HandlerReady.Set();
        // The connection was given plain pointers to this object; they are cleared here so that it
        // does not call a conversation that is stopped or being destroyed.
        Connection->SetRequestHandler(nullptr);
        Connection->SetStatusHandler(nullptr);
        return true;
    }

private:
    bool HoldThis(std::shared_ptr<ConversationImpl>& self) {
        // lock() yields null once the last shared owner is gone, where shared_from_this() would
        // throw. Callers keep self as a local for as long as they use the object.
        self = weak_from_this().lock();
        if (self)
            return true;
        Common::TraceError(
            1, Common::Error(ErrorPrematureDestruction,
                             u"Internal error: Premature destruction of the conversation object.",
                             COMMON_LINE_TAG));
        return false;
    }

    uint64_t NextRequestID() {
        ::MutexLock held(IdLock);
        // Requests, cancels and close requests share this counter: if the first request is 1, a
        // cancel sent next is 2. The value 0 is left out because SendRequest returns it for
        // failure and replies carry it as RequestID.
        LastRequestID = NextRequestIdAfter(LastRequestID);
        return LastRequestID;
    }

    uint8_t SendVersion() {
        // Loaded once, so the value checked is the value returned even if OnConnectionInfo stores
        // another meanwhile.
        const uint8_t version = RemoteVersion.load();
        if (version == Connectivity::CONNECTIVITY_VERSION_UNKNOWN)
            Common::ReportAssertion(
                "RemoteConnectivityVersion != Connectivity::CONNECTIVITY_VERSION_UNKNOWN",
                __FILE__, __LINE__);
        return version;
    }

    void Frame(BufferPacket& out, uint32_t kind, uint64_t requestID, uint64_t parentID,
               const Connectivity::Packet& message) {
        ConversationHeader header;
        header.RequestID = requestID;
        header.ParentRequestID = parentID;
        std::memcpy(header.ConversationID, IdText, sizeof IdText);
        header.Kind = kind;
        // A 20-byte message gives 77 bytes, with the message at offset 57. An empty one leaves
        // just the header, and the copy below is skipped because its data pointer may be null.
        out.Bytes.resize(ConversationHeaderSize + message.GetSize());
        WriteConversationHeader(header, out.Bytes.data());
        if (message.GetSize() != 0)
            std::memcpy(out.Bytes.data() + ConversationHeaderSize, message.GetData(),
                        message.GetSize());
    }

    bool SendPacket(uint32_t kind, RequestMessage& message,
                    const std::weak_ptr<Connectivity::ReplyHandler>& replyHandler,
                    uint64_t requestID, uint64_t parentID) {
        BufferPacket packet;
        Frame(packet, kind, requestID, parentID, message.GetPacket(SendVersion()));
        // The reply handler is passed as a weak pointer, so someone else must own it until the
        // reply comes: the RequestHandlers map for requests and cancels, the proxy for a close.
        return Connection->SendRequest(packet, replyHandler, 0);
    }

    void SendReplyPacket(uint32_t kind, ReplyMessage& reply, uint64_t requestID) {
        uint64_t connectivityID = 0;
        {
            ::MutexLock held(IncomingLock);
            auto found = Incoming.find(requestID);
            if (found == Incoming.end()) {
                Common::ReportAssertion("extractResult && \"Double reply?\"", __FILE__, __LINE__);
                Common::TraceError(3, Common::Error(ErrorHolderInitialization, COMMON_LINE_TAG));
                return;
            }
            connectivityID = found->second;
            // The entry is taken out before sending, so each noted request gets at most one reply
            // even if two threads answer. If peer request 7 came under connection id 42, the reply
            // goes to 42 with RequestID 0 and ParentRequestID 7, and a second reply to 7 ends in
            // the branch above.
            Incoming.erase(found);
        }
        BufferPacket packet;
        Frame(packet, kind, 0, requestID, reply.GetPacket());
        Connection->SendReply(connectivityID, packet);
    }

    std::shared_ptr<RequestHandlerCrutch> AddRequestHandler(
        const std::weak_ptr<RequestHandler>& handler, uint64_t requestID) {
        auto crutch = std::make_shared<RequestHandlerCrutch>(handler, weak_from_this(), requestID);
        // Started before it is registered and sent, because OnReply and Fail ignore a crutch that
        // is not Running.
        crutch->MultithreadFramework::Start(0);
        ::MutexLock held(RequestHandlersLock);
        RequestHandlers[requestID] = crutch;
        return crutch;
    }

    bool StopRequestHandlers() {
        // The pointers are copied so that each Stop runs without RequestHandlersLock. OnReply and
        // Fail check for Running, so a crutch stopped here no longer calls its sender.
        std::vector<std::shared_ptr<RequestHandlerCrutch>> stopping;
        {
            ::MutexLock held(RequestHandlersLock);
            for (auto& [id, crutch] : RequestHandlers)
                stopping.push_back(crutch);
        }
        for (auto& crutch : stopping)
            crutch->Stop(0);
        return !stopping.empty();
    }

    // False, traced at level 3, when the peer sent a request id that is still being answered:
    // the peer's mistake drops its packet and leaves the first request's answer in place.
    bool RecordIncomingRequest(uint64_t requestID, uint64_t connectivityID) {
        ::MutexLock held(IncomingLock);
        // emplace does not overwrite an existing entry, as operator[] would.
        if (Incoming.emplace(requestID, connectivityID).second)
            return true;
        Common::TraceError(3, Common::Error(ErrorBadRequestID,
                                            u"A request id that is still being answered came "
                                            u"again; the packet is dropped.",
                                            COMMON_LINE_TAG));
        return false;
    }

    // Close as the local closer (receiver false) or as the receiver of close request R.
    void DoClose(bool receiver, uint64_t closeRequestID) {
        // This transition is the gate: of several callers closing at once, one gets from Open to
        // Closing and the others return here.
        if (!ChangeState(&MultithreadFramework::CompareExchangeState, StateClosing))
            return;
        const bool hadPending = StopRequestHandlers();
        if (!receiver) {
            if (!hadPending)
                return;
            auto message = Factory->CreateRequestMessage();
            std::weak_ptr<Connectivity::ReplyHandler> self =
                std::static_pointer_cast<Connectivity::ReplyHandler>(shared_from_this());
            // The conversation itself takes the reply, so no crutch is registered; its OnReply
            // then moves Closing to Closed. SendPacket is called directly because SendRequest
            // needs Open, which has just been left.
            SendPacket(KindClose, *message, self, NextRequestID(), 0);
            return;
        }
        auto reply = Factory->CreateReplyMessage(Common::Success, nullptr, 0);
        // Uses SendReplyPacket because SendReply refuses to send outside Open. The receiver has no
        // answer to wait for, so it goes on to Closed itself.
        SendReplyPacket(KindClose, *reply, closeRequestID);
        ChangeState(&MultithreadFramework::CompareExchangeState, StateClosed);
    }

    void Receive(uint64_t connectivityID, Connectivity::Packet& packet, bool expectsReply) {
        ConversationHeader header;
        PacketImpl bytes;
        if (!SplitPacket(packet, header, bytes))
            return;
        std::shared_ptr<ConversationImpl> self;
        if (header.Kind == KindClose || header.Kind == KindCancel) {
            if (!HoldThis(self))
                return;
            // Noted before the handler is called, since OnCancel may answer with SendReply inside
            // the callback and DoClose looks up the close request's id.
            if (!RecordIncomingRequest(header.RequestID, connectivityID))
                return;
            HandlerReady.Wait();
            ::MutexLock held(HandlerLock);
            if (!Handler)
                return;
            if (header.Kind == KindCancel) {
                // A cancel has an id of its own and names its target as parent: RequestID 8 with
                // ParentRequestID 7 reaches the handler as cancel 8 of request 7.
                Handler->OnCancel(Id, header.RequestID, header.ParentRequestID);
                return;
            }
            Handler->OnClose(Id);
            DoClose(true, header.RequestID);
            return;
        }
        const uint8_t version = RemoteVersion.load();
        if (version == Connectivity::CONNECTIVITY_VERSION_UNKNOWN)
            Common::ReportAssertion(
                "RemoteConnectivityVersion != Connectivity::CONNECTIVITY_VERSION_UNKNOWN",
                __FILE__, __LINE__);
        auto message = Factory->CreateRequestMessage();
        const Common::Error restored = message->RestoreMessage(bytes, version);
        if (!restored.IsSuccess())
            Common::ThrowError(restored);
        // Done after the message was restored: a message that fails throws above and leaves no
        // entry in Incoming for a request the handler did not see.
        if (expectsReply && !RecordIncomingRequest(header.RequestID, connectivityID))
            return;
        if (!HoldThis(self))
            return;
        HandlerReady.Wait();
        ::MutexLock held(HandlerLock);
        if (Handler)
            Handler->OnRequest(*this, header.RequestID, *message, 0);
    }

    ::Mutex RequestHandlersLock;
    // Keyed by ids from NextRequestID. Incoming below is keyed by ids the peer chose; both sides
    // may count from 1, so the same number can be in both maps and mean different requests.
    std::map<uint64_t, std::shared_ptr<RequestHandlerCrutch>> RequestHandlers;
    ::Event HandlerReady{true, false};
    std::unique_ptr<Connectivity::Connection> Connection;
    std::unique_ptr<MessageFactory> Factory;
    // Atomic because OnConnectionInfo stores it on the receive thread while other threads read it
    // to send.
    std::atomic<uint8_t> RemoteVersion;
    ::Mutex IdLock;
    uint64_t LastRequestID = 0;
    ::Mutex HandlerLock;
    // Not owned and guarded by HandlerLock; the handler must outlive its use here, which ends when
    // SetHandler has replaced it or the conversation is destroyed.
    ConversationHandler* Handler;
    const Common::Guid Id;
    char IdText[37] = {};
    ::Mutex IncomingLock;
    // Maps the peer's request id to the connection's id for the same packet. An entry lasts from
    // RecordIncomingRequest until SendReplyPacket takes it.
    std::map<uint64_t, uint64_t> Incoming;
};

uint64_t ConversationImpl::SendRequest(Binding::Request& request,
                                       const std::weak_ptr<RequestHandler>& handler,
                                       const uint64_t& parentRequestID) {
    std::shared_ptr<ConversationImpl> self;
    if (!HoldThis(self) || MultithreadFramework::GetState() != StateOpen)
        return 0;
    // Holds the temporary wrapper for a request that is not a JobRequestImpl already. It lives to
    // the end of the function because the message sent below is a reference obtained from the
    // wrapper.
    std::unique_ptr<Binding::JobRequestImpl> borrowed;
    auto* wrapped =
        static_cast<Binding::JobRequestImpl*>(request.DynamicCast("PN7Binding14JobRequestImplE"));
    if (wrapped == nullptr) {
        borrowed = std::make_unique<Binding::JobRequestImpl>(request);
        wrapped = borrowed.get();
    }
    const uint64_t requestID = NextRequestID();
    // Registered before sending, because the reply can arrive on the receive thread before
    // SendPacket returns. A failed send takes the entry out again.
    auto crutch = AddRequestHandler(handler, requestID);
    // A message that cannot take the peer's form throws from here; the request handler stays
    // registered until the conversation closes or ends.
    RequestMessage& message = wrapped->CreateMessage();
    if (!SendPacket(KindRequest, message, crutch, requestID, parentRequestID)) {
        RemoveRequestHandler(requestID);
        return 0;
    }
    return requestID;
}

void ConversationImpl::SendReply(ReplyMessage& reply, const uint64_t& requestID) {
    std::shared_ptr<ConversationImpl> self;
    if (!HoldThis(self) || MultithreadFramework::GetState() != StateOpen)
        return;
    SendReplyPacket(KindReply, reply, requestID);
}

bool ConversationImpl::SendCancel(const uint64_t& requestID,
                                  const std::weak_ptr<RequestHandler>& handler) {
    std::shared_ptr<ConversationImpl> self;
    if (!HoldThis(self) || MultithreadFramework::GetState() != StateOpen)
        return false;
    const uint64_t cancelID = NextRequestID();
    auto crutch = AddRequestHandler(handler, cancelID);
    auto message = Factory->CreateRequestMessage();
    // The cancelled id travels as the parent id: cancelling request 5 may go out as RequestID 6
    // with ParentRequestID 5. The entry of request 5 is left alone, so its own reply can still
    // reach its handler.
    if (!SendPacket(KindCancel, *message, crutch, cancelID, requestID)) {
        RemoveRequestHandler(cancelID);
        return false;
    }
    return true;
}

void RequestHandlerCrutch::OnReply(Connectivity::Connection&, const uint64_t&,
                                   Connectivity::Packet& packet) {
    ConversationHeader header;
    PacketImpl bytes;
    // A reply that cannot be read fails its call at once: dropped, it would leave the call
    // waiting for an answer the peer has given.
    constexpr size_t ReplyHeaderSize = ConversationHeaderSize + 8;
    // The smallest usable reply is 57 + 8 = 65 bytes. One of 60 bytes splits into the header and 3
    // bytes, so it fails here and is reported as 60 of 65.
    if (!SplitPacket(packet, header, bytes) || bytes.GetSize() < 8) {
        Fail(Common::Error(ErrorProtocol,
                           Common::FormatPlaceholders(
                               u"Protocol error: the reply to request {0} was shorter than its "
                               u"header ({1} of {2} bytes).",
                               std::to_string(RequestID), std::to_string(packet.GetSize()),
                               std::to_string(ReplyHeaderSize)),
                           COMMON_LINE_TAG));
        return;
    }
    // The connection routed the reply here by its own id; a conversation header naming another
    // request is the peer's fault, not ours: the call fails and the reply is not used.
    if (header.ParentRequestID != RequestID) {
        Fail(Common::Error(ErrorProtocol,
                           Common::FormatPlaceholders(
                               u"Protocol error: the reply to request {0} names request {1} as "
                               u"the one it answers.",
                               std::to_string(RequestID), std::to_string(header.ParentRequestID)),
                           COMMON_LINE_TAG));
        return;
    }
    // The reply is handled before this call returns, while the connection's bytes live.
    auto reply = Factory->CreateReplyMessage();
    const Common::Error restored = reply->LendMessage(bytes);
    if (!restored.IsSuccess()) {
        // Its header announces more than it holds.
        Common::Error cut(ErrorProtocol,
                          Common::FormatPlaceholders(
                              u"Protocol error: the reply to request {0} is shorter than its "
                              u"header announces ({1} bytes).",
                              std::to_string(RequestID), std::to_string(packet.GetSize())),
                          COMMON_LINE_TAG);
        cut.SetSubError(restored);
        Fail(cut);
        return;
    }
    auto handler = Handler.lock();
    auto conversation = Owner.lock();
    if (!handler || !conversation)
        return;
    // RemoveRequestHandler below drops the map's reference, which may be the last one; self keeps
    // this object valid for the Stop that follows.
    auto self = weak_from_this().lock();
    if (!self) {
        Common::TraceError(1, Common::Error(ErrorHolderInitialization,
                                            u"Error occurred while initializing an object memory "
                                            u"holder.",
                                            COMMON_LINE_TAG));
        return;
    }
    // A crutch already stopped, by a close for instance, does not call its sender.
    if (GetState() != Running)
        return;
    handler->OnReplyReceived(*conversation, header.RequestID, *reply);
    conversation->RemoveRequestHandler(RequestID);
    // RemoveRequestHandler returns without stopping anything when the entry is already gone; this
    // call covers that case.
    Stop(0);
}

void RequestHandlerCrutch::Fail(const Common::Error& error) {
    auto handler = Handler.lock();
    auto conversation = Owner.lock();
    auto self = weak_from_this().lock();
    if (!handler || !conversation || !self || GetState() != Running)
        return;
    // Ends the wait the way OnReply does: sender first, then removal and Stop. The Running check
    // above lets later calls return without a second callback.
    handler->OnError(error);
    conversation->RemoveRequestHandler(RequestID);
    Stop(0);
}

// What the factory hands out: the one lasting owner of the conversation.
class ConversationProxy final : public ConversationInner {
public:
    // The factory must return a unique_ptr, while the implementation needs a shared owner for
    // weak_from_this. The proxy joins the two: destroying it drops the lasting reference, and the
    // implementation is destroyed once no callback holds it.
    explicit ConversationProxy(std::shared_ptr<ConversationImpl> impl) : Impl(std::move(impl)) {}
    void Close() override { Impl->Close(); }
    const Common::Guid& GetID() override { return Impl->GetID(); }
    uint64_t GetTag() override { return Impl->GetTag(); }
    void SetHandler(ConversationHandler* handler) override { Impl->SetHandler(handler); }
    uint64_t SendRequest(Binding::Request& request, const std::weak_ptr<RequestHandler>& handler,
                         const uint64_t& parentRequestID) override {
        return Impl->SendRequest(request, handler, parentRequestID);
    }
    void SendReply(ReplyMessage& reply, const uint64_t& requestID) override {
        Impl->SendReply(reply, requestID);
    }
    bool SendCancel(const uint64_t& requestID,
                    const std::weak_ptr<RequestHandler>& handler) override {
        return Impl->SendCancel(requestID, handler);
    }
    bool Start() override { return Impl->Start(); }
    uint64_t GetState() override { return Impl->GetState(); }
    size_t GetPendingRequestCount() override { return Impl->GetPendingRequestCount(); }

private:
    std::shared_ptr<ConversationImpl> Impl;
};

class ConversationFactoryImpl final : public ConversationFactory {
public:
    explicit ConversationFactoryImpl(uint8_t version) : Version(version) {}
    std::unique_ptr<Conversation> CreateConversation(
        std::unique_ptr<Connectivity::Connection> connection) override {
        // Without a handler, incoming requests are dropped until SetHandler supplies one.
        return CreateConversation(std::move(connection), nullptr);
    }
    std::unique_ptr<Conversation> CreateConversation(
        std::unique_ptr<Connectivity::Connection> connection,
        ConversationHandler* handler) override {
        Common::Guid id{};
        Common::GenerateGuid(id, 0);
        auto impl = std::make_shared<ConversationImpl>(id, std::move(connection), handler, Version);
        auto proxy = std::make_unique<ConversationProxy>(std::move(impl));
        // Started only once a shared owner exists: AfterStart begins receiving, and a callback's
        // HoldThis would fail on an object without one.
        proxy->Start();
        return proxy;
    }

private:
    // The starting RemoteVersion of each conversation. Unless it is the unknown value, the peer's
    // connection info must report the same version, or OnConnectionInfo throws.
    const uint8_t Version;
};

}  // namespace

std::unique_ptr<ConversationFactory> CreateConversationFactory(uint8_t connectivityVersion) {
    return std::make_unique<ConversationFactoryImpl>(connectivityVersion);
}

}  // namespace Communication

/*
 * Plays the server of the client's conversations on a loopback TCP port. Pool tasks take turns
 * accepting, and each reads its connection on its own thread, where every packet reaches OnPacket.
 * That records a request, runs it through the dispatcher into the service layer's stubs, and sends
 * the caught reply whole, late, cut or altered as the knobs and the reply hook say. Lock guards
 * the links, knobs, records and task counts, and Changed announces changes to them; ServeLock lets
 * one request at a time into the dispatcher. TestConnector is the client's way to that port.
 */
#include "support/loopback_peer/conversation_layer.h"

#include "common/thread.h"
#include "connectivity/parameters_map.h"
#include "ipc/binding/access/job_impl.h"
#include "network/socket/interruptible_socket.h"
#include "serialize/xml_packet_serializer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace LoopbackPeer {

namespace {

// 8 + 8 + 36 + 1 + 4 bytes, as ConversationPacket writes them: two ids, the text with its zero,
// and the kind at offset 53.
constexpr size_t HeaderSize = 57;

void Put(std::string& out, const void* bytes, size_t count) {
    out.append(static_cast<const char*>(bytes), count);
}

// Copied with memcpy because offsets such as 53 are not aligned for T. The caller must have
// checked that offset + sizeof(T) lies inside the string.
template <typename T>
T Get(const std::string& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

std::string AsString(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Stands for the client's conversation towards the peer's dispatcher: keeps the reply.
class ReplyCatcher final : public Communication::Conversation {
public:
    void Close() override {}
    const Common::Guid& GetID() override { return Id; }
    uint64_t GetTag() override { return 0; }
    void SetHandler(Communication::ConversationHandler*) override {}
    uint64_t SendRequest(Binding::Request&, const std::weak_ptr<Communication::RequestHandler>&,
                         const uint64_t&) override {
        return 0;
    }
    // The bytes are copied so that they outlast the reply object. Answered is kept apart from
    // Reply, so an empty reply still counts as an answer.
    void SendReply(Communication::ReplyMessage& reply, const uint64_t&) override {
        const auto& packet = reply.GetPacket();
        const auto* data = static_cast<const char*>(packet.GetData());
        Reply = data ? std::string(data, packet.GetSize()) : std::string();
        Answered = true;
    }
    bool SendCancel(const uint64_t&, const std::weak_ptr<Communication::RequestHandler>&) override {
        return false;
    }
    std::string Reply;
    bool Answered = false;

private:
    Common::Guid Id{};
};

// Lends the service layer's stub to the dispatcher, which owns what it is given.
class LentStub final : public Core::ComponentStub {
public:
    // Only a reference is held: destroying the dispatcher's LentStub leaves the service layer's
    // stub alone, which must outlive it.
    explicit LentStub(Core::ComponentStub& stub) : Stub(stub) {}
    const Core::ComponentInfo& GetComponentInfo() override { return Stub.GetComponentInfo(); }
    void GetRoutine(std::unique_ptr<Core::Routine>& routine, uint32_t methodIndex,
                    const void* data, size_t size, uint64_t version,
                    const std::shared_ptr<Core::CompletionHandler>& handler) override {
        Stub.GetRoutine(routine, methodIndex, data, size, version, handler);
    }

private:
    Core::ComponentStub& Stub;
};

}  // namespace

// The numbers are copied in the machine's byte order, and Get reads them back the same way.
std::string ConversationPacket(uint64_t requestID, uint64_t parentID, uint32_t kind,
                               const std::string& message) {
    std::string out;
    Put(out, &requestID, 8);
    Put(out, &parentID, 8);
    out.append("00000000-0000-0000-0000-00000000PEER", 36);
    out.push_back('\0');
    Put(out, &kind, 4);
    return out + message;
}

std::string ProgressesRequest(uint32_t method, const std::string& xml) {
    std::string out;
    const uint32_t component = 186;
    const uint64_t version = 1;
    Put(out, &component, 4);
    Put(out, &method, 4);
    Put(out, &version, 8);
    // The explicit count of 6 is needed because the bytes contain zeros: taken as a plain C string
    // they would stop after the third.
    out.append("\x6C\x4B\x01\x00\x01\x00", 6);
    std::vector<char> map;
    Core::SerializeParametersMap({}, map);
    out.append(map.begin(), map.end());
    return out + xml;
}

namespace {

// The request element of a Progresses method for a job id; body writes what follows "jobID".
std::string ProgressesXml(const char* method, const std::string& jobID,
                          const std::function<void(Serialization::Serializer&)>& body) {
    // The scope in the inner block closes the request element when it ends, so GetData below sees
    // finished XML. Whatever body writes lands inside the element, after the job id.
    auto writer = Serialization::CreateXMLPacketSerializer(2, 1);
    {
        const std::string element = std::string("request_Progresses_") + method;
        Serialization::MetaScope request(*writer, Serialization::MetaInfo(element.c_str()));
        Common::Guid id{};
        Common::TextToGuid(id, jobID.c_str());
        writer->Write(Serialization::MetaInfo("jobID"), id);
        body(*writer);
    }
    std::vector<uint8_t> bytes;
    writer->GetData(bytes);
    return AsString(bytes);
}

}  // namespace

std::string SetProgressXml(const std::string& jobID, const Core::Progress& progress) {
    return ProgressesXml("SetProgress", jobID, [&](Serialization::Serializer& writer) {
        using Serialization::MetaInfo;
        Serialization::MetaScope element(writer, MetaInfo("progress"));
        writer.Write(MetaInfo("Total"), progress.Total);
        writer.Write(MetaInfo("Current"), progress.Current);
        writer.Write(MetaInfo("Message"), progress.Message);
        writer.Write(MetaInfo("ApplicationData"),
                     std::vector<uint8_t>(progress.ApplicationData.begin(),
                                          progress.ApplicationData.end()));
        writer.Write(MetaInfo("Timestamp"), progress.Timestamp);
    });
}

// The one map is written twice, as the block of arguments and as the block of results.
std::string CallbackXml(const std::string& jobID,
                        const std::map<std::string, Common::String>& arguments) {
    return ProgressesXml("Callback", jobID, [&](Serialization::Serializer& writer) {
        Core::Detail::WriteMapBlock(writer, "arguments", arguments);
        Core::Detail::WriteMapBlock(writer, "result", arguments);
    });
}

// The port stays 0 for bind, so the system picks a free one and peers running side by side do not
// collide; getsockname then tells which. Clients can connect from listen on, before a task
// accepts.
int ListenOnLoopback(uint16_t& port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 128);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// Components the service layer does not have are passed over. The dispatcher is filled before the
// first acceptor starts, so no request can meet it half filled.
ConversationLayer::ConversationLayer(ServiceLayer& service) : Service(service) {
    for (uint32_t id : {221u, 198u, 271u, 274u})
        if (Core::ComponentStub* stub = Service.FindStub(id))
            Dispatcher.AddComponentStub(std::make_unique<LentStub>(*stub));
    Listener = ListenOnLoopback(Port);
    StartAcceptor();
}

ConversationLayer::~ConversationLayer() {
    std::unique_lock<std::mutex> held(Lock);
    // Ending is set under Lock before anything is woken: held replies and pauses stop waiting, and
    // a task whose accept4 fails through the listener's shutdown knows to return.
    Ending = true;
    Changed.notify_all();  // held replies go
    shutdown(Listener, SHUT_RDWR);
    // Every served connection is shut down, so its task returns; a task that registers a
    // connection from now on shuts it down itself.
    for (;;) {
        for (auto& link : Links)
            link->Shutdown();
        if (Tasks == 0)
            break;
        Changed.wait(held);
    }
    // No task is left here, so the links can be destroyed without Lock. The listener's number is
    // given back last, when no accept4 can be using it.
    std::vector<std::shared_ptr<ConnectivityLayer>> links;
    links.swap(Links);
    held.unlock();
    links.clear();
    close(Listener);
}

// The task is counted before its thread exists, so the destructor cannot miss one about to start.
// False means that the layer is ending or no thread could be had; the count is then taken back.
bool ConversationLayer::StartAcceptor() {
    {
        std::lock_guard<std::mutex> held(Lock);
        if (Ending)
            return false;
        ++Tasks;
    }
    try {
        Common::CreateThread(
            [](void* self) {
                static_cast<ConversationLayer*>(self)->AcceptAndServe();
                return 0;
            },
            this, 2);
        return true;
    } catch (const Common::Error&) {
        std::lock_guard<std::mutex> held(Lock);
        --Tasks;
        Changed.notify_all();
        return false;
    }
}

// Tasks swap between accepting and serving. If A accepts while nobody else waits, it starts B and
// serves; once done it accepts again beside B. A third task that finishes then finds two accepting
// and ends, so idle tasks do not pile up.
void ConversationLayer::AcceptAndServe() {
    for (;;) {
        {
            std::lock_guard<std::mutex> held(Lock);
            ++Accepting;
        }
        const int descriptor = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        bool othersAccept;
        {
            std::lock_guard<std::mutex> held(Lock);
            othersAccept = --Accepting > 0;
            // A failed accept ends the task only while the layer is ending; otherwise it is tried
            // again. A connection that still came through is registered below and shut down there.
            if (descriptor < 0 && Ending) {
                --Tasks;
                Changed.notify_all();
                return;
            }
        }
        if (descriptor < 0)
            continue;
        // Replies go out at once, not held back for the acknowledgement of the introduction.
        const int one = 1;
        setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ConnectivityKnobs introduction;
        {
            std::lock_guard<std::mutex> held(Lock);
            introduction = Introduction;
        }
        // Made without a reader of its own, so no packet is read before the callback is set. The
        // callback holds a plain pointer, since a shared one would make the link keep itself
        // alive.
        auto link = std::make_shared<ConnectivityLayer>(descriptor, introduction, nullptr, false);
        ConnectivityLayer* served = link.get();
        link->SetPacketCallback(
            [this, served](const PeerPacket& packet) { OnPacket(*served, packet); });
        // Earlier connections whose client has gone are let go (a test may still read the
        // latest one's packets), so a peer that serves call after call keeps no dead
        // descriptors; they are closed once this connection is served, not while its client
        // waits.
        std::vector<std::shared_ptr<ConnectivityLayer>> ended;
        {
            std::lock_guard<std::mutex> held(Lock);
            for (auto& kept : Links)
                if (kept->WaitForEnd(0))
                    ended.push_back(std::move(kept));
            // Moved entries are null now and go away, which shifts the later indexes that Link
            // uses.
            std::erase(Links, nullptr);
            Links.push_back(link);
            if (Ending)
                link->Shutdown();
        }
        // The connection is read on this thread, as it was accepted here: no hand-off between
        // accepting and serving. Another task accepts meanwhile.
        if (!othersAccept)
            StartAcceptor();
        link->Read();
        ended.clear();
        std::lock_guard<std::mutex> held(Lock);
        if (Ending || Accepting >= 2) {
            --Tasks;
            Changed.notify_all();
            return;
        }
    }
}

// OnPacket copies the knobs once per request, so a change applies from the next request on and
// never halfway through one.
void ConversationLayer::SetKnobs(const ConversationKnobs& knobs) {
    std::lock_guard<std::mutex> held(Lock);
    Knobs = knobs;
}

// The introduction is sent at accept, so new knobs show on later connections only. The version
// that requests are read with is looked up per request and changes for open connections too.
void ConversationLayer::SetConnectivityKnobs(const ConnectivityKnobs& knobs) {
    std::lock_guard<std::mutex> held(Lock);
    Introduction = knobs;
}

void ConversationLayer::SetReplyHook(
    std::function<ReplyFate(const ReceivedRequest&, std::string&)> hook) {
    std::lock_guard<std::mutex> held(Lock);
    ReplyHook = std::move(hook);
}

// Released stays set, so later requests in Hold mode go straight through.
void ConversationLayer::Release() {
    {
        std::lock_guard<std::mutex> held(Lock);
        Released = true;
    }
    Changed.notify_all();
}

size_t ConversationLayer::RequestsSeen() {
    std::lock_guard<std::mutex> held(Lock);
    return Seen.size();
}

std::vector<std::string> ConversationLayer::JobIds() {
    std::lock_guard<std::mutex> held(Lock);
    return SeenJobIds;
}

std::vector<ReceivedRequest> ConversationLayer::Requests() {
    std::lock_guard<std::mutex> held(Lock);
    return Seen;
}

std::vector<std::string> ConversationLayer::ClientReplies() {
    std::lock_guard<std::mutex> held(Lock);
    return Replies;
}

// Counts the requests since the layer was made, over every connection, not those since this call.
bool ConversationLayer::WaitForRequests(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> held(Lock);
    return Changed.wait_for(held, std::chrono::milliseconds(timeoutMs),
                            [&] { return Seen.size() >= count; });
}

bool ConversationLayer::WaitForClientReplies(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> held(Lock);
    return Changed.wait_for(held, std::chrono::milliseconds(timeoutMs),
                            [&] { return Replies.size() >= count; });
}

// The pointer is borrowed: once this link's stream has ended, the accepting of a later connection
// may destroy it.
ConnectivityLayer* ConversationLayer::Latest() {
    std::lock_guard<std::mutex> held(Lock);
    return Links.empty() ? nullptr : Links.back().get();
}

ConnectivityLayer* ConversationLayer::Link(size_t index) {
    std::lock_guard<std::mutex> held(Lock);
    return index < Links.size() ? Links[index].get() : nullptr;
}

// Runs on the thread that reads the connection, so a held, dripped or stalled answer also delays
// the next packets of that connection, but not those of others.
void ConversationLayer::OnPacket(ConnectivityLayer& link, const PeerPacket& packet) {
    // Type 3 is the client's reply to a request the peer sent, such as a progress or callback; it
    // is kept with its conversation header.
    if (packet.Type == 3) {
        std::lock_guard<std::mutex> held(Lock);
        Replies.push_back(packet.Payload);
        Changed.notify_all();
        return;
    }
    // The size test comes before the fixed offsets below are read; shorter packets and other types
    // are dropped without an answer.
    if ((packet.Type != 1 && packet.Type != 2) || packet.Payload.size() < HeaderSize)
        return;
    const uint64_t requestID = Get<uint64_t>(packet.Payload, 0);
    const uint32_t kind = Get<uint32_t>(packet.Payload, 53);
    const std::string success = AsString(ReplyMessage(Common::Success, {}));
    // These two kinds are answered with success at once and do not count as requests. Kind 2 is
    // answered with kind 2, kind 4 with kind 1.
    if (kind == 2 || kind == 4) {
        link.Send(3, packet.Id, ConversationPacket(0, requestID, kind == 2 ? 2 : 1, success));
        return;
    }
    const std::vector<uint8_t> message(packet.Payload.begin() + HeaderSize, packet.Payload.end());
    ReceivedRequest request;
    std::string why;
    // A peer that announced connectivity version 1 reads version-1 requests.
    int version = 2;
    {
        std::lock_guard<std::mutex> held(Lock);
        version = Introduction.Version == 1 ? 1 : 2;
    }
    ReadRequest(message, version, request, why);
    // Stays empty when the request has no job id parameter, so SeenJobIds keeps one entry per
    // entry of Seen, at the same index.
    std::string jobID;
    auto found = request.Parameters.find(Binding::JobIdParameter);
    if (found != request.Parameters.end())
        jobID.assign(found->second.begin(), found->second.end());
    ConversationKnobs knobs;
    std::function<ReplyFate(const ReceivedRequest&, std::string&)> replyHook;
    size_t number = 0;
    {
        std::lock_guard<std::mutex> held(Lock);
        Seen.push_back(request);
        // Numbers start at 1 and run over all connections, so a knob that names request 0 matches
        // none.
        number = Seen.size();
        SeenJobIds.push_back(jobID);
        knobs = Knobs;
        replyHook = ReplyHook;
        Changed.notify_all();
    }
    // Progress and callback go out before the answer, as requests of the peer's own: type 1, kind
    // 0, with one fresh id for both the packet and the conversation.
    if (knobs.SendProgress) {
        const uint64_t id = NextId++;
        link.Send(1, id,
                  ConversationPacket(id, 0, 0,
                                     ProgressesRequest(1, SetProgressXml(jobID, knobs.Progress))));
    }
    if (knobs.SendCallback) {
        const uint64_t id = NextId++;
        link.Send(1, id,
                  ConversationPacket(id, 0, 0,
                                     ProgressesRequest(
                                         2, CallbackXml(jobID, knobs.CallbackArguments))));
    }
    // Comes after the progress and callback, so a client can see those and then lose the stream
    // without an answer. The request was recorded but is not served.
    if (knobs.HangUpAtRequest == number) {
        link.ShutdownWrite();
        return;
    }
    const uint64_t ownID = NextId++;
    switch (knobs.Mode) {
    case Misbehaviour::NeverAnswer:
        return;
    // The close has parent 0, while the cancel below names the client's request as its parent.
    case Misbehaviour::SendClose:
        link.Send(1, ownID, ConversationPacket(ownID, 0, 2, ""));
        return;
    case Misbehaviour::SendCancel:
        link.Send(1, ownID, ConversationPacket(ownID, requestID, 4, ""));
        return;
    case Misbehaviour::ShortPacket:
        // Dropped by the client; the answer follows.
        link.Send(1, ownID, std::string(20, '\x01'));
        break;
    case Misbehaviour::DropConnection:
        link.ShutdownWrite();
        return;
    case Misbehaviour::Hold: {
        // Waiting gives Lock up, so other connections go on and Release can get in. The layer's
        // end also wakes it; the answer then meets a connection that was shut down.
        std::unique_lock<std::mutex> held(Lock);
        Changed.wait(held, [this] { return Released || Ending; });
        break;
    }
    default:
        break;
    }
    // Waits before ServeLock is taken, so a request held up here does not keep other connections
    // from being served.
    Service.WaitBeforeServe(message, version);
    ReplyCatcher catcher;
    {
        std::lock_guard<std::mutex> held(ServeLock);
        auto restored = Communication::CreateMessageFactory()->CreateRequestMessage();
        Communication::PacketImpl bytes(message.data(), message.size());
        if (!restored->RestoreMessage(bytes, version).IsSuccess())
            return;
        // The reply has to reach the catcher before this call returns, as the catcher is looked at
        // right after and lives only in this function. Without one, nothing is sent.
        Dispatcher.OnRequest(catcher, requestID, *restored, 0);
    }
    if (!catcher.Answered)
        return;
    std::string bytes = catcher.Reply;
    // Keeps the two 4-byte lengths and the body, and sets the second length to 0. With a body
    // length of 100 in a 260-byte reply, 108 bytes remain. The min keeps a length larger than the
    // reply from growing it.
    if (knobs.Mode == Misbehaviour::FailInResultOnly && bytes.size() >= 8) {
        const uint32_t bodyLength = Get<uint32_t>(bytes, 0);
        const uint32_t none = 0;
        bytes.resize(8 + std::min<size_t>(bodyLength, bytes.size() - 8));
        std::memcpy(bytes.data() + 4, &none, 4);
    }
    ReplyFate fate;
    // The hook sees the reply after that cut and may change the bytes; everything below works on
    // what it leaves. Without a hook the default fate applies.
    if (replyHook)
        fate = replyHook(request, bytes);
    if (knobs.WrongStructureAtRequest == number) {
        // The reply's element renamed in place: the lengths stay, the structure is another.
        for (const std::string element : {"<reply_", "</reply_"}) {
            const size_t at = bytes.find(element);
            // Changes the letter before the underscore: index 5 of "<reply_" and index 6 of
            // "</reply_", giving "<replX_" and "</replX_". Both tags change alike, so the XML
            // still matches up.
            if (at != std::string::npos)
                bytes[at + element.size() - 2] = 'X';
        }
    }
    // From here on the first case that applies sends its form of the answer and returns, so the
    // order decides when several are set.
    if (fate.EndBefore) {
        link.ShutdownWrite();
        return;
    }
    // OtherParent names a request the answer does not belong to: for request 40 the parent is 47.
    // The packet id stays right.
    const uint64_t answered = knobs.Mode == Misbehaviour::OtherParent ? requestID + 7 : requestID;
    const std::string payload = ConversationPacket(0, answered, 1, bytes);
    // The packet itself stays well formed, as its header gives the shortened length; only the
    // conversation payload inside is cut.
    if (knobs.ShortReplyAtRequest == number) {
        link.Send(3, packet.Id, payload.substr(0, std::min(payload.size(), knobs.ShortReplyBytes)));
        return;
    }
    // DripBytes must be above 0 or the loop would never advance. It ends early when the client is
    // gone or the layer is ending.
    if (knobs.DripAtRequest == number && knobs.DripBytes > 0) {
        const std::string encoded = EncodePacket(3, packet.Id, payload);
        for (size_t at = 0; at < encoded.size(); at += knobs.DripBytes)
            if (!link.SendRaw(encoded.substr(at, knobs.DripBytes)) || !Pause(knobs.DripMs))
                return;
        return;
    }
    if (fate.DripMs > 0) {
        // The header at once: the reply has begun whatever the machine's load, and its body
        // crawls.
        const std::string encoded = EncodePacket(3, packet.Id, payload);
        // What the encoding adds in front of the payload: the 19 header bytes.
        const size_t header = encoded.size() - payload.size();
        if (!link.SendRaw(encoded.substr(0, header)))
            return;
        for (size_t at = header; at < encoded.size(); ++at)
            if (!Pause(fate.DripMs) || !link.SendRaw(std::string(1, encoded[at])))
                return;
        return;
    }
    // The true packet id is never answered: the same payload goes out under ids from packet.Id +
    // 1000 upwards until sending fails or the layer ends.
    if (fate.OthersEveryMs > 0) {
        for (uint64_t other = packet.Id + 1000;; ++other)
            if (!link.Send(3, other, payload) || !Pause(fate.OthersEveryMs))
                return;
    }
    // Half of the packet, then nothing, with the stream left open: of 300 bytes 150 go out, and
    // the client is left waiting for the rest.
    if (fate.StallMidway) {
        std::string encoded = EncodePacket(3, packet.Id, payload);
        encoded.resize(encoded.size() / 2);
        link.SendRaw(encoded);
        return;
    }
    // Unlike the stall above, the stream ends after the part. EndMidway takes half and goes before
    // CloseBytes, which is capped at the packet's length.
    if (knobs.Mode == Misbehaviour::CloseAfterBytes || fate.EndMidway) {
        std::string encoded = EncodePacket(3, packet.Id, payload);
        encoded.resize(fate.EndMidway ? encoded.size() / 2
                                      : std::min(encoded.size(), knobs.CloseBytes));
        link.SendRaw(encoded);
        link.ShutdownWrite();
        return;
    }
    link.Send(3, packet.Id, payload);
    // The second copy carries the same packet id, which the first has already answered.
    if (knobs.Mode == Misbehaviour::AnswerTwice)
        link.Send(3, packet.Id, payload);
    if (fate.AfterSent)
        fate.AfterSent();
}

// True when the whole time has passed, false as soon as the layer is ending, so a dripping answer
// does not hold up the destructor. Other notifications of Changed do not shorten the pause.
bool ConversationLayer::Pause(int ms) {
    std::unique_lock<std::mutex> held(Lock);
    return !Changed.wait_for(held, std::chrono::milliseconds(ms), [this] { return Ending; });
}

// The credentials and security context are ignored; a connection needs only the peer's port. A
// failed socket, connect or stream gives ErrorConnectivity.
Common::Error TestConnector::Connect(std::unique_ptr<Connectivity::Connection>& connection,
                                     Binding::CredentialsProvider*, Binding::SecurityContext*) {
    // An interruptible stream, as the real connectors hand over: stopping the connection wakes
    // its receive thread at once.
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(Port);
    // The interruptible stream turns Nagle's algorithm off itself.
    if (descriptor < 0 ||
        connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (descriptor >= 0)
            close(descriptor);
        return Common::Error(Binding::ErrorConnectivity, COMMON_LINE_TAG);
    }
    auto stream = Network::CreateInterruptibleSocket(descriptor);
    if (!stream) {
        // No stream was made to take the descriptor, so it is closed here; after success the
        // stream goes on into the connection.
        close(descriptor);
        return Common::Error(Binding::ErrorConnectivity, COMMON_LINE_TAG);
    }
    return Connectivity::CreateStreamSocketConnection(std::move(stream),
                                                      Connectivity::ConnectionInfo(), connection);
}

}  // namespace LoopbackPeer

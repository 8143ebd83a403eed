#pragma once
// The loopback peer's conversation layer: a serving end that listens on a loopback TCP port and
// serves each accepted connection's conversation requests through a request dispatcher of its
// own over the service layer's stubs (one call at a time), answering close requests, and, on command, misbehaving: holding replies until the
// test releases them, never answering, answering twice, putting a failure only into "result",
// closing after n bytes of a reply, sending a close, a cancel or a packet under the 57-byte
// header instead of an answer, or dropping the connection. Before it answers it can send
// SetProgress and Callback to component 186 for the job id it read from the request. The test
// connector makes each job's connection by a plain loopback TCP connect.
#include "common/error.h"
#include "ipc/binding/access/dispatcher.h"
#include "ipc/binding/access/job_impl.h"
#include "ipc/binding/calls/job.h"
#include "support/loopback_peer/connectivity_layer.h"
#include "support/loopback_peer/service_layer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace LoopbackPeer {

enum class Misbehaviour {
    None,
    Hold,          // answers once Release() was called
    NeverAnswer,
    AnswerTwice,
    FailInResultOnly,  // a failing call's reply message carries no error part
    CloseAfterBytes,   // sends CloseBytes bytes of the reply packet, then ends the stream
    SendClose,         // sends a close request instead of answering
    SendCancel,        // sends a cancel of the request instead of answering
    ShortPacket,       // sends a 20-byte conversation packet, then answers
    DropConnection,    // ends the stream instead of answering
    OtherParent,       // answers with a conversation header naming another request
};

struct ConversationKnobs {
    Misbehaviour Mode = Misbehaviour::None;
    size_t CloseBytes = 0;
    // Not 0: the request with this number (from 1, counted over every connection) is answered
    // by ending the stream, whatever Mode says.
    size_t HangUpAtRequest = 0;
    // Not 0: the reply to the request with this number goes out as only the first
    // ShortReplyBytes bytes of its conversation packet (the payload of a well-formed
    // connectivity packet), and nothing follows.
    size_t ShortReplyAtRequest = 0;
    size_t ShortReplyBytes = 0;
    // Not 0: the reply to the request with this number goes out DripBytes bytes every DripMs
    // milliseconds, until it is whole, the client has gone or the layer ends.
    size_t DripAtRequest = 0;
    size_t DripBytes = 0;
    int DripMs = 0;
    // Not 0: the reply to the request with this number carries another call's element.
    size_t WrongStructureAtRequest = 0;
    // Sent before the answer, for the request's job id.
    bool SendProgress = false;
    bool SendCallback = false;
    Core::Progress Progress;
    std::map<std::string, Common::String> CallbackArguments;
};

// What becomes of a reply message about to be sent (see ConversationLayer::SetReplyHook).
struct ReplyFate {
    bool EndMidway = false;           // half of the reply's packet goes out, then the stream ends
    bool EndBefore = false;           // nothing of the reply goes out; the stream ends
    // Half of the reply's packet goes out, then nothing more while the stream stays open (a peer
    // or middlebox that stopped answering mid-reply).
    bool StallMidway = false;
    std::function<void()> AfterSent;  // called once the whole reply has been sent
    // Not 0: the reply's packet header goes out at once, then its payload one byte every DripMs
    // milliseconds (a peer that announces its reply and then sends it at a crawl), until it is
    // whole, the client has gone or the layer ends.
    int DripMs = 0;
    // Not 0: instead of the reply, the same reply under another request id every OthersEveryMs
    // milliseconds (a peer that never answers the call while other replies keep coming), until
    // the client has gone or the layer ends.
    int OthersEveryMs = 0;
};

// One conversation packet as a connectivity payload.
std::string ConversationPacket(uint64_t requestID, uint64_t parentID, uint32_t kind,
                               const std::string& message);
// A version-2 request message of component 186 whose request element the writer fills.
std::string ProgressesRequest(uint32_t method, const std::string& xml);
// The XML of SetProgress and Callback for a job id.
std::string SetProgressXml(const std::string& jobID, const Core::Progress& progress);
std::string CallbackXml(const std::string& jobID,
                        const std::map<std::string, Common::String>& arguments);

// A listening TCP socket on 127.0.0.1 at a port the system chose.
int ListenOnLoopback(uint16_t& port);

class ConversationLayer {
public:
    explicit ConversationLayer(ServiceLayer& service);
    ~ConversationLayer();
    ConversationLayer(const ConversationLayer&) = delete;
    ConversationLayer& operator=(const ConversationLayer&) = delete;

    uint16_t GetPort() const { return Port; }
    void SetKnobs(const ConversationKnobs& knobs);
    // How connections accepted from now on introduce themselves.
    void SetConnectivityKnobs(const ConnectivityKnobs& knobs);
    // Lets held replies (now and later) go.
    void Release();
    // Called on the serving thread with every reply message the service layer built, before it
    // is sent: may change its bytes and choose its fate.
    void SetReplyHook(std::function<ReplyFate(const ReceivedRequest&, std::string&)> hook);
    // Requests served or seen, and the job ids they carried.
    size_t RequestsSeen();
    std::vector<std::string> JobIds();
    std::vector<ReceivedRequest> Requests();
    // Replies the client sent to the peer's own requests (connectivity type 3 payloads).
    std::vector<std::string> ClientReplies();
    // Waits until count requests were seen or count client replies arrived; false on timeout.
    bool WaitForRequests(size_t count, int timeoutMs = 10000);
    bool WaitForClientReplies(size_t count, int timeoutMs = 10000);
    // The connectivity layer of the latest connection (for raw packets), or null. An earlier
    // connection's layer goes once its client has closed and a newer connection arrived.
    ConnectivityLayer* Latest();
    // The connectivity layer of the index-th connection accepted (from 0), or null.
    ConnectivityLayer* Link(size_t index);

private:
    // Starts a task on a worker of the default thread pool that accepts the next connection;
    // false when the layer is ending or no worker could start.
    bool StartAcceptor();
    // Accepts a connection, hands accepting on to a new task unless another task is accepting,
    // and serves the connection on this thread until it ends; then it accepts again while fewer
    // than two other tasks accept, so calls one after another start no task each.
    void AcceptAndServe();
    void OnPacket(ConnectivityLayer& link, const PeerPacket& packet);
    // Waits ms milliseconds; false when the layer ends meanwhile.
    bool Pause(int ms);

    ServiceLayer& Service;
    int Listener = -1;
    uint16_t Port = 0;
    std::mutex Lock;
    std::condition_variable Changed;
    ConversationKnobs Knobs;
    ConnectivityKnobs Introduction;
    bool Released = false;
    bool Ending = false;
    std::vector<ReceivedRequest> Seen;
    std::vector<std::string> SeenJobIds;
    std::vector<std::string> Replies;
    // Shared with the task that serves each.
    std::vector<std::shared_ptr<ConnectivityLayer>> Links;
    size_t Tasks = 0;      // accepting and serving tasks not yet ended
    size_t Accepting = 0;  // tasks waiting for a connection
    std::mutex ServeLock;  // the service layer serves one call at a time
    // The peer's own dispatcher over the service layer's stubs.
    Core::DispatcherImpl Dispatcher;
    std::atomic<uint64_t> NextId{1000};
    std::function<ReplyFate(const ReceivedRequest&, std::string&)> ReplyHook;
};

// Connects to the conversation layer's port for each job.
class TestConnector final : public Binding::Connector::Base {
public:
    explicit TestConnector(uint16_t port) : Port(port) {}
    Common::Error Connect(std::unique_ptr<Connectivity::Connection>& connection,
                          Binding::CredentialsProvider*, Binding::SecurityContext*) override;
    Binding::Connector::ConnectionInfo GetConnectionInfo() override { return {}; }
    void MarkConnectionLost() override {}
    bool HasNoCredentials() override { return true; }
    void SetCredentials(const Common::String&, const Common::String&) override {}

private:
    const uint16_t Port;
};

}  // namespace LoopbackPeer

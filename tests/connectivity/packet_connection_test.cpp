// Packet connections against the loopback peer's connectivity layer: the handshake in both
// directions, routing by packet type, the table of awaited replies, destruction and the
// processor holder; the local-pipe greeting against a python3 listener.
#include "connectivity/connection.h"

#include "common/trace.h"
#include "connectivity/packet_processor.h"
#include "connectivity/service_table.h"
#include "packet_test_helpers.h"
#include "support/assertion_guard.h"
#include "support/child_process.h"
#include "support/loopback_peer/connectivity_layer.h"
#include "support/scripted_peer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

using Connectivity::Connection;
using Connectivity::ConnectionInfo;
using ConnectivityTest::BytesPacket;
using ConnectivityTest::Hex;
using ConnectivityTest::RecordingStatusHandler;
using LoopbackPeer::ConnectivityKnobs;
using LoopbackPeer::ConnectivityLayer;

// Drives connections through socket pairs and local pipes and checks both ends: the packets the
// other side received and the callbacks the connection made. The recording handlers store
// callbacks under a lock so that a test can wait for them before checking. Most tests build a
// Pair, which creates the connection, sets its status handler and starts receiving; the peer then
// sends packets given by type, id and payload. Outgoing ids count up from 1, which the client
// information takes, so the expected ids follow from the order of the sends. The fixture installs
// the packet processor holder before a connection is made.
class RecordingReplyHandler : public Connectivity::ReplyHandler, public ConnectivityTest::Waitable {
public:
    // Copies the payload into a string because the reply is passed by reference and the checks run
    // later, then notifies so that a waiting test looks at Replies again.
    void OnReply(Connection&, const uint64_t& id, Connectivity::Packet& reply) override {
        std::lock_guard<std::mutex> held(Lock);
        Replies.emplace_back(id, std::string(static_cast<const char*>(reply.GetData()),
                                             reply.GetSize()));
        Notify();
    }
    // Does not notify: the tests read Sent straight after SendRequest returns instead of waiting
    // for it.
    void OnRequestSent(Connection&, const uint64_t& id, uint64_t argument) override {
        std::lock_guard<std::mutex> held(Lock);
        Sent.emplace_back(id, argument);
    }
    std::vector<std::pair<uint64_t, std::string>> Replies;
    std::vector<std::pair<uint64_t, uint64_t>> Sent;
};

// Turns each callback into one line of text, so that a single comparison covers kind, id, payload
// and order. Request 10 with payload "ask" becomes "request 10 ask"; a cancellation carries no
// payload and becomes "cancel 10".
class RecordingRequestHandler : public Connectivity::ConnectionRequestHandler,
                                public ConnectivityTest::Waitable {
public:
    // Records before it throws, so a request whose handler fails still counts in Seen.
    void OnRequest(Connection&, const uint64_t& id, Connectivity::Packet& request) override {
        Record("request", id, request);
        if (ThrowOnRequest)
            Common::ThrowError(Common::Error(0xAF0099, "handler failed", COMMON_LINE_TAG));
    }
    void OnNotification(Connection&, const uint64_t& id, Connectivity::Packet& request) override {
        Record("notification", id, request);
    }
    void OnCancel(Connection&, const uint64_t& id) override {
        std::lock_guard<std::mutex> held(Lock);
        Seen.push_back("cancel " + std::to_string(id));
        Notify();
    }
    // Waits for at least this many callbacks of whatever kind; a test that needs an exact number
    // compares Seen afterwards.
    bool WaitSeen(size_t count) {
        return WaitFor([this, count] { return Seen.size() >= count; });
    }
    std::vector<std::string> Seen;
    bool ThrowOnRequest = false;

private:
    void Record(const char* kind, uint64_t id, Connectivity::Packet& packet) {
        std::lock_guard<std::mutex> held(Lock);
        Seen.push_back(std::string(kind) + " " + std::to_string(id) + " " +
                       std::string(static_cast<const char*>(packet.GetData()), packet.GetSize()));
        Notify();
    }
};

// A connection over a socket pair whose other end is the loopback peer.
struct Pair {
    std::unique_ptr<ConnectivityLayer> Peer;
    std::unique_ptr<Connection> Client;
    RecordingStatusHandler Status;

    // The status handler is set before receiving starts, so the peer's client information cannot
    // arrive while there is no handler to take it. The peer gets its knobs first because they
    // shape what it sends in the handshake.
    explicit Pair(ConnectivityKnobs knobs = {}, ConnectionInfo info = {}) {
        auto [stream, peer] = ConnectivityTest::StreamPair();
        Peer = std::make_unique<ConnectivityLayer>(peer, knobs);
        const Common::Error made =
            Connectivity::CreateStreamSocketConnection(std::move(stream), info, Client);
        EXPECT_TRUE(made.IsSuccess());
        Client->SetStatusHandler(&Status);
        Client->StartReceiving();
    }
    // The connection holds a plain pointer to Status, and members are destroyed in reverse order,
    // Status first. Resetting the connection here ends it while Status and the peer still exist. A
    // test that has reset Client already is unaffected.
    ~Pair() {
        Client.reset();
        Peer.reset();
    }
};

// Gives each test its own directory for the registry root and the pipe names, and a holder for the
// processors. Without a holder, creating a connection reports an assertion, as the shutdown test
// shows.
class PacketConnectionTest : public TestSupport::TempDirTest {
protected:
    void SetUp() override {
        Connectivity::InstallPacketProcessorHolder();
        ::setenv("CORVANE_REGISTRY_ROOT", Dir.Path().c_str(), 1);
        // Pipe names given to CreateLocalConnection resolve below this directory, which is where
        // the listeners of the greeting test bind their sockets.
        Network::Detail::SetPipeRoot(Dir.Path());
    }
    void TearDown() override {
        Network::Detail::SetPipeRoot("");
        ::unsetenv("CORVANE_REGISTRY_ROOT");
        Connectivity::RemovePacketProcessorHolder();
    }
};

// Level, code and the whole text must match; a trace that merely contains the text does not count.
bool HasTrace(const Common::TraceCapture& traces, int level, const char* text) {
    for (const Common::CapturedTrace& trace : traces.GetTraces())
        if (trace.Level == level && trace.Code == Connectivity::ErrorConnectivity &&
            trace.Text == Common::FromUtf8(text))
            return true;
    return false;
}

// The first packet each side sends, and what the connection makes of the peer's.
TEST_F(PacketConnectionTest, HandshakeAndHeaders) {
    struct Case {
        const char* Name;
        ConnectivityKnobs Knobs;
        bool Privileged;        // the creator's PrivilegedCaller
        const char* FirstSent;  // the payload of the connection's first packet
        // Decides which callback the test waits for: the client information when true, the
        // disconnect when false. The three expected values that follow are compared in the first
        // case alone.
        bool InfoArrives;
        bool PeerPrivileged;
        int MinVersion;
        int Version;
        const char* Trace;  // with its level below; null: none expected
        int TraceLevel;
    };
    // Starts from the default knobs and applies one change, so a case states just what differs
    // from a regular peer.
    auto knobs = [](auto change) {
        ConnectivityKnobs k;
        change(k);
        return k;
    };
    // A record is 8 bytes: its own length as four little-endian bytes, flags, one more byte, the
    // minimum version and the version. Thus 0800000002000102 has flags 2, minimum 1 and version 2;
    // a privileged caller sends flags 3. Without flag 2 the announced 5 and 7 are ignored and 1
    // and 1 reported. The 9-byte record is rejected, but the connection stays up with versions 0
    // and 0 and the creator's own privileged value. With header version 1 and a wrong signature
    // the version is named; version 0 passes that check, so the signature is.
    const Case cases[] = {
        {"server record", {}, false, "0800000002000102", true, false, 1, 2, nullptr, 0},
        {"no versions announced",
         knobs([](auto& k) { k.Flags = 0, k.MinVersion = 5, k.Version = 7; }),
         true, "0800000003000102", true, false, 1, 1, nullptr, 0},
        {"privileged peer", knobs([](auto& k) { k.Flags = 3; }), false, "0800000002000102", true,
         true, 1, 2, nullptr, 0},
        {"minimum version 3", knobs([](auto& k) { k.MinVersion = 3; }), false, "0800000002000102",
         true, false, 3, 2, nullptr, 0},
        {"9-byte record", knobs([](auto& k) { k.NineByteRecord = true, k.Flags = 3; }), true,
         "0800000003000102", true, true, 0, 0, "Wrong ClientInfo version!", 1},
        {"version 1, wrong signature",
         knobs([](auto& k) { k.HeaderVersion = 1, k.HeaderSignature = 0x1111; }), false,
         "0800000002000102", false, false, 0, 0, "Wrong Connectivity version!", 3},
        {"version 0, wrong signature",
         knobs([](auto& k) { k.HeaderVersion = 0, k.HeaderSignature = 0x1111; }), false,
         "0800000002000102", false, false, 0, 0, "Wrong packet signature!", 3},
        {"version 3", knobs([](auto& k) { k.HeaderVersion = 3; }), false, "0800000002000102",
         false, false, 0, 0, "Wrong Connectivity version!", 3},
        {"closed after 10 bytes", knobs([](auto& k) { k.CloseAfterBytes = 10; }), false,
         "0800000002000102", false, false, 0, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Capturing has to begin before the pair exists, because the handshake can fail on the
        // receive thread as soon as receiving starts.
        Common::TraceCapture traces;
        ConnectionInfo info;
        info.Name = u"peer";
        info.Number = 1;
        info.PrivilegedCaller = c.Privileged;
        Pair pair(c.Knobs, info);
        ASSERT_TRUE(pair.Peer->WaitForPackets(1));
        // The first packet is of type 5, the client information. It is checked in the failing
        // cases too, since it goes out whatever the peer sends.
        const LoopbackPeer::PeerPacket first = pair.Peer->Packets()[0];
        EXPECT_EQ(first.Type, 5);
        EXPECT_EQ(first.Version, 2u);
        EXPECT_EQ(first.Signature, 0x5F3B);
        EXPECT_EQ(Hex(first.Payload), c.FirstSent);

        if (c.InfoArrives) {
            ASSERT_TRUE(pair.Status.WaitInfo());
            const ConnectionInfo got = pair.Status.Infos[0];
            EXPECT_EQ(got.PrivilegedCaller, c.PeerPrivileged);
            EXPECT_EQ(got.RemoteMinVersion, c.MinVersion);
            EXPECT_EQ(got.RemoteVersion, c.Version);
            // The record has no name in it, so the creator's name must survive the update with the
            // peer's values.
            EXPECT_EQ(got.Name, u"peer");
            EXPECT_EQ(pair.Client->GetInfo().RemoteVersion, c.Version);
            EXPECT_TRUE(pair.Client->IsConnected());
        } else {
            ASSERT_TRUE(pair.Status.WaitDisconnected());
            EXPECT_FALSE(pair.Client->IsConnected());
        }
        if (c.Trace) {
            EXPECT_TRUE(HasTrace(traces, c.TraceLevel, c.Trace));
        }
        // Destroys the connection before the final counts. A local end adds no disconnect, so a
        // case that shook hands stays at 0 and a failed one at exactly 1.
        pair.Client.reset();
        EXPECT_EQ(pair.Status.Disconnects, c.InfoArrives ? 0 : 1);
        EXPECT_EQ(pair.Status.Infos.size(), c.InfoArrives ? 1u : 0u);
    }
}

// Replies reach their handler once; unknown, repeated, cancelled and unawaited replies are
// dropped; a connection destroyed while requests wait cancels them.
TEST_F(PacketConnectionTest, RepliesAndPendingRequests) {
    Pair pair;
    auto replies = std::make_shared<RecordingReplyHandler>();
    BytesPacket request("question");
    // The third argument is the caller's own value, which comes back in OnRequestSent together
    // with the id given to the request: here 2 and 77.
    ASSERT_TRUE(pair.Client->SendRequest(request, replies, 77));
    ASSERT_TRUE(pair.Peer->WaitForPackets(2));
    const LoopbackPeer::PeerPacket sent = pair.Peer->Packets()[1];
    EXPECT_EQ(sent.Type, 1);
    EXPECT_EQ(sent.Payload, "question");
    EXPECT_EQ(sent.Id, 2u);  // the client information took id 1
    ASSERT_EQ(replies->Sent.size(), 1u);
    EXPECT_EQ(replies->Sent[0], std::make_pair(sent.Id, uint64_t(77)));

    // A cancelled request and one whose handler has gone make no pending entry.
    ASSERT_TRUE(pair.Client->SendRequest(request, replies, 0));
    // Drops the awaited entry for id 3 and sends nothing: the peer's fourth packet is the request
    // with id 4, not a cancellation.
    EXPECT_TRUE(pair.Client->CancelRequest(3));
    {
        auto gone = std::make_shared<RecordingReplyHandler>();
        std::weak_ptr<Connectivity::ReplyHandler> expired = gone;
        gone.reset();
        // A request whose handler has expired is still sent and still uses up an id, 4, so the
        // next request gets 5.
        ASSERT_TRUE(pair.Client->SendRequest(request, expired, 0));
    }
    ASSERT_TRUE(pair.Peer->WaitForPackets(4));
    EXPECT_EQ(pair.Peer->Packets()[3].Id, 4u);

    // Type 3 is a reply. Ids 99, 3 and 4 have no entry, and the second reply to 2 comes after the
    // first one used up its entry.
    pair.Peer->Send(3, 99, "unknown");
    pair.Peer->Send(3, 3, "cancelled");
    pair.Peer->Send(3, 4, "unawaited");
    pair.Peer->Send(3, 2, "answer");
    pair.Peer->Send(3, 2, "again");
    BytesPacket last("last");
    // Request 5 serves as a marker. Packets are handled in order, so once "end" has arrived the
    // replies before it have been dealt with, and exactly two recorded replies prove that the
    // other four were dropped. The request is sent before its reply, so its entry exists in time.
    ASSERT_TRUE(pair.Client->SendRequest(last, replies, 0));
    pair.Peer->Send(3, 5, "end");
    ASSERT_TRUE(replies->WaitFor([&] { return replies->Replies.size() >= 2; }));
    {
        std::lock_guard<std::mutex> held(replies->Lock);
        ASSERT_EQ(replies->Replies.size(), 2u);
        EXPECT_EQ(replies->Replies[0], std::make_pair(uint64_t(2), std::string("answer")));
        EXPECT_EQ(replies->Replies[1], std::make_pair(uint64_t(5), std::string("end")));
    }

    // Destroying the connection cancels what it still awaits, oldest first, before the stream
    // ends.
    ASSERT_TRUE(pair.Client->SendRequest(request, replies, 0));
    ASSERT_TRUE(pair.Client->SendRequest(request, replies, 0));
    pair.Client.reset();
    ASSERT_TRUE(pair.Peer->WaitForEnd());
    // The nine packets are the client information, requests 2 to 7, and two cancellations. Packet
    // 7 therefore cancels id 6 and packet 8 cancels id 7; the earlier CancelRequest added no
    // packet.
    const std::vector<LoopbackPeer::PeerPacket> packets = pair.Peer->Packets();
    ASSERT_EQ(packets.size(), 9u);
    for (size_t i = 7; i < 9; ++i) {
        EXPECT_EQ(packets[i].Type, 4);
        EXPECT_EQ(packets[i].Id, i - 1);
        EXPECT_EQ(packets[i].Payload, "");
    }
    EXPECT_EQ(pair.Status.Disconnects, 0);
}

// Requests, notifications and cancellations go to the request handler; a throwing handler
// closes the connection through OnError, and so does a packet of a type the peer must not send
// (with an error naming it, not an assertion report).
TEST_F(PacketConnectionTest, RequestRoutingAndClose) {
    RecordingRequestHandler requests;  // outlives the connection
    Pair pair;
    // Set after receiving has begun, which is enough here because the peer sends its first request
    // further down.
    pair.Client->SetRequestHandler(&requests);
    ASSERT_TRUE(pair.Status.WaitInfo());
    // Type 1 is a request, 2 a notification and 4 a cancellation; the ids are the peer's own and
    // reach the handler unchanged.
    pair.Peer->Send(1, 10, "ask");
    pair.Peer->Send(2, 11, "note");
    pair.Peer->Send(4, 10, "");
    ASSERT_TRUE(requests.WaitSeen(3));
    EXPECT_EQ(requests.Seen,
              (std::vector<std::string>{"request 10 ask", "notification 11 note", "cancel 10"}));
    BytesPacket reply("fine");
    // The peer has cancelled request 10, yet the reply is still sent: the connection leaves it to
    // the handler's owner to heed a cancellation.
    EXPECT_TRUE(pair.Client->SendReply(10, reply));
    ASSERT_TRUE(pair.Peer->WaitForPackets(2));
    EXPECT_EQ(pair.Peer->Packets()[1].Type, 3);
    EXPECT_EQ(pair.Peer->Packets()[1].Id, 10u);
    EXPECT_EQ(pair.Peer->Packets()[1].Payload, "fine");

    requests.ThrowOnRequest = true;
    pair.Peer->Send(1, 12, "fails");
    ASSERT_TRUE(pair.Status.WaitFor([&] { return !pair.Status.Errors.empty(); }));
    // The handler's error reaches OnError with its own code rather than wrapped in a connectivity
    // error.
    EXPECT_EQ(pair.Status.Errors[0].GetCode(), 0xAF0099u);
    pair.Client->Close();
    EXPECT_FALSE(pair.Client->IsConnected());
    pair.Client.reset();
    EXPECT_EQ(pair.Status.Disconnects, 0);  // a local close is not reported

    // Types 0 and 9 lie on either side of the types in use, 1 to 5. Each needs a fresh pair
    // because the first odd packet closes the connection.
    for (const uint8_t type : {uint8_t{0}, uint8_t{9}}) {
        SCOPED_TRACE(int{type});
        Pair odd;
        odd.Client->SetRequestHandler(&requests);
        ASSERT_TRUE(odd.Status.WaitInfo());
        odd.Peer->Send(type, 1, "odd");
        ASSERT_TRUE(odd.Status.WaitFor([&] { return !odd.Status.Errors.empty(); }));
        EXPECT_EQ(odd.Status.Errors[0].GetCode(), Connectivity::ErrorConnectivity);
        EXPECT_EQ(Common::ToUtf8(odd.Status.Errors[0].GetMessage()),
                  "The peer sent a packet of unknown type " + std::to_string(type) + ".");
        // The error is reported first, the close follows on the receive thread.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls because the test has no callback to wait on for this close; the deadline turns a
        // connection that stays open into a failure instead of a hang.
        while (odd.Client->IsConnected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_FALSE(odd.Client->IsConnected());
    }
    // The four are the first three callbacks and "request 12 fails", which was recorded before the
    // handler threw.
    EXPECT_EQ(requests.Seen.size(), 4u);  // the odd packets reached no handler
}

// A packet larger than the peer reads is refused whole before any byte is written: a request
// throws an error naming its size, a reply answers false. The packets claim their size over a
// small buffer, which nothing may read.
TEST_F(PacketConnectionTest, OversizePacketsAreRefusedBeforeSending) {
    // Claims a size far beyond its 16 bytes. Code that copied or sent the payload before checking
    // the size would read past the end of Bytes.
    class ClaimedSizePacket : public Connectivity::Packet {
    public:
        explicit ClaimedSizePacket(uint64_t size) : Size(size) {}
        size_t GetSize() const override { return Size; }
        const void* GetData() const override { return Bytes; }

    private:
        uint64_t Size;
        char Bytes[16] = "0123456789abcde";
    };
    auto [stream, peer] = ConnectivityTest::StreamPair();
    std::unique_ptr<Connection> client;
    ASSERT_TRUE(Connectivity::CreateStreamSocketConnection(std::move(stream), {}, client)
                    .IsSuccess());
    // The length field on the wire has 32 bits. Cut to that width, the first size would become 10
    // and the second 0, and both would look acceptable, so the check must use the full value. The
    // third is one byte over the limit.
    const uint64_t sizes[] = {(uint64_t{1} << 32) + 10, uint64_t{1} << 32,
                              uint64_t{Connectivity::MaxPayloadSize} + 1};
    auto handler = std::make_shared<RecordingReplyHandler>();
    for (const uint64_t size : sizes) {
        SCOPED_TRACE(size);
        ClaimedSizePacket packet(size);
        // Stays default-constructed when SendRequest does not throw, which the code check below
        // then reports.
        Common::Error refused;
        try {
            client->SendRequest(packet, handler, 7);
        } catch (const Common::Error& error) {
            refused = error;
        }
        EXPECT_EQ(refused.GetCode(), Connectivity::ErrorConnectivity);
        EXPECT_NE(Common::ToUtf8(refused.GetMessage()).find(std::to_string(size) + " bytes"),
                  std::string::npos)
            << Common::ToUtf8(refused.GetMessage());
        EXPECT_FALSE(client->SendReply(3, packet));
    }
    // OnRequestSent must not be called for a request that was refused.
    EXPECT_TRUE(handler->Sent.empty());
    // On the wire: the client information, then the request sent after the refusals.
    BytesPacket small("ok");
    ASSERT_TRUE(client->SendRequest(small, handler, 8));
    // The client information takes 19 header bytes plus 8, the request 19 plus 2. Stray bytes from
    // a refused packet would shift the second part. Offset 15 in a packet is the length field, so
    // the rest reads 2 as four little-endian bytes, then "ok".
    const std::string wire = NetworkTest::ReadExactly(peer, 27 + 21);
    ASSERT_EQ(wire.size(), 48u);
    EXPECT_EQ(Hex(wire.substr(27 + 15)), "020000006f6b");
    EXPECT_TRUE(client->IsConnected());
    client.reset();
    close(peer);
}

// IPC shutdown stops the registered connections; one made afterwards reports an assertion and
// works unregistered.
TEST_F(PacketConnectionTest, IpcShutdown) {
    Pair first;
    Pair second;
    ASSERT_TRUE(first.Status.WaitInfo());
    ASSERT_TRUE(second.Status.WaitInfo());
    // Removing the holder stops the processors registered with it, here those of first and second.
    // The new holder does not know them, so just control belongs to it.
    Connectivity::RemovePacketProcessorHolder();
    Connectivity::InstallPacketProcessorHolder();
    // A connection of the new holder is the control. When the peers end their streams, a
    // running connection reports it; a stopped one is closed already and reports nothing.
    Pair control;
    ASSERT_TRUE(control.Status.WaitInfo());
    first.Peer->ShutdownWrite();
    second.Peer->ShutdownWrite();
    control.Peer->ShutdownWrite();
    ASSERT_TRUE(control.Status.WaitDisconnected());
    first.Client.reset();
    second.Client.reset();
    EXPECT_EQ(first.Status.Disconnects + second.Status.Disconnects, 0);
    EXPECT_EQ(control.Status.Disconnects, 1);

    // TearDown removes the holder once more, so removal has to tolerate that none is installed.
    Connectivity::RemovePacketProcessorHolder();
    {
        // Has to come before the pair, whose constructor triggers the assertion by registering
        // without a holder.
        TestSupport::ExpectAssertions();
        Pair pair;
        EXPECT_NE(TestSupport::AssertionLog().find(
                      "!\"You either initiated a connection after IPC shutdown or using "
                      "infrastructure in wrong binary.\""),
                  std::string::npos);
        ASSERT_TRUE(pair.Status.WaitInfo());
        BytesPacket request("still");
        // An empty handler is allowed: the request is sent and no reply is awaited.
        EXPECT_TRUE(
            pair.Client->SendRequest(request, std::weak_ptr<Connectivity::ReplyHandler>(), 0));
        ASSERT_TRUE(pair.Peer->WaitForPackets(2));
        EXPECT_EQ(pair.Peer->Packets()[1].Payload, "still");
        try {
            // This pair was created without a user's token, so the call must throw; returning
            // normally is the failure.
            pair.Client->CreateUserInfo();
            ADD_FAILURE() << "user information without a token";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x2740003u);
        }
    }
}

// The local-pipe greeting and the first packet after it, read by a python3 listener that binds
// the two pipe names and serves them in turn.
const char* const PipeListener = R"(
import socket, struct, sys
def take(c, n):
    data = b""
    while len(data) < n:
        part = c.recv(n - len(data))
        if not part:
            break
        data += part
    return data
listeners = []
for path in sys.argv[1:]:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    s.bind(path)
    s.listen(1)
    listeners.append(s)
print("ready", flush=True)
for s in listeners:
    c, _ = s.accept()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    greeting = take(c, 4) + take(c, 6)
    version = struct.unpack("<H", greeting[8:10])[0]
    mode = take(c, 1).hex() if version > 2 else "none"
    data, anc, flags, addr = c.recvmsg(1, socket.CMSG_SPACE(12))
    cred = "none"
    for level, kind, payload in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
            cred = "%d %d %d" % struct.unpack("iII", payload[:12])
    header = take(c, 19)
    version, signature, kind, ident, length = struct.unpack("<IHBQI", header)
    payload = take(c, length)
    print(greeting.hex(), mode, data.hex(), cred, version, hex(signature), kind, ident,
          payload.hex(), flush=True)
    c.close()
)";

// The listener prints one line per connection: ten greeting bytes, the mode byte if the version in
// greeting bytes 8 and 9 exceeds 2, the byte that carries the credentials, the credentials, then
// the first packet's header fields and payload.
TEST_F(PacketConnectionTest, LocalConnectionGreetingAndFirstPacket) {
    const Common::Error started = Security::Initialize(COMMON_LINE_TAG);
    ASSERT_TRUE(started.IsSuccess() || started.GetCode() == 0x26A0003u);
    const Security::Token token = Security::GetProcessToken(COMMON_LINE_TAG);
    ASSERT_EQ(token.GetFlags() & 1u, 0u);  // the process token has no external identity

    auto listener = TestSupport::RunningChild::Start(
        "/usr/bin/python3",
        {"python3", "-c", PipeListener, Dir.File("dml_host"), Dir.File("agent_zold")});
    ASSERT_TRUE(listener);
    // Printed once both sockets listen, so the connections below cannot come too early.
    ASSERT_EQ(listener->ReadLine(), "ready");
    const std::string credentials =
        std::to_string(getpid()) + " " + std::to_string(getuid()) + " " + std::to_string(getgid());

    struct Case {
        const char* Pipe;
        bool Privileged;
        std::string Expected;
    };
    // The order must match the listener's arguments, because it serves the pipes in turn. The
    // greeting for dml_host ends in version 2 and has no mode byte; that for agent_zold ends in
    // version 3 and is followed by mode 01. The process, user and group ids are the test's own,
    // since it is the connecting process.
    const Case cases[] = {
        {"dml_host", false,
         "02000000020000000200 none 00 " + credentials + " 2 0x5f3b 5 1 0800000002000102"},
        {"agent_zold", true,
         "02000000020000000300 01 00 " + credentials + " 2 0x5f3b 5 1 0800000003000102"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Pipe);
        std::unique_ptr<Network::StreamSocket> stream;
        const Common::Error error = Connectivity::CreateLocalConnection(c.Pipe, token, stream);
        ASSERT_TRUE(error.IsSuccess()) << Common::ToUtf8(error.GetMessage());
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->GetKind(), Network::PipeStream);
        ConnectionInfo info;
        // Affects the client information alone, flags 2 or 3; the greeting was already settled by
        // the pipe name.
        info.PrivilegedCaller = c.Privileged;
        std::unique_ptr<Connection> connection;
        ASSERT_TRUE(Connectivity::CreateStreamSocketConnection(std::move(stream), info, connection)
                        .IsSuccess());
        EXPECT_EQ(listener->ReadLine(), c.Expected);
    }

    // A pipe name without a service word: the pipe connects, the version lookup fails.
    auto plain = TestSupport::ScriptedPeer::ListenUnix(Dir.File("plain"),
                                                       {TestSupport::ScriptedPeer::ReadBytes(4)});
    ASSERT_TRUE(plain);
    std::unique_ptr<Network::StreamSocket> stream;
    const Common::Error error = Connectivity::CreateLocalConnection("plain", token, stream);
    EXPECT_EQ(error.GetCode(), Connectivity::ErrorPipeVersion);
    EXPECT_EQ(error.GetSubError().GetCode(), Connectivity::ErrorConnectivity);
    // The message is compared with its placeholder still in it, so the text is stored unformatted.
    EXPECT_EQ(error.GetSubError().GetMessage(), u"Cannot find a component with ID '{0}'.");
    EXPECT_FALSE(stream);
    EXPECT_EQ(plain->Finish().size(), 4u);
}

}  // namespace

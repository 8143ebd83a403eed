// The encryption step of a connect against the loopback peer's connect layer: refusals before
// and after the policy exchange, old peers used without TLS, TLS for the data or for the
// connect handshake only, and the bound on each wait.
#include "network/discovery/encryption_negotiation.h"

#include "network/socket/connect_wait.h"
#include "network/socket/interruptible_socket.h"
#include "network/socket/network_test_helpers.h"
#include "support/loopback_peer/connect_layer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using LoopbackPeer::Answer;

// Connects over TCP, takes the descriptor out of the TCPSocket and hands it to an interruptible
// socket. Returns null when no valid descriptor came out, so a caller has to test the result
// before using it.
std::unique_ptr<Network::StreamSocket> ConnectTo(uint16_t port) {
    TCPSocket tcp(NetworkTest::LoopbackAddress(port), 0);
    std::vector<uint8_t> description;
    std::unique_ptr<Network::SocketDescriptor> descriptor;
    tcp.Detach(description, descriptor);
    if (!descriptor || !descriptor->IsValid())
        return nullptr;
    return Network::CreateInterruptibleSocket(descriptor->Release());
}

// What one run showed from both ends. AuthOnly starts at 0xFF, so a step that never writes it can
// be told from one that writes 0 or 1. Peer keeps its default values if the peer recorded no
// connection.
struct Outcome {
    Common::Error Error;
    bool Tls = false;
    uint8_t AuthOnly = 0xFF;
    LoopbackPeer::ConnectRecord Peer;
};

// Runs the step against a peer with these options, then sends one message over whatever
// stream the connection holds.
Outcome Negotiate(const LoopbackPeer::ConnectPeerOptions& options, uint32_t flags,
            EncryptionPolicy policy, int boundMs = 0) {
    // Set before the step arms any wait. The value is process-wide, so it is put back to 0, the
    // default bound, before returning; otherwise a 200 ms bound would leak into later tests.
    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(boundMs));
    LoopbackPeer::ConnectPeer peer(options);
    Outcome outcome;
    {
        std::unique_ptr<Network::StreamSocket> stream = ConnectTo(peer.Port());
        EXPECT_TRUE(stream);
        // Read before the stream is moved into the connection, since the pointer is null
        // afterwards. EXPECT_TRUE does not stop the run, hence the -1 for a failed connect.
        const int descriptor = stream ? stream->GetSocket()->SocketHandle : -1;
        Connection connection(std::move(stream));
        // Declared after the connection, so it is destroyed first and does not outlive the
        // connection whose descriptor it watches.
        Network::ConnectWaitWatch watch;
        watch.Watch(descriptor);
        Network::EncryptionStep step;
        step.Flags = flags;
        step.Policy = &policy;
        step.AuthOnlyTls = &outcome.AuthOnly;
        step.HostName = u"localhost";
        step.Watch = &watch;
        Network::SSLClient* tls = nullptr;
        outcome.Error = Network::ProcessSsl(step, connection, tls);
        outcome.Tls = tls != nullptr;
        // Sent only after success, so a refused attempt must leave the peer with nothing after the
        // negotiation.
        if (outcome.Error.IsSuccess()) {
            EXPECT_TRUE(Network::SendConnectMessage(connection, 9, "data", 4));
        }
    }
    // Collected after the block above, when the client's connection and watch are already gone.
    std::vector<LoopbackPeer::ConnectRecord> records = peer.Finish();
    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(0));
    EXPECT_EQ(records.size(), 1u);
    if (!records.empty())
        outcome.Peer = records[0];
    return outcome;
}

// Fills in only the client's half of the policy; the server's half keeps its defaults until an
// exchange changes it. In the rows below 0 is disabled, 2 is required, and 1 takes TLS when the
// peer offers it.
EncryptionPolicy Client(uint32_t encryption, uint32_t authentication = 0) {
    EncryptionPolicy policy;
    policy.ClientEncryption = encryption;
    policy.ClientCertificateAuthentication = authentication;
    return policy;
}

// The message Negotiate sends, as raw bytes: a little-endian total of 8, which counts the type,
// the length and the payload but not itself (2 + 2 + 4), then type 9, length 4 and the text.
const std::vector<uint8_t> DataFrame = {8, 0, 0, 0, 9, 0, 4, 0, 'd', 'a', 't', 'a'};

// Runs each row against a fresh peer and compares the client's result with the peer's record. In
// the rows, flag 0x04 brings the query (type 2) and 0x20 puts the policy exchange (type 4) ahead
// of it.
TEST(EncryptionNegotiation, AgainstPeer) {
    struct Row {
        const char* Name;
        LoopbackPeer::ConnectPeerOptions Options;
        uint32_t Flags;
        EncryptionPolicy Policy;
        uint32_t Code;          // 0: success
        const char16_t* Text;   // the refusal's message
        bool Tls;
        uint8_t AuthOnly;       // 0xFF: not written
        // The message types the peer saw, in order. An empty list means the client refused before
        // sending anything; {4} means it refused on the policy answer and never sent the query.
        std::vector<uint16_t> PeerTypes;
    };
    LoopbackPeer::ConnectPeerOptions proper;
    // Each variant copies the proper peer and changes one option, so a differing result can be put
    // down to that option.
    LoopbackPeer::ConnectPeerOptions wrongType = proper;
    wrongType.QueryAnswer = Answer::WrongType;
    LoopbackPeer::ConnectPeerOptions wrongLength = proper;
    wrongLength.QueryAnswer = Answer::WrongLength;
    LoopbackPeer::ConnectPeerOptions cannotStart = proper;
    cannotStart.CanStart = 0;
    LoopbackPeer::ConnectPeerOptions serverRequires = proper;
    serverRequires.ServerPolicyBits = 0x0012;
    LoopbackPeer::ConnectPeerOptions serverPlain = proper;
    serverPlain.ServerPolicyBits = 0x0010;
    LoopbackPeer::ConnectPeerOptions serverAuthRequired = proper;
    serverAuthRequired.ServerPolicyBits = 0x0051;
    LoopbackPeer::ConnectPeerOptions policyMalformed = proper;
    policyMalformed.PolicyAnswer = Answer::WrongLength;
    // The malformed policy answer is expected to end like the plain "can start" row, TLS with
    // AuthOnly 0, with only the type 4 message added in front.
    const Row rows[] = {
        {"required, peer without encryption", proper, 0, Client(2), 0x30412,
         u"The client requires encryption.", false, 0xFF, {}},
        {"client disabled", proper, 0x04, Client(0), 0, nullptr, false, 0xFF, {9}},
        {"query answered with another type", wrongType, 0x04, Client(1), 0, nullptr, false, 0xFF,
         {2, 9}},
        {"query answered with another length", wrongLength, 0x04, Client(1), 0, nullptr, false,
         0xFF, {2, 9}},
        {"can start: TLS for the data", proper, 0x04, Client(1), 0, nullptr, true, 0, {2, 9}},
        {"cannot start: TLS for the handshake", cannotStart, 0x04, Client(1), 0, nullptr, true, 1,
         {2, 9}},
        {"server requires, client disabled", serverRequires, 0x24, Client(0), 0x30412,
         u"Server encryption is required but the client does not support it.", false, 0xFF, {4}},
        {"client requires, server disabled", serverPlain, 0x24, Client(2), 0x30412,
         u"Client encryption is required but the server does not support it.", false, 0xFF, {4}},
        {"server requires certificates", serverAuthRequired, 0x24, Client(1, 0), 0x30412,
         u"Certificate authentication is required on the server side but is disabled on the "
         u"client side.",
         false, 0xFF, {4}},
        {"client requires certificates", serverPlain, 0x24, Client(1, 2), 0x30412,
         u"Certificate authentication is required on the client side but is disabled on the "
         u"server side.",
         false, 0xFF, {4}},
        {"policy answer malformed: server values stay", policyMalformed, 0x24, Client(1), 0,
         nullptr, true, 0, {4, 2, 9}},
        {"server plain after exchange", serverPlain, 0x24, Client(1), 0, nullptr, true, 1,
         {4, 2, 9}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const Outcome outcome = Negotiate(row.Options, row.Flags, row.Policy);
        EXPECT_EQ(outcome.Error.GetCode(), row.Code);
        if (row.Text) {
            EXPECT_EQ(outcome.Error.GetMessage(), row.Text);
        }
        EXPECT_EQ(outcome.Tls, row.Tls);
        EXPECT_EQ(outcome.AuthOnly, row.AuthOnly);
        EXPECT_EQ(outcome.Peer.Types, row.PeerTypes);
        // The peer must agree about TLS. Rows with AuthOnly 1 also complete a handshake, and their
        // data message still travels under TLS, because nothing here leaves it after the step.
        EXPECT_EQ(outcome.Peer.TlsHandshakeOk, row.Tls);
        if (row.Code == 0) {
            EXPECT_EQ(outcome.Peer.AfterNegotiation, DataFrame);  // decrypted under TLS
        } else {
            EXPECT_TRUE(outcome.Peer.AfterNegotiation.empty());
        }
        // Holds for refused rows too: the client's two policy bytes go out before the answer that
        // leads to the refusal.
        if (row.Flags & 0x20) {
            EXPECT_EQ(outcome.Peer.Policy.size(), 2u);
        }
    }
}

// A peer silent at each exchange in turn ends the attempt within the bound; after an
// unanswered query nothing more reaches the peer.
TEST(EncryptionNegotiation, SilentPeerIsBounded) {
    struct Row {
        const char* Name;
        uint32_t Flags;
        Answer Policy;
        Answer Query;
        bool SilentHandshake;
        uint32_t Code;
        const char16_t* Said;  // the error's message; the bound is 200 ms
    };
    // The texts name 1 s although the bound is 200 ms, so a bound below a second is not reported
    // as 0 s. A silent handshake ends with the general TLS failure instead, which names no time.
    const Row rows[] = {
        {"policy exchange", 0x24, Answer::Silent, Answer::Proper, false, 0x30001,
         u"localhost gave no answer to the encryption policy exchange within 1 s."},
        {"encryption query", 0x04, Answer::Proper, Answer::Silent, false, 0x30001,
         u"localhost gave no answer to the encryption query within 1 s."},
        {"TLS handshake", 0x04, Answer::Proper, Answer::Proper, true, 0x30412,
         u"SSL connection has failed."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        LoopbackPeer::ConnectPeerOptions options;
        options.PolicyAnswer = row.Policy;
        options.QueryAnswer = row.Query;
        options.SilentAtHandshake = row.SilentHandshake;
        const auto start = std::chrono::steady_clock::now();
        // Client(1) lets the attempt get past the policy checks, so each row reaches the exchange
        // at which its peer falls silent.
        const Outcome outcome = Negotiate(options, row.Flags, Client(1), 200);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(outcome.Error.GetCode(), row.Code);
        EXPECT_EQ(Common::ToUtf8(outcome.Error.GetMessage()), Common::ToUtf8(row.Said));
        // Left out for the handshake row, where the client has already begun TLS when the peer
        // goes silent.
        if (!row.SilentHandshake) {
            EXPECT_TRUE(outcome.Peer.AfterNegotiation.empty());
        }
        // Far above the 200 ms bound, to leave room for a slow machine while still catching a wait
        // that ignores it.
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

// One thread watches every armed bound: a short bound fires in time although a long one was
// armed before it, an expiry shuts down only its own descriptor, and a bound disarmed before
// its deadline never fires.
TEST(EncryptionNegotiation, WaitBoundsAreWatchedTogether) {
    // The first end of each pair is watched. The second stays open and silent, so an end of stream
    // on the first can only come from an expired bound.
    int pairs[3][2];
    for (auto& pair : pairs)
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    {
        Network::ConnectWaitWatch longer, disarmed, shorter;
        longer.Watch(pairs[0][0]);
        longer.Arm();  // the default bound
        // Applies to the Arm calls that follow; the watch armed above keeps its longer deadline.
        Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(100));
        disarmed.Watch(pairs[1][0]);
        disarmed.Arm();
        shorter.Watch(pairs[2][0]);
        shorter.Arm();
        EXPECT_TRUE(disarmed.Disarm());
        const auto start = std::chrono::steady_clock::now();
        char byte = 0;
        EXPECT_EQ(::recv(pairs[2][0], &byte, 1, 0), 0);  // ends when the bound shuts it down
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(shorter.Expired());
        // Disarm returns false once the bound has fired, and true, as for the other two watches,
        // when it was stopped in time.
        EXPECT_FALSE(shorter.Disarm());
        // The disarmed deadline came first, so it would have fired before the shorter one.
        EXPECT_FALSE(disarmed.Expired());
        EXPECT_FALSE(longer.Expired());
        for (int i = 0; i < 2; ++i) {
            pollfd entry{pairs[i][0], POLLIN, 0};
            // With a zero timeout, 0 means neither data nor an end of stream is pending, so these
            // two descriptors were not shut down.
            EXPECT_EQ(::poll(&entry, 1, 0), 0) << i;
        }
        EXPECT_TRUE(longer.Disarm());
        Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(0));
    }
    // Closed only after the watches are gone; a watch still armed could otherwise shut down an
    // unrelated descriptor that had been given the same number.
    for (auto& pair : pairs) {
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

}  // namespace

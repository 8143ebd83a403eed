// Connects against a peer that is after the credentials: one that leaves the encryption query
// unanswered or answers it malformed, so that the stream would stay plain, and one that
// answers "continue" to every authentication message. And against a peer that holds the client
// connecting: it answers each step just inside the step's bound and refuses every login.
#include "network/discovery/computer_identifier.h"

#include "common/password_callback.h"
#include "common/string.h"
#include "connect_test_helpers.h"
#include "network/discovery/computer_browser.h"
#include "network/socket/connect_wait.h"
#include "network/socket/network_test_helpers.h"
#include "support/loopback_peer/connect_layer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

using LoopbackPeer::Answer;

// The policy as read from a registry without a "ClientEncryption" value, or with one.
EncryptionPolicy DefaultPolicy() { return EncryptionPolicy(); }
EncryptionPolicy ClientEncryption(uint32_t value) {
    EncryptionPolicy policy;
    policy.ClientEncryption = value;
    policy.ClientEncryptionSet = true;
    return policy;
}

bool Contains(const Common::String& text, const std::string& part) {
    return Common::ToUtf8(text).find(part) != std::string::npos;
}

TEST(HostilePeer, CredentialsOnlyUnderTlsAndAuthenticationBounded) {
    struct Row {
        const char* Name;
        LoopbackPeer::ConnectPeerOptions Options;
        uint32_t Flags;  // the computer's announced flags
        EncryptionPolicy Policy;
        bool Endless;    // the client's handler asks for rounds for ever
        uint32_t Code;   // 0: success
        const char16_t* Text;
        size_t AuthMessages;  // the peer received this many messages 0 and 1
        bool Tls;
        // The name the computer announced (its own word), and as the lines show it.
        const char16_t* Announced = u"localhost";
        const char* Shown = "\"localhost\"";
    };
    LoopbackPeer::ConnectPeerOptions proper;
    LoopbackPeer::ConnectPeerOptions otherType = proper;
    otherType.QueryAnswer = Answer::WrongType;
    LoopbackPeer::ConnectPeerOptions otherLength = proper;
    otherLength.QueryAnswer = Answer::WrongLength;
    LoopbackPeer::ConnectPeerOptions continues = proper;
    continues.Statuses = {1};
    const char16_t* const requiresText = u"The client requires encryption.";
    const char16_t* const failed = u"Authentication has failed.";
    const Row rows[] = {
        {"query answered with another type", otherType, 0x04, DefaultPolicy(), false, 0x30412,
         requiresText, 0, false},
        {"query answered with another length", otherLength, 0x04, DefaultPolicy(), false,
         0x30412, requiresText, 0, false},
        {"old peer without encryption, query unanswered", otherType, 0, DefaultPolicy(), false,
         0x30412, requiresText, 0, false},
        {"encryption required, query unanswered", otherType, 0x04, ClientEncryption(2), false,
         0x30412, requiresText, 0, false},
        {"administrator allows plain: ClientEncryption 1", otherType, 0x04, ClientEncryption(1),
         false, 0, nullptr, 1, false},
        {"administrator disables encryption: ClientEncryption 0", proper, 0x04,
         ClientEncryption(0), false, 0, nullptr, 1, false},
        {"proper answer: TLS", proper, 0x04, DefaultPolicy(), false, 0, nullptr, 1, true},
        {"continue after the handler is done", continues, 0x04, DefaultPolicy(), false, 0x40014,
         failed, 1, true},
        {"continue for ever", continues, 0x04, DefaultPolicy(), true, 0x40014, failed, 8, true},
        // A quote in the announced name would end the quotes the line shows it in, and the
        // peer's words after it would read as the line's own.
        {"announced name that closes its quotes, query unanswered", otherType, 0x04,
         DefaultPolicy(), false, 0x30412, requiresText, 0, false,
         u"srv\") refused the login (\"x", "\"srv\\\") refused the login (\\\"x\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        LoopbackPeer::ConnectPeer peer(row.Options);
        auto data = NetworkTest::MakeComputer(NetworkTest::LoopbackAddress(peer.Port()), 0,
                                              row.Flags, 0);
        data->Policy = row.Policy;
        data->HostName = row.Announced;
        ComputerIdentifier computer(data);
        NetworkTest::TokenProvider once;
        NetworkTest::TokenProvider endless(ClientAuthHandler::Continue);
        ClientAuthProvider& provider = row.Endless ? static_cast<ClientAuthProvider&>(endless)
                                                   : static_cast<ClientAuthProvider&>(once);
        const ProtocolRequest request{33, 1, 5};
        std::unique_ptr<Network::StreamSocket> stream;
        uint16_t version = 0;
        const auto start = std::chrono::steady_clock::now();
        const Common::Error error = computer.Connect(&request, version, &provider, stream, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(error.GetCode(), row.Code) << Common::ToUtf8(error.GetMessage());
        if (row.Text) {
            EXPECT_EQ(error.GetMessage(), row.Text);
        }
        if (row.Code == 0x30412) {
            // The reason says that the credentials were not sent because the peer did not set
            // up encryption, then which policy value would allow it; no value allows it when
            // the administrator required encryption.
            const std::string port = std::to_string(peer.Port());
            EXPECT_EQ(Common::ToUtf8(error.GetSubError().GetMessage()),
                      "The credentials were not sent because 127.0.0.1:" + port +
                          " (announced as " + row.Shown + ") did not set up encryption (no valid answer to the encryption "
                          "query).");
            const Common::Error hint = error.GetSubError().GetSubError();
            if (row.Policy.ClientEncryption == 2) {
                EXPECT_TRUE(hint.IsSuccess()) << Common::ToUtf8(hint.GetMessage());
            } else {
                EXPECT_TRUE(Contains(hint.GetMessage(), "\"ClientEncryption\" = 1"));
            }
        }
        stream.reset();
        const std::vector<LoopbackPeer::ConnectRecord> records = peer.Finish();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].AuthMessages.size(), row.AuthMessages);
        EXPECT_EQ(records[0].TlsHandshakeOk, row.Tls);
        if (row.AuthMessages == 0) {
            EXPECT_TRUE(records[0].AfterNegotiation.empty());
        }
    }
}

// A peer that answers every step of the connect just inside the step's bound and refuses every
// login, while the password prompt hands the same credentials again and again, makes the
// client log in on connection after connection: the connect ends once the shared deadline or
// the number of connections is spent, and its error says which. The prompt gives up after a
// dozen rounds, so a client without those bounds ends too, only much later.
TEST(HostilePeer, ConnectsOfOneCallShareADeadlineAndAConnectionCount) {
    struct Row {
        const char* Name;
        int DelayMs;          // the peer's delay before each answer
        int CallBoundMs;      // the shared deadline
        size_t Limit;         // the connections allowed
        const char* Text;     // in the error's message
        size_t MostConnections;  // the peer saw at most this many
    };
    const Row rows[] = {
        // Each connection waits at least one delayed answer: at most 7 begin within 2 s.
        {"every answer just inside the step's bound", 300, 2000, 100,
         "did not complete within 2 s", 7},
        {"every login refused at once", 0, 60000, 3, "needed more than 3 connections", 3},
    };
    static int prompts;
    const Common::PasswordCallback prompt = [](i_dir* directory, const Common::String&) {
        if (++prompts > 12)
            return 0;
        CredentialsRequest request;
        request.Code = CredentialsRequestCode;
        request.UserName = u"user";
        request.Password = u"secret";
        directory->IOCTL(&request);
        return 1;
    };
    const uint64_t saved = Common::SetPasswordCallback(reinterpret_cast<uint64_t>(prompt), false);
    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(1000));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        prompts = 0;
        Network::Detail::SetCallConnectBound(std::chrono::milliseconds(row.CallBoundMs));
        Network::Detail::SetCallConnectionLimit(row.Limit);
        LoopbackPeer::ConnectPeerOptions options;
        options.AnswerDelayMs = row.DelayMs;
        options.RefusedConnections = 1000;
        LoopbackPeer::ConnectPeer peer(options);
        auto data = NetworkTest::MakeComputer(NetworkTest::LoopbackAddress(peer.Port()), 0, 0x04,
                                              0);
        ComputerIdentifier computer(data);
        NetworkTest::TokenProvider provider;
        const ProtocolRequest request{33, 1, 5};
        std::unique_ptr<Network::StreamSocket> stream;
        uint16_t version = 0;
        const auto start = std::chrono::steady_clock::now();
        const Common::Error error = computer.Connect(&request, version, &provider, stream, nullptr);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(row.CallBoundMs) + std::chrono::seconds(3));
        EXPECT_EQ(error.GetCode(), Network::ErrorConnectBudgetSpent)
            << Common::ToUtf8(error.GetMessage());
        EXPECT_TRUE(Contains(error.GetMessage(), row.Text)) << Common::ToUtf8(error.GetMessage());
        EXPECT_TRUE(Contains(error.GetMessage(), "127.0.0.1:" + std::to_string(peer.Port()) +
                                                     " (announced as \"localhost\")"))
            << Common::ToUtf8(error.GetMessage());
        const std::vector<LoopbackPeer::ConnectRecord> records = peer.Finish();
        EXPECT_GE(records.size(), 1u);
        EXPECT_LE(records.size(), row.MostConnections);
    }
    Network::Detail::SetCallConnectionLimit(0);
    Network::Detail::SetCallConnectBound(std::chrono::milliseconds(0));
    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(0));
    Common::SetPasswordCallback(saved, false);
}

}  // namespace

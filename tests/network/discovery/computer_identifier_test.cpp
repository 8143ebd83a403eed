// Connecting one protocol of a computer against the loopback peer's connect layer: version
// ranges, session groups (also under TLS, and after the peer let their session go), refusals,
// the service that is not running, the bound on each wait, and TLS for the data or for the
// connect handshake only; the session-group key.
#include "network/discovery/computer_identifier.h"

#include "common/password_callback.h"
#include "connect_test_helpers.h"
#include "network/discovery/computer_browser.h"
#include "network/socket/connect_wait.h"
#include "network/socket/interruptible_socket.h"
#include "network/socket/pipe.h"
#include "network/socket/network_test_helpers.h"
#include "network/session/session_test_helpers.h"
#include "support/loopback_peer/connect_layer.h"
#include "support/assertion_guard.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

using LoopbackPeer::Answer;

using NetworkTest::GroupSession;
using NetworkTest::TokenProvider;

std::shared_ptr<ComputerIdentifierPrivateData> MakeComputer(uint16_t port, uint16_t kind,
                                                            uint32_t flags, uint32_t encryption) {
    return NetworkTest::MakeComputer(NetworkTest::LoopbackAddress(port), kind, flags, encryption);
}

// Connects protocol 33 into each of channels, every connect expected to succeed.
void ConnectEach(ComputerIdentifier& computer, ClientAuthProvider& provider,
                 std::vector<std::unique_ptr<Network::StreamSocket>>& channels) {
    const ProtocolRequest request{33, 1, 5};
    for (auto& channel : channels) {
        uint16_t version = 0;
        const Common::Error error =
            computer.Connect(&request, version, &provider, channel, nullptr);
        EXPECT_TRUE(error.IsSuccess()) << Common::ToUtf8(error.GetMessage());
    }
}

// The first message of a connect: 0; pairs length 4; the method; the token's length; the pair
// (id, version); the token.
std::vector<uint8_t> FirstMessage(uint16_t id, uint16_t version, bool withToken,
                                  uint8_t method = 0) {
    std::vector<uint8_t> message = {0, 4, 0, method, 0, uint8_t(withToken ? 5 : 0), 0,
                                    uint8_t(id), uint8_t(id >> 8), uint8_t(version), 0};
    if (withToken)
        message.insert(message.end(), {'t', 'o', 'k', 'e', 'n'});
    return message;
}

TEST(ComputerIdentifier, ConnectAgainstPeer) {
    // What the peer does after each connect of a row but the last; the client's group then
    // lets its session go before the next connect.
    enum class Between { Nothing, CloseChannels, DropSessions };
    struct Row {
        const char* Name;
        LoopbackPeer::ConnectPeerOptions Options;
        uint16_t Kind;
        uint32_t Flags;
        uint32_t Encryption;
        ProtocolRequest Request;
        int Connects;
        Between Step;
        uint32_t Code;
        const char16_t* Text;
        uint32_t Cause;
        uint16_t Version;  // on success
        size_t Accepts;
        size_t Channels;
        std::vector<uint8_t> First;  // the first message of each connection; empty: none
    };
    LoopbackPeer::ConnectPeerOptions plain;
    LoopbackPeer::ConnectPeerOptions session = plain;
    session.AsSession = true;
    LoopbackPeer::ConnectPeerOptions refused = plain;
    refused.Statuses = {2};
    LoopbackPeer::ConnectPeerOptions notRunning = plain;
    notRunning.Statuses = {4};
    LoopbackPeer::ConnectPeerOptions malformed = plain;
    malformed.AuthAnswer = Answer::WrongLength;
    LoopbackPeer::ConnectPeerOptions silent = plain;
    silent.AuthAnswer = Answer::Silent;
    LoopbackPeer::ConnectPeerOptions silentPolicy = plain;
    silentPolicy.PolicyAnswer = Answer::Silent;
    LoopbackPeer::ConnectPeerOptions silentQuery = plain;
    silentQuery.QueryAnswer = Answer::Silent;
    LoopbackPeer::ConnectPeerOptions silentHandshake = plain;
    silentHandshake.SilentAtHandshake = true;
    const std::vector<uint8_t> token = FirstMessage(33, 5, true);
    const char16_t* const refusedText = u"The server has refused connection.";
    const Row rows[] = {
        {"versions do not overlap", plain, 1, 0, 0, {33, 6, 9}, 1, Between::Nothing, 0x30431,
         u"The version of the service on the remote machine is unsupported.", 0, 0, 0, 0, {}},
        {"range touches the announced maximum", plain, 0, 0, 0, {33, 5, 9}, 1, Between::Nothing,
         0, nullptr, 0, 5, 1, 0, token},
        {"range touches the announced minimum", plain, 0, 0, 0, {33, 0, 2}, 1, Between::Nothing,
         0, nullptr, 0, 2, 1, 0, FirstMessage(33, 2, true)},
        {"unknown protocol", plain, 1, 0, 0, {34, 1, 9}, 1, Between::Nothing, 0x30431,
         u"The required service is unavailable on the remote machine.", 0, 0, 0, 0, {}},
        {"protocol without authentication", plain, 0, 0, 0, {0x8001, 1, 9}, 1, Between::Nothing,
         0, nullptr, 0, 5, 1, 0, FirstMessage(0x8001, 5, false)},
        {"session group: one connection, two channels", session, 1, 0, 0, {33, 1, 5}, 2,
         Between::Nothing, 0, nullptr, 0, 5, 1, 2, token},
        // The computer's flag 0x04 is also the highest authentication method offered.
        {"session group under TLS for the data", session, 1, 0x04, 1, {33, 1, 5}, 2,
         Between::Nothing, 0, nullptr, 0, 5, 1, 2, FirstMessage(33, 5, true, 4)},
        {"group: after the peer closed the last channel, a new connection", session, 1, 0, 0,
         {33, 1, 5}, 2, Between::CloseChannels, 0, nullptr, 0, 5, 2, 2, token},
        {"group: after the session died, a new connection", session, 1, 0, 0, {33, 1, 5}, 2,
         Between::DropSessions, 0, nullptr, 0, 5, 2, 2, token},
        {"kind 0: a connection per connect", plain, 0, 0, 0, {33, 1, 5}, 2, Between::Nothing, 0,
         nullptr, 0, 5, 2, 0, token},
        {"refused without a password prompt", refused, 0, 0, 0, {33, 1, 5}, 1, Between::Nothing,
         0x40014, u"Authentication has failed.", 0x30437, 0, 1, 0, token},
        {"service not started", notRunning, 0, 0, 0, {33, 1, 5}, 1, Between::Nothing, 0x30422,
         u"The required service on the remote machine is not started. Start the service and "
         u"retry the connection.",
         0, 0, 1, 0, token},
        {"malformed first answer", malformed, 0, 0, 0, {33, 1, 5}, 1, Between::Nothing, 0x30001,
         refusedText, 0, 0, 1, 0, token},
        // Every wait is bounded, and nothing, credentials included, follows an unanswered one.
        // "<peer>" stands for the computer's name and port; the bound is 200 ms.
        {"silent at the authentication answer", silent, 0, 0, 0, {33, 1, 5}, 1,
         Between::Nothing, 0x30001, u"<peer> gave no answer to the connect exchange within 1 s.",
         0, 0, 1, 0, token},
        {"silent at the policy exchange", silentPolicy, 0, 0x24, 1, {33, 1, 5}, 1,
         Between::Nothing, 0x30001,
         u"<peer> gave no answer to the encryption policy exchange within 1 s.", 0, 0, 1, 0, {}},
        {"silent at the encryption query", silentQuery, 0, 0x04, 1, {33, 1, 5}, 1,
         Between::Nothing, 0x30001, u"<peer> gave no answer to the encryption query within 1 s.",
         0, 0, 1, 0, {}},
        {"silent at the TLS handshake", silentHandshake, 0, 0x04, 1, {33, 1, 5}, 1,
         Between::Nothing, 0x30412, u"SSL connection has failed.", 0, 0, 1, 0, {}},
    };
    TokenProvider provider;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // The silent rows take the short bound; the others the default, so that a TLS
        // handshake on a crowded machine is not cut short.
        const bool silent = row.Options.AuthAnswer == Answer::Silent ||
                            row.Options.PolicyAnswer == Answer::Silent ||
                            row.Options.QueryAnswer == Answer::Silent ||
                            row.Options.SilentAtHandshake;
        Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(silent ? 200 : 0));
        LoopbackPeer::ConnectPeer peer(row.Options);
        ComputerIdentifier computer(MakeComputer(peer.Port(), row.Kind, row.Flags,
                                                 row.Encryption));
        std::vector<std::unique_ptr<Network::StreamSocket>> streams;
        for (int i = 0; i < row.Connects; ++i) {
            std::unique_ptr<Network::StreamSocket> stream;
            uint16_t version = 0;
            const auto start = std::chrono::steady_clock::now();
            const Common::Error error =
                computer.Connect(&row.Request, version, &provider, stream, nullptr);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            EXPECT_EQ(error.GetCode(), row.Code);
            const std::u16string_view named = u"<peer>";
            if (row.Text && std::u16string_view(row.Text).substr(0, named.size()) == named) {
                const std::u16string said = std::u16string(row.Text).substr(named.size());
                const Common::String message = error.GetMessage();
                EXPECT_GT(message.size(), said.size()) << Common::ToUtf8(message);
                EXPECT_EQ(message.substr(message.size() - std::min(said.size(), message.size())),
                          said)
                    << Common::ToUtf8(message);
            } else if (row.Text) {
                EXPECT_EQ(error.GetMessage(), row.Text);
            }
            if (row.Cause) {
                EXPECT_EQ(error.GetSubError().GetCode(), row.Cause);
            }
            if (error.IsSuccess()) {
                EXPECT_EQ(version, row.Version);
                EXPECT_TRUE(stream);
            }
            streams.push_back(std::move(stream));
            if (row.Step != Between::Nothing && i + 1 < row.Connects) {
                ASSERT_TRUE(
                    NetworkTest::Eventually([&] { return peer.Channels() == size_t(i) + 1; }));
                if (row.Step == Between::CloseChannels)
                    peer.CloseChannels();
                else
                    peer.DropSessions();
                EXPECT_TRUE(
                    NetworkTest::Eventually([&] { return GroupSession(computer) == nullptr; }));
            }
        }
        if (row.Channels) {
            EXPECT_TRUE(NetworkTest::Eventually([&] { return peer.Channels() == row.Channels; }));
        }
        streams.clear();
        const std::vector<LoopbackPeer::ConnectRecord> records = peer.Finish();
        EXPECT_EQ(records.size(), row.Accepts);
        for (const auto& record : records) {
            if (row.First.empty()) {
                EXPECT_TRUE(record.AuthMessages.empty());
                // After a silent answer the peer keeps what still came (a handshake's hello).
                if (!row.Options.SilentAtHandshake) {
                    EXPECT_TRUE(record.AfterNegotiation.empty());
                }
            } else {
                ASSERT_FALSE(record.AuthMessages.empty());
                EXPECT_EQ(record.AuthMessages[0], row.First);
            }
            EXPECT_EQ(record.SessionOverTls, row.Options.AsSession && (row.Flags & 0x04));
        }
    }
    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(0));
}

// Refusals before any connection is made, and the check mode, which makes none: a closed port
// stands for the computer.
TEST(ComputerIdentifier, RefusedBeforeConnecting) {
    TestSupport::ExpectAssertions();  // several protocols in the channel mode are reported
    const ProtocolRequest two[] = {{33, 1, 5}, {0x8001, 3, 9}};
    struct Row {
        const char* Name;
        bool WithAddress;
        ComputerIdentifierPrivateData::ConnectMode Mode;
        size_t Count;
        uint32_t Code;
        const char16_t* Text;
        uint16_t Version;
    };
    const Row rows[] = {
        {"no protocol", true, ComputerIdentifierPrivateData::CONNECT_CHANNEL, 0, 0x30431,
         u"Protocol is not specified.", 0},
        {"no address", false, ComputerIdentifierPrivateData::CONNECT_CHANNEL, 1, 0x30431,
         u"Address is not specified.", 0},
        {"two protocols to connect", true, ComputerIdentifierPrivateData::CONNECT_CHANNEL, 2,
         0x30431, u"Cannot connect using multiple protocols.", 5},
        {"two protocols to check: the last one's version", true,
         ComputerIdentifierPrivateData::CONNECT_CHECK, 2, 0, nullptr, 5},
    };
    TokenProvider provider;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        auto data = MakeComputer(1, 1, 0, 0);
        if (!row.WithAddress)
            data->Addresses.clear();
        std::unique_ptr<Network::StreamSocket> socket;
        uint16_t version = 0;
        const Common::Error error =
            data->Connect(row.Mode, two, row.Count, &provider, socket, version, nullptr);
        EXPECT_EQ(error.GetCode(), row.Code);
        if (row.Text) {
            EXPECT_EQ(error.GetMessage(), row.Text);
        }
        EXPECT_EQ(version, row.Version);
        EXPECT_FALSE(socket);
    }
    EXPECT_NE(TestSupport::AssertionLog().find("Can't process multiple connect"),
              std::string::npos);
    ComputerIdentifier computer(MakeComputer(1, 1, 0, 0));
    uint16_t version = 0;
    EXPECT_TRUE(computer.ConnectProtocol(33, 5, 9, version));
    EXPECT_EQ(version, 5);
    EXPECT_FALSE(computer.ConnectProtocol(33, 6, 9, version));
}

// A group can list a session that ended before the group listened for its end, so it was never
// told the session emptied. The connect that cannot open a channel on it lets it go and builds
// a fresh connection, instead of failing then and at every later connect.
TEST(ComputerIdentifier, DeadListedSessionIsReplaced) {
    LoopbackPeer::ConnectPeerOptions options;
    options.AsSession = true;
    LoopbackPeer::ConnectPeer peer(options);
    ComputerIdentifier computer(MakeComputer(peer.Port(), 1, 0, 0));
    auto [ours, theirs] = NetworkTest::UnixPair();
    std::shared_ptr<Network::Session> dead =
        Network::CreateSession(Network::CreateInterruptibleSocket(ours), nullptr, nullptr,
                               Network::CreateDefaultBufferAllocator());
    dead->Close();
    ::close(theirs);
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        auto element = std::make_shared<ComputerIdentifierPrivateData::SessionGroupElement>();
        element->SetSession(dead);
        computer.GetData().Groups[CredentialsKey(u"", u"")][33] = element;
    }
    dead.reset();
    TokenProvider provider;
    // The second connect shares the fresh session.
    std::vector<std::unique_ptr<Network::StreamSocket>> channels(2);
    ConnectEach(computer, provider, channels);
    EXPECT_TRUE(NetworkTest::Eventually([&] { return peer.Channels() == 2; }));
    for (auto& channel : channels)
        channel.reset();
    EXPECT_EQ(peer.Finish().size(), 1u);
}

// A refused login with a password prompt that gives new credentials: the connect starts over
// with them on a new connection, and the group of the new credentials holds the session that a
// later connect shares.
TEST(ComputerIdentifier, PasswordPromptStartsOver) {
    class RecordingProvider : public TokenProvider {
    public:
        ClientAuthHandler* CreateHandler(uint32_t method, const Common::String& target,
                                         const Common::String& userName,
                                         const Common::String& password) override {
            Users.push_back(userName);
            return TokenProvider::CreateHandler(method, target, userName, password);
        }
        std::vector<Common::String> Users;
    };
    LoopbackPeer::ConnectPeerOptions options;
    options.AsSession = true;
    options.RefusedConnections = 1;
    LoopbackPeer::ConnectPeer peer(options);
    ComputerIdentifier computer(MakeComputer(peer.Port(), 1, 0, 0));
    // The prompt hands the new credentials to the computer's directory, as a user would.
    static int prompts;
    prompts = 0;
    const Common::PasswordCallback prompt = [](i_dir* directory, const Common::String&) {
        ++prompts;
        CredentialsRequest request;
        request.Code = CredentialsRequestCode;
        request.UserName = u"user";
        request.Password = u"secret";
        directory->IOCTL(&request);
        return 1;
    };
    const uint64_t saved = Common::SetPasswordCallback(reinterpret_cast<uint64_t>(prompt), false);
    RecordingProvider provider;
    std::vector<std::unique_ptr<Network::StreamSocket>> channels(2);
    ConnectEach(computer, provider, channels);
    Common::SetPasswordCallback(saved, false);
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(provider.Users, (std::vector<Common::String>{u"", u"user"}));
    EXPECT_EQ(computer.GetUserName(), u"user");
    EXPECT_TRUE(NetworkTest::Eventually([&] { return peer.Channels() == 2; }));
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        const auto& groups = computer.GetData().Groups;
        const auto renamed = groups.find(CredentialsKey(u"user", u"secret"));
        ASSERT_NE(renamed, groups.end());
        ASSERT_EQ(renamed->second.count(33), 1u);
        EXPECT_TRUE(renamed->second.at(33)->GetSession());
        const auto old = groups.find(CredentialsKey(u"", u""));
        ASSERT_NE(old, groups.end());
        EXPECT_FALSE(old->second.at(33)->GetSession());
    }
    for (auto& channel : channels)
        channel.reset();
    EXPECT_EQ(peer.Finish().size(), 2u);
}

// The stream after authentication: TLS for the data, or plain after a TLS handshake that
// protected only the connect exchange.
TEST(ComputerIdentifier, TlsForDataOrHandshakeOnly) {
    for (uint8_t canStart : {1, 0}) {
        SCOPED_TRACE(int(canStart));
        LoopbackPeer::ConnectPeerOptions options;
        options.CanStart = canStart;
        LoopbackPeer::ConnectPeer peer(options);
        ComputerIdentifier computer(MakeComputer(peer.Port(), 0, 0x04, 1));
        TokenProvider provider;
        std::unique_ptr<Network::StreamSocket> stream;
        uint16_t version = 0;
        const ProtocolRequest request{33, 1, 5};
        ASSERT_TRUE(computer.Connect(&request, version, &provider, stream, nullptr).IsSuccess());
        EXPECT_EQ(computer.GetData().AuthOnlyTls, canStart ? 0 : 1);
        const uint8_t frame[] = {4, 0, 0, 0, 9, 0, 0, 0};
        EXPECT_TRUE(stream->Send(frame, sizeof(frame), nullptr, 0, nullptr, 0));
        stream.reset();
        // TLS for the handshake only first withdraws the local pipe and starts over once.
        const auto records = peer.Finish();
        ASSERT_EQ(records.size(), canStart ? 1u : 2u);
        const LoopbackPeer::ConnectRecord& last = records.back();
        EXPECT_TRUE(last.TlsHandshakeOk);
        EXPECT_EQ(last.PlainAfterTls, canStart == 0);
        EXPECT_EQ(last.AfterNegotiation, std::vector<uint8_t>(frame, frame + 8));
    }
}

// Flag 0x40 on a loopback address without a user name: the connect goes through the agent's
// local pipe, offering the pipe as its method.
TEST(ComputerIdentifier, LocalPipe) {
    TestSupport::TempDir root;
    Network::Detail::SetPipeRoot(root.Path());
    LoopbackPeer::ConnectPeerOptions options;
    options.PipeRoot = root.Path();
    LoopbackPeer::ConnectPeer peer(options);
    ComputerIdentifier computer(MakeComputer(peer.Port(), 0, 0x40, 0));
    TokenProvider provider;
    std::unique_ptr<Network::StreamSocket> stream;
    uint16_t version = 0;
    const ProtocolRequest request{33, 1, 5};
    const Common::Error error = computer.Connect(&request, version, &provider, stream, nullptr);
    EXPECT_TRUE(error.IsSuccess()) << Common::ToUtf8(error.GetMessage().c_str());
    stream.reset();
    Network::Detail::SetPipeRoot("");
    const auto records = peer.Finish();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].OverPipe);
    EXPECT_EQ(records[0].PipeValue, 2u);
    ASSERT_FALSE(records[0].AuthMessages.empty());
    EXPECT_EQ(records[0].AuthMessages[0][3], 0x40);  // the method
}

// An independent reading of the protocol: a python3 agent written from the byte tables
// completes one connect (policy exchange, authentication) and sees the data that follows.
TEST(ComputerIdentifier, ConnectsToIndependentPeer) {
    auto script = TestSupport::RunningChild::Start(
        "/usr/bin/python3", {"python3", MERROWICK_TLS_TEST_DIR "/../discovery/connect_peer.py"});
    ASSERT_TRUE(script);
    const std::optional<std::string> portLine = script->ReadLine();
    ASSERT_TRUE(portLine && portLine->rfind("port ", 0) == 0);
    const uint16_t port = uint16_t(std::stoi(portLine->substr(5)));
    ComputerIdentifier computer(MakeComputer(port, 0, 0x24, 0));
    TokenProvider provider;
    std::unique_ptr<Network::StreamSocket> stream;
    uint16_t version = 0;
    const ProtocolRequest request{33, 1, 5};
    const Common::Error error = computer.Connect(&request, version, &provider, stream, nullptr);
    ASSERT_TRUE(error.IsSuccess()) << Common::ToUtf8(error.GetMessage().c_str());
    const uint8_t frame[] = {5, 0, 0, 0, 9, 0, 1, 0, 0x2A};
    EXPECT_TRUE(stream->Send(frame, sizeof(frame), nullptr, 0, nullptr, 0));
    stream.reset();
    std::vector<std::string> lines;
    while (auto line = script->ReadLine()) {
        if (*line == "end")
            break;
        lines.push_back(*line);
    }
    // The policy word of the client half {0, 0, 0}; then message 0 with the pair (33, 5),
    // method 0x20 and the token; then the data frame, untouched.
    const std::vector<std::string> expected = {
        "type 4 1000", "type 0 0004002000050021000500746f6b656e", "type 9 2a"};
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(script->Wait().Exited);
}

TEST(ComputerIdentifier, CredentialsKey) {
    EXPECT_EQ(CredentialsKey(u"", u""),
              u"0xd40x1d0x8c0xd90x8f00xb20x40xe90x800x90x980xec0xf80x420x7e");
    // "a" and no password hash the bytes 61 00 0D; the separator keeps it apart from a
    // password "a".
    EXPECT_EQ(CredentialsKey(u"a", u""),
              u"0x380xc0xde0x100xb70x6e0x5b0x9b0xa80x190x9e0x620xe50xd0x9f0xff");
    EXPECT_NE(CredentialsKey(u"a", u""), CredentialsKey(u"", u"a"));
}

}  // namespace

// Connecting one protocol of a computer against the loopback peer's connect layer: version
// ranges, session groups, refusals, the service that is not running, and TLS for the data or
// for the connect handshake only; the session-group key.
#include "network/computer_identifier.h"

#include "network/connect_wait.h"
#include "network/pipe.h"
#include "network_test_helpers.h"
#include "support/loopback_peer/connect_layer.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using LoopbackPeer::Answer;

// Method 0 with a fixed token, done after one step.
class TokenProvider : public ClientAuthProvider {
    class Handler : public ClientAuthHandler {
    public:
        uint32_t GetMaxTokenSize() override { return 16; }
        uint32_t Step(const void*, uint32_t, void* output, uint32_t* size) override {
            std::memcpy(output, "token", 5);
            *size = 5;
            return kDone;
        }
        void Release() override { delete this; }
    };

public:
    uint32_t GetMethods() override { return 0xFFFFFFFF; }
    ClientAuthHandler* CreateHandler(uint32_t, const Common::String&, const Common::String&,
                                     const Common::String&) override {
        return new Handler;
    }
};

std::shared_ptr<ComputerIdentifierPrivateData> MakeComputer(uint16_t port, uint16_t kind,
                                                            uint32_t flags, uint32_t encryption) {
    auto data = std::make_shared<ComputerIdentifierPrivateData>();
    data->Addresses = {NetworkTest::LoopbackAddress(port)};
    data->Flags = flags;
    data->Services[33] = {2, 5, kind};
    data->HostName = u"localhost";
    data->GroupsEnabled = 1;
    data->Policy.ClientEncryption = encryption;
    return data;
}

bool WaitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(ComputerIdentifier, ConnectAgainstPeer) {
    struct Row {
        const char* Name;
        LoopbackPeer::ConnectPeerOptions Options;
        uint16_t Kind;
        uint32_t Flags;
        uint32_t Encryption;
        ProtocolRequest Request;
        int Connects;
        uint32_t Code;
        const char16_t* Text;
        uint32_t Cause;
        size_t Accepts;
        size_t Channels;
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
    const Row rows[] = {
        {"versions do not overlap", plain, 1, 0, 0, {33, 6, 9}, 1, 0x30431,
         u"The version of the service on the remote machine is unsupported.", 0, 0, 0},
        {"unknown protocol", plain, 1, 0, 0, {34, 1, 9}, 1, 0x30431,
         u"The required service is unavailable on the remote machine.", 0, 0, 0},
        {"session group: one connection, two channels", session, 1, 0, 0, {33, 1, 5}, 2, 0,
         nullptr, 0, 1, 2},
        {"kind 0: a connection per connect", plain, 0, 0, 0, {33, 1, 5}, 2, 0, nullptr, 0, 2,
         0},
        {"refused without a password prompt", refused, 0, 0, 0, {33, 1, 5}, 1, 0x40014,
         u"Authentication has failed.", 0x30437, 1, 0},
        {"service not started", notRunning, 0, 0, 0, {33, 1, 5}, 1, 0x30422,
         u"The required service on the remote machine is not started. Start the service and "
         u"retry the connection.",
         0, 1, 0},
        {"malformed first answer", malformed, 0, 0, 0, {33, 1, 5}, 1, 0x30001,
         u"The server has refused connection.", 0, 1, 0},
        {"silent at the authentication answer", silent, 0, 0, 0, {33, 1, 5}, 1, 0x30001,
         u"The server has refused connection.", 0, 1, 0},
    };
    // Every wait of the connect protocol is bounded; the silent row takes the short bound.
    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(200));
    TokenProvider provider;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        LoopbackPeer::ConnectPeer peer(row.Options);
        ComputerIdentifier computer(MakeComputer(peer.Port(), row.Kind, row.Flags,
                                                 row.Encryption));
        std::vector<std::unique_ptr<Network::StreamSocket>> streams;
        for (int i = 0; i < row.Connects; ++i) {
            std::unique_ptr<Network::StreamSocket> stream;
            uint16_t version = 0;
            const Common::Error error =
                computer.Connect(&row.Request, version, &provider, stream, nullptr);
            EXPECT_EQ(error.GetCode(), row.Code);
            if (row.Text) {
                EXPECT_EQ(error.GetMessage(), row.Text);
            }
            if (row.Cause) {
                EXPECT_EQ(error.GetSubError().GetCode(), row.Cause);
            }
            if (error.IsSuccess()) {
                EXPECT_EQ(version, 5);
                EXPECT_TRUE(stream);
            }
            streams.push_back(std::move(stream));
        }
        if (row.Channels) {
            EXPECT_TRUE(WaitFor([&] { return peer.Channels() == row.Channels; }));
        }
        streams.clear();
        const std::vector<LoopbackPeer::ConnectRecord> records = peer.Finish();
        EXPECT_EQ(records.size(), row.Accepts);
        for (const auto& record : records) {
            ASSERT_FALSE(record.AuthMessages.empty());
            const std::vector<uint8_t> first = record.AuthMessages[0];
            // 0; pairs length 4; method 0; token length 5; pair (33, 5); the token.
            const std::vector<uint8_t> expected = {0, 4, 0, 0, 0, 5, 0, 33, 0, 5, 0,
                                                   't', 'o', 'k', 'e', 'n'};
            EXPECT_EQ(first, expected);
        }
    }
    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(0));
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
        "/usr/bin/python3", {"python3", MERROWICK_TLS_TEST_DIR "/../connect_peer.py"});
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

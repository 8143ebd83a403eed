// The whole road to a service, through the binder, the service browser, the agent connector
// and the access point, against the loopback peer running as a program of its own (one peer
// per case), and against a loopback port where nothing listens.
#include "ipc/binding/access/access_point_impl.h"
#include "ipc/binding/access/access_point_reconnect.h"
#include "ipc/binding/access/binder.h"

#include "ipc/binding/access/access_point_test_util.h"
#include "ipc/binding/access/connect_utils.h"
#include "ipc/binding/calls/service_manager.h"
#include "security/security_client.h"
#include "support/loopback_peer/peer_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace RemotePeerTests {
namespace {

// The peer program with these options.
struct PeerProcess : LoopbackPeer::PeerProcess {
    explicit PeerProcess(std::vector<std::string> options)
        : LoopbackPeer::PeerProcess(MERROWICK_LOOPBACK_PEER_PATH, std::move(options)) {}
};

Binding::ConnectionTarget Target(uint16_t port, const char16_t* user, const char16_t* password) {
    Binding::ConnectionTarget target;
    target.Host = "127.0.0.1:" + std::to_string(port);
    target.UserName = user;
    target.Password = password;
    return target;
}

Common::Error Connect(const Binding::ConnectionTarget& target,
                      std::unique_ptr<Binding::AccessPoint>& accessPoint) {
    return Binding::CreateReconnectingAccessPoint(33, target, accessPoint, nullptr,
                                                  Common::Guid{});
}

// As the tool runs: security started, packet connections registering with the holder.
class RemotePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Common::Error started = Security::Initialize(COMMON_LINE_TAG);
        ASSERT_TRUE(started.IsSuccess() || started.GetCode() == 0x26A0003u);
    }
    AccessPointTest::PacketHolder Holder;
};

// The first error of the chain with the code; success when none has it.
Common::Error FindInChain(const Common::Error& error, uint32_t code) {
    for (Common::Error link = error; !link.IsSuccess(); link = link.GetSubError())
        if (link.GetCode() == code)
            return link;
    return Common::Error();
}

TEST_F(RemotePeerTest, ConnectsWithThePeersSchema) {
    // An access-control list that fails once still connects (with the default list).
    PeerProcess peer({"--user", "operator", "--password", "secret", "--schema",
                      "221:5:1:0,198:4:1:0,274:1:1:1,271:2:1:1", "--fail-acl-once", "AF0001"});
    ASSERT_NE(peer.Port, 0);
    std::unique_ptr<Binding::AccessPoint> accessPoint;
    const Common::Error error = Connect(Target(peer.Port, u"operator", u"secret"), accessPoint);
    ASSERT_TRUE(error.IsSuccess()) << error.GetCode() << " "
                                   << Common::ToUtf8(error.GetSubError().GetMessage());
    ASSERT_TRUE(accessPoint);
    EXPECT_EQ(accessPoint->GetServiceID(), 33u);
    std::vector<ServiceManagement::InterfaceInfo> schema;
    ASSERT_TRUE(accessPoint->GetServiceSchema(schema).IsSuccess());
    // The peer's entries as it sent them, before what the client adds itself.
    std::vector<std::vector<uint32_t>> entries;
    for (const auto& entry : schema)
        entries.push_back({entry.ID, entry.Version, entry.MinVersion, entry.Features});
    ASSERT_GE(entries.size(), 4u);
    entries.resize(4);
    EXPECT_EQ(entries, (std::vector<std::vector<uint32_t>>{
                           {221, 5, 1, 0}, {198, 4, 1, 0}, {274, 1, 1, 1}, {271, 2, 1, 1}}));
    uint32_t version = 0, minVersion = 0;
    ASSERT_TRUE(accessPoint->GetInterfaceInfo(271, version, minVersion).IsSuccess());
    EXPECT_EQ(version, 2u);
    // A call travels the whole road: its own connection, login and conversation.
    unsigned int serviceId = 0;
    EXPECT_TRUE(Binding::RunRequest(*accessPoint,
                                    ServiceManagement::CreateGetServiceIDRequest(serviceId))
                    .IsSuccess());
    EXPECT_EQ(serviceId, 33u);
    // The peer ends its side of the primary connection: the access point reconnects on next use
    // only when the target allows it, so this one fails every call.
    ASSERT_TRUE(peer.Child->Write("close-primary\n"));
    EXPECT_EQ(peer.Child->ReadLine(), std::optional<std::string>("done close-primary"));
    Common::Error lost;
    for (int i = 0; i < 200 && lost.IsSuccess(); ++i) {
        lost = Binding::RunRequest(*accessPoint,
                                   ServiceManagement::CreateGetServiceIDRequest(serviceId));
        if (lost.IsSuccess())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whether the client saw the connection end before the call or only when it tried to
    // send, the call fails for the lost connection, and the one after it as well.
    EXPECT_FALSE(FindInChain(lost, 0x00AD0012u).IsSuccess())
        << std::hex << lost.GetCode() << " " << Common::ToUtf8(lost.GetMessage());
    const Common::Error again =
        Binding::RunRequest(*accessPoint, ServiceManagement::CreateGetServiceIDRequest(serviceId));
    EXPECT_EQ(again.GetCode(), 0x00AD0012u) << std::hex << again.GetCode();
}

// A previous-generation peer without TLS whose service shares one session per computer:
// protocol version 1 agreed through the announcement, the connection a channel of the session,
// the built-in schema instead of asking for one.
TEST_F(RemotePeerTest, APreviousGenerationPeerWithoutTls) {
    PeerProcess peer({"--tls", "off", "--max-version", "1", "--kind", "1"});
    ASSERT_NE(peer.Port, 0);
    std::unique_ptr<Binding::AccessPoint> accessPoint;
    const Common::Error error = Connect(Target(peer.Port, u"", u""), accessPoint);
    ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
    std::vector<ServiceManagement::InterfaceInfo> schema;
    ASSERT_TRUE(accessPoint->GetServiceSchema(schema).IsSuccess());
    EXPECT_EQ(schema.size(), 19u);
    // That schema has no service manager: a client of this system cannot call it.
    unsigned int serviceId = 0;
    const Common::Error called = Binding::RunRequest(
        *accessPoint, ServiceManagement::CreateGetServiceIDRequest(serviceId));
    EXPECT_EQ(called.GetCode(), 0x00AD0013u);
    EXPECT_EQ(called.GetMessage(), u"Cannot find a component with ID '221'.");
}

// A service of Kind 1 runs its connections as channels of a session per computer, over the TLS
// the connect agreed on or in plain: the connect finds the peer's connectivity version, a call
// gets its answer, and a schema of 3000 entries comes back whole in frames of 64 KiB.
TEST_F(RemotePeerTest, AServiceOfKindOneRunsItsConnectionInASession) {
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
    };
    const Case cases[] = {
        {"over anonymous TLS", {"--kind", "1"}},
        {"without TLS", {"--kind", "1", "--tls", "off"}},
    };
    constexpr uint32_t Entries = 3000;
    std::string schema = "221:5:1:0";
    for (uint32_t id = 1001; id < 1000 + Entries; ++id)
        schema += "," + std::to_string(id) + ":1:1:0";
    // A session that holds back what arrived fails within seconds, not minutes.
    struct ShortHandshakeWait {
        ShortHandshakeWait() { Binding::Detail::SetHandshakeWaitMs(10000); }
        ~ShortHandshakeWait() { Binding::Detail::SetHandshakeWaitMs(0); }
    } shortWait;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> options = c.Options;
        options.insert(options.end(), {"--schema", schema});
        PeerProcess peer(options);
        ASSERT_NE(peer.Port, 0);
        std::unique_ptr<Binding::AccessPoint> accessPoint;
        const Common::Error error = Connect(Target(peer.Port, u"", u""), accessPoint);
        ASSERT_TRUE(error.IsSuccess()) << std::hex << error.GetCode() << " "
                                       << error.GetSubError().GetCode();
        unsigned int serviceId = 0;
        EXPECT_TRUE(Binding::RunRequest(*accessPoint,
                                        ServiceManagement::CreateGetServiceIDRequest(serviceId))
                        .IsSuccess());
        EXPECT_EQ(serviceId, 33u);
        std::vector<ServiceManagement::InterfaceInfo> got;
        ASSERT_TRUE(accessPoint->GetServiceSchema(got).IsSuccess());
        ASSERT_GE(got.size(), size_t(Entries));
        EXPECT_EQ(got[Entries - 1].ID, 1000 + Entries - 1);
    }
}

TEST_F(RemotePeerTest, AWrongPasswordIsRefused) {
    PeerProcess peer({"--user", "operator", "--password", "secret"});
    ASSERT_NE(peer.Port, 0);
    std::unique_ptr<Binding::AccessPoint> accessPoint;
    const Common::Error error = Connect(Target(peer.Port, u"operator", u"wrong"), accessPoint);
    EXPECT_FALSE(accessPoint);
    EXPECT_EQ(error.GetCode(), 0x00AD0003u);
    const Common::Error refused = FindInChain(error, 0x40014);
    EXPECT_EQ(refused.GetCode(), 0x40014u);
    EXPECT_EQ(refused.GetMessage(), u"Authentication has failed.");
    // SIGTERM ends the peer as the end of its input does.
    peer.Child->Kill(SIGTERM);
}

TEST_F(RemotePeerTest, ANonListeningPortIsUnreachable) {
    const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::unique_ptr<Binding::AccessPoint> accessPoint;
    const Common::Error error =
        Connect(Target(ntohs(address.sin_port), u"operator", u"secret"), accessPoint);
    ::close(bound);
    EXPECT_FALSE(accessPoint);
    EXPECT_EQ(error.GetCode(), 0x00AD0003u);
    const Common::Error cause = error.GetSubError();
    EXPECT_EQ(cause.GetCode(), 0x00AD0026u);
    const Common::ErrorInfo* record = cause.GetInfo();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Ops->GetNumberParameter(record, "ServiceID"), 33u);
    EXPECT_EQ(cause.GetMessage(),
              u"Failed to connect to service 'KRV'. Destination host 'localhost' is unreachable "
              u"or a firewall may be blocking the connection.");
}

}  // namespace
}  // namespace RemotePeerTests

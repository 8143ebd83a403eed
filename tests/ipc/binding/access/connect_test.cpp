// The connection utilities, the number conversions and the connectors: the pipe connector
// against the loopback peer's pipe road, the agent connector against its connect layer through
// a stand-in for the computer browser's directories, the computer guards and the connector
// wrapper with a test socket factory.
#include "ipc/binding/access/connect.h"
#include "ipc/binding/access/connect_utils.h"
#include "ipc/binding/access/connector_wrapper.h"
#include "ipc/binding/access/number_text.h"

#include "common/password_callback.h"
#include "common/peer_text.h"
#include "connectivity/packet_processor.h"
#include "file/dir.h"
#include "ipc/binding/access/callbacks.h"
#include "network/discovery/computer_browser.h"
#include "network/socket/pipe.h"
#include "security/security_client.h"
#include "security/security_token_test.h"
#include "support/assertion_guard.h"
#include "support/child_process.h"
#include "support/loopback_peer/connect_layer.h"
#include "support/loopback_peer/connectivity_layer.h"
#include "support/loopback_peer/conversation_layer.h"
#include "support/loopback_peer/pipe_layer.h"
#include "support/temp_dir.h"

#include "ipc/binding/access/stub_directory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

namespace {

// Gives 0 for an error without a record, so a test that expects 0 states that no service id is
// attached.
uint64_t ServiceIdOf(const Common::Error& error) {
    const Common::ErrorInfo* record = error.GetInfo();
    return record ? record->Ops->GetNumberParameter(record, "ServiceID") : 0;
}

// Runs the body and hands the Common::Error it throws back by value, so tests can compare its
// fields. A body that returns normally yields a default-constructed error, which fails any
// comparison with a specific code. Exceptions of other types pass through to the test framework.
Common::Error Thrown(const std::function<void()>& body) {
    try {
        body();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

SocketAddress Loopback(uint16_t port) {
    SocketAddress address;
    auto* ip = reinterpret_cast<sockaddr_in*>(address.Storage);
    ip->sin_family = AF_INET;
    ip->sin_port = htons(port);
    ip->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.Length = sizeof(sockaddr_in);
    return address;
}

std::string Narrow(const Common::String& text) { return Common::ToUtf8(text); }

// ---- utilities and numbers ---------------------------------------------------------------

TEST(ConnectUtils, AddressesHostsSchemesAndNames) {
    const std::vector<std::string> local = Binding::EnumLocalAddresses();
    ASSERT_GE(local.size(), 2u);
    EXPECT_EQ(local[local.size() - 2], "127.0.0.1");
    EXPECT_EQ(local.back(), "::1");
    EXPECT_EQ(Binding::GetLocalAddresses(), local);
    // Both calls must give the same object, not just equal content: the list is kept between
    // calls, which is why the namespace test has to drop it before asking again.
    EXPECT_EQ(&Binding::GetLocalAddresses(), &Binding::GetLocalAddresses());

    EXPECT_TRUE(Binding::IsLocalConnect("127.0.0.2"));
    EXPECT_TRUE(Binding::IsLocalConnect("localhost"));
    const Common::Error v6 = Thrown([] { Binding::IsLocalConnect("::1"); });
    EXPECT_EQ(v6.GetCode(), 0xAD0011u);
    EXPECT_EQ(v6.GetMessage(), u"An invalid address has been specified.");
    for (const std::string& address : local) {
        // The machine's own IPv4 interface addresses are this machine.
        if (address.find(':') == std::string::npos) {
            EXPECT_TRUE(Binding::IsLocalConnect(address)) << address;
        }
    }

    // "localhost" resolves to ::1 too, possibly first: the IPv4 address is chosen.
    SocketAddress preferred;
    ASSERT_TRUE(Binding::GetPreferredAddress("localhost", 33, preferred).IsSuccess());
    char text[64] = {};
    ASSERT_TRUE(SocketAddress::GetHostName(preferred, text, sizeof(text), false));
    EXPECT_STREQ(text, "127.0.0.1");

    struct Split {
        const char* Text;
        const char* Scheme;
        const char* Address;
    };
    for (const Split& split : {Split{"Abc://Host", "abc", "Host"}, Split{"host:80", "", "host:80"},
                               Split{"a://b://c", "a", "b://c"}, Split{"://x", "", "x"}}) {
        const Binding::AddressParts parts = Binding::SplitAddressScheme(split.Text);
        EXPECT_EQ(parts.Scheme, split.Scheme) << split.Text;
        EXPECT_EQ(parts.Address, split.Address) << split.Text;
    }

    struct Name {
        uint32_t Id;
        const char16_t* Display;
    };
    // Ids without a name of their own fall back to "Corvane Service" and the number, as 42 and 0
    // show, so the function has an answer for unknown ids too.
    for (const Name& name : {Name{33, u"Corvane Brightmoor Management Server Service"},
                             Name{34, u"Corvane Storage Node Service"},
                             Name{45, u"Corvane Removable Storage Manager Service"},
                             Name{42, u"Corvane Service 42"}, Name{0, u"Corvane Service 0"}}) {
        EXPECT_EQ(Binding::GetServiceDisplayName(name.Id), name.Display);
    }

    struct Message {
        bool Unreachable;
        uint32_t Id;
        const char16_t* Text;
    };
    // Id 99 has no short name, so its two texts say "the service" where 33 and 35 are quoted by
    // name. The loop still expects 99 as the attached service id: a missing name changes the
    // wording and not the data.
    const Message messages[] = {
        {true, 33,
         u"Failed to connect to service 'KRV'. Destination host 'srv' is unreachable or a "
         u"firewall may be blocking the connection."},
        {true, 99,
         u"Failed to connect to the service. Destination host 'srv' is unreachable or a firewall "
         u"may be blocking the connection."},
        {false, 35,
         u"Cannot establish connection with service 'VOV' on host 'srv'. Ensure that the agent "
         u"is installed on the machine. Also, check the configuration of the machine's firewall."},
        {false, 99,
         u"Cannot establish connection with the service on host 'srv'. Ensure that the agent is "
         u"installed on the machine. Also, check the configuration of the machine's firewall."},
    };
    for (const Message& message : messages) {
        const Common::Error error =
            message.Unreachable
                ? Binding::MakeServiceUnreachableError(COMMON_LINE_TAG, 0xAD0026, "srv", message.Id)
                : Binding::MakeServiceConnectionError(COMMON_LINE_TAG, 0xAD0026, "srv", message.Id);
        EXPECT_EQ(error.GetCode(), 0xAD0026u);
        EXPECT_EQ(error.GetMessage(), message.Text);
        EXPECT_EQ(ServiceIdOf(error), message.Id);
    }
    // Neither answer keeps the pipe tests below from running, as they create their pipe connectors
    // directly.
    EXPECT_FALSE(Binding::IsManagementServerProcess());
    EXPECT_FALSE(Binding::IsLocalPipeAllowed());
}

// Inside a network namespace: a veth address is this machine, another address of its network
// is not, and a host that cannot be resolved gives the unreachable error.
TEST(ConnectUtils, NamespaceAddresses) {
    // The ids are read before the child enters its user namespace. Inside it, until the maps are
    // written, getuid and getgid no longer return the outer values that the maps need.
    const unsigned outerUid = ::getuid();
    const unsigned outerGid = ::getgid();
    const TestSupport::ChildResult result = TestSupport::RunInNetworkNamespace([&] {
        // Succeeds only when opening, writing and closing all succeed. The text is buffered, so
        // the kernel may see it, and refuse it, only at fclose; that is why the result of closing
        // counts. A file that was opened is closed even when fputs failed.
        const auto write = [](const char* path, const std::string& text) {
            FILE* file = std::fopen(path, "w");
            const bool written = file && std::fputs(text.c_str(), file) >= 0;
            return file && std::fclose(file) == 0 && written;
        };
        // The order matters: an unprivileged process may write gid_map only after setgroups has
        // been denied. Each map holds one entry, so with an outer id of 1000 the line "0 1000 1"
        // makes this process id 0 inside, which the ip commands below need.
        if (!write("/proc/self/setgroups", "deny") ||
            !write("/proc/self/uid_map", "0 " + std::to_string(outerUid) + " 1") ||
            !write("/proc/self/gid_map", "0 " + std::to_string(outerGid) + " 1"))
            return 2;
        if (std::system("ip link add mwv0 type veth peer name mwv1 && "
                        "ip addr add 10.79.0.1/24 dev mwv0") != 0)
            return 3;
        // The list the parent may have filled knows nothing of the namespace.
        Binding::Detail::ForgetLocalAddresses();
        if (!Binding::IsLocalConnect("10.79.0.1"))
            return 4;
        if (Binding::IsLocalConnect("10.79.0.2"))
            return 5;
        // The .invalid domain is reserved and never resolves, so the lookup fails whatever the
        // machine's resolver is. The error must carry both the service id and the text for an
        // unreachable host.
        SocketAddress address;
        const Common::Error error =
            Binding::GetPreferredAddress("no-such-host.invalid", 33, address);
        if (error.GetCode() != 0xAD0011 || ServiceIdOf(error) != 33 ||
            error.GetMessage() != u"Failed to connect to service 'KRV'. Destination host "
                                  u"'no-such-host.invalid' is unreachable or a firewall may be "
                                  u"blocking the connection.")
            return 6;
        return 0;
    });
    // This exit code is kept for a machine that does not permit the namespaces, and it skips the
    // test. The codes 2 to 6 returned above each name the step that failed and make the
    // expectation below fail.
    if (result.Exited && result.ExitCode == TestSupport::NoNamespaceExitCode)
        GTEST_SKIP() << "no user and network namespace can be made here";
    EXPECT_TRUE(result.Exited && result.ExitCode == 0) << result.ExitCode << result.Out
                                                       << result.Err;
}

TEST(NumberText, ParseAndWrite) {
    struct Parse {
        const char* Text;
        unsigned Base;
        bool Ok;
        uint64_t Value;
    };
    // Value is also what a failed parse leaves behind: the number read up to the character that
    // stopped it. Base 10 accepts hexadecimal with either a 0x prefix or an h suffix, but not
    // both; base 16 accepts neither mark, so "0x1F" stops after the 0. In base 36, "zz" is 35 * 36
    // + 35 = 1295.
    const Parse parses[] = {
        {"8080", 10, true, 8080},     {" 8080 ", 10, true, 8080},    {"1F90h", 10, true, 8080},
        {"0x1f90", 10, true, 8080},   {"1f90H ", 10, true, 8080},    {"8 0", 10, false, 8},
        {"-1", 10, false, 0},         {"h", 10, false, 0},           {"0x", 10, false, 0},
        {"0x1Fh", 10, false, 31},     {"", 10, false, 0},            {"12a", 10, false, 12},
        {"1x2", 10, false, 1},        {"0x1x", 10, false, 1},        {"1F", 16, true, 31},
        {"1Fh", 16, false, 31},       {"0x1F", 16, false, 0},        {"zz", 36, true, 1295},
        {"18446744073709551615", 10, true, 18446744073709551615ull},
        {"18446744073709551616", 10, false, 1844674407370955161ull * 10},
        {"99999999999999999999", 10, false, 9999999999999999999ull},
    };
    for (const Parse& parse : parses) {
        // The odd start value shows that the parser overwrites the result on failure too: "-1"
        // must leave 0, not 12345. For the empty text only the return value is checked. The
        // overflow rows stop at different points: 18446744073709551616 keeps its multiplied value
        // ending in 0 because adding 6 would overflow, while twenty nines keep the first nineteen
        // because multiplying by ten already would.
        uint64_t value = 12345;
        EXPECT_EQ(Binding::ParseUInt64(value, parse.Text, parse.Base), parse.Ok) << parse.Text;
        if (parse.Text[0] != '\0') {
            EXPECT_EQ(value, parse.Value) << parse.Text;
        }
    }

    struct Write {
        uint32_t Value;
        unsigned Flags;
        std::string Expected;
    };
    // Flag 4 adds a terminating NUL, 1 aligns to the right and 2 to the left in a field of ten
    // characters, and 0 writes the bare digits without a NUL. The lengths are given explicitly for
    // the first two texts, since a string built from the literal alone would end before its NUL.
    const Write writes[] = {
        {0, 4, std::string("0\0", 2)},
        {4294967295u, 4, std::string("4294967295\0", 11)},
        {42, 1, "        42"},
        {42, 2, "42        "},
        {42, 0, "42"},
        {1000000000, 0, "1000000000"},
    };
    for (const Write& write : writes) {
        char buffer[16];
        // The filling makes a stray write visible in the byte after the expected text. The longest
        // text has 11 characters, so that byte is still within the 16 of the buffer.
        std::memset(buffer, '#', sizeof(buffer));
        Binding::UIntToDecimalText(buffer, write.Value, write.Flags);
        EXPECT_EQ(std::string(buffer, write.Expected.size()), write.Expected);
        EXPECT_EQ(buffer[write.Expected.size()], '#');  // nothing written behind
    }
}

// ---- the pipe connector ------------------------------------------------------------------

class ConnectorTest : public TestSupport::TempDirTest {
protected:
    // Each test calls Initialize again in the same process and TearDown does not undo it, so
    // 0x26A0003 is accepted besides success. The pipe root is set to the temporary directory, the
    // same one the pipe peers are given, so connectors find the peers and not the pipes of an
    // installed service.
    void SetUp() override {
        const Common::Error started = Security::Initialize(COMMON_LINE_TAG);
        ASSERT_TRUE(started.IsSuccess() || started.GetCode() == 0x26A0003u);
        Connectivity::InstallPacketProcessorHolder();
        ::setenv("CORVANE_REGISTRY_ROOT", Dir.Path().c_str(), 1);
        Network::Detail::SetPipeRoot(Dir.Path());
    }
    // These settings belong to the process and would reach the next test. The packet connection
    // maker is cleared here as well as in the tests, because a failed assertion can leave a test
    // early while the maker still refers to its local variables.
    void TearDown() override {
        Binding::Detail::SetPacketConnectionMaker({});
        Network::Detail::SetPipeRoot("");
        ::unsetenv("CORVANE_REGISTRY_ROOT");
        Connectivity::RemovePacketProcessorHolder();
    }
};

// Plays the user at a credentials prompt. It records how often it was asked, for which target, and
// whether the asking thread was free of impersonation at that moment. When Answer is false it
// declines and leaves the user and password arguments as they were.
class AnsweringProvider final : public Binding::CredentialsProvider {
public:
    bool GetCredentials(const Common::String& target, Common::String& user,
                        Common::String& password) override {
        ++Calls;
        Target = target;
        NotImpersonating = Security::GetImpersonationToken(COMMON_LINE_TAG).IsEmpty();
        if (!Answer)
            return false;
        user = User;
        password = Password;
        return true;
    }
    bool Answer = true;
    Common::String User, Password;
    int Calls = 0;
    Common::String Target;
    bool NotImpersonating = false;
};

// The wrapper test looks for this name in the request its factory receives, to see that the
// options are passed on.
Connectivity::ConnectionInfo ConnectOptions() {
    Connectivity::ConnectionInfo options;
    options.Name = u"test";
    return options;
}

TEST_F(ConnectorTest, PipeConnectorSessionChannelsAndLoss) {
    LoopbackPeer::PipePeer peer(Dir.Path(), "Corvane/local_cms_pipe");
    ASSERT_TRUE(peer.IsListening());
    std::unique_ptr<Binding::Connector::Base> connector =
        Binding::CreateServicePipeConnector(u"localhost", 33, 2, ConnectOptions());
    // Two connections from one connector: the second must reuse the session the first has opened,
    // so the peer counts one session and one greeting but a channel for each connection.
    std::unique_ptr<Connectivity::Connection> first, second;
    ASSERT_TRUE(connector->Connect(first, nullptr, nullptr).IsSuccess());
    ASSERT_TRUE(connector->Connect(second, nullptr, nullptr).IsSuccess());
    ASSERT_TRUE(first && second);
    // The peer works on its own time, so the counts are read only after all three channels have
    // delivered their client information: the session's own and the two connections'.
    ASSERT_TRUE(peer.WaitForClientInfos(3));
    EXPECT_EQ(peer.Sessions(), 1u);
    EXPECT_EQ(peer.Channels(), 3u);  // the session's own channel and one per connection
    const std::vector<LoopbackPeer::PipeGreeting> greetings = peer.Greetings();
    ASSERT_EQ(greetings.size(), 1u);
    EXPECT_EQ(greetings[0].Value, 2u);
    EXPECT_EQ(greetings[0].Version, 2);
    // A greeting of pipe version 2 has no mode byte, which the peer reports as -1. The process
    // pipe in the next test uses version 3 and reports 1.
    EXPECT_EQ(greetings[0].Mode, -1);
    EXPECT_TRUE(greetings[0].HasCredentials);
    // Peer and connector run in the same process, so the process id seen over the pipe must be the
    // test's own.
    EXPECT_EQ(greetings[0].ProcessId, uint32_t(getpid()));

    const Binding::Connector::ConnectionInfo info = connector->GetConnectionInfo();
    EXPECT_TRUE(info.IsLocal);
    EXPECT_EQ(Narrow(info.Address), Binding::GetLocalAddresses().front());
    EXPECT_EQ(info.HostName, u"localhost");
    EXPECT_EQ(info.ProtocolVersion, 2u);
    EXPECT_TRUE(connector->HasNoCredentials());

    // Marking the loss twice must have the same effect as marking it once. From then on Connect
    // refuses before it opens a channel, although the peer is still listening, so the peer's
    // channel count stays at 3.
    connector->MarkConnectionLost();
    connector->MarkConnectionLost();
    std::unique_ptr<Connectivity::Connection> third;
    const Common::Error lost = connector->Connect(third, nullptr, nullptr);
    EXPECT_EQ(lost.GetCode(), 0xAD0012u);
    EXPECT_EQ(lost.GetMessage(),
              u"Connection to the specified Corvane Brightmoor Management Server Service has "
              u"been lost.");
    EXPECT_EQ(ServiceIdOf(lost), 33u);
    EXPECT_FALSE(third);
    EXPECT_EQ(peer.Channels(), 3u);
}

TEST_F(ConnectorTest, PipeConnectorPipesAndFailures) {
    // The process pipe: its own name, pipe version 3 with the mode byte.
    {
        LoopbackPeer::PipePeer peer(Dir.Path(), "srv_proc_test");
        auto connector = Binding::CreateProcessPipeConnector("srv_proc_test", 2, ConnectOptions());
        std::unique_ptr<Connectivity::Connection> connection;
        const Common::Error error = connector->Connect(connection, nullptr, nullptr);
        ASSERT_TRUE(error.IsSuccess()) << Narrow(error.GetMessage());
        // Two client informations are due for a single connection, since the session's own channel
        // sends one as well.
        ASSERT_TRUE(peer.WaitForClientInfos(2));
        const auto greetings = peer.Greetings();
        ASSERT_EQ(greetings.size(), 1u);
        EXPECT_EQ(greetings[0].Version, 3);
        EXPECT_EQ(greetings[0].Mode, 1);
        // A process pipe is created from a pipe name alone, so there is no host name to report.
        EXPECT_EQ(connector->GetConnectionInfo().HostName, u"");
    }
    struct Row {
        uint32_t ServiceId;
        uint32_t Code;
        const char16_t* Message;
        bool HasServiceId;
        bool HasCause;
    };
    // The rows differ in how far Connect gets. Services 43 and 36 are turned down with a bare
    // code: no text, service id or cause. For 33 and 42 an attempt is made and fails, so the error
    // names the service and keeps the underlying failure as its sub-error.
    const Row rows[] = {
        // No pipe of its own for the service process.
        {43, 0xAD0004, u"", false, false},
        {36, 0xAD0004, u"", false, false},
        // Nobody listens.
        {33, 0xAD0003,
         u"Failed to establish the local connection with Corvane Brightmoor Management Server "
         u"Service. Ensure that the service is installed and its status is Started.",
         true, true},
        {42, 0xAD0003,
         u"Cannot establish connection. Ensure that the agent is installed on the machine. Also, "
         u"check the configuration of the machine's firewall.",
         true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ServiceId);
        auto connector = Binding::CreateServicePipeConnector(u"localhost", row.ServiceId, 2,
                                                             ConnectOptions());
        std::unique_ptr<Connectivity::Connection> connection;
        const Common::Error error = connector->Connect(connection, nullptr, nullptr);
        EXPECT_EQ(error.GetCode(), row.Code);
        EXPECT_EQ(error.GetMessage(), row.Message);
        EXPECT_EQ(ServiceIdOf(error), row.HasServiceId ? row.ServiceId : 0u);
        // A sub-error that reports success stands for no cause, hence the negation.
        EXPECT_EQ(!error.GetSubError().IsSuccess(), row.HasCause);
    }
    // Service 36 gets the general sentence, while 45 gets the one that contains its display name;
    // both functions must choose the wording by service id.
    EXPECT_EQ(Binding::GetConnectionLostMessage(36), u"Connection has been lost.");
    EXPECT_EQ(Binding::GetConnectionLostMessage(45),
              u"Connection to the specified Corvane Removable Storage Manager Service has been "
              u"lost.");
    EXPECT_EQ(Binding::GetLocalConnectionFailureMessage(45),
              u"Failed to establish the local connection with Corvane Removable Storage Manager "
              u"Service. Ensure that the service is installed and its status is Started.");
}

// A refusal injected at the connection step: the provider's answer decides whether the cached
// session is kept, replaced, or the refusal returned.
TEST_F(ConnectorTest, PipeConnectorRetriesOnAccessDenied) {
    struct Row {
        const char* Name;
        bool Answer;
        const char16_t* User;  // what the provider answers
        uint32_t Code;
        size_t Sessions;
        std::vector<int> Failing;  // the packet connections (1-based) refused
    };
    // Packet connection 1 belongs to the session's own channel, so number 2 is the first try at
    // the caller's connection. With {2, 3} refused, the provider is asked twice and number 4
    // succeeds. An empty user equals the connector's own empty credentials and keeps the session;
    // "bob" differs, so a second session is opened.
    const Row rows[] = {
        {"same credentials", true, u"", 0, 1, {2}},
        {"other credentials", true, u"bob", 0, 2, {2}},
        {"declined", false, u"", 0xAD0003, 1, {2}},
        {"refused twice, then accepted", true, u"", 0, 1, {2, 3}},
        {"another failure is returned at once", true, u"", 0xAD0099, 1, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        LoopbackPeer::PipePeer peer(Dir.Path(), "Corvane/local_cms_pipe");
        int calls = 0;
        // This row fails with a code of its own and no authentication failure beneath it. The
        // provider must then not be asked at all, and the code must come back unchanged.
        const bool plainFailure = row.Code == 0xAD0099;
        // The maker stands in for the step that turns a stream into a packet connection, and does
        // the real work when it does not refuse. It captures the counter and the row by reference,
        // so it has to be removed before this pass of the loop ends.
        Binding::Detail::SetPacketConnectionMaker(
            [&](std::unique_ptr<Network::StreamSocket> stream,
                const Connectivity::ConnectionInfo& options,
                std::unique_ptr<Connectivity::Connection>& connection) {
                ++calls;
                if (plainFailure && calls == 2)
                    return Common::Error(0xAD0099, COMMON_LINE_TAG);
                for (int failing : row.Failing)
                    if (calls == failing)
                        return Common::Error(0xAD0003, COMMON_LINE_TAG)
                            .SetSubError(Common::Error(0x40014, u"Authentication has failed.",
                                                       COMMON_LINE_TAG));
                return Connectivity::CreateStreamSocketConnection(std::move(stream), options,
                                                                  connection);
            });
        AnsweringProvider provider;
        provider.Answer = row.Answer;
        provider.User = row.User;
        auto connector = Binding::CreateServicePipeConnector(u"localhost", 33, 2, ConnectOptions());
        std::unique_ptr<Connectivity::Connection> connection;
        const Common::Error error = connector->Connect(connection, &provider, nullptr);
        EXPECT_EQ(error.GetCode(), row.Code);
        // A connect that fails at once may return before the peer has set its session up.
        EXPECT_TRUE(peer.WaitForSessions(row.Sessions));
        EXPECT_EQ(peer.Sessions(), row.Sessions);
        // The provider is asked once for each refusal, so {2, 3} means two calls.
        EXPECT_EQ(provider.Calls, plainFailure ? 0 : int(row.Failing.size()));
        if (provider.Calls > 0) {
            EXPECT_EQ(provider.Target, u"localhost");
        }
        // Only a provider that agrees and names a user leaves the connector with credentials,
        // which is the "bob" row. Agreeing with an empty user still counts as having none.
        EXPECT_EQ(connector->HasNoCredentials(), !(row.Answer && row.User[0] != 0));
        // After a declined prompt the caller must still find the authentication failure in the
        // error chain, not just the outer code. A record that reports no success here means that
        // it was found.
        if (row.Code == 0xAD0003) {
            EXPECT_FALSE(Common::FindOwnRecord(error, 0x40014u).IsSuccess());
        }
        Binding::Detail::SetPacketConnectionMaker({});
    }
}

// ---- the agent connector -----------------------------------------------------------------

// A computer's directory standing in for the computer browser's: "SPWD" stores the credentials
// on the identifier's record, or fails.
class ComputerDirectory final : public StubDirectory {
public:
    // Keeps a plain pointer to the identifier's data, so the identifier has to outlive this
    // directory.
    ComputerDirectory(ComputerIdentifierPrivateData* data, bool refuse)
        : Data(data), Refuse(refuse) {}
    const char16_t* GetFullPath() override { return u"localhost/"; }
    // Failure is reported through SetLastError, as the call returns nothing. The request code is
    // checked before the cast because the code alone tells that the request is a
    // CredentialsRequest.
    void IOCTL(ioctl_request* request) override {
        if (Refuse || request->Code != CredentialsRequestCode) {
            SetLastError(Common::Error(0x4000E, COMMON_LINE_TAG));
            return;
        }
        auto* set = static_cast<CredentialsRequest*>(request);
        // User name and password are replaced under one hold of the browser lock, so whoever reads
        // them under that lock gets a matching pair. Null pointers are stored as empty strings.
        Common::CriticalSectionLock held(ComputerBrowserLock());
        Data->UserName = set->UserName ? set->UserName : u"";
        Data->Password = set->Password ? set->Password : u"";
    }

private:
    ComputerIdentifierPrivateData* Data;
    bool Refuse;
};

// The browser's directory: opens the computer of an identifier, recording what the opening
// thread's impersonation was.
class BrowserDirectory final : public StubDirectory {
public:
    // The counter and the impersonation state are recorded before the outcome is decided, so a
    // failed opening leaves its trace too. An identifier of another type fails the dynamic cast
    // and gets null, the same answer as an unreachable computer.
    i_dir* OpenDir(const file_identifier* id) override {
        ++Opened;
        OpenedImpersonating = !Security::GetImpersonationToken(COMMON_LINE_TAG).IsEmpty();
        const auto* computer = dynamic_cast<const ComputerIdentifier*>(id);
        if (Unreachable || computer == nullptr)
            return nullptr;
        return new ComputerDirectory(&computer->GetData(), RefuseCredentials);
    }

    using StubDirectory::OpenDir;

    bool Unreachable = false;
    bool RefuseCredentials = false;
    int Opened = 0;
    bool OpenedImpersonating = false;
};

// The agent's side (the peer's connect layer) and what a service browser hands the agent
// connector: the computer's identifier, the browser's directory and the computer's guard.
struct AgentStand {
    // Peer is initialized first, since its port goes into the computer's address. The guard is
    // acquired for that same address, so the test holds the very mutex that serializes work on
    // this computer.
    explicit AgentStand(const LoopbackPeer::ConnectPeerOptions& options = {}) : Peer(options) {
        auto data = std::make_shared<ComputerIdentifierPrivateData>();
        data->Addresses = {Loopback(Peer.Port())};
        data->Services[33] = {1, 5, 0};
        data->HostName = u"localhost";
        Identifier = std::make_shared<ComputerIdentifier>(data);
        Browser = std::make_shared<BrowserDirectory>();
        Guard = Binding::Detail::CompIdentGuards::Acquire(Loopback(Peer.Port()));
    }
    // Whether another thread can take the guard now.
    bool GuardIsFree() {
        // The attempt is made on another thread because the one that ran Connect may still own the
        // mutex, and trying from the owner would not give a dependable answer. The join makes the
        // result complete before it is read.
        bool taken = false;
        std::thread([&] {
            taken = Guard->TryLock();
            if (taken)
                Guard->Unlock();
        }).join();
        return taken;
    }
    std::unique_ptr<Binding::Connector::Base> Make(uint32_t serviceId, const char16_t* user,
                                                   const char16_t* password) {
        return Binding::CreateAgentConnector(u"localhost", serviceId, 2, false, Browser,
                                             Identifier, Guard, user, password, ConnectOptions());
    }
    LoopbackPeer::ConnectPeer Peer;
    std::shared_ptr<ComputerIdentifier> Identifier;
    std::shared_ptr<BrowserDirectory> Browser;
    std::shared_ptr<::Mutex> Guard;
};

// Connect on a thread of its own that impersonates a token of the tests' own kind; after says
// whether the thread impersonates that token again when Connect has returned.
Common::Error ConnectImpersonating(Binding::Connector::Base& connector,
                                   Binding::CredentialsProvider* provider, bool& after) {
    // The work runs on a separate thread so that the test's own thread never changes identity.
    // Joining before the return also ends all use of the captured references.
    Common::Error error;
    std::thread([&] {
        Security::TokenObject* record = SecurityTest::MakeTrackedRecord(2, 0);
        Security::Token token(record);
        // The reference from creation is given up once the token has been built from the record.
        // The plain pointer serves afterwards only to compare identities.
        Security::ReleaseTokenReference(record);
        Security::Impersonate(token);
        std::unique_ptr<Connectivity::Connection> connection;
        error = connector.Connect(connection, provider, nullptr);
        const Security::TokenSource current = Security::GetImpersonationToken(COMMON_LINE_TAG);
        // Comparing the record shows that the same token is back, not merely that some
        // impersonation is active.
        after = !current.IsEmpty() && current.GetToken().GetRecord() == record;
        Security::ResetImpersonation();
    }).join();
    return error;
}

TEST_F(ConnectorTest, AgentConnectorConnectsAndFails) {
    // Service 42 is refused before the guard is taken or the computer opened: the guard is
    // held elsewhere meanwhile.
    {
        // Two promises fix the order: the holder reports that it has the guard, and keeps it until
        // Connect has returned. If Connect took the guard for service 42, it would wait for a
        // release that comes only after it, and the test would hang here.
        AgentStand stand;
        std::promise<void> held;
        std::promise<void> release;
        std::future<void> isHeld = held.get_future();
        std::future<void> released = release.get_future();
        std::thread holder([&] {
            ::MutexLock hold(*stand.Guard);
            held.set_value();
            released.wait();
        });
        isHeld.wait();
        auto connector = stand.Make(42, u"user", u"pw");
        std::unique_ptr<Connectivity::Connection> connection;
        const Common::Error error = connector->Connect(connection, nullptr, nullptr);
        release.set_value();
        holder.join();
        EXPECT_EQ(error.GetCode(), 0xAD0004u);
        EXPECT_EQ(error.GetMessage(), u"");
        EXPECT_EQ(stand.Browser->Opened, 0);
        EXPECT_TRUE(stand.Peer.Finish().empty());
    }
    // A good password: the peer receives the client information on the stream.
    {
        // The peer has to keep the stream after the login, so that what the client sends next ends
        // up in AfterNegotiation.
        LoopbackPeer::ConnectPeerOptions keep;
        keep.KeepStreamAfterLogin = true;
        AgentStand stand(keep);
        auto connector = stand.Make(33, u"user", u"pw");
        std::unique_ptr<Connectivity::Connection> connection;
        const Common::Error error = connector->Connect(connection, nullptr, nullptr);
        ASSERT_TRUE(error.IsSuccess()) << Narrow(error.GetMessage());
        ASSERT_TRUE(connection);
        EXPECT_EQ(stand.Identifier->GetUserName(), u"user");
        const Binding::Connector::ConnectionInfo info = connector->GetConnectionInfo();
        EXPECT_FALSE(info.IsLocal);
        EXPECT_EQ(Narrow(info.Address), Binding::GetLocalAddresses().front());
        EXPECT_EQ(info.ProtocolVersion, 2u);
        // The client's end is closed before Finish collects the records, so nothing more can be
        // sent on that stream.
        connection.reset();
        const auto records = stand.Peer.Finish();
        ASSERT_EQ(records.size(), 1u);
        const std::vector<uint8_t>& after = records[0].AfterNegotiation;
        // The size is asserted first, which ends the test before the reads at 6 and at 19 to 22
        // could go past the end of a short capture.
        ASSERT_GE(after.size(), 19u + 8u);
        EXPECT_EQ(after[6], 5);  // the client-information packet
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + 19, after.begin() + 23),
                  (std::vector<uint8_t>{8, 0, 0, 0}));
    }
    struct Row {
        const char* Name;
        bool Unreachable;
        bool RefuseCredentials;
        std::vector<uint8_t> Statuses;
        const char16_t* Message;
        uint32_t Cause;
        size_t Records;
    };
    // The first two rows fail before any login, so the peer has no record and the error has no
    // cause. The third reaches the peer, whose status 2 appears as the authentication failure
    // 0x40014. Code and service id are the same in all three; only the text tells a user which
    // step failed.
    const Row rows[] = {
        {"computer cannot be opened", true, false, {0},
         u"Cannot establish connection. Ensure that the agent is installed on the machine. Also, "
         u"check the configuration of the machine's firewall.",
         0, 0},
        {"credentials refused by the computer", false, true, {0},
         u"Failed to connect to the machine with the specified credentials.", 0, 0},
        {"login refused", false, false, {2}, u"Failed to establish connection.", 0x40014, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        LoopbackPeer::ConnectPeerOptions options;
        options.Statuses = row.Statuses;
        AgentStand stand(options);
        stand.Browser->Unreachable = row.Unreachable;
        stand.Browser->RefuseCredentials = row.RefuseCredentials;
        auto connector = stand.Make(33, u"user", u"pw");
        std::unique_ptr<Connectivity::Connection> connection;
        const Common::Error error = connector->Connect(connection, nullptr, nullptr);
        EXPECT_EQ(error.GetCode(), 0xAD0003u);
        EXPECT_EQ(error.GetMessage(), row.Message);
        EXPECT_EQ(ServiceIdOf(error), 33u);
        EXPECT_EQ(error.GetSubError().GetCode(), row.Cause);
        if (row.Cause) {
            EXPECT_FALSE(Common::FindOwnRecord(error, 0x40014u).IsSuccess());
        }
        EXPECT_FALSE(connection);
        EXPECT_EQ(stand.Peer.Finish().size(), row.Records);
        // Each way out of a failed Connect has to give the guard back, or the next connection to
        // the same computer would wait forever.
        EXPECT_TRUE(stand.GuardIsFree());
    }
}

// With credentials given, an impersonating thread does not impersonate while the computer is
// opened and connected (the password prompt sees it), and impersonates again before the packet
// connection is made, also when connecting failed. The credentials the prompt's provider gave
// are kept.
TEST_F(ConnectorTest, AgentConnectorSuspendsImpersonation) {
    struct Row {
        const char* Name;
        std::vector<uint8_t> Statuses;
        bool Answer;
        bool Succeeds;
    };
    // One status is used for each login attempt. {2, 0} refuses the stored "user" and accepts the
    // answer "alice"; with {2} the provider declines, so there is no second attempt.
    const Row rows[] = {
        {"prompted, then accepted", {2, 0}, true, true},
        {"prompt declined", {2}, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        LoopbackPeer::ConnectPeerOptions options;
        options.Statuses = row.Statuses;
        AgentStand stand(options);
        // Set from within the maker, the only point where the thread can be observed between the
        // finished login and the packet connection. It stays false when connecting fails, as the
        // maker is then not reached, and is checked only in the row that succeeds.
        bool impersonatingAtPacketConnection = false;
        Binding::Detail::SetPacketConnectionMaker(
            [&](std::unique_ptr<Network::StreamSocket> stream,
                const Connectivity::ConnectionInfo& options,
                std::unique_ptr<Connectivity::Connection>& connection) {
                impersonatingAtPacketConnection =
                    !Security::GetImpersonationToken(COMMON_LINE_TAG).IsEmpty();
                return Connectivity::CreateStreamSocketConnection(std::move(stream), options,
                                                                  connection);
            });
        AnsweringProvider provider;
        provider.Answer = row.Answer;
        provider.User = u"alice";
        provider.Password = u"secret";
        auto connector = stand.Make(33, u"user", u"pw");
        bool impersonatingAfter = false;
        const Common::Error error = ConnectImpersonating(*connector, &provider, impersonatingAfter);
        EXPECT_EQ(error.IsSuccess(), row.Succeeds) << Narrow(error.GetMessage());
        EXPECT_FALSE(stand.Browser->OpenedImpersonating);
        EXPECT_EQ(provider.Calls, 1);
        EXPECT_TRUE(provider.NotImpersonating);
        EXPECT_TRUE(impersonatingAfter);
        if (row.Succeeds) {
            EXPECT_TRUE(impersonatingAtPacketConnection);
            EXPECT_FALSE(connector->HasNoCredentials());
            // The accepted answer has replaced the "user" the connector was created with, so later
            // connections through this identifier start from "alice".
            EXPECT_EQ(stand.Identifier->GetUserName(), u"alice");
        } else {
            EXPECT_EQ(error.GetCode(), 0xAD0003u);
            EXPECT_FALSE(Common::FindOwnRecord(error, 0x40014u).IsSuccess());
        }
        Binding::Detail::SetPacketConnectionMaker({});
        stand.Peer.Finish();
    }
    // Without credentials the thread keeps impersonating throughout.
    AgentStand stand;
    // Empty texts count as no credentials, which is what separates this case from the rows above.
    auto connector = stand.Make(33, u"", u"");
    bool impersonatingAfter = false;
    EXPECT_TRUE(ConnectImpersonating(*connector, nullptr, impersonatingAfter).IsSuccess());
    EXPECT_TRUE(stand.Browser->OpenedImpersonating);
    EXPECT_TRUE(impersonatingAfter);
    stand.Peer.Finish();
}

// ---- the computer guards -----------------------------------------------------------------

TEST(CompIdentGuards, OneGuardPerAddress) {
    using Guards = Binding::Detail::CompIdentGuards;
    // The guards are shared by the whole process, so counts are compared with the number at the
    // start and not with fixed values.
    const size_t before = Guards::CountAddresses();
    std::shared_ptr<::Mutex> a = Guards::Acquire(Loopback(1000));
    std::shared_ptr<::Mutex> b = Guards::Acquire(Loopback(2000));
    EXPECT_EQ(a, b);  // ports do not count
    SocketAddress other = Loopback(1000);
    reinterpret_cast<sockaddr_in*>(other.Storage)->sin_addr.s_addr = htonl(0x7F000002);
    std::shared_ptr<::Mutex> c = Guards::Acquire(other);
    EXPECT_NE(a, c);
    EXPECT_EQ(Guards::CountAddresses(), before + 2);
    // A weak pointer watches the guard without keeping it alive. The registry must not own it
    // either: once both users let go, it is gone and so is its entry, leaving only the one for
    // 127.0.0.2.
    const std::weak_ptr<::Mutex> old = a;
    a.reset();
    b.reset();
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(Guards::CountAddresses(), before + 1);
    std::shared_ptr<::Mutex> again = Guards::Acquire(Loopback(3000));
    EXPECT_TRUE(again);
    EXPECT_EQ(Guards::CountAddresses(), before + 2);
}

// ---- the connector wrapper ---------------------------------------------------------------

// Hands out one end of a connected pair (a pipe stream) or a TCP stream to a loopback listener,
// with the peer's connectivity layer on the other end; records the requests.
class TestFactory final : public Binding::SocketFactory {
public:
    std::unique_ptr<Network::StreamSocket> CreateSocket(
        const Binding::SocketRequest& request) override {
        // Recorded before the possible throw, so that refused requests count as well.
        Requests.push_back(request);
        if (Throw)
            throw Common::Error(0xAD0026, u"refused", COMMON_LINE_TAG);
        if (OverTcp) {
            uint16_t port = 0;
            // Connecting before accepting works on a single thread because the kernel completes
            // the connection in the listener's queue. The listener can be closed after accept
            // without harm to the accepted connection.
            const int listener = LoopbackPeer::ListenOnLoopback(port);
            auto stream = std::make_unique<TCPSocket>(Loopback(port), 0);
            const int accepted = accept(listener, nullptr, nullptr);
            close(listener);
            Peers.push_back(std::make_unique<LoopbackPeer::ConnectivityLayer>(accepted));
            return stream;
        }
        int pair[2];
        // One end becomes the client's pipe stream and the other goes to the peer's layer. The
        // layers are kept in Peers, so they stay alive while the test reads what they received.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return nullptr;
        Peers.push_back(std::make_unique<LoopbackPeer::ConnectivityLayer>(pair[1]));
        return Network::CreatePipeSocket(Network::Detail::CreatePipe(pair[0]));
    }
    bool Throw = false;
    bool OverTcp = false;
    std::vector<Binding::SocketRequest> Requests;
    std::vector<std::unique_ptr<LoopbackPeer::ConnectivityLayer>> Peers;
};

TEST_F(ConnectorTest, WrapperHandsTheStreamToAFactory) {
    auto factory = std::make_shared<TestFactory>();
    Binding::ConnectionTarget target;
    target.Host = "proto://srv";
    target.UserName = u"u";
    target.Password = u"p";
    // The user name in the target alone makes the connector report credentials. Until the first
    // Connect there is no stream to describe, so the address is empty, while the host name is
    // already the one given here.
    Binding::Detail::BaseConnector connector(factory, 33, 2, u"srv", target, ConnectOptions(), nullptr);
    EXPECT_FALSE(connector.HasNoCredentials());
    const Binding::Connector::ConnectionInfo before = connector.GetConnectionInfo();
    EXPECT_FALSE(before.IsLocal);
    EXPECT_EQ(before.Address, u"");
    EXPECT_EQ(before.HostName, u"srv");

    // Clears the pair stored in the connector but not the target, whose user name still reaches
    // the factory below.
    connector.SetCredentials(u"", u"");
    EXPECT_TRUE(connector.HasNoCredentials());
    std::unique_ptr<Connectivity::Connection> connection;
    ASSERT_TRUE(connector.Connect(connection, nullptr, nullptr).IsSuccess());
    ASSERT_TRUE(connection);
    ASSERT_EQ(factory->Requests.size(), 1u);
    EXPECT_EQ(factory->Requests[0].ServiceID, 33u);
    EXPECT_EQ(factory->Requests[0].Target.Host, "proto://srv");
    EXPECT_EQ(factory->Requests[0].Target.UserName, u"u");  // the target's, not the stored pair
    EXPECT_EQ(factory->Requests[0].Options.Name, u"test");
    // The connector judges the peer by the stream it was handed: a pipe is local and named
    // "localhost", whatever host the target states.
    Binding::Connector::ConnectionInfo info = connector.GetConnectionInfo();
    EXPECT_TRUE(info.IsLocal);
    EXPECT_EQ(info.Address, u"localhost");
    ASSERT_TRUE(factory->Peers.back()->WaitForPackets(1));
    EXPECT_EQ(factory->Peers.back()->Packets()[0].Type, 5);

    // A loopback TCP peer is named by the machine's first address.
    factory->OverTcp = true;
    std::unique_ptr<Connectivity::Connection> tcp;
    ASSERT_TRUE(connector.Connect(tcp, nullptr, nullptr).IsSuccess());
    EXPECT_EQ(Narrow(connector.GetConnectionInfo().Address), Binding::GetLocalAddresses().front());

    // An exception from the factory passes through Connect to the caller instead of becoming a
    // returned error.
    factory->Throw = true;
    EXPECT_EQ(Thrown([&] { connector.Connect(connection, nullptr, nullptr); }).GetCode(),
              0xAD0026u);
    // The factory would still throw, so a returned 0xAD0012 shows that the loss is checked before
    // the factory is asked. The request count stays at 3: one for the pipe, one for TCP and one
    // that threw.
    connector.MarkConnectionLost();
    const Common::Error lost = connector.Connect(connection, nullptr, nullptr);
    EXPECT_EQ(lost.GetCode(), 0xAD0012u);
    EXPECT_EQ(ServiceIdOf(lost), 33u);
    EXPECT_EQ(factory->Requests.size(), 3u);
    connection.reset();
    tcp.reset();
}

}  // namespace

// The computer browser against the loopback peer's browse layer and against datagrams built by
// python3 from the announcement table: browse queries over TCP and UDP, the recorded computers,
// the browser as a directory, and the password prompt.
#include "network/discovery/computer_browser.h"

#include "browser_test_helpers.h"
#include "common/password_callback.h"
#include "network/socket/connect_wait.h"
#include "network/socket/network_test_helpers.h"
#include "support/loopback_peer/browse_layer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace BrowserTest;
using LoopbackPeer::AnnouncementShape;
using LoopbackPeer::BrowsePeer;
using LoopbackPeer::BrowsePeerOptions;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, which a search for a group reads as not
// listed.
std::string ReadProc(const char* path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ComputerBrowserTest : public BrowserFixture {
protected:
    // The wait bound and the query round are set outside the fixture and outlast a test. Resetting
    // them here also covers a test that an ASSERT ended early.
    void TearDown() override {
        Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(0));
        Network::Detail::SetBrowseQueryRound(std::chrono::milliseconds(0));
        BrowserFixture::TearDown();
    }
};

// The default configuration: the discovery socket takes a port the system chose and joins no
// group; a name is asked over TCP at ServerTCPPort with the 8-byte query and the answer is
// recorded under the queried name.
TEST_F(ComputerBrowserTest, DefaultConfigurationAsksOverTcp) {
    BrowsePeer peer(BrowsePeerOptions{});
    // The peer's port has to be in the registry before LoadConfig reads it, so the peer is started
    // first, then the value is written, then the browser is made.
    SetAgent(u"ServerTCPPort", peer.TcpPort());
    const ComputerBrowserConfig config = LoadConfig();
    ASSERT_EQ(config.ServerUDPPort, 0u);
    ASSERT_EQ(config.ClientUDPPort, 0u);
    ComputerBrowser browser(config);
    EXPECT_NE(browser.GetData().GetDiscoveryPort(), 0);
    EXPECT_FALSE(browser.GetData().HasJoinedIPv4Groups());
    EXPECT_FALSE(browser.GetData().HasJoinedIPv6Groups());
    // 239.255.219.45 as /proc/net/igmp writes it, and ff05::faa5:741e.
    EXPECT_EQ(ReadProc("/proc/net/igmp").find("2DDBFFEF"), std::string::npos);
    EXPECT_EQ(ReadProc("/proc/net/igmp6").find("ff0500000000000000000000faa5741e"),
              std::string::npos);

    std::unique_ptr<ComputerIdentifier> id = browser.GetIdentifierByName("127.0.0.1", 0);
    ASSERT_TRUE(id);
    const std::vector<std::vector<uint8_t>> queries = peer.TcpQueries();
    ASSERT_EQ(queries.size(), 1u);
    // Little-endian fields: length 12, type 3, payload size 8, then the 8 payload bytes. The
    // length counts what follows it, 2 + 2 + 8 = 12, so the whole query is 16 bytes.
    EXPECT_EQ(queries[0], (std::vector<uint8_t>{12, 0, 0, 0, 3, 0, 8, 0, 0x06, 0x00, 0x37, 0xE5,
                                                0x02, 0x00, 0x00, 0x00}));
    SocketAddress address;
    ASSERT_TRUE(id->GetAddress(address));
    // The name was asked with port 0, and the recorded address carries the TCP port of the peer
    // that answered.
    EXPECT_EQ(AddressText(address), "127.0.0.1:" + std::to_string(peer.TcpPort()));
    // The record keeps two names: ComputerName is what the peer calls itself, while HostName below
    // is the text that was asked for.
    EXPECT_EQ(Narrow(id->GetComputerName()), "mwpeer");
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    ComputerIdentifierPrivateData& record = id->GetData();
    EXPECT_EQ(Narrow(record.HostName), "127.0.0.1");
    EXPECT_EQ(record.Flags, 0x24u);
    EXPECT_EQ(record.Tag, 7u);
    EXPECT_EQ(record.Owner, &browser.GetData());
    // The entry is counted first because the index operator used below would insert a default
    // entry for a missing id, and the later checks would then report wrong versions instead of a
    // missing service.
    ASSERT_EQ(record.Services.count(33), 1u);
    EXPECT_EQ(record.Services[33].MinVersion, 1);
    EXPECT_EQ(record.Services[33].MaxVersion, 2);
    EXPECT_EQ(record.Services[33].Kind, 0);
}

// A peer that accepts and never answers costs one bound, then there is no identifier; a port
// in the address is the one asked.
TEST_F(ComputerBrowserTest, TcpQueryBoundAndPortOfTheAddress) {
    // The silent peer sits at ServerTCPPort and the answering one is reached only by an explicit
    // port, so the query counts show which port each lookup used.
    BrowsePeerOptions silentOptions;
    silentOptions.Silent = true;
    BrowsePeer silent(silentOptions);
    BrowsePeer answering(BrowsePeerOptions{});
    SetAgent(u"ServerTCPPort", silent.TcpPort());
    ComputerBrowser browser(LoadConfig());

    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    EXPECT_FALSE(browser.GetIdentifierByName("127.0.0.1", 0));
    const auto took = Clock::now() - start;
    // The lower limit shows that the lookup really waited for the 200 ms bound. The upper one is
    // far above it, so a slow machine does not fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(10));

    // The address names the answering peer's port, which takes precedence over the ServerTCPPort
    // that still points at the silent peer.
    std::unique_ptr<ComputerIdentifier> id =
        browser.GetIdentifierByAddress(Ipv4("127.0.0.1", answering.TcpPort()));
    ASSERT_TRUE(id);
    EXPECT_EQ(answering.TcpQueries().size(), 1u);
    silent.Finish();
    // Still one query: the second lookup did not go to the silent peer as well.
    EXPECT_EQ(silent.TcpQueries().size(), 1u);
}

// A UDP query without answer ends after its two rounds; callers waiting for one address all
// wake on the one answer (the rounds are far longer than the test may take).
TEST_F(ComputerBrowserTest, UdpQueryRoundsAndSharedWaiters) {
    {
        BrowsePeerOptions options;
        options.Silent = true;
        BrowsePeer peer(options);
        SetAgent(u"ServerUDPPort", peer.UdpPort());
        ComputerBrowser browser(LoadConfig());
        // Two rounds of 50 ms give the 100 ms that the lookup must last at least, and one query
        // per round gives the two that the peer should count.
        Network::Detail::SetBrowseQueryRound(std::chrono::milliseconds(50));
        const auto start = Clock::now();
        EXPECT_FALSE(browser.GetIdentifierByAddress(Ipv4("127.0.0.1", 0)));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
        // The peer may count the second query a little after the lookup has returned, so the count
        // is awaited and not read once.
        EXPECT_TRUE(Eventually([&] { return peer.UdpQueries() == 2; }));
    }
    constexpr size_t Callers = 3;
    BrowsePeerOptions options;
    // The peer ignores the first two queries and answers the third. Each of the three callers
    // sends one query, so by the time of the answer all of them have asked, and two can only be
    // woken by the answer to another caller's query.
    options.AnswerFromQuery = Callers;
    BrowsePeer peer(options);
    SetAgent(u"ServerUDPPort", peer.UdpPort());
    ComputerBrowser browser(LoadConfig());
    Network::Detail::SetBrowseQueryRound(std::chrono::milliseconds(60000));
    std::vector<std::thread> callers;
    // The vector has its full size before the threads start, so each writes its own element and
    // nothing is reallocated under them.
    std::vector<std::unique_ptr<ComputerIdentifier>> found(Callers);
    const auto start = Clock::now();
    for (size_t i = 0; i < Callers; ++i)
        callers.emplace_back([&, i] {
            found[i] = browser.GetIdentifierByAddress(Ipv4("127.0.0.1", 0));
        });
    for (std::thread& caller : callers)
        caller.join();
    // Half a minute is less than one 60-second round, so no caller came back by running out of
    // time or by sending a second query.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    for (const auto& id : found)
        ASSERT_TRUE(id);
    EXPECT_EQ(peer.UdpAnswers(), 1u);
    // The first and third callers hold separate identifiers, yet these compare as equal because
    // they stand for the same computer.
    EXPECT_EQ(ComputerIdentifier::Compare(found[0].get(), found[2].get()), 0);
}

// One row of AnnouncementsTable. Each row runs against a fresh browser and a fresh server port, so
// no computer carries over from the row before.
struct AnnouncementCase {
    const char* What;
    // Sends the row's datagrams to the browser's port, from the row's ServerUDPPort p.
    std::function<void(uint16_t browserPort, uint16_t p)> Send;
    const char* Expected;  // Describe() without the marker, ports as "T"
};

std::string WithoutMarker(std::string text, uint16_t tcpPort) {
    const std::string marker = "marker[127.0.0.9:1]";
    const size_t at = text.find(marker);
    if (at != std::string::npos)
        text.erase(at, marker.size());
    // Removing the marker leaves the space that parted it from its neighbour, at the end or at the
    // start depending on where the marker stood.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    while (!text.empty() && text.front() == ' ')
        text.erase(0, 1);
    const std::string port = ":" + std::to_string(tcpPort);
    // Every pass removes one occurrence of the port, and ":T" cannot contain it again, so the loop
    // ends.
    for (size_t at2; (at2 = text.find(port)) != std::string::npos;)
        text.replace(at2, port.size(), ":T");
    return text;
}

TEST_F(ComputerBrowserTest, AnnouncementsTable) {
    constexpr uint16_t Tcp = 4100;
    // The rows differ in just what the browser should tell apart: the first two share name and tag
    // but not services, the third has another name, the fourth the same name with tag 6. The last
    // one is the marker that closes every row.
    const std::vector<std::vector<uint8_t>> made = PythonAnnouncements({
        {"alpha", 5, Tcp, {{33, 1, 2}}},
        {"alpha", 5, Tcp, {}},
        {"beta", 5, Tcp, {}},
        {"alpha", 6, Tcp, {}},
        {"marker", 1, 1, {}},
    });
    const auto& alpha33 = made[0];
    const auto& alpha = made[1];
    const auto& beta = made[2];
    const auto& alpha6 = made[3];
    // Makes a Send function that lets the loopback peer announce itself in the given shape. The
    // shape and the port choice are captured by value because the function runs after this call
    // has returned. The peer is bound to p, the port the browser expects, unless another source
    // port is asked for.
    const auto peerShaped = [](AnnouncementShape shape, bool otherPort) {
        return [shape, otherPort](uint16_t browserPort, uint16_t p) {
            BrowsePeerOptions options;
            options.Shape = shape;
            options.AnotherSourcePort = otherPort;
            options.UdpPort = p;
            options.AnnouncedTcpPort = Tcp;
            options.Silent = true;
            BrowsePeer peer(options);
            ASSERT_TRUE(peer.Announce("127.0.0.1", browserPort));
        };
    };
    const std::vector<AnnouncementCase> cases = {
        {"same name and tag from two addresses: one computer, the later current",
         [&](uint16_t port, uint16_t p) {
             // An ASSERT inside a Send function leaves only that function; the loop still goes on
             // to send the marker and compare the result.
             ASSERT_TRUE(SendDatagram(alpha33, "127.0.0.1", p, port));
             ASSERT_TRUE(SendDatagram(alpha33, "127.0.0.2", p, port));
         },
         "alpha[127.0.0.1:T,127.0.0.2:T]"},
        {"an address moves from A to B",
         [&](uint16_t port, uint16_t p) {
             ASSERT_TRUE(SendDatagram(alpha, "127.0.0.1", p, port));
             ASSERT_TRUE(SendDatagram(alpha, "127.0.0.2", p, port));
             ASSERT_TRUE(SendDatagram(beta, "127.0.0.1", p, port));
         },
         "alpha[127.0.0.2:T] beta[127.0.0.1:T]"},
        {"same name, another tag: two computers",
         [&](uint16_t port, uint16_t p) {
             // The tags 5 and 6 keep these apart: a computer is known by its name and tag
             // together, not by the name alone.
             ASSERT_TRUE(SendDatagram(alpha, "127.0.0.1", p, port));
             ASSERT_TRUE(SendDatagram(alpha6, "127.0.0.2", p, port));
         },
         "alpha[127.0.0.1:T] alpha[127.0.0.2:T]"},
        {"the loopback peer's announcement", peerShaped(AnnouncementShape::Proper, false),
         "mwpeer[127.0.0.1:T]"},
        {"another source port", peerShaped(AnnouncementShape::Proper, true), ""},
        {"under 20 bytes", peerShaped(AnnouncementShape::Short, false), ""},
        {"format 2", peerShaped(AnnouncementShape::Format2, false), ""},
        {"name past the end", peerShaped(AnnouncementShape::NamePastEnd, false), ""},
        {"table past the end", peerShaped(AnnouncementShape::TablePastEnd, false), ""},
    };
    for (const AnnouncementCase& row : cases) {
        SCOPED_TRACE(row.What);
        // The port must be in the registry before the browser loads its configuration, since
        // datagrams from any other source port are dropped, as the row with another source port
        // shows.
        const uint16_t p = FreeUdpPort();
        SetAgent(u"ServerUDPPort", p);
        ComputerBrowser browser(LoadConfig());
        const uint16_t port = browser.GetData().GetDiscoveryPort();
        ASSERT_NE(port, 0);
        row.Send(port, p);
        // A last announcement from another address: once it is in, every earlier one was seen.
        ASSERT_TRUE(SendDatagram(made[4], "127.0.0.9", p, port));
        ASSERT_TRUE(Eventually([&] { return Knows(browser, "marker"); }));
        // For the malformed announcements the expected text is empty: the marker got in and
        // nothing else did.
        EXPECT_EQ(WithoutMarker(Describe(browser), Tcp), row.Expected);
    }
}

// The services of one announcement: separators count into Kind; a repeated id keeps its last
// entry; a later announcement replaces the table and flags.
TEST_F(ComputerBrowserTest, ServiceTables) {
    ComputerBrowserConfig config = LoadConfig();
    config.ServerUDPPort = 4000;
    config.ClientUDPPort = 0xFFFFFFFFu;  // no sockets: datagrams are handed in directly
    ComputerBrowser browser(config);
    const SocketAddress source = Ipv4("127.0.0.1", 4000);
    struct Row {
        std::vector<std::vector<int>> Table;
        std::string Expected;  // id:min-max/kind
    };
    // An entry with id 0xFFFF is a separator: it is not recorded itself but raises the Kind of
    // those after it. In the first row 35 comes before it and gets Kind 0, 46 comes after it and
    // gets 1; in the third row two separators give 9 Kind 2.
    const std::vector<Row> rows = {
        {{{35, 1, 1}, {0xFFFF, 0, 0}, {46, 2, 3}}, "35:1-1/0 46:2-3/1"},
        {{{35, 1, 2}, {35, 3, 4}}, "35:3-4/0"},
        {{{0xFFFF, 0, 0}, {0xFFFF, 0, 0}, {9, 1, 1}}, "9:1-1/2"},
        {{}, ""},
    };
    // All rows share name, tag and source address, so they update one computer. The empty table of
    // the last row therefore has to clear the service left by the row before.
    std::vector<AnnouncementSpec> specs;
    for (const Row& row : rows)
        specs.push_back({"svc", 3, 99, row.Table});
    const std::vector<std::vector<uint8_t>> made = PythonAnnouncements(specs);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::vector<uint8_t>& datagram = made[i];
        browser.GetData().OnDatagram(datagram.data(), datagram.size(), source);
        // The lookup uses the source port 4000 while the announcement carries TCP port 99; the
        // computer is expected to be found all the same.
        std::unique_ptr<ComputerIdentifier> id = browser.GetIdentifierByAddress(source);
        ASSERT_TRUE(id);
        std::string services;
        // Held while the services are read and released at the end of the pass, before the next
        // datagram is handed in.
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        for (const auto& [protocol, info] : id->GetData().Services)
            services += (services.empty() ? "" : " ") + std::to_string(protocol) + ":" +
                        std::to_string(info.MinVersion) + "-" + std::to_string(info.MaxVersion) +
                        "/" + std::to_string(info.Kind);
        EXPECT_EQ(services, row.Expected);
    }
}

// Whether /proc/net/igmp6 lists the group on the named link.
bool JoinedOn(const std::string& link, const std::string& group) {
    std::istringstream lines(ReadProc("/proc/net/igmp6"));
    for (std::string line; std::getline(lines, line);) {
        // The line begins with the link's index, its name and the group as 32 hex digits without
        // colons. Name and group must match on the same line, which a plain search of the whole
        // file could not tell.
        std::istringstream fields(line);
        std::string index, name, address;
        if (fields >> index >> name >> address && name == link && address == group)
            return true;
    }
    return false;
}

// With a ClientUDPPort (only ever inside a namespace) the discovery socket joins the configured
// groups on every link, and an address change makes it join again on a new link.
TEST_F(ComputerBrowserTest, ClientPortJoinsGroupsAndRejoinsAfterAnAddressChange) {
    SetAgent(u"ClientUDPPort", 5533);
    // The ids are read before the namespace is entered, because inside a new user namespace they
    // read as the overflow id until a mapping is written.
    const unsigned outerUid = ::getuid();
    const unsigned outerGid = ::getgid();
    TestSupport::ChildResult result = TestSupport::RunInNetworkNamespace([&] {
        NETWORK_CHECK(NetworkTest::MapToNamespaceRoot(outerUid, outerGid));
        // A veth pair gives two links without any hardware. Only mwv0 gets addresses, so the check
        // on mwv1 shows that a link without a configured address is joined too; nodad makes the
        // IPv6 address usable at once.
        NETWORK_CHECK(std::system("ip link add mwv0 type veth peer name mwv1 && "
                                  "ip link set mwv0 up && ip link set mwv1 up && "
                                  "ip addr add 10.77.0.1/24 dev mwv0 && "
                                  "ip -6 addr add fd00:77::1/64 dev mwv0 nodad") == 0);
        const ComputerBrowserConfig config = LoadConfig();
        NETWORK_CHECK(config.ClientUDPPort == 5533);
        ComputerBrowser browser(config);
        NETWORK_CHECK(browser.GetData().GetDiscoveryPort() == 5533);
        NETWORK_CHECK(browser.GetData().HasJoinedIPv6Groups());
        const std::string group = "ff0500000000000000000000faa5741e";
        NETWORK_CHECK(JoinedOn("mwv0", group));
        NETWORK_CHECK(JoinedOn("mwv1", group));
        // The link mwv2 does not exist yet; this is the starting point for the check after it is
        // added.
        NETWORK_CHECK(!JoinedOn("mwv2", group));
        // An IPv6 socket joins only the IPv6 groups.
        NETWORK_CHECK(ReadProc("/proc/net/igmp").find("2DDBFFEF") == std::string::npos);

        // Only an IPv4 address is added to the new link, and that change is enough to make the
        // browser join its IPv6 group there.
        NETWORK_CHECK(std::system("ip link add mwv2 type veth peer name mwv3 && "
                                  "ip link set mwv2 up && ip addr add 10.79.0.1/24 dev mwv2") ==
                      0);
        // The browser learns of the change on its own time, after the ip command has returned, so
        // the result is awaited.
        NETWORK_CHECK(Eventually([&] { return JoinedOn("mwv2", group); }));
        return 0;
    });
    // A system that forbids such namespaces reports this exit code, and the test is skipped
    // instead of failed.
    if (result.Exited && result.ExitCode == TestSupport::NoNamespaceExitCode)
        GTEST_SKIP() << "no user and network namespace can be made here";
    EXPECT_TRUE(result.Exited && result.ExitCode == 0) << result.Out << result.Err;
}

// ---- the browser as a directory ---------------------------------------------------------------

int AcceptingPrompt(i_dir* computer, const Common::String& user);
// Returning 0 tells AskPassword that the user declined.
int DecliningPrompt(i_dir*, const Common::String&) { return 0; }
// Set by AcceptingPrompt and read by the tests. The callback is registered as the address of a
// plain function, so it cannot capture a variable of the test.
std::string PromptSaw;

// Plays a user who enters new credentials. The return value only says yes or no; the name and
// password travel back through the credentials request sent to the computer directory, so they are
// in the record before AskPassword returns.
int AcceptingPrompt(i_dir* computer, const Common::String& user) {
    PromptSaw = Narrow(user) + "@" + Narrow(computer->GetFullPath());
    CredentialsRequest request;
    request.Code = CredentialsRequestCode;
    request.UserName = u"new-user";
    request.Password = u"new-secret";
    computer->IOCTL(&request);
    return 1;
}

class BrowserDirectoryTest : public ComputerBrowserTest {
protected:
    void SetUp() override {
        ComputerBrowserTest::SetUp();
        // The changed ports keep the browser without sockets and make 4000 the source port it
        // accepts, which is the port that Announce uses.
        ComputerBrowserConfig config = LoadConfig();
        config.ServerUDPPort = 4000;
        config.ClientUDPPort = 0xFFFFFFFFu;
        Browser = std::make_unique<ComputerBrowser>(config);
        // alpha and beta have addresses; gamma lost its only one to delta.
        Announce("alpha", "127.0.0.1");
        Announce("beta", "127.0.0.2");
        Announce("gamma", "127.0.0.3");
        Announce("delta", "127.0.0.3");
    }
    // Builds an announcement without services by hand. For "alpha" it has 20 + 2 * 5 = 30 bytes,
    // the name length is 5 and the services offset 30. Only the low byte of each field is set, so
    // a name may have at most 117 characters, where the size is 254.
    void Announce(const char* name, const char* from) {
        std::vector<uint8_t> datagram(20 + 2 * std::strlen(name), 0);
        datagram[4] = 10;                                // TcpPort 10
        datagram[12] = 20;                               // NameOffset
        datagram[14] = uint8_t(std::strlen(name));       // NameLength
        datagram[16] = uint8_t(datagram.size());         // ServicesOffset: the end
        for (size_t i = 0; name[i]; ++i)
            datagram[20 + 2 * i] = uint8_t(name[i]);
        Browser->GetData().OnDatagram(datagram.data(), datagram.size(), Ipv4(from, 4000));
    }
    // Gives an object's last error as text such as "0x4000e", so a row can compare codes and names
    // in one string.
    static std::string Code(file_object* object) {
        std::ostringstream text;
        text << "0x" << std::hex << object->TakeLastError().GetCode();
        return text.str();
    }
    // Held by pointer so that a test can destroy or replace the browser while it still has
    // identifiers from it.
    std::unique_ptr<ComputerBrowser> Browser;
};

TEST_F(BrowserDirectoryTest, DirectoryOperations) {
    ComputerBrowser& root = *Browser;
    std::unique_ptr<ComputerIdentifier> alpha =
        Browser->GetIdentifierByAddress(Ipv4("127.0.0.1", 0));
    ASSERT_TRUE(alpha);
    // All rows use this directory and the root, so an error left by one call must be read before
    // the next call on the same object.
    std::unique_ptr<i_dir> computer(root.OpenDir(alpha.get()));
    ASSERT_TRUE(computer);
    struct Row {
        const char* What;
        std::function<std::string()> Run;
        std::string Expected;
    };
    const auto nameOf = [](i_dir::iterator* it) {
        const char16_t* name = it ? it->GetName() : nullptr;
        return name ? Narrow(name) : std::string("(null)");
    };
    int netbiosAsked = 0;
    // The resolver counts its calls and finds nothing, so the table asks no real name service and
    // can tell whether a name got this far.
    Network::Detail::SetNetbiosResolver([&](const std::string&, std::string&) {
        ++netbiosAsked;
        return false;
    });
    const std::vector<Row> rows = {
        {"OpenI on the root and on a computer",
         [&] {
             // The root's code is read before the computer is used, and each object keeps its own
             // error, so both refusals show in the result.
             const bool none = !root.OpenI(u"x", false);
             const std::string first = Code(&root);
             const bool none2 = !computer->OpenI(alpha.get(), false);
             return first + " " + Code(computer.get()) + (none && none2 ? " null" : " file");
         },
         "0x4000e 0x4000e null"},
        {"root OpenDir(\".\") is the root",
         [&] {
             std::unique_ptr<i_dir> copy(root.OpenDir(u"."));
             return std::to_string(root.Compare(copy.get())) + " " + Code(&root);
         },
         "0 0x0"},
        {"root OpenDir(\"..\") and another name",
         [&] {
             // Even "alpha", a computer the browser knows, is refused: the root opens computers by
             // identifier or iterator, not by name. The code shown is from the second call, as &&
             // runs the calls from left to right.
             const bool none = !root.OpenDir(u"..") && !root.OpenDir(u"alpha");
             return std::string(none ? "null " : "dir ") + Code(&root);
         },
         "null 0x4000e"},
        {"computer OpenDir(\".\"), (\"..\") and another name",
         [&] {
             // In the result, 0 says that "." is the computer itself, the next 0 that ".." leads
             // to the root, and 1 that the computer and the root differ.
             std::unique_ptr<i_dir> self(computer->OpenDir(u"."));
             std::unique_ptr<i_dir> up(computer->OpenDir(u".."));
             std::unique_ptr<i_dir> other(computer->OpenDir(u"x"));
             // The code the failed opening left, read before Compare (which succeeds and clears
             // it) runs: the operands of + are evaluated in no fixed order.
             const std::string code = Code(computer.get());
             return std::to_string(computer->Compare(self.get())) + " " +
                    std::to_string(root.Compare(up.get())) + " " +
                    std::to_string(root.Compare(computer.get())) + " " +
                    (other ? "dir " : "null ") + code;
         },
         "0 0 1 null 0x4000e"},
        {"NullIterator starts at the end",
         [&] {
             // A computer directory lists no entries, so its iterator is at the end from the start
             // and already carries 0x40002, the code that the root's iterator has after its last
             // computer.
             std::unique_ptr<i_dir::iterator> it(computer->GetIterator());
             const bool atEnd = it->Bad();
             return Code(it.get()) + (atEnd ? " end " : " ") + nameOf(it.get()) + " " + (it->GetIdentifier() ? "id" : "none");
         },
         "0x40002 end (null) none"},
        {"ComputerIterator walks computers with an address",
         [&] {
             // The computer gamma is still recorded but has no address left, so the walk passes
             // over it. Each name adds a space, which parts the last one from the code.
             std::unique_ptr<i_dir::iterator> it(root.GetIterator());
             std::string names;
             for (; !it->Bad(); it->Next())
                 names += nameOf(it.get()) + " ";
             // The iterator now stands past the last computer. Opening through it fails, and the
             // error is left on the root and not on the iterator.
             std::unique_ptr<i_dir> past(root.OpenDir(it.get()));
             return names + Code(it.get()) + (past ? " dir " : " null ") + Code(&root);
         },
         "alpha beta delta 0x40002 null 0x40007"},
        {"GetIterator by a name above 127 resolves nothing",
         [&] {
             // The second character is U+00E9, above 127. The count of 0 shows that the name was
             // turned down before the NetBIOS resolver was asked.
             std::unique_ptr<i_dir::iterator> it(root.GetIterator(u"h\u00e9st"));
             return (it ? "it " : "null ") + Code(&root) + " " + std::to_string(netbiosAsked);
         },
         "null 0x40011 0"},
        {"GetIterator by address text, known and unknown",
         [&] {
             // The known address gives an iterator on its computer, with type 141 where the root's
             // own entry has 139. The unknown one gives null and leaves its error on the root.
             std::unique_ptr<i_dir::iterator> it(root.GetIterator(u"127.0.0.2"));
             std::unique_ptr<i_dir::iterator> none(root.GetIterator(u"127.0.0.7"));
             return nameOf(it.get()) + " " + std::to_string(it->GetType()) + " " +
                    (none ? "it " : "null ") + Code(&root);
         },
         "beta 141 null 0x40011"},
        {"GetIterator and OpenDir by a null identifier",
         [&] {
             // The cast picks the overload for identifiers, since a bare nullptr would fit the one
             // for names too. The two calls leave different codes, so the first is read before the
             // second call.
             const bool noIterator = !root.GetIterator(static_cast<file_identifier*>(nullptr));
             const std::string first = Code(&root);
             const bool noDir = !root.OpenDir(static_cast<file_identifier*>(nullptr));
             return first + " " + Code(&root) + " " + (noIterator && noDir ? "null" : "made");
         },
         "0x40011 0x40007 null"},
        {"root self iterator",
         [&] {
             // The root has a type and an entry class but no identifier of its own; asking for one
             // leaves an error on the iterator.
             std::unique_ptr<i_dir::iterator> it(root.GetSelfIterator());
             const bool noId = !it->GetIdentifier();
             return std::to_string(it->GetType()) + " " + std::to_string(it->GetEntryClass()) +
                    " " + (noId ? "none " : "id ") + Code(it.get());
         },
         "139 2 none 0x4000e"},
        {"computer self iterator and name",
         [&] {
             // The identifier got from the directory is a new object, and it compares as equal to
             // the one the directory was opened with.
             std::unique_ptr<i_dir::iterator> it(computer->GetSelfIterator());
             std::unique_ptr<file_identifier> id(it->GetIdentifier());
             return nameOf(it.get()) + " " + Narrow(computer->GetFullPath()) + " " +
                    std::to_string(root.CompareIdentifiers(id.get(), alpha.get()));
         },
         "alpha alpha 0"},
        {"SPWD on a computer stores the credentials",
         [&] {
             // The request goes to the directory, and the result is read through the alpha
             // identifier: both work on one record. The null password is read back as empty text.
             CredentialsRequest request;
             request.Code = CredentialsRequestCode;
             request.UserName = u"admin";
             request.Password = nullptr;
             computer->IOCTL(&request);
             return Code(computer.get()) + " " + Narrow(alpha->GetUserName()) + "/" +
                    Narrow(alpha->GetPassword());
         },
         "0x0 admin/"},
        {"other IOCTL codes and the root refuse",
         [&] {
             // The computer refuses an unknown code, and the root refuses the very request that a
             // computer accepts.
             ioctl_request other{IoctlCode("XXXX")};
             computer->IOCTL(&other);
             CredentialsRequest request;
             request.Code = CredentialsRequestCode;
             root.IOCTL(&request);
             return Code(computer.get()) + " " + Code(&root);
         },
         "0x4000e 0x4000e"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        EXPECT_EQ(row.Run(), row.Expected);
    }
    // The resolver holds a reference to netbiosAsked, a local of this test, so it has to be
    // removed before the test returns.
    Network::Detail::SetNetbiosResolver(nullptr);
}

// An identifier outlives its browser: its record loses its owner, and no directory opens for it.
TEST_F(BrowserDirectoryTest, IdentifierOfAGoneBrowser) {
    std::unique_ptr<ComputerIdentifier> alpha =
        Browser->GetIdentifierByAddress(Ipv4("127.0.0.1", 0));
    ASSERT_TRUE(alpha);
    ComputerBrowserConfig config = LoadConfig();
    config.ClientUDPPort = 0xFFFFFFFFu;
    // The new browser is built before the assignment destroys the old one, so both exist for a
    // moment. The new one has heard no announcements.
    Browser = std::make_unique<ComputerBrowser>(config);
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        EXPECT_EQ(alpha->GetData().Owner, nullptr);
    }
    // The record has no owner any more, so this browser does not take it for one of its own. The
    // lock was released by the block above.
    EXPECT_FALSE(Browser->OpenDir(alpha.get()));
    EXPECT_EQ(Code(Browser.get()), "0x40007");
}

TEST_F(BrowserDirectoryTest, AskPasswordAsksTheCallback) {
    std::unique_ptr<ComputerIdentifier> alpha =
        Browser->GetIdentifierByAddress(Ipv4("127.0.0.1", 0));
    ASSERT_TRUE(alpha);
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        // Sets the name that the prompt should be offered; the record is changed under the lock
        // that guards it.
        alpha->GetData().UserName = u"old-user";
    }
    // The call returns the callback set before, which the last line puts back. With 0 there is no
    // callback, and AskPassword fails with another code than when the user declines.
    const uint64_t saved = Common::SetPasswordCallback(0, false);
    EXPECT_EQ(AskPassword(alpha->GetData()).GetCode(), 0x00030437u);
    Common::SetPasswordCallback(reinterpret_cast<uint64_t>(&DecliningPrompt), false);
    EXPECT_EQ(AskPassword(alpha->GetData()).GetCode(), 0x00030436u);
    Common::SetPasswordCallback(reinterpret_cast<uint64_t>(&AcceptingPrompt), false);
    EXPECT_TRUE(AskPassword(alpha->GetData()).IsSuccess());
    // The prompt saw the name stored before it ran, and the record holds the new one afterwards.
    EXPECT_EQ(PromptSaw, "old-user@alpha");
    EXPECT_EQ(Narrow(alpha->GetUserName()), "new-user");
    EXPECT_EQ(Narrow(alpha->GetPassword()), "new-secret");

    // Without its browser the record gets a temporary owner for the prompt, and loses it again.
    Browser.reset();
    EXPECT_TRUE(AskPassword(alpha->GetData()).IsSuccess());
    // The credentials from the first prompt stayed in the record after its browser was gone, so
    // this prompt is offered "new-user".
    EXPECT_EQ(PromptSaw, "new-user@alpha");
    {
        Common::CriticalSectionLock hold(ComputerBrowserLock());
        EXPECT_EQ(alpha->GetData().Owner, nullptr);
    }
    Common::SetPasswordCallback(saved, false);
}

}  // namespace

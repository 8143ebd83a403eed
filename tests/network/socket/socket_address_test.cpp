/*
 * Exercises socket address records: classifying them, converting between IPv4 and IPv4-mapped
 * IPv6, comparing, printing and resolving them. One helper fills a record's raw storage from
 * literal text and another turns a record back into text, so most expectations are plain strings.
 * Resolving localhost is held against python3's own answer, since that depends on the machine's
 * setup. The NetBIOS fallback is tested in a child process with a replaceable lookup hook, and the
 * child's exit code carries the verdict back.
 */
#include "network/socket/socket_address.h"

#include "network_test_helpers.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sstream>

namespace {

// A colon in the text selects IPv6, so the port has to come separately. Only family, port, address
// and Length are written; the other bytes stay as the constructor left them. Malformed text
// records a test failure but still returns a record with its family and length set.
SocketAddress ParseAddress(const char* text, uint16_t port) {
    SocketAddress address;
    if (std::strchr(text, ':')) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(address.Storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        address.Length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(address.Storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, text, &v4->sin_addr), 1) << text;
        address.Length = sizeof(sockaddr_in);
    }
    return address;
}

// The "?" matches no expected address, so a failed conversion shows up as a mismatch in the
// calling check. The 128 bytes hold the longest text used here, a path of 107 characters with its
// terminator.
std::string AddressText(const SocketAddress& address) {
    char text[128] = {};
    if (!SocketAddress::GetHostName(address, text, sizeof(text), false))
        return "?";
    return text;
}

// One table over the address operations: what each input gives.
TEST(SocketAddress, OperationsTable) {
    struct Case {
        const char* Input;
        bool Loopback;
        // True means the record is IPv4 afterwards, so a plain IPv4 input also answers true. Only
        // IPv6 addresses that are not IPv4-mapped answer false, and they keep their content.
        bool Unmaps;          // UnmapIPv4 answer
        const char* Unmapped;  // text after UnmapIPv4
        int FamilyAfter;
        uint32_t LengthAfter;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true, "127.0.0.1", AF_INET, 16},
        {"::1", true, false, "::1", AF_INET6, 28},
        {"::ffff:127.0.0.1", true, true, "127.0.0.1", AF_INET, 16},
        {"::ffff:192.168.1.5", false, true, "192.168.1.5", AF_INET, 16},
        {"2001:db8::1", false, false, "2001:db8::1", AF_INET6, 28},
        {"10.1.2.3", false, true, "10.1.2.3", AF_INET, 16},
        {"127.0.0.2", false, true, "127.0.0.2", AF_INET, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Input);
        SocketAddress address = ParseAddress(c.Input, 9876);
        // This has to come before UnmapIPv4, which rewrites the record in place; afterwards the
        // mapped loopback row would only test plain IPv4.
        EXPECT_EQ(address.IsLoopback(), c.Loopback);
        EXPECT_EQ(address.UnmapIPv4(), c.Unmaps);
        EXPECT_EQ(AddressText(address), c.Unmapped);
        EXPECT_EQ(address.Family(), c.FamilyAfter);
        EXPECT_EQ(address.Length, c.LengthAfter);
        EXPECT_EQ(address.GetPort(), 9876);
    }

    // Mapping back and forth keeps address and port; other bytes are zero.
    SocketAddress plain = ParseAddress("192.168.1.5", 80);
    ASSERT_TRUE(plain.MapToIPv6());
    EXPECT_EQ(plain.Length, 28u);
    EXPECT_EQ(AddressText(plain), "::ffff:192.168.1.5");
    EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(plain.Storage)->sin6_scope_id, 0u);
    EXPECT_TRUE(plain.IsEqual(ParseAddress("::ffff:192.168.1.5", 80)));
    // A mapped record still has family AF_INET6, so the IPv4 getter answers INADDR_NONE. After
    // UnmapIPv4 it gives the value in network byte order, as inet_addr does.
    EXPECT_EQ(plain.GetIPv4Address(), INADDR_NONE);
    ASSERT_TRUE(plain.UnmapIPv4());
    EXPECT_EQ(plain.GetIPv4Address(), inet_addr("192.168.1.5"));
    EXPECT_TRUE(plain.IsIPv4());

    // Equality: empty only equals empty; IPv6 ignores the scope; ports count.
    SocketAddress empty;
    EXPECT_TRUE(empty.IsEqual(SocketAddress()));
    EXPECT_FALSE(empty.IsEqual(plain));
    EXPECT_FALSE(plain.IsEqual(empty));
    SocketAddress scoped = ParseAddress("fe80::1", 7);
    reinterpret_cast<sockaddr_in6*>(scoped.Storage)->sin6_scope_id = 3;
    EXPECT_TRUE(scoped.IsEqual(ParseAddress("fe80::1", 7)));
    EXPECT_FALSE(scoped.IsEqual(ParseAddress("fe80::1", 8)));
    // Equality does not see through the mapping: code that wants these two to match must unmap
    // first.
    EXPECT_FALSE(ParseAddress("127.0.0.1", 7).IsEqual(ParseAddress("::ffff:127.0.0.1", 7)));

    // Empty records and unknown families stay untouched.
    EXPECT_FALSE(empty.IsLoopback());
    EXPECT_FALSE(empty.UnmapIPv4());
    EXPECT_FALSE(empty.MapToIPv6());
    EXPECT_EQ(empty.GetPort(), 0);
    empty.SetPort(5);
    EXPECT_EQ(empty.Length, 0u);
    SocketAddress any6 = SocketAddress::MakeAnyIPv6(443);
    EXPECT_EQ(AddressText(any6), "::");
    EXPECT_EQ(any6.GetPort(), 443);
    SocketAddress any4 = SocketAddress::MakeAnyIPv4(443);
    EXPECT_EQ(AddressText(any4), "0.0.0.0");
    any4.SetPort(444);
    EXPECT_EQ(any4.GetPort(), 444);
}

// A unix path is cut to 107 characters with Length 110; an abstract name is read after its zero.
TEST(SocketAddress, UnixPathsAndNames) {
    // The path has 1 + 119 = 120 characters. On Linux sun_path holds 108 bytes, so 107 characters
    // and a terminator fit, and with the 2-byte family the length is 110.
    const std::string path = "/" + std::string(119, 'p');
    std::vector<SocketAddress> list;
    ASSERT_TRUE(Network::ResolveAddresses(list, path.c_str(), AF_UNIX, 0, 0, 1234, true));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Length, 110u);
    EXPECT_EQ(list[0].Family(), AF_UNIX);
    EXPECT_EQ(AddressText(list[0]), path.substr(0, 107));

    SocketAddress abstract;
    auto* local = reinterpret_cast<sockaddr_un*>(abstract.Storage);
    local->sun_family = AF_UNIX;
    // The explicit size of 7 matters: a string copy would stop at the leading zero that marks an
    // abstract name.
    std::memcpy(local->sun_path, "\0hidden", 7);
    // An abstract name needs no terminator, so Length alone says where it ends: 2 + 7 = 9 bytes.
    abstract.Length = offsetof(sockaddr_un, sun_path) + 7;
    EXPECT_EQ(AddressText(abstract), "hidden");
    char small[4];
    // Text that does not fit is a failure, not a shortened answer.
    EXPECT_FALSE(SocketAddress::GetHostName(list[0], small, sizeof(small), false));
}

// "localhost" resolves to the addresses and order python3's socket.getaddrinfo gives.
TEST(SocketAddress, ResolvesLocalhostInTheResolversOrder) {
    // Neither side fixes a socket type, so an address the resolver reports once per type must be
    // repeated in our list as well.
    TestSupport::ChildResult python = TestSupport::ExecInChild(
        "/usr/bin/python3",
        {"python3", "-c",
         "import socket\n"
         "for r in socket.getaddrinfo('localhost', None): print(int(r[0]), r[4][0])\n"},
        "");
    ASSERT_TRUE(python.Exited && python.ExitCode == 0) << python.Err;
    std::vector<SocketAddress> list;
    ASSERT_TRUE(Network::ResolveAddresses(list, "localhost", AF_UNSPEC, 0, 0, 0, true));
    std::ostringstream ours;
    for (const SocketAddress& address : list)
        ours << address.Family() << ' ' << AddressText(address) << '\n';
    EXPECT_EQ(ours.str(), python.Out);
    for (const SocketAddress& address : list) {
        EXPECT_TRUE(address.IsLoopback());
        EXPECT_EQ(address.GetPort(), 0);
    }

    SocketAddress first;
    // Asking for AF_INET keeps "::1" out, whatever the resolver's order is.
    Network::ResolveAddress(first, "localhost", AF_INET);
    EXPECT_EQ(AddressText(first), "127.0.0.1");
    std::vector<SocketAddress> withPort;
    // SOCK_STREAM limits the answer to one entry; with no type given, the same address could come
    // back once for each socket type.
    ASSERT_TRUE(Network::ResolveAddresses(withPort, "127.0.0.1", AF_INET, SOCK_STREAM, 0, 8080,
                                          true));
    EXPECT_EQ(withPort.size(), 1u);
    EXPECT_EQ(withPort[0].GetPort(), 8080);
    EXPECT_FALSE(Network::ResolveAddresses(list, "", AF_UNSPEC, 0, 0, 0, true));
    // The list still held the localhost entries, so this shows that a failed lookup clears old
    // results.
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(Network::ResolveAddresses(list, nullptr, AF_UNSPEC, 0, 0, 0, true));
}

// The NetBIOS fallback: asked only when the resolver fails and it is allowed; its dotted answer
// becomes one AF_INET record with the requested port. The failing lookups run inside a network
// namespace, so no query leaves the machine.
TEST(SocketAddress, NetbiosFallback) {
    TestSupport::ChildResult result = TestSupport::RunInNetworkNamespace([] {
        std::vector<std::string> asked;
        std::string answer = "10.1.2.3";
        bool answers = true;
        // The hook captures the locals by reference, so changing answer or answers below alters
        // the next lookup without installing it again.
        Network::Detail::SetNetbiosResolver([&](const std::string& name, std::string& out) {
            asked.push_back(name);
            // The text is handed out even when the hook answers false, so the later false case
            // shows that the return value decides.
            out = answer;
            return answers;
        });
        const char* unknown = "merrowick-no-such-host.invalid";
        std::vector<SocketAddress> list;
        // The last argument false permits the fallback; true, used below, forbids it.
        NETWORK_CHECK(Network::ResolveAddresses(list, unknown, AF_UNSPEC, 0, 0, 445, false));
        NETWORK_CHECK(list.size() == 1);
        NETWORK_CHECK(list[0].Family() == AF_INET && list[0].Length == 16);
        NETWORK_CHECK(AddressText(list[0]) == "10.1.2.3");
        NETWORK_CHECK(list[0].GetPort() == 445);
        NETWORK_CHECK(asked == std::vector<std::string>{unknown});

        NETWORK_CHECK(!Network::ResolveAddresses(list, unknown, AF_UNSPEC, 0, 0, 445, true));
        // Still one entry: the forbidden lookup never reached the hook.
        NETWORK_CHECK(asked.size() == 1);
        answer = "not an address";
        NETWORK_CHECK(!Network::ResolveAddresses(list, unknown, AF_UNSPEC, 0, 0, 445, false));
        NETWORK_CHECK(list.empty());
        // The text is valid again, so only the hook's false answer can make the next lookup fail.
        answer = "10.1.2.3";
        answers = false;
        NETWORK_CHECK(!Network::ResolveAddresses(list, unknown, AF_UNSPEC, 0, 0, 445, false));
        // Starting from a filled record makes the zero Length below proof that a failed lookup
        // empties it.
        SocketAddress out = SocketAddress::MakeAnyIPv4(1);
        Network::ResolveAddress(out, unknown, AF_UNSPEC);
        NETWORK_CHECK(out.Length == 0);
        // The hook refers to this lambda's locals, so it is removed before they go out of scope.
        Network::Detail::SetNetbiosResolver(nullptr);
        // Without the seam the lookup always answers false.
        std::string none;
        NETWORK_CHECK(!LinuxEx::ResolveNetbiosName("anything", none));
        return 0;
    });
    // Tested before the general check, which would report this exit code as a failure instead of a
    // skip.
    if (result.Exited && result.ExitCode == TestSupport::NoNamespaceExitCode)
        GTEST_SKIP() << "no user and network namespace can be made here";
    EXPECT_TRUE(result.Exited && result.ExitCode == 0) << result.Out << result.Err;
}

}  // namespace

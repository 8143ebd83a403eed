/*
 * Checks length-prefixed messages and connect replies over a byte stream, the allocation of
 * channel buffers, and the TCP stream itself. On the wire a message is a four-byte little-endian
 * length, which does not count itself, and then the payload; a connect reply's payload starts with
 * a two-byte type and a two-byte data length. The framing tests mostly give a Connection one end
 * of a socket pair and play the peer by hand on the other. One thread often plays both sides, so
 * the peer's bytes must be written, or its end closed, before the call that waits for them.
 */
#include "network/session/connection.h"
#include "network/socket/interruptible_socket.h"
#include "network/socket/stream_socket.h"

#include "network/socket/network_test_helpers.h"
#include "support/assertion_guard.h"
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using NetworkTest::Bytes;

// A stream over one end of a unix socket pair (the interruptible stream works over any stream
// socket); the test keeps the other end.
struct StreamPair {
    // Each test moves this into a Connection or a recorder, so from then on the pair owns only
    // Peer.
    std::unique_ptr<Network::StreamSocket> Stream;
    // -1 means there is nothing to close; the destructor relies on it after ClosePeer.
    int Peer = -1;
    StreamPair() {
        auto [ours, theirs] = NetworkTest::UnixPair();
        Stream = Network::CreateInterruptibleSocket(ours);
        Peer = theirs;
    }
    ~StreamPair() {
        if (Peer != -1)
            close(Peer);
    }
    // Bytes written before the close can still be read, and after them the stream ends. Resetting
    // Peer keeps the destructor from closing the same number again, which may by then belong to
    // another descriptor.
    void ClosePeer() {
        close(Peer);
        Peer = -1;
    }
};

// Passes every call to a real stream and keeps the largest receive asked for.
class ReceiveRecorder final : public Network::StreamSocket {
public:
    // Largest refers to the test's own variable, because the recorder is out of the test's reach
    // once a Connection owns it. That variable must outlive the Connection.
    explicit ReceiveRecorder(std::unique_ptr<Network::StreamSocket> inner, size_t& largest)
        : Inner(std::move(inner)), Largest(largest) {}
    bool SetNoDelay(bool enable) override { return Inner->SetNoDelay(enable); }
    bool SetKeepAlive() override { return Inner->SetKeepAlive(); }
    bool Send(const void* a, size_t an, const void* b, size_t bn, const void* c,
              size_t cn) override {
        return Inner->Send(a, an, b, bn, c, cn);
    }
    size_t Receive(void* a, size_t an, void* b, size_t bn, bool partial) override {
        // The two buffers are filled by one call, so their sum is what counts. It is noted before
        // the call is passed on, so a receive that fails is counted too.
        Largest = std::max(Largest, an + bn);
        return Inner->Receive(a, an, b, bn, partial);
    }
    bool Interrupt() override { return Inner->Interrupt(); }
    void Shutdown() override { Inner->Shutdown(); }
    void Detach(std::vector<uint8_t>& d, std::unique_ptr<Network::SocketDescriptor>& s) override {
        Inner->Detach(d, s);
    }
    Socket* GetSocket() override { return Inner->GetSocket(); }
    uint8_t GetKind() override { return Inner->GetKind(); }

private:
    std::unique_ptr<Network::StreamSocket> Inner;
    size_t& Largest;
};

TEST(Connection, SendWritesTheLengthAndBothPieces) {
    StreamPair pair;
    Connection connection(std::move(pair.Stream));
    EXPECT_TRUE(connection.Send("ABCDEFGH", 8, nullptr, 0));
    EXPECT_TRUE(connection.Send("xy", 2, "z", 1));
    // The first message takes 4 + 8 = 12 bytes, the second 4 + 2 + 1 = 7. Its length is 3, the sum
    // of both pieces, so the receiver cannot tell where they were joined.
    EXPECT_EQ(NetworkTest::ReadExactly(pair.Peer, 12 + 7),
              Bytes({8, 0, 0, 0}) + "ABCDEFGH" + Bytes({3, 0, 0, 0}) + "xyz");
}

// A message longer than the 32-bit length carries is refused with nothing written, never sent
// with its length cut to the low 32 bits. The stream only counts what it is asked to send, so
// no such message needs to exist.
TEST(Connection, MessageBeyondTheLengthFieldIsRefused) {
    class SendCounter final : public Network::StreamSocket {
    public:
        bool SetNoDelay(bool) override { return true; }
        bool SetKeepAlive() override { return true; }
        bool Send(const void*, size_t an, const void*, size_t bn, const void*,
                  size_t cn) override {
            // Widening the first operand makes the whole sum 64 bits wide, so the count itself
            // cannot wrap where size_t is narrower.
            Calls.push_back(uint64_t{an} + bn + cn);
            return true;
        }
        size_t Receive(void*, size_t, void*, size_t, bool) override { return 0; }
        bool Interrupt() override { return false; }
        void Shutdown() override {}
        void Detach(std::vector<uint8_t>&, std::unique_ptr<Network::SocketDescriptor>&) override {}
        Socket* GetSocket() override { return nullptr; }
        uint8_t GetKind() override { return Network::TcpStream; }
        std::vector<uint64_t> Calls;  // bytes asked for in each call
    };
    auto stream = std::make_unique<SendCounter>();
    // Taken before the move, since the Connection owns the stream afterwards; it stays valid as
    // long as the Connection does.
    SendCounter& counter = *stream;
    Connection connection(std::move(stream));
    const char piece[8] = "abcdefg";
    const size_t most = Connection::MaxMessageSize;
    EXPECT_FALSE(connection.Send(piece, most + 1, nullptr, 0));
    // Each piece fits on its own; only the sum is one too long, so checking the pieces singly
    // would not do.
    EXPECT_FALSE(connection.Send(piece, most, piece, 1));
    // SIZE_MAX + 2 wraps to 1, so a check of the sum alone would take this for a one-byte message.
    EXPECT_FALSE(connection.Send(piece, SIZE_MAX, piece, 2));  // the sum wraps around
    EXPECT_TRUE(counter.Calls.empty());
    EXPECT_TRUE(connection.Send(piece, most - 1, piece, 1));  // the longest one is written
    // A single entry shows that the length and both pieces go out in one call: 4 + (most - 1) + 1.
    EXPECT_EQ(counter.Calls, (std::vector<uint64_t>{4 + most}));
}

// Unread bytes of a message are skipped before the next length; a zero length answers 0.
TEST(Connection, ReceiveMessageSkipsTheUnreadRest) {
    StreamPair pair;
    // Four messages in a row, with lengths 10, 3, 0 and 5, all waiting before the first receive.
    ASSERT_TRUE(NetworkTest::WriteAll(
        pair.Peer, Bytes({10, 0, 0, 0}) + "0123456789" + Bytes({3, 0, 0, 0}) + "abc" +
                       Bytes({0, 0, 0, 0}) + Bytes({5, 0, 0, 0}) + "hello"));
    Connection connection(std::move(pair.Stream));
    char first[4];
    ASSERT_EQ(connection.ReceiveMessage(first, sizeof(first), nullptr, 0), 4u);
    EXPECT_EQ(std::string(first, 4), "0123");
    EXPECT_EQ(connection.GetRemaining(), 6u);
    char buffer[8] = {};
    // First drops the six bytes "456789", then reads the length 3. There is room for 8, but the
    // answer stops at the end of the message: two bytes in the first buffer, one in the second.
    ASSERT_EQ(connection.ReceiveMessage(buffer, 2, buffer + 2, 6), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(connection.GetRemaining(), 0u);
    // An empty message answers 0 just as a failed receive does at the end of this test, so the
    // result alone does not tell them apart.
    EXPECT_EQ(connection.ReceiveMessage(buffer, 8, nullptr, 0), 0u);
    EXPECT_EQ(connection.GetRemaining(), 0u);
    // Read takes the message in pieces.
    ASSERT_EQ(connection.ReceiveMessage(buffer, 2, nullptr, 0), 2u);
    // Three of the five bytes are left. One goes to the first buffer and two to the second,
    // although the call has room for eleven.
    EXPECT_EQ(connection.Read(buffer + 2, 1, buffer + 3, 10), 3u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // The message is used up and the peer is still open, so a Read that went to the stream here
    // would wait instead of answering 0.
    EXPECT_EQ(connection.Read(buffer, 8, nullptr, 0), 0u);
    pair.ClosePeer();
    EXPECT_EQ(connection.ReceiveMessage(buffer, 8, nullptr, 0), 0u);
}

// A peer announcing 4 GiB and closing: the skip never asks the stream for more than its
// scratch buffer, and the next message fails.
TEST(Connection, HugeAnnouncedMessageIsSkippedInPieces) {
    StreamPair pair;
    size_t largest = 0;
    Connection connection(std::make_unique<ReceiveRecorder>(std::move(pair.Stream), largest));
    ASSERT_TRUE(NetworkTest::WriteAll(pair.Peer, Bytes({0xFF, 0xFF, 0xFF, 0xFF}) +
                                                     std::string(100000, 'q')));
    char head[4];
    ASSERT_EQ(connection.ReceiveMessage(head, sizeof(head), nullptr, 0), 4u);
    pair.ClosePeer();
    // Skipping takes in the 99,996 bytes left on the wire and then meets the end of the stream,
    // long before the announced length is reached.
    EXPECT_EQ(connection.ReceiveMessage(head, sizeof(head), nullptr, 0), 0u);
    EXPECT_LE(largest, Connection::SkipBufferSize);
    // The count drops as bytes are skipped: 4 read plus 99,996 skipped is 100,000, and the rest is
    // what never arrived.
    EXPECT_EQ(connection.GetRemaining(), 0xFFFFFFFFull - 100000);
}

TEST(Connection, ReadConnectReplyCases) {
    struct Case {
        const char* Name;
        std::string Wire;
        bool Answer;
        uint16_t Type;
        uint32_t Status;
        std::string Payload;
    };
    // In the first row the length 7 is 2 for the type, 2 for the data length and 3 for "abc"; the
    // bytes 0x34, 0x12 give type 0x1234. In "payload cut" the inner length claims 5 bytes where
    // the message holds only 3.
    const Case cases[] = {
        {"payload", Bytes({7, 0, 0, 0, 0x34, 0x12, 3, 0}) + "abc", true, 0x1234, 0, "abc"},
        {"empty payload", Bytes({4, 0, 0, 0, 9, 0, 0, 0}), true, 9, 0, ""},
        {"short header", Bytes({2, 0, 0, 0, 9, 0}), false, 0, 4, ""},
        {"zero length", Bytes({0, 0, 0, 0}), false, 0, 4, ""},
        {"payload cut", Bytes({7, 0, 0, 0, 1, 0, 5, 0}) + "abc", false, 0, 4, ""},
        {"nothing", "", false, 0, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        StreamPair pair;
        ASSERT_TRUE(NetworkTest::WriteAll(pair.Peer, c.Wire));
        // Without the close, the rows with too few bytes would wait for more instead of failing.
        pair.ClosePeer();
        Connection connection(std::move(pair.Stream));
        ReplyBuffer reply;
        // Starts at a value no row expects, so the failing rows show that the type is set to 0 and
        // not left alone.
        uint16_t type = 0xFFFF;
        EXPECT_EQ(ReadConnectReply(&connection, type, reply), c.Answer);
        EXPECT_EQ(type, c.Type);
        EXPECT_EQ(reply.Status, c.Status);
        // The comparison covers Length bytes, so the rows with no payload also require Length to
        // be 0.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.Data.get()), reply.Length), c.Payload);
    }
    ReplyBuffer reply;
    uint16_t type = 1;
    // A missing connection has its own status, which tells it from a read that failed.
    EXPECT_FALSE(ReadConnectReply(nullptr, type, reply));
    EXPECT_EQ(reply.Status, ReplyBuffer::NoConnection);

    // A buffer large enough is reused; a smaller one grows to exactly the payload.
    StreamPair pair;
    ASSERT_TRUE(NetworkTest::WriteAll(pair.Peer, Bytes({6, 0, 0, 0, 1, 0, 2, 0}) + "hi" +
                                                     Bytes({5, 0, 0, 0, 2, 0, 1, 0}) + "!"));
    Connection connection(std::move(pair.Stream));
    ASSERT_TRUE(ReadConnectReply(&connection, type, reply));
    EXPECT_EQ(reply.Capacity, 2u);
    // Kept only to compare addresses: the one-byte second payload fits the capacity of 2, so the
    // block must stay the same.
    uint8_t* kept = reply.Data.get();
    ASSERT_TRUE(ReadConnectReply(&connection, type, reply));
    EXPECT_EQ(reply.Data.get(), kept);
    EXPECT_EQ(reply.Length, 1u);
    EXPECT_EQ(type, 2);
}

// Over TCP against the scripted peer: a reply, a stall the test ends, a second reply, the close.
TEST(Connection, RepliesFromAScriptedPeer) {
    using TestSupport::ScriptedPeer;
    // The 8 bytes are the length and "ask!", so the peer replies only once the whole request is
    // in. The step after the close must not reach the client, whose third read fails.
    auto peer = ScriptedPeer::ListenTcp({
        ScriptedPeer::ReadBytes(8),
        ScriptedPeer::WriteBytes(Bytes({6, 0, 0, 0, 1, 0, 2, 0}) + "ok"),
        ScriptedPeer::StallUntilReleased(),
        ScriptedPeer::WriteBytes(Bytes({4, 0, 0, 0, 2, 0, 0, 0})),
        ScriptedPeer::CloseConnection(),
        ScriptedPeer::WriteBytes("never"),
    });
    ASSERT_TRUE(peer);
    SocketAddress address;
    Network::ResolveAddress(address, "127.0.0.1", AF_INET);
    address.SetPort(peer->Port());
    Connection connection(std::make_unique<TCPSocket>(address, 0));
    ASSERT_TRUE(connection.Send("ask", 3, "!", 1));
    ReplyBuffer reply;
    uint16_t type = 0;
    ASSERT_TRUE(ReadConnectReply(&connection, type, reply));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.Data.get()), reply.Length), "ok");
    // Must come before the second read: the peer holds that reply back until then, and this thread
    // would wait for it for ever.
    peer->Release();
    ASSERT_TRUE(ReadConnectReply(&connection, type, reply));
    EXPECT_EQ(type, 2);
    EXPECT_EQ(reply.Length, 0u);
    EXPECT_FALSE(ReadConnectReply(&connection, type, reply));
    EXPECT_EQ(reply.Status, ReplyBuffer::ReadFailure);
    // What the peer received: one message of length 4, made of the pieces "ask" and "!".
    EXPECT_EQ(peer->Finish(), Bytes({4, 0, 0, 0}) + "ask!");
}

// Without a stream, construction still works, a send answers false and a receive answers 0, and
// the assertion log names the failed condition.
TEST(Connection, NullStreamIsReported) {
    TestSupport::ExpectAssertions();
    Connection connection(nullptr);
    char buffer[4];
    EXPECT_FALSE(connection.Send("x", 1, nullptr, 0));
    EXPECT_EQ(connection.ReceiveMessage(buffer, 4, nullptr, 0), 0u);
    EXPECT_NE(TestSupport::AssertionLog().find("SocketObject != 0"), std::string::npos);
}

TEST(ChannelBuffer, AllocateGivesAZeroedBlockWithItsHeader) {
    auto allocator = Network::CreateDefaultBufferAllocator();
    for (size_t length : {size_t{0}, size_t{1}, size_t{100}}) {
        std::shared_ptr<Network::ChannelBuffer> buffer = allocator->Allocate(length);
        ASSERT_TRUE(buffer);
        // The block is 48 bytes longer than the usable length, so even a length of 0 yields a real
        // block.
        EXPECT_EQ(buffer->BlockSize, length + 48);
        EXPECT_EQ(buffer->Length, length);
        EXPECT_EQ(buffer->ReadOffset, 0u);
        EXPECT_EQ(buffer->WriteOffset, 0u);
        const uint8_t* block = reinterpret_cast<const uint8_t*>(buffer.get());
        // BlockSize is never zero and Length mostly is not, so the check leaves out the first 16
        // bytes and expects zeros from there to the end of the block.
        EXPECT_TRUE(std::all_of(block + 16, block + length + 48, [](uint8_t b) { return b == 0; }));
    }
}

// TCP: the three pieces go out as one send; kinds and hand-over of the descriptor.
TEST(TCPSocket, SendsPiecesAndDetaches) {
    uint16_t port = 0;
    const int listener = NetworkTest::ListenLoopback(port);
    ASSERT_GE(listener, 0);
    SocketAddress address = SocketAddress::MakeAnyIPv4(port);
    // Replaces the wildcard address with loopback, in network byte order, so that the peer address
    // compared below can be equal to it.
    reinterpret_cast<sockaddr_in*>(address.Storage)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int timeout : {0, 5000}) {
        SCOPED_TRACE(timeout);
        TCPSocket socket(address, timeout);
        ASSERT_NE(socket.SocketHandle, INVALID_SOCKET);
        // The system completes the connect from the listener's queue, which is why one thread can
        // connect first and accept afterwards.
        const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(server, 0);
        EXPECT_TRUE(socket.SetNoDelay(true));
        EXPECT_TRUE(socket.SetKeepAlive());
        EXPECT_FALSE(socket.Interrupt());
        // The empty middle piece adds nothing: 4 + 0 + 10 = 14 bytes arrive.
        EXPECT_TRUE(socket.Send("abcd", 4, "", 0, "0123456789", 10));
        EXPECT_EQ(NetworkTest::ReadExactly(server, 14), "abcd0123456789");
        ASSERT_TRUE(NetworkTest::WriteAll(server, "hello world"));
        char first[5], second[6];
        EXPECT_EQ(socket.Receive(first, 5, second, 6, false), 11u);
        EXPECT_EQ(std::string(first, 5) + std::string(second, 6), "hello world");
        SocketAddress peer;
        EXPECT_TRUE(socket.GetPeerAddress(peer));
        EXPECT_TRUE(peer.IsEqual(address));
        EXPECT_EQ(socket.GetKind(), Network::TcpStream);
        EXPECT_EQ(socket.GetSocket(), &socket);

        // Filled beforehand to show that Detach replaces the contents and does not append to them.
        std::vector<uint8_t> description = {9, 9};
        std::unique_ptr<Network::SocketDescriptor> descriptor;
        socket.Detach(description, descriptor);
        EXPECT_EQ(description, std::vector<uint8_t>{0});
        ASSERT_TRUE(descriptor && descriptor->IsValid());
        // The socket gives up its handle, so the later calls on it fail and do not touch a
        // connection that now belongs to the descriptor.
        EXPECT_EQ(socket.SocketHandle, INVALID_SOCKET);
        EXPECT_FALSE(socket.Send("x", 1, nullptr, 0, nullptr, 0));
        EXPECT_EQ(socket.Receive(first, 1, nullptr, 0, true), 0u);
        EXPECT_FALSE(socket.SetNoDelay(true));
        // The detached descriptor still carries the connection; its holder closes it.
        EXPECT_EQ(send(descriptor->Get(), "z", 1, MSG_NOSIGNAL), 1);
        EXPECT_EQ(NetworkTest::ReadExactly(server, 1), "z");
        descriptor.reset();
        // An empty result means the stream has ended: the reset closed the last descriptor of the
        // client's side.
        EXPECT_EQ(NetworkTest::ReadExactly(server, 1), "");
        close(server);
    }
    // A full backlog leaves a connect unanswered: the timed connect gives up, closing its
    // descriptor.
    std::vector<uint8_t> description;
    std::unique_ptr<Network::SocketDescriptor> descriptor;
    // Listening again on the same socket shrinks its queue; if the system refuses, this part is
    // left out.
    if (listen(listener, 0) == 0) {
        // Nobody accepts these, so they use up the queue. Linux still queues a connection with a
        // backlog of 0, hence several attempts before the one that is checked.
        std::vector<std::unique_ptr<TCPSocket>> queued;
        for (int i = 0; i < 3; ++i)
            queued.push_back(std::make_unique<TCPSocket>(address, 20));
        TCPSocket unanswered(address, 20);
        unanswered.Detach(description, descriptor);
        // Detach hands over a descriptor object even when the connect failed, so the test asks
        // whether it is valid, not whether it is there.
        EXPECT_FALSE(descriptor->IsValid());
    }
    // Nobody listening: the refused connect fails, with a timeout as without one.
    close(listener);
    for (int timeout : {0, 50}) {
        TCPSocket refused(address, timeout);
        refused.Detach(description, descriptor);
        EXPECT_FALSE(descriptor->IsValid()) << timeout;
    }
    TCPSocket unconnected(SocketAddress(), 0);
    EXPECT_EQ(unconnected.SocketHandle, INVALID_SOCKET);
    // Until here the variable held the listener's address; the Length of 0 shows that a failed
    // call clears it.
    EXPECT_FALSE(unconnected.GetPeerAddress(address));
    EXPECT_EQ(address.Length, 0u);
}

}  // namespace

namespace {

// The same over ::1, where the machine has it.
TEST(TCPSocket, ConnectsOverIPv6Loopback) {
    const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof(local);
    // Fails where the machine lacks IPv6 altogether or only the ::1 address. The port is left at
    // 0, so the system picks a free one.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&local), length) != 0) {
        // The skip below leaves the test at once, so the socket has to be closed here.
        if (listener >= 0)
            close(listener);
        GTEST_SKIP() << "this machine has no ::1 to listen on";
    }
    ASSERT_EQ(listen(listener, 1), 0);
    // Fetches the port the system picked, which the client's address needs.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length), 0);
    std::vector<SocketAddress> list;
    ASSERT_TRUE(Network::ResolveAddresses(list, "::1", AF_INET6, SOCK_STREAM, 0,
                                          ntohs(local.sin6_port), true));
    ASSERT_EQ(list.size(), 1u);
    for (int timeout : {0, 5000}) {
        TCPSocket socket(list[0], timeout);
        ASSERT_NE(socket.SocketHandle, INVALID_SOCKET) << timeout;
        const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(server, 0);
        EXPECT_TRUE(socket.Send("v6", 2, nullptr, 0, nullptr, 0));
        EXPECT_EQ(NetworkTest::ReadExactly(server, 2), "v6");
        SocketAddress peer;
        ASSERT_TRUE(socket.GetPeerAddress(peer));
        EXPECT_TRUE(peer.IsLoopback());
        EXPECT_TRUE(peer.IsEqual(list[0]));
        // ::1 is not an IPv4 address in IPv6 form, so there is nothing to convert.
        EXPECT_FALSE(peer.UnmapIPv4());
        close(server);
    }
    close(listener);
}

}  // namespace

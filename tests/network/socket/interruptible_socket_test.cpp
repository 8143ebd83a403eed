/*
 * Runs a stream over one loopback TCP connection per test, with the raw server descriptor playing
 * the peer. Bytes written at one end are compared with those read at the other, and interrupts,
 * end of stream, detaching and a reset connection are provoked in between. The tests close the
 * server end themselves but leave the client end to the stream or to the descriptor it detaches
 * into.
 */
#include "network/socket/interruptible_socket.h"

#include "common/trace.h"
#include "network_test_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(InterruptibleSocket, SendsReceivesAndDetaches) {
    auto [client, server] = NetworkTest::LoopbackTcpPair();
    std::unique_ptr<Network::StreamSocket> stream = Network::CreateInterruptibleSocket(client);
    EXPECT_FALSE(Network::InterruptibleStreamRegistry::IsEmpty());
    EXPECT_EQ(stream->GetKind(), Network::InterruptibleStream);
    ASSERT_TRUE(stream->GetSocket());
    EXPECT_EQ(stream->GetSocket()->SocketHandle, client);
    // The helper makes a blocking socket, so this flag comes from CreateInterruptibleSocket.
    EXPECT_NE(fcntl(client, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(stream->SetKeepAlive());
    EXPECT_TRUE(stream->SetNoDelay(false));

    EXPECT_TRUE(stream->Send("abcd", 4, nullptr, 0, "0123456789", 10));
    EXPECT_TRUE(stream->Send(nullptr, 0, nullptr, 0, nullptr, 0));
    EXPECT_EQ(NetworkTest::ReadExactly(server, 14), "abcd0123456789");

    // Not partial: both buffers fill from two separate writes; partial: the first read's bytes.
    ASSERT_TRUE(NetworkTest::WriteAll(server, "hel"));
    ASSERT_TRUE(NetworkTest::WriteAll(server, "lo world"));
    char first[5], second[6];
    // The 3 + 8 bytes ignore the buffer border: "hel" and "lo" fill first, " world" fills second.
    EXPECT_EQ(stream->Receive(first, 5, second, 6, false), 11u);
    EXPECT_EQ(std::string(first, 5) + std::string(second, 6), "hello world");
    ASSERT_TRUE(NetworkTest::WriteAll(server, "xy"));
    EXPECT_EQ(stream->Receive(first, 5, second, 6, true), 2u);
    // With no room to fill it returns at once, though the connection is open and idle.
    EXPECT_EQ(stream->Receive(first, 0, nullptr, 0, true), 0u);

    // The end of the stream answers what arrived.
    ASSERT_TRUE(NetworkTest::WriteAll(server, "end"));
    shutdown(server, SHUT_WR);
    // A pipe stream answers 0 when its peer ends early; this one keeps the short count.
    EXPECT_EQ(stream->Receive(first, 5, second, 6, false), 3u);
    stream->Shutdown();
    // The server closed only its writing side, so an empty read here proves that Shutdown ended
    // the client's stream and that no extra byte was sent.
    EXPECT_EQ(NetworkTest::ReadExactly(server, 1), "");

    std::vector<uint8_t> description;
    std::unique_ptr<Network::SocketDescriptor> descriptor;
    stream->Detach(description, descriptor);
    EXPECT_EQ(description, std::vector<uint8_t>{2});
    EXPECT_EQ(descriptor->Get(), client);
    EXPECT_EQ(stream->GetKind(), Network::InterruptibleStream);
    // After Detach the stream keeps its kind, but its calls fail although the descriptor is still
    // open.
    EXPECT_FALSE(stream->Send("x", 1, nullptr, 0, nullptr, 0));
    EXPECT_EQ(stream->Receive(first, 1, nullptr, 0, false), 0u);
    EXPECT_FALSE(stream->SetNoDelay(true));
    stream.reset();
    close(server);
}

// An interrupt makes the waiting receive answer 0, even with part of the data in; once.
TEST(InterruptibleSocket, InterruptedReceiveAnswersZero) {
    auto [client, server] = NetworkTest::LoopbackTcpPair();
    std::unique_ptr<Network::StreamSocket> stream = Network::CreateInterruptibleSocket(client);
    ASSERT_TRUE(NetworkTest::WriteAll(server, "abc"));
    // No receive is waiting yet, so the interrupt has to be remembered until the next one.
    EXPECT_TRUE(stream->Interrupt());
    char buffer[10];
    EXPECT_EQ(stream->Receive(buffer, sizeof(buffer), nullptr, 0, false), 0u);
    ASSERT_TRUE(NetworkTest::WriteAll(server, "d"));
    // Getting 'd' rather than 'a' shows that the interrupted call consumed "abc" and dropped it.
    EXPECT_EQ(stream->Receive(buffer, 1, nullptr, 0, false), 1u);
    EXPECT_EQ(buffer[0], 'd');
    close(server);
}

// A send error breaks the stoppers and is traced.
TEST(InterruptibleSocket, SendFailureIsTraced) {
    auto [client, server] = NetworkTest::LoopbackTcpPair();
    std::unique_ptr<Network::StreamSocket> stream = Network::CreateInterruptibleSocket(client);
    // A reset connection: the peer closes with unread data, so our writes fail.
    ASSERT_TRUE(stream->Send("x", 1, nullptr, 0, nullptr, 0));
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    linger reset{1, 0};
    setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(server);
    Common::TraceCapture traces;
    const std::string block(65536, 'b');
    bool sent = true;
    // Early sends may still succeed, so up to 64 blocks (4 MiB) are tried until one fails.
    for (int i = 0; i < 64 && sent; ++i)
        sent = stream->Send(block.data(), block.size(), nullptr, 0, nullptr, 0);
    EXPECT_FALSE(sent);
    EXPECT_TRUE(traces.Contains("send() failed."));
}

}  // namespace

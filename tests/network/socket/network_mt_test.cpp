// Concurrency tests of the network layer: blocked calls released from another thread, the
// multiplexer thread, and a large exchange in both directions at once.
#include "network/socket/interruptible_socket.h"
#include "network/socket/multiplexer.h"
#include "network/socket/pipe.h"
#include "network/socket/socket_stopper.h"

#include "network_test_helpers.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Waits (with a failing bound) until the predicate holds under the lock.
template <typename Predicate>
bool WaitFor(std::mutex& lock, std::condition_variable& changed, Predicate predicate) {
    std::unique_lock<std::mutex> held(lock);
    return changed.wait_for(held, std::chrono::seconds(10), predicate);
}

// A blocked receive, with part of its data in, answers 0 when another thread interrupts it.
TEST(NetworkMt, InterruptReleasesABlockedReceive) {
    auto [client, server] = NetworkTest::LoopbackTcpPair();
    std::unique_ptr<Network::StreamSocket> stream = Network::CreateInterruptibleSocket(client);
    ASSERT_TRUE(NetworkTest::WriteAll(server, "part"));
    std::mutex lock;
    std::condition_variable changed;
    bool received = false;
    size_t answer = 99;
    std::thread reader([&] {
        char buffer[100];
        const size_t got = stream->Receive(buffer, sizeof(buffer), nullptr, 0, false);
        std::lock_guard<std::mutex> held(lock);
        answer = got;
        received = true;
        changed.notify_all();
    });
    // The reader has the 4 bytes or is about to; whichever, the interrupt ends its wait.
    EXPECT_TRUE(stream->Interrupt());
    EXPECT_TRUE(WaitFor(lock, changed, [&] { return received; }));
    reader.join();
    EXPECT_EQ(answer, 0u);
    close(server);
}

// Interrupts racing with waits that are about to poll, in both directions: every interrupt ends
// the wait it races with (a wait that misses its interrupt would block here for good). The waits
// are made on a descriptor with nothing to read, or on one with a full send buffer.
TEST(NetworkMt, EveryInterruptEndsTheWaitItRaces) {
    auto [a, b] = NetworkTest::UnixPair();
    const int flags = fcntl(a, F_GETFL);
    ASSERT_EQ(fcntl(a, F_SETFL, flags | O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    while (send(a, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    auto [quiet, quietPeer] = NetworkTest::UnixPair();
    for (const int direction : {Network::SocketStopper::READ, Network::SocketStopper::WRITE}) {
        SCOPED_TRACE(direction == Network::SocketStopper::READ ? "read" : "write");
        Network::SocketStopperPair stoppers;
        // quiet never has anything to read; a cannot be written.
        const int waitedOn = direction == Network::SocketStopper::READ ? quiet : a;
        constexpr int Rounds = 2000;
        std::atomic<int> started{0};
        std::atomic<int> ended{0};
        std::atomic<int> readyAnswers{0};
        std::thread waiter([&] {
            for (int round = 1; round <= Rounds; ++round) {
                started.store(round);
                if (stoppers.Wait(waitedOn, direction))
                    readyAnswers.fetch_add(1);
                ended.store(round);
            }
        });
        bool stuck = false;
        for (int round = 1; round <= Rounds && !stuck; ++round) {
            while (started.load() < round)
                std::this_thread::yield();
            // A few rounds interrupt at once, others after the waiter had time to reach poll.
            for (int spin = 0; spin < round % 7 * 20; ++spin)
                std::this_thread::yield();
            stoppers.Interrupt();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (ended.load() < round && !stuck) {
                std::this_thread::yield();
                stuck = std::chrono::steady_clock::now() > deadline;
            }
            EXPECT_FALSE(stuck) << "round " << round << " missed its interrupt";
        }
        // Release a waiter left blocked, so the test ends either way.
        while (stuck && ended.load() < Rounds) {
            stoppers.Interrupt();
            std::this_thread::yield();
        }
        waiter.join();
        EXPECT_EQ(readyAnswers.load(), 0);
        stoppers.Close();
    }
    close(a);
    close(b);
    close(quiet);
    close(quietPeer);
}

// A pipe read blocked in one thread returns 0 when another thread interrupts the pipe.
TEST(NetworkMt, InterruptReleasesABlockedPipeRead) {
    auto [ours, theirs] = NetworkTest::UnixPair();
    std::unique_ptr<Network::Pipe> pipe = Network::Detail::CreatePipe(ours);
    size_t answer = 99;
    std::thread reader([&] {
        char buffer[10];
        answer = pipe->Read(buffer, sizeof(buffer));
    });
    pipe->Interrupt();
    reader.join();
    EXPECT_EQ(answer, 0u);
    close(theirs);
}

// 10 MB each way at the same time against a python3 peer that checks what it received.
TEST(NetworkMt, TenMegabytesEachWayArriveIntact) {
    const char* const peerScript = R"(
import socket, sys, threading
size = int(sys.argv[1])
pattern = bytes((i * 7 + 3) % 251 for i in range(251)) * (size // 251 + 1)
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
def send():
    c.sendall(pattern[1:size + 1])
sender = threading.Thread(target=send)
sender.start()
got = bytearray(size)
view = memoryview(got)
filled = 0
while filled < size:
    n = c.recv_into(view[filled:], size - filled)
    if n == 0:
        break
    filled += n
sender.join()
print("intact" if filled == size and got == pattern[:size] else "damaged %d" % filled, flush=True)
c.close()
)";
    constexpr size_t Size = 10 * 1000 * 1000;
    auto peer = TestSupport::RunningChild::Start(
        "/usr/bin/python3", {"python3", "-c", peerScript, std::to_string(Size)});
    ASSERT_TRUE(peer);
    std::optional<std::string> port = peer->ReadLine();
    ASSERT_TRUE(port);
    SocketAddress address;
    Network::ResolveAddress(address, "127.0.0.1", AF_INET);
    address.SetPort(static_cast<uint16_t>(std::stoi(*port)));
    auto connected = std::make_unique<TCPSocket>(address, 0);
    std::vector<uint8_t> description;
    std::unique_ptr<Network::SocketDescriptor> descriptor;
    connected->Detach(description, descriptor);
    ASSERT_TRUE(descriptor->IsValid());
    std::unique_ptr<Network::StreamSocket> stream =
        Network::CreateInterruptibleSocket(descriptor->Release());

    std::string pattern;
    pattern.reserve(Size + 251);
    while (pattern.size() < Size + 1)
        for (int i = 0; i < 251; ++i)
            pattern.push_back(static_cast<char>((i * 7 + 3) % 251));
    bool sent = false;
    std::thread sender([&] {
        // In pieces of uneven size, through all three slots.
        size_t offset = 0;
        sent = true;
        while (sent && offset < Size) {
            const size_t piece = std::min<size_t>(Size - offset, 300000);
            const size_t a = piece / 3, b = piece / 3, c = piece - a - b;
            sent = stream->Send(pattern.data() + offset, a, pattern.data() + offset + a, b,
                                pattern.data() + offset + a + b, c);
            offset += piece;
        }
    });
    std::string received(Size, '\0');
    const size_t half = Size / 2;
    const size_t got = stream->Receive(received.data(), half, received.data() + half,
                                       Size - half, false);
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, Size);
    EXPECT_TRUE(received == pattern.substr(1, Size)) << "received bytes differ";
    EXPECT_EQ(peer->ReadLine(), "intact");
}

// A socket whose readability the multiplexer reports on its thread.
class ReadableSocket final : public Socket {
public:
    explicit ReadableSocket(int descriptor) { SocketHandle = descriptor; }
    ~ReadableSocket() override { Close(); }
    void OnReadable() override {
        char buffer[64];
        const ssize_t got = recv(SocketHandle, buffer, sizeof(buffer), MSG_DONTWAIT);
        std::lock_guard<std::mutex> held(Lock);
        if (got > 0)
            Data.append(buffer, static_cast<size_t>(got));
        Thread = std::this_thread::get_id();
        Sequence = ++Served;
        Changed.notify_all();
    }
    static inline std::atomic<int> Served{0};
    std::atomic<int> Sequence{0};
    std::mutex Lock;
    std::condition_variable Changed;
    std::string Data;
    std::thread::id Thread;
};

class TimedMultiplexer final : public AsyncMultiplexer {
public:
    ~TimedMultiplexer() override { Suspend(); }
    void OnTimer() override {
        std::lock_guard<std::mutex> held(Lock);
        ++Timers;
        Changed.notify_all();
    }
    std::mutex Lock;
    std::condition_variable Changed;
    int Timers = 0;
};

TEST(NetworkMt, MultiplexerThreadAndTimer) {
    auto [ours, theirs] = NetworkTest::UnixPair();
    ReadableSocket socket(ours);
    TimedMultiplexer multiplexer;
    EXPECT_FALSE(multiplexer.IsThreadRunning());
    // The first socket added from another thread starts the thread; a socket without a
    // descriptor and a second addition are ignored.
    ReadableSocket none(-1);
    EXPECT_EQ(multiplexer.AddSocket(&none), 0);
    EXPECT_FALSE(multiplexer.IsThreadRunning());
    EXPECT_EQ(multiplexer.AddSocket(&socket), 1);
    EXPECT_EQ(multiplexer.AddSocket(&socket), 1);
    EXPECT_TRUE(multiplexer.IsThreadRunning());
    ASSERT_TRUE(NetworkTest::WriteAll(theirs, "ping"));
    EXPECT_TRUE(WaitFor(socket.Lock, socket.Changed, [&] { return socket.Data == "ping"; }));
    {
        std::lock_guard<std::mutex> held(socket.Lock);
        EXPECT_NE(socket.Thread, std::this_thread::get_id());
    }

    // SetTimer(0) calls OnTimer once, promptly.
    multiplexer.SetTimer(0);
    EXPECT_TRUE(WaitFor(multiplexer.Lock, multiplexer.Changed,
                        [&] { return multiplexer.Timers == 1; }));
    // Still serving sockets after the timer, and the timer does not fire again.
    ASSERT_TRUE(NetworkTest::WriteAll(theirs, "pong"));
    EXPECT_TRUE(WaitFor(socket.Lock, socket.Changed, [&] { return socket.Data == "pingpong"; }));
    {
        std::lock_guard<std::mutex> held(multiplexer.Lock);
        EXPECT_EQ(multiplexer.Timers, 1);
    }

    // Two sockets readable in the same pass: the later one in the poll set is served first.
    auto [second, secondPeer] = NetworkTest::UnixPair();
    ReadableSocket later(second);
    multiplexer.Suspend();
    EXPECT_EQ(multiplexer.AddSocket(&later), 2);
    ASSERT_TRUE(NetworkTest::WriteAll(secondPeer, "b"));
    ASSERT_TRUE(NetworkTest::WriteAll(theirs, "a"));
    multiplexer.Resume();
    EXPECT_TRUE(WaitFor(socket.Lock, socket.Changed, [&] { return socket.Data == "pingponga"; }));
    {
        std::lock_guard<std::mutex> held(later.Lock);
        EXPECT_EQ(later.Data, "b");
        EXPECT_LT(later.Sequence, socket.Sequence.load());
    }

    // RemoveAllSockets stops the thread, and the following resume leaves it stopped.
    multiplexer.RemoveAllSockets();
    EXPECT_FALSE(multiplexer.IsThreadRunning());
    multiplexer.Suspend();
    multiplexer.Resume();
    EXPECT_FALSE(multiplexer.IsThreadRunning());
    close(theirs);
    close(secondPeer);
}

}  // namespace

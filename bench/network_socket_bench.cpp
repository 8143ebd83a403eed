// The interruptible TCP stream (non-blocking descriptor, waits in poll with its stoppers)
// against plain blocking send/recv on the same kind of connection: 256 MiB in 64 KiB pieces
// over loopback TCP per iteration, received by a second thread. The program ends with the ratio
// of the two throughputs (target: at least 0.85).
#include "network/socket/interruptible_socket.h"

#include "loopback_listener.h"
#include "ratio_reporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

// Two benchmarks each take one connected pair from Connect, and each iteration pushes Total bytes
// through it from the benchmark thread while a fresh reader thread drains the other end. Joining
// the reader closes the iteration, so the time runs until the last byte has arrived and not merely
// until it was queued. main then divides the two results. Total is an exact multiple of Piece,
// 4096 pieces, so a loop that steps by Piece lands on Total precisely.
constexpr size_t Piece = 64 * 1024;
constexpr size_t Total = 256ull * 1024 * 1024;

// {client, server} of one loopback TCP connection, both with TCP_NODELAY like the streams.
std::pair<int, int> Connect() {
    // ListenOnLoopback fills in the port, which the client address below needs.
    uint16_t port = 0;
    const int listener = Bench::ListenOnLoopback(port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can connect and then accept because the kernel completes the handshake through
    // the listener's backlog.
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // The accepted connection does not depend on the listening descriptor.
    close(listener);
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return {client, server};
}

void BM_InterruptibleSocket(benchmark::State& state) {
    auto [client, server] = Connect();
    // The descriptors go to the two socket objects, and this function does not close them itself,
    // unlike the blocking benchmark.
    auto sender = Network::CreateInterruptibleSocket(client);
    auto receiver = Network::CreateInterruptibleSocket(server);
    std::vector<char> out(Piece, 'x'), in(Piece);
    for (auto _ : state) {
        std::thread reader([&] {
            for (size_t got = 0; got < Total;) {
                const size_t n = receiver->Receive(in.data(), Piece, nullptr, 0, false);
                // A result of zero ends the reader early, since the byte count would no longer
                // advance.
                if (n == 0)
                    break;
                got += n;
            }
        });
        for (size_t sent = 0; sent < Total; sent += Piece)
            sender->Send(out.data(), Piece, nullptr, 0, nullptr, 0);
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Total));
}
// Wall time is needed because half of the work runs on the reader thread, which the default CPU
// time of the benchmark thread leaves out.
BENCHMARK(BM_InterruptibleSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BlockingSocket(benchmark::State& state) {
    auto [client, server] = Connect();
    std::vector<char> out(Piece, 'x'), in(Piece);
    for (auto _ : state) {
        // Before C++20 a lambda cannot capture a structured binding directly, so the descriptor is
        // copied into a capture of its own.
        std::thread reader([&, server = server] {
            for (size_t got = 0; got < Total;) {
                const ssize_t n = recv(server, in.data(), Piece, MSG_WAITALL);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
        });
        for (size_t sent = 0; sent < Total;) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a
            // SIGPIPE that would end the process.
            const ssize_t n = send(client, out.data(), Piece, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Total));
    close(client);
    close(server);
}
BENCHMARK(BM_BlockingSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    const double interruptible = reporter.Get("BM_InterruptibleSocket");
    const double blocking = reporter.Get("BM_BlockingSocket");
    // Both iterations move the same bytes, so throughput is the inverse of time and the blocking
    // figure goes on top: 100 against 110 gives 0.91. The check also keeps a zero out of the
    // divisor.
    if (interruptible > 0 && blocking > 0)
        std::printf("\nInterruptible / blocking throughput: %.2f (target >= 0.85)\n",
                    blocking / interruptible);
    return 0;
}

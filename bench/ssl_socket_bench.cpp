// The TLS client against OpenSSL driven directly, both in the same run:
// - handshakes per second against `openssl s_server` (TLS 1.3, the RSA 2048 test certificate)
//   versus `openssl s_time -new` against the same server (target: at least 0.8);
// - 256 MiB sent in 64 KiB pieces over loopback TCP to a receiving OpenSSL server thread, by the
//   TLS client over TCPSocket versus an OpenSSL client on a descriptor BIO (target: at least
//   0.85 of its throughput).
#include "network/tls/ssl_socket.h"

#include "loopback_listener.h"
#include "ratio_reporter.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Total is a multiple of Piece, so the send loops make exactly 4096 calls and never need a shorter
// last one.
constexpr size_t Piece = 64 * 1024;
constexpr size_t Total = 256ull * 1024 * 1024;
// This one PEM file has to hold both the certificate chain and the private key, because
// DrainServer loads the two from it.
const std::string Certificate = std::string(MERROWICK_TLS_TEST_DIR) + "/localhost.pem";

SocketAddress Loopback(uint16_t port) {
    SocketAddress address = SocketAddress::MakeAnyIPv4(port);
    reinterpret_cast<sockaddr_in*>(address.Storage)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// `openssl s_server` on a port it chose, serving connections until it is killed.
struct SServer {
    // Each early return leaves Port at 0, which BM_TlsClientHandshake and main test before they
    // use the server.
    SServer() {
        // Its input is a FIFO this program holds open: s_server stops at the end of its input.
        char directory[] = "/tmp/ssl_socket_bench.XXXXXX";
        if (mkdtemp(directory))
            Fifo = std::string(directory) + "/input";
        if (Fifo.empty() || mkfifo(Fifo.c_str(), 0600) != 0)
            return;
        // Opened for reading and writing, a FIFO on Linux does not wait for a peer, and it keeps a
        // writer, so the server never sees end of input. O_CLOEXEC keeps the descriptor out of the
        // child.
        Input = open(Fifo.c_str(), O_RDWR | O_CLOEXEC);
        // The shell prints its own process id and then becomes s_server through exec, so the id
        // stays right for the later kill. Port 0 lets the system choose a free port, which the
        // server reports on its ACCEPT line.
        const std::string command = "sh -c 'echo $$; exec openssl s_server -accept 127.0.0.1:0 "
                                    "-tls1_3 -cert " + Certificate + " <" + Fifo +
                                    " 2>/dev/null'";
        Output = popen(command.c_str(), "r");
        char line[256];
        while (Output && std::fgets(line, sizeof(line), Output)) {
            unsigned port = 0;
            if (Pid == 0)
                Pid = std::atoi(line);
            else if (std::sscanf(line, "ACCEPT 127.0.0.1:%u", &port) == 1) {
                Port = static_cast<uint16_t>(port);
                break;
            }
        }
        // The server reports every connection; its output is read away so it never blocks.
        Drain = std::thread([this] {
            char rest[4096];
            while (Output && std::fgets(rest, sizeof(rest), Output)) {
            }
        });
    }
    // The order matters: killing the server ends its output, which lets the drain thread finish;
    // only after the join may Output be closed, as the thread reads from it.
    ~SServer() {
        if (Pid > 0)
            kill(Pid, SIGTERM);
        if (Drain.joinable())
            Drain.join();
        if (Output)
            pclose(Output);
        if (Input >= 0)
            close(Input);
        if (!Fifo.empty()) {
            // rmdir needs an empty directory, so the FIFO goes first. The directory is the part of
            // its path before the last slash.
            unlink(Fifo.c_str());
            rmdir(Fifo.substr(0, Fifo.rfind('/')).c_str());
        }
    }
    std::string Fifo;
    int Input = -1;
    std::thread Drain;
    FILE* Output = nullptr;
    int Pid = 0;
    uint16_t Port = 0;
};

SServer* Server = nullptr;

// Each iteration covers the TCP connect, the handshake and the teardown, since the client is
// destroyed at the end of the try block.
void BM_TlsClientHandshake(benchmark::State& state) {
    if (!Server || Server->Port == 0) {
        state.SkipWithError("no s_server");
        return;
    }
    for (auto _ : state) {
        try {
            auto client = Network::CreateSSLClient(
                {}, std::make_unique<TCPSocket>(Loopback(Server->Port), 5000));
            benchmark::DoNotOptimize(client);
        } catch (const Common::Error& error) {
            state.SkipWithError(("handshake failed: " +
                                 std::to_string(error.GetSubError().GetCode()) + " " +
                                 Common::ToUtf8(error.GetSubError().GetMessage())).c_str());
            break;
        }
    }
}
BENCHMARK(BM_TlsClientHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A TLS server thread that reads and counts one connection's bytes.
struct DrainServer {
    DrainServer() {
        // Listening starts before the thread does, so Port is known when the constructor returns,
        // and a client can connect even if accept4 has not been reached yet.
        Listener = Bench::ListenOnLoopback(Port);
        Worker = std::thread([this] {
            SSL_CTX* context = SSL_CTX_new(TLS_server_method());
            // The bulk clients send and do not read application data. Session tickets could stay
            // unread in their sockets, and closing a socket with unread data makes Linux reset the
            // connection.
            SSL_CTX_set_num_tickets(context, 0);
            SSL_CTX_use_certificate_chain_file(context, Certificate.c_str());
            SSL_CTX_use_PrivateKey_file(context, Certificate.c_str(), SSL_FILETYPE_PEM);
            const int connection = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, connection);
            std::vector<char> buffer(Piece);
            if (SSL_accept(ssl) == 1) {
                int got;
                while ((got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))) > 0)
                    Received += static_cast<size_t>(got);
            }
            SSL_free(ssl);
            close(connection);
            SSL_CTX_free(context);
        });
    }
    ~DrainServer() {
        // Waits until the thread has read to the end of the connection. In both bulk benchmarks
        // this falls inside the timed iteration, so the data must be received, not just buffered.
        // The client has to be closed first, or the join would not return.
        Worker.join();
        close(Listener);
    }
    int Listener = -1;
    uint16_t Port = 0;
    std::thread Worker;
    size_t Received = 0;
};

void NoDelay(int descriptor) {
    const int one = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void BM_TlsClientBulk(benchmark::State& state) {
    std::vector<char> out(Piece, 'x');
    for (auto _ : state) {
        DrainServer server;
        auto inner = std::make_unique<TCPSocket>(Loopback(server.Port), 5000);
        // The descriptor must be reached before inner is moved into the TLS client. Both bulk
        // benchmarks set the option, so they run under the same TCP conditions.
        NoDelay(inner->SocketHandle);
        auto client = Network::CreateSSLClient({}, std::move(inner));
        for (size_t sent = 0; sent < Total; sent += Piece)
            client->Send(out.data(), Piece, nullptr, 0, nullptr, 0);
        client.reset();  // ends the TCP connection
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Total));
}
BENCHMARK(BM_TlsClientBulk)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpensslClientBulk(benchmark::State& state) {
    std::vector<char> out(Piece, 'x');
    for (auto _ : state) {
        DrainServer server;
        TCPSocket inner(Loopback(server.Port), 5000);
        NoDelay(inner.SocketHandle);
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, inner.SocketHandle);
        if (SSL_connect(ssl) == 1)
            for (size_t sent = 0; sent < Total; sent += Piece)
                SSL_write(ssl, out.data(), static_cast<int>(Piece));
        SSL_free(ssl);
        SSL_CTX_free(context);
        // SSL_set_fd does not hand over ownership, so SSL_free leaves the descriptor open. Closing
        // it here ends the server's read loop.
        inner.Close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Total));
}
BENCHMARK(BM_OpensslClientBulk)->UseRealTime()->Unit(benchmark::kMillisecond);

// `openssl s_time -new` for three seconds: connections per real second.
double STimeRate(uint16_t port) {
    const std::string command = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) +
                                " -new -time 3 2>/dev/null";
    FILE* output = popen(command.c_str(), "r");
    char line[256];
    double rate = 0;
    while (output && std::fgets(line, sizeof(line), output)) {
        unsigned long connections = 0, seconds = 0;
        // sscanf counts the two numbers, not the words after them, and a later match replaces an
        // earlier one. "4500 connections in 4 real seconds" gives 1125; zero seconds is passed
        // over to avoid dividing by it.
        if (std::sscanf(line, "%lu connections in %lu real seconds", &connections, &seconds) ==
                2 &&
            seconds > 0)
            rate = static_cast<double>(connections) / static_cast<double>(seconds);
    }
    if (output)
        pclose(output);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a socket whose peer has gone would otherwise end the process; with the signal
    // ignored, the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
    Network::InitializeOpenSsl();
    SServer server;
    Server = &server;
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    const double handshake = reporter.Get("BM_TlsClientHandshake");
    if (handshake > 0 && server.Port != 0) {
        const double baseline = STimeRate(server.Port);
        // Turns nanoseconds per handshake into a rate: 500,000 ns gives 2000 per second.
        const double rate = 1e9 / handshake;
        std::printf("\nHandshakes per second: TLS client %.0f, s_time -new %.0f, ratio %.2f "
                    "(target >= 0.8)\n",
                    rate, baseline, baseline > 0 ? rate / baseline : 0.0);
    }
    const double ours = reporter.Get("BM_TlsClientBulk");
    const double direct = reporter.Get("BM_OpensslClientBulk");
    // Both values are times for the same 256 MiB, so the throughput ratio is the inverse of the
    // time ratio: 400 ms for the TLS client against 360 ms direct gives 0.90.
    if (ours > 0 && direct > 0)
        std::printf("Bulk throughput, TLS client / OpenSSL direct: %.2f (target >= 0.85)\n",
                    direct / ours);
    return 0;
}

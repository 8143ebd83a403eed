// A full connect of one protocol of a computer with TLS 1.3 for the data (policy exchange,
// encryption query, handshake, authentication, session, channel) against the loopback peer's
// connect layer, versus a bare loopback TCP connect plus one TLS 1.3 handshake with the same
// certificate, OpenSSL driven directly on both sides, in the same run (target: at most 1.5
// times its time). Only the connect is timed; closing the connection is not. Beside them: the
// same connect without encryption, and two parts of every connect.
#include "network/discovery/computer_identifier.h"
#include "network/socket/connect_wait.h"
#include "network/discovery/connect_test_helpers.h"
#include "network/tls/ssl_socket.h"
#include "support/loopback_peer/connect_layer.h"

#include "loopback_listener.h"
#include "ratio_reporter.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

const std::string Certificate = std::string(MERROWICK_TLS_TEST_DIR) + "/localhost.pem";

SocketAddress Loopback(uint16_t port) {
    SocketAddress address = SocketAddress::MakeAnyIPv4(port);
    reinterpret_cast<sockaddr_in*>(address.Storage)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

double Seconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// state.range(0): the computer's flags; 0x24 runs the policy exchange, the query and TLS for the
// data, 0 the same connect without encryption (how much of the time the TLS steps take).
void BM_FullConnect(benchmark::State& state) {
    const uint32_t flags = uint32_t(state.range(0));
    LoopbackPeer::ConnectPeerOptions options;
    options.AsSession = true;
    options.CertificateFile = Certificate;
    LoopbackPeer::ConnectPeer peer(options);
    NetworkTest::TokenProvider provider;
    const ProtocolRequest request{33, 1, 5};
    // One computer per connect, so each builds its own connection instead of joining a group.
    const auto connect = [&](double* seconds) {
        ComputerIdentifier computer(
            NetworkTest::MakeComputer(Loopback(peer.Port()), 1, flags, flags ? 1 : 0));
        std::unique_ptr<Network::StreamSocket> channel;
        uint16_t version = 0;
        const auto start = std::chrono::steady_clock::now();
        const Common::Error error =
            computer.Connect(&request, version, &provider, channel, nullptr);
        if (seconds)
            *seconds = Seconds(std::chrono::steady_clock::now() - start);
        if (error.IsSuccess() && (flags == 0 || !computer.GetData().AuthOnlyTls))
            return std::string();
        return error.IsSuccess() ? std::string("TLS did not stay for the data")
                                 : Common::ToUtf8(error.GetMessage());
    };
    const std::string warmUp = connect(nullptr);  // the process's first TLS client
    if (!warmUp.empty()) {
        state.SkipWithError(("connect failed: " + warmUp).c_str());
        return;
    }
    for (auto _ : state) {
        double seconds = 0;
        const std::string failure = connect(&seconds);
        if (!failure.empty()) {
            state.SkipWithError(("connect failed: " + failure).c_str());
            break;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_FullConnect)
    ->Arg(0x24)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// Costs beside a connect, for reading the ratios: loading the network configuration (which a
// connect no longer does), and arming the bound of a connect's waits (one watching thread for
// the process).
void BM_ConfigurationLoad(benchmark::State& state) {
    for (auto _ : state) {
        ComputerBrowserConfig config;
        ComputerBrowserConfig::Load(config, true);
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_ConfigurationLoad)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WaitWatch(benchmark::State& state) {
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (auto _ : state) {
        Network::ConnectWaitWatch watch;
        watch.Watch(descriptor);
        watch.Arm();
        benchmark::DoNotOptimize(watch.Disarm());
    }
    close(descriptor);
}
BENCHMARK(BM_WaitWatch)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A TLS 1.3 server thread with the certificate: takes each handshake, then waits for the client
// to close.
struct HandshakeServer {
    HandshakeServer() {
        Context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_num_tickets(Context, 0);
        SSL_CTX_set_min_proto_version(Context, TLS1_3_VERSION);
        SSL_CTX_use_certificate_chain_file(Context, Certificate.c_str());
        SSL_CTX_use_PrivateKey_file(Context, Certificate.c_str(), SSL_FILETYPE_PEM);
        Listener = Bench::ListenOnLoopback(Port);
        Worker = std::thread([this] {
            while (!Stopping) {
                pollfd waiting{Listener, POLLIN, 0};
                if (poll(&waiting, 1, 20) != 1)
                    continue;
                const int connection = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    continue;
                SSL* ssl = SSL_new(Context);
                SSL_set_fd(ssl, connection);
                char byte;
                if (SSL_accept(ssl) == 1)
                    SSL_read(ssl, &byte, 1);
                SSL_free(ssl);
                close(connection);
            }
        });
    }
    ~HandshakeServer() {
        Stopping = true;
        Worker.join();
        close(Listener);
        SSL_CTX_free(Context);
    }
    SSL_CTX* Context = nullptr;
    int Listener = -1;
    uint16_t Port = 0;
    std::atomic<bool> Stopping{false};
    std::thread Worker;
};

void BM_TcpConnectAndHandshake(benchmark::State& state) {
    HandshakeServer server;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.Port);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        bool done = connect(descriptor, reinterpret_cast<sockaddr*>(&address),
                            sizeof(address)) == 0;
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, descriptor);
        done = done && SSL_connect(ssl) == 1;
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
        SSL_free(ssl);
        close(descriptor);
        if (!done) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    SSL_CTX_free(context);
}
BENCHMARK(BM_TcpConnectAndHandshake)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Network::InitializeOpenSsl();
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    std::printf("\n");
    reporter.PrintRatio("Full connect / TCP connect + TLS 1.3 handshake (target <= 1.5)",
                        "BM_FullConnect/36/min_time:2.000/manual_time",
                        "BM_TcpConnectAndHandshake");
    reporter.PrintRatio("The same connect without encryption / TCP connect + handshake",
                        "BM_FullConnect/0/min_time:2.000/manual_time",
                        "BM_TcpConnectAndHandshake");
    return 0;
}

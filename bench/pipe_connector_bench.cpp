// The pipe connector's Connect on its cached local-pipe session (one channel and one packet
// connection per call) against opening one channel on a bare session over the same kind of
// unix socket, both against the loopback peer's pipe road, in the same run. The program ends
// with the ratio of the times per connection (target: at most 1.5).
#include "connectivity/packet_processor.h"
#include "ipc/binding/access/connect.h"
#include "network/session/connection.h"
#include "network/socket/pipe.h"
#include "network/session/session.h"
#include "security/security_client.h"
#include "support/loopback_peer/pipe_layer.h"

#include "ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Root;

void BM_PipeConnectorConnect(benchmark::State& state) {
    LoopbackPeer::PipePeer peer(Root, "Corvane/local_cms_pipe");
    auto connector =
        Binding::CreateServicePipeConnector(u"localhost", 33, 2, Connectivity::ConnectionInfo());
    std::unique_ptr<Connectivity::Connection> warm;
    if (!connector->Connect(warm, nullptr, nullptr).IsSuccess()) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        std::unique_ptr<Connectivity::Connection> connection;
        if (!connector->Connect(connection, nullptr, nullptr).IsSuccess()) {
            state.SkipWithError("no connection");
            break;
        }
    }
}
BENCHMARK(BM_PipeConnectorConnect)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareSessionChannel(benchmark::State& state) {
    LoopbackPeer::PipePeer peer(Root, "Corvane/local_cms_pipe");
    std::unique_ptr<Network::StreamSocket> stream;
    if (!Connectivity::CreateLocalConnection("Corvane/local_cms_pipe",
                                             Security::GetProcessToken(COMMON_LINE_TAG), stream)
             .IsSuccess()) {
        state.SkipWithError("no pipe");
        return;
    }
    std::shared_ptr<Network::Session> session = Network::CreateSession(
        std::move(stream), nullptr, nullptr, Network::CreateDefaultBufferAllocator());
    for (auto _ : state) {
        std::unique_ptr<Network::StreamSocket> channel = session->OpenChannel(nullptr, 0, true);
        if (!channel) {
            state.SkipWithError("no channel");
            break;
        }
    }
    session->Close();
}
BENCHMARK(BM_BareSessionChannel)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/mw-pipe-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    Root = pattern;
    ::setenv("CORVANE_REGISTRY_ROOT", Root.c_str(), 1);
    Network::Detail::SetPipeRoot(Root);
    Security::Initialize(COMMON_LINE_TAG);
    Connectivity::InstallPacketProcessorHolder();
    RatioReporter reporter;
    const bool ran = RunBenchmarks(argc, argv, reporter);
    if (std::system(("rm -rf " + Root).c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", Root.c_str());
    if (!ran)
        return 1;
    reporter.PrintRatio("\nPipe connector Connect / bare session channel (target <= 1.5)",
                        "BM_PipeConnectorConnect", "BM_BareSessionChannel");
    return 0;
}

// Remote calls from 8 threads over one connected access point (each call a job the access point
// makes, with its own loopback connection to the peer) against 8 threads of bare jobs made
// straight from the test connector, the conversation factory and the interface list. The
// program ends with the ratio of the two call rates (target: at least 0.8).
#include "connectivity/packet_processor.h"
#include "ipc/binding/access/access_point_impl.h"
#include "ipc/binding/calls/routine.h"
#include "ipc/binding/calls/service_manager.h"
#include "support/loopback_peer/access_point_layer.h"

#include "ratio_reporter.h"

#include <memory>

namespace {

constexpr int Threads = 8;

struct Stand {
    Stand()
        : Connector(std::make_shared<LoopbackPeer::TestConnector>(Peer.Conversations.GetPort())),
          Factory(Communication::CreateConversationFactory(2)),
          Interfaces(std::make_shared<Binding::InterfaceList>(Peer.Service.Schema)) {
        Binding::CreateAccessPoint(33, nullptr, Peer.MakeConnector(), nullptr, AccessPoint);
    }
    LoopbackPeer::AccessPointPeer Peer;
    std::shared_ptr<Binding::Connector::Base> Connector;
    std::shared_ptr<Communication::ConversationFactory> Factory;
    std::shared_ptr<Binding::InterfaceList> Interfaces;
    std::unique_ptr<Binding::AccessPoint> AccessPoint;
};

std::unique_ptr<Stand> Shared;

void SetUp(const benchmark::State&) { Shared = std::make_unique<Stand>(); }
void TearDown(const benchmark::State&) { Shared.reset(); }

void BM_AccessPointCalls(benchmark::State& state) {
    for (auto _ : state) {
        unsigned serviceID = 0;
        if (!Binding::RunRequest(*Shared->AccessPoint,
                                 ServiceManagement::CreateGetServiceIDRequest(serviceID))
                 .IsSuccess())
            state.SkipWithError("call failed");
    }
}
BENCHMARK(BM_AccessPointCalls)
    ->Setup(SetUp)
    ->Teardown(TearDown)
    ->Threads(Threads)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BareJobs(benchmark::State& state) {
    for (auto _ : state) {
        unsigned serviceID = 0;
        auto job = Binding::CreateJob(ServiceManagement::CreateGetServiceIDRequest(serviceID),
                                      Shared->Connector, Shared->Factory, Shared->Interfaces);
        if (!job->Run(nullptr).IsSuccess())
            state.SkipWithError("call failed");
    }
}
BENCHMARK(BM_BareJobs)
    ->Setup(SetUp)
    ->Teardown(TearDown)
    ->Threads(Threads)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    Connectivity::InstallPacketProcessorHolder();
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    const double accessPoint = reporter.Get("BM_AccessPointCalls");
    const double bare = reporter.Get("BM_BareJobs");
    if (accessPoint > 0 && bare > 0)
        std::printf("\nCalls per second over one access point / bare jobs, 8 threads: %.2f "
                    "(target >= 0.8)\n",
                    bare / accessPoint);
    Connectivity::RemovePacketProcessorHolder();
    return 0;
}

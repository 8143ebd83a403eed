// 100,000 updates in 100 batches delivered to 10 channels through the subscription
// dispatcher's production cycle (ReadSubscription, routing by "ChannelID", the channels' caches
// and reads) against the same updates pulled by one AcquireUpdates per batch on a standalone
// subscription, both over one access point to the loopback peer. The program ends with the ratio
// of the two update rates (target: at least 0.8).
#include "connectivity/packet_processor.h"
#include "dml/remote/remote_subscription.h"
#include "dml/remote/view_manager.h"
#include "ipc/binding/access/access_point_impl.h"
#include "por/unit/const_unit.h"
#include "support/loopback_peer/access_point_layer.h"
#include "support/loopback_peer/view_layer.h"

#include "ratio_reporter.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

constexpr uint32_t Channels = 10;
constexpr size_t BatchCount = 100;
constexpr size_t BatchSize = 1000;
constexpr size_t Updates = BatchCount * BatchSize;

// Counts the updates it hears and wakes the benchmark when enough have come.
class CountingReader final : public Dml::NullSubscriptionReader {
public:
    using Dml::NullSubscriptionReader::OnSubjectCreated;
    void OnSubjectCreated(const Por::View::Unit&) override {
        std::lock_guard<std::mutex> held(Lock);
        if (++Seen >= Target)
            Changed.notify_all();
    }
    void Expect(size_t more) {
        std::lock_guard<std::mutex> held(Lock);
        Target = Seen + more;
    }
    void Wait() {
        std::unique_lock<std::mutex> held(Lock);
        Changed.wait(held, [&] { return Seen >= Target; });
    }

private:
    std::mutex Lock;
    std::condition_variable Changed;
    size_t Seen = 0;
    size_t Target = 0;
};

// Reads its channel again as soon as a read completes with success.
class ChannelLoop final : public Async::ActionHandler {
public:
    ChannelLoop(std::unique_ptr<Dml::Client::RemoteChannel> channel, CountingReader& reader)
        : Channel(std::move(channel)), Reader(reader) {}
    void Read() {
        // The previous handle may still be completing this loop: it goes one read later.
        std::shared_ptr<Async::Job> job = Channel->ReadNews(Reader, *this);
        std::lock_guard<std::mutex> held(Lock);
        Previous = std::move(Current);
        Current = std::move(job);
    }
    void Completed(const Common::Error& result) override {
        if (result.IsSuccess())
            Read();
    }
    std::unique_ptr<Dml::Client::RemoteChannel> Channel;

private:
    CountingReader& Reader;
    std::mutex Lock;
    std::shared_ptr<Async::Job> Previous;
    std::shared_ptr<Async::Job> Current;
};

class BlockingHandler final : public Async::ActionHandler {
public:
    void Completed(const Common::Error& result) override {
        std::lock_guard<std::mutex> held(Lock);
        Done = true;
        Result = result;
        Changed.notify_all();
    }
    Common::Error Wait() {
        std::unique_lock<std::mutex> held(Lock);
        Changed.wait(held, [&] { return Done; });
        Done = false;
        return Result;
    }

private:
    std::mutex Lock;
    std::condition_variable Changed;
    bool Done = false;
    Common::Error Result;
};

Dml::ViewSpec AnyObject() {
    return Dml::ViewSpec{
        std::shared_ptr<const Por::View::Unit>(Por::GetDefaultUnitFactory()->CreateComposite()),
        nullptr};
}

std::vector<LoopbackPeer::ViewLayer::Batch> MakeBatches() {
    std::vector<LoopbackPeer::ViewLayer::Batch> batches(BatchCount);
    for (size_t b = 0; b < BatchCount; ++b)
        for (size_t u = 0; u < BatchSize; ++u)
            batches[b].push_back(LoopbackPeer::ChannelUpdate(
                1 + static_cast<uint32_t>(u * Channels / BatchSize), u"update"));
    return batches;
}

struct Stand {
    Stand() {
        std::unique_ptr<Binding::AccessPoint> made;
        Binding::CreateAccessPoint(33, nullptr, Peer.MakeConnector(), nullptr, made);
        AccessPoint = std::move(made);
    }
    ~Stand() {
        Loops.clear();
        Dispatcher.reset();
    }
    LoopbackPeer::AccessPointPeer Peer;
    LoopbackPeer::ViewLayer Views{Peer.Service};
    std::shared_ptr<Binding::AccessPoint> AccessPoint;
    const std::vector<LoopbackPeer::ViewLayer::Batch> Batches = MakeBatches();
    CountingReader Reader;
    std::unique_ptr<Dml::Client::RemoteSubscriptionDispatcher> Dispatcher;
    std::vector<std::unique_ptr<ChannelLoop>> Loops;
};

std::unique_ptr<Stand> Shared;

void SetUp(const benchmark::State&) { Shared = std::make_unique<Stand>(); }
void TearDown(const benchmark::State&) { Shared.reset(); }

void BM_DispatcherUpdates(benchmark::State& state) {
    Stand& stand = *Shared;
    stand.Dispatcher =
        std::make_unique<Dml::Client::RemoteSubscriptionDispatcher>(stand.AccessPoint);
    if (!stand.Dispatcher->EnsureSubscription().IsSuccess()) {
        state.SkipWithError("subscribe failed");
        return;
    }
    for (uint32_t channel = 1; channel <= Channels; ++channel)
        stand.Loops.push_back(
            std::make_unique<ChannelLoop>(stand.Dispatcher->CreateChannel(channel), stand.Reader));
    for (auto& loop : stand.Loops)
        loop->Read();
    for (auto _ : state) {
        stand.Reader.Expect(Updates);
        stand.Views.QueueSubscriptionBatches(stand.Batches);
        stand.Reader.Wait();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Updates));
}
BENCHMARK(BM_DispatcherUpdates)
    ->Setup(SetUp)
    ->Teardown(TearDown)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A standalone subscription over a view the peer opened; null on a failure.
std::unique_ptr<Dml::Client::StandaloneRemoteSubscription> OpenSubscription(Stand& stand) {
    unsigned int viewID = 0;
    std::vector<Dml::ViewManagement::UnitPtr> snapshot;
    if (!Dml::ViewManagement::ViewManager_Proxy(stand.AccessPoint)
             .OpenDynamicView(AnyObject(), viewID, snapshot)
             .IsSuccess())
        return nullptr;
    return std::make_unique<Dml::Client::StandaloneRemoteSubscription>(stand.AccessPoint, viewID);
}

// Pulls every batch through the subscription, one AcquireUpdates each; false on a failure.
bool PullStandalone(Stand& stand, Dml::Subscription& subscription) {
    BlockingHandler handler;
    stand.Reader.Expect(Updates);
    stand.Views.QueueViewBatches(stand.Batches);
    for (size_t b = 0; b < BatchCount; ++b) {
        std::shared_ptr<Async::Job> job = subscription.ReadNews(stand.Reader, handler);
        if (!handler.Wait().IsSuccess())
            return false;
    }
    stand.Reader.Wait();
    return true;
}

void BM_StandaloneUpdates(benchmark::State& state) {
    Stand& stand = *Shared;
    auto subscription = OpenSubscription(stand);
    if (!subscription) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state)
        if (!PullStandalone(stand, *subscription))
            state.SkipWithError("read failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Updates));
}
BENCHMARK(BM_StandaloneUpdates)
    ->Setup(SetUp)
    ->Teardown(TearDown)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Connectivity::InstallPacketProcessorHolder();
    {
        // One untimed pass, so that whichever benchmark runs first does not pay for the
        // process's first allocations and threads.
        Stand warm;
        if (auto subscription = OpenSubscription(warm))
            PullStandalone(warm, *subscription);
    }
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    const double dispatcher = reporter.Get("BM_DispatcherUpdates");
    const double standalone = reporter.Get("BM_StandaloneUpdates");
    if (dispatcher > 0 && standalone > 0)
        std::printf("\nUpdates per second through the dispatcher / standalone pulls: %.2f "
                    "(target >= 0.8)\n",
                    standalone / dispatcher);
    Connectivity::RemovePacketProcessorHolder();
    return 0;
}

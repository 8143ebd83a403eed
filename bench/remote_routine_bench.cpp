// The serving side of a remote call against the client's typed request, over the same 1,000
// typical objects, in the same run: the view manager's OpenStaticView routine, built the way the
// loopback peer's stub builds it (reading the request element, invoking the component, writing the
// reply element and handing it to the completion handler), against writing the same reply element
// with the typed request's own parameter writer. Target: at most 1.2 times the typed request.
#include "bench_objects.h"
#include "ratio_reporter.h"

#include "dml/remote/view_manager.h"
#include "ipc/binding/calls/routine.h"
#include "serialize/xml_packet_serializer.h"
#include "support/loopback_peer/service_layer.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using Serialization::Generated::UnitPtr;
using Serialization::MetaInfo;

const std::vector<UnitPtr>& Objects() { return BenchObjects::SharedActivities(); }

// The request element of an OpenStaticView call as the client writes it.
const std::vector<uint8_t>& RequestXml() {
    static const std::vector<uint8_t> bytes = [] {
        Dml::ViewSpec spec{Objects()[0], nullptr};
        std::vector<UnitPtr> snapshot;
        auto request = Dml::ViewManagement::CreateOpenStaticViewRequest(spec, snapshot);
        auto& typed = dynamic_cast<Binding::Detail::RequestBase&>(*request);
        std::vector<uint8_t> out;
        Binding::Detail::EncodeRequest(typed)->GetData(out);
        return out;
    }();
    return bytes;
}

// A view manager answering every static view with the 1,000 objects.
struct ViewManagerComponent {
    Common::Error OpenStaticView(const LoopbackPeer::ReceivedViewSpec&,
                                 std::vector<UnitPtr>& snapshot) {
        snapshot = Objects();
        return Common::Success;
    }
};

class SizeHandler final : public Core::CompletionHandler {
public:
    void Complete(const Common::Error&, const void*, size_t size) override { Size = size; }
    size_t Size = 0;
};

// The reply written with the typed request's parameter writer; answers its size.
size_t TypedRequestReply() {
    std::vector<UnitPtr> snapshot = Objects();
    Binding::Detail::RequestImpl<void(std::vector<UnitPtr>&)> request(
        Binding::Detail::RequestInfo(271, 2, "ViewManager", "OpenStaticView", 2, 1),
        Binding::Detail::ParameterHolder<std::vector<UnitPtr>&>("snapshot", snapshot));
    auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
    const MetaInfo element("reply_ViewManager_OpenStaticView");
    serializer->BeginMeta(element);
    serializer->Write(MetaInfo("result"), Common::Success);
    request.WriteParameters(*serializer);
    serializer->EndMeta(element);
    std::vector<uint8_t> bytes;
    serializer->GetData(bytes);
    return bytes.size();
}

// The reply the routine hands to its completion handler; answers its size, 0 on failure.
size_t RoutineReply() {
    static ViewManagerComponent component;
    const std::vector<uint8_t>& request = RequestXml();
    auto handler = std::make_shared<SizeHandler>();
    using Routine = Binding::Detail::RoutineImpl<
        ViewManagerComponent,
        Common::Error(const LoopbackPeer::ReceivedViewSpec&, std::vector<UnitPtr>&)>;
    Routine routine({"ViewManager", "OpenStaticView", 2}, handler, component,
                    &ViewManagerComponent::OpenStaticView, {"specification", "snapshot"});
    routine.ReadRequest(request.data(), request.size());
    return routine.Run().IsSuccess() ? handler->Size : 0;
}

void BM_TypedRequestReply(benchmark::State& state) {
    for (auto _ : state)
        state.counters["bytes"] = double(TypedRequestReply());
}
BENCHMARK(BM_TypedRequestReply)->Unit(benchmark::kMillisecond);

void BM_RoutineReply(benchmark::State& state) {
    for (auto _ : state) {
        const size_t size = RoutineReply();
        if (size == 0)
            state.SkipWithError("the routine failed");
        state.counters["bytes"] = double(size);
    }
}
BENCHMARK(BM_RoutineReply)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // One reply of each before measuring, so that neither pays for the objects, the request or
    // the allocator's first growth.
    if (TypedRequestReply() != RoutineReply())
        return 1;
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    reporter.PrintRatio("routine reply / typed request reply", "BM_RoutineReply",
                        "BM_TypedRequestReply");
    return 0;
}

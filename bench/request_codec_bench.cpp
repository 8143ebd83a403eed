// The remote-call codec against the plain XML packet serializer and deserializer over the same
// 1,000 typical objects, in the same run: writing a request message that carries the objects
// (request adapter, parameters map, body header), and reading a reply that carries them back into
// the caller's vector. The codec's own cost is everything beyond the packet work; target: at most
// 1.2 times the plain packet work.
#include "bench_objects.h"
#include "ratio_reporter.h"

#include "ipc/binding/calls/request_adapter.h"
#include "ipc/binding/calls/request_impl.h"
#include "serialize/generated/fields.h"
#include "serialize/xml_packet_deserializer.h"
#include "serialize/xml_packet_serializer.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using Serialization::Generated::UnitPtr;
using Serialization::MetaInfo;

// BM_ReplyMessageRead compares the number of objects it read with this constant. Nothing here
// sizes the object set by it, so BenchObjects::SharedActivities() has to hold exactly this many.
constexpr int ObjectCount = 1000;

const std::vector<UnitPtr>& Objects() { return BenchObjects::SharedActivities(); }

// The two names also appear by hand in the element names of the plain benchmarks and of
// ReplyBody(), and BM_ReplyMessageRead repeats all six values. Change them together, or the two
// sides stop describing the same call.
const Binding::Detail::RequestInfo Info(274, 7, "ObjectManager", "StoreObjects", 1, 1);

// The reply body a serving peer writes: the result and the objects.
const std::vector<uint8_t>& ReplyBody() {
    // Built on the first call and kept for the rest of the run. Both read benchmarks fetch it
    // before their loop, so building it is never timed.
    static const std::vector<uint8_t> body = [] {
        auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
        const MetaInfo element("reply_ObjectManager_StoreObjects");
        serializer->BeginMeta(element);
        // The result goes before the objects, and BM_PlainPacketRead reads them in that same
        // order.
        serializer->Write(MetaInfo("result"), Common::Success);
        Serialization::Generated::WriteField(*serializer, "objects", Objects());
        serializer->EndMeta(element);
        std::vector<uint8_t> bytes;
        serializer->GetData(bytes);
        return bytes;
    }();
    return body;
}

void BM_PlainPacketWrite(benchmark::State& state) {
    for (auto _ : state) {
        // The arguments the request encoding passes.
        auto serializer = Serialization::CreateXMLPacketSerializer(2, 0xFFFFFFFFu);
        serializer->BeginMeta(MetaInfo("request_ObjectManager_StoreObjects"));
        Serialization::Generated::WriteField(*serializer, "objects", Objects());
        serializer->EndMeta(MetaInfo("request_ObjectManager_StoreObjects"));
        std::vector<uint8_t> bytes;
        serializer->GetData(bytes);
        benchmark::DoNotOptimize(bytes.data());
        // Assigned rather than added, so the counter shows the size of one packet, however many
        // passes ran.
        state.counters["bytes"] = double(bytes.size());
    }
}
BENCHMARK(BM_PlainPacketWrite)->Unit(benchmark::kMillisecond);

void BM_RequestMessageWrite(benchmark::State& state) {
    // Copied before the loop, so that the copy stays out of the timing.
    std::vector<UnitPtr> objects = Objects();
    for (auto _ : state) {
        // Request, parameters and adapter are built anew in every pass, because that work is part
        // of the codec cost being measured.
        Binding::Detail::RequestImpl<void(const std::vector<UnitPtr>&)> request(Info, {"objects", objects});
        // The plain packet has no such parameter, so writing it counts towards the request side of
        // the ratio.
        request.SetParameter("JobID", u"{7D0E2B55-6A51-4C7B-9D2E-3F1A0B9C8D7E}");
        Binding::Server::RequestImpl adapter(request);
        const Connectivity::Packet& packet = adapter.CreateMessage().GetPacket(2);
        benchmark::DoNotOptimize(packet.GetData());
        state.counters["bytes"] = double(packet.GetSize());
    }
}
BENCHMARK(BM_RequestMessageWrite)->Unit(benchmark::kMillisecond);

void BM_PlainPacketRead(benchmark::State& state) {
    const std::vector<uint8_t>& body = ReplyBody();
    for (auto _ : state) {
        auto reader = Serialization::CreateXMLPacketDeserializer(body.data(), body.size(), 0);
        const MetaInfo element("reply_ObjectManager_StoreObjects");
        reader->StartReadMetaInfo(element);
        Common::Error result;
        reader->Read(MetaInfo("result"), result);
        // Each pass starts from an empty vector, as in BM_ReplyMessageRead, so both sides pay for
        // growing and freeing it.
        std::vector<UnitPtr> objects;
        Serialization::Generated::ReadField(*reader, MetaInfo("objects"), objects);
        reader->FinishReadMetaInfo(element);
        benchmark::DoNotOptimize(objects.data());
    }
}
BENCHMARK(BM_PlainPacketRead)->Unit(benchmark::kMillisecond);

void BM_ReplyMessageRead(benchmark::State& state) {
    const std::vector<uint8_t>& body = ReplyBody();
    auto factory = Communication::CreateMessageFactory();
    // One reply message serves all passes; the loop measures reading it, not creating it.
    auto reply = factory->CreateReplyMessage(Common::Success, body.data(), body.size());
    for (auto _ : state) {
        std::vector<UnitPtr> objects;
        // The parameter is a reference to the local vector, so HandleReply delivers the objects
        // straight into it and the check below can count them there.
        Binding::Detail::RequestImpl<void(std::vector<UnitPtr>&)> request(
            Binding::Detail::RequestInfo(274, 7, "ObjectManager", "StoreObjects", 1, 1),
            Binding::Detail::ParameterHolder<std::vector<UnitPtr>&>("objects", objects));
        Binding::Server::RequestImpl adapter(request);
        const Common::Error error = adapter.HandleReply(*reply);
        // Without this check a failed or short read would pass for a fast one and flatter the
        // ratio.
        if (!error.IsSuccess() || objects.size() != ObjectCount)
            state.SkipWithError("the reply was not read");
        benchmark::DoNotOptimize(objects.data());
    }
}
BENCHMARK(BM_ReplyMessageRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    // The benchmarks are named by string, so renaming one of the functions means changing its name
    // here too.
    reporter.PrintRatio("request message / plain packet write", "BM_RequestMessageWrite",
                        "BM_PlainPacketWrite");
    reporter.PrintRatio("reply message / plain packet read", "BM_ReplyMessageRead",
                        "BM_PlainPacketRead");
    return 0;
}

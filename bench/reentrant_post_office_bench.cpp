// A reentrant report copies every object and hands each to a pool thread, one after another;
// an ordinary one passes the office's own call through. Measured on reports of 1000 small
// objects over an office that delivers inside its call, each waited for to its completion: the
// reentrant report against the same report without the flag, and against the work of the copies
// alone (one deep copy per object).
#include "async/execution_service.h"
#include "async/service.h"
#include "async/waiting_handler.h"
#include "dml/api/reentrant_post_office.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"

#include <benchmark/benchmark.h>

#include "bench_objects.h"
#include "ratio_reporter.h"

#include <memory>
#include <vector>

namespace {

using Por::Construction::UnitFactory;
using Por::Construction::UnitPtr;
using BenchObjects::DefaultFactory;

// RunReports puts an InCallOffice behind a ReentrantPostOffice and sends it one report per
// iteration, all to a single CountingReader. The two report benchmarks differ only in the option
// that Spec sets, so their difference in time comes from the path the objects take. BM_CopiesAlone
// walks the same kind of objects but calls CopyUnit directly, with no office wrapper, reader or
// handler. main then looks the three times up by benchmark name and prints two ratios.
constexpr size_t ObjectCount = 1000;

// Each object has the same three properties and only Number differs, so every copy does about the
// same amount of work.
UnitPtr SmallObject(UnitFactory& f, uint32_t i) {
    UnitPtr root = f.CreateComposite();
    Por::Util::AddProperty(*root, Por::Title("Name"), f.CreateString(u"host.example.com"), f);
    Por::Util::AddProperty(*root, Por::Title("Number"), f.CreateUInt32(i), f);
    Por::Util::AddProperty(*root, Por::Title("Enabled"), f.CreateBool(true), f);
    return root;
}

// Delivers its objects inside the call and completes.
class InCallOffice final : public Dml::PostOffice {
public:
    explicit InCallOffice(UnitFactory& f) {
        for (uint32_t i = 0; i < ObjectCount; ++i)
            Objects.push_back(SmallObject(f, i));
    }
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec&,
                                          const std::shared_ptr<Dml::ReportReader>&,
                                          std::unique_ptr<Dml::Subscription>&,
                                          Async::ActionHandler& handler) override {
        return Async::ReportSuccess(handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec&,
                                       const std::shared_ptr<Dml::ReportReader>& reader,
                                       Async::ActionHandler& handler) override {
        // All objects reach the reader before success is reported, so a completed report means
        // this office has nothing left to deliver.
        for (const UnitPtr& object : Objects)
            reader->OnSubject(*object);
        return Async::ReportSuccess(handler);
    }

    std::vector<UnitPtr> Objects;
};

class CountingReader final : public Dml::ReportReader {
public:
    using Dml::ReportReader::OnSubject;
    // Count is a plain integer with no lock. That holds only while calls come one after another
    // and the total is read after the last report has completed.
    void OnSubject(const Por::View::Unit&) override { ++Count; }
    size_t Count = 0;
};

Dml::ViewSpec Spec(bool reentrant) {
    UnitFactory& f = DefaultFactory();
    UnitPtr options = f.CreateComposite();
    Por::Util::AddProperty(*options, Por::Title("ReentrantNotifications"), f.CreateBool(reentrant),
                           f);
    Dml::ViewSpec spec;
    spec.Pattern = std::shared_ptr<const Por::View::Unit>(f.CreateComposite());
    spec.Options = std::shared_ptr<const Por::View::Unit>(std::move(options));
    return spec;
}

void RunReports(benchmark::State& state, bool reentrant) {
    UnitFactory& f = DefaultFactory();
    auto inner = std::make_unique<InCallOffice>(f);
    // The wrapper takes ownership of the inner office and gets the same factory that
    // BM_CopiesAlone copies with.
    Dml::ReentrantPostOffice office(std::move(inner), f,
                                    *Async::GetService()->GetExecutionService());
    const Dml::ViewSpec spec = Spec(reentrant);
    const auto reader = std::make_shared<CountingReader>();
    const Core::EntryPoint entry{};
    for (auto _ : state) {
        // The handler is made for one completion, so each iteration needs a new one.
        Async::WaitingHandler done(1);
        const std::shared_ptr<Async::Job> job = office.Report(entry, spec, reader, done);
        // The wait is part of the timed loop. Without it the next report could start while objects
        // of this one were still on their way to the reader.
        if (!done.Wait(nullptr).IsSuccess())
            state.SkipWithError("report failed");
    }
    // The reader is shared by all iterations, so 50 iterations must leave exactly 50,000 in Count.
    if (reader->Count != state.iterations() * ObjectCount)
        state.SkipWithError("objects lost");
}

void BM_ReentrantReport(benchmark::State& state) { RunReports(state, true); }
// Wall time is needed because work on pool threads does not show in the CPU time of the
// benchmark's own thread. UseRealTime also appends "/real_time" to the name, which the lookups in
// main must include.
BENCHMARK(BM_ReentrantReport)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OrdinaryReport(benchmark::State& state) { RunReports(state, false); }
BENCHMARK(BM_OrdinaryReport)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CopiesAlone(benchmark::State& state) {
    UnitFactory& f = DefaultFactory();
    InCallOffice office(f);
    for (auto _ : state)
        for (const UnitPtr& object : office.Objects)
            benchmark::DoNotOptimize(Por::Util::CopyUnit(*object, f));
}
BENCHMARK(BM_CopiesAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.PrintRatio("reentrant report / ordinary report (1000 objects)",
                        "BM_ReentrantReport/real_time", "BM_OrdinaryReport/real_time");
    reporter.PrintRatio("reentrant report / its copies alone", "BM_ReentrantReport/real_time",
                        "BM_CopiesAlone/real_time");
    benchmark::Shutdown();
    return 0;
}

// The in-memory store answers the reads a `copy` makes of a source: batches of 1000 objects
// sorted by "DmlTimeStamp". Measured over 10000 stored objects: a sorted read of the first 1000
// against an unsorted read of all 10000 (the yardstick: every object streamed straight from the
// map to the consumer, no ordering), and a batch of 1000 store-or-update operations on present
// objects against 1000 plain creations into an empty store.
#include "dml/api/object_key.h"
#include "dml/api/object_store.h"
#include "dml/store/memory_object_store.h"
#include "dml/store/object_store_batch.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/vocabulary_unit_factory.h"

#include <benchmark/benchmark.h>

#include "bench_objects.h"
#include "ratio_reporter.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Por::Construction::UnitFactory;
using Por::Construction::UnitPtr;

// Read expects exactly these counts: Window objects from the sorted read and Stored from the
// unsorted one.
constexpr uint32_t Stored = 10000;
constexpr uint32_t Window = 1000;

using BenchObjects::DefaultFactory;
using BenchObjects::MakeGuid;

void Add(UnitFactory& f, UnitPtr& unit, const char* name, UnitPtr value) {
    Por::Util::AddProperty(*unit, Por::Title(std::string(name)), std::move(value), f);
}

// An object keyed by its "ID", with a stamp that does not follow the key order.
Por::Unit MakeObject(uint32_t seed, const char16_t* name) {
    UnitFactory& f = DefaultFactory();
    UnitPtr root = f.CreateComposite();
    UnitPtr id = f.CreateGuid(MakeGuid(seed));
    // Must precede the move of id into root on the next line.
    Por::Util::AddNilTrait(*id, Por::Title("PrimaryKey"), f);
    Add(f, root, "ID", std::move(id));
    Add(f, root, "Name", f.CreateString(name));
    Add(f, root, "Host", f.CreateString(u"mgmt-server.example.com"));
    Add(f, root, "Enabled", f.CreateBool(true));
    // Multiplying by 7919 modulo 10000 scatters the stamps without repeating one for seeds 1 to
    // 10000: seeds 1, 2 and 3 get 7919, 5838 and 3757. A sorted read therefore cannot simply
    // follow the key order.
    Add(f, root, "DmlTimeStamp", f.CreateInt64(static_cast<int64_t>((seed * 7919u) % Stored)));
    return Por::Unit(std::move(root));
}

// Without sorting the options stay an empty composite, which sets neither an order nor a limit, so
// the whole store is delivered. The sorted variant names the property to order by and stops after
// Window objects.
Por::Unit MakeOptions(bool sorted) {
    UnitFactory& f = DefaultFactory();
    UnitPtr options = f.CreateComposite();
    if (sorted) {
        UnitPtr sorting = f.CreateComposite();
        Add(f, sorting, "DmlTimeStamp", f.CreateInt64(0));
        Add(f, options, "SortingOptions", std::move(sorting));
        Add(f, options, "LimitOptions", f.CreateUInt32(Window));
    }
    return Por::Unit(std::move(options));
}

// Does nothing but count, so the time measured is the store's and the count can be checked
// afterwards.
class CountingConsumer final : public Dml::ObjectConsumer {
public:
    void OnObject(Por::Unit&) override { ++Count; }
    uint32_t Count = 0;
};

// A store with an open transaction. Members are destroyed in reverse order, so the transaction
// goes before the store it came from, and the store before the pattern factory it was created
// with. A count of 0 gives an empty store that is ready for creations.
struct Stocked {
    std::unique_ptr<Dml::PatternFactory> Patterns = Dml::CreateUnitMatchPatternFactory();
    std::unique_ptr<Dml::ObjectStore> Store =
        Dml::CreateInMemoryObjectStoreType()->CreateObjectStore(*Patterns, "");
    std::unique_ptr<Dml::ObjectStoreTransaction> Transaction;

    explicit Stocked(uint32_t count) {
        Store->BeginTransaction(Transaction);
        for (uint32_t i = 0; i < count; ++i)
            Transaction->CreateObject(MakeObject(i + 1, u"object"), nullptr);
    }
};

void Read(benchmark::State& state, bool sorted) {
    Stocked stocked(Stored);
    // The empty composite is the pattern and excludes nothing, as the expected count of 10000 in
    // the unsorted read shows.
    const Dml::ReportSpecification specification(Por::Unit(Por::CompositeUnit),
                                                 MakeOptions(sorted));
    for (auto _ : state) {
        CountingConsumer consumer;
        const Common::Error error = stocked.Transaction->ReadObjects(specification, consumer);
        // The count is checked along with the error code, because a short read would look fast.
        if (error.GetCode() != 0 || consumer.Count != (sorted ? Window : Stored))
            state.SkipWithError("wrong read");
    }
}

void BM_ReadUnsorted(benchmark::State& state) { Read(state, false); }
BENCHMARK(BM_ReadUnsorted)->Unit(benchmark::kMicrosecond);

void BM_ReadSortedByStamp(benchmark::State& state) { Read(state, true); }
BENCHMARK(BM_ReadSortedByStamp)->Unit(benchmark::kMicrosecond);

void BM_CreateDirectly(benchmark::State& state) {
    // The objects are built once and reused, as creation takes them by const reference; only the
    // store has to be new for each iteration, since the keys repeat.
    std::vector<Por::Unit> objects;
    for (uint32_t i = 0; i < Window; ++i)
        objects.push_back(MakeObject(i + 1, u"object"));
    for (auto _ : state) {
        state.PauseTiming();
        auto stocked = std::make_unique<Stocked>(0);
        state.ResumeTiming();
        for (const Por::Unit& object : objects)
            stocked->Transaction->CreateObject(object, nullptr);
        state.PauseTiming();
        // Destroying 1000 stored objects is kept off the clock, which must run again before the
        // iteration ends.
        stocked.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateDirectly)->Unit(benchmark::kMicrosecond);

void BM_StoreOrUpdateBatch(benchmark::State& state) {
    // The store holds seeds 1 to 1000 and the batch uses the same seeds, so each operation finds
    // its key present. Only the name differs, "renamed" against "object".
    Stocked stocked(Window);
    std::vector<Por::Unit> objects;
    for (uint32_t i = 0; i < Window; ++i)
        objects.push_back(MakeObject(i + 1, u"renamed"));
    for (auto _ : state) {
        // Building the operation list is inside the timed part, whereas the objects it is built
        // from are not.
        Dml::ObjectStoreOperations operations;
        for (const Por::Unit& object : objects)
            operations.push_back(Dml::MakeStoreOrUpdateOperation(object));
        // The batch works on the store itself, not through stocked.Transaction, which stays open
        // meanwhile.
        if (Dml::ExecuteObjectStoreBatch(operations, *stocked.Store).GetCode() != 0)
            state.SkipWithError("batch failed");
    }
}
BENCHMARK(BM_StoreOrUpdateBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    std::printf("\n");
    // Each ratio divides the first named benchmark by the second. The sorted read delivers a tenth
    // of the objects its yardstick does, so this figure is not a cost per object.
    reporter.PrintRatio("sorted read of 1000 of 10000 / unsorted read of all",
                        "BM_ReadSortedByStamp", "BM_ReadUnsorted");
    reporter.PrintRatio("store-or-update batch of 1000 / 1000 plain creations",
                        "BM_StoreOrUpdateBatch", "BM_CreateDirectly");
    return 0;
}

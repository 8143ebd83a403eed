// What the standard chain of decorating stores costs a `copy` writing into a core's store: 1000
// creations through the chain and a tracing transaction (stamp issued, images recorded as
// messages) against 1000 creations straight into the in-memory store (the yardstick), and a
// sorted read of 1000 of 10000 objects through the chain against the same read straight from
// the store.
#include "dml/api/object_key.h"
#include "dml/api/object_store.h"
#include "dml/store/decorated_object_store.h"
#include "dml/store/memory_object_store.h"
#include "dml/store/service_context_store.h"
#include "dml/store/tracing_transaction.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/vocabulary_unit_factory.h"

#include <benchmark/benchmark.h>

#include "bench_objects.h"
#include "ratio_reporter.h"

#include <cstdio>
#include <vector>

namespace {

using Por::Construction::UnitFactory;
using Por::Construction::UnitPtr;

// Stored is also the modulus of the stamps in MakeObject, so changing it alters the sort order as
// well as the number of objects read from.
constexpr uint32_t Stored = 10000;
constexpr uint32_t Window = 1000;

using BenchObjects::DefaultFactory;
using BenchObjects::MakeGuid;

void Add(UnitFactory& f, UnitPtr& unit, const char* name, UnitPtr value) {
    Por::Util::AddProperty(*unit, Por::Title(std::string(name)), std::move(value), f);
}

Por::Unit MakeObject(uint32_t seed) {
    UnitFactory& f = DefaultFactory();
    UnitPtr root = f.CreateComposite();
    UnitPtr id = f.CreateGuid(MakeGuid(seed));
    // The trait has to go on while id still owns the unit, because the next line moves it into
    // root.
    Por::Util::AddNilTrait(*id, Por::Title("PrimaryKey"), f);
    Add(f, root, "ID", std::move(id));
    Add(f, root, "Name", f.CreateString(u"object"));
    Add(f, root, "Host", f.CreateString(u"mgmt-server.example.com"));
    Add(f, root, "Enabled", f.CreateBool(true));
    // 7919 shares no factor with 10000, so seeds 1 to 10000 take each stamp from 0 to 9999 once,
    // out of key order: seed 1 gives 7919, seed 2 gives 15838 % 10000 = 5838. The largest product,
    // 79190000, still fits in 32 bits.
    Add(f, root, "DmlTimeStamp", f.CreateInt64(static_cast<int64_t>((seed * 7919u) % Stored)));
    return Por::Unit(std::move(root));
}

// Member order matters: Patterns comes first because the initializer of Bottom dereferences it,
// and destruction runs the other way, so the chain goes before the pattern factory.
struct Store {
    std::unique_ptr<Dml::PatternFactory> Patterns = Dml::CreateUnitMatchPatternFactory();
    std::unique_ptr<Dml::ObjectStore> Bottom =
        Dml::CreateInMemoryObjectStoreType()->CreateObjectStore(*Patterns, "");
    std::unique_ptr<Dml::ObjectStore> Chain;

    Store(uint32_t count, bool decorated) {
        std::unique_ptr<Dml::ObjectStoreTransaction> filling;
        Bottom->BeginTransaction(filling);
        // Objects go in through the bare in-memory store before any wrapping, so both variants
        // start from the same contents. Seeds start at 1.
        for (uint32_t i = 0; i < count; ++i)
            filling->CreateObject(MakeObject(i + 1), nullptr);
        // Bottom is handed over to the chain here, so from then on the store may be reached only
        // through Get, which prefers Chain.
        if (decorated)
            Chain = Dml::CreateDecoratedObjectStore(
                std::make_unique<Dml::ServiceContextObjectStore>(std::move(Bottom)));
    }
    Dml::ObjectStore& Get() { return Chain ? *Chain : *Bottom; }
};

class CountingConsumer final : public Dml::ObjectConsumer {
public:
    void OnObject(Por::Unit&) override { ++Count; }
    uint32_t Count = 0;
};

// Each iteration needs a new empty store, since the same 1000 keys are created every time.
// Building the objects, the store and the transaction happens with the clock stopped, which leaves
// only the CreateObject calls in the result.
void Create(benchmark::State& state, bool decorated) {
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Por::Unit> objects;
        for (uint32_t i = 0; i < Window; ++i)
            objects.push_back(MakeObject(i + 1));
        auto store = std::make_unique<Store>(0, decorated);
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        store->Get().BeginTransaction(transaction);
        // The tracing layer wraps the transaction rather than the store, so it is added here and
        // not in Store.
        if (decorated)
            transaction = std::make_unique<Dml::TracingTransaction>(std::move(transaction));
        state.ResumeTiming();
        for (const Por::Unit& object : objects) {
            if (!transaction->CreateObject(object, nullptr).IsSuccess())
                state.SkipWithError("create failed");
        }
        state.PauseTiming();
        // The transaction came from the store and is released before it; both are destroyed off
        // the clock.
        transaction.reset();
        store.reset();
        // The clock must be running when an iteration ends, as the next one begins by pausing it.
        state.ResumeTiming();
    }
}

void BM_CreateDirectly(benchmark::State& state) { Create(state, false); }
BENCHMARK(BM_CreateDirectly)->Unit(benchmark::kMicrosecond);

void BM_CreateThroughTheChain(benchmark::State& state) { Create(state, true); }
BENCHMARK(BM_CreateThroughTheChain)->Unit(benchmark::kMicrosecond);

// The store is filled and the transaction opened once, before the loop, so only ReadObjects is
// timed. No tracing transaction is added here, even for the chain.
void Read(benchmark::State& state, bool decorated) {
    Store store(Stored, decorated);
    UnitFactory& f = DefaultFactory();
    UnitPtr options = f.CreateComposite();
    UnitPtr sorting = f.CreateComposite();
    Add(f, sorting, "DmlTimeStamp", f.CreateInt64(0));
    Add(f, options, "SortingOptions", std::move(sorting));
    Add(f, options, "LimitOptions", f.CreateUInt32(Window));
    const Dml::ReportSpecification specification(Por::Unit(Por::CompositeUnit),
                                                 Por::Unit(std::move(options)));
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    store.Get().BeginTransaction(transaction);
    for (auto _ : state) {
        CountingConsumer consumer;
        // A read that succeeds but delivers, say, 999 objects is an error too, because its time
        // would not be comparable.
        if (!transaction->ReadObjects(specification, consumer).IsSuccess() ||
            consumer.Count != Window)
            state.SkipWithError("wrong read");
    }
}

void BM_ReadDirectly(benchmark::State& state) { Read(state, false); }
BENCHMARK(BM_ReadDirectly)->Unit(benchmark::kMicrosecond);

void BM_ReadThroughTheChain(benchmark::State& state) { Read(state, true); }
BENCHMARK(BM_ReadThroughTheChain)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    std::printf("\n");
    // The ratio is the first named benchmark over the second; both strings must match the
    // registered function names exactly.
    reporter.PrintRatio("1000 creations through the chain and tracing / straight into the store",
                        "BM_CreateThroughTheChain", "BM_CreateDirectly");
    reporter.PrintRatio("sorted read of 1000 through the chain / straight from the store",
                        "BM_ReadThroughTheChain", "BM_ReadDirectly");
    return 0;
}

// What every object of a `copy` pays for the server layers: one Find and one StoreOrUpdate of a
// new object through an embedded dispatcher over an SQLite v2 file (dispatcher, core front ends,
// data gateway, core transaction) against the same two steps straight on the transactions of
// the same decorated store chain over another SQLite v2 file: a read in a transaction of its
// own, then a read and the creation in one transaction, as StoreOrUpdate looks up before it
// writes.
#include "dml/api/object_key.h"
#include "dml/api/object_store.h"
#include "dml/api/synchronous_data_store.h"
#include "dml/dispatch/scoped_core_dispatcher.h"
#include "dml/store/decorated_object_store.h"
#include "dml/store/service_context_store.h"
#include "dml/store/store_creation.h"

#include <benchmark/benchmark.h>

#include "bench_objects.h"
#include "ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using BenchObjects::DefaultFactory;
using Por::Construction::UnitPtr;

std::string MakeBenchDirectory() {
    char pattern[] = "/tmp/merrowick-dispatcher-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? made : "/tmp";
}

const std::string& BenchDirectory() {
    static const std::string directory = MakeBenchDirectory();
    return directory;
}

Por::Unit MakeKey(uint32_t seed) {
    UnitPtr id = DefaultFactory().CreateGuid(BenchObjects::MakeGuid(seed));
    Por::Util::AddNilTrait(*id, Por::Title("PrimaryKey"), DefaultFactory());
    return Por::Unit(std::move(id));
}

Por::Unit MakeObject(uint32_t seed) {
    UnitPtr root = DefaultFactory().CreateComposite();
    Por::Util::AddTrait(*root, Por::Title("Is"), DefaultFactory().CreateString(u"Bench::Object"),
                        DefaultFactory());
    Por::Util::AddProperty(*root, Por::Title("ID"), MakeKey(seed).CopyUnit(), DefaultFactory());
    BenchObjects::AddProperty(*root, "Name", DefaultFactory().CreateString(u"object"));
    BenchObjects::AddProperty(*root, "Host", DefaultFactory().CreateString(u"mgmt-server.example.com"));
    BenchObjects::AddProperty(*root, "Enabled", DefaultFactory().CreateBool(true));
    return Por::Unit(std::move(root));
}

class FoundConsumer final : public Dml::ObjectConsumer {
public:
    void OnObject(Por::Unit&) override { ++Count; }
    uint32_t Count = 0;
};

Common::Error ReadInOwnTransaction(Dml::ObjectStore& store, const Por::Unit& key,
                                   FoundConsumer& found) {
    std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
    Common::Error error = store.BeginTransaction(transaction);
    if (error.IsSuccess())
        error = transaction->ReadObject(key, found);
    if (error.IsSuccess())
        error = transaction->Commit();
    return error;
}

void BM_FindAndStoreOnTheStore(benchmark::State& state) {
    auto patterns = Dml::CreateUnitMatchPatternFactory();
    auto type = Dml::CreateStaticProtocolsRepository()->CreateObjectStoreType(
        Common::FromUtf8("sqlite-v2://" + BenchDirectory() + "/direct.db3"), u"");
    std::unique_ptr<Dml::ObjectStore> store = Dml::CreateDecoratedObjectStore(
        std::make_unique<Dml::ServiceContextObjectStore>(type->CreateObjectStore(*patterns, "")));
    // The library runs a benchmark several times over the same file: seeds go on across runs.
    static uint32_t seed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++seed;
        const Por::Unit key = MakeKey(seed);
        const Por::Unit object = MakeObject(seed);
        state.ResumeTiming();
        // Find: one read in a transaction of its own; StoreOrUpdate: the read of the stored
        // object and the creation in one transaction.
        FoundConsumer found;
        Common::Error error = ReadInOwnTransaction(*store, key, found);
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        if (error.IsSuccess())
            error = store->BeginTransaction(transaction);
        if (error.IsSuccess())
            error = transaction->ReadObject(key, found);
        if (error.IsSuccess())
            error = transaction->CreateObject(object, nullptr);
        if (error.IsSuccess())
            error = transaction->Commit();
        if (!error.IsSuccess() || found.Count != 0) {
            std::fprintf(stderr, "%s\n", Common::ToUtf8(error.GetMessage()).c_str());
            state.SkipWithError("store write failed");
            break;
        }
    }
}
BENCHMARK(BM_FindAndStoreOnTheStore)->Unit(benchmark::kMicrosecond);

void BM_FindAndStoreThroughTheDispatcher(benchmark::State& state) {
    auto scoped = Dml::CreateScopedCoreDispatcher(
        Common::FromUtf8("sqlite-v2://" + BenchDirectory() + "/dispatched.db3"), DefaultFactory());
    auto office = scoped->GetDispatcher().GetPostOffice();
    auto registry = scoped->GetDispatcher().GetObjectRegistry();
    Dml::SynchronousDataStore store(office.get(), registry.get(), &DefaultFactory());
    // The library runs a benchmark several times over the same file: seeds go on across runs.
    static uint32_t seed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++seed;
        const Por::Unit key = MakeKey(seed);
        const Por::Unit object = MakeObject(seed);
        state.ResumeTiming();
        try {
            if (store.Find(Core::EntryPoint(), key.GetUnit())) {
                state.SkipWithError("found a new object");
                break;
            }
            store.StoreOrUpdate(Core::EntryPoint(), object.GetUnit());
        } catch (const Common::Error& error) {
            std::fprintf(stderr, "%s\n", Common::ToUtf8(error.GetMessage()).c_str());
            state.SkipWithError("dispatcher write failed");
            break;
        }
    }
}
BENCHMARK(BM_FindAndStoreThroughTheDispatcher)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    const bool ran = RunBenchmarks(argc, argv, reporter);
    std::system(("rm -rf '" + BenchDirectory() + "'").c_str());
    if (!ran)
        return 1;
    std::printf("\n");
    reporter.PrintRatio("Find + StoreOrUpdate through the dispatcher / on the store",
                        "BM_FindAndStoreThroughTheDispatcher", "BM_FindAndStoreOnTheStore");
    return 0;
}

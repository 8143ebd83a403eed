// A `copy` writes every object with SynchronousDataStore::StoreOrUpdate and reads by key with
// Find. Measured on a 50-property object over the in-memory post office and registry of the
// tests, completing inside the call: StoreOrUpdate with one property changed (the two versions
// alternate, so each write sends a one-property difference) and Find, each against the same
// work done by direct calls in the same run - the identity lookup, Por::MakePackedDiff,
// Por::Merge and one deep copy for the write; the identity lookup and one deep copy for the read.
#include "dml/api/object_key.h"
#include "dml/api/synchronous_data_store.h"
#include "por/diff/diff_builder.h"
#include "por/diff/merge.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "support/dml_stand_ins.h"

#include <benchmark/benchmark.h>

#include "bench_objects.h"
#include "ratio_reporter.h"

#include <map>
#include <memory>
#include <string>

namespace {

using Por::Construction::UnitFactory;
using Por::Construction::UnitPtr;
using BenchObjects::MakeGuid;
using BenchObjects::DefaultFactory;

// Property names live for the whole run, so titles may refer to them.
const std::vector<std::string>& PropertyNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> made;
        for (int i = 0; i < 49; ++i)
            made.push_back("Property" + std::to_string(100 + i));
        return made;
    }();
    return names;
}

UnitPtr KeyUnit(UnitFactory& f) {
    UnitPtr id = f.CreateGuid(MakeGuid(1));
    Por::Util::AddNilTrait(*id, Por::Title("PrimaryKey"), f);
    return id;
}

// {"ID": key, 49 properties of mixed kinds}; `version` changes the value of one of them.
UnitPtr Object(UnitFactory& f, uint32_t version) {
    UnitPtr root = f.CreateComposite();
    Por::Util::AddProperty(*root, Por::Title("ID"), KeyUnit(f), f);
    const std::vector<std::string>& names = PropertyNames();
    for (size_t i = 0; i < names.size(); ++i) {
        UnitPtr value;
        switch (i % 5) {
        case 0: value = f.CreateString(u"accounting-server.example.com"); break;
        case 1: value = f.CreateUInt32(i == 1 ? version : static_cast<uint32_t>(i)); break;
        case 2: value = f.CreateBool(true); break;
        case 3: value = f.CreateGuid(MakeGuid(static_cast<uint32_t>(i))); break;
        default: value = f.CreateInt64(1765500000 + static_cast<int64_t>(i)); break;
        }
        Por::Util::AddProperty(*root, Por::Title::Reference(names[i].c_str(), 0), std::move(value),
                               f);
    }
    return root;
}

Core::EntryPoint Entry() {
    Core::EntryPoint entry;
    entry.ID = 0xBE4C000000000001ull;
    entry.File = "bench/data_store_bench.cpp";
    entry.Line = 1;
    return entry;
}

void BM_StoreOrUpdate(benchmark::State& state) {
    UnitFactory& f = DefaultFactory();
    const UnitPtr versions[2] = {Object(f, 1), Object(f, 2)};
    TestSupport::ObjectStoreStandIn office(TestSupport::Completion::InCall);
    office.RecordCalls(false);
    office.Put(*versions[0]);
    const Dml::SynchronousDataStore store(&office, &office);
    const Core::EntryPoint entry = Entry();
    uint32_t i = 0;
    for (auto _ : state)
        store.StoreOrUpdate(entry, *versions[++i & 1]);
}
BENCHMARK(BM_StoreOrUpdate);

void BM_DirectStoreOrUpdate(benchmark::State& state) {
    UnitFactory& f = DefaultFactory();
    const UnitPtr versions[2] = {Object(f, 1), Object(f, 2)};
    std::map<Common::Guid, std::shared_ptr<const Por::View::Unit>> stored;
    stored[Dml::ComputeObjectKeyGuid(Por::ConstUnit(*versions[0]))] =
        std::shared_ptr<const Por::View::Unit>(Por::Util::CopyUnit(*versions[0], f));
    uint32_t i = 0;
    for (auto _ : state) {
        const Por::View::Unit& given = *versions[++i & 1];
        const std::shared_ptr<const Por::View::Unit> copy(Por::Util::CopyUnit(given, f));
        auto found = stored.find(Dml::ComputeObjectKeyGuid(Por::ConstUnit(*copy)));
        const UnitPtr patch = Por::MakePackedDiff(*found->second, *copy, f);
        found->second = std::shared_ptr<const Por::View::Unit>(Por::Merge(*found->second, *patch, f));
    }
}
BENCHMARK(BM_DirectStoreOrUpdate);

void BM_Find(benchmark::State& state) {
    UnitFactory& f = DefaultFactory();
    TestSupport::ObjectStoreStandIn office(TestSupport::Completion::InCall);
    office.RecordCalls(false);
    office.Put(*Object(f, 1));
    const Dml::SynchronousDataStore store(&office, &office);
    const Core::EntryPoint entry = Entry();
    const UnitPtr key = KeyUnit(f);
    for (auto _ : state) {
        UnitPtr found = store.Find(entry, *key);
        benchmark::DoNotOptimize(found.get());
    }
}
BENCHMARK(BM_Find);

void BM_DirectFind(benchmark::State& state) {
    UnitFactory& f = DefaultFactory();
    std::map<Common::Guid, std::shared_ptr<const Por::View::Unit>> stored;
    const UnitPtr object = Object(f, 1);
    stored[Dml::ComputeObjectKeyGuid(Por::ConstUnit(*object))] =
        std::shared_ptr<const Por::View::Unit>(Por::Util::CopyUnit(*object, f));
    const UnitPtr key = KeyUnit(f);
    for (auto _ : state) {
        auto hit = stored.find(Dml::ComputeKeyGuid(*key));
        UnitPtr found = Por::Util::CopyUnit(*hit->second, f);
        benchmark::DoNotOptimize(found.get());
    }
}
BENCHMARK(BM_DirectFind);

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    reporter.PrintRatio("StoreOrUpdate through the store / direct", "BM_StoreOrUpdate",
                        "BM_DirectStoreOrUpdate");
    reporter.PrintRatio("Find through the store / direct", "BM_Find", "BM_DirectFind");
    return 0;
}

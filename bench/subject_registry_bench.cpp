// Every subject of a tuple store stays in the registry's memory, and every tuple written or read
// looks its subject up, one way or the other. Measured with 1,000,000 random subjects: registering
// them, and looking each up by GUID and by id, through the registry (with its reader/writer lock)
// and through its bare subject table, against a pair of std::unordered_map (GUID -> id, id -> GUID)
// of the same keys in the same run. The ratios and the resident memory a subject costs are
// printed at the end.
#include "dml/tuples/indexed_predicate_registry.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

// Ids are int32_t and lookup indexes uint32_t, so the count must fit in int32_t. It is also the
// divisor of every per-subject figure printed by main.
constexpr size_t SubjectCount = 1000000;

// Both loading hooks do nothing, so the registry needs no database connection and gets its
// subjects through RegisterSubject.
class BenchRegistry final : public Dml::IndexedPredicateRegistry {
public:
    using IndexedPredicateRegistry::IndexedPredicateRegistry;
    void Load(Data::Connection&) override {}
    void LoadSubjects(Data::Connection&,
                      const std::vector<std::pair<int32_t, Common::Guid>>&) override {}
};

const std::vector<Common::Guid>& Subjects() {
    // Built once, on the first call. The fixed seed gives the same keys in every run, and every
    // structure is filled in this order.
    static const std::vector<Common::Guid> subjects = [] {
        std::vector<Common::Guid> guids(SubjectCount);
        std::mt19937_64 random(4242);
        for (Common::Guid& guid : guids) {
            const uint64_t words[2] = {random(), random()};
            // The copy takes sizeof guid bytes out of 16, while GuidHash copies 16 bytes out of a
            // guid, so the two together need Common::Guid to be exactly 16 bytes.
            std::memcpy(&guid, words, sizeof guid);
        }
        return guids;
    }();
    return subjects;
}

// The lookup order: the same keys, shuffled, so neither side profits from insertion order.
const std::vector<uint32_t>& LookupOrder() {
    // Shuffling the numbers 0 to SubjectCount - 1 gives a permutation, so one pass over it looks
    // each subject up exactly once.
    static const std::vector<uint32_t> order = [] {
        std::vector<uint32_t> indexes(SubjectCount);
        for (uint32_t i = 0; i < SubjectCount; ++i)
            indexes[i] = i;
        std::shuffle(indexes.begin(), indexes.end(), std::mt19937(99));
        return indexes;
    }();
    return order;
}

struct GuidHash {
    size_t operator()(const Common::Guid& guid) const {
        uint64_t words[2];
        std::memcpy(words, &guid, sizeof words);
        // The product wraps modulo 2^64 and is taken before the XOR. Both halves of the GUID take
        // part in the hash.
        return words[0] * 0x9E3779B97F4A7C15ull ^ words[1];
    }
};

// The baseline needs two maps because each one answers in one direction only. Both hold the same
// pairs, with ids counted from 1.
struct MapPair {
    std::unordered_map<Common::Guid, int32_t, GuidHash> Ids;
    std::unordered_map<int32_t, Common::Guid> Guids;

    void Fill() {
        int32_t id = 0;
        for (const Common::Guid& guid : Subjects()) {
            // The increment happens here and the next statement reuses the new value, so
            // Subjects()[0] gets id 1 in both maps.
            Ids.emplace(guid, ++id);
            Guids.emplace(id, guid);
        }
    }
};

// Dictionary must stay declared before Registry: members are constructed in declaration order and
// destroyed in reverse, and Registry is constructed from Dictionary.
struct RegistryHolder {
    Por::Flat::PredicateDictionary Dictionary;
    BenchRegistry Registry{Dictionary};
};

// Holds the same subjects in all three structures, added in the order of Subjects(). The lookups
// by id count on the subject at index i having id i + 1 in each of them.
struct Filled {
    Por::Flat::PredicateDictionary Dictionary;
    BenchRegistry Registry{Dictionary};
    Dml::Detail::SubjectTable Table;
    MapPair Maps;

    Filled() {
        int32_t id = 0;
        for (const Common::Guid& guid : Subjects()) {
            Registry.RegisterSubject(guid);
            Table.Add(++id, guid);
        }
        Maps.Fill();
    }
};

// Filled on the first call. The lookup benchmarks call it before their timing loop, so the filling
// is not measured.
Filled& Shared() {
    static Filled filled;
    return filled;
}

void BM_RegistryRegister(benchmark::State& state) {
    for (auto _ : state) {
        // A new dictionary and registry for each iteration, since subjects registered in an
        // earlier pass would turn registration into lookup. Their construction and destruction are
        // timed too.
        Por::Flat::PredicateDictionary dictionary;
        BenchRegistry registry(dictionary);
        for (const Common::Guid& guid : Subjects())
            benchmark::DoNotOptimize(registry.RegisterSubject(guid));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SubjectCount));
}
BENCHMARK(BM_RegistryRegister);

void BM_TableRegister(benchmark::State& state) {
    for (auto _ : state) {
        Dml::Detail::SubjectTable table;
        int32_t id = 0;
        // The table is handed its ids, whereas the registry's RegisterSubject takes only the GUID,
        // so the caller counts here.
        for (const Common::Guid& guid : Subjects())
            table.Add(++id, guid);
        benchmark::DoNotOptimize(table.GetSize());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SubjectCount));
}
BENCHMARK(BM_TableRegister);

void BM_MapsRegister(benchmark::State& state) {
    for (auto _ : state) {
        MapPair maps;
        maps.Fill();
        benchmark::DoNotOptimize(maps.Ids.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SubjectCount));
}
BENCHMARK(BM_MapsRegister);

template <typename Find>
void LookUpAll(benchmark::State& state, Find find) {
    // Fetched before the loop, so that building the shuffled order is never timed. The callback
    // gets an index into Subjects() and derives the GUID or the id from it.
    const std::vector<uint32_t>& order = LookupOrder();
    for (auto _ : state) {
        for (uint32_t index : order)
            benchmark::DoNotOptimize(find(index));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SubjectCount));
}

void BM_RegistryFindId(benchmark::State& state) {
    Filled& f = Shared();
    // Fetching the key from Subjects() in shuffled order is timed as well, alike in all three GUID
    // lookups, which draws their ratios somewhat closer to 1.
    LookUpAll(state, [&](uint32_t i) { return f.Registry.FindSubjectId(Subjects()[i]); });
}
BENCHMARK(BM_RegistryFindId);

void BM_TableFindId(benchmark::State& state) {
    Filled& f = Shared();
    LookUpAll(state, [&](uint32_t i) { return f.Table.FindId(Subjects()[i]); });
}
BENCHMARK(BM_TableFindId);

void BM_MapsFindId(benchmark::State& state) {
    Filled& f = Shared();
    // The iterator is dereferenced without a check because Fill has put every subject into the
    // map.
    LookUpAll(state, [&](uint32_t i) { return f.Maps.Ids.find(Subjects()[i])->second; });
}
BENCHMARK(BM_MapsFindId);

void BM_RegistryFindGuid(benchmark::State& state) {
    Filled& f = Shared();
    LookUpAll(state, [&](uint32_t i) {
        // Index 0 asks for id 1 and index 999,999 for id 1,000,000. An id the registry did not
        // know would break the dereference.
        return f.Registry.FindSubjectById(static_cast<int32_t>(i + 1))->Data1;
    });
}
BENCHMARK(BM_RegistryFindGuid);

void BM_TableFindGuid(benchmark::State& state) {
    Filled& f = Shared();
    LookUpAll(state, [&](uint32_t i) {
        Common::Guid guid;
        f.Table.FindGuid(static_cast<int32_t>(i + 1), guid);
        return guid.Data1;
    });
}
BENCHMARK(BM_TableFindGuid);

void BM_MapsFindGuid(benchmark::State& state) {
    Filled& f = Shared();
    LookUpAll(state, [&](uint32_t i) {
        return f.Maps.Guids.find(static_cast<int32_t>(i + 1))->second.Data1;
    });
}
BENCHMARK(BM_MapsFindGuid);

size_t ResidentBytes() {
    long pages = 0, resident = 0;
    // The second field of statm is the resident set in pages; the first is read only to get past
    // it. When the file can't be opened or parsed, the result is 0.
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Resident memory a subject costs, measured around building the structure and released after.
template <typename Build>
double ResidentPerSubject(Build build) {
    // Gives free heap pages back to the system first. Otherwise the build could reuse pages that
    // are already resident, and its cost would look too small.
    malloc_trim(0);
    const size_t before = ResidentBytes();
    // The structure must stay alive until the second reading; it is released when the function
    // returns, before the next measurement starts.
    auto held = build();
    const size_t after = ResidentBytes();
    benchmark::DoNotOptimize(held.get());
    // For example, a growth of 48,000,000 bytes over 1,000,000 subjects gives 48.0.
    return static_cast<double>(after - before) / SubjectCount;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The keys must exist before memory is measured: their 16 MB would otherwise be built inside
    // the first measurement and charged to the registry.
    Subjects();
    LookupOrder();
    // Measured before the benchmarks run, while Shared() is not built yet and the heap is still
    // little used.
    const double registryBytes = ResidentPerSubject([] {
        auto held = std::make_unique<RegistryHolder>();
        for (const Common::Guid& guid : Subjects())
            held->Registry.RegisterSubject(guid);
        return held;
    });
    const double mapBytes = ResidentPerSubject([] {
        auto maps = std::make_unique<MapPair>();
        maps->Fill();
        return maps;
    });

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    std::printf("\n%zu subjects; time against two std::unordered_map of the same keys:\n",
                SubjectCount);
    // The names must match the registered benchmark functions, as the reporter finds the times by
    // them.
    const struct {
        const char* What;
        const char* Measured;
        const char* Baseline;
    } ratios[] = {
        {"register (registry)", "BM_RegistryRegister", "BM_MapsRegister"},
        {"register (subject table)", "BM_TableRegister", "BM_MapsRegister"},
        {"GUID -> id (registry)", "BM_RegistryFindId", "BM_MapsFindId"},
        {"GUID -> id (subject table)", "BM_TableFindId", "BM_MapsFindId"},
        {"id -> GUID (registry)", "BM_RegistryFindGuid", "BM_MapsFindGuid"},
        {"id -> GUID (subject table)", "BM_TableFindGuid", "BM_MapsFindGuid"},
    };
    for (const auto& ratio : ratios) {
        const double measured = reporter.Get(ratio.Measured),
                     baseline = reporter.Get(ratio.Baseline);
        // Skips a row when either time is missing, as under a benchmark filter, and avoids
        // dividing by zero. With 80,000,000 ns against 160,000,000 ns it prints 0.50x, 80.0 ns
        // against 160.0 ns.
        if (measured > 0 && baseline > 0)
            std::printf("  %-28s %6.2fx  (%.1f ns a subject against %.1f ns)\n", ratio.What,
                        measured / baseline, measured / SubjectCount, baseline / SubjectCount);
    }
    std::printf("resident memory a subject: registry %.1f bytes (target 48), maps %.1f bytes\n",
                registryBytes, mapBytes);
    // If no lookup benchmark ran, this call is what fills the shared structures, so the line is
    // printed under any filter.
    std::printf("subject table arrays: %.1f bytes a subject\n",
                static_cast<double>(Shared().Table.GetMemoryBytes()) / SubjectCount);
    return 0;
}

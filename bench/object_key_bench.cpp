// Every object a `copy` writes is addressed by its key identity: the key is searched depth by
// depth through the object and hashed into a GUID. Measured on a typical object (about 50
// properties of mixed kinds, a few arrays and nested composites, the key "ID" one level down):
// the whole Dml::ComputeObjectKeyGuid against hashing the key unit alone (the yardstick), plus
// the search alone. Each benchmark also reports its heap allocations per call, which must not
// grow with the number of units the search visits.
#include "dml/api/object_key.h"
#include "por/unit/array_operations.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_blob.h"
#include "por/unit/vocabulary_unit_factory.h"

#include <benchmark/benchmark.h>

#include "bench_objects.h"
#include "ratio_reporter.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {
// Heap use is counted by replacing the global operator new, which bumps this counter on every
// call. Measure reads the counter before and after the timed loop and reports the difference per
// iteration. The three benchmarks share one object that Sample builds on first use, and they fetch
// it before Measure takes its first reading, so building it is neither timed nor counted. The
// counter is atomic because any thread may allocate.
std::atomic<uint64_t> Allocations{0};
}  // namespace

// Counting replacements of the global allocation functions; kept out of line so the compiler
// does not pair an inlined malloc with an inlined free.
__attribute__((noinline)) void* operator new(std::size_t size) {
    // Relaxed order is enough, since only the total matters and no other data is published through
    // it. The default array form of new forwards here, so arrays are counted too.
    Allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory, while operator new must
    // give a non-null pointer even for size zero.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Memory comes from malloc above, so it has to go back through free, which accepts null.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form is called where the compiler knows the size. It must be replaced along with the
// plain one so that both release to the same allocator.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using Por::Construction::UnitFactory;
using Por::Construction::UnitPtr;
using BenchObjects::MakeGuid;
using BenchObjects::DefaultFactory;

// Takes over the value; the unit stays with the caller and is changed in place.
void Add(UnitFactory& f, UnitPtr& unit, const char* name, UnitPtr value) {
    Por::Util::AddProperty(*unit, Por::Title(std::string(name)), std::move(value), f);
}

// A protection-plan-like object whose key is its property "ID".
UnitPtr TypicalObject(UnitFactory& f) {
    UnitPtr root = f.CreateComposite();
    UnitPtr id = f.CreateGuid(MakeGuid(1));
    // The trait has to be attached before the next line moves the unit into the root and leaves
    // `id` empty.
    Por::Util::AddNilTrait(*id, Por::Title("PrimaryKey"), f);
    Add(f, root, "ID", std::move(id));
    const char16_t* texts[] = {u"Nightly backup of the accounting servers",
                               u"ACME\\administrator",
                               u"Dovo::Dto::ProtectionPlan",
                               u"bsp://storage-node/vault-01/",
                               u"backup-admins@example.com",
                               u"mgmt-server.example.com"};
    // Names and texts are matched by index, so both arrays and the loop bound of 6 must change
    // together.
    const char* names[] = {"Name", "OwnerName", "Type", "ArchiveUri", "Email", "Host"};
    for (int i = 0; i < 6; ++i)
        Add(f, root, names[i], f.CreateString(texts[i]));
    // The length of the name seeds the GUID: 7, 6, 6 and 9, so PlanID and TaskId carry the same
    // value. None of them uses seed 1, which belongs to the key.
    for (const char* name : {"OwnerID", "PlanID", "TaskId", "MachineID"})
        Add(f, root, name, f.CreateGuid(MakeGuid(static_cast<uint32_t>(std::strlen(name)))));
    for (const char* name : {"Enabled", "IsDeleted", "UsePassword", "Notify", "Compress"})
        Add(f, root, name, f.CreateBool(true));
    for (const char* name : {"Version", "ElapsedTime", "Attempts", "Period", "Limit"})
        Add(f, root, name, f.CreateUInt32(42));
    for (const char* name : {"DmlTimeStamp", "SplitSize", "BytesProcessed", "BytesSaved"})
        Add(f, root, name, f.CreateUInt64(0x0005F3A2B1C0D0E0ull));
    for (const char* name : {"CreationTime", "LastStartTime", "LastFinishTime", "NextStart"})
        Add(f, root, name, f.CreateInt64(1765500000));
    for (const char* name : {"Priority", "Status", "BackupType", "Importance", "Result"})
        Add(f, root, name, f.CreateInt32(3));
    for (const char* name : {"CompressionLevel", "State", "Severity", "Kind"})
        Add(f, root, name, f.CreateUInt16(4));
    Add(f, root, "Progress", f.CreateDouble(0.75));
    Add(f, root, "Obscured", f.CreateBlob(Por::Blob(48, 0x5A)));
    Add(f, root, "LastResult", f.CreateError(Common::Error()));

    // Six composites of three properties each, with GUID seeds 10 to 15, clear of those used on
    // the root.
    UnitPtr sources = f.CreateArray();
    for (uint32_t i = 0; i < 6; ++i) {
        UnitPtr source = f.CreateComposite();
        Add(f, source, "MachineID", f.CreateGuid(MakeGuid(10 + i)));
        Add(f, source, "MachineName", f.CreateString(u"accounting-server"));
        // The ull suffix keeps the product in 64 bits; the last size, 6,000,000,000, does not fit
        // in 32.
        Add(f, source, "Size", f.CreateUInt64(1000000000ull * (i + 1)));
        Por::AddArrayElement(*sources, std::move(source));
    }
    Add(f, root, "Sources", std::move(sources));
    UnitPtr masks = f.CreateArray();
    for (const char16_t* mask : {u"*.tmp", u"*.bak", u"~*", u"Thumbs.db"})
        Por::AddArrayElement(*masks, f.CreateString(mask));
    Add(f, root, "ExclusionMasks", std::move(masks));
    // A nested composite is filled first and moved into the root last, since the move gives it
    // away. Its names may repeat those of the root because they sit one level lower.
    UnitPtr schedule = f.CreateComposite();
    Add(f, schedule, "Enabled", f.CreateBool(true));
    Add(f, schedule, "Period", f.CreateUInt32(86400));
    Add(f, schedule, "Type", f.CreateString(u"ScheduleManagement::DailyCalendar"));
    Add(f, root, "Schedule", std::move(schedule));
    UnitPtr settings = f.CreateComposite();
    Add(f, settings, "Encryption", f.CreateBool(false));
    Add(f, settings, "FastBackup", f.CreateBool(true));
    Add(f, root, "Settings", std::move(settings));
    Por::Util::AddTrait(*root, Por::Title("Is"), f.CreateString(u"Dovo::Dto::ProtectionPlan"), f);
    return root;
}

// Members are initialised in the order of declaration, so Object must stay above Key, whose
// initialiser reads it. Key is a reference, so the hash benchmark works on the unit the search
// found without a copy.
struct Fixture {
    Por::ConstUnit Object{std::shared_ptr<const Por::View::Unit>(TypicalObject(DefaultFactory()))};
    const Por::View::Unit& Key = Dml::GetObjectKey(Object.GetUnit());
};

// The static local is built once, on the first call, and lives until the program exits.
Fixture& Sample() {
    static Fixture fixture;
    return fixture;
}

// Runs the call once per iteration and adds an average of heap allocations to the timing: 3000
// allocations over 1000 iterations show as 3. The counter covers the whole process, so whatever
// another thread allocates during the loop would be included.
template <typename F>
void Measure(benchmark::State& state, F call) {
    const uint64_t before = Allocations.load(std::memory_order_relaxed);
    for (auto _ : state)
        call();
    const uint64_t made = Allocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs/call"] =
        static_cast<double>(made) / static_cast<double>(state.iterations());
}

void BM_HashKeyUnit(benchmark::State& state) {
    const Por::View::Unit& key = Sample().Key;
    // DoNotOptimize makes the result count as used, so the compiler cannot drop the call.
    Measure(state, [&] { benchmark::DoNotOptimize(Por::Util::ComputeUnitHash(key)); });
}
BENCHMARK(BM_HashKeyUnit);

void BM_ComputeObjectKeyGuid(benchmark::State& state) {
    const Por::ConstUnit& object = Sample().Object;
    Measure(state, [&] { benchmark::DoNotOptimize(Dml::ComputeObjectKeyGuid(object)); });
}
BENCHMARK(BM_ComputeObjectKeyGuid);

void BM_GetObjectKey(benchmark::State& state) {
    const Por::View::Unit& object = Sample().Object.GetUnit();
    // Only the address of the found unit is taken, which times the search without hashing or
    // copying.
    Measure(state, [&] { benchmark::DoNotOptimize(&Dml::GetObjectKey(object)); });
}
BENCHMARK(BM_GetObjectKey);

}  // namespace

// The hash of the key unit is the divisor in both ratios, so they show how many plain hashes a
// full computation and a bare search are worth. The targets are only printed: missing one does not
// change the exit code.
int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    std::printf("\n");
    reporter.PrintRatio("ComputeObjectKeyGuid / hash of the key unit (aim <= 3)",
                        "BM_ComputeObjectKeyGuid", "BM_HashKeyUnit");
    reporter.PrintRatio("GetObjectKey / hash of the key unit", "BM_GetObjectKey", "BM_HashKeyUnit");
    return 0;
}

// What writes sent as operation objects cost on the receiving side and on the sending side.
// Receiving: MakeOperations of one batch unit of 1000 store-or-update operations against the
// same 1000 store operations made straight from the objects (the yardstick: no operation units).
// Sending: a BatchBuilder collecting 1000 update-by-pattern operations and finishing the batch
// against 1000 deep copies of the same patterns and patches (what any sender must copy anyway).
#include "dml/store/object_store_batch.h"
#include "dml/store/operation_batch_builder.h"
#include "dml/store/operation_objects.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/unit/vocabulary_unit_factory.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Por::Construction::UnitFactory;
using Por::Construction::UnitPtr;
using Shared = std::shared_ptr<const Por::View::Unit>;

// Two pairs of benchmarks work on the same number of items, so their times can be divided
// directly. MakeObjects supplies the objects that one benchmark turns into store operations at
// once and the other first packs into a single batch unit. MakeUpdates supplies the patterns and
// patches that are either copied or given to a BatchBuilder. All input is made before the loops,
// and what an iteration produces is also released inside it, so clean-up counts on both sides of a
// ratio.
constexpr uint32_t Operations = 1000;

// Dereferences the default factory without a check, so one must exist before any unit is built.
UnitFactory& DefaultFactory() { return *Por::GetDefaultUnitFactory(); }

void Add(UnitPtr& unit, const char* name, UnitPtr value) {
    Por::Util::AddProperty(*unit, Por::Title(std::string(name)), std::move(value),
                           DefaultFactory());
}

Shared MakeObject(uint32_t seed) {
    UnitFactory& f = DefaultFactory();
    UnitPtr root = f.CreateComposite();
    Common::Guid guid{};
    // Gives each object its own key. The product wraps at 32 bits, but the multiplier is odd, so
    // different seeds cannot meet: seed 0 gives 9E3779B9 and seed 1 gives 3C6EF372. Adding 1 keeps
    // seed 0 from producing zero.
    guid.Data1 = 0x9E3779B9u * (seed + 1);
    UnitPtr id = f.CreateGuid(guid);
    // The trait must be set while `id` still owns the unit; the next line moves it into the root.
    Por::Util::AddNilTrait(*id, Por::Title("PrimaryKey"), f);
    Add(root, "ID", std::move(id));
    Add(root, "Name", f.CreateString(u"object"));
    Add(root, "Host", f.CreateString(u"mgmt-server.example.com"));
    Add(root, "Enabled", f.CreateBool(true));
    Add(root, "DmlTimeStamp", f.CreateInt64(seed));
    Por::Util::AddTrait(*root, Por::Title("Is"), f.CreateString(u"Dovo::Dto::Machine"), f);
    // Ownership passes from the unique pointer to a shared one without copying the unit.
    return Shared(std::move(root));
}

std::vector<Shared> MakeObjects() {
    std::vector<Shared> objects;
    for (uint32_t i = 0; i < Operations; ++i)
        objects.push_back(MakeObject(i));
    return objects;
}

void BM_StoreOperationsDirectly(benchmark::State& state) {
    const std::vector<Shared> objects = MakeObjects();
    for (auto _ : state) {
        // A new container for each iteration, so its growth is timed as it would be for a single
        // incoming batch.
        Dml::ObjectStoreOperations operations;
        for (const Shared& object : objects)
            operations.push_back(Dml::MakeStoreOrUpdateOperation(Por::ConstUnit(object)));
        benchmark::DoNotOptimize(operations.size());
    }
}
BENCHMARK(BM_StoreOperationsDirectly)->Unit(benchmark::kMicrosecond);

void BM_MakeOperationsOfBatch(benchmark::State& state) {
    std::vector<Shared> operations;
    // The temporary vector lives until the loop ends, so the references into it stay valid.
    for (const Shared& object : MakeObjects()) {
        Dml::Operation::StoreOrUpdate operation(DefaultFactory());
        Dml::Operation::SetUnitField(operation, Dml::Operation::Field::Object, object);
        Dml::Operation::AssignNewID(operation);
        // The operation object is gone at the end of each round, so a copy of its unit is kept for
        // the batch.
        operations.push_back(Shared(operation.CopyBranch()));
    }
    Dml::Operation::BatchOperation batch(DefaultFactory());
    batch.SetOperations(operations);
    // The finished batch is one unit, built once; the loop below times nothing but turning it back
    // into operations.
    const Por::ConstUnit unit(Shared(batch.CopyBranch()));
    for (auto _ : state) {
        Dml::ObjectStoreOperations made = Dml::Operation::MakeOperations(unit);
        // Guards against a fast but wrong result: the batch must yield exactly 1000 operations,
        // otherwise the benchmark is reported as failed.
        if (made.size() != Operations)
            state.SkipWithError("wrong count");
    }
}
BENCHMARK(BM_MakeOperationsOfBatch)->Unit(benchmark::kMicrosecond);

struct Update {
    Shared Pattern;
    Shared Patch;
};

// The patterns differ in their time stamps, 0 to 999, and alternate between two values of the
// trait "Is", with 500 of each. The patches all have the same content.
std::vector<Update> MakeUpdates() {
    std::vector<Update> updates;
    UnitFactory& f = DefaultFactory();
    for (uint32_t i = 0; i < Operations; ++i) {
        UnitPtr pattern = f.CreateComposite();
        Add(pattern, "DmlTimeStamp", f.CreateInt64(i));
        Por::Util::AddTrait(*pattern, Por::Title("Is"),
                            f.CreateString(i % 2 ? u"Dovo::Dto::Machine" : u"Dovo::Dto::Group"), f);
        UnitPtr patch = f.CreateComposite();
        Add(patch, "Enabled", f.CreateBool(false));
        updates.push_back({Shared(std::move(pattern)), Shared(std::move(patch))});
    }
    return updates;
}

void BM_CopyPatternsAndPatches(benchmark::State& state) {
    const std::vector<Update> updates = MakeUpdates();
    for (auto _ : state) {
        // Holds 2000 units by the end of an iteration, a pattern and a patch for each update.
        std::vector<UnitPtr> copies;
        for (const Update& update : updates) {
            copies.push_back(Por::Util::CopyUnit(*update.Pattern, DefaultFactory()));
            copies.push_back(Por::Util::CopyUnit(*update.Patch, DefaultFactory()));
        }
        benchmark::DoNotOptimize(copies.data());
    }
}
BENCHMARK(BM_CopyPatternsAndPatches)->Unit(benchmark::kMicrosecond);

void BM_BatchBuilder(benchmark::State& state) {
    const std::vector<Update> updates = MakeUpdates();
    // The builder outlives the iterations, so from the second one on it collects into a builder
    // that has already finished a batch.
    Dml::Operation::BatchBuilder builder;
    for (auto _ : state) {
        for (const Update& update : updates)
            builder.AddUpdateByPattern(
                Por::View::SafeUnitHolder(Por::ConstUnit(update.Pattern)),
                Por::View::SafeUnitHolder(Por::ConstUnit(update.Patch)));
        // The finished batch is a temporary that lasts until the end of this statement, so the raw
        // pointer is valid while it is used.
        benchmark::DoNotOptimize(builder.Finish().get());
    }
}
BENCHMARK(BM_BatchBuilder)->Unit(benchmark::kMicrosecond);

}  // namespace

// Each ratio puts the operation-object path over its yardstick, so 1 would mean that it adds no
// cost. A missed aim does not affect the exit code, which is 1 only when the run itself fails.
int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    std::printf("\n");
    reporter.PrintRatio("MakeOperations of a batch of 1000 / 1000 direct",
                        "BM_MakeOperationsOfBatch", "BM_StoreOperationsDirectly");
    reporter.PrintRatio("BatchBuilder of 1000 updates / copies of their units", "BM_BatchBuilder",
                        "BM_CopyPatternsAndPatches");
    return 0;
}

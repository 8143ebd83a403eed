// The per-object costs of views, merges, handle lookups and composite building, each against the
// plain operation it stands beside, measured in the same run; the ratios are printed at the end.
// Arrays hold 10,000 small composites (five properties, one trait each), as object lists do.
#include "por/unit/array_operations.h"
#include "por/unit/const_unit.h"
#include "por/diff/merge.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_blob.h"
#include "por/utilities/unit_compare.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_path.h"
#include "por/unit/view_decorator.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Por::Construction::UnitFactory;
using Por::Construction::UnitPtr;

// Each benchmark repeats one operation on inputs prepared before its loop, and main divides the
// times of matching pairs. Most inputs live in a Fixture that Sample builds once and hands out as
// const, so the benchmarks can run in any order. Lists come from Element, which depends on nothing
// but its index; lists of the same range are therefore equal in content but separate in memory.
// The reading benchmarks parse byte blobs assembled here by hand, so no writer is involved.
constexpr int ElementCount = 10000;
// The removed elements are numbers 5000 to 5999, taken from the middle of the list.
constexpr int RemovedCount = 1000;
// Must stay at or below 1,000,000: property names have six digits, and only with a fixed width
// does their text order match their numeric order.
constexpr int BlobProperties = 80000;

UnitFactory& Factory() { return Por::Construction::InMemoryUnitFactory::Instance(); }

// Consumes the value, so a caller must finish filling a nested unit before passing it here.
void Add(UnitPtr& unit, const char* name, UnitPtr value) {
    Por::Util::AddProperty(*unit, Por::Title(std::string(name)), std::move(value), Factory());
}

// Equal indexes give equal elements, which lets a removal entry match its counterpart in the full
// list. Element 5000, for example, has Size 20,480,000, is Enabled and has Progress 50.0.
UnitPtr Element(int i) {
    UnitPtr element = Factory().CreateComposite();
    Add(element, "ID", Factory().CreateInt32(i));
    Add(element, "Name", Factory().CreateString(u"element of the list"));
    Add(element, "Size", Factory().CreateUInt64(4096ull * static_cast<uint64_t>(i)));
    Add(element, "Enabled", Factory().CreateBool(i % 2 == 0));
    Add(element, "Progress", Factory().CreateDouble(i / 100.0));
    Por::Util::AddTrait(*element, Por::Title(std::string("Type")),
                        Factory().CreateString(u"Item"), Factory());
    return element;
}

// Elements 0..count-1, each marked with the trait `marker` when one is given.
UnitPtr List(int count, const char* marker = nullptr, int first = 0) {
    UnitPtr array = Factory().CreateArray();
    // Numbering starts at `first`: List(1, "Added", 10000) makes the single element 10000, one
    // past the end of the full list, so it repeats no existing ID.
    for (int i = first; i < first + count; ++i) {
        UnitPtr element = Element(i);
        if (marker)
            Por::Util::AddTrait(*element, Por::Title(std::string(marker)), Factory().CreateNil(),
                                Factory());
        Por::AddArrayElement(*array, std::move(element));
    }
    return array;
}

// The member initialisers build the plain lists, then the constructor turns three of them into
// diffs and fills the blobs. Object and Same are built separately, so a comparison cannot succeed
// merely because both sides are one unit.
struct Fixture {
    UnitPtr Object = List(ElementCount);
    UnitPtr Same = List(ElementCount);
    // The diff of an array that changed as a whole: a full copy of the new elements.
    UnitPtr FullCopy = List(ElementCount, nullptr);
    // Bag diffs: one element added, with or without 1,000 removed.
    UnitPtr BagAdding = List(1, "Added", ElementCount);
    // Starts out equal to BagAdding; the constructor appends the removals, which makes them the
    // only difference between the two bag benchmarks.
    UnitPtr BagRemoving = List(1, "Added", ElementCount);
    // Both blobs hold the same properties and have the same length, so only the order of the names
    // differs.
    std::vector<uint8_t> Ascending;
    std::vector<uint8_t> Descending;
    UnitPtr Deep;

    Fixture() {
        // Only the full copy gets this trait, while the loop below marks all three diffs as
        // packed.
        Por::Util::AddNilTrait(*FullCopy, Por::Title(std::string("FullElementCopy")), Factory());
        for (UnitPtr* diff : {&FullCopy, &BagAdding, &BagRemoving})
            Por::Util::AddNilTrait(**diff, Por::Title(std::string("PackedDiff")), Factory());
        UnitPtr removed = List(RemovedCount, "Removed", ElementCount / 2);
        // The elements belong to `removed`, so each is deep-copied to give the diff an element of
        // its own.
        for (int i = 0; i < RemovedCount; ++i)
            Por::AddArrayElement(*BagRemoving,
                                 Por::Util::CopyUnit(*Por::GetArrayElement(*removed, i), Factory()));
        Ascending = CompositeBlob(false);
        Descending = CompositeBlob(true);
        // The levels are filled from the innermost outwards because each Add moves the lower one
        // away. The result is the path BackupOptions, Settings, Status.
        Deep = Factory().CreateComposite();
        UnitPtr level2 = Factory().CreateComposite();
        UnitPtr level3 = Factory().CreateComposite();
        Add(level3, "Status", Factory().CreateInt32(7));
        Add(level2, "Settings", std::move(level3));
        Add(Deep, "BackupOptions", std::move(level2));
    }

    // A composite of Nil properties named p000000..., written in either order.
    static std::vector<uint8_t> CompositeBlob(bool descending) {
        // Each property takes 23 bytes: 2 in front, 4 of length, 14 of name and 3 behind. With 2
        // bytes at the start and 1 at the end, 80,000 properties make 1,840,003 bytes.
        std::vector<uint8_t> blob = {0x55, 0x43};
        for (int n = 0; n < BlobProperties; ++n) {
            // Descending order counts from 79999 down to 0, which covers the same names as
            // ascending order.
            const int i = descending ? BlobProperties - 1 - n : n;
            // The name is 7 characters plus the terminator, well within the buffer.
            char name[16];
            std::snprintf(name, sizeof name, "p%06d", i);
            const std::string text(name);
            blob.push_back(0x50);
            blob.push_back(0x0D);
            // The length is in bytes, not characters, at two bytes for each: 7 characters give 14,
            // written lowest byte first as 0E 00 00 00.
            const uint32_t bytes = static_cast<uint32_t>(text.size() * 2);
            for (int b = 0; b < 4; ++b)
                blob.push_back(static_cast<uint8_t>(bytes >> (8 * b)));
            for (char c : text) {
                blob.push_back(static_cast<uint8_t>(c));
                // The names are plain ASCII, so the upper byte of each UTF-16 unit is zero.
                blob.push_back(0);
            }
            blob.push_back(0x55);
            blob.push_back(0x00);
            blob.push_back(0x45);
        }
        blob.push_back(0x45);
        return blob;
    }
};

// Every benchmark that needs the fixture calls this ahead of its loop, which keeps the costly
// first construction out of the timing.
const Fixture& Sample() {
    static const Fixture fixture;
    return fixture;
}

// The yardstick for the trait-hiding merge. The result is destroyed within the iteration, so
// releasing it is part of the time, here and in the other merges.
void BM_Merge(benchmark::State& state) {
    const Fixture& f = Sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(Por::Merge(*f.Object, *f.FullCopy, Factory()));
}
BENCHMARK(BM_Merge);

void BM_MergeHidingTraits(benchmark::State& state) {
    const Fixture& f = Sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(Por::MergeHidingTraits(*f.Object, *f.FullCopy, Factory()));
}
BENCHMARK(BM_MergeHidingTraits);

// The two lists are equal, so no early difference can cut the comparison short.
void BM_UnitsEqual(benchmark::State& state) {
    const Fixture& f = Sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(Por::Util::UnitsEqual(*f.Object, *f.Same));
}
BENCHMARK(BM_UnitsEqual);

void BM_AreUnitsEqualIgnoringTraits(benchmark::State& state) {
    const Fixture& f = Sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(Por::View::AreUnitsEqualIgnoringTraits(*f.Object, *f.Same));
}
BENCHMARK(BM_AreUnitsEqualIgnoringTraits);

void BM_BagMergeWithoutRemovals(benchmark::State& state) {
    const Fixture& f = Sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(Por::Merge(*f.Object, *f.BagAdding, Factory()));
}
BENCHMARK(BM_BagMergeWithoutRemovals);

void BM_BagMergeRemoving1000(benchmark::State& state) {
    const Fixture& f = Sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(Por::Merge(*f.Object, *f.BagRemoving, Factory()));
}
BENCHMARK(BM_BagMergeRemoving1000);

// Walks down one level at a time and builds the three titles anew in each iteration, so their
// construction is part of the cost the handle is measured against.
void BM_DirectLookup(benchmark::State& state) {
    const Fixture& f = Sample();
    for (auto _ : state) {
        const Por::View::Unit& options =
            Por::Util::GetViewProperty(*f.Deep, Por::Title("BackupOptions")).GetUnit();
        const Por::View::Unit& settings =
            Por::Util::GetViewProperty(options, Por::Title("Settings")).GetUnit();
        benchmark::DoNotOptimize(&Por::Util::GetViewProperty(settings, Por::Title("Status")));
    }
}
BENCHMARK(BM_DirectLookup);

// The path is given once, before the loop; only fetching the unit from the finished handle is
// repeated.
void BM_HandleLookup(benchmark::State& state) {
    const Fixture& f = Sample();
    const Por::ConstUnit root(*f.Deep);
    const Por::ConstUnit status = root.Child(".BackupOptions.Settings.Status");
    for (auto _ : state)
        benchmark::DoNotOptimize(&status.GetUnit());
}
BENCHMARK(BM_HandleLookup);

void BM_ReadAscendingProperties(benchmark::State& state) {
    const Fixture& f = Sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(Por::Util::UnitFromBlob(f.Ascending, Factory()));
}
BENCHMARK(BM_ReadAscendingProperties);

void BM_ReadDescendingProperties(benchmark::State& state) {
    const Fixture& f = Sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(Por::Util::UnitFromBlob(f.Descending, Factory()));
}
BENCHMARK(BM_ReadDescendingProperties);

// A Nil unit with two equal chains of k nested Nil traits "k" below its two traits "k".
std::vector<uint8_t> TwoEqualTraitChains(int64_t k) {
    // The same layout as the names above: a length of 2 bytes, lowest byte first, then the single
    // character.
    const std::vector<uint8_t> trait = {0x54, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x6B, 0x00};
    std::vector<uint8_t> blob = {0x55, 0x00};
    for (int chain = 0; chain < 2; ++chain) {
        blob.insert(blob.end(), trait.begin(), trait.end());
        // Each round opens one more nested unit and leaves it open, so the depth grows with k.
        for (int64_t i = 0; i < k; ++i) {
            blob.push_back(0x55);
            blob.push_back(0x00);
            blob.insert(blob.end(), trait.begin(), trait.end());
        }
        blob.insert(blob.end(), {0x55, 0x00, 0x45});
        // Closes the k units left open by the loop. The count must match, or the nesting would not
        // balance. A whole blob has 25 + 22k bytes, for example 553 for k = 24.
        blob.insert(blob.end(), static_cast<size_t>(k), 0x45);
    }
    blob.push_back(0x45);
    return blob;
}

void BM_ReadTwoEqualTraitChains(benchmark::State& state) {
    const std::vector<uint8_t> blob = TwoEqualTraitChains(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(Por::Util::UnitFromBlob(blob, Factory()));
}
// The blob grows in step with k, from 553 bytes at 24 to 19,825 at 900, about 36 times. A read
// time that rises much faster than that is not linear in the depth.
BENCHMARK(BM_ReadTwoEqualTraitChains)->Arg(24)->Arg(64)->Arg(900);

void BM_CompareTraitChains500(benchmark::State& state) {
    const std::vector<uint8_t> blob = TwoEqualTraitChains(500);
    // Two reads of the same bytes give equal but separate trees, so both comparisons have to reach
    // the ends of the chains.
    const UnitPtr left = Por::Util::UnitFromBlob(blob, Factory());
    const UnitPtr right = Por::Util::UnitFromBlob(blob, Factory());
    for (auto _ : state) {
        // The reported time is the sum of the equality test and the ordering comparison.
        benchmark::DoNotOptimize(Por::Util::UnitsEqual(*left, *right));
        benchmark::DoNotOptimize(Por::Util::CompareUnits(*left, *right));
    }
}
BENCHMARK(BM_CompareTraitChains500);

}  // namespace

// The first name passed to PrintRatio is the measured operation and the second its yardstick. The
// trait-chain benchmarks have no partner, so they show up only in the regular results.
int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    std::printf("\nRatios (targets: views 1.5x, bag merge 2x, descending read 2x):\n");
    reporter.PrintRatio("MergeHidingTraits / Merge (10,000 elements)", "BM_MergeHidingTraits",
                        "BM_Merge");
    reporter.PrintRatio("AreUnitsEqualIgnoringTraits / UnitsEqual", "BM_AreUnitsEqualIgnoringTraits",
                        "BM_UnitsEqual");
    reporter.PrintRatio("bag merge, 1,000 removed / none removed", "BM_BagMergeRemoving1000",
                        "BM_BagMergeWithoutRemovals");
    reporter.PrintRatio("handle lookup / direct lookup (3 steps)", "BM_HandleLookup",
                        "BM_DirectLookup");
    reporter.PrintRatio("80,000 properties descending / ascending", "BM_ReadDescendingProperties",
                        "BM_ReadAscendingProperties");
    return 0;
}

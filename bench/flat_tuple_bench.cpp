// Every object a `copy` writes to a tuple store is walked into tuples, every object read from one
// is rebuilt from its rows, and every update is the diff of two tuple walks. Measured on a
// typical object (about 50 properties, searchable arrays, nested composites) against writing and
// reading the same object's POR blob in the same run, and on the same object grown tenfold to
// show that the cost per tuple stays flat. The ratios are printed at the end.
#include "dml/tuples/predicate_dictionary.h"
#include "dml/tuples/tuple_diff.h"
#include "dml/tuples/tuple_generation.h"
#include "dml/tuples/tuple_traveller.h"
#include "por/unit/array_operations.h"
#include "por/unit/mutable_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_blob.h"

#include <benchmark/benchmark.h>

#include "bench_objects.h"
#include "ratio_reporter.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Por::Construction::UnitFactory;
using Por::Construction::UnitPtr;
using BenchObjects::DefaultFactory;
using BenchObjects::MakeGuid;

// Takes over value; the caller's pointer must not be used afterwards.
void Add(UnitPtr& unit, const std::string& name, UnitPtr value) {
    Por::Util::AddProperty(*unit, Por::Title(name), std::move(value), DefaultFactory());
}

// Marks the array and hands the same unit back, so the call can be nested inside Add.
UnitPtr Searchable(UnitPtr array) {
    Por::Util::AddNilTrait(*array, "Searchable", DefaultFactory());
    return array;
}

// The properties of a protection-plan-like object; "version" changes a few values. Scale copies
// every property that many times under suffixed names and lengthens the arrays as much.
UnitPtr TypicalObject(uint32_t scale, uint32_t version) {
    UnitFactory& f = DefaultFactory();
    UnitPtr root = f.CreateComposite();
    for (uint32_t copy = 0; copy < scale; ++copy) {
        // The first copy keeps the plain names and later ones get a number, so names stay unique
        // within the root: scale 3 gives "Name", "Name_1" and "Name_2".
        const std::string s = copy == 0 ? std::string() : "_" + std::to_string(copy);
        Add(root, "ID" + s, f.CreateGuid(MakeGuid(1 + copy)));
        Add(root, "Name" + s, f.CreateString(u"Nightly backup of the accounting servers"));
        Add(root, "Description" + s, f.CreateString(u"Created by the administrator"));
        Add(root, "OwnerID" + s, f.CreateGuid(MakeGuid(2)));
        Add(root, "OwnerName" + s, f.CreateString(u"ACME\\administrator"));
        Add(root, "Enabled" + s, f.CreateBool(true));
        Add(root, "IsDeleted" + s, f.CreateBool(false));
        // Version 1 differs from version 0 in six values per copy: this one (42 becomes 43),
        // DmlTimeStamp, LastStartTime, Progress, the last of MachineIDs and MaxRetries. BM_Diff
        // depends on these differences, so adding or removing one changes its "calls" counter.
        Add(root, "Version" + s, f.CreateUInt32(42 + version));
        Add(root, "DmlTimeStamp" + s, f.CreateUInt64(0x0005F3A2B1C0D0E0ull + version));
        Add(root, "CreationTime" + s, f.CreateInt64(1765500000));
        Add(root, "LastStartTime" + s, f.CreateInt64(1765510000 + version));
        Add(root, "Priority" + s, f.CreateInt32(3));
        // Between them the properties use signed and unsigned integers of 8, 16, 32 and 64 bits,
        // besides strings, GUIDs, booleans, a double, a blob and an error, so the walk and the
        // rebuild meet many value types.
        Add(root, "CompressionLevel" + s, f.CreateUInt8(2));
        Add(root, "Progress" + s, f.CreateDouble(0.75 + version * 0.1));
        Add(root, "Type" + s, f.CreateString(u"Dovo::Dto::ProtectionPlan"));
        Add(root, "Status" + s, f.CreateInt32(0));
        Add(root, "State" + s, f.CreateUInt16(4));
        Add(root, "Severity" + s, f.CreateInt16(-1));
        Add(root, "ArchiveName" + s, f.CreateString(u"[Machine Name]-[Plan ID]-[Unique ID]A"));
        Add(root, "ArchiveUri" + s, f.CreateString(u"bsp://storage-node/vault-01/"));
        Add(root, "BackupType" + s, f.CreateInt32(1));
        // The ull suffix is needed: 4 << 30 is 4294967296, one more than 32 bits can hold.
        Add(root, "SplitSize" + s, f.CreateUInt64(4ull << 30));
        Add(root, "Obscured" + s, f.CreateBlob(Por::Blob(48, 0x5A)));
        Add(root, "LastResult" + s, f.CreateError(Common::Error()));
        Add(root, "PlanID" + s, f.CreateGuid(MakeGuid(3)));
        Add(root, "TaskName" + s, f.CreateString(u"Backup task"));
        Add(root, "Comments" + s, f.CreateString(u""));
        Add(root, "ElapsedTime" + s, f.CreateUInt32(3600));
        Add(root, "BytesProcessed" + s, f.CreateUInt64(123456789012ull));
        Add(root, "Kind" + s, f.CreateInt8(1));
        Add(root, "Email" + s, f.CreateString(u"backup-admins@example.com"));
        Add(root, "Host" + s, f.CreateString(u"mgmt-server.example.com"));
        Add(root, "Path" + s, f.CreateString(u"/var/lib/backups/accounting"));

        UnitPtr sources = f.CreateArray();
        for (uint32_t i = 0; i < 6; ++i) {
            UnitPtr source = f.CreateComposite();
            Add(source, "MachineID", f.CreateGuid(MakeGuid(10 + i)));
            // The product is computed in 64 bits, since the sixth source reaches 6000000000.
            Add(source, "Size", f.CreateUInt64(1000000000ull * (i + 1)));
            Por::AddArrayElement(*sources, std::move(source));
        }
        Add(root, "Sources" + s, std::move(sources));

        UnitPtr masks = f.CreateArray();
        for (const char16_t* mask : {u"*.tmp", u"*.bak", u"~*", u"Thumbs.db"})
            Por::AddArrayElement(*masks, f.CreateString(mask));
        Add(root, "ExclusionMasks" + s, Searchable(std::move(masks)));

        UnitPtr machines = f.CreateArray();
        for (uint32_t i = 0; i < 8; ++i)
            Por::AddArrayElement(*machines, f.CreateGuid(MakeGuid(100 + i + (i == 7 ? version : 0))));
        Add(root, "MachineIDs" + s, Searchable(std::move(machines)));

        UnitPtr schedule = f.CreateComposite();
        Add(schedule, "Enabled", f.CreateBool(true));
        Add(schedule, "Period", f.CreateUInt32(86400));
        Add(schedule, "StartTime", f.CreateInt64(1765497600));
        // The inner composite is filled before it is moved into schedule, and schedule before it
        // is moved into root, because each move gives the pointer away. The result is a value two
        // composites below the root.
        UnitPtr retry = f.CreateComposite();
        Add(retry, "MaxRetries", f.CreateUInt32(3 + version));
        Add(retry, "RetryPeriod", f.CreateUInt32(600));
        Add(schedule, "ReattemptOnError", std::move(retry));
        Add(root, "Schedule" + s, std::move(schedule));

        UnitPtr settings = f.CreateComposite();
        Add(settings, "Encryption", f.CreateBool(false));
        Add(settings, "FastBackup", f.CreateBool(true));
        Por::Util::AddTrait(*settings, "Is", f.CreateString(u"Dovo::Dto::Settings"), f);
        Add(root, "Settings" + s, std::move(settings));
    }
    // The root's traits are outside the loop, so they are added once whatever the scale.
    Por::Util::AddTrait(*root, "Is", f.CreateString(u"Dovo::Dto::ProtectionPlan"), f);
    Por::Util::AddNilTrait(*root, "PrimaryKey", f);
    return root;
}

// A stored row: what a tuple store keeps of a tuple.
struct StoredRow {
    // Rows own their text and bytes, so they stay usable after the walk that produced them. Value
    // holds raw bytes in a std::string, which may include zeros; Code must be kept with it to
    // interpret them.
    std::string Predicate;
    int Code;
    std::string Value;
};

// Keeps what an inserter would write: the predicate text and a copy of the value.
class RowWriter final : public Por::Flat::NullTupleProcessor, private Por::Flat::TupleVisitor {
public:
    // The dictionary is held by reference and must outlive the writer.
    explicit RowWriter(Por::Flat::PredicateDictionary& dictionary) : Dictionary(dictionary) {}
    bool Process(const Por::Flat::Tuple& tuple) override {
        // The empty row has to be appended first: Accept calls back into OnPredicate and OnValue,
        // and both fill in Rows.back().
        Rows.emplace_back();
        tuple.Accept(static_cast<Por::Flat::TupleVisitor&>(*this));
        return false;
    }
    std::vector<StoredRow> Rows;

private:
    // The subject is dropped because all rows of a sample share one; the rebuilding benchmarks
    // supply sample.Subject again.
    void OnSubject(const Common::Guid&) override {}
    void OnPredicate(const Por::Flat::TuplePredicate& predicate) override {
        // The predicate is rendered to text for every tuple, so that cost is part of BM_UnitToRows
        // and BM_RoundTrip.
        Rows.back().Predicate = Dictionary.Render(predicate);
    }
    void OnValue(int code, const void* value, size_t length) override {
        Rows.back().Code = code;
        // The explicit length keeps values with embedded zero bytes whole.
        Rows.back().Value.assign(static_cast<const char*>(value), length);
    }
    Por::Flat::PredicateDictionary& Dictionary;
};

// Receives the rebuilt object from the traveller and keeps the latest one, so that the benchmark
// has a result to hold on to.
class UnitSink final : public Por::ItemProcessor<Por::Unit> {
public:
    bool Process(Por::Unit& unit) override {
        Last = unit;
        return false;
    }
    Por::Unit Last;
};

// Only counts the changes reported, so that BM_Diff measures finding them and not applying them.
class CountingDiff final : public Por::Flat::TupleDiff {
public:
    void Insert(const Por::Flat::Tuple&) override { ++Calls; }
    void Update(const Por::Flat::Tuple&) override { ++Calls; }
    void Delete(const Por::Flat::Tuple&) override { ++Calls; }
    size_t Calls = 0;
};

// Everything the benchmarks of one scale share, prepared in advance. The constructor body may use
// Subject and Dictionary although they are declared last, because all members are initialized
// before it runs. The dictionary is not renewed between benchmarks: it has already served one
// complete walk of Object before any timing starts.
struct Sample {
    explicit Sample(uint32_t scale)
        : Object(TypicalObject(scale, 0)), Changed(TypicalObject(scale, 1)) {
        Por::Util::WriteUnitBlob(*Object, Blob);
        RowWriter writer(Dictionary);
        // This is the same walk that BM_UnitToRows times; its rows are the input of BM_RowsToUnit
        // and give the tuple counts that main prints.
        Por::Flat::VisitHeadPredicate(Por::ConstUnit(*Object), Subject, writer, Dictionary);
        Rows = std::move(writer.Rows);
    }
    UnitPtr Object;
    UnitPtr Changed;
    std::vector<uint8_t> Blob;
    std::vector<StoredRow> Rows;
    const Common::Guid Subject = MakeGuid(77);
    Por::Flat::PredicateDictionary Dictionary;
};

// Built on the first call and kept until the program exits. The benchmarks make that call through
// Of before their loops, so the construction is not timed.
Sample& Small() {
    static Sample sample(1);
    return sample;
}
Sample& Large() {
    static Sample sample(10);
    return sample;
}
// Any argument other than 1 selects the tenfold sample, so a new Arg value would need its own
// sample here.
Sample& Of(const benchmark::State& state) { return state.range(0) == 1 ? Small() : Large(); }

// The yardstick for the other benchmarks: one iteration both writes the blob and rebuilds the unit
// from it, starting from an empty vector so that its growth is included.
void BM_BlobWriteRead(benchmark::State& state) {
    Sample& sample = Of(state);
    for (auto _ : state) {
        std::vector<uint8_t> blob;
        Por::Util::WriteUnitBlob(*sample.Object, blob);
        benchmark::DoNotOptimize(Por::Util::UnitFromBlob(blob, DefaultFactory()));
    }
    // The blob has no tuples of its own; the counter shows how many the same object yields when
    // walked.
    state.counters["tuples"] = static_cast<double>(sample.Rows.size());
}
BENCHMARK(BM_BlobWriteRead)->Arg(1)->Arg(10);

void BM_UnitToRows(benchmark::State& state) {
    Sample& sample = Of(state);
    const Por::ConstUnit unit(*sample.Object);
    for (auto _ : state) {
        // A new writer per iteration makes the row vector grow from empty each time, as the blob
        // vector does in the yardstick.
        RowWriter writer(sample.Dictionary);
        Por::Flat::VisitHeadPredicate(unit, sample.Subject, writer, sample.Dictionary);
        benchmark::DoNotOptimize(writer.Rows.data());
    }
}
BENCHMARK(BM_UnitToRows)->Arg(1)->Arg(10);

void BM_RowsToUnit(benchmark::State& state) {
    Sample& sample = Of(state);
    for (auto _ : state) {
        // The sink is declared before the traveller that holds its address, so it is destroyed
        // after it.
        UnitSink sink;
        const auto traveller = Por::Flat::CreateTraveller(&sink, &sample.Dictionary);
        for (const StoredRow& row : sample.Rows) {
            // The predicate and the tuple point into the stored row instead of owning the data, so
            // the row must stay unchanged while Process runs. Rows are fed in the order the walk
            // wrote them.
            const Por::Flat::RenderedPredicate predicate(&row.Predicate);
            const Por::Flat::SimpleTuple tuple(sample.Subject, &predicate, row.Code,
                                               row.Value.data(), row.Value.size());
            traveller->Process(tuple);
        }
        // All rows carry the same subject, so none of them shows that the object is complete;
        // Finish does.
        traveller->Finish();
        // Keeps the compiler from discarding the rebuild; the validity itself is not checked.
        benchmark::DoNotOptimize(sink.Last.IsValid());
    }
}
BENCHMARK(BM_RowsToUnit)->Arg(1)->Arg(10);

// Joins the two previous benchmarks: the rows rebuilt here are the ones this iteration has just
// written, not sample.Rows, so the time covers both directions.
void BM_RoundTrip(benchmark::State& state) {
    Sample& sample = Of(state);
    const Por::ConstUnit unit(*sample.Object);
    for (auto _ : state) {
        RowWriter writer(sample.Dictionary);
        Por::Flat::VisitHeadPredicate(unit, sample.Subject, writer, sample.Dictionary);
        UnitSink sink;
        const auto traveller = Por::Flat::CreateTraveller(&sink, &sample.Dictionary);
        for (const StoredRow& row : writer.Rows) {
            const Por::Flat::RenderedPredicate predicate(&row.Predicate);
            const Por::Flat::SimpleTuple tuple(sample.Subject, &predicate, row.Code,
                                               row.Value.data(), row.Value.size());
            traveller->Process(tuple);
        }
        traveller->Finish();
        benchmark::DoNotOptimize(sink.Last.IsValid());
    }
}
BENCHMARK(BM_RoundTrip)->Arg(1)->Arg(10);

void BM_Diff(benchmark::State& state) {
    Sample& sample = Of(state);
    const Por::Flat::HeadPredicate head;
    // Both collections are made once, before the loop, and compared again in every iteration. They
    // use one subject, one head and one dictionary, so the two objects differ only in their
    // values.
    const auto stored = Por::Flat::MakeUnitTupleCollection(Por::ConstUnit(*sample.Object),
                                                           sample.Subject, head, sample.Dictionary);
    const auto current = Por::Flat::MakeUnitTupleCollection(
        Por::ConstUnit(*sample.Changed), sample.Subject, head, sample.Dictionary);
    size_t calls = 0;
    for (auto _ : state) {
        CountingDiff diff;
        Por::Flat::BuildTuplesDiff(*stored, *current, diff, &sample.Dictionary);
        // Every iteration compares the same pair, so the count of the last one stands for all.
        calls = diff.Calls;
    }
    state.counters["calls"] = static_cast<double>(calls);
}
BENCHMARK(BM_Diff)->Arg(1)->Arg(10);

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    // If a filter kept a sample from being used, it is built by these calls, so the line can be
    // printed in any case.
    std::printf("\nTypical object: %zu tuples, %zu blob bytes; grown tenfold: %zu tuples.\n",
                Small().Rows.size(), Small().Blob.size(), Large().Rows.size());
    std::printf("Against the blob write and read of the same object (target: within 5x):\n");
    // The suffix "/1" is how the library names a run registered with Arg(1); the tenfold runs end
    // in "/10".
    for (const char* name : {"BM_UnitToRows", "BM_RowsToUnit", "BM_RoundTrip", "BM_Diff"})
        reporter.PrintRatio(name, std::string(name) + "/1", "BM_BlobWriteRead/1");
    std::printf("Cost per tuple, tenfold object against the typical one (target: within 1.5x):\n");
    // The real growth in tuples is used instead of a flat 10, since the root's own traits are not
    // multiplied by the scale.
    const double tuples = static_cast<double>(Large().Rows.size()) /
                          static_cast<double>(Small().Rows.size());
    for (const char* name :
         {"BM_BlobWriteRead", "BM_UnitToRows", "BM_RowsToUnit", "BM_RoundTrip", "BM_Diff"}) {
        const double small = reporter.Get(std::string(name) + "/1");
        const double large = reporter.Get(std::string(name) + "/10");
        // Pairs without two positive times are left out, which also avoids dividing by zero. For
        // example, 2 us and 24 us with a tuple ratio of 10 print 24 / 2 / 10 = 1.20x.
        if (small > 0 && large > 0)
            std::printf("%-52s %6.2fx\n", name, large / small / tuples);
    }
    return 0;
}

// What the SQLite v1 object store costs over SQLite's own ways of moving the same data, on a
// file in a temporary directory:
// - 10,000 typical objects created one store transaction each (existence probe, v1 rows through
//   the object walk, the image) against the same rows and images written by prepared inserts,
//   one transaction per object;
// - the objects read back by report in pages of 1000 sorted by "DmlTimeStamp" (query over the
//   rows, one IN-list read of the page's images, objects decoded) against a plain SELECT of all
//   images, and against the same SELECT with every image decoded into an object.
// The peak resident memory after each phase is printed: the paged reads run right after the
// writes, so their peak shows that a page holds its images only while it is read; one selection
// of all objects holds all of them.
#include "db/data_connection.h"
#include "dml/api/object_key.h"
#include "dml/api/object_store.h"
#include "dml/api/report_specification.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "dml/store/sqlite_v1_object_store.h"
#include "dml/tuples/store_names.h"
#include "por/unit/const_unit.h"
#include "por/unit/in_memory_unit.h"
#include "por/utilities/property_trait_utils.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "ratio_reporter.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int ObjectCount = 10000;
// Must divide ObjectCount evenly for full pages: 10,000 / 1000 gives ten, at offsets 0 to 9000.
constexpr uint32_t PageSize = 1000;

using Por::Construction::UnitPtr;

// ru_maxrss is the high-water mark of the process, in kilobytes on Linux, and it never falls when
// memory is freed. A reading therefore includes all earlier phases, which is why main fixes the
// order of the runs.
long PeakKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

Por::Construction::UnitFactory& F() { return *Por::GetDefaultUnitFactory(); }

// Takes over the value: after the call the caller's pointer has been moved from, so anything still
// to be added to a nested unit must be added first.
void Add(Por::Construction::Unit& unit, const char* name, UnitPtr value) {
    Por::Util::AddProperty(unit, Por::Title(name), std::move(value), F());
}

// CreateArray returns a general unit without PushBack, so a local visitor fetches the concrete
// ArrayValue from it. The item is moved in, and the result is an array of one element.
UnitPtr Array(UnitPtr item) {
    UnitPtr unit = F().CreateArray();
    struct Reach : Por::Construction::NullVisitor {
        using Por::Construction::NullVisitor::Visit;
        // Points into the unit that was visited, so it may be used just as long as that unit
        // lives; here that is until the function returns it.
        Por::Construction::ArrayValue* Value = nullptr;
        void Visit(Por::Construction::ArrayValue& v) override { Value = &v; }
    } reach;
    unit->Accept(reach);
    reach.Value->PushBack(std::move(item));
    return unit;
}

// An activity-like object keyed by a GUID: a time stamp, state, names, a nested part, a list
// and its type trait; about fifteen rows.
UnitPtr TypicalObject(int i) {
    UnitPtr object = F().CreateComposite();
    Common::Guid id{};
    // The index goes into the first GUID field, so each object has its own key: i = 0 gives
    // A0000000 and i = 9999 gives A000270F. The same i yields the same key again in a later call.
    id.Data1 = 0xA0000000u + uint32_t(i);
    UnitPtr key = F().CreateGuid(id);
    // The trait marks the property as the key by being present; its value is nil. It has to be
    // attached before the key is moved into the object.
    Por::Util::AddTrait(*key, Por::Title("PrimaryKey"), F().CreateNil(), F());
    Add(*object, "ID", std::move(key));
    // The product is reduced before the base is added, so the stamps do not follow creation order:
    // i = 12 adds 95028, while i = 13 adds 102947 % 100003 = 2944. The 10,000 stamps are distinct,
    // because 7919 and 100003 share no factor and i stays below 100003. Sorting by them thus gives
    // one definite order.
    Add(*object, "DmlTimeStamp", F().CreateUInt64(1700000000000ull + uint64_t(i) * 7919 % 100003));
    Add(*object, "State", F().CreateInt32(i % 5));
    Add(*object, "Status", F().CreateInt32(i % 3));
    Add(*object, "Name", F().CreateString(u"Backup of the accounting share"));
    // Fifty host names repeat, so 200 objects share each one, whereas the name above is the same
    // for all objects.
    Add(*object, "Host", F().CreateString(Common::FromUtf8("host-" + std::to_string(i % 50))));
    UnitPtr details = F().CreateComposite();
    Add(*details, "MachineName", F().CreateString(u"MACHINE-07"));
    Add(*details, "Progress", F().CreateUInt32(uint32_t(i % 100)));
    Add(*details, "Message", F().CreateString(u"Copying files to the vault"));
    Add(*object, "Details", std::move(details));
    Add(*object, "Files", Array(F().CreateString(u"C:\\Data\\ledger.db")));
    // The read benchmarks select by this very trait and text, so a change here must be made in
    // their patterns as well.
    Por::Util::AddTrait(*object, Por::Title("Is"), F().CreateString(u"Machine::Activity"), F());
    return object;
}

// Members are destroyed in reverse order, so the store goes before the pattern factory it was
// created with and before the type that created it. Keep Store last.
struct Bench {
    std::string Directory;
    std::unique_ptr<Dml::ObjectStoreType> Type;
    std::unique_ptr<Dml::PatternFactory> Patterns;
    std::unique_ptr<Dml::ObjectStore> Store;
};
Bench* TheBench = nullptr;

bool Exec(sqlite3* handle, const std::string& sql) {
    return sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Each object gets a transaction of its own, and a step runs only if the one before it succeeded.
// Building the object is part of the measured time, unlike in the prepared inserts, which replay
// captured data.
void BM_V1StoreWrites(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < ObjectCount; ++i) {
            std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
            Common::Error result = TheBench->Store->BeginTransaction(transaction);
            if (result.IsSuccess())
                result = transaction->CreateObject(Por::Unit(TypicalObject(i)), nullptr);
            if (result.IsSuccess())
                result = transaction->Commit();
            if (!result.IsSuccess()) {
                state.SkipWithError("a write failed");
                // Leaves the loop over the objects; the outer loop then ends by itself, as it has
                // a single iteration.
                break;
            }
        }
    }
}
// Must stay at one iteration: a second pass would create objects with the same 10,000 keys again.
BENCHMARK(BM_V1StoreWrites)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The rows and images the store wrote, per subject.
struct Row {
    // Follows the column order of BusinessObjects, as SELECT * delivers it to CaptureData and the
    // five-parameter INSERT takes it back.
    std::string Subject, Predicate, Value;
    int ValueType = 0, Type = 0;
};
// Holds what one transaction of the baseline writes: the rows of an object together with its id
// and image.
struct Stored {
    std::vector<Row> Rows;
    std::string Id;
    std::vector<uint8_t> Image;
};
// Filled by CaptureData after the store's benchmarks and deleted by main once the prepared inserts
// have run.
std::vector<Stored>* TheData = nullptr;

// Walks the images and runs a second prepared query for the rows of each one, so the result has
// one entry per image. The two statements are independent, and resetting the inner one does not
// disturb the outer walk.
void CaptureData(sqlite3* handle) {
    TheData = new std::vector<Stored>();
    sqlite3_stmt* images = nullptr;
    sqlite3_prepare_v2(handle, "SELECT ObjectID, ObjectImage FROM BusinessObjectImage", -1, &images,
                       nullptr);
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(handle, "SELECT * FROM BusinessObjects WHERE Subject = ?", -1, &rows, nullptr);
    while (sqlite3_step(images) == SQLITE_ROW) {
        Stored stored;
        stored.Id = reinterpret_cast<const char*>(sqlite3_column_text(images, 0));
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(images, 1));
        // Copies the image at once, because the pointer from sqlite3_column_blob is valid only
        // until the statement is stepped again.
        stored.Image.assign(bytes, bytes + sqlite3_column_bytes(images, 1));
        // Rows carry the object's id with "-0" appended: an image with id X is matched to the rows
        // whose Subject is X-0. Rows under another suffix are not captured.
        const std::string subject = stored.Id + "-0";
        sqlite3_reset(rows);
        // SQLITE_TRANSIENT makes SQLite take its own copy. The string dies at the end of this
        // turn, while the statement keeps its binding until the next one.
        sqlite3_bind_text(rows, 1, subject.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(rows) == SQLITE_ROW) {
            auto text = [&](int c) {
                // sqlite3_column_text returns a null pointer for a NULL column, from which no
                // std::string can be built, so NULL is captured as an empty string.
                const unsigned char* t = sqlite3_column_text(rows, c);
                return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
            };
            stored.Rows.push_back({text(0), text(1), text(2), sqlite3_column_int(rows, 3),
                                   sqlite3_column_int(rows, 4)});
        }
        TheData->push_back(std::move(stored));
    }
    sqlite3_finalize(rows);
    sqlite3_finalize(images);
}

void BM_PreparedInsertsPerObject(benchmark::State& state) {
    const std::string file = TheBench->Directory + "/baseline.db3";
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3* handle = nullptr;
        sqlite3_open(file.c_str(), &handle);
        // Has to come before the first BEGIN, since SQLite does not switch into or out of WAL
        // within a transaction.
        Exec(handle, "PRAGMA journal_mode=WAL;");
        // Removes what main or an earlier run left in the tables, off the clock, so the inserts
        // begin with empty ones.
        Exec(handle, "DELETE FROM BusinessObjects; DELETE FROM BusinessObjectImage;");
        sqlite3_stmt* insertRow = nullptr;
        sqlite3_prepare_v2(handle, "INSERT INTO BusinessObjects VALUES(?, ?, ?, ?, ?)", -1,
                           &insertRow, nullptr);
        sqlite3_stmt* insertImage = nullptr;
        sqlite3_prepare_v2(handle, "INSERT INTO BusinessObjectImage VALUES(?, ?)", -1, &insertImage,
                           nullptr);
        state.ResumeTiming();
        // From here the clock runs. The rows and the image of an object share one transaction, so
        // there are as many commits as captured objects.
        for (const Stored& stored : *TheData) {
            Exec(handle, "BEGIN");
            for (const Row& row : stored.Rows) {
                sqlite3_reset(insertRow);
                // A length of -1 lets SQLite read up to the terminating zero, and SQLITE_STATIC
                // avoids a copy. Both the strings and the image below belong to TheData, which
                // outlives the step.
                sqlite3_bind_text(insertRow, 1, row.Subject.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(insertRow, 2, row.Predicate.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(insertRow, 3, row.Value.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_int(insertRow, 4, row.ValueType);
                sqlite3_bind_int(insertRow, 5, row.Type);
                sqlite3_step(insertRow);
            }
            sqlite3_reset(insertImage);
            sqlite3_bind_text(insertImage, 1, stored.Id.c_str(), -1, SQLITE_STATIC);
            // An image may contain zero bytes, so its length is passed explicitly.
            sqlite3_bind_blob(insertImage, 2, stored.Image.data(), int(stored.Image.size()),
                              SQLITE_STATIC);
            sqlite3_step(insertImage);
            Exec(handle, "COMMIT");
        }
        state.PauseTiming();
        sqlite3_finalize(insertRow);
        sqlite3_finalize(insertImage);
        sqlite3_close(handle);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PreparedInsertsPerObject)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Describes one page: a one-element array with the sort key, the page size and the number of
// objects to pass over. PageOptions(3000) asks for the 1000 objects that follow the first 3000 in
// stamp order.
UnitPtr PageOptions(uint32_t offset) {
    UnitPtr options = F().CreateComposite();
    UnitPtr key = F().CreateComposite();
    Add(*key, "DmlTimeStamp", F().CreateUInt64(0));
    Add(*options, "SortingOptions", Array(std::move(key)));
    Add(*options, "LimitOptions", F().CreateUInt32(PageSize));
    Add(*options, "OffsetOptions", F().CreateUInt32(offset));
    return options;
}

// Counts the objects and keeps none of them, so the consumer itself adds nothing to the memory
// peak.
class CountingConsumer final : public Dml::ObjectConsumer {
public:
    void OnObject(Por::Unit&) override { ++Objects; }
    long Objects = 0;
};

// Zero means not yet measured. BM_V1StoreReads sets it once, and main prints it.
long PeakAfterFirstPage = 0;

// One transaction spans all pages of an iteration, so the time holds a single begin and commit but
// ten reports. The counter is created anew each time, so it ends at the objects of one iteration
// and not of all three.
void BM_V1StoreReads(benchmark::State& state) {
    long objects = 0;
    for (auto _ : state) {
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        if (!TheBench->Store->BeginTransaction(transaction).IsSuccess()) {
            state.SkipWithError("no transaction");
            break;
        }
        CountingConsumer counter;
        for (uint32_t offset = 0; offset < uint32_t(ObjectCount); offset += PageSize) {
            // The pattern is built again for each page because the report takes it over by move.
            UnitPtr pattern = F().CreateComposite();
            Por::Util::AddTrait(*pattern, Por::Title("Is"), F().CreateString(u"Machine::Activity"), F());
            Dml::ReportSpecification report(
                Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(pattern))),
                Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(PageOptions(offset))));
            if (!transaction->ReadObjects(report, counter).IsSuccess()) {
                state.SkipWithError("a report failed");
                break;
            }
            // The second condition keeps the value of the first iteration. Later iterations also
            // pass offset 0, but by then the high-water mark includes all ten pages.
            if (offset == 0 && PeakAfterFirstPage == 0)
                PeakAfterFirstPage = PeakKb();
        }
        transaction->Commit();
        objects = counter.Objects;
    }
    // Shows how many objects arrived, 10,000 if nothing is missing. Without it, a report that
    // matched nothing would merely look fast.
    state.counters["objects"] = static_cast<double>(objects);
}
BENCHMARK(BM_V1StoreReads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// All objects in one selection without sorting: what the paging and sorting query adds.
void BM_V1StoreReadsOnePass(benchmark::State& state) {
    long objects = 0;
    for (auto _ : state) {
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        if (!TheBench->Store->BeginTransaction(transaction).IsSuccess()) {
            state.SkipWithError("no transaction");
            break;
        }
        CountingConsumer counter;
        UnitPtr pattern = F().CreateComposite();
        Por::Util::AddTrait(*pattern, Por::Title("Is"), F().CreateString(u"Machine::Activity"), F());
        // The empty second argument leaves out sorting, limit and offset, so one report delivers
        // all matching objects.
        Dml::ReportSpecification report(
            Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(pattern))),
            Por::ConstUnit());
        if (!transaction->ReadObjects(report, counter).IsSuccess()) {
            state.SkipWithError("a report failed");
            break;
        }
        transaction->Commit();
        objects = counter.Objects;
    }
    state.counters["objects"] = static_cast<double>(objects);
}
BENCHMARK(BM_V1StoreReadsOnePass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SelectImagesBaseline(benchmark::State& state) {
    sqlite3* handle = nullptr;
    sqlite3_open((TheBench->Directory + "/store.db3").c_str(), &handle);
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(handle, "SELECT ObjectID, ObjectImage FROM BusinessObjectImage", -1,
                           &statement, nullptr);
        // Sums the lengths and copies no value, which makes this the cheapest of the reads
        // compared here.
        long long sum = 0;
        while (sqlite3_step(statement) == SQLITE_ROW)
            sum += sqlite3_column_bytes(statement, 0) + sqlite3_column_bytes(statement, 1);
        benchmark::DoNotOptimize(sum);
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
}
BENCHMARK(BM_SelectImagesBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The plain SELECT with every image decoded into an object: the floor of any read from images.
void BM_SelectAndDecodeBaseline(benchmark::State& state) {
    sqlite3* handle = nullptr;
    sqlite3_open((TheBench->Directory + "/store.db3").c_str(), &handle);
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(handle, "SELECT ObjectID, ObjectImage FROM BusinessObjectImage", -1,
                           &statement, nullptr);
        long objects = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // SQLite owns these bytes until the next step. The object decoded from them is
            // destroyed at the end of the same turn, before that step happens.
            const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 1));
            Por::Unit object;
            object.LoadBlob(bytes, size_t(sqlite3_column_bytes(statement, 1)));
            // Counting valid objects gives DoNotOptimize a result that depends on the decoding, so
            // the compiler cannot discard it.
            objects += object.IsValid() ? 1 : 0;
        }
        benchmark::DoNotOptimize(objects);
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
}
BENCHMARK(BM_SelectAndDecodeBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    char pattern[] = "/tmp/sqlite_v1_store_bench.XXXXXX";
    if (!mkdtemp(pattern)) {
        std::printf("cannot make a temporary directory\n");
        return 1;
    }
    Bench bench;
    TheBench = &bench;
    bench.Directory = pattern;
    bench.Patterns = Dml::CreateUnitMatchPatternFactory();
    try {
        auto configuration = std::make_shared<Dml::SqliteV1Configuration>();
        {
            // Creates the empty tables that the prepared inserts fill. The scope drops this
            // database again, since the benchmark opens the file with its own handle.
            auto baseline = Dml::OpenConfiguredSqliteDatabase(
                Common::FromUtf8(bench.Directory + "/baseline.db3"), configuration);
            auto connection = baseline->Connect();
            configuration->CreateSchema(*connection, Dml::TupleStoreNames(""));
        }
        bench.Type = Dml::CreateSqliteV1ObjectStoreType(
            Dml::OpenConfiguredSqliteDatabase(Common::FromUtf8(bench.Directory + "/store.db3"),
                                              configuration),
            configuration);
        bench.Store = bench.Type->CreateObjectStore(*bench.Patterns, "");
    } catch (const Common::Error& error) {
        std::printf("cannot prepare the files: %s\n", Common::ToUtf8(error.GetMessage()).c_str());
        return 1;
    }
    RatioReporter reporter;
    const long peakStart = PeakKb();
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_V1StoreWrites");
    const long peakWritten = PeakKb();
    // The paged reads first, while nothing else has grown the process: their peak is theirs.
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_V1StoreReads/");
    // The slash that ends the filter above matches the suffix of the full run name, as in
    // "BM_V1StoreReads/iterations:3". Without it the filter would also select
    // BM_V1StoreReadsOnePass, and its memory would count towards this peak.
    const long peakPaged = PeakKb();
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_V1StoreReadsOnePass");
    const long peakOnePass = PeakKb();
    {
        // The capture holds all rows and images in memory, so it has to wait until the last peak
        // has been read.
        sqlite3* handle = nullptr;
        sqlite3_open((bench.Directory + "/store.db3").c_str(), &handle);
        CaptureData(handle);
        // The store's own reads are over by now, so these statistics can affect just the plain
        // SELECTs that follow.
        Exec(handle, "ANALYZE");
        sqlite3_close(handle);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_PreparedInserts");
    delete TheData;
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_(SelectImagesBaseline|SelectAndDecodeBaseline)");
    benchmark::Shutdown();
    // The store goes before the type that created it, and both go before their files are deleted.
    bench.Store.reset();
    bench.Type.reset();
    std::system(("rm -rf '" + bench.Directory + "'").c_str());
    std::fflush(stdout);
    // Nanoseconds for the single iteration, divided by the objects and by 1000: 3,000,000,000 ns
    // gives 300 us each.
    std::printf("\nwrite time per object: %.1f us\n", reporter.Get("BM_V1StoreWrites") / ObjectCount / 1e3);
    std::printf("peak resident KB: start %ld, after writes %ld, after the first page %ld, after "
                "all pages %ld, after one selection of all objects %ld\n",
                peakStart, peakWritten, PeakAfterFirstPage, peakPaged, peakOnePass);
    reporter.PrintRatio("writes: store / prepared inserts, one transaction each",
                        "BM_V1StoreWrites", "BM_PreparedInsertsPerObject");
    reporter.PrintRatio("reads in pages of 1000: store / plain SELECT of the images",
                        "BM_V1StoreReads", "BM_SelectImagesBaseline");
    reporter.PrintRatio("reads in one unsorted selection / plain SELECT of the images",
                        "BM_V1StoreReadsOnePass", "BM_SelectImagesBaseline");
    reporter.PrintRatio("reads in pages of 1000: store / SELECT with images decoded",
                        "BM_V1StoreReads", "BM_SelectAndDecodeBaseline");
    reporter.PrintRatio("reads in one selection / SELECT with images decoded",
                        "BM_V1StoreReadsOnePass", "BM_SelectAndDecodeBaseline");
    return 0;
}

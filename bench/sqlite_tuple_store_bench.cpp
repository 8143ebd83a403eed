// What the SQLite v2 tuple store costs over SQLite's own ways of moving the same rows, on a file
// in a temporary directory:
// - 10,000 typical objects written one store transaction each (recorder, named statements,
//   "murmur" in SQL) against the same rows written by prepared inserts, one transaction per
//   object and all in one transaction;
// - the objects read back in pages of 1000 sorted by "DmlTimeStamp" (report query, row
//   interpreter, traveller) against a plain SELECT of their NormTuple rows, and the same pages
//   delivered as tuples only, to show what building the objects adds.
// The peak resident memory after each phase is printed.
#include "dml/tuple_store/sqlite_configuration.h"
#include "dml/tuple_store/sqlite_tuple_store.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "ratio_reporter.h"
#include "tuple_store_bench_parts.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace {

using BenchObjects::PeakKb;
using TupleStoreBench::ObjectCount;
using TupleStoreBench::PeakAfterFirstPage;

// Adds the temporary directory to the shared bench store, so that the plain SQLite baselines can
// open the same files by path. main sets it before it opens a database.
struct Store : TupleStoreBench::Store {
    Store() : TupleStoreBench::Store(&Dml::CreateDbTupleStore, "") {}
    std::string Directory;
};

// Points to the Store on main's stack, because a benchmark function receives nothing but its
// State. main sets it before the first run.
Store* TheStore = nullptr;

bool Exec(sqlite3* handle, const std::string& sql) {
    return sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

void BM_StoreWrites(benchmark::State& state) {
    for (auto _ : state) {
        if (!TupleStoreBench::WriteActivities(state, *TheStore))
            break;
    }
}
// A single iteration writes the whole set of objects once. main divides this one time by
// ObjectCount, and CaptureRows later copies what this run left in the file.
BENCHMARK(BM_StoreWrites)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The rows the store wrote, per subject id: table and column values.
using Cell = std::variant<std::monostate, int64_t, std::string>;
// Table points to a string literal from CaptureRows, so it needs no owner. Cells keep the column
// order of SELECT *, which lets cell c go to insert parameter c + 1.
struct Row {
    const char* Table;
    std::vector<Cell> Cells;
};
std::map<int64_t, std::vector<Row>>* TheRows = nullptr;

// Groups the rows of all four tables by subject, relying on column 0 of each table being the
// subject id. Because Subject is read first, a subject's own row comes before its tuples when
// PreparedInserts replays the vector.
void CaptureRows(sqlite3* handle) {
    TheRows = new std::map<int64_t, std::vector<Row>>();
    for (const char* table : {"Subject", "NormTuple", "NumericTuple", "StringTuple"}) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(handle, (std::string("SELECT * FROM ") + table).c_str(), -1, &statement,
                           nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            Row row{table, {}};
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                // The stored type picks the variant alternative: NULL becomes monostate, an
                // integer stays a number, and the rest is kept as bytes that PreparedInserts binds
                // as text. The explicit length keeps embedded zero bytes.
                switch (sqlite3_column_type(statement, c)) {
                    case SQLITE_NULL: row.Cells.emplace_back(); break;
                    case SQLITE_INTEGER: row.Cells.emplace_back(sqlite3_column_int64(statement, c)); break;
                    default:
                        row.Cells.emplace_back(std::string(
                            static_cast<const char*>(sqlite3_column_blob(statement, c)),
                            size_t(sqlite3_column_bytes(statement, c))));
                }
            }
            (*TheRows)[sqlite3_column_int64(statement, 0)].push_back(std::move(row));
        }
        sqlite3_finalize(statement);
    }
}

std::string BaselineFile() { return TheStore->Directory + "/baseline.db3"; }

// The same rows through one prepared insert per table into a file of the same schema;
// perObject: one transaction each, as the store commits them.
void PreparedInserts(benchmark::State& state, bool perObject) {
    for (auto _ : state) {
        // Opening, emptying and preparing stay off the clock, so the measured part is the
        // transactions, binds and steps.
        state.PauseTiming();
        sqlite3* handle = nullptr;
        sqlite3_open(BaselineFile().c_str(), &handle);
        // This setting belongs to the connection and not to the file, so it has to be repeated for
        // each handle opened here.
        Exec(handle, "PRAGMA synchronous = NORMAL;");
        // Each iteration must begin with empty tables; otherwise the second of the three would
        // insert the same rows on top of the first.
        for (const char* table : {"Subject", "NormTuple", "NumericTuple", "StringTuple"})
            Exec(handle, std::string("DELETE FROM ") + table);
        std::map<std::string, sqlite3_stmt*> inserts;
        for (const char* table : {"Subject", "NormTuple", "NumericTuple", "StringTuple"}) {
            // The number of placeholders must equal the number of cells captured per row: two for
            // Subject, four for the tuple tables. A further column in the schema has to be added
            // here too.
            const std::string sql = std::string("INSERT INTO ") + table +
                                    (table == std::string("Subject") ? " VALUES(?, ?)"
                                                                     : " VALUES(?, ?, ?, ?)");
            sqlite3_prepare_v2(handle, sql.c_str(), -1, &inserts[table], nullptr);
        }
        state.ResumeTiming();
        if (!perObject)
            Exec(handle, "BEGIN");
        for (const auto& [subject, rows] : *TheRows) {
            if (perObject)
                Exec(handle, "BEGIN");
            for (const Row& row : rows) {
                sqlite3_stmt* insert = inserts[row.Table];
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                // A reset keeps the old bindings, which is why NULL cells are bound explicitly
                // below instead of being skipped.
                sqlite3_reset(insert);
                for (size_t c = 0; c < row.Cells.size(); ++c) {
                    // Parameters count from 1 and cells from 0. Text is bound with SQLITE_STATIC,
                    // so SQLite makes no copy; the bytes belong to TheRows, which main keeps until
                    // these benchmarks are done.
                    const Cell& cell = row.Cells[c];
                    if (const int64_t* number = std::get_if<int64_t>(&cell))
                        sqlite3_bind_int64(insert, int(c) + 1, *number);
                    else if (const std::string* text = std::get_if<std::string>(&cell))
                        sqlite3_bind_text(insert, int(c) + 1, text->data(), int(text->size()),
                                          SQLITE_STATIC);
                    else
                        sqlite3_bind_null(insert, int(c) + 1);
                }
                sqlite3_step(insert);
            }
            if (perObject)
                Exec(handle, "COMMIT");
        }
        if (!perObject)
            Exec(handle, "COMMIT");
        state.PauseTiming();
        for (auto& entry : inserts)
            sqlite3_finalize(entry.second);
        sqlite3_close(handle);
        // The clock has to run again before the iteration ends, since the next one starts by
        // pausing it.
        state.ResumeTiming();
    }
}

void BM_PreparedInsertsPerObject(benchmark::State& state) { PreparedInserts(state, true); }
BENCHMARK(BM_PreparedInsertsPerObject)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PreparedInsertsAllInOne(benchmark::State& state) { PreparedInserts(state, false); }
BENCHMARK(BM_PreparedInsertsAllInOne)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StoreReads(benchmark::State& state) { TupleStoreBench::ReadPages(state, *TheStore, true); }
BENCHMARK(BM_StoreReads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StoreReadsTuplesOnly(benchmark::State& state) {
    TupleStoreBench::ReadPages(state, *TheStore, false);
}
BENCHMARK(BM_StoreReadsTuplesOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Opens the file once, before the timed loop, but prepares the statement in each iteration, so the
// time covers preparing, stepping and finalizing.
void BM_SelectBaseline(benchmark::State& state) {
    sqlite3* handle = nullptr;
    sqlite3_open((TheStore->Directory + "/store.db3").c_str(), &handle);
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(handle, "SELECT Subject, Predicate, Value, ValueType FROM NormTuple", -1,
                           &statement, nullptr);
        // Adding up the ids and value lengths makes the loop use each row, and DoNotOptimize keeps
        // the compiler from dropping the result.
        long long sum = 0;
        while (sqlite3_step(statement) == SQLITE_ROW)
            sum += sqlite3_column_int64(statement, 0) + sqlite3_column_bytes(statement, 2);
        benchmark::DoNotOptimize(sum);
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
}
BENCHMARK(BM_SelectBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/sqlite_tuple_store_bench.XXXXXX";
    if (!mkdtemp(pattern)) {
        std::printf("cannot make a temporary directory\n");
        return 1;
    }
    const auto configuration = std::make_shared<Dml::SqliteConfiguration>(1);
    Store store;
    TheStore = &store;
    store.Directory = pattern;
    try {
        // One configuration creates both files, which gives the baseline the schema the store
        // uses. The order matters: store.Database is overwritten on each pass, so store.db3 must
        // come last to remain the open one.
        for (const char* file : {"/baseline.db3", "/store.db3"}) {
            store.Database = Dml::OpenConfiguredSqliteDatabase(
                Common::FromUtf8(store.Directory + file), configuration);
            auto connection = store.Database->Connect();
            configuration->CreateSchema(*connection, store.Names);
        }
    } catch (const Common::Error& error) {
        std::printf("cannot prepare the files: %s\n", Common::ToUtf8(error.GetMessage()).c_str());
        return 1;
    }
    RatioReporter reporter;
    const long peakStart = PeakKb();
    // The writes must run first: the captured rows and the read benchmarks depend on what they
    // leave in store.db3.
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_StoreWrites");
    const long peakWritten = PeakKb();
    {
        // A second, short-lived connection copies the rows for the prepared inserts. ANALYZE then
        // gathers planner statistics before any of the reads run.
        sqlite3* handle = nullptr;
        sqlite3_open((store.Directory + "/store.db3").c_str(), &handle);
        CaptureRows(handle);
        Exec(handle, "ANALYZE");
        sqlite3_close(handle);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_PreparedInserts");
    delete TheRows;
    const long peakBeforeReads = PeakKb();
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_(StoreReads|StoreReadsTuplesOnly|SelectBaseline)");
    const long peakRead = PeakKb();
    benchmark::Shutdown();
    // Gives up the store's database before the directory beneath it is deleted.
    store.Database.reset();
    std::system(("rm -rf '" + store.Directory + "'").c_str());
    std::fflush(stdout);
    // The reporter's time is in nanoseconds per iteration, and one iteration writes all objects:
    // 2,000,000,000 ns / 10,000 / 1000 gives 200 us per object.
    std::printf("\nwrite time per object: %.1f us\n", reporter.Get("BM_StoreWrites") / ObjectCount / 1e3);
    std::printf("peak resident KB: start %ld, after writes %ld, before reads %ld, after the first "
                "page %ld, after all pages %ld\n",
                peakStart, peakWritten, peakBeforeReads, PeakAfterFirstPage, peakRead);
    reporter.PrintRatio("writes: store / prepared inserts, one transaction each",
                        "BM_StoreWrites", "BM_PreparedInsertsPerObject");
    reporter.PrintRatio("writes: store / prepared inserts, all in one", "BM_StoreWrites",
                        "BM_PreparedInsertsAllInOne");
    reporter.PrintRatio("reads in pages of 1000: store / plain SELECT", "BM_StoreReads",
                        "BM_SelectBaseline");
    reporter.PrintRatio("reads, tuples only (no objects built) / plain SELECT",
                        "BM_StoreReadsTuplesOnly", "BM_SelectBaseline");
    return 0;
}

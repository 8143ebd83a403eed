// What the SQLite v2 tuple store costs over SQLite's own ways of moving the same rows, on a file
// in a temporary directory:
// - 10,000 typical objects written one store transaction each (recorder, named statements,
//   "murmur" in SQL) against the same rows written by prepared inserts, one transaction per
//   object and all in one transaction;
// - the objects read back in pages of 1000 sorted by "DmlTimeStamp" (report query, row
//   interpreter, traveller) against a plain SELECT of their NormTuple rows, and the same pages
//   delivered as tuples only, to show what building the objects adds.
// The peak resident memory after each phase is printed.
#include "db/data_connection.h"
#include "dml/api/report_specification.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "dml/tuple_store/sqlite_tuple_store.h"
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/registry_changes.h"
#include "dml/tuples/store_names.h"
#include "dml/tuples/tuple_generation.h"
#include "dml/tuples/tuple_traveller.h"
#include "por/const_unit.h"
#include "por/in_memory_unit.h"
#include "por/property_trait_utils.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "ratio_reporter.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace {

constexpr int kObjects = 10000;
constexpr uint32_t kPage = 1000;

using Por::Construction::UnitPtr;

long PeakKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

Por::Construction::UnitFactory& F() { return *Por::GetDefaultUnitFactory(); }

void Add(Por::Construction::Unit& unit, const char* name, UnitPtr value) {
    Por::Util::AddProperty(unit, Por::Title(name), std::move(value), F());
}

UnitPtr Array(UnitPtr item) {
    UnitPtr unit = F().CreateArray();
    struct Reach : Por::Construction::NullVisitor {
        using Por::Construction::NullVisitor::Visit;
        Por::Construction::ArrayValue* Value = nullptr;
        void Visit(Por::Construction::ArrayValue& v) override { Value = &v; }
    } reach;
    unit->Accept(reach);
    reach.Value->PushBack(std::move(item));
    return unit;
}

// An activity as the management server keeps thousands of: a time stamp, state, names, a
// nested part and its type trait; about a dozen tuples.
UnitPtr TypicalObject(int i) {
    UnitPtr object = F().CreateComposite();
    Add(*object, "DmlTimeStamp", F().CreateUInt64(1700000000000ull + uint64_t(i) * 7919 % 100003));
    Add(*object, "ID", F().CreateString(Common::FromUtf8("activity-" + std::to_string(i))));
    Add(*object, "State", F().CreateInt32(i % 5));
    Add(*object, "Status", F().CreateInt32(i % 3));
    Add(*object, "Name", F().CreateString(u"Backup of the accounting share"));
    Add(*object, "Host", F().CreateString(Common::FromUtf8("host-" + std::to_string(i % 50))));
    UnitPtr details = F().CreateComposite();
    Add(*details, "MachineName", F().CreateString(u"MACHINE-07"));
    Add(*details, "Progress", F().CreateUInt32(uint32_t(i % 100)));
    Add(*details, "Message", F().CreateString(u"Copying files to the vault"));
    Add(*object, "Details", std::move(details));
    Por::Util::AddTrait(*object, Por::Title("Is"), F().CreateString(u"Activity"), F());
    return object;
}

Common::Guid Subject(int i) {
    Common::Guid guid{};
    guid.Data1 = 0xA0000000u + uint32_t(i);
    guid.Data4[7] = 0x77;
    return guid;
}

struct Store {
    std::string Directory;
    std::shared_ptr<Dml::SqliteConfiguration> Configuration;
    std::unique_ptr<Data::Database> Database;
    Dml::TupleStoreNames Names{""};
    Por::Flat::PredicateDictionary Dictionary;
    std::unique_ptr<Dml::IndexedPredicateRegistry> Registry;
};

Store* TheStore = nullptr;

bool Exec(sqlite3* handle, const std::string& sql) {
    return sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

void BM_StoreWrites(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < kObjects; ++i) {
            std::unique_ptr<Data::Connection> connection = TheStore->Database->Connect();
            auto store = Dml::CreateDbTupleStore(*connection, TheStore->Names, false);
            if (!TheStore->Registry) {
                TheStore->Registry = store->CreatePredicateRegistry(TheStore->Dictionary);
                TheStore->Registry->Load(*connection);
            }
            store->SetPredicateRegistry(TheStore->Registry.get());
            connection->BeginTransaction();
            auto recorder = store->CreateRecorder();
            Por::Flat::VisitHeadPredicate(Por::ConstUnit(*TypicalObject(i)), Subject(i), *recorder,
                                          TheStore->Dictionary);
            Common::Error result = recorder->End();
            if (result.IsSuccess())
                result = connection->Commit();
            else
                connection->Rollback();
            if (!result.IsSuccess()) {
                store->GetRegistryChanges().Undo();
                state.SkipWithError("a write failed");
                break;
            }
            store->GetRegistryChanges().Keep();
        }
    }
}
BENCHMARK(BM_StoreWrites)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The rows the store wrote, per subject id: table and column values.
using Cell = std::variant<std::monostate, int64_t, std::string>;
struct Row {
    const char* Table;
    std::vector<Cell> Cells;
};
std::map<int64_t, std::vector<Row>>* TheRows = nullptr;

void CaptureRows(sqlite3* handle) {
    TheRows = new std::map<int64_t, std::vector<Row>>();
    for (const char* table : {"Subject", "NormTuple", "NumericTuple", "StringTuple"}) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(handle, (std::string("SELECT * FROM ") + table).c_str(), -1, &statement,
                           nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            Row row{table, {}};
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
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
        state.PauseTiming();
        sqlite3* handle = nullptr;
        sqlite3_open(BaselineFile().c_str(), &handle);
        Exec(handle, "PRAGMA synchronous = NORMAL;");
        for (const char* table : {"Subject", "NormTuple", "NumericTuple", "StringTuple"})
            Exec(handle, std::string("DELETE FROM ") + table);
        std::map<std::string, sqlite3_stmt*> inserts;
        for (const char* table : {"Subject", "NormTuple", "NumericTuple", "StringTuple"}) {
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
                sqlite3_reset(insert);
                for (size_t c = 0; c < row.Cells.size(); ++c) {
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
        state.ResumeTiming();
    }
}

void BM_PreparedInsertsPerObject(benchmark::State& state) { PreparedInserts(state, true); }
BENCHMARK(BM_PreparedInsertsPerObject)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PreparedInsertsAllInOne(benchmark::State& state) { PreparedInserts(state, false); }
BENCHMARK(BM_PreparedInsertsAllInOne)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

UnitPtr PageOptions(uint32_t offset) {
    UnitPtr options = F().CreateComposite();
    UnitPtr key = F().CreateComposite();
    Add(*key, "DmlTimeStamp", F().CreateUInt64(0));
    Add(*options, "SortingOptions", Array(std::move(key)));
    Add(*options, "LimitOptions", F().CreateUInt32(kPage));
    Add(*options, "OffsetOptions", F().CreateUInt32(offset));
    return options;
}

class CountingUnits final : public Por::ItemProcessor<Por::Unit> {
public:
    bool Process(Por::Unit&) override {
        ++Units;
        return false;
    }
    long Units = 0;
};

long PeakAfterFirstPage = 0;

// Counts the tuples without building objects: what the query and the row interpreter cost.
class CountingTuples final : public Por::Flat::NullTupleProcessor {
public:
    bool Process(const Por::Flat::Tuple&) override {
        ++Tuples;
        return false;
    }
    long Tuples = 0;
};

void StoreReads(benchmark::State& state, bool buildObjects) {
    long units = 0;
    for (auto _ : state) {
        std::unique_ptr<Data::Connection> connection = TheStore->Database->Connect();
        auto store = Dml::CreateDbTupleStore(*connection, TheStore->Names, false);
        store->SetPredicateRegistry(TheStore->Registry.get());
        connection->BeginTransaction();
        units = 0;
        for (uint32_t offset = 0; offset < uint32_t(kObjects); offset += kPage) {
            UnitPtr pattern = F().CreateComposite();
            Por::Util::AddTrait(*pattern, Por::Title("Is"), F().CreateString(u"Activity"), F());
            Dml::ReportSpecification report(
                Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(pattern))),
                Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(PageOptions(offset))));
            CountingUnits counter;
            CountingTuples tuples;
            auto traveller = Por::Flat::CreateTraveller(&counter, &TheStore->Dictionary);
            Por::Flat::TupleProcessor& consumer =
                buildObjects ? static_cast<Por::Flat::TupleProcessor&>(*traveller) : tuples;
            if (!store->Query(report, consumer).IsSuccess()) {
                state.SkipWithError("a report failed");
                break;
            }
            units += buildObjects ? counter.Units : tuples.Tuples;
            if (offset == 0 && PeakAfterFirstPage == 0)
                PeakAfterFirstPage = PeakKb();
        }
        connection->Commit();
        store->GetRegistryChanges().Keep();
    }
    state.counters[buildObjects ? "objects" : "tuples"] = static_cast<double>(units);
}

void BM_StoreReads(benchmark::State& state) { StoreReads(state, true); }
BENCHMARK(BM_StoreReads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StoreReadsTuplesOnly(benchmark::State& state) { StoreReads(state, false); }
BENCHMARK(BM_StoreReadsTuplesOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SelectBaseline(benchmark::State& state) {
    sqlite3* handle = nullptr;
    sqlite3_open((TheStore->Directory + "/store.db3").c_str(), &handle);
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(handle, "SELECT Subject, Predicate, Value, ValueType FROM NormTuple", -1,
                           &statement, nullptr);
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
    char pattern[] = "/tmp/sqlite_tuple_store_bench.XXXXXX";
    if (!mkdtemp(pattern)) {
        std::printf("cannot make a temporary directory\n");
        return 1;
    }
    Store store;
    TheStore = &store;
    store.Directory = pattern;
    store.Configuration = std::make_shared<Dml::SqliteConfiguration>(1);
    try {
        for (const char* file : {"/baseline.db3", "/store.db3"}) {
            store.Database = Dml::OpenConfiguredSqliteDatabase(
                Common::FromUtf8(store.Directory + file), store.Configuration);
            auto connection = store.Database->Connect();
            store.Configuration->CreateSchema(*connection, store.Names);
        }
    } catch (const Common::Error& error) {
        std::printf("cannot prepare the files: %s\n", Common::ToUtf8(error.GetMessage()).c_str());
        return 1;
    }
    RatioReporter reporter;
    const long peakStart = PeakKb();
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_StoreWrites");
    const long peakWritten = PeakKb();
    {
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
    store.Database.reset();
    std::system(("rm -rf '" + store.Directory + "'").c_str());
    std::fflush(stdout);
    std::printf("\nwrite time per object: %.1f us\n", reporter.Get("BM_StoreWrites") / kObjects / 1e3);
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

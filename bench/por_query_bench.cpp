// Every report a `copy` reads (a batch of 1000 objects of one type sorted by "DmlTimeStamp", and
// the count before it) is translated into SQL before the store prepares it. Measured: the
// translation of a batch report, of a count, and of a wide pattern (ten properties with match
// traits), each against preparing the batch statement on an SQLite file with the tuple tables
// (the yardstick: translation should stay a small part of the cost of every read).
#include "common/guid.h"
#include "db/data_connection.h"
#include "db/sqlite/sqlite_database.h"
#include "dml/api/report_specification.h"
#include "dml/tuples/por_query.h"
#include "dml/tuples/query_recipient.h"
#include "por/unit/array_operations.h"
#include "por/unit/in_memory_unit.h"
#include "por/utilities/property_trait_utils.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using Por::Construction::UnitPtr;

Por::Construction::UnitFactory& F() { return Por::Construction::InMemoryUnitFactory::Instance(); }

// Answers every path with an id of its own, as a store's indexer does once it knows them.
class IndexerLikeRecipient final : public Dml::SqlQueryRecipient {
public:
    IndexerLikeRecipient() : Dml::SqlQueryRecipient(Dml::TupleStoreNames("").GetV2Names()) {}
    // The size is taken before the insertion, so the first path gets 42 and the second 43. emplace
    // leaves an existing entry alone, so a path seen again keeps its id.
    uint32_t LookupPredicate(const std::string& path) const override {
        auto [entry, added] = Ids.emplace(path, static_cast<uint32_t>(Ids.size() + 42));
        return entry->second;
    }
    // The reports built here match on no subject id, so a constant is enough.
    uint32_t LookupSubject(const Common::Guid&) const override { return 0; }
    bool UsesNumericValues() const override { return true; }
    bool HashesStringValues() const override { return true; }

private:
    // Mutable because the lookup is const in the base class yet has to remember new paths.
    mutable std::map<std::string, uint32_t> Ids;
};

// Takes the unit and hands it back, so a trait can be attached inside the expression that builds a
// property.
UnitPtr WithTrait(UnitPtr unit, const char* name, UnitPtr value) {
    Por::Util::AddTrait(*unit, Por::Title(std::string(name)), std::move(value), F());
    return unit;
}

// Unlike WithTrait this leaves the unit with the caller and takes over only the value.
void Add(UnitPtr& unit, const char* name, UnitPtr value) {
    Por::Util::AddProperty(*unit, Por::Title(std::string(name)), std::move(value), F());
}

// Gives up the mutable pointer for a shared const one, so a unit must be complete before it is
// passed here.
std::shared_ptr<const Por::View::Unit> Share(UnitPtr unit) {
    return std::shared_ptr<const Por::View::Unit>(std::move(unit));
}

// Both forms share one pattern, objects of one type whose DmlTimeStamp is greater than 1234567.
// Only the options differ: a count has a Counter, a batch has a sort key and a limit of 1000.
Dml::ReportSpecification BatchReport(bool count) {
    UnitPtr pattern =
        WithTrait(F().CreateComposite(), "Is", F().CreateString(u"Dovo::Dto::ProtectionPlan"));
    // The value to compare with sits in the trait; the 0 is the property's own value.
    Add(pattern, "DmlTimeStamp",
        WithTrait(F().CreateUInt64(0), "Greater", F().CreateUInt64(1234567)));
    UnitPtr options = F().CreateComposite();
    if (count) {
        Add(options, "Counter", F().CreateComposite());
    } else {
        UnitPtr key = F().CreateComposite();
        Add(key, "DmlTimeStamp", F().CreateUInt64(0));
        UnitPtr sorting = F().CreateArray();
        Por::AddArrayElement(*sorting, std::move(key));
        Add(options, "SortingOptions", std::move(sorting));
        Add(options, "LimitOptions", F().CreateUInt32(1000));
    }
    return Dml::ReportSpecification(Por::ConstUnit(Share(std::move(pattern))),
                                    Por::ConstUnit(Share(std::move(options))));
}

// Ten properties: five plain strings, four with a trait of their own (GreaterEqual, Like, In and
// Less) and the nested composite Info.
Dml::ReportSpecification WidePattern() {
    UnitPtr pattern =
        WithTrait(F().CreateComposite(), "Is", F().CreateString(u"Dovo::Dto::Activity"));
    const char* names[] = {"Name", "Host", "State", "Status", "PlanID"};
    for (const char* name : names)
        Add(pattern, name, F().CreateString(u"some value"));
    Add(pattern, "Size", WithTrait(F().CreateInt32(0), "GreaterEqual", F().CreateInt32(10)));
    Add(pattern, "Title", WithTrait(F().CreateString(u""), "Like", F().CreateString(u"Nightly%")));
    UnitPtr in = F().CreateArray();
    // Fills the In list with the five values 0 to 4.
    for (int i = 0; i < 5; ++i)
        Por::AddArrayElement(*in, F().CreateUInt32(static_cast<uint32_t>(i)));
    Add(pattern, "Kind", WithTrait(F().CreateUInt32(0), "In", std::move(in)));
    Add(pattern, "Ratio", WithTrait(F().CreateDouble(0), "Less", F().CreateDouble(0.5)));
    UnitPtr info = F().CreateComposite();
    Add(info, "Machine", F().CreateString(u"srv-01"));
    Add(pattern, "Info", std::move(info));
    // The second unit is left empty, so this report has no sorting, limit or count.
    return Dml::ReportSpecification(Por::ConstUnit(Share(std::move(pattern))),
                                    Por::ConstUnit());
}

// The specification is built once by the caller and stays outside the loop. The recipient is new
// in each iteration, so every translation starts without known paths, and the cost of giving out
// ids is part of the measured time.
void Translate(benchmark::State& state, const Dml::ReportSpecification& specification) {
    for (auto _ : state) {
        IndexerLikeRecipient recipient;
        benchmark::DoNotOptimize(Dml::CreatePorQuery(specification, recipient));
    }
}

void BM_TranslateBatchReport(benchmark::State& state) { Translate(state, BatchReport(false)); }
BENCHMARK(BM_TranslateBatchReport);

void BM_TranslateCount(benchmark::State& state) { Translate(state, BatchReport(true)); }
BENCHMARK(BM_TranslateCount);

void BM_TranslateWidePattern(benchmark::State& state) { Translate(state, WidePattern()); }
BENCHMARK(BM_TranslateWidePattern);

// The yardstick of all three ratios. The SQL is the same batch report that BM_TranslateBatchReport
// translates.
void BM_PrepareBatchStatement(benchmark::State& state) {
    char path[] = "/tmp/por_query_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    // mkstemp is needed only to reserve a unique name; the database opens the file by its path.
    close(fd);
    {
        // The inner block closes the connection and the database before unlink removes the file.
        Data::Sqlite::Database database(Common::FromUtf8(path), true);
        auto connection = database.Connect();
        // SQLite resolves table names and picks indexes while it prepares a statement, so the
        // schema must be there first. The tables stay empty, as no statement is run against them.
        connection->ExecuteScript(
            "CREATE TABLE NumericTuple(Subject INTEGER, Predicate INTEGER, Value INTEGER, "
            "ValueType tinyint);"
            "CREATE INDEX NumericTupleSPO ON NumericTuple (Subject, Predicate, ValueType, Value);"
            "CREATE INDEX NumericTupleOPS ON NumericTuple (Value, ValueType, Predicate, Subject);"
            "CREATE TABLE StringTuple(Subject INTEGER, Predicate INTEGER, Value nvarchar(250), "
            "ValueType tinyint);"
            "CREATE TABLE NormTuple(Subject INTEGER, Predicate INTEGER, Value nvarchar(250), "
            "ValueType tinyint);"
            "CREATE INDEX NormTupleSP ON NormTuple(Subject, Predicate);");
        IndexerLikeRecipient recipient;
        // Translated once ahead of the loop, so that only the preparing is timed.
        const std::string sql = Common::ToUtf8(Dml::CreatePorQuery(BatchReport(false), recipient));
        // The command is a temporary, so each iteration also includes letting go of it.
        for (auto _ : state)
            benchmark::DoNotOptimize(connection->CreateCommand(sql));
    }
    unlink(path);
}
BENCHMARK(BM_PrepareBatchStatement);

}  // namespace

// The ratios come last because they need the times the reporter collected during the run.
int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    std::printf("\n");
    // A ratio below 1 means that translating costs less than preparing. When a filter on the
    // command line leaves out either benchmark of a pair, PrintRatio prints nothing for it;
    // without BM_PrepareBatchStatement all three lines are missing.
    reporter.PrintRatio("batch report translation / SQLite prepare", "BM_TranslateBatchReport",
                        "BM_PrepareBatchStatement");
    reporter.PrintRatio("count translation / SQLite prepare", "BM_TranslateCount",
                        "BM_PrepareBatchStatement");
    reporter.PrintRatio("ten-item pattern translation / SQLite prepare",
                        "BM_TranslateWidePattern", "BM_PrepareBatchStatement");
    return 0;
}

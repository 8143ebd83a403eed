// Every read and write of the relational store walks its object or pattern through the table's
// columns before a statement is prepared. Measured: the walk of a batch pattern (a "Greater" on
// "DmlTimeStamp" and an "Is"), of a wide pattern (ten properties with constraints) and of an
// object of ten properties with its blob, each against preparing a SELECT of that table on an
// SQLite file (the yardstick: the walk should stay a small part of every statement).
#include "db/data_connection.h"
#include "db/sqlite/sqlite_database.h"
#include "dml/relational/object_table_schema.h"
#include "dml/relational/query_parts.h"
#include "dml/relational/pattern_exploration.h"
#include "por/unit/in_memory_unit.h"
#include "por/utilities/property_trait_utils.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using Por::Construction::UnitPtr;

// Times the walk of three inputs, two patterns and one object, through a single table schema, and
// the preparation of one SELECT to compare them with. The builders make each input once, before
// the timed loop, and Handle turns it into a read-only unit. WalkPattern and BM_ObjectWithBlob
// then build fresh composers and binding lists in every iteration, as each statement would need.
// Names ties the parts together: it supplies the schema's columns, the properties of the wide
// inputs and the columns of the SQLite table.
Por::Construction::UnitFactory& F() { return Por::Construction::InMemoryUnitFactory::Instance(); }

const char* const Names[] = {"Name", "State", "Owner", "Host", "Kind",
                              "Path", "Note", "Group", "Site", "Label"};

// The mapping is built as text and parsed: "Name" adds ".Name:String:Name:0;" after the fixed
// entry for ".ID". The table name in the text must stay "plans", because tables.at("plans") throws
// when there is no such key.
std::shared_ptr<Dml::Relational::ObjectTableSchema> Schema() {
    std::string text = "table_name;plans;;;Plan;;.ID;;;.ID:Guid:id:0;";
    for (const char* name : Names)
        text += std::string(".") + name + ":String:" + name + ":0;";
    Dml::Relational::TableMappings tables;
    Dml::Relational::ParseMapping(u"rel-sqlite", Common::FromUtf8(text), tables);
    return std::make_shared<Dml::Relational::ObjectTableSchema>(u"rel-sqlite", "plans", false,
                                                                tables.at("plans"));
}

// Takes the unit by value and returns it, so that calls can be nested inside Add.
UnitPtr WithTrait(UnitPtr unit, const char* name, UnitPtr value) {
    Por::Util::AddTrait(*unit, Por::Title(std::string(name)), std::move(value), F());
    return unit;
}

// Takes the unit by reference because the caller keeps it and goes on adding properties.
void Add(UnitPtr& unit, const char* name, UnitPtr value) {
    Por::Util::AddProperty(*unit, Por::Title(std::string(name)), std::move(value), F());
}

Por::ConstUnit Handle(UnitPtr unit) {
    return Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(unit)));
}

// "Is" sits on the pattern itself, while "Greater" sits on a nil property, which has a constraint
// but no value of its own.
Por::ConstUnit BatchPattern() {
    UnitPtr pattern = WithTrait(F().CreateComposite(), "Is", F().CreateString(u"Plan"));
    Add(pattern, "DmlTimeStamp", WithTrait(F().CreateNil(), "Greater", F().CreateUInt64(1234567)));
    return Handle(std::move(pattern));
}

Por::ConstUnit WidePattern() {
    UnitPtr pattern = F().CreateComposite();
    for (const char* name : Names)
        Add(pattern, name, WithTrait(F().CreateNil(), "Like", F().CreateString(u"abc%")));
    return Handle(std::move(pattern));
}

Por::ConstUnit WideObject() {
    UnitPtr object = F().CreateComposite();
    Add(object, "ID", F().CreateGuid(Common::Guid{}));
    for (const char* name : Names)
        Add(object, name, F().CreateString(u"some value of a property"));
    return Handle(std::move(object));
}

void WalkPattern(benchmark::State& state, const Por::ConstUnit& pattern) {
    auto schema = Schema();
    for (auto _ : state) {
        // The numbering restarts at 1 in each iteration because each one stands for a new
        // statement. The same counter goes to both composers.
        uint32_t counter = 1;
        Dml::Relational::Detail::QueryPartsComposer parts(
            *schema, counter, Dml::Relational::Detail::AppendNothing,
            Dml::Relational::Detail::AppendKeyCondition, '?');
        Dml::Relational::Detail::ConditionsComposer conditions(*schema, u"rel-sqlite", counter, '?');
        Dml::Relational::BindValueList bindings, joins;
        Dml::Relational::ExploreSpec(*schema, pattern, parts, conditions, bindings, joins);
        // The sizes of the results are used here so that the optimizer cannot drop the walk that
        // produced them.
        benchmark::DoNotOptimize(conditions.GetConditions().size() + bindings.size());
    }
}

void BM_BatchPattern(benchmark::State& state) { WalkPattern(state, BatchPattern()); }
void BM_WidePattern(benchmark::State& state) { WalkPattern(state, WidePattern()); }

void BM_ObjectWithBlob(benchmark::State& state) {
    auto schema = Schema();
    const Por::ConstUnit object = WideObject();
    for (auto _ : state) {
        uint32_t counter = 1;
        // Here the composer gets the functions for column names and placeholders, where
        // WalkPattern passes AppendNothing and AppendKeyCondition.
        Dml::Relational::Detail::QueryPartsComposer parts(
            *schema, counter, Dml::Relational::Detail::AppendColumnName,
            Dml::Relational::Detail::AppendPlaceholder, '?');
        Dml::Relational::BindValueList bindings, joins;
        Dml::Relational::ExploreObject(*schema, object, parts, bindings, joins, true);
        benchmark::DoNotOptimize(parts.GetSecondPart().size() + bindings.size());
    }
}

// The yardstick: preparing a SELECT of the table with two conditions.
void BM_PrepareSelect(benchmark::State& state) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/relational_bench_XXXXXX";
    // Only the created name is needed. The descriptor is closed at once and the database opens the
    // file by its path.
    const int fd = mkstemp(path);
    if (fd >= 0)
        close(fd);
    Data::Sqlite::Database database(Common::FromUtf8(path), true);
    auto connection = database.Connect();
    std::string create = "CREATE TABLE plans (id TEXT, _raw_data_ BLOB, _stamp_ INTEGER";
    // The quotes around the names are needed: "Group" is an SQL keyword, and without them the
    // CREATE TABLE would be a syntax error.
    for (const char* name : Names)
        create += std::string(", \"") + name + "\" TEXT";
    connection->CreateCommand(create + ")")->Execute();
    for (auto _ : state) {
        // The parameters ?1 and ?2 stay unbound because the command is never executed. It is
        // destroyed at the end of each iteration, so its release is timed too.
        auto command = connection->CreateCommand(
            "SELECT \"plans\".\"_raw_data_\" FROM plans WHERE \"plans\".\"_stamp_\">?1 AND "
            "\"plans\".\"Name\" like ?2 ORDER BY \"_stamp_\" LIMIT 1000");
        benchmark::DoNotOptimize(command.get());
    }
    connection.reset();
    unlink(path);
}

BENCHMARK(BM_BatchPattern);
BENCHMARK(BM_WidePattern);
BENCHMARK(BM_ObjectWithBlob);
BENCHMARK(BM_PrepareSelect);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    // These names have no "/real_time" suffix because the benchmarks are registered without
    // UseRealTime.
    reporter.PrintRatio("batch pattern walk / prepare select", "BM_BatchPattern", "BM_PrepareSelect");
    reporter.PrintRatio("wide pattern walk / prepare select", "BM_WidePattern", "BM_PrepareSelect");
    reporter.PrintRatio("object walk with blob / prepare select", "BM_ObjectWithBlob",
                        "BM_PrepareSelect");
    benchmark::Shutdown();
    return 0;
}

#pragma once
// What the tuple-store benchmarks measure alike on any store type: typical activities written
// one store transaction each, and read back in sorted pages through a report query, as objects
// or as tuples only. Each program keeps its own baselines and its database's setup; the store is
// made through the factory it names. Header only; the benchmarks run on one thread.
#include "bench_objects.h"

#include "db/data_connection.h"
#include "dml/api/report_specification.h"
#include "dml/tuple_store/tuple_store.h"
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/registry_changes.h"
#include "dml/tuples/store_names.h"
#include "dml/tuples/tuple_generation.h"
#include "dml/tuples/tuple_traveller.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace TupleStoreBench {

using BenchObjects::UnitPtr;

constexpr int ObjectCount = 10000;
constexpr uint32_t PageSize = 1000;

using StoreFactory = std::unique_ptr<Dml::TupleStore> (*)(Data::Connection&,
                                                         const Dml::TupleStoreNames&, bool);

// The database under measurement, the store's tables and the registry its stores share.
struct Store {
    Store(StoreFactory create, const std::string& prefix) : Create(create), Names(prefix) {}

    const StoreFactory Create;
    std::unique_ptr<Data::Database> Database;
    Dml::TupleStoreNames Names;
    Por::Flat::PredicateDictionary Dictionary;
    std::unique_ptr<Dml::IndexedPredicateRegistry> Registry;
};

// Writes the ObjectCount activities, one connection and store transaction each, loading the
// registry on the first when there is none. False (the benchmark skipped with an error) when a
// write failed.
inline bool WriteActivities(benchmark::State& state, Store& target) {
    for (int i = 0; i < ObjectCount; ++i) {
        std::unique_ptr<Data::Connection> connection = target.Database->Connect();
        auto store = target.Create(*connection, target.Names, false);
        if (!target.Registry) {
            target.Registry = store->CreatePredicateRegistry(target.Dictionary);
            target.Registry->Load(*connection);
        }
        store->SetPredicateRegistry(target.Registry.get());
        connection->BeginTransaction();
        auto recorder = store->CreateRecorder();
        Por::Flat::VisitHeadPredicate(Por::ConstUnit(*BenchObjects::ActivityObject(i)),
                                      BenchObjects::ActivitySubject(i), *recorder,
                                      target.Dictionary);
        Common::Error result = recorder->End();
        if (result.IsSuccess())
            result = connection->Commit();
        else
            connection->Rollback();
        if (!result.IsSuccess()) {
            store->GetRegistryChanges().Undo();
            state.SkipWithError("a write failed");
            return false;
        }
        store->GetRegistryChanges().Keep();
    }
    return true;
}

// Page options: sorted by "DmlTimeStamp", PageSize objects from the offset.
inline UnitPtr PageOptions(uint32_t offset) {
    Por::Construction::UnitFactory& f = BenchObjects::DefaultFactory();
    UnitPtr options = f.CreateComposite();
    UnitPtr key = f.CreateComposite();
    BenchObjects::AddProperty(*key, "DmlTimeStamp", f.CreateUInt64(0));
    BenchObjects::AddProperty(*options, "SortingOptions", BenchObjects::ArrayOf(std::move(key)));
    BenchObjects::AddProperty(*options, "LimitOptions", f.CreateUInt32(PageSize));
    BenchObjects::AddProperty(*options, "OffsetOptions", f.CreateUInt32(offset));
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

// Counts the tuples without building objects: what the query and the row interpreter cost.
class CountingTuples final : public Por::Flat::NullTupleProcessor {
public:
    bool Process(const Por::Flat::Tuple&) override {
        ++Tuples;
        return false;
    }
    long Tuples = 0;
};

// The peak resident KB after the first page of the first read.
inline long PeakAfterFirstPage = 0;

// Reads every activity back in pages of PageSize sorted by time stamp, in one store transaction per
// iteration, building the objects or only counting the tuples; sets the counter "objects" or
// "tuples" to what the last iteration delivered.
inline void ReadPages(benchmark::State& state, Store& target, bool buildObjects) {
    Por::Construction::UnitFactory& f = BenchObjects::DefaultFactory();
    long units = 0;
    for (auto _ : state) {
        std::unique_ptr<Data::Connection> connection = target.Database->Connect();
        auto store = target.Create(*connection, target.Names, false);
        store->SetPredicateRegistry(target.Registry.get());
        connection->BeginTransaction();
        units = 0;
        for (uint32_t offset = 0; offset < uint32_t(ObjectCount); offset += PageSize) {
            UnitPtr pattern = f.CreateComposite();
            Por::Util::AddTrait(*pattern, Por::Title("Is"), f.CreateString(u"Activity"), f);
            Dml::ReportSpecification report(
                Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(pattern))),
                Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(PageOptions(offset))));
            CountingUnits counter;
            CountingTuples tuples;
            auto traveller = Por::Flat::CreateTraveller(&counter, &target.Dictionary);
            Por::Flat::TupleProcessor& consumer =
                buildObjects ? static_cast<Por::Flat::TupleProcessor&>(*traveller) : tuples;
            if (!store->Query(report, consumer).IsSuccess()) {
                state.SkipWithError("a report failed");
                break;
            }
            units += buildObjects ? counter.Units : tuples.Tuples;
            if (offset == 0 && PeakAfterFirstPage == 0)
                PeakAfterFirstPage = BenchObjects::PeakKb();
        }
        connection->Commit();
        store->GetRegistryChanges().Keep();
    }
    state.counters[buildObjects ? "objects" : "tuples"] = static_cast<double>(units);
}

}  // namespace TupleStoreBench

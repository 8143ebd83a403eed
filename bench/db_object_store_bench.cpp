// What the tuple-backed object store costs per object written, over the bare database layer:
// 10,000 objects of about 30 tuples each, created one store transaction each (the store type
// made by the protocols repository, registry, recorder, commit), against the same tuple rows
// inserted by one prepared statement through Data::Connection in one transaction. SQLite v2 on
// a file in a temporary directory; PostgreSQL on the server MERROWICK_TEST_PG names, when set.
#include "db/data_connection.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/object_key.h"
#include "dml/api/object_store.h"
#include "dml/store/store_creation.h"
#include "dml/tuples/flat_tuple.h"
#include "dml/tuples/predicate_dictionary.h"
#include "dml/tuples/tuple_generation.h"

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include "bench_objects.h"
#include "ratio_reporter.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using BenchObjects::UnitPtr;

// Times object creation through the store against plain inserts of the tuples those objects break
// into. main prepares everything before a benchmark runs: it builds the objects, collects their
// tuples as rows, and publishes both through the file-level pointers Objects and Rows. The BM_
// functions then pick a database from Targets, where element 0 is SQLite and element 1 is
// PostgreSQL, and hand it to StoreWrites or BaselineInserts. Element 1 is filled only when a
// server is named, so main also chooses which benchmarks may run.
constexpr int ObjectCount = 10000;

// An activity with a key and enough further values to give about 30 tuples.
Por::Unit BenchObject(int i) {
    Por::Construction::UnitFactory& f = BenchObjects::DefaultFactory();
    UnitPtr object = BenchObjects::ActivityObject(i);
    // The keys are made from the numbers 1 to 10,000, one per object, so each CreateObject call
    // gets an object with a key number of its own.
    Por::Util::AddTrait(*object, Por::Title("PrimaryKey"),
                        f.CreateGuid(BenchObjects::MakeGuid(uint32_t(i) + 1)), f);
    UnitPtr extra = f.CreateComposite();
    // Even fields are strings that are the same in every object; odd fields are integers that vary
    // with it. For object 5, Field2 is "value 2" and Field3 is 5 + 3 = 8.
    for (int k = 0; k < 16; ++k)
        BenchObjects::AddProperty(
            *extra, ("Field" + std::to_string(k)).c_str(),
            k % 2 ? f.CreateInt32(i + k)
                  : f.CreateString(Common::FromUtf8("value " + std::to_string(k))));
    BenchObjects::AddProperty(*object, "Extra", std::move(extra));
    return Por::Unit(std::move(object));
}

// One tuple as the baseline writes it: subject, a predicate number and the value bytes.
struct Row {
    Common::Guid Subject;
    int64_t Predicate;
    int Kind;
    std::vector<uint8_t> Value;
};

// Turns each tuple into one Row. Process appends an empty row and then calls Accept, which reports
// the parts of the tuple to the On... callbacks; these write into Rows.back(), so the append has
// to come first. The vector belongs to the caller and must outlive the collector. Rows of many
// objects can gather in it, because nothing here clears it.
class RowCollector final : public Por::Flat::TupleProcessor, private Por::Flat::TupleVisitor {
public:
    explicit RowCollector(std::vector<Row>& rows) : Rows(rows) {}
    bool Process(const Por::Flat::Tuple& tuple) override {
        Rows.emplace_back();
        tuple.Accept(*this);
        return false;
    }
    void Finish() override {}
    void DiscardSubject(const Common::Guid&) override {}

private:
    void OnSubject(const Common::Guid& subject) override { Rows.back().Subject = subject; }
    void OnPredicate(const Por::Flat::TuplePredicate& predicate) override {
        // The number is the low 24 bits of the predicate object's address: 0x7F12345678 gives
        // 0x345678. It has a meaning only within this run, and two predicates could share one,
        // which the baseline table accepts because it declares no key or unique column.
        Rows.back().Predicate =
            static_cast<int64_t>(reinterpret_cast<uintptr_t>(&predicate) & 0xFFFFFF);
    }
    void OnValue(int valueType, const void* value, size_t length) override {
        Rows.back().Kind = valueType;
        const auto* bytes = static_cast<const uint8_t*>(value);
        // For a zero length the pointer is not used, and Value stays the empty vector that
        // emplace_back made.
        if (length)
            Rows.back().Value.assign(bytes, bytes + length);
    }
    std::vector<Row>& Rows;
};

// For SQLite the two members lead to two separate files. For PostgreSQL both lead to the same
// temporary database, where BenchRows stands beside whatever tables the store makes.
struct Target {
    std::string ConnectionString;           // the store's
    std::unique_ptr<Data::Database> Plain;  // the baseline's
};

// These point at local vectors of main, so they are valid only from the assignment there until
// main returns. The benchmarks read through them and change nothing.
std::vector<Por::Unit>* Objects = nullptr;
std::vector<Row>* Rows = nullptr;
Target Targets[2];

void StoreWrites(benchmark::State& state, Target& target) {
    // The repository and the pattern factory are made before the loop and are not timed. The store
    // type and the store are made inside it, so their setup cost is timed and spread over the
    // 10,000 objects.
    auto repository = Dml::CreateStaticProtocolsRepository();
    auto patterns = Dml::CreateUnitMatchPatternFactory();
    for (auto _ : state) {
        auto type =
            repository->CreateObjectStoreType(Common::FromUtf8(target.ConnectionString), u"");
        auto store = type->CreateObjectStore(*patterns, "");
        for (const Por::Unit& object : *Objects) {
            // Declared inside the loop, so each transaction object is destroyed before the next
            // one begins. Every step runs only if the one before it succeeded, and result
            // therefore holds the first failure for the message below.
            std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
            Common::Error result = store->BeginTransaction(transaction);
            if (result.IsSuccess())
                result = transaction->CreateObject(object, nullptr);
            if (result.IsSuccess())
                result = transaction->Commit();
            if (!result.IsSuccess()) {
                state.SkipWithError(Common::ToUtf8(result.GetMessage()).c_str());
                return;
            }
        }
    }
}

void BaselineInserts(benchmark::State& state, Target& target) {
    // Common::Error reaches this function in two ways: as a returned result, tested for each
    // insert, and as an exception, caught at the end and reported as a skipped run.
    try {
        for (auto _ : state) {
            auto connection = target.Plain->Connect();
            // The table is made anew in every iteration, so the inserts start from an empty one.
            // This happens before the transaction begins but inside the timed part.
            connection->CreateCommand("DROP TABLE IF EXISTS BenchRows")->Execute();
            connection
                ->CreateCommand(
                    "CREATE TABLE BenchRows (Subject TEXT, Predicate BIGINT, Kind INTEGER, Value "
                    "BYTEA)")
                ->Execute();
            // One transaction covers all rows here, while StoreWrites commits after each object.
            // The ratio therefore includes the price of 10,000 commits against one.
            connection->BeginTransaction();
            // SQLite numbers its parameters from 1, PostgreSQL's layer from 0.
            const int first = &target == &Targets[0] ? 1 : 0;
            auto insert = connection->CreateCommand(
                "INSERT INTO BenchRows (Subject, Predicate, Kind, Value) VALUES ($1, $2, $3, $4)");
            for (const Row& row : *Rows) {
                insert->BindGuid(first, row.Subject);
                insert->BindInt64(first + 1, row.Predicate);
                insert->BindInt32(first + 2, row.Kind);
                insert->BindRawData(first + 3, row.Value);
                if (!insert->Execute().IsSuccess()) {
                    state.SkipWithError("an insert failed");
                    return;
                }
            }
            connection->Commit();
        }
    } catch (const Common::Error& error) {
        state.SkipWithError(Common::ToUtf8(error.GetMessage()).c_str());
    }
}

void BM_SqliteStoreWrites(benchmark::State& state) {
    StoreWrites(state, Targets[0]);
}
void BM_SqliteBaseline(benchmark::State& state) {
    BaselineInserts(state, Targets[0]);
}
void BM_PgStoreWrites(benchmark::State& state) {
    StoreWrites(state, Targets[1]);
}
void BM_PgBaseline(benchmark::State& state) {
    BaselineInserts(state, Targets[1]);
}
// One iteration, because a second would create the same keys again in a store that already holds
// them. Real time is used since much of the work is waiting for the disk or for the server
// process, which this process's CPU time would not show.
BENCHMARK(BM_SqliteStoreWrites)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SqliteBaseline)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PgStoreWrites)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PgBaseline)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The "key=value" of a libpq string.
std::string Keyword(const std::string& text, const std::string& key) {
    // In "host=localhost port=5432", "host" is found at 0 and the space at 14, so the value has 14
    // - 0 - 4 - 1 = 9 characters: "localhost". "port" has no space after it and takes the rest. A
    // missing key gives an empty string. Values are expected without quotes or spaces.
    const size_t at = text.find(key + "=");
    if (at == std::string::npos)
        return "";
    const size_t end = text.find(' ', at);
    return text.substr(at + key.size() + 1,
                       end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::vector<Por::Unit> objects;
    std::vector<Row> rows;
    Por::Flat::PredicateDictionary dictionary;
    for (int i = 0; i < ObjectCount; ++i) {
        objects.push_back(BenchObject(i));
        RowCollector collector(rows);
        // The tuples are worked out here, ahead of the timing, so the baseline pays only for
        // writing rows and not for taking the objects apart. The dictionary is shared by all
        // objects because OnPredicate derives its number from a predicate's address.
        Por::Flat::VisitHeadPredicate(Por::ConstUnit(objects.back()),
                                      Dml::ComputeObjectKeyGuid(Por::ConstUnit(objects.back())),
                                      collector, dictionary);
    }
    Objects = &objects;
    Rows = &rows;

    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/merrowick_dbstore_bench_XXXXXX";
    const std::string directory = mkdtemp(pattern);
    Targets[0].ConnectionString = "sqlite-v2://" + directory + "/store.db3";
    Dml::ParsedConnectionString plain;
    plain.Protocol = u"sqlite-v2";
    plain.DatabaseLocation = Common::FromUtf8(directory + "/plain.db3");
    auto repository = Dml::CreateStaticProtocolsRepository();
    Targets[0].Plain = repository->CreateStoreDatabase(plain, u"");

    const char* server = std::getenv("MERROWICK_TEST_PG");
    const bool withPg = server != nullptr;
    std::string pgDatabase;
    if (withPg) {
        const std::string text = server;
        PGconn* admin = PQconnectdb(server);
        // The process id keeps the databases of runs going on at the same time apart.
        pgDatabase = "bench_dbstore_" + std::to_string(getpid());
        PQclear(PQexec(admin, ("CREATE DATABASE " + pgDatabase).c_str()));
        // Host, port and user are asked of the open connection, which also knows the defaults for
        // whatever the given string left out. This has to happen before PQfinish. The password is
        // taken from the string itself.
        Targets[1].ConnectionString = "postgresql://" + pgDatabase + "#host=" + PQhost(admin) +
                                      "#port=" + PQport(admin) + "#user=" + PQuser(admin);
        const std::string password = Keyword(text, "password");
        if (!password.empty())
            Targets[1].ConnectionString += "#password={" + password + "}";
        PQfinish(admin);
        Dml::ParsedConnectionString pg;
        pg.Protocol = u"postgresql";
        Targets[1].Plain = repository->CreateStoreDatabase(
            [&] {
                Dml::ParsedConnectionString parsed;
                parsed.Protocol = u"postgresql";
                parsed.DatabaseLocation = Common::FromUtf8(pgDatabase);
                // Each parameter is one "key=value" string, and keys that the server string does
                // not name are left out.
                for (const char* key : {"host", "port", "user", "password"}) {
                    const std::string value = Keyword(text, key);
                    if (!value.empty())
                        parsed.Parameters.insert(Common::FromUtf8(std::string(key) + "=" + value));
                }
                return parsed;
            }(),
            u"");
    } else {
        std::printf("MERROWICK_TEST_PG is not set: PostgreSQL is not measured.\n");
    }

    RatioReporter reporter;
    // The filter is a regular expression: "." matches every name. Without a server only the SQLite
    // pair may run, since Targets[1].Plain is null and BaselineInserts would dereference it.
    benchmark::RunSpecifiedBenchmarks(&reporter, withPg ? "." : "BM_Sqlite");
    benchmark::Shutdown();
    std::fflush(stdout);
    std::printf("\ntuples per object: %.1f\n", double(rows.size()) / ObjectCount);
    for (const char* name :
         {"BM_SqliteStoreWrites", "BM_SqliteBaseline", "BM_PgStoreWrites", "BM_PgBaseline"})
        if (reporter.Get(name) > 0)
            std::printf("%-24s %8.1f us per object\n", name, reporter.Get(name) / ObjectCount / 1000);
    reporter.PrintRatio("SQLite v2 store, one transaction per object", "BM_SqliteStoreWrites",
                        "BM_SqliteBaseline");
    reporter.PrintRatio("PostgreSQL store, one transaction per object", "BM_PgStoreWrites",
                        "BM_PgBaseline");
    // The baseline databases are let go before their files and the server database are removed;
    // PostgreSQL refuses to drop a database while sessions are connected to it.
    Targets[0].Plain.reset();
    Targets[1].Plain.reset();
    std::system(("rm -rf '" + directory + "'").c_str());
    if (withPg) {
        // This connects to the database named in the server string, because a session cannot drop
        // the database it is connected to.
        PGconn* admin = PQconnectdb(server);
        PQclear(PQexec(admin, ("DROP DATABASE IF EXISTS " + pgDatabase).c_str()));
        PQfinish(admin);
    }
    return 0;
}

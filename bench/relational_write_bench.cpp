// What the relational store's proof of its writes costs: objects per second written into a
// "rel-sqlite" file and a "rel-postgres" database (on the server MERROWICK_TEST_PG names), in
// transactions of 1,000 objects as a copy writes them, into an empty table each run, at 2,000
// and 10,000 objects, with the proof on and switched off (SetProvingWrites). The proof's cost per
// transaction should not grow with the rows the table already holds: the objects per second at
// 10,000 stay near those at 2,000.
#include "db/sqlite/sqlite_database.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/object_key.h"
#include "dml/api/object_store.h"
#include "dml/api/report_specification.h"
#include "dml/relational/postgres_configuration.h"
#include "dml/relational/relational_store.h"
#include "dml/relational/table_schemas.h"
#include "por/unit/mutable_unit.h"
#include "por/unit/key_marks.h"

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Each run gets an empty "items" table from OpenEmpty, opens a store on it and writes ItemOf
// objects in batches, one transaction per batch. The mapping, the two CREATE TABLE texts and
// ItemOf describe the same class and must change together. For PostgreSQL, main creates a database
// before the benchmarks and drops it after them, and every run recreates the table inside it. For
// SQLite, every run has a file of its own. The switch for proving writes is set before the timed
// loop and turned on again after it.
const char* const Mapping =
    "schema=table_name;items;;;Item;;.ID;;;.ID:Guid:id:0;.Name:String:name:0;"
    ".Size:Double:size:0";
const char* const SqliteTable =
    "CREATE TABLE items(_oid_ TEXT, _raw_data_ BLOB, _stamp_ INTEGER, _source_ TEXT, "
    "_index_ INTEGER, id TEXT, name TEXT, size REAL)";
// The DROP is needed because all PostgreSQL runs share one database, so the table of the previous
// run is still there.
const char* const PostgresTable =
    "DROP TABLE IF EXISTS items; CREATE TABLE items(_oid_ uuid, _raw_data_ bytea, _stamp_ "
    "bigint, _source_ text, _index_ bigint, id uuid, name text, size double precision)";

// With this size, 2,000 objects take 2 commits and 10,000 take 10.
constexpr uint64_t PerTransaction = 1000;

// The value of a word of MERROWICK_TEST_PG ("host=... port=... user=..."); empty when none.
std::string ServerWord(const std::string& name) {
    // The text is split at white space, so a value cannot contain any. The "=" belongs to the
    // compared prefix, which keeps "host" from matching "hostaddr=..."; for "port=5432" the result
    // starts at position 5.
    const char* text = std::getenv("MERROWICK_TEST_PG");
    std::istringstream words(text ? text : "");
    for (std::string word; words >> word;)
        if (word.rfind(name + "=", 0) == 0)
            return word.substr(name.size() + 1);
    return "";
}

// The process id keeps concurrent runs apart, and it gives main and OpenEmpty the same name
// throughout one process.
std::string BenchDatabase() { return "relwritebench" + std::to_string(getpid()); }

// Opens a connection for this one call. A failure is only printed and the caller goes on. PQexec
// runs several statements in one string as a single transaction, so CREATE DATABASE and DROP
// DATABASE, which cannot run inside one, must be sent alone.
void RunPostgres(const std::string& database, const char* sql) {
    PGconn* connection = PQconnectdb(("host=" + ServerWord("host") + " port=" +
                                      ServerWord("port") + " user=" + ServerWord("user") +
                                      " dbname=" + database)
                                         .c_str());
    PGresult* result = PQexec(connection, sql);
    if (PQresultStatus(result) != PGRES_COMMAND_OK)
        std::fprintf(stderr, "%s: %s\n", sql, PQerrorMessage(connection));
    PQclear(result);
    PQfinish(connection);
}

Dml::Relational::ObjectTableSchemaMap Schemas(const char16_t* protocol) {
    Dml::ParsedConnectionString parsed;
    parsed.Protocol = protocol;
    parsed.Parameters.insert(Common::FromUtf8(Mapping));
    return Dml::Relational::CreateObjectTableSchema(protocol, parsed);
}

// A new empty table, and the store type of it.
std::unique_ptr<Dml::ObjectStoreType> OpenEmpty(bool postgres, int round) {
    if (!postgres) {
        // The round number gives each run its own file, and the remove clears a leftover from an
        // earlier process with the same id.
        const std::string file = "/tmp/relwritebench" + std::to_string(getpid()) + "_" +
                                 std::to_string(round) + ".db";
        std::remove(file.c_str());
        sqlite3* raw = nullptr;
        sqlite3_open(file.c_str(), &raw);
        sqlite3_exec(raw, SqliteTable, nullptr, nullptr, nullptr);
        // The raw handle only creates the table and is closed before the store opens the file.
        sqlite3_close(raw);
        return Dml::Relational::CreateRelationalObjectStoreType(
            std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(file), false),
            Schemas(u"rel-sqlite"), nullptr);
    }
    RunPostgres(BenchDatabase(), PostgresTable);
    Dml::ParsedConnectionString parsed;
    parsed.Protocol = u"rel-postgres";
    parsed.DatabaseLocation = Common::FromUtf8(BenchDatabase());
    for (const char* word : {"host", "port", "user"})
        parsed.Parameters.insert(Common::FromUtf8(std::string(word) + "=" + ServerWord(word)));
    return Dml::Relational::CreateRelationalObjectStoreType(
        Dml::Relational::PostgreSQL::OpenConfiguredDatabase(parsed, nullptr),
        Schemas(u"rel-postgres"), nullptr);
}

// The key comes from the number plus one, so object 0 gets Data1 = 1 and numbers within a run
// never collide. Size is a quarter of the number, which a double holds exactly: 10 gives 2.5.
Por::Unit ItemOf(uint64_t number) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Common::Guid guid{};
    guid.Data1 = static_cast<uint32_t>(number + 1);
    guid.Data2 = 0x4242;
    Por::Unit object(Por::CompositeUnit);
    Por::Unit key = object.Child(".ID");
    key.Assign(Por::Unit(factory.CreateGuid(guid)));
    Por::SetTypeTrait(key, Por::Title("Item"));
    object.GetTrait(Por::Title("Is")).AssignText("Item");
    object.Child(".Name").Assign(
        Por::Unit(factory.CreateString(Common::FromUtf8("item " + std::to_string(number)))));
    object.Child(".Size").Assign(Por::Unit(factory.CreateDouble(double(number) / 4)));
    return object;
}

// Arguments: 0 for rel-sqlite or 1 for rel-postgres, the objects, 1 to prove or 0 not to.
void BM_RelationalWrites(benchmark::State& state) {
    const bool postgres = state.range(0) == 1;
    const uint64_t count = static_cast<uint64_t>(state.range(1));
    if (postgres && ServerWord("host").empty()) {
        state.SkipWithError("MERROWICK_TEST_PG is not set");
        return;
    }
    // Static, because the function is entered again for each set of arguments and the file numbers
    // must not start over.
    static int round = 0;
    Dml::Relational::SetProvingWrites(state.range(2) == 1);
    for (auto _ : state) {
        // Creating the table and opening the store are kept out of the measured time.
        state.PauseTiming();
        const std::unique_ptr<Dml::ObjectStoreType> type = OpenEmpty(postgres, round++);
        const auto patterns = Dml::CreateUnitMatchPatternFactory();
        const std::unique_ptr<Dml::ObjectStore> store = type->CreateObjectStore(*patterns, "");
        state.ResumeTiming();
        for (uint64_t first = 0; first < count; first += PerTransaction) {
            std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
            Common::Error error = store->BeginTransaction(transaction);
            // The error is tested before each object, so a failed BeginTransaction never leads to
            // a call on an empty transaction pointer. The test against count shortens the last
            // batch when count is not a multiple of 1,000.
            for (uint64_t i = first; i < first + PerTransaction && i < count && error.IsSuccess();
                 ++i)
                error = transaction->CreateObject(ItemOf(i), nullptr);
            if (error.IsSuccess())
                error = transaction->Commit();
            if (!error.IsSuccess()) {
                state.SkipWithError(Common::ToUtf8(error.GetMessage()).c_str());
                break;
            }
        }
    }
    // Also reached after a failed write, since the break leaves only the batch loop. The early
    // return above comes before the setting is changed.
    Dml::Relational::SetProvingWrites(true);
    // A rate counter is divided by the elapsed time: 10,000 objects in half a second show as
    // 20,000.
    state.counters["objects_per_s"] =
        benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Gives eight runs, with the proving and non-proving run of each size next to each other.
void Args(benchmark::internal::Benchmark* bench) {
    for (const int kind : {0, 1})
        for (const int count : {2000, 10000})
            for (const int proving : {1, 0})
                bench->Args({kind, count, proving});
}

// One iteration means one filling of an empty table per setting. Wall time is used because the
// PostgreSQL server works in another process, whose CPU time would not be counted here.
BENCHMARK(BM_RelationalWrites)
    ->Apply(Args)
    ->ArgNames({"postgres", "objects", "proving"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!ServerWord("host").empty()) {
        // Sent to the "postgres" database because the new one does not exist yet. It must come
        // before the benchmarks, whose OpenEmpty connects to it.
        RunPostgres("postgres", ("CREATE DATABASE " + BenchDatabase()).c_str());
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // PostgreSQL refuses to drop a database that has sessions, so this connects elsewhere and runs
    // once the stores, local to each iteration, are gone.
    if (!ServerWord("host").empty())
        RunPostgres("postgres", ("DROP DATABASE " + BenchDatabase()).c_str());
    return 0;
}

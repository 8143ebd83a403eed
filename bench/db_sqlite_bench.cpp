// What the database layer costs over SQLite itself, both sides on the same kind of file (WAL
// journal, synchronous off, so that disk flushes do not hide the layer):
// - 100,000 tuple-shaped rows (subject GUID, predicate, value, value type) in one transaction
//   through a registry command fetched by name for every row, against the raw bind, step and
//   reset of one prepared statement;
// - short transactions as a store runs them (connect through the connection cache, BEGIN, ten
//   inserts, COMMIT, give the connection back), against one raw handle keeping its statements.
#include "common/guid.h"
#include "db/database_cache.h"
#include "db/sqlite/sqlite_database.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Times SQLite writes through the Data layer against direct sqlite3 calls, once as a bulk load and
// once as short transactions. Every benchmark takes its file from FreshFile, which notes the path
// in MadeFiles so that main can delete it after the run. Both sides share the texts Create and
// Insert. The layer side gets its connection settings from FileSettings and its insert from
// TupleCommands, the raw side does both by hand, starting with OpenRaw.
constexpr int Rows = 100000;
// WAL mode is recorded in the database file, so setting it once at creation is enough. The
// synchronous setting is not, which is why it is missing here and is made on each connection.
constexpr const char* Create =
    "PRAGMA journal_mode=WAL; create table if not exists tuples(subject text, predicate integer, "
    "value text, value_type integer);";
constexpr const char* Insert = "insert into tuples values(?1, ?2, ?3, ?4)";

std::vector<std::string>& MadeFiles() {
    static std::vector<std::string> files;
    return files;
}

void RemoveFile(const std::string& path) {
    // In WAL mode SQLite keeps two companion files beside the database. A file that does not exist
    // only makes std::remove fail, and that result is ignored.
    for (const char* suffix : {"", "-wal", "-shm"})
        std::remove((path + suffix).c_str());
}

// A new file under /tmp, removed again when the program ends.
std::string FreshFile(const char* name) {
    const std::string path = std::string("/tmp/merrowick_bench_") + name + "_" +
                             std::to_string(getpid()) + ".db";
    // One name gives the same path throughout a run, so the file of the previous iteration is
    // deleted here and must already be closed. The path is then listed more than once, which costs
    // main only a few removals of missing files.
    RemoveFile(path);
    MadeFiles().push_back(path);
    return path;
}

class TupleCommands : public Data::CommandSet {
public:
    const char* GetName() override { return "tuples"; }
    void Register(Data::CommandRegistry& registry) override {
        // The benchmarks fetch the statement by exactly this name.
        registry.AddCommand("InsertTuple", Insert);
    }
};

// Sets the per-connection settings the raw side uses too.
class FileSettings : public Data::ConnectionDecorator {
public:
    std::unique_ptr<Data::Connection> Decorate(
        std::unique_ptr<Data::Connection> connection) override {
        // Done for the connection before anyone uses it; the same connection is then handed back
        // to the caller, ownership included.
        connection->ExecuteScript("PRAGMA synchronous=OFF;");
        return connection;
    }
};

struct Tuple {
    // 36 characters of GUID text and the terminating zero.
    char Subject[37];
    int32_t Predicate;
    std::string Value;
    int32_t ValueType;
};

Tuple MakeTuple(int i) {
    Tuple tuple;
    Common::Guid guid{};
    // Ten rows in a row share a subject and differ in the predicate: i = 27 gives Data1 = 2 and
    // predicate 7. BM_RegistryRows and BM_RawRows use the same division.
    guid.Data1 = static_cast<uint32_t>(i / 10);
    Common::GuidToChars(tuple.Subject, guid);
    tuple.Predicate = i % 10;
    tuple.Value = "value number " + std::to_string(i);
    tuple.ValueType = 3;
    return tuple;
}

sqlite3* OpenRaw(const std::string& path) {
    sqlite3* handle = nullptr;
    // The flags come from the database layer, so both sides open the file in the same mode.
    sqlite3_open_v2(path.c_str(), &handle, Data::Sqlite::NoMutexOpenFlags, nullptr);
    sqlite3_busy_timeout(handle, 60000);
    // Create holds two statements. sqlite3_exec runs them all, whereas sqlite3_prepare_v2 would
    // compile only the first.
    sqlite3_exec(handle, Create, nullptr, nullptr, nullptr);
    sqlite3_exec(handle, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    return handle;
}

void BM_RegistryRows(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = FreshFile("registry");
        FileSettings settings;
        Data::DecoratingDatabase db(
            std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(path), true), settings);
        db.Connect()->ExecuteScript(Create);  // the set's statements need the table
        // The connection used for the benchmark is opened only after the set has been added. All
        // of this setup, the new file included, happens while the timer is stopped.
        db.AddCommandSet(std::make_shared<TupleCommands>());
        auto connection = db.Connect();
        state.ResumeTiming();

        connection->BeginTransaction();
        Common::Guid guid{};
        for (int i = 0; i < Rows; ++i) {
            // The lookup by name is deliberately inside the loop, since it is part of the cost
            // being compared. The raw side keeps one statement pointer instead.
            auto insert = connection->GetCommandRegistry().GetCommand("InsertTuple");
            guid.Data1 = static_cast<uint32_t>(i / 10);
            // Parameters count from 1 here, matching ?1 to ?4 in Insert.
            insert->BindGuid(1, guid);
            insert->BindInt32(2, i % 10);
            insert->BindNarrowString(3, "value number " + std::to_string(i));
            insert->BindInt32(4, 3);
            if (!insert->Execute().IsSuccess())
                state.SkipWithError("insert failed");
        }
        if (!connection->Commit().IsSuccess())
            state.SkipWithError("commit failed");
    }
}
BENCHMARK(BM_RegistryRows)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RawRows(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = FreshFile("raw");
        sqlite3* handle = OpenRaw(path);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(handle, Insert, -1, &insert, nullptr);
        state.ResumeTiming();

        sqlite3_exec(handle, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
        Common::Guid guid{};
        char subject[37];
        for (int i = 0; i < Rows; ++i) {
            guid.Data1 = static_cast<uint32_t>(i / 10);
            // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the buffer can be
            // overwritten for the next row. The length -1 means up to the terminating zero.
            sqlite3_bind_text(insert, 1, Common::GuidToChars(subject, guid), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 2, i % 10);
            const std::string value = "value number " + std::to_string(i);
            sqlite3_bind_text(insert, 3, value.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 4, 3);
            if (sqlite3_step(insert) != SQLITE_DONE)
                state.SkipWithError("insert failed");
            // A statement that has been stepped must be reset before it accepts new values. The
            // reset keeps the old bindings, and the call after it sets them to NULL.
            sqlite3_reset(insert);
            sqlite3_clear_bindings(insert);
        }
        sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);

        state.PauseTiming();
        // The statement goes first, because sqlite3_close refuses to close a connection that still
        // has one. The timer is stopped, so closing the file is not counted.
        sqlite3_finalize(insert);
        sqlite3_close(handle);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RawRows)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CachedTransactions(benchmark::State& state) {
    // One file serves all iterations, so the table grows by ten rows with each of them;
    // BM_RawTransactions does the same.
    const std::string path = FreshFile("cached");
    FileSettings settings;
    Data::DecoratingDatabase db(
        std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(path), true), settings);
    db.Connect()->ExecuteScript(Create);
    db.AddCommandSet(std::make_shared<TupleCommands>());
    // Declared after db and therefore destroyed before it.
    Data::DatabaseCache cache(db);
    Tuple tuple = MakeTuple(1);
    for (auto _ : state) {
        // The connection lives for one iteration, so taking it from the cache and giving it back
        // are both timed.
        auto connection = cache.Connect();
        connection->BeginTransaction();
        for (int i = 0; i < 10; ++i) {
            auto insert = connection->GetCommandRegistry().GetCommand("InsertTuple");
            // The length 36 leaves out the terminating zero. Subject and value are the same for
            // all ten rows, and only the predicate follows the loop.
            insert->BindNarrowString(1, tuple.Subject, 36);
            insert->BindInt32(2, i);
            insert->BindNarrowString(3, tuple.Value);
            insert->BindInt32(4, tuple.ValueType);
            insert->Execute();
        }
        if (!connection->Commit().IsSuccess())
            state.SkipWithError("commit failed");
    }
}
BENCHMARK(BM_CachedTransactions)->UseRealTime();

void BM_RawTransactions(benchmark::State& state) {
    sqlite3* handle = OpenRaw(FreshFile("rawtx"));
    // BEGIN and COMMIT are prepared as well, so the loop compiles no SQL and shows the least these
    // transactions can cost.
    sqlite3_stmt *begin = nullptr, *insert = nullptr, *commit = nullptr;
    sqlite3_prepare_v2(handle, "BEGIN TRANSACTION", -1, &begin, nullptr);
    sqlite3_prepare_v2(handle, Insert, -1, &insert, nullptr);
    sqlite3_prepare_v2(handle, "COMMIT", -1, &commit, nullptr);
    Tuple tuple = MakeTuple(1);
    for (auto _ : state) {
        sqlite3_step(begin);
        sqlite3_reset(begin);
        for (int i = 0; i < 10; ++i) {
            sqlite3_bind_text(insert, 1, tuple.Subject, 36, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 2, i);
            sqlite3_bind_text(insert, 3, tuple.Value.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 4, tuple.ValueType);
            sqlite3_step(insert);
            // Each insert is reset before COMMIT is stepped, as SQLite will not commit while a
            // write statement is still in progress.
            sqlite3_reset(insert);
            sqlite3_clear_bindings(insert);
        }
        if (sqlite3_step(commit) != SQLITE_DONE)
            state.SkipWithError("commit failed");
        sqlite3_reset(commit);
    }
    // All three statements have to be finalized before the handle can be closed.
    sqlite3_finalize(begin);
    sqlite3_finalize(insert);
    sqlite3_finalize(commit);
    sqlite3_close(handle);
}
BENCHMARK(BM_RawTransactions)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    // Runs after the last benchmark has returned, when the handles and databases made in them are
    // gone.
    for (const std::string& path : MadeFiles())
        RemoveFile(path);
    std::fflush(stdout);
    std::printf("\n");
    reporter.PrintRatio("100,000 rows through a registry command / raw", "BM_RegistryRows",
                        "BM_RawRows");
    reporter.PrintRatio("cached short transactions / raw handle", "BM_CachedTransactions",
                        "BM_RawTransactions");
    return 0;
}

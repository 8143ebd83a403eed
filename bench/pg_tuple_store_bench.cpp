// What the PostgreSQL tuple store costs over the server's own ways of moving the same rows, on
// the server that MERROWICK_TEST_PG names (scripts/postgres.sh starts one):
// - 10,000 typical objects written one store transaction each (recorder, queued statements)
//   against the same rows loaded by COPY and against the same INSERT texts pipelined by libpq,
//   one transaction per object;
// - the objects read back in pages of 1000 sorted by "DmlTimeStamp" (report query, row
//   interpreter, traveller) against a plain SELECT of their NormTuple rows.
// Statements per object and the peak resident memory after each phase are printed.
#include "db/postgresql/pg_database.h"
#include "db/service_table.h"
#include "dml/api/connection_parameters.h"
#include "dml/tuple_store/pg_configuration.h"
#include "dml/tuple_store/pg_tuple_store.h"

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include "ratio_reporter.h"
#include "tuple_store_bench_parts.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using BenchObjects::PeakKb;
using TupleStoreBench::ObjectCount;
using TupleStoreBench::PeakAfterFirstPage;

// An unset variable gives an empty string, which main takes as the sign to print a notice and
// leave with status 0. The text goes to PQconnectdb as it stands, so it may be any connection
// string libpq accepts.
std::string Server() {
    const char* text = std::getenv("MERROWICK_TEST_PG");
    return text ? text : "";
}

// The process id keeps concurrent runs on one server apart: process 4711 works on
// bench4711_NormTuple and its siblings. The prefix is all lower case because PostgreSQL folds
// unquoted names to lower case, and InsertedRows compares it with the folded relname.
std::string Prefix() {
    static const std::string prefix = "bench" + std::to_string(getpid()) + "_";
    return prefix;
}

// Borrowed from main, which keeps the store on its stack and sets this pointer before the first
// benchmark runs.
TupleStoreBench::Store* TheStore = nullptr;

PGconn* OpenRaw() { return PQconnectdb(Server().c_str()); }

// The status is read before PQclear, which frees the result it belongs to. Both a command without
// rows and a query with rows count as success.
bool Run(PGconn* handle, const std::string& sql) {
    PGresult* result = PQexec(handle, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Copies the first field of the first row before PQclear releases the memory PQgetvalue points
// into. No rows and an SQL null both come out as an empty string.
std::string Value(PGconn* handle, const std::string& sql) {
    PGresult* result = PQexec(handle, sql.c_str());
    std::string value = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return value;
}

// The prefix chooses the set of tables: Prefix() for the store's own, "copy_" + Prefix() for the
// baselines' copies. The predicate tables are not touched.
void Empty(PGconn* handle, const std::string& prefix) {
    for (const char* table : {"NormTuple", "NumericTuple", "StringTuple", "Subject"})
        Run(handle, "TRUNCATE " + prefix + table);
}

// n_tup_ins is a running counter that TRUNCATE does not set back, so this is the total of rows
// ever inserted, not of rows present. The pattern is anchored at the start of the name, which
// keeps the copy_ tables out of the sum. With no matching table the sum is null and the result 0.
long long InsertedRows(PGconn* handle) {
    return std::atoll(Value(handle, "SELECT sum(n_tup_ins) FROM pg_stat_user_tables WHERE relname "
                                    "LIKE '" + Prefix() + "%'").c_str());
}

void BM_StoreWrites(benchmark::State& state) {
    PGconn* raw = OpenRaw();
    for (auto _ : state) {
        // Truncating is kept out of the measured time; every benchmark that writes begins on empty
        // tables this way.
        state.PauseTiming();
        Empty(raw, Prefix());
        TheStore->Registry = nullptr;
        state.ResumeTiming();
        if (!TupleStoreBench::WriteActivities(state, *TheStore))
            break;
    }
    PQfinish(raw);
}
// One iteration only, because main divides the inserted row counter by ObjectCount, and a second
// pass would double it. Real time is used since much of the work happens in the server process,
// whose CPU time this process does not see.
BENCHMARK(BM_StoreWrites)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The rows the store wrote, by table, as COPY text lines and as INSERT texts per subject.
struct Rows {
    std::map<std::string, std::string> Copy;               // table -> COPY data
    // The key is the text of column 0, so a subject's rows from all four tables gather in one
    // list, in the order CaptureRows visits the tables. BM_PipelinedInserts sends each list as one
    // transaction.
    std::map<std::string, std::vector<std::string>> Inserts;  // subject id -> statements
};

// Null until CaptureRows runs. Both write baselines dereference it, so main captures the rows
// after the store's writes and before those two.
Rows* TheRows = nullptr;

// Turns each row into two forms at once, a COPY line and an INSERT statement, so that both
// baselines load exactly what the store wrote. All of it stays in this process, which raises the
// peak main prints as "before reads" but not the one "after writes".
void CaptureRows(PGconn* handle) {
    TheRows = new Rows();
    for (const char* table : {"NormTuple", "NumericTuple", "StringTuple", "Subject"}) {
        PGresult* result = PQexec(handle, ("SELECT * FROM " + Prefix() + table).c_str());
        std::string& copy = TheRows->Copy[table];
        for (int r = 0; r < PQntuples(result); ++r) {
            std::string line, values;
            for (int c = 0; c < PQnfields(result); ++c) {
                // PQgetvalue returns an empty string for a null, so only this flag tells the two
                // apart.
                const bool null = PQgetisnull(result, r, c);
                std::string text = PQgetvalue(result, r, c);
                std::string escaped;
                // In COPY text a tab ends a column and a newline ends a row, so both are written
                // as a backslash and a letter. Backslashes are doubled, or a value holding the two
                // characters \N would be loaded as null.
                for (char ch : text)
                    escaped += ch == '\\' ? "\\\\" : ch == '\t' ? "\\t" : ch == '\n' ? "\\n" : std::string(1, ch);
                if (c)
                    line += '\t';
                line += null ? std::string("\\N") : escaped;
                // The literal comes back with its quotes, O'Brien as 'O''Brien'. Numbers are
                // quoted too, and the server converts them to the column's type. libpq allocates
                // the text, hence PQfreemem.
                char* literal = PQescapeLiteral(handle, text.data(), text.size());
                if (c)
                    values += ", ";
                values += null ? std::string("NULL") : std::string(literal);
                PQfreemem(literal);
            }
            copy += line + "\n";
            TheRows->Inserts[PQgetvalue(result, r, 0)].push_back(
                "INSERT INTO copy_" + Prefix() + table + " VALUES (" + values + ")");
        }
        PQclear(result);
    }
}

void BM_CopyBaseline(benchmark::State& state) {
    PGconn* raw = OpenRaw();
    for (auto _ : state) {
        state.PauseTiming();
        Empty(raw, "copy_" + Prefix());
        state.ResumeTiming();
        // Each table is one COPY outside any explicit transaction, so a whole load takes four
        // commits where the other writers make one per object.
        for (const auto& [table, data] : TheRows->Copy) {
            PQclear(PQexec(raw, ("COPY copy_" + Prefix() + table + " FROM STDIN").c_str()));
            PQputCopyData(raw, data.data(), static_cast<int>(data.size()));
            PQputCopyEnd(raw, nullptr);
            // Waits for the outcome of the COPY, so the server's work falls inside the measured
            // time.
            PQclear(PQgetResult(raw));
        }
    }
    PQfinish(raw);
}
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PipelinedInserts(benchmark::State& state) {
    PGconn* raw = OpenRaw();
    for (auto _ : state) {
        state.PauseTiming();
        Empty(raw, "copy_" + Prefix());
        state.ResumeTiming();
        for (const auto& [subject, statements] : TheRows->Inserts) {
            // PQexec is not allowed in pipeline mode, so BEGIN, the inserts and COMMIT all go
            // through PQsendQueryParams without parameters. Nothing is waited for until the whole
            // object has been sent, which leaves one wait per object.
            PQenterPipelineMode(raw);
            PQsendQueryParams(raw, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
            for (const std::string& sql : statements)
                PQsendQueryParams(raw, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
            PQsendQueryParams(raw, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0);
            PQpipelineSync(raw);
            // The 2 stands for BEGIN and COMMIT, and a null ends the results of each statement: a
            // subject with 7 inserts needs 9 rounds. PQexitPipelineMode succeeds only once all of
            // these and the sync result have been read.
            for (size_t i = 0; i < statements.size() + 2; ++i)
                while (PGresult* result = PQgetResult(raw))
                    PQclear(result);
            PQclear(PQgetResult(raw));  // the sync
            PQexitPipelineMode(raw);
        }
    }
    PQfinish(raw);
}
BENCHMARK(BM_PipelinedInserts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Reads the rows BM_StoreWrites left behind; the baselines in between truncate only their own
// copy_ tables.
void BM_StoreReads(benchmark::State& state) { TupleStoreBench::ReadPages(state, *TheStore, true); }
BENCHMARK(BM_StoreReads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SelectBaseline(benchmark::State& state) {
    PGconn* raw = OpenRaw();
    for (auto _ : state) {
        PGresult* result = PQexec(raw, ("SELECT Subject, Predicate, Value, ValueType FROM " +
                                        Prefix() + "NormTuple ORDER BY Subject, Predicate")
                                           .c_str());
        // Summing the subject ids and value lengths makes the loop visit every row, and
        // DoNotOptimize keeps the compiler from dropping it.
        long long sum = 0;
        for (int r = 0; r < PQntuples(result); ++r)
            sum += std::atoll(PQgetvalue(result, r, 0)) + PQgetlength(result, r, 2);
        benchmark::DoNotOptimize(sum);
        PQclear(result);
    }
    PQfinish(raw);
}
BENCHMARK(BM_SelectBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (Server().empty()) {
        std::printf("MERROWICK_TEST_PG is not set: no PostgreSQL server to measure against "
                    "(scripts/postgres.sh starts one).\n");
        return 0;
    }
    PGconn* admin = OpenRaw();
    Dml::ParsedConnectionString parsed;
    parsed.DatabaseLocation = Common::FromUtf8(PQdb(admin));
    // The values are asked of the open connection, so they include what libpq filled in from its
    // defaults, and the store reaches the same server as the raw handles. Comparing with a
    // std::string compares the text, not the pointers.
    for (const char* key : {"host", "port", "user"})
        if (const char* value = key == std::string("host")   ? PQhost(admin)
                                : key == std::string("port") ? PQport(admin)
                                                             : PQuser(admin))
            parsed.Parameters.insert(Common::FromUtf8(std::string(key) + "=" + value));
    const auto configuration = std::make_shared<Dml::PostgreSQL::Configuration>();
    TupleStoreBench::Store store(&Dml::PostgreSQL::CreateTupleStore, Prefix());
    TheStore = &store;
    try {
        store.Database = Dml::PostgreSQL::OpenConfiguredDatabase(parsed, configuration);
        auto connection = store.Database->Connect();
        // The tables must exist before the first benchmark, which starts by truncating them.
        configuration->CreateSchema(*connection, store.Names);
    } catch (const Common::Error& error) {
        std::printf("cannot prepare the server: %s\n", Common::ToUtf8(error.GetMessage()).c_str());
        return 1;
    }
    RatioReporter reporter;
    const long peakStart = PeakKb();
    // The benchmarks run in three groups chosen by name, because each group needs what was
    // prepared before it and the peak memory is read in between.
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_StoreWrites");
    const long peakWritten = PeakKb();
    const long long inserted = InsertedRows(admin);
    // INCLUDING INDEXES makes the baselines pay for the same index upkeep as the store.
    for (const char* table : {"NormTuple", "NumericTuple", "StringTuple", "Subject"})
        Run(admin, "CREATE TABLE copy_" + Prefix() + table + " (LIKE " + Prefix() + table +
                       " INCLUDING INDEXES)");
    CaptureRows(admin);
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_(CopyBaseline|PipelinedInserts)");
    // As the server's autovacuum would by now: the planner needs the statistics of the tables.
    Run(admin, "ANALYZE");
    const long peakBeforeReads = PeakKb();
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_(StoreReads|SelectBaseline)");
    const long peakRead = PeakKb();
    benchmark::Shutdown();
    // The three predicate tables have no copy_ twin; IF EXISTS lets one loop serve both sets.
    for (const char* table : {"NormTuple", "NumericTuple", "StringTuple", "Subject", "Predicate",
                              "IndexedPredicate", "OrderedPredicate"}) {
        Run(admin, "DROP TABLE IF EXISTS " + Prefix() + table);
        Run(admin, "DROP TABLE IF EXISTS copy_" + Prefix() + table);
    }
    PQfinish(admin);
    std::fflush(stdout);
    std::printf("\nrows inserted per object: %.1f (one statement each, plus BEGIN and COMMIT)\n",
                double(inserted) / ObjectCount);
    // Get returns nanoseconds: a run of 25 s is 2.5e10, divided by 10,000 objects and by 1e3 gives
    // 2500 us.
    std::printf("write time per object: %.1f us\n", reporter.Get("BM_StoreWrites") / ObjectCount / 1e3);
    std::printf("peak resident KB: start %ld, after writes %ld, before reads %ld, after the first "
                "page %ld, after all pages %ld\n",
                peakStart, peakWritten, peakBeforeReads, PeakAfterFirstPage, peakRead);
    reporter.PrintRatio("writes: store / pipelined inserts", "BM_StoreWrites",
                        "BM_PipelinedInserts");
    reporter.PrintRatio("writes: store / COPY", "BM_StoreWrites", "BM_CopyBaseline");
    reporter.PrintRatio("reads in pages of 1000: store / plain SELECT", "BM_StoreReads",
                        "BM_SelectBaseline");
    return 0;
}

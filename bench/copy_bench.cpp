// What a copy costs against the databases' own ways of moving the same data, in one run:
// - SQLite -> SQLite: the copy of generated objects (MERROWICK_COPY_BENCH_OBJECTS, 100,000 by
//   default) against `sqlite3 SRC .dump | sqlite3 DST` of the same file (target <= 2x);
// - SQLite -> PostgreSQL (on the server MERROWICK_TEST_PG names): the copy against psql's \copy
//   of the same tuple rows into an empty database carrying the tool's schema and indexes
//   (target <= 2x), and against the same rows inserted through libpq's pipeline, one
//   transaction per object (target <= 1.5x);
// - reruns of the finished copies into both targets (nothing changed: they only read) against
//   the same baselines (target <= 1x), with the PostgreSQL statements per object of the copy and
//   of the rerun counted in the server's log (MERROWICK_TEST_PG_LOG);
// - the time of every 10th batch of the SQLite copy (flat, not growing with the position);
// - the peak resident memory of a copy of MERROWICK_COPY_BENCH_PEAK_OBJECTS objects (100,000 by
//   default; 1,000,000 for the target of < 200 MB), measured in a child process, with the bytes
//   that copy wrote against the size of its target file (target <= 5x);
// - with MERROWICK_COPY_BENCH_KILLS=n, n copies killed at random moments and rerun, then the
//   dumps compared (twenty moments on demand);
// - with MERROWICK_COPY_BENCH_KEEP=1, the files and databases are kept for profiling.
#include "dml/api/object_key.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "migration/copy/connection_store.h"
#include "migration/copy/database_walker.h"
#include "migration/tool/tracer.h"
#include "por/utilities/unit_printer.h"

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include "../tests/migration/testkit/testkit_objects.h"
#include "ratio_reporter.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A variable that is unset or empty gives the fallback, while text that does not start with a
// number gives 0, because strtoull answers 0 for it. For the switches read in main, 0 means off.
uint64_t EnvCount(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Read once at start-up, so the number of objects generated into source.db3 and the divisor of the
// statements-per-object figures stay the same.
const uint64_t ObjectCount = EnvCount("MERROWICK_COPY_BENCH_OBJECTS", 100000);

// The directory is made on the first call and kept in a static. Callers build their paths in the
// parent before forking, so children inherit the finished value and parent and child agree on the
// place.
std::string BenchDir() {
    static const std::string dir = [] {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/merrowick-copy-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

std::string SqliteIn(const std::string& name) {
    return "sqlite-v2://" + BenchDir() + "/" + name;
}

// Waits for the command and only reports a failure, so the run goes on. For a pipe, the shell's
// status is that of the last command in it.
void Shell(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
}

// The tracer of the benchmark copies: silent, but it keeps when each batch was reported.
class BatchClockTracer final : public Dml::Migration::Tracer {
public:
    // The first entry is the start of progress and each later one an update, so n entries bound n
    // - 1 batches.
    std::vector<std::chrono::steady_clock::time_point> Updates;
    void SetObjectsCount(uint32_t) override {}
    void TraceError(const Common::Error&) override { ++Errors; }
    void TraceError(const Common::String&) override { ++Errors; }
    void TraceInfo(const Common::String&) override {}
    void TraceVerbose(const Common::String&) override {}
    void StartCopying(const Common::String&) override {}
    void FinishCopying() override {}
    void StartProgress() override { Updates.push_back(std::chrono::steady_clock::now()); }
    void FinishProgress() override {}
    void UpdateProgress(uint32_t) override { Updates.push_back(std::chrono::steady_clock::now()); }
    int Errors = 0;
};

// Generates the objects in a child process, so that the benchmark process starts no threads
// before it forks the measured copies.
void GenerateInChild(const std::string& connection, uint64_t count, uint64_t seed) {
    const pid_t pid = fork();
    if (pid == 0) {
        TestKit::TestKitStore store(connection);
        TestKit::WriteTestKitObjects(store, count, [seed](uint64_t i) {
            // The index picks the class in turn: objects 0, 1, 2, 3 take the four classes and
            // object 4 starts again with the first.
            return TestKit::MakeTestKitObject(TestKit::GeneratedClasses[i % 4], seed, i);
        });
        // _exit skips the exit handlers and does not flush the stdio buffers inherited from the
        // parent, so text still waiting in stdout is not printed twice.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

// Copies in the calling process. The benchmarks call it directly for the time, and CopyInChild
// calls it in a fork for the memory and the kills. A failed copy is reported on stderr and the
// tracer is still returned.
std::shared_ptr<BatchClockTracer> RunCopy(const std::string& source, const std::string& target) {
    auto tracer = std::make_shared<BatchClockTracer>();
    Dml::Migration::RunOutcome outcome;
    std::shared_ptr<Dml::Migration::Store> targetStore;
    {
        // As the copy action opens its target.
        Dml::DeferredIndexesForNewFiles deferred;
        targetStore = Dml::Migration::CreateStore(Dml::ConnectionStringValue(target));
    }
    Dml::Migration::DatabaseWalker(Dml::Migration::CreateStore(Dml::ConnectionStringValue(source)),
                                   targetStore)
        .Run(tracer, true, &outcome);
    if (outcome.GetExitStatus() != 0)
        std::fprintf(stderr, "copy %s -> %s: exit status %d\n", source.c_str(), target.c_str(),
                     outcome.GetExitStatus());
    return tracer;
}

// Runs a copy in a child process; answers its status (128 + signal when killed), peak KB and the
// bytes it had the storage write (its write_bytes, which Linux reports in 512-byte blocks).
int CopyInChild(const std::string& source, const std::string& target, int killAfterMs,
                long* peakKb, uint64_t* writtenBytes = nullptr) {
    const pid_t pid = fork();
    if (pid == 0) {
        RunCopy(source, target);
        _exit(0);
    }
    // Zero means the copy runs to its end. The kill comes before the wait: a child that has
    // already finished stays a zombie until wait4, so its pid cannot have passed to another
    // process and the signal does nothing.
    if (killAfterMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
        kill(pid, SIGKILL);
    }
    int status = 0;
    rusage usage{};
    // wait4 is used rather than waitpid because it hands back the resource usage of this one
    // child, apart from that of children waited for earlier.
    wait4(pid, &status, 0, &usage);
    if (peakKb)
        *peakKb = usage.ru_maxrss;
    // With 2,048 blocks reported, the result is 2,048 * 512 = 1,048,576 bytes. The widening to 64
    // bits comes before the multiplication.
    if (writtenBytes)
        *writtenBytes = uint64_t(usage.ru_oublock) * 512;
    // A child ended by SIGKILL (9) answers 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- SQLite -> SQLite
// ----------------------------------------------------------------------------

std::vector<double> BatchMs;

void BM_CopySqliteToSqlite(benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
        // Each round needs a file of its own, or it would measure a rerun. The first is copy0.db3,
        // which BM_RerunSqliteToSqlite later opens as its finished copy.
        const std::string target = SqliteIn("copy" + std::to_string(round++) + ".db3");
        auto tracer = RunCopy(SqliteIn("source.db3"), target);
        BatchMs.clear();
        // Starts at 1 because each time is the gap to the entry before: entries at 0, 12 and 30 ms
        // give batches of 12 and 18 ms. With fewer than two entries the list stays empty.
        for (size_t i = 1; i < tracer->Updates.size(); ++i)
            BatchMs.push_back(std::chrono::duration<double, std::milli>(tracer->Updates[i] -
                                                                        tracer->Updates[i - 1])
                                  .count());
    }
}

void BM_SqliteDumpPipe(benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
        // The dump carries the CREATE statements too, so it must go into a file that does not
        // exist yet.
        const std::string target = BenchDir() + "/dump" + std::to_string(round++) + ".db3";
        Shell("sqlite3 '" + BenchDir() + "/source.db3' .dump | sqlite3 '" + target + "'");
    }
}

// ---- SQLite -> PostgreSQL
// ------------------------------------------------------------------------

std::string Server() {
    const char* text = std::getenv("MERROWICK_TEST_PG");
    return text ? text : "";
}

// Picks one value out of a "name=value name=value" string. In "host=db port=5433", asking for port
// finds 8, starts at 13 and answers "5433". The last field has no space after it, and the huge
// length that results makes substr take the rest. A missing field answers an empty string.
std::string ServerField(const std::string& name) {
    const std::string server = Server();
    const size_t at = server.find(name + "=");
    if (at == std::string::npos)
        return "";
    const size_t start = at + name.size() + 1;
    return server.substr(start, server.find(' ', start) - start);
}

std::string PgDatabase(const std::string& name) {
    return "postgresql://" + name + "#host=" + ServerField("host") +
           "#port=" + ServerField("port") + "#user=" + ServerField("user");
}

// The start of a psql command line, to which callers add -c or -f. -X keeps the user's psqlrc from
// changing the run, and ON_ERROR_STOP makes a failed script end with a non-zero status, which
// Shell reports.
std::string Psql(const std::string& database) {
    return "psql -X -q -v ON_ERROR_STOP=1 'host=" + ServerField("host") +
           " port=" + ServerField("port") + " user=" + ServerField("user") + " dbname=" + database +
           "'";
}

// One counter numbers both the copies' databases and the empty ones, so a number is used for one
// kind or the other. It also tells main how far to go when dropping them.
int PgRound = 0;
// The process id keeps the databases of two runs on the same server apart. It must be called in
// the benchmark process, since a forked child would get another prefix.
std::string PgPrefix() {
    return "copybench" + std::to_string(getpid()) + "_";
}

void CreatePgDatabase(const std::string& name) {
    Shell(Psql("postgres") + " -c 'CREATE DATABASE " + name + "'");
}

// The order matters: BM_PipelinedInsertsPerObject sends the rows of the first two tables ahead of
// all others and groups the rest by their first column. The loops compare these pointers, not the
// text, which works because the table variable is copied from this array.
const char* const RowTables[] = {"subject", "predicate", "normtuple", "numerictuple",
                                  "stringtuple"};

void BM_CopySqliteToPostgres(benchmark::State& state) {
    if (Server().empty()) {
        state.SkipWithError("MERROWICK_TEST_PG is not set");
        return;
    }
    for (auto _ : state) {
        // The first database gets number 0. The row export, the pipelined inserts and the rerun
        // all read that name, so this benchmark has to run before them.
        const std::string name = PgPrefix() + std::to_string(PgRound++);
        // Creating the database is server work that the psql baseline does not count either, so it
        // is kept out of the time.
        state.PauseTiming();
        CreatePgDatabase(name);
        state.ResumeTiming();
        RunCopy(SqliteIn("source.db3"), PgDatabase(name));
    }
}

// An empty database with the tool's schema and indexes: opened once by the tool, then emptied
// of the rows the copy fills.
std::string MakeEmptyToolDatabase() {
    const std::string name = PgPrefix() + "empty" + std::to_string(PgRound++);
    CreatePgDatabase(name);
    Dml::Migration::CreateStore(Dml::ConnectionStringValue(PgDatabase(name)));
    // Builds one statement, "TRUNCATE subject, predicate, normtuple, ...". PostgreSQL refuses to
    // truncate a table that a foreign key refers to unless the referring table is named in the
    // same command, so one statement works with or without such keys.
    std::string truncate = "TRUNCATE";
    for (const char* table : RowTables)
        truncate += std::string(table == RowTables[0] ? " " : ", ") + table;
    Shell(Psql(name) + " -c '" + truncate + "'");
    return name;
}

void BM_PsqlCopyRows(benchmark::State& state) {
    if (Server().empty()) {
        state.SkipWithError("MERROWICK_TEST_PG is not set");
        return;
    }
    // The rows come from the database that BM_CopySqliteToPostgres filled. They are exported
    // before the timed loop, so only the loading is measured.
    const std::string filled = PgPrefix() + "0";
    for (const char* table : RowTables)
        Shell(Psql(filled) + " -c \"\\copy " + table + " TO '" + BenchDir() + "/" + table +
              ".rows'\"");
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = MakeEmptyToolDatabase();
        // \copy reads the files on the client side, so the server needs no access to the
        // directory. One script for all tables means one psql process and one connection inside
        // the timed part.
        std::string script;
        for (const char* table : RowTables)
            script +=
                std::string("\\copy ") + table + " FROM '" + BenchDir() + "/" + table + ".rows'\n";
        const std::string file = BenchDir() + "/load.sql";
        FILE* out = std::fopen(file.c_str(), "w");
        std::fputs(script.c_str(), out);
        std::fclose(out);
        state.ResumeTiming();
        Shell(Psql(name) + " -f '" + file + "'");
    }
}

// The same rows as INSERT statements, one transaction per object (its subject), sent through
// libpq's pipeline.
void BM_PipelinedInsertsPerObject(benchmark::State& state) {
    if (Server().empty()) {
        state.SkipWithError("MERROWICK_TEST_PG is not set");
        return;
    }
    // subject -> its statements; subjects and predicates first, as their own transaction.
    std::map<std::string, std::vector<std::string>> perSubject;
    std::vector<std::string> header;
    {
        const std::string filled = PgPrefix() + "0";
        PGconn* source =
            PQconnectdb(("host=" + ServerField("host") + " port=" + ServerField("port") +
                         " user=" + ServerField("user") + " dbname=" + filled)
                            .c_str());
        for (const char* table : RowTables) {
            PGresult* rows = PQexec(source, (std::string("SELECT * FROM ") + table).c_str());
            const int columns = PQnfields(rows);
            for (int r = 0; r < PQntuples(rows); ++r) {
                std::string values;
                for (int c = 0; c < columns; ++c) {
                    // A null field reads as an empty string, so quoting it is harmless and the
                    // null check then chooses NULL instead. A quoted literal has no type yet, so
                    // the server converts it to the column's type, numbers included.
                    char* quoted = PQescapeLiteral(source, PQgetvalue(rows, r, c),
                                                   std::strlen(PQgetvalue(rows, r, c)));
                    values += std::string(c ? ", " : "") +
                              (PQgetisnull(rows, r, c) ? std::string("NULL") : quoted);
                    PQfreemem(quoted);
                }
                const std::string insert =
                    std::string("INSERT INTO ") + table + " VALUES (" + values + ")";
                if (table == RowTables[0] || table == RowTables[1])
                    header.push_back(insert);
                else
                    perSubject[PQgetvalue(rows, r, 0)].push_back(insert);
            }
            PQclear(rows);
        }
        PQfinish(source);
    }
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = MakeEmptyToolDatabase();
        PGconn* target =
            PQconnectdb(("host=" + ServerField("host") + " port=" + ServerField("port") +
                         " user=" + ServerField("user") + " dbname=" + name)
                            .c_str());
        state.ResumeTiming();
        // In pipeline mode statements are sent without waiting for the answers to earlier ones.
        // The connection must be idle when the mode is entered.
        PQenterPipelineMode(target);
        auto send = [&](const std::string& sql) {
            PQsendQueryParams(target, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        };
        // The explicit BEGIN and COMMIT are needed because there is a single sync at the end:
        // without them the server would treat everything up to it as one transaction.
        send("BEGIN");
        for (const std::string& insert : header)
            send(insert);
        send("COMMIT");
        for (const auto& [subject, inserts] : perSubject) {
            send("BEGIN");
            for (const std::string& insert : inserts)
                send(insert);
            send("COMMIT");
        }
        PQpipelineSync(target);
        for (;;) {
            PGresult* result = PQgetResult(target);
            if (!result) {
                // In pipeline mode a null result only separates the results of one statement from
                // those of the next, so it does not end the loop. The sync result, which comes
                // after all the others, does.
                continue;
            }
            // The status is read before PQclear, which frees the result.
            const ExecStatusType status = PQresultStatus(result);
            PQclear(result);
            if (status == PGRES_PIPELINE_SYNC)
                break;
        }
        PQexitPipelineMode(target);
        PQfinish(target);
    }
}

// ---- reruns of the finished copies (nothing changed): they only read
// ------------------------------------------------------------------------------------------

// The statements the server logged for a database (MERROWICK_TEST_PG_LOG, one "db=<name>: "
// line each), and how many of them write.
struct LoggedStatements {
    uint64_t All = 0;
    uint64_t Writes = 0;
};

// Reads the whole log from its start at each call, so a caller gets the statements of one step by
// subtracting two counts. Without a log that can be opened both counts are 0, and main then leaves
// out the statement line.
LoggedStatements CountLogged(const std::string& database) {
    LoggedStatements counted;
    const char* log = std::getenv("MERROWICK_TEST_PG_LOG");
    FILE* in = log ? std::fopen(log, "r") : nullptr;
    if (!in)
        return counted;
    // The colon after the name keeps a database ending in _1 from also matching one ending in _10.
    const std::string prefix = "db=" + database + ": LOG:  ";
    char* line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, in) > 0) {
        const std::string_view text(line);
        if (!text.starts_with(prefix))
            continue;
        std::string_view statement = text.substr(prefix.size());
        // Simple queries are logged as "statement: ..." and those of the extended protocol as
        // "execute name: ...". Other lines are passed over, as are the continuation lines of a
        // long statement, which lack the prefix, so a statement counts once.
        if (!statement.starts_with("statement: ") && !statement.starts_with("execute "))
            continue;
        ++counted.All;
        // Cuts the label off: "execute s1: INSERT INTO subject" becomes "INSERT INTO subject",
        // whose first word tells whether it writes.
        statement = statement.substr(statement.find(": ") + 2);
        for (const char* write : {"INSERT", "UPDATE", "DELETE", "COPY"})
            if (statement.starts_with(write))
                ++counted.Writes;
    }
    // getline allocates the buffer and enlarges it as needed, reusing it for all lines, so it is
    // freed once after the loop.
    std::free(line);
    std::fclose(in);
    return counted;
}

LoggedStatements PgCopyStatements, PgRerunStatements;

// Needs the finished copy0.db3 from BM_CopySqliteToSqlite. Against a missing file this would be a
// first copy and not a rerun.
void BM_RerunSqliteToSqlite(benchmark::State& state) {
    for (auto _ : state)
        RunCopy(SqliteIn("source.db3"), SqliteIn("copy0.db3"));
}

void BM_RerunSqliteToPostgres(benchmark::State& state) {
    if (Server().empty()) {
        state.SkipWithError("MERROWICK_TEST_PG is not set");
        return;
    }
    const std::string name = PgPrefix() + "0";
    for (auto _ : state) {
        state.PauseTiming();
        // Counts everything logged for the database so far, before the rerun adds to it. Reading
        // the log is kept out of the time.
        PgCopyStatements = CountLogged(name);
        state.ResumeTiming();
        RunCopy(SqliteIn("source.db3"), PgDatabase(name));
        state.PauseTiming();
        const LoggedStatements after = CountLogged(name);
        // With 900 statements before and 950 after, the rerun made 50.
        PgRerunStatements = {after.All - PgCopyStatements.All,
                             after.Writes - PgCopyStatements.Writes};
        state.ResumeTiming();
    }
}

// The order of registration is the order of running, and later benchmarks use what earlier ones
// leave behind. One iteration each keeps a copy a first copy. Real time is needed because much of
// the work is done by sqlite3, psql and the server, whose CPU time this process does not see.
BENCHMARK(BM_CopySqliteToSqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SqliteDumpPipe)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CopySqliteToPostgres)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PsqlCopyRows)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PipelinedInsertsPerObject)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_RerunSqliteToSqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RerunSqliteToPostgres)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- before the benchmarks: kills and peak memory, in child processes
// ----------------------------

std::string DumpOf(const std::string& connection) {
    const pid_t pid = fork();
    const std::string file = BenchDir() + "/dump.txt";
    if (pid == 0) {
        TestKit::TestKitStore store(connection);
        auto transaction = store.Begin();
        std::vector<std::pair<std::string, std::string>> lines;
        class Keep final : public Dml::ObjectConsumer {
        public:
            std::vector<std::pair<std::string, std::string>>& Lines;
            explicit Keep(std::vector<std::pair<std::string, std::string>>& lines) : Lines(lines) {}
            void OnObject(Por::Unit& object) override {
                const std::string key = Common::GuidToText(Dml::ComputeObjectKeyGuid(object));
                // The time stamp is removed before the object becomes text, so two objects that
                // differ only in it compare equal. The key is taken first, from the object as it
                // was read.
                object.Child("DmlTimeStamp").Remove();
                Lines.emplace_back(key, Common::ToUtf8(Por::Util::UnitToString(object.GetUnit())));
            }
        } keep(lines);
        Por::Unit pattern(Por::CompositeUnit);
        pattern.Child("DmlTimeStamp")
            .ApplyConstraint(
                std::make_unique<Por::Detail::UnaryConstraint<long long>>(Por::Title("AnyValue"), 0)
                    .get());
        transaction->ReadObjects(Dml::ReportSpecification(pattern.ShareUnit()), keep);
        transaction->Rollback();
        // Sorted by key and then by text, so the order in which a store delivers its objects does
        // not show as a difference.
        std::sort(lines.begin(), lines.end());
        FILE* out = std::fopen(file.c_str(), "w");
        for (const auto& [key, text] : lines)
            std::fprintf(out, "%s\n%s\n", key.c_str(), text.c_str());
        std::fclose(out);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text;
    if (FILE* in = std::fopen(file.c_str(), "r")) {
        char buffer[65536];
        size_t n;
        // Only the n bytes read are appended: a dump of 150,000 bytes comes in pieces of 65,536,
        // 65,536 and 18,928.
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
            text.append(buffer, n);
        std::fclose(in);
    }
    return text;
}

// All the copies go into the same target, so each one starts from what the killed ones before it
// left. The last runs undisturbed, and source and target must then give the same dump.
void RunKills(uint64_t kills) {
    const std::string source = SqliteIn("kills-source.db3");
    const std::string target = SqliteIn("kills-target.db3");
    GenerateInChild(source, 5000, 21);
    std::mt19937 random(std::random_device{}());
    for (uint64_t i = 0; i < kills; ++i)
        CopyInChild(source, target, 100 + int(random() % 3000), nullptr);
    const int status = CopyInChild(source, target, 0, nullptr);
    std::printf("%llu killed copies, then a full one (status %d): dumps %s\n",
                static_cast<unsigned long long>(kills), status,
                DumpOf(source) == DumpOf(target) ? "equal" : "DIFFER");
}

void MeasurePeak(uint64_t objects) {
    const std::string source = SqliteIn("peak-source.db3");
    GenerateInChild(source, objects, 22);
    long peakKb = 0;
    uint64_t written = 0;
    const int status = CopyInChild(source, SqliteIn("peak-target.db3"), 0, &peakKb, &written);
    std::printf("peak resident memory of a copy of %llu objects: %.1f MB (status %d)\n",
                static_cast<unsigned long long>(objects), peakKb / 1024.0, status);
    // Zeroed first, so if stat fails the size reads as 0 and the ratio is printed as 0.0 instead
    // of dividing by zero.
    struct stat file {};
    stat((BenchDir() + "/peak-target.db3").c_str(), &file);
    std::printf("bytes written by that copy: %.1f MB, %.2fx the target file of %.1f MB [5x]\n",
                double(written) / 1e6, file.st_size ? double(written) / double(file.st_size) : 0.0,
                double(file.st_size) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    // Kills and the peak measurement come before the benchmarks because they fork, while the
    // benchmarks copy in this process itself.
    if (const uint64_t kills = EnvCount("MERROWICK_COPY_BENCH_KILLS", 0))
        RunKills(kills);
    MeasurePeak(EnvCount("MERROWICK_COPY_BENCH_PEAK_OBJECTS", 100000));
    // Must come before RunBenchmarks, since every SQLite and PostgreSQL copy reads source.db3.
    GenerateInChild(SqliteIn("source.db3"), ObjectCount, 20);
    std::printf("%llu generated objects in %s\n", static_cast<unsigned long long>(ObjectCount),
                BenchDir().c_str());

    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    std::printf("\nRatios (target in brackets):\n");
    // The benchmarks are named by the text of their registration, so renaming a function means
    // changing these strings too.
    reporter.PrintRatio("SQLite -> SQLite against sqlite3 .dump | sqlite3 [2x]",
                        "BM_CopySqliteToSqlite", "BM_SqliteDumpPipe");
    reporter.PrintRatio("SQLite -> PostgreSQL against psql \\copy [2x]", "BM_CopySqliteToPostgres",
                        "BM_PsqlCopyRows");
    reporter.PrintRatio("SQLite -> PostgreSQL against pipelined inserts [1.5x]",
                        "BM_CopySqliteToPostgres", "BM_PipelinedInsertsPerObject");
    reporter.PrintRatio("rerun into SQLite against sqlite3 .dump | sqlite3 [1x]",
                        "BM_RerunSqliteToSqlite", "BM_SqliteDumpPipe");
    reporter.PrintRatio("rerun into PostgreSQL against psql \\copy [1x]", "BM_RerunSqliteToPostgres",
                        "BM_PsqlCopyRows");
    // With 100,000 objects and 8,000 logged statements the copy shows 0.080 per object.
    if (PgCopyStatements.All > 0)
        std::printf("PostgreSQL statements per object: copy %.3f (%llu), rerun %.3f (%llu, %llu "
                    "writing) [0.1]\n",
                    double(PgCopyStatements.All) / double(ObjectCount),
                    static_cast<unsigned long long>(PgCopyStatements.All),
                    double(PgRerunStatements.All) / double(ObjectCount),
                    static_cast<unsigned long long>(PgRerunStatements.All),
                    static_cast<unsigned long long>(PgRerunStatements.Writes));
    std::printf("\nTime of every 10th batch of the SQLite copy (ms):");
    // Takes indexes 0, 10, 20 and so on: 95 batches print ten times, the last for index 90.
    for (size_t i = 0; i < BatchMs.size(); i += 10)
        std::printf(" %.1f", BatchMs[i]);
    std::printf("\n");
    // The value is read as a number, so 1 keeps everything while a word such as "yes" reads as 0
    // and the clean-up goes ahead.
    if (EnvCount("MERROWICK_COPY_BENCH_KEEP", 0))
        return 0;
    Shell("rm -rf '" + BenchDir() + "'");
    if (!Server().empty())
        for (int i = 0; i < PgRound; ++i) {
            // Each number was used for only one of the two names, and IF EXISTS passes over the
            // other. The drops are separate -c options because several statements in one -c run as
            // a single transaction, in which PostgreSQL refuses DROP DATABASE.
            Shell(Psql("postgres") + " -c 'DROP DATABASE IF EXISTS " + PgPrefix() +
                  std::to_string(i) + "' -c 'DROP DATABASE IF EXISTS " + PgPrefix() + "empty" +
                  std::to_string(i) + "'");
        }
    return 0;
}

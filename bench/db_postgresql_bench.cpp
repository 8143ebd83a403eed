// What the PostgreSQL side of the database layer costs over libpq itself, on the server that
// MERROWICK_TEST_PG names (scripts/postgres.sh starts one):
// - 10,000 tuple-shaped INSERTs (bigint, text, 40-byte bytea) in one transaction through a
//   Data::PostgreSQL::Command over the reconnecting connection, against a bare loop that writes
//   the same literal texts and sends them with PQexec;
// - 10,000 such rows read through Execute(handler) and Data::Record, against PQexec and a
//   PQgetvalue loop converting the same values.
// Both sides use the same session settings (bytea travels in the escape form).
#include "db/postgresql/connection_string.h"
#include "db/postgresql/pg_database.h"

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Times inserts and reads through the Data layer against the same work done with libpq calls. All
// four benchmarks use one table, which main creates before they run and drops afterwards. The
// insert benchmarks empty it before each iteration and the read benchmarks refill it before their
// loop, so none depends on what another left behind. The raw side and main open their sessions
// with OpenRaw, the layer side with MakeDatabase.
constexpr int Rows = 10000;

std::string Table() {
    // The name is built once, so every caller sees the same table, and the process id in it keeps
    // simultaneous runs apart.
    static const std::string name = "mw_bench_tuples_" + std::to_string(getpid());
    return name;
}

std::string Server() {
    const char* text = std::getenv("MERROWICK_TEST_PG");
    // An unset variable gives an empty string, which main checks before connecting; libpq would
    // take an empty string as a request to connect with its defaults.
    return text ? text : "";
}

// BM_RawInserts puts this text between quotes as it stands, so it must stay free of quotes.
// FillForReading builds the same wording in SQL.
std::string Text(int i) { return "predicate number " + std::to_string(i); }

std::vector<uint8_t> Bytes(int i) {
    std::vector<uint8_t> bytes(40);
    for (size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<uint8_t>(i * 7 + int(k) * 13);
    return bytes;
}

// The caller owns the handle and must pass it to PQfinish. With synchronous_commit off, COMMIT
// returns without waiting for the log to reach the disk, which would otherwise hide the difference
// being measured. A failed connection is not reported here; main tests the status of the first
// one.
PGconn* OpenRaw() {
    PGconn* handle = PQconnectdb(Server().c_str());
    for (const char* sql : {"SET bytea_output = escape", "SET datestyle = \"ISO, DMY\"",
                            "SET synchronous_commit = off"})
        PQclear(PQexec(handle, sql));
    return handle;
}

bool Run(PGconn* handle, const std::string& sql) {
    PGresult* result = PQexec(handle, sql.c_str());
    // Holds only for commands that return no rows. A SELECT would end in PGRES_TUPLES_OK and count
    // as false, which is why BM_RawReads calls PQexec itself.
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return ok;
}

std::unique_ptr<Data::PostgreSQL::Database> MakeDatabase() {
    const CMSDB::PostgreSQL::ConnectionParameters server(Common::FromUtf8(Server()));
    Data::PostgreSQL::Database::Parameters parameters;
    // The database name goes in as a separate argument, so only the other four settings are copied
    // into the parameters.
    for (const char16_t* name : {u"host", u"port", u"user", u"password"})
        parameters.emplace(name, server.Get(name));
    return std::make_unique<Data::PostgreSQL::Database>(server.Get(u"dbname"), parameters);
}

void BM_DataInserts(benchmark::State& state) {
    auto database = MakeDatabase();
    auto connection = database->Connect();
    // Both commands are created once and reused in all iterations, so creating them is not part of
    // the measured time.
    auto insert = connection->CreateCommand("INSERT INTO " + Table() + " VALUES ($1, $2, $3)");
    auto truncate = connection->CreateCommand("TRUNCATE " + Table());
    for (auto _ : state) {
        state.PauseTiming();
        // Emptying the table runs with the timer stopped and before the transaction begins, so
        // each iteration times 10,000 inserts into an empty table.
        truncate->Execute();
        state.ResumeTiming();
        connection->BeginTransaction();
        for (int i = 0; i < Rows; ++i) {
            // Parameters are counted from 0 here: index 0 fills $1, index 1 fills $2 and index 2
            // fills $3.
            insert->BindInt64(0, i);
            insert->BindNarrowString(1, Text(i));
            insert->BindRawData(2, Bytes(i));
            if (!insert->Execute().IsSuccess())
                state.SkipWithError("insert failed");
        }
        if (!connection->Commit().IsSuccess())
            state.SkipWithError("commit failed");
    }
}
BENCHMARK(BM_DataInserts)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_RawInserts(benchmark::State& state) {
    PGconn* handle = OpenRaw();
    const std::string prefix = "INSERT INTO " + Table() + " VALUES (";
    static const char HexDigits[] = "0123456789abcdef";
    for (auto _ : state) {
        state.PauseTiming();
        Run(handle, "TRUNCATE " + Table());
        state.ResumeTiming();
        Run(handle, "BEGIN");
        for (int i = 0; i < Rows; ++i) {
            // The texts need no escaping; the bytes go in the hex form.
            std::string sql = prefix + std::to_string(i) + ", '" + Text(i) + "', '\\x";
            for (uint8_t byte : Bytes(i)) {
                // The high half of the byte comes first: 0xA5 gives 'a' and then '5'. The 40 bytes
                // of a row become 80 digits.
                sql += HexDigits[byte >> 4];
                sql += HexDigits[byte & 15];
            }
            sql += "')";
            if (!Run(handle, sql))
                state.SkipWithError("insert failed");
        }
        if (!Run(handle, "COMMIT"))
            state.SkipWithError("commit failed");
    }
    PQfinish(handle);
}
BENCHMARK(BM_RawInserts)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Gives both read benchmarks a result that depends on every value, so the conversions cannot be
// dropped as unused. For the 10,000 rows Numbers comes to 49,995,000 and Bytes to 608,890, of
// which 400,000 are the binary values.
struct Sums {
    int64_t Numbers = 0;
    size_t Bytes = 0;
};

class SummingHandler : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record& record) override {
        // Columns go by position from 0, so this relies on the column order of the CREATE TABLE in
        // main, as SELECT * returns it.
        Total.Numbers += record.GetInt64(0);
        Total.Bytes += record.GetNarrowString(1).size() + record.GetRawData(2).size();
    }
    Sums Total;
};

void FillForReading() {
    PGconn* handle = OpenRaw();
    Run(handle, "TRUNCATE " + Table());
    // The server makes all rows in one statement. generate_series includes both ends, hence Rows -
    // 1 for the numbers 0 to 9999, and 80 hex digits decode to 40 bytes.
    Run(handle, "INSERT INTO " + Table() +
                    " SELECT i, 'predicate number ' || i, decode(repeat('a5', 40), 'hex') "
                    "FROM generate_series(0, " + std::to_string(Rows - 1) + ") AS i");
    PQfinish(handle);
}

void BM_DataReads(benchmark::State& state) {
    FillForReading();
    auto database = MakeDatabase();
    auto connection = database->Connect();
    auto select = connection->CreateCommand("SELECT * FROM " + Table());
    for (auto _ : state) {
        // A new handler for each iteration starts the totals at zero. Since every row adds to
        // Bytes, a total of zero means that no row arrived, and this counts as a failure too.
        SummingHandler handler;
        if (!select->Execute(handler).IsSuccess() || handler.Total.Bytes == 0)
            state.SkipWithError("select failed");
        benchmark::DoNotOptimize(handler.Total);
    }
}
BENCHMARK(BM_DataReads)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_RawReads(benchmark::State& state) {
    FillForReading();
    PGconn* handle = OpenRaw();
    const std::string sql = "SELECT * FROM " + Table();
    for (auto _ : state) {
        PGresult* result = PQexec(handle, sql.c_str());
        Sums total;
        const int rows = PQntuples(result);
        for (int row = 0; row < rows; ++row) {
            total.Numbers += std::strtoll(PQgetvalue(result, row, 0), nullptr, 10);
            // The string, and the vector below, are built only to be measured, so that this side
            // also pays for copying each value out of the result.
            total.Bytes += std::string(PQgetvalue(result, row, 1),
                                       size_t(PQgetlength(result, row, 1)))
                               .size();
            size_t length = 0;
            // libpq allocates the decoded bytes, so they are released with PQfreemem once the
            // vector has its copy.
            unsigned char* bytes = PQunescapeBytea(
                reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, 2)), &length);
            total.Bytes += std::vector<uint8_t>(bytes, bytes + length).size();
            PQfreemem(bytes);
        }
        // The pointers from PQgetvalue lead into the result and end with it, so it is cleared only
        // after the last row. A failed query has no rows, leaves Bytes at zero and is caught by
        // the next test.
        PQclear(result);
        if (total.Bytes == 0)
            state.SkipWithError("select failed");
        benchmark::DoNotOptimize(total);
    }
    PQfinish(handle);
}
BENCHMARK(BM_RawReads)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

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
    // This session stays open during the whole run and drops the table at the end. The error text
    // belongs to the handle and is therefore printed before PQfinish.
    PGconn* admin = OpenRaw();
    if (PQstatus(admin) != CONNECTION_OK ||
        !Run(admin, "CREATE TABLE " + Table() + "(subject bigint, predicate text, value bytea)")) {
        std::printf("cannot prepare the server: %s\n", PQerrorMessage(admin));
        PQfinish(admin);
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    Run(admin, "DROP TABLE " + Table());
    PQfinish(admin);
    std::fflush(stdout);
    std::printf("\n");
    reporter.PrintRatio("10,000 inserts in a transaction: Data:: / PQexec", "BM_DataInserts",
                        "BM_RawInserts");
    reporter.PrintRatio("10,000 rows read: Execute(handler) / PQgetvalue", "BM_DataReads",
                        "BM_RawReads");
    return 0;
}

// What a copy from a running service costs against the local copy of the same database, in one
// run: the built tool copies MERROWICK_LIVE_COPY_BENCH_OBJECTS generated objects (20,000 by
// default) from the loopback peer program on 127.0.0.1 into a new SQLite file, over a service of
// Kind 0 and of Kind 1 (both without TLS), and `copy` between two SQLite files of the same
// database is the baseline (target <= 3x). Every target's dump is compared with the source's,
// and the peer's log gives the number of report calls (the batches) each live copy made.
// The peer starts and stops outside the measured time; the tool runs as a child process in both
// cases, so its start is in both times.
#include "../tests/migration/copy/copy_tool_runner.h"
#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

uint64_t EnvCount(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

const uint64_t ObjectCount = EnvCount("MERROWICK_LIVE_COPY_BENCH_OBJECTS", 20000);

constexpr const char* Password = "Pa55-bench#1";

// The tool and the test kit run in a directory of the benchmark with a registry root whose
// "ServerTCPPort" names a loopback port where nothing listens.
class LiveCopyBench : public MigrationTest::CopyToolRunner {
public:
    using CopyToolRunner::Copy;
    using CopyToolRunner::Kit;
    using CopyToolRunner::NothingListening;
    using CopyToolRunner::Sqlite;
    std::string File(const std::string& name) const { return Dir.File(name); }
    // The registry root's "ServerTCPPort": the peer's while a live copy runs, as the tool's tests
    // have it.
    void ServerPort(uint16_t port) { MigrationTest::WriteServerTcpPort(Registry.Path(), port); }

    int Round = 0;

    // The target's dump against the source's (dumped afterwards: the first copy gives the source
    // the store's counter object); a difference or a failed run is printed.
    void Check(const MigrationTest::ToolRun& run, const std::string& target, const char* what) {
        if (run.Child.ExitCode != 0)
            std::fprintf(stderr, "%s: exit status %d\n%s%s", what, run.Child.ExitCode,
                         run.Child.Out.c_str(), run.Child.Err.c_str());
        const ::testing::AssertionResult same = MigrationTest::SameDump(Kit({"dump", target}), Kit({"dump", Sqlite("source.db3")}));
        if (!same)
            std::fprintf(stderr, "%s: %s\n", what, same.message());
    }
};

LiveCopyBench* Bench = nullptr;

void BM_LocalCopy(benchmark::State& state) {
    for (auto _ : state) {
        const std::string target = Bench->Sqlite("local" + std::to_string(Bench->Round++) + ".db3");
        const MigrationTest::ToolRun run = Bench->Copy({Bench->Sqlite("source.db3"), target});
        state.PauseTiming();
        Bench->Check(run, target, "local copy");
        state.ResumeTiming();
    }
}

// Lines of the peer's call log that name a report call.
int CountReports(const std::string& log) {
    std::ifstream in(log);
    int reports = 0;
    for (std::string line; std::getline(in, line);)
        reports += line.find("OpenStaticView") != std::string::npos;
    return reports;
}

void BM_LiveCopy(benchmark::State& state) {
    const std::string kind = std::to_string(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "live" + kind + "_" + std::to_string(Bench->Round++);
        const std::string target = Bench->Sqlite(name + ".db3");
        const std::string log = Bench->File(name + ".log");
        MigrationTest::ToolRun run;
        {
            MigrationTest::PeerProgram peer({"--user", "user", "--password", Password, "--db",
                                             Bench->Sqlite("source.db3"), "--kind", kind, "--tls",
                                             "off", "--log", log});
            if (peer.Port == 0) {
                state.SkipWithError("the loopback peer did not start");
                return;
            }
            Bench->ServerPort(peer.Port);
            state.ResumeTiming();
            run = Bench->Copy({peer.Host(), "user", Password, "KRV", target});
            state.PauseTiming();
            Bench->ServerPort(Bench->NothingListening.Port());
        }
        Bench->Check(run, target, ("live copy, Kind " + kind).c_str());
        state.counters["reports"] = CountReports(log);
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_LocalCopy)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LiveCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    LiveCopyBench bench;
    Bench = &bench;
    bench.Kit({"generate", bench.Sqlite("source.db3"), std::to_string(ObjectCount), "5"});
    std::printf("%llu generated objects\n", static_cast<unsigned long long>(ObjectCount));
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    std::printf("\nRatios (target in brackets):\n");
    reporter.PrintRatio("live copy, Kind 0, against the local copy [3x]", "BM_LiveCopy/0/iterations:1/real_time",
                        "BM_LocalCopy");
    reporter.PrintRatio("live copy, Kind 1, against the local copy [3x]", "BM_LiveCopy/1/iterations:1/real_time",
                        "BM_LocalCopy");
    return 0;
}

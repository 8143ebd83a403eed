#pragma once
// A console reporter that also keeps each benchmark's time per iteration, so a program can end
// with ratios against a baseline measured in the same run. With --benchmark_repetitions the
// median is kept, otherwise the one run. Times are found by function name ("BM_X") and by full
// run name ("BM_X/real_time").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            // Kept in nanoseconds whatever unit the benchmark reports in, so ratios and the
            // printed times compare like with like.
            const double time =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            for (const std::string& name : {run.run_name.function_name, run.run_name.str()}) {
                if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                    Medians[name] = time;
                else if (run.run_type == Run::RT_Iteration)
                    Times[name] = time;
            }
        }
    }

    // The kept time in nanoseconds, 0 when the benchmark did not run.
    double Get(const std::string& name) const {
        auto median = Medians.find(name);
        if (median != Medians.end())
            return median->second;
        auto time = Times.find(name);
        return time != Times.end() ? time->second : 0;
    }

    // Prints "what  measured/baseline" when both ran.
    void PrintRatio(const char* what, const std::string& measured,
                    const std::string& baseline) const {
        const double m = Get(measured), b = Get(baseline);
        if (m <= 0 || b <= 0)
            return;
        std::printf("%-52s %6.2fx  (%.0f ns against %.0f ns)\n", what, m / b, m, b);
    }

private:
    std::map<std::string, double> Times;
    std::map<std::string, double> Medians;
};

// Parses the benchmark flags and runs every selected benchmark through `reporter`, then flushes
// the report so that lines printed afterwards follow it. False when the command line held an
// argument the library does not know (it has said so already).
inline bool RunBenchmarks(int& argc, char** argv, benchmark::BenchmarkReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    return true;
}

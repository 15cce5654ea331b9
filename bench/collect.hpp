// Runs the benchmarks registered with BENCHMARK as BENCHMARK_MAIN does
// (console output, the usual flags) and hands back the real time of one
// iteration of each, in seconds by benchmark name ("json_reader/100000"),
// for the figures the program reports beside their baselines.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace plovin::bench {

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: scripts/bench reads the output from a file.
    CollectingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const double s = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const auto [at, added] = seconds.emplace(run.benchmark_name(), s);
            if (!added) at->second = std::min(at->second, s);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Empty when the flags were wrong.
inline std::map<std::string, double> run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return {};
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return std::move(reporter.seconds);
}

}  // namespace plovin::bench

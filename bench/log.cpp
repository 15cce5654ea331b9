// Cost of one log call on the calling thread, with the file writer behind
// the queue, and of a call the filter turns away.
#include "bootstrap/log.hpp"
#include "collect.hpp"
#include "report.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;

// Sets up logging into a fresh temporary folder for the length of one benchmark and removes the
// folder afterwards. One benchmark times a call that is written, the other a call below the
// logging level, and the main function reports the two times together.
struct BenchLog {
    fs::path dir;
    plovin::bootstrap::LogGuard guard;

    BenchLog() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("plovin-log-bench-" + std::to_string(rd()));
        plovin::bootstrap::LogOptions o;
        o.folder = dir;
        auto g = plovin::bootstrap::log_init(o);
        // If log_init fails, guard keeps its default state and the benchmark still runs.
        if (g) guard = std::move(*g);
    }
    ~BenchLog() {
        // The guard is replaced first so that the old one is released before its folder is
        // deleted. Left to member destruction, it would go only after remove_all.
        guard = plovin::bootstrap::LogGuard();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_LogInfoWithFields(benchmark::State& state) {
    BenchLog log;
    int i = 0;
    for (auto _ : state) {
        LOG_INFO_F("Plovin::bench", {{"msg", "a text field"}, {"n", i}}, "line {}", i);
        ++i;
    }
    // Read while log is still alive; without a writer the counter is 0.
    state.counters["dropped"] = static_cast<double>(log.guard.writer() ? log.guard.writer()->dropped() : 0);
}
BENCHMARK(BM_LogInfoWithFields);

void BM_LogDebugFilteredOut(benchmark::State& state) {
    BenchLog log;
    for (auto _ : state) LOG_DEBUG("Plovin::bench", "never written {}", 1);
}
BENCHMARK(BM_LogDebugFilteredOut);

}  // namespace

int main(int argc, char** argv) {
    const auto s = plovin::bench::run_benchmarks(argc, argv);
    if (!s.contains("BM_LogInfoWithFields") || !s.contains("BM_LogDebugFilteredOut")) return 1;
    // Results are in seconds per call, so 1e9 turns them into nanoseconds.
    plovin::bench::Figure("log call with fields",
                          1e9 * s.at("BM_LogInfoWithFields"),
                          "call the filter turns away",
                          1e9 * s.at("BM_LogDebugFilteredOut"),
                          "ns")
        .report();
    return 0;
}

// Reading a page call's JSON text with N keys in one object: the shell's
// reader against ordered_json's and json's own parse (ordered_json only up
// to 40,000 keys: its cost grows with the square of the key count).
//
//   build/bench_page_call_parse
#include "shell/page_call_text.hpp"

#include <benchmark/benchmark.h>

namespace {

std::string object_text(std::int64_t keys) {
    std::string text = R"({"name":"common_get_download_path","args":{"params":{)";
    for (std::int64_t i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}}}";
}

void shell_reader(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(plovin::shell::parse_page_call_text(text));
}
void ordered_json_parse(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
}
void json_parse(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

BENCHMARK(shell_reader)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(json_parse)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ordered_json_parse)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

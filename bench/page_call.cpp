// Latency of page calls: 1,000 sequential calls of common_get_download_path
// from the main window's page through the real shell and dispatcher, against
// the bare GTK + WebKitGTK program answering the same message with a reply on
// the same page. Prints the median and the 99th percentile of both.
//
//   xvfb-run -a -s "-screen 0 1600x900x24" build/bench_page_call [calls]
#include "baseline/bare_run.hpp"
#include "tests/support/plovin_run.hpp"
#include "tests/support/stand_in_service.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

// The page's timer counts whole milliseconds, so a figure is the mean of a
// block of consecutive calls: per call, to a tenth of a millisecond.
constexpr int block = 10;

// Started in the page; the block means land in window.__bench_blocks as
// they come, window.__bench_done says when all calls are answered.
std::string call_loop(int calls) {
    return "window.__bench_blocks = []; window.__bench_done = false; (async function (n, b) {"
           "  let t0 = performance.now();"
           "  for (let i = 1; i <= n; i++) {"
           "    await window.plovin.invoke('common_get_download_path', null);"
           "    if (i % b === 0) { const t = performance.now(); window.__bench_blocks.push((t - t0) / b); t0 = t; }"
           "  }"
           "  window.__bench_done = true;"
           "})(" +
           std::to_string(calls) + ", " + std::to_string(block) +
           ").catch(function (e) { window.__bench_done = String(e); }); 1";
}

std::vector<double> to_values(const Json& list) {
    std::vector<double> v;
    if (!list.is_array()) return v;
    for (const auto& x : list)
        if (x.is_number()) v.push_back(x.get<double>());
    return v;
}

void print_figures(const char* what, const std::vector<double>& ms) {
    std::printf("  %-28s median %7.3f ms, p99 %7.3f ms, max %7.3f ms (%zu blocks)\n", what, plovin::bench::median(ms),
                plovin::bench::quantile(ms, 0.99), plovin::bench::quantile(ms, 1.0), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    using plovin::testing::PlovinRun;
    using plovin::testing::PlovinRunOptions;
    using plovin::testing::StandInService;
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("bench_page_call: needs an X display (run it under xvfb-run)\n");
        return 0;
    }
    auto service = StandInService::start();
    if (!service) {
        std::printf("bench_page_call: %s\n", service.error().c_str());
        return 0;
    }

    // The program: the main window's page calls through the shell.
    std::vector<double> program_ms;
    std::string page_url;
    {
        PlovinRunOptions options;
        options.hosts = (*service)->host();
        options.ca_file = (*service)->ca_file();
        const auto control_path = std::filesystem::temp_directory_path() /
                                  ("plovin-bench-control-" + std::to_string(::getpid()) + ".sock");
        options.extra_env["PLOVIN_TEST_CONTROL"] = control_path.string();
        PlovinRun run(options);
        plovin::testing::XMapWatcher watcher;
        if (!watcher.ok() || !run.start()) {
            std::printf("bench_page_call: cannot start plovin on this display\n");
            return 0;
        }
        if (!watcher.wait_for_map(1520, 828, steady_clock::now() + seconds(120))) {
            std::printf("bench_page_call: window \"main\" not shown within 120 s\n");
            return 0;
        }
        plovin::testing::Control control;
        if (!control.connect(control_path, seconds(30))) {
            std::printf("bench_page_call: no test control socket\n");
            return 0;
        }
        page_url = control.request({{"op", "windows"}})["value"]["main"].value("url", "");
        control.eval("main", call_loop(calls));
        Json times;
        Json done;
        const auto deadline = steady_clock::now() + seconds(300);
        while (steady_clock::now() < deadline && run.running()) {
            auto state = control.eval("main", "[window.__bench_done, window.__bench_blocks]")["value"];
            if (state.is_array() && state.size() == 2) {
                done = state[0];
                times = state[1];
            }
            if (done.is_boolean() && done.get<bool>()) break;
            if (done.is_string()) {
                std::printf("bench_page_call: a call failed: %s\n", done.get<std::string>().c_str());
                break;
            }
            std::this_thread::sleep_for(milliseconds(200));
        }
        if (!run.running()) {
            std::printf("bench_page_call: plovin ended after about %zu of %d calls; its last output:\n%s\n",
                        times.is_array() ? times.size() * block : 0, calls,
                        run.output().substr(run.output().size() > 2000 ? run.output().size() - 2000 : 0).c_str());
        }
        program_ms = to_values(times);
        std::filesystem::remove(control_path);
    }

    // The bare program on the same page.
    std::vector<double> bare_ms;
    {
        plovin::bench::BareOptions o;
        o.width = 1520;
        o.height = 828;
        o.uri = page_url.empty() ? "about:blank" : page_url;
        o.trust_host = "localhost";
        o.calls = calls;
        plovin::bench::BareRun bare(o);
        if (bare.wait(seconds(300))) {
            const std::string out = bare.output();
            const auto at = out.find("calls: ");
            if (at != std::string::npos) {
                const auto end = out.find('\n', at);
                bare_ms = to_values(Json::parse(out.substr(at + 7, end - at - 7), nullptr, false));
            }
        }
    }

    std::printf("page call round trip, %d sequential calls, each figure the mean of %d in a row\n", calls, block);
    if (!program_ms.empty()) print_figures("plovin (shell + dispatcher):", program_ms);
    if (!bare_ms.empty()) print_figures("bare GTK + WebKitGTK:", bare_ms);
    if (!program_ms.empty() && !bare_ms.empty()) {
        std::printf("  ratio of medians: %.2f (goal: at most 1.5); p99 %.3f ms (goal: under 5 ms)\n",
                    plovin::bench::median(program_ms) / plovin::bench::median(bare_ms),
                    plovin::bench::quantile(program_ms, 0.99));
    }
    return 0;
}

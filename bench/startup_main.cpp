// Time from exec of `plovin` to window "main" being mapped, less the 3 s
// that common_ui_load_complete always waits, against the stand-in service,
// beside the bare GTK + WebKitGTK program mapping a window of the same size.
//
//   xvfb-run -a -s "-screen 0 1600x900x24" build/bench_startup_main [runs]
#include "baseline/bare_run.hpp"
#include "report.hpp"
#include "tests/support/plovin_run.hpp"
#include "tests/support/stand_in_service.hpp"
#include "tests/support/x_windows.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

// Each pass starts plovin, waits for a window of the given size to be mapped, asks plovin to
// terminate and then times the bare program, so both sample the machine under similar load. A pass
// that shows no window adds to neither set of times. The medians of what was collected are printed
// at the end, and the figure is reported only if both sets have entries.
int main(int argc, char** argv) {
    using namespace std::chrono;
    using plovin::testing::PlovinRun;
    using plovin::testing::PlovinRunOptions;
    using plovin::testing::StandInService;

    // atoi gives 0 for text that is not a number, so "abc", "0" and "-3" all mean one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("bench_startup_main: needs an X display (run it under xvfb-run)\n");
        return 0;
    }
    auto service = StandInService::start();
    if (!service) {
        std::printf("bench_startup_main: %s\n", service.error().c_str());
        return 0;
    }

    plovin::bench::BareOptions bare;
    bare.width = 1520;
    bare.height = 828;
    bare.uri = plovin::bench::source_page("pages/loading.html");
    std::vector<double> ms, bare_ms;
    for (int i = 0; i < runs; ++i) {
        PlovinRunOptions options;
        options.hosts = (*service)->host();
        options.ca_file = (*service)->ca_file();
        PlovinRun run(options);
        // The watcher exists before the clock starts and plovin is launched, so its setup is not
        // timed.
        plovin::testing::XMapWatcher watcher;
        const auto start = steady_clock::now();
        if (!watcher.ok() || !run.start()) {
            std::printf("bench_startup_main: cannot start plovin on this display\n");
            return 0;
        }
        // The deadline is a point in time counted from the launch, not from this call.
        auto shown = watcher.wait_for_map(1520, 828, start + seconds(120));
        if (!shown) {
            std::printf("run %d: window \"main\" not shown within 120 s\n", i + 1);
            continue;
        }
        run.terminate();
        if (auto b = plovin::bench::bare_mapped_ms(bare)) bare_ms.push_back(*b);
        // A window mapped 4,250 ms after the start counts as 1,250 ms.
        const double d = duration<double, std::milli>(shown->at - start).count() - 3000.0;
        ms.push_back(d);
        std::printf("run %d: %.1f ms\n", i + 1, d);
        std::fflush(stdout);
    }
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    // With an even count this takes the upper middle value: of four runs, the third smallest.
    std::printf("exec -> window \"main\" shown, less 3 s: median %.1f ms, min %.1f ms, max %.1f ms (%zu runs)\n",
                ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
    if (!bare_ms.empty()) {
        const double bare_median = plovin::bench::median(bare_ms);
        std::printf("bare exec -> window mapped: median %.1f ms (%zu runs)\n", bare_median, bare_ms.size());
        // No bound is set, so the goal and result columns print "-".
        plovin::bench::Figure("exec -> window \"main\" shown, less 3 s",
                              ms[ms.size() / 2],
                              "bare exec -> window mapped",
                              bare_median,
                              "ms")
            .report();
    }
    return 0;
}

// Time from exec of plovin to its loading window being mapped on the X
// server (gtk shell), against the bare GTK + WebKitGTK program mapping a
// window of the same size with the same page. Needs an X display; run under
// xvfb-run without one:
//   xvfb-run -a build/bench_startup_loading
#include "baseline/bare_run.hpp"
#include "report.hpp"
#include "../tests/main/child_process.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>

namespace {

using namespace plovin::testing;
using namespace std::chrono_literals;

bool titled_plovin(Display* display, Window w) {
    char* name = nullptr;
    bool match = XFetchName(display, w, &name) && name && std::string(name) == "Plovin";
    if (name) XFree(name);
    return match;
}

// Seconds from exec until the first window titled "Plovin" is mapped, or a negative value.
double one_start(Display* display) {
    TempFolder home("plovin-bench-");
    auto env = program_env(home.path, "gtk");
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);
    const auto start = Clock::now();
    Child app(plovin_binary(), {}, env, home.path, home.path / "out.txt");
    const auto deadline = start + 60s;
    double seconds = -1;
    while (seconds < 0 && Clock::now() < deadline) {
        while (seconds < 0 && XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && titled_plovin(display, event.xmap.window))
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (event.type == CreateNotify)  // its name may come before the map
                XSelectInput(display, event.xcreatewindow.window, PropertyChangeMask);
        }
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        ::poll(&p, 1, 50);
    }
    app.terminate();
    app.wait(30s);
    return seconds;
}

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::printf("startup_loading: no X display (run under xvfb-run)\n");
        return 0;
    }
    // Runs of both alternate, so a change of load on the machine hits both.
    plovin::bench::BareOptions bare;
    bare.width = 735;
    bare.height = 420;
    bare.uri = plovin::bench::source_page("pages/loading.html");
    std::vector<double> runs, bare_runs;
    for (int i = 0; i < 10; ++i) {
        const double s = one_start(display);
        const auto b = plovin::bench::bare_mapped_ms(bare);
        if (b) bare_runs.push_back(*b);
        if (s < 0) {
            std::printf("run %d: loading window not mapped within 60 s\n", i + 1);
            continue;
        }
        std::printf("run %d: %.1f ms (bare %.1f ms)\n", i + 1, s * 1000, b.value_or(-1));
        std::fflush(stdout);
        runs.push_back(s);
    }
    XCloseDisplay(display);
    if (runs.empty()) return 0;
    std::ranges::sort(runs);
    const double median = runs.size() % 2 ? runs[runs.size() / 2] : (runs[runs.size() / 2 - 1] + runs[runs.size() / 2]) / 2;
    std::printf("exec to loading window mapped: median %.1f ms of %zu runs (min %.1f, max %.1f)\n", median * 1000,
                runs.size(), runs.front() * 1000, runs.back() * 1000);
    if (!bare_runs.empty()) {
        const double bare_median = plovin::bench::median(bare_runs);
        std::printf("bare exec to window mapped: median %.1f ms of %zu runs\n", bare_median, bare_runs.size());
        plovin::bench::Figure("exec -> loading window mapped",
                              median * 1000,
                              "bare exec -> window mapped",
                              bare_median,
                              "ms")
            .ratio_at_most(1.2)
            .report();
    }
    return 0;
}

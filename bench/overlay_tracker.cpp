// The floating controller's tracking on a private Xvfb + openbox desktop:
//
// 1. How long after a game window moves the overlay has its new bounds
//    (median of N moves), beside how long a bare Xlib client takes to see
//    the game's ConfigureNotify for the same moves. Goal: at most 16 ms.
// 2. The program's CPU while another window moves 1,000 times a second for
//    5 s, with the overlay open and with it closed. Goal: ratio at most 1.5.
//
//   bench_overlay_tracker [moves]
#include "tests/support/game_window.hpp"
#include "tests/support/page_stress.hpp"
#include "tests/support/x_desktop.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using plovin::testing::Control;
using plovin::testing::GameWindow;
using plovin::testing::Json;
using plovin::testing::PlovinRun;
using plovin::testing::PlovinRunOptions;
using plovin::testing::StandInService;
using plovin::testing::XDesktop;
using plovin::testing::wait_until;
using Clock = std::chrono::steady_clock;

namespace {

struct Geometry {
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
    bool operator==(const Geometry&) const = default;
};

Geometry client_area(Display* d, Window w) {
    Window root = 0, child = 0;
    int gx = 0, gy = 0;
    unsigned bw = 0, depth = 0;
    Geometry g;
    if (!XGetGeometry(d, w, &root, &gx, &gy, &g.w, &g.h, &bw, &depth)) return {};
    XTranslateCoordinates(d, w, root, 0, 0, &g.x, &g.y, &child);
    return g;
}

// Waits for a ConfigureNotify of `w` after which `done()` holds.
bool wait_configure(Display* d, Window w, const std::function<bool()>& done, Clock::time_point deadline) {
    for (;;) {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == ConfigureNotify && ev.xconfigure.window == w && done()) return true;
        }
        if (done()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// User + system CPU seconds of process `pid` and its descendants' finished children.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; rest >> s;) f.push_back(s);
    // fields after ')' start at 3 (state): utime is 14, stime 15
    if (f.size() < 13) return 0;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(f[11]) + std::stod(f[12])) / ticks;
}

}  // namespace

int main(int argc, char** argv) {
    const int moves = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
    auto desktop = XDesktop::start();
    if (!desktop) {
        std::fprintf(stderr, "desktop: %s\n", desktop.error().c_str());
        return 1;
    }
    auto service = StandInService::start(StandInService::default_fixtures(), 0,
                                         plovin::testing::PageStress::page_overlay());
    if (!service) {
        std::fprintf(stderr, "service: %s\n", service.error().c_str());
        return 1;
    }
    PlovinRunOptions options;
    options.hosts = (*service)->host();
    options.ca_file = (*service)->ca_file();
    options.extra_env["DISPLAY"] = (*desktop)->display();
    const auto control_path = (*service)->dir() / "control.sock";
    options.extra_env["PLOVIN_TEST_CONTROL"] = control_path.string();
    PlovinRun run(options);
    Control control;
    if (!run.start() || !control.connect(control_path, 60s)) {
        std::fprintf(stderr, "plovin did not start\n");
        return 1;
    }
    const auto eval = [&](const std::string& window, const std::string& script) {
        Json a = control.eval(window, script);
        return a.is_object() && a.value("ok", false) ? a.value("value", Json()) : Json();
    };
    if (!wait_until([&] { return eval("main", "typeof window.stress") == "object"; }, 120s)) {
        std::fprintf(stderr, "main did not load\n");
        return 1;
    }
    GameWindow game((*desktop)->display(), "Bench Game", "900x600", "100,80");
    GameWindow other((*desktop)->display(), "Busy Window", "300x200", "700,500");
    if (!game.ready() || !other.ready()) return 1;
    const auto call = [&](const std::string& invoke) {
        eval("main", "window.__done = false; " + invoke + ".then(function () { window.__done = true; },"
                     " function () { window.__done = true; }); 1");
        return wait_until([&] { return eval("main", "window.__done") == true; }, 90s);
    };
    const std::string open =
        "window.plovin.invoke('float_controller_window_open', {params: {targetWindowTitle: 'Bench Game'}})";
    const std::string close = "window.plovin.invoke('float_controller_window_close', {})";
    if (!call(open)) return 1;
    game.command("activate");
    std::uint64_t overlay = 0;
    wait_until(
        [&] {
            Json w = control.request({{"op", "windows"}});
            if (w["value"].contains("float-controller")) overlay = w["value"]["float-controller"]["xid"].get<std::uint64_t>();
            return overlay != 0 && eval("float-controller", "document.body.style.display") == "block";
        },
        60s);
    if (overlay == 0) {
        std::fprintf(stderr, "no overlay\n");
        return 1;
    }

    // 1. Move to overlay bounds, beside a bare client's ConfigureNotify.
    Display* watcher = (*desktop)->connect();
    XSelectInput(watcher, overlay, StructureNotifyMask);
    XSelectInput(watcher, game.xid(), StructureNotifyMask);
    XSync(watcher, False);
    std::vector<double> overlay_ms, bare_ms;
    for (int i = 0; i < moves; ++i) {
        const int x = 60 + (i % 2) * 120, y = 60 + (i % 3) * 40;
        const auto t0 = Clock::now();
        game.command("move " + std::to_string(x) + " " + std::to_string(y));
        const Geometry want = [&] {
            Geometry g;
            wait_configure(watcher, game.xid(), [&] { g = client_area(watcher, game.xid()); return g.x != 0; }, t0 + 10s);
            return g;
        }();
        bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (wait_configure(watcher, overlay, [&] { return client_area(watcher, overlay) == want; }, t0 + 10s))
            overlay_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("move -> overlay bounds: median %.2f ms over %zu moves (bare client ConfigureNotify: %.2f ms)\n",
                median(overlay_ms), overlay_ms.size(), median(bare_ms));

    // 2. CPU while another window moves 1,000 times a second for 5 s.
    const auto busy_cpu = [&]() {
        Display* d = (*desktop)->connect();
        const double before = cpu_seconds(run.pid());
        const auto start = Clock::now();
        for (int i = 0; Clock::now() - start < 5s; ++i) {
            XMoveWindow(d, other.xid(), 600 + (i % 50), 450 + (i % 30));
            XFlush(d);
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
        }
        XSync(d, False);
        XCloseDisplay(d);
        return cpu_seconds(run.pid()) - before;
    };
    const double open_cpu = busy_cpu();
    call(close);
    wait_until([&] { return !control.request({{"op", "windows"}})["value"].contains("float-controller"); }, 60s);
    const double closed_cpu = busy_cpu();
    std::printf("plovin CPU while another window moves 1000/s for 5 s: overlay open %.3f s, closed %.3f s, ratio %.2f\n",
                open_cpu, closed_cpu, closed_cpu > 0 ? open_cpu / closed_cpu : 0.0);
    XCloseDisplay(watcher);
    run.terminate();
    return 0;
}

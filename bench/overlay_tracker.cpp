// The floating controller's tracking on a private Xvfb + openbox desktop:
//
// 1. How long after a game window moves the overlay has its new bounds
//    (median of N moves), beside how long a bare Xlib client takes to see
//    the game's ConfigureNotify for the same moves. Goal: at most 16 ms.
// 2. The program's CPU (its process and its web processes) while another
//    window moves 1,000 times a second for 5 s, with the overlay open and
//    with it closed, each once the program is idle. Goal: ratio at most 1.5.
//    A first 5 s with the overlay open and nothing moving comes before them:
//    the overlay's web process does a burst of its own work some seconds
//    after the page shows, which is no part of following the game.
//
//   bench_overlay_tracker [moves]
#include "report.hpp"
#include "tests/support/game_window.hpp"
#include "tests/support/page_stress.hpp"
#include "tests/support/process_tree.hpp"
#include "tests/support/x_desktop.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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

// CPU seconds a thread has run so far (its schedstat, in nanoseconds), and
// its name.
std::pair<std::string, double> cpu_of(const std::filesystem::path& task) {
    std::ifstream comm(task / "comm"), stat(task / "schedstat");
    std::string name;
    std::getline(comm, name);
    double ns = 0;
    stat >> ns;
    return {name, ns / 1e9};
}

// CPU seconds so far of the program (its process and the web processes
// below it), each by name, and of the program's own threads.
struct Usage {
    struct Thread {
        pid_t process = 0;
        std::string name;
        double seconds = 0;
    };
    std::map<pid_t, std::string> processes;  // by pid: the name
    std::map<pid_t, Thread> threads;          // by thread id, of every process

    static Usage of(pid_t root) {
        Usage u;
        std::vector<pid_t> pids = plovin::testing::descendants(root);
        pids.push_back(root);
        for (pid_t p : pids) {
            const std::filesystem::path dir = "/proc/" + std::to_string(p);
            u.processes[p] = cpu_of(dir).first;
            std::error_code ec;
            for (const auto& t : std::filesystem::directory_iterator(dir / "task", ec)) {
                auto [name, seconds] = cpu_of(t.path());
                u.threads[std::stoi(t.path().filename().string())] = {p, std::move(name), seconds};
            }
        }
        return u;
    }
};

// CPU used between `before` and `after` by the threads that ran at `after`
// (what ended in between is left out), summed by `key`.
template <class Key>
std::map<std::string, double> used_by(const Usage& before, const Usage& after, Key key) {
    std::map<std::string, double> out;
    for (const auto& [tid, t] : after.threads) {
        const auto was = before.threads.find(tid);
        const double from = was != before.threads.end() && was->second.process == t.process ? was->second.seconds : 0;
        if (auto k = key(after, t)) out[*k] += t.seconds - from;
    }
    return out;
}

double used(const Usage& before, const Usage& after) {
    double sum = 0;
    for (const auto& [k, seconds] : used_by(before, after, [](const Usage&, const Usage::Thread&) {
             return std::optional<std::string>("all");
         }))
        sum += seconds;
    return sum;
}

// Waits until the program has been idle for a second (what came before has
// settled: the page's last fade, a web process's first collection), at most
// 30 s.
void wait_quiet(pid_t root) {
    const auto deadline = Clock::now() + 30s;
    Usage last = Usage::of(root);
    auto quiet_since = Clock::now();
    while (Clock::now() < deadline && Clock::now() - quiet_since < 3s) {
        std::this_thread::sleep_for(100ms);
        Usage now = Usage::of(root);
        if (used(last, now) >= 0.002) quiet_since = Clock::now();
        last = std::move(now);
    }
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
    plovin::testing::PageStress::keep_main_page(options.extra_env);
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
    // As a main page does once it has loaded: the loading window (and its
    // animation) goes.
    eval("main", "window.plovin.invoke('common_ui_load_complete', {}); 1");
    if (!wait_until([&] { return !control.request({{"op", "windows"}})["value"].contains("loading"); }, 60s)) {
        std::fprintf(stderr, "the loading window stayed\n");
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
    Geometry at = client_area(watcher, game.xid());
    for (int i = 0; i < moves; ++i) {
        const int x = 60 + (i % 2) * 120, y = 60 + (i % 3) * 40;  // never where the last move put it
        const auto t0 = Clock::now();
        game.command("move " + std::to_string(x) + " " + std::to_string(y));
        // The window manager moves the frame after the request: the new
        // client area is the first one that differs.
        Geometry want;
        if (!wait_configure(watcher, game.xid(), [&] { want = client_area(watcher, game.xid()); return want != at; },
                            t0 + 10s))
            continue;
        at = want;
        bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (wait_configure(watcher, overlay, [&] { return client_area(watcher, overlay) == want; }, t0 + 10s))
            overlay_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("move -> overlay bounds: median %.2f ms over %zu moves (bare client ConfigureNotify: %.2f ms)\n",
                median(overlay_ms), overlay_ms.size(), median(bare_ms));
    plovin::bench::Figure("move -> overlay bounds",
                          median(overlay_ms),
                          "bare client ConfigureNotify",
                          median(bare_ms),
                          "ms")
        .goal("at most 16 ms", !overlay_ms.empty() && median(overlay_ms) <= 16)
        .report();

    // 2. CPU while another window moves 1,000 times a second for 5 s.
    struct Phase {
        double program = 0;  // the process and its web processes
        double process = 0;  // the process alone
    };
    const auto busy_cpu = [&](const char* tag, bool move = true) {
        wait_quiet(run.pid());
        Display* d = (*desktop)->connect();
        const Usage before = Usage::of(run.pid());
        const auto start = Clock::now();
        for (int i = 0; Clock::now() - start < 5s; ++i) {
            if (move) XMoveWindow(d, other.xid(), 600 + (i % 50), 450 + (i % 30));
            XFlush(d);
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
        }
        XSync(d, False);
        XCloseDisplay(d);
        const Usage after = Usage::of(run.pid());
        const pid_t root = run.pid();
        const auto by_process = used_by(before, after, [](const Usage& u, const Usage::Thread& t) {
            return std::optional<std::string>(u.processes.at(t.process));
        });
        const auto by_thread = used_by(before, after, [root](const Usage&, const Usage::Thread& t) {
            return t.process == root ? std::optional<std::string>(t.name) : std::nullopt;
        });
        double process = 0;
        std::printf("  overlay %s: processes", tag);
        for (const auto& [name, seconds] : by_process) std::printf(" %s %.3f", name.c_str(), seconds);
        std::printf("; plovin's threads");
        for (const auto& [name, seconds] : by_thread) {
            process += seconds;
            if (seconds >= 0.0005) std::printf(" %s %.3f", name.c_str(), seconds);
        }
        std::printf("\n");
        return Phase{used(before, after), process};
    };
    const Phase still_cpu = busy_cpu("open, nothing moving", false);
    const Phase open_cpu = busy_cpu("open");
    call(close);
    wait_until([&] { return !control.request({{"op", "windows"}})["value"].contains("float-controller"); }, 60s);
    const Phase closed_cpu = busy_cpu("closed");
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("CPU while another window moves 1000/s for 5 s, overlay open / closed: program %.3f / %.3f s, "
                "ratio %.2f; plovin process %.3f / %.3f s, ratio %.2f\n",
                open_cpu.program, closed_cpu.program, ratio(open_cpu.program, closed_cpu.program), open_cpu.process,
                closed_cpu.process, ratio(open_cpu.process, closed_cpu.process));
    std::printf("overlay open with nothing moving, for comparison: program %.3f s, plovin process %.3f s\n",
                still_cpu.program, still_cpu.process);
    plovin::bench::Figure("CPU, another window moving, overlay open",
                          open_cpu.program,
                          "overlay closed",
                          closed_cpu.program,
                          "s")
        .ratio_at_most(1.5)
        .report();
    XCloseDisplay(watcher);
    run.terminate();
    return 0;
}

// Runs the hotkey listener on the desktop keyboard for 10 s with no key
// changing and prints the process's CPU time over that span as a share of
// one core, then the same for a bare 10 ms sleep loop (what a 10 ms poll
// pays at the least), and their ratio.
#include <variant>  // before runtime.hpp, which uses std::monostate

#include "report.hpp"
#include "platform/keyboard.hpp"
#include "runtime/runtime.hpp"
#include "services/common/listen_hotkeys.hpp"

#include <sys/resource.h>


#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <thread>

namespace {

// CPU time of every thread of the process. The scheduler's run time
// (schedstat) is exact; getrusage samples at timer ticks and overcharges a
// loop that wakes on them.
double cpu_seconds() {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long run_ns = 0;
        if (in >> run_ns) total += static_cast<double>(run_ns) / 1e9;
    }
    if (total > 0) return total;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

plovin::runtime::Async<void> drop(plovin::services::common::KeyChange) { co_return; }

}  // namespace

int main() {
    using namespace plovin;
    runtime::global_runtime();  // start the runtime before measuring
    services::common::HotkeyListener listener([] { return platform::open_key_source(); },
                                              [](services::common::KeyChange c) { return drop(std::move(c)); });
    if (!listener.start()) {
        std::printf("hotkey_listener: no X display (run under xvfb-run)\n");
        return 0;
    }
    constexpr auto span = std::chrono::seconds(10);
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    listener.stop();
    std::printf("hotkey_listener: %.4f s CPU over %.2f s = %.4f %% of one core\n", cpu, wall, 100.0 * cpu / wall);

    // What waking every 10 ms costs on this machine alone, for comparison.
    const double base_before = cpu_seconds();
    const auto base_wall_before = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - base_wall_before < span) {
        std::this_thread::sleep_for(services::common::hotkey_poll_period);
    }
    const double base = cpu_seconds() - base_before;
    const double base_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - base_wall_before).count();
    std::printf("bare 10 ms sleep loop: %.4f %% of one core\n", 100.0 * base / base_wall);
    bench::Figure("hotkey listener idle",
                  100.0 * cpu / wall,
                  "bare 10 ms sleep loop",
                  100.0 * base / base_wall,
                  "% of a core")
        .ratio_at_most(0.1)
        .report();
    runtime::shutdown_global_runtime();
    return 0;
}

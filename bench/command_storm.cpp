// A storm of page calls of every command at once, through the real web view,
// against a stand-in service that offers no plugin (its plugin records are
// missing): prints how long the calls waited (the page's own clock) and the
// peak anonymous memory (proportional, swap included) of plovin and of
// plovin with its web processes.
//
//   xvfb-run -a -s "-screen 0 1600x900x24" build/bench_command_storm [N] [rounds]
#include "bench/report.hpp"
#include "tests/support/command_storm.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using plovin::testing::Json;

// The anonymous memory of `pid` in kB, its proportional share in memory
// and in swap (Pss_Anon + SwapPss): what the process itself allocated,
// shared pages counted once across processes, and neither a machine that
// swaps nor one that drops file pages hides it.
std::int64_t proportional_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::int64_t total = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Pss_Anon:", 0) == 0 || line.rfind("SwapPss:", 0) == 0)
            total += std::stoll(line.substr(line.find(':') + 1));
    }
    return total;
}

// The memory of `pid` and of it with every descendant, in kB; with
// `parts`, each process's name and share.
std::pair<std::int64_t, std::int64_t> memory_with_children(pid_t pid, std::string* parts = nullptr) {
    std::map<int, std::vector<int>> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        children[parent].push_back(std::stoi(name));
    }
    const std::int64_t own = proportional_kb(pid);
    std::int64_t all = 0;
    std::vector<int> todo{pid};
    while (!todo.empty()) {
        const int p = todo.back();
        todo.pop_back();
        const std::int64_t kb = proportional_kb(p);
        all += kb;
        if (parts) {
            std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
            std::string name;
            std::getline(comm, name);
            *parts += " " + name + " " + std::to_string(kb / 1024) + " MB;";
        }
        for (int c : children[p]) todo.push_back(c);
    }
    return {own, all};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono;
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("bench_command_storm: needs an X display (run it under xvfb-run)\n");
        return 2;
    }
    plovin::testing::CommandStorm storm;
    if (!storm.start()) {
        std::printf("bench_command_storm: %s\n", storm.failure().c_str());
        return 1;
    }
    auto& run = storm.run();
    std::this_thread::sleep_for(seconds(5));  // start-up's own preparation settles
    std::string idle_parts;
    const auto idle = memory_with_children(run.pid(), &idle_parts);
    std::printf("before: plovin %.1f MB, with its web processes %.1f MB:%s\n", idle.first / 1024.0,
                idle.second / 1024.0, idle_parts.c_str());

    int status = 0;
    for (int round = 1; round <= rounds; ++round) {
        std::atomic<bool> stop{false};
        std::int64_t peak_own = 0, peak_all = 0;
        std::string peak_parts;
        std::thread sampler([&] {
            while (!stop) {
                std::string parts;
                const auto [own, all] = memory_with_children(run.pid(), &parts);
                peak_own = std::max(peak_own, own);
                if (all > peak_all) peak_parts = parts;
                peak_all = std::max(peak_all, all);
                std::this_thread::sleep_for(milliseconds(100));
            }
        });
        const Json out = storm.run_storm(n, minutes(30));
        stop = true;
        sampler.join();
        if (!out.is_object()) {
            std::printf("round %d: not finished (plovin %s)\n", round, run.running() ? "running" : "ENDED");
            return 1;
        }
        std::vector<double> ms;
        for (const auto& v : out["ms"]) ms.push_back(v.get<double>());
        std::sort(ms.begin(), ms.end());
        const auto over = [&](double limit) { return std::count_if(ms.begin(), ms.end(), [&](double v) { return v > limit; }); };
        const auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
        std::printf("round %d: %zu calls of %s commands in %.1f s; median %.0f ms, p99 %.0f ms, max %.0f ms; "
                    "over 10 s: %ld, over 30 s: %ld; peak anonymous memory: plovin %.1f MB, with its web processes %.1f MB\n",
                    round, ms.size(), out["commands"].dump().c_str(), out.value("total", 0.0) / 1000, at(0.5), at(0.99),
                    ms.empty() ? 0.0 : ms.back(), static_cast<long>(over(10000)), static_cast<long>(over(30000)),
                    peak_own / 1024.0, peak_all / 1024.0);
        std::printf("  at the peak:%s\n", peak_parts.c_str());
        std::vector<std::pair<double, std::string>> slowest;
        for (const auto& [name, b] : out["by"].items()) slowest.emplace_back(b["max"].get<double>(), name);
        std::sort(slowest.rbegin(), slowest.rend());
        for (std::size_t i = 0; i < std::min<std::size_t>(12, slowest.size()); ++i) {
            const auto& b = out["by"][slowest[i].second];
            std::printf("  %-42s max %8.0f ms, over 30 s %d of %d\n", slowest[i].second.c_str(), slowest[i].first,
                        b["over30"].get<int>(), b["n"].get<int>());
        }
        std::fflush(stdout);
        // The longest bound of any one command is the payment window's 60 s.
        if (!ms.empty() && ms.back() > 65000) status = 1;
        plovin::bench::Figure("slowest call", ms.empty() ? 0.0 : ms.back(), "longest bound of one command", 60000, "ms")
            .ratio_at_most(65000.0 / 60000.0)
            .report();
        plovin::bench::Figure("peak memory with web processes", peak_all / 1024.0, "before the storm", idle.second / 1024.0, "MB")
            .report();
    }
    Json windows = storm.control().request({{"op", "windows"}})["value"];
    std::string labels;
    if (windows.is_object())
        for (const auto& [label, w] : windows.items()) labels += " " + label;
    std::printf("windows open after the storm:%s\n", labels.c_str());
    const auto after = memory_with_children(run.pid());
    std::printf("after: plovin %.1f MB, with its web processes %.1f MB; plovin %s\n", after.first / 1024.0,
                after.second / 1024.0, run.running() ? "alive" : "ENDED");
    return run.running() ? status : 1;
}

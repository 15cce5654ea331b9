// Runs the bare GTK + WebKitGTK program (bare_webview.cpp) for the
// benchmarks that compare the program with the stack it is built on.
#pragma once

#include "tests/main/child_process.hpp"
#include "tests/support/process_tree.hpp"
#include "tests/support/x_windows.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plovin::bench {

inline std::string bare_program() { return std::string(PLOVIN_BUILD_DIR) + "/bench_bare_webview"; }

// A page of the source tree as a file address.
inline std::string source_page(const std::string& relative) {
    return "file://" + std::string(PLOVIN_SOURCE_DIR) + "/" + relative;
}

struct BareOptions {
    int width = 800, height = 600;
    std::string uri = "about:blank";
    int calls = 0;
    std::string trust_host;
    bool hide_content = false;  // see page_content.hpp
};

// One run of the bare program in a folder of its own; it ends with the object.
class BareRun {
public:
    explicit BareRun(const BareOptions& o) : home_("plovin-bare-") {
        std::vector<std::string> args{"--title", "Bare", "--size",
                                      std::to_string(o.width) + "x" + std::to_string(o.height), "--uri", o.uri};
        if (o.calls > 0) args.insert(args.end(), {"--calls", std::to_string(o.calls)});
        if (!o.trust_host.empty()) args.insert(args.end(), {"--trust-host", o.trust_host});
        if (o.hide_content) args.insert(args.end(), {"--hide-content", "1"});
        testing::adopt_orphans();
        started_ = Clock::now();
        child_.emplace(bare_program(), args, testing::program_env(home_.path, "gtk"), home_.path, output_path());
    }
    // Its web processes too have ended when the object has.
    ~BareRun() {
        if (child_) {
            child_->terminate();
            child_->wait(std::chrono::seconds(10));
        }
        testing::reap_adopted_web_processes(std::chrono::seconds(15));
    }
    BareRun(const BareRun&) = delete;
    BareRun& operator=(const BareRun&) = delete;

    bool started() const { return child_ && child_->started(); }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    testing::Clock::time_point started_at() const { return started_; }
    std::filesystem::path output_path() const { return home_.path / "out.txt"; }
    std::string output() const { return testing::read_text(output_path()); }
    std::optional<int> wait(std::chrono::milliseconds timeout) { return child_->wait(timeout); }

private:
    using Clock = testing::Clock;
    testing::TempFolder home_;
    std::optional<testing::Child> child_;
    Clock::time_point started_;
};

// Milliseconds from exec of the bare program to its window being mapped.
inline std::optional<double> bare_mapped_ms(const BareOptions& o) {
    testing::XMapWatcher watcher;
    if (!watcher.ok()) return std::nullopt;
    BareRun run(o);
    if (!run.started()) return std::nullopt;
    auto shown = watcher.wait_for_map(o.width, o.height, run.started_at() + std::chrono::seconds(60));
    if (!shown) return std::nullopt;
    return std::chrono::duration<double, std::milli>(shown->at - run.started_at()).count();
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::ranges::sort(v);
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The value at fraction `q` (0..1) of the sorted values, nearest rank.
inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::ranges::sort(v);
    const auto rank = static_cast<std::size_t>(std::max(1.0, q * static_cast<double>(v.size()) + 0.999999));
    return v[std::min(rank, v.size()) - 1];
}

// PSS of a UI process and of its web and network processes, in kB, and the
// UI process's private memory.
struct StackMemory {
    long ui = 0;
    long ui_private = 0;
    long web = 0;
    long network = 0;
    long other = 0;
    int web_processes = 0;
    int network_processes = 0;
};

inline StackMemory stack_memory(pid_t ui) {
    using namespace testing;
    StackMemory m;
    m.ui = pss_kb(ui);
    m.ui_private = private_kb(ui);
    for (pid_t p : descendants(ui)) {
        const std::string name = process_name(p);
        const long pss = pss_kb(p);
        if (is_web_process(name)) {
            m.web += pss;
            ++m.web_processes;
        } else if (is_network_process(name)) {
            m.network += pss;
            ++m.network_processes;
        } else {
            m.other += pss;
        }
    }
    return m;
}

}  // namespace plovin::bench

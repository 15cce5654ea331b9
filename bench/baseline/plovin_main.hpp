// The real program against the stand-in service with its test control socket
// on, started for benchmarks that measure it once window "main" is shown.
#pragma once

#include "tests/main/child_process.hpp"
#include "tests/support/process_tree.hpp"
#include "tests/support/plovin_run.hpp"
#include "tests/support/stand_in_service.hpp"
#include "tests/support/x_windows.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace plovin::bench {

class PlovinMain {
public:
    explicit PlovinMain(const testing::StandInService& service)
        : control_path_(std::filesystem::temp_directory_path() /
                        ("plovin-bench-control-" + std::to_string(::getpid()) + ".sock")),
          run_(options(service, control_path_)) {
        testing::adopt_orphans();
    }
    // Its web processes too have ended when the object has.
    ~PlovinMain() {
        run_.terminate();
        testing::reap_adopted_web_processes(std::chrono::seconds(15));
        std::error_code ec;
        std::filesystem::remove(control_path_, ec);
    }
    PlovinMain(const PlovinMain&) = delete;
    PlovinMain& operator=(const PlovinMain&) = delete;

    // Starts the program and waits for window "main" and the control socket;
    // why not otherwise.
    std::optional<std::string> start() {
        using namespace std::chrono;
        testing::XMapWatcher watcher;
        if (!watcher.ok() || !run_.start()) return "cannot start plovin on this display";
        if (!watcher.wait_for_map(1520, 828, steady_clock::now() + seconds(120)))
            return "window \"main\" not shown within 120 s";
        if (!control_.connect(control_path_, seconds(30))) return "no test control socket";
        return std::nullopt;
    }

    // The address the main window shows.
    std::string main_url() { return control_.request({{"op", "windows"}})["value"]["main"].value("url", ""); }

    testing::PlovinRun& run() { return run_; }
    testing::Control& control() { return control_; }

private:
    static testing::PlovinRunOptions options(const testing::StandInService& service,
                                             const std::filesystem::path& control_path) {
        testing::PlovinRunOptions o;
        o.hosts = service.host();
        o.ca_file = service.ca_file();
        o.extra_env["PLOVIN_TEST_CONTROL"] = control_path.string();
        return o;
    }

    std::filesystem::path control_path_;
    testing::PlovinRun run_;
    testing::Control control_;
};

}  // namespace plovin::bench

// The real program under slow downloads, against the stand-in service:
// how long a title list takes with none and with 64 slow downloads running,
// and how long each way out takes until the process has ended, with none
// and with 64 running (medians over the runs).
//
//   xvfb-run -a -s "-screen 0 1600x900x24" build/bench_exit [runs]
#include "baseline/plovin_main.hpp"
#include "report.hpp"
#include "tests/support/page_calls.hpp"
#include "tests/support/scratch_dir.hpp"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace {

using namespace std::chrono;
using plovin::testing::Json;
namespace fs = std::filesystem;

// Starts the program afresh for each pairing of a way out with a download count, loads it with
// slow downloads when asked, and times its replies and its end. The order within one run matters:
// start the program, begin the downloads, time the title list, then ask for the exit, after which
// no call can be answered. A step that fails prints a line and leaves its sample out, so the
// medians may rest on fewer samples than the runs asked for. Samples gather in a map keyed by
// label, and the closing report finds its pairs by building the same labels again.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Walks the whole tree and counts names ending in ".part". The error_code overloads keep a missing
// folder, or one that vanishes during the walk, from throwing: the iterator becomes the end
// iterator and the count so far is returned, 0 for a missing folder.
std::size_t part_files(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
        n += it->path().extension() == ".part";
    return n;
}

class Run {
public:
    explicit Run(const plovin::testing::StandInService& service) : service_(service), main_(service) {}

    // The result is the failure text, so an empty optional means success. The page script goes in
    // only after the program has started, and timed_call depends on it.
    std::optional<std::string> start() {
        if (auto failed = main_.start()) return failed;
        if (!calls_.install()) return "page script not run";
        return std::nullopt;
    }

    // Milliseconds until the call's reply, or nothing.
    std::optional<double> timed_call(const std::string& name, const Json& args) {
        const auto start = steady_clock::now();
        if (!calls_.call(name, args, seconds(120))) return std::nullopt;
        return duration<double, std::milli>(steady_clock::now() - start).count();
    }

    // Returns true once every call has been answered and exactly count part files exist at one
    // moment. The query asks for 1024-byte pieces 200 ms apart. The 1 MiB body is 1024 such
    // pieces, about 205 s in all, so the transfers outlast the 120 s wait and are still running
    // when the timing begins.
    bool start_downloads(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string link = "https://" + service_.host() +
                                     "/res/big.bin?standin_piece_bytes=1024&standin_pause_ms=200&n=" + std::to_string(i);
            if (!timed_call("resource_download", Json{{"params", {{"path", link}, {"name", "Pack"}, {"id", i + 1}}}}))
                return false;
        }
        return plovin::testing::wait_until(
            [&] { return part_files(main_.run().dir()) == static_cast<std::size_t>(count); }, seconds(120));
    }

    // Milliseconds from the way out to the end of the process, or nothing.
    std::optional<double> exit_by(const std::string& way) {
        // The clock starts before the request is sent, so the time to deliver the script or the
        // signal is part of the figure.
        const auto start = steady_clock::now();
        if (way == "common_app_exit") {
            // The trailing 1 makes the script's value a plain number instead of the promise that
            // invoke returns.
            main_.control().eval("main", "window.plovin.invoke('common_app_exit', {}); 1");
        } else {
            ::kill(main_.run().pid(), SIGTERM);
        }
        // The process is polled about once a millisecond, which bounds how finely the end is seen.
        // After 60 s the wait gives up and yields no figure.
        while (main_.run().running()) {
            if (steady_clock::now() - start > seconds(60)) return std::nullopt;
            std::this_thread::sleep_for(milliseconds(1));
        }
        return duration<double, std::milli>(steady_clock::now() - start).count();
    }

    std::size_t parts_left() { return part_files(main_.run().dir()); }

private:
    const plovin::testing::StandInService& service_;
    plovin::bench::PlovinMain main_;
    // Built from main_.control(), so it must stay declared after main_: members are initialised in
    // declaration order and destroyed in reverse.
    plovin::testing::PageCalls calls_{main_.control(), "main"};
};

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0 from atoi, and max raises that to 1, so at least one run
    // takes place.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("bench_exit: needs an X display (run it under xvfb-run)\n");
        return 0;
    }
    // The service's catalogue texts are enciphered with it.
    ::setenv("PLOVIN_SERVER_TEXT_PASSPHRASE", "order2026", 1);
    plovin::testing::ScratchDir overlay;
    fs::create_directories(overlay.path() / "res");
    // The temporary stream is destroyed at the end of this statement, so the 1 MiB file is written
    // and closed before the service starts.
    std::ofstream(overlay.path() / "res" / "big.bin", std::ios::binary) << std::string(1 << 20, 'b');
    auto service = plovin::testing::StandInService::start(plovin::testing::StandInService::default_fixtures(), 0,
                                                          overlay.path());
    if (!service) {
        std::printf("bench_exit: %s\n", service.error().c_str());
        return 0;
    }

    std::map<std::string, std::vector<double>> figures;
    for (int i = 0; i < runs; ++i) {
        for (const std::string way : {"common_app_exit", "SIGTERM"}) {
            for (const int downloads : {0, 64}) {
                // Each measurement ends its program, so every combination needs a new one: 3 runs
                // times 2 ways times 2 download counts make 12 starts.
                Run run(**service);
                if (auto failed = run.start()) {
                    std::printf("run %d: %s\n", i + 1, failed->c_str());
                    continue;
                }
                if (downloads > 0 && !run.start_downloads(downloads)) {
                    std::printf("run %d: the downloads did not start\n", i + 1);
                    continue;
                }
                // Timed under one way out only, which gives the title list one sample per run and
                // download count, the same number as each exit figure.
                if (way == "common_app_exit") {
                    auto titles = run.timed_call("vund_get_title_list", Json::object());
                    if (titles) figures["title list, " + std::to_string(downloads) + " downloads"].push_back(*titles);
                }
                auto took = run.exit_by(way);
                if (!took) {
                    std::printf("run %d: %s did not end the program within 60 s\n", i + 1, way.c_str());
                    continue;
                }
                figures[way + " to process end, " + std::to_string(downloads) + " downloads"].push_back(*took);
                // Counted after the process has ended but while run still exists, so these are
                // files the exit left behind.
                if (run.parts_left() != 0) std::printf("run %d: %zu part files left\n", i + 1, run.parts_left());
                std::fflush(stdout);
            }
        }
    }
    // For an even number of samples median takes the upper of the two middle values: 10, 20, 30
    // and 40 ms give index 2, which is 30 ms.
    for (const auto& [name, values] : figures)
        std::printf("%s: median %.1f ms (%zu runs)\n", name.c_str(), median(values), values.size());
    // Each figure with 64 downloads running beside the same with none.
    for (const std::string what : {"title list", "common_app_exit to process end", "SIGTERM to process end"}) {
        // These strings must match the labels used when the samples were stored, such as "SIGTERM
        // to process end, 64 downloads". A changed label would silently drop the figure at the
        // next check.
        const auto busy = figures.find(what + ", 64 downloads"), idle = figures.find(what + ", 0 downloads");
        if (busy == figures.end() || idle == figures.end()) continue;
        plovin::bench::Figure figure(busy->first, median(busy->second), idle->first, median(idle->second), "ms");
        if (what != "title list") figure.goal("under 2 s", median(busy->second) < 2000);
        figure.report();
    }
    return 0;
}

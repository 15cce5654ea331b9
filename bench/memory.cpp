// Memory after start-up: the proportional set size (PSS) of the back end,
// its web processes and its network processes once window "main" is shown
// against the stand-in service, beside the bare GTK + WebKitGTK program
// showing the same page. Both run at once and are measured together, so the
// library pages they share count alike in both (PSS splits a page among all
// processes mapping it, whatever else runs on the machine); the private
// memory of each UI process, which nothing else maps, is printed beside it.
//
//   xvfb-run -a -s "-screen 0 1600x900x24" build/bench_memory [settle seconds]
#include "baseline/bare_run.hpp"
#include "baseline/plovin_main.hpp"
#include "report.hpp"
#include "tests/support/stand_in_service.hpp"

#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono;

void print_memory(const char* what, const plovin::bench::StackMemory& m) {
    std::printf("  %-8s UI/back end %6.1f MB (private %6.1f MB) | web %6.1f MB (%d) | network %6.1f MB (%d) | other %5.1f MB\n",
                what, m.ui / 1024.0, m.ui_private / 1024.0, m.web / 1024.0, m.web_processes, m.network / 1024.0,
                m.network_processes, m.other / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    using plovin::testing::StandInService;
    const int settle = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("bench_memory: needs an X display (run it under xvfb-run)\n");
        return 0;
    }
    auto service = StandInService::start();
    if (!service) {
        std::printf("bench_memory: %s\n", service.error().c_str());
        return 0;
    }

    plovin::bench::PlovinMain program_run(**service);
    if (auto failed = program_run.start()) {
        std::printf("bench_memory: %s\n", failed->c_str());
        return 0;
    }
    const std::string page_url = program_run.main_url();

    plovin::bench::BareOptions o;
    o.width = 1520;
    o.height = 828;
    o.uri = page_url.empty() ? "about:blank" : page_url;
    o.trust_host = "localhost";
    plovin::testing::XMapWatcher bare_watcher;
    plovin::bench::BareRun bare_run(o);
    if (!bare_watcher.ok() || !bare_run.started() ||
        !bare_watcher.wait_for_map(o.width, o.height, steady_clock::now() + seconds(60))) {
        std::printf("bench_memory: the bare program's window not shown within 60 s\n");
        return 0;
    }
    std::this_thread::sleep_for(seconds(settle));
    const auto program = plovin::bench::stack_memory(program_run.run().pid());
    const auto bare = plovin::bench::stack_memory(bare_run.pid());

    std::printf("PSS after start-up, both programs at once (%d s after both windows are shown)\n", settle);
    print_memory("plovin:", program);
    print_memory("bare:", bare);
    std::printf("  back end above the bare UI process: %+.1f MB PSS, %+.1f MB private (goal: at most +15 MB PSS)\n",
                (program.ui - bare.ui) / 1024.0, (program.ui_private - bare.ui_private) / 1024.0);
    plovin::bench::Figure("back end PSS after start-up", program.ui / 1024.0, "bare UI process", bare.ui / 1024.0, "MB")
        .goal("at most +15 MB", program.ui - bare.ui <= 15 * 1024.0)
        .report();
    return 0;
}

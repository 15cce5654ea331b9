// Page calls through the real web view: two rounds of N sequential and N
// concurrent calls over a mix of commands from the stress page in window
// "main", while events go to that window; prints the times of each round
// and plovin's resident memory after each.
//
//   xvfb-run -a -s "-screen 0 1600x900x24" build/bench_page_calls [N]   (scripts/stress)
#include "tests/support/page_stress.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    using namespace std::chrono;
    using plovin::testing::PageStress;

    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("bench_page_calls: needs an X display (run it under xvfb-run)\n");
        return 2;
    }
    PageStress stress;
    if (!stress.start() || !stress.wait_ready()) {
        std::printf("bench_page_calls: %s\n", stress.failure().c_str());
        return 1;
    }
    stress.eval("window.plovin.invoke('common_ui_load_complete', {}); 1");
    if (!stress.run().wait_for_log("main window open success", seconds(120))) {
        std::printf("bench_page_calls: window \"main\" not shown\n");
        return 1;
    }
    if (auto refs = stress.prepare(); !refs) {
        std::printf("bench_page_calls: %s\n", refs.error().c_str());
        return 1;
    }
    const std::int64_t before = plovin::testing::resident_kb(stress.run().pid());
    std::printf("plovin resident memory before the rounds: %.1f MB\n", before / 1024.0);
    std::int64_t resident[2] = {0, 0};
    int failed = 0;
    for (int i = 0; i < 2; ++i) {
        const auto start = steady_clock::now();
        auto round = stress.round(n, n);
        const double s = duration<double>(steady_clock::now() - start).count();
        if (!round) {
            std::printf("round %d: FAILED after %.1f s: %s\n", i + 1, s, round.error().c_str());
            return 1;
        }
        resident[i] = plovin::testing::resident_kb(stress.run().pid());
        if (round->answered != 2 * n || round->wrong != 0) ++failed;
        std::printf(
            "round %d: %d sequential in %.2f s (%.0f calls/s), %d concurrent in %.2f s (%.0f calls/s); "
            "%d answered, %d wrong, %d events; resident %.1f MB\n",
            i + 1, n, round->ms_sequential / 1000, n / std::max(0.001, round->ms_sequential / 1000), n,
            round->ms_concurrent / 1000, n / std::max(0.001, round->ms_concurrent / 1000), round->answered, round->wrong,
            round->events_sent, resident[i] / 1024.0);
        if (round->wrong != 0) std::printf("  wrong replies: %s\n", round->samples.dump().c_str());
        std::fflush(stdout);
    }
    const double growth = (resident[1] - resident[0]) / 1024.0;
    const bool alive = stress.run().running();
    std::printf("resident growth from round 1 to round 2: %+.1f MB (bound 20 MB); plovin %s\n", growth,
                alive ? "alive" : "ENDED");
    return failed == 0 && alive && growth <= 20.0 ? 0 : 1;
}

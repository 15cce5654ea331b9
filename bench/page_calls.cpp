// Page calls through the real web view: two rounds of N sequential and N
// concurrent calls over a mix of commands from the stress page in window
// "main", while events go to that window; prints the times of each round
// and plovin's resident memory after each.
//
//   xvfb-run -a -s "-screen 0 1600x900x24" build/bench_page_calls [N]   (scripts/stress)
//
// BENCH_SCRIPT_LIMITS (a JSON object) sets other bounds for the scripts run
// in the page (the test control's script_limits) before the rounds.
//
// The long form (scripts/stress --long): ROUNDS rounds, each of N
// sequential and N concurrent calls, a batch of calls whose replies come 0
// to 60 s late, 2 to 9 MB calls and a 2 to 9 MB event, with a payment call
// left to its 60 s time-out (after a custom window opened) whenever none is
// pending; prints rounds, duration and crashes.
//
//   build/bench_page_calls --long ROUNDS [N]
#include "report.hpp"
#include "tests/support/page_stress.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

using namespace std::chrono;
using plovin::testing::Json;
using plovin::testing::PageStress;

int long_run(PageStress& stress, int rounds, int n) {
    const auto started = steady_clock::now();
    long long calls = 0;
    long long events = 0;
    double resident_first = 0;
    double resident_least = 0;
    double resident_most = 0;
    auto report = [&](int done, int crashes, const std::string& why) {
        const double s = duration<double>(steady_clock::now() - started).count();
        std::printf("long run: %d of %d rounds of %d + %d calls in %.0f s; %lld calls answered, %lld events; "
                    "crashes %d; resident %.1f MB after round 1, least %.1f, most %.1f MB%s%s\n",
                    done, rounds, n, n, s, calls, events, crashes, resident_first, resident_least, resident_most,
                    why.empty() ? "" : "; ", why.c_str());
        return crashes == 0 && why.empty() ? 0 : 1;
    };
    // Only the mixed batches' calls are held back (the large ones among
    // them): held replies of the rounds' own calls would make each
    // sequential call wait for them in turn.
    if (!stress.delay_replies("common_set_platform_path",
                              {0, 60000, 250, 45000, 1000, 30000, 5000, 15000, 59000, 100}))
        return report(0, 0, "no reply delays");
    stress.eval("window.plovin.invoke('open_custom_window', {url: 'https://127.0.0.1/chat'}).catch(function () {}); 1");
    std::size_t payments_seen = 0;
    bool payment_pending = false;
    std::mt19937 random(34);
    for (int r = 1; r <= rounds; ++r) {
        if (!stress.run().running()) return report(r - 1, 1, "plovin ended:\n" + PageStress::tail(stress.run().output()));
        Json state = stress.mixed_state();
        if (!state.is_object()) return report(r - 1, 0, "the page does not answer");
        if (state["payments"].size() > payments_seen) {
            payments_seen = state["payments"].size();
            payment_pending = false;
        }
        if (!stress.mixed(20, 2, 2 << 20, 9 << 20, !payment_pending, true))
            return report(r - 1, 0, "mixed run not started");
        payment_pending = true;
        const std::size_t big = (2u << 20) + random() % (7u << 20);
        (void)stress.control().request({{"op", "emit"}, {"window", "main"}, {"event", "stress_big"},
                                        {"payload", {{"round", r}, {"fill", std::string(big, 'e')}}}});
        const auto round_start = steady_clock::now();
        auto round = stress.round(n, n);
        if (!round) {
            const bool crashed = !stress.run().running();
            return report(r - 1, crashed ? 1 : 0, round.error());
        }
        calls += round->answered;
        events += round->events_sent + 1;
        if (round->wrong != 0 || round->answered != 2 * n)
            return report(r, 0, "wrong replies: " + round->samples.dump());
        const double resident = plovin::testing::resident_kb(stress.run().pid()) / 1024.0;
        if (r == 1) resident_first = resident_least = resident_most = resident;
        resident_least = std::min(resident_least, resident);
        resident_most = std::max(resident_most, resident);
        std::printf("round %d: %.1f s, %d answered (%.0f sequential, %.0f concurrent calls/s), %d events; late calls "
                    "%d of %d answered, latest after %.1f s, %d wrong; payments answered %zu; resident %.1f MB\n",
                    r, duration<double>(steady_clock::now() - round_start).count(), round->answered,
                    n / std::max(0.001, round->ms_sequential / 1000), n / std::max(0.001, round->ms_concurrent / 1000),
                    round->events_sent, state["answered"].get<int>(), state["sent"].get<int>(),
                    state["latest_ms"].get<double>() / 1000, state["wrong"].get<int>(), state["payments"].size(),
                    resident);
        std::fflush(stdout);
        if (state["wrong"] != 0) return report(r, 0, "wrong late replies: " + state["samples"].dump());
    }
    // The calls still held back and the last payment call settle too.
    Json state;
    const bool settled = plovin::testing::wait_until(
        [&] {
            state = stress.mixed_state();
            return !stress.run().running() || (state.is_object() && state["done"] == state["runs"]);
        },
        seconds(180));
    if (!stress.run().running()) return report(rounds, 1, "plovin ended:\n" + PageStress::tail(stress.run().output()));
    if (!settled || state["answered"] != state["sent"] || state["wrong"] != 0)
        return report(rounds, 0, "late calls not all answered: " + state.dump());
    calls += state["answered"].get<int>() + static_cast<long long>(state["payments"].size());
    std::printf("late calls: %d sent, %d answered, latest after %.1f s; payment calls answered: %zu\n",
                state["sent"].get<int>(), state["answered"].get<int>(), state["latest_ms"].get<double>() / 1000,
                state["payments"].size());
    return report(rounds, 0, "");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono;
    const bool long_form = argc > 1 && std::strcmp(argv[1], "--long") == 0;
    if (long_form) {
        --argc;
        ++argv;
    }
    const int long_rounds = long_form && argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    if (long_form) {
        --argc;
        ++argv;
    }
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
    // Other bounds for the scripts run in the page, to compare them:
    // BENCH_SCRIPT_LIMITS='{"running": 8, "pace_scripts": 16}'.
    if (const char* limits = std::getenv("BENCH_SCRIPT_LIMITS")) {
        Json request = Json::parse(limits, nullptr, false);
        if (!request.is_object()) {
            std::printf("bench_page_calls: BENCH_SCRIPT_LIMITS is no JSON object\n");
            return 2;
        }
        request["op"] = "script_limits";
        request["window"] = "main";
        if (stress.control().request(request).value("ok", false) != true) {
            std::printf("bench_page_calls: script limits not taken\n");
            return 1;
        }
        std::printf("script limits: %s\n", limits);
    }
    if (auto refs = stress.prepare(); !refs) {
        std::printf("bench_page_calls: %s\n", refs.error().c_str());
        return 1;
    }
    if (long_form) return long_run(stress, long_rounds, n);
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
    plovin::bench::Figure("resident memory after round 2",
                          resident[1] / 1024.0,
                          "after round 1",
                          resident[0] / 1024.0,
                          "MB")
        .goal("at most +20 MB", growth <= 20.0)
        .report();
    return failed == 0 && alive && growth <= 20.0 ? 0 : 1;
}

// Latency of page calls: 1,000 sequential calls from the main window's page
// through the real shell and dispatcher, against the bare GTK + WebKitGTK
// program answering the same message with a reply on the same page. Each
// program notes when every call arrives on its UI thread (the page's own
// timer counts whole milliseconds); the time from one arrival to the next is
// one whole round trip: reply out, the page's promise, the next call in.
// The program answers two commands in turn: common_repair_dns, whose body
// answers at once (the path alone, as the bare program answers), and
// common_get_download_path, whose body reads the settings file. Prints the
// median and the 99th percentile of each, and where the time of a trip went
// (the shell's trace of each call, see shell/call_trace.hpp): the shell on
// the UI thread as the call comes in, the hop to the runtime with the
// command, the hop back to the UI thread, the shell until the reply script
// goes out, and the web process from there until the next call comes in
// (the page settling its promise and making its next call); as medians and
// as the means of the slowest 1% of trips, with how many replies came in
// their message's own answer and the waits on the path's locks.
//
// Both programs call with the page's content out of the layout
// (baseline/page_content.hpp): the bare program's copy of the page fills in
// less of it, and painting it in software under Xvfb takes frames of 10 to
// 30 ms that would count as the program's. The program first calls
// common_repair_dns with the page as it loaded, for a line of its own.
// The compared calls come in three rounds of each program, taking turns
// while the program stays up, and the figures pool each program's rounds.
//
//   xvfb-run -a -s "-screen 0 1600x900x24" build/bench_page_call [calls]
#include "baseline/bare_run.hpp"
#include "baseline/page_content.hpp"
#include "baseline/plovin_main.hpp"
#include "report.hpp"
#include "shell/call_trace.hpp"
#include "tests/support/plovin_run.hpp"
#include "tests/support/stand_in_service.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

// Calls made before the measured ones, as the bare program does.
constexpr int warm_up = 20;
// Rounds of the compared calls, the program's and the bare program's in turn.
constexpr int rounds = 3;

// Started in the page; window.__bench_done says when all calls are answered.
std::string call_loop(const std::string& name, int calls) {
    return "window.__bench_done = false; (async function (n) {"
           "  for (let i = 0; i < n; i++) await window.plovin.invoke('" +
           name +
           "', null);"
           "  window.__bench_done = true;"
           "})(" +
           std::to_string(calls) + ").catch(function (e) { window.__bench_done = String(e); }); 1";
}

std::vector<double> to_values(const Json& list) {
    std::vector<double> v;
    if (!list.is_array()) return v;
    for (const auto& x : list)
        if (x.is_number()) v.push_back(x.get<double>());
    return v;
}

// The steps of one trip, in milliseconds: as the shell/call_trace.hpp steps
// go, then the web process's turn up to the next call.
struct Trip {
    static constexpr const char* names[] = {"shell in",    "runtime+command", "back to UI",
                                            "shell out",   "web process",     "(script run)"};
    static constexpr std::size_t count = std::size(names);
    std::array<double, count> ms{};
    double total = 0;
    bool in_message = false;  // the reply came in the message's own answer, not by a script
};

struct Measured {
    std::vector<double> ms;  // whole round trips
    std::vector<Trip> trips;
    std::uint64_t lock_waits = 0;
    double lock_wait_ms = 0;

    void add(const Measured& m) {
        ms.insert(ms.end(), m.ms.begin(), m.ms.end());
        trips.insert(trips.end(), m.trips.begin(), m.trips.end());
        lock_waits += m.lock_waits;
        lock_wait_ms += m.lock_wait_ms;
    }
};

Json lock_waits(plovin::testing::Control& control) { return control.request({{"op", "call_traces"}})["value"]; }

// Round trips of the calls named `name` recorded from index `from` on,
// leaving out the warm-up, with their steps.
Measured round_trips(plovin::testing::Control& control, const std::string& name, std::size_t from,
                     const Json& waits_before) {
    const Json names = control.request({{"op", "calls"}})["value"];
    const Json traced = control.request({{"op", "call_traces"}})["value"];
    const Json& steps = traced["steps"];
    std::vector<const Json*> at;
    for (std::size_t i = from; i < std::min(names.size(), steps.size()); ++i)
        if (names[i] == name) at.push_back(&steps[i]);
    Measured m;
    auto ns = [](const Json& s, std::size_t step) { return s[step].get<std::int64_t>(); };
    using T = plovin::shell::CallTrace;
    for (std::size_t i = warm_up + 1; i < at.size(); ++i) {
        const Json& s = *at[i - 1];
        const std::int64_t next = ns(*at[i], T::arrived);
        Trip trip;
        // A command may answer before the UI thread has noted the route.
        const std::int64_t points[] = {ns(s, T::arrived), ns(s, T::routed),
                                       std::max(ns(s, T::routed), ns(s, T::replied)), ns(s, T::taken),
                                       ns(s, T::sent), next};
        for (std::size_t k = 0; k + 1 < Trip::count; ++k) trip.ms[k] = double(points[k + 1] - points[k]) / 1e6;
        // Within the web process's turn: until the web view reported the script run.
        trip.in_message = ns(s, T::script_done) == 0;
        trip.ms[Trip::count - 1] = trip.in_message ? 0 : double(ns(s, T::script_done) - ns(s, T::sent)) / 1e6;
        trip.total = double(next - points[0]) / 1e6;
        m.ms.push_back(trip.total);
        m.trips.push_back(trip);
    }
    m.lock_waits = traced["lock_waits"].get<std::uint64_t>() - waits_before["lock_waits"].get<std::uint64_t>();
    m.lock_wait_ms =
        double(traced["lock_wait_ns"].get<std::int64_t>() - waits_before["lock_wait_ns"].get<std::int64_t>()) / 1e6;
    return m;
}

// `calls` measured calls of `name` in a row from window "main"; empty when
// they did not all come back.
Measured measure(plovin::testing::PlovinRun& run, plovin::testing::Control& control, const std::string& name,
                 int calls) {
    const std::size_t before = control.request({{"op", "calls"}})["value"].size();
    const Json waits_before = lock_waits(control);
    control.eval("main", call_loop(name, warm_up + calls + 1));
    // Waits on the shell's record of arrivals: a script evaluated in the
    // page meanwhile would hold up the calls it measures.
    Json done;
    const std::size_t expected = before + warm_up + calls + 1;
    const auto deadline = steady_clock::now() + seconds(300);
    while (steady_clock::now() < deadline && run.running()) {
        if (control.request({{"op", "calls"}})["value"].size() >= expected) {
            done = control.eval("main", "window.__bench_done")["value"];
            if (done.is_boolean() && done.get<bool>()) break;
        }
        std::this_thread::sleep_for(milliseconds(200));
    }
    if (done.is_string()) std::printf("bench_page_call: a call failed: %s\n", done.get<std::string>().c_str());
    if (!run.running()) {
        std::printf("bench_page_call: plovin ended during the calls; its last output:\n%s\n",
                    run.output().substr(run.output().size() > 2000 ? run.output().size() - 2000 : 0).c_str());
        return {};
    }
    if (done != true) return {};
    return round_trips(control, name, before, waits_before);
}

void print_figures(const char* what, const std::vector<double>& ms) {
    std::printf("  %-34s median %7.3f ms, p99 %7.3f ms, max %7.3f ms (%zu calls)\n", what,
                plovin::bench::median(ms), plovin::bench::quantile(ms, 0.99), plovin::bench::quantile(ms, 1.0),
                ms.size());
}

// The steps' medians, and their means over the slowest 1% of trips.
void print_breakdown(const char* what, const Measured& m) {
    if (m.trips.empty()) return;
    std::printf("  %s, where a trip's time goes (ms):\n", what);
    std::printf("    %-12s", "");
    for (const char* name : Trip::names) std::printf(" %15s", name);
    std::printf("\n    %-12s", "median");
    std::size_t in_message = 0;
    for (const auto& t : m.trips) in_message += t.in_message ? 1 : 0;
    for (std::size_t k = 0; k < Trip::count; ++k) {
        std::vector<double> v;
        for (const auto& t : m.trips)
            if (k + 1 < Trip::count || !t.in_message) v.push_back(t.ms[k]);
        if (v.empty()) {
            std::printf(" %15s", "-");
        } else {
            std::printf(" %15.3f", plovin::bench::median(v));
        }
    }
    std::vector<Trip> slow = m.trips;
    std::ranges::sort(slow, std::ranges::greater{}, &Trip::total);
    slow.resize(std::max<std::size_t>(1, slow.size() / 100));
    std::printf("\n    %-12s", "slowest 1%");
    for (std::size_t k = 0; k < Trip::count; ++k) {
        double sum = 0;
        for (const auto& t : slow) sum += t.ms[k];
        std::printf(" %15.3f", sum / double(slow.size()));
    }
    std::printf("\n    replies in the message's own answer: %zu of %zu; the others by a reply script\n", in_message,
                m.trips.size());
    std::printf("    lock waits on the path: %llu, %.3f ms in all\n", static_cast<unsigned long long>(m.lock_waits),
                m.lock_wait_ms);
}

}  // namespace

int main(int argc, char** argv) {
    using plovin::testing::StandInService;
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("bench_page_call: needs an X display (run it under xvfb-run)\n");
        return 0;
    }
    auto service = StandInService::start();
    if (!service) {
        std::printf("bench_page_call: %s\n", service.error().c_str());
        return 0;
    }

    // The bare program on the same page, one run of `calls` calls.
    auto bare_round = [&](const std::string& page_url) {
        plovin::bench::BareOptions o;
        o.width = 1520;
        o.height = 828;
        o.uri = page_url.empty() ? "about:blank" : page_url;
        o.trust_host = "localhost";
        o.calls = calls;
        o.hide_content = true;
        plovin::bench::BareRun bare(o);
        if (!bare.wait(seconds(300))) return std::vector<double>{};
        const std::string out = bare.output();
        const auto at = out.find("calls: ");
        if (at == std::string::npos) return std::vector<double>{};
        const auto end = out.find('\n', at);
        return to_values(Json::parse(out.substr(at + 7, end - at - 7), nullptr, false));
    };

    // The program: the main window's page calls through the shell. The
    // compared rounds take turns with the bare program's, so that a change
    // in the machine's speed meets both alike; the program's page waits
    // idle meanwhile.
    Measured shown, path, settings;
    std::vector<double> bare_ms;
    {
        plovin::bench::PlovinMain program(**service);
        if (auto failed = program.start()) {
            std::printf("bench_page_call: %s\n", failed->c_str());
            return 0;
        }
        const std::string page_url = program.main_url();
        shown = measure(program.run(), program.control(), "common_repair_dns", calls);
        program.control().eval("main", std::string(plovin::bench::hide_page_content) + " 1");
        for (int round = 0; round < rounds; ++round) {
            Measured m = measure(program.run(), program.control(), "common_repair_dns", calls);
            if (m.ms.empty()) {
                path = {};
                break;
            }
            path.add(m);
            std::vector<double> bare = bare_round(page_url);
            if (bare.empty()) {
                bare_ms.clear();
                break;
            }
            bare_ms.insert(bare_ms.end(), bare.begin(), bare.end());
        }
        settings = measure(program.run(), program.control(), "common_get_download_path", calls);
    }

    std::printf("page call round trip, %d sequential calls (common_repair_dns and the bare program: %d rounds of them, "
                "taking turns), timed by each program as the calls arrive, the page's content out of the layout "
                "(\"shown\": as the page loaded)\n",
                calls, rounds);
    const std::vector<double>& path_ms = path.ms;
    const std::vector<double>& settings_ms = settings.ms;
    if (!path_ms.empty()) print_figures("plovin, common_repair_dns:", path_ms);
    if (!settings_ms.empty()) print_figures("plovin, common_get_download_path:", settings_ms);
    if (!bare_ms.empty()) print_figures("bare GTK + WebKitGTK:", bare_ms);
    if (!shown.ms.empty()) print_figures("plovin, common_repair_dns, shown:", shown.ms);
    print_breakdown("common_repair_dns", path);
    print_breakdown("common_get_download_path", settings);
    print_breakdown("common_repair_dns with the page's content shown", shown);
    if (!bare_ms.empty()) {
        using plovin::bench::median, plovin::bench::quantile;
        // The goals are the path's: the second command adds its file read.
        for (const auto& [what, ms, goals] :
             {std::tuple{"common_repair_dns", &path_ms, true}, {"common_get_download_path", &settings_ms, false}}) {
            if (ms->empty()) continue;
            plovin::bench::Figure middle(std::string(what) + " round trip, median", median(*ms), "bare program",
                                         median(bare_ms), "ms");
            if (goals) middle.ratio_at_most(1.5);
            middle.report();
            const double p99 = quantile(*ms, 0.99);
            plovin::bench::Figure tail(std::string(what) + " round trip, p99", p99, "bare program",
                                       quantile(bare_ms, 0.99), "ms");
            if (goals) tail.goal("under 5 ms", p99 < 5);
            tail.report();
        }
    }
    return 0;
}

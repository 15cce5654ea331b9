// Page-call traffic through the real program: plovin (gtk shell) against the
// stand-in service, whose page host serves tests/shell/stress_page in place
// of the main page. The page makes rounds of calls over a mix of commands
// while the test emits events to its window through the test-control socket.
//
//   PageStress stress;
//   ASSERT_TRUE(stress.start()) << stress.failure();
//   auto round = stress.round(2000, 2000);
//   ASSERT_TRUE(round) << round.error();
#pragma once

#include "../main/child_process.hpp"
#include "plovin_run.hpp"
#include "served_run.hpp"
#include "stand_in_service.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace plovin::testing {

// Resident memory of process `pid` in kB (VmRSS), 0 when unknown.
inline std::int64_t resident_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}

// Resident memory of process `pid` and every process below it (the web
// engine's own processes) in kB.
inline std::int64_t tree_resident_kb(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // pid (comm) state ppid ...: the command may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) children[parent].push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::int64_t total = 0;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        total += resident_kb(p);
        for (pid_t c : children[p]) todo.push_back(c);
    }
    return total;
}

struct StressRound {
    int answered = 0;
    int wrong = 0;
    int events_sent = 0;
    double ms_sequential = 0;  // as the page measured them
    double ms_concurrent = 0;
    Json samples;              // the first wrong replies
};

class PageStress {
public:
    static std::filesystem::path page_overlay() { return PLOVIN_SOURCE_DIR "/tests/shell/stress_page"; }
    // The stress page reports its load (common_ui_load_complete) only when a
    // test makes it: the program's bound for that report is set past any run.
    static void keep_main_page(std::map<std::string, std::string>& env) {
        env.try_emplace("PLOVIN_MAIN_PAGE_TIMEOUT", "86400");
    }

    // Starts the service and plovin (with `env` added to its environment).
    bool start(const std::map<std::string, std::string>& env = {}) {
        auto service = StandInService::start(StandInService::default_fixtures(), 0, page_overlay());
        if (!service) return fail("stand-in service: " + service.error());
        service_ = std::move(*service);
        control_path_ = service_->dir() / "control.sock";
        PlovinRunOptions options = run_options(*service_, control_path_);
        options.extra_env.insert(env.begin(), env.end());
        keep_main_page(options.extra_env);
        run_ = std::make_unique<PlovinRun>(options);
        if (!run_->start()) return fail("cannot start plovin");
        return true;
    }

    // Connects to the control socket and waits until the page is ready.
    bool wait_ready() {
        if (!control_.connect(control_path_, std::chrono::seconds(60))) return fail("no test control socket");
        Json last;
        const bool ready = wait_until(
            [&] {
                last = control_.eval("main", "typeof window.stress");
                return last.is_object() && last.value("value", Json()) == "object";
            },
            std::chrono::seconds(120));
        if (ready) return true;
        std::string requests;
        for (const auto& r : service_->requests()) requests += r.value("target", "?") + "\n";
        return fail("the stress page did not load in window main; last answer " + last.dump() + "; windows " +
                    control_.request({{"op", "windows"}}).dump() + "; page host requests:\n" + requests +
                    "output:\n" + tail(run_->output()));
    }

    PlovinRun& run() { return *run_; }
    Control& control() { return control_; }
    const std::filesystem::path& control_path() const { return control_path_; }
    const std::string& failure() const { return failure_; }

    // The value of `script` in window `window` (null when it failed).
    Json eval(const std::string& script, const std::string& window = "main") {
        Json answer = control_.eval(window, script);
        if (!answer.is_object() || answer.value("ok", false) != true) return nullptr;
        return answer.value("value", Json());
    }

    // The replies of `command`'s later calls held back for `ms` in turn.
    bool delay_replies(const std::string& command, const std::vector<int>& ms) {
        return control_.request({{"op", "delay_replies"}, {"command", command}, {"ms", ms}}).value("ok", false);
    }

    // Starts a mixed run in the page (window.stress.mixed): delayed, large
    // and payment calls at once. Needs prepare() first. The delayed calls are
    // of common_repair_dns, which the rounds call too, or with
    // `delayed_apart` of common_set_platform_path, which they do not.
    bool mixed(int delayed, int large, int min_bytes, int max_bytes, bool payment, bool delayed_apart = false) {
        const Json o = {{"delayed", delayed}, {"large", large}, {"min_bytes", min_bytes}, {"max_bytes", max_bytes},
                        {"payment", payment}, {"delayed_apart", delayed_apart}};
        return eval("window.stress.mixed(" + o.dump() + ")") == true;
    }
    // The sums of every mixed run so far (window.stress.mixed_state()).
    Json mixed_state() { return eval("window.stress.mixed_state()"); }

    // One reference reply per case, by case id.
    std::expected<Json, std::string> prepare() {
        eval("window.stress.prepare()");
        Json got;
        const bool done = wait_until(
            [&] {
                got = eval("window.stress.prepared");
                return got.is_object();
            },
            std::chrono::seconds(60));
        if (!done) return std::unexpected("no reference replies; log:\n" + run_->log_text());
        return got;
    }

    // `sequential` calls one after the other, then `concurrent` at once, while
    // events go to window "main" as fast as the control socket sends them.
    std::expected<StressRound, std::string> round(int sequential, int concurrent) {
        Control emitter;
        if (!emitter.connect(control_path_, std::chrono::seconds(10))) return std::unexpected("no emitter connection");
        const int events_before = eval("window.stress.state().events.count").get<int>();
        if (eval("window.stress.run(" + std::to_string(sequential) + "," + std::to_string(concurrent) + ")") != true)
            return std::unexpected("the page did not start the round");
        std::atomic<bool> stop{false};
        int sent = 0;
        std::string emit_error;
        std::thread emit([&] {
            while (!stop) {
                Json r = emitter.request(
                    {{"op", "emit"}, {"window", "main"}, {"event", "stress_tick"}, {"payload", {{"seq", events_before + sent}}}});
                if (r.value("ok", false) != true) {
                    emit_error = r.dump();
                    return;
                }
                ++sent;
            }
        });
        Json state;
        const bool finished = wait_until(
            [&] {
                if (!run_->running()) return true;
                state = eval("window.stress.state()");
                return state.is_object() && state["round"].value("done", false);
            },
            std::chrono::minutes(20));
        stop = true;
        emit.join();
        if (!run_->running()) return std::unexpected("plovin ended during the round; output:\n" + tail(run_->output()));
        if (!finished) return std::unexpected("the round did not finish: " + state.dump());
        if (!emit_error.empty()) return std::unexpected("emit failed: " + emit_error);
        // Every event emitted reaches the page's listener, in order.
        const int expected_events = events_before + sent;
        const bool delivered = wait_until(
            [&] {
                state = eval("window.stress.state()");
                return state.is_object() && state["events"].value("count", -1) >= expected_events;
            },
            std::chrono::seconds(60));
        if (!delivered || state["events"]["count"] != expected_events || state["events"]["out_of_order"] != 0)
            return std::unexpected("events sent " + std::to_string(expected_events) + ", page saw " + state["events"].dump());
        const Json& r = state["round"];
        StressRound out;
        out.answered = r.value("answered", 0);
        out.wrong = r.value("wrong", 0);
        out.events_sent = sent;
        out.ms_sequential = r.value("ms_sequential", 0.0);
        out.ms_concurrent = r.value("ms_concurrent", 0.0);
        out.samples = r.value("samples", Json::array());
        return out;
    }

    static std::string tail(const std::string& text, std::size_t n = 4000) {
        return text.size() <= n ? text : text.substr(text.size() - n);
    }

private:
    bool fail(std::string text) {
        failure_ = std::move(text);
        return false;
    }

    std::unique_ptr<StandInService> service_;
    std::unique_ptr<PlovinRun> run_;
    std::filesystem::path control_path_;
    Control control_;
    std::string failure_;
};

}  // namespace plovin::testing

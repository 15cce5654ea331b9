// Bad input from the page side, through the real web view (scripts/test runs
// the suite under Xvfb): plovin's gtk shell against the stand-in service,
// whose page host serves the stress page as window "main".
#include <gtest/gtest.h>

#include "support/page_stress.hpp"

#include <signal.h>

#include <set>

namespace {

using namespace std::chrono_literals;
using plovin::testing::Json;
using plovin::testing::PageStress;
using plovin::testing::wait_until;

// The web processes plovin started: its descendants named WebKitWebProcess.
std::set<pid_t> web_processes(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string id = e.path().filename().string();
        if (id.empty() || !std::isdigit(static_cast<unsigned char>(id[0]))) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        const pid_t pid = std::stoi(id);
        parent[pid] = ppid;
        name[pid] = stat.substr(open + 1, close - open - 1);
    }
    std::set<pid_t> out;
    for (const auto& [pid, n] : name) {
        if (!n.starts_with("WebKitWebProces")) continue;
        for (pid_t p = parent[pid]; p > 1; p = parent[p])
            if (p == root) {
                out.insert(pid);
                break;
            }
    }
    return out;
}

class PageInputEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
        ASSERT_TRUE(stress_.start()) << stress_.failure();
        ASSERT_TRUE(stress_.wait_ready()) << stress_.failure() << "\nlog:\n" << stress_.run().log_text();
    }

    // Starts `promise` (a script giving a Promise) in window "main" and waits
    // until it settles: {"ok": resolved?, "value": its value or reason}; null
    // when it did not settle by the deadline.
    Json settle(const std::string& promise, std::chrono::seconds deadline = 60s) {
        const std::string id = std::to_string(next_id_++);
        stress_.eval("window.__settled = window.__settled || {};"
                     "Promise.resolve().then(function () { return " + promise + "; }).then("
                     "function (v) { window.__settled[" + id + "] = {ok: true, value: v === undefined ? null : v}; },"
                     "function (e) { window.__settled[" + id + "] = {ok: false, value: e instanceof Error ? 'Error: ' + e.message : String(e)}; });"
                     "1");
        Json got;
        wait_until(
            [&] {
                got = stress_.eval("window.__settled && window.__settled[" + id + "] || null");
                return got.is_object();
            },
            deadline);
        return got.is_object() ? got : Json();
    }

    // Window "main" alone keeps a page: the loading window is closed.
    void close_loading() {
        stress_.eval("window.plovin.window.close(); 1", "loading");
        const bool closed = wait_until(
            [&] {
                Json windows = stress_.control().request({{"op", "windows"}});
                return windows["value"].is_object() && !windows["value"].contains("loading");
            },
            60s);
        ASSERT_TRUE(closed) << "window loading still open";
    }

    // Kills the web processes of window "main" and waits for the page to come back (false if it does not).
    bool kill_main_page(std::chrono::seconds deadline = 120s) {
        stress_.eval("window.__before_crash = true; 1");
        const auto killed = web_processes(stress_.run().pid());
        EXPECT_FALSE(killed.empty()) << "no web process found";
        for (pid_t p : killed) ::kill(p, SIGKILL);
        return wait_until(
            [&] {
                return stress_.eval("typeof window.stress === 'object' && window.__before_crash === undefined") ==
                       true;
            },
            deadline);
    }

    PageStress stress_;
    int next_id_ = 0;
};

TEST_F(PageInputEndToEnd, AKilledWebProcessIsFollowedByThePageLoadingAgainAndAnsweringCalls) {
    close_loading();
    ASSERT_TRUE(kill_main_page()) << "the page did not come back\nlog:\n" << stress_.run().log_text();
    const Json path = settle("window.plovin.invoke('common_get_download_path', {})");
    ASSERT_TRUE(path.is_object()) << "the call did not settle";
    EXPECT_EQ(path["ok"], true) << path;
    EXPECT_EQ(path["value"]["success"], true) << path;
    const std::string log = stress_.run().log_text();
    EXPECT_NE(log.find("web process terminated"), std::string::npos) << log;
    EXPECT_NE(log.find("reason=\"crashed\""), std::string::npos) << log;
    EXPECT_TRUE(stress_.run().running());
}

// Three reloads in a row, then the page is left and the program says so.
TEST_F(PageInputEndToEnd, APageCrashingAfterEveryReloadIsLeftAfterThreeReloads) {
    close_loading();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(kill_main_page()) << "reload " << i << " did not come\nlog:\n" << stress_.run().log_text();
    for (pid_t p : web_processes(stress_.run().pid())) ::kill(p, SIGKILL);
    ASSERT_TRUE(stress_.run().wait_for_log("page not reloaded", 120s)) << stress_.run().log_text();
    EXPECT_NE(stress_.eval("typeof window.stress"), "object") << "the page came back a fourth time";
    EXPECT_TRUE(stress_.run().running());
}

// Arguments that cannot travel as JSON text are refused at once by the
// bridge, with the command's name; a few calls of each at once all settle.
TEST_F(PageInputEndToEnd, UnsendableArgumentsAreRejectedAtOnceNamingTheCommand) {
    struct Case {
        const char* name;
        const char* argument;  // a script giving the value of params
        const char* why;
    };
    const Case cases[] = {
        {"function", "function () {}", "a function"},
        {"symbol", "Symbol('s')", "a Symbol"},
        {"bigint", "BigInt(10)", "a BigInt"},
        {"cyclic", "(function () { var o = {a: [1]}; o.a.push(o); return o; })()", "a cyclic reference"},
        {"lone_surrogate", "'x\\udc00'", "a lone surrogate"},
        {"lone_surrogate_key", "(function () { var o = {}; o['\\ud800'] = 1; return o; })()", "a lone surrogate"},
        {"nested_30000", "(function () { var v = 0; for (var i = 0; i < 30000; i += 1) v = [v]; return v; })()",
         "nesting deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string call = "window.plovin.invoke('common_get_download_path', {params: {v: " +
                                 std::string(c.argument) + "}})";
        const Json got = settle("Promise.all([" + call + "," + call + "," + call + "].map(function (p) {"
                                "  return p.then(function (v) { return 'resolved'; }, function (e) { return String(e); });"
                                "}))");
        ASSERT_TRUE(got.is_object()) << "the calls did not settle";
        const std::string expected =
            "command common_get_download_path argument holds " + std::string(c.why) + ", which cannot be sent";
        EXPECT_EQ(got["value"], Json::array({expected, expected, expected})) << got;
    }
    // Straight to the message handler, past the bridge: the shell's refusal still names the command.
    const Json raw = settle("window.webkit.messageHandlers.plovin.postMessage("
                            "{name: 'common_get_download_path', args: {params: {v: 'x\\udc00'}}})");
    ASSERT_TRUE(raw.is_object()) << "the raw call did not settle";
    ASSERT_TRUE(raw["value"].is_string()) << raw;
    const Json answer = Json::parse(raw["value"].get<std::string>());
    EXPECT_EQ(answer["ok"], false) << raw;
    EXPECT_TRUE(answer["value"].is_string() &&
                answer["value"].get<std::string>().starts_with(
                    "command common_get_download_path arguments not valid JSON text: "))
        << raw;
    const Json after = settle("window.plovin.invoke('common_get_download_path', {})");
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(after["ok"], true) << after;
}

// A command name is matched whole: a NUL byte inside it does not end it.
TEST_F(PageInputEndToEnd, ANameHoldingANulByteIsNoCommand) {
    for (const char* name : {"common_get_download_path\\u0000", "common_get_download_path\\u0000x",
                             "\\u0000common_get_download_path", "common_get\\u0000_download_path"}) {
        SCOPED_TRACE(name);
        const std::string quoted = std::string("'") + name + "'";
        const Json got = settle("window.plovin.invoke(" + quoted + ", {}).then(function () { return 'resolved'; },"
                                " function (e) { return e === 'command ' + " + quoted + " + ' not found' ? 'refused' : String(e); })");
        ASSERT_TRUE(got.is_object()) << "the call did not settle";
        EXPECT_EQ(got["value"], "refused");
    }
}

// A call with a 100,000-key argument is answered, and a small call made
// right after it answers too; a text over 16 MiB is refused, naming the command.
TEST_F(PageInputEndToEnd, AHugeArgumentIsAnsweredAndHoldsUpNoOtherCall) {
    // The big object is built before the clock starts; both calls are made at once.
    const char* script =
        "(function () {"
        "  var big = {};"
        "  for (var i = 0; i < 100000; i += 1) big['k' + i] = i;"
        "  var t0 = Date.now(), out = {};"
        "  function timed(key, p) {"
        "    return p.then(function (v) { out[key] = {ok: true, ms: Date.now() - t0}; },"
        "                  function (e) { out[key] = {ok: false, value: String(e), ms: Date.now() - t0}; });"
        "  }"
        "  var calls = [timed('big', window.plovin.invoke('common_get_download_path', {params: big})),"
        "               timed('small', window.plovin.invoke('common_get_download_path', {}))];"
        "  out.sent_ms = Date.now() - t0;"
        "  return Promise.all(calls).then(function () { return out; });"
        "})()";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        const Json got = settle(script, 120s);
        ASSERT_TRUE(got.is_object()) << "the calls did not settle";
        const Json& v = got["value"];
        EXPECT_EQ(v["big"]["ok"], true) << v;
        EXPECT_EQ(v["small"]["ok"], true) << v;
        std::cout << "[ timing ] calls made in " << v["sent_ms"] << " ms; 100000 keys answered after "
                  << v["big"]["ms"] << " ms, the small call after " << v["small"]["ms"] << " ms\n";
    }
    const Json too_large =
        settle("window.plovin.invoke('common_get_download_path', {params: 'x'.repeat(17 << 20)})", 120s);
    ASSERT_TRUE(too_large.is_object()) << "the 17 MiB call did not settle";
    EXPECT_EQ(too_large["value"], "command common_get_download_path arguments too large") << too_large;
    EXPECT_EQ(settle("window.plovin.invoke('common_get_download_path', {})")["ok"], true);
    EXPECT_TRUE(stress_.run().running());
}

}  // namespace

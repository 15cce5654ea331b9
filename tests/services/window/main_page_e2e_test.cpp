// End to end under X: the real plovin (gtk shell) against a stand-in service
// whose page host is broken (devkit/service --page-host). Window "main"'s
// page is loaded again three times, each logged at ERROR, and then the
// program ends through the start-up failure dialog with 1001; a host that
// recovers within those reloads gives a normal start. A page that calls
// commands is never loaded again, however late it reports its load.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/main_window_run.hpp"
#include "support/plovin_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"
#include "support/standin_cloud_save.hpp"
// Xlib's macros clash with gtest's names: include it last.
#include "support/x_windows.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

namespace {

using namespace std::chrono;
using plovin::testing::PlovinRun;
using plovin::testing::PlovinRunOptions;
using plovin::testing::StandInService;
using Json = StandInService::Json;

constexpr int kReloads = 3;

struct Case {
    const char* mode;    // the page host's --page-host
    const char* reason;  // in each reload's log record
    // Whether each load reaches the host once: the network layer may repeat
    // a reset request itself, and a load cancelled in the middle of a huge
    // body may leave the next one on a connection still busy with it.
    bool one_request_per_load;
    // PLOVIN_MAIN_PAGE_TIMEOUT: 3 s where the page never reports or the
    // answer may be repeated; where the answer itself fails the load at
    // once, a bound that a slow machine's first load cannot reach, so that
    // each reload is that answer's.
    const char* page_timeout;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.mode;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::size_t page_host_requests(const StandInService& service) {
    std::size_t n = 0;
    for (const auto& r : service.requests()) {
        const std::string target = r.value("target", "");
        n += target == "/" || target.starts_with("/?");
    }
    return n;
}

class BrokenPageHost : public ::testing::TestWithParam<Case> {};

TEST_P(BrokenPageHost, IsLoadedAgainThreeTimesThenTheStartFailsWith1001) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    const Case& c = GetParam();
    auto service = StandInService::start(StandInService::default_fixtures(), 0, {}, {},
                                         {"--page-host", c.mode});
    ASSERT_TRUE(service) << service.error();
    PlovinRunOptions options;
    options.hosts = (*service)->host();
    options.ca_file = (*service)->ca_file();
    options.extra_env["PLOVIN_MAIN_PAGE_TIMEOUT"] = c.page_timeout;
    PlovinRun run(options);
    ASSERT_TRUE(run.start());

    const auto code = plovin::testing::dismiss_dialog(run, "程序异常退出", seconds(240));
    ASSERT_TRUE(code) << "no failure dialog, or no exit after it; log:\n" << run.log_text() << "\noutput:\n"
                      << run.output();
    EXPECT_EQ(*code, 0);
    const std::string log = run.log_text();
    EXPECT_EQ(count(log, "main page failed; loading it again"), std::size_t(kReloads)) << log;
    EXPECT_EQ(count(log, "main page failed after every reload"), 1u) << log;
    EXPECT_GE(count(log, c.reason), std::size_t(c.one_request_per_load ? kReloads + 1 : 1)) << log;
    for (int i = 1; i <= kReloads; ++i)
        EXPECT_NE(log.find("reload=" + std::to_string(i) + " reloads=3"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find("code=1001"), std::string::npos) << log;
    EXPECT_EQ(log.find("main window open success"), std::string::npos) << log;
    // The first load and one per reload.
    if (c.one_request_per_load) {
        EXPECT_EQ(page_host_requests(**service), std::size_t(kReloads + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokenPageHost,
                         ::testing::Values(Case{"status", "status 503", true, "120"},
                                           Case{"not-a-page", "not a page (application/octet-stream)", true, "120"},
                                           Case{"reset", "Connection reset by peer", false, "3"},
                                           Case{"huge", "made no command call within 3 s", false, "3"},
                                           Case{"silent", "made no command call within 3 s", true, "3"}),
                         case_name);

// Broken for its first two answers, then the real page: the third load
// shows window "main" as a normal start does.
TEST(BrokenPageHostRecovering, TheReloadThatGetsThePageStartsNormally) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start(StandInService::default_fixtures(), 0, {}, {}, {"--page-host", "status:2"});
    ASSERT_TRUE(service) << service.error();
    PlovinRunOptions options;
    options.hosts = (*service)->host();
    options.ca_file = (*service)->ca_file();
    PlovinRun run(options);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.wait_for_log("main window open success", seconds(120)))
        << "log:\n" << run.log_text() << "\noutput:\n" << run.output();
    const std::string log = run.log_text();
    EXPECT_EQ(count(log, "main page failed; loading it again"), 2u) << log;
    EXPECT_EQ(count(log, "main page failed after every reload"), 0u) << log;
    EXPECT_EQ(page_host_requests(**service), 3u);
    EXPECT_TRUE(run.running());
}

// The main page of a long flow: a numbered cloud-save call every 300 ms or
// so (a hidden page's timers may run later) for CALL_MS, and only then its
// load's report. Everything lands in window.__flow.
constexpr const char* kLatePage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>late report</title></head><body>
<script>
(function () {
  const flow = { sent: 0, replies: null, reported: null };
  window.__flow = flow;
  const calls = [];
  const start = Date.now();
  const answer = p => p.then(v => ({ ok: v }), e => ({ err: String(e) }));
  function next() {
    if (Date.now() - start >= CALL_MS) {
      Promise.all(calls).then(replies => {
        flow.replies = replies;
        return answer(window.plovin.invoke('common_ui_load_complete', {}));
      }).then(r => { flow.reported = r; });
      return;
    }
    calls.push(answer(window.plovin.invoke('cloud_save_save_local_archives', { params: { n: flow.sent++ } })));
    setTimeout(next, 300);
  }
  next();
})();
</script></body></html>
)HTML";

// The page calls for two and a half bounds before it reports: it is never
// loaded again, one ERROR line says its report is late, the report then
// shows the window, and each call reaches the cloud-save plugin once.
TEST(LiveMainPage, CallsForSeveralBoundsReportsLateAndIsNeverLoadedAgain) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    constexpr int kBoundSeconds = 10;
    plovin::testing::ScratchDir overlay;
    std::string page = kLatePage;
    page.replace(page.find("CALL_MS"), 7, std::to_string(kBoundSeconds * 2500));
    std::filesystem::create_directories(overlay.path() / "pages");
    plovin::testing::spit(overlay.path() / "pages" / "index.html", page);

    plovin::testing::MainWindowRun e2e(overlay.path());
    ASSERT_TRUE(e2e.service_started()) << e2e.failure();
    e2e.options.extra_env["PLOVIN_MAIN_PAGE_TIMEOUT"] = std::to_string(kBoundSeconds);
    ASSERT_TRUE(e2e.open(seconds(240))) << e2e.failure();
    PlovinRun& run = e2e.run();
    const auto folder = run.dir() / "appdata" / plovin::testing::kAppIdentifier / "plugins" / "cloud_save";

    Json flow;
    ASSERT_TRUE(plovin::testing::wait_until(
        [&] {
            flow = e2e.control.eval_json("main", "window.__flow");
            return flow.is_object() && flow["reported"].is_object();
        },
        seconds(120)))
        << flow.dump() << e2e.diagnostics();
    EXPECT_EQ(flow["reported"], (Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", nullptr}}}}));
    const int sent = flow["sent"].get<int>();
    EXPECT_GE(sent, 10);
    ASSERT_EQ(flow["replies"].size(), std::size_t(sent));
    const Json forwarded = {{"ok", {{"success", true}, {"msg", "成功"}, {"data", {{"status", 1}}}}}};
    std::size_t refused = 0;
    for (const auto& reply : flow["replies"]) refused += reply != forwarded;
    EXPECT_EQ(refused, 0u) << flow.dump() << e2e.diagnostics();

    // Each call reached the plugin, once.
    std::vector<std::string> requests;
    ASSERT_TRUE(plovin::testing::wait_until(
        [&] {
            requests = plovin::testing::cloud_save_requests(folder);
            return requests.size() >= std::size_t(sent);
        },
        seconds(60)))
        << requests.size() << " of " << sent;
    std::multiset<int> numbers;
    for (const auto& text : requests) {
        const Json request = Json::parse(text, nullptr, false);
        ASSERT_TRUE(request.is_object() && request.contains("n")) << text;
        numbers.insert(request["n"].get<int>());
    }
    EXPECT_EQ(requests.size(), std::size_t(sent));
    for (int n = 0; n < sent; ++n) EXPECT_EQ(numbers.count(n), 1u) << "call " << n;

    const std::string log = run.log_text();
    EXPECT_EQ(count(log, "main page failed; loading it again"), 0u) << log;
    EXPECT_EQ(count(log, "main page failed after every reload"), 0u) << log;
    EXPECT_EQ(count(log, "main page has made calls but not reported its load; still waiting for it"), 1u) << log;
    EXPECT_EQ(page_host_requests(e2e.service()), 1u);
    EXPECT_TRUE(run.running());
    plovin::testing::end_cloud_save_plugins(folder);
    run.terminate();
}

}  // namespace

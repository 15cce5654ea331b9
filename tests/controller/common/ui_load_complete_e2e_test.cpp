// End to end under X: the real plovin (gtk shell) against the stand-in
// service. Right after the start instant is set again, the main page
// reports its load several times at once: the first report waits out the
// rest of the 3 s holding the start instant, the others wait for it and do
// not wait again, so the log holds one `main_ui_load_diff`.
#include "main/child_process.hpp"
#include "support/main_window_run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace plovin::testing {
namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The loading report sets the start instant; then five load reports at once.
constexpr const char* kReports = R"JS(
(function () {
  window.__reports = null;
  const answer = p => p.then(v => ({ ok: v }), e => ({ err: String(e) }));
  const t0 = Date.now();
  window.plovin.invoke('common_loading_load_complete', {})
    .then(() => Promise.all([0, 1, 2, 3, 4].map(() => answer(window.plovin.invoke('common_ui_load_complete', {})))))
    .then(replies => { window.__reports = { replies, ms: Date.now() - t0 }; },
          e => { window.__reports = { error: String(e) }; });
  return 1;
})()
)JS";

TEST(UiLoadCompleteEndToEnd, ReportsAtOnceLogOneLoadDiffAndWaitOnce) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    MainWindowRun e2e;
    ASSERT_TRUE(e2e.service_started()) << e2e.failure();
    ASSERT_TRUE(e2e.open()) << e2e.failure();
    PlovinRun& run = e2e.run();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string before = run.log_text();
        const std::size_t diffs = count(before, "main_ui_load_diff");
        const std::size_t opened = count(before, "main window open success");
        ASSERT_EQ(e2e.control.eval("main", kReports)["ok"], true) << e2e.diagnostics();
        Json reports;
        ASSERT_TRUE(wait_until(
            [&] {
                reports = e2e.control.eval_json("main", "window.__reports");
                return reports.is_object();
            },
            60s))
            << e2e.diagnostics();
        ASSERT_FALSE(reports.contains("error")) << reports.dump();
        ASSERT_EQ(reports["replies"].size(), 5u) << reports.dump();
        for (const auto& reply : reports["replies"])
            EXPECT_EQ(reply, (Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", nullptr}}}}));
        // The first waited out the rest of the 3 s; every answer came after it.
        EXPECT_GE(reports["ms"].get<double>(), 2000.0) << reports.dump();

        // Each report logs its success after any diff of its own.
        ASSERT_TRUE(wait_until([&] { return count(run.log_text(), "main window open success") >= opened + 5; }, 60s))
            << e2e.diagnostics();
        EXPECT_EQ(count(run.log_text(), "main_ui_load_diff"), diffs + 1) << run.log_text();
    }
    EXPECT_TRUE(run.running());
    run.terminate();
}

}  // namespace
}  // namespace plovin::testing

// End to end under X: the real plovin (gtk shell) against a stand-in service
// whose page host is broken (devkit/service --page-host). Window "main"'s
// page is loaded again three times, each logged at ERROR, and then the
// program ends through the start-up failure dialog with 1001; a host that
// recovers within those reloads gives a normal start.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/plovin_run.hpp"
#include "support/stand_in_service.hpp"
// Xlib's macros clash with gtest's names: include it last.
#include "support/x_windows.hpp"

#include <chrono>
#include <cstdlib>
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
                                           Case{"huge", "did not report its load within 3 s", false, "3"},
                                           Case{"silent", "did not report its load within 3 s", true, "3"}),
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

}  // namespace

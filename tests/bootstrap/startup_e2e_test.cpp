// End to end under X (scripts/test runs the suite under Xvfb): the real
// plovin with the gtk back end against the stand-in product service.
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "support/plovin_run.hpp"
#include "support/stand_in_service.hpp"
// Xlib's macros (None, Bool, ...) clash with gtest's names: include it last.
#include "support/x_windows.hpp"

namespace {

using namespace std::chrono;
using plovin::testing::PlovinRun;
using plovin::testing::PlovinRunOptions;
using plovin::testing::StandInService;
using plovin::testing::XMapWatcher;
using Json = StandInService::Json;

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; WOW64) Holtrix-Web ApplleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/91.0.4472.106 Safari/537.36";

std::int64_t wall_ms() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }

TEST(StartupEndToEnd, OpensTheMainWindowOnThePageHostOfTheStandInService) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();
    const auto& svc = **service;

    XMapWatcher watcher;
    ASSERT_TRUE(watcher.ok());
    PlovinRunOptions options;
    options.hosts = svc.host();
    options.ca_file = svc.ca_file();
    PlovinRun run(options);
    const auto before = wall_ms();
    ASSERT_TRUE(run.start());

    const auto deadline = steady_clock::now() + seconds(120);
    EXPECT_TRUE(watcher.wait_for_map(735, 420, deadline)) << "loading window not mapped";
    ASSERT_TRUE(run.wait_for_log("main window open success", seconds(120)))
        << "log:\n" << run.log_text() << "\noutput:\n" << run.output();
    EXPECT_TRUE(watcher.wait_for_map(1520, 828, deadline)) << "main window not mapped";
    const auto after = wall_ms();

    // The start-up steps, in order.
    const std::string log = run.log_text();
    const std::vector<std::string> steps{"config_ini init ok",      "update init ok",        "manage init ok",
                                         "listen_hotkeys init ok",  "listen_update init ok", "open_main_window success",
                                         "main window open success"};
    std::size_t at = 0;
    for (const auto& step : steps) {
        const auto found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << "\"" << step << "\" missing or out of order in:\n" << log;
        at = found + step.size();
    }

    // The page host's request carries the main window's query.
    const auto page = svc.wait_for_request([](const Json& r) {
        return r.at("target").get<std::string>().rfind("/?", 0) == 0;
    });
    ASSERT_TRUE(page);
    EXPECT_EQ(page->at("headers").value("user-agent", ""), kUserAgent);
    const std::string page_target = page->at("target").get<std::string>();
    auto url = boost::urls::parse_origin_form(page_target);
    ASSERT_TRUE(url);
    const std::string https = "https://" + svc.host();
    struct Expect {
        const char* key;
        std::string value;  // empty: checked below
    };
    const Expect expected[] = {
        {"ver", "1.0.0.559"},
        {"channel", "qztdefault"},
        {"SetupName", "Plovin_qztdefault_1.0.0.400@13rzk@.exe"},
        {"mac", ""},
        {"publishedState", "1"},
        {"timestamp", ""},
        {"zoom", "1.0"},
        {"webapihost", https},
        {"cmsapihost", https},
        {"msgpipehost", "wss://" + svc.host()},
        {"paysuccesshost", https},
    };
    std::vector<std::pair<std::string, std::string>> params;
    for (auto p : url->params()) params.emplace_back(p.key, p.value);
    ASSERT_EQ(params.size(), std::size(expected)) << page->at("target");
    for (std::size_t i = 0; i < params.size(); ++i) {
        EXPECT_EQ(params[i].first, expected[i].key);
        if (!expected[i].value.empty()) {
            EXPECT_EQ(params[i].second, expected[i].value) << expected[i].key;
        }
    }
    const auto stamp = std::stoll(params[5].second);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST(StartupEndToEnd, WithTheServiceStoppedShowsTheFailureDialogAndExitsZero) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    std::string stopped_host;
    {
        auto service = StandInService::start();
        ASSERT_TRUE(service) << service.error();
        stopped_host = (*service)->host();
    }
    XMapWatcher watcher;
    ASSERT_TRUE(watcher.ok());
    PlovinRunOptions options;
    options.hosts = stopped_host;
    PlovinRun run(options);
    // Every host is given, so the update check is the first request, and nothing answers.
    ASSERT_TRUE(run.start());

    // The blocking dialog; dismissing it ends the process with code 0.
    const auto deadline = steady_clock::now() + seconds(120);
    Window dialog = 0;
    while (dialog == 0 && steady_clock::now() < deadline && run.running()) {
        dialog = watcher.find_by_name("程序异常退出");
        if (dialog == 0) std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_NE(dialog, 0u) << "no failure dialog; log:\n" << run.log_text() << "\noutput:\n" << run.output();
    std::optional<int> code;
    while (!code && steady_clock::now() < deadline) {
        watcher.press_key(dialog, XK_Return);
        code = run.wait_exit(seconds(2));
    }
    ASSERT_TRUE(code) << "still running after the dialog";
    EXPECT_EQ(*code, 0);
    const std::string log = run.log_text();
    EXPECT_NE(log.find("1001"), std::string::npos) << log;
    EXPECT_EQ(log.find("main window open success"), std::string::npos);
}

}  // namespace

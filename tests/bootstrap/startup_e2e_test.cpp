// End to end under X (scripts/test runs the suite under Xvfb): the real
// plovin with the gtk back end against the stand-in product service.
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "main/child_process.hpp"
#include "support/plovin_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_explorer.hpp"
#include "support/stand_in_service.hpp"
// Xlib's macros (None, Bool, ...) clash with gtest's names: include it last.
#include "support/x_windows.hpp"

namespace {

using namespace std::chrono;
using plovin::testing::Control;
using plovin::testing::PlovinRun;
using plovin::testing::PlovinRunOptions;
using plovin::testing::ScratchDir;
using plovin::testing::StandInExplorer;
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

// The demo page's links reach the stand-in default handler: the mail link
// through the web view's request for a new window, the web link through
// window.plovin.open. New-window links at once and in a row start it once
// each, as one argument; links of other kinds, asked for either way, start
// nothing.
TEST(StartupEndToEnd, DemoPageLinksOpenInTheDefaultHandler) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();
    const auto& svc = **service;
    ScratchDir scratch;
    StandInExplorer explorer(scratch.path());
    const auto control_path = scratch.path() / "control.sock";

    PlovinRunOptions options;
    options.hosts = svc.host();
    options.ca_file = svc.ca_file();
    options.extra_env = {{"PLOVIN_EXPLORER", explorer.program().string()},
                         {"PLOVIN_TEST_CONTROL", control_path.string()}};
    PlovinRun run(options);
    ASSERT_TRUE(run.start());
    Control control;
    ASSERT_TRUE(control.connect(control_path, seconds(60))) << run.output();
    ASSERT_TRUE(run.wait_for_log("main window open success", seconds(120)))
        << "log:\n" << run.log_text() << "\noutput:\n" << run.output();
    auto page_value = [&](const std::string& script) { return control.eval("main", script)["value"]; };
    auto eventually = [&](const std::string& script, const Json& want) {
        return plovin::testing::wait_until([&] { return page_value(script) == want; }, seconds(60));
    };
    ASSERT_TRUE(eventually("document.getElementById('bridge-state').textContent", "bridge ready"));

    const std::string mail = "mailto:support@plovin.example.com";
    const std::string web = "https://www.plovin.example.com/help";
    page_value("document.getElementById('mail-link').click(); 1");
    ASSERT_TRUE(explorer.wait_for(1)) << run.log_text();
    EXPECT_EQ(explorer.opened().back(), "1 " + mail);
    page_value("document.getElementById('web-link').click(); 1");
    ASSERT_TRUE(explorer.wait_for(2)) << run.log_text();
    EXPECT_EQ(explorer.opened().back(), "1 " + web);

    // New-window links, ten at once and ten in a row: each starts the handler once.
    const std::string burst =
        "for (var i = 0; i < 10; ++i) { var a = document.createElement('a'); a.target = '_blank';"
        "  a.href = '" + mail + "?subject=at-once-' + i; document.body.appendChild(a); a.click(); } 1";
    page_value(burst);
    for (int i = 0; i < 10; ++i)
        page_value("var a = document.createElement('a'); a.target = '_blank'; a.href = '" + mail + "?subject=in-a-row-" +
                   std::to_string(i) + "'; document.body.appendChild(a); a.click(); 1");
    ASSERT_TRUE(explorer.wait_for(22)) << ::testing::PrintToString(explorer.opened());

    // Refused through the shell's call: the page hears why.
    page_value("window.__refused = null; window.plovin.open('javascript:alert(1)')"
               ".then(function (v) { window.__refused = {ok: v}; }, function (e) { window.__refused = {err: e}; }); 1");
    ASSERT_TRUE(eventually("window.__refused", Json{{"err", "link refused: javascript:alert(1)"}}));
    // Refused as a new window: only the log says so.
    page_value("var a = document.createElement('a'); a.href = 'ftp://files.plovin.example.com/x'; a.target = '_blank';"
               "document.body.appendChild(a); a.click(); 1");
    ASSERT_TRUE(run.wait_for_log(
        R"(new window not opened window="main" error="link refused: ftp://files.plovin.example.com/x")"))
        << run.log_text();
    // A last open, so every earlier start has had its turn before the record is read.
    page_value("document.getElementById('mail-link').click(); 1");
    ASSERT_TRUE(explorer.wait_for(23)) << run.log_text();

    auto opened = explorer.opened();
    std::vector<std::string> expected{"1 " + mail, "1 " + web, "1 " + mail};
    for (int i = 0; i < 10; ++i) {
        expected.push_back("1 " + mail + "?subject=at-once-" + std::to_string(i));
        expected.push_back("1 " + mail + "?subject=in-a-row-" + std::to_string(i));
    }
    std::ranges::sort(opened);
    std::ranges::sort(expected);
    EXPECT_EQ(opened, expected);
    EXPECT_TRUE(run.running());
}

// A log folder that cannot be made (a working folder that takes no new
// entries, as an autostart from a read-only folder or a login in "/" may
// have; a file named logs) sends the log to the local application data
// folder, and the program starts as usual.
TEST(StartupEndToEnd, LogsInTheLocalDataFolderWhenTheWorkingFolderTakesNoLogs) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();
    struct Case {
        const char* name;
        std::filesystem::path working_dir;  // relative: inside the run's folder
        bool logs_is_a_file;
    };
    const Case cases[] = {
        {"read-only working folder", "/proc", false},  // takes no new entries, not even from root
        {"logs is a file", "work", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlovinRunOptions options;
        options.hosts = (*service)->host();
        options.ca_file = (*service)->ca_file();
        options.extra_env = {{"PLOVIN_LOG_DIR", ""}};  // the default, "logs" in the working folder
        options.working_dir = c.working_dir;
        options.log_dir = "localappdata/com.plovin.client/logs";
        PlovinRun run(options);
        if (c.logs_is_a_file) {
            std::filesystem::create_directories(run.dir() / c.working_dir);
            std::ofstream(run.dir() / c.working_dir / "logs") << "not a folder";
        }
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.wait_for_log("main window open success", seconds(120)))
            << "log:\n" << run.log_text() << "\noutput:\n" << run.output();
        EXPECT_TRUE(run.log_text().find(std::string(62, '-') + "app start") != std::string::npos);
        EXPECT_NE(run.output().find("logging in " + (run.dir() / options.log_dir).string()), std::string::npos)
            << run.output();
        EXPECT_TRUE(run.running());
        if (c.logs_is_a_file) {
            EXPECT_TRUE(std::filesystem::is_regular_file(run.dir() / c.working_dir / "logs"));
        }
    }
}

}  // namespace

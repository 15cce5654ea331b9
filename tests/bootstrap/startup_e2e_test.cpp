// End to end under X (scripts/test runs the suite under Xvfb): the real
// plovin with the gtk back end against the stand-in product service.
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "main/child_process.hpp"
#include "support/connect_proxy.hpp"
#include "support/plovin_run.hpp"
#include "support/served_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_explorer.hpp"
#include "support/stand_in_service.hpp"
// Xlib's macros (None, Bool, ...) clash with gtest's names: include it last.
#include "support/x_windows.hpp"

namespace {

using namespace std::chrono;
using plovin::testing::ConnectProxy;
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
    PlovinRunOptions options;
    options.hosts = stopped_host;
    PlovinRun run(options);
    // Every host is given, so the update check is the first request, and nothing answers.
    ASSERT_TRUE(run.start());

    // The blocking dialog; dismissing it ends the process with code 0.
    const auto code = plovin::testing::dismiss_dialog(run, "程序异常退出", seconds(120));
    ASSERT_TRUE(code) << "no failure dialog, or still running after it; log:\n" << run.log_text() << "\noutput:\n"
                      << run.output();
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

// The hosts the program uses when config.ini gives none.
const std::vector<std::string> kBuiltInHosts{"webapi.plovin.example.com", "api.plovin.example.com",
                                             "client.plovin.example.com", "msgpipe.plovin.example.com",
                                             "pay.plovin.example.com"};

std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    return out;
}

// config.ini that is no regular file counts as unreadable: the run goes on
// with the defaults (the built-in hosts, reached through a loopback proxy
// that leads to the stand-in service), nothing is written, nothing waits.
struct UnreadableConfig {
    const char* name;
    std::function<bool(const std::filesystem::path&)> make;
    std::function<bool(const std::filesystem::path&)> still_there;
};

std::ostream& operator<<(std::ostream& os, const UnreadableConfig& c) { return os << c.name; }

class UnreadableConfigIni : public ::testing::TestWithParam<UnreadableConfig> {};

TEST_P(UnreadableConfigIni, StartsWithTheDefaultsAndWritesNothing) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start(StandInService::default_fixtures(), 0, {}, kBuiltInHosts);
    ASSERT_TRUE(service) << service.error();
    const auto& svc = **service;
    ConnectProxy proxy(svc.port());
    ASSERT_TRUE(proxy.ok());

    PlovinRunOptions options;  // no hosts: the run writes no config.ini of its own
    options.ca_file = svc.ca_file();
    options.extra_env = {{"https_proxy", proxy.url()}, {"HTTPS_PROXY", proxy.url()}, {"no_proxy", ""},
                         {"NO_PROXY", ""},             {"GIO_USE_PROXY_RESOLVER", "libproxy"}};
    PlovinRun run(options);
    const auto config = run.config_dir() / "config.ini";
    std::filesystem::create_directories(run.config_dir());
    ASSERT_TRUE(GetParam().make(config));
    ASSERT_TRUE(run.start());

    ASSERT_TRUE(run.wait_for_log("main window open success", seconds(120)))
        << "log:\n" << run.log_text() << "\noutput:\n" << run.output();
    const std::string log = run.log_text();
    EXPECT_NE(log.find("config.ini unreadable, defaults used"), std::string::npos) << log;
    EXPECT_NE(log.find("config_ini init ok"), std::string::npos);
    EXPECT_TRUE(proxy.requested().contains("client.plovin.example.com:443")) << "main page not on the built-in host";
    run.terminate();

    EXPECT_TRUE(GetParam().still_there(config));
    EXPECT_EQ(folder_entries(run.config_dir()), std::vector<std::filesystem::path>{"config.ini"});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnreadableConfigIni,
    ::testing::Values(
        UnreadableConfig{"folder",
                         [](const std::filesystem::path& p) { return std::filesystem::create_directory(p); },
                         [](const std::filesystem::path& p) {
                             return std::filesystem::is_directory(p) && std::filesystem::is_empty(p);
                         }},
        UnreadableConfig{"fifo", [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
                         [](const std::filesystem::path& p) {
                             return std::filesystem::status(p).type() == std::filesystem::file_type::fifo;
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

// A second start hands over to the first while 500 idle connections hold
// the first's single-instance socket.
TEST(StartupEndToEnd, SecondStartHandsOverWhileFiveHundredIdleConnectionsAreHeld) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();
    PlovinRunOptions options;
    options.hosts = (*service)->host();
    options.ca_file = (*service)->ca_file();
    PlovinRun first(options);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.wait_for_log("main window open success", seconds(120))) << first.log_text();

    const auto socket_path = first.dir() / "run" / (std::string(plovin::testing::kAppIdentifier) + "-siw.sock");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    std::vector<int> idle;
    for (int i = 0; i < 500; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0)
            << "connection " << i << ": " << std::strerror(errno);
        idle.push_back(fd);
    }

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        options.extra_env["PLOVIN_RUNTIME_DIR"] = (first.dir() / "run").string();
        PlovinRun second(options);
        ASSERT_TRUE(second.start());
        EXPECT_EQ(second.wait_exit(seconds(60)), std::optional<int>(0));
        EXPECT_EQ(second.log_text().find("running instance did not answer"), std::string::npos)
            << second.log_text();
    }
    auto handed_over = [&] {
        const std::string log = first.log_text();
        const auto at = log.find("app 重复运行，已阻止");
        return at != std::string::npos && log.find("app 重复运行，已阻止", at + 1) != std::string::npos;
    };
    EXPECT_TRUE(plovin::testing::wait_until(handed_over, seconds(30))) << first.log_text();
    EXPECT_TRUE(first.running());
    for (int fd : idle) ::close(fd);
}

// The page's common_app_exit is never answered while the program exits,
// whatever else the page has in flight. The page reports each settlement
// to the stand-in service, whose request log outlives the program.
TEST(StartupEndToEnd, AppExitFromThePageIsNeverAnswered) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();
    const auto& svc = **service;
    for (int run_no = 0; run_no < 3; ++run_no) {
        SCOPED_TRACE(run_no);
        plovin::testing::TempFolder control_dir("plovin-control-");
        const auto control_path = control_dir.path / "control.sock";
        PlovinRunOptions options = run_options(svc, control_path);
        PlovinRun app(options);
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(app.wait_for_log("main window open success", seconds(120))) << app.log_text();
        Control control;
        ASSERT_TRUE(control.connect(control_path, seconds(30)));

        const std::string tag = "run" + std::to_string(run_no);
        // Calls in flight around the exit; only the exit call's settlement matters.
        const std::string script =
            "(function () {"
            "  const report = (what) => navigator.sendBeacon('/settled?tag=" + tag + "&what=' + what, '');"
            "  for (let i = 0; i < 20; i++) window.plovin.invoke('common_get_client_config', {}).catch(() => {});"
            "  window.plovin.invoke('common_app_exit', {}).then("
            "    () => report('resolved'), (e) => report('rejected-' + encodeURIComponent(String(e))));"
            "  for (let i = 0; i < 20; i++) window.plovin.invoke('common_get_client_config', {}).catch(() => {});"
            "  return 1;"
            "})()";
        control.eval("main", script);
        EXPECT_EQ(app.wait_exit(seconds(60)), std::optional<int>(0)) << app.log_text();
        EXPECT_NE(app.log_text().find("内嵌页请求退出"), std::string::npos);
        for (const auto& r : svc.requests()) {
            EXPECT_EQ(r.at("target").get<std::string>().find("/settled?tag=" + tag), std::string::npos)
                << "common_app_exit was answered: " << r.dump();
        }
    }
}

// A 50 MB config.ini is read and logged, but its log line is cut to a
// bounded length that notes the full one.
TEST(StartupEndToEnd, HugeConfigIniGivesABoundedLogLine) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();
    PlovinRunOptions options;
    options.hosts = (*service)->host();
    options.ca_file = (*service)->ca_file();
    PlovinRun run(options);
    {
        std::ofstream ini(run.config_dir() / "config.ini", std::ios::binary | std::ios::app);
        ini << "[extra]\r\nbig=" << std::string(50 * 1024 * 1024, 'x') << "\r\n";
    }
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.wait_for_log("main window open success", seconds(180))) << run.output().substr(0, 4096);
    run.terminate();

    const std::string log = run.log_text();
    std::size_t longest = 0;
    std::size_t start = 0;
    while (start < log.size()) {
        auto end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    EXPECT_LT(longest, 256U * 1024) << "a line of " << longest << " bytes";
    const auto field = log.find("config_ini=\"config_ini_instance: ");
    ASSERT_NE(field, std::string::npos) << log.substr(0, 4096);
    const std::string note = "… [cut: ";
    const auto cut = log.find(note, field);
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(log.find('\n', field), log.find("bytes in all]\"", cut) + std::strlen("bytes in all]\""));
    EXPECT_GT(std::stoull(log.substr(cut + note.size())), 50ULL * 1024 * 1024);
}

}  // namespace

// End to end under X: the real plovin (gtk shell) offered an update by the
// stand-in service. An offer at start-up is downloaded with its progress on
// the loading page, checked and handed to the stand-in installer; what the
// loading page shows when the update fails: a failed download is told to the
// page, a failed digest only ends the program. A later offer reaches the
// main page through the update listener.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/page_script.hpp"
#include "support/plovin_run.hpp"
#include "support/served_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"
#include "tools/crypto.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The service's update answer offering version 9.9.9 at `url` (a
// "{{PORT}}" in it is the service's own port) with digest `md5`.
Json offer(const std::string& url, const std::string& md5, bool force_update = true) {
    return {{"success", true},
            {"code", 0},
            {"msg", ""},
            {"result",
             {{"version", "9.9.9"},
              {"force_update", force_update},
              {"blockurl", Json::array({Json{{"url", url}, {"md5", md5}}})}}}};
}

// A service offering `package` at /pkg/setup.exe + `query`, with digest `md5`.
std::expected<std::unique_ptr<StandInService>, std::string> serve_offer(const fs::path& overlay, const std::string& package,
                                                                         const std::string& query, const std::string& md5) {
    write_file(overlay / "pkg" / "setup.exe", package);
    write_file(overlay / "anon" / "build" / "version" / "get.json",
               offer("https://localhost:{{PORT}}/pkg/setup.exe" + query, md5).dump());
    return StandInService::start(StandInService::default_fixtures(), 0, overlay);
}

std::size_t requests_to(const StandInService& service, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.value("target", "").starts_with(path);
    return n;
}

TEST(UpdateEndToEnd, TheLoadingPageHearsOfAFailedDownloadButNotOfAFailedDigest) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    const std::string package = "#!/bin/sh\nexit 0\n";
    struct Case {
        const char* name;
        const char* query;   // on the package's address
        std::string body;    // the package as served
        std::string md5;     // what the offer names
        const char* shown;   // the page's last status text
        std::size_t attempts;
        std::map<std::string, std::string> env = {};
    };
    const Case cases[] = {
        {"digest differs", "", package, "00000000000000000000000000000000", nullptr, 1},
        {"empty installer: no digest", "", "", "d41d8cd98f00b204e9800998ecf8427e", nullptr, 1},
        {"download fails: no length", "?standin_chunked=1", package, "00000000000000000000000000000000",
         "下载异常，请联系客服", 4},
        // A byte every 300 ms, never a stall: below the lowest rate over its
        // window, each attempt fails as a stalled one does.
        {"download fails: drips below the lowest rate", "?standin_piece_bytes=1&standin_pause_ms=300",
         package + std::string(200, '#'), tools::md5_hex(package + std::string(200, '#')), "下载异常，请联系客服", 4,
         {{"PLOVIN_UPDATE_MIN_RATE", "100"}, {"PLOVIN_UPDATE_MIN_RATE_WINDOW", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir overlay;
        auto service = serve_offer(overlay.path(), c.body, c.query, c.md5);
        ASSERT_TRUE(service) << service.error();

        ScratchDir home;
        const fs::path control_path = home.path() / "control.sock";
        PlovinRunOptions options = run_options(**service, control_path);
        options.extra_env.insert(c.env.begin(), c.env.end());
        PlovinRun run(options);
        ASSERT_TRUE(run.start());
        Control control;
        ASSERT_TRUE(control.connect(control_path, 30s));
        // The exit routine's record comes after every event the flow sends:
        // events reach the page in order, before a later script runs.
        ASSERT_TRUE(run.wait_for_log("code=1002", 180s)) << run.log_text() << run.output();
        EXPECT_EQ(run.log_text().find("main window open success"), std::string::npos);
        const Json text = control.eval("loading", "document.querySelector('.loading-text').textContent")["value"];
        if (c.shown) {
            EXPECT_EQ(text, c.shown);
        } else {
            ASSERT_TRUE(text.is_string()) << text.dump();
            EXPECT_TRUE(text == "正在检测更新" || text == "正在下载中") << text.dump();
        }
        EXPECT_EQ(requests_to(**service, "/pkg/setup.exe"), c.attempts);
        run.terminate();
    }
}

// The stand-in installer as the package, held after its head until the
// test watches the loading page, then sent in pieces. Its digest is offered
// in upper case, and the installer path has a blank in it.
TEST(UpdateEndToEnd, AnOfferIsDownloadedWithItsProgressShownCheckedAndInstalled) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    std::ifstream in(PLOVIN_BUILD_DIR "/devkit/installer/plovin_installer", std::ios::binary);
    const std::string installer((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(installer.size(), 0u);
    std::string md5 = tools::md5_hex(installer);
    for (auto& ch : md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    ScratchDir overlay;
    const std::size_t piece = std::max<std::size_t>(installer.size() / 6, 1);
    auto service = serve_offer(overlay.path(), installer,
                               "?standin_hold=go&standin_pause_ms=500&standin_piece_bytes=" + std::to_string(piece), md5);
    ASSERT_TRUE(service) << service.error();

    ScratchDir home;
    PlovinRunOptions options = run_options(**service, home.path() / "control.sock");
    options.appdata = "app data";
    PlovinRun run(options);
    ASSERT_TRUE(run.start());
    const auto dump = [&] { return "\nlog:\n" + run.log_text() + "\noutput:\n" + run.output(); };

    // The download has begun (the page has heard start_client_update):
    // watch the page, then let the body come.
    ASSERT_TRUE((*service)->wait_for_request(
        [](const Json& r) { return r.value("target", "").starts_with("/pkg/setup.exe"); }, 180s))
        << dump();
    Control control;
    ASSERT_TRUE(control.connect(home.path() / "control.sock", 30s));
    const Json before = control.eval("loading", "document.querySelector('.loading-text').textContent")["value"];
    EXPECT_EQ(before, "正在检测更新");
    ASSERT_TRUE(record_events(control, "loading",
                              {"start_client_update", "change_client_update", "end_client_update", "err_client_update"}));
    write_file(overlay.path() / "go", "");

    const fs::path update_dir = run.app_data_dir() / "update";
    const fs::path record_file = update_dir / "installer_record.json";
    ASSERT_TRUE(wait_until([&] { return fs::exists(record_file); }, 180s)) << dump();
    Json events;
    ASSERT_TRUE(wait_until(
        [&] {
            events = recorded_events(control, "loading");
            return !events.empty() && events.back()["event"] == "end_client_update";
        },
        60s))
        << events.dump() << dump();

    // Progress: rising, each shown on the page with two decimals.
    ASSERT_GE(events.size(), 3u) << events.dump();
    double last = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const Json& e = events[i];
        ASSERT_EQ(e["event"], "change_client_update") << events.dump();
        const Json& p = e["payload"];
        ASSERT_TRUE(p.is_object()) << e.dump();
        std::vector<std::string> keys;
        for (const auto& item : p.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"speed_bytes_sec", "progress"})) << e.dump();
        const double progress = p["progress"].get<double>();
        EXPECT_GT(progress, last) << events.dump();
        EXPECT_LE(progress, 100.0);
        EXPECT_GT(p["speed_bytes_sec"].get<double>(), 0.0) << e.dump();
        last = progress;
        const std::string text = e["text"].get<std::string>();
        const auto at = text.find("正在下载中");
        ASSERT_NE(at, std::string::npos) << text;
        const auto percent = text.find('%', at);
        ASSERT_NE(percent, std::string::npos) << text;
        std::istringstream shown(text.substr(at + std::string("正在下载中").size(), percent));
        double value = -1;
        shown >> value;
        EXPECT_NEAR(value, progress, 0.0051) << text;
    }
    EXPECT_NE(events.back()["text"].get<std::string>().find("正在安装中"), std::string::npos) << events.back().dump();
    EXPECT_EQ(events.back()["text"].get<std::string>().find('%'), std::string::npos) << events.back().dump();

    // The installer: the stored package, started as "<path>" /S /R in its folder.
    const fs::path package = update_dir / "plovin_update@9.9.9.exe";
    std::ifstream stored(package, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(stored)), {}), installer);
    const Json record = Json::parse(read_text(record_file), nullptr, false);
    EXPECT_EQ(record["argv"], (Json::array({package.string(), "/S", "/R"}))) << record.dump();
    EXPECT_EQ(record["cwd"], update_dir.string()) << record.dump();

    // And start-up goes no further: no main window, the program waits.
    EXPECT_TRUE(run.running());
    const std::string log = run.log_text();
    EXPECT_EQ(log.find("update init ok"), std::string::npos) << log;
    EXPECT_EQ(log.find("main window open success"), std::string::npos) << log;
    EXPECT_EQ(requests_to(**service, "/pkg/setup.exe"), 1u);
    const auto asked = (*service)->wait_for_request(
        [](const Json& r) { return r.value("target", "").starts_with("/pkg/setup.exe"); });
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->at("headers").value("accept", ""), "application/octet-stream,image/avif,image/webp,image/apng");
    EXPECT_EQ(asked->at("headers").value("user-agent", ""), "plovin-client");
    run.terminate();
}

// A head that comes 1.5 s after the request and the whole installer right
// after it: the progress clock starts with the attempt, so the body's first
// piece already comes past 0.333 s and is reported, and every speed is an
// average over at least those 1.5 s. (Counted from the opened file, a body
// that comes at once is not reported at all.)
TEST(UpdateEndToEnd, TheProgressIsTimedFromTheStartOfTheAttempt) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    std::ifstream in(PLOVIN_BUILD_DIR "/devkit/installer/plovin_installer", std::ios::binary);
    const std::string installer((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(installer.size(), 0u);
    ScratchDir overlay;
    auto service = serve_offer(overlay.path(), installer, "?standin_head_ms=1500", tools::md5_hex(installer));
    ASSERT_TRUE(service) << service.error();
    ScratchDir home;
    PlovinRunOptions options = run_options(**service, home.path() / "control.sock");
    options.extra_env["PLOVIN_APP_LOG"] = "info,Plovin::tools::fetch=trace";
    PlovinRun run(options);
    ASSERT_TRUE(run.start());
    const auto dump = [&] { return "\nlog:\n" + run.log_text() + "\noutput:\n" + run.output(); };
    ASSERT_TRUE(wait_until([&] { return fs::exists(run.app_data_dir() / "update" / "installer_record.json"); }, 180s))
        << dump();

    std::vector<double> speeds;
    const std::string log = run.log_text();
    const std::string mark = "Progress: ";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        const auto speed = line.find("Speed: ");
        ASSERT_NE(speed, std::string::npos) << line;
        speeds.push_back(std::stod(line.substr(speed + 7)));
    }
    ASSERT_FALSE(speeds.empty()) << dump();
    for (const double speed : speeds) {
        EXPECT_GT(speed, 0.0);
        EXPECT_LE(speed, static_cast<double>(installer.size()) / 1.5) << dump();
    }
    run.terminate();
}

// With the listener's interval shortened: while nothing is offered the
// main page hears nothing; a later offer reaches it at each check, with
// that offer's force_update.
TEST(UpdateEndToEnd, TheListenerTellsTheMainPageOfALaterOffer) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    ScratchDir overlay;
    auto service = StandInService::start(StandInService::default_fixtures(), 0, overlay.path());
    ASSERT_TRUE(service) << service.error();
    const auto& svc = **service;
    ScratchDir home;
    PlovinRunOptions options = run_options(svc, home.path() / "control.sock");
    options.extra_env["PLOVIN_UPDATE_CHECK_INTERVAL"] = "1";
    PlovinRun run(options);
    ASSERT_TRUE(run.start());
    const auto dump = [&] { return "\nlog:\n" + run.log_text() + "\noutput:\n" + run.output(); };
    ASSERT_TRUE(run.wait_for_log("main window open success", 180s)) << dump();
    Control control;
    ASSERT_TRUE(control.connect(home.path() / "control.sock", 30s));
    ASSERT_TRUE(record_events(control, "main", {"app_need_update"}));

    const std::string check = "/anon/build/version/get";
    const auto checks_after = [&](std::size_t n) {
        const std::size_t from = requests_to(svc, check);
        return wait_until([&] { return requests_to(svc, check) >= from + n; }, 120s);
    };
    ASSERT_TRUE(checks_after(3)) << dump();
    EXPECT_EQ(recorded_events(control, "main"), Json::array());

    // A check is logged once its answer is made: the ones logged before an
    // offer was written answered without it.
    const fs::path answer = overlay.path() / "anon" / "build" / "version" / "get.json";
    const std::size_t checks_before_offers = requests_to(svc, check);
    Json events;
    for (const bool force : {false, true}) {
        write_file(answer, offer("https://localhost:{{PORT}}/pkg/setup.exe", "0", force).dump());
        const auto with_force = [&] {
            return std::ranges::count_if(events, [&](const Json& e) { return e["payload"] == Json{{"force_update", force}}; });
        };
        EXPECT_TRUE(wait_until(
            [&] {
                events = recorded_events(control, "main");
                return with_force() >= 2;
            },
            120s))
            << events.dump() << dump();
    }
    const std::size_t checks_with_offers = requests_to(svc, check) - checks_before_offers;
    EXPECT_LE(events.size(), checks_with_offers) << "more notices than checks";
    const auto first_forced = std::ranges::find(events, Json{{"force_update", true}}, [](const Json& e) { return e["payload"]; });
    for (auto e = events.begin(); e != events.end(); ++e) {
        EXPECT_EQ((*e)["event"], "app_need_update") << e->dump();
        EXPECT_EQ((*e)["payload"], (Json{{"force_update", e >= first_forced}})) << events.dump();
    }
    EXPECT_TRUE(run.running());
}

}  // namespace
}  // namespace plovin::testing

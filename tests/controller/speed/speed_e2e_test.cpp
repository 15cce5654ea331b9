// End to end under X: the real plovin (gtk shell) against the stand-in
// service. Start-up's preparation downloads the stand-in accelerator
// package, unpacks and loads it; the main page then lists areas and nodes
// many times at once and in a row, starts accelerations, receives their
// status events with the game id, stops them and hears nothing more. A
// hostile package leaves the installed accelerator as it was.
#include "main/child_process.hpp"
#include "support/main_window_run.hpp"
#include "support/plovin_run.hpp"
#include "support/served_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"
#include "support/standin_speed_core.hpp"
#include "support/tree_snapshot.hpp"
#include "support/zip_builder.hpp"

#include <gtest/gtest.h>

namespace plovin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int requests(const StandInService& s, const std::string& prefix) {
    int n = 0;
    for (const auto& r : s.requests()) n += r.at("target").get<std::string>().starts_with(prefix);
    return n;
}

// Runs `script` (which sets window.__done) in the main page and waits for it.
Json run_in_page(Control& control, const std::string& script) {
    control.eval("main", "window.__done = undefined; " + script + "; 1");
    Json done;
    wait_until(
        [&] {
            done = control.eval("main", "window.__done === undefined ? null : JSON.stringify(window.__done)")["value"];
            return done.is_string();
        },
        120s);
    if (!done.is_string()) return Json{{"timeout", true}};
    return Json::parse(done.get<std::string>(), nullptr, false);
}

Json speed_events(Control& control) {
    const Json v = control.eval("main", "JSON.stringify(window.__speed || [])")["value"];
    return v.is_string() ? Json::parse(v.get<std::string>(), nullptr, false) : Json::array();
}

TEST(SpeedEndToEnd, ThePageListsStartsHearsTheStatusAndStops) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    MainWindowRun e2e;
    ASSERT_TRUE(e2e.open()) << e2e.failure();
    const auto& svc = e2e.service();
    auto& run = e2e.run();
    auto& control = e2e.control;

    // Start-up's own preparation fetched the record and the package and loaded the library.
    const fs::path speed_dir = run.dir() / "appdata" / kAppIdentifier / "plugins" / "speed";
    ASSERT_TRUE(wait_until([&] { return speed_calls(speed_dir).size() >= 3; }, 120s)) << run.log_text();
    EXPECT_EQ(speed_call_names(speed_dir),
              (std::vector<std::string>{"SCAPI_SDKInitalizeV2", "SCAPI_SDKSetSpeedCallback", "SCAPI_SDKSetErrorCallback"}));
    EXPECT_EQ(slurp(speed_dir / "speed_core.zip"), slurp(standin_speed_package()));

    control.eval("main",
                 "window.__speed = []; window.plovin.listen('speed_running_status', function (e) {"
                 " window.__speed.push(e.payload); }); 1");

    const Json areas = Json::parse(
        R"({"success":true,"msg":"成功","data":{"gameName":"","gameID":7,"isFree":false,"isCDN":false,"isConsole":false,)"
        R"("areaList":[{"areaID":1,"areaName":"华东一区","isAllAreaServerGame":false},)"
        R"({"areaID":2,"areaName":"华南二区","isAllAreaServerGame":false}],"errorMsg":""}})");
    const Json nodes = Json::parse(
        R"({"success":true,"msg":"成功","data":{"testSpeedBatchID":0,"moreTestSpeedBatch":false,)"
        R"("nodeList":[{"nodeID":"11_22","nodeName":"上海节点","nodeDelay":30,"nodeLoss":0,"nodeBusy":false}],"errorMsg":""}})");

    // At once: sixteen of each list.
    const Json at_once = run_in_page(control, R"(
        (function () {
          var calls = [];
          for (var i = 0; i < 16; ++i) {
            calls.push(window.plovin.invoke('speed_get_all_area_list', {params: {gameId: '007'}}));
            calls.push(window.plovin.invoke('speed_get_all_node_list', {params: {gameID: '7', areaID: '1'}}));
          }
          Promise.all(calls).then(function (r) { window.__done = {ok: r}; }, function (e) { window.__done = {err: e}; });
        })())");
    ASSERT_TRUE(at_once.contains("ok")) << at_once.dump();
    ASSERT_EQ(at_once["ok"].size(), 32u);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(at_once["ok"][i].dump(), (i % 2 ? nodes : areas).dump()) << i;

    // Three accelerations in a row, each with its own game id; lists asked
    // while each runs; then stop and silence.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string game = std::to_string(100 + round);
        control.eval("main", "window.__speed = []; 1");
        const Json started = run_in_page(control, R"(
            window.plovin.invoke('speed_start', {params: {token: 't', gameID: ')" + game +
                                                      R"(', areaID: '1', nodeID: '11_22'}}).then(
              function (v) { window.__done = {ok: v}; }, function (e) { window.__done = {err: e}; }))");
        ASSERT_EQ(started.dump(),
                  R"({"ok":{"success":true,"msg":"成功","data":{"code":"1000","success":"1","msg":"加速成功"}}})");
        ASSERT_TRUE(wait_until([&] { return speed_events(control).size() >= 2; }, 60s));

        const Json during = run_in_page(control, R"(
            (async function () {
              var out = [];
              try {
                for (var i = 0; i < 5; ++i) out.push(await window.plovin.invoke('speed_get_all_area_list', {params: {gameId: '7'}}));
                window.__done = {ok: out};
              } catch (e) { window.__done = {err: e}; }
            })())");
        ASSERT_TRUE(during.contains("ok")) << during.dump();
        for (const auto& r : during["ok"]) EXPECT_EQ(r.dump(), areas.dump());

        const Json stopped = run_in_page(control, R"(
            window.plovin.invoke('speed_stop', {}).then(
              function (v) { window.__done = {ok: v}; }, function (e) { window.__done = {err: e}; }))");
        ASSERT_EQ(stopped.dump(), R"({"ok":{"success":true,"msg":"成功","data":null}})");
        const std::size_t at_stop = speed_events(control).size();
        // A pass under way may still report once; a poller that went on would report every second.
        const auto quiet_until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < quiet_until) std::this_thread::sleep_for(100ms);
        const Json events = speed_events(control);
        EXPECT_LE(events.size(), at_stop + 1);
        for (const auto& e : events) {
            EXPECT_EQ(e["gameID"], std::stoull(game));
            EXPECT_EQ(e["areaID"], "11_22");
            EXPECT_EQ(e["nodeDelay"], 30);
            EXPECT_EQ(e["b_delay"], 29);
        }
    }

    // A start without a token is refused; the page keeps working.
    const Json refused = run_in_page(control, R"(
        window.plovin.invoke('speed_start', {params: {gameID: '7'}}).then(
          function (v) { window.__done = {ok: v}; }, function (e) { window.__done = {err: e}; }))");
    EXPECT_EQ(refused.dump(), R"({"err":"token无效"})");

    // One check for the whole run: every command fell inside the window.
    EXPECT_EQ(requests(svc, "/anon/cms/getModDataByModId?modId=plovin_speed_plugins_detail"), 1);
    EXPECT_EQ(requests(svc, "/plugins/speed/speed_core.zip"), 1);
    for (const auto& c : speed_calls(speed_dir)) EXPECT_EQ(c["overlap"], false) << c.dump();
    run.terminate();
}

TEST(SpeedEndToEnd, StartsAtOnceLeaveOnePollerAndAStateThatMatchesTheLibrary) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    MainWindowRun e2e;
    ASSERT_TRUE(e2e.open()) << e2e.failure();
    auto& run = e2e.run();
    auto& control = e2e.control;
    const fs::path speed_dir = run.dir() / "appdata" / kAppIdentifier / "plugins" / "speed";
    ASSERT_TRUE(wait_until([&] { return speed_calls(speed_dir).size() >= 3; }, 120s)) << run.log_text();
    // A slow stop, so that two starts would interleave.
    write_speed_script(speed_dir, Json{{"services", {{"StopSpeed", {{"delay_ms", 200}}}}}});
    control.eval("main",
                 "window.__speed = []; window.plovin.listen('speed_running_status', function (e) {"
                 " window.__speed.push(e.payload); }); 1");

    const std::string valid = "{params: {token: 't', gameID: '7', areaID: '1', nodeID: '11_22'}}";
    const std::string failing = "{params: {token: '', gameID: '8', areaID: '1', nodeID: '11_22'}}";
    const std::pair<std::string, std::string> orders[] = {{valid, failing}, {failing, valid}, {valid, failing}};
    for (const auto& [first, second] : orders) {
        SCOPED_TRACE(first + " then " + second);
        const Json both = run_in_page(control, "Promise.all([" + first + ", " + second +
                                                   "].map(function (a) { return window.plovin.invoke('speed_start', a)"
                                                   ".then(function (v) { return {ok: v}; }, function (e) { return {err: e}; }); }))"
                                                   ".then(function (r) { window.__done = r; })");
        ASSERT_TRUE(both.is_array()) << both.dump();
        // The library runs an acceleration when its last switch was a start.
        std::string last;
        for (const auto& name : speed_call_names(speed_dir))
            if (name == "StartSpeed" || name == "StopSpeed") last = name;
        const std::size_t seen = speed_events(control).size();
        if (last == "StartSpeed") {
            // Then one poller reports it, for the start that ran.
            ASSERT_TRUE(wait_until([&] { return speed_events(control).size() >= seen + 3; }, 60s))
                << "an acceleration runs with no status poller";
            const Json events = speed_events(control);
            for (std::size_t i = seen + 1; i < events.size(); ++i) EXPECT_EQ(events[i]["gameID"], 7u);
        }
        // Either way the state is what a stop expects.
        const Json stopped = run_in_page(control, R"(
            window.plovin.invoke('speed_stop', {}).then(
              function (v) { window.__done = {ok: v}; }, function (e) { window.__done = {err: e}; }))");
        ASSERT_EQ(stopped.dump(), R"({"ok":{"success":true,"msg":"成功","data":null}})");
    }
    for (const auto& c : speed_calls(speed_dir)) EXPECT_EQ(c["overlap"], false) << c.dump();
    run.terminate();
}

TEST(SpeedEndToEnd, AHostilePackageLeavesTheInstalledAcceleratorAsItWas) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    // The service offers a package whose library comes first and whose
    // second entry, 1 MiB in the archive, expands to 1 GiB declaring 1000 bytes.
    ScratchDir overlay;
    ZipEntry library{"SpeedCore.dll", slurp(standin_speed_core_path())};
    ZipEntry liar{"data/table.bin", ""};
    liar.packed = deflated_zeros(std::uint64_t{1} << 30);
    liar.declared_size = 1000;
    spit(overlay.path() / "plugins/speed/hostile.zip", ZipBuilder().add(library).add(liar).bytes());
    const char* const record = "anon/cms/getModDataByModId/plovin_speed_plugins_detail.json";
    offer_speed_package(overlay.path(), "hostile.zip");
    auto service = StandInService::start(StandInService::default_fixtures(), 0, overlay.path());
    ASSERT_TRUE(service) << service.error();
    const auto& svc = **service;

    ScratchDir control_dir;
    const auto control_path = control_dir.path() / "control.sock";
    PlovinRun run(run_options(svc, control_path));
    // An accelerator installed by an earlier run, with files of its own.
    const fs::path speed_dir = run.dir() / "appdata" / kAppIdentifier / "plugins" / "speed";
    install_speed_core(speed_dir, "no_calls");
    spit(speed_dir / "config.ini", "[app]\r\nown=1\r\n");
    spit(speed_dir / "logs/speed.log", "written by the library");
    spit(speed_dir / "speed_core.zip", "the package of the earlier run");
    auto before = tree_snapshot(speed_dir);
    before.erase("speed_core.zip");

    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.wait_for_log("zip 解压失败", 120s)) << run.log_text() << run.output();
    EXPECT_TRUE(run.running());
    EXPECT_EQ(tree_snapshot(speed_dir), before) << "only the package went, to be fetched again";
    EXPECT_EQ(std::distance(fs::directory_iterator(speed_dir.parent_path()), fs::directory_iterator()), 1)
        << "no staging folder stays beside it";

    // Once the service offers its own package again, the next command installs and uses it.
    fs::remove(overlay.path() / record);
    ASSERT_TRUE(run.wait_for_log("main window open success", 120s)) << run.log_text() << run.output();
    Control control;
    ASSERT_TRUE(control.connect(control_path, 60s));
    const Json areas = run_in_page(control, R"(
        window.plovin.invoke('speed_get_all_area_list', {params: {gameId: '7'}}).then(
          function (v) { window.__done = {ok: v}; }, function (e) { window.__done = {err: e}; }))");
    ASSERT_TRUE(areas.contains("ok")) << areas.dump() << run.log_text();
    EXPECT_EQ(slurp(speed_dir / "speed_core.zip"), slurp(standin_speed_package()));
    EXPECT_EQ(slurp(speed_dir / "SpeedCore.dll"), slurp(standin_speed_core_path()));
    EXPECT_EQ(slurp(speed_dir / "config.ini"), "[app]\r\nown=1\r\n");
    EXPECT_EQ(requests(svc, "/plugins/speed/hostile.zip"), 1);
    run.terminate();
}

}  // namespace
}  // namespace plovin::testing

// End to end under X: the real plovin (gtk shell) against the stand-in
// service; the service's demo page, in window "main", shows the title list
// and a detail, then calls both commands many times at once and in a row.
#include "main/child_process.hpp"
#include "support/plovin_run.hpp"
#include "support/served_run.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"

#include <gtest/gtest.h>

namespace plovin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassphrase = "endtoe2026";

std::size_t requests(const StandInService& s, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : s.requests()) n += r.at("target").get<std::string>().starts_with(prefix);
    return n;
}

// Runs `script` (which sets window.__done to its result) in the main page
// and waits for it. The result travels as JSON text.
Json run_in_page(Control& control, const std::string& script) {
    control.eval("main", "window.__done = undefined; window.__answered = 0; " + script + "; 1");
    Json done;
    wait_until(
        [&] {
            done = control.eval("main", "window.__done === undefined ? null : JSON.stringify(window.__done)")["value"];
            return done.is_string();
        },
        120s);
    if (!done.is_string())
        return Json{{"answered", control.eval("main", "window.__answered")["value"]}, {"last", done}};
    return Json::parse(done.get<std::string>(), nullptr, false);
}

TEST(CatalogueEndToEnd, ThePageGetsTheTitleListAndDetailsManyTimesAtOnceAndInARow) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    ScopedEnv passphrase("PLOVIN_SERVER_TEXT_PASSPHRASE", kPassphrase);
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();
    const auto& svc = **service;

    ScratchDir control_dir;
    const auto control_path = control_dir.path() / "control.sock";
    PlovinRunOptions options = run_options(svc, control_path);
    PlovinRun run(options);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.wait_for_log("main window open success", 120s)) << run.log_text() << run.output();
    Control control;
    ASSERT_TRUE(control.connect(control_path, 60s));

    const Json list = Json::parse(slurp(StandInService::default_fixtures() / "static/game/title_list_2026.12.1.txt.plain"));
    const auto detail_of = [](int id) {
        return Json::parse(slurp(StandInService::default_fixtures() / "anon/game/detail/by/gameid" /
                                 (std::to_string(id) + ".plain")));
    };

    // The demo page shows the list and the first title's detail on its own.
    Json shown;
    ASSERT_TRUE(wait_until(
        [&] {
            shown = control.eval("main",
                                 "document.getElementById('titles') ? document.getElementById('titles').innerText + '|' +"
                                 " document.getElementById('detail').innerText : ''")["value"];
            return shown.is_string() && shown.get<std::string>().find("无限生命") != std::string::npos;
        },
        120s))
        << shown.dump() << "\n" << run.log_text();
    for (const char* name : {"星海远征", "铁骑纪元", "测试关卡", "-7"})
        EXPECT_NE(shown.get<std::string>().find(name), std::string::npos) << name;

    // At once: the list and the three details, eight times each.
    const Json at_once = run_in_page(control, R"(
        (function () {
          var calls = [];
          for (var i = 0; i < 8; ++i) {
            calls.push(window.plovin.invoke('vund_get_title_list', {}).finally(function () { ++window.__answered; }));
            [1024, 2048, -7].forEach(function (id) {
              calls.push(window.plovin.invoke('vund_get_game_detail', {gameId: id}).finally(function () { ++window.__answered; }));
            });
          }
          Promise.all(calls).then(function (r) { window.__done = {ok: r}; }, function (e) { window.__done = {err: e}; });
        })())");
    ASSERT_TRUE(at_once.contains("ok")) << at_once.dump();
    ASSERT_EQ(at_once["ok"].size(), 32u);
    for (std::size_t i = 0; i < 32; ++i) {
        const Json& r = at_once["ok"][i];
        EXPECT_EQ(r["success"], true);
        EXPECT_EQ(r["msg"], "成功");
        const int ids[] = {1024, 2048, -7};
        EXPECT_EQ(r["data"].dump(), (i % 4 == 0 ? list : detail_of(ids[i % 4 - 1])).dump()) << i;
    }

    // The cache pair is written after the answers; wait for it.
    const fs::path cache = run.dir() / "localappdata" / kAppIdentifier / "temp_cache" / "xgq";
    ASSERT_TRUE(wait_until([&] { return fs::exists(cache / "title_list_info.txt"); }, 60s));
    for (int id : {1024, 2048, -7}) EXPECT_TRUE(fs::exists(cache / ("game_detail_" + std::to_string(id) + ".txt"))) << id;

    // In a row: every answer from the cache, only version requests go out.
    const auto versions = requests(svc, "/anon/game/list/version");
    const auto downloads = requests(svc, "/static/game/");
    const auto details = requests(svc, "/anon/game/detail/by/gameid");
    const Json in_a_row = run_in_page(control, R"(
        (async function () {
          var out = [];
          try {
            for (var i = 0; i < 20; ++i) {
              out.push(await window.plovin.invoke('vund_get_title_list', {}));
              out.push(await window.plovin.invoke('vund_get_game_detail', {gameId: i % 2 ? 1024 : -7}));
              window.__answered += 2;
            }
            window.__done = {ok: out};
          } catch (e) { window.__done = {err: e}; }
        })())");
    ASSERT_TRUE(in_a_row.contains("ok")) << in_a_row.dump();
    ASSERT_EQ(in_a_row["ok"].size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) {
        const Json& r = in_a_row["ok"][i];
        const Json want = i % 2 == 0 ? list : detail_of((i / 2) % 2 ? 1024 : -7);
        EXPECT_EQ(r["data"].dump(), want.dump()) << i;
    }
    EXPECT_EQ(requests(svc, "/anon/game/list/version"), versions + 20);
    EXPECT_EQ(requests(svc, "/static/game/"), downloads);
    EXPECT_EQ(requests(svc, "/anon/game/detail/by/gameid"), details);

    // A page's bad argument is refused and the page keeps working.
    const Json refused = run_in_page(control, R"(
        window.plovin.invoke('vund_get_game_detail', {gameId: '12'}).then(
          function (v) { window.__done = {ok: v}; }, function (e) { window.__done = {err: e}; }))");
    EXPECT_EQ(refused, (Json{{"err", "command vund_get_game_detail argument gameId must be a 32-bit integer"}}));
    run.terminate();
}

}  // namespace
}  // namespace plovin::testing

// End to end under X: the real plovin (gtk shell) against the stand-in
// service, its main page calling the cloud-save commands in a row and at
// once. The first call installs the plugin from the service's package and
// starts it; the plugin's answers come back to the page as events. A call
// with a megabyte of argument leaves only short lines in the log.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/main_window_run.hpp"
#include "support/standin_cloud_save.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every reply lands in window.__cs.replies (in call order), every
// cloudsave_to_js payload in window.__cs.events.
constexpr const char* kPageScript = R"JS(
(function () {
  const out = { done: false, first: null, replies: [], events: [], error: null };
  window.__cs = out;
  const names = ['cloud_save_get_local_archives_list', 'cloud_save_apply_local_archives',
    'cloud_save_apply_cloud_archives', 'cloud_save_archives_clash_select', 'cloud_save_before_start_game',
    'cloud_save_delete_local_archives', 'cloud_save_delete_local_cloud_archives', 'cloud_save_archives_rename',
    'cloud_save_save_local_archives', 'cloud_save_upload_cloud_archives', 'cloud_save_get_downloaded_archives_list',
    'cloud_save_download_cloud_archives', 'cloud_save_archives_handle_try'];
  const call = (name, args) => window.plovin.invoke(name, args).then(v => ({ ok: v }), e => ({ err: e }));
  window.plovin.listen('cloudsave_to_js', e => out.events.push(e.payload));
  (async () => {
    out.first = await call(names[0], { params: { n: 0, game: '云存档' } });
    let n = 1;
    for (let round = 0; round < 2; ++round)
      for (const name of names) out.replies.push(await call(name, { params: { n: n++ } }));
    const together = [];
    for (let i = 0; i < 26; ++i) together.push(call(names[i % names.length], { params: { n: n++ } }));
    out.replies = out.replies.concat(await Promise.all(together));
    out.refused = await call(names[1], {});
    out.total = n;
    out.done = true;
  })().catch(e => { out.error = String(e); out.done = true; });
  return 1;
})()
)JS";

TEST(CloudSaveEndToEnd, PageCommandsInstallStartAndReachThePlugin) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    MainWindowRun e2e;
    ASSERT_TRUE(e2e.service_started()) << e2e.failure();
    ASSERT_TRUE(e2e.open()) << e2e.failure();
    const auto& svc = e2e.service();
    PlovinRun& run = e2e.run();
    Control& control = e2e.control;
    const fs::path folder = run.dir() / "appdata" / kAppIdentifier / "plugins" / "cloud_save";

    auto started = control.eval("main", kPageScript);
    ASSERT_EQ(started["ok"], true) << started.dump();
    Json page;
    ASSERT_TRUE(wait_until(
        [&] {
            page = control.eval_json("main", "window.__cs");
            if (!page.is_object() || page["done"] != true) return false;
            return !page["error"].is_null() || page["events"].size() >= page["total"].get<std::size_t>();
        },
        240s))
        << page.dump() << "\noutput:\n" << run.output() << "\nlog:\n" << run.log_text();
    ASSERT_TRUE(page["error"].is_null()) << page["error"];

    // A megabyte of argument: the plugin and the page get it whole, the log
    // only bounded lines that say how long it was.
    const std::size_t big = 1u << 20;
    const Json big_params = {{"n", -1}, {"blob", std::string(big, 'x')}};
    const auto big_call = control.eval(
        "main", "window.__cs.big = null; window.plovin.invoke('cloud_save_save_local_archives', {params: {n: -1, "
                "blob: 'x'.repeat(" + std::to_string(big) + ")}}).then(v => window.__cs.big = {ok: v}, "
                "e => window.__cs.big = {err: e}); 1");
    ASSERT_EQ(big_call["ok"], true) << big_call.dump();
    ASSERT_TRUE(wait_until(
        [&] {
            return control.eval_json("main", "window.__cs.events.filter(e => e.echo && e.echo.n === -1)"
                                             ".map(e => e.echo.blob.length)") == Json::array({big});
        },
        120s))
        << "\nlog:\n" << run.log_text().substr(0, 100000);
    EXPECT_EQ(control.eval_json("main", "window.__cs.big"),
              (Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", {{"status", 1}}}}}}));
    EXPECT_EQ(cloud_save_requests(folder).back(), big_params.dump());
    const std::string log = run.log_text();
    EXPECT_NE(log.find("[cut: " + std::to_string(big_params.dump().size()) + " bytes in all]"), std::string::npos);
    std::size_t longest = 0;
    for (std::size_t at = 0; at < log.size();) {
        const auto end = std::min(log.find('\n', at), log.size());
        longest = std::max(longest, end - at);
        at = end + 1;
    }
    EXPECT_LT(longest, 16u * 1024) << "a log line of " << longest << " bytes";

    end_cloud_save_plugins(folder);  // the plugin also ends with the program

    const Json success = Json{{"ok", Json{{"success", true}, {"msg", "成功"}, {"data", {{"status", 1}}}}}};
    EXPECT_EQ(page["first"], success);
    ASSERT_EQ(page["replies"].size(), 52u);
    for (const auto& reply : page["replies"]) EXPECT_EQ(reply, success) << reply.dump();
    EXPECT_EQ(page["refused"], (Json{{"err", "command cloud_save_apply_local_archives missing argument params"}}));

    // One check: one record request, one download, one installer run, one plugin.
    std::size_t records = 0, packages = 0;
    for (const auto& r : svc.requests()) {
        const std::string target = r.value("target", std::string());
        records += target.starts_with("/anon/cms/getModDataByModId?modId=plovin_cloud_save_plugins_detail");
        packages += target.starts_with("/plugins/cloud_save/cloud_save_setup.exe");
    }
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(packages, 1u);
    const auto setups = cloud_save_events(folder, "setup");
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0]["args"], Json::array({"/prod", "PL"}));
    const auto starts = cloud_save_events(folder, "start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(starts[0]["ver.ini"].is_string()) << starts[0];
    EXPECT_TRUE(starts[0]["config.ini"].get<std::string>().starts_with("[app]\r\nCHANNEL=")) << starts[0];

    // Every request reached the plugin whole, and every answer the page.
    const std::size_t total = page["total"].get<std::size_t>();
    auto requests = cloud_save_requests(folder);
    ASSERT_EQ(requests.size(), total + 1);  // and the megabyte call last
    requests.pop_back();
    EXPECT_EQ(requests[0], R"({"n":0,"game":"云存档"})");
    std::set<int> sent, answered;
    for (const auto& text : requests) sent.insert(Json::parse(text)["n"].get<int>());
    for (const auto& event : page["events"]) answered.insert(event["echo"]["n"].get<int>());
    EXPECT_EQ(sent.size(), total);
    EXPECT_EQ(answered, sent);
    EXPECT_EQ(page["events"][0], (Json{{"echo", {{"n", 0}, {"game", "云存档"}}}}));
    run.terminate();
}

}  // namespace
}  // namespace plovin::testing

// End to end under X: the real plovin (gtk shell) against the stand-in
// service, with the stand-in notification server on a private session bus.
// The main page raises queue-completed toasts one after another and at once;
// the server presses a button on each, and the choice comes back to the page
// as an event carrying the id of the call that raised that toast. The
// picture is fetched from the service once and then taken from the cache.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/notify_bus.hpp"
#include "support/page_script.hpp"
#include "support/plovin_run.hpp"
#include "support/served_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_service.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every call's reply and every event, kept on the page.
std::string page_script(const std::string& image, int rounds) {
    return R"JS(
(function () {
  const out = { done: false, events: [], sequential: [], concurrent: [], refused: null, error: null };
  window.__q = out;
  for (const name of ['notify_share_game_cancel', 'notify_share_game_start', 'notify_cloud_game_cancel', 'notify_cloud_game_start'])
    window.plovin.listen(name, e => out.events.push({ event: name, payload: e.payload }));
  const call = (name, args) => window.plovin.invoke(name, args).then(v => ({ ok: v }), e => ({ err: e }));
  const image = ')JS" + image + R"JS(';
  const params = id => ({ gameID: id, appName: '排队完成', text: id, text2: '请开始游戏', btn1: '取消', btn2: '开始', image });
  (async () => {
    for (let i = 0; i < )JS" + std::to_string(rounds) + R"JS(; ++i)
      out.sequential.push(await call('share_game_queue_completioned', { params: params('s' + i) }));
    out.concurrent = await Promise.all([0, 1, 2, 3, 4].map(i =>
      call('share_game_queue_completioned', { params: Object.assign(params('c' + i), { image: image + '?n=' + i }) })));
    // Cloud-game toasts at the same time as share-game ones, on the same picture.
    out.mixed = await Promise.all([0, 1, 2].flatMap(i => [
      call('cloud_game_queue_completioned', { params: { cloudgameID: 'g' + i, appName: '排队完成', text: 'g' + i, btn1: '取消', btn2: '开始', image } }),
      call('share_game_queue_completioned', { params: params('m' + i) })]));
    out.refused = await call('share_game_queue_completioned', { params: { gameID: 5 } });
    out.refusedCloud = await call('cloud_game_queue_completioned', { params: { cloudgameID: 5 } });
    out.done = true;
  })().catch(e => { out.error = String(e); out.done = true; });
  return 1;
})()
)JS";
}

class QueueCompletedEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    }
    // `script`: what the notification server does after each Notify.
    void start(const Json& script, const std::map<std::string, std::string>& env = {}) {
        bus.emplace(home.path());
        ASSERT_TRUE(bus->ready());
        notifyd = bus->start_notifyd({}, Json{{"notify", script}});
        ASSERT_TRUE(notifyd);

        fs::create_directories(overlay());
        auto started = StandInService::start(StandInService::default_fixtures(), 0, overlay());
        ASSERT_TRUE(started) << started.error();
        service = std::move(*started);
        control_path = home.path() / "control.sock";
        PlovinRunOptions options = run_options(*service, control_path);
        options.extra_env.insert(env.begin(), env.end());
        options.extra_env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
        run.emplace(options);
        ASSERT_TRUE(run->start());
        ASSERT_TRUE(run->wait_for_log("main window open success", 120s)) << diagnostics();
        ASSERT_TRUE(control.connect(control_path, 30s));
    }
    fs::path overlay() const { return home.path() / "overlay"; }
    std::string diagnostics() {
        return run ? "\noutput:\n" + run->output() + "\nlog:\n" + run->log_text() : std::string();
    }

    ScratchDir home;
    std::optional<NotifyBus> bus;
    std::unique_ptr<StandInNotifyd> notifyd;
    fs::path control_path;
    std::unique_ptr<StandInService> service;
    std::optional<PlovinRun> run;
    Control control;
};

TEST_F(QueueCompletedEndToEnd, ToastsOneAfterAnotherAndAtOnce) {
    // The server answers every toast: the first button on even ones, the second on odd ones.
    Json script = Json::array();
    for (int i = 0; i < 32; ++i) script.push_back(Json::array({Json{{"action", i % 2 == 0 ? "1" : "2"}}}));
    start(script);
    if (HasFatalFailure()) return;
    constexpr int rounds = 4;
    const std::string image = service->url("/toast/queue.png");
    auto started = control.eval("main", page_script(image, rounds));
    ASSERT_EQ(started["ok"], true) << started.dump();
    Json q;
    ASSERT_TRUE(wait_until(
        [&] {
            q = control.eval_json("main", "window.__q");
            return q.is_object() && q["done"] == true;
        },
        300s))
        << q.dump() << diagnostics();
    ASSERT_TRUE(q["error"].is_null()) << q["error"];
    ASSERT_TRUE(wait_until(
        [&] {
            q = control.eval_json("main", "window.__q");
            return q["events"].size() >= rounds + 11;
        },
        120s))
        << q.dump() << diagnostics();

    const Json success = Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", {{"status", 1}}}}}};
    for (const auto& r : q["sequential"]) EXPECT_EQ(r, success);
    for (const auto& r : q["concurrent"]) EXPECT_EQ(r, success);
    EXPECT_EQ(q["sequential"].size(), static_cast<std::size_t>(rounds));
    EXPECT_EQ(q["concurrent"].size(), 5U);
    for (const auto& r : q["mixed"]) EXPECT_EQ(r, success);
    EXPECT_EQ(q["mixed"].size(), 6U);
    EXPECT_EQ(q["refused"], (Json{{"err", "gameID 参数错误"}}));
    EXPECT_EQ(q["refusedCloud"], (Json{{"err", "cloudgameID 参数错误"}}));

    // Each toast's button came back once, with the id of its own call.
    const auto notified = notifyd->events("Notify");
    ASSERT_EQ(notified.size(), static_cast<std::size_t>(rounds + 11));
    std::map<std::string, std::string> expected;
    for (std::size_t i = 0; i < notified.size(); ++i) {
        const std::string body = notified[i]["body"].get<std::string>();
        const std::string id = body.substr(0, body.find('\n'));
        const std::string feature = id.starts_with("g") ? "cloud" : "share";
        expected[id] = "notify_" + feature + "_game_" + (i % 2 == 0 ? "cancel" : "start");
        EXPECT_EQ(notified[i]["summary"], "排队完成");
        EXPECT_NE(notified[i]["hints"].dump().find("queue.png"), std::string::npos) << notified[i].dump();
    }
    std::map<std::string, std::string> got;
    for (const auto& e : q["events"]) {
        const auto& payload = e["payload"];
        const bool cloud = e["event"].get<std::string>().starts_with("notify_cloud");
        EXPECT_EQ(payload.size(), 1U) << payload.dump();
        const std::string id = payload[cloud ? "cloudgameID" : "gameID"].get<std::string>();
        EXPECT_TRUE(got.emplace(id, e["event"].get<std::string>()).second) << "two events for " << id;
    }
    EXPECT_EQ(got, expected);

    // One download; every other toast took the cached picture.
    std::size_t fetched = 0;
    for (const auto& r : service->requests()) fetched += r.value("target", "").starts_with("/toast/queue.png");
    EXPECT_EQ(fetched, 1U);
    const fs::path picture = run->dir() / "appdata/com.plovin.client/temp/image/queue.png";
    EXPECT_EQ(fs::file_size(picture), fs::file_size(StandInService::default_fixtures() / "toast/queue.png"));
    EXPECT_NE(run->output().find("image_remote_url: " + image), std::string::npos) << diagnostics();
}

// Toasts without labels or title keep both buttons and the click on the
// body; a picture address with a blank is asked for and kept escaped.
TEST_F(QueueCompletedEndToEnd, EmptyLabelsAndTitleKeepEveryChoiceAndABlankInThePictureAddressIsEscaped) {
    start(Json::array({Json::array({Json{{"action", "1"}}}), Json::array({Json{{"action", "2"}}}),
                       Json::array({Json{{"action", "default"}}})}));
    if (HasFatalFailure()) return;
    fs::create_directories(overlay() / "toast");
    fs::copy_file(StandInService::default_fixtures() / "toast/queue.png", overlay() / "toast" / "a b.png");
    const std::string image = service->url("/toast/a b.png");
    auto started = control.eval("main", R"JS(
      (function () {
        const out = { done: false, events: [], replies: [], error: null };
        window.__e = out;
        for (const name of ['notify_share_game_cancel', 'notify_share_game_start', 'notify_cloud_game_cancel', 'notify_cloud_game_start'])
          window.plovin.listen(name, e => out.events.push({ event: name, payload: e.payload }));
        const call = (name, args) => window.plovin.invoke(name, args).then(v => ({ ok: v }), e => ({ err: e }));
        (async () => {
          out.replies.push(await call('share_game_queue_completioned', { params: { gameID: 'first', image: ')JS" +
                                            image + R"JS(' } }));
          out.replies.push(await call('cloud_game_queue_completioned', { params: { cloudgameID: 'second', btn1: '取消' } }));
          out.replies.push(await call('share_game_queue_completioned', { params: { gameID: 'body', appName: '', btn2: '开始' } }));
          out.done = true;
        })().catch(e => { out.error = String(e); out.done = true; });
        return 1;
      })()
    )JS");
    ASSERT_EQ(started["ok"], true) << started.dump();
    Json e;
    ASSERT_TRUE(wait_until(
        [&] {
            e = control.eval_json("main", "window.__e");
            return e.is_object() && e["done"] == true && e["events"].size() >= 3;
        },
        180s))
        << e.dump() << diagnostics();
    ASSERT_TRUE(e["error"].is_null()) << e["error"];
    const Json success = Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", {{"status", 1}}}}}};
    for (const auto& r : e["replies"]) EXPECT_EQ(r, success);

    // Both buttons and the body's action reach the server, labels or not.
    const auto notified = notifyd->events("Notify");
    ASSERT_EQ(notified.size(), 3U);
    EXPECT_EQ(notified[0]["actions"], Json::parse(R"(["1"," ","2"," ","default"," "])"));
    EXPECT_EQ(notified[1]["actions"], Json::parse(R"(["1","取消","2"," ","default"," "])"));
    EXPECT_EQ(notified[2]["actions"], Json::parse(R"(["1"," ","2","开始","default"," "])"));
    for (const auto& n : notified) EXPECT_EQ(n["summary"], "") << n.dump();
    // The first button cancels; the second button and the body start.
    std::set<std::string> events;
    for (const auto& event : e["events"]) events.insert(event.dump());
    EXPECT_EQ(events, (std::set<std::string>{
                          R"({"event":"notify_share_game_cancel","payload":{"gameID":"first"}})",
                          R"({"event":"notify_cloud_game_start","payload":{"cloudgameID":"second"}})",
                          R"({"event":"notify_share_game_start","payload":{"gameID":"body"}})"}));

    // The picture: asked for and kept as a%20b.png, and shown.
    std::vector<std::string> asked;
    for (const auto& r : service->requests())
        if (r.value("target", "").starts_with("/toast/")) asked.push_back(r.value("target", ""));
    EXPECT_EQ(asked, std::vector<std::string>{"/toast/a%20b.png"});
    const fs::path picture = run->dir() / "appdata/com.plovin.client/temp/image/a%20b.png";
    EXPECT_EQ(fs::file_size(picture), fs::file_size(StandInService::default_fixtures() / "toast/queue.png"));
    EXPECT_NE(notified[0]["hints"].dump().find("a%2520b.png"), std::string::npos) << notified[0].dump();
}

// Picture addresses a browser takes but a strict parser does not: each is
// asked for in its web form, stored under the name of that form, and shown.
// A picture that cannot be had, asked for by both commands at once: the
// retry lines lie in the span of each command.
TEST_F(QueueCompletedEndToEnd, PicturesAtAddressesABrowserTakesAndRetryLinesInEachCommandsSpan) {
    Json script = Json::array();
    for (int i = 0; i < 16; ++i) script.push_back(Json::array());
    start(script);
    if (HasFatalFailure()) return;
    struct Picture {
        const char* on_disk;    // below the service's toast/ folder
        const char* given;      // after toast/, as the page writes it
        const char* requested;  // the request target
        const char* file;       // in the picture cache
    };
    const Picture pictures[] = {
        {"[1]|a^b.png", "[1]|a^b.png", "/toast/%5B1%5D%7Ca%5Eb.png", "%5B1%5D%7Ca%5Eb.png"},
        {"dir/b.png", "dir\\b.png", "/toast/dir/b.png", "b.png"},
        {"\xe5\x9b\xbe {x}.png", "\xe5\x9b\xbe {x}.png", "/toast/%E5%9B%BE%20%7Bx%7D.png", "%E5%9B%BE%20%7Bx%7D.png"},
    };
    for (const auto& p : pictures) {
        fs::create_directories((overlay() / "toast" / p.on_disk).parent_path());
        fs::copy_file(StandInService::default_fixtures() / "toast/queue.png", overlay() / "toast" / p.on_disk);
    }
    const std::string base = service->url("/toast/");
    // Without a length: never a picture, so every attempt is made.
    const std::string failing = service->url("/toast/queue.png?standin_chunked=1");
    std::string body = "const calls = [];\n";
    int n = 0;
    for (const auto& p : pictures) {
        for (const char* command : {"share_game_queue_completioned", "cloud_game_queue_completioned"}) {
            const std::string key = std::string(command).starts_with("share") ? "gameID" : "cloudgameID";
            body += "calls.push(call('" + std::string(command) + "', { params: { " + key + ": 'p" + std::to_string(n++) +
                    "', image: " + Json(base + p.given).dump() + " } }));\n";
        }
    }
    body += "calls.push(call('share_game_queue_completioned', { params: { gameID: 'f0', image: " + Json(failing).dump() +
            " } }));\n";
    body += "calls.push(call('cloud_game_queue_completioned', { params: { cloudgameID: 'f1', image: " +
            Json(failing).dump() + " } }));\n";
    body += "return await Promise.all(calls);";
    auto replies = run_page_script(control, "main", body, 180s);
    ASSERT_TRUE(replies) << replies.error() << diagnostics();
    const Json success = Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", {{"status", 1}}}}}};
    for (const auto& r : *replies) EXPECT_EQ(r, success);

    const fs::path images = run->dir() / "appdata/com.plovin.client/temp/image";
    const auto notified = notifyd->events("Notify");
    ASSERT_EQ(notified.size(), 8U);
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.given);
        std::size_t asked = 0;
        for (const auto& r : service->requests()) asked += r.value("target", "") == p.requested;
        EXPECT_GE(asked, 1U);
        EXPECT_EQ(fs::file_size(images / p.file), fs::file_size(StandInService::default_fixtures() / "toast/queue.png"));
        // The hint is a file URI: its "%" are escaped once more.
        std::string in_uri;
        for (const char c : std::string(p.file)) in_uri += c == '%' ? std::string("%25") : std::string(1, c);
        std::size_t shown = 0;
        for (const auto& toast : notified) shown += toast["hints"].dump().find("/image/" + in_uri) != std::string::npos;
        EXPECT_EQ(shown, 2U);
    }

    // Each command's span holds the three retry lines of the failing picture.
    const std::string log = run->log_text();
    for (const char* span : {"share_game_queue_completioned{", "cloud_game_queue_completioned{"}) {
        for (int retry = 1; retry <= 3; ++retry) {
            const std::string text = "开始第" + std::to_string(retry) + "次重试";
            bool found = false;
            for (std::size_t at = log.find(text); at != std::string::npos && !found; at = log.find(text, at + 1)) {
                const std::size_t begin = log.rfind('\n', at) + 1;
                const std::string line = log.substr(begin, log.find('\n', at) - begin);
                found = line.find(span) != std::string::npos && line.find("Plovin::tools::utils") != std::string::npos;
            }
            EXPECT_TRUE(found) << span << " " << text << diagnostics();
        }
    }
}

// A picture server that drips: with the picture's bound short, every call is
// answered within it and its toast shown without the picture.
TEST_F(QueueCompletedEndToEnd, ADrippingPictureServerHoldsNoCallBeyondTheBound) {
    start(Json::array(), {{"PLOVIN_TOAST_PICTURE_TIMEOUT", "3"}});
    if (HasFatalFailure()) return;
    // One byte every two seconds: the picture never completes.
    const std::string image = service->url("/toast/queue.png?standin_piece_bytes=1&standin_pause_ms=2000");
    const std::string script = R"JS(
(function () {
  const out = { done: false, replies: [], ms: [], error: null };
  window.__q = out;
  const image = ')JS" + image + R"JS(';
  const call = i => {
    const began = performance.now();
    return window.plovin.invoke('cloud_game_queue_completioned',
        { params: { cloudgameID: 'd' + i, appName: '排队完成', text: 'd' + i, btn1: '取消', btn2: '开始', image } })
      .then(v => ({ ok: v }), e => ({ err: e }))
      .then(r => { out.replies.push(r); out.ms.push(performance.now() - began); });
  };
  (async () => {
    // Calls at once, one more while their download drips, then one after.
    const first = [0, 1, 2].map(call);
    await new Promise(r => setTimeout(r, 1000));
    await Promise.all([...first, call(3)]);
    await call(4);
    out.done = true;
  })().catch(e => { out.error = String(e); out.done = true; });
  return 1;
})()
)JS";
    ASSERT_EQ(control.eval("main", script)["ok"], true);
    Json q;
    ASSERT_TRUE(wait_until(
        [&] {
            q = control.eval_json("main", "window.__q");
            return q.is_object() && q["done"] == true;
        },
        240s))
        << q.dump() << diagnostics();
    ASSERT_TRUE(q["error"].is_null()) << q["error"];
    const Json success = Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", {{"status", 1}}}}}};
    ASSERT_EQ(q["replies"].size(), 5U);
    for (const auto& r : q["replies"]) EXPECT_EQ(r, success);
    // Each within its bound of 3 s, with room for a loaded machine: the
    // body alone would take an hour, and a call behind another twice that.
    for (const auto& ms : q["ms"]) EXPECT_LT(ms.get<double>(), 60000.0);
    // Every toast shown, none with the picture, and nothing of it kept.
    ASSERT_TRUE(wait_until([&] { return notifyd->events("Notify").size() >= 5; }, 60s)) << diagnostics();
    for (const auto& n : notifyd->events("Notify")) EXPECT_EQ(n["hints"].dump().find("queue.png"), std::string::npos);
    const fs::path images = run->dir() / "appdata/com.plovin.client/temp/image";
    EXPECT_TRUE(wait_until(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(images, ec))
                if (e.path().filename().string().starts_with("queue.png")) return false;
            return true;
        },
        60s));
    EXPECT_NE(run->log_text().find("图片下载失败"), std::string::npos) << diagnostics();
}

}  // namespace
}  // namespace plovin::testing

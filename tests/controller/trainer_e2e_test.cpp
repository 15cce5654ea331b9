// End to end under X: the real plovin (gtk shell) against the stand-in
// service. The demo page's trainer buttons install, start and ask the
// stand-in core; keys pressed on the display reach the page while the
// trainer runs; then the page calls the trainer commands many times in a
// row and at once.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "support/main_window_run.hpp"
#include "support/standin_core.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Clicks the demo page's trainer buttons one after another (each once the
// previous row shows its answer) and records the rows, and every F7 / F8
// key event the page receives (other tests may press other keys).
constexpr const char* kButtonsScript = R"JS(
(function () {
  const out = { done: false, rows: {}, keys: [], error: null };
  window.__trainer = out;
  const keep = name => e => { if (e.payload === 'F7' || e.payload === 'F8') out.keys.push(name + ' ' + e.payload); };
  window.plovin.listen('common_keydown', keep('down'));
  window.plovin.listen('common_keyup', keep('up'));
  const answered = id => new Promise(resolve => {
    const tick = () => {
      const text = document.getElementById('trainer-reply-' + id).textContent;
      text.startsWith('✓') || text.startsWith('✗') ? resolve(text) : setTimeout(tick, 20);
    };
    tick();
  });
  (async () => {
    for (const id of ['vund_start', 'vund_check_anticheat', 'vund_get_game_process_info', 'vund_get_process_list',
                      'vund_send_command', 'vund_check_process_list']) {
      document.getElementById('trainer-' + id).click();
      out.rows[id] = await answered(id);
    }
    out.done = true;
  })().catch(e => { out.error = String(e); out.done = true; });
  return 1;
})()
)JS";

// The commands as a page calls them: rounds of concurrent calls, each
// reply kept with what was sent.
constexpr const char* kCallsScript = R"JS(
(function () {
  const out = { done: false, replies: [], error: null };
  window.__calls = out;
  const call = (name, args) => window.plovin.invoke(name, args).then(v => ({ ok: v }), e => ({ err: e }));
  (async () => {
    for (let round = 0; round < 3; ++round) {
      const calls = [];
      for (let i = 0; i < 8; ++i) {
        const p = { round: round, i: i };
        for (const name of ['vund_check_anticheat', 'vund_get_game_process_info', 'vund_send_command'])
          calls.push(call(name, { params: p }).then(r => ({ name: name, sent: p, reply: r })));
      }
      for (let i = 0; i < 3; ++i) {
        calls.push(call('vund_get_process_list', {}).then(r => ({ name: 'vund_get_process_list', reply: r })));
        calls.push(call('vund_check_process_list', { params: { processList: ['plovin', 'no-such-4d1c.exe'] } })
          .then(r => ({ name: 'vund_check_process_list', reply: r })));
      }
      out.replies = out.replies.concat(await Promise.all(calls));
    }
    out.refused = await call('vund_start', {});
    out.done = true;
  })().catch(e => { out.error = String(e); out.done = true; });
  return 1;
})()
)JS";

// Three starts and stops in a row, then two starts and a stop at once and
// a last stop.
constexpr const char* kCyclesScript = R"JS(
(function () {
  const out = { done: false, replies: [], error: null };
  window.__cycles = out;
  const call = (name, args) => window.plovin.invoke(name, args).then(v => ({ ok: v }), e => ({ err: e }));
  (async () => {
    for (let k = 0; k < 3; ++k) {
      out.replies.push(await call('vund_start', { params: { cycle: k } }));
      out.replies.push(await call('vund_stop', {}));
    }
    const together = [call('vund_start', { params: { t: 1 } }), call('vund_start', { params: { t: 2 } }),
                      call('vund_stop', {})];
    out.replies = out.replies.concat(await Promise.all(together));
    out.replies.push(await call('vund_stop', {}));
    out.done = true;
  })().catch(e => { out.error = String(e); out.done = true; });
  return 1;
})()
)JS";

Json success(Json data = nullptr) { return Json{{"success", true}, {"msg", "成功"}, {"data", std::move(data)}}; }

// A row of the trainer panel: "✓ <reply JSON>".
Json row_reply(const Json& row) {
    const std::string text = row.get<std::string>();
    const std::string mark = "✓ ";
    if (!text.starts_with(mark)) return Json{{"not answered", text}};
    return Json::parse(text.substr(mark.size()), nullptr, false);
}

class Keyboard {
public:
    Keyboard() : display_(XOpenDisplay(nullptr)) {}
    ~Keyboard() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
        XSync(display_, False);
    }

private:
    Display* display_;
};

TEST(TrainerEndToEnd, DemoPageDrivesTheStandInTrainerAndKeysReachThePage) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    Keyboard keyboard;
    ASSERT_TRUE(keyboard.ok());
    MainWindowRun e2e;
    ASSERT_TRUE(e2e.service_started()) << e2e.failure();
    PlovinRun& run = e2e.run();
    const fs::path core_dir = run.dir() / "appdata" / kAppIdentifier / "plugins" / "xgq";
    struct EndCores {
        fs::path dir;
        ~EndCores() {
            for (int pid : core_pids(dir)) ::kill(pid, SIGKILL);
        }
    } end_cores{core_dir};

    ASSERT_TRUE(e2e.open()) << e2e.failure();
    Control& control = e2e.control;
    const auto dump = [&] { return e2e.diagnostics(); };

    // The buttons: the first start installs and launches the core.
    auto started = control.eval("main", kButtonsScript);
    ASSERT_EQ(started["ok"], true) << started.dump();
    Json page;
    ASSERT_TRUE(wait_until(
        [&] {
            page = control.eval_json("main", "window.__trainer");
            return page.is_object() && page["done"] == true;
        },
        240s))
        << page.dump() << dump();
    ASSERT_TRUE(page["error"].is_null()) << page["error"];
    const Json& rows = page["rows"];
    EXPECT_EQ(row_reply(rows["vund_start"]), success(Json{{"gameId", 1}, {"gameName", "演示游戏"}})) << rows;
    EXPECT_EQ(row_reply(rows["vund_check_anticheat"]), success(Json{{"gameId", 1}}));
    EXPECT_EQ(row_reply(rows["vund_get_game_process_info"]),
              success(Json{{"processName", "PlovinCore.exe"}}));
    EXPECT_EQ(row_reply(rows["vund_send_command"]), success());
    EXPECT_EQ(row_reply(rows["vund_check_process_list"]),
              success(Json::array({"plovin", "PlovinCore.exe"})));
    const Json processes = row_reply(rows["vund_get_process_list"]);
    ASSERT_TRUE(processes["data"].is_array()) << processes;
    EXPECT_TRUE(std::ranges::any_of(processes["data"], [](const Json& p) { return p.value("name", "") == "PlovinCore.exe"; }))
        << processes;
    ASSERT_EQ(core_pids(core_dir).size(), 1u);

    // Keys reach the page while the trainer runs, each press once, in order.
    const auto page_keys = [&] { return control.eval_json("main", "window.__trainer.keys"); };
    const auto press = [&](KeySym sym, const std::string& name) {
        const std::size_t before = page_keys().size();
        keyboard.key(sym, true);
        ASSERT_TRUE(wait_until([&] { return page_keys().size() >= before + 1; }, 60s)) << name << dump();
        keyboard.key(sym, false);
        ASSERT_TRUE(wait_until([&] { return page_keys().size() >= before + 2; }, 60s)) << name << dump();
    };
    press(XK_F7, "F7");
    press(XK_F8, "F8");
    EXPECT_EQ(page_keys(), (Json::array({"down F7", "up F7", "down F8", "up F8"})));
    const Json shown = control.eval("main", "document.getElementById('trainer-keys').textContent")["value"];
    EXPECT_NE(shown.get<std::string>().find("↓F7 ↑F7"), std::string::npos) << shown;
    // System-wide keys never reach standard output (the desktop keeps it in a log).
    for (const char* secret : {"payload: ", "\"F7\"", "\"F8\""})
        EXPECT_EQ(run.output().find(secret), std::string::npos) << secret << "\noutput:\n" << run.output();

    // Many calls in a row and at once while the trainer runs.
    auto calling = control.eval("main", kCallsScript);
    ASSERT_EQ(calling["ok"], true) << calling.dump();
    Json calls;
    ASSERT_TRUE(wait_until(
        [&] {
            calls = control.eval_json("main", "window.__calls");
            return calls.is_object() && calls["done"] == true;
        },
        240s))
        << calls.dump() << dump();
    ASSERT_TRUE(calls["error"].is_null()) << calls["error"];
    ASSERT_EQ(calls["replies"].size(), 3u * 30);
    for (const auto& r : calls["replies"]) {
        const std::string name = r["name"];
        if (name == "vund_get_process_list") {
            const Json& data = r["reply"]["ok"]["data"];
            EXPECT_TRUE(data.is_array() && std::ranges::any_of(data, [](const Json& p) {
                            return p.value("name", "") == "PlovinCore.exe";
                        }))
                << r.dump();
            continue;
        }
        Json want;
        if (name == "vund_send_command") want = success();
        else if (name == "vund_check_process_list") want = success(Json::array({"plovin"}));
        else want = success(r["sent"]);
        EXPECT_EQ(r["reply"], (Json{{"ok", want}})) << r.dump();
    }
    EXPECT_EQ(calls["refused"], (Json{{"err", "command vund_start missing argument params"}}));

    // The stop button: the page hears no key afterwards.
    auto stop = control.eval("main", R"JS(
      (function () {
        window.__trainer.stopped = null;
        document.getElementById('trainer-vund_stop').click();
        const tick = () => {
          const text = document.getElementById('trainer-reply-vund_stop').textContent;
          text.startsWith('✓') || text.startsWith('✗') ? (window.__trainer.stopped = text) : setTimeout(tick, 20);
        };
        tick();
        return 1;
      })()
    )JS");
    ASSERT_EQ(stop["ok"], true) << stop.dump();
    Json stopped;
    ASSERT_TRUE(wait_until(
        [&] {
            stopped = control.eval_json("main", "window.__trainer.stopped");
            return stopped.is_string();
        },
        120s))
        << dump();
    EXPECT_EQ(row_reply(stopped), success());

    // Starts and stops in a row and at once.
    auto cycling = control.eval("main", kCyclesScript);
    ASSERT_EQ(cycling["ok"], true) << cycling.dump();
    Json cycles;
    ASSERT_TRUE(wait_until(
        [&] {
            cycles = control.eval_json("main", "window.__cycles");
            return cycles.is_object() && cycles["done"] == true;
        },
        240s))
        << cycles.dump() << dump();
    ASSERT_TRUE(cycles["error"].is_null()) << cycles["error"];
    ASSERT_EQ(cycles["replies"].size(), 10u);
    for (std::size_t i = 0; i < 6; ++i) {
        const Json want = i % 2 == 0 ? success(Json{{"cycle", i / 2}}) : success();
        EXPECT_EQ(cycles["replies"][i], (Json{{"ok", want}})) << i;
    }
    EXPECT_EQ(cycles["replies"][6], (Json{{"ok", success(Json{{"t", 1}})}}));
    EXPECT_EQ(cycles["replies"][7], (Json{{"ok", success(Json{{"t", 2}})}}));
    EXPECT_EQ(cycles["replies"][8], (Json{{"ok", success()}}));
    EXPECT_EQ(cycles["replies"][9], (Json{{"ok", success()}}));

    // What the core received: the first start before the key presses and
    // calls, then the stops and starts, never two starts without a stop.
    std::vector<std::string> methods;
    for (const auto& e : core_record(core_dir))
        if (e.value("event", "") == "request") methods.push_back(Json::parse(e.value("text", "")).value("method", ""));
    ASSERT_FALSE(methods.empty());
    EXPECT_EQ(methods.front(), "startVund");
    EXPECT_EQ(methods.back(), "stopVund");
    bool on = false;
    for (const auto& m : methods) {
        if (m == "startVund") {
            EXPECT_FALSE(on) << "a start while the trainer is on";
            on = true;
        } else if (m == "stopVund") {
            on = false;
        }
    }
    EXPECT_EQ(std::ranges::count(methods, std::string("startVund")), 1 + 3 + 2);
    EXPECT_EQ(std::ranges::count(methods, std::string("sendCommand")), 1 + 3 * 8);
    EXPECT_EQ(std::ranges::count(methods, std::string("getProcessList")), 1 + 3 * 3);
    EXPECT_EQ(core_pids(core_dir).size(), 1u) << "one core served everything";
    EXPECT_TRUE(run.running());
    run.terminate();
}

}  // namespace
}  // namespace plovin::testing

// The floating controller end to end: the real plovin (gtk shell) on a
// private Xvfb desktop with openbox, the stand-in service serving window
// "main", and stand-in game windows. The main page opens the overlay over a
// game, the desktop moves the focus and the game around, and the overlay
// page is driven as a user would.
#include <gtest/gtest.h>

#include "support/game_window.hpp"
#include "support/page_stress.hpp"
#include "support/served_run.hpp"
#include "support/x_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using plovin::testing::Control;
using plovin::testing::GameWindow;
using plovin::testing::Json;
using plovin::testing::PlovinRun;
using plovin::testing::PlovinRunOptions;
using plovin::testing::StandInService;
using plovin::testing::XDesktop;
using plovin::testing::wait_until;

// A rectangle in screen coordinates. All zeros is also what client_area gives for a window whose
// geometry it cannot read.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Area&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Area& a) {
    // Size first, then position, as X geometries are written: x 50, y 60, width 1000, height 650
    // prints as 1000x650+50+60.
    return os << a.width << "x" << a.height << "+" << a.x << "+" << a.y;
}

class OverlayEndToEnd : public ::testing::Test {
protected:
    // Each stage needs the one before: the desktop gives the display name, the service gives the
    // options and the directory of the control socket, and plovin must run before the socket can
    // be connected. A failed ASSERT leaves the rest unset.
    void SetUp() override {
        auto desktop = XDesktop::start();
        ASSERT_TRUE(desktop) << desktop.error();
        desktop_ = std::move(*desktop);
        // The test's own connection to the private desktop, used to read window positions and the
        // active window independently of what plovin reports.
        x_ = desktop_->connect();
        ASSERT_NE(x_, nullptr);
        auto service = StandInService::start(StandInService::default_fixtures(), 0,
                                             plovin::testing::PageStress::page_overlay());
        ASSERT_TRUE(service) << service.error();
        service_ = std::move(*service);
        PlovinRunOptions options = plovin::testing::run_options(*service_, service_->dir() / "control.sock");
        // Set only in plovin's environment. The test process keeps its own, which is why the game
        // windows are given the display by name.
        options.extra_env["DISPLAY"] = desktop_->display();
        plovin::testing::PageStress::keep_main_page(options.extra_env);
        run_ = std::make_unique<PlovinRun>(options);
        ASSERT_TRUE(run_->start());
        ASSERT_TRUE(control_.connect(service_->dir() / "control.sock", 60s)) << "no test control socket";
        // eval gives null until the page answers, which is not equal to "object", so this polls
        // through the whole start-up.
        ASSERT_TRUE(wait_until([&] { return eval("main", "typeof window.stress") == "object"; }, 120s))
            << "main did not load\n" << run_->log_text();
        // Collects the payloads in order of arrival, so a test can wait for a total and then read
        // one by index. Installed before a test opens an overlay, so no change is missed. The
        // final 1 gives eval a plain value to return.
        eval("main", "window.__cheats = []; window.plovin.listen('float_controller_window_change_cheatsvalue',"
                     " function (e) { window.__cheats.push(e.payload); }); 1");
    }
    // Also runs after a SetUp that failed halfway, hence both checks. Plovin and the X connection
    // are closed here, while the desktop they use still exists; the members are destroyed later.
    void TearDown() override {
        if (run_) run_->terminate();
        if (x_) XCloseDisplay(x_);
    }

    // The value of `script` in `window`, as the page's JSON.stringify writes
    // it: a value handed back by the web view loses its objects' key order.
    Json eval(const std::string& window, const std::string& script) {
        // Dumping the script as JSON turns it into a quoted JavaScript string, so quotes and line
        // breaks in it survive. window.eval runs it in the global scope, so a `var` used by one
        // call may be declared again by the next.
        Json answer = control_.eval(window, "JSON.stringify(window.eval(" + Json(script).dump() + "))");
        // A failed request, a missing window and a script that throws thus all look like null.
        // Polling callers rely on this: they simply try again.
        if (!answer.is_object() || answer.value("ok", false) != true) return nullptr;
        const Json text = answer.value("value", Json());
        // JSON.stringify gives no text for undefined, which ends up as null here. Text that does
        // not parse gives a discarded value instead of an exception.
        return text.is_string() ? Json::parse(text.get<std::string>(), nullptr, false) : Json();
    }

    // Runs `promise` in window `window` and waits for it to settle:
    // {"ok": resolved?, "value": value or reason}; null at the deadline.
    Json settle(const std::string& promise, const std::string& window = "main", std::chrono::seconds deadline = 90s) {
        // A number of its own for each call, so the result of an earlier promise cannot be taken
        // for this one, even if that one settles after its deadline.
        const std::string id = std::to_string(next_id_++);
        // The promise is started inside then(), so an exception thrown while starting it counts as
        // a rejection too. undefined is stored as null because JSON.stringify would drop the key.
        // The outcome stays in the page, where the loop below fetches it.
        eval(window, "window.__settled = window.__settled || {};"
                     "Promise.resolve().then(function () { return " + promise + "; }).then("
                     "function (v) { window.__settled[" + id + "] = {ok: true, value: v === undefined ? null : v}; },"
                     "function (e) { window.__settled[" + id + "] = {ok: false, value: String(e)}; }); 1");
        Json got;
        wait_until(
            [&] {
                // Null until one of the two handlers has run. The stored entry is an object in
                // both cases, so a rejection ends the wait just as a success does.
                got = eval(window, "window.__settled && window.__settled[" + id + "] || null");
                return got.is_object();
            },
            deadline);
        return got.is_object() ? got : Json();
    }

    // Null both when plovin lists no overlay and when its answer holds no window list. The fields
    // used by the tests are "xid" and "input".
    Json overlay_state() {
        Json windows = control_.request({{"op", "windows"}});
        if (!windows["value"].is_object() || !windows["value"].contains("float-controller")) return nullptr;
        return windows["value"]["float-controller"];
    }
    bool overlay_exists() { return !overlay_state().is_null(); }

    // The area inside the window manager's frame, in screen coordinates.
    Area client_area(std::uint64_t xid) {
        Window root = 0, child = 0;
        int gx = 0, gy = 0, x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        XSync(x_, False);
        if (!XGetGeometry(x_, xid, &root, &gx, &gy, &w, &h, &border, &depth)) return {};
        // XGetGeometry gives the position relative to the parent, which is the frame once the
        // window manager has put the window into one. Translating the window's own corner 0,0 to
        // the root gives its place on the screen; the size can be used as it is.
        XTranslateCoordinates(x_, xid, root, 0, 0, &x, &y, &child);
        return {x, y, static_cast<int>(w), static_cast<int>(h)};
    }
    // The window the window manager names as active on the root window, or 0 when the property is
    // missing or empty.
    std::uint64_t active_window() {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::uint64_t out = 0;
        if (XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                               XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
            data && n == 1)
            out = *reinterpret_cast<unsigned long*>(data);
        // Xlib allocates the buffer even for an empty property, so it is freed whether or not a
        // value was taken from it.
        if (data) XFree(data);
        return out;
    }

    // What the desktop and the overlay look like now, for failure messages.
    std::string scene(GameWindow& game) {
        // Asks plovin, the X server and the page anew. The assertions stream it only when they
        // fail, so a passing test does not pay for these requests.
        const Json s = overlay_state();
        std::ostringstream out;
        out << "active " << active_window() << ", game " << game.xid() << " at " << client_area(game.xid())
            << ", overlay " << s.dump();
        if (s.is_object()) out << " at " << client_area(s["xid"].get<std::uint64_t>());
        out << ", page body " << eval("float-controller", "document.body.style.display").dump() << ", drawer open "
            << eval("float-controller", "!document.getElementById('drawer').hidden").dump();
        return out.str();
    }

    // The overlay lies exactly on the game's client area.
    bool covers(GameWindow& game) {
        // Both areas are read again on each try, because the game's own move may still be under
        // way when the command returns. One moment of equality within the minute is enough.
        return wait_until(
            [&] {
                const Json s = overlay_state();
                return s.is_object() && client_area(s["xid"].get<std::uint64_t>()) == client_area(game.xid());
            },
            60s);
    }
    bool body_shown(bool shown) {
        // A hidden overlay keeps its window and only its page body is switched off, so this is not
        // the same as overlay_exists(). A page that has not set the style yet matches neither
        // value.
        return wait_until(
            [&] { return eval("float-controller", "document.body.style.display") == (shown ? "block" : "none"); }, 60s);
    }
    bool drawer_open(bool open) {
        // While the page does not answer, eval gives null, which equals neither true nor false. A
        // missing page therefore does not pass for a closed drawer.
        return wait_until([&] { return eval("float-controller", "!document.getElementById('drawer').hidden") == open; },
                          60s);
    }
    bool input_is(const std::function<bool(const Json&)>& pred) {
        // `pred` sees either the string "none" or an array of rectangles, so it must check the
        // type before indexing.
        return wait_until(
            [&] {
                const Json s = overlay_state();
                return s.is_object() && pred(s["input"]);
            },
            60s);
    }
    Json open_overlay(const Json& params) {
        // The dumped parameters are valid JavaScript as they stand. The answer is settle's: a
        // refused open has "ok" false and the reason as text in "value", and null means that it
        // did not settle in time.
        return settle("window.plovin.invoke('float_controller_window_open', {params: " + params.dump() + "})");
    }

    // Declared first and so destroyed last: the desktop outlives the service and plovin.
    std::unique_ptr<XDesktop> desktop_;
    Display* x_ = nullptr;
    std::unique_ptr<StandInService> service_;
    std::unique_ptr<PlovinRun> run_;
    Control control_;
    int next_id_ = 0;
};

// The success answer (keys in any order: the page's objects keep their own).
bool is_success(const Json& v) {
    // The size check rules out additional keys, and `data` must be present as null, not merely
    // absent.
    return v.is_object() && v.size() == 3 && v.value("success", false) == true && v.value("msg", "") == "成功" &&
           v.contains("data") && v["data"].is_null();
}

TEST_F(OverlayEndToEnd, FollowsTheGameAndAnswersItsHotkey) {
    GameWindow game(desktop_->display(), "Plovin Stand-in Game");
    ASSERT_TRUE(game.ready());

    // Opened by the game's process id; it shows once the game is in front
    // (the new overlay may have taken the focus).
    const Json opened = open_overlay(Json{{"targetWindowPid", std::to_string(game.pid())}});
    ASSERT_TRUE(opened.is_object()) << "the open did not settle\n" << run_->log_text();
    ASSERT_TRUE(is_success(opened["value"])) << opened;
    ASSERT_TRUE(game.command("activate"));
    ASSERT_TRUE(body_shown(true)) << scene(game) << "\n" << run_->log_text();
    EXPECT_TRUE(covers(game)) << scene(game);
    // Collapsed: only the button takes clicks.
    EXPECT_TRUE(input_is([](const Json& in) { return in.is_array() && in.size() == 1 && in[0]["width"] == 48; }))
        << overlay_state();

    // Another window in front hides it; the game's return shows it again.
    GameWindow other(desktop_->display(), "Another Program", "400x300", "600,400");
    ASSERT_TRUE(other.ready());
    ASSERT_TRUE(other.command("activate"));
    EXPECT_TRUE(body_shown(false)) << scene(game);
    // With the page hidden the window must let all clicks through to what lies below. That state
    // is the word "none", not an empty array.
    EXPECT_TRUE(input_is([](const Json& in) { return in == "none"; })) << overlay_state();
    ASSERT_TRUE(game.command("activate"));
    EXPECT_TRUE(body_shown(true)) << scene(game);

    // Moves and size changes of the game: the overlay follows.
    for (const char* step : {"move 300 200", "resize 1000 650", "move 50 60"}) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(game.command(step));
        // Compared with where the game really is, not with the numbers in the command, so the
        // frame the window manager adds makes no difference. The steps build on each other: the
        // last move is made at the new size.
        EXPECT_TRUE(covers(game)) << scene(game);
    }

    // Alt+H opens the drawer (the whole window takes clicks), again closes
    // it and hands the keyboard back to the game.
    const auto hotkey = [&] {
        // Tells only that the call was answered with success. The three-key list further down gets
        // the same answer without a match, so the drawer has to be checked separately.
        return is_success(settle("window.plovin.invoke('common_hotkeys_hit', {params: ['18', '72']})")["value"]);
    };
    ASSERT_TRUE(hotkey());
    EXPECT_TRUE(drawer_open(true));
    // Open and collapsed both give a single rectangle. The left edge at 0 and a width other than
    // the button's 48 tell them apart.
    EXPECT_TRUE(input_is([](const Json& in) { return in.is_array() && in.size() == 1 && in[0]["x"] == 0 && in[0]["width"] != 48; }))
        << overlay_state();
    ASSERT_TRUE(hotkey());
    EXPECT_TRUE(drawer_open(false));
    EXPECT_TRUE(wait_until([&] { return active_window() == game.xid(); }, 60s)) << "the game is not active";
    // Other key lists do nothing.
    EXPECT_TRUE(is_success(settle("window.plovin.invoke('common_hotkeys_hit', {params: ['18', '72', '17']})")["value"]));

    // Running info from main, many at once; the last one counts.
    const Json cheats = Json::array({Json::array({
        {{"uuid", "n1"}, {"type", "number"}, {"name", "Speed"}, {"zhCnName", "速度"}, {"category", "player"},
         {"args", {{"min", 0}, {"max", 0.5}, {"step", 0.2}}}},
        {{"uuid", "t1"}, {"type", "toggle"}, {"name", "God"}, {"category", "player"}, {"args", Json::object()}},
        {{"uuid", "s1"}, {"type", "slider"}, {"name", "Gravity"}, {"category", "player"}, {"args", {{"min", "a"}}}},
    }), Json::array({
        {{"uuid", "b1"}, {"type", "button"}, {"name", "Heal"}, {"category", "weapons"}, {"args", Json::object()}},
    })});
    // Keyed by the uuids of the list above. The starting values matter below: n1 at 0.1 is stepped
    // up, t1 at 0 is switched to 1, and b1 sends its 0.
    const Json values{{"n1", {{"value", 0.1}, {"hotkeys", Json::array({"F1", "F2"})}, {"description", "d"},
                              {"zhCnInstructions", "说明"}}},
                      {"t1", {{"value", 0}, {"hotkeys", Json::array({"F3"})}}},
                      {"s1", {{"value", 1}}},
                      {"b1", {{"value", 0}}}};
    const std::string info = Json{{"cheatList", cheats}, {"cheatsValues", values}}.dump();
    // `info` is already JSON text and is dumped once more into a quoted string, because the call
    // takes its params as text here and not as an object.
    const std::string notify =
        "window.plovin.invoke('float_controller_client_notify_running_info', {params: " + Json(info).dump() + "})";
    // Promise.all rejects as soon as one call does, so an array of 40 values shows that all of
    // them resolved.
    const Json many = settle("Promise.all(Array.from({length: 40}, function () { return " + notify + "; }))");
    ASSERT_TRUE(many.is_object());
    EXPECT_EQ(many["value"].size(), 40u) << many;
    // Three entries of the first group and one of the second. The calls may be answered before the
    // overlay page has drawn the list, hence the wait.
    ASSERT_TRUE(wait_until([&] { return eval("float-controller", "document.querySelectorAll('.cheat').length") == 4; }, 60s));
    // One heading per group, in list order, with the categories "player" and "weapons" shown under
    // their Chinese names.
    EXPECT_EQ(eval("float-controller",
                   "Array.from(document.querySelectorAll('.group-heading')).map(function (h) { return h.textContent; })"),
              Json::array({"玩家", "武器"}));
    // An entry with a zhCnName shows it in place of its name "Speed".
    EXPECT_EQ(eval("float-controller", "document.querySelector('[data-uuid=n1] .cheat-name').textContent"), "速度");
    // This slider's min is the text "a" and it has no max or step, so there is no range to slide
    // over and the control stays hidden.
    EXPECT_EQ(eval("float-controller", "document.querySelector('[data-uuid=s1] .slider').hidden"), true);

    // 0.1 + 0.2 sends 0.3, the next step stops at 0.5, a third sends nothing
    // (the toggle's value comes next).
    const auto click = [&](const char* selector, std::size_t expect_total) {
        // `expect_total` counts the changes main has received since it loaded, this click's
        // included, and the one at that position is returned. With 0 the click is made without
        // waiting, for clicks that should send nothing.
        eval("float-controller", "document.querySelector('" + std::string(selector) + "').click(); 1");
        if (expect_total == 0) return Json();
        Json sent;
        wait_until(
            [&] {
                sent = eval("main", "window.__cheats");
                return sent.is_array() && sent.size() >= expect_total;
            },
            60s);
        return sent.is_array() && sent.size() >= expect_total ? sent[expect_total - 1] : Json();
    };
    // Added as doubles, 0.1 and 0.2 give 0.30000000000000004. The comparison is exact, so the page
    // has to send the rounded 0.3.
    EXPECT_EQ(click("[data-uuid=n1] .plus", 1), (Json{{"uuid", "n1"}, {"value", 0.3}}));
    EXPECT_EQ(click("[data-uuid=n1] .plus", 2), (Json{{"uuid", "n1"}, {"value", 0.5}}));
    click("[data-uuid=n1] .plus", 0);
    // Also the check on the third plus: had it sent anything, that would be change number 3 and
    // would stand here in place of the toggle's.
    EXPECT_EQ(click("[data-uuid=t1] .switch", 3), (Json{{"uuid", "t1"}, {"value", 1}}));
    EXPECT_EQ(click("[data-uuid=b1] .apply", 4), (Json{{"uuid", "b1"}, {"value", 0}}));
    // A number entered directly goes unchanged, beyond the bounds too.
    eval("float-controller", "var i = document.querySelector('[data-uuid=n1] .entry'); i.value = '7';"
                             "i.dispatchEvent(new Event('change')); 1");
    // Setting a field from a script raises no event, so the change event is sent by hand above.
    // The value 7 lies beyond the max of 0.5, which limits the plus button but not direct entry.
    EXPECT_TRUE(wait_until([&] { return eval("main", "window.__cheats.length") == 5; }, 60s));
    EXPECT_EQ(eval("main", "window.__cheats[4]"), (Json{{"uuid", "n1"}, {"value", 7}}));
    eval("float-controller", "var i = document.querySelector('[data-uuid=n1] .entry'); i.value = ' -2.25 ';"
                             "i.dispatchEvent(new Event('change')); 1");
    EXPECT_TRUE(wait_until([&] { return eval("main", "window.__cheats.length") == 6; }, 60s));
    // The blanks around the number are dropped and it arrives as a number, though it lies below
    // the min of 0.
    EXPECT_EQ(eval("main", "window.__cheats[5]"), (Json{{"uuid", "n1"}, {"value", -2.25}}));

    // Without cheatsValues the list is not shown.
    const std::string no_values = Json{{"cheatList", cheats}, {"cheatsValues", nullptr}}.dump();
    // Sends the same list as before, with cheatsValues null, so the missing values alone must make
    // the page hide it.
    settle("window.plovin.invoke('float_controller_client_notify_running_info', {params: " + Json(no_values).dump() + "})");
    EXPECT_TRUE(wait_until([&] { return eval("float-controller", "document.getElementById('cheats').hidden") == true; }, 60s));

    // The game goes away: so does the overlay; a new game gets a new one.
    ASSERT_TRUE(game.command("destroy"));
    EXPECT_TRUE(wait_until([&] { return !overlay_exists(); }, 60s)) << "the overlay outlived the game";
    GameWindow second(desktop_->display(), "Second Game", "800x500", "200,150");
    ASSERT_TRUE(second.ready());
    // Opened by title this time, so both ways of naming the game are used in this test.
    const Json reopened = open_overlay(Json{{"targetWindowTitle", "Second Game"}});
    ASSERT_TRUE(reopened.is_object());
    EXPECT_TRUE(is_success(reopened["value"])) << reopened;
    ASSERT_TRUE(second.command("activate"));
    EXPECT_TRUE(body_shown(true)) << scene(second);
    EXPECT_TRUE(covers(second)) << scene(second);
}

// Opens and closes in a row and at once, as an impatient page would.
TEST_F(OverlayEndToEnd, AFailedOpenLeavesTheNextOneFree) {
    GameWindow game(desktop_->display(), "Plovin Stand-in Game");
    ASSERT_TRUE(game.ready());
    // No window of that process: the search gives up; an open meanwhile is refused.
    const Json failed = settle("Promise.all([" +
                               std::string("window.plovin.invoke('float_controller_window_open', {params: "
                                           "{targetWindowPid: '999999999'}})"
                                           ".then(function (v) { return 'ok'; }, function (e) { return String(e); })") +
                               ", new Promise(function (r) { setTimeout(r, 500); }).then(function () {"
                               " return window.plovin.invoke('float_controller_window_open', {params: "
                               "{targetWindowTitle: 'Plovin Stand-in Game'}}); })"
                               ".then(function (v) { return 'ok'; }, function (e) { return String(e); })])");
    ASSERT_TRUE(failed.is_object()) << run_->log_text();
    EXPECT_EQ(failed["value"][0], "未找到目标窗口") << failed;
    EXPECT_EQ(failed["value"][1], "浮动控制器已存在") << failed;
    // The refused call must not take effect later either, once the first search has given up.
    EXPECT_FALSE(overlay_exists());
    // The failed open gave up its claim: the next one opens.
    const Json opened = open_overlay(Json{{"targetWindowTitle", "Plovin Stand-in Game"}});
    ASSERT_TRUE(opened.is_object()) << run_->log_text();
    EXPECT_TRUE(opened["ok"] == true && is_success(opened["value"])) << opened;
    EXPECT_TRUE(overlay_exists());
    EXPECT_TRUE(is_success(settle("window.plovin.invoke('float_controller_window_close', {})")["value"]));
}

TEST_F(OverlayEndToEnd, RepeatedAndConcurrentOpensAndCloses) {
    GameWindow game(desktop_->display(), "Plovin Stand-in Game");
    ASSERT_TRUE(game.ready());
    // Resolves to "ok" or to the text of the refusal, so a refused open does not reject the whole
    // Promise.all.
    const std::string open = "window.plovin.invoke('float_controller_window_open', {params: {targetWindowTitle: "
                             "'Plovin Stand-in Game'}}).then(function (v) { return 'ok'; }, function (e) { return String(e); })";
    // The later rounds check that a close gives the claim back: their opens could not succeed if
    // anything of the round before still held it.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        const Json got = settle("Promise.all([" + open + "," + open + "," + open + "," + open + "])");
        ASSERT_TRUE(got.is_object()) << run_->log_text();
        // Which of the four wins is not fixed, so the answers are counted and not compared by
        // position.
        int ok = 0, exists = 0;
        for (const auto& v : got["value"]) {
            if (v == "ok") ++ok;
            if (v == "浮动控制器已存在") ++exists;
        }
        EXPECT_EQ(ok, 1) << got;
        EXPECT_EQ(exists, 3) << got;
        // Only its existence is checked. The game is not brought to the front in this test, so
        // whether the page shows is left open.
        EXPECT_TRUE(overlay_exists());
        const Json closed = settle("Promise.all([1, 2, 3].map(function () {"
                                   " return window.plovin.invoke('float_controller_window_close', {}); }))");
        ASSERT_TRUE(closed.is_object());
        ASSERT_EQ(closed["value"].size(), 3u) << closed;
        // Three closes meet one overlay, so closing when there is nothing left to close must also
        // answer with success.
        for (const auto& v : closed["value"]) EXPECT_TRUE(is_success(v)) << closed;
        // The answers may come before the window is gone. Waiting here keeps the next round from
        // starting while the old overlay is still listed.
        EXPECT_TRUE(wait_until([&] { return !overlay_exists(); }, 60s));
    }
    // Refusals come at once and leave nothing behind.
    const Json refused = open_overlay(Json{{"targetWindowPid", 5}});
    ASSERT_TRUE(refused.is_object());
    EXPECT_EQ(refused["value"], "target_window_pid、target_window_filepath、target_window_title至少需要一个参数");
    EXPECT_FALSE(overlay_exists());
    // Plovin itself must have come through the rounds; a process that had died would also show no
    // overlay in the check above.
    EXPECT_TRUE(run_->running());
}

}  // namespace

// Page calls through the real web view (scripts/test runs the suite under
// Xvfb): plovin's gtk shell against the stand-in service, whose page host
// serves the stress page as window "main". The long form is scripts/stress.
#include <gtest/gtest.h>

#include "support/page_stress.hpp"
#include "support/scoped_env.hpp"

#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using plovin::testing::Json;
using plovin::testing::PageStress;
using plovin::testing::resident_kb;
using plovin::testing::StandInService;

constexpr int kCalls = 2000;
constexpr std::int64_t kResidentSlackKb = 20 * 1024;
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer holds freed memory back in its quarantine, so
// resident memory says nothing of leaks there (its leak checker does).
constexpr bool kResidentMemoryIsBounded = false;
#else
constexpr bool kResidentMemoryIsBounded = true;
#endif

class PageCallsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
        ASSERT_TRUE(stress_.start()) << stress_.failure();
        ASSERT_TRUE(stress_.wait_ready()) << stress_.failure() << "\nlog:\n" << stress_.run().log_text();
    }
    // Window "main" comes to the front, as the real main page makes it do.
    void show_main() {
        stress_.eval("window.plovin.invoke('common_ui_load_complete', {}); 1");
        ASSERT_TRUE(stress_.run().wait_for_log("main window open success", 120s)) << stress_.run().log_text();
    }
    // The service's catalogue texts are enciphered with it.
    plovin::testing::ScopedEnv passphrase_{"PLOVIN_SERVER_TEXT_PASSPHRASE", "order2026"};
    PageStress stress_;
};

// A text of the reply as the page sees it: {"ok": resolved?, "value": value}.
Json reply(bool ok, Json value) { return Json{{"ok", ok}, {"value", std::move(value)}}; }

TEST_F(PageCallsEndToEnd, EveryCallOfAMixedTrafficGetsItsOwnReplyAndTheProgramLives) {
    show_main();
    auto refs = stress_.prepare();
    ASSERT_TRUE(refs) << refs.error();
    auto ref = [&](const std::string& id) { return Json::parse(refs->value(id, "null"), nullptr, false); };

    // The reference replies are right, so equal replies in the rounds are right too.
    const std::string bad_call = R"({"ok":false,"value":"bad page call"})";
    struct Case {
        const char* id;
        Json expected;
    };
    const Case exact[] = {
        {"repair_dns", reply(true, {{"success", true}, {"msg", "成功"}, {"data", nullptr}})},
        {"explorer_no_path", reply(false, "path不能为空")},
        {"relative_download_path", reply(false, "path 必须是绝对路径")},
        {"unknown", reply(false, "command no_such_command not found")},
        {"args_array", reply(false, "command common_hotkeys_hit missing argument params")},
        {"args_text", reply(false, "command common_explorer_local_file missing argument params")},
        {"not_an_object", reply(true, bad_call)},
        {"nameless", reply(true, bad_call)},
    };
    for (const auto& c : exact) EXPECT_EQ(ref(c.id), c.expected) << c.id;
    const Json config = ref("config");
    EXPECT_EQ(config["ok"], true) << config;
    EXPECT_EQ(config["value"]["success"], true) << config;
    EXPECT_EQ(config["value"]["msg"], "成功") << config;
    EXPECT_TRUE(config["value"]["data"].is_object() && !config["value"]["data"].empty()) << config;
    const Json path = ref("download_path");
    EXPECT_EQ(path["ok"], true) << path;
    EXPECT_TRUE(path["value"]["data"]["download_path"].is_string() &&
                !path["value"]["data"]["download_path"].get<std::string>().empty())
        << path;

    std::int64_t resident[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("round " + std::to_string(i + 1));
        auto round = stress_.round(kCalls, kCalls);
        ASSERT_TRUE(round) << round.error();
        EXPECT_EQ(round->answered, 2 * kCalls);
        EXPECT_EQ(round->wrong, 0) << round->samples.dump();
        EXPECT_GT(round->events_sent, 0);
        ASSERT_TRUE(stress_.run().running());
        resident[i] = resident_kb(stress_.run().pid());
    }
    if (kResidentMemoryIsBounded) {
        EXPECT_LE(resident[1], resident[0] + kResidentSlackKb)
            << "resident memory after round 1: " << resident[0] << " kB, after round 2: " << resident[1] << " kB";
    }
    EXPECT_EQ(stress_.eval("1 + 1"), 2) << "the page still answers";
}

// Calls answered 0 to 60 s late through the program's own reply path, amid
// 2 to 9 MB calls, rounds of traffic and a payment call with 4.5 MB keys left
// to its 60 s time-out after a custom window opened: every call gets its own
// reply, and the program lives. The long form is scripts/stress --long.
TEST_F(PageCallsEndToEnd, LateRepliesAmidLargeCallsAndTrafficEachReachTheirCall) {
    show_main();
    auto refs = stress_.prepare();
    ASSERT_TRUE(refs) << refs.error();
    ASSERT_TRUE(stress_.delay_replies("common_repair_dns", {0, 250, 1000, 5000, 15000, 30000, 45000, 60000}));
    stress_.eval("window.plovin.invoke('open_custom_window', {url: 'https://127.0.0.1/chat'}).catch(function () {}); 1");
    ASSERT_TRUE(stress_.mixed(40, 4, 2 << 20, 9 << 20, true));
    // The first run's delays are taken as its calls arrive; later ones wait less.
    ASSERT_TRUE(stress_.delay_replies("common_repair_dns", {0, 100, 1000, 3000}));
    Json state;
    int rounds = 0;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < deadline) {
        state = stress_.mixed_state();
        ASSERT_TRUE(state.is_object()) << "the page does not answer";
        if (!state["payments"].empty()) break;
        auto round = stress_.round(200, 200);
        ASSERT_TRUE(round) << round.error();
        EXPECT_EQ(round->wrong, 0) << round->samples.dump();
        ASSERT_TRUE(stress_.mixed(8, 1, 2 << 20, 3 << 20, false));
        ++rounds;
    }
    ASSERT_TRUE(plovin::testing::wait_until(
        [&] {
            state = stress_.mixed_state();
            return state.is_object() && state["done"] == state["runs"];
        },
        120s))
        << state.dump();
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(state["answered"], state["sent"]) << state.dump();
    EXPECT_EQ(state["wrong"], 0) << state.dump();
    EXPECT_GE(state["latest_ms"].get<double>(), 59000) << "no call was answered 60 s late: " << state.dump();
    ASSERT_EQ(state["payments"].size(), 1u) << state.dump();
    EXPECT_EQ(state["payments"][0], reply(false, "支付链接获取超时").dump()) << state.dump();
    ASSERT_TRUE(stress_.run().running());
    EXPECT_EQ(stress_.eval("1 + 1"), 2) << "the page still answers";
}

// A reply that comes after its page was replaced settles nothing in the new
// page, though the new page's pending call holds the same place in its count.
TEST_F(PageCallsEndToEnd, AReplyForAReplacedPageSettlesNoCallOfTheNewOne) {
    ASSERT_TRUE(stress_.delay_replies("common_get_download_path", {8000}));
    ASSERT_TRUE(stress_.delay_replies("common_repair_dns", {15000}));
    // The old page's first call; its reply is held back 8 s.
    ASSERT_EQ(stress_.eval("window.__old_page = true; window.plovin.invoke('common_get_download_path', {}); 1"), 1);
    stress_.eval("location.reload(); 1");
    ASSERT_TRUE(plovin::testing::wait_until(
        [&] { return stress_.eval("typeof window.stress === 'object' && window.__old_page === undefined") == true; },
        60s));
    // The new page's first call, pending while the old reply arrives.
    ASSERT_EQ(stress_.eval("window.__got = []; window.plovin.invoke('common_repair_dns', {})"
                           ".then(function (v) { window.__got.push(JSON.stringify(v)); }); 1"),
              1);
    Json got;
    ASSERT_TRUE(plovin::testing::wait_until(
        [&] {
            got = stress_.eval("window.__got");
            return got.is_array() && !got.empty();
        },
        60s));
    EXPECT_EQ(got, Json::array({Json{{"success", true}, {"msg", "成功"}, {"data", nullptr}}.dump()}));
    ASSERT_TRUE(stress_.run().running());
}

// The origin a call is checked against follows the page's navigations: a
// page that moved to an origin off the list is refused, and allowed again
// once it is back.
TEST_F(PageCallsEndToEnd, ACallIsCheckedAgainstTheOriginThePageHasNow) {
    const std::string listed = stress_.eval("location.origin").get<std::string>();
    const std::string path = stress_.eval("location.pathname + location.search").get<std::string>();
    const std::string port = stress_.eval("location.port").get<std::string>();
    ASSERT_TRUE(listed.starts_with("https://localhost")) << listed;
    const std::string other = "https://127.0.0.1:" + port;

    // The reply to a call made by the page once it is at `origin`.
    auto call_from = [&](const std::string& origin) {
        stress_.eval("location.href = " + Json(origin + path).dump() + "; 1");
        EXPECT_TRUE(plovin::testing::wait_until(
            [&] {
                return stress_.eval("location.origin === " + Json(origin).dump() +
                                    " && typeof window.plovin === 'object' && document.readyState === 'complete'") ==
                       true;
            },
            60s))
            << origin << "\nlog:\n" << stress_.run().log_text();
        stress_.eval("window.__got = null; window.plovin.invoke('common_repair_dns', {})"
                     ".then(v => { window.__got = JSON.stringify({ok: v}); },"
                     " e => { window.__got = JSON.stringify({err: e}); }); 1");
        Json got;
        EXPECT_TRUE(plovin::testing::wait_until(
            [&] {
                got = stress_.eval("window.__got");
                return got.is_string();
            },
            60s))
            << origin;
        return got.is_string() ? Json::parse(got.get<std::string>(), nullptr, false) : got;
    };

    const Json success = Json{{"success", true}, {"msg", "成功"}, {"data", nullptr}};
    EXPECT_EQ(call_from(listed), (Json{{"ok", success}}));
    EXPECT_EQ(call_from(other),
              (Json{{"err", "command common_repair_dns refused: origin " + other + " may not call commands"}}));
    EXPECT_EQ(call_from(listed), (Json{{"ok", success}}));
    ASSERT_TRUE(stress_.run().running());
}

// An event payload whose keys are in neither alphabetical nor a hash
// table's order, nested, with one key that a script's object literal would
// take as the prototype.
Json ordered_payload(int seq) {
    Json p = Json::object();
    p["seq"] = seq;
    for (int i = 0; i < 61; ++i)
        p["k" + std::to_string(i * 37 % 61)] = Json{{"zeta", i}, {"alpha", "值"}, {"mid", {{"y", 1}, {"b", 2}}}};
    p["__proto__"] = Json{{"y", seq}, {"b", true}};
    return p;
}

// Replies and events reach the page with their keys in the program's order,
// in a row and at once, while events come from several connections at once.
TEST_F(PageCallsEndToEnd, RepliesAndEventsKeepTheProgramsKeyOrder) {
    const auto fixture = [](const char* path) {
        return Json::parse(plovin::testing::read_text(StandInService::default_fixtures() / path));
    };
    auto success = [](const Json& data) { return Json{{"success", true}, {"msg", "成功"}, {"data", data}}.dump(); };
    const std::string list = success(fixture("static/game/title_list_2026.12.1.txt.plain"));
    const std::string detail = success(fixture("anon/game/detail/by/gameid/1024.plain"));

    ASSERT_EQ(stress_.eval(R"JS(
      window.__order = { events: [], replies: [], done: false, error: null };
      window.plovin.listen('order_probe', e => window.__order.events.push(JSON.stringify(e.payload)));
      (async () => {
        const out = window.__order;
        const text = v => JSON.stringify(v);
        for (let i = 0; i < 20; ++i) {
          out.replies.push(text(await window.plovin.invoke('vund_get_title_list', {})));
          out.replies.push(text(await window.plovin.invoke('vund_get_game_detail', { gameId: 1024 })));
        }
        const together = [];
        for (let i = 0; i < 20; ++i) {
          together.push(window.plovin.invoke('vund_get_title_list', {}).then(text));
          together.push(window.plovin.invoke('vund_get_game_detail', { gameId: 1024 }).then(text));
        }
        out.replies = out.replies.concat(await Promise.all(together));
        out.done = true;
      })().catch(e => { window.__order.error = String(e); window.__order.done = true; });
      1)JS"),
              1);
    constexpr int kEmitters = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> emitters;
    std::vector<std::string> failures(kEmitters);
    for (int e = 0; e < kEmitters; ++e) {
        emitters.emplace_back([&, e] {
            plovin::testing::Control control;
            if (!control.connect(stress_.control_path(), 10s)) {
                failures[e] = "no connection";
                return;
            }
            for (int i = 0; i < kEach && failures[e].empty(); ++i) {
                const Json r = control.request({{"op", "emit"}, {"window", "main"}, {"event", "order_probe"},
                                                {"payload", ordered_payload(e * kEach + i)}});
                if (r.value("ok", false) != true) failures[e] = r.dump();
            }
        });
    }
    for (auto& t : emitters) t.join();
    for (const auto& f : failures) ASSERT_EQ(f, "");

    Json order;
    ASSERT_TRUE(plovin::testing::wait_until(
        [&] {
            order = stress_.eval("window.__order");
            return order.is_object() && order["done"] == true && order["events"].size() >= kEmitters * kEach;
        },
        120s))
        << order.dump() << "\nlog:\n" << stress_.run().log_text();
    ASSERT_TRUE(order["error"].is_null()) << order["error"];
    ASSERT_EQ(order["replies"].size(), 80u);
    for (std::size_t i = 0; i < 80; ++i) EXPECT_EQ(order["replies"][i], i % 2 ? detail : list) << i;
    ASSERT_EQ(order["events"].size(), std::size_t(kEmitters * kEach));
    std::set<int> seen;
    int wrong = 0;
    std::string first_wrong;
    for (const auto& text : order["events"]) {
        const std::string got = text.get<std::string>();
        const int seq = Json::parse(got)["seq"].get<int>();
        seen.insert(seq);
        if (const std::string want = ordered_payload(seq).dump(); got != want && wrong++ == 0)
            first_wrong = "the page saw\n" + got + "\nthe program sent\n" + want;
    }
    EXPECT_EQ(wrong, 0) << first_wrong;
    EXPECT_EQ(seen.size(), std::size_t(kEmitters * kEach));
    ASSERT_TRUE(stress_.run().running());
}

// The loading window closes with its calls still pending, then window
// "main", the last one, with thousands pending: nothing crashes, the
// program keeps serving and at the end exits with 0.
TEST_F(PageCallsEndToEnd, WindowsClosedWhileTheirCallsArePendingCrashNothing) {
    const char* burst =
        "for (var i = 0; i < 500; i += 1) {"
        "  window.plovin.invoke(i % 2 ? 'no_such_command' : 'common_toggle_devtools', {params: {windowName: 'loading'}})"
        "    .catch(function () {});"
        "}"
        "window.plovin.window.close(); 1";
    stress_.eval(burst, "loading");
    const bool closed = plovin::testing::wait_until(
        [&] {
            if (!stress_.run().running()) return true;
            Json windows = stress_.control().request({{"op", "windows"}});
            return windows["value"].is_object() && !windows["value"].contains("loading");
        },
        60s);
    ASSERT_TRUE(stress_.run().running()) << "plovin ended; output:\n" << PageStress::tail(stress_.run().output());
    ASSERT_TRUE(closed) << "window loading still open";
    show_main();
    auto refs = stress_.prepare();
    ASSERT_TRUE(refs) << refs.error();

    stress_.eval("window.stress.close_while_pending(" + std::to_string(kCalls) + ")");
    EXPECT_EQ(stress_.run().wait_exit(120s), 0) << PageStress::tail(stress_.run().output());
}

}  // namespace

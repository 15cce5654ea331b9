// Page calls through the real web view (scripts/test runs the suite under
// Xvfb): plovin's gtk shell against the stand-in service, whose page host
// serves the stress page as window "main". The long form is scripts/stress.
#include <gtest/gtest.h>

#include "support/page_stress.hpp"

namespace {

using namespace std::chrono_literals;
using plovin::testing::Json;
using plovin::testing::PageStress;
using plovin::testing::resident_kb;

constexpr int kCalls = 2000;
constexpr std::int64_t kResidentSlackKb = 20 * 1024;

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
    EXPECT_LE(resident[1], resident[0] + kResidentSlackKb)
        << "resident memory after round 1: " << resident[0] << " kB, after round 2: " << resident[1] << " kB";
    EXPECT_EQ(stress_.eval("1 + 1"), 2) << "the page still answers";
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

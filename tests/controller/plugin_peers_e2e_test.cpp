// End to end under X: the real plovin (gtk shell) against the stand-in
// service and plugins that misbehave as peers. A cloud-save plugin that
// takes its requests but never reads them holds no command past its bound,
// the login's platform request included; a trainer core that reads late
// finds the program's writer gone at its deadline; a cloud-save plugin that
// never serves its pipe is ended and the next call starts another; a start
// that waits behind a stop which finds the core gone starts the core again.
#include <gtest/gtest.h>

#include "main/child_process.hpp"
#include "platform/process.hpp"
#include "support/page_script.hpp"
#include "support/main_window_run.hpp"
#include "support/standin_cloud_save.hpp"
#include "support/standin_core.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// __pp.call(id, name, args) starts a call whose reply goes to __pp.log under
// id; `big` arguments carry a text of that many bytes made in the page.
constexpr const char* kPageScript = R"JS(
(function () {
  const out = { log: [] };
  window.__pp = out;
  out.call = (id, name, args, big) => {
    if (big) args.params.blob = 'x'.repeat(big);
    window.plovin.invoke(name, args).then(v => out.log.push({ id: id, ok: v }), e => out.log.push({ id: id, err: e }));
    return 1;
  };
  return 1;
})()
)JS";

const Json cloud_save_success = Json{{"ok", Json{{"success", true}, {"msg", "成功"}, {"data", {{"status", 1}}}}}};

class PluginPeersEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
        ASSERT_TRUE(e2e_.service_started()) << e2e_.failure();
        e2e_.options.extra_env["PLOVIN_PIPE_WRITE_TIMEOUT"] = "3";
        run_ = &e2e_.run();
        plugins_ = run_->dir() / "appdata" / kAppIdentifier / "plugins";
        fs::create_directories(cloud_save());
        fs::create_directories(core());
    }
    void TearDown() override {
        if (!run_) return;
        for (int pid : core_pids(core())) ::kill(pid, SIGKILL);
        end_cloud_save_plugins(cloud_save());
        for (const auto& e : jsonl(plugins_ / "share_game" / "standin_record.jsonl"))
            if (const int pid = e.value("pid", 0);
                pid > 0 && platform::process_name(static_cast<std::uint32_t>(pid)) == "PLGameService.exe")
                ::kill(pid, SIGKILL);
        run_->terminate();
    }
    void open() {
        ASSERT_TRUE(e2e_.open()) << e2e_.failure();
        ASSERT_EQ(control_.eval("main", kPageScript)["ok"], true);
    }

    fs::path cloud_save() const { return plugins_ / "cloud_save"; }
    fs::path core() const { return plugins_ / "xgq"; }

    void call(const std::string& id, const std::string& name, const Json& args, std::size_t big = 0) {
        const auto r = control_.eval("main", "window.__pp.call(" + Json(id).dump() + ", " + Json(name).dump() + ", " +
                                                 args.dump() + ", " + std::to_string(big) + ")");
        ASSERT_EQ(r["ok"], true) << r.dump();
    }
    // The reply logged under `id`, {ok: …} or {err: …}; null when none came in time.
    Json reply(const std::string& id, std::chrono::seconds limit) {
        return wait_logged_entry(control_, "main", "window.__pp.log", id, limit);
    }
    Json call_and_wait(const std::string& id, const std::string& name, const Json& args, std::chrono::seconds limit) {
        call(id, name, args);
        return reply(id, limit);
    }
    std::string diagnostics() const { return e2e_.diagnostics(); }

    MainWindowRun e2e_;
    PlovinRun* run_ = nullptr;
    Control& control_ = e2e_.control;
    fs::path plugins_;
};

// The login of a 1 MB order writes its platform request to a plugin that
// takes the connection and never reads; the request's write ends at its
// deadline, and the cloud-save calls made while it was stuck all answer.
TEST_F(PluginPeersEndToEnd, APeerThatNeverReadsKeepsNoCommandFromAnswering) {
    write_cloud_save_knobs(cloud_save(), Json{{"read_after_ms", 600000}, {"silent", true}});
    open();
    const std::string order(1u << 20, 'A');
    const auto login = call_and_wait("login", "share_game_login_game",
                                     Json{{"params", {{"orderNo", order}, {"gameID", 300}, {"platform", 2}}}}, 120s);
    ASSERT_EQ(login.dump(), cloud_save_success.dump()) << login.dump() << diagnostics();
    // The platform request's connection is the plugin's first: taken, never read.
    ASSERT_TRUE(wait_until([&] { return !cloud_save_events(cloud_save(), "accepted").empty(); }, 120s))
        << diagnostics();

    const char* names[] = {"cloud_save_get_local_archives_list", "cloud_save_save_local_archives",
                           "cloud_save_archives_rename", "cloud_save_upload_cloud_archives"};
    for (int i = 0; i < 4; ++i) call("save" + std::to_string(i), names[i], Json{{"params", {{"n", i}}}});
    for (int i = 0; i < 4; ++i) {
        const auto r = reply("save" + std::to_string(i), 60s);
        const bool answered = r == cloud_save_success || r == Json{{"err", "发送失败"}};
        EXPECT_TRUE(answered) << names[i] << ": " << r.dump() << diagnostics();
    }
    EXPECT_TRUE(wait_until([&] { return run_->log_text().find("PlatformLogin 发送失败") != std::string::npos; }, 60s))
        << diagnostics();
    EXPECT_NE(run_->log_text().find("took no whole message"), std::string::npos);
    // The pipe is free: a call alone goes through.
    EXPECT_EQ(call_and_wait("alone", "cloud_save_apply_local_archives", Json{{"params", {{"n", 9}}}}, 60s).dump(),
              cloud_save_success.dump());
}

// A trainer request of 1 MB to a core that reads each connection only 8 s
// after taking it: the writer has closed its end at its 3 s deadline, so the
// core finds the request cut short, answers nothing, and the call fails
// after its own bound. A writer without a deadline would still be there and
// hand the core the whole request.
TEST_F(PluginPeersEndToEnd, CoreRequestWritersEndAtTheirDeadline) {
    write_core_script(core(), Json{{"read_after_ms", 8000}});
    open();
    const std::size_t big = 1u << 20;
    call("check", "vund_check_anticheat", Json{{"params", {{"n", 1}}}}, big);
    const auto r = reply("check", 120s);
    EXPECT_EQ(r, (Json{{"err", "失败"}})) << r.dump().substr(0, 300) << diagnostics();
    std::vector<Json> requests;
    ASSERT_TRUE(wait_until(
        [&] {
            requests.clear();
            for (auto& e : core_record(core()))
                if (e.value("event", std::string()) == "request") requests.push_back(std::move(e));
            return !requests.empty();
        },
        60s))
        << diagnostics();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_LT(requests[0].value("bytes", std::size_t{0}), big) << "the whole request reached the core";
    EXPECT_GT(requests[0].value("bytes", std::size_t{0}), 0u);
}

// A cloud-save plugin that runs without serving its request pipe is ended at
// the launch bound; the next call starts another, which serves.
TEST_F(PluginPeersEndToEnd, ACloudSavePluginThatDoesNotServeIsReplacedAtTheNextCall) {
    write_cloud_save_knobs(cloud_save(), Json{{"serve_delay_ms", 600000}});
    open();
    const auto first = call_and_wait("first", "cloud_save_get_local_archives_list", Json{{"params", {{"n", 1}}}}, 120s);
    EXPECT_EQ(first, (Json{{"err", "拉起超时"}})) << first.dump() << diagnostics();
    auto starts = cloud_save_events(cloud_save(), "start");
    ASSERT_EQ(starts.size(), 1u);
    const auto unserving = starts[0]["pid"].get<std::uint32_t>();
    EXPECT_TRUE(wait_until([&] { return !platform::process_name(unserving).has_value(); }, 30s))
        << "the plugin that did not serve still runs";

    write_cloud_save_knobs(cloud_save(), Json::object());
    const auto second = call_and_wait("second", "cloud_save_get_local_archives_list", Json{{"params", {{"n", 2}}}}, 120s);
    EXPECT_EQ(second.dump(), cloud_save_success.dump()) << second.dump() << diagnostics();
    starts = cloud_save_events(cloud_save(), "start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[1]["pid"].get<std::uint32_t>(), unserving);
    EXPECT_TRUE(wait_until([&] { return cloud_save_requests(cloud_save()) == std::vector<std::string>{R"({"n":2})"}; }, 60s));
}

// The core takes "stopVund" and ends without answering; a start made while
// that stop waits passes its check (the trainer still counts as running) and
// waits for the stop, which then finds the core gone. The start starts the
// core again and its "startVund" reaches the new core.
TEST_F(PluginPeersEndToEnd, AStartBehindAStopThatFindsTheCoreGoneStartsTheCoreAgain) {
    write_core_script(core(), Json{{"methods", {{"stopVund", {{"no_answer", true}, {"exit", 0}}}}}});
    open();
    const Json success1 = Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", {{"n", 1}}}}}};
    ASSERT_EQ(call_and_wait("start1", "vund_start", Json{{"params", {{"n", 1}}}}, 120s).dump(), success1.dump())
        << diagnostics();
    call("stop", "vund_stop", Json::object());
    ASSERT_TRUE(wait_core_record(core(), core_event("exit"), 1, 60s)) << diagnostics();
    call("start2", "vund_start", Json{{"params", {{"n", 2}}}});

    const Json stopped = Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", nullptr}}}};
    EXPECT_EQ(reply("stop", 60s).dump(), stopped.dump()) << diagnostics();
    const Json success2 = Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", {{"n", 2}}}}}};
    EXPECT_EQ(reply("start2", 150s).dump(), success2.dump()) << diagnostics();
    EXPECT_EQ(core_pids(core()).size(), 2u) << "the core was not started again";
}

}  // namespace
}  // namespace plovin::testing

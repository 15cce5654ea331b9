/*
 * Feeds status texts to share_game_notify_steps on a headless shell and checks what comes out:
 * events on window "main", the login_state in the shared session, and JSON written to a request
 * pipe. SetUp registers a bridge whose request side is the pipe served by peer_, so a
 * PlatformLogin call ends up in peer_->texts(). A test sets the session first, then either runs a
 * text to its end or spawns it to overlap with another. Steps from overlapping work are compared
 * as sets, because their order is not fixed.
 */
#include "services/share_game/run_steps.hpp"

#include "runtime/log.hpp"
#include "services/share_game/share_game_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <set>

namespace plovin::services::share_game {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using plovin::testing::eventually;

// ordered_json keeps insertion order, so comparing dump() strings also checks that the keys come
// as step, status, msg.
Json step(unsigned s, unsigned status, std::string msg) { return Json{{"step", s}, {"status", status}, {"msg", msg}}; }

class RunStepsTest : public plovin::testing::ShareGameShellTest {
protected:
    // The peer has to exist before register_bridge, which takes the request pipe's name from it.
    void SetUp() override {
        ShareGameShellTest::SetUp();
        shell::managed_states().clear();
        options_.waits = plovin::testing::scaled_waits();
        options_.cloud_save_bridge_state = "testCloudSaveBridge";
        peer_ = std::make_unique<plovin::testing::RequestPipePeer>(plovin::testing::own_pipe_name("request"));
        register_bridge(peer_->name());
    }
    // Drops the bridge before the peer that serves its request pipe; the session is reset last.
    void TearDown() override {
        shell::managed_states().clear();
        peer_.reset();
        ShareGameShellTest::TearDown();
    }
    // Clears the managed states first, so a second call within a test replaces the bridge instead
    // of adding to it. A failed ASSERT here returns from this helper but does not stop the calling
    // test.
    void register_bridge(const std::string& request_pipe) {
        shell::managed_states().clear();
        ASSERT_TRUE(shell::managed_states().manage(
            options_.cloud_save_bridge_state,
            shell::make_managed<bridge::BridgePipe>(
                bridge::bridge_pipe_new(plovin::testing::own_pipe_name("reply"), request_pipe))));
    }
    // Blocks until the steps call itself has finished. For "connect", the tests still poll
    // afterwards for the remaining events.
    void run(std::string text) {
        ASSERT_TRUE(runtime::block_on(share_game_notify_steps(app::AppHandle{"main"}, std::move(text), options_)));
    }
    // Starts the steps without waiting, so a test can change the session or send a second text
    // meanwhile. The caller joins the handle.
    runtime::JoinHandle<void> spawn(std::string text) {
        return runtime::spawn(share_game_notify_steps(app::AppHandle{"main"}, std::move(text), options_));
    }

    plovin::testing::ScratchDir dir_;
    // Uses dir_, so it must stay declared after it. As a member it is in place before SetUp
    // creates any pipe.
    plovin::testing::ScopedEnv pipes_{"PLOVIN_PIPE_DIR", (dir_.path() / "pipes").string()};
    RunStepOptions options_;
    std::unique_ptr<plovin::testing::RequestPipePeer> peer_;
};

// Step 1 texts become a run-steps event with status 1 for the found path and 0 for failures; other
// texts go out unchanged as a status message, and the last two cases emit nothing. None of them
// may move login_state away from 1.
TEST_F(RunStepsTest, CodesToEvents) {
    const std::string antivirus = "游戏登录失败，可能是被杀软拦截，请您手动退出杀软、关闭防火墙后再试！";
    struct Case {
        std::string text;
        std::vector<shell::EmittedEvent> want;
    };
    const std::vector<Case> cases{
        {"find game path success", {{kRunStepsEvent, step(1, 1, "find game path success")}}},
        {"failed to find steam path", {{kRunStepsEvent, step(1, 0, "failed to find steam path")}}},
        {"failed to find riot path", {{kRunStepsEvent, step(1, 0, "failed to find riot path")}}},
        {"failed to start game", {{kRunStepsEvent, step(1, 0, "failed to start game")}}},
        {"failed to find epic path", {{kRunStepsEvent, step(1, 0, "failed to find epic path")}}},
        {"lostconn", {{kStatusMsgEvent, Json{{"msg", "lostconn"}}}}},
        {"订单不在租赁中", {{kStatusMsgEvent, Json{{"msg", "订单不在租赁中"}}}}},
        {"invalid game", {{kStatusMsgEvent, Json{{"msg", "invalid game"}}}}},
        {"something else", {{kStatusMsgEvent, Json{{"msg", "something else"}}}}},
        {antivirus, {{kStatusMsgEvent, Json{{"msg", antivirus}}}}},
        {"lostconn502", {}},
        {"platformclosed", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Events pile up across the cases, so just the tail belongs to this one. After the first
        // case has emitted one event, before is 1 and the second case starts reading at index 1.
        const auto before = events().size();
        set_session(1);
        run(c.text);
        const auto all = events();
        std::vector<shell::EmittedEvent> got(all.begin() + static_cast<long>(before), all.end());
        // Must be fatal: the loop below indexes c.want by the size of got.
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].event, c.want[i].event);
            EXPECT_EQ(got[i].payload.dump(), c.want[i].payload.dump());
        }
        EXPECT_EQ(login_state(), 1);
    }
    // Checked once after the loop, since the peer keeps what it received from the whole run.
    EXPECT_TRUE(peer_->texts().empty());
}

// No "login success" follows, so login_state stays 1 and the watcher ends with step 3 "fail". The
// limit of 300 ms replaces the scaled 30 s to keep this quick.
TEST_F(RunStepsTest, ConnectAloneReportsStepTwoThenFailsWhenTheWaitRunsOut) {
    options_.waits.watcher_limit = 300ms;
    set_session(1);
    run("connect");
    ASSERT_TRUE(eventually([&] { return payloads(kRunStepsEvent).size() == 2; }));
    const auto got = payloads(kRunStepsEvent);
    std::set<std::string> texts{got[0].dump(), got[1].dump()};
    EXPECT_EQ(texts, (std::set<std::string>{step(2, 1, "success").dump(), step(3, 0, "fail").dump()}));
    EXPECT_FALSE(shell_->window("main")->minimized);
}

// "login success" arrives while "connect" is still in its 1 s step delay. It contributes step 4
// and moves the session to 3, which lets the watcher of "connect" report step 3 as success; step 2
// follows when the delay is over.
TEST_F(RunStepsTest, ConnectThenLoginSuccessLogsInOnThePlatform) {
    options_.waits.connect_step_delay = 1s;
    set_session(1, "A1", 2);
    auto connect = spawn("connect");
    auto success = spawn("login success");
    ASSERT_TRUE(success.join_blocking());
    ASSERT_TRUE(connect.join_blocking());
    ASSERT_TRUE(eventually([&] { return payloads(kRunStepsEvent).size() == 3; }));
    std::set<std::string> got;
    for (const auto& p : payloads(kRunStepsEvent)) got.insert(p.dump());
    EXPECT_EQ(got, (std::set<std::string>{step(2, 1, "success").dump(), step(3, 1, "success").dump(),
                                          step(4, 1, "success").dump()}));
    EXPECT_TRUE(shell_->window("main")->minimized);
    EXPECT_EQ(login_state(), 3);
    // The peer stores a text after reading its connection to the end, which may be later than the
    // join above.
    ASSERT_TRUE(eventually([&] { return peer_->texts().size() == 1; }));
    EXPECT_EQ(peer_->texts()[0], R"({"jsonrpc":"2.0","method":"PlatformLogin","params":{"order_no":"A1","platform_type":2}})");
    EXPECT_TRUE(payloads(kStatusMsgEvent).empty());
}

// Order number and platform come from the session as they are: non-ASCII text is not escaped and a
// negative platform keeps its sign.
TEST_F(RunStepsTest, PlatformLoginCarriesTheSession) {
    struct Case {
        std::string order_no;
        std::int64_t platform;
        std::string want;
    };
    const std::vector<Case> cases{
        {"A1", 2, R"({"jsonrpc":"2.0","method":"PlatformLogin","params":{"order_no":"A1","platform_type":2}})"},
        {"订单7", -3, R"({"jsonrpc":"2.0","method":"PlatformLogin","params":{"order_no":"订单7","platform_type":-3}})"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order_no);
        // Also puts login_state back to 1, as the previous case left it at 3.
        set_session(1, c.order_no, c.platform);
        run("login success");
        ++n;
        // Texts accumulate in the peer, so the second case waits for two and back() is its own.
        ASSERT_TRUE(eventually([&] { return peer_->texts().size() == n; }));
        EXPECT_EQ(peer_->texts().back(), c.want);
        EXPECT_EQ(login_state(), 3);
    }
}

// With login_state 0 the text is ignored: no event, no minimizing and no request.
TEST_F(RunStepsTest, LoginSuccessWithoutALoginDoesNothing) {
    set_session(0, "", 0);
    run("login success");
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(shell_->window("main")->minimized);
    EXPECT_EQ(login_state(), 0);
    // A marker written after it arrives alone.
    ASSERT_TRUE(runtime::block_on(bridge::pipe_write(peer_->name(), Json("marker"))));
    ASSERT_TRUE(eventually([&] { return !peer_->texts().empty(); }));
    // A stray PlatformLogin would show as an extra item here. The marker is a JSON string, so its
    // quotes are part of the text.
    EXPECT_EQ(peer_->texts(), std::vector<std::string>{"\"marker\""});
}

// Minimizing depends on the window being visible, but the step event goes out either way.
TEST_F(RunStepsTest, HiddenMainStaysHidden) {
    ASSERT_TRUE(shell_->hide("main"));
    set_session(1);
    run("login success");
    const auto main = shell_->window("main");
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(main->minimized);
    EXPECT_EQ(payloads(kRunStepsEvent).size(), 1u);
}

// Setting the state to 0 ends the watcher without a step 3 event, while step 2 is still reported
// after its delay.
TEST_F(RunStepsTest, StopBeforeTheLoginEndsTheWatcherSilently) {
    // A watcher still going would give up long before step 2 is due.
    options_.waits.watcher_limit = 100ms;
    options_.waits.connect_step_delay = 1500ms;
    set_session(1);
    auto connect = spawn("connect");
    set_session(0, "", 0);
    ASSERT_TRUE(connect.join_blocking());
    // The join returns once the 1500 ms step delay is over, far past the 100 ms limit, so a "fail"
    // from a live watcher would already be in this list.
    const auto got = payloads(kRunStepsEvent);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dump(), step(2, 1, "success").dump());
}

// The watcher accepts a session that is already at 3 when it starts, so the order of "connect" and
// the login does not matter.
TEST_F(RunStepsTest, ConnectAfterThePlatformLoginReportsSuccess) {
    set_session(3);
    run("connect");
    ASSERT_TRUE(eventually([&] { return payloads(kRunStepsEvent).size() == 2; }));
    std::set<std::string> got;
    for (const auto& p : payloads(kRunStepsEvent)) got.insert(p.dump());
    EXPECT_TRUE(got.contains(step(3, 1, "success").dump()));
}

// Points the bridge at a pipe name that nobody serves. The send error is logged, yet the step
// event is emitted and login_state still reaches 3.
TEST_F(RunStepsTest, FailedPlatformLoginIsLoggedAndTheStateStillMovesOn) {
    register_bridge(plovin::testing::own_pipe_name("nobody"));
    log::Capture capture;
    set_session(1);
    run("login success");
    EXPECT_EQ(login_state(), 3);
    EXPECT_TRUE(capture.contains(log::Level::error, "Plovin::services::share_game", "PlatformLogin 发送失败"));
    EXPECT_EQ(payloads(kRunStepsEvent).size(), 1u);
}

// login_state is 2 during the delay and would become 3 after it. A stop in between must win, so
// the 0 may not be overwritten.
TEST_F(RunStepsTest, StopDuringTheLoginSuccessDelayKeepsTheSessionStopped) {
    options_.waits.login_success_delay = 300ms;
    set_session(1);
    auto success = spawn("login success");
    // Waiting for 2 proves the delay has begun; 300 ms instead of the scaled 25 ms leaves time to
    // stop within it.
    ASSERT_TRUE(eventually([&] { return login_state() == 2; }));
    set_session(0, "", 0);
    ASSERT_TRUE(success.join_blocking());
    EXPECT_EQ(login_state(), 0);
}

}  // namespace
}  // namespace plovin::services::share_game

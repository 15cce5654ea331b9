/*
 * Runs the reply side of the cloud-save bridge from pipe to page: raw connections write text to a
 * reply pipe, and the tests read what reaches the window labelled main of a headless shell as
 * events. One test takes the bridge's own init; the others wire the channel and the forwarding
 * task by hand, so that they can hold back the consumer or send before the window exists. Main has
 * to be open before a message is forwarded, otherwise the message leaves a log line and no event.
 * Log captures therefore serve as a check and also as a signal that a message was handled.
 */
#include "services/cloud_save/bridge.hpp"

#include "runtime/log.hpp"
#include "shell/headless.hpp"
#include "support/pipe_fixture.hpp"
#include "support/standin_cloud_save.hpp"

#include <set>

#include <gtest/gtest.h>

#include <thread>

namespace plovin::services::cloud_save {
namespace {

using namespace std::chrono_literals;
using bridge::Json;
using plovin::testing::raw_message;

runtime::Async<shell::Managed<bridge::BridgePipe>> managed_bridge(app::AppHandle app) {
    auto init = cloud_save_bridge_init(std::move(app));
    co_return shell::make_managed<bridge::BridgePipe>(co_await std::move(init));
}

// Each test gets a fresh shell with no window in it and decides itself when main opens, because
// that moment settles which messages become events.
class ForwardTest : public plovin::testing::PipeFolderTest {
protected:
    void SetUp() override {
        PipeFolderTest::SetUp();
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
    }
    void open_main() {
        shell::WindowOptions main;
        main.label = "main";
        main.page.url = "https://page.test/";
        ASSERT_TRUE(shell_->open_window(main).has_value());
    }
    // Checks the event name while collecting, so a stray event in main fails the test that asks
    // for the payloads.
    std::vector<Json> payloads() const {
        std::vector<Json> out;
        for (const auto& e : shell_->events("main")) {
            EXPECT_EQ(e.event, "cloudsave_to_js");
            out.push_back(e.payload);
        }
        return out;
    }
    static std::size_t forwarded_lines(const log::Capture& capture) {
        std::size_t n = 0;
        for (const auto& r : capture.records("Plovin::services::cloud_save"))
            if (r.level == log::Level::info && r.field("msg").value_or("").starts_with("cloud_save msg: ")) ++n;
        return n;
    }

    std::shared_ptr<shell::HeadlessShell> shell_;
};

TEST_F(ForwardTest, PluginMessagesReachMainUnchanged) {
    open_main();
    log::Capture capture;
    auto pipe = runtime::block_on(managed_bridge(app::AppHandle{"loading"})).value();
    const std::string reply = path_of(pipe->lock_blocking()->reply_pipe_name);
    EXPECT_EQ(pipe->lock_blocking()->request_pipe_name, bridge::cloud_save_request_pipe_name);

    struct Case {
        const char* name;
        std::string text;
        std::vector<Json> want;  // the events it adds
    };
    const Case cases[] = {
        {"object members keep their order", R"({"b":1,"a":[true,null]})",
         {Json::parse(R"({"b":1,"a":[true,null]})")}},
        {"a JSON string stays a string", R"("保存成功")", {Json("保存成功")}},
        {"text that is not JSON is dropped", "12ab", {}},
        {"an empty connection is dropped", "", {}},
        {"the next message after those", R"({"n":2})", {Json{{"n", 2}}}},
    };
    // The shell keeps its events from case to case, so the expected list grows with them: 1, 2, 2,
    // 2 and finally 3 entries.
    std::vector<Json> want;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(raw_message(reply, c.text));
        want.insert(want.end(), c.want.begin(), c.want.end());
        // A dropped text gives no event to wait for. The last case shows that the bridge still
        // reads after the drops, and the comparison below would reveal an extra event.
        if (!c.want.empty()) {
            ASSERT_TRUE(shell_->wait_events("main", want.size(), 30s));
        }
    }
    EXPECT_EQ(payloads(), want);
    // Compares the text as well, which pins b ahead of a.
    EXPECT_EQ(payloads()[0].dump(), R"({"b":1,"a":[true,null]})");

    // Thirty back to back, each logged once.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(raw_message(reply, "{\"i\":" + std::to_string(i) + "}"));
    ASSERT_TRUE(shell_->wait_events("main", want.size() + 30, 60s));
    const auto all = payloads();
    // The sends run one after another, so the order is expected to hold: number i sits at index 3
    // + i, behind the table's three events.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(all[want.size() + i], (Json{{"i", i}}));
    // 33 lines in all, three from the table and thirty from the loop; the two dropped texts add
    // none.
    EXPECT_EQ(forwarded_lines(capture), want.size() + 30);
    EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::services::cloud_save",
                                 R"(cloud_save msg: Object {"b": Number(1), "a": Array [Bool(true), Null]})"));
}

TEST_F(ForwardTest, ReadersWaitWhileTheChannelIsFull) {
    open_main();
    auto pipe = bridge::bridge_pipe_new("full_reply", "full_request");
    auto [tx, rx] = runtime::make_channel<Json>(forward_channel_capacity);
    // Registers the sender by hand instead of through init, so no forwarding task empties the
    // channel until the test starts one.
    runtime::block_on(bridge::bridge_pipe_add_listener(pipe, forward_listener_key, std::move(tx))).value();
    const std::string reply = path_of("full_reply");

    // Nobody takes from the channel yet: 24 fit, the other readers wait.
    std::atomic<int> delivered{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < 30; ++i)
        peers.emplace_back([&, i] {
            if (raw_message(reply, "{\"i\":" + std::to_string(i) + "}")) ++delivered;
        });
    // Six of the thirty peers are still held inside raw_message here; they return once the
    // forwarder makes room.
    ASSERT_TRUE(plovin::testing::wait_for([&] { return delivered.load() == 24; }, 60s)) << delivered.load();
    auto forward = runtime::spawn(cloud_save_msg_forward(app::AppHandle{"loading"}, std::move(rx)));
    for (auto& p : peers) p.join();
    EXPECT_EQ(delivered.load(), 30);
    ASSERT_TRUE(shell_->wait_events("main", 30, 60s));
    // The peers run at the same time, so their order is open. A set of 30 distinct numbers shows
    // that none was lost.
    std::set<int> seen;
    for (const auto& p : payloads()) seen.insert(p["i"].get<int>());
    EXPECT_EQ(seen.size(), 30u);
    pipe = {};
    forward.abort();
}

TEST_F(ForwardTest, MessagesBeforeMainAreDroppedAfterTheirLogLine) {
    auto [tx, rx] = runtime::make_channel<Json>(forward_channel_capacity);
    auto forward = runtime::spawn(cloud_save_msg_forward(app::AppHandle{"loading"}, std::move(rx)));
    log::Capture capture;
    ASSERT_EQ(runtime::block_on(tx.send(Json{{"early", true}})).value_or(false), true);
    // Without this wait main could open while the early message is still queued, and it would then
    // be delivered.
    ASSERT_TRUE(capture.wait_for([](const log::Record& r) {
        return r.field("msg").value_or("").find("early") != std::string::npos;
    }));
    open_main();
    ASSERT_EQ(runtime::block_on(tx.send(Json{{"type", 1}, {"msg", "saved"}})).value_or(false), true);
    // Gives up the last sender, which closes the channel and lets the forwarding task finish, so
    // that the join returns.
    tx = {};
    ASSERT_TRUE(forward.join_blocking());
    EXPECT_EQ(payloads(), (std::vector<Json>{Json{{"type", 1}, {"msg", "saved"}}}));
}

TEST(DebugRendering, NamesEveryKind) {
    EXPECT_EQ(debug_rendering(Json::parse(R"({"b":1,"a":[true,null,"x",-2,1.5,{}]})")),
              R"(Object {"b": Number(1), "a": Array [Bool(true), Null, String("x"), Number(-2), Number(1.5), Object {}]})");
}

}  // namespace
}  // namespace plovin::services::cloud_save

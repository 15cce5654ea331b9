#include "services/vund/core_bridge.hpp"

#include "platform/process.hpp"
#include "runtime/log.hpp"
#include "support/core_fixture.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

namespace plovin::services::vund {
namespace {

using namespace std::chrono_literals;
using bridge::Json;
using plovin::testing::core_event;
using plovin::testing::core_pids;
using plovin::testing::core_record;
using plovin::testing::ScopedEnv;
using plovin::testing::wait_core_record;

TEST(CoreArgument, PidThenTheToken) {
    EXPECT_EQ(core_start_argument(4242, "PLOVCORE"), "-pid:4242 -MAC:PLOVCORE");
    {
        ScopedEnv unset("PLOVIN_CORE_TOKEN", "");
        EXPECT_EQ(core_token(), "PLOVCORE");
    }
    ScopedEnv set("PLOVIN_CORE_TOKEN", "ABCDEFGH");
    EXPECT_EQ(core_token(), "ABCDEFGH");
}

TEST(CoreStartMessage, OnlyTheStartedCoresOwnMessage) {
    struct Case {
        const char* name;
        Json message;
        bool ours;
    };
    const Case cases[] = {
        {"own pid", {{"id", 0}, {"method", "coreStarted"}, {"params", {{"pid", 77}}}}, true},
        {"own pid as JSON text", {{"id", 0}, {"method", "x"}, {"params", R"({"pid":77})"}}, true},
        {"another core", {{"id", 0}, {"method", "coreStarted"}, {"params", {{"pid", 78}}}}, false},
        {"no pid", {{"id", 0}, {"method", "coreStarted"}, {"params", Json::object()}}, false},
        {"pid as text", {{"id", 0}, {"method", "coreStarted"}, {"params", {{"pid", "77"}}}}, false},
        {"a reply", {{"id", 3}, {"method", "coreStarted"}, {"params", {{"pid", 77}}}}, false},
        {"no params", {{"id", 0}, {"method", "coreStarted"}}, false},
        {"not an object", Json::array({0, "coreStarted", {{"pid", 77}}}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_core_start_message(c.message, 77), c.ours) << c.name;
}

class CoreBridgeTaskTest : public plovin::testing::CoreFixture {
protected:
    std::size_t listener_count() {
        auto b = bridge_->lock_blocking();
        auto listeners = b->message_listeners->lock_blocking();
        return listeners->size();
    }
    bool wait_no_listener() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (listener_count() != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

TEST_F(CoreBridgeTaskTest, StartsTheCoreWithOneArgumentAndSeesItsStartMessage) {
    ASSERT_TRUE(launch());
    auto record = core_record(core_dir_);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.front()["event"], "start");
    EXPECT_EQ(record.front()["args"], Json::array({core_start_argument(platform::current_pid(), "PLOVCORE")}));
    EXPECT_TRUE(wait_no_listener()) << "the start watch goes with the task";
}

TEST_F(CoreBridgeTaskTest, TheTokenSettingReachesTheCore) {
    ScopedEnv token("PLOVIN_CORE_TOKEN", "ABCDEFGH");
    ASSERT_TRUE(launch());
    EXPECT_EQ(core_record(core_dir_).front()["args"][0], core_start_argument(platform::current_pid(), "ABCDEFGH"));
}

TEST_F(CoreBridgeTaskTest, ACoreGivenAnotherTokenRefusesToRun) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{exec_.string(), "-pid:1 -MAC:WRONGTOK"},
          std::vector<std::string>{exec_.string(), "-pid:1", "-MAC:PLOVCORE"}}) {
        pid_t pid = plovin::testing::start_process(args);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(plovin::testing::wait_exit(pid), 2);
    }
    EXPECT_TRUE(wait_core_record(core_dir_, core_event("refused"), 2));
}

TEST_F(CoreBridgeTaskTest, AProgramThatCannotStartFailsAtOnce) {
    auto task = core_bridge_task((root_ / "missing" / "PlovinCore.exe").string(), bridge_);
    auto bounded = runtime::with_timeout(1h, std::move(task));
    EXPECT_EQ(runtime::block_on(std::move(bounded)).value(), std::unexpected(std::string("core 启动失败")));
    EXPECT_TRUE(wait_no_listener());
}

TEST_F(CoreBridgeTaskTest, AStartMessageOfAnotherCoreIsPassedOver) {
    plovin::testing::write_core_script(core_dir_, {{"start", {{"send", false}}}});
    log::Capture capture;
    auto running = runtime::spawn(core_bridge_task(exec_.string(), bridge_));
    ASSERT_TRUE(wait_core_record(core_dir_, core_event("start")));
    const int pid = core_pids(core_dir_).front();

    const std::string reply_pipe = path_of("xgqCore2024Reply");
    ASSERT_TRUE(plovin::testing::raw_message(reply_pipe, R"({"id":0,"method":"coreStarted","params":{"pid":1}})"));
    ASSERT_TRUE(plovin::testing::raw_message(reply_pipe, R"({"id":5,"method":"coreStarted","params":{"pid":)" +
                                                             std::to_string(pid) + "}}"));
    ASSERT_TRUE(capture.wait_for([](const log::Record& r) { return r.message == "忽略其他core的启动消息"; }));
    EXPECT_FALSE(running.finished());

    ASSERT_TRUE(plovin::testing::raw_message(reply_pipe, R"({"id":0,"method":"coreStarted","params":{"pid":)" +
                                                             std::to_string(pid) + "}}"));
    EXPECT_TRUE(running.join_blocking().value());
}

TEST_F(CoreBridgeTaskTest, AnAbandonedLaunchLeavesNothingForTheNextOne) {
    EXPECT_EQ(launch({{"start", {{"send", false}}}}, 1s), std::unexpected(std::string("timeout")));
    for (int pid : core_pids(core_dir_)) ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_no_listener());
    ASSERT_TRUE(launch());
    EXPECT_EQ(core_pids(core_dir_).size(), 2u);
    EXPECT_TRUE(wait_no_listener());
}

}  // namespace
}  // namespace plovin::services::vund

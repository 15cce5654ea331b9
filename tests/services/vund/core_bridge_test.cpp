/*
 * Covers the launch of the core process up to the message that completes it. The task starts the
 * program with one argument made of a process id and a token, then waits on the reply pipe for a
 * message under id 0. The core used here follows a script and records its starts, arguments and
 * refusals, which the tests read back; with sending switched off, a test supplies the message
 * itself or lets the launch time out. The waiter that a launch registers in the bridge must be
 * gone afterwards however the launch ended.
 */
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

class CoreBridgeTaskTest : public plovin::testing::CoreFixture {
protected:
    std::size_t waiter_count() {
        // The waiter table hangs off the bridge, so the bridge lock is taken first and the table's
        // lock inside it. Both are released on return, which lets the task get at them between two
        // polls.
        auto b = bridge_->lock_blocking();
        auto waiters = b->reply_waiters->lock_blocking();
        return waiters->size();
    }
    // Polls because the waiter may go slightly later than the moment the task's result can be
    // read.
    bool wait_no_waiter() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (waiter_count() != 0) {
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
    // The arguments are compared as an array of one text: passing the id and the token as two
    // arguments would give two elements and fail.
    EXPECT_EQ(record.front()["args"], Json::array({core_start_argument(platform::current_pid(), "PLOVCORE")}));
    EXPECT_TRUE(wait_no_waiter()) << "the start waiter goes with the task";
}

TEST_F(CoreBridgeTaskTest, TheTokenSettingReachesTheCore) {
    // Lives for the whole test, so the setting is still in place when the launch reads it.
    ScopedEnv token("PLOVIN_CORE_TOKEN", "ABCDEFGH");
    ASSERT_TRUE(launch());
    EXPECT_EQ(core_record(core_dir_).front()["args"][0], core_start_argument(platform::current_pid(), "ABCDEFGH"));
}

TEST_F(CoreBridgeTaskTest, ACoreGivenAnotherTokenRefusesToRun) {
    // The first case has the right shape but the wrong token; the second has the right token but
    // splits it from the process id. Both must exit with code 2, and the record must then hold two
    // refusals.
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
    // The limit is far beyond any sensible run, so getting the start error back, and not a
    // timeout, shows that the failure comes from the start itself without waiting for a message.
    auto bounded = runtime::with_timeout(1h, std::move(task));
    EXPECT_EQ(runtime::block_on(std::move(bounded)).value(), std::unexpected(std::string("core 启动失败")));
    EXPECT_TRUE(wait_no_waiter());
}

// The core promises only a message under id 0: whatever its params, the
// first one completes the launch; other ids and messages that are no
// reply record do not.
TEST_F(CoreBridgeTaskTest, TheFirstIdZeroMessageCompletesWhateverItsParams) {
    const std::string reply_pipe = path_of("xgqCore2024Reply");
    // The first four vary the method and params under id 0, down to an empty method and null
    // params. The last gives the same record by position: id, method, params.
    const char* const starts[] = {
        R"({"id":0,"method":"coreStarted","params":{}})",
        R"({"id":0,"method":"","params":null})",
        R"({"id":0,"method":"x","params":"not json"})",
        R"({"id":0,"method":"coreStarted","params":{"pid":1}})",
        R"([0,"coreStarted",[]])",
    };
    for (const char* start : starts) {
        SCOPED_TRACE(start);
        // Keeps the core from sending its own start message, so that the launch stays open for the
        // messages written by the test.
        plovin::testing::write_core_script(core_dir_, {{"start", {{"send", false}}}});
        // The record grows over the cases, so the wait below asks for one start more than before:
        // in the third case two are already there and it waits for a third.
        const std::size_t started = core_pids(core_dir_).size();
        auto running = runtime::spawn(core_bridge_task(exec_.string(), bridge_));
        ASSERT_TRUE(wait_core_record(core_dir_, core_event("start"), started + 1));
        // None of these counts: a different id, a record with no method, and an id that is the
        // text "0" where a number is needed.
        for (const char* other : {R"({"id":5,"method":"coreStarted","params":{}})", R"({"id":0,"params":{}})",
                                  R"({"id":"0","method":"coreStarted","params":{}})"})
            ASSERT_TRUE(plovin::testing::raw_message(reply_pipe, other));
        ASSERT_TRUE(plovin::testing::raw_message(reply_pipe, start));
        EXPECT_TRUE(running.join_blocking().value());
        EXPECT_TRUE(wait_no_waiter());
        // The launch task doesn't stop the core when it completes, so it is ended here before the
        // next case starts another.
        for (int pid : core_pids(core_dir_)) ::kill(pid, SIGKILL);
    }
}

TEST_F(CoreBridgeTaskTest, AnAbandonedLaunchLeavesNothingForTheNextOne) {
    // The silent core makes the launch run into its limit of one second, and the unfinished task
    // is dropped with its waiter still registered.
    EXPECT_EQ(launch({{"start", {{"send", false}}}}, 1s), std::unexpected(std::string("timeout")));
    for (int pid : core_pids(core_dir_)) ::kill(pid, SIGKILL);
    // Has to hold before the second launch: a waiter left under id 0 could stand in the way of the
    // next core's start message.
    ASSERT_TRUE(wait_no_waiter());
    ASSERT_TRUE(launch());
    // One process from the abandoned launch and one from the second; neither launch started the
    // program twice.
    EXPECT_EQ(core_pids(core_dir_).size(), 2u);
    EXPECT_TRUE(wait_no_waiter());
}

}  // namespace
}  // namespace plovin::services::vund

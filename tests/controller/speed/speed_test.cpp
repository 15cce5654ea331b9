// The four accelerator bodies with the stand-in library loaded (the
// preparation's window still open, so it skips): lists, start and stop,
// the status poller and its events, the restart question, one library call
// at a time.
#include "controller/speed/speed.hpp"

#include "shell/headless.hpp"
#include "static_config/app.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_speed_core.hpp"
#include "tools/ini.hpp"
#include "tools/path.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace plovin::controller::speed {
namespace {

namespace fs = std::filesystem;
namespace sp = services::speed;
namespace app = services::app;
using namespace std::chrono_literals;
using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::speed_call_names;
using plovin::testing::speed_calls;
using plovin::testing::write_speed_script;
using Result = std::expected<tools::InvokeResult, std::string>;

// Whole seconds of the system clock, the unit in which last_check_time is kept.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives each test its own directory, shell, library and state. The commands run through the
// wrappers below, and their effects are checked from three sides: the returned result, the events
// and dialogs kept by the shell, and the library's own call record. Pollers run in the background
// and share state_ with the test, so it is read and changed under its lock.
class SpeedCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        appdata_.emplace("PLOVIN_APPDATA", (scratch_.path() / "app").string());
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        open_main();
        // The directory of the returned path matters as much as the library: folder() uses it for
        // the script and the call record.
        library_ = plovin::testing::install_speed_core(scratch_.path() / "lib");
        auto sdk = sp::speed_sdk_load(library_.string());
        ASSERT_TRUE(sdk) << sdk.error();
        state_ = sp::speed_plugins_state_init();
        // Filling the state by hand takes the place of a preparation run. A fresh last_check_time
        // keeps the preparation inside the commands from acting, so this library stays in use.
        auto s = state_->lock_blocking();
        s->sdk = *sdk;
        s->loaded = true;
        s->last_check_time = unix_now();
        // Short intervals let many poller passes and stop questions fit into a test. The options
        // are handed over with each call, so a change made in a test counts from the next command
        // on.
        options_.poll.interval = 20ms;
        options_.stop_wait.pause = 1ms;
        options_.win7_probe = [] { return false; };
        // Takes the place of a real reboot: it counts the request and answers as the test has set.
        options_.reboot = [this] {
            ++reboots_;
            return reboot_ok_.load();
        };
    }
    // The lock is taken twice, one after the other. The inner block releases the first guard, so
    // this thread does not ask for the lock while it still holds it.
    void TearDown() override {
        {
            auto s = state_->lock_blocking();
            s->running = false;
        }
        // Pollers end at their next pass; the library goes with the last reference.
        *state_->lock_blocking() = sp::SpeedPluginsState{};
    }

    // The label must match the AppHandle given to the commands and the name under which events are
    // read.
    void open_main() {
        shell::WindowOptions main;
        main.label = "main";
        main.page.url = "https://page.test/main";
        ASSERT_TRUE(shell_->open_window(main).has_value());
    }

    // The script that steers the library's answers is written here, and its call record is read
    // from here.
    fs::path folder() const { return library_.parent_path(); }
    std::string config_ini() const {
        return (fs::path(tools::config_dir(static_config::app_paths())) / "config.ini").string();
    }

    // block_on drives the command to its end. The outer value() removes the runtime's layer and
    // leaves the command's own result, in which a failure is a text.
    Result area_list(Json params) {
        return runtime::block_on(speed_get_all_area_list(std::move(params), app::AppHandle{"main"}, state_, options_)).value();
    }
    Result node_list(Json params) {
        return runtime::block_on(speed_get_all_node_list(std::move(params), app::AppHandle{"main"}, state_, options_)).value();
    }
    // Returns when the start has been answered. The poller it leaves behind goes on while the test
    // reads events.
    Result start(Json params) {
        return runtime::block_on(speed_start(std::move(params), app::AppHandle{"main"}, state_, options_)).value();
    }
    Result stop() { return runtime::block_on(speed_stop(app::AppHandle{"main"}, state_, options_)).value(); }

    // A snapshot: a running poller may add events right after it, so two calls in a row can differ
    // in length.
    std::vector<Json> status_events() const {
        std::vector<Json> out;
        for (const auto& e : shell_->events("main"))
            if (e.event == "speed_running_status") out.push_back(e.payload);
        return out;
    }
    // Waits for n status events in all since the window opened, not for n new ones: to see 4 more
    // after 5, pass 9. Events of other names also wake the inner wait, so the count is taken again
    // each time. Returns false after about a minute.
    bool wait_status_events(std::size_t n) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (status_events().size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            shell_->wait_events("main", shell_->events("main").size() + 1, 1s);
        }
        return true;
    }
    // Counts over the whole record, so tests with several cases subtract a count taken earlier.
    int count_calls(const std::string& name) const {
        int n = 0;
        for (const auto& c : speed_call_names(folder())) n += c == name;
        return n;
    }
    // The request texts sent to `service`, oldest first.
    std::vector<std::string> requests_of(const std::string& service) const {
        // The service name is the first argument of SCAPI_CallService. Calls to other exports
        // stand in the same record and are passed over.
        std::vector<std::string> out;
        for (const auto& c : speed_calls(folder()))
            if (c["export"] == "SCAPI_CallService" && c["args"][0] == service) out.push_back(c["request"]);
        return out;
    }

    // Declared first and so destroyed last: the state and its hold on the library go before the
    // directory that contains the library file.
    ScratchDir scratch_;
    std::optional<ScopedEnv> appdata_;
    std::shared_ptr<shell::HeadlessShell> shell_;
    fs::path library_;
    // Shared by the test, the commands and the pollers they start, hence the lock around each use.
    shell::Managed<sp::SpeedPluginsState> state_;
    SpeedCommandOptions options_;
    // The reboot hook uses both from wherever the start happens to run, while the test sets and
    // reads them.
    std::atomic<int> reboots_{0};
    std::atomic<bool> reboot_ok_{true};
};

// A complete, valid request that tests copy and then change in one field. The ids are texts: "7"
// and "3" reach the library's start as numbers, and "11_22" is split into tipId 11 and dipId 22.
const Json start_params{{"token", "tok"}, {"gameID", "7"}, {"areaID", "3"}, {"nodeID", "11_22"}};

TEST_F(SpeedCommandTest, ListsAskTheLibraryAndShapeTheReplies) {
    // The id is read as a number: "007" gives gameID 7 in the reply and "7" in the request to the
    // library.
    auto areas = area_list(Json{{"gameId", "007"}});
    ASSERT_TRUE(areas) << areas.error();
    EXPECT_EQ(tools::invoke_result_writer(*areas).dump(),
              R"({"success":true,"msg":"成功","data":{"gameName":"","gameID":7,"isFree":false,"isCDN":false,"isConsole":false,)"
              R"("areaList":[{"areaID":1,"areaName":"华东一区","isAllAreaServerGame":false},)"
              R"({"areaID":2,"areaName":"华南二区","isAllAreaServerGame":false}],"errorMsg":""}})");
    // gameID is the key that counts here, so the "9" under gameId is ignored, and the sign of "+3"
    // is gone in the request.
    auto nodes = node_list(Json{{"gameID", "7"}, {"areaID", "+3"}, {"gameId", "9"}});
    ASSERT_TRUE(nodes) << nodes.error();
    EXPECT_EQ(nodes->data["nodeList"].dump(),
              R"([{"nodeID":"11_22","nodeName":"上海节点","nodeDelay":30,"nodeLoss":0,"nodeBusy":false}])");
    EXPECT_EQ(requests_of("GetGameLogicServer"), std::vector<std::string>{R"({"gameId":"7"})"});
    EXPECT_EQ(requests_of("GetAllGameNodeList"), std::vector<std::string>{R"({"gameId":"7","logicServerId":"3"})"});

    // An empty answers array means that the library gives no answer. A failure code that comes
    // with data still yields a successful area list, empty and with the text for code 3 in
    // errorMsg, while a missing answer fails the node list.
    write_speed_script(folder(), Json{{"services",
                                       {{"GetGameLogicServer", {{"answers", {R"({"code":3,"data":"[]"})"}}}},
                                        {"GetAllGameNodeList", {{"answers", Json::array()}}}}},
                                      {"errors", {{"3", "区服维护中"}}}});
    areas = area_list(Json{{"gameId", "7"}});
    ASSERT_TRUE(areas);
    EXPECT_EQ(areas->data["areaList"], Json::array());
    EXPECT_EQ(areas->data["errorMsg"], "区服维护中");
    EXPECT_EQ(node_list(Json{{"gameID", "7"}}), std::unexpected(std::string("获取失败")));

    // Without data the same code 3 becomes an error of the command, not a reply with errorMsg.
    write_speed_script(folder(), Json{{"services", {{"GetGameLogicServer", {{"answers", {R"({"code":3})"}}}}}}});
    EXPECT_EQ(area_list(Json{{"gameId", "7"}}), std::unexpected(std::string("data 为空")));

    // Only the library is taken away. loaded and the check time stay as SetUp left them, so the
    // preparation does not bring it back, and each of the four commands must report the failure
    // itself.
    state_->lock_blocking()->sdk.reset();
    EXPECT_EQ(area_list(Json{{"gameId", "7"}}), std::unexpected(std::string("speed_plugins 初始化失败")));
    EXPECT_EQ(node_list(Json{{"gameID", "7"}}), std::unexpected(std::string("speed_plugins 初始化失败")));
    EXPECT_EQ(start(start_params), std::unexpected(std::string("speed_plugins 初始化失败")));
    EXPECT_EQ(stop(), std::unexpected(std::string("speed_plugins 初始化失败")));
}

TEST_F(SpeedCommandTest, StartPollsWithTheGameIdUntilStop) {
    auto started = start(start_params);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(tools::invoke_result_writer(*started).dump(),
              R"({"success":true,"msg":"成功","data":{"code":"1000","success":"1","msg":"加速成功"}})");
    EXPECT_TRUE(state_->lock_blocking()->running);
    EXPECT_EQ(requests_of("StartSpeed"),
              std::vector<std::string>{R"({"gameId":7,"lsId":3,"nodeId":"11_22","token":"tok","tipId":11,"dipId":22})"});
    // Stop, the wait (stopped at once), the mode, the start: in that order.
    auto names = speed_call_names(folder());
    // The first three entries precede the start's own calls, so indices 3 to 6 are compared. Later
    // entries may already come from the poller.
    const std::vector<std::string> head(names.begin() + 3, names.begin() + 7);
    EXPECT_EQ(head, (std::vector<std::string>{"StopSpeed", "GetSpeedStatus", "GetAllGameNodeList", "StartSpeed"}));
    // The mode travels through the node list service, which is why that name stands between the
    // wait and the start. No list of nodes is asked for here.
    EXPECT_EQ(requests_of("GetAllGameNodeList"), std::vector<std::string>{R"({"mode":"UdpWrap"})"});

    ASSERT_TRUE(wait_status_events(3));
    for (const auto& e : status_events()) {
        EXPECT_EQ(e["gameID"], 7u);
        // In the event, areaID carries the node id "11_22", not the areaID "3" of the request.
        EXPECT_EQ(e["areaID"], "11_22");
        EXPECT_EQ(e["speedBytes"], 1024u);
    }
    // Within the running acceleration the preparation does nothing, even past its window.
    state_->lock_blocking()->last_check_time = 1;
    ASSERT_TRUE(area_list(Json{{"gameId", "7"}}));

    ASSERT_TRUE(stop());
    EXPECT_FALSE(state_->lock_blocking()->running);
    // The poller may finish the pass it was in; after that it asks no more.
    const int asked = count_calls("GetSpeedStatus");
    const std::size_t seen = status_events().size();
    // Ten intervals are 200 ms, time for about ten passes if the poller went on, against the one
    // that is allowed.
    runtime::block_on(runtime::sleep_for(10 * options_.poll.interval));
    EXPECT_LE(count_calls("GetSpeedStatus"), asked + 1);
    EXPECT_LE(status_events().size(), seen + 1);
}

// The second start comes without a stop in between. Events for game 7 may stand before the first
// one for game 8, but none may follow it.
TEST_F(SpeedCommandTest, ANewStartReplacesTheEarlierPoller) {
    ASSERT_TRUE(start(start_params));
    ASSERT_TRUE(wait_status_events(1));
    Json second = start_params;
    second["gameID"] = "8";
    ASSERT_TRUE(start(second));
    // Gives the index of the first event for game 8, or the number of events when there is none
    // yet.
    const auto first_of_8 = [&] {
        const auto events = status_events();
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i]["gameID"] == 8u) return i;
        return events.size();
    };
    std::size_t at = 0;
    ASSERT_TRUE(wait_status_events(1));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((at = first_of_8()) == status_events().size() && std::chrono::steady_clock::now() < deadline)
        shell_->wait_events("main", shell_->events("main").size() + 1, 1s);
    ASSERT_LT(at, status_events().size());
    // With at = 2 this waits for six events, so at least four are checked from index 2 on. An
    // earlier poller still alive has the same interval and would put a 7 among them.
    ASSERT_TRUE(wait_status_events(at + 4));
    const auto events = status_events();
    for (std::size_t i = at; i < events.size(); ++i) EXPECT_EQ(events[i]["gameID"], 8u) << i;
}

TEST_F(SpeedCommandTest, FailedStartsLeaveNoAccelerationRunning) {
    struct Case {
        const char* name;
        Json params;
        Json script;
        Result want;
        // How many StartSpeed requests the failing start itself may send: none when its parameters
        // are refused, one when the library leaves it unanswered.
        int start_requests;
    };
    // The error for a token that is missing, empty or not a text.
    const Result restart_text = std::unexpected(std::string("token无效"));
    Json no_token = start_params;
    no_token.erase("token");
    Json empty_token = start_params;
    empty_token["token"] = "";
    Json number_token = start_params;
    number_token["token"] = 5;
    // Without an underscore the id cannot be split into the two parts that the start request
    // needs.
    Json one_part = start_params;
    one_part["nodeID"] = "123";
    const Case cases[] = {
        {"no token", no_token, Json::object(), restart_text, 0},
        {"empty token", empty_token, Json::object(), restart_text, 0},
        {"token a number", number_token, Json::object(), restart_text, 0},
        {"node id of one part", one_part, Json::object(), std::unexpected(std::string("nodeID无效")), 0},
        {"no answer to the start", start_params, Json{{"services", {{"StartSpeed", {{"answers", Json::array()}}}}}},
         std::unexpected(std::string("获取失败")), 1},
    };
    // Each case begins with a running acceleration, so that a failing start can be seen to end it.
    // The empty script first removes the answers of the case before, which could make this good
    // start fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_speed_script(folder(), Json::object());
        ASSERT_TRUE(start(start_params));  // an acceleration runs
        write_speed_script(folder(), c.script);
        const int stops = count_calls("StopSpeed");
        const int starts = count_calls("StartSpeed");
        EXPECT_EQ(start(c.params), c.want);
        // Exactly one stop, even when the token or node id is refused, and no second one after an
        // unanswered StartSpeed.
        EXPECT_EQ(count_calls("StopSpeed"), stops + 1);  // the running one was stopped
        EXPECT_EQ(count_calls("StartSpeed"), starts + c.start_requests);
        EXPECT_FALSE(state_->lock_blocking()->running);
    }

    // A failure code: answered, but nothing runs and no poller starts.
    write_speed_script(folder(), Json{{"services", {{"StartSpeed", {{"answers", {R"({"code":5})"}}}}}},
                                      {"errors", {{"5", "节点不可用"}}}});
    // A refusal by the library is a successful command. Only the data tells it apart: code 5
    // becomes "1001" with success "0" and the text listed for 5.
    auto refused = start(start_params);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->data.dump(), R"({"code":"1001","success":"0","msg":"节点不可用"})");
    EXPECT_FALSE(state_->lock_blocking()->running);
}

TEST_F(SpeedCommandTest, TheWaitForTheStopAsksAtMost21Times) {
    struct Case {
        const char* name;
        Json answers;
        int questions;
    };
    // The one scripted answer is given again for each question, so "keeps running" reaches the
    // limit of 21. The wait also ends at once on a missing answer or a failure code, even if
    // isStop is false. data is itself JSON inside a string, hence the doubled quoting.
    const Case cases[] = {
        {"keeps running", Json::array({R"({"code":0,"data":"{\"isStop\":false}"})"}), 21},
        {"stopped", Json::array({R"({"code":0,"data":"{\"isStop\":true}"})"}), 1},
        {"no answer", Json::array(), 1},
        {"failure code", Json::array({R"({"code":2,"data":"{\"isStop\":false}"})"}), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_speed_script(folder(), Json{{"services", {{"GetSpeedStatus", {{"answers", c.answers}}}}}});
        const int before = count_calls("GetSpeedStatus");
        // The wait is called directly and no poller runs in this test, so the difference in the
        // count is the wait's alone.
        runtime::block_on(sp::wait_speed_stopped(state_, options_.stop_wait));
        EXPECT_EQ(count_calls("GetSpeedStatus") - before, c.questions);
    }
}

// The library is told to stop whatever the running flag says. The fixture is new, so the count of
// 1 needs no earlier value to subtract.
TEST_F(SpeedCommandTest, StopWhenNothingRunsStillStopsTheLibrary) {
    auto stopped = stop();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(tools::invoke_result_writer(*stopped).dump(), R"({"success":true,"msg":"成功","data":null})");
    EXPECT_EQ(count_calls("StopSpeed"), 1);
    EXPECT_FALSE(state_->lock_blocking()->running);
}

TEST_F(SpeedCommandTest, TheRestartQuestion) {
    struct Case {
        const char* name;
        bool win7;
        // An empty text means that the entry is not written at all; an absent entry also reads
        // back as empty.
        const char* flag;
        bool yes;
        bool reboot_ok;
        Result want;  // success: the start went on
        bool asked;
        const char* flag_after;
        int reboots;
    };
    const Result went_on = tools::InvokeResult::ok(Json{{"code", "1000"}, {"success", "1"}, {"msg", "加速成功"}}, "成功");
    // The question comes only on Windows 7 with the flag at "1". After No the start goes on and
    // the flag stays, so the next start would ask again. After Yes the start ends with an error
    // either way, and the flag ends as "0" only if the reboot call succeeded.
    const Case cases[] = {
        {"flag set, not Windows 7", false, "1", true, true, went_on, false, "1", 0},
        {"Windows 7, no flag", true, "", true, true, went_on, false, "", 0},
        {"Windows 7, flag 0", true, "0", true, true, went_on, false, "0", 0},
        {"Windows 7, flag 1, answer No", true, "1", false, true, went_on, true, "1", 0},
        {"Windows 7, flag 1, Yes, reboot runs", true, "1", true, true, std::unexpected(std::string("电脑重启")), true,
         "0", 1},
        {"Windows 7, flag 1, Yes, reboot fails", true, "1", true, false,
         std::unexpected(std::string("电脑重启失败")), true, "1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the flag left by the case before; otherwise "no flag" would depend on the order
        // of the cases.
        std::filesystem::remove(config_ini());
        if (*c.flag) {
            ASSERT_TRUE(tools::write_ini_value("app", "need_restart_system", c.flag, config_ini()));
        }
        // The value is copied into the probe, because options_ outlives the loop and its reference
        // c.
        options_.win7_probe = [win7 = c.win7] { return win7; };
        reboot_ok_ = c.reboot_ok;
        reboots_ = 0;
        shell_->set_ask_answer(c.yes);
        // The shell keeps the dialogs of earlier cases, so only the growth of the list counts.
        const std::size_t dialogs = shell_->dialogs().size();
        // The earlier case's poller may still ask for the status; the start itself sends nothing.
        const int stops = count_calls("StopSpeed");
        const int starts = count_calls("StartSpeed");

        const Result got = start(start_params);
        if (c.want) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->data, c.want->data);
        } else {
            EXPECT_EQ(got, c.want);
            // After Yes nothing is sent to the library, so an acceleration left running by an
            // earlier case is not stopped.
            EXPECT_EQ(count_calls("StopSpeed"), stops);
            EXPECT_EQ(count_calls("StartSpeed"), starts);
        }
        EXPECT_EQ(shell_->dialogs().size(), dialogs + (c.asked ? 1 : 0));
        if (c.asked) {
            const auto d = shell_->dialogs().back();
            EXPECT_EQ(d.title, "通知");
            EXPECT_EQ(d.text, speed_restart_text);
            EXPECT_EQ(d.kind, std::nullopt);
            EXPECT_EQ(d.owner, std::optional<std::string>("main"));
        }
        EXPECT_EQ(tools::read_ini_value("app", "need_restart_system", config_ini()), c.flag_after);
        EXPECT_EQ(reboots_, c.reboots);
    }

    // Without window "main" the question has no owner.
    ASSERT_TRUE(shell_->close("main").has_value());
    ASSERT_TRUE(tools::write_ini_value("app", "need_restart_system", "1", config_ini()));
    options_.win7_probe = [] { return true; };
    // No lets the start go on, so this also shows that a closed window does not keep the question
    // or the start from working.
    shell_->set_ask_answer(false);
    ASSERT_TRUE(start(start_params));
    EXPECT_EQ(shell_->dialogs().back().owner, std::nullopt);
}

// Whichever of the two starts runs last, the running flag must agree with the library, and at most
// one poller may go on.
TEST_F(SpeedCommandTest, ConcurrentStartsLeaveOnePollerAndAStateThatMatchesTheLibrary) {
    // The stop is slow, so that the two starts would interleave.
    write_speed_script(folder(), Json{{"services", {{"StopSpeed", {{"delay_ms", 100}}}}}});
    Json failing = start_params;
    failing["token"] = "";
    Json other = start_params;
    other["gameID"] = "8";
    struct Case {
        const char* name;
        Json first, second;
    };
    const Case cases[] = {
        {"a start, then one that fails", start_params, failing},
        {"a failing start, then one that runs", failing, start_params},
        {"two that run", start_params, other},
    };
    // The order in which two spawned starts run is not fixed, so each pair is tried several times.
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            auto a = runtime::spawn(speed_start(c.first, app::AppHandle{"main"}, state_, options_));
            auto b = runtime::spawn(speed_start(c.second, app::AppHandle{"main"}, state_, options_));
            (void)a.join_blocking();
            (void)b.join_blocking();
            bool running = false;
            bool speeding = false;
            {
                // The flag and the library's answer are read under one lock, so that no command or
                // poller taking that lock can change things between the two reads.
                auto s = state_->lock_blocking();
                running = s->running;
                speeding = !sp::speed_status_is_stopped(sp::speed_call_service(s->sdk, "GetSpeedStatus", nullptr)).stopped;
            }
            EXPECT_EQ(running, speeding);
            // When the failing start ran last, nothing runs and there are no events to wait for.
            if (!running) continue;
            // One poller goes on, the one of the start that ran last.
            const std::size_t seen = status_events().size();
            // The event at index seen may still come from a poller that is ending, so comparison
            // starts one later. With seen = 10 it waits for 14 events and holds those from 11 on
            // against event 11, because either game may have won.
            ASSERT_TRUE(wait_status_events(seen + 4));
            const auto events = status_events();
            for (std::size_t i = seen + 1; i < events.size(); ++i) EXPECT_EQ(events[i]["gameID"], events[seen + 1]["gameID"]);
        }
    }
}

// The delay keeps list calls open longer and the 1 ms interval makes the poller ask often, so
// calls that were not kept apart would be likely to meet.
TEST_F(SpeedCommandTest, NeverTwoLibraryCallsAtOnce) {
    write_speed_script(folder(), Json{{"services", {{"GetGameLogicServer", {{"delay_ms", 2}}}}}});
    options_.poll.interval = 1ms;
    ASSERT_TRUE(start(start_params));
    std::vector<runtime::JoinHandle<Result>> calls;
    for (int i = 0; i < 24; ++i) {
        // 24 calls make six of each command, all spawned before the first is joined.
        switch (i % 4) {  // one of each command in turn
            case 0: calls.push_back(runtime::spawn(speed_get_all_area_list(Json{{"gameId", "7"}}, app::AppHandle{"main"}, state_, options_))); break;
            case 1: calls.push_back(runtime::spawn(speed_get_all_node_list(Json{{"gameID", "7"}, {"areaID", "1"}}, app::AppHandle{"main"}, state_, options_))); break;
            case 2: calls.push_back(runtime::spawn(speed_start(start_params, app::AppHandle{"main"}, state_, options_))); break;
            default: calls.push_back(runtime::spawn(speed_stop(app::AppHandle{"main"}, state_, options_))); break;
        }
    }
    // Each command must succeed even between the starts and stops of the others. Joining them all
    // first also puts their calls into the record before it is read.
    for (auto& c : calls) EXPECT_TRUE(c.join_blocking().value());
    // The library itself notes with each call whether it overlapped another, so the poller's calls
    // are checked as well as those of the commands.
    for (const auto& c : speed_calls(folder())) EXPECT_EQ(c["overlap"], false) << c.dump();
}

}  // namespace
}  // namespace plovin::controller::speed

// The trainer commands end to end inside the test process: the headless
// shell's main page calling them through the dispatcher, the stand-in core
// answering over the real pipes, and keys fed to the event store by the
// hotkey listener from a scripted key source.
#include "controller/vund/trainer.hpp"

#include "bootstrap/app.hpp"
#include "commands/dispatcher.hpp"
#include "services/common/listen_hotkeys.hpp"
#include "services/vund/core_bridge.hpp"
#include "shell/headless.hpp"
#include "static_config/hosts.hpp"
#include "store/event_store.hpp"
#include "support/core_fixture.hpp"
#include "tools/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

namespace plovin::controller::vund {
namespace {

using namespace std::chrono_literals;
using plovin::testing::core_event;
using plovin::testing::core_pids;
using plovin::testing::core_record;
using plovin::testing::wait_core_record;
using services::vund::TrainerOptions;
using services::vund::VundPluginsState;

// Checks the vund commands by their replies, the requests the core records, the shared plugin
// state and the key events that reach the page. Tests enter by two routes: call and call_async go
// through the shell as the page "main", while run and spawn call the controller functions
// directly, so that limits and core steps can be replaced. Both routes work on the same bridge and
// state, which SetUp registers before any call. Keys pass from PushedKeys through the listener to
// the event store, where StoreKeys sees them, and from there to the page while a trainer runs.
// Waits on other threads are bounded by the deadline declared here.
constexpr auto kDeadline = 60s;

// Key readings handed in by the test; a wait returns once one is there.
class PushedKeys final : public platform::KeySource {
public:
    // Readings are queued, not overwritten, so a press and a release pushed back to back are both
    // read, in that order.
    void push(platform::KeyReading reading) {
        std::lock_guard lock(mutex_);
        queue_.push_back(reading);
        changed_.notify_all();
    }
    // Takes one queued reading per call. With the queue empty it repeats the last one, so a key
    // stays held until a reading without it is pushed.
    platform::KeyReading read() override {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
            current_ = queue_.front();
            queue_.pop_front();
        }
        return current_;
    }
    // The time given is ignored: the listener moves only when a reading is queued or wake was
    // called. The condition is checked under the lock, so a push that came before the wait still
    // ends it.
    void wait(std::chrono::milliseconds) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || woken_; });
        // Cleared even when a queued reading ended the wait, so one wake ends at most one wait.
        woken_ = false;
    }
    // The flag keeps a wake that arrives while nobody waits; a notification alone would be lost,
    // and the next wait would block.
    void wake() override {
        std::lock_guard lock(mutex_);
        woken_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<platform::KeyReading> queue_;
    // The reading handed out last. Until the first push it has no key down.
    platform::KeyReading current_;
    bool woken_ = false;
};

// Every HotKeyDown and HotKeyUp payload the store delivers, as a listener
// of the test's own sees them.
class StoreKeys {
public:
    // Blocks until both listeners are registered, so a key published after construction is not
    // missed. The callbacks hold this object's address, so it must not be moved or copied while
    // they are registered.
    StoreKeys() {
        for (auto kind : {store::EventKind::HotKeyDown, store::EventKind::HotKeyUp}) {
            handles_.push_back(runtime::block_on(listen(this, kind)).value());
        }
    }
    // The listeners are stopped in the destructor's body, which runs before the mutex and the list
    // their callbacks use are destroyed.
    ~StoreKeys() {
        for (auto& h : handles_) store::listener_stop(std::move(h));
    }
    // Waits until `count` payloads of `kind` named `name` have come.
    bool wait_for(store::EventKind kind, const std::string& name, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] {
            // Counts over the object's whole life, not from the call on: to wait for a second F7
            // press, the caller has to ask for 2. The name is compared as a JSON string, the form
            // in which the payload arrives.
            return static_cast<std::size_t>(std::ranges::count(seen_, std::pair{kind, Json(name)})) >= count;
        });
    }

private:
    static runtime::Async<store::ListenerHandle> listen(StoreKeys* self, store::EventKind kind) {
        store::EventCallback callback = [self, kind](Json payload) -> runtime::Async<void> {
            // The callback has no co_await, so this lock is never held across a suspension.
            std::lock_guard lock(self->mutex_);
            self->seen_.emplace_back(kind, std::move(payload));
            self->changed_.notify_all();
            co_return;
        };
        auto listening = store::event_listen(kind, std::move(callback));
        co_return co_await std::move(listening);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<store::EventKind, Json>> seen_;
    std::vector<store::ListenerHandle> handles_;
};

// Builds a full snapshot of the keyboard: keys not listed are up, so reading({}) releases
// everything that was held.
platform::KeyReading reading(std::initializer_list<int> vks) {
    platform::KeyReading r;
    for (int vk : vks) r.set(static_cast<std::size_t>(vk));
    return r;
}

// Windows virtual-key codes, used as positions in a reading. The listener publishes them under the
// names "F7" and "F8", which is what the tests wait for.
constexpr int vk_f7 = 0x76;
constexpr int vk_f8 = 0x77;

struct KeyEvent {
    std::string event;
    Json payload;
    // Lets ElementsAre compare the event name and the payload together.
    bool operator==(const KeyEvent&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, which then
// show, for example, common_keydown "F7".
void PrintTo(const KeyEvent& e, std::ostream* os) { *os << e.event << " " << e.payload.dump(); }

// The object a successful command answers with. Without an argument data is null, as for commands
// that discard the core's reply.
Json success(Json data = nullptr) { return Json{{"success", true}, {"msg", "成功"}, {"data", std::move(data)}}; }

class TrainerTest : public plovin::testing::CoreFixture {
protected:
    // The order matters: the base fixture supplies the directory and the bridge used below, the
    // commands need the registered state, and the key listener starts last, when everything it
    // feeds is in place.
    void SetUp() override {
        CoreFixture::SetUp();
        // kill_core looks the process up by this name, so it has to differ from that of any other
        // running process, or the wait there would not see this core end.
        image_ = plovin::testing::unique_core_name("trainer");
        exec_ = plovin::testing::install_standin_core(core_dir_, image_);

        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        (void)shell_->build(bootstrap::app_context([](std::string_view) -> const shell::Asset* { return nullptr; }));
        shell_->set_command_handler(&commands::invoke_handler);
        shell::WindowOptions main;
        main.label = "main";
        // The same origin that call and call_async present with each invocation.
        main.page.url = origin() + "/main";
        ASSERT_TRUE(shell_->open_window(main).has_value());

        state_ = services::vund::vund_plugins_state_init();
        {
            // The core was checked moments ago and runs: the check skips.
            auto s = state_->lock_blocking();
            s->exec_path = "xgq\\" + image_;
            s->core_launched = true;
            // Whole seconds since the Unix epoch, from the system clock; the deadlines elsewhere
            // here use the steady clock.
            s->last_check_time = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        }
        // The registry is reached through a function and not owned by the fixture, so whatever an
        // earlier test left there is dropped before this test's objects go in.
        shell::managed_states().clear();
        // Commands arriving through the shell work on these registered objects, and run passes the
        // same two by hand. That is why running() shows the effect of either route.
        ASSERT_TRUE(shell::managed_states().manage("xgqBridgePipe", bridge_));
        ASSERT_TRUE(shell::managed_states().manage("vundPluginsState", state_));

        listener_ = std::make_unique<services::common::HotkeyListener>(
            [this]() -> std::expected<std::unique_ptr<platform::KeySource>, std::string> {
                auto source = std::make_unique<PushedKeys>();
                // Borrowed: the listener owns the source. press dereferences this pointer, so it
                // can be used only after the factory has run and before TearDown resets the
                // listener.
                keys_ = source.get();
                return std::unique_ptr<platform::KeySource>(std::move(source));
            },
            &services::common::publish_key_change);
        ASSERT_TRUE(listener_->start());
    }
    // Undoes SetUp from the consumer inwards: first the listener, so that no key is published into
    // a half-dismantled fixture, then the registry's references and the state, and last the base
    // with its core.
    void TearDown() override {
        listener_.reset();
        shell::managed_states().clear();
        state_.reset();
        CoreFixture::TearDown();
    }

    static std::string origin() { return "https://" + static_config::default_server_hosts().page_host; }

    // Blocks until the command has answered. A success carries the object built by success() in
    // value, a refusal the bare error text, such as "失败".
    shell::CommandReply call(const std::string& name, Json args = Json::object()) {
        return shell_->invoke_as_blocking("main", origin(), name, std::move(args));
    }
    // Starts the invocation and returns at once, so several can be under way together; the caller
    // joins the handle for the reply.
    runtime::JoinHandle<shell::CommandReply> call_async(const std::string& name, Json args = Json::object()) {
        return runtime::spawn(shell_->invoke_as("main", origin(), name, std::move(args)));
    }

    // A fresh copy of all key events since the window opened. The shell's list is not cleared
    // between presses, so counts keep growing through a test.
    std::vector<KeyEvent> key_events() const {
        std::vector<KeyEvent> out;
        for (const auto& e : shell_->events("main"))
            if (e.event == "common_keydown" || e.event == "common_keyup") out.push_back({e.event, e.payload});
        return out;
    }
    // Returns as soon as at least count events are there. Surplus events pass too, so tests
    // compare the exact list or size afterwards.
    bool wait_key_events(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (key_events().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // A press and a release, as a person gives them: the release comes once
    // the press has reached whoever listens.
    void press(int vk, const std::string& name, bool forwarded) {
        // Earlier events stay in the list, so the targets are relative: with 2 present, the press
        // waits for 3 and the release for 4.
        const std::size_t before = key_events().size();
        keys_->push(reading({vk}));
        // The total expected for this name goes up by one per press, to match StoreKeys' lifetime
        // count. A failed assertion leaves only this helper, not the calling test.
        ASSERT_TRUE(store_keys_.wait_for(store::EventKind::HotKeyDown, name, ++downs_[name]));
        // When no forwarding is expected, only delivery by the store is awaited; the caller then
        // checks that the page's list has not grown.
        if (forwarded) {
            ASSERT_TRUE(wait_key_events(before + 1)) << name << " down not forwarded";
        }
        keys_->push(reading({}));
        ASSERT_TRUE(store_keys_.wait_for(store::EventKind::HotKeyUp, name, ++ups_[name]));
        if (forwarded) {
            ASSERT_TRUE(wait_key_events(before + 2)) << name << " up not forwarded";
        }
    }

    // The receivers of HotKeyDown besides the test's own.
    std::size_t trainer_key_listeners() {
        auto receivers = runtime::block_on(store::event_channel_receivers(store::EventKind::HotKeyDown)).value();
        // Two receivers give 1. The subtraction relies on store_keys_ being registered: with no
        // receiver at all it would wrap round to the largest size_t.
        return receivers.value_or(0) - 1;
    }
    // Waits for the exact number, whether it is reached from above or below, since the listeners
    // live in tasks that need not be settled when a command has answered.
    bool wait_trainer_key_listeners(std::size_t want) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (trainer_key_listeners() != want) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The methods of the requests the core received, in arrival order.
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        // A request without a method appears as an empty string, so it still takes its place in
        // the list.
        for (const auto& text : received()) out.push_back(Json::parse(text).value("method", std::string()));
        return out;
    }
    // Counts from 0 in arrival order and throws when there is no such request. A request without
    // params reads as null, the same as one that sends null.
    Json params_sent(std::size_t n) { return Json::parse(received().at(n))["params"]; }

    // The lock lasts until the end of the return statement. Calling this while already holding the
    // state's lock would block on itself.
    bool running() { return state_->lock_blocking()->vund_running; }
    // Tells whether the state still holds the means to end the key forwarding; a finished stop and
    // a failed start must both leave it empty.
    bool has_listener_stop() { return state_->lock_blocking()->listener_stop.has_value(); }

    // Short limits, so a request the core never answers fails within half a second instead of
    // holding the test for the ordinary time.
    TrainerOptions scaled() const {
        TrainerOptions options;
        options.limits.start_vund = 400ms;
        options.limits.other = 300ms;
        return options;
    }
    // Options whose core check starts the stand-in core again when it has
    // gone (the package counts as current), and whose start waits for it.
    TrainerOptions relaunching() const {
        TrainerOptions relaunch = scaled();
        relaunch.limits.start_vund = 60s;  // the relaunched core answers
        relaunch.core_check.image_name = image_;
        relaunch.core_check.launch_wait = 60s;
        // The record is made up here, so the check asks no server.
        relaunch.core_check.steps.fetch_record =
            [](std::string) -> runtime::Async<std::expected<services::plugins::CoreInfo, std::string>> {
            co_return services::plugins::CoreInfo{{"https://127.0.0.1:1/xgq_core.zip"}, "same"};
        };
        relaunch.core_check.steps.package_differs = [](const std::string&, const std::string&) { return false; };
        // Copied as a string so that the launch step holds no pointer to the fixture.
        const std::string exec = exec_.string();
        relaunch.core_check.steps.launch = [exec](std::string, shell::Managed<services::bridge::BridgePipe> bridge) {
            return services::vund::core_bridge_task(exec, std::move(bridge));
        };
        return relaunch;
    }
    // Ends the core started last and waits until it has gone.
    void kill_core() {
        ::kill(plovin::testing::core_pids(core_dir_).back(), SIGKILL);
        // A killed process can still be found for a moment, and a command that probes for the core
        // in that time would take it as alive.
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (tools::find_user_process_id(image_) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }

    template <class Body>
    std::expected<tools::InvokeResult, std::string> run(Body body) {
        // block_on reports a failure of the task itself, and value() unwraps that layer; what
        // remains is the command's own result, success or error text. The body may capture locals
        // by reference because the call blocks until it is done.
        return runtime::block_on(body()).value();
    }

    std::string image_;
    std::shared_ptr<shell::HeadlessShell> shell_;
    shell::Managed<VundPluginsState> state_;
    // Built with the fixture, before SetUp, so the test's own receiver is already there when the
    // first key or listener count is taken.
    StoreKeys store_keys_;
    std::unique_ptr<services::common::HotkeyListener> listener_;
    PushedKeys* keys_ = nullptr;
    // How many presses and releases of each key name press has made so far, which is the count it
    // asks StoreKeys for.
    std::map<std::string, std::size_t> downs_, ups_;
};

TEST_F(TrainerTest, StartForwardsEachKeyPressInOrderAndStopEndsTheForwarding) {
    ASSERT_TRUE(launch());
    press(vk_f7, "F7", false);  // before the start: the page hears nothing
    EXPECT_TRUE(key_events().empty());

    // The non-ASCII key and value show that UTF-8 text survives the way to the core and back.
    const Json params{{"gameId", 7}, {"名", "游戏"}};
    auto started = call("vund_start", {{"params", params}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    EXPECT_EQ(started.value, success(params)) << "data is the core's reply";
    EXPECT_TRUE(running());
    // A key pressed before the forwarding has subscribed would never reach the page, so the
    // subscription is awaited first.
    ASSERT_TRUE(wait_trainer_key_listeners(1));

    press(vk_f7, "F7", true);
    press(vk_f8, "F8", true);
    press(vk_f7, "F7", true);
    // Exact in number and order: F7 comes again after F8, so events that were merged, doubled or
    // swapped would show.
    EXPECT_THAT(key_events(), ::testing::ElementsAre(KeyEvent{"common_keydown", "F7"}, KeyEvent{"common_keyup", "F7"},
                                                     KeyEvent{"common_keydown", "F8"}, KeyEvent{"common_keyup", "F8"},
                                                     KeyEvent{"common_keydown", "F7"}, KeyEvent{"common_keyup", "F7"}));

    auto stopped = call("vund_stop");
    EXPECT_TRUE(stopped.ok);
    EXPECT_EQ(stopped.value, success());
    EXPECT_FALSE(running());
    EXPECT_FALSE(has_listener_stop());
    // Pressed right after the reply, before the old receivers are known to have gone: the stop
    // must hold from its reply on.
    press(vk_f8, "F8", false);
    ASSERT_TRUE(wait_trainer_key_listeners(0));
    // Three forwarded presses of two events each make 6.
    EXPECT_EQ(key_events().size(), 6u) << "no key reaches the page after the stop";

    EXPECT_EQ(methods(), (std::vector<std::string>{"startVund", "stopVund"}));
    EXPECT_EQ(params_sent(0), params) << "params go to the core unchanged";
    EXPECT_EQ(params_sent(1), nullptr);
}

TEST_F(TrainerTest, StartWhileRunningStopsFirstAndLeavesOnePairOfListeners) {
    ASSERT_TRUE(launch());
    ASSERT_TRUE(call("vund_start", {{"params", {{"n", 1}}}}).ok);
    auto again = call("vund_start", {{"params", {{"n", 2}}}});
    EXPECT_EQ(again.value, success(Json{{"n", 2}}));
    EXPECT_EQ(methods(), (std::vector<std::string>{"startVund", "stopVund", "startVund"}));
    // One receiver and not two: the listeners of the first start must have gone with the stop in
    // between.
    ASSERT_TRUE(wait_trainer_key_listeners(1));

    press(vk_f8, "F8", true);
    // A leftover first pair would deliver each event twice and make this four entries.
    EXPECT_THAT(key_events(),
                ::testing::ElementsAre(KeyEvent{"common_keydown", "F8"}, KeyEvent{"common_keyup", "F8"}));
}

// Starts and stops follow one another: concurrent starts never send two
// "startVund" without a "stopVund" between them.
TEST_F(TrainerTest, ConcurrentStartsAndStopsAreSerialised) {
    // The delay keeps each start open for 100 ms, long enough for the other calls to pile up
    // behind it.
    ASSERT_TRUE(launch({{"methods", {{"startVund", {{"delay_ms", 100}}}}}}));
    std::vector<runtime::JoinHandle<shell::CommandReply>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(call_async("vund_start", {{"params", {{"n", i}}}}));
    calls.push_back(call_async("vund_stop"));
    for (int i = 4; i < 6; ++i) calls.push_back(call_async("vund_start", {{"params", {{"n", i}}}}));
    for (auto& c : calls) EXPECT_TRUE(c.join_blocking().value().ok);

    // Replays the core's log as a switch: each startVund must find it off, and stopVund turns it
    // off.
    bool on = false;
    for (const auto& m : methods()) {
        if (m == "startVund") {
            EXPECT_FALSE(on) << "a start while the trainer is on";
            on = true;
        } else if (m == "stopVund") {
            on = false;
        }
    }
    // Four starts before the stop and two after it. The number of stops is left open, because it
    // depends on the order in which the calls get their turn.
    EXPECT_EQ(std::ranges::count(methods(), std::string("startVund")), 6);
    // Which call came last is not fixed either, so the expected state is taken from the replayed
    // log.
    EXPECT_EQ(running(), on) << "the state follows the last exchange";
    EXPECT_TRUE(wait_trainer_key_listeners(on ? 1 : 0));
}

TEST_F(TrainerTest, AnUnansweredStartFailsAndLeavesNoListener) {
    // The silent core still records the requests it reads but answers none, so the start ends by
    // its 400 ms limit.
    ASSERT_TRUE(launch({{"silent", true}}));
    auto opts = scaled();
    auto started = run([&] { return vund_start(Json{{"n", 1}}, {"main"}, bridge_, state_, opts); });
    EXPECT_EQ(started, std::unexpected(std::string("失败")));
    EXPECT_FALSE(running());
    EXPECT_FALSE(has_listener_stop());
    ASSERT_TRUE(wait_trainer_key_listeners(0));
    press(vk_f7, "F7", false);
    EXPECT_TRUE(key_events().empty());

    // Not running: a command is refused at once and nothing goes out.
    const auto before = received().size();
    EXPECT_EQ(call("vund_send_command", {{"params", {{"cheat", 1}}}}).value, Json("失败"));
    EXPECT_EQ(received().size(), before);
}

TEST_F(TrainerTest, AnUnansweredStopChangesNothing) {
    // Only the stop goes unanswered; the start before it succeeds as usual.
    ASSERT_TRUE(launch({{"methods", {{"stopVund", {{"no_answer", true}}}}}}));
    ASSERT_TRUE(call("vund_start", {{"params", nullptr}}).ok);
    auto opts = scaled();
    auto stopped = run([&] { return vund_stop({"main"}, bridge_, state_, opts); });
    EXPECT_EQ(stopped, std::unexpected(std::string("失败")));
    // Without an answer the core may still be running the trainer, so the state stays on and keys
    // are still forwarded.
    EXPECT_TRUE(running());
    press(vk_f7, "F7", true);

    // A start meets the same stop and is refused before its own request.
    auto restarted = run([&] { return vund_start(Json{{"n", 2}}, {"main"}, bridge_, state_, opts); });
    EXPECT_EQ(restarted, std::unexpected(std::string("失败")));
    // The second stopVund comes from the restart, and no second startVund follows it.
    EXPECT_EQ(methods(), (std::vector<std::string>{"startVund", "stopVund", "stopVund"}));
    EXPECT_TRUE(running());
    EXPECT_TRUE(wait_trainer_key_listeners(1));
}

TEST_F(TrainerTest, SendCommandOnlyWhileRunning) {
    ASSERT_TRUE(launch());
    EXPECT_EQ(call("vund_send_command", {{"params", {{"cheat", 1}}}}).value, Json("失败"));
    // The next request is the first the core sees.
    ASSERT_TRUE(call("vund_get_process_list").ok);
    EXPECT_EQ(methods(), (std::vector<std::string>{"getProcessList"}));

    ASSERT_TRUE(call("vund_start", {{"params", nullptr}}).ok);
    auto sent = call("vund_send_command", {{"params", {{"cheat", 2}, {"on", true}}}});
    EXPECT_EQ(sent.value, success()) << "the reply is discarded";
    // Index 2 because getProcessList is request 0 and startVund is request 1; the command refused
    // earlier took no place.
    EXPECT_EQ(params_sent(2), (Json{{"cheat", 2}, {"on", true}}));
    ASSERT_TRUE(call("vund_stop").ok);
    EXPECT_EQ(call("vund_send_command", {{"params", {{"cheat", 3}}}}).value, Json("失败"));
    EXPECT_EQ(methods(), (std::vector<std::string>{"getProcessList", "startVund", "sendCommand", "stopVund"}));
}

TEST_F(TrainerTest, RequestsCarryTheirMethodAndParamsAndAnswerTheReply) {
    ASSERT_TRUE(launch({{"methods", {{"getProcessList", {{"reply", Json::array({{{"pid", 1}, {"name", "game.exe"}}})}}}}}}));
    // sent is what the core must receive and data what the page must get back; they differ where
    // the core has a reply of its own.
    struct Case {
        const char* command;
        Json args;
        const char* method;
        Json sent;
        Json data;
    };
    const Json params{{"pid", 9}, {"名", "x"}};
    // The second process-list case passes params that must not reach the core, and the last case
    // shows that params may be a plain string.
    const Case cases[] = {
        {"vund_check_anticheat", {{"params", params}}, "checkAnticheat", params, params},
        {"vund_get_game_process_info", {{"params", params}}, "getGameProcessInfo", params, params},
        {"vund_get_process_list", Json::object(), "getProcessList", nullptr,
         Json::array({{{"pid", 1}, {"name", "game.exe"}}})},
        {"vund_get_process_list", {{"params", params}}, "getProcessList", nullptr,
         Json::array({{{"pid", 1}, {"name", "game.exe"}}})},
        {"vund_check_anticheat", {{"params", "text"}}, "checkAnticheat", "text", "text"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto reply = call(c.command, c.args);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.value, success(c.data));
        // Each command makes exactly one request; this also guards the index used next.
        ASSERT_EQ(received().size(), n + 1);
        EXPECT_EQ(Json::parse(received()[n])["method"], c.method);
        EXPECT_EQ(params_sent(n), c.sent);
        ++n;
    }
}

TEST_F(TrainerTest, UnansweredRequestsAreRefusedWithTheCommandsText) {
    ASSERT_TRUE(launch({{"silent", true}}));
    auto opts = scaled();
    EXPECT_EQ(run([&] { return vund_check_anticheat(nullptr, {"main"}, bridge_, state_, opts); }),
              std::unexpected(std::string("失败")));
    EXPECT_EQ(run([&] { return vund_get_game_process_info(nullptr, {"main"}, bridge_, state_, opts); }),
              std::unexpected(std::string("失败")));
    EXPECT_EQ(run([&] { return vund_get_process_list({"main"}, bridge_, state_, opts); }),
              std::unexpected(std::string("失败")));
    // Set by hand, since a silent core cannot confirm a start and the command would otherwise be
    // refused before sending.
    state_->lock_blocking()->vund_running = true;
    EXPECT_EQ(run([&] { return vund_send_command(nullptr, {"main"}, bridge_, state_, opts); }),
              std::unexpected(std::string("失败")));
    // All four requests went out, so each refusal came from the missing answer and not from an
    // earlier check.
    EXPECT_EQ(methods(), (std::vector<std::string>{"checkAnticheat", "getGameProcessInfo", "getProcessList",
                                                   "sendCommand"}));
    // A request that timed out must take its waiter with it.
    EXPECT_EQ(waiter_count(), 0u);
}

// The process-info request keeps the bridge until its reply (here: its
// time-out), so a second one reaches the core only after it; the anticheat
// check lets the bridge go once its request is out.
TEST_F(TrainerTest, GameProcessInfoRequestsReachTheCoreOneAfterTheOther) {
    ASSERT_TRUE(launch({{"silent", true}}));
    TrainerOptions opts = scaled();
    // Two seconds instead of 300 ms leave time to see the held bridge and the queued second call
    // before the first one times out.
    opts.limits.other = 2s;
    auto info = [&](int n) {
        return runtime::spawn(vund_get_game_process_info(Json{{"n", n}}, {"main"}, bridge_, state_, opts));
    };
    auto first = info(1);
    ASSERT_TRUE(wait_core_record(core_dir_, core_event("request")));
    EXPECT_FALSE(bridge_->try_lock().has_value()) << "the bridge is held while the reply is awaited";
    auto second = info(2);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (bridge_->queued() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(bridge_->queued(), 1u) << "the second call waits for the bridge";
    // While the second call is queued, the core has seen only the first request.
    EXPECT_EQ(received().size(), 1u);
    EXPECT_EQ(first.join_blocking().value(), std::unexpected(std::string("失败")));
    EXPECT_EQ(second.join_blocking().value(), std::unexpected(std::string("失败")));
    ASSERT_EQ(received().size(), 2u);
    EXPECT_EQ(params_sent(1), (Json{{"n", 2}}));

    auto check = runtime::spawn(vund_check_anticheat(Json{{"n", 3}}, {"main"}, bridge_, state_, opts));
    // Waits for the third request record: two came from the process-info calls above.
    ASSERT_TRUE(wait_core_record(core_dir_, core_event("request"), 3));
    // The core can read the request before the check's task lets the bridge
    // go, so the bridge is awaited; the silent core means the check must
    // still be waiting for its reply when it is free.
    bool free = false;
    // The attempt sits in the loop condition. A lock it obtains is a temporary and is released at
    // once, so the probing does not keep the bridge from the check.
    for (const auto until = std::chrono::steady_clock::now() + kDeadline;
         !(free = bridge_->try_lock().has_value()) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(free) << "the anticheat check waits without the bridge";
    EXPECT_FALSE(check.finished()) << "the bridge was free before the check's time-out";
    EXPECT_EQ(check.join_blocking().value(), std::unexpected(std::string("失败")));
}

TEST_F(TrainerTest, ManyRequestsAtOnceEachGetTheirOwnAnswer) {
    // With delays of 50 ms and none, later answers can overtake earlier ones; replies handed out
    // by arrival alone would reach the wrong caller.
    ASSERT_TRUE(launch({{"methods", {{"checkAnticheat", Json::array({{{"delay_ms", 50}}, {{"delay_ms", 0}}})}}}}));
    ASSERT_TRUE(call("vund_start", {{"params", nullptr}}).ok);
    for (int round = 0; round < 3; ++round) {
        // Pairs each call with the data it must return: its own params where the core echoes them,
        // null for the command that discards the reply.
        std::vector<std::pair<Json, runtime::JoinHandle<shell::CommandReply>>> calls;
        for (int i = 0; i < 8; ++i) {
            const Json p{{"round", round}, {"i", i}};
            calls.emplace_back(p, call_async("vund_check_anticheat", {{"params", p}}));
            calls.emplace_back(nullptr, call_async("vund_send_command", {{"params", p}}));
            calls.emplace_back(p, call_async("vund_get_game_process_info", {{"params", p}}));
        }
        for (auto& [data, c] : calls) EXPECT_EQ(c.join_blocking().value().value, success(data));
    }
    // One start plus three rounds of 8 times 3 requests: 1 + 72 = 73.
    EXPECT_EQ(received().size(), 1u + 3 * 24);
    EXPECT_EQ(waiter_count(), 0u);
}

// A core that went away leaves no trainer behind: the stop clears it, and a
// start while "running" starts the core again first.
TEST_F(TrainerTest, ACoreThatWentAwayDoesNotWedgeTheTrainer) {
    ASSERT_TRUE(launch());
    ASSERT_TRUE(call("vund_start", {{"params", nullptr}}).ok);
    kill_core();
    auto opts = scaled();
    // With the core gone there is nobody to answer, yet the stop reports success with null data
    // instead of running into its limit.
    EXPECT_EQ(run([&] { return vund_stop({"main"}, bridge_, state_, opts); }), (tools::InvokeResult{true, "成功", nullptr}));
    EXPECT_FALSE(running());
    EXPECT_FALSE(state_->lock_blocking()->core_launched) << "the next check starts the core again";
    ASSERT_TRUE(wait_trainer_key_listeners(0));
    press(vk_f7, "F7", false);
    EXPECT_TRUE(key_events().empty());

    // Running again, then the core goes: the start checks and starts it anew.
    ASSERT_TRUE(launch());
    {
        auto s = state_->lock_blocking();
        // launch() starts the core without the commands' own check, so the flag cleared by the
        // stop above is set again by hand.
        s->core_launched = true;
    }
    ASSERT_TRUE(call("vund_start", {{"params", {{"n", 1}}}}).ok);
    kill_core();
    const TrainerOptions relaunch = relaunching();
    auto restarted = run([&] { return vund_start(Json{{"n", 2}}, {"main"}, bridge_, state_, relaunch); });
    EXPECT_EQ(restarted, (tools::InvokeResult{true, "成功", Json{{"n", 2}}}));
    EXPECT_TRUE(running());
    // Two cores came from launch() and the third from the start itself.
    EXPECT_EQ(core_pids(core_dir_).size(), 3u);
    press(vk_f8, "F8", true);
    EXPECT_THAT(key_events(),
                ::testing::ElementsAre(KeyEvent{"common_keydown", "F8"}, KeyEvent{"common_keyup", "F8"}));
}

// A start that has passed its check while a stop holds the switch, and that
// stop then finds the core gone: the start starts the core again before it
// sends anything, instead of sending "startVund" to no core.
TEST_F(TrainerTest, AStartBehindAStopThatFindsTheCoreGoneStartsTheCoreAgain) {
    ASSERT_TRUE(launch());
    ASSERT_TRUE(call("vund_start", {{"params", {{"n", 1}}}}).ok);
    kill_core();

    // The stop's probe waits until the start is queued behind the switch.
    std::atomic<bool> probing{false};
    std::promise<void> go;
    // Shared because it is copied into the probe below, which a plain future would not allow.
    std::shared_future<void> gone = go.get_future().share();
    TrainerOptions stop_options = scaled();
    // Reports that the probe was reached, holds the stop there until go is set, and then gives the
    // real answer about the core.
    stop_options.core_gone = [&probing, gone](const std::string& image, const std::string& pipe) {
        probing = true;
        gone.wait();
        return services::vund::core_is_gone(image, pipe);
    };
    auto stop = runtime::spawn(vund_stop({"main"}, bridge_, state_, stop_options));
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!probing && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(probing);
    // A copy of the handle to the switch, so its queue can be watched without holding the state's
    // lock, which the commands need.
    const runtime::SwitchLock switch_lock = state_->lock_blocking()->switch_lock;
    auto start = runtime::spawn(vund_start(Json{{"n", 2}}, {"main"}, bridge_, state_, relaunching()));
    while (switch_lock->queued() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(switch_lock->queued(), 1u) << "the start waits for the stop";
    // Released only now, with the start already queued, so the stop clears the state while the
    // start is waiting behind it.
    go.set_value();

    EXPECT_EQ(stop.join_blocking().value(), (tools::InvokeResult{true, "成功", nullptr}));
    EXPECT_EQ(start.join_blocking().value(), (tools::InvokeResult{true, "成功", Json{{"n", 2}}}));
    EXPECT_TRUE(running());
    EXPECT_EQ(core_pids(core_dir_).size(), 2u) << "the core was started again";
    // No stopVund between the two: the stop found the core gone and sent nothing.
    EXPECT_EQ(methods(), (std::vector<std::string>{"startVund", "startVund"}));
}

}  // namespace
}  // namespace plovin::controller::vund

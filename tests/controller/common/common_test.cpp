/*
 * Checks that the load-complete command keeps the loading window up until 3 s after the program's
 * start, then closes it and shows and focuses the main window. The tests pass in a clock of their
 * own, so no test really waits those seconds: one clock records sleeps and returns, the other
 * holds the sleeper at a gate to let a second call overlap. The windows live in a headless shell,
 * while the start instant is shared by the whole process, so each test sets it before the call and
 * clears it at the end.
 */
#include "controller/common/common.hpp"

#include "runtime/log.hpp"
#include "runtime/channel.hpp"
#include "services/app/start_instant.hpp"
#include "shell/headless.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace plovin::controller::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock standing at a fixed time whose sleeps return at once and are recorded.
struct FakeClock {
    Clock::time_point now = Clock::time_point(100s);
    std::mutex mutex;
    std::vector<Clock::duration> slept;

    // A static coroutine that takes the clock as a parameter keeps the pointer in its own frame. A
    // lambda coroutine with captures would lose them once the lambda object is gone.
    static runtime::Async<void> sleep(FakeClock* self, Clock::duration d) {
        std::lock_guard lock(self->mutex);
        self->slept.push_back(d);
        co_return;
    }
    // Both functions hold a pointer to this clock, so it must outlive the command that uses them.
    LoadClock clock() {
        return LoadClock{[this] { return now; }, [this](Clock::duration d) { return sleep(this, d); }};
    }
};

class UiLoadCompleteTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
    }
    // Windows open without focus, so a focused main window later can only be the command's doing.
    void open(const std::string& label, bool visible) {
        shell::WindowOptions options;
        options.label = label;
        options.page.url = "https://page.test/" + label;
        options.visible = visible;
        options.focused = false;
        ASSERT_TRUE(shell_->open_window(options).has_value());
    }
    static void set_start(std::optional<Clock::time_point> t) { *services::app::start_instant().lock_blocking() = t; }

    std::shared_ptr<shell::HeadlessShell> shell_;
};

TEST_F(UiLoadCompleteTest, LoadingStaysAtLeastThreeSeconds) {
    struct Case {
        const char* name;
        Clock::duration since_start;
        std::optional<Clock::duration> wait;  // expected sleep
    };
    // The expected sleep is 3 s less the time since start: 3000 - 1 = 2999 ms in the second case.
    // At exactly 3 s nothing is left, and no sleep may be asked for, not even one of zero.
    const Case cases[] = {
        {"1 s after start waits 2 s", 1s, 2s},
        {"just after start waits almost 3 s", 1ms, 2999ms},
        {"exactly 3 s does not wait", 3s, std::nullopt},
        {"5 s does not wait", 5s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new shell, since the case before has closed "loading" and left "main"
        // open and visible.
        SetUp();
        open("loading", true);
        open("main", false);
        FakeClock clock;
        // The clock stands at 100 s, so the first case puts the start at 99 s.
        set_start(clock.now - c.since_start);
        log::Capture capture;
        auto result = runtime::block_on(common_ui_load_complete(services::app::AppHandle{"main"}, clock.clock()));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, success());
        // Counts the records that carry the field, which is logged only when there is a rest to
        // wait for.
        const auto diff_records = [&] {
            std::size_t n = 0;
            for (const auto& r : capture.records("Plovin::controller::common")) n += r.field("main_ui_load_diff") ? 1 : 0;
            return n;
        }();
        if (c.wait) {
            ASSERT_EQ(clock.slept.size(), 1U);
            EXPECT_EQ(clock.slept[0], *c.wait);
            EXPECT_EQ(diff_records, 1U);
        } else {
            EXPECT_TRUE(clock.slept.empty());
            EXPECT_EQ(diff_records, 0U);
        }
        EXPECT_TRUE(capture.contains(log::Level::info, "Plovin::controller::common", "main window open success"));
        EXPECT_FALSE(shell_->has_window("loading"));
        const auto main = shell_->window("main");
        ASSERT_TRUE(main.has_value());
        EXPECT_TRUE(main->visible);
        EXPECT_TRUE(main->focused);
    }
    set_start(std::nullopt);
}

// A clock whose sleep holds its caller until the test opens the gate; the
// time then stands past the sleep.
struct GatedClock {
    std::mutex mutex;
    Clock::time_point now = Clock::time_point(100s);
    std::vector<Clock::duration> slept;
    runtime::Sender<bool> entered;
    runtime::Receiver<bool> gate;

    static runtime::Async<void> sleep(GatedClock* self, Clock::duration d) {
        {
            // The lock is let go before the wait at the gate. Held across it, it would block the
            // other call's reading of the time.
            std::lock_guard lock(self->mutex);
            self->slept.push_back(d);
        }
        // Tells the test that the sleep has begun, after it was recorded, so the test can start
        // the second call knowing that the first is inside its wait.
        self->entered.try_send(true);
        (void)co_await self->gate.recv();
        std::lock_guard lock(self->mutex);
        // Moves the time on by the sleep, from 100 s to 102 s here. With the start at 99 s, the
        // second call then finds the full 3 s gone.
        self->now += d;
    }
    LoadClock clock() {
        return LoadClock{[this] {
                             std::lock_guard lock(mutex);
                             return now;
                         },
                         [this](Clock::duration d) { return sleep(this, d); }};
    }
};

TEST_F(UiLoadCompleteTest, ASecondCallWaitsForTheFirstAndThenDoesNotWait) {
    open("loading", true);
    open("main", false);
    GatedClock clock;
    auto [entered_tx, entered] = runtime::make_channel<bool>(4);
    auto [open_gate, gate] = runtime::make_channel<bool>(4);
    clock.entered = std::move(entered_tx);
    clock.gate = std::move(gate);
    set_start(clock.now - 1s);
    log::Capture capture;

    auto first = runtime::spawn(common_ui_load_complete(services::app::AppHandle{"main"}, clock.clock()));
    ASSERT_TRUE(entered.recv_blocking()) << "the first call never slept";
    // The first call holds the start instant through its wait: the second
    // queues behind it.
    auto second = runtime::spawn(common_ui_load_complete(services::app::AppHandle{"main"}, clock.clock()));
    // Spawning does not mean that the second call has reached the lock yet, so the queue is
    // polled, for 30 s at most. Opening the gate earlier could let the first call finish without
    // any overlap.
    const auto deadline = Clock::now() + 30s;
    while (services::app::start_instant().queued() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(services::app::start_instant().queued(), 1U);
    EXPECT_FALSE(first.finished());
    EXPECT_FALSE(second.finished());
    EXPECT_TRUE(shell_->has_window("loading")) << "nothing happens before the 3 s are over";

    ASSERT_TRUE(open_gate.try_send(true));
    const auto one = first.join_blocking();
    const auto two = second.join_blocking();
    ASSERT_TRUE(one) << one.error();
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(*one, success());
    EXPECT_EQ(*two, success());
    // Only the first waited, and only it logged the rest of the 3 s.
    ASSERT_EQ(clock.slept.size(), 1U);
    EXPECT_EQ(clock.slept[0], 2s);
    std::size_t diffs = 0, opened = 0;
    for (const auto& r : capture.records("Plovin::controller::common")) {
        diffs += r.field("main_ui_load_diff") ? 1 : 0;
        opened += r.message == "main window open success";
    }
    // Both calls go through to the opening of the main window, but only the first had a rest to
    // wait for. The second finds the loading window already closed and still succeeds.
    EXPECT_EQ(diffs, 1U);
    EXPECT_EQ(opened, 2U);
    EXPECT_FALSE(shell_->has_window("loading"));
    set_start(std::nullopt);
}

// No window is opened here, and a start 10 s back leaves nothing to wait for, so the call goes
// straight to its window steps and must succeed without either window.
TEST_F(UiLoadCompleteTest, MissingWindowsDoNotFailTheCall) {
    FakeClock clock;
    set_start(clock.now - 10s);
    auto result = runtime::block_on(common_ui_load_complete(services::app::AppHandle{"main"}, clock.clock()));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, success());
    set_start(std::nullopt);
}

}  // namespace
}  // namespace plovin::controller::common

/*
 * Runs the share-game watchdog against a headless shell window, with its service lookup replaced
 * by a scripted list of answers. A test logs in, which raises the generation of the session behind
 * share_game_session(), and starts a watchdog for that generation. It then waits on the number of
 * lookups or on window events rather than on fixed sleeps. Logging out, or logging in again, is
 * what lets a watchdog finish, so that has to come before the join. The verdict is read from the
 * share_game_exit events that reached the window "main".
 */
#include "services/share_game/watchdog.hpp"

#include "runtime/retry.hpp"
#include "services/share_game/session.hpp"
#include "shell/headless.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace plovin::services::share_game {
namespace {

using namespace std::chrono_literals;

// Answers the service lookups from a script; its last answer repeats.
class ScriptedService {
public:
    // The list must hold at least one answer, since next() indexes up to size() - 1.
    explicit ScriptedService(std::vector<bool> answers) : answers_(std::move(answers)) {}
    bool next() {
        std::lock_guard lock(mutex_);
        // With {true, false} the calls 0, 1 and 2 give true, false and false: the index stops at
        // the last answer.
        const bool runs = answers_[std::min(calls_, answers_.size() - 1)];
        ++calls_;
        return runs;
    }
    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // The watchdog's lookups and the test's polling of calls() may come from different threads.
    std::mutex mutex_;
    std::vector<bool> answers_;
    std::size_t calls_ = 0;
};

// The condition is tested before the clock, so one that already holds succeeds without a sleep.
// False means the limit passed first.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        shell::WindowOptions options;
        options.label = "main";
        options.page.url = "https://page.test/main";
        ASSERT_TRUE(shell_->open_window(options).has_value());
        generation_ = login();
    }
    void TearDown() override { logout(); }

    // State and generation change under one lock, so no other holder of the lock sees a login with
    // the old generation. The raised number is returned.
    static std::uint64_t login() {
        auto session = share_game_session().lock_blocking();
        session->login_state = 1;
        return ++session->generation;
    }
    // The generation stays as it is; only the login state tells a watchdog to stop.
    static void logout() { share_game_session().lock_blocking()->login_state = 0; }

    runtime::JoinHandle<void> start(std::shared_ptr<ScriptedService> service, std::uint64_t generation) {
        ShareGameWatchOptions options;
        options.poll = 20ms;
        options.confirm = 150ms;
        // The lambda holds the script by shared pointer, so the script lives as long as the
        // watchdog can still ask it.
        options.service_running = [service] { return service->next(); };
        return share_game_runtime_thread(app::AppHandle{"main"}, generation, options);
    }

    // A watchdog that hangs gives false after 20 s instead of blocking the test run.
    static bool ends(const runtime::JoinHandle<void>& watchdog) {
        return runtime::block_on(runtime::with_timeout(20s, watchdog.join())).has_value();
    }

    std::size_t exits() const {
        std::size_t n = 0;
        for (const auto& e : shell_->events("main")) {
            EXPECT_EQ(e.event, "share_game_exit");
            EXPECT_EQ(e.payload, nlohmann::ordered_json(""));
            ++n;
        }
        return n;
    }

    std::shared_ptr<shell::HeadlessShell> shell_;
    std::uint64_t generation_ = 0;
};

struct Case {
    const char* name;
    std::vector<bool> lookups;  // answers of the service lookups, the last repeating
    std::size_t events;         // share_game_exit seen once the script has been played
};

class WatchdogScript : public WatchdogTest, public ::testing::WithParamInterface<Case> {};

TEST_P(WatchdogScript, ReportsOnlyConfirmedAbsences) {
    auto service = std::make_shared<ScriptedService>(GetParam().lookups);
    // The watchdog runs while the session is logged in, so the script's last answer is asked again
    // and again until logout() below.
    auto watchdog = start(service, generation_);
    // Well past the script, with the service running again.
    ASSERT_TRUE(wait_until([&] { return service->calls() > GetParam().lookups.size() + 10; }));
    EXPECT_EQ(exits(), GetParam().events);
    logout();
    EXPECT_TRUE(ends(watchdog));
    // Counted again after the join, when the watchdog can add nothing more: its ending must not
    // report an exit.
    EXPECT_EQ(exits(), GetParam().events);
}

// In "killed" two absences in a row give one event; in "back_in_time" the lookup after the single
// absence finds the service again, so there is none. "gone_twice" has two such pairs with a return
// between them, hence 2.
INSTANTIATE_TEST_SUITE_P(Lookups, WatchdogScript,
                         ::testing::Values(Case{"killed", {true, true, false, false, true}, 1},
                                           Case{"back_in_time", {true, false, true}, 0},
                                           Case{"running", {true}, 0},
                                           Case{"gone_twice", {false, false, true, false, false, true}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatchdogTest, RepeatsWhileTheServiceStaysAbsent) {
    auto service = std::make_shared<ScriptedService>(std::vector<bool>{false});
    auto watchdog = start(service, generation_);
    // One unbroken absence must give at least three events, so reporting once does not end the
    // watch.
    EXPECT_TRUE(shell_->wait_events("main", 3, 20s));
    logout();
    EXPECT_TRUE(ends(watchdog));
}

TEST_F(WatchdogTest, StoppedSessionEndsSilently) {
    auto service = std::make_shared<ScriptedService>(std::vector<bool>{true});
    auto watchdog = start(service, generation_);
    ASSERT_TRUE(wait_until([&] { return service->calls() >= 3; }));
    logout();
    EXPECT_TRUE(ends(watchdog));
    EXPECT_EQ(exits(), 0u);
}

TEST_F(WatchdogTest, StopDuringConfirmationGivesNoEvent) {
    auto service = std::make_shared<ScriptedService>(std::vector<bool>{false});
    auto watchdog = start(service, generation_);
    // The first lookup found no service: the watchdog is confirming now.
    ASSERT_TRUE(wait_until([&] { return service->calls() >= 1; }));
    // This has to fall within the 150 ms confirmation. The wait above polls every 5 ms, which
    // leaves most of that time.
    logout();
    EXPECT_TRUE(ends(watchdog));
    EXPECT_EQ(exits(), 0u);
}

TEST_F(WatchdogTest, NewLoginEndsTheOlderWatchdog) {
    auto service = std::make_shared<ScriptedService>(std::vector<bool>{true});
    auto older = start(service, generation_);
    ASSERT_TRUE(wait_until([&] { return service->calls() >= 2; }));
    // There is no logout in between, so login_state stays 1 and the changed generation alone must
    // end the older watchdog.
    const auto newer_generation = login();
    EXPECT_TRUE(ends(older));

    // Only the newer one reports an absence.
    auto gone = std::make_shared<ScriptedService>(std::vector<bool>{false});
    auto newer = start(gone, newer_generation);
    EXPECT_TRUE(shell_->wait_events("main", 1, 20s));
    logout();
    EXPECT_TRUE(ends(newer));
}

}  // namespace
}  // namespace plovin::services::share_game

/*
 * Drives app_exit against a headless shell and checks what it logs, shows and stops, and in what
 * order. The fixture puts a recorder in place of the final exit, so the test process lives on and
 * the steps can be compared as a list. Shell, hooks and managed states are shared by the whole
 * process, which is why they are reset around each test. Other tests cover child processes held
 * for the exit, the error dialog while the blocking pool is busy, and a page's exit request that
 * must stay unanswered.
 */
#include "services/app/exit.hpp"

#include "commands/common_commands.hpp"
#include "platform/process.hpp"
#include "commands/reply_capture.hpp"
#include "main/child_process.hpp"
#include "runtime/log.hpp"
#include "services/cloud_game/plugins_state.hpp"
#include "shell/headless.hpp"
#include "shell/managed_state.hpp"
#include "support/log_lines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace plovin::services::app {
namespace {

using Json = nlohmann::ordered_json;

// A headless shell whose final exit and cloud-game stop are recorded in order.
class ExitTest : public ::testing::Test {
protected:
    // Some tests call this again in their middle, once without a TearDown before it, so it must
    // rebuild the whole starting state by itself: new shell, no managed states, no recorded steps,
    // fresh hooks.
    void SetUp() override {
        shell_ = std::make_shared<shell::HeadlessShell>();
        shell::install_shell(shell_);
        shell::managed_states().clear();
        steps_.clear();
        app_exit_reset();
        set_final_exit([this](shell::Shell&, int code) { note("exit " + std::to_string(code)); });
        set_cloud_game_stop([this] { return stop_cloud_game(this); });
    }
    // Both hooks capture this fixture. They are replaced by empty functions before it is
    // destroyed, or a later exit would call into a dead object.
    void TearDown() override {
        set_final_exit({});
        app_exit_reset();
        set_cloud_game_stop({});
        shell::managed_states().clear();
    }

    // A static coroutine that takes the fixture as a parameter, because parameters are copied into
    // the coroutine's frame. The captures of a coroutine lambda would stay in the lambda object,
    // which may be gone by the time the body runs.
    static runtime::Async<void> stop_cloud_game(ExitTest* self) {
        self->note("cloud game stopped");
        co_return;
    }

    void note(std::string step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    // Returns a copy made under the lock, so a test can compare the list while a hook on another
    // thread adds to it.
    std::vector<std::string> steps() {
        std::lock_guard lock(mutex_);
        return steps_;
    }

    // ASSERT_TRUE leaves only this helper when it fails; the calling test is marked as failed but
    // carries on.
    void open(const std::string& label) {
        shell::WindowOptions options;
        options.label = label;
        options.page.url = "https://page.test/" + label;
        ASSERT_TRUE(shell_->open_window(options).has_value());
    }

    std::shared_ptr<shell::HeadlessShell> shell_;
    std::mutex mutex_;
    std::vector<std::string> steps_;
};

TEST_F(ExitTest, EachReason) {
    struct Case {
        AppExitReason reason;
        int code;
        const char* text;
        bool dialog;
    };
    const Case cases[] = {
        {AppExitReason::NormalExit, 0, "正常退出", false},
        {AppExitReason::TrayQuit, 1, "任务栏图标退出", false},
        {AppExitReason::PageRequest, 2, "内嵌页请求退出", false},
        {AppExitReason::ConfigInitFailed, 1001, "配置初始化失败，请联系客服", true},
        {AppExitReason::UpdateDownloadFailed, 1002, "下载更新异常，请联系客服", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Called by hand so that each reason starts with an empty step list and a new shell
        // without dialogs; the TearDown at the loop's end matches it.
        SetUp();
        plovin::testing::LogLines log;
        ASSERT_TRUE(runtime::block_on(app_exit(AppHandle{"main"}, c.reason)).has_value());
        EXPECT_EQ(exit_reason_code(c.reason), c.code);
        EXPECT_EQ(exit_reason_text(c.reason), c.text);
        // The final exit gets 0 for every reason. The reason's own code, such as 1001, appears
        // only in the log line and the dialog.
        EXPECT_EQ(steps(), std::vector<std::string>{"exit 0"});
        // The code is a number in the line, the texts are quoted.
        const std::string line = " Plovin::services::app::exit: src/services/app/exit.cpp:N: msg=\"程序退出\" code=" +
                                 std::to_string(c.code) + " reason=\"" + c.text + "\"";
        // Only the end of the line is compared, so whatever precedes it does not matter, and the
        // size of 1 also proves that the exit is logged just once.
        EXPECT_EQ(log.ending_with(line).size(), 1U) << ::testing::PrintToString(log.lines());
        const auto dialogs = shell_->dialogs();
        if (c.dialog) {
            ASSERT_EQ(dialogs.size(), 1U);
            EXPECT_EQ(dialogs[0].title, "程序异常退出");
            EXPECT_EQ(dialogs[0].text, "错误原因:" + std::string(c.text) + "\n错误代码:" + std::to_string(c.code));
            EXPECT_EQ(dialogs[0].owner, std::nullopt);  // no "main" window yet
        } else {
            EXPECT_TRUE(dialogs.empty());
        }
        TearDown();
    }
}

TEST_F(ExitTest, DialogIsOwnedByMainWhenItExists) {
    open("main");
    ASSERT_TRUE(runtime::block_on(app_exit(AppHandle{"main"}, AppExitReason::UpdateDownloadFailed)).has_value());
    const auto dialogs = shell_->dialogs();
    ASSERT_EQ(dialogs.size(), 1U);
    EXPECT_EQ(dialogs[0].owner, std::optional<std::string>("main"));
}

TEST_F(ExitTest, DefaultFinalExitEndsTheShellWithZero) {
    // An empty function drops the fixture's recorder and brings back the built-in final exit,
    // whose effect is then read from the shell itself.
    set_final_exit({});
    ASSERT_TRUE(runtime::block_on(app_exit(AppHandle{"main"}, AppExitReason::ConfigInitFailed)).has_value());
    EXPECT_EQ(shell_->exit_code(), std::optional<int>(0));
}

TEST_F(ExitTest, CloudGameStopsOnlyWhenItsStateIsRegistered) {
    ASSERT_TRUE(runtime::block_on(app_exit(AppHandle{"main"}, AppExitReason::ConfigInitFailed)).has_value());
    EXPECT_EQ(steps(), std::vector<std::string>{"exit 0"});

    // Starts over within the same test. The first half had the stop hook installed but no
    // registered state, and the hook was not called.
    SetUp();
    ASSERT_TRUE(shell::managed_states()
                    .manage("cloudGamePluginsState", cloud_game::cloud_game_plugin_descriptor(0))
                    .has_value());
    ASSERT_TRUE(runtime::block_on(app_exit(AppHandle{"main"}, AppExitReason::TrayQuit)).has_value());
    // The order counts as much as the presence: the cloud game has to be stopped before the final
    // exit, as nothing would run after a real one.
    EXPECT_EQ(steps(), (std::vector<std::string>{"cloud game stopped", "exit 0"}));
    EXPECT_TRUE(shell_->dialogs().empty());
}

// The browsers a cloud game started end with the program, whichever way it ends.
TEST_F(ExitTest, ProcessesHeldForTheExitAreEndedByIt) {
    // The child sleeps for 600 seconds, far beyond the 30 second waits below, so a child seen to
    // end in time was ended by the exit and did not just finish.
    auto start = [] {
        platform::SpawnOptions options;
        options.argv = {"sleep", "600"};
        options.null_stdio = true;
        auto p = platform::spawn_process(options);
        EXPECT_TRUE(p.has_value());
        return std::make_shared<platform::Process>(std::move(*p));
    };
    auto first = start();
    auto second = start();
    end_on_exit(first);
    end_on_exit(second);
    // An empty weak pointer plays a process whose owner has let go of it; the exit must pass over
    // it and still end the others.
    end_on_exit(std::weak_ptr<platform::Process>());  // one already gone
    ASSERT_TRUE(runtime::block_on(app_exit(AppHandle{"main"}, AppExitReason::TrayQuit)).has_value());
    EXPECT_TRUE(first->wait_exit(std::chrono::seconds(30)));
    EXPECT_TRUE(second->wait_exit(std::chrono::seconds(30)));

    // Held after that, ended by the next way out.
    auto late = start();
    end_on_exit(late);
    end_processes_on_exit();
    EXPECT_TRUE(late->wait_exit(std::chrono::seconds(30)));
}

// The dialog is shown from the blocking pool: 64 long holders there (slow
// downloads, process waits) do not keep it waiting.
TEST_F(ExitTest, TheDialogDoesNotWaitBehindLongBlockingWork) {
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool open = false;
    std::atomic<int> holding{0};
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(runtime::global_runtime().blocking_pool().post([&] {
            ++holding;
            std::unique_lock lock(gate_mutex);
            gate_cv.wait(lock, [&] { return open; });
            --holding;
        }));
    // The exit may start only once all 64 holders are running, otherwise a free thread could serve
    // the dialog and the test would prove nothing.
    ASSERT_TRUE(plovin::testing::wait_until([&] { return holding == 64; }, std::chrono::seconds(30)));
    // Spawned instead of blocked on, so that an exit stuck behind the holders fails the 30 second
    // wait below and the test can still open the gate.
    auto ending = runtime::spawn(app_exit(AppHandle{"main"}, AppExitReason::ConfigInitFailed));
    EXPECT_TRUE(plovin::testing::wait_until([&] { return ending.finished(); }, std::chrono::seconds(30)));
    EXPECT_EQ(shell_->dialogs().size(), 1U);
    // Still 64, so the dialog was shown and the exit finished while every holder was blocked.
    EXPECT_EQ(holding.load(), 64);
    {
        // The flag changes under the mutex, so a holder that has just checked it and is about to
        // sleep cannot miss the notification.
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_cv.notify_all();
    EXPECT_TRUE(ending.join_blocking().has_value());
    // The holders use this test's local variables by reference, so the test must not return before
    // they have counted themselves out.
    EXPECT_TRUE(plovin::testing::wait_until([&] { return holding == 0; }, std::chrono::seconds(30)));
}

TEST_F(ExitTest, PageRequestExitsWithoutAnswering) {
    open("main");
    plovin::testing::ReplyCapture capture;
    commands::Invocation call{"common_app_exit", Json::object(), "main",
                              commands::Reply("common_app_exit", capture.fn())};
    ASSERT_TRUE(
        runtime::block_on(commands::run_command(&commands::wrap_common_app_exit, std::move(call))).has_value());
    EXPECT_EQ(steps(), std::vector<std::string>{"exit 0"});
    EXPECT_EQ(capture.count(), 0U);
    // Destroying the reply function would let a shell reject the call.
    EXPECT_EQ(capture.released(), 0U);
    EXPECT_TRUE(shell_->dialogs().empty());
    EXPECT_TRUE(app_exiting());
}

}  // namespace
}  // namespace plovin::services::app

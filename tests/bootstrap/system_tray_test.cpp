/*
 * Checks the tray menu and the effect of its events: quitting by way of the exit routine, and
 * bringing window "main" to the front. Each event test hands the menu and the event handler to a
 * headless shell, sends events to it and reads back the recorded codes or the window's flags.
 * Quitting finishes asynchronously, so those tests wait with a time limit.
 */
#include "bootstrap/system_tray.hpp"

#include "shell/headless.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plovin::bootstrap {
namespace {

using namespace std::chrono_literals;

std::mutex exit_mutex;
std::condition_variable exit_cv;
std::vector<int> exit_codes;

// Passed as a plain function address, so it has no object to write to and records into the globals
// above, under the mutex the waiting test uses.
runtime::Async<void> recording_exit(services::app::AppExitReason reason) {
    std::lock_guard lock(exit_mutex);
    exit_codes.push_back(services::app::exit_reason_code(reason));
    exit_cv.notify_all();
    co_return;
}

class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        shell::install_shell(shell);
        std::lock_guard lock(exit_mutex);
        exit_codes.clear();
    }
    // The hooks outlive a test. QuitEndsTheProgramThroughAppExit depends on no recorder being left
    // installed.
    void TearDown() override {
        set_tray_exit(nullptr);
        services::app::set_final_exit(nullptr);
        services::app::app_exit_reset();
    }
    std::shared_ptr<shell::HeadlessShell> shell = std::make_shared<shell::HeadlessShell>();
};

TEST_F(Tray, OneQuitItem) {
    auto items = build_system_tray();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "quit");
    EXPECT_EQ(items[0].text, "退出");
}

TEST_F(Tray, QuitRunsTheExitRoutineWithCodeOne) {
    set_tray_exit(&recording_exit);
    shell->set_tray(build_system_tray(), &on_system_tray_event);
    shell->tray_event({shell::TrayEventKind::item_clicked, "other"});
    shell->tray_event({shell::TrayEventKind::left_click, ""});
    shell->tray_event({shell::TrayEventKind::item_clicked, "quit"});
    std::unique_lock lock(exit_mutex);
    ASSERT_TRUE(exit_cv.wait_for(lock, 30s, [] { return !exit_codes.empty(); }));
    EXPECT_EQ(exit_codes, std::vector<int>{1});
}

// Two different numbers: the exit reason has code 1, while the shell ends with exit code 0.
TEST_F(Tray, QuitEndsTheProgramThroughAppExit) {
    shell->set_tray(build_system_tray(), &on_system_tray_event);
    shell->tray_event({shell::TrayEventKind::item_clicked, "quit"});
    ASSERT_TRUE(shell->wait_exit(30s));
    EXPECT_EQ(shell->exit_code(), 0);
    EXPECT_TRUE(shell->dialogs().empty());  // code 1 shows no dialog
}

TEST_F(Tray, DoubleClickBringsMainToTheFront) {
    shell->set_tray(build_system_tray(), &on_system_tray_event);
    shell->tray_event({shell::TrayEventKind::double_click, ""});  // no main window yet: nothing
    EXPECT_FALSE(shell->has_window("main"));

    shell::WindowOptions main;
    main.label = "main";
    main.page.url = "https://page.plovin.com/";
    // Hidden here and minimized below, so that the double click has both to show and to restore
    // the window.
    main.visible = false;
    ASSERT_TRUE(shell->open_window(main));
    ASSERT_TRUE(shell->minimize("main"));
    shell->tray_event({shell::TrayEventKind::double_click, ""});
    auto w = shell->window("main");
    EXPECT_TRUE(w->visible);
    EXPECT_FALSE(w->minimized);
    EXPECT_TRUE(w->focused);
}

}  // namespace
}  // namespace plovin::bootstrap

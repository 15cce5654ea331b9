/*
 * Offers the tray's single item and turns tray events into actions: "quit" spawns an exit task, a
 * double click brings window "main" forward, single clicks do nothing. The exit to run is a
 * replaceable function shared behind a mutex, with default_exit used while it is empty.
 */
#include "bootstrap/system_tray.hpp"

#include <mutex>

namespace plovin::bootstrap {

namespace {

std::mutex exit_mutex;
TrayExit tray_exit;

runtime::Async<void> default_exit(services::app::AppExitReason reason) {
    auto exit = services::app::app_exit(services::app::AppHandle{}, reason);
    co_await std::move(exit);
}

}  // namespace

// The id "quit" is what on_system_tray_event compares with; the second text is the label.
std::vector<shell::TrayItem> build_system_tray() { return {{"quit", "退出"}}; }

void set_tray_exit(TrayExit exit) {
    std::lock_guard lock(exit_mutex);
    tray_exit = std::move(exit);
}

void bring_main_to_front(shell::Shell& shell) {
    const std::string label = "main";
    if (!shell.has_window(label)) return;
    auto minimized = shell.is_minimized(label);
    // If the minimized state can't be read, this step is skipped and the window is still shown and
    // focused.
    if (minimized && *minimized) (void)shell.unminimize(label);
    (void)shell.show(label);
    (void)shell.focus(label);
}

void on_system_tray_event(const shell::TrayEvent& event) {
    switch (event.kind) {
        case shell::TrayEventKind::item_clicked:
            if (event.item_id == "quit") {
                // Copied under the lock and called after its release, so an exit function may
                // itself call set_tray_exit without deadlock.
                TrayExit exit;
                {
                    std::lock_guard lock(exit_mutex);
                    exit = tray_exit;
                }
                runtime::spawn(exit ? exit(services::app::AppExitReason::TrayQuit)
                                    : default_exit(services::app::AppExitReason::TrayQuit));
            }
            break;
        case shell::TrayEventKind::double_click:
            bring_main_to_front(shell::current_shell());
            break;
        case shell::TrayEventKind::left_click:
        case shell::TrayEventKind::right_click:
            break;
    }
}

}  // namespace plovin::bootstrap

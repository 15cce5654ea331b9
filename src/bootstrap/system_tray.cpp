#include "bootstrap/system_tray.hpp"

#include "runtime/log.hpp"

#include <atomic>

namespace plovin::bootstrap {

namespace {

std::atomic<AppExitFn> installed_exit{nullptr};

constexpr int tray_quit_code = 1;

// Without an exit routine the program still ends.
runtime::Async<void> plain_exit(int code) {
    LOG_INFO("Plovin::bootstrap::system_tray", "app exit code={}", code);
    shell::current_shell().exit(0);
    co_return;
}

}  // namespace

std::vector<shell::TrayItem> build_system_tray() { return {{"quit", "退出"}}; }

void set_app_exit(AppExitFn fn) { installed_exit.store(fn); }

AppExitFn app_exit_fn() {
    auto fn = installed_exit.load();
    return fn ? fn : &plain_exit;
}

void bring_main_to_front(shell::Shell& shell) {
    const std::string label = "main";
    if (!shell.has_window(label)) return;
    auto minimized = shell.is_minimized(label);
    if (minimized && *minimized) (void)shell.unminimize(label);
    (void)shell.show(label);
    (void)shell.focus(label);
}

void on_system_tray_event(const shell::TrayEvent& event) {
    switch (event.kind) {
        case shell::TrayEventKind::item_clicked:
            if (event.item_id == "quit") runtime::spawn(app_exit_fn()(tray_quit_code));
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

/*
 * Forwards to the platform's autostart entries and hands each result back unchanged; the reboot
 * call, which blocks, runs on the blocking pool so that the awaiting coroutine does not hold up a
 * runtime worker.
 */
#include "services/app/auto_run.hpp"

#include "platform/autostart.hpp"
#include "tools/process.hpp"

namespace plovin::services::app {

bool set_auto_run_value(std::string_view name, const std::string& exe_path) {
    return platform::set_autostart_entry(name, exe_path);
}

bool del_auto_run_value(std::string_view name) { return platform::delete_autostart_entry(name); }

bool check_auto_run_value(std::string_view name) { return platform::has_autostart_entry(name); }

runtime::Async<bool> reboot_computer() {
    auto task = runtime::spawn_blocking(&tools::reboot_system);
    const bool accepted = co_await std::move(task);
    co_return accepted;
}

}  // namespace plovin::services::app

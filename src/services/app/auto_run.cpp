#include "services/app/auto_run.hpp"

#include "platform/autostart.hpp"
#include "platform/folders.hpp"
#include "tools/process.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace plovin::services::app {

namespace fs = std::filesystem;

bool set_auto_run_value(std::string_view name, const std::string& exe_path) {
    return platform::set_autostart_entry(name, exe_path);
}

bool del_auto_run_value(std::string_view name) { return platform::delete_autostart_entry(name); }

bool check_auto_run_value(std::string_view name) { return platform::has_autostart_entry(name); }

std::expected<std::string, std::string> set_auto_run() {
    const auto exe = platform::executable_path();
    if (!exe) return std::unexpected(std::string("获取exe_path失败"));
    if (!set_auto_run_value(auto_run_name, *exe)) return std::unexpected(std::string("设置开机自动启动失败"));
    return std::string("ok");
}

std::expected<std::string, std::string> del_auto_run() {
    if (!del_auto_run_value(auto_run_name)) return std::unexpected(std::string("取消开机自动启动失败"));
    return std::string("ok");
}

std::expected<std::string, std::string> check_auto_run() {
    return std::string(check_auto_run_value(auto_run_name) ? "ok" : "no");
}

runtime::Async<std::expected<std::string, std::string>> restart_computer() {
    auto task = runtime::spawn_blocking(&tools::reboot_system);
    const bool accepted = co_await std::move(task);
    if (!accepted) co_return std::unexpected(std::string("重启失败"));
    co_return std::string("ok");
}

}  // namespace plovin::services::app

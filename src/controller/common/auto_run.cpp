/*
 * Turns the results of the auto-start and reboot services into the texts the page gets. The
 * auto-start bodies share one entry name, so what one sets the others find and delete. No state is
 * kept here.
 */
#include "controller/common/auto_run.hpp"

#include "platform/folders.hpp"
#include "services/app/auto_run.hpp"

namespace plovin::controller::common {

using services::app::auto_run_name;

std::expected<std::string, std::string> set_auto_run() {
    // Looked up at each call, so a repeated call stores the path the program runs from now.
    const auto exe = platform::executable_path();
    if (!exe) return std::unexpected(std::string("获取exe_path失败"));
    if (!services::app::set_auto_run_value(auto_run_name, *exe))
        return std::unexpected(std::string("设置开机自动启动失败"));
    return std::string("ok");
}

std::expected<std::string, std::string> del_auto_run() {
    if (!services::app::del_auto_run_value(auto_run_name)) return std::unexpected(std::string("取消开机自动启动失败"));
    return std::string("ok");
}

// A missing entry is an answer here, not a rejection.
std::expected<std::string, std::string> check_auto_run() {
    return std::string(services::app::check_auto_run_value(auto_run_name) ? "ok" : "no");
}

runtime::Async<std::expected<std::string, std::string>> restart_computer() {
    const bool accepted = co_await services::app::reboot_computer();
    if (!accepted) co_return std::unexpected(std::string("重启失败"));
    co_return std::string("ok");
}

}  // namespace plovin::controller::common

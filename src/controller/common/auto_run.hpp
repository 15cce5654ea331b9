// Bodies of the auto-start commands and of `restart_computer`: the text
// resolves the call, the error text rejects it.
#pragma once

#include "runtime/runtime.hpp"

#include <expected>
#include <string>

namespace plovin::controller::common {

// "ok", or "获取exe_path失败" / "设置开机自动启动失败".
std::expected<std::string, std::string> set_auto_run();
// "ok", or "取消开机自动启动失败" when there is no entry to delete.
std::expected<std::string, std::string> del_auto_run();
// "ok" when the entry exists, else "no".
std::expected<std::string, std::string> check_auto_run();

// "ok" when the configured reboot command succeeded, else the rejection "重启失败".
runtime::Async<std::expected<std::string, std::string>> restart_computer();

}  // namespace plovin::controller::common

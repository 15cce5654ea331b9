// Making sure the cloud-save plugin is installed in its current version,
// configured and serving before a request goes to it.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/cloud_save/plugins_state.hpp"
#include "services/plugins/download.hpp"
#include "shell/managed_state.hpp"
#include "tools/process.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace plovin::services::cloud_save {

inline constexpr const char* plugin_record_key = "plovin_cloud_save_plugins_detail";
inline constexpr const char* plugin_image_name = "PL_cloudSaveEx.exe";
inline constexpr std::int64_t plugin_recheck_seconds = 600;

inline constexpr const char* plugin_info_failed = "获取core_info失败";
inline constexpr const char* plugin_kill_failed = "core正在运行, 关闭失败";
inline constexpr const char* plugin_setup_timed_out = "安装超时";
inline constexpr const char* plugin_start_failed = "拉起失败";
inline constexpr const char* plugin_launch_timed_out = "拉起超时";

// The work the preparation hands out; the defaults are the real operations.
struct PrepareSteps {
    std::function<runtime::Async<std::expected<plugins::CoreInfo, std::string>>(std::string mod_id)> fetch_record;
    std::function<bool(const std::string& path, const std::string& md5)> package_differs;
    std::function<runtime::Async<std::expected<std::string, std::string>>(std::string path, plugins::CoreInfo info)>
        download;
    // Ends every process of this user with the name, waiting up to the limit.
    std::function<std::expected<void, std::string>(std::string_view name, std::chrono::milliseconds wait)> end_processes;
    // Runs the installer to its end; fails only when it outlasts the limit.
    std::function<runtime::Async<std::expected<void, std::string>>(std::string package_path,
                                                                   std::chrono::milliseconds limit)>
        run_setup;
    // Whether a process of this user with the name runs.
    std::function<bool(std::string_view name)> plugin_running;
    // Starts the plugin; false when it could not be started.
    std::function<runtime::Async<bool>(std::string exec_path)> start_exec;
    std::function<bool(std::string_view pipe_name)> pipe_served;
};
PrepareSteps default_prepare_steps();

struct PrepareOptions {
    std::function<std::int64_t()> now;                  // Unix seconds; empty: the system clock
    std::chrono::milliseconds setup_limit{5 * 60 * 1000};  // for the installer to end
    std::chrono::milliseconds launch_wait{10000};          // for the started plugin to serve its pipe
    std::chrono::milliseconds launch_poll{50};
    std::chrono::milliseconds kill_wait{5000};             // for an ended plugin to go
    std::string image_name = plugin_image_name;
    std::string request_pipe_name;                         // empty: the cloud-save request pipe
    PrepareSteps steps = default_prepare_steps();
};

// Returns at once within 600 s of the start of the last completed check.
// Otherwise fetches the plugin record and, when the package's digest
// differs, downloads and verifies the new package, ends every running
// plugin of this user and runs the installer; writes ver.ini and
// config.ini; starts the plugin unless one runs, and waits until its
// request pipe is served: a plugin that has not served it by then is ended
// (every one of this user with the name), so the next call starts another.
// A failed record request or download after an earlier completed check is
// no failure: the installed plugin stays.
// Failures: "获取core_info失败", "下载失败", "core正在运行, 关闭失败",
// "安装超时", "拉起失败", "拉起超时", and the path texts of the state.
runtime::Async<std::expected<void, std::string>> cloud_save_plugin_prepare(
    app::AppHandle app, shell::Managed<CloudSavePluginsState> state, PrepareOptions options = {});

// Runs the installer `"<package>"  /prod PL` in the package's folder (made
// executable first) and awaits its end, at most `limit`, after which it is
// ended and "安装超时" returned. An installer that cannot start is no failure.
runtime::Async<std::expected<void, std::string>> run_plugin_setup(std::string package_path,
                                                                  std::chrono::milliseconds limit);

// Blocks until the process has ended (true) or `limit` has passed (false).
bool wait_setup_exit(const tools::EasyProcessInfo& process, std::chrono::milliseconds limit);

// Starts `"<exec>"` in its folder; false when it could not be started.
runtime::Async<bool> start_plugin_exec(std::string exec_path);

}  // namespace plovin::services::cloud_save

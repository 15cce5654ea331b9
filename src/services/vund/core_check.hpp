// Making sure the trainer core is installed in its current version and
// running before a trainer request goes to it.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/bridge/pipe.hpp"
#include "services/plugins/download.hpp"
#include "services/vund/plugins_state.hpp"
#include "shell/managed_state.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace plovin::services::vund {

inline constexpr const char* core_record_key = "plovin_xgq_plugs_detail";
inline constexpr const char* core_image_name = "PlovinCore.exe";
inline constexpr std::int64_t core_recheck_seconds = 600;

inline constexpr const char* core_info_failed = "获取core_info失败";
inline constexpr const char* core_kill_failed = "core正在运行, 关闭失败";
inline constexpr const char* core_unzip_failed = "zip 解压失败";
inline constexpr const char* core_launch_timed_out = "拉起超时";

// The work the check hands out; the defaults are the real operations.
struct CoreCheckSteps {
    std::function<runtime::Async<std::expected<plugins::CoreInfo, std::string>>(std::string mod_id)> fetch_record;
    std::function<bool(const std::string& path, const std::string& md5)> package_differs;
    // Ends every process of the name and waits up to the limit for them to go.
    std::function<std::expected<void, std::string>(std::string_view name, std::chrono::milliseconds wait)> end_processes;
    std::function<runtime::Async<std::expected<std::string, std::string>>(std::string path, plugins::CoreInfo info)>
        download;
    std::function<bool(const std::string& zip_path)> unpack;
    // Removes what a killed unpack of the package left behind.
    std::function<void(const std::string& zip_path)> remove_leftovers;
    std::function<runtime::Async<std::expected<void, std::string>>(std::string exec_path,
                                                                   shell::Managed<bridge::BridgePipe> bridge)>
        launch;
    // Whether a core this program launched has gone (ended, or killed by someone else).
    std::function<bool(const std::string& image_name, const std::string& request_pipe)> core_gone;
};
// Each step that waits on the system (the probe, the digest, the kill, the
// clean-up, the unpack) runs on the blocking pool: the check holds its state
// lock, not a runtime worker, while it blocks.
CoreCheckSteps default_core_check_steps();

struct CoreCheckOptions {
    std::function<std::int64_t()> now;              // Unix seconds; empty: the system clock
    std::chrono::milliseconds launch_wait{10000};  // for the core's start message
    std::chrono::milliseconds kill_wait{5000};     // for an ended core to go
    std::string image_name = core_image_name;
    CoreCheckSteps steps = default_core_check_steps();
};

// Skips while a trainer runs, and within 600 s of the last successful check
// while this program's core runs (a launched core that has gone counts as
// not launched); otherwise fetches the record, replaces a
// package whose digest differs (ending this program's core first), unpacks
// it, and starts the core unless it runs. A core left over from an earlier
// run is ended on the first check before anything is unpacked or started.
// Never succeeds while no core of this program runs. Failures:
// "获取core_info失败", "下载失败", "core正在运行, 关闭失败", "zip 解压失败",
// "拉起超时", and the path texts of the descriptor.
runtime::Async<std::expected<void, std::string>> check_or_launch_core(app::AppHandle app_handle,
                                                                      shell::Managed<bridge::BridgePipe> xgq_bridge_pipe,
                                                                      shell::Managed<VundPluginsState> vund_plugins_state,
                                                                      CoreCheckOptions options = {});

}  // namespace plovin::services::vund

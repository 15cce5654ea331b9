// Making sure the accelerator library is current and loaded before an
// accelerator command talks to it.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/plugins/download.hpp"
#include "services/speed/plugins_state.hpp"
#include "services/speed/sdk.hpp"
#include "services/speed/win7_patch.hpp"
#include "shell/managed_state.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace plovin::services::speed {

inline constexpr const char* speed_record_key = "plovin_speed_plugins_detail";
inline constexpr std::int64_t speed_recheck_seconds = 600;
inline constexpr const char* speed_core_info_failed = "获取core_info失败";
inline constexpr const char* speed_unzip_failed = "zip 解压失败";

struct SpeedPrepareOptions {
    std::function<std::int64_t()> now;  // Unix seconds; empty: the system clock
    plugins::PluginFetchOptions fetch;
    // The system update step after a load; empty: prepare_win7x64_patch
    // with default_win7_patch_tools().
    std::function<runtime::Async<std::expected<void, std::string>>(app::AppHandle)> win7_patch;
};

// Skips while an acceleration runs, and within 600 s of the last completed
// run while the library is loaded. Otherwise fetches the record; a package
// whose digest differs is downloaded and verified first, then the loaded
// library is shut down and released, then the package is unpacked. The
// library is then loaded (the module already loaded is kept as it is), the
// system update step runs, and the new library is stored with the run's
// start time. A missing record or a failed download fail only before the
// first completed run; afterwards they answer success and keep the library.
// Failures: "获取core_info失败", "下载失败", "zip 解压失败", the path texts,
// the load's texts and the system update's texts.
runtime::Async<std::expected<void, std::string>> speed_prepare(app::AppHandle app,
                                                               shell::Managed<SpeedPluginsState> speed_plugins_state,
                                                               SpeedPrepareOptions options = {});

// Loads the library at `exec_path`, runs the system update step and stores
// the library in `state` stamped with `started`. Under the state's lock.
runtime::Async<std::expected<void, std::string>> launch_speed_core(app::AppHandle app, SpeedPluginsState& state,
                                                                   std::string exec_path, std::int64_t started,
                                                                   const SpeedPrepareOptions& options);

// The start-up task: one preparation with speedPluginsState, its result unread.
runtime::Async<void> speed_prepare_task(app::AppHandle app);
// Spawns speed_prepare_task and drops its handle.
void start_speed_prepare_task(app::AppHandle app);

}  // namespace plovin::services::speed

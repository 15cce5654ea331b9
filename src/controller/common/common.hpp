// Bodies of the page commands that belong to no feature.
#pragma once

#include "platform/settings.hpp"
#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "tools/invoke_result.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace plovin::controller::common {

using Json = nlohmann::ordered_json;
using tools::InvokeResult;

// Body outcome: the reply, or an error text that rejects the call.
using BodyResult = std::expected<InvokeResult, std::string>;

// The success answer of these commands.
InvokeResult success(Json data = nullptr);

// The loading window stays up at least this long after the start instant.
inline constexpr std::chrono::milliseconds minimum_loading_time{3000};

// Time source of `common_ui_load_complete`; tests inject their own.
struct LoadClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<runtime::Async<void>(std::chrono::steady_clock::duration)> sleep;
};
LoadClock real_load_clock();

runtime::Async<InvokeResult> common_ui_load_complete(services::app::AppHandle app, LoadClock clock);
runtime::Async<InvokeResult> common_app_exit(services::app::AppHandle app);
runtime::Async<InvokeResult> common_app_relaunch(services::app::AppHandle app);
runtime::Async<InvokeResult> common_repair_network(services::app::AppHandle app);
runtime::Async<InvokeResult> common_repair_dns(services::app::AppHandle app);

// A copy of the configuration store ({} before start-up has filled it).
runtime::Async<InvokeResult> common_get_client_config();

struct ExplorerOptions {
    // How long the answer waits for the file manager to end
    // (PLOVIN_EXPLORER_WAIT, seconds); one still running then is reaped
    // when it ends.
    std::chrono::milliseconds wait = platform::setting_seconds("PLOVIN_EXPLORER_WAIT", std::chrono::seconds(10));
};

// Opens the folder that holds `params.path` in the file manager and answers
// once it ended, or after `options.wait`. Only an absolute local path whose
// folder exists is opened.
runtime::Async<BodyResult> common_explorer_local_file(Json params, ExplorerOptions options = {});

// Opens or closes the developer tools of window `params.windowName`; does
// nothing unless `use_tools` of [static] in the user configuration is "1".
runtime::Async<BodyResult> common_toggle_devtools(services::app::AppHandle app, Json params);

// {"download_path": the download folder}.
runtime::Async<InvokeResult> common_get_download_path(services::app::AppHandle app);

// Stores `params.path` as the download folder. Only an absolute path
// without control characters is stored; the folder itself is not tested.
runtime::Async<BodyResult> common_set_download_path(Json params, services::app::AppHandle app);

// Stores `params.path` in the game-path cache under `params.platform` when
// both are non-empty texts and the path is an absolute local path; answers
// success unless that write failed ("保存失败").
runtime::Async<BodyResult> common_set_platform_path(Json params);

// Publishes `params`, unchanged, as a HotKeyHit event.
runtime::Async<InvokeResult> common_hotkeys_hit(Json params);

}  // namespace plovin::controller::common

/*
 * Answers two install questions by moving the blocking lookups off the coroutine's thread and
 * awaiting their result. The first passes its service's outcome through unchanged, errors
 * included; the second builds a list of matching game ids and always wraps it in a success reply.
 */
#include "controller/vund/install_status.hpp"

#include "game_platform/correlation.hpp"
#include "game_platform/epic.hpp"
#include "game_platform/steam.hpp"
#include "services/vund/get_platform_install_status.hpp"

namespace plovin::controller::vund {

// The parameters are moved into the job, which then owns them while it runs on another thread.
runtime::Async<std::expected<tools::InvokeResult, std::string>> vund_get_platform_install_status(
    Json install_params, services::app::AppHandle) {
    // Registry, shortcut and process reads: on the blocking pool.
    auto job = runtime::spawn_blocking(
        [install_params = std::move(install_params)] { return services::vund::get_platform_install_status(install_params); });
    auto status = co_await std::move(job);
    co_return status;
}

runtime::Async<tools::InvokeResult> vund_get_game_install_status(
    Json install_params, services::app::AppHandle, shell::Managed<services::bridge::BridgePipe>,
    shell::Managed<services::vund::VundPluginsState>) {
    // Reads the platforms' manifest files: on the blocking pool.
    auto job = runtime::spawn_blocking([install_params = std::move(install_params)] {
        // The map built from the page's parameters links its games to platform entries; both
        // platforms' installed apps are matched against it in one pass.
        const auto map = game_platform::build_correlation_map(install_params);
        const auto steam = game_platform::steam_installed_apps();
        const auto epic = game_platform::epic_installed_apps();
        // Starts as an array so that no match gives [] and not null.
        Json ids = Json::array();
        for (auto id : game_platform::matched_game_ids(map, steam, epic)) ids.push_back(id);
        return ids;
    });
    auto ids = co_await std::move(job);
    co_return tools::InvokeResult{true, "成功", std::move(ids)};
}

}  // namespace plovin::controller::vund

// Every wait of a share-game session in one place, so that tests can run
// them scaled down, and the work the preparation hands out.
#pragma once

#include "runtime/runtime.hpp"
#include "services/bridge/socket/server.hpp"
#include "services/cloud_save/prepare.hpp"
#include "services/plugins/download.hpp"
#include "services/share_game/watchdog.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace plovin::services::share_game {

using std::chrono::milliseconds;

struct ShareGameWaits {
    // The login's wait for the service to connect.
    std::size_t connect_checks = 50;
    milliseconds connect_pause{200};
    // "connect": step 2 follows after this; its watcher polls and gives up.
    milliseconds connect_step_delay{1000};
    milliseconds watcher_poll{20};
    milliseconds watcher_limit{600'000};
    // "login success": step 4 and the platform login follow after this.
    milliseconds login_success_delay{500};
    // After the game was ended.
    milliseconds game_stop_wait{3000};
    // For the service to leave by itself before it is ended.
    milliseconds service_wait{5000};
    // At the end of a service stop.
    milliseconds stop_settle{100};
};

// The preparation's outside work; the defaults are the real operations.
struct ShareGamePrepareSteps {
    std::function<runtime::Async<std::expected<plugins::CoreInfo, std::string>>(std::string mod_id)> fetch_record;
    std::function<bool(const std::string& path, const std::string& md5)> package_differs;
    std::function<runtime::Async<std::expected<std::string, std::string>>(std::string path, plugins::CoreInfo info)>
        download;
    // Ends every process of this user whose image is the file.
    std::function<std::expected<void, std::string>(const std::string& image)> end_service;
    std::function<bool(const std::string& archive)> unzip;
    // Starts the command line in the folder; nothing when it did not start.
    std::function<runtime::Async<std::optional<tools::EasyProcessInfo>>(std::string cmd_line, std::string folder)>
        start_exec;
};
ShareGamePrepareSteps default_share_game_prepare_steps();

struct ShareGameOptions {
    ShareGameWaits waits;
    std::function<std::int64_t()> now;  // Unix seconds; empty: the system clock
    ShareGamePrepareSteps steps = default_share_game_prepare_steps();
    // The server's identity; empty: plugins/app/extends/cert/identity.pfx.
    std::filesystem::path identity_path;
    bridge::BridgeSocketOptions socket;
    // service_image empty: this install's PLGameService.exe.
    ShareGameWatchOptions watch;
    cloud_save::PrepareOptions cloud_save;
    // Name of the cloud-save bridge state the platform login is written to.
    std::string cloud_save_bridge_state = "cloudSaveBridgePipe";
};

}  // namespace plovin::services::share_game

// The share-game service watchdog: while the session of one login stays
// active, it tells window "main" (`share_game_exit`) when PLGameService.exe
// has been gone for a confirmed while.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "tools/path.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace plovin::services::share_game {

inline constexpr const char* kShareGameExitEvent = "share_game_exit";

struct ShareGameWatchOptions {
    std::chrono::milliseconds poll{200};
    // How long an absence must last before it is reported.
    std::chrono::milliseconds confirm{3500};
    // This install's service executable; only a process of that image counts.
    std::string service_image;
    // Whether the service runs; by default a lookup of `service_image`.
    std::function<bool()> service_running;
};

// plugins_dir/share_game/PLGameService.exe.
std::string share_game_service_image(const tools::AppPaths& app);

// Watches until the session is inactive or a newer login than `generation`
// has begun; emits `share_game_exit` ("") to "main" after each confirmed
// absence.
runtime::Async<void> watch_share_game_service(app::AppHandle app, std::uint64_t generation,
                                              ShareGameWatchOptions options);

// Starts the watchdog of the login `generation` as a task of its own.
runtime::JoinHandle<void> share_game_runtime_thread(app::AppHandle app, std::uint64_t generation,
                                                    ShareGameWatchOptions options);

}  // namespace plovin::services::share_game

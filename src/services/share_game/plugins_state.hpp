// The share-game service's plugin state (managed state "shareGamePluginsState").
#pragma once

#include "shell/managed_state.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace plovin::services::share_game {

struct ShareGamePluginsState {
    std::string key = "share_game_core";
    std::optional<std::string> exec_path = "share_game\\PLGameService.exe";
    std::optional<std::string> zip_path = "share_game\\share_game_core.zip";
    std::int64_t last_check = 0;  // Unix seconds
    bool exec_started = false;
};

// Whether the plugin must be checked against the service again: more than
// 600 s since the last start (`now` in Unix seconds).
inline bool share_game_check_due(const ShareGamePluginsState& state, std::int64_t now) {
    return now - state.last_check > 600;
}

inline shell::Managed<ShareGamePluginsState> share_game_plugins_state_init() {
    return shell::make_managed<ShareGamePluginsState>();
}

}  // namespace plovin::services::share_game

// The cloud-game plugin record (managed state "cloudGamePluginsState").
#pragma once

#include "runtime/channel.hpp"
#include "shell/managed_state.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace plovin::tools {
struct EasyProcessInfo;
}

namespace plovin::services::cloud_game {

struct CloudGamePluginsState {
    std::string key = "cloud_game_core";
    std::optional<std::string> zip_path = "cloud_game";  // folder under the plugins folder
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    bool is_exec = false;
    std::shared_ptr<tools::EasyProcessInfo> process;  // the browser started last, when one is held
    std::optional<runtime::Sender<std::string>> client_sender;
};

// Builds the record with a free local port (`port`, or 0 when none was found).
inline shell::Managed<CloudGamePluginsState> cloud_game_plugin_descriptor(std::uint16_t port) {
    CloudGamePluginsState value;
    value.port = port;
    return shell::make_managed<CloudGamePluginsState>(std::move(value));
}

}  // namespace plovin::services::cloud_game

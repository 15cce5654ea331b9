// The cloud-game plugin record (managed state "cloudGamePluginsState").
#pragma once

#include "runtime/channel.hpp"
#include "shell/managed_state.hpp"
#include "tools/ws_message.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plovin::tools {
struct EasyProcessInfo;
}

namespace plovin::services::cloud_game {

struct CloudGamePluginsState {
    std::string key = "cloud_game_core";
    std::optional<std::string> zip_path = "cloud_game";  // folder under the plugins folder
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // fixed once the server listens
    bool is_exec = false;
    std::shared_ptr<tools::EasyProcessInfo> process;  // the browser started last, when one is held
    // The outgoing queue of the client that connected last.
    std::optional<runtime::Sender<tools::WsMessage>> client_sender;
    // Origins of the cloud-game pages started in this run: the only pages
    // whose upgrade the server takes.
    std::vector<std::string> page_origins;
};

// Builds the record with a free local port (`port`, or 0 when none was found).
inline shell::Managed<CloudGamePluginsState> cloud_game_plugin_descriptor(std::uint16_t port) {
    CloudGamePluginsState value;
    value.port = port;
    return shell::make_managed<CloudGamePluginsState>(std::move(value));
}

}  // namespace plovin::services::cloud_game

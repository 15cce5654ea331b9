// The cloud-game WebSocket server: plain WebSocket on 127.0.0.1 for the
// cloud-game page in the browser. Text messages of any client reach window
// "main" as recv_cloud_game_msg; what the main page sends goes to the client
// that connected last; the first message of any kind gives the start signal.
#pragma once

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/cloud_game/plugins_state.hpp"
#include "tools/ws_accept.hpp"
#include "tools/ws_message.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace plovin::services::cloud_game {

// Room of the forward queue and of every client's outgoing queue.
inline constexpr std::size_t kCloudGameQueueCapacity = 96;

struct CloudGameServerOptions {
    // The largest message a client may send; a larger one ends that client.
    std::size_t message_limit = 200ull * 1024 * 1024;
    // How long a connection has to send its upgrade request.
    std::chrono::milliseconds upgrade_timeout{5000};
    // Whether a peer may connect; by default only sockets of this user on
    // this machine. Asked right after the accept, before anything is read.
    tools::PeerCheck peer_allowed;
    // Connections held before and after their upgrade.
    tools::LocalServerLimits limits;
};

// The origin a browser sends for a page at `url`: lower-case scheme and
// host, the port only when it is not the scheme's default; nothing for a
// text that is no absolute http(s) URL with a host.
std::optional<std::string> url_origin(std::string_view url);

// Listens on `host`:`port` (a free port when `port` is 0 or taken) and
// starts the accept task and the forwarder, which holds `first_message`
// and sends true into it for the first message. The port listened on, or
// the failure. Called with the record's mutex held: it never takes it;
// the connections take it later for the origins and to register.
runtime::Async<std::expected<std::uint16_t, std::string>> cloud_game_server_start(
    shell::Managed<CloudGamePluginsState> state, std::string host, std::uint16_t port, app::AppHandle app,
    runtime::Sender<bool> first_message, CloudGameServerOptions options = {});

}  // namespace plovin::services::cloud_game

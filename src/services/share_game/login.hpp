// The share-game login's last part: wait for the service to connect, record
// the order, send the login command, start the watchdog.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/bridge/socket_state.hpp"
#include "services/share_game/options.hpp"
#include "shell/managed_state.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace plovin::services::share_game {

inline constexpr const char* kConnectFailed = "GameService 连接失败";

// Queues a copy of `message` on every registered connection; how many of
// them were still open.
runtime::Async<std::size_t> bridge_socket_broadcast(bridge::BridgeSocket socket, tools::WsMessage message);

// Waits for a client (at most `connect_checks` checks, a pause after each
// that finds none), records the login in the session, sends the login
// command and starts the watchdog. Fails with "GameService 连接失败" when no
// client connects in time or the command reached no open connection; the
// session then keeps no login.
runtime::Async<std::expected<void, std::string>> start_game(app::AppHandle app,
                                                            shell::Managed<bridge::BridgeSocket> socket,
                                                            std::string order_no, std::int64_t game_id,
                                                            std::int64_t platform, ShareGameOptions options = {});

}  // namespace plovin::services::share_game

// The share-game bridge: a local TLS WebSocket server on 127.0.0.1 to which
// the share-game service connects.
//
// One accept task takes connections (tools/ws_accept.hpp: peer check,
// bound); each connection is a task of its own that upgrades it, registers
// its outgoing channel under the peer's IP address and hands every message
// it reads to the one incoming channel.
#pragma once

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "services/bridge/socket/identity.hpp"
#include "services/bridge/socket_state.hpp"
#include "tools/ws_accept.hpp"
#include "tools/ws_message.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace plovin::services::bridge {

// Room of the incoming channel and of every outgoing channel.
inline constexpr std::size_t kBridgeChannelCapacity = 96;

// A message read from a connection with the sender that answers it there.
struct BridgeIncoming {
    WsMessage message;
    runtime::Sender<WsMessage> reply;
};

struct BridgeSocketOptions {
    // How long a client has to finish its TLS handshake, and then its upgrade.
    std::chrono::milliseconds tls_timeout{500};
    std::chrono::milliseconds upgrade_timeout{5000};
    // Whether a peer may connect; by default only sockets of this user on
    // this machine. Asked right after the accept, before the TLS handshake.
    tools::PeerCheck peer_allowed;
    // Connections held before and after their upgrade.
    tools::LocalServerLimits limits;
    // The identity's password and renewal.
    BridgeIdentityOptions identity;
};

// Starts the server of `socket` with the identity at `identity_path` (made
// when missing or unusable, see ensure_bridge_identity; renewed while the
// server runs, at the first connection after it is due) and returns the
// incoming channel's receiver.
// On any failure nothing stays open, `running` stays false and the cause
// is returned; it also fails when the server is already running.
runtime::Async<std::expected<runtime::Receiver<BridgeIncoming>, std::string>> bridge_socket_start(
    BridgeSocket socket, std::filesystem::path identity_path, BridgeSocketOptions options = {});

runtime::Async<bool> bridge_socket_is_running(std::shared_ptr<runtime::AsyncMutex<bool>> running);

// Whether at least one connection is registered.
runtime::Async<bool> bridge_socket_has_connections(BridgeSocket socket);

// Sets `running` false, drops every registered connection and ends the
// accept task and every connection task, waiting for them.
runtime::Async<void> stop_bridge_connections(BridgeSocket socket);

// Stores `sender` as the connection of `peer_ip`, replacing the older one.
runtime::Async<void> bridge_socket_register_connection(std::shared_ptr<runtime::AsyncMutex<BridgeConnections>> connections,
                                                       std::string peer_ip, runtime::Sender<WsMessage> sender);

// Hands `message` with `reply` to the incoming channel, waiting for room;
// dropped when the channel is closed.
runtime::Async<void> bridge_socket_push_incoming(WsMessage message, runtime::Sender<BridgeIncoming> incoming,
                                                 runtime::Sender<WsMessage> reply);

}  // namespace plovin::services::bridge

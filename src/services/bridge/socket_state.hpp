// The state of the share-game bridge's local TLS WebSocket server, created
// by the process entry and registered as "shareGameBridgeSocket". The server
// itself is started later by the share-game feature (socket/server.hpp).
#pragma once

#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "tools/ws_message.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plovin::services::bridge {

using tools::WsMessage;

// Peer IP address (no port) to the outgoing channel of its newest connection.
using BridgeConnections = std::map<std::string, runtime::Sender<WsMessage>>;

struct BridgeSocket {
    std::string host = "localhost";
    std::uint16_t port = 0;
    // The accept task and every connection task started since the last stop.
    std::shared_ptr<runtime::AsyncMutex<std::vector<runtime::JoinHandle<void>>>> threads;
    std::shared_ptr<runtime::AsyncMutex<bool>> running;
    std::shared_ptr<runtime::AsyncMutex<BridgeConnections>> connections;
};

// A state for `port` with no connection, not running. Opens nothing.
inline BridgeSocket bridge_socket_new(std::uint16_t port) {
    BridgeSocket s;
    s.port = port;
    s.threads = std::make_shared<runtime::AsyncMutex<std::vector<runtime::JoinHandle<void>>>>();
    s.running = std::make_shared<runtime::AsyncMutex<bool>>(false);
    s.connections = std::make_shared<runtime::AsyncMutex<BridgeConnections>>();
    return s;
}

}  // namespace plovin::services::bridge

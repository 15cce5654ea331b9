// The state of the share-game bridge's local TLS WebSocket server, created
// by the process entry and registered as "shareGameBridgeSocket". The server
// itself is started later by the share-game feature.
#pragma once

#include "runtime/async_mutex.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plovin::services::bridge {

using Json = nlohmann::ordered_json;
using ConnectionId = std::uint64_t;

struct BridgeSocket {
    std::string host = "localhost";
    std::uint16_t port = 0;
    std::shared_ptr<runtime::AsyncMutex<std::vector<ConnectionId>>> connections;
    std::shared_ptr<std::atomic<bool>> running;
    // Per-connection data: queued outgoing messages and connection details.
    std::shared_ptr<runtime::AsyncMutex<std::map<ConnectionId, std::vector<std::string>>>> outgoing;
    std::shared_ptr<runtime::AsyncMutex<std::map<ConnectionId, Json>>> peers;
};

// A state for `port` with no connection, not running. Opens nothing.
inline BridgeSocket bridge_socket_new(std::uint16_t port) {
    BridgeSocket s;
    s.port = port;
    s.connections = std::make_shared<runtime::AsyncMutex<std::vector<ConnectionId>>>();
    s.running = std::make_shared<std::atomic<bool>>(false);
    s.outgoing = std::make_shared<runtime::AsyncMutex<std::map<ConnectionId, std::vector<std::string>>>>();
    s.peers = std::make_shared<runtime::AsyncMutex<std::map<ConnectionId, Json>>>();
    return s;
}

}  // namespace plovin::services::bridge

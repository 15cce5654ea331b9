// How the program's local WebSocket servers take connections: the accept
// loop with its bound on held connections (runtime/connection_slots.hpp),
// the peer check right after the accept, before anything is read, and the
// upgrade request read within the connection's deadline and checked for
// its Origin. Each server keeps its own answers and log lines.
#pragma once

#include "platform/network.hpp"
#include "runtime/connection_slots.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plovin::tools {

using tcp = boost::asio::ip::tcp;

// Who may connect; by default (empty) only sockets of this user on this machine.
using PeerCheck = std::function<bool(const platform::TcpPeer&)>;

struct LocalServerLimits {
    std::size_t pending = 32;      // connections before their upgrade
    std::size_t established = 16;  // upgraded connections
};

// What an accepted connection's task is given.
struct AcceptedConnection {
    tcp::socket socket;
    platform::TcpPeer peer;
    runtime::ConnectionSlotPtr slot;
};

struct LocalAcceptLoop {
    std::shared_ptr<runtime::ConnectionSlots> slots;
    PeerCheck peer_allowed;
    // The connection's task; it owns the slot for its life.
    std::function<runtime::Async<void>(AcceptedConnection)> serve;
    // Gets each connection task's handle (to stop it with the server).
    std::function<runtime::Async<void>(runtime::JoinHandle<void>)> on_task;
    // Asked after each accept: false ends the loop.
    std::function<runtime::Async<bool>()> keep_going;
    std::string log_target;
};

// Accepts on `acceptor` until the task is aborted, the acceptor is closed
// or `keep_going` says no. A slot is taken before each accept, so while
// every slot is at work new peers wait in the system's backlog. A peer of
// another user is closed at once (one WARN line a second at most), before
// any byte is read or written. Out of descriptors, the connection that has
// waited longest for its peer is dropped.
runtime::Async<void> accept_local_connections(tcp::acceptor& acceptor, LocalAcceptLoop loop);

// How a server answers what it does not upgrade.
struct UpgradeRules {
    // A request that is no WebSocket upgrade: answered 400, else closed
    // without an answer.
    bool answer_bad_request = false;
    // Whether the request's Origin (none when it has no Origin field) may
    // connect; else it is answered 403.
    std::function<runtime::Async<bool>(std::optional<std::string> origin)> origin_allowed;
};

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Reads the upgrade request from `stream` (the deadline set on its lowest
// layer bounds it; a body of more than 64 KiB is refused) and checks it;
// the request when it may be accepted. Otherwise the answer the rules give
// has been written and the caller drops the connection. `slot` is marked
// waiting while the peer's bytes are awaited.
template <class Stream>
runtime::Async<std::optional<UpgradeRequest>> read_upgrade_request(Stream& stream, boost::beast::flat_buffer& buffer,
                                                                   const UpgradeRules& rules,
                                                                   const runtime::ConnectionSlotPtr& slot);

}  // namespace plovin::tools

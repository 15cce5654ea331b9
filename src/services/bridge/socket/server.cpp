/*
 * Serves WebSocket connections over TLS on the loopback address and merges what they receive into
 * one channel, each message paired with a sender for answers. bridge_socket_start loads the
 * identity, binds the port and spawns the accept loop, which runs one connection task per peer.
 * Such a task does the handshake and the upgrade, enters its sender in the connection map, then
 * reads, writes and forwards pings until one of the three ends. The running flag, the connection
 * map and the list of task handles are shared, each behind its own async mutex.
 * stop_bridge_connections clears them in that order and waits for the tasks.
 */
#include "services/bridge/socket/server.hpp"

#include "runtime/log.hpp"
#include "services/bridge/socket/identity.hpp"
#include "tools/ws_writer.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace boost::beast {
namespace {

// TLS shutdown, then the socket's own teardown; the first failure is the result.
struct TlsTeardownOp {
    // Only a reference: the stream has to outlive the teardown.
    ssl_stream<tcp_stream>& stream;
    role_type role;
    // Each completion calls operator() again, and this counter picks the stage to resume at.
    int step = 0;
    error_code first{};

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
        switch (step++) {
            case 0:
                // A composed operation lets only terminal cancellation through by default; this
                // also passes partial and total requests on to the inner steps.
                self.reset_cancellation_state(net::enable_total_cancellation());
                // The operation is moved into the call, so none of its members may be used after
                // this.
                stream.async_shutdown(std::move(self));
                return;
            case 1: {
                // A failed TLS shutdown is remembered but does not end the teardown, or the TCP
                // socket below would be left open.
                first = ec;
                using websocket::async_teardown;
                // Called unqualified so that argument lookup finds Beast's overload for the plain
                // TCP stream.
                async_teardown(role, stream.next_layer(), std::move(self));
                return;
            }
            // If the shutdown failed and the socket closed well, the shutdown's error is reported;
            // if only the socket failed, `ec` is.
            default: self.complete(first ? first : ec);
        }
    }
};

}  // namespace

// Beast 1.81 declares the TLS stream's teardown twice (as a friend and at
// namespace scope), which clang takes for two templates: every WebSocket
// close over TLS is then ambiguous. This overload for the one stream type
// used here is more specialised than both and does what they do.
template <class TeardownHandler>
void async_teardown(role_type role, ssl_stream<tcp_stream>& stream, TeardownHandler&& handler) {
    return net::async_compose<TeardownHandler, void(error_code)>(TlsTeardownOp{stream, role}, handler, stream);
}

}  // namespace boost::beast

namespace plovin::services::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using runtime::Async;

using Running = std::shared_ptr<runtime::AsyncMutex<bool>>;
using Threads = std::shared_ptr<runtime::AsyncMutex<std::vector<runtime::JoinHandle<void>>>>;
using Connections = std::shared_ptr<runtime::AsyncMutex<BridgeConnections>>;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Errors come back as the first tuple element instead of being thrown, so an ordinary disconnect
// is handled as a value.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kLogTarget = "Plovin::services::bridge::socket";

// Reads until the first error and hands each message on. Its return also ends the writer and the
// ping forwarder of the same connection.
Async<void> read_incoming(WsStream& ws, runtime::Sender<BridgeIncoming> incoming, runtime::Sender<WsMessage> reply,
                          const runtime::ConnectionSlotPtr& slot) {
    beast::flat_buffer buffer;
    for (;;) {
        // A read appends to the buffer, so without this a message would begin with the previous
        // one.
        buffer.clear();
        // The slot counts as waiting only during the read itself, so time spent handing a message
        // on is not charged to the peer.
        slot->waiting();
        const auto read = co_await ws.async_read(buffer, kTuple);
        slot->working();
        const auto ec = std::get<0>(read);
        if (ec) {
            // A proper close is passed on as a message of its own. Other errors, such as a lost
            // connection, end the loop without one.
            if (ec == websocket::error::closed) {
                const auto& reason = ws.reason();
                // Code and text come from the peer's close frame; the code is 0 when it sent none.
                WsMessage close = WsMessage::close_frame(static_cast<std::uint16_t>(reason.code),
                                                         std::string(reason.reason.c_str()));
                co_await bridge_socket_push_incoming(std::move(close), incoming, reply);
            }
            co_return;
        }
        WsMessage message{ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary,
                          beast::buffers_to_string(buffer.data())};
        // The next read starts after this completes, so a receiver that holds up the send also
        // holds up reading from this peer.
        co_await bridge_socket_push_incoming(std::move(message), incoming, reply);
    }
}

// Pings arrive inside a read; they are queued there and handed over here.
Async<void> forward_pings(runtime::Receiver<WsMessage>& pings, runtime::Sender<BridgeIncoming> incoming,
                          runtime::Sender<WsMessage> reply) {
    for (;;) {
        auto ping = co_await pings.recv();
        // Nothing received means the queue is closed. While the connection lives its sender does
        // too, so this coroutine normally ends by cancellation.
        if (!ping) co_return;
        co_await bridge_socket_push_incoming(std::move(*ping), incoming, reply);
    }
}

// The identity connections are served with, made anew while the server
// runs once it is due, so that a server running for months never presents
// a certificate that has run out. A renewal that fails keeps the old one
// and is tried again at the next connection.
class ServedIdentity {
public:
    ServedIdentity(std::filesystem::path pfx, BridgeIdentityOptions options, BridgeIdentity identity)
        : pfx_(std::move(pfx)), options_(std::move(options)), identity_(std::move(identity)) {}

    Async<TlsServerContext> current() {
        // Held across the renewal: connections that arrive together wait here, and after a
        // successful renewal they find the new date instead of making another identity.
        auto held = co_await identity_.lock();
        if (std::chrono::system_clock::now() >= held->renew_at) {
            // The path and options are copied, so the blocking work does not depend on this
            // object.
            std::function<std::expected<BridgeIdentity, std::string>()> load = [pfx = pfx_, options = options_] {
                return ensure_bridge_identity(pfx, options);
            };
            // File access and key generation would block the other coroutines on an executor
            // thread.
            auto renewed = co_await runtime::spawn_blocking(std::move(load));
            // Context and renewal date are replaced together. On failure the date stays in the
            // past, which is what triggers the next try.
            if (renewed) *held = std::move(*renewed);
        }
        // Shared ownership: connections made with an earlier context keep it alive after a
        // renewal.
        co_return held->context;
    }

private:
    const std::filesystem::path pfx_;
    const BridgeIdentityOptions options_;
    runtime::AsyncMutex<BridgeIdentity> identity_;
};
using Identity = std::shared_ptr<ServedIdentity>;

// Takes one accepted socket from handshake to cleanup. Each early return comes before the
// connection is registered, so it leaves no map entry behind.
Async<void> bridge_socket_connection_loop(tools::AcceptedConnection accepted, Connections connections,
                                          runtime::Sender<BridgeIncoming> incoming, Identity identity,
                                          BridgeSocketOptions options) {
    // Onto this task's executor.
    const auto executor = co_await asio::this_coro::executor;
    beast::error_code ec;
    // The protocol is needed to wrap the raw handle again, so it is read before release() empties
    // the accepted socket.
    const auto local = accepted.socket.local_endpoint(ec);
    if (ec) co_return;
    tcp::socket socket(executor, local.protocol(), accepted.socket.release());
    const std::string peer_ip = accepted.peer.ip;
    const auto& slot = accepted.slot;

    // Declared before `ws`, so the context outlives the stream that uses it.
    const TlsServerContext tls = co_await identity->current();
    WsStream ws(std::move(socket), *tls);
    auto& transport = beast::get_lowest_layer(ws);
    // A deadline on the TCP stream covers whatever runs above it, here the whole handshake. It is
    // set anew below, so the upgrade gets its own time.
    transport.expires_after(options.tls_timeout);
    slot->waiting();
    std::tie(ec) = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    slot->working();
    if (ec) co_return;

    transport.expires_after(options.upgrade_timeout);
    beast::flat_buffer buffer;
    // Browsers always send an Origin; the share-game service never does.
    tools::UpgradeRules rules{.answer_bad_request = true,
                              .origin_allowed = [](std::optional<std::string> origin) -> Async<bool> {
                                  co_return !origin.has_value();
                              }};
    auto read = tools::read_upgrade_request(ws.next_layer(), buffer, rules, slot);
    auto request = co_await std::move(read);
    if (!request) co_return;
    // The request has been read already, so Beast answers it rather than reading another.
    std::tie(ec) = co_await ws.async_accept(*request, kTuple);
    if (ec) co_return;
    // The TCP deadline has to be off before the WebSocket layer's own timeouts take over; left on,
    // it would cut a healthy connection.
    transport.expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Reached only after handshake and upgrade, so a peer stalled in either does not count as
    // established.
    co_await slot->establish();

    // The control callback runs inside a read and cannot await, so pings pass through a queue that
    // forward_pings empties.
    auto pings = runtime::make_channel<WsMessage>(kBridgeChannelCapacity);
    runtime::Sender<WsMessage> pings_tx = std::move(pings.first);
    runtime::Receiver<WsMessage> pings_rx = std::move(pings.second);
    // Captures the sender by reference, which holds because reads run only while this coroutine's
    // frame exists. The result of try_send is not looked at: a ping that finds no room is not
    // retried.
    ws.control_callback([&pings_tx](websocket::frame_type kind, beast::string_view payload) {
        // Beast answers the ping itself; the ping is still handed over.
        if (kind == websocket::frame_type::ping) pings_tx.try_send(WsMessage::ping(std::string(payload)));
    });

    // Beast allows one write at a time on a stream, so answers from all holders of the sender go
    // through this queue to a single writer.
    auto outgoing = runtime::make_channel<WsMessage>(kBridgeChannelCapacity);
    runtime::Sender<WsMessage> outgoing_tx = std::move(outgoing.first);
    runtime::Receiver<WsMessage> outgoing_rx = std::move(outgoing.second);
    // The key is the address without the port, so a second connection from the same address takes
    // over the entry of the first.
    co_await bridge_socket_register_connection(connections, peer_ip, outgoing_tx);

    try {
        // The first of the three to finish cancels the others, and the expression returns once all
        // have ended, so none still uses the stream or queues during cleanup.
        co_await (read_incoming(ws, incoming, outgoing_tx, slot) || tools::write_ws_messages(ws, outgoing_rx) ||
                  forward_pings(pings_rx, incoming, outgoing_tx));
    } catch (const boost::system::system_error&) {
        // Aborted: dropped for a newer connection, or the server stops.
    }
    // An abort ends the reads without throwing too; the entry goes either way.
    co_await asio::this_coro::reset_cancellation_state();

    // An ended connection drops its own entry (a newer one may have replaced it).
    auto map = co_await connections->lock();
    auto it = map->find(peer_ip);
    // If B connected from the same address after A, the entry holds B's sender; when A ends, the
    // comparison fails and B stays registered.
    if (it != map->end() && it->second.same_channel(outgoing_tx)) map->erase(it);
}

Async<void> bridge_socket_accept_loop(tcp::acceptor acceptor, Running running, runtime::Sender<BridgeIncoming> incoming,
                                      Threads threads, Connections connections, Identity identity,
                                      BridgeSocketOptions options) {
    // The lambdas copy the shared pointers, so each connection task keeps the state it needs alive
    // independently of this loop.
    tools::LocalAcceptLoop loop{
        .slots = runtime::ConnectionSlots::make({.pending = options.limits.pending,
                                                 .established = options.limits.established}),
        .peer_allowed = options.peer_allowed,
        .serve = [=](tools::AcceptedConnection accepted) {
            return bridge_socket_connection_loop(std::move(accepted), connections, incoming, identity, options);
        },
        .on_task = [threads](runtime::JoinHandle<void> handle) -> Async<void> {
            auto list = co_await threads->lock();
            // Finished handles are dropped whenever a connection is added, so the list does not
            // grow with every peer ever served.
            std::erase_if(*list, [](const runtime::JoinHandle<void>& h) { return h.finished(); });
            list->push_back(std::move(handle));
        },
        .keep_going = [running]() { return bridge_socket_is_running(running); },
        .log_target = kLogTarget,
    };
    co_await tools::accept_local_connections(acceptor, std::move(loop));
}

}  // namespace

// The pointer is taken by value so that the coroutine's frame owns it across the wait for the
// lock.
Async<bool> bridge_socket_is_running(Running running) {
    auto flag = co_await running->lock();
    co_return *flag;
}

Async<bool> bridge_socket_has_connections(BridgeSocket socket) {
    auto map = co_await socket.connections->lock();
    // True for the moment of the call only; the lock is released on return.
    co_return !map->empty();
}

Async<void> bridge_socket_register_connection(Connections connections, std::string peer_ip,
                                              runtime::Sender<WsMessage> sender) {
    auto map = co_await connections->lock();
    (*map)[peer_ip] = std::move(sender);
}

Async<void> bridge_socket_push_incoming(WsMessage message, runtime::Sender<BridgeIncoming> incoming,
                                        runtime::Sender<WsMessage> reply) {
    // The sender travels with the message, so whoever takes it from the shared channel can answer
    // on the right connection.
    BridgeIncoming item{std::move(message), std::move(reply)};
    co_await incoming.send(std::move(item));
}

Async<std::expected<runtime::Receiver<BridgeIncoming>, std::string>> bridge_socket_start(
    BridgeSocket socket, std::filesystem::path identity_path, BridgeSocketOptions options) {
    // The lock is held to the end, so concurrent starts open one listener.
    auto running = co_await socket.running->lock();
    if (*running) co_return std::unexpected(std::string("bridge socket already running"));

    std::function<std::expected<BridgeIdentity, std::string>()> load = [identity_path, identity = options.identity] {
        return ensure_bridge_identity(identity_path, identity);
    };
    auto loaded = co_await runtime::spawn_blocking(std::move(load));
    // The flag is still false on this path, so a failed start can be tried again.
    if (!loaded) co_return std::unexpected("bridge identity: " + loaded.error());
    auto identity = std::make_shared<ServedIdentity>(identity_path, options.identity, std::move(*loaded));

    const std::string address = "127.0.0.1:" + std::to_string(socket.port);
    // Bound to the global runtime, where the accept loop is spawned, not to the caller's executor.
    tcp::acceptor acceptor(runtime::global_runtime().context());
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), socket.port);
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Has to precede bind to take effect. Each step runs only if those before it succeeded, so
    // `ec` keeps the first failure.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected("bridge socket cannot listen on " + address + ": " + ec.message());

    auto channel = runtime::make_channel<BridgeIncoming>(kBridgeChannelCapacity);
    runtime::Receiver<BridgeIncoming> incoming_rx = std::move(channel.second);
    *running = true;
    // The accept loop asks for the same flag through keep_going, so it is set and unlocked before
    // the loop starts; still false, it would tell the loop to stop.
    running.unlock();
    // The incoming sender moves into the loop and no copy stays here, so the channel can close
    // once the loop and its connections have ended.
    auto accept = runtime::spawn(bridge_socket_accept_loop(std::move(acceptor), socket.running, std::move(channel.first),
                                                           socket.threads, socket.connections, std::move(identity),
                                                           std::move(options)));
    {
        auto list = co_await socket.threads->lock();
        // Listed with the connection tasks, so stopping aborts and awaits the accept loop in the
        // same way.
        list->push_back(std::move(accept));
    }
    LOG_INFO(kLogTarget, "listening on {}", address);
    co_return std::move(incoming_rx);
}

Async<void> stop_bridge_connections(BridgeSocket socket) {
    {
        auto flag = co_await socket.running->lock();
        *flag = false;
    }
    {
        // Declared outside the lock's scope, so the senders are destroyed after the map is
        // unlocked.
        BridgeConnections dropped;
        {
            auto map = co_await socket.connections->lock();
            std::swap(dropped, *map);
        }
    }
    // Handles are taken out first and the lock released: the accept task
    // takes it to list a new connection. A task listed meanwhile is taken
    // in the next round.
    for (;;) {
        std::vector<runtime::JoinHandle<void>> handles;
        {
            auto list = co_await socket.threads->lock();
            std::swap(handles, *list);
        }
        if (handles.empty()) co_return;
        // All are aborted before the first join, so they wind down together rather than one after
        // another.
        for (const auto& h : handles) h.abort();
        // Waits for the cleanup too. A connection task takes the connection map's lock to remove
        // its entry, and no lock is held here that could block it.
        for (const auto& h : handles) {
            (void)co_await h.join();
        }
    }
}

}  // namespace plovin::services::bridge

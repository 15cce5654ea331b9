/*
 * Takes messages from local WebSocket clients and passes their text to window "main", with a
 * separate queue for each client's outgoing messages. cloud_game_server_start binds the port and
 * spawns two tasks: the accept loop, which runs one coroutine per connection, and the forwarder,
 * which drains the queue shared by the connections. A connection must pass the origin check and
 * the upgrade before it runs its reader, writer and control pump side by side. The managed record
 * is shared too: a connection locks it briefly to look up its origin, and again to register its
 * sender.
 */
#include "services/cloud_game/server.hpp"

#include "runtime/log.hpp"
#include "services/cloud_game/close_answer.hpp"
#include "tools/ascii.hpp"
#include "tools/path.hpp"
#include "tools/ws_writer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url.hpp>

#include <algorithm>

namespace plovin::services::cloud_game {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using runtime::Async;
using tools::WsMessage;
using Json = nlohmann::ordered_json;
using State = shell::Managed<CloudGamePluginsState>;
using WsStream = websocket::stream<PlainCloseAnswer<beast::tcp_stream>>;

// With this token an await yields a tuple that starts with the error code instead of throwing, so
// a client that drops out takes an ordinary return path.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kLogTarget = "Plovin::services::plugins::cloud_game";

// The comparison is exact, so callers pass the origin in lower case and page_origins has to hold
// that form too. The lock goes with `record` when the coroutine returns.
Async<bool> origin_listed(State state, std::string origin) {
    auto record = co_await state->lock();
    co_return std::ranges::find(record->page_origins, origin) != record->page_origins.end();
}

// Reads until the client closes or fails; every message goes to the
// forward queue in the order read, waiting for room there. `peer_closed`:
// the client's close frame has been read (Beast then answers it and ends
// the read, with a failure when the client leaves before the teardown).
Async<void> cloud_game_ws_reader(WsStream& ws, runtime::Sender<WsMessage> forward, std::string peer,
                                 const bool& peer_closed, const runtime::ConnectionSlotPtr& slot) {
    for (;;) {
        // async_read appends to what its buffer already holds, so each message gets a fresh one.
        beast::flat_buffer buffer;
        // The slot counts as waiting just for the read; the time spent handing a message on,
        // including a wait for room in the queue, counts as working.
        slot->waiting();
        const auto read = co_await ws.async_read(buffer, kTuple);
        slot->working();
        const auto ec = std::get<0>(read);
        // error::closed is the finished close handshake. Any other failure after the close frame
        // was read is treated the same, so the forwarder still gets the close of a client that
        // hung up early.
        if (ec == websocket::error::closed || (ec && peer_closed)) {
            const auto& reason = ws.reason();
            WsMessage close = WsMessage::close_frame(static_cast<std::uint16_t>(reason.code),
                                                     std::string(reason.reason.c_str()));
            auto sent = forward.send(std::move(close));
            co_await std::move(sent);
            tools::print_tool_line("Client " + peer, " disconnected");
            co_return;
        }
        // A failure without a close frame, such as a reset, forwards nothing. Returning here also
        // ends the writer and the control pump.
        if (ec) co_return;
        WsMessage message{ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary,
                          beast::buffers_to_string(buffer.data())};
        // While the queue is full no further read starts, so a fast client is slowed down by TCP
        // instead of losing messages.
        co_await forward.send(std::move(message));
    }
}

// Pings and pongs arrive inside a read; they are queued there and handed over here.
Async<void> cloud_game_ws_controls(runtime::Receiver<WsMessage>& controls, runtime::Sender<WsMessage> forward) {
    // The client coroutine keeps the sender of this queue, so in practice the loop ends by
    // cancellation when the reader or writer finishes.
    for (;;) {
        auto control = co_await controls.recv();
        if (!control) co_return;
        co_await forward.send(std::move(*control));
    }
}

Async<void> cloud_game_ws_client(tools::AcceptedConnection accepted, State state, runtime::Sender<WsMessage> forward,
                                 CloudGameServerOptions options) {
    // Onto this task's executor.
    const auto executor = co_await asio::this_coro::executor;
    beast::error_code ec;
    // Rewrapping a native handle needs its protocol, IPv4 or IPv6. It is read while the accepted
    // socket still owns the handle.
    const auto local = accepted.socket.local_endpoint(ec);
    if (ec) co_return;
    // release() gives the handle up without closing it, which leaves the new socket as its one
    // owner.
    tcp::socket socket(executor, local.protocol(), accepted.socket.release());
    const std::string peer = accepted.peer.ip + ":" + std::to_string(accepted.peer.port);
    // A reference is enough: `accepted` is a parameter and lives in the coroutine frame until the
    // connection ends.
    const auto& slot = accepted.slot;
    beast::tcp_stream stream(std::move(socket));

    // No upgrade request in time, or none at all: closed without an answer.
    stream.expires_after(options.upgrade_timeout);
    beast::flat_buffer buffer;
    tools::UpgradeRules rules{
        .answer_bad_request = false,
        .origin_allowed = [state, peer](std::optional<std::string> origin) -> Async<bool> {
            // Stays false for a request without an origin, so that one is refused like an unlisted
            // origin.
            bool listed = false;
            if (origin) {
                // Brought to the lower-case form url_origin produces, since the lookup is exact.
                auto check = origin_listed(state, tools::ascii_lower(*origin));
                listed = co_await std::move(check);
            }
            if (!listed) LOG_WARN(kLogTarget, "refused an upgrade from {} with origin {}", peer, origin.value_or("(none)"));
            co_return listed;
        }};
    auto read = tools::read_upgrade_request(stream, buffer, rules, slot);
    auto request = co_await std::move(read);
    if (!request) co_return;

    WsStream ws(std::move(stream));
    // The limit counts a whole message over all its frames. Exceeding it fails the read, and with
    // that the reader and the client end.
    ws.read_message_max(options.message_limit);
    std::tie(ec) = co_await ws.async_accept(*request, kTuple);
    if (ec) co_return;
    ws.next_layer().upgraded();
    // The upgrade deadline would otherwise stay on the TCP stream: with the default of 5000 ms,
    // reads and writes would fail five seconds after it was set. The WebSocket timeouts below take
    // over.
    beast::get_lowest_layer(ws).expires_never();
    // A page may stay quiet for long: no idle limit.
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    co_await slot->establish();
    tools::print_tool_line("Connection from ", peer);

    auto controls = runtime::make_channel<WsMessage>(kCloudGameQueueCapacity);
    runtime::Sender<WsMessage> controls_tx = std::move(controls.first);
    runtime::Receiver<WsMessage> controls_rx = std::move(controls.second);
    // Set by the callback during a read and tested by the reader when that read returns.
    bool peer_closed = false;
    // The callback runs inside a read and cannot await, hence try_send: a ping or pong that finds
    // 96 entries queued is dropped. The captured locals live in this frame, which lasts longer
    // than the reads below.
    ws.control_callback([&ws, &controls_tx, &peer_closed](websocket::frame_type kind, beast::string_view payload) {
        // Beast answers a ping itself, with its payload.
        if (kind == websocket::frame_type::ping) controls_tx.try_send(WsMessage::ping(std::string(payload)));
        if (kind == websocket::frame_type::pong) controls_tx.try_send(WsMessage::pong(std::string(payload)));
        // Beast answers a close too; the layer below sends that answer
        // without a status code, whatever the client's close carried.
        if (kind == websocket::frame_type::close) {
            peer_closed = true;
            ws.next_layer().peer_closed();
        }
    });

    // The task keeps one sender, so the queue stays open while the client lives.
    auto outgoing = runtime::make_channel<WsMessage>(kCloudGameQueueCapacity);
    runtime::Sender<WsMessage> outgoing_tx = std::move(outgoing.first);
    runtime::Receiver<WsMessage> outgoing_rx = std::move(outgoing.second);
    {
        // The block releases the lock before the long wait below; held longer, it would stall the
        // origin check of other connections until this client left. An earlier client loses only
        // the outgoing route: it stays connected and can still send.
        auto record = co_await state->lock();
        record->client_sender = outgoing_tx;
    }

    // The first of the three to return cancels the other two, and the await goes on until those
    // have ended too, so their references to locals stay valid. One reader and one writer at a
    // time is what a Beast stream permits.
    co_await (cloud_game_ws_reader(ws, forward, peer, peer_closed, slot) || tools::write_ws_messages(ws, outgoing_rx) ||
              cloud_game_ws_controls(controls_rx, forward));
}

Async<void> cloud_game_ws_accept_loop(tcp::acceptor acceptor, State state, runtime::Sender<WsMessage> forward,
                                      CloudGameServerOptions options) {
    tools::LocalAcceptLoop loop{
        .slots = runtime::ConnectionSlots::make({.pending = options.limits.pending,
                                                 .established = options.limits.established}),
        .peer_allowed = options.peer_allowed,
        .serve = [=](tools::AcceptedConnection accepted) {
            return cloud_game_ws_client(std::move(accepted), state, forward, options);
        },
        .on_task = {},
        .keep_going = {},
        .log_target = kLogTarget,
    };
    co_await tools::accept_local_connections(acceptor, std::move(loop));
}

Async<void> cloud_game_msg_forward(runtime::Receiver<WsMessage> forward, runtime::Sender<bool> first_message,
                                   app::AppHandle app) {
    bool is_ok = false;
    for (;;) {
        auto message = co_await forward.recv();
        if (!message) co_return;
        // Any kind counts here, even a ping or a close. Replacing the sender afterwards gives up
        // this task's hold on the start signal, so it is sent once.
        if (!is_ok) {
            (void)first_message.try_send(true);
            first_message = runtime::Sender<bool>();
            is_ok = true;
        }
        if (message->kind != WsMessage::Kind::text) continue;
        auto& shell = app.shell();
        // Looked up anew for each message, since the window may open or close while the server
        // runs.
        if (!shell.has_window("main")) {
            LOG_DEBUG(kLogTarget, "no window main: recv_cloud_game_msg dropped");
            continue;
        }
        (void)shell.emit("main", "recv_cloud_game_msg", Json(std::move(message->data)));
    }
}

// `host` has to be a numeric address, as make_address resolves no names. Each step runs only while
// `ec` is clear, so the first failure is the one returned, and the acceptor closes itself on the
// way out.
std::expected<tcp::acceptor, beast::error_code> listen_on(const std::string& host, std::uint16_t port) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return std::unexpected(ec);
    tcp::acceptor acceptor(runtime::global_runtime().context());
    const tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    // Has to come before bind, the call that consults it.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec);
    return acceptor;
}

}  // namespace

// Scheme HTTPS, host Page.Test and port 443 give the scheme and "page.test" without a port, as 443
// is the default; port 8443 would be appended as ":8443". Path and query are left out.
std::optional<std::string> url_origin(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const std::string scheme = tools::ascii_lower(parsed->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
    std::string origin = scheme + "://" + tools::ascii_lower(parsed->encoded_host());
    // A colon with no digits after it is treated like no port.
    if (parsed->has_port() && !parsed->port().empty()) {
        const auto number = parsed->port_number();
        const bool default_port = (scheme == "http" && number == 80) || (scheme == "https" && number == 443);
        if (!default_port) origin += ":" + std::to_string(number);
    }
    return origin;
}

Async<std::expected<std::uint16_t, std::string>> cloud_game_server_start(State state, std::string host,
                                                                         std::uint16_t port, app::AppHandle app,
                                                                         runtime::Sender<bool> first_message,
                                                                         CloudGameServerOptions options) {
    auto acceptor = listen_on(host, port);
    // With port 0 a second try would only repeat the first, so that failure is final.
    if (!acceptor && port != 0) {
        LOG_WARN(kLogTarget, "port {} cannot be had ({}); listening on a free one", port, acceptor.error().message());
        acceptor = listen_on(host, 0);
    }
    if (!acceptor) co_return std::unexpected("cannot listen on " + host + ": " + acceptor.error().message());
    beast::error_code ec;
    // Read back from the socket, because with port 0 the system picks the number.
    const auto bound = acceptor->local_endpoint(ec).port();
    if (ec) co_return std::unexpected("cannot listen on " + host + ": " + ec.message());

    auto forward = runtime::make_channel<WsMessage>(kCloudGameQueueCapacity);
    runtime::spawn(cloud_game_msg_forward(std::move(forward.second), std::move(first_message), std::move(app)));
    // The socket already listens, so clients that connect before this task first runs wait in the
    // backlog.
    runtime::spawn(cloud_game_ws_accept_loop(std::move(*acceptor), std::move(state), std::move(forward.first),
                                             std::move(options)));
    LOG_INFO(kLogTarget, "listening on {}:{}", host, bound);
    co_return bound;
}

}  // namespace plovin::services::cloud_game

// A TLS WebSocket client for the bridge server's tests: every step runs on
// its own io_context with a deadline, so a refused step fails, never hangs.
#pragma once

#include "services/bridge/socket/server.hpp"
#include "tools/ws_message.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plovin::testing {

namespace bridge_client_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
}  // namespace bridge_client_detail

// Gives tests blocking calls on top of an asynchronous stack: a TCP socket inside a TLS stream
// inside a WebSocket stream. The order is connect, tls_handshake, upgrade, and then send and read;
// open does the first three at once, while a test that wants to stop half way or write its own
// upgrade request calls them singly. The asynchronous steps go through run, which turns a
// completion handler into a returned error code.
class BridgeClient {
    using tcp = boost::asio::ip::tcp;

public:
    // `source_ip` picks the loopback address the client connects from.
    explicit BridgeClient(std::string source_ip = "127.0.0.1")
        : source_ip_(std::move(source_ip)), tls_(boost::asio::ssl::context::tls_client), ws_(io_, tls_) {
        // Accepts whatever certificate the server presents. distrust_server overrides this on the
        // stream and must be called before the handshake; as no authorities are loaded into the
        // context, verification then has nothing to accept a certificate by.
        tls_.set_verify_mode(boost::asio::ssl::verify_none);
        // Pongs are not returned by read. Beast reports them through this callback while a read is
        // in progress, so a test must be reading for pongs() to grow. The payload view is valid
        // only during the call and is therefore copied.
        ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
            if (kind == boost::beast::websocket::frame_type::pong) pongs_.emplace_back(payload);
        });
    }

    // Refuse any server certificate (a client that distrusts the server).
    void distrust_server() { ws_.next_layer().set_verify_mode(boost::asio::ssl::verify_peer); }

    // Binding before connecting fixes the source address, and port 0 lets the system pick a free
    // one. After a failure the remaining steps are skipped, so the first error is the one
    // returned.
    boost::system::error_code connect(std::uint16_t port) {
        auto& socket = boost::beast::get_lowest_layer(ws_);
        boost::system::error_code ec;
        socket.open(tcp::v4(), ec);
        if (!ec) socket.bind({boost::asio::ip::make_address(source_ip_), 0}, ec);
        if (!ec) socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        return ec;
    }
    boost::system::error_code tls_handshake() {
        return run([&](auto done) { ws_.next_layer().async_handshake(boost::asio::ssl::stream_base::client, done); });
    }
    // The decorator edits the upgrade request while the handshake builds it, so it has to be set
    // beforehand. It holds its own copy of the origin. Without an origin, no such header is added
    // here.
    boost::system::error_code upgrade(std::optional<std::string> origin = std::nullopt) {
        if (origin)
            ws_.set_option(boost::beast::websocket::stream_base::decorator(
                [o = *origin](boost::beast::websocket::request_type& req) { req.set("Origin", o); }));
        return run([&](auto done) { ws_.async_handshake("localhost", "/", done); });
    }
    // DER of the certificate the server presented in the TLS handshake.
    std::string server_certificate() {
        // This call hands out a reference of its own, which X509_free gives back below. It yields
        // null when the server has presented no certificate, for instance before the handshake.
        X509* cert = SSL_get1_peer_certificate(ws_.next_layer().native_handle());
        if (!cert) return {};
        // With a null pointer passed in, i2d_X509 allocates the buffer itself, so it must be
        // released with OPENSSL_free; that accepts null too, in case encoding failed.
        unsigned char* out = nullptr;
        const int len = i2d_X509(cert, &out);
        std::string der = len > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len)) : "";
        OPENSSL_free(out);
        X509_free(cert);
        return der;
    }
    // connect, TLS and upgrade in one.
    boost::system::error_code open(std::uint16_t port) {
        // An error code counts as true when it holds an error, so the first failing step ends the
        // sequence and its error is returned.
        if (auto ec = connect(port)) return ec;
        if (auto ec = tls_handshake()) return ec;
        return upgrade();
    }
    // Raw bytes over TLS (a hand-written upgrade request).
    boost::system::error_code write_raw(const std::string& bytes) {
        return run([&](auto done) { boost::asio::async_write(ws_.next_layer(), boost::asio::buffer(bytes), done); });
    }
    // Reads raw bytes until the server closes; what arrived.
    std::string read_raw_until_closed() {
        std::string out;
        for (;;) {
            char chunk[512];
            std::size_t n = 0;
            auto ec = run([&](auto done) { ws_.next_layer().async_read_some(boost::asio::buffer(chunk), done); }, &n);
            // Appended before the error is looked at, so bytes that arrive together with the error
            // are kept. The loop ends on any error, a timeout included, so the result alone does
            // not tell whether the server closed.
            out.append(chunk, n);
            if (ec) return out;
        }
    }

    boost::system::error_code send(const tools::WsMessage& m) {
        using K = tools::WsMessage::Kind;
        switch (m.kind) {
            case K::text:
            case K::binary:
                // The text flag stays set on the stream, so it is chosen anew before each data
                // message.
                ws_.text(m.kind == K::text);
                return run([&](auto done) { ws_.async_write(boost::asio::buffer(m.data), done); });
            case K::ping:
                // Control payloads are limited to 125 bytes by the protocol, and ping_data has no
                // room for more.
                return run([&](auto done) { ws_.async_ping(boost::beast::websocket::ping_data(m.data), done); });
            case K::pong:
                return run([&](auto done) { ws_.async_pong(boost::beast::websocket::ping_data(m.data), done); });
            case K::close:
                // Sends the normal close code; the message's own data is not used.
                return run([&](auto done) { ws_.async_close(boost::beast::websocket::close_code::normal, done); });
        }
        return {};
    }

    // The next data message; nothing on an error or when none came in time.
    std::optional<tools::WsMessage> read(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        boost::beast::flat_buffer buffer;
        std::size_t n = 0;
        auto ec = run([&](auto done) { ws_.async_read(buffer, done); }, &n, limit);
        if (ec) {
            // Lets a test tell a closed connection from a timeout after an empty result. A later
            // successful read does not clear it.
            last_error_ = ec;
            return std::nullopt;
        }
        auto data = boost::beast::buffers_to_string(buffer.data());
        return ws_.got_text() ? tools::WsMessage::text(data) : tools::WsMessage::binary(data);
    }

    const std::vector<std::string>& pongs() const { return pongs_; }
    boost::system::error_code last_error() const { return last_error_; }

private:
    // Starts one operation and runs the context until its handler has fired or the limit has
    // passed. `bytes`, if given, receives the transferred count.
    template <class Start>
    boost::system::error_code run(Start start, std::size_t* bytes = nullptr,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // Stays empty until the handler has run, which keeps "no answer yet" apart from a success
        // with an empty error code.
        std::optional<boost::system::error_code> result;
        // A context that ran out of work counts as stopped, and run_for would return at once
        // without this restart.
        io_.restart();
        start([&](boost::system::error_code ec, auto&&... rest) {
            result = ec;
            // Handshakes complete with an error code alone, reads and writes also with a byte
            // count; this branch lets one handler serve both.
            if constexpr (sizeof...(rest) == 1) {
                if (bytes) *bytes = (static_cast<std::size_t>(rest), ...);
            }
        });
        io_.run_for(limit);
        // A timeout costs the connection. Closing the socket makes the pending operation complete
        // with an error, and the second run carries out that handler before this function's local
        // variables, which it refers to, go away. The caller gets timed_out, not the error caused
        // by the close.
        if (!result) {
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(ws_).close(ignored);
            io_.restart();
            io_.run();
            return boost::asio::error::timed_out;
        }
        return *result;
    }

    std::string source_ip_;
    // The context and the TLS settings are declared before the stream, which is built from them
    // and must be destroyed first.
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::beast::websocket::stream<boost::asio::ssl::stream<tcp::socket>> ws_;
    std::vector<std::string> pongs_;
    boost::system::error_code last_error_;
};

// Starts the server from a plain thread; the receiver goes to `out`. The
// failure text, or the empty text on success.
inline std::string start_bridge(const services::bridge::BridgeSocket& socket, const std::filesystem::path& identity,
                                runtime::Receiver<services::bridge::BridgeIncoming>& out,
                                services::bridge::BridgeSocketOptions options = {}) {
    // The coroutine captures nothing and gets all it needs as parameters, which live in its frame.
    // The pointer to the receiver stays valid because block_on waits for the end.
    auto body = [](services::bridge::BridgeSocket s, std::filesystem::path id, services::bridge::BridgeSocketOptions o,
                   runtime::Receiver<services::bridge::BridgeIncoming>* into) -> runtime::Async<std::string> {
        auto started = co_await services::bridge::bridge_socket_start(std::move(s), std::move(id), std::move(o));
        if (!started) co_return started.error();
        *into = std::move(*started);
        co_return std::string();
    };
    auto done = runtime::block_on(body(socket, identity, std::move(options), &out));
    // There are two layers of failure: an error of block_on itself, and the text the coroutine
    // returned when the server did not start.
    if (!done) return done.error();
    return *done;
}

}  // namespace plovin::testing

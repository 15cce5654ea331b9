/*
 * Takes local TCP connections, sorts out the peers and requests that may go on, and reads the HTTP
 * request that opens a WebSocket. The accept loop holds a slot, accepts, checks the peer and then
 * spawns the serving task with the socket and a share of the slot. The request reader runs on a
 * connection's stream, marks that slot as waiting or working, and returns the request or nothing.
 * The waiting mark links the two: it tells which connections can be dropped when descriptors run
 * out.
 */
#include "tools/ws_accept.hpp"

#include "runtime/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>

namespace plovin::tools {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
// Results come back as a tuple with the error code first, so a failed operation is a value to test
// and throws nothing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

std::optional<platform::TcpPeer> peer_of(const tcp::socket& socket) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    const auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    const auto plain = [](asio::ip::address a) {
        if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        return a.to_string();
    };
    return platform::TcpPeer{plain(remote.address()), remote.port(), plain(local.address()), local.port()};
}

// A flood of refused peers leaves one line a second.
class RefusalNotes {
public:
    void note(const std::string& target, const platform::TcpPeer& peer) {
        const auto now = Clock::now();
        // With refusals at 0, 0.3, 0.6 and 1.2 seconds, the first is logged, the next two are
        // counted, and the last is logged with "2 more". Counted refusals show up only when a
        // later one is logged.
        if (last_ && now - *last_ < std::chrono::seconds(1)) {
            ++unnoted_;
            return;
        }
        if (unnoted_ == 0) {
            LOG_WARN(target, "refused a peer of another user from {}", peer.ip);
        } else {
            LOG_WARN(target, "refused a peer of another user from {} ({} more since the last note)", peer.ip, unnoted_);
        }
        last_ = now;
        unnoted_ = 0;
    }

private:
    std::optional<Clock::time_point> last_;
    std::size_t unnoted_ = 0;
};

bool out_of_descriptors(const beast::error_code& ec) {
    // The first is the limit of this process, the second that of the whole system.
    return ec == asio::error::no_descriptors || ec == beast::errc::too_many_files_open_in_system;
}

template <class Stream>
runtime::Async<void> refuse(Stream& stream, http::status status, unsigned version) {
    http::response<http::string_body> refusal{status, version};
    refusal.keep_alive(false);
    // Sets the Content-Length, 0 for this empty body, so the peer can tell where the answer ends.
    refusal.prepare_payload();
    auto written = co_await http::async_write(stream, refusal, kTuple);
    (void)written;
}

}  // namespace

runtime::Async<void> accept_local_connections(tcp::acceptor& acceptor, LocalAcceptLoop loop) {
    RefusalNotes refusals;
    for (;;) {
        auto slot = co_await loop.slots->admit();
        auto accepted = co_await acceptor.async_accept(kTuple);
        const auto ec = std::get<0>(accepted);
        tcp::socket socket = std::move(std::get<1>(accepted));
        // Asked before the error is looked at, so a failed accept can end the loop too. On false,
        // a socket just accepted closes as it goes out of scope.
        if (loop.keep_going) {
            const bool go_on = co_await loop.keep_going();
            if (!go_on) co_return;
        }
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors: the longest waiting connection makes room;
            // the system has a moment either way.
            slot.reset();
            if (out_of_descriptors(ec)) loop.slots->drop_longest_waiting();
            // Keeps an accept that fails at once from spinning: at most about 100 tries a second.
            co_await runtime::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        auto peer = peer_of(socket);
        // The endpoints can't be read, as when the peer has already gone; the socket and the slot
        // are released with this iteration.
        if (!peer) continue;
        const bool allowed = loop.peer_allowed ? loop.peer_allowed(*peer) : platform::loopback_peer_is_this_user(*peer);
        if (!allowed) {
            refusals.note(loop.log_target, *peer);
            continue;  // closed unread, its slot free again
        }
        // The slot is copied, not moved, because the next line still needs it.
        auto handle = runtime::spawn(loop.serve(AcceptedConnection{std::move(socket), std::move(*peer), slot}));
        slot->on_drop([handle] { handle.abort(); });
        if (loop.on_task) {
            auto listed = loop.on_task(std::move(handle));
            // The next accept waits for this, so a slow `on_task` holds up new connections.
            co_await std::move(listed);
        }
    }
}

template <class Stream>
runtime::Async<std::optional<UpgradeRequest>> read_upgrade_request(Stream& stream, beast::flat_buffer& buffer,
                                                                   const UpgradeRules& rules,
                                                                   const runtime::ConnectionSlotPtr& slot) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    if (slot) slot->waiting();
    // May read past the request; the surplus stays in `buffer`, which the caller has to keep for
    // the stream's next reads.
    auto read = co_await http::async_read(stream, buffer, parser, kTuple);
    if (slot) slot->working();
    // A timeout, a closed connection, malformed HTTP or too large a body ends here, without an
    // answer.
    if (std::get<0>(read)) co_return std::nullopt;
    UpgradeRequest request = parser.release();
    if (!beast::websocket::is_upgrade(request)) {
        if (rules.answer_bad_request) {
            co_await refuse(stream, http::status::bad_request, request.version());
        }
        co_return std::nullopt;
    }
    std::optional<std::string> origin;
    // An Origin field that is present but empty gives an empty string, not nullopt, so the check
    // can tell the two apart.
    if (const auto field = request.find(http::field::origin); field != request.end()) origin = std::string(field->value());
    bool allowed = true;
    if (rules.origin_allowed) {
        auto check = rules.origin_allowed(std::move(origin));
        allowed = co_await std::move(check);
    }
    if (!allowed) {
        co_await refuse(stream, http::status::forbidden, request.version());
        co_return std::nullopt;
    }
    co_return request;
}

// The template's body is in this source file, so another stream type needs its own instantiation
// here or its callers fail to link.
template runtime::Async<std::optional<UpgradeRequest>> read_upgrade_request<beast::tcp_stream>(
    beast::tcp_stream&, beast::flat_buffer&, const UpgradeRules&, const runtime::ConnectionSlotPtr&);
template runtime::Async<std::optional<UpgradeRequest>> read_upgrade_request<beast::ssl_stream<beast::tcp_stream>>(
    beast::ssl_stream<beast::tcp_stream>&, beast::flat_buffer&, const UpgradeRules&, const runtime::ConnectionSlotPtr&);

}  // namespace plovin::tools

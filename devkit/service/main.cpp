// plovin_service: the stand-in product service over HTTPS on 127.0.0.1.
//
//   plovin_service [--port N] [--fixtures DIR] [--overlay DIR] [--packages DIR] [--request-log FILE] [--ca-out FILE]
//                  [--name HOST]... [--page-host MODE]
//
// --page-host MODE[:N] makes the page host (GET /, with any query) a broken
// one, for its first N requests when N is given:
//   status     503 with a small HTML body
//   not-a-page 200 with 4 KiB of binary bytes as application/octet-stream
//   reset      the connection reset once the request has arrived
//   huge       200 with a 200 MiB HTML body (a comment) sent in 1 MiB pieces
//   silent     200 with a page that never reports its load
//
// --packages names the folder of the packages the build makes (default: the
// build's devkit/service/packages).
//
// Makes its own certificate authority at start (written to --ca-out) and a
// server certificate for "localhost", 127.0.0.1 and every --name HOST (for
// clients that reach it through a proxy under another name), prints
// "PORT <n>" once listening, and stops on SIGTERM or SIGINT.
#include "devkit/common/test_ca.hpp"
#include "devkit/service/service.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using plovin::devkit::service::Fixtures;
using plovin::devkit::service::Json;
using plovin::devkit::service::RequestLog;

namespace {

struct Options {
    // 0 lets the system pick a free port, which main reads back after binding.
    std::uint16_t port = 0;
    fs::path fixtures = PLOVIN_SERVICE_FIXTURES;
    fs::path overlay;
    fs::path packages = PLOVIN_SERVICE_PACKAGES;
    std::optional<fs::path> request_log;
    std::optional<fs::path> ca_out;
    std::vector<std::string> names;
    std::string page_host;  // "": the fixtures' page
    int page_host_times = -1;  // broken for this many requests; -1: all
};

constexpr const char* kUsage =
    "usage: plovin_service [--port N] [--fixtures DIR] [--overlay DIR] [--packages DIR] [--request-log FILE] "
    "[--ca-out FILE]\n"
    "       [--name HOST]... [--page-host status|not-a-page|reset|huge|silent]\n";

// Any unknown option or bad value gives nullopt, which main answers with the usage text and exit
// code 2. An option without a value of its own does not exist here, so arguments are taken in
// pairs.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Checked before the name is looked at, so a lone last argument fails whatever it is.
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (arg == "--port") {
            char* end = nullptr;
            const unsigned long n = std::strtoul(value.c_str(), &end, 10);
            // strtoul reads an empty value as 0 and stops at the end of it, so emptiness needs its
            // own test. A number too large for it comes back as the maximum and fails the range
            // test.
            if (value.empty() || *end != '\0' || n > 65535) return std::nullopt;
            o.port = static_cast<std::uint16_t>(n);
        } else if (arg == "--fixtures") {
            o.fixtures = value;
        } else if (arg == "--overlay") {
            o.overlay = value;
        } else if (arg == "--packages") {
            o.packages = value;
        } else if (arg == "--request-log") {
            o.request_log = value;
        } else if (arg == "--ca-out") {
            o.ca_out = value;
        } else if (arg == "--name") {
            o.names.push_back(value);
        } else if (arg == "--page-host") {
            const auto colon = value.find(':');
            // "status:3" splits into mode "status" and count 3. Without a colon, substr takes the
            // whole value and the count stays -1, meaning no end.
            const std::string mode = value.substr(0, colon);
            if (mode != "status" && mode != "not-a-page" && mode != "reset" && mode != "huge" && mode != "silent")
                return std::nullopt;
            o.page_host = mode;
            if (colon != std::string::npos) {
                char* end = nullptr;
                const unsigned long n = std::strtoul(value.c_str() + colon + 1, &end, 10);
                // A colon with nothing after it parses as 0 and is refused here too.
                if (*end != '\0' || n == 0) return std::nullopt;
                o.page_host_times = static_cast<int>(n);
            }
        } else {
            return std::nullopt;
        }
    }
    return o;
}

// Headers worth keeping in the request log.
constexpr const char* kLoggedHeaders[] = {"host", "user-agent", "accept", "content-type", "origin", "referer"};

// Copied into each session. The references point at objects in main, which must outlive io.run();
// the counter is behind a shared pointer so that all connections draw on the same number of broken
// answers.
struct Context {
    asio::ssl::context& tls;
    const Fixtures& fixtures;
    RequestLog& log;
    std::string page_host;
    std::shared_ptr<std::atomic<int>> page_host_left;  // broken answers still to give; negative: no end
};

// Matches "/" and "/?a=1" but not "/index.html".
bool is_page_host_request(std::string_view target) { return target == "/" || target.starts_with("/?"); }

// Whether this request gets the broken page host's answer (counted).
bool broken_now(const Context& ctx, std::string_view target) {
    // Requests for other paths leave before the counter is touched, so they use up none of the
    // broken answers.
    if (ctx.page_host.empty() || !is_page_host_request(target)) return false;
    if (ctx.page_host_left->load() < 0) return true;
    // Takes one from the counter only if it is still positive. A failed exchange reloads `left`,
    // and the loop then either retries with the new value or ends at 0, so the count cannot drop
    // below 0 and turn into the endless negative case.
    for (int left = ctx.page_host_left->load(); left > 0;)
        if (ctx.page_host_left->compare_exchange_weak(left, left - 1)) return true;
    return false;
}

// The broken page host's answer (its "reset" ends the connection instead).
plovin::devkit::service::Answer broken_page(const std::string& mode) {
    plovin::devkit::service::Answer a;
    a.content_type = "text/html; charset=utf-8";
    if (mode == "status") {
        a.status = 503;
        a.body = "<!DOCTYPE html><title>503</title><h1>Service Unavailable</h1>";
    } else if (mode == "not-a-page") {
        a.content_type = "application/octet-stream";
        // The fixed seed makes the same bytes in every run.
        std::mt19937 bytes(1001);
        for (int i = 0; i < 4096; ++i) a.body.push_back(static_cast<char>(bytes() & 0xff));
    } else if (mode == "huge") {
        a.body = "<!DOCTYPE html><title>huge</title><!--";
        // Pads to 209,715,200 bytes including the opening markup; the HTML comment is never
        // closed. With pieces of 1 MiB, write_paced sends it in 200 writes.
        a.body.resize(200u << 20, 'x');
        a.piece_bytes = 1u << 20;
    } else {
        // Only "silent" arrives here: parse_options admits no other mode, and respond does not
        // call this for "reset".
        a.body = "<!DOCTYPE html><title>silent</title><p>This page never reports its load.</p>";
    }
    return a;
}

// What respond hands to session: the message plus how to send it. A `piece_bytes` of 0 means no
// splitting, an empty `hold` means no file to wait for, and `head_delay` is waited out before even
// the head goes.
struct Response {
    http::response<http::string_body> message;
    std::size_t piece_bytes = 0;
    std::chrono::milliseconds pause{0};
    bool chunked = false;
    std::string hold = {};
    std::chrono::milliseconds head_delay{0};
};

// Picks the answer, logs the request and builds the message; sending and all waiting are left to
// session.
Response respond(const Context& ctx, const http::request<http::string_body>& req) {
    const std::string method(req.method_string());
    const std::string target(req.target());
    // "reset" is counted and carried out in session before this is called, so a request that gets
    // here in that mode receives the fixtures' answer.
    const bool broken = ctx.page_host != "reset" && broken_now(ctx, target);
    auto answer = broken ? broken_page(ctx.page_host) : ctx.fixtures.answer(method, target);

    Json headers = Json::object();
    for (const char* name : kLoggedHeaders) {
        auto it = req.find(name);
        if (it != req.end()) headers[name] = std::string(it->value());
    }
    // Logged before anything is sent, so the entry does not depend on the client staying to read
    // the answer.
    ctx.log.write(Json{{"method", method}, {"target", target}, {"headers", headers}, {"status", answer.status}});

    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    res.set(http::field::server, "plovin_service");
    res.set(http::field::content_type, answer.content_type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(answer.body);
    // Derives Content-Length from the body, so the body must be in place by now.
    res.prepare_payload();
    // Replaces the Content-Length just set with chunked transfer encoding.
    if (answer.chunked) res.chunked(true);
    // Cleared only after the length was set: a HEAD reply still announces the size that GET would
    // send, but carries no body.
    if (req.method() == http::verb::head) res.body().clear();
    return {std::move(res), answer.piece_bytes, answer.pause, answer.chunked, std::move(answer.hold), answer.head_delay};
}

// The head; once the hold's file is there (if any), the body in pieces of
// `piece_bytes` (all at once without) with `pause` between them.
template <class Stream>
asio::awaitable<boost::system::error_code> write_paced(Stream& stream, Response& r, const Fixtures& fixtures) {
    // The serializer is used for the head alone; the body then goes out as raw bytes. That fits
    // only a reply framed by Content-Length, which is why session keeps chunked replies away from
    // here.
    http::response_serializer<http::string_body> head(r.message);
    auto [head_error, head_bytes] = co_await http::async_write_header(stream, head, asio::as_tuple(asio::use_awaitable));
    if (head_error) co_return head_error;
    const std::string& body = r.message.body();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (!r.hold.empty()) {
        // Looks for the file every 20 ms for at most 120 seconds. If it has not appeared by then,
        // the body is sent all the same.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!fixtures.has_file(r.hold) && std::chrono::steady_clock::now() < until) {
            timer.expires_after(std::chrono::milliseconds(20));
            auto [timer_error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (timer_error) co_return timer_error;
        }
    }
    // The lower bound of 1 keeps the step from being 0 for an empty body. A body of 2.5 MiB with 1
    // MiB pieces goes out as 1, 1 and 0.5 MiB.
    const std::size_t step = r.piece_bytes > 0 ? r.piece_bytes : std::max<std::size_t>(body.size(), 1);
    for (std::size_t at = 0; at < body.size(); at += step) {
        // The pause falls between pieces only, so neither the first piece nor the end of the reply
        // is delayed by it.
        if (at > 0) {
            timer.expires_after(r.pause);
            auto [timer_error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (timer_error) co_return timer_error;
        }
        const std::size_t n = std::min(step, body.size() - at);
        auto [write_error, written] =
            co_await asio::async_write(stream, asio::buffer(body.data() + at, n), asio::as_tuple(asio::use_awaitable));
        if (write_error) co_return write_error;
    }
    co_return boost::system::error_code{};
}

// Serves one connection: TLS handshake, then requests in turn until a read or write fails or
// keep-alive ends, then the TLS shutdown. The context is taken by value because the coroutine
// outlives the call that spawned it.
asio::awaitable<void> session(tcp::socket socket, Context ctx) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), ctx.tls);
    // Limits the handshake, so a client that connects and stays quiet is dropped after 30 seconds.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [hs_error] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                      asio::as_tuple(asio::use_awaitable));
    if (hs_error) co_return;

    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // round must find here.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        // Set anew for each request; it covers reading it and, for a reply that is not paced,
        // writing the answer.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(120));
        auto [read_error, read_bytes] =
            co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        if (read_error) break;
        // Tested after the whole request was read, so the client sees the break in place of an
        // answer, not during sending.
        if (ctx.page_host == "reset" && broken_now(ctx, req.target())) {
            auto& socket = beast::get_lowest_layer(stream).socket();
            ctx.log.write(Json{{"method", std::string(req.method_string())}, {"target", std::string(req.target())},
                               {"reset", true}});
            boost::system::error_code ignored;
            // Linger with a timeout of 0 makes close send a TCP reset in place of the normal
            // ending. Returning right after it also skips the TLS shutdown below, which would need
            // an open socket.
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            co_return;
        }
        auto res = respond(ctx, req);
        if (res.head_delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(res.head_delay);
            auto [timer_error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (timer_error) break;
        }
        const bool keep_alive = res.message.keep_alive();
        boost::system::error_code write_error;
        // A body that fits into one piece gains nothing from pacing and takes the plain path,
        // unless it has a file to wait for.
        const bool paced = res.piece_bytes > 0 && res.piece_bytes < res.message.body().size();
        // HEAD has no body to pace or hold back, and chunked replies need the library's own
        // framing.
        if (!res.chunked && req.method() != http::verb::head && (paced || !res.hold.empty())) {
            // The waits and pauses may together exceed any per-request limit, so the timeout is
            // lifted for this reply and put back afterwards.
            beast::get_lowest_layer(stream).expires_never();
            write_error = co_await write_paced(stream, res, ctx.fixtures);
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(120));
        } else {
            auto [error, written] = co_await http::async_write(stream, res.message, asio::as_tuple(asio::use_awaitable));
            write_error = error;
        }
        if (write_error || !keep_alive) break;
    }
    // Bounds the wait for the client's side of the shutdown; its result changes nothing, as the
    // connection ends either way.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    auto [shutdown_error] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)shutdown_error;
}

// Runs until the acceptor is closed, which the signal handler in main does. The acceptor is held
// by reference and must outlive the loop.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Context ctx) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Other errors concern a single attempt and do not end the service.
        if (error) continue;
        // Detached, so the loop goes straight back to accepting while the session runs on the same
        // executor.
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket), ctx), asio::detached);
    }
}

// Writes "X.tmp" beside X, then renames it over X. Staying in one folder keeps the rename on one
// file system, and a reader waiting for X sees the old file or the complete new one, never half of
// it.
bool copy_atomically(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::path tmp = to;
    tmp += ".tmp";
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::rename(tmp, to, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << kUsage;
        return 2;
    }
    Options& o = *options;

    std::error_code ec;
    // The error_code overload turns a failed lookup into "not a folder" where the other one would
    // throw.
    if (!fs::is_directory(o.fixtures, ec)) {
        std::cerr << "plovin_service: no fixture folder " << o.fixtures << "\n";
        return 1;
    }
    if (!o.overlay.empty() && !fs::is_directory(o.overlay, ec)) {
        std::cerr << "plovin_service: no overlay folder " << o.overlay << "\n";
        return 1;
    }

    // The authority and server identity live in a private folder for this run.
    const fs::path cert_dir = fs::temp_directory_path() / ("plovin-service-" + std::to_string(std::random_device{}()));
    // The random folder name keeps services running side by side from sharing keys.
    auto certs = plovin::devkit::make_test_certificates(cert_dir, o.names);
    if (!certs) {
        std::cerr << "plovin_service: " << certs.error() << "\n";
        return 1;
    }
    // Removes the folder with the keys on every return from here on, failed starts included.
    struct CleanUp {
        fs::path dir;
        ~CleanUp() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } clean_up{cert_dir};

    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    boost::system::error_code tls_error;
    tls.use_certificate_chain_file(certs->server_cert.string(), tls_error);
    // Tried only if the certificate loaded, so the message below reports the first error.
    if (!tls_error) tls.use_private_key_file(certs->server_key.string(), asio::ssl::context::pem, tls_error);
    if (tls_error) {
        std::cerr << "plovin_service: server identity not loaded: " << tls_error.message() << "\n";
        return 1;
    }
    // Done before the PORT line is printed: whoever waits for that line finds the authority's
    // certificate already in place.
    if (o.ca_out && !copy_atomically(certs->ca_cert, *o.ca_out)) {
        std::cerr << "plovin_service: cannot write " << *o.ca_out << "\n";
        return 1;
    }

    RequestLog log;
    if (o.request_log && !log.open(*o.request_log)) {
        std::cerr << "plovin_service: cannot open " << *o.request_log << "\n";
        return 1;
    }

    asio::io_context io;
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), o.port);
    boost::system::error_code listen_error;
    acceptor.open(endpoint.protocol(), listen_error);
    // Allows a restart on the same port while old connections still linger in the system. Each
    // step runs only if the one before succeeded, so `listen_error` keeps the first failure.
    if (!listen_error) acceptor.set_option(tcp::acceptor::reuse_address(true), listen_error);
    if (!listen_error) acceptor.bind(endpoint, listen_error);
    if (!listen_error) acceptor.listen(asio::socket_base::max_listen_connections, listen_error);
    if (listen_error) {
        std::cerr << "plovin_service: cannot listen on 127.0.0.1:" << o.port << ": " << listen_error.message() << "\n";
        return 1;
    }
    // With --port 0 the actual number is known only after binding, hence the fixtures are built
    // after this and not earlier.
    const std::uint16_t port = acceptor.local_endpoint().port();
    const Fixtures fixtures(o.fixtures, port, o.overlay, o.packages);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Closing the acceptor ends the accept loop; stop() makes run() return even while sessions are
    // open or waiting, so they are cut off where they stand.
    signals.async_wait([&](const boost::system::error_code&, int) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        io.stop();
    });
    // This only queues the loop, which starts with io.run(). The one counter made here is shared
    // by all sessions.
    asio::co_spawn(io, accept_loop(acceptor, Context{tls, fixtures, log, o.page_host,
                                                   std::make_shared<std::atomic<int>>(o.page_host_times)}), asio::detached);

    // The socket is already listening, so a client may connect on reading this line; the system
    // queues it until the loop runs. endl flushes, without which a parent reading through a pipe
    // could wait forever.
    std::cout << "PORT " << port << std::endl;
    // The accept loop, the sessions and the signal handler share this one thread, so anything that
    // blocks in one of them holds up the others. Waits must therefore go through timers and
    // co_await.
    io.run();
    return 0;
}

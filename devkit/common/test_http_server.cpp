#include "devkit/common/test_http_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace plovin::devkit {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Reply Reply::json(unsigned status, std::string body) { return text(status, std::move(body), "application/json"); }

Reply Reply::redirect(unsigned status, std::string location) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

struct TestHttpServer::Impl {
    std::optional<asio::ssl::context> tls;
    asio::io_context ctx;
    tcp::acceptor acceptor{ctx};
    std::vector<std::thread> threads;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    std::map<std::string, Handler, std::less<>> handlers;
    std::vector<RecordedRequest> log;
    bool stopped = false;

    Reply answer(const RecordedRequest& req) {
        Handler h;
        {
            std::lock_guard lock(mutex);
            log.push_back(req);
            std::string_view path = req.target;
            path = path.substr(0, path.find('?'));
            auto it = handlers.find(path);
            if (it != handlers.end()) h = it->second;
        }
        if (!h) return Reply::text(404, "not found");
        return h(req);
    }
};

namespace {

using Impl = TestHttpServer::Impl;

std::string head_of(const Reply& r, std::uint64_t size) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, std::string_view(http::obsolete_reason(static_cast<http::status>(r.status))));
    for (const auto& [k, v] : r.headers) head += fmt::format("{}: {}\r\n", k, v);
    switch (r.framing) {
        case Reply::Framing::content_length:
            head += fmt::format("Content-Length: {}\r\n", r.announced_length.value_or(size));
            break;
        case Reply::Framing::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
        case Reply::Framing::none: break;
    }
    head += "Connection: close\r\n\r\n";
    return head;
}

// Waits up to `limit` or until the peer closes or sends something.
template <class Stream>
asio::awaitable<void> wait_or_peer(Stream& stream, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    char byte;
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)));
}

template <class Stream>
asio::awaitable<void> write_reply(Stream& stream, const Reply& r) {
    const std::uint64_t size = r.generated_size.value_or(r.body.size());
    if (r.head_delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, r.head_delay);
        co_await t.async_wait(asio::use_awaitable);
    }
    const std::string head = head_of(r, size);
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);

    const std::size_t piece = std::max<std::size_t>(1, r.piece_size);
    std::string pattern;
    if (r.generated_size) {
        pattern.resize(piece + 26);
        for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = generated_byte(i);
    }
    const std::uint64_t limit = std::min(size, r.stall_after.value_or(size));
    std::uint64_t sent = 0;
    while (sent < limit) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - sent));
        std::string_view data = r.generated_size ? std::string_view(pattern).substr(sent % 26, n)
                                                 : std::string_view(r.body).substr(sent, n);
        if (r.framing == Reply::Framing::chunked) {
            const auto prefix = fmt::format("{:x}\r\n", n);
            std::array<asio::const_buffer, 3> bufs{asio::buffer(prefix), asio::buffer(data), asio::buffer("\r\n", 2)};
            co_await asio::async_write(stream, bufs, asio::use_awaitable);
        } else {
            co_await asio::async_write(stream, asio::buffer(data), asio::use_awaitable);
        }
        sent += n;
        if (sent < limit && r.piece_pause.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, r.piece_pause);
            co_await t.async_wait(asio::use_awaitable);
        }
    }
    if (r.stall_after && *r.stall_after < size) {
        co_await wait_or_peer(stream, std::chrono::minutes(10));
        co_return;
    }
    if (r.framing == Reply::Framing::chunked)
        co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
}

template <class Stream>
asio::awaitable<void> serve(Impl* impl, Stream& stream) {
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    co_await http::async_read(stream, buffer, req, asio::use_awaitable);
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const Reply reply = impl->answer(rec);
    co_await write_reply(stream, reply);
}

asio::awaitable<void> connection(Impl* impl, tcp::socket socket) {
    try {
        if (impl->tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *impl->tls);
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            co_await serve(impl, stream);
            // Send close_notify; give the client a moment to answer it.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
            co_await (stream.async_shutdown(asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        } else {
            co_await serve(impl, socket);
            boost::system::error_code ec;
            socket.shutdown(tcp::socket::shutdown_send, ec);
            co_await wait_or_peer(socket, std::chrono::seconds(2));
        }
    } catch (const std::exception&) {
        // The client went away or spoke no HTTP: the connection just ends.
    }
}

asio::awaitable<void> accept_loop(Impl* impl) {
    for (;;) {
        auto [ec, socket] = co_await impl->acceptor.async_accept(asio::make_strand(impl->ctx), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!impl->acceptor.is_open()) co_return;
            continue;
        }
        auto ex = socket.get_executor();
        asio::co_spawn(ex, connection(impl, std::move(socket)), asio::detached);
    }
}

std::shared_ptr<Impl> start(std::optional<asio::ssl::context> tls) {
    auto impl = std::make_shared<Impl>();
    impl->tls = std::move(tls);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
    asio::co_spawn(impl->ctx, accept_loop(impl.get()), asio::detached);
    for (int i = 0; i < 2; ++i) impl->threads.emplace_back([ctx = &impl->ctx] { ctx->run(); });
    return impl;
}

}  // namespace

TestHttpServer::TestHttpServer(const TestCertificates& certs) {
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3);
    tls.use_certificate_chain_file(certs.server_cert.string());
    tls.use_private_key_file(certs.server_key.string(), asio::ssl::context::pem);
    impl_ = start(std::move(tls));
}

TestHttpServer::TestHttpServer() { impl_ = start(std::nullopt); }

TestHttpServer::~TestHttpServer() { stop(); }

void TestHttpServer::on(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[std::move(path)] = std::move(handler);
}

std::uint16_t TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::url(std::string_view path) const {
    return impl_->tls ? fmt::format("https://localhost:{}{}", impl_->port, path)
                      : fmt::format("http://127.0.0.1:{}{}", impl_->port, path);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::size_t TestHttpServer::request_count(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const RecordedRequest& r) {
        return std::string_view(r.target).substr(0, r.target.find('?')) == path;
    }));
}

void TestHttpServer::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    // The acceptor is closed once no thread runs the accept loop: closing it
    // from a handler raced the loop on the context's other thread.
    impl_->ctx.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

}  // namespace plovin::devkit

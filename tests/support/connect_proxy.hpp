// An HTTP CONNECT proxy on 127.0.0.1 that tunnels every request, whatever
// host it names, to one loopback port. With `https_proxy` pointing at it, a
// program that uses its built-in service hosts reaches a stand-in service
// instead, and no name is ever looked up (the proxy resolves nothing).
//
//   ConnectProxy proxy(service.port());
//   env["https_proxy"] = proxy.url();
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace plovin::testing {

// Listens on a loopback port picked by the kernel and gives each connection a thread that answers
// the CONNECT head and then carries bytes to and from target_port_. The constructor reports a
// failed setup only by leaving port_ at 0, so check ok() before using url(). accept_loop() fills
// tunnels_ and tunnel() fills requested_, both under mutex_. The threads wait for input in polls
// of 100 ms, so they notice stop_ soon after the destructor sets it.
class ConnectProxy {
public:
    explicit ConnectProxy(std::uint16_t target_port) : target_port_(target_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // The port in `addr` is 0, which asks for a free one; getsockname then writes the real
        // port back. If a step fails, port_ stays 0 and no thread starts.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~ConnectProxy() {
        stop_ = true;
        // Not joinable if the constructor gave up early. Joining this thread first means that no
        // tunnel can be added after the swap below.
        if (accept_thread_.joinable()) accept_thread_.join();
        std::vector<std::thread> tunnels;
        {
            std::lock_guard lock(mutex_);
            // Taken out so that the joins run without the lock: a tunnel may still need mutex_ to
            // note its target, and joining it under the lock would deadlock.
            tunnels.swap(tunnels_);
        }
        for (auto& t : tunnels) t.join();
        if (listener_ >= 0) ::close(listener_);
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    bool ok() const { return port_ != 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Every "host:port" a client asked for.
    std::set<std::string> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard lock(mutex_);
            // A finished thread stays in tunnels_ until the destructor joins it.
            tunnels_.emplace_back([this, client] { tunnel(client); });
        }
    }

    // Reads the CONNECT head, answers 200 and copies bytes both ways.
    void tunnel(int client) {
        std::string head;
        char buf[16 * 1024];
        // The head may come in pieces, so reading goes on until its blank line, or until 8192
        // bytes have gathered without one.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && !stop_) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos || head.rfind("CONNECT ", 0) != 0) {
            ::close(client);
            return;
        }
        // "CONNECT " has 8 characters. In "CONNECT api.test:443 HTTP/1.1" the next space is at 20,
        // so 12 characters are taken: "api.test:443". The name is only recorded and does not
        // choose where the tunnel leads.
        const auto target = head.substr(8, head.find(' ', 8) - 8);
        {
            std::lock_guard lock(mutex_);
            requested_.insert(target);
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(target_port_);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            const std::string refused = "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n";
            (void)::send(client, refused.data(), refused.size(), MSG_NOSIGNAL);
            if (server >= 0) ::close(server);
            ::close(client);
            return;
        }
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would end the whole
        // test process.
        bool open = ::send(client, established.data(), established.size(), MSG_NOSIGNAL) > 0;
        // Bytes the client sent after its head belong to the tunnel.
        const std::string early = head.substr(end + 4);
        if (open && !early.empty()) open = ::send(server, early.data(), early.size(), MSG_NOSIGNAL) > 0;
        while (open && !stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                // Looks at every event, not just POLLIN: a hang-up or error makes recv return 0 or
                // less, which ends the tunnel instead of spinning.
                if (p[i].revents == 0) continue;
                const int from = p[i].fd;
                const int to = i == 0 ? server : client;
                const ssize_t n = ::recv(from, buf, sizeof(buf), 0);
                // The end of either side, or a short send, closes both directions.
                if (n <= 0 || ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
            }
        }
        ::close(server);
        ::close(client);
    }

    std::uint16_t target_port_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::vector<std::thread> tunnels_;
    std::set<std::string> requested_;
};

}  // namespace plovin::testing

// The test control socket: its connections end with it, so no request is
// served by a control that has gone (the shell destroys it while the
// program exits, its tests' connections still open).
#include "shell/test_control.hpp"

#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace plovin::shell {
namespace {

using namespace std::chrono_literals;

// A peer of the control socket, with a bound on every wait.
class Client {
public:
    explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    // False when the other end is gone already.
    bool send(const std::string& line) {
        const std::string text = line + "\n";
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // The next answer line; empty when the connection ended or nothing came in time.
    std::string answer(std::chrono::milliseconds within) {
        std::string line;
        for (;;) {
            const auto n = read_some(within);
            if (n <= 0) return {};
            const auto end = pending_.find('\n');
            if (end == std::string::npos) continue;
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
    }

    // True when the other end closed the connection within the bound
    // (nothing more came from it).
    bool closed_within(std::chrono::milliseconds within) { return pending_.empty() && read_some(within) == 0; }

private:
    // Bytes read (added to pending_), 0 at the end of the connection, -1 on
    // a timeout.
    ssize_t read_some(std::chrono::milliseconds within) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return -1;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return errno == ECONNRESET ? 0 : -1;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return n;
    }

    int fd_;
    bool connected_ = false;
    std::string pending_;
};

TEST(TestControlSocket, ItsConnectionsEndWithIt) {
    testing::ScratchDir dir;
    const std::string path = dir / "control.sock";
    // Counts what is asked of the control after it has gone.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto asked_after = std::make_shared<std::atomic<int>>(0);
    TestControlOps ops;
    ops.windows = [gone, asked_after] {
        if (*gone) ++*asked_after;
        return Json{{"main", {{"mapped", true}}}};
    };
    auto control = start_test_control(path, std::move(ops));
    ASSERT_TRUE(control) << control.error();

    // Each connection served once, so that each has its own thread.
    Client first(path);
    Client second(path);
    for (Client* c : {&first, &second}) {
        ASSERT_TRUE(c->connected());
        ASSERT_TRUE(c->send(R"({"op":"windows"})"));
        EXPECT_EQ(c->answer(60s), R"({"ok":true,"value":{"main":{"mapped":true}}})");
    }

    control->reset();
    *gone = true;
    for (Client* c : {&first, &second}) {
        // Refused, or read by nobody: the connection is closed either way.
        (void)c->send(R"({"op":"windows"})");
        EXPECT_TRUE(c->closed_within(60s));
    }
    EXPECT_EQ(*asked_after, 0);
}

}  // namespace
}  // namespace plovin::shell

#include "platform/instance_lock.hpp"

#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace plovin::platform {
namespace {

using namespace std::chrono_literals;

// A first instance's socket whose messages are counted, and raw peers that
// connect to it and send only what a test says.
class InstanceSocket : public ::testing::Test {
protected:
    void serve(InstanceServerLimits limits) {
        auto server = serve_instance_socket(path(), [this](std::uint32_t, const std::string&) { ++messages_; }, limits);
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
    }
    void TearDown() override {
        server_.reset();
        for (int fd : peers_) ::close(fd);
    }

    std::filesystem::path path() const { return dir_.path() / "id-siw.sock"; }

    // A connected peer that sends `bytes` and then nothing.
    int peer(const std::string& bytes = {}) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path().c_str(), sizeof(addr.sun_path) - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
        if (!bytes.empty()) {
            EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        }
        peers_.push_back(fd);
        return fd;
    }

    // True once the server has closed the peer's connection (within 30 s).
    static bool closed_by_server(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return false;
        char c;
        return ::recv(fd, &c, 1, 0) == 0;
    }

    bool hand_over() { return send_instance_message(path(), 1542, "/w|/p", 30000).has_value(); }

    testing::ScratchDir dir_;
    std::unique_ptr<InstanceServer> server_;
    std::vector<int> peers_;
    std::atomic<int> messages_{0};
};

// Peers that never finish their message hold no one else up, even with a
// read deadline far beyond the sender's wait.
TEST_F(InstanceSocket, SilentAndHalfSentPeersDoNotDelayAMessage) {
    serve({.max_peers = 64, .read_deadline = 600s});
    for (int i = 0; i < 20; ++i) peer();
    peer(std::string("\x06\x06\0\0", 4));  // half a head
    peer(std::string("\x06\x06\0\0\x10\0\0\0abc", 11));  // a head and part of its text
    EXPECT_TRUE(hand_over());
    EXPECT_EQ(messages_.load(), 1);
}

// At the bound the peer held longest makes room; it sees its connection closed.
TEST_F(InstanceSocket, BeyondTheBoundTheOldestPeerIsLetGo) {
    serve({.max_peers = 2, .read_deadline = 600s});
    const int oldest = peer();
    for (int i = 0; i < 4; ++i) peer();
    EXPECT_TRUE(closed_by_server(oldest));
    EXPECT_TRUE(hand_over());
    EXPECT_EQ(messages_.load(), 1);
}

TEST_F(InstanceSocket, IdlePeerIsLetGoAtItsDeadline) {
    serve({.max_peers = 64, .read_deadline = 100ms});
    EXPECT_TRUE(closed_by_server(peer()));
    EXPECT_TRUE(hand_over());
}

TEST_F(InstanceSocket, MessageAboveTheBoundIsDroppedUnheard) {
    serve({});
    const int fd = peer(std::string("\x06\x06\0\0\x01\0\x01\0", 8));  // 65537 bytes announced
    EXPECT_TRUE(closed_by_server(fd));
    EXPECT_TRUE(hand_over());
    EXPECT_EQ(messages_.load(), 1);
}

}  // namespace
}  // namespace plovin::platform

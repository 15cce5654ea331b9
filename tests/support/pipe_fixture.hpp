// Test helpers for pipe tests: a private pipe folder, raw Unix-socket
// clients and servers, and child processes.
#pragma once

#include "platform/pipe.hpp"
#include "runtime/channel.hpp"
#include "runtime/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace plovin::testing {

// A fresh temporary folder with PLOVIN_PIPE_DIR pointing inside it.
class PipeFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "plovin-pipe-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        ::setenv("PLOVIN_PIPE_DIR", (root_ / "pipe").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PLOVIN_PIPE_DIR");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string path_of(const std::string& name) { return platform::pipe_socket_path(name).value(); }

    std::filesystem::path root_;
};

inline sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// A listening socket at `path`; the caller closes it.
inline int raw_listen(const std::string& path, int backlog) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = unix_address(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connected blocking client socket, or -1.
inline int raw_connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = unix_address(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool write_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes (or fails).
inline std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Connects, writes `data`, closes the writing side and waits (30 s at most)
// until the server has closed the connection, which it does once the
// message is handled.
inline bool raw_message(const std::string& path, std::string_view data) {
    int fd = raw_connect(path);
    if (fd < 0) return false;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bool ok = write_fd(fd, data);
    ::shutdown(fd, SHUT_WR);
    read_to_end(fd);
    ::close(fd);
    return ok;
}

// Starts a program with the current environment.
inline pid_t start_process(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// The exit code of `pid`, or nullopt when it has not ended within `limit`
// (it is then killed).
inline std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline std::string pipe_peer_path() { return std::string(PLOVIN_BUILD_DIR) + "/devkit/plugins/pipe_peer/pipe_peer"; }

// The next value of `rx` within `limit`; nullopt when closed or late.
template <class T>
std::optional<T> recv_within(runtime::Receiver<T>& rx, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto op = rx.recv();
    auto bounded = runtime::with_timeout(limit, std::move(op));
    auto r = runtime::block_on(std::move(bounded));
    if (!r || !*r || !**r) return std::nullopt;
    return std::move(***r);
}

}  // namespace plovin::testing

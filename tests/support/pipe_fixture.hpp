// Test helpers for pipe tests: a private pipe folder, raw Unix-socket
// clients and servers, and child processes.
#pragma once

#include "devkit/common/raw_socket.hpp"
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
#include <spawn.h>
#include <sys/socket.h>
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

using devkit::raw_connect;
using devkit::raw_listen;
using devkit::read_to_end;
using devkit::unix_address;
using devkit::write_fd;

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

// Per-user single-instance primitives: an exclusive lock file and a Unix
// stream socket on which the first instance takes messages from later ones.
// Only peers running as the same user are heard (SO_PEERCRED).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace plovin::platform {

// The folder for the lock and socket: PLOVIN_RUNTIME_DIR, else
// XDG_RUNTIME_DIR/plovin, else a private folder under the temporary folder.
// Created with mode 0700 when missing; refused when another user owns it.
std::expected<std::filesystem::path, std::string> instance_runtime_dir();

// True when the peer of the connected Unix socket `fd` runs as this user.
bool same_user_peer(int fd);

// The held lock file; released when destroyed.
class InstanceLock {
public:
    explicit InstanceLock(int fd) : fd_(fd) {}
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int fd_;
};

// Takes the lock file `path`; null when another process holds it.
std::expected<std::unique_ptr<InstanceLock>, std::string> try_instance_lock(const std::filesystem::path& path);

// Receives (tag, text) from a later instance; runs on the server's thread.
// The sender is answered once it returns.
using InstanceMessageFn = std::function<void(std::uint32_t tag, const std::string& text)>;

// The first instance's socket server; stops and removes its socket when destroyed.
class InstanceServer {
public:
    virtual ~InstanceServer() = default;
};

// The server serves its peers side by side. Each peer has `read_deadline`
// to send its message; at most `max_peers` are held, and a new peer beyond
// that takes the place of the one held longest.
struct InstanceServerLimits {
    std::size_t max_peers = 64;
    std::chrono::milliseconds read_deadline{1000};
};

std::expected<std::unique_ptr<InstanceServer>, std::string> serve_instance_socket(const std::filesystem::path& path,
                                                                                  InstanceMessageFn on_message,
                                                                                  InstanceServerLimits limits = {});

// Why a message did not reach the first instance.
enum class InstanceSendFailure {
    not_served,  // nobody listens on the socket (yet, or any more)
    failed,      // the instance took no message or gave no answer in time, or another fault
};
struct InstanceSendError {
    InstanceSendFailure kind = InstanceSendFailure::failed;
    std::string text;
};

// Sends one message to the first instance and waits up to `timeout_ms` until
// it has been handled.
std::expected<void, InstanceSendError> send_instance_message(const std::filesystem::path& path, std::uint32_t tag,
                                                             const std::string& text, int timeout_ms);

}  // namespace plovin::platform

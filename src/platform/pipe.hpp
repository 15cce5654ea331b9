// Named pipes between processes of one user: a server accepts clients that
// connect, write one message and close; a client opens, writes and closes.
//
// A pipe is named `\\.\pipe\NAME` (or just NAME). On Linux it is the Unix
// stream socket NAME in the pipe folder (see pipe_dir), a folder of mode
// 0700; servers accept only peers of their own user.
#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plovin::platform {

using runtime::Async;

enum class PipeErrorKind {
    not_found,       // nobody serves the name
    busy,            // the server cannot take another client right now
    access_denied,   // the pipe or its folder belongs to someone else
    already_served,  // another live server holds the name
    invalid_name,
    write_zero,      // the peer accepted no bytes
    timed_out,       // nothing came before the deadline
    io,
};

struct PipeError {
    PipeErrorKind kind = PipeErrorKind::io;
    std::string message;
};

// The folder of the pipe sockets: PLOVIN_PIPE_DIR, else plovin/pipe in
// $XDG_RUNTIME_DIR, else /tmp/plovin-<uid>/pipe.
std::string pipe_dir();

// The socket path of a pipe name; the name may not contain '/' or NUL and
// may not be "." or "..".
std::expected<std::string, PipeError> pipe_socket_path(std::string_view pipe_name);

// Whether a live server of this or another process holds the name and
// takes connections on it. Opens no connection, so the server sees nothing.
bool pipe_is_served(std::string_view pipe_name);

// One accepted client, read until it closes its end.
class PipeConnection {
public:
    struct Impl;
    PipeConnection();
    explicit PipeConnection(std::unique_ptr<Impl> impl);
    PipeConnection(PipeConnection&&) noexcept;
    PipeConnection& operator=(PipeConnection&&) noexcept;
    ~PipeConnection();

    // Waits until data or the end arrives and reads at most buffer.size()
    // bytes: their count, 0 once the client has closed its end; timed_out
    // when nothing came before `deadline`. A cancelled wait throws
    // operation_aborted.
    Async<std::expected<std::size_t, PipeError>> read_some(
        std::span<char> buffer, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Reads what is queued now, without waiting: the count of bytes read
    // (0 once the client has closed its end), or none when nothing is queued.
    std::expected<std::optional<std::size_t>, PipeError> read_now(std::span<char> buffer);
    // Waits until data or the end arrives; timed_out past `deadline`. A
    // cancelled wait throws operation_aborted.
    Async<std::expected<void, PipeError>> wait_readable(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    void close();

private:
    std::unique_ptr<Impl> impl_;
};

// A pipe served by this process. Only one live server holds a name; a
// socket left behind by a server that died is replaced.
class PipeServer {
public:
    struct Impl;
    PipeServer(PipeServer&&) noexcept;
    PipeServer& operator=(PipeServer&&) noexcept;
    // Stops serving and removes the socket.
    ~PipeServer();

    static std::expected<PipeServer, PipeError> create(std::string_view pipe_name);

    // Waits for the next client of this user; a client of another user is
    // closed unread and the wait goes on. A cancelled wait throws
    // operation_aborted.
    Async<std::expected<PipeConnection, PipeError>> accept();

    const std::string& path() const;

private:
    explicit PipeServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The client end of a pipe that another process serves.
class PipeClient {
public:
    struct Impl;
    PipeClient(PipeClient&&) noexcept;
    PipeClient& operator=(PipeClient&&) noexcept;
    ~PipeClient();

    // Connects at once: not_found when nobody serves the name, busy when the
    // server has no room for another client now.
    static std::expected<PipeClient, PipeError> open(std::string_view pipe_name);

    // Writes what the pipe takes of `data` now, without waiting: the count
    // of bytes written (0 when it is full).
    std::expected<std::size_t, PipeError> write_now(std::string_view data);

    // Writes all of `data`, waiting while the pipe is full, until
    // `deadline`: past it the connection is closed and the write fails
    // (timed_out). A cancelled wait throws operation_aborted.
    Async<std::expected<void, PipeError>> write_all(std::string_view data,
                                                    std::chrono::steady_clock::time_point deadline);
    void close();

private:
    explicit PipeClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace plovin::platform

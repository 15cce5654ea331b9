// Named pipes as Unix stream sockets in a private folder.
#include "platform/pipe.hpp"

#include "platform/settings.hpp"
#include "runtime/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace plovin::platform {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using stream = asio::local::stream_protocol;
// Makes Asio hand back the error code as a value instead of throwing it, so callers can tell
// cancellation, timeout and failure apart.
constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view log_target = "Plovin::platform::pipe";
constexpr std::string_view pipe_prefix = R"(\\.\pipe\)";

std::unexpected<PipeError> fail(PipeErrorKind kind, std::string message) {
    return std::unexpected(PipeError{kind, std::move(message)});
}

std::string errno_text(int e) { return std::strerror(e); }

// Only the name's letters are folded, as the prefix is already lower-case. The prefix matches with
// PIPE in capitals too.
bool starts_with_prefix(std::string_view name) {
    if (name.size() < pipe_prefix.size()) return false;
    for (std::size_t i = 0; i < pipe_prefix.size(); ++i) {
        char a = name[i], b = pipe_prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// A name with the prefix and the same name without it lead to the same socket; the case of the
// rest is kept.
std::string_view bare_name(std::string_view pipe_name) {
    return starts_with_prefix(pipe_name) ? pipe_name.substr(pipe_prefix.size()) : pipe_name;
}

// Makes `path` a folder of this user with mode 0700. `follow` allows the
// folder itself to be a symbolic link (an explicitly configured folder).
std::expected<void, PipeError> make_private_dir(const std::string& path, bool follow) {
    // An existing entry is no error here; the checks below decide whether it is acceptable.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(PipeErrorKind::io, "cannot create pipe folder " + path + ": " + errno_text(errno));
    }
    struct stat st {};
    // lstat reports a symbolic link as a link, so without follow a link fails the folder test
    // below even if it points to a folder.
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return fail(PipeErrorKind::io, "cannot read pipe folder " + path + ": " + errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(PipeErrorKind::access_denied, "pipe folder " + path + " is not a folder");
    // The default location can lie in /tmp, where another user may have made a folder of this name
    // first.
    if (st.st_uid != ::geteuid()) {
        return fail(PipeErrorKind::access_denied, "pipe folder " + path + " belongs to another user");
    }
    // The mask covers the set-id and sticky bits as well, so the mode must be exactly 0700. A
    // folder found with 0755 is narrowed.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
        return fail(PipeErrorKind::io, "cannot restrict pipe folder " + path + ": " + errno_text(errno));
    }
    return {};
}

// Creates the pipe folder (and the private folders above it that belong to
// the program) when missing.
std::expected<void, PipeError> ensure_pipe_dir() {
    if (const std::string dir = setting("PLOVIN_PIPE_DIR"); !dir.empty()) {
        std::error_code ec;
        std::filesystem::path p(dir);
        // The error is not examined: if a parent is still missing, the mkdir in make_private_dir
        // fails and reports it. Only the last folder is forced to 0700, not those above it.
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
        return make_private_dir(dir, true);
    }
    std::string pipe = pipe_dir();
    std::string parent = std::filesystem::path(pipe).parent_path().string();
    // mkdir makes one level at a time, so the parent comes first. It is restricted as well, with
    // the same ownership check.
    auto made = make_private_dir(parent, false);
    if (!made) return made;
    return make_private_dir(pipe, false);
}

// Outcome of a plain connect to a socket path.
enum class Probe { connected, busy, absent, denied, failed };

// fd is valid only with Probe::connected, and the receiver must then close it; otherwise it is -1
// and error holds the errno value.
struct ConnectResult {
    Probe probe;
    int fd = -1;
    int error = 0;
};

ConnectResult connect_socket(const std::string& path) {
    // Non-blocking, so a listener with a full queue answers EAGAIN at once, reported as busy,
    // instead of holding up the caller.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {Probe::failed, -1, errno};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies without a length check: the path must be shorter than sun_path, which
    // pipe_socket_path guarantees. The zeroed structure supplies the terminator.
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {Probe::connected, fd, 0};
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    switch (e) {
        case EAGAIN: return {Probe::busy, -1, e};
        // No file at all, or a socket file that nobody listens on, as a dead server leaves behind;
        // both count as not served.
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR: return {Probe::absent, -1, e};
        case EACCES:
        case EPERM: return {Probe::denied, -1, e};
        default: return {Probe::failed, -1, e};
    }
}

asio::any_io_executor pipe_executor() { return runtime::global_runtime().context().get_executor(); }

}  // namespace

// Server and client compute this separately, so both must see the same settings to meet. An empty
// setting counts as unset. With neither set, user 1000 gets /tmp/plovin-1000/pipe.
std::string pipe_dir() {
    if (std::string dir = setting("PLOVIN_PIPE_DIR"); !dir.empty()) return dir;
    if (const std::string run = setting("XDG_RUNTIME_DIR"); !run.empty()) return run + "/plovin/pipe";
    return "/tmp/plovin-" + std::to_string(::geteuid()) + "/pipe";
}

std::expected<std::string, PipeError> pipe_socket_path(std::string_view pipe_name) {
    std::string_view name = bare_name(pipe_name);
    // The name becomes one file name inside the pipe folder, so anything that could lead out of it
    // or cut the path short is refused.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return fail(PipeErrorKind::invalid_name, "invalid pipe name " + std::string(pipe_name));
    }
    std::string path = pipe_dir() + "/" + std::string(name);
    // The comparison keeps one byte for the terminator: sun_path has 108 bytes on Linux, so a path
    // of 107 passes and one of 108 is refused.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return fail(PipeErrorKind::invalid_name, "pipe path too long: " + path);
    }
    return path;
}

namespace {

// Whether a socket bound at `path` listens, as the kernel's table of Unix
// sockets shows it (flag __SO_ACCEPTCON). Opens no connection.
bool unix_socket_listens(const std::string& path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, st, inode, bound;
        if (!(fields >> num >> refs >> protocol >> flags >> type >> st >> inode)) continue;
        // The path is the last column and may contain blanks, so the rest of the line is taken
        // whole. For an unnamed socket it stays empty.
        std::getline(fields >> std::ws, bound);
        if (bound != path) continue;
        // The flags are hexadecimal: 00010000 marks a listener. The search goes on after a match
        // without it, because accepted connections are listed under the same path as their
        // listener.
        if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x10000UL) != 0) return true;
    }
    return false;
}

}  // namespace

bool pipe_is_served(std::string_view pipe_name) {
    auto path = pipe_socket_path(pipe_name);
    if (!path) return false;
    // Must be built exactly as in PipeServer::create, or the two would look at different locks.
    const std::string lock_path = pipe_dir() + "/." + std::string(bare_name(pipe_name)) + ".lock";
    // Opened without creating it: a missing lock file means that no server has set up this name.
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // A server holds its lock for as long as it serves; it takes the lock
    // before its socket listens, and a client can connect only after that.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    // The lock alone could belong to a server that is still starting, so the socket must also be
    // listening.
    return held && unix_socket_listens(*path);
}

// ---- connection ----

namespace {

// A connected non-blocking socket. Reads and writes are tried at once with
// plain calls; only a socket that has nothing or no room joins the reactor,
// to wait for readiness. A short exchange (connect, write, close) so never
// registers with it.
class PipeSocket {
public:
    // Takes ownership of the descriptor, which the destructor closes.
    explicit PipeSocket(int fd) : fd_(fd) {}
    PipeSocket(const PipeSocket&) = delete;
    PipeSocket& operator=(const PipeSocket&) = delete;
    ~PipeSocket() { close(); }

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Waits until the socket turns readable or writable, or until
    // `deadline` (timed_out): the failure, or none.
    Async<boost::system::error_code> wait(stream::socket::wait_type what,
                                          std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
        // The Asio socket is made at the first wait and kept for later ones. From then on it owns
        // the descriptor, while fd_ stays as a plain copy for the direct calls.
        if (!socket_) {
            socket_.emplace(pipe_executor());
            boost::system::error_code ec;
            socket_->assign(stream(), fd_, ec);
            if (ec) {
                // A failed assign does not take the descriptor, so the empty Asio object is
                // dropped and close falls back to the plain call.
                socket_.reset();
                co_return ec;
            }
        }
        boost::system::error_code ec;
        if (deadline) {
            const auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor, *deadline);
            // Whichever finishes first cancels the other. Since errors arrive as values, a failed
            // socket wait also ends the race instead of leaving only the timer.
            auto race = socket_->async_wait(what, awaitable_tuple) || timer.async_wait(awaitable_tuple);
            auto outcome = co_await std::move(race);
            // Index 1 is the timer, index 0 the socket.
            if (outcome.index() == 1) co_return asio::error::timed_out;
            ec = std::get<0>(std::get<0>(outcome));
        } else {
            std::tie(ec) = co_await socket_->async_wait(what, awaitable_tuple);
        }
        // Cancellation of the task leaves as an exception, so callers never mistake it for a pipe
        // error.
        if (ec == asio::error::operation_aborted) runtime::throw_cancelled();
        co_return ec;
    }

    void close() {
        if (fd_ < 0) return;
        // Once the Asio socket exists it must do the closing. Closing the number here too would
        // close it twice, and could hit a descriptor opened in between.
        if (socket_) {
            boost::system::error_code ignored;
            socket_->close(ignored);
            socket_.reset();
        } else {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
    std::optional<stream::socket> socket_;
};

std::string system_text(int e) { return boost::system::error_code(e, boost::system::system_category()).message(); }

}  // namespace

struct PipeConnection::Impl {
    explicit Impl(int fd) : socket(fd) {}
    PipeSocket socket;
};

PipeConnection::PipeConnection() = default;
PipeConnection::PipeConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeConnection::PipeConnection(PipeConnection&&) noexcept = default;
PipeConnection& PipeConnection::operator=(PipeConnection&&) noexcept = default;
PipeConnection::~PipeConnection() = default;

// Has three outcomes besides a count: an error, an empty optional when nothing is queued yet, and
// 0 when the peer has closed its end, given a non-empty buffer.
std::expected<std::optional<std::size_t>, PipeError> PipeConnection::read_now(std::span<char> buffer) {
    // impl_ is null in a default-constructed or moved-from connection.
    if (!impl_ || !impl_->socket.is_open()) return fail(PipeErrorKind::io, "pipe connection is closed");
    for (;;) {
        const ssize_t n = ::recv(impl_->socket.fd(), buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
        return fail(PipeErrorKind::io, "pipe read failed: " + system_text(e));
    }
}

Async<std::expected<void, PipeError>> PipeConnection::wait_readable(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!impl_ || !impl_->socket.is_open()) co_return fail(PipeErrorKind::io, "pipe connection is closed");
    auto wait_ec = co_await impl_->socket.wait(stream::socket::wait_read, deadline);
    if (wait_ec == asio::error::timed_out) co_return fail(PipeErrorKind::timed_out, "pipe client sent nothing in time");
    if (wait_ec) co_return fail(PipeErrorKind::io, "pipe read failed: " + wait_ec.message());
    co_return std::expected<void, PipeError>{};
}

// Data already queued is taken at once; only an empty socket suspends the
// task, until it turns readable.
Async<std::expected<std::size_t, PipeError>> PipeConnection::read_some(
    std::span<char> buffer, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Readiness is only a hint, so the read is tried again after each wait. The deadline is a
    // fixed point in time and does not move with further rounds.
    for (;;) {
        auto n = read_now(buffer);
        if (!n) co_return std::unexpected(n.error());
        // Includes 0, which tells the caller that the stream has ended.
        if (*n) co_return **n;
        auto ready = co_await wait_readable(deadline);
        if (!ready) co_return std::unexpected(ready.error());
    }
}

void PipeConnection::close() {
    if (impl_) impl_->socket.close();
}

// ---- server ----

struct PipeServer::Impl {
    Impl(std::string p, int lock, stream::acceptor a, ino_t ino)
        : path(std::move(p)), lock_fd(lock), acceptor(std::move(a)), inode(ino) {}
    // The order matters: the lock goes last, so no new server can take the name while this one is
    // still removing its socket file.
    ~Impl() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        // Remove the socket only while it is still ours.
        struct stat st {};
        // Another file may stand at the path by now; the inode recorded at creation tells whether
        // it is still the one we bound.
        if (::lstat(path.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(path.c_str());
        ::close(lock_fd);
    }
    std::string path;
    // Held open only for its lock; closing it gives the name free.
    int lock_fd;
    stream::acceptor acceptor;
    ino_t inode;
};

PipeServer::PipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeServer::PipeServer(PipeServer&&) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&&) noexcept = default;
PipeServer::~PipeServer() = default;

const std::string& PipeServer::path() const { return impl_->path; }

// The steps build on each other: the folder must exist for the lock, the lock must be held before
// the old socket is removed, and the mode must be set before listening starts.
std::expected<PipeServer, PipeError> PipeServer::create(std::string_view pipe_name) {
    auto path = pipe_socket_path(pipe_name);
    if (!path) return std::unexpected(path.error());
    auto dir = ensure_pipe_dir();
    if (!dir) return std::unexpected(dir.error());

    // The lock marks the live server of the name; the kernel drops it with
    // the process, so a dead server's socket can be replaced.
    std::string lock_path = pipe_dir() + "/." + std::string(bare_name(pipe_name)) + ".lock";
    // This code never deletes the lock file. If it did, two servers could each lock a different
    // file under the same name.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return fail(PipeErrorKind::io, "cannot open " + lock_path + ": " + errno_text(errno));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd);
        return fail(PipeErrorKind::already_served, "pipe " + std::string(pipe_name) + " is already served");
    }
    // Every failure from here on goes through this, so that the lock is given up with the error.
    auto release = [&](PipeErrorKind kind, std::string message) {
        ::close(lock_fd);
        return fail(kind, std::move(message));
    };

    // A server that does not take the lock may still answer on the socket.
    auto probe = connect_socket(*path);
    // Only the outcome of the attempt matters, so a connection that came about is closed at once.
    if (probe.fd >= 0) ::close(probe.fd);
    if (probe.probe == Probe::connected || probe.probe == Probe::busy) {
        return release(PipeErrorKind::already_served, "pipe " + std::string(pipe_name) + " is already served");
    }
    // bind fails on an existing path, so a leftover socket file has to go. That none was there is
    // fine.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return release(PipeErrorKind::io, "cannot replace " + *path + ": " + errno_text(errno));
    }

    // Made close-on-exec at creation, so no started program (a plugin is
    // started inheriting handles) keeps the pipe served after we are gone.
    stream::acceptor acceptor(pipe_executor());
    boost::system::error_code ec;
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) return release(PipeErrorKind::io, "cannot serve " + *path + ": " + errno_text(errno));
    acceptor.assign(stream(), listen_fd, ec);
    // Until assign succeeds the descriptor is ours to close; afterwards the acceptor closes it
    // when it is destroyed.
    if (ec) ::close(listen_fd);
    if (!ec) acceptor.bind(stream::endpoint(*path), ec);
    if (ec) return release(PipeErrorKind::io, "cannot serve " + *path + ": " + ec.message());
    // Done between bind and listen: nobody can connect before listen, so the mode is in place for
    // the first client.
    if (::chmod(path->c_str(), 0600) != 0) {
        int e = errno;
        ::unlink(path->c_str());
        return release(PipeErrorKind::io, "cannot restrict " + *path + ": " + errno_text(e));
    }
    acceptor.listen(stream::acceptor::max_listen_connections, ec);
    struct stat st {};
    // Notes which file is ours, for the check in the destructor.
    if (!ec && ::lstat(path->c_str(), &st) != 0) ec.assign(errno, boost::system::system_category());
    if (ec) {
        ::unlink(path->c_str());
        return release(PipeErrorKind::io, "cannot serve " + *path + ": " + ec.message());
    }
    return PipeServer(std::make_unique<Impl>(std::move(*path), lock_fd, std::move(acceptor), st.st_ino));
}

// Connections are taken with accept4, close-on-exec from the start.
Async<std::expected<PipeConnection, PipeError>> PipeServer::accept() {
    // Refused and vanished clients lead back to the wait, so the caller sees only an accepted
    // connection, a failure of the listener or cancellation.
    for (;;) {
        auto [wait_ec] = co_await impl_->acceptor.async_wait(stream::acceptor::wait_read, awaitable_tuple);
        if (wait_ec == asio::error::operation_aborted) runtime::throw_cancelled();
        if (wait_ec) co_return fail(PipeErrorKind::io, "accept on " + impl_->path + " failed: " + wait_ec.message());
        const int fd = ::accept4(impl_->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int e = errno;
            // The client may have gone between the readiness signal and this call; that is not a
            // fault of the listener.
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
            co_return fail(PipeErrorKind::io, "accept on " + impl_->path + " failed: " + errno_text(e));
        }
        // Owned from here on, so the refusals below close the descriptor simply by going round the
        // loop.
        auto impl = std::make_unique<PipeConnection::Impl>(fd);
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            LOG_WARN(log_target, "refused a client on {}: no peer credentials", impl_->path);
            continue;
        }
        // The kernel records these credentials at connect time, so the client cannot choose them.
        // Only the server's own effective user is let in.
        if (cred.uid != ::geteuid()) {
            LOG_WARN(log_target, "refused a client of user {} on {}", cred.uid, impl_->path);
            continue;
        }
        co_return PipeConnection(std::move(impl));
    }
}

// ---- client ----

struct PipeClient::Impl {
    explicit Impl(int fd) : socket(fd) {}
    PipeSocket socket;
};

PipeClient::PipeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeClient::PipeClient(PipeClient&&) noexcept = default;
PipeClient& PipeClient::operator=(PipeClient&&) noexcept = default;
PipeClient::~PipeClient() = default;

// Makes a single attempt without waiting; a busy pipe is reported, and trying again is left to the
// caller.
std::expected<PipeClient, PipeError> PipeClient::open(std::string_view pipe_name) {
    auto path = pipe_socket_path(pipe_name);
    if (!path) return std::unexpected(path.error());
    auto r = connect_socket(*path);
    std::string name(pipe_name);
    switch (r.probe) {
        case Probe::connected: break;
        case Probe::busy: return fail(PipeErrorKind::busy, "pipe " + name + " is busy");
        case Probe::absent: return fail(PipeErrorKind::not_found, "pipe " + name + " is not served");
        case Probe::denied: return fail(PipeErrorKind::access_denied, "access to pipe " + name + " denied");
        case Probe::failed: return fail(PipeErrorKind::io, "cannot open pipe " + name + ": " + errno_text(r.error));
    }
    return PipeClient(std::make_unique<Impl>(r.fd));
}

// Sends as much as the socket takes now and returns that count, which may be less than data.size()
// and is 0 when the socket is full. Empty data returns 0 without a system call.
std::expected<std::size_t, PipeError> PipeClient::write_now(std::string_view data) {
    if (!impl_ || !impl_->socket.is_open()) return fail(PipeErrorKind::io, "pipe client is closed");
    std::size_t written = 0;
    while (written < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an ordinary error; without it SIGPIPE
        // would by default end the process.
        const ssize_t n = ::send(impl_->socket.fd(), data.data() + written, data.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return fail(PipeErrorKind::write_zero, "pipe write accepted no bytes");
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        return fail(PipeErrorKind::io, "pipe write failed: " + system_text(e));
    }
    return written;
}

// Writes straight away as far as the socket takes it and suspends only
// while it is full.
Async<std::expected<void, PipeError>> PipeClient::write_all(std::string_view data,
                                                            std::chrono::steady_clock::time_point deadline) {
    // data is only a view, so its bytes must stay valid until the task finishes. The one deadline
    // covers the whole message, not each piece.
    for (;;) {
        auto written = write_now(data);
        if (!written) co_return std::unexpected(written.error());
        // If 60 of 100 bytes were taken, the remaining 40 are tried after the next wait.
        data.remove_prefix(*written);
        if (data.empty()) co_return std::expected<void, PipeError>{};
        auto& socket = impl_->socket;
        auto wait_ec = co_await socket.wait(stream::socket::wait_write, deadline);
        if (wait_ec == asio::error::timed_out) {
            // Part of the message may already be with the peer, so the connection cannot carry
            // another one and is closed.
            socket.close();
            co_return fail(PipeErrorKind::timed_out, "pipe peer took no whole message in time");
        }
        if (wait_ec) co_return fail(PipeErrorKind::io, "pipe write failed: " + wait_ec.message());
    }
}

void PipeClient::close() {
    if (impl_) impl_->socket.close();
}

}  // namespace plovin::platform

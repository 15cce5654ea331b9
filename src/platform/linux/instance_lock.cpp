#include "platform/instance_lock.hpp"
#include "platform/settings.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace plovin::platform {

namespace {

constexpr std::size_t max_message = 64 * 1024;

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
};

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long: " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; false on timeout or error.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool write_all(int fd, const void* data, std::size_t size, Clock::time_point deadline) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        if (!wait_fd(fd, POLLOUT, deadline)) return false;
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t size, Clock::time_point deadline) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        if (!wait_fd(fd, POLLIN, deadline)) return false;
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void put_u32(unsigned char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get_u32(const unsigned char* in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return v;
}

// One accepted peer: what it has sent so far, and until when it may send.
struct Peer {
    Fd fd;
    Clock::time_point deadline;
    std::string data;
};

enum class PeerState { waiting, done };

class SocketServer final : public InstanceServer {
public:
    SocketServer(std::filesystem::path path, Fd listener, Fd stop, InstanceMessageFn fn, InstanceServerLimits limits)
        : path_(std::move(path)),
          listener_(std::move(listener)),
          stop_(std::move(stop)),
          fn_(std::move(fn)),
          limits_(limits) {
        thread_ = std::thread([this] { loop(); });
    }

    ~SocketServer() override {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_.fd, &one, sizeof(one));
        thread_.join();
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

private:
    // Every peer is served at once, each with its own deadline; an idle or
    // slow peer never holds up the others.
    void loop() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({listener_.fd, POLLIN, 0});
            fds.push_back({stop_.fd, POLLIN, 0});
            for (const auto& p : peers_) fds.push_back({p.fd.fd, POLLIN, 0});
            int r = ::poll(fds.data(), fds.size(), poll_timeout_ms());
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || (fds[1].revents & POLLIN)) return;

            // Peers first: fds[2 + i] belongs to peers_[i] until peers_ changes.
            const auto now = Clock::now();
            std::size_t kept = 0;
            for (std::size_t i = 0; i < peers_.size(); ++i) {
                const bool done = fds[2 + i].revents != 0 && serve(peers_[i]) == PeerState::done;
                if (done || peers_[i].deadline <= now) continue;
                if (kept != i) peers_[kept] = std::move(peers_[i]);
                ++kept;
            }
            peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(kept), peers_.end());

            if (fds[0].revents & POLLIN) accept_all();
        }
    }

    int poll_timeout_ms() const {
        if (peers_.empty()) return -1;
        auto first = peers_.front().deadline;
        for (const auto& p : peers_) first = std::min(first, p.deadline);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
        return static_cast<int>(std::max<std::int64_t>(left, 0));
    }

    void accept_all() {
        for (;;) {
            Fd peer(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (peer.fd < 0 && (errno == EMFILE || errno == ENFILE) && !peers_.empty()) {
                peers_.erase(peers_.begin());  // out of descriptors: give up the peer held longest
                continue;
            }
            if (peer.fd < 0) return;  // none left
            if (!same_user_peer(peer.fd)) continue;
            Peer p{std::move(peer), Clock::now() + limits_.read_deadline, {}};
            // A peer usually sends its whole message with the connect.
            if (serve(p) == PeerState::done) continue;
            // At the bound, the peer held longest makes room for the new one.
            if (peers_.size() >= limits_.max_peers) peers_.erase(peers_.begin());
            peers_.push_back(std::move(p));
        }
    }

    // Frame: tag (u32 LE), length (u32 LE), text; answered with one byte.
    PeerState serve(Peer& p) {
        char buffer[4096];
        for (;;) {
            const std::size_t want = wanted(p.data);
            if (want == 0) break;
            const ssize_t n = ::recv(p.fd.fd, buffer, std::min(want, sizeof(buffer)), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PeerState::waiting;
            if (n <= 0) return PeerState::done;  // closed before the whole message
            p.data.append(buffer, static_cast<std::size_t>(n));
        }
        const auto* head = reinterpret_cast<const unsigned char*>(p.data.data());
        if (get_u32(head + 4) > max_message) return PeerState::done;
        fn_(get_u32(head), p.data.substr(8));
        const unsigned char ack = 1;
        [[maybe_unused]] auto sent = ::send(p.fd.fd, &ack, 1, MSG_NOSIGNAL);
        return PeerState::done;
    }

    // Bytes still missing from the frame in `data`; 0 when complete or too long.
    static std::size_t wanted(const std::string& data) {
        if (data.size() < 8) return 8 - data.size();
        const std::uint32_t size = get_u32(reinterpret_cast<const unsigned char*>(data.data()) + 4);
        if (size > max_message) return 0;
        return 8 + size - data.size();
    }

    std::filesystem::path path_;
    Fd listener_;
    Fd stop_;
    InstanceMessageFn fn_;
    InstanceServerLimits limits_;
    std::vector<Peer> peers_;  // oldest first
    std::thread thread_;
};

}  // namespace

bool same_user_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid();
}

std::expected<std::filesystem::path, std::string> instance_runtime_dir() {
    std::filesystem::path dir;
    if (auto v = setting("PLOVIN_RUNTIME_DIR"); !v.empty()) {
        dir = v;
    } else if (auto x = setting("XDG_RUNTIME_DIR"); !x.empty()) {
        dir = std::filesystem::path(x) / "plovin";
    } else {
        dir = std::filesystem::temp_directory_path() / ("plovin-" + std::to_string(::getuid()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("mkdir " + dir.string()));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error("stat " + dir.string()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return std::unexpected("runtime folder " + dir.string() + " is not a folder of this user");
    return dir;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<InstanceLock>, std::string> try_instance_lock(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(os_error("open " + path.string()));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return nullptr;
        errno = err;
        return std::unexpected(os_error("lock " + path.string()));
    }
    return std::make_unique<InstanceLock>(fd);
}

std::expected<std::unique_ptr<InstanceServer>, std::string> serve_instance_socket(const std::filesystem::path& path,
                                                                                  InstanceMessageFn on_message,
                                                                                  InstanceServerLimits limits) {
    auto addr = socket_address(path);
    if (!addr) return std::unexpected(addr.error());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.fd < 0) return std::unexpected(os_error("socket"));
    ::unlink(path.c_str());  // a socket left by an instance that died; the lock is ours
    const mode_t old = ::umask(0077);
    const int bound = ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
    ::umask(old);
    if (bound != 0) return std::unexpected(os_error("bind " + path.string()));
    if (::listen(listener.fd, SOMAXCONN) != 0) return std::unexpected(os_error("listen " + path.string()));
    Fd stop(::eventfd(0, EFD_CLOEXEC));
    if (stop.fd < 0) return std::unexpected(os_error("eventfd"));
    return std::make_unique<SocketServer>(path, std::move(listener), std::move(stop), std::move(on_message), limits);
}

std::expected<void, InstanceSendError> send_instance_message(const std::filesystem::path& path, std::uint32_t tag,
                                                             const std::string& text, int timeout_ms) {
    auto failed = [](std::string why) {
        return std::unexpected(InstanceSendError{InstanceSendFailure::failed, std::move(why)});
    };
    if (text.size() > max_message) return failed("message too long");
    auto addr = socket_address(path);
    if (!addr) return failed(addr.error());
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0) return failed(os_error("socket"));
    // A full backlog refuses at once (EAGAIN): try again until the deadline.
    while (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOENT || errno == ECONNREFUSED)
            return std::unexpected(InstanceSendError{InstanceSendFailure::not_served, os_error("connect " + path.string())});
        if (errno != EAGAIN || Clock::now() >= deadline) return failed(os_error("connect " + path.string()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!same_user_peer(fd.fd)) return failed("instance socket belongs to another user");
    std::vector<unsigned char> frame(8 + text.size());
    put_u32(frame.data(), tag);
    put_u32(frame.data() + 4, static_cast<std::uint32_t>(text.size()));
    std::memcpy(frame.data() + 8, text.data(), text.size());
    if (!write_all(fd.fd, frame.data(), frame.size(), deadline)) return failed("instance did not take the message");
    unsigned char ack = 0;
    if (!read_all(fd.fd, &ack, 1, deadline)) return failed("instance did not answer");
    return {};
}

}  // namespace plovin::platform

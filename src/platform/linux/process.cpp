// Linux processes: /proc scans, posix_spawn and pidfds.
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

extern char** environ;

namespace plovin::platform {
namespace {

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// The pidfd names one process for good, so a signal cannot reach a stranger that later got the
// same pid.
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

std::string errno_text(int code) { return std::generic_category().message(code); }

std::optional<std::string> read_link(const std::string& path) {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long target silently and adds no terminator. A result that fills the
        // buffer may be cut, so only a shorter one is taken; otherwise the buffer doubles and the
        // call repeats.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// A process may end while its /proc files are read: the read then fails
// (ESRCH) and the file counts as unreadable.
std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The kernel marks the image of a replaced or removed executable.
std::string strip_deleted(std::string path) {
    constexpr std::string_view mark = " (deleted)";
    if (path.ends_with(mark)) path.resize(path.size() - mark.size());
    return path;
}

std::string file_name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct StatLine {
    char state = '?';
    std::uint32_t parent_pid = 0;
};

// "/proc/<pid>/stat": "pid (comm) state ppid ..."; comm may hold anything.
std::optional<StatLine> read_stat(const std::string& dir) {
    auto text = read_small_file(dir + "/stat");
    if (!text) return std::nullopt;
    // The last ')' ends comm even when the name itself contains one, since only the state letter
    // and numbers follow. In "7 (sh) S 1 ..." it is at index 5, the state at 7 and the parent pid
    // at 9.
    const auto close = text->rfind(')');
    if (close == std::string::npos || close + 4 > text->size()) return std::nullopt;
    StatLine line;
    line.state = (*text)[close + 2];
    const char* p = text->data() + close + 4;
    const char* end = text->data() + text->size();
    if (std::from_chars(p, end, line.parent_pid).ec != std::errc{}) return std::nullopt;
    return line;
}

std::optional<std::uint32_t> parse_pid(std::string_view name) {
    std::uint32_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be digits: "self" and "12a" are refused, and so is 0.
    if (ec != std::errc{} || p != name.data() + name.size() || pid == 0) return std::nullopt;
    return pid;
}

// Children whose Process was dropped while they ran; reaped when they end.
struct Orphans {
    std::mutex mutex;
    std::vector<int> fds;
};

// Never destroyed: a Process held by a static object is dropped while the
// process exits, maybe after this would have gone.
Orphans& orphans() {
    static auto* o = new Orphans;
    return *o;
}

// True when there is nothing left to wait for. While the child runs, waitid succeeds with si_pid
// 0, hence the cleared info. After ECHILD si_pid is 0 as well, by which exit_status recognises
// that case.
bool reap_now(int fd, siginfo_t& info) {
    info = {};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG) != 0)
        return errno == ECHILD;  // gone already
    return info.si_pid != 0;
}

// Runs at the start of process_snapshot and spawn_process; between those calls an ended orphan
// stays a zombie.
void reap_orphans() {
    std::lock_guard lock(orphans().mutex);
    auto& fds = orphans().fds;
    std::erase_if(fds, [](int fd) {
        siginfo_t info;
        if (!reap_now(fd, info)) return false;
        ::close(fd);
        return true;
    });
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;
}

std::string name_in(const std::string& base) {
    // The exe link is unreadable for kernel threads and, without privileges, for other users'
    // processes. The command line then supplies argv[0], cut at its first NUL by c_str(). Kernel
    // threads have an empty one, so their name is empty and callers drop them.
    if (auto exe = read_link(base + "/exe")) return file_name_of(strip_deleted(*exe));
    if (auto cmdline = read_small_file(base + "/cmdline")) return file_name_of(std::string_view(cmdline->c_str()));
    return {};
}

}  // namespace

std::optional<std::vector<ProcessEntry>> process_snapshot() {
    reap_orphans();
    DIR* dir = ::opendir("/proc");
    if (!dir) return std::nullopt;
    std::vector<ProcessEntry> list;
    while (dirent* e = ::readdir(dir)) {
        auto pid = parse_pid(e->d_name);
        if (!pid) continue;
        const std::string base = "/proc/" + std::string(e->d_name);
        auto stat_line = read_stat(base);
        // Ended processes (Z, X) are left out, as are those that vanish between readdir and these
        // reads.
        if (!stat_line || stat_line->state == 'Z' || stat_line->state == 'X') continue;
        struct stat st{};
        if (::stat(base.c_str(), &st) != 0) continue;

        std::string name = name_in(base);
        if (name.empty()) continue;
        list.push_back({*pid, stat_line->parent_pid, static_cast<std::uint32_t>(st.st_uid), std::move(name)});
    }
    ::closedir(dir);
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return list;
}

std::optional<std::string> process_image(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    auto exe = read_link("/proc/" + std::to_string(pid) + "/exe");
    if (!exe) return std::nullopt;
    return strip_deleted(std::move(*exe));
}

std::optional<std::string> process_name(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    auto stat_line = read_stat(base);
    if (!stat_line || stat_line->state == 'Z' || stat_line->state == 'X') return std::nullopt;
    std::string name = name_in(base);
    if (name.empty()) return std::nullopt;
    return name;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }
std::uint32_t current_uid() { return static_cast<std::uint32_t>(::geteuid()); }

// Limits glibc's malloc to a single arena shared by the threads: less memory held, more contention
// for its lock.
void use_one_allocator_heap() { ::mallopt(M_ARENA_MAX, 1); }

Process::Process(Process&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pid_(std::exchange(other.pid_, 0)),
      child_(other.child_),
      status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The old process is let go first, just as the destructor would do it. The self check
        // keeps an object from releasing the descriptor it is about to take.
        release();
        fd_ = std::exchange(other.fd_, -1);
        pid_ = std::exchange(other.pid_, 0);
        child_ = other.child_;
        status_ = other.status_;
    }
    return *this;
}

Process::~Process() { release(); }

// A child that still runs cannot be reaped yet, so its pidfd moves to the orphans and is closed
// there. The exit_status() call in the condition reaps a child that has ended; then, and for a
// process that is not a child, the descriptor is simply closed.
void Process::release() {
    if (fd_ < 0) return;
    if (child_ && !status_ && !exit_status()) {
        std::lock_guard lock(orphans().mutex);
        orphans().fds.push_back(fd_);
    } else {
        ::close(fd_);
    }
    fd_ = -1;
}

// A pidfd polls readable once its process ends. Nothing is reaped here, so exit_status can still
// fetch the code afterwards. An empty object or a poll error also gives true; false means the
// timeout ran out.
bool Process::wait_exit(std::optional<std::chrono::milliseconds> timeout) const {
    if (fd_ < 0) return true;
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        int ms = -1;
        if (timeout) {
            // Rounding up keeps a wait from ending early: with 0.4 ms left it polls for 1 ms, not
            // 0. A deadline already past is clamped to 0, since a negative value would make poll
            // wait without limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        }
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;
    }
}

// A child can be reaped just once, so the result is kept for later calls. Nothing is returned
// while the child runs or for a process that is not a child.
std::optional<int> Process::exit_status() {
    if (status_) return status_;
    if (fd_ < 0 || !child_) return std::nullopt;
    siginfo_t info;
    if (!reap_now(fd_, info)) return std::nullopt;
    // -1 means that the child was reaped elsewhere and its code is lost.
    status_ = info.si_pid != 0 ? status_of(info) : -1;
    return status_;
}

bool Process::kill() const {
    return fd_ >= 0 && pidfd_send_signal(fd_, SIGKILL) == 0;
}

std::expected<Process, std::string> open_process(std::uint32_t pid) {
    if (pid == 0) return std::unexpected(errno_text(ESRCH));
    const int fd = pidfd_open(static_cast<pid_t>(pid));
    if (fd < 0) return std::unexpected(errno_text(errno));
    Process p;
    p.fd_ = fd;
    p.pid_ = pid;
    return p;
}

// Marks the process as a child, which lets exit_status wait for it and release hand it to the
// orphans.
struct SpawnAccess {
    static Process make(int fd, pid_t pid) {
        Process p;
        p.fd_ = fd;
        p.pid_ = static_cast<std::uint32_t>(pid);
        p.child_ = true;
        return p;
    }
};

std::expected<Process, SpawnError> spawn_process(const SpawnOptions& options) {
    reap_orphans();
    if (options.argv.empty() || options.argv.front().empty())
        return std::unexpected(SpawnError{ENOENT, errno_text(ENOENT)});

    std::string program = options.argv.front();
    const bool has_slash = program.find('/') != std::string::npos;
    // The child changes to working_dir before it executes the program, so a relative path is tied
    // to the caller's directory here: "bin/tool" in /srv becomes "/srv/bin/tool". A bare name is
    // left for posix_spawnp to find through PATH.
    if (has_slash && program.front() != '/') {
        std::string cwd(PATH_MAX, '\0');
        if (!::getcwd(cwd.data(), cwd.size())) return std::unexpected(SpawnError{errno, errno_text(errno)});
        cwd.resize(std::char_traits<char>::length(cwd.c_str()));
        program = cwd + "/" + program;
    }

    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);

    // Blocked and ignored signals survive an exec. Emptying the mask and resetting the signals to
    // their defaults keeps the caller's choices out of the child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setflags(&attr, flags);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);

    if (options.null_stdio) {
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Actions run in the order they are added: descriptors 0 to 2 are set up before those from 3
    // upwards are closed.
    if (!options.inherit_handles) ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.working_dir.empty())
        ::posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

    pid_t pid = 0;
    const int rc = has_slash ? ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                             : ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(SpawnError{rc, errno_text(rc)});

    // An ended child keeps its pid until it is waited for. Unless other code reaps it first, this
    // descriptor therefore refers to the new child and not to a later process with the same pid.
    const int fd = pidfd_open(pid);
    if (fd < 0) {
        // Saved because waitpid may overwrite errno.
        const int err = errno;
        ::waitpid(pid, nullptr, WNOHANG);
        return std::unexpected(SpawnError{err, errno_text(err)});
    }
    return SpawnAccess::make(fd, pid);
}

}  // namespace plovin::platform

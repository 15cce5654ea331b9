// Processes: snapshots, image paths, starting and ending.
//
// A started or opened process is held through a pidfd, so a wait or a
// signal can never reach another process that later got the same pid.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace plovin::platform {

// One running process as a snapshot sees it.
struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::uint32_t uid = 0;  // owner (effective user)
    // File name of the executable image; argv[0]'s file name when the
    // image cannot be read. Never the kernel's 15-character short name.
    std::string name;
};

// The running processes in ascending pid order. Processes that have ended
// but are not yet reaped, and those without any name (kernel threads), are
// left out. Nothing when the process table cannot be read.
std::optional<std::vector<ProcessEntry>> process_snapshot();

// Full path of the executable image of `pid`; nothing when it cannot be read
// (pid 0, ended, or another user's process).
std::optional<std::string> process_image(std::uint32_t pid);

// The name of `pid` by the rule of ProcessEntry::name; nothing when it has ended.
std::optional<std::string> process_name(std::uint32_t pid);

std::uint32_t current_pid();
std::uint32_t current_uid();

// Makes every thread of this process allocate from one heap: by default each
// thread that allocates gets a heap of its own, and the program's many mostly
// idle threads held megabytes that way. Call before the threads start.
void use_one_allocator_heap();

// A process held through a pidfd. Move-only; dropping it never ends the
// process. A child dropped while it still runs is reaped later.
class Process {
public:
    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    bool valid() const { return fd_ >= 0; }
    std::uint32_t pid() const { return pid_; }
    int native_handle() const { return fd_; }

    // Waits until the process has ended; false when `timeout` passed first.
    // No timeout waits without end.
    bool wait_exit(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
    bool has_exited() const { return wait_exit(std::chrono::milliseconds(0)); }

    // The exit status once the process has ended: the exit code, or 128 plus
    // the signal number when a signal ended it. Known only for children of
    // this process; nothing while it runs.
    std::optional<int> exit_status();

    // Ends the process at once (SIGKILL). False when the signal could not be sent.
    bool kill() const;

private:
    friend std::expected<Process, std::string> open_process(std::uint32_t pid);
    friend struct SpawnAccess;
    void release();

    int fd_ = -1;
    std::uint32_t pid_ = 0;
    bool child_ = false;
    std::optional<int> status_;
};

// Opens a running process by pid.
std::expected<Process, std::string> open_process(std::uint32_t pid);

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] names the program
    std::string working_dir;        // empty: the caller's
    bool new_session = false;       // own session, no controlling terminal
    bool inherit_handles = true;    // false: the child gets only its standard streams
    bool null_stdio = false;        // standard streams on /dev/null
};

struct SpawnError {
    int code = 0;  // errno value
    std::string text;
};

// Starts a program directly (never through a shell). A program name without
// "/" is looked up on PATH; a relative path is taken from the caller's
// folder, not from `working_dir`.
std::expected<Process, SpawnError> spawn_process(const SpawnOptions& options);

}  // namespace plovin::platform

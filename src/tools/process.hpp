// Process tools: start, find, list and end plugin processes and installers.
//
// Only easy_create_process is a coroutine (it starts the program on the
// blocking pool); the others block their caller.
#pragma once

#include "platform/process.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::tools {

// A process started by easy_create_process; the caller owns the handle
// (shared, so the record can travel through tasks and states).
struct EasyProcessInfo {
    std::shared_ptr<platform::Process> h_process;
};

// "EasyProcessInfo { h_process: 0x1a4 }"
std::string debug_form(const EasyProcessInfo& info);

// One child process: its image path and id.
struct ChildProcess {
    std::string path;
    std::uint32_t pid = 0;
    bool operator==(const ChildProcess&) const = default;
};

// Splits a command line into arguments by the Windows rules: blanks and tabs
// separate; the program name ends at the first blank outside double quotes,
// its quotes dropped; later arguments honour quoted parts, "" inside quotes
// for a quote, and backslashes that escape a quote (2n backslashes + quote:
// n backslashes and a delimiter; 2n+1: n backslashes and a literal quote).
std::vector<std::string> split_command_line(std::string_view cmd_line);

// One argument written so that split_command_line gives it back unchanged.
std::string quote_command_line_argument(std::string_view arg);

// The working folder that easy_create_process uses: the text between a
// leading double quote and the next one, else the text unchanged.
std::string unquote_working_dir(std::string_view dir);

// ASCII case-insensitive name tests (only A-Z fold; other bytes compare exactly).
bool process_name_begins_with(std::string_view name, std::string_view wanted);
bool process_name_equals(std::string_view name, std::string_view wanted);

// Starts `cmd_line` (split into arguments, never through a shell) in
// `dir_cstring`, in a session of its own without terminal, its standard
// streams on /dev/null; with `inherit_handles` false the child gets no other
// descriptor of ours. Logs the span `easy_create_process` with the events
// `result` and `errcode`. Nothing when the start fails.
runtime::Async<std::optional<EasyProcessInfo>> easy_create_process(std::string cmd_line, std::string dir_cstring,
                                                                   bool inherit_handles);

// The children of `parent_pid` whose image path can be read, in pid order.
std::vector<ChildProcess> child_processes(std::uint32_t parent_pid);

// The full image path of a process; nothing for pid 0, ended processes and
// processes whose image cannot be read.
std::optional<std::string> process_image_path(std::uint32_t pid);

// The first process (in pid order) whose name equals `name`, compared
// ASCII case-insensitively; 0 when none does or `name` is empty.
std::uint32_t find_process_id(std::string_view name);

// The same among this user's processes only.
std::uint32_t find_user_process_id(std::string_view name);

// Ends (SIGKILL) every process of this user whose name equals `name`
// (ASCII case-insensitive; the empty name matches nothing) and waits up to
// `wait` (10 s by default) for them to go. Succeeds also when none runs;
// fails with "进程列表读取失败" when the process table cannot be read and with
// "进程未退出" when an ended process is still there after the wait.
std::expected<void, std::string> kill_process_by_name(std::string_view name);
std::expected<void, std::string> kill_process_by_name(std::string_view name, std::chrono::milliseconds wait);

// The first process (in pid order) of this user whose executable image is
// the file `image` (links and ".." resolved); 0 when none runs or `image`
// is empty. A process of the same name elsewhere does not count.
std::uint32_t find_process_by_image(const std::string& image);

// Ends (SIGKILL) every process of this user whose image is the file `image`
// and waits briefly for them to go. Succeeds also when none runs; fails only
// when the process table cannot be read.
std::expected<void, std::string> kill_processes_by_image(const std::string& image);

// Starts `program` with one argument and lets it run unobserved.
bool spawn_detached(const std::string& program, const std::string& argument);
// The same, giving the started process's id; nothing when it did not start.
std::optional<std::uint32_t> spawn_detached_pid(const std::string& program, const std::string& argument);

bool is_win7_64bit();

// Runs PLOVIN_REBOOT_COMMAND (default "systemctl reboot"). Callers ignore the result.
bool reboot_system();

// How feature code asks "is this 64-bit Windows 7?", so tests can answer.
using Win7Probe = std::function<bool()>;
inline Win7Probe default_win7_probe() { return &is_win7_64bit; }

}  // namespace plovin::tools

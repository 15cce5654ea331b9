/*
 * Starts programs, finds them in the process table and ends them by name or by image file. Command
 * lines go through split_command_line into an argument vector for the platform layer, so quoting
 * is settled here and no shell takes part. Each search or kill works on its own snapshot, which
 * can be out of date by the time an entry is used; the kill functions therefore test a process
 * again after opening it. They signal every match first and only then wait, all against one
 * deadline. Nothing is remembered between calls.
 */
#include "tools/process.hpp"
#include "platform/settings.hpp"

#include "platform/system.hpp"
#include "runtime/log.hpp"
#include "tools/ascii.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace plovin::tools {
namespace {

constexpr const char* kTarget = "Plovin::tools::windows";
constexpr const char* kDefaultRebootCommand = "systemctl reboot";
// How long kill_process_by_name waits for the ended processes to go.
constexpr auto kKillWait = std::chrono::seconds(10);

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string debug_form(const EasyProcessInfo& info) {
    return fmt::format("EasyProcessInfo {{ h_process: {:#x} }}", info.h_process ? info.h_process->native_handle() : -1);
}

std::vector<std::string> split_command_line(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n && blank(s[i])) ++i;
    // Blank text gives an empty list, without even a program name.
    if (i == n) return out;

    // The program name: quotes group, nothing escapes.
    std::string program;
    // Backslashes are ordinary characters here, so "C:\My Apps\a.exe" -x yields C:\My Apps\a.exe
    // as the program. An unclosed quote takes everything up to the end of the text.
    for (bool quoted = false; i < n; ++i) {
        const char c = s[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && blank(c)) {
            break;
        } else {
            program += c;
        }
    }
    out.push_back(std::move(program));

    for (;;) {
        while (i < n && blank(s[i])) ++i;
        if (i == n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            const char c = s[i];
            if (c == '\\') {
                std::size_t k = i;
                while (k < n && s[k] == '\\') ++k;
                const std::size_t count = k - i;
                // A run of backslashes is measured whole, because its meaning depends on what
                // follows it. Three before a quote give one backslash and a literal quote. Two
                // give one backslash and leave k on the quote, which the next round handles as a
                // delimiter.
                if (k < n && s[k] == '"') {
                    arg.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        arg += '"';
                        ++k;
                    }
                } else {
                    // Away from a quote backslashes stand for themselves, so C:\dir\file needs no
                    // doubling.
                    arg.append(count, '\\');
                }
                i = k;
            } else if (c == '"') {
                // The doubled quote adds one quote and leaves the quoted part open: "a""b" becomes
                // a"b.
                if (quoted && i + 1 < n && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else if (!quoted && blank(c)) {
                break;
            } else {
                arg += c;
                ++i;
            }
        }
        // Pushed even when empty, so that "" on the command line counts as an argument.
        out.push_back(std::move(arg));
    }
    return out;
}

// The escapes follow the rules for arguments after the program name; split_command_line knows no
// escapes in the program name itself.
std::string quote_command_line_argument(std::string_view arg) {
    // Backslashes alone need no quoting, since they are literal unless a quote follows. The empty
    // text does need it, or the argument would vanish.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character decides their number. Before a quote,
        // n become 2n+1: a\"b is written with three backslashes ahead of the inner quote. Before
        // anything else they go out unchanged.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        out += c;
        backslashes = 0;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string unquote_working_dir(std::string_view dir) {
    if (dir.starts_with('"')) {
        const auto close = dir.find('"', 1);
        // Text behind the closing quote is dropped. Without a closing quote the whole text is
        // returned, its leading quote included.
        if (close != std::string_view::npos) return std::string(dir.substr(1, close - 1));
    }
    return std::string(dir);
}

bool process_name_begins_with(std::string_view name, std::string_view wanted) {
    return ascii_istarts_with(name, wanted);
}

bool process_name_equals(std::string_view name, std::string_view wanted) { return ascii_iequals(name, wanted); }

runtime::Async<std::optional<EasyProcessInfo>> easy_create_process(std::string cmd_line, std::string dir_cstring,
                                                                   bool inherit_handles) {
    log::Span span("easy_create_process", {{"cmd_line", cmd_line},
                                           {"dir_cstring", dir_cstring},
                                           {"inherit_handles", inherit_handles}});
    // The start returns once the program has been loaded: off the runtime's workers.
    auto start = runtime::spawn_blocking([argv = split_command_line(cmd_line), dir = unquote_working_dir(dir_cstring),
                                          inherit_handles] {
        return platform::spawn_process(
            {.argv = argv, .working_dir = dir, .new_session = true, .inherit_handles = inherit_handles, .null_stdio = true});
    });
    // The task holds its own split arguments and folder, so it does not refer to this coroutine's
    // parameters.
    auto started = co_await std::move(start);
    LOG_INFO_F(kTarget, (log::Fields{{"result", started ? 1 : 0}}), "");
    LOG_INFO_F(kTarget, (log::Fields{{"errcode", started ? 0 : started.error().code}}), "");
    if (!started) co_return std::nullopt;
    co_return EasyProcessInfo{std::make_shared<platform::Process>(std::move(*started))};
}

std::vector<ChildProcess> child_processes(std::uint32_t parent_pid) {
    std::vector<ChildProcess> children;
    auto snapshot = platform::process_snapshot();
    // An unreadable process table looks the same to the caller as a parent without children.
    if (!snapshot) return children;
    for (const auto& entry : *snapshot) {
        if (entry.parent_pid != parent_pid) continue;
        // A child that ended since the snapshot has no readable path and is left out. Only direct
        // children are listed, not their descendants.
        if (auto path = process_image_path(entry.pid)) children.push_back({std::move(*path), entry.pid});
    }
    return children;
}

std::optional<std::string> process_image_path(std::uint32_t pid) { return platform::process_image(pid); }

std::uint32_t find_process_id(std::string_view name) {
    if (name.empty()) return 0;
    auto snapshot = platform::process_snapshot();
    // 0 also stands for an unreadable process table, so it does not prove that the process is
    // absent.
    if (!snapshot) return 0;
    for (const auto& entry : *snapshot)
        if (process_name_equals(entry.name, name)) return entry.pid;
    return 0;
}

std::uint32_t find_user_process_id(std::string_view name) {
    if (name.empty()) return 0;
    auto snapshot = platform::process_snapshot();
    if (!snapshot) return 0;
    const auto uid = platform::current_uid();
    for (const auto& entry : *snapshot)
        if (entry.uid == uid && process_name_equals(entry.name, name)) return entry.pid;
    return 0;
}

std::expected<void, std::string> kill_process_by_name(std::string_view name) {
    return kill_process_by_name(name, kKillWait);
}

std::expected<void, std::string> kill_process_by_name(std::string_view name, std::chrono::milliseconds wait) {
    if (name.empty()) return {};
    auto snapshot = platform::process_snapshot();
    if (!snapshot) return std::unexpected(std::string("进程列表读取失败"));
    const auto uid = platform::current_uid();
    std::vector<platform::Process> ended;
    for (const auto& entry : *snapshot) {
        if (entry.uid != uid || !process_name_equals(entry.name, name)) continue;
        auto process = platform::open_process(entry.pid);
        // A process that can't be opened, for instance because it has just ended, is skipped and
        // does not make the call fail.
        if (!process) continue;
        // The pid may have been reused between the scan and the open.
        auto current = platform::process_name(entry.pid);
        if (!current || !process_name_equals(*current, name)) continue;
        // The handle is kept only when the kill succeeded; the wait below covers just these.
        if (process->kill()) ended.push_back(std::move(*process));
    }
    // One deadline for all keeps the total near `wait` however many processes were ended: with 10
    // s, if the first takes 4 s to go, the second has 6 s left.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool all_gone = true;
    for (auto& process : ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed `left` is negative and is raised to 0, so the remaining
        // processes are still checked.
        if (!process.wait_exit(std::max(left, std::chrono::milliseconds(0)))) all_gone = false;
    }
    if (!all_gone) return std::unexpected(std::string("进程未退出"));
    return {};
}

namespace {

std::optional<std::string> canonical_image(const std::string& image) {
    if (image.empty()) return std::nullopt;
    std::error_code ec;
    // The weak form accepts a path whose last parts don't exist, so a missing file is not an error
    // here; it simply matches no running image.
    auto path = std::filesystem::weakly_canonical(std::filesystem::path(image), ec);
    if (ec) return std::nullopt;
    return path.string();
}

// Plain text comparison: `wanted` must already come from canonical_image. An unreadable image
// counts as no match.
bool has_image(std::uint32_t pid, const std::string& wanted) {
    auto image = platform::process_image(pid);
    return image && *image == wanted;
}

}  // namespace

std::uint32_t find_process_by_image(const std::string& image) {
    auto wanted = canonical_image(image);
    if (!wanted) return 0;
    auto snapshot = platform::process_snapshot();
    if (!snapshot) return 0;
    const auto uid = platform::current_uid();
    for (const auto& entry : *snapshot)
        if (entry.uid == uid && has_image(entry.pid, *wanted)) return entry.pid;
    return 0;
}

std::expected<void, std::string> kill_processes_by_image(const std::string& image) {
    auto snapshot = platform::process_snapshot();
    if (!snapshot) return std::unexpected(std::string("进程列表读取失败"));
    // Resolved after the snapshot, so an unreadable process table is reported even for an empty
    // `image`, which otherwise succeeds without ending anything.
    auto wanted = canonical_image(image);
    if (!wanted) return {};
    const auto uid = platform::current_uid();
    std::vector<platform::Process> ended;
    for (const auto& entry : *snapshot) {
        if (entry.uid != uid || !has_image(entry.pid, *wanted)) continue;
        auto process = platform::open_process(entry.pid);
        // The pid may have been reused between the scan and the open.
        if (!process || !has_image(entry.pid, *wanted)) continue;
        if (process->kill()) ended.push_back(std::move(*process));
    }
    const auto deadline = std::chrono::steady_clock::now() + kKillWait;
    for (auto& process : ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The outcome is not looked at: unlike kill_process_by_name, a process that outlasts the
        // deadline does not turn into an error.
        process.wait_exit(std::max(left, std::chrono::milliseconds(0)));
    }
    return {};
}

bool spawn_detached(const std::string& program, const std::string& argument) {
    return spawn_detached_pid(program, argument).has_value();
}

// `argument` is passed as a single element and never split, so blanks and quotes in it reach the
// program as they are. Only the id is handed out, not the process handle.
std::optional<std::uint32_t> spawn_detached_pid(const std::string& program, const std::string& argument) {
    auto started = platform::spawn_process(
        {.argv = {program, argument}, .working_dir = {}, .new_session = false, .inherit_handles = true, .null_stdio = false});
    if (!started) return std::nullopt;
    return started->pid();
}

bool is_win7_64bit() { return platform::is_win7_64bit(); }

bool reboot_system() {
    const std::string command = platform::setting_or("PLOVIN_REBOOT_COMMAND", kDefaultRebootCommand);
    // The setting follows the command-line rules above, so a program path with blanks needs double
    // quotes. The default splits into systemctl and reboot.
    return platform::reboot_system(split_command_line(command));
}

}  // namespace plovin::tools

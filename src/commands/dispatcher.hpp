// The one handler of page commands: matches the command name in the
// command table and starts the command's wrapper as a task of its own.
#pragma once

#include "commands/wrappers.hpp"
#include "shell/shell.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::commands {

// Windows whose pages may call a command besides "main", which may call all.
enum WindowRight : unsigned {
    from_main_only = 0,
    from_loading = 1U << 0,
    from_float_controller = 1U << 1,
    from_s_payment = 1U << 2,
    from_custom_service = 1U << 3,
};

struct CommandEntry {
    std::string_view name;
    Wrapper wrapper;
    unsigned rights = from_main_only;
    // False for commands that take nothing from the call but its reply.
    bool reads_call = true;
};

// Every command the program answers; a name without a wrapper cannot be listed.
std::span<const CommandEntry> command_table();

// The entry for `name` (exact match), or nullptr.
const CommandEntry* find_command(std::string_view name);

// Whether a page in window `window` may call `entry`.
bool window_may_call(const CommandEntry& entry, std::string_view window);

// The names of the commands a page in window `window` may call, in table
// order; what the shell's access list allows an origin shown only there.
std::vector<std::string> commands_for_window(std::string_view window);

// Rejection texts of the dispatcher.
std::string not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name, std::string_view window);

// Registered with the shell as its command handler. Returns at once: the
// answer comes from the command's task, or right away for a refused call.
void invoke_handler(shell::CommandCall call, shell::ReplyFn reply);

}  // namespace plovin::commands

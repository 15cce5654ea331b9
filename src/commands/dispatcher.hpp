// The dispatcher of the pages' command calls.
#pragma once

#include "shell/shell.hpp"

namespace plovin::commands {

// Runs the named command as a task of its own and answers through `reply`;
// an unknown name is rejected with "command <name> not found".
void invoke_handler(shell::CommandCall call, shell::ReplyFn reply);

}  // namespace plovin::commands

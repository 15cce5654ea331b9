// What a command body reaches of the application: the shell (windows,
// events, dialogs, exit) and the window the call came from.
#pragma once

#include "shell/shell.hpp"

#include <string>

namespace plovin::services::app {

struct AppHandle {
    std::string window;  // label of the calling window

    shell::Shell& shell() const { return shell::current_shell(); }
};

}  // namespace plovin::services::app

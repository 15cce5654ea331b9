// Questions about the machine and the reboot request.
#pragma once

#include <string>
#include <vector>

namespace plovin::platform {

// Whether the system is 64-bit Windows 7; never on this platform.
bool is_win7_64bit();

// Asks the machine to restart by running `command` (an argument vector,
// never through a shell) and waiting for it. True when it ran and exited
// with 0; the restart itself follows later.
bool reboot_system(const std::vector<std::string>& command);

}  // namespace plovin::platform

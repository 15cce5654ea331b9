// Linux system questions: the real OS is reported, reboot runs a command.
#include "platform/system.hpp"

#include "platform/process.hpp"

namespace plovin::platform {

bool is_win7_64bit() { return false; }

bool reboot_system(const std::vector<std::string>& command) {
    auto process = spawn_process({.argv = command, .working_dir = {}, .new_session = false,
                                  .inherit_handles = false, .null_stdio = false});
    if (!process) return false;
    process->wait_exit();
    return process->exit_status() == 0;
}

}  // namespace plovin::platform

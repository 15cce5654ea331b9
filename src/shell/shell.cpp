#include "shell/shell.hpp"

#include <mutex>
#include <stdexcept>

namespace plovin::shell {

namespace {
std::mutex installed_mutex;
std::shared_ptr<Shell> installed;
}  // namespace

Shell& current_shell() {
    std::lock_guard lock(installed_mutex);
    if (!installed) throw std::logic_error("no shell installed");
    return *installed;
}

void install_shell(std::shared_ptr<Shell> shell) {
    std::lock_guard lock(installed_mutex);
    installed = std::move(shell);
}

bool shell_installed() {
    std::lock_guard lock(installed_mutex);
    return installed != nullptr;
}

}  // namespace plovin::shell

#include "shell/managed_state.hpp"

namespace plovin::shell {

// Never destroyed: the states hold what must not be released while the
// process exits, such as the accelerator's library, whose own threads may
// still run its code and call the program back until the very end.
ManagedStates& managed_states() {
    static auto* registry = new ManagedStates;
    return *registry;
}

}  // namespace plovin::shell

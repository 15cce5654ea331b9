/*
 * Picks the shell's back end from the environment and creates it; an unknown PLOVIN_SHELL value is
 * an error and never falls back to the DISPLAY test.
 */
#include "shell/backend.hpp"

#include "shell/gtk_webkit.hpp"
#include "shell/headless.hpp"

#include "platform/settings.hpp"

namespace plovin::shell {

std::expected<ShellKind, std::string> shell_kind_from_env() {
    const std::string kind = platform::setting("PLOVIN_SHELL");
    if (kind == "gtk") return ShellKind::gtk;
    if (kind == "headless") return ShellKind::headless;
    if (!kind.empty()) return std::unexpected("PLOVIN_SHELL must be gtk or headless, not " + kind);
    return platform::setting("DISPLAY").empty() ? ShellKind::headless : ShellKind::gtk;
}

// Only the GTK branch can hand back an error text here.
std::expected<std::shared_ptr<Shell>, std::string> make_shell(ShellKind kind) {
    if (kind == ShellKind::headless) return std::make_shared<HeadlessShell>();
    return make_gtk_webkit_shell();
}

}  // namespace plovin::shell

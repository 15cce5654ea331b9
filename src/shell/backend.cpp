#include "shell/backend.hpp"

#include "shell/gtk_webkit.hpp"
#include "shell/headless.hpp"

#include <cstdlib>

namespace plovin::shell {

std::expected<ShellKind, std::string> shell_kind_from_env() {
    const char* v = std::getenv("PLOVIN_SHELL");
    const std::string_view kind = v ? v : "";
    if (kind == "gtk") return ShellKind::gtk;
    if (kind == "headless") return ShellKind::headless;
    if (!kind.empty()) return std::unexpected("PLOVIN_SHELL must be gtk or headless, not " + std::string(kind));
    const char* display = std::getenv("DISPLAY");
    return display && *display ? ShellKind::gtk : ShellKind::headless;
}

std::expected<std::shared_ptr<Shell>, std::string> make_shell(ShellKind kind) {
    if (kind == ShellKind::headless) return std::make_shared<HeadlessShell>();
    return make_gtk_webkit_shell();
}

}  // namespace plovin::shell

// Choosing and creating the shell's back end.
#pragma once

#include "shell/shell.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace plovin::shell {

enum class ShellKind { gtk, headless };

// PLOVIN_SHELL ("gtk" or "headless"); unset: gtk when DISPLAY is set, else headless.
std::expected<ShellKind, std::string> shell_kind_from_env();

std::expected<std::shared_ptr<Shell>, std::string> make_shell(ShellKind kind);

}  // namespace plovin::shell

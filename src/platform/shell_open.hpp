// Showing a file or folder in the desktop's file manager.
#pragma once

#include <expected>
#include <string>

namespace plovin::platform {

// Runs the file manager program (PLOVIN_EXPLORER, default "xdg-open") with
// `path` as its one argument, unchanged and never through a shell, and waits
// until it ends. Its exit code plays no part: success whenever it could be
// started and awaited, otherwise the system's error text.
std::expected<void, std::string> open_in_explorer(const std::string& path);

}  // namespace plovin::platform

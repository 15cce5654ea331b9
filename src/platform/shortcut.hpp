// Windows shortcut (.lnk) files.
#pragma once

#include <expected>
#include <string>

namespace plovin::platform {

// The local target path recorded in the shortcut's link information (local
// base path and common path suffix), as UTF-8. Fails when the file cannot
// be read as a shortcut or records no local path.
std::expected<std::string, std::string> shortcut_local_path(const std::string& lnk_path);

}  // namespace plovin::platform

// Showing a file or folder in the desktop's file manager, and handing a link
// to the desktop's default handler.
#pragma once

#include "platform/process.hpp"

#include <expected>
#include <string>

namespace plovin::platform {

// Starts the file manager program (PLOVIN_EXPLORER, default "xdg-open")
// with `path` as its one argument, unchanged and never through a shell,
// holding none of our descriptors but its standard streams; the caller
// waits for it. Fails with the system's error text when it cannot start.
std::expected<Process, std::string> start_in_explorer(const std::string& path);

// Starts the same program with `url` as its one argument, never through a
// shell, in a session of its own with its standard streams on /dev/null,
// and does not wait for it (it is reaped later). Fails with the system's
// error text when it cannot be started. The caller decides which links may
// be opened.
std::expected<void, std::string> open_link(const std::string& url);

}  // namespace plovin::platform

// The GTK 3 + WebKitGTK back end of the shell. GTK runs on the thread that
// creates the shell (the main thread); calls from other threads are carried
// there and, when they return a value, waited on.
#pragma once

#include "shell/shell.hpp"

#include <expected>
#include <memory>
#include <string>

namespace plovin::shell {

// Initialises GTK on the calling thread; fails without a display.
// With PLOVIN_TEST_CONTROL set to a socket path, the shell also serves the
// test control socket there (events, page scripts, window state).
std::expected<std::shared_ptr<Shell>, std::string> make_gtk_webkit_shell();

}  // namespace plovin::shell

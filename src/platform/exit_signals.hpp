// The signals that ask the program to end: SIGTERM, SIGINT and SIGHUP.
#pragma once

#include <functional>
#include <string_view>

namespace plovin::platform {

// From now on each SIGTERM, SIGINT or SIGHUP the process receives calls
// `on_signal` with its name ("SIGTERM", …) on a thread of its own, instead
// of ending the process on the spot. Once per process; later calls change
// nothing. The handler itself only writes the signal into a pipe, and
// started programs get the default dispositions back.
void watch_exit_signals(std::function<void(std::string_view signal)> on_signal);

}  // namespace plovin::platform
